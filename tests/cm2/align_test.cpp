// Alignment of differing views and eviction of unhealthy members.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cm2/support/cm2_form.h"
#include "quorum/quorum.h"

namespace cm2test {
namespace {

class AlignTest : public Cm2Node {
  protected:
    void form(std::vector<uint32_t> ids, std::vector<uint32_t> peers)
    {
        ASSERT_EQ(configure(ids, 1), 0);
        start();
        rec.quorum_answer = CL_QUORUM_SATISFIED;
        ASSERT_TRUE(join_and_echo(*this, peers, CM2_STABLE));
    }
    PeerHb view_of(uint32_t sender, std::vector<uint32_t> view, std::vector<uint32_t> health)
    {
        PeerHb h = echo(sender, local(CM2_HB_STATE), view);
        h.health = health;
        return h;
    }
};

TEST_F(AlignTest, DeafPairLosesTheLowerId)
{
    form({1, 2, 3}, {2, 3});
    ASSERT_EQ(cl_cm2_reset(nullptr), 0); // formed members: no joiners
    ASSERT_EQ(cm2_local_state(), CM2_ALIGNING);
    deliver(view_of(2, {1, 2}, {1, 2, 3}));
    deliver(view_of(3, {1, 3}, {1, 2, 3}));
    EXPECT_EQ(logs.count("Member 2[-100] has communication problem with member 3[-101]."), 1);
    EXPECT_EQ(logs.count("Member 3[-201] has communication problem with member 2[-201]."), 1);
    EXPECT_EQ(logs.count("Removing member 2 as its view of membership is different."), 1);
    EXPECT_EQ(logs.count("Removing member n2 from membership as it is not seen by most of the members."), 1);
    EXPECT_FALSE(local_active(2));
    EXPECT_TRUE(local_active(3));
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNED);
}

TEST_F(AlignTest, JoiningNodeGoesFirst)
{
    form({1, 2, 3}, {2});
    PeerHb j;
    j.sender = 3;
    j.coordinator = 3;
    j.active = j.health = {3};
    deliver(j);
    deliver(j); // its view lacks the cluster and it names itself: held off
    EXPECT_EQ(cm2_lookup_member(3)->align_state, CM2_QUALIFYING);
    EXPECT_EQ(logs.count("Join Accepter"), 1);
    j.coordinator = 1;
    j.active = j.health = {1, 2, 3};
    deliver(j); // STABLE: "new member", back to ALIGNING
    ASSERT_EQ(cm2_local_state(), CM2_ALIGNING);
    ASSERT_TRUE(local_active(3));
    deliver(view_of(2, {1, 2}, {1, 2})); // 2 does not see 3
    PeerHb k = echo(3, CM2_ALIGNING, {1, 3});
    k.incarnation = 0;
    deliver(k);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING); // waits while a joiner is included
    fire("cm2 align");
    EXPECT_EQ(logs.count("Removing member 3 as its view of membership is different."), 1);
    EXPECT_EQ(logs.count("communication problem"), 0);
    EXPECT_FALSE(local_active(3));
    EXPECT_TRUE(local_active(2));
}

TEST_F(AlignTest, MemberDropsWhomTheCoordinatorCannotSee)
{
    ASSERT_EQ(configure({1, 2, 3}, 2), 0);
    start();
    PeerHb c;
    c.sender = 1;
    c.coordinator = 1;
    c.active = c.health = {1};
    PeerHb p3;
    p3.sender = 3;
    p3.coordinator = 1;
    p3.active = p3.health = {3};
    deliver(c);
    deliver(p3);
    deliver(c);
    deliver(p3);
    ASSERT_TRUE(local_active(3));
    ASSERT_EQ(local(CM2_HB_COORDINATOR), 1u);
    c.state = CM2_ALIGNED;
    c.state_sequence = 2;
    c.active = c.health = {1, 2};
    deliver(c);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNED);
    EXPECT_EQ(logs.count("Member n3(3) is unable to communicate with member n1(1). Removing it from membership."), 1);
    EXPECT_FALSE(local_active(3));
}

TEST_F(AlignTest, DroppedHaltingNodeIsNoFailureButAnUnhealthyOneIs)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> health_of_2; // 2 drops 3 from its view
        bool evicts;
    } cases[] = {{"halting (still healthy)", {1, 2, 3}, false}, {"unhealthy", {1, 2}, true}};
    for (const Case &c : cases) {
        cl_cm2_cleanup(nullptr);
        cl_cm2_init(nullptr);
        form({1, 2, 3}, {2, 3});
        safety_rounds(*this, {2, 3}, 2);
        ASSERT_EQ(cm2_protocol_mode(), CM2_NORMAL) << c.what;
        logs.clear();
        PeerHb h = view_of(2, {1, 2}, c.health_of_2);
        h.state = CM2_ALIGNING;
        deliver(h);
        EXPECT_EQ(logs.count("Member n2 experienced failure."), c.evicts ? 1 : 0) << c.what;
        EXPECT_EQ(logs.count("Timed out member n3 as it is negatively affecting cluster membership."), c.evicts ? 1 : 0)
            << c.what;
    }
}

TEST_F(AlignTest, NobodyToBlameHaltsThisNode)
{
    form({1, 2}, {2});
    safety_rounds(*this, {2}, 2);
    ASSERT_EQ(cm2_protocol_mode(), CM2_NORMAL);
    fire("cm2 sequence update");
    EXPECT_EQ(logs.count("The system will TOC since it appears that hxcored was hung for too long."), 1);
    EXPECT_EQ(rec.halts, (std::vector<int>{-1}));
}

} // namespace
} // namespace cm2test
