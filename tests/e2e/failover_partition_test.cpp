// A partitioned owner, end to end (FailoverCluster: three members, a
// client on the package subnet). Packages P and Q (nodes 1-3 in that
// order) run on node 1; Q fails back automatically, P does not.
//  - node 1's heartbeat veth down (its link too): the two-node side forms
//    and runs both packages on node 2; the lone node loses quorum, its
//    daemon ends and its safety timer resets it, so its services have
//    ended before node 2's started (the history); the client's asks are
//    answered by node 2 (the package subnet never went down);
//  - healed and restarted, node 1 rejoins: Q fails back to it (halted on
//    node 2 first), P stays on node 2.
// The lone node's reset came before the two formed, and no address was
// on two nodes at once (the cluster's scan), failback included.
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "e2e/support/failover_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using hmtest::ServiceRun;

const auto kChange = 90s;

TEST(FailoverPartition, TheTwoNodeSideRunsThePackagesAndTheLoneNodeIsReset)
{
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}, {"Q", 2, {0, 1, 2}, 61, BCONFIG_PKG_FAILBACK_AUTOMATIC}});
    ASSERT_TRUE(f.start());
    for (const char *p : {"P", "Q"})
        ASSERT_TRUE(f.wait_running_on(p, 0, {0, 1, 2}, kChange)) << p << "\n" << f.history_text();
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const pid_t lone = f.daemon(0);
    const std::vector<size_t> marks = f.log_marks();

    f.c.cut(0, FailoverCluster::kHeartbeatNet, hmtest::TestCluster::Cut::link_down);
    ASSERT_TRUE(f.wait_formed({1, 2}, 2, 1, kChange)) << f.h.log(1);
    for (const char *p : {"P", "Q"})
        ASSERT_TRUE(f.wait_running_on(p, 1, {1, 2}, kChange)) << p << "\n" << f.history_text() << f.h.log(1);
    // The lone node lost quorum, its daemon ended and its timer reset it.
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return hmtest::HxcoredNodes::gone(lone); })) << f.h.log(0);
    deadman_soft_state after{};
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return f.h.safety(0, &after) && after.resets > before.resets; }));
    const std::string t = f.h.log(0);
    EXPECT_TRUE(t.find("Deamon suspended as it lost the quorum.") != std::string::npos ||
                t.find("Quorum lost. Exiting now.") != std::string::npos)
        << t;
    EXPECT_EQ(0u, hmtest::count_of(t, "1 nodes have formed a new cluster")) << t;
    // Its reset (services and addresses gone) before the two formed.
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    std::vector<ServiceRun> runs = f.history();
    EXPECT_TRUE(hmtest::no_overlap(runs));
    for (const char *p : {"P", "Q"}) {
        std::vector<ServiceRun> mine = hmtest::runs_of(runs, p);
        ASSERT_EQ(2u, mine.size()) << f.history_text();
        EXPECT_FALSE(hmtest::service_alive(mine[0].pid, p));
        EXPECT_EQ(1, f.answered_by(p)) << f.ask(p);
    }

    // Healed and restarted, node 1 rejoins: Q comes back to it, P stays.
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return f.reset_done(0); }));
    // The reset took the lone node's package addresses off.
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    f.c.heal(0, FailoverCluster::kHeartbeatNet);
    ASSERT_TRUE(f.restart_after_reset(0));
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 2, kChange)) << f.h.log(0);
    ASSERT_TRUE(f.wait_running_on("Q", 0, {0, 1, 2}, kChange)) << f.history_text() << f.h.log(0);
    EXPECT_EQ(0, f.answered_by("Q")) << f.ask("Q");
    // Q was halted on node 2 before node 1 started it again.
    std::vector<FailoverCluster::ScriptRun> q;
    for (const FailoverCluster::ScriptRun &s : f.scripts())
        if (s.pkg == "Q")
            q.push_back(s);
    ASSERT_EQ(4u, q.size()) << f.history_text();
    EXPECT_EQ("stop", q[2].action);
    EXPECT_EQ(f.c.hostname(1), q[2].host);
    EXPECT_EQ(0, q[2].rc);
    EXPECT_EQ("start", q[3].action);
    EXPECT_EQ(f.c.hostname(0), q[3].host);
    EXPECT_LE(q[2].end, q[3].start) << f.history_text();
    // P stays on node 2 for several heartbeat intervals.
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return f.service_node("P") != 1; }, 200ms)) << f.history_text();
    EXPECT_TRUE(f.wait_running_on("P", 1, {0, 1, 2}, kChange)) << f.history_text();
    EXPECT_EQ(1, f.answered_by("P"));
    EXPECT_TRUE(hmtest::no_overlap(f.history()));
    EXPECT_TRUE(f.record_holds());
}

} // namespace
