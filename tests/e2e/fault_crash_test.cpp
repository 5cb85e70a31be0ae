// Crash of a member's daemon on three harness nodes (real hxcfgd and
// hxcored): kill -9 of hxcored on a non-coordinator, then on the
// coordinator, and once at the shortest timing ratios; then ten kills of
// the coordinator at ratios whose two failure timers coincide. Before each crash a program on the victim commits a change
// through its daemon. Each time the survivors publish a new incarnation
// without the victim in their status entries, the victim's safety timer
// (armed, no longer moved on) expires and its watchdog finds the owner
// gone, and after a restart the node is a member again, and every change
// committed so far reads back through each node's daemon, at one data
// version on all three. Ratios that leave a software reset no room
// before the survivors' own deadline are refused at start.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::FaultCluster;
using hmtest::formed_line;

const auto kForm = 150s;
const auto kChange = 60s;

std::string client_bin() { return hmtest::test_bin("cdb_client"); }

// The changes committed so far: path and value.
using Committed = std::vector<std::pair<std::string, std::string>>;

// A program on node `on` creates path=value in one transaction through
// its daemon (online), one data version up.
void commit(FaultCluster &f, int on, const std::string &path, const std::string &value, Committed *done)
{
    hmtest::CommandResult r = f.c.run(on, {client_bin(), "commit", "create:" + path + "=" + value}, 60s);
    ASSERT_EQ(r.status, 0) << r.output << f.h.log(on);
    ASSERT_NE(std::string::npos, r.output.find("mode 2\n")) << r.output;
    ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << f.h.log(on);
    done->emplace_back(path, value);
}

// Every change of done reads back through each node's daemon, and the
// nodes report one data version. A node that has just rejoined may still
// be taking the database over: each read is retried for a while.
void expect_committed_everywhere(FaultCluster &f, const Committed &done)
{
    std::vector<std::string> argv = {client_bin(), "get"};
    for (auto &[path, value] : done)
        argv.push_back(path);
    std::string version;
    for (int i = 0; i < 3; i++) {
        hmtest::CommandResult r;
        bool all = hmtest::wait_until(
            60s,
            [&] {
                r = f.c.run(i, argv, 60s);
                return r.status == 0 && r.output.find("mode 2\n") != std::string::npos;
            },
            500ms);
        EXPECT_TRUE(all) << "node " << i << "\n" << r.output << f.h.log(i);
        for (auto &[path, value] : done)
            EXPECT_NE(std::string::npos, r.output.find("value " + path + "=" + value + "\n"))
                << "node " << i << "\n" << r.output;
        size_t at = r.output.find("version ");
        ASSERT_NE(std::string::npos, at) << r.output;
        std::string v = r.output.substr(at, r.output.find('\n', at) - at);
        if (i == 0)
            version = v;
        EXPECT_EQ(version, v) << "node " << i;
    }
}

std::vector<uint32_t> ids_without(int victim)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; i++)
        if (i != victim)
            ids.push_back(uint32_t(i + 1));
    return ids;
}

// A program on the victim commits a change; then its hxcored is killed
// with SIGKILL; the others publish a new incarnation without it (seq, or
// any above the last when seq is 0: short timings may re-form once more);
// its safety timer acted before they formed and it logged nothing as a
// member after; restarted, it joins and every committed change reads back
// on all three. The incarnation the three then hold, in *joined.
void crash_and_rejoin(FaultCluster &f, int victim, int seq, Committed *done, uint32_t *joined = nullptr)
{
    SCOPED_TRACE("victim node " + std::to_string(victim));
    std::vector<int> others;
    for (int i = 0; i < 3; i++)
        if (i != victim)
            others.push_back(i);
    ClusterStatus st;
    ASSERT_TRUE(f.status(others[0], &st)) << f.h.log(others[0]);
    const uint32_t last = st.incarnation;
    commit(f, victim, "/crash" + std::to_string(last + 1), "before-" + std::to_string(victim), done);
    if (::testing::Test::HasFatalFailure())
        return;
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    ASSERT_EQ(1u, before.armed);
    pid_t pid = f.h.pid(victim);
    ASSERT_EQ(uint32_t(pid), before.owner_pid);
    std::vector<size_t> marks = f.log_marks();
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        return f.wait_status(others, uint32_t(seq), ids_without(victim), 1s, &st) && st.incarnation > last;
    })) << f.h.log(others[0]);
    EXPECT_NE(uint32_t(victim + 1), st.coordinator) << hmtest::to_string(st);
    for (int i : others)
        EXPECT_NE(std::string::npos, f.h.log(i).find("The following node(s) " + f.c.hostname(victim) + "(id=" +
                                                      std::to_string(victim + 1) + "), left the cluster.\n"))
            << f.h.log(i);
    // The victim's timer was left armed: its watchdog acted on it, before
    // the survivors formed.
    EXPECT_TRUE(f.safe_change({victim}, {before.resets}, others, marks));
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
    ClusterStatus all;
    ASSERT_TRUE(hmtest::wait_until(kForm, [&] {
        return f.wait_status({0, 1, 2}, seq ? uint32_t(seq + 1) : 0, {1, 2, 3}, 1s, &all) &&
               all.incarnation > st.incarnation;
    })) << f.h.log(victim);
    if (joined)
        *joined = all.incarnation;
    expect_committed_everywhere(f, *done);
}

TEST(FaultCrash, NonCoordinatorThenCoordinatorLeaveAndRejoin)
{
    FaultCluster f(3);
    f.start_all();
    ClusterStatus st;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, kForm, &st)) << f.h.log(0);
    ASSERT_GE(st.coordinator, 1u) << hmtest::to_string(st);
    ASSERT_LE(st.coordinator, 3u) << hmtest::to_string(st);
    Committed done;
    int other = int(st.coordinator) % 3; // the next node: not the coordinator
    crash_and_rejoin(f, other, 2, &done);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(f.status(other, &st)) << f.h.log(other);
    ASSERT_GE(st.coordinator, 1u) << hmtest::to_string(st);
    ASSERT_LE(st.coordinator, 3u) << hmtest::to_string(st);
    crash_and_rejoin(f, int(st.coordinator) - 1, 4, &done);
    if (HasFatalFailure())
        return;
    // Only the crashes changed the membership.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, f.h.count_log(i, formed_line(3, 6)) + f.h.count_log(i, formed_line(2, 6))) << f.h.log(i);
}

// The same crash at the shortest ratios the platform variables take (AMT
// 3 % of the member timeout, heartbeat interval 5 % of it: an aggressive
// interval below one clock tick), the lowest id as the victim, rejoin
// included. Such timings may re-form once more by mistake: incarnations
// are not pinned. The member timeout is 8 s here, so that the AMT (240 ms,
// 24 clock ticks) still outlasts a daemon held off the processors for a
// moment on a loaded machine; at 2 s it would be 60 ms.
TEST(FaultCrash, ShortestRatiosLowestIdLeavesAndRejoins)
{
    FaultCluster f(3, -1, 8);
    f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.05");
    f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.03");
    f.start_all();
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 0, {1, 2, 3}, kForm)) << f.h.log(0);
    Committed done;
    crash_and_rejoin(f, 0, 0, &done);
}

// Ratios that leave the survivors of a lost member no room for a software
// reset before their own deadline (an aggressive member timeout of 0.9 %
// at 3 s: 81 ms in all) never run: hxcored refuses them at start with one
// line, before it arms its safety timer or forms anything.
TEST(FaultCrash, RatiosThatLeaveTheResetNoRoomAreRefusedAtStart)
{
    FaultCluster f(3, -1, 3, {}, 1, hmtest::Cm2Ratios::product);
    f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.05");
    f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.009");
    f.start_all();
    const std::string line =
        "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO 0.009 and HXCORED_HEARTBEAT_INTERVAL_RATIO 0.05 with a member "
        "timeout of 3 s leave the survivors of a lost member 81.0 ms before their own safety deadline, too little for "
        "the software reset (a third of it, at least 30 ms) and their re-formation (the rest, at least 4 aggressive "
        "heartbeat intervals); the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0100.\n";
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        const pid_t pid = f.h.pid(i);
        ASSERT_TRUE(hmtest::wait_until(60s, [&] { return hmtest::HxcoredNodes::gone(pid); })) << f.h.log(i);
        EXPECT_EQ(1u, f.h.count_log(i, line)) << f.h.log(i);
        EXPECT_EQ(0u, f.h.count_log(i, " nodes have formed a new cluster")) << f.h.log(i);
        deadman_soft_state st{};
        if (f.safety(i, &st)) {
            EXPECT_EQ(0u, st.arm_requests);
            EXPECT_EQ(0u, st.resets);
        }
    }
}

// With the ratios that once made every survivor halt (aggressive member
// timeout and heartbeat interval both a quarter of the member timeout: a
// dead coordinator's health mark and the sequence-update watchdog pop
// together), ten kills of the coordinator: each time the survivors form
// without it, none of them blames and halts itself, and its reset was
// complete before they formed.
TEST(FaultCrash, CoordinatorKilledTenTimesWhenBothFailureTimersCoincide)
{
    FaultCluster f(3, -1, 2, {}, 1, hmtest::Cm2Ratios::product);
    f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.25");
    f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.25");
    f.start_all();
    ClusterStatus st;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 0, {1, 2, 3}, kForm, &st)) << f.h.log(0);
    const std::string self_blame = "The system will TOC since it appears that hxcored was hung for too long.";
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const int victim = int(st.coordinator) - 1;
        ASSERT_TRUE(victim >= 0 && victim < 3) << hmtest::to_string(st);
        std::vector<int> others;
        for (int i = 0; i < 3; i++)
            if (i != victim)
                others.push_back(i);
        deadman_soft_state before{};
        ASSERT_TRUE(f.safety(victim, &before));
        ASSERT_EQ(1u, before.armed);
        const pid_t pid = f.h.pid(victim);
        std::vector<size_t> marks = f.log_marks();
        ASSERT_EQ(0, kill(pid, SIGKILL));
        ClusterStatus after;
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
            return f.wait_status(others, 0, ids_without(victim), 1s, &after) && after.incarnation > st.incarnation;
        })) << f.h.log(others[0]) << f.h.log(others[1]);
        EXPECT_TRUE(f.safe_change({victim}, {before.resets}, others, marks));
        for (int i : others) {
            EXPECT_EQ(std::string::npos, f.h.log(i).find(self_blame, marks[size_t(i)])) << f.h.log(i);
            EXPECT_FALSE(hmtest::HxcoredNodes::gone(f.h.pid(i))) << f.h.log(i);
        }
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
        std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
        f.h.start(victim);
        ASSERT_TRUE(hmtest::wait_until(kForm, [&] {
            return f.wait_status({0, 1, 2}, 0, {1, 2, 3}, 1s, &st) && st.incarnation > after.incarnation;
        })) << f.h.log(victim);
    }
}

} // namespace
