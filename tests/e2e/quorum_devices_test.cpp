// Ties settled by a cluster lock between real hxcored daemons, under the
// real hxcfgd, on harness nodes: the test quorum server on a third node
// (on its own network), and a lock LUN on a loop device every node opens,
// arbitrated by the lock daemon hxlockvold. A node cut off from its peer either
// takes the lock and forms alone or loses and is stopped; the loser's reset
// is complete before the winner forms, by its device's record and by the
// test's scan of its reset group, and the two never hold two views of the
// cluster at once (fault_cluster.h).
//
// Timings: member timeout 2 s, the lock acquisition ratio raised so the
// lock step fits on a loaded machine; the waits allow several reformation
// times.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disklock/disklock.h"
#include "disklock/support/lun_loop.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/cl_list.h"
#include "utils/core/yo.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation
const auto kChange = 60s; // one membership change with the lock step

std::string bin(const std::string &rel)
{
    return hmtest::program_path(rel);
}

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

std::string daemon_log(const std::string &member_id)
{
    return "/tmp/hm_quorum_lockvold_" + std::to_string(getpid()) + "_" + member_id + ".log";
}

std::string lock_id() { return std::string("/hm/") + HxcoredNodes::kClusterName; }

// The real configuration daemons of both members, each up before any
// cluster daemon, then the cluster daemons.
void start_members(HxcoredNodes &h)
{
    h.use_hxcfgd();
    h.start_all(2);
}

// The test quorum server on node `at`, reached over bridge 1, and the
// first `members` nodes configured with it (the lock step given room on a
// loaded machine, the quorum lines logged); its address in *server.
void serve_quorum(TestCluster &c, HxcoredNodes &h, int at, int members, std::string *server)
{
    *server = c.addr4(at, 1);
    hmtest::Ready up =
        c.spawn_ready(at, {bin("tests/qs_test_server"), "--addr", *server, "--on-eof", "serve"}, "qs_server", "READY", 10s);
    ASSERT_TRUE(up.ok) << up.why << "\n" << c.output_of(at, "qs_server");
    h.set_members(members);
    h.set_map_editor([addr = *server](yo *map, int) {
        yo *addrs = yo_list_create();
        yo_list_append(addrs, yo_string_create(addr.c_str()));
        yo_map_set(map, "quorum_ip_addresses", addrs);
    });
    c.set_platform_var_all("HXCORED_LOCK_ACQUISITION_RATIO", "4");
    c.set_platform_var_all("HXCORED_QRM_LOG_LEVEL", "2");
}

TEST(QuorumDevices, ServerSettlesTheTieForTheNodeHoldingTheLock)
{
    // Nodes 1 and 2 are members with heartbeats on bridge 0; the server
    // runs on node 3 and is reached over bridge 1.
    TestCluster c(3, 2);
    HxcoredNodes h(c, {{"quorum_method", "server"}});
    std::string server;
    ASSERT_NO_FATAL_FAILURE(serve_quorum(c, h, 2, 2, &server));
    hmtest::NodeScan scan(c, {0, 1});
    start_members(h);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 1), kForm)) << "node " << i << "\n" << h.log(i);
    // The coordinator of the new cluster sets the lock at the server.
    const std::string set_ok = "Attempt to set quorum server lock " + lock_id() + " at " + server + " succeeded";
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return h.count_log(0, set_ok) + h.count_log(1, set_ok) > 0; }))
        << h.log(0) << h.log(1);

    // Node 2 cut from the heartbeat network: both sides ask for the lock;
    // node 1 holds it and forms alone, node 2 is denied and stops.
    pid_t second = h.pid(1);
    deadman_soft_state before{};
    ASSERT_TRUE(h.safety(1, &before));
    const std::vector<size_t> marks = hmtest::log_marks(h, 2);
    c.cut(1, 0);
    const std::string get_ok = "Attempt to get quorum server lock " + lock_id() + " at " + server + " succeeded";
    ASSERT_TRUE(h.wait_log(0, get_ok, kChange)) << h.log(0);
    ASSERT_TRUE(h.wait_log(0, formed(1, 2), kChange)) << h.log(0);
    ASSERT_TRUE(h.wait_log(1, "Attempt to get quorum server lock " + lock_id() + " at " + server +
                                  " failed. Lock denied",
                           kChange))
        << h.log(1);
    EXPECT_NE(std::string::npos, c.output_of(2, "qs_server").find("stat=lock_denied"))
        << c.output_of(2, "qs_server");
    ASSERT_TRUE(h.wait_log(1, "Deamon suspended as it lost the quorum.", kChange)) << h.log(1);
    // The software safety device ends the suspended daemon.
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(second); })) << h.log(1);
    EXPECT_EQ(0u, h.count_log(1, "nodes have formed a new cluster, sequence #2")) << h.log(1);
    EXPECT_TRUE(hmtest::safe_change(c, h, scan, {1}, {before.resets}, {0}, marks));
}

// The lock holder lost: the survivors reach quorum by votes and their new
// coordinator re-asserts the lock ("set"), which the server moves to it
// once the other survivor confirms. The next tie is then settled for it;
// were the lock still the lost node's, both halves would be denied.
TEST(QuorumDevices, TheNewCoordinatorTakesOverTheLockAndWinsTheNextTie)
{
    // Nodes 1-3 are members with heartbeats on bridge 0; the server runs
    // on node 4 and is reached over bridge 1.
    TestCluster c(4, 2);
    HxcoredNodes h(c, {{"quorum_method", "server"}});
    std::string server;
    ASSERT_NO_FATAL_FAILURE(serve_quorum(c, h, 3, 3, &server));
    h.use_hxcfgd();
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);
    const std::string set_ok = "Attempt to set quorum server lock " + lock_id() + " at " + server + " succeeded";
    ASSERT_TRUE(h.wait_log(0, set_ok, kChange)) << h.log(0);

    // The holder's daemon killed: nodes 2 and 3 form by votes, and node 2,
    // their coordinator, sets the lock.
    ASSERT_EQ(0, kill(h.pid(0), SIGKILL));
    for (int i = 1; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 2), kChange)) << "node " << i << "\n" << h.log(i);
    ASSERT_TRUE(h.wait_log(1, set_ok, kChange)) << h.log(1) << c.output_of(3, "qs_server");

    // Node 3 cut from the heartbeat network: node 2 holds the lock and
    // forms alone, node 3 is denied and stops.
    const pid_t third = h.pid(2);
    c.cut(2, 0);
    ASSERT_TRUE(h.wait_log(1, "Attempt to get quorum server lock " + lock_id() + " at " + server + " succeeded",
                           kChange))
        << h.log(1);
    ASSERT_TRUE(h.wait_log(1, formed(1, 3), kChange)) << h.log(1);
    ASSERT_TRUE(h.wait_log(2, "Deamon suspended as it lost the quorum.", kChange)) << h.log(2);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(third); })) << h.log(2);
    EXPECT_EQ(0u, h.count_log(2, "nodes have formed a new cluster, sequence #3")) << h.log(2);
}

TEST(QuorumDevices, LockLunSettlesTheTieAndReportsTheDisk)
{
    hmtest::LunLoop lun;
    ASSERT_TRUE(lun.ok());
    struct Logs {
        ~Logs()
        {
            for (const char *id : {"1", "2"})
                unlink(daemon_log(id).c_str());
        }
    } logs_gone;
    auto reset = hmtest::run_command({bin("hxlockvol"), "reset", lun.path()});
    ASSERT_EQ(0, reset.status) << reset.output;
    TestCluster c(2);
    HxcoredNodes h(c, {{"quorum_method", "lun"}});
    h.set_map_editor([&](yo *map, int) {
        yo *members = yo_get_yo(map, "members");
        for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
            yo_set_string(m, "quorum_disk_paths/-/name", lun.path().c_str());
            yo_set_string(m, "hxlockvold/path", bin("hxlockvold").c_str());
            yo_set_string(m, "hxlockvold/log_level", "3");
            yo_set_string(m, "hxlockvold/log_file", daemon_log(yo_get_string(m, "id")).c_str());
        }
    });
    c.set_platform_var_all("HXCORED_LOCK_ACQUISITION_RATIO", "4");
    c.set_platform_var_all("HXCORED_QRM_LOG_LEVEL", "2");
    c.set_platform_var_all("HXLOCKVOLD_TEST_CHECK_SECS", "2");
    hmtest::NodeScan scan(c, {0, 1});
    start_members(h);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 1), kForm)) << "node " << i << "\n" << h.log(i);

    pid_t pids[2] = {h.pid(0), h.pid(1)};
    deadman_soft_state before[2];
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.safety(i, &before[i]));
    const std::vector<size_t> marks = hmtest::log_marks(h, 2);
    c.cut(1);
    const std::string granted = "Disklock get resulted in granted";
    // One side takes the lock and forms alone; the other ends.
    int winner = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 2; i++)
            if (h.count_log(i, formed(1, 2)) > 0)
                winner = i;
        return winner >= 0;
    })) << h.log(0) << h.log(1);
    int loser = 1 - winner;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(pids[loser]); })) << h.log(loser);
    EXPECT_EQ(1u, h.count_log(winner, granted)) << h.log(winner);
    EXPECT_EQ(0u, h.count_log(loser, granted)) << h.log(loser);
    EXPECT_EQ(0u, h.count_log(loser, "nodes have formed a new cluster, sequence #2")) << h.log(loser);
    EXPECT_FALSE(HxcoredNodes::gone(pids[winner]));
    EXPECT_TRUE(hmtest::safe_change(c, h, scan, {loser}, {before[loser].resets}, {winner}, marks));
    // The winner's lock daemon took the lock on the disk; the loser's was
    // denied (if its get came at all). Once the winner has formed, it gives
    // the lock back: the record is free again.
    const std::string win_log = hmtest::slurp(daemon_log(std::to_string(winner + 1)));
    EXPECT_EQ(1u, hmtest::count_of(win_log, "Successfully obtained the lock!")) << win_log;
    const std::string lose_log = hmtest::slurp(daemon_log(std::to_string(loser + 1)));
    EXPECT_EQ(0u, hmtest::count_of(lose_log, "Successfully obtained the lock!")) << lose_log;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        return hmtest::run_command({bin("hxlockvol"), "check", lun.path()}).output.find("cleared\n") !=
               std::string::npos;
    }));
    // A record held by the winner's id checks as granted to it.
    std::vector<unsigned char> held(140, 0);
    uint32_t v = DL_STATE_HELD;
    memcpy(held.data(), &v, 4);
    v = uint32_t(winner + 1);
    memcpy(held.data() + 4, &v, 4);
    memcpy(held.data() + 132, DL_LABEL, DL_LABEL_SIZE);
    ASSERT_TRUE(lun.write_sector(0, held));
    auto check = hmtest::run_command({bin("hxlockvol"), "check", lun.path()});
    EXPECT_EQ(0, check.status) << check.output;
    EXPECT_NE(std::string::npos, check.output.find("granted to node " + std::to_string(winner + 1) + "\n"))
        << check.output;

    // The lock disk goes away and comes back: the survivor's lock daemon
    // notices on its health check and hxcored reports it.
    const std::string bad = "Cluster lock disk " + lun.path() + " is bad";
    const std::string good = "Cluster lock disk " + lun.path() + " is good";
    size_t good_before = h.count_log(winner, good);
    ASSERT_TRUE(lun.vanish());
    ASSERT_TRUE(h.wait_log(winner, bad, 30s)) << h.log(winner);
    ASSERT_TRUE(lun.restore());
    ASSERT_TRUE(h.wait_log(winner, good, 30s, good_before + 1)) << h.log(winner);
}

} // namespace
