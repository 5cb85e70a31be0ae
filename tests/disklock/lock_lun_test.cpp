// The lock LUN on a real loop device through direct I/O: the bytes an
// acquisition and a clear leave, the label that goes bad after a good check,
// four processes contending, and nodes that stopped inside the protocol
// (their sectors written by hand) costing the others a bounded error.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklock/disklock.h"
#include "disklock/support/lun_loop.h"
#include "support/text.h"
#include "utils/core/cl_log.h"

namespace {

using hmtest::LunLoop;

// The process's log goes to a file the test reads.
struct LogFile {
    std::string path;
    LogFile()
    {
        char tmpl[] = "/tmp/hm_lockvol_log.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path = tmpl;
        clog_global_max_level = 5;
        cl_flog_global_setup(path.c_str());
    }
    ~LogFile()
    {
        cl_flog_close();
        unlink(path.c_str());
    }
    std::string text() const { return hmtest::slurp(path); }
};

struct Handle {
    lock_lun_device *d;
    Handle(const std::string &path, int id) : d(dl_ll_create(path.c_str(), id, 0))
    {
        if (d != nullptr)
            dl_is_lock_valid_disk(d);
    }
    ~Handle() { dl_ll_delete(&d); }
};

TEST(LockLun, AcquireAndClearLeaveTheLayout)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    LogFile log;
    Handle n2(loop.path(), 2);
    ASSERT_NE(n2.d, nullptr);
    int owner = 0;
    // A zero-filled device is not a lock yet: error, with no label warning.
    EXPECT_EQ(dl_ll_check(n2.d, &owner, 0), DL_RESULT_ERROR);
    EXPECT_EQ(hmtest::count_of(log.text(), "bad label"), 0u);
    ASSERT_EQ(dl_ll_reset(n2.d, 0, 0), DL_RESULT_CLEARED);
    ASSERT_EQ(dl_ll_get(n2.d, &owner, 0), DL_RESULT_GRANTED);
    EXPECT_EQ(owner, 2);

    std::vector<unsigned char> s0 = loop.read_sector(0);
    ASSERT_EQ(s0.size(), 2048u);
    uint32_t v;
    memcpy(&v, s0.data(), 4);
    EXPECT_EQ(v, 128u);
    for (int k = 0; k < 32; k++) {
        memcpy(&v, s0.data() + 4 + 4 * k, 4);
        EXPECT_EQ(v, k == 0 ? 2u : 0u) << "cl_nodes[" << k << "]";
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s0.data()) + 132, 8), "HMQuorum");
    EXPECT_EQ(loop.read_u32(1), 2u); // x keeps the last entrant
    EXPECT_EQ(loop.read_u32(2), 0u);
    EXPECT_EQ(loop.read_u32(5), 0u);
    // The holder acquiring again is granted.
    EXPECT_EQ(dl_ll_get(n2.d, &owner, 0), DL_RESULT_GRANTED);

    ASSERT_EQ(dl_ll_clear(n2.d, 0), DL_RESULT_CLEARED);
    EXPECT_EQ(loop.read_u32(0), 96u);
    for (uint32_t psn = 1; psn <= 35; psn++)
        EXPECT_EQ(loop.read_u32(psn), 0u) << "sector " << psn;
    EXPECT_EQ(dl_ll_check(n2.d, &owner, 0), DL_RESULT_CLEARED);
}

TEST(LockLun, NodeThirtyTwoUsesTheLastFlagSector)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    std::vector<unsigned char> ff(2048, 0xFF);
    Handle n32(loop.path(), 32);
    ASSERT_NE(n32.d, nullptr);
    ASSERT_EQ(dl_ll_reset(n32.d, 0, 0), DL_RESULT_CLEARED);
    ASSERT_TRUE(loop.write_sector(34, ff));
    ASSERT_TRUE(loop.write_sector(35, ff));
    ASSERT_TRUE(loop.write_sector(36, ff));
    int owner = 0;
    ASSERT_EQ(dl_ll_get(n32.d, &owner, 0), DL_RESULT_GRANTED);
    EXPECT_EQ(loop.read_u32(35), 0u);
    EXPECT_EQ(loop.read_u32(34), 0xFFFFFFFFu);
    EXPECT_EQ(loop.read_u32(36), 0xFFFFFFFFu);
    // A node id with no flag sector cannot take part.
    Handle n33(loop.path(), 33);
    ASSERT_NE(n33.d, nullptr);
    EXPECT_EQ(dl_ll_get(n33.d, &owner, 0), DL_RESULT_ERROR);
    EXPECT_EQ(loop.read_u32(36), 0xFFFFFFFFu);
}

TEST(LockLun, BadLabelAfterAGoodOneRefusesUntilReset)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    LogFile log;
    Handle n1(loop.path(), 1);
    ASSERT_NE(n1.d, nullptr);
    int owner = 0;
    ASSERT_EQ(dl_ll_reset(n1.d, 0, 0), DL_RESULT_CLEARED);
    ASSERT_EQ(dl_ll_check(n1.d, &owner, 0), DL_RESULT_CLEARED);

    std::vector<unsigned char> s0 = loop.read_sector(0);
    memcpy(s0.data() + 132, "XXXXXXXX", 8);
    ASSERT_TRUE(loop.write_sector(0, s0));
    EXPECT_EQ(dl_ll_check(n1.d, &owner, 0), DL_RESULT_CLEARED);
    std::string text = log.text();
    EXPECT_NE(text.find("is corrupt: bad label"), std::string::npos) << text;
    EXPECT_NE(text.find("run 'hxlockvol reset " + loop.path() + "' to repair"), std::string::npos);
    for (int k = 0; k < 2; k++)
        EXPECT_EQ(dl_ll_get(n1.d, &owner, 0), DL_RESULT_ERROR);
    EXPECT_EQ(dl_ll_clear(n1.d, 0), DL_RESULT_ERROR);
    EXPECT_EQ(loop.read_sector(0), s0); // nothing written meanwhile

    ASSERT_EQ(dl_ll_reset(n1.d, 0, 0), DL_RESULT_CLEARED);
    EXPECT_EQ(dl_ll_get(n1.d, &owner, 0), DL_RESULT_GRANTED);
}

// Shared between the contending processes.
struct Arena {
    pthread_barrier_t start, done, next;
    int result[5];
    int stop;
};

TEST(LockLun, FourContendersOneWinnerPerRound)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    Handle admin(loop.path(), 5);
    ASSERT_NE(admin.d, nullptr);
    ASSERT_EQ(dl_ll_reset(admin.d, 0, 0), DL_RESULT_CLEARED);
    void *mem = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Arena *a = new (mem) Arena{};
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    for (pthread_barrier_t *b : {&a->start, &a->done, &a->next})
        pthread_barrier_init(b, &attr, 5);
    pid_t kids[4];
    for (int id = 1; id <= 4; id++) {
        pid_t pid = fork();
        if (pid == 0) {
            lock_lun_device *d = dl_ll_create(loop.path().c_str(), id, 0);
            if (d == nullptr || !dl_is_lock_valid_disk(d))
                _exit(3);
            for (;;) {
                pthread_barrier_wait(&a->start);
                if (a->stop)
                    break;
                int owner = 0;
                a->result[id] = dl_ll_get(d, &owner, 0);
                pthread_barrier_wait(&a->done);
                pthread_barrier_wait(&a->next);
            }
            dl_ll_delete(&d);
            _exit(0);
        }
        kids[id - 1] = pid;
    }
    const int rounds = 200;
    int bad_rounds = 0;
    for (int r = 0; r < rounds; r++) {
        pthread_barrier_wait(&a->start);
        pthread_barrier_wait(&a->done);
        int granted = 0, denied = 0, winner = 0;
        for (int id = 1; id <= 4; id++) {
            granted += a->result[id] == DL_RESULT_GRANTED;
            denied += a->result[id] == DL_RESULT_DENIED;
            if (a->result[id] == DL_RESULT_GRANTED)
                winner = id;
        }
        std::vector<unsigned char> s0 = loop.read_sector(0);
        uint32_t holder = 0;
        if (s0.size() == 2048)
            memcpy(&holder, s0.data() + 4, 4);
        if (granted != 1 || denied != 3 || holder != static_cast<uint32_t>(winner)) {
            ADD_FAILURE() << "round " << r << ": granted " << granted << " denied " << denied << " holder "
                          << holder << " winner " << winner;
            if (++bad_rounds > 3)
                a->stop = 1;
        }
        EXPECT_EQ(dl_ll_clear(admin.d, 0), DL_RESULT_CLEARED);
        pthread_barrier_wait(&a->next);
        if (a->stop)
            break;
    }
    a->stop = 1;
    pthread_barrier_wait(&a->start);
    for (pid_t k : kids) {
        int status = -1;
        waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    munmap(mem, sizeof(Arena));
}

// Runs get as node id in a child; its result, or -1 when it did not end
// within the limit.
pid_t start_get(const std::string &path, int id)
{
    pid_t pid = fork();
    if (pid == 0) {
        lock_lun_device *d = dl_ll_create(path.c_str(), id, 0);
        if (d == nullptr || !dl_is_lock_valid_disk(d))
            _exit(9);
        int owner = 0;
        int r = dl_ll_get(d, &owner, 0);
        dl_ll_delete(&d);
        _exit(r);
    }
    return pid;
}

int finish_get(pid_t pid, int limit_secs)
{
    for (int k = 0; k < limit_secs * 20; k++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(LockLun, NodeStoppedInsideTheProtocolCostsABoundedError)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    LogFile log;
    Handle n1(loop.path(), 1);
    ASSERT_NE(n1.d, nullptr);
    ASSERT_EQ(dl_ll_reset(n1.d, 0, 0), DL_RESULT_CLEARED);
    const int limit = 4 * DL_ACQUIRE_WAIT_MAX_SECS + 10;

    // Node 3 died holding y.
    ASSERT_TRUE(loop.write_u32(2, 3));
    int owner = 0;
    EXPECT_EQ(dl_ll_get(n1.d, &owner, 0), DL_RESULT_ERROR);
    EXPECT_NE(errno, ETIMEDOUT);
    EXPECT_NE(log.text().find("sector 2 still holds 3"), std::string::npos) << log.text();
    EXPECT_EQ(loop.read_u32(2), 3u); // another node's y is never written
    EXPECT_EQ(loop.read_u32(4), 0u); // own flag withdrawn

    // Node 3 died with its flag up; two live contenders.
    ASSERT_EQ(dl_ll_reset(n1.d, 0, 0), DL_RESULT_CLEARED);
    ASSERT_TRUE(loop.write_u32(6, 1));
    bool saw_error = false;
    for (int attempt = 0; attempt < 5; attempt++) {
        pid_t p1 = start_get(loop.path(), 1), p2 = start_get(loop.path(), 2);
        int r1 = finish_get(p1, limit), r2 = finish_get(p2, limit);
        ASSERT_NE(r1, -1) << "node 1 hung";
        ASSERT_NE(r2, -1) << "node 2 hung";
        for (int r : {r1, r2})
            EXPECT_TRUE(r == DL_RESULT_GRANTED || r == DL_RESULT_DENIED || r == DL_RESULT_ERROR) << r;
        EXPECT_LE((r1 == DL_RESULT_GRANTED) + (r2 == DL_RESULT_GRANTED), 1);
        EXPECT_EQ(loop.read_u32(6), 1u);
        EXPECT_EQ(loop.read_u32(2), 0u); // nobody left y behind
        saw_error = r1 == DL_RESULT_ERROR || r2 == DL_RESULT_ERROR;
        if (saw_error)
            break;
        ASSERT_EQ(dl_ll_clear(n1.d, 0), DL_RESULT_CLEARED);
        ASSERT_TRUE(loop.write_u32(6, 1));
    }
    // Only a contender that saw the other's x waits on the flags.
    if (saw_error) {
        EXPECT_NE(log.text().find("sector 6 still holds 1"), std::string::npos) << log.text();
    }

    // A reset repairs the area: gets succeed again.
    ASSERT_EQ(dl_ll_reset(n1.d, 0, 0), DL_RESULT_CLEARED);
    EXPECT_EQ(dl_ll_get(n1.d, &owner, 0), DL_RESULT_GRANTED);
}

TEST(LockLun, MissingPathIsRefusedAtCreation)
{
    LogFile log;
    errno = 0;
    EXPECT_EQ(dl_ll_create("/dev/hm-no-such-lun", 1, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(log.text().find("Cannot access device \"/dev/hm-no-such-lun\""), std::string::npos);
}

} // namespace
