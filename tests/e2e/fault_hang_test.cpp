// A hung daemon on three harness nodes (real hxcfgd and hxcored): SIGSTOP
// of hxcored on one node. The other two form a new incarnation without
// it, and the stopped node's safety timer expires and its watchdog kills
// the stopped daemon before it can act again. The two never hold
// membership at once: the stopped node's deadline (when its watchdog
// acted) lies before the moment the survivors logged their new cluster,
// which their status entries then hold, and the stopped node never logged
// a later one. Restarted, the node is a member again, and a survivor's
// command server fetches the same status entry from it.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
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

TEST(FaultHang, StoppedDaemonIsKilledByItsSafetyTimerBeforeTheOthersReform)
{
    FaultCluster f(3);
    f.start_all();
    ClusterStatus first;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, kForm, &first)) << f.h.log(0);
    const int victim = 1;
    pid_t pid = f.h.pid(victim);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    ASSERT_EQ(1u, before.armed);
    ASSERT_EQ(uint32_t(pid), before.owner_pid);

    ASSERT_EQ(0, kill(pid, SIGSTOP));
    ClusterStatus second;
    ASSERT_TRUE(f.wait_status({0, 2}, 2, {1, 3}, kChange, &second)) << f.h.log(0);
    EXPECT_NE(2u, second.coordinator) << hmtest::to_string(second);
    // The watchdog killed the stopped daemon (it was still there, stopped).
    deadman_soft_state after{};
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        return f.safety(victim, &after) && after.resets == before.resets + 1 && after.armed == 0;
    })) << f.safety_log(victim);
    EXPECT_NE(std::string::npos,
              f.safety_log(victim).find("safety timer expired, resetting the node (reboot): killed process " +
                                        std::to_string(pid) + " and "))
        << f.safety_log(victim);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    // Its log ends before the stop: it never acted again.
    EXPECT_EQ(0u, f.h.count_log(victim, hmtest::formed_any(2))) << f.h.log(victim);

    // No overlap: the stopped node's deadline passed before either
    // survivor announced the new cluster (log stamps in milliseconds, the
    // safety clock in ticks: 20 ms of slack).
    double deadline = hmtest::ticks_to_wall(after.deadline_low);
    for (int i : {0, 2}) {
        double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_line(2, 2));
        ASSERT_GT(formed, 0) << f.h.log(i);
        EXPECT_LT(deadline, formed + 0.02) << "node " << i << ": new cluster at " << std::fixed << formed
                                           << ", the hung node's deadline at " << deadline;
    }

    std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(victim);
    ClusterStatus third;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 3, {1, 2, 3}, kForm, &third)) << f.h.log(victim);
    // Through the command server of a survivor, the rejoined node's own
    // entry is the one every node holds.
    ClusterStatus fetched;
    ASSERT_TRUE(f.status_through(0, victim, &fetched)) << f.h.log(0);
    EXPECT_EQ(hmtest::to_string(third), hmtest::to_string(fetched));
}

} // namespace
