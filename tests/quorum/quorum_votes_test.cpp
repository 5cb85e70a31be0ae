// Quorum votes and resolution: a table of memberships against a basis of
// four single-vote nodes for every quorum type, the start-up rule, graceful
// halts, joiners, site votes, smart quorum's split between sites, weighted
// votes, and the member line logged once per new membership.
#include <gtest/gtest.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "quorum/support/quorum_fixture.h"

namespace {

using namespace qtest;

class Votes : public QuorumTest {};

TEST_F(Votes, FourNodeBasisByTypeAndMembersPresent)
{
    struct Row {
        const char *type;
        std::initializer_list<uint32_t> present;
        uint32_t expected;
        const char *device_op; // what the device was asked, or ""
    };
    const uint32_t S = CL_QUORUM_SATISFIED, D = CL_QUORUM_DENIED, P = CL_QUORUM_IN_PROGRESS;
    const Row rows[] = {
        {"majority", {1, 2, 3}, S, ""}, {"majority", {1, 2}, D, ""}, {"majority", {1}, D, ""},
        {"never", {1, 2, 3}, D, ""},    {"never", {1, 2}, D, ""},    {"never", {1}, D, ""},
        {"always", {1, 2, 3}, S, ""},   {"always", {1, 2}, S, ""},   {"always", {1}, S, ""},
        {"lun", {1, 2, 3}, S, ""},      {"lun", {1, 2}, P, "resolve"}, {"lun", {1}, D, ""},
        {"lvm", {1, 2}, P, "resolve"},
        // The server renews the lock held by a majority.
        {"server", {1, 2, 3}, S, "reset"}, {"server", {1, 2}, P, "resolve"}, {"server", {1}, D, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " with " + std::to_string(r.present.size()) + " present");
        cl_quorum_shutdown(nullptr);
        cl_quorum_init(nullptr);
        activate(cluster_map(r.type, {{1}, {2}, {3}, {4}}, {{"cluster_name", "alpha"}, {"quorum_ip_addresses", "10.0.0.9"}}),
                 {1, 2, 3, 4});
        device.resolve_answer = P;
        device.reset_answer = S;
        EXPECT_EQ(resolve(r.present), r.expected);
        std::vector<std::string> asked;
        for (const DeviceCall &c : device.calls)
            if (c.op == "resolve" || c.op == "reset") {
                asked.push_back(c.op);
                EXPECT_EQ(c.sequence, sequence);
                EXPECT_EQ(c.ids.size(), r.present.size());
            }
        EXPECT_EQ(asked, *r.device_op ? std::vector<std::string>{r.device_op} : std::vector<std::string>{});
        EXPECT_EQ(quorum_use_state, CL_QUORUM_USE_BUSY);
        cl_quorum_done(nullptr);
    }
}

TEST_F(Votes, ThreeOfFourIsLoggedWithItsVotes)
{
    activate(four_nodes("majority"), {1, 2, 3, 4});
    EXPECT_EQ(resolve({1, 2, 3}), CL_QUORUM_SATISFIED);
    // The preliminary line and the result line.
    EXPECT_EQ(logs.count("majority quorum satisfied with 3 out of 4 votes"), 2);
    EXPECT_EQ(logs.count("Preliminary majority quorum satisfied with 3 out of 4 votes"), 1);
    EXPECT_EQ(resolve({1, 2}), CL_QUORUM_DENIED);
    EXPECT_EQ(logs.count("Preliminary majority quorum unknown with 2 out of 4 votes"), 1);
}

TEST_F(Votes, StartingNeedsEveryInitialNodeOnlyForTheCoordinator)
{
    ASSERT_EQ(configure(four_nodes("majority")), CL_QUORUM_USABLE);
    cl_list2 *initial = ids({1, 2, 3});
    cl_quorum_start(initial, nullptr);
    cl_list2_delete(&initial);
    ASSERT_EQ(quorum_module_state, CL_QUORUM_MODULE_STARTING);
    // This node (1) is not the coordinator: satisfied at once.
    EXPECT_EQ(resolve({2}, 0, nullptr, 2), CL_QUORUM_SATISFIED);
    // As coordinator: only with every initial node.
    EXPECT_EQ(resolve({1, 2}), CL_QUORUM_DENIED);
    EXPECT_EQ(resolve({1, 2, 3}), CL_QUORUM_SATISFIED);
    cl_quorum_succeeded(nullptr);
    cl_quorum_done(nullptr);
    EXPECT_EQ(quorum_module_state, CL_QUORUM_MODULE_ACTIVE);
}

TEST_F(Votes, GracefulHaltShrinksTheBasis)
{
    activate(cluster_map("majority", {{1}, {2}}), {1, 2});
    EXPECT_EQ(resolve({1}), CL_QUORUM_DENIED); // 2 > 2 fails
    cl_quorum_done(nullptr);
    cl_quorum_member_halting(2, nullptr);
    EXPECT_EQ(resolve({1}), CL_QUORUM_SATISFIED);
    EXPECT_EQ(logs.count("Member 2 halting. Removing it from quorum basis."), 1);
}

TEST_F(Votes, JoinerCountsNoVoteUntilMembershipIsStable)
{
    activate(cluster_map("majority", {{1}, {2}, {3}}), {1, 2});
    ASSERT_EQ(resolve({1, 2, 3}), CL_QUORUM_SATISFIED);
    cl_quorum_succeeded(nullptr); // basis {1,2,3}, 3 joining
    // Node 2 lost before the membership became stable: 1 of 3.
    EXPECT_EQ(resolve({1, 3}), CL_QUORUM_DENIED);
    EXPECT_EQ(logs.count("Member n3 3 is joining, not counting vote"), 1);
    cl_quorum_done(nullptr);
    EXPECT_EQ(resolve({1, 3}), CL_QUORUM_SATISFIED); // 2 of 3
}

TEST_F(Votes, SiteVotesTwoPerSite)
{
    activate(cluster_map("majority", {{1, "1"}, {2, "1"}, {3, "2"}, {4, "2"}}, {{"quorum_vote_entity", "SITE"}}),
             {1, 2, 3, 4});
    EXPECT_EQ(resolve({1, 2, 3}), CL_QUORUM_SATISFIED);
    EXPECT_EQ(logs.count("Received 2 votes from site 1"), 1);
    EXPECT_EQ(logs.count("Received 1 votes from site 2"), 1);
    // The preliminary line and the result line.
    EXPECT_EQ(logs.count("majority quorum satisfied with 3 out of 4 votes"), 2);
    EXPECT_EQ(logs.count("Preliminary majority quorum satisfied with 3 out of 4 votes"), 1);
    EXPECT_EQ(resolve({1, 2}), CL_QUORUM_DENIED); // 2 of 4: a tie, majority denies
    EXPECT_EQ(resolve({1, 3}), CL_QUORUM_DENIED); // 1 + 1 of 4
}

TEST_F(Votes, SmartQuorumAsksTheServerWhenOneSiteIsLeft)
{
    activate(cluster_map("server", {{1, "1"}, {2, "1"}, {3, "1"}, {4, "2"}, {5, "2"}},
                         {{"smart_quorum", "true"}, {"cluster_name", "alpha"}, {"quorum_ip_addresses", "10.0.0.9"}}),
             {1, 2, 3, 4, 5});
    EXPECT_EQ(is_smart_quorum_configured(), 1);
    device.resolve_answer = CL_QUORUM_DENIED;
    // Votes alone: 3 of 5 satisfied; exactly site 1's basis: the server decides.
    EXPECT_EQ(resolve({1, 2, 3}, 0, "site1_up"), CL_QUORUM_DENIED);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"resolve"});
    EXPECT_STREQ(site_gen_value, "site1_up");
    EXPECT_EQ(quorum_smart_send_site_info, 1);
    cl_quorum_done(nullptr);
    device.clear();
    device.resolve_answer = CL_QUORUM_SATISFIED;
    EXPECT_EQ(resolve({4, 5}), CL_QUORUM_SATISFIED); // 2 of 5, still asked
    EXPECT_EQ(device.ops(), std::vector<std::string>{"resolve"});
    EXPECT_STREQ(site_gen_value, "UNKNOWN");
    cl_quorum_done(nullptr);
    device.clear();
    // Members of both sites: the votes decide, the lock is renewed.
    EXPECT_EQ(resolve({1, 2, 4}), CL_QUORUM_SATISFIED);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"reset"});
}

TEST_F(Votes, WeightedVotesCannotGiveBothSidesOfASplitAMajority)
{
    activate(cluster_map("majority", {{1, "", "3"}, {2}, {3}, {4}}), {1, 2, 3, 4});
    // 3 votes against 3 votes out of 6: neither side alone.
    EXPECT_EQ(resolve({1}), CL_QUORUM_DENIED);
    EXPECT_EQ(resolve({2, 3, 4}), CL_QUORUM_DENIED);
    EXPECT_EQ(resolve({1, 2}), CL_QUORUM_SATISFIED);
    cl_quorum_shutdown(nullptr);
    cl_quorum_init(nullptr);
    // The largest counts sum in 64 bits.
    activate(cluster_map("majority", {{1, "", "65535"}, {2, "", "65535"}, {3, "", "65535"}}), {1, 2, 3});
    EXPECT_EQ(resolve({1, 2}), CL_QUORUM_SATISFIED);
    EXPECT_EQ(resolve({1}), CL_QUORUM_DENIED);
}

TEST_F(Votes, SameMembersAreLoggedOnce)
{
    activate(four_nodes("majority"), {1, 2, 3, 4});
    resolve({1, 2, 3});
    EXPECT_EQ(log_quorum_message, 1);
    resolve({1, 2, 3});
    EXPECT_EQ(log_quorum_message, 0);
    EXPECT_EQ(logs.count("Resolving quorum with members n1, n2, n3"), 1);
    resolve({1, 2, 4});
    EXPECT_EQ(logs.count("Resolving quorum with members"), 2);
}

} // namespace
