// Lock disk and lock LUN quorum with the real lock-disk client and the real
// lock daemon (build/hxlockvold) on a loop device: ties on coordinator and
// other members, results (a record held by another node id, a device that
// goes away), device reports, the release, mutex clearing and the loss of
// the daemon.
#include "quorum/support/qs_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disklock/disklock.h"
#include "disklock/support/lun_loop.h"
#include "quorum/quorum_disklock.h"
#include "quorum/support/recording_device.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/scratch_run.h"

namespace {

using namespace qtest;

class DiskLockQuorum : public QsClientTest {
  protected:
    void SetUp() override
    {
        QsClientTest::SetUp();
        ASSERT_TRUE(loop.ok());
        disk = loop.path();
        ASSERT_TRUE(scratch.ok());
        write_record(DL_STATE_FREE, 0);
    }
    void TearDown() override { QsClientTest::TearDown(); }
    // Configures type lun for local member `local` of members 1 and 2.
    int configure_lun(uint32_t local = 1)
    {
        const char *bin = getenv("HM_TEST_BIN_DIR");
        std::string daemon = run_dir_wrapper(std::string(bin ? bin : ".") + "/hxlockvold");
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
            yo_set_string(m, "hxlockvold/log_level", "5");
            yo_set_string(m, "hxlockvold/log_file", daemon_log().c_str());
            yo_list_append(members, m);
        }
        int rc = cl_quorum_configure(map, local, nullptr);
        yo_delete(&map);
        return rc;
    }
    std::string daemon_log() const { return dir + "/hxlockvold.log"; }
    // The daemon keeps time on the node's safety timer, whose record lies
    // in the run directory. This machine is not a node: the daemon starts
    // in a mount namespace of its own with an empty /run, so the record it
    // makes never lands in the machine's /run. exec all the way keeps its
    // pid and its parent, which the tests look for.
    std::string run_dir_wrapper(const std::string &daemon) const
    {
        std::string wrapper = dir + "/hxlockvold";
        std::ofstream out(wrapper);
        out << "#!/bin/sh\n"
               "exec unshare --mount --propagation private sh -c "
               "'mount -t tmpfs hm_test_run /run && exec \"$0\" \"$@\"' '"
            << daemon << "' \"$@\"\n";
        out.close();
        chmod(wrapper.c_str(), 0755);
        return wrapper;
    }
    size_t daemon_logged(const std::string &what) const { return hmtest::count_of(hmtest::slurp(daemon_log()), what); }
    // The lock record in sector 0 with this state and holder.
    void write_record(uint32_t state, uint32_t holder)
    {
        dl_record rec{};
        rec.state = state;
        rec.cl_nodes[0] = holder;
        memcpy(rec.label, DL_LABEL, DL_LABEL_SIZE);
        std::vector<unsigned char> s(DL_RECORD_SIZE);
        dl_record_encode(&rec, s.data());
        ASSERT_TRUE(loop.write_sector(0, s));
    }
    uint32_t tie(uint32_t coordinator, uint32_t sequence)
    {
        hm_thread_mutex_lock(&quorum_lock);
        uint32_t r = cl_quorum_disklock_resolve(coordinator, sequence, nullptr);
        hm_thread_mutex_unlock(&quorum_lock);
        return r;
    }
    bool configured() { return run_until([&] { return count_reports(CL_QUORUM_USABLE, 0, "lun") == 1; }); }

    hmtest::LunLoop loop;
    // The death test's child runs the set-up again and ends in the daemon's
    // loss, without the tear-down.
    hmtest::ScratchRun scratch{"hm_qdl_", hmtest::ScratchRun::swept};
    const std::string dir = scratch.dir();
    std::string disk;
};

// The lock daemon started by this process (its pid), or -1.
pid_t lock_daemon_pid()
{
    pid_t found = -1;
    for (pid_t pid : hmtest::children_of(getpid()))
        if (hmtest::stat_name(hmtest::process_stat_line(pid)) == "hxlockvold")
            found = pid;
    return found;
}

TEST_F(DiskLockQuorum, NonCoordinatorAnswersAtOnceWithoutAGet)
{
    EXPECT_EQ(0, configure_lun(2));
    ASSERT_TRUE(configured());
    EXPECT_EQ(CL_QUORUM_SATISFIED, tie(1, 4));
    EXPECT_EQ(1, logs.count("Not getting lock: non-coordinator member"));
    run_for(200);
    EXPECT_EQ(0u, daemon_logged("Received message type get"));
    EXPECT_EQ(DL_STATE_FREE, loop.read_u32(0));
    EXPECT_EQ(1, logs.count(std::string("Configured quorum disk(s) ") + disk));
}

TEST_F(DiskLockQuorum, ResultsBecomeReportsWithTheLatestSequence)
{
    // The lock is held by node 7 first: denied.
    write_record(DL_STATE_HELD, 7);
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(configured());
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 5));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_DENIED, 0, "") == 1; }));
    EXPECT_EQ(DL_STATE_HELD, loop.read_u32(0)); // untouched by the denied get
    EXPECT_EQ(7u, loop.read_sector(0)[4]);
    write_record(DL_STATE_FREE, 0);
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
    EXPECT_EQ(DL_STATE_HELD, loop.read_u32(0));
    EXPECT_EQ(1u, loop.read_sector(0)[4]);
    // The release frees the record and reports nothing.
    size_t before = reports().size();
    hm_thread_mutex_lock(&quorum_lock);
    cl_quorum_disklock_done(nullptr);
    hm_thread_mutex_unlock(&quorum_lock);
    ASSERT_TRUE(run_until([&] { return loop.read_u32(0) == DL_STATE_FREE; }));
    run_for(200);
    EXPECT_EQ(before, reports().size());
    // A device that went away: the get fails and the disk is reported.
    ASSERT_TRUE(loop.vanish());
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 8));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_FAILED, 0, "") == 1; }));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_UNUSABLE, 0, "lun") == 1; }));
    for (const Report &r : reports())
        if (r.state == CL_QUORUM_UNUSABLE) {
            EXPECT_EQ(disk, r.device);
        }
    EXPECT_EQ(1, logs.count(std::string("Disklock ") + disk + " status is bad"));
}

TEST_F(DiskLockQuorum, RefusedGetFailsAtOnce)
{
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(configured());
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 3));
    // A second get while the first is in flight is refused by the client.
    EXPECT_EQ(CL_QUORUM_FAILED, tie(1, 4));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_SATISFIED, 0, "") == 1; }));
}

TEST_F(DiskLockQuorum, MissingLunIsUnusableAndMutexClearSentOnce)
{
    disk = dir + "/no-such-lun";
    EXPECT_EQ(0, configure_lun(1));
    ASSERT_TRUE(run_until([&] { return daemon_logged("will retry") == 1; }));
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, tie(1, 3));
    ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_FAILED, 0, "") == 1; }));
    cl_quorum_enable_mutex_clear(nullptr);
    cl_quorum_enable_mutex_clear(nullptr);
    ASSERT_TRUE(run_until([&] { return daemon_logged("enabled mutex clear") == 1; }));
    run_for(200);
    EXPECT_EQ(1u, daemon_logged("enabled mutex clear"));
    cl_quorum_disable_mutex_clear(nullptr);
    ASSERT_TRUE(run_until([&] { return daemon_logged("disabled mutex clear") == 1; }));
}

// (In the same suite: the loop's set-up is made once per process.)
TEST_F(DiskLockQuorum, LostDaemonEndsTheDaemonWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            configure_lun(1);
            configured();
            pid_t daemon = lock_daemon_pid();
            if (daemon > 0)
                kill(daemon, SIGKILL);
            run_for(5000);
            _exit(0); // never reached when the loss ends the process
        },
        ::testing::ExitedWithCode(1), "Disk lock daemon died unexpectedly!!");
}

} // namespace
