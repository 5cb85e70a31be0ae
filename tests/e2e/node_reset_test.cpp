// A node reset ends everything the node's cluster daemon started. Three
// harness nodes run the real hxcfgd and hxcored (member timeout 2 s); node
// 1's hxcored starts the agent hxdrilld (the agents' stand-in), and the
// agent starts a service that detaches at once, as a package service that
// daemonizes does: no parent link leads to it from the daemon. hxcored is
// then killed with kill -9 and, once restarted and a member again, stopped
// with SIGSTOP. Each time the survivors form without the node, and by then
// the node's safety timer has expired and ended the daemon, the agent and
// the detached service: none of them runs on beside the new cluster.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::FaultCluster;

const auto kForm = 150s;
const auto kChange = 60s;

// A process as /proc shows it: its parent, its start time and whether it
// still runs (a zombie has ended).
struct ProcInfo {
    bool running = false;
    pid_t parent = 0;
    unsigned long long start = 0;
};

ProcInfo proc_info(pid_t pid)
{
    ProcInfo p;
    std::string stat = hmtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return p;
    // Fields after the name: state, parent, ..., start time (the 20th).
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    for (int i = 1; i <= 20 && in >> field; i++) {
        if (i == 1)
            p.running = field != "Z" && field != "X";
        else if (i == 2)
            p.parent = pid_t(atol(field.c_str()));
        else if (i == 20)
            p.start = strtoull(field.c_str(), nullptr, 10);
    }
    return p;
}

// Whether the process that had the given start time still runs.
bool still_runs(pid_t pid, unsigned long long start)
{
    ProcInfo p = proc_info(pid);
    return p.running && p.start == start;
}

// Whether pid descends from ancestor by parent links.
bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int hops = 0; hops < 64 && pid > 1; hops++) {
        pid = proc_info(pid).parent;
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
            return service > 0 && proc_info(service).running;
        })) << f.h.log(victim);
        const unsigned long long service_start = proc_info(service).start;
        // It left the daemon's tree: parent links alone never find it.
        EXPECT_FALSE(descends_from(service, daemon));
        deadman_soft_state before{};
        ASSERT_TRUE(f.safety(victim, &before));
        ASSERT_EQ(1u, before.armed);
        ASSERT_EQ(uint32_t(daemon), before.owner_pid);

        ASSERT_EQ(0, kill(daemon, round.signal));
        ClusterStatus st;
        ASSERT_TRUE(f.wait_status({0, 2}, inc + 1, {1, 3}, kChange, &st)) << f.h.log(0);
        deadman_soft_state after{};
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
            return f.safety(victim, &after) && after.resets == before.resets + 1;
        })) << f.safety_log(victim);
        EXPECT_FALSE(still_runs(service, service_start)) << f.safety_log(victim);
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(daemon); }));
        // The node's reset was complete (every process of its group ended;
        // the device records that moment rounded up to the next tick)
        // before either survivor announced the new cluster (log stamps in
        // whole milliseconds, truncated): no slack in the unsafe direction.
        ASSERT_EQ(0u, after.deadline_hi);
        double deadline = hmtest::ticks_to_wall(after.deadline_low);
        double reset = hmtest::ticks_to_wall(after.last_reset_ticks);
        EXPECT_GE(reset, deadline - DEADMAN_SOFT_LEAD_USEC / 1e6);
        for (int i : {0, 2}) {
            double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_line(2, int(inc + 1)));
            ASSERT_GT(formed, 0) << f.h.log(i);
            EXPECT_LE(int64_t(std::ceil(reset * 1000)), int64_t(std::llround(formed * 1000)))
                << "node " << i << ": new cluster at " << std::fixed << formed << ", the reset complete at " << reset
                << " (deadline " << deadline << ")";
        }
        std::string fired = f.safety_log(victim);
        EXPECT_EQ(++resets, hmtest::count_of(fired, "in reset group hexmoor/")) << fired;
        inc += 2;
    }
}

} // namespace
