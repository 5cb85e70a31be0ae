// The daemon start record and the single-instance lock: which records let
// the daemon start and which refuse it with the administrator's texts, the
// records written at start and emptied at stop, the boot time on the
// safety-timer clock, and the one-byte file lock between processes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon/hxcored.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/cl_lockf.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

uint32_t proc_boot_time()
{
    std::string s = hmtest::slurp("/proc/stat");
    size_t p = s.find("btime ");
    return p == std::string::npos ? 0 : (uint32_t)strtoul(s.c_str() + p + 6, nullptr, 10);
}

class StartRecord : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + scratch.dir() + "\n"));
    }
    void write_record(const std::string &bytes) { std::ofstream(record, std::ios::binary) << bytes; }
    static std::string record_of(int64_t secs)
    {
        std::string r(16, '\0');
        memcpy(&r[0], &secs, 8);
        return r;
    }
    hmtest::SoftDeadman deadman;
    hmtest::ScratchRun scratch{"hxrecord."};
    const std::string record = scratch.path(".hx_start_time");
};

TEST_F(StartRecord, BootTimeAgreesWithTheKernel)
{
    uint32_t b = cl_boot_time();
    uint32_t k = proc_boot_time();
    ASSERT_NE(0u, b);
    EXPECT_LE(b > k ? b - k : k - b, 2u);
}

TEST_F(StartRecord, GracefulOrRebootedRecordsLetTheDaemonStart)
{
    uint32_t boot = proc_boot_time();
    const std::string cases[] = {
        "",                                 // empty after a graceful stop
        "x",                                // 1 to 15 bytes count as empty
        std::string(15, '\x7f'),
        record_of((int64_t)boot - 3600),    // written before the last boot
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size());
        write_record(c);
        EXPECT_EQ(0, cl_check_daemon_start_record());
    }
}

TEST_F(StartRecord, StartWritesTheTimeAndStopEmptiesIt)
{
    write_record("");
    struct timeval before;
    gettimeofday(&before, nullptr);
    cl_record_daemon_start();
    std::string r = hmtest::slurp(record);
    ASSERT_EQ(16u, r.size());
    int64_t secs;
    memcpy(&secs, r.data(), 8);
    EXPECT_GE(secs, (int64_t)before.tv_sec);
    EXPECT_LE(secs, (int64_t)before.tv_sec + 5);
    cl_record_daemon_stop();
    struct stat st{};
    ASSERT_EQ(0, stat(record.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

TEST_F(StartRecord, RefusedStartsExitWithTheAdministratorsText)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's directory
    // A daemon that died after the last boot.
    write_record(record_of((int64_t)time(nullptr)));
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            cl_check_daemon_start_record();
        },
        ::testing::ExitedWithCode(1),
        "may be active on this node(.|\n)*reboot this system(.|\n)*    rm " + record + "\n(.|\n)*    touch " +
            record + "\n(.|\n)*Exiting with status 1");
    // No record at all.
    unlink(record.c_str());
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            cl_check_daemon_start_record();
        },
        ::testing::ExitedWithCode(1),
        "Failed to open " + record + "(.|\n)*    touch " + record +
            "      \\(allows daemon to start\\)(.|\n)*skipping the reboot");
}

TEST(FileLock, HeldByAnotherProcessCollides)
{
    hmtest::ScratchRun scratch("hxlock.");
    ASSERT_TRUE(scratch.ok());
    std::string path = scratch.path(".lock");
    int to_parent[2], to_child[2];
    ASSERT_EQ(0, pipe(to_parent));
    ASSERT_EQ(0, pipe(to_child));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd, err;
        char c = cl_lockf(path.c_str(), &fd, 0, &err) == 0 ? 'y' : 'n';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(to_parent[0], &c, 1));
    ASSERT_EQ('y', c);
    {
        hmtest::LogCapture log;
        int fd = 5, err = 0;
        EXPECT_EQ(-1, cl_lockf(path.c_str(), &fd, 0, &err));
        EXPECT_EQ(-1, fd);
        EXPECT_TRUE(err == EAGAIN || err == EACCES) << err;
        EXPECT_EQ(1, log.count("Collided on lock in file " + path + "\n"));
    }
    struct stat st{};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07777);
    // Released by the holder's end: this process takes and gives it back.
    ASSERT_EQ(1, write(to_child[1], "x", 1));
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    int fd = -1, err = 0;
    EXPECT_EQ(0, cl_lockf(path.c_str(), &fd, 0, &err));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, cl_unlockf(path.c_str(), &fd, 0, &err));
    EXPECT_EQ(-1, fd);
    // A file that cannot be opened is EIO.
    EXPECT_EQ(-1, cl_lockf(scratch.path("no/such/dir").c_str(), &fd, 0, &err));
    EXPECT_EQ(EIO, err);
    for (int p : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(p);
}

} // namespace
