// A crashed owner, end to end (FailoverCluster: three members with the
// real hxcfgd, hxcored, hxprocd, hxlinkd and hxfiled, a client on the
// package subnet). Package P (nodes 1-3 in that order) runs on node 1 with
// its address, and the client's ask is answered by node 1's service.
//  - kill -9 of node 1's hxcored: P runs on node 2, whose run script
//    added the address there: before the client sends anything more, its
//    neighbour entry for the address names node 2's MAC (the gratuitous
//    ARP), and its ask is answered by node 2's service. Node 1's service
//    ended before node 2's started (the history), and no halt script ran
//    on node 1, which went down with its daemon;
//  - node 1 back after its reset rejoins; P stays on node 2 for several
//    heartbeat intervals.
// Node 1's reset was complete (its processes and the address gone) before
// the others formed, and the address was never on two nodes at once (the
// cluster's scan).
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using hmtest::ServiceRun;

const auto kChange = 90s;

TEST(FailoverCrash, AKilledOwnerDaemonMovesTheServiceAndItsAddress)
{
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}});
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, kChange)) << f.history_text();
    ASSERT_EQ(0, f.answered_by("P")) << f.ask("P") << f.history_text();
    const std::string mac1 = f.mac(0), mac2 = f.mac(1);
    ASSERT_FALSE(mac1.empty());
    ASSERT_NE(mac1, mac2);
    EXPECT_EQ(mac1, f.client_neighbour("P"));
    const std::optional<ServiceRun> running = hmtest::running_run(f.history(), "P");
    ASSERT_TRUE(running) << f.history_text();
    const ServiceRun first = *running;

    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(0, SIGKILL));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, kChange)) << f.history_text() << f.h.log(1);
    // Node 1's reset (its service and address gone) came before nodes 2
    // and 3 formed.
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    // The client has sent nothing since: the new node's announcement moved
    // its neighbour entry.
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return f.client_neighbour("P") == mac2; }, 100ms))
        << f.client_neighbour("P") << " is not " << mac2;
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
    std::vector<ServiceRun> runs = f.history();
    EXPECT_TRUE(hmtest::no_overlap(runs));
    ASSERT_EQ(2u, runs.size()) << f.history_text();
    EXPECT_EQ(first.pid, runs[0].pid);
    EXPECT_EQ(f.c.hostname(1), runs[1].host);
    EXPECT_FALSE(hmtest::service_alive(first.pid, "P"));
    // One run script on each node; node 1 never ran its halt script.
    std::vector<FailoverCluster::ScriptRun> scripts = f.scripts();
    ASSERT_EQ(2u, scripts.size()) << f.history_text();
    EXPECT_EQ("start", scripts[1].action);
    EXPECT_EQ(f.c.hostname(1), scripts[1].host);
    EXPECT_EQ(0, scripts[1].rc);

    // Node 1 rejoins after its reset; P stays where it is.
    ASSERT_TRUE(f.restart_after_reset(0));
    ASSERT_TRUE(f.wait_formed({0}, 3, 2, kChange)) << f.h.log(0);
    ASSERT_TRUE(f.h.wait_log(0, "Completion of package manager reconfiguration.", kChange, 2)) << f.h.log(0);
    ASSERT_TRUE(f.wait_running_on("P", 1, {0, 1, 2}, kChange)) << f.history_text();
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return f.scripts().size() != 2 || f.service_node("P") != 1; }, 200ms))
        << f.history_text();
    EXPECT_EQ(1, f.answered_by("P"));
    EXPECT_TRUE(f.record_holds());
}

} // namespace
