// Timer periods and the two failure-detection modes (member timeout 10 s,
// default ratios).
#include "cm2/support/cm2_form.h"
#include "config/model/cf_cm2.h"
#include "quorum/quorum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace cm2test {
namespace {

class TimingTest : public Cm2Node {
  protected:
    void form2()
    {
        ASSERT_EQ(configure({1, 2}, 1), 0);
        start();
        rec.quorum_answer = CL_QUORUM_SATISFIED;
        ASSERT_TRUE(join_and_echo(*this, {2}, CM2_STABLE));
    }
    // One echo round per advance of the safety sequence.
    void advances(int n, std::vector<uint32_t> peers = {2})
    {
        for (int i = 0; i < n; i++) {
            uint32_t before = local(CM2_HB_SAFETY_SEQUENCE);
            std::vector<uint32_t> view;
            for (uint32_t id = 1; id < 8; id++)
                if (local_active(id))
                    view.push_back(id);
            for (uint32_t p : peers)
                deliver(echo(p, local(CM2_HB_STATE), view));
            ASSERT_EQ(local(CM2_HB_SAFETY_SEQUENCE), before + 1);
        }
    }
};

TEST_F(TimingTest, HeartbeatIntervalsAndTheImmediateHeartbeat)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    EXPECT_EQ(local(CM2_HB_AHB_INTERVAL), 250000u);
    EXPECT_EQ(local(CM2_HB_HEARTBEAT_INTERVAL), 1000000u);
    EXPECT_EQ(local(CM2_HB_AMT), 1000000u);
    start(); // two immediate requests: one timer
    int immediate = 0;
    for (const auto &s : rec.starts)
        if (s.first == "cm2 heartbeat")
            immediate += s.second == 100;
    EXPECT_EQ(immediate, 1);
    EXPECT_EQ(period("cm2 heartbeat"), 100u);
    advance(100);
    EXPECT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(period("cm2 heartbeat"), 250000u); // AGGRESSIVE
    EXPECT_EQ(period("cm2 align"), 10000000u);   // joining: the member timeout
}

// The shortest ratios the platform variables take (AMT 3 %, heartbeat
// interval 5 % of it) give an aggressive interval of 3 ms at a member
// timeout of 2 s, below one tick of the timer clock, where a timer pops at
// once: the heartbeat timer never runs shorter than one tick, or a
// reforming node sends back to back (tens of thousands a second) and
// starves its peers.
TEST_F(TimingTest, AggressiveIntervalBelowOneClockTickWaitsOneTick)
{
    cl_cm2_set_amt_ratio(0.03f);
    cl_cm2_set_hb_interval_ratio(0.05f);
    int rc = configure({1, 2}, 1, "2");
    cl_cm2_set_amt_ratio(0.1f);
    cl_cm2_set_hb_interval_ratio(0.25f);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(local(CM2_HB_AHB_INTERVAL), 3000u);
    const uint32_t tick = uint32_t(1000000 / sysconf(_SC_CLK_TCK));
    start();
    EXPECT_EQ(period("cm2 heartbeat"), 100u); // the immediate one stays immediate
    advance(100);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(period("cm2 heartbeat"), tick);
    advance(tick - 1);
    EXPECT_EQ(rec.sent.size(), 1u);
    advance(1);
    EXPECT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(period("cm2 heartbeat"), tick);
}

TEST_F(TimingTest, MemberTimersAggressiveAndHealthTimersNormal)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2}, CM2_LOCKED));
    // Joined and formed: the member timer ran with the full member timeout while joining.
    bool joined_with_mt = false;
    for (const auto &s : rec.starts)
        joined_with_mt |= s.first == "cm2 member" && s.second == 10000000u;
    EXPECT_TRUE(joined_with_mt);
    EXPECT_EQ(cm2_protocol_mode(), CM2_AGGRESSIVE); // one advance counted (at LOCKED)
    advances(1); // the first advance in QUIESCING or later with two counted
    EXPECT_EQ(cm2_protocol_mode(), CM2_NORMAL);
    ASSERT_TRUE(echo_until(*this, {2}, CM2_STABLE));
    EXPECT_EQ(logs.count("Entering into NORMAL reformation mode."), 1);
    EXPECT_FALSE(running("cm2 member", 2));
    EXPECT_EQ(period("cm2 health", 2), 2000000u);
    // Sequence-update watchdog: member timeout + interval after the base.
    EXPECT_EQ(period("cm2 sequence update"), 11000000u);
    advance(2000000);
    EXPECT_EQ(logs.count("Member n2 seems unhealthy, not receiving heartbeats from it."), 1);
    EXPECT_FALSE(local_healthy(2));
    EXPECT_EQ(cm2_lookup_member(2)->unhealthy_sequence, local(CM2_HB_SAFETY_SEQUENCE));

    // Back to AGGRESSIVE: the silent member goes after the AMT.
    ASSERT_EQ(cl_cm2_reset(nullptr), 0);
    EXPECT_EQ(period("cm2 member", 2), 1000000u);
    EXPECT_EQ(period("cm2 align"), 2000000u); // formed: 2 x AMT
    logs.clear();
    advance(1000000);
    EXPECT_EQ(logs.count("Timed out n2 (2)"), 1);
    EXPECT_FALSE(local_active(2));
}

// With a health period near the sequence-update watchdog's (aggressive
// member timeout and heartbeat interval both a quarter of the member
// timeout), the watchdog can pop while a dead member is still marked
// healthy. It then waits for that member's health timer and evicts the
// member; only when every member was heard within an interval does the
// node take the blame itself (it was the one that hung).
TEST_F(TimingTest, SequenceWatchdogWaitsForASilentMembersHealthBeforeBlamingItself)
{
    struct Ratios {
        Ratios() { cl_cm2_set_amt_ratio(0.25f), cl_cm2_set_hb_interval_ratio(0.25f); }
        ~Ratios() { cl_cm2_set_amt_ratio(0.1f), cl_cm2_set_hb_interval_ratio(0.25f); }
    } ratios;
    struct Case {
        const char *what;
        bool silent; // node 2 sends nothing after the last advance
    } cases[] = {{"a silent member", true}, {"every member heard", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cl_cm2_cleanup(nullptr);
        cl_cm2_init(nullptr);
        rec.halts.clear();
        ASSERT_EQ(configure({1, 2, 3}, 1), 0);
        start();
        rec.quorum_answer = CL_QUORUM_SATISFIED;
        ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE));
        advances(2, {2, 3});
        ASSERT_EQ(cm2_protocol_mode(), CM2_NORMAL);
        // Member timeout 10 s: AMT 2.5 s, the interval at its cap of 1 s,
        // health period 3.5 s.
        ASSERT_EQ(period("cm2 health", 2), 3500000u);
        rec.now_usec += 3000000;
        // Heard, but no advance: the heartbeats repeat the last sequence.
        for (uint32_t p : c.silent ? std::vector<uint32_t>{3} : std::vector<uint32_t>{2, 3})
            deliver(echo(p, local(CM2_HB_STATE), {1, 2, 3}));
        logs.clear();
        fire("cm2 sequence update");
        if (!c.silent) {
            EXPECT_EQ(rec.halts, std::vector<int>{-1});
            EXPECT_EQ(logs.count("The system will TOC since it appears that hxcored was hung for too long."), 1);
            continue;
        }
        EXPECT_TRUE(rec.halts.empty());
        ASSERT_TRUE(running("cm2 sequence update"));
        EXPECT_EQ(period("cm2 sequence update"), 500000u + kepd_tick_usec());
        advance(500000 + kepd_tick_usec());
        EXPECT_EQ(logs.count("Member n2 seems unhealthy, not receiving heartbeats from it."), 1);
        EXPECT_EQ(logs.count("Timed out unhealthy member(s)."), 1);
        EXPECT_FALSE(local_active(2));
        EXPECT_TRUE(local_active(3));
        EXPECT_TRUE(rec.halts.empty());
    }
}

TEST_F(TimingTest, HealthComesBackThreeAdvancesLater)
{
    form2();
    advances(1);
    ASSERT_EQ(cm2_protocol_mode(), CM2_NORMAL);
    fire("cm2 health", 2);
    uint32_t marked = cm2_lookup_member(2)->unhealthy_sequence;
    ASSERT_NE(marked, 0u);
    advances(2);
    EXPECT_FALSE(local_healthy(2));
    advances(1);
    EXPECT_TRUE(local_healthy(2));
    EXPECT_EQ(local(CM2_HB_SAFETY_SEQUENCE), marked + 3);
    EXPECT_EQ(logs.count("Marking member n2 as healthy."), 1);
    // A health pop in AGGRESSIVE mode changes nothing.
    ASSERT_EQ(cl_cm2_reset(nullptr), 0);
    cm2_timer_pop("cm2 health", 2, nullptr);
    EXPECT_TRUE(local_healthy(2));
}

TEST_F(TimingTest, AlignedTimerAndHaltTimer)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_IN_PROGRESS;
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_ALIGNED));
    EXPECT_EQ(period("cm2 aligned"), 1000000u);
    EXPECT_FALSE(running("cm2 align"));
    cl_cm2_start_shutdown(nullptr);
    EXPECT_EQ(period("cm2 halt"), 3 * local(CM2_HB_QUIESCENCE_TIMEOUT));
}

} // namespace
} // namespace cm2test
