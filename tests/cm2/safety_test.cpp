// Safety sequence, the device deadline, quiescence and online timing steps.
#include "cm2/support/cm2_form.h"
#include "quorum/quorum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace cm2test {
namespace {

class SafetyTest : public Cm2Node {
  protected:
    tsb at(uint64_t usec) const { return tsb{0, usec / kepd_tick_usec()}; }
};

TEST_F(SafetyTest, DeadlineFollowsThePreviousAdvance)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2}, CM2_LOCKED));
    EXPECT_EQ(logs.count("No current base safety time for setting safety timer"), 1);
    EXPECT_TRUE(rec.deadlines.empty());
    EXPECT_FALSE(running("cm2 safety"));
    uint32_t st = local(CM2_HB_SAFETY_TIMEOUT);
    ASSERT_GT(st, 0u);
    std::vector<uint64_t> advanced_at = {rec.now_usec};
    for (int i = 0; i < 4; i++) {
        uint32_t before = local(CM2_HB_SAFETY_SEQUENCE);
        safety_rounds(*this, {2}, 1, 500000);
        ASSERT_EQ(local(CM2_HB_SAFETY_SEQUENCE), before + 1);
        advanced_at.push_back(rec.now_usec);
        ASSERT_EQ(rec.deadlines.size(), size_t(i + 1));
        // The advance before the last plus the safety time, in clock ticks
        // of 1,000,000 / CLK_TCK microseconds.
        uint64_t tick = 1000000 / uint64_t(sysconf(_SC_CLK_TCK));
        uint64_t want = advanced_at[advanced_at.size() - 2] / tick + st / tick;
        EXPECT_EQ(rec.deadlines.back().tsb_hi, 0u) << i;
        EXPECT_EQ(rec.deadlines.back().tsb_low, want) << i;
        EXPECT_EQ(period("cm2 safety"), st - 500000) << i;
    }
    // Cut off: nothing arrives any more, the safety timer pops at the deadline.
    advance(st);
    EXPECT_EQ(logs.count("Quorum lost. Exiting now."), 1);
    EXPECT_EQ(rec.exits, (std::vector<int>{1}));
}

TEST_F(SafetyTest, AloneInLockedRunsWithoutDeadline)
{
    ASSERT_EQ(configure({1}, 1), 0);
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    start();
    EXPECT_EQ(cm2_local_state(), CM2_STABLE);
    EXPECT_EQ(logs.count("Cancelling safety timer"), 1);
    EXPECT_GE(rec.disarms, 1);
    EXPECT_TRUE(rec.deadlines.empty());
    EXPECT_EQ(cm2_protocol_mode(), CM2_AGGRESSIVE);
    EXPECT_TRUE(rec.sent.empty() || rec.sent.back().to.empty());
}

TEST_F(SafetyTest, QuiescenceCountsFromTheLostMembersLastHeartbeat)
{
    struct Case {
        uint64_t silent_usec; // from its last heartbeat to the loss
        bool past_qt;
    } cases[] = {{2000000, false}, {0, true}};
    for (const Case &c : cases) {
        cl_cm2_cleanup(nullptr);
        cl_cm2_init(nullptr);
        ASSERT_EQ(configure({1, 2, 3}, 1), 0);
        start();
        rec.quorum_answer = CL_QUORUM_SATISFIED;
        ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
        uint32_t qt = local(CM2_HB_QUIESCENCE_TIMEOUT);
        safety_rounds(*this, {2, 3}, 1);
        rec.now_usec += c.past_qt ? qt + 1000000 : c.silent_usec;
        ASSERT_EQ(cl_cm2_reset(nullptr), 0); // member timers run again (AGGRESSIVE)
        logs.clear();
        fire("cm2 member", 3);
        EXPECT_EQ(cm2_lookup_member(3)->safety_state, CM2_ISOLATING);
        ASSERT_TRUE(echo_until(*this, {2}, CM2_QUIESCING));
        uint32_t want = c.past_qt ? 10 : qt - uint32_t(c.silent_usec);
        EXPECT_EQ(period("cm2 quiesce"), want);
        EXPECT_EQ(logs.count("Need to quiesce member 3"), 1);
        fire("cm2 quiesce");
        EXPECT_EQ(cm2_lookup_member(3)->safety_state, CM2_INACTIVE);
        ASSERT_TRUE(echo_until(*this, {2}, CM2_STABLE));
        EXPECT_EQ(local(CM2_HB_INCARNATION), 2u);
    }
    EXPECT_EQ(logs.count("Quiescing for 0.000010 seconds"), 1);
}

TEST_F(SafetyTest, RaisedMemberTimeoutReachesTheHeartbeatInFourAdvances)
{
    ASSERT_EQ(configure({1, 2}, 1, "10"), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2}, CM2_STABLE));
    const cm2_config *old = cm2_current_config();
    uint32_t qt0 = old->quiescence_timeout, st0 = old->safety_timeout, mt0 = old->member_timeout, ahb0 = old->ahb_interval;
    ASSERT_EQ(configure({1, 2}, 1, "20"), 0);
    const cm2_config *c = cm2_current_config();
    ASSERT_GT(c->quiescence_timeout, qt0);
    EXPECT_EQ(local(CM2_HB_MEMBER_TIMEOUT), mt0); // not alone: nothing at once
    struct Step {
        uint32_t qt, st, mt;
        bool intervals;
    } steps[] = {{c->quiescence_timeout, st0, mt0, false},
                 {c->quiescence_timeout, c->safety_timeout, mt0, false},
                 {c->quiescence_timeout, c->safety_timeout, c->member_timeout, false},
                 {c->quiescence_timeout, c->safety_timeout, c->member_timeout, true}};
    for (const Step &s : steps) {
        safety_rounds(*this, {2}, 1);
        EXPECT_EQ(local(CM2_HB_QUIESCENCE_TIMEOUT), s.qt);
        EXPECT_EQ(local(CM2_HB_SAFETY_TIMEOUT), s.st);
        EXPECT_EQ(local(CM2_HB_MEMBER_TIMEOUT), s.mt);
        EXPECT_EQ(local(CM2_HB_AHB_INTERVAL), s.intervals ? c->ahb_interval : ahb0);
    }
}

TEST_F(SafetyTest, MemberTakesNoZeroTimingFromItsCoordinator)
{
    ASSERT_EQ(configure({1, 2}, 2), 0);
    start();
    PeerHb h;
    h.sender = 1;
    h.coordinator = 1;
    h.active = h.health = {1, 2};
    deliver(h);
    deliver(h);
    uint32_t mt = local(CM2_HB_MEMBER_TIMEOUT);
    h.mt = 0;
    h.amt = 0;
    h.st = 1;
    h.qt = 1;
    deliver(h);
    EXPECT_EQ(local(CM2_HB_MEMBER_TIMEOUT), mt);
    EXPECT_EQ(logs.count("Ignoring zero timing values from coordinator 1"), 1);
}

TEST_F(SafetyTest, PeerSafetySequenceAboveOursOutsideAligningIsDropped)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2}, CM2_STABLE));
    PeerHb h = echo(2, CM2_STABLE, {1, 2});
    h.safety_sequence += 100;
    uint32_t before = local(CM2_HB_SAFETY_SEQUENCE);
    deliver(h);
    EXPECT_EQ(local(CM2_HB_SAFETY_SEQUENCE), before);
    EXPECT_EQ(logs.count("Dropping heartbeat of member 2: safety sequence"), 1);
}

// A peer's word never stops this daemon: the peer is removed instead.
TEST_F(SafetyTest, ActiveMemberFollowingAnotherCoordinatorIsRemoved)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
    PeerHb h = echo(3, CM2_STABLE, {1, 2, 3});
    h.coordinator = 2;
    deliver(h);
    EXPECT_EQ(logs.count("Member 3 follows coordinator 2, not this node; removing it from membership"), 1);
    EXPECT_FALSE(local_active(3));
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
}

TEST_F(SafetyTest, MemberWithHigherIncarnationAfterQuiescenceIsRemoved)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
    ASSERT_EQ(cl_cm2_reset(nullptr), 0);
    for (int round = 0; round < 30 && logs.count("above the coordinator's") == 0; round++) {
        std::vector<uint32_t> view;
        for (uint32_t id = 1; id <= 3; id++)
            if (local_active(id))
                view.push_back(id);
        deliver(echo(2, local(CM2_HB_STATE), view));
        PeerHb h = echo(3, local(CM2_HB_STATE), view);
        h.incarnation = 7;
        deliver(h);
    }
    EXPECT_EQ(logs.count("Member n3 has incarnation 7 above the coordinator's 1. Removing it from membership."), 1);
    EXPECT_FALSE(local_active(3));
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
}

} // namespace
} // namespace cm2test
