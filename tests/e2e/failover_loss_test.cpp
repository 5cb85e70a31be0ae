// Service and network loss, end to end (FailoverCluster: three members, a
// client on the package subnet). Package P (nodes 1-3 in that order, its
// service's restart limit 1) runs on node 1.
//  - its service killed: restarted on node 1; killed again, beyond its
//    limit: node 1 logs the service gone down, halts P for the failure (to
//    the halt script's end) before node 2's run script starts it, and is
//    disabled for P; the client's ask is answered by node 2;
//  - node 2's interface on the package subnet down, its heartbeat network
//    up: its network monitor marks the subnet down, node 2 halts P for the
//    failure and P runs on node 3 (node 1 still disabled for it), with no
//    change of membership; the client's ask is answered by node 3.
// The history shows no two service intervals of P at once, and the
// cluster's scan its address on no two nodes at once.
//
// Timings: member timeout 2 s, network polling 1 s; each wait allows
// several reformations.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "pkg/pkg.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using hmtest::ServiceRun;

const auto kChange = 90s;

// The index in the script trace of the first run of action on host at or
// after from; the trace's size when there is none.
size_t find_script(const std::vector<FailoverCluster::ScriptRun> &t, const std::string &action,
                   const std::string &host, size_t from = 0)
{
    for (size_t n = from; n < t.size(); n++)
        if (t[n].action == action && t[n].host == host)
            return n;
    return t.size();
}

TEST(FailoverLoss, AServiceBeyondItsLimitAndALostSubnetMoveThePackage)
{
    hmtest::FailoverPackage p{"P", 1, {0, 1, 2}, 60};
    p.restarts = 1;
    FailoverCluster f(3, {p});
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, kChange)) << f.history_text();
    const std::string host1 = f.c.hostname(0), host2 = f.c.hostname(1), host3 = f.c.hostname(2);

    // Killed once: restarted where it is.
    const auto run1 = hmtest::running_run(f.history(), "P");
    ASSERT_TRUE(run1) << f.history_text();
    const pid_t first = run1->pid;
    ASSERT_EQ(0, kill(first, SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        auto r = hmtest::running_run(f.history(), "P");
        return r && r->pid != first;
    })) << f.history_text();
    ASSERT_EQ(0, f.service_node("P")) << f.history_text();
    EXPECT_EQ(0, f.answered_by("P"));
    // Killed again: beyond its limit, P fails over.
    const auto run2 = hmtest::running_run(f.history(), "P");
    ASSERT_TRUE(run2) << f.history_text();
    const pid_t second = run2->pid;
    ASSERT_EQ(0, kill(second, SIGKILL));
    ASSERT_TRUE(f.wait_running_on("P", 1, {0, 1, 2}, kChange)) << f.history_text() << f.h.log(0);
    EXPECT_EQ(1u, f.h.count_log(0, "Service P_svc in package P has gone down.")) << f.h.log(0);
    std::vector<FailoverCluster::ScriptRun> t = f.scripts();
    size_t halt = find_script(t, "stop", host1), run = find_script(t, "start", host2);
    ASSERT_LT(halt, t.size()) << f.history_text();
    ASSERT_LT(run, t.size()) << f.history_text();
    EXPECT_EQ("failure", t[halt].reason);
    EXPECT_EQ(0, t[halt].rc);
    EXPECT_LE(t[halt].end, t[run].start) << f.history_text();
    hmtest::PkgStatus s = f.status(2, "P");
    ASSERT_NE(nullptr, s.item(1)) << s.why;
    EXPECT_EQ(0u, s.item(1)->flags & P_NODE_ENABLED);
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
    std::vector<ServiceRun> runs = f.history();
    ASSERT_EQ(3u, runs.size()) << f.history_text();
    EXPECT_EQ(host1, runs[1].host);
    EXPECT_EQ(host2, runs[2].host);

    // Node 2 loses the package subnet; its heartbeats go on.
    const std::string formed = "nodes have formed a new cluster";
    const size_t formations = f.count_all(formed);
    f.c.cut(1, FailoverCluster::kPackageNet, hmtest::TestCluster::Cut::link_down);
    ASSERT_TRUE(f.h.wait_log(1, "Subnet " + f.subnet() + " in package P is down.", kChange)) << f.h.log(1);
    ASSERT_TRUE(f.wait_running_on("P", 2, {0, 1, 2}, kChange)) << f.history_text() << f.h.log(1);
    t = f.scripts();
    halt = find_script(t, "stop", host2);
    run = find_script(t, "start", host3);
    ASSERT_LT(halt, t.size()) << f.history_text();
    ASSERT_LT(run, t.size()) << f.history_text();
    EXPECT_EQ("failure", t[halt].reason);
    EXPECT_LE(t[halt].end, t[run].start) << f.history_text();
    EXPECT_EQ(2, f.answered_by("P")) << f.ask("P");
    EXPECT_EQ(formations, f.count_all(formed)) << "the membership changed\n" << f.h.log(1);
    EXPECT_TRUE(hmtest::no_overlap(f.history()));
    EXPECT_TRUE(f.record_holds());
}

} // namespace
