// The package state model: the texts of states, the per-node state and
// the global state derived from it by package type, the time stamps, the
// node reordering, the resets, and the invariants whose breach stops the
// daemon.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_private.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "pkg/support/pm_world.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::pm_test_package;

struct PmState : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void TearDown() override { pm_reset(); }
};

uint32_t global_state(const pm_package *p) { return pm_w(p->p_coord_info[PC_STATE]); }
uint32_t node_word(pm_package *p, uint32_t node, int word) { return pm_w(pm_find_node(p, node)->node_info[word]); }

std::vector<uint32_t> node_ids(const pm_package *p)
{
    std::vector<uint32_t> ids;
    for (p_node *n : cf_each<p_node>(p->p_nodes))
        ids.push_back(pm_w(n->node_info[PN_NODE_ID]));
    return ids;
}

std::vector<uint32_t> config_ids(const pm_package *p)
{
    std::vector<uint32_t> ids;
    for (bc_p_node *n : cf_each<bc_p_node>(p->p_config->nodes))
        ids.push_back(ntohl(n->node.node_id));
    return ids;
}

// Each row: a package type and switching, states set on nodes 1 and 2 in
// turn (stamp 1), the global state expected.
TEST_F(PmState, GlobalStateFollowsThePackageType)
{
    struct Row {
        const char *what;
        uint32_t flags;
        uint32_t first, second;
        uint32_t global;
    };
    const Row rows[] = {
        {"multi: running beats starting", P_MULTI_NODE, P_RUNNING, P_STARTING, P_RUNNING},
        {"multi: starting beats halt_wait", P_MULTI_NODE, P_STARTING, P_HALT_WAIT, P_STARTING},
        {"multi: reconfiguring beats failing", P_MULTI_NODE, P_FAILING, P_RECONFIGURING, P_RECONFIGURING},
        {"multi: first of the unranked", P_MULTI_NODE, P_ABORT, P_NOT_OWNED, P_ABORT},
        {"system multi, switching on: differing", P_SYSTEM_MULTI_NODE | P_SWITCHING_ENABLED, P_RUNNING, P_NOT_OWNED,
         P_STARTING},
        {"system multi, switching off: differing", P_SYSTEM_MULTI_NODE, P_RUNNING, P_NOT_OWNED, P_HALTING},
        {"system multi: agreeing", P_SYSTEM_MULTI_NODE, P_RUNNING, P_RUNNING, P_RUNNING},
        {"failover: the owned node", P_FAILOVER_TYPE, P_NOT_OWNED, P_STARTING, P_STARTING},
    };
    uint32_t id = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        pm_package *p = pm_test_package(id, "pkg" + std::to_string(id), r.flags, {{1, 1}, {2, 2}});
        id++;
        pm_set_p_state(p, 1, r.first, 1);
        pm_set_p_state(p, 2, r.second, 1);
        EXPECT_EQ(pkg_p_state_string(r.global), pkg_p_state_string(global_state(p)));
    }
}

// A failover package halted on its node: the halt time is stamped, the
// package waits to relocate and has no owner; in maintenance it is simply
// not owned. Without a stamp no time is written.
TEST_F(PmState, FailoverPackageHaltedOnItsNodeWaitsToRelocate)
{
    for (bool maintenance : {false, true}) {
        SCOPED_TRACE(maintenance ? "maintenance" : "normal");
        pm_reset();
        pm_package *p = pm_test_package(7, "fo", P_FAILOVER_TYPE, {{1, 1}, {2, 2}});
        if (maintenance)
            pm_set_w(pm_find_node(p, 2)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_MAINTENANCE);
        time_t before = time(nullptr);
        pm_set_p_state(p, 1, P_RUNNING, 1);
        EXPECT_GE(node_word(p, 1, PN_START_TIME), uint32_t(before));
        pm_set_w(p->p_coord_info[PC_OWNER], 1);
        pm_set_p_state(p, 1, P_HALTING, 1);
        EXPECT_EQ(0u, node_word(p, 1, PN_HALT_TIME));
        pm_set_p_state(p, 1, P_NOT_OWNED, 1);
        EXPECT_GE(node_word(p, 1, PN_HALT_TIME), uint32_t(before));
        EXPECT_LE(node_word(p, 1, PN_HALT_TIME), uint32_t(time(nullptr)));
        EXPECT_EQ(maintenance ? P_NOT_OWNED : P_RELOCATE_WAIT, global_state(p));
        EXPECT_EQ(uint32_t(-1), pm_w(p->p_coord_info[PC_OWNER]));
        // Not from halting or failing, or without the stamp: no halt time.
        pm_set_p_state(p, 2, P_STARTING, 0);
        pm_set_p_state(p, 2, P_NOT_OWNED, 0);
        EXPECT_EQ(0u, node_word(p, 2, PN_HALT_TIME));
    }
}

TEST_F(PmState, NodesAreReorderedTogetherWithTheConfiguredList)
{
    pm_package *p = pm_test_package(3, "ordered", P_MULTI_NODE, {{10, 3}, {20, 1}, {30, 2}});
    EXPECT_EQ((std::vector<uint32_t>{20, 30, 10}), node_ids(p));
    EXPECT_EQ((std::vector<uint32_t>{20, 30, 10}), config_ids(p));
    std::vector<uint32_t> orders;
    for (p_node *n : cf_each<p_node>(p->p_nodes))
        orders.push_back(n->order);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), orders);
    // Equal orders keep their configured sequence; one node is left alone.
    pm_package *q = pm_test_package(4, "ties", P_MULTI_NODE, {{5, 2}, {6, 1}, {7, 2}});
    EXPECT_EQ((std::vector<uint32_t>{6, 5, 7}), node_ids(q));
    pm_package *one = pm_test_package(5, "one", P_FAILOVER_TYPE, {{9, 4}});
    EXPECT_EQ((std::vector<uint32_t>{9}), node_ids(one));
}

TEST_F(PmState, LookupsAndResets)
{
    pm_package *p = pm_test_package(11, "alpha", P_MULTI_NODE, {{1, 1}, {2, 2}, {3, 3}});
    pm_test_package(12, "alphabet", P_FAILOVER_TYPE, {{1, 1}});
    EXPECT_EQ(p, pm_find_pkg(11));
    EXPECT_EQ(p, pm_find_pkg_by_name("alpha"));
    EXPECT_EQ(nullptr, pm_find_pkg_by_name("alph"));
    EXPECT_EQ(nullptr, pm_find_pkg(13));
    EXPECT_EQ(P_NOT_OWNED, pm_get_node_p_state(p, -1));
    EXPECT_EQ(P_NOT_OWNED, pm_get_node_p_state(p, 9));
    pm_set_p_state(p, 2, P_RUNNING, 1);
    pm_set_p_state(p, 3, P_RUNNING, 1);
    uint32_t *ids = nullptr, count = 0;
    pm_get_nodes_matching_state(p, &ids, &count, P_RUNNING);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(2u, ids[0]);
    EXPECT_EQ(3u, ids[1]);
    hm_free(ids);
    pm_get_nodes_matching_state(p, &ids, &count, P_HALTING);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, ids);

    // Reformation: every node without status, enabled, flags cleared.
    pm_set_w(pm_find_node(p, 1)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_FAILED | P_NODE_MAINTENANCE);
    pm_init_p_state_ver2(p);
    for (uint32_t n : {1u, 2u, 3u}) {
        EXPECT_EQ(P_NO_STATUS, node_word(p, n, PN_STATE));
        EXPECT_EQ(P_NODE_ENABLED, node_word(p, n, PN_LOCAL_FLAGS));
    }
    EXPECT_EQ(P_NOT_OWNED, global_state(p));
    EXPECT_EQ(P_NOT_OWNED, pm_get_node_p_state(p, 1)) << "a node without status reads not owned";

    // Alignment with the membership: node 1 a member, node 2 not, node 3
    // without an item. A member without status becomes not owned; the
    // others lose their status and the halted, failed and maintenance flags.
    void *cs = alloc_passthru(104, 2, 72);
    const uint32_t items[2][2] = {{1, 1}, {2, 0}};
    for (int i = 0; i < 2; i++) {
        uint8_t *it = static_cast<uint8_t *>(pt_get_item(cs, uint32_t(i)));
        hm_put_be32(it + 16, items[i][0]);
        hm_put_be32(it + 20, items[i][1]);
    }
    pm_set_p_state(p, 3, P_RUNNING, 0);
    pm_set_w(pm_find_node(p, 3)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_RESTART | P_NODE_FAILED);
    pm_align_p_state(p, cs, pt_get_size(cs));
    EXPECT_EQ(P_NOT_OWNED, node_word(p, 1, PN_STATE));
    EXPECT_EQ(P_NO_STATUS, node_word(p, 2, PN_STATE));
    EXPECT_EQ(P_NO_STATUS, node_word(p, 3, PN_STATE));
    EXPECT_EQ(P_NODE_ENABLED | P_NODE_RESTART, node_word(p, 3, PN_LOCAL_FLAGS));
    hm_free(cs);
}

// The three texts of every state, and the ones that differ.
TEST_F(PmState, StateTexts)
{
    pm_package *p = pm_test_package(1, "t", P_FAILOVER_TYPE, {{1, 1}});
    struct Row {
        uint32_t state;
        const char *name, *lower, *owner;
    };
    const Row rows[] = {
        {P_NOT_OWNED, "NOT_OWNED", "not owned", "not owned"},
        {P_FAIL_WAIT, "FAIL_WAIT", "fail_wait", "<unknown>"},
        {P_ABORT, "ABORT", "halt_aborted", "halt_aborted"},
        {P_DETACHED, "DETACHED", "<unknown>", "<unknown>"},
        {P_RECONFIGURING, "RECONFIGURING", "reconfiguring", "reconfiguring"},
        {14, "<unknown>", "<unknown>", "<unknown>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.name, pkg_p_state_string(r.state));
        pm_set_w(p->p_coord_info[PC_STATE], r.state);
        pm_set_w(p->p_owner_info[PO_STATE], r.state);
        EXPECT_STREQ(r.lower, pm_state_string(p));
        EXPECT_STREQ(r.owner, pm_owner_state_string(p));
        EXPECT_EQ(r.state == P_NOT_OWNED ? 1 : 0, pkg_owner_is_idle(p));
    }
    p->p_coord_state = P_COORD_HALTING;
    EXPECT_STREQ("changing", pm_state_string(p));
    EXPECT_STREQ("P_COORD_HALTING", pkg_coord_state_string(P_COORD_HALTING));
    EXPECT_STREQ("<unknown>", pkg_coord_state_string(17));
    EXPECT_STREQ("UPDATE_SDB_REQ", pkg_p_request_type_string(10));
    EXPECT_STREQ("<unknown>", pkg_p_request_type_string(21));
    EXPECT_STREQ("P_NOTIFY_RECONFIG_FAILED_CLEAR", pkg_notify_string(39));
    EXPECT_STREQ("<unknown>", pkg_notify_string(40));
    EXPECT_STREQ("access control parameters", pm_obj_type_string(20));
    for (uint32_t t : {0u, 9u, 10u, 21u})
        EXPECT_STREQ("<unknown>", pm_obj_type_string(t)) << t;
}

// A record as the loader makes it: the defaults of every word.
TEST_F(PmState, NewRecordDefaults)
{
    pm_package *p = pm_test_package(8, "d", P_SYSTEM_MULTI_NODE | P_SWITCHING_ENABLED | P_SITE_PREFERRED_MANUAL |
                                                P_SITE_MANUAL_HOLD,
                                    {{2, 1}});
    const uint32_t flags = P_SYSTEM_MULTI_NODE | P_SWITCHING_ENABLED | P_SITE_PREFERRED_MANUAL;
    EXPECT_EQ(flags, pm_global_flags(p)) << "the site hold is cleared";
    const uint32_t coord[] = {0, uint32_t(-1), P_NOT_OWNED, flags, 1, uint32_t(-1), 0, uint32_t(-1)};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(coord[i], pm_w(p->p_coord_info[PC_STATUS_VERSION + i])) << "coordinator word " << 4 + i;
        EXPECT_EQ(coord[i], pm_w(p->p_owner_info[i])) << "owner word " << i;
    }
    EXPECT_EQ(P_COORD_NONE, p->p_coord_state);
    EXPECT_EQ(-1, p->succ_halt_timeout);
    EXPECT_EQ(1u, p->owner_halt_reason);
    p_node *n = pm_find_node(p, 2);
    const uint32_t words[] = {P_NODE_ENABLED, P_NOT_OWNED, 0, 0, uint32_t(-1), 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(words[i], pm_w(n->node_info[PN_LOCAL_FLAGS + i])) << "node word " << 5 + i;
    EXPECT_EQ(1, n->node_halt_reason);
}

using PmStateDeathTest = PmState;

TEST_F(PmStateDeathTest, BrokenInvariantsStopTheDaemon)
{
    pm_package *fo = pm_test_package(1, "fo", P_FAILOVER_TYPE, {{1, 1}, {2, 2}});
    pm_set_p_state(fo, 1, P_RUNNING, 0);
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_set_p_state(fo, 2, P_STARTING, 0)),
                 "State for Failover Pkg fo on node 1 is RUNNING(.|\n)*State for Failover Pkg fo on node 2 is "
                 "STARTING(.|\n)*Assertion failed");

    pm_package *bad = pm_test_package(2, "bad", 0x180, {{1, 1}});
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_set_p_state(bad, 1, P_RUNNING, 0)),
                 "Aborting: pkg/pm_list [0-9]+ \\(Invalid package type");

    pm_package *pub = pm_test_package(3, "pub", P_MULTI_NODE, {{1, 1}, {2, 2}});
    pm_set_w(pm_find_node(pub, 2)->node_info[PN_STATE], P_NO_STATUS);
    pm_set_w(pm_find_node(pub, 2)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_HALTED);
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_set_status(pub, 1)), "Assertion failed: .*P_NO_STATUS");

}

} // namespace
