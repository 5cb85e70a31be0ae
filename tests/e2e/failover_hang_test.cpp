// A hung owner, end to end (FailoverCluster: three members, a client on
// the package subnet). Package P (nodes 1-3 in that order) runs on node 1.
//  - SIGSTOP of node 1's hxcored: its service goes on answering for a
//    while, but node 1's safety timer resets the node (the watchdog ends
//    its reset group: the service is gone) before node 2's run script
//    starts P there, and the service intervals of P never overlap (the
//    history); the client's ask is then answered by node 2;
//  - node 1 back after the reset rejoins; P stays on node 2.
// The reset was complete before the others formed (safe_change), and the
// address was never on two nodes at once (the cluster's scan).
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using hmtest::ServiceRun;

const auto kChange = 90s;

TEST(FailoverHang, AStoppedOwnerIsResetBeforeThePackageStartsElsewhere)
{
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}});
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, kChange)) << f.history_text();
    ASSERT_EQ(0, f.answered_by("P")) << f.history_text();
    const std::optional<ServiceRun> running = hmtest::running_run(f.history(), "P");
    ASSERT_TRUE(running) << f.history_text();
    const ServiceRun first = *running;
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    ASSERT_EQ(1u, before.armed);

    const pid_t stopped = f.daemon(0);
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(0, SIGSTOP));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, kChange)) << f.history_text() << f.h.log(1);
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    // Node 1 was reset: its timer acted on the stopped daemon, which is
    // gone with the service.
    deadman_soft_state after{};
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return f.h.safety(0, &after) && after.resets > before.resets; }));
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(stopped); }));
    EXPECT_FALSE(hmtest::service_alive(first.pid, "P"));
    EXPECT_NE(std::string::npos,
              hmtest::slurp(f.c.state_file(0) + ".log").find("safety timer expired, resetting the node"))
        << hmtest::slurp(f.c.state_file(0) + ".log");
    // ... and the reset was complete (processes ended, addresses off) no
    // later than node 2's run script began, to the millisecond.
    std::vector<FailoverCluster::ScriptRun> scripts = f.scripts();
    ASSERT_EQ(2u, scripts.size()) << f.history_text();
    ASSERT_EQ(f.c.hostname(1), scripts[1].host);
    ASSERT_EQ(0u, after.deadline_hi);
    const double reset = hmtest::ticks_to_wall(after.last_reset_ticks);
    EXPECT_LE(int64_t(std::ceil(reset * 1000)), scripts[1].start / 1000000)
        << std::fixed << "reset complete at " << reset << "\n" << f.history_text();
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    // The service itself had ended before node 2's began: node 2's found
    // the package lock free.
    std::vector<ServiceRun> runs = f.history();
    EXPECT_TRUE(hmtest::no_overlap(runs));
    ASSERT_EQ(2u, runs.size()) << f.history_text();
    EXPECT_EQ(f.c.hostname(1), runs[1].host);
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");

    // Back after its reset, node 1 rejoins; P stays on node 2.
    ASSERT_TRUE(f.restart_after_reset(0));
    ASSERT_TRUE(f.wait_formed({0}, 3, 2, kChange)) << f.h.log(0);
    ASSERT_TRUE(f.wait_running_on("P", 1, {0, 1, 2}, kChange)) << f.history_text();
    EXPECT_EQ(2u, f.scripts().size()) << f.history_text();
    EXPECT_EQ(1, f.answered_by("P"));
    EXPECT_TRUE(f.record_holds());
}

} // namespace
