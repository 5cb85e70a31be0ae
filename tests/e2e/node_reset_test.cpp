// A node reset ends everything the node's cluster daemon started. Three
// harness nodes run the real hxcfgd and hxcored (member timeout 2 s); node
// 1's hxcored starts the agent hxdrilld (the agents' stand-in), and the
// agent starts a service that detaches at once, as a package service that
// daemonizes does: no parent link leads to it from the daemon. hxcored is
// then killed with kill -9 and, once restarted and a member again, stopped
// with SIGSTOP. Each time the survivors form without the node, and by then
// the node's safety timer has expired and ended the daemon, the agent and
// the detached service: none of them runs on beside the new cluster. The
// moments come from the device's record and, apart from it, from the
// test's scan of the node's reset group, which follows the detached
// service to its end.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::FaultCluster;

const auto kForm = 150s;
const auto kChange = 60s;

// Whether pid runs now; its start time in *start.
bool runs(pid_t pid, unsigned long long *start = nullptr)
{
    hmtest::ProcState p;
    if (!hmtest::proc_state(pid, &p) || !p.running)
        return false;
    if (start)
        *start = p.start;
    return true;
}

// Whether pid descends from ancestor by parent links.
bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int hops = 0; hops < 64 && pid > 1; hops++) {
        hmtest::ProcState p;
        pid = hmtest::proc_state(pid, &p) ? p.parent : 0;
        if (pid == ancestor)
            return true;
    }
    return false;
}

TEST(NodeReset, EverythingTheDaemonStartedEndsBeforeTheOthersReform)
{
    FaultCluster f(3);
    const int victim = 1;
    const std::string pidfile = f.c.node_dir(victim) + "/service.pid";
    const std::string agent = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/agent";
    unlink((f.c.lbin(victim) + "/hxdrilld").c_str());
    ASSERT_EQ(0, symlink(agent.c_str(), (f.c.lbin(victim) + "/hxdrilld").c_str()));
    ASSERT_FALSE(f.c.reset_group(victim).empty()) << "this machine has cgroup v2 with cgroup.kill";
    const std::map<std::string, std::string> env = {{"AGENT_SERVICE_PIDFILE", pidfile}};
    for (int i = 0; i < 3; i++)
        f.h.prepare(i);
    for (int i = 0; i < 3; i++)
        f.h.start(i, i == victim ? env : std::map<std::string, std::string>{});

    struct Round {
        const char *what;
        int signal;
    };
    uint32_t inc = 1;
    size_t resets = 0;
    for (const Round &round : {Round{"kill -9", SIGKILL}, Round{"SIGSTOP", SIGSTOP}}) {
        SCOPED_TRACE(round.what);
        if (inc > 1) {
            // As after the reset of its node: an empty start record, and
            // the daemon again.
            unlink(pidfile.c_str());
            std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
            f.h.start(victim, env);
        }
        ASSERT_TRUE(f.wait_status({0, 1, 2}, inc, {1, 2, 3}, kForm)) << f.h.log(victim);
        pid_t daemon = f.h.pid(victim), service = -1;
        ASSERT_TRUE(hmtest::wait_until(30s, [&] {
            service = pid_t(atol(hmtest::slurp(pidfile).c_str()));
            return service > 0 && runs(service);
        })) << f.h.log(victim);
        unsigned long long service_start = 0;
        ASSERT_TRUE(runs(service, &service_start));
        // It left the daemon's tree: parent links alone never find it.
        EXPECT_FALSE(descends_from(service, daemon));
        deadman_soft_state before{};
        ASSERT_TRUE(f.safety(victim, &before));
        ASSERT_EQ(1u, before.armed);
        ASSERT_EQ(uint32_t(daemon), before.owner_pid);

        const std::vector<size_t> marks = f.log_marks();
        ASSERT_EQ(0, kill(daemon, round.signal));
        ClusterStatus st;
        ASSERT_TRUE(f.wait_status({0, 2}, inc + 1, {1, 3}, kChange, &st)) << f.h.log(0);
        // The reset was complete before either survivor formed: by the
        // device's record and by the test's scan, which saw every process
        // of the node's group end by then, no slack in the unsafe direction.
        EXPECT_TRUE(f.safe_change({victim}, {before.resets}, {0, 2}, marks));
        // The detached service was one of them: the scan followed it from
        // the node's group (no parent link leads to it) to its end.
        hmtest::MembershipLine formed;
        ASSERT_TRUE(hmtest::earliest_formed(f.h, {0, 2}, marks, &formed));
        const hmtest::ScanRecord rec = f.scan.record();
        const hmtest::ScanProcess *seen = nullptr;
        for (const hmtest::ScanProcess &p : rec.processes.at(victim))
            if (p.pid == service && p.start == service_start)
                seen = &p;
        ASSERT_NE(nullptr, seen) << hmtest::to_string(rec);
        EXPECT_GE(seen->gone_hi_ns, 0) << hmtest::to_string(rec);
        EXPECT_LE(seen->gone_hi_ns, hmtest::stamp_ns(formed.time)) << hmtest::to_string(rec);
        deadman_soft_state after{};
        ASSERT_TRUE(f.safety(victim, &after));
        ASSERT_EQ(0u, after.deadline_hi);
        // The reset began no earlier than its lead before the deadline.
        EXPECT_GE(hmtest::ticks_to_wall(after.last_reset_ticks),
                  hmtest::ticks_to_wall(after.deadline_low) - DEADMAN_SOFT_LEAD_USEC / 1e6);
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(daemon); }));
        std::string fired = f.safety_log(victim);
        EXPECT_EQ(++resets, hmtest::count_of(fired, "in reset group hexmoor/")) << fired;
        inc += 2;
    }
}

} // namespace
