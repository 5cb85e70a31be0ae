// A hung daemon on three harness nodes (real hxcfgd and hxcored): SIGSTOP
// of hxcored on one node. The other two form a new incarnation without
// it, and the stopped node's safety timer expires and its watchdog kills
// the stopped daemon before it can act again. The two never hold
// membership at once: the stopped node's deadline (when its watchdog
// acted) lies before the moment the survivors logged their new cluster,
// which their status entries then hold, and the stopped node never logged
// a later one. Restarted, the node is a member again, and a survivor's
// command server fetches the same status entry from it. A stopped daemon
// continued before its deadline is either reset or a member again, never
// both a member of the old view and left out of the new one.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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

    std::vector<size_t> marks = f.log_marks();
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    ClusterStatus second;
    ASSERT_TRUE(f.wait_status({0, 2}, 2, {1, 3}, kChange, &second)) << f.h.log(0);
    EXPECT_NE(2u, second.coordinator) << hmtest::to_string(second);
    // No overlap: the stopped node's timer acted (its watchdog killed the
    // stopped daemon) before either survivor formed without it, and the
    // daemon never acted again.
    EXPECT_TRUE(f.safe_change({victim}, {before.resets}, {0, 2}, marks));
    EXPECT_NE(std::string::npos,
              f.safety_log(victim).find("safety timer expired, resetting the node (reboot): killed process " +
                                        std::to_string(pid) + " and "))
        << f.safety_log(victim);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    EXPECT_EQ(0u, f.h.count_log(victim, hmtest::formed_any(2))) << f.h.log(victim);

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

namespace {

// The stopped daemon is continued (SIGCONT) at a moment drawn from a
// seeded generator (HM_TEST_SEED overrides the seed) between the
// survivors' detecting its loss and its safety deadline. Either it is reset
// and the survivors form without it, its reset first (the safety check of
// the suite), or it is back as a member before they form, in their
// membership; never a new membership without it while it acts on the old.
TEST(FaultHang, ContinuedBeforeItsDeadlineIsResetOrAMemberNeverBoth)
{
    const char *env_seed = getenv("HM_TEST_SEED");
    const unsigned seed = env_seed ? unsigned(strtoul(env_seed, nullptr, 10)) : 83u;
    std::mt19937 gen(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    FaultCluster f(3);
    f.start_all();
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, kForm)) << f.h.log(0);
    const int victim = 1;
    const std::vector<int> survivors = {0, 2};
    pid_t pid = f.h.pid(victim);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    ASSERT_EQ(1u, before.armed);

    std::vector<size_t> marks = f.log_marks();
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    const std::string lost = "Lost heartbeat to " + f.c.hostname(victim);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int s : survivors)
            if (f.h.log(s).find(lost, marks[size_t(s)]) != std::string::npos)
                return true;
        return false;
    })) << f.h.log(0);
    // The deadline the stopped node's device holds now.
    deadman_soft_state armed{};
    ASSERT_TRUE(f.safety(victim, &armed));
    double deadline = hmtest::ticks_to_wall(armed.deadline_low);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double now = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    double at = now + std::uniform_real_distribution<double>(0.0, 1.0)(gen) * std::max(0.0, deadline - now);
    // The moment of SIGCONT is the scenario's input, not a wait.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, at - now)));
    kill(pid, SIGCONT);
    std::printf("continued %.3f s before its deadline\n", deadline - at);

    // The survivors' first membership after the stop.
    hmtest::MembershipLine first;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return hmtest::earliest_formed(f.h, survivors, marks, &first); }))
        << f.h.log(0);
    if (std::find(first.members.begin(), first.members.end(), uint32_t(victim + 1)) == first.members.end()) {
        // Formed without it: it was reset first and never acted after.
        std::printf("outcome: reset, the survivors formed without it\n");
        EXPECT_TRUE(f.safe_change({victim}, {before.resets}, survivors, marks));
    } else {
        // Back in time: a member of that same incarnation, not reset.
        std::printf("outcome: a member of incarnation %u\n", first.incarnation);
        hmtest::MembershipLine mine;
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            return hmtest::first_formed(f.h.log(victim), marks[size_t(victim)], &mine);
        })) << f.h.log(victim);
        EXPECT_EQ(first.incarnation, mine.incarnation) << f.h.log(victim);
        deadman_soft_state st{};
        ASSERT_TRUE(f.safety(victim, &st));
        EXPECT_EQ(before.resets, st.resets) << f.safety_log(victim);
        EXPECT_TRUE(hmtest::one_view_at_a_time(f.h, {0, 1, 2}, f.scan.record()));
    }
}

} // namespace
