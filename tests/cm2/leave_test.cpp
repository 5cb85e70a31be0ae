// Leaving the cluster, the entry points of the daemon and the kill hooks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cm2/support/cm2_form.h"
#include "quorum/quorum.h"

namespace cm2test {
namespace {

class LeaveTest : public Cm2Node {};

TEST_F(LeaveTest, AloneFinishesAtOnce)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    start();
    events();
    cl_cm2_start_shutdown(nullptr);
    EXPECT_EQ(cl_cm2_is_shutdown_completed(), 1);
    for (const auto &s : rec.starts)
        EXPECT_NE(s.first, "cm2 halt");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "membership at 0 is HALTED (coordinator 1) includes: 1 excludes: 2");
    EXPECT_EQ(cl_cm2_get_initial_incarnation(1, nullptr), 0u);
}

TEST_F(LeaveTest, WithPeersFinishesAtTheirNewIncarnation)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
    events();
    cl_cm2_start_shutdown(nullptr);
    EXPECT_EQ(cm2_local_state(), CM2_HALTING);
    EXPECT_EQ(period("cm2 halt"), 3 * local(CM2_HB_QUIESCENCE_TIMEOUT));
    EXPECT_EQ(period("cm2 member", 2), local(CM2_HB_MEMBER_TIMEOUT));
    EXPECT_FALSE(running("cm2 safety"));
    EXPECT_EQ(cm2_protocol_mode(), CM2_AGGRESSIVE);
    rec.sent.clear();
    advance(100);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].data[11], CM2_HALTING);
    // Heartbeats of the old incarnation keep it waiting.
    PeerHb old = echo(2, CM2_ALIGNING, {1, 2, 3});
    deliver(old);
    EXPECT_EQ(cl_cm2_is_shutdown_completed(), 0);
    PeerHb fresh = echo(3, CM2_STABLE, {2, 3});
    fresh.incarnation = 2;
    fresh.coordinator = 2;
    deliver(fresh);
    EXPECT_EQ(cl_cm2_is_shutdown_completed(), 1);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].rfind("membership at 1 is HALTED", 0), 0u);
    // Afterwards everything is ignored.
    deliver(fresh);
    cm2_quorum_event(CL_QUORUM_SATISFIED, 1, nullptr);
    cm2_timer_pop("cm2 heartbeat", 0, nullptr);
    EXPECT_EQ(configure({1, 2, 3}, 1), 0);
    EXPECT_EQ(cl_cm2_reset(nullptr), -1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(cm2_local_heartbeat(nullptr), nullptr);
}

TEST_F(LeaveTest, OthersLetAHaltingPeerGoWithoutSuspicion)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
    PeerHb h = echo(3, CM2_HALTING, {1, 2, 3});
    deliver(h);
    EXPECT_FALSE(local_active(3));
    EXPECT_TRUE(local_healthy(3));
    EXPECT_EQ(cm2_lookup_member(3)->safety_state, CM2_INACTIVE);
    EXPECT_EQ(rec.quorum_calls.back(), "set"); // told of the halt, then a new cycle
    bool told = false;
    for (const auto &c : rec.quorum_calls)
        told |= c == "halting 3";
    EXPECT_TRUE(told);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
}

TEST_F(LeaveTest, KillWithoutKillModuleTakesTheLocalPath)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    cl_kill(2, 1, "test");
    EXPECT_TRUE(rec.halts.empty());
    cl_kill(1, 1, "test");
    cl_kill_failfast("test");
    EXPECT_EQ(rec.halts, (std::vector<int>{1, -1}));
    static std::vector<uint32_t> killed;
    cm2_kill_hooks hooks{[](uint32_t id, int, const char *) { killed.push_back(id); }, nullptr};
    cm2_set_kill_hooks(&hooks);
    cl_kill(2, 1, "test");
    cm2_set_kill_hooks(nullptr);
    EXPECT_EQ(killed, (std::vector<uint32_t>{2}));
}

} // namespace
} // namespace cm2test
