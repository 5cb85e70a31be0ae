// Lock disk and lock LUN quorum with the real lock-disk client and the test
// lock daemon (build/tests/lock_daemon_test) arbitrating with an exclusive
// lock on a plain file: ties on coordinator and other members, results,
// device reports, the release, mutex clearing and the loss of the daemon.
#include "quorum/support/qs_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorum/quorum_disklock.h"
#include "quorum/support/recording_device.h"

namespace {

using namespace qtest;

class DiskLockQuorum : public QsClientTest {
  protected:
    void SetUp() override
    {
        QsClientTest::SetUp();
        char tmpl[] = "/tmp/hm_qdl_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        disk = dir + "/lun0";
        std::ofstream(disk) << "lock";
        setenv("HM_LOCKD_CONTROL", dir.c_str(), 1);
    }
    void TearDown() override
    {
        QsClientTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Configures type lun for local member `local` of members 1 and 2.
    int configure_lun(uint32_t local = 1)
    {
        const char *bin = getenv("HM_TEST_BIN_DIR");
        std::string daemon = std::string(bin ? bin : ".") + "/tests/lock_daemon_test";
        yo *map = yo_map_create();
        yo_set_string(map, "name", "alpha");
        yo_set_string(map, "quorum_method", "lun");
        yo *members = yo_list_create();
        yo_map_set(map, "members", members);
        for (uint32_t id : {1u, 2u}) {
            yo *m = yo_map_create();
            yo_set_string(m, "name", ("n" + std::to_string(id)).c_str());
            yo_set_string(m, "id", std::to_string(id).c_str());
            yo_set_string(m, "quorum_disk_paths/-/name", disk.c_str());
            yo_set_string(m, "hxlockvold/path", daemon.c_str());
            yo_list_append(members, m);
        }
        int rc = cl_quorum_configure(map, local, nullptr);
        yo_delete(&map);
        return rc;
    }
    std::string ops() const
    {
        std::ifstream f(dir + "/ops");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int count_ops(const std::string &op) const
    {
        std::string all = ops();
        int n = 0;
        for (size_t at = all.find(op + "\n"); at != std::string::npos; at = all.find(op + "\n", at + 1))
            if (at == 0 || all[at - 1] == '\n')
                n++;
        return n;
    }
    uint32_t tie(uint32_t coordinator, uint32_t sequence)
    {
        hm_thread_mutex_lock(&quorum_lock);
        uint32_t r = cl_quorum_disklock_resolve(coordinator, sequence, nullptr);
        hm_thread_mutex_unlock(&quorum_lock);
        return r;
    }
    void script(const char *file, const char *text) { std::ofstream(dir + "/" + file) << text; }

    std::string dir, disk;
};

TEST_F(DiskLockQuorum, NonCoordinatorAnswersAtOnceWithoutAGet)
{
    EXPECT_EQ(0, configure_lun(2));
    ASSERT_TRUE(run_until([&] { return count_ops("configure") == 1; }));
    EXPECT_EQ(CL_QUORUM_SATISFIED, tie(1, 4));
    EXPECT_EQ(1, logs.count("Not getting lock: non-coordinator member"));
    run_for(200);
    EXPECT_EQ(0, count_ops("get"));
    EXPECT_EQ(1, logs.count(std::string("Configured quorum disk(s) ") + disk));
}

TEST_F(DiskLockQuorum, ResultsBecomeReportsWithTheLatestSequence)
{
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(run_until([&] { return count_ops("configure") == 1; }));
    // The lock is taken by another holder first: denied.
    int other = open(disk.c_str(), O_RDWR);
    ASSERT_EQ(0, flock(other, LOCK_EX));
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 5));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_DENIED, 0, "") == 1; }));
    close(other);
    // Granted, reported with the newest sequence when another resolution ran.
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 6));
    EXPECT_EQ(CL_QUORUM_SATISFIED, tie(2, 7)); // a newer tie as non-coordinator
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_SATISFIED, 0, "") == 1; }));
    bool seven = false;
    for (const Report &r : reports())
        if (r.state == CL_QUORUM_SATISFIED)
            seven = r.sequence == 7;
    EXPECT_TRUE(seven);
    EXPECT_EQ(1, logs.count("Disklock get resulted in granted"));
    // An error result fails; the release reports nothing.
    script("result", "error");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 8));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_FAILED, 0, "") == 1; }));
    size_t before = reports().size();
    hm_thread_mutex_lock(&quorum_lock);
    cl_quorum_disklock_done(nullptr);
    hm_thread_mutex_unlock(&quorum_lock);
    ASSERT_TRUE(run_until([&] { return logs.count("Disklock get resulted in cleared") == 0 && count_ops("clear") == 1; }));
    run_for(200);
    EXPECT_EQ(before, reports().size());
}

TEST_F(DiskLockQuorum, RefusedGetFailsAtOnce)
{
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(run_until([&] { return count_ops("configure") == 1; }));
    script("result", "granted");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 3));
    // A second get while the first is in flight is refused by the client.
    EXPECT_EQ(CL_QUORUM_FAILED, tie(1, 4));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_SATISFIED, 0, "") == 1; }));
}

TEST_F(DiskLockQuorum, InaccessibleLunIsUnusableAndMutexClearSentOnce)
{
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_USABLE, 0, "lun") == 1; }));
    unlink(disk.c_str());
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_UNUSABLE, 0, "lun") == 1; }));
    for (const Report &r : reports())
        if (r.state == CL_QUORUM_UNUSABLE) {
            EXPECT_EQ("lun", r.source);
            EXPECT_EQ(disk, r.device);
        }
    EXPECT_EQ(1, logs.count(std::string("Disklock ") + disk + " status is bad"));
    cl_quorum_enable_mutex_clear(nullptr);
    cl_quorum_enable_mutex_clear(nullptr);
    ASSERT_TRUE(run_until([&] { return count_ops("enable_mutex_clear") == 1; }));
    run_for(200);
    EXPECT_EQ(1, count_ops("enable_mutex_clear"));
    cl_quorum_disable_mutex_clear(nullptr);
    ASSERT_TRUE(run_until([&] { return count_ops("disable_mutex_clear") == 1; }));
}

// (In the same suite: the loop's set-up is made once per process.)
TEST_F(DiskLockQuorum, LostDaemonEndsTheDaemonWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            configure_lun(1);
            run_until([&] { return count_ops("configure") == 1; });
            script("exit", "");
            run_for(5000);
            _exit(0); // never reached when the loss ends the process
        },
        ::testing::ExitedWithCode(1), "Disk lock daemon died unexpectedly!!");
}

} // namespace
