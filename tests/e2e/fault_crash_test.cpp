// Crash of a member's daemon on three harness nodes (real hxcfgd and
// hxcored): kill -9 of hxcored on a non-coordinator, then on the
// coordinator. Each time the survivors form a new incarnation without the
// victim, the victim's safety timer (armed, no longer moved on) expires
// and its watchdog finds the owner gone, and after a restart the node is a
// member again.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FaultCluster;
using hmtest::formed_line;

const auto kForm = 150s;
const auto kChange = 60s;

// The coordinator of the current membership as node 1's log names it
// ("... is FORMED (coordinator <id>) ..."): a harness index, -1 if unknown.
int coordinator(const FaultCluster &f, int reader)
{
    std::string t = f.h.log(reader);
    size_t at = t.rfind("is FORMED (coordinator ");
    if (at == std::string::npos)
        return -1;
    return atoi(t.c_str() + at + strlen("is FORMED (coordinator ")) - 1;
}

// Kills victim's hxcored with SIGKILL; the others form sequence seq
// without it; its safety timer expires; restarted, it joins as seq + 1.
void crash_and_rejoin(FaultCluster &f, int victim, int seq)
{
    SCOPED_TRACE("victim node " + std::to_string(victim));
    std::vector<int> others;
    for (int i = 0; i < 3; i++)
        if (i != victim)
            others.push_back(i);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    ASSERT_EQ(1u, before.armed);
    pid_t pid = f.h.pid(victim);
    ASSERT_EQ(uint32_t(pid), before.owner_pid);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(f.wait_formed(others, 2, seq, kChange)) << f.h.log(others[0]);
    for (int i : others)
        EXPECT_NE(std::string::npos, f.h.log(i).find("The following node(s) " + f.c.hostname(victim) + "(id=" +
                                                      std::to_string(victim + 1) + "), left the cluster.\n"))
            << f.h.log(i);
    // The victim's timer was left armed: its watchdog acts on it.
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        deadman_soft_state st{};
        return f.safety(victim, &st) && st.resets == before.resets + 1 && st.armed == 0;
    })) << f.safety_log(victim);
    // Until it is reaped the killed daemon may still be found (a zombie
    // here; init reaps it on a real node): either line names it.
    std::string fired = f.safety_log(victim), p = std::to_string(pid);
    EXPECT_TRUE(fired.find("safety timer expired, resetting the node (reboot): process " + p + " that armed it is gone\n") !=
                    std::string::npos ||
                fired.find("safety timer expired, resetting the node (reboot): killed process " + p + " and ") !=
                    std::string::npos)
        << fired;
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    // As after the reset of its node: an empty start record.
    std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(victim);
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, seq + 1, kForm)) << f.h.log(victim);
}

TEST(FaultCrash, NonCoordinatorThenCoordinatorLeaveAndRejoin)
{
    FaultCluster f(3);
    f.start_all();
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 1, kForm)) << f.h.log(0);
    int coord = coordinator(f, 0);
    ASSERT_GE(coord, 0) << f.h.log(0);
    ASSERT_LT(coord, 3);
    int other = (coord + 1) % 3;
    crash_and_rejoin(f, other, 2);
    int coord2 = coordinator(f, other);
    ASSERT_GE(coord2, 0) << f.h.log(other);
    ASSERT_LT(coord2, 3);
    crash_and_rejoin(f, coord2, 4);
    // Only the crashes changed the membership.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, f.h.count_log(i, formed_line(3, 6)) + f.h.count_log(i, formed_line(2, 6))) << f.h.log(i);
}

} // namespace
