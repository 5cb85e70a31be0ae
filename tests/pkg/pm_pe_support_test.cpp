// The placement driver: the live model built from a database written by
// the configuration writers (nodes, capacities, package weights, default
// weights, load balancing) and what it does with values it cannot read;
// the package states as the engine sees them; engine actions turned into
// coordinator requests (recorded where they reach the request functions);
// passes with their busy and pending flags and their refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pe/pe.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

p_node *node(pm_package *p, uint32_t id) { return pm_find_node(p, id); }
using hmtest::pm_set_global_state;
using hmtest::pm_set_node_state;

float capacity(pe_handle *h, uint8_t node, const char *name)
{
    pe_cl_node *n = pe_lookup_cl_node_by_id(h->cl_nodes, node);
    pe_capacity *c = n ? pe_lookup_capacity_by_name(n->capacities, name) : nullptr;
    return c ? c->value : -99.0f;
}

float weight(cl_list2 *weights, const char *name)
{
    pe_weight *w = pe_lookup_weight_by_name(weights, name);
    return w ? w->value : -99.0f;
}

pe_pkg_node *pe_node(pe_pkg *pp, int32_t id) { return pe_lookup_pkg_node(pp, id, nullptr); }

struct PmPe : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void TearDown() override
    {
        pm_destroy_pe_handle();
        active_coordinator = 0;
    }
};

TEST_F(PmPe, TheModelHoldsTheNodesCapacitiesAndWeightsOfTheDatabase)
{
    hmtest::PmRecorder rec;
    hmtest::PmClusterSpec cl;
    cl.load_balancing = "TRUE";
    cl.capacities = {{1, {{"mem", "10"}}}, {2, {{"mem", "20"}, {"cpu", "abc"}}}, {3, {{"mem", "30.5"}}}};
    cl.weight_defaults = {{"mem", "1"}};
    hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, three, "", {{"mem", "4"}}},
                     {"pkgB", 8, P_MULTI_NODE, three, "", {{"mem", "2"}}}},
                    {}, cl);
    ASSERT_TRUE(db.ok);
    // A weight that fills its whole text field (no writer stores that) and
    // one shorter than its text.
    std::vector<uint8_t> full(24, '1');
    full[0] = full[1] = full[2] = full[3] = 0;
    ASSERT_TRUE(db.put_raw("/pkgs/pkgB/weights/mem", full));
    ASSERT_TRUE(db.put_raw("/cluster/weight_defaults/cpu", {0, 0, 0, 0}));
    ASSERT_EQ(0, pm_init(0, 300));
    hmtest::LogCapture log;
    pe_handle *h = pm_setup_pe_handle2();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(PE_HANDLE_SETUP_DONE, h->setup_status);
    EXPECT_EQ(0, h->load_balancing) << "only \"true\" switches it on";
    ASSERT_EQ(3, cl_list2_size(h->cl_nodes));
    for (uint8_t id = 1; id <= 3; id++)
        EXPECT_STREQ(("node" + std::to_string(id)).c_str(), pe_lookup_node_name(h, id, nullptr));
    EXPECT_FLOAT_EQ(10.0f, capacity(h, 1, "mem"));
    EXPECT_FLOAT_EQ(20.0f, capacity(h, 2, "mem"));
    EXPECT_FLOAT_EQ(30.5f, capacity(h, 3, "mem"));
    EXPECT_EQ(-99.0f, capacity(h, 2, "cpu")) << "no number: left out";
    EXPECT_EQ(1, log.count("The capacity /nodes/node2/capacities/cpu in the configuration database is no number"));
    pe_pkg *pa = pe_lookup_pkg(h, 7, nullptr);
    pe_pkg *pb = pe_lookup_pkg(h, 8, nullptr);
    ASSERT_TRUE(pa && pb);
    EXPECT_FLOAT_EQ(4.0f, weight(pa->weights, "mem"));
    EXPECT_EQ(PE_FAILOVER_PKG, pa->type);
    EXPECT_EQ(PE_CONFIGURED_NODE, pa->failover_policy);
    EXPECT_EQ(PE_MULTI_NODE_PKG, pb->type);
    EXPECT_EQ(1, log.count("The weight /pkgs/pkgB/weights/mem in the configuration database is no number (24 bytes)"));
    EXPECT_FLOAT_EQ(1.0f, weight(h->weight_defaults, "mem"));
    EXPECT_EQ(-99.0f, weight(h->weight_defaults, "cpu"));
    EXPECT_EQ(1, log.count("The default weight cpu in the configuration database is no number (4 bytes)"));
    // The setup gave pkgB the default weight in place of the unreadable one.
    EXPECT_FLOAT_EQ(1.0f, weight(pb->weights, "mem"));
    pe_destroy_handle(h, nullptr);
}

TEST_F(PmPe, OnlyTheTextTrueSwitchesLoadBalancingOn)
{
    for (const char *text : {"true", "TRUE", "yes", ""}) {
        SCOPED_TRACE(text);
        hmtest::PmRecorder rec;
        hmtest::PmClusterSpec cl;
        cl.load_balancing = text;
        hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}}, {}, cl);
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
        EXPECT_EQ(strcmp(text, "true") == 0 ? 1 : 0, pm_pe_handle->load_balancing);
        pm_destroy_pe_handle();
    }
}

// A cluster map that is gone or cannot be read costs load balancing, not
// the model: the nodes and their capacities are still placed on.
TEST_F(PmPe, AClusterMapThatCannotBeReadLeavesLoadBalancingOffAndTheModelBuilt)
{
    struct Row {
        const char *what;
        bool remove;
        std::vector<uint8_t> value;
    };
    const std::string list = "--- v1\n- load_balancing: true\n";
    const Row rows[] = {
        {"missing", true, {}},
        {"no yo text", false, {0xff, 0x00, 0x13, 0x37}},
        {"a list", false, std::vector<uint8_t>(list.c_str(), list.c_str() + list.size() + 1)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hmtest::PmRecorder rec;
        hmtest::PmClusterSpec cl;
        cl.load_balancing = "true";
        cl.capacities = {{2, {{"mem", "20"}}}};
        hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}}, {}, cl);
        ASSERT_TRUE(db.ok);
        // (Changed after the packages are loaded: a map that cannot be read
        // fails their load, which reads the nodes' sites from it.)
        ASSERT_EQ(0, pm_init(0, 300));
        ASSERT_TRUE(r.remove ? db.remove("/cluster_config") : db.put_raw("/cluster_config", r.value));
        hmtest::LogCapture log;
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
        EXPECT_EQ(0, pm_pe_handle->load_balancing);
        EXPECT_EQ(3, cl_list2_size(pm_pe_handle->cl_nodes));
        EXPECT_FLOAT_EQ(20.0f, capacity(pm_pe_handle, 2, "mem"));
        EXPECT_EQ(1, log.count("The placement model is built without load balancing.\n"));
        pm_destroy_pe_handle();
    }
}

// A database the daemon cannot build a full model from: no node records,
// a cluster map that does not parse. Neither stops the daemon.
TEST_F(PmPe, WithoutNodeRecordsPlacementIsRefusedUntilTheNextBuild)
{
    hmtest::PmRecorder rec;
    fx::LocalDb db;
    db.write({{"/cluster_config", fx::text_value("--- v1\n- load_balancing\n")}});
    cl_list_init(&p_packages);
    hmtest::pm_test_package(7, "pkgA", P_FAILOVER_TYPE | P_SWITCHING_ENABLED, three);
    hmtest::pm_make_coordinator();
    hmtest::LogCapture log;
    pm_setup_pe_handle();
    EXPECT_EQ(nullptr, pm_pe_handle);
    EXPECT_EQ(1, log.count("Unable to unserialize node map.\n"));
    EXPECT_EQ(1, log.count("Unable to look up node information in CDB"));
    hmtest::PmPartsRecorder parts;
    pm_place_all(nullptr);
    EXPECT_EQ(1, log.count("No placement model: packages are not placed until it is built again.\n"));
    EXPECT_TRUE(parts.calls.empty());
    EXPECT_EQ(uint32_t(FALSE), pm_placement_busy);
    pm_reset();
}

TEST_F(PmPe, PackageStatesConvertToEngineStates)
{
    hmtest::PmRecorder rec;
    hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_EQ(0, pm_init(0, 300));
    p_node *restart = node(pm_find_pkg(7), 1);
    pm_set_w(restart->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_RESTART);
    const int expect[] = {PE_DOWN,         PE_DOWN,      PE_STARTING,   PE_RUNNING,    PE_HALTING,
                          PE_RELOCATE_WAIT, PE_HALT_WAIT, PE_START_WAIT, PE_FAIL_WAIT,  PE_FAILING,
                          PE_RUNNING,      PE_RUNNING,   PE_RUNNING,    PE_DOWN};
    for (uint32_t s = 0; s <= P_STATE_MAX; s++) {
        SCOPED_TRACE(pkg_p_state_string(s));
        EXPECT_EQ(expect[s], pm_convert_p_state_to_pe_state(s, nullptr));
        EXPECT_EQ(s == P_STARTING ? PE_RESTART_NEEDED : expect[s], pm_convert_p_state_to_pe_state(s, restart));
    }
}

using PmPeDeathTest = PmPe;

TEST_F(PmPeDeathTest, AnUnknownStateOrAnIllegalNextStateStopsTheDaemon)
{
    hmtest::PmRecorder rec;
    hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_EQ(0, pm_init(0, 300));
    hmtest::pm_make_coordinator();
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_convert_p_state_to_pe_state(14, nullptr)),
                 "Aborting: .*\\(Unknown package state.\n\\)");
    pe_pkg_action *act = pe_create_pkg_action(nullptr);
    act->pkg_id = 7;
    pe_pkg_node n{};
    n.node_id = 1;
    n.state = PE_DOWN;
    n.next_state = PE_RUNNING;
    pe_add_instance_action(act, &n, nullptr);
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_execute_pe_action(pm_find_pkg(7), act)),
                 "Illegal state 5 received from placement engine.\n(.|\n)*Aborting: .*\\(Illegal state received");
    pe_destroy_pkg_action(act, nullptr);
}

struct PmPeModel : PmPe {
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        s = pm_find_pkg(9);
        for (pm_package *p : {a, b, s})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        // pkgS: nodes 1 and 2 at site 1, node 3 at site 2.
        for (uint32_t id = 1; id <= 3; id++)
            pm_set_w(node(s, id)->node_info[PN_SITE], id < 3 ? 1 : 2);
        hmtest::pm_make_coordinator();
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
    }
    pe_pkg *pe(pm_package *p) { return pe_lookup_pkg(pm_pe_handle, int32_t(p->id), nullptr); }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, three, ""},
                     {"pkgB", 8, P_MULTI_NODE | P_SWITCHING_ENABLED, three, ""},
                     {"pkgS", 9, P_FAILOVER_TYPE | P_SITE_PREFERRED_MANUAL | P_SWITCHING_ENABLED, three, ""}}};
    pm_package *a = nullptr, *b = nullptr, *s = nullptr;
};

TEST_F(PmPeModel, TwoStartPendingNodesOfAFailoverPackageShowTheFirstOnly)
{
    a->p_coord_state = P_COORD_STARTING;
    node(a, 2)->start_pending = TRUE;
    node(a, 3)->start_pending = TRUE;
    pm_update_pe_handle_package_info(a, nullptr);
    pe_pkg *pp = pe(a);
    EXPECT_EQ(PE_START_PENDING, pp->global_state);
    ASSERT_NE(nullptr, pp->fop_owner);
    EXPECT_EQ(2, pp->fop_owner->node_id);
    EXPECT_EQ(PE_DOWN, pe_node(pp, 1)->state);
    EXPECT_EQ(PE_START_PENDING, pe_node(pp, 2)->state);
    EXPECT_EQ(PE_DOWN, pe_node(pp, 3)->state);
    // The coordinator marks them through pm_set_start_pending.
    uint32_t only3 = 3;
    pm_set_start_pending(a, &only3, 1);
    EXPECT_EQ(uint32_t(FALSE), node(a, 2)->start_pending);
    EXPECT_EQ(PE_START_PENDING, pe_node(pp, 3)->state);
    EXPECT_EQ(3, pp->fop_owner->node_id);
}

TEST_F(PmPeModel, APackageInMaintenanceIsDownEverywhere)
{
    pm_set_global_state(a, P_RUNNING, 1);
    pm_set_node_state(a, 1, P_RUNNING, P_NODE_ENABLED | P_NODE_MAINTENANCE);
    a->p_coord_state = P_COORD_STARTING;
    node(a, 2)->start_pending = TRUE;
    pm_update_pe_handle_package_info(a, nullptr);
    pe_pkg *pp = pe(a);
    EXPECT_EQ(PE_DOWN, pp->global_state);
    for (int32_t id = 1; id <= 3; id++)
        EXPECT_EQ(PE_DOWN, pe_node(pp, id)->state) << id;
    EXPECT_EQ(TRUE, pp->maintenance_flag);
    EXPECT_EQ(TRUE, pe_node(pp, 1)->maintenance_flag);
    EXPECT_EQ(TRUE, pe_node(pp, 1)->available) << "it runs there";
}

TEST_F(PmPeModel, ASitePreferredManualPackageStaysOnItsSite)
{
    pm_set_w(s->p_coord_info[PC_SITE], 1);
    node(s, 1)->owner_eval_status = 0;
    node(s, 2)->owner_eval_status = 0;
    hmtest::LogCapture log;
    pm_update_pe_handle_package_info(s, nullptr);
    pe_pkg *pp = pe(s);
    for (int32_t id = 1; id <= 3; id++)
        EXPECT_EQ(FALSE, pe_node(pp, id)->available) << id;
    EXPECT_EQ(1, log.count(" All nodes of the cluster are unable to run the package pkgS. Manual intervention is "
                           "required to start it.\n"));
    // A run command's hold lets it go to the other site.
    pm_site_prefer_manual_flag_op(s, 1);
    pm_update_pe_handle_package_info(s, nullptr);
    EXPECT_EQ(TRUE, pe_node(pp, 3)->available);
    // Without a current site the hold is dropped and every node counts.
    pm_set_w(s->p_coord_info[PC_SITE], uint32_t(-1));
    pm_update_pe_handle_package_info(s, nullptr);
    EXPECT_FALSE(pm_global_flags(s) & P_SITE_MANUAL_HOLD);
    EXPECT_EQ(TRUE, pe_node(pp, 3)->available);
    EXPECT_EQ(1, log.count("Manual intervention")) << "logged only when stuck";
}

TEST_F(PmPeModel, AMultiNodePackageHaltedOnANodeIsUnavailableThereUnlessItRuns)
{
    pm_set_node_state(b, 1, P_NOT_OWNED, P_NODE_ENABLED | P_NODE_HALTED);
    pm_set_node_state(b, 2, P_RUNNING, P_NODE_ENABLED | P_NODE_HALTED);
    pm_update_pe_handle_package_info(b, nullptr);
    EXPECT_EQ(FALSE, pe_node(pe(b), 1)->available);
    EXPECT_EQ(TRUE, pe_node(pe(b), 2)->available);
    EXPECT_EQ(TRUE, pe_node(pe(b), 3)->available);
}

// One engine action of a package: (node, current state, next state, engine
// halt reason).
pe_pkg_action *action(uint32_t pkg, std::initializer_list<std::tuple<int32_t, int, int, int>> nodes)
{
    pe_pkg_action *act = pe_create_pkg_action(nullptr);
    act->pkg_id = int32_t(pkg);
    for (const auto &[id, state, next, reason] : nodes) {
        pe_pkg_node n{};
        n.node_id = id;
        n.state = state;
        n.next_state = next;
        n.halt_reason = reason;
        pe_add_instance_action(act, &n, nullptr);
    }
    return act;
}

TEST_F(PmPeModel, ActionsBecomeRequestsByNextStateAndHaltReason)
{
    // pkgB: start on node 1; halt node 3 because a dependency is not met
    // (reason 7) and node 2, which the user already halts (reason 9, kept).
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 2, P_RUNNING);
    pm_set_node_state(b, 3, P_RUNNING);
    node(b, 2)->node_halt_reason = PM_HALT_USER;
    pe_pkg_action *act = action(8, {{1, PE_DOWN, PE_STARTING, 0},
                                    {2, PE_RUNNING, PE_HALTING, PE_HALT_REASON_FAILBACK},
                                    {3, PE_RUNNING, PE_HALTING, PE_HALT_REASON_DEPENDENCY_NOT_MET}});
    hmtest::LogCapture log;
    pm_execute_pe_action(b, act);
    pe_destroy_pkg_action(act, nullptr);
    ASSERT_EQ(3u, parts.calls.size());
    EXPECT_EQ("start_request_ver2", parts.calls[0].name);
    EXPECT_EQ(std::vector<uint32_t>{1}, parts.calls[0].nodes);
    EXPECT_EQ("halt_request_ver2", parts.calls[1].name);
    EXPECT_EQ(std::vector<uint32_t>{3}, parts.calls[1].nodes) << "reason 7 first";
    EXPECT_EQ("halt_request_ver2", parts.calls[2].name);
    EXPECT_EQ(std::vector<uint32_t>{2}, parts.calls[2].nodes);
    EXPECT_EQ(PM_HALT_DEP_FAILURE, node(b, 3)->node_halt_reason);
    EXPECT_EQ(PM_HALT_USER, node(b, 2)->node_halt_reason) << "a recorded reason is kept";
    EXPECT_EQ(1, log.count("Sending request for pkg pkgB, reason 7. num nodes 1 \n"));
    EXPECT_EQ(1, log.count("Sending request for pkg pkgB, reason 9. num nodes 1 \n"));

    // Two nodes with one reason travel in one request.
    parts.calls.clear();
    pm_set_node_state(b, 1, P_RUNNING);
    for (uint32_t id = 1; id <= 3; id++)
        node(b, id)->node_halt_reason = PM_HALT_NONE;
    act = action(8, {{1, PE_RUNNING, PE_FAILING, PE_HALT_REASON_NODE_CAPACITY_LIMIT},
                     {3, PE_RUNNING, PE_FAILING, PE_HALT_REASON_NODE_CAPACITY_LIMIT}});
    pm_execute_pe_action(b, act);
    pe_destroy_pkg_action(act, nullptr);
    ASSERT_EQ(1u, parts.calls.size());
    EXPECT_EQ("fail_request_ver2", parts.calls[0].name);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), parts.calls[0].nodes);
}

TEST_F(PmPeModel, DownAfterRelocateWaitAndRestartNeededBecomeTheirRequests)
{
    pm_set_global_state(a, P_RELOCATE_WAIT, -1);
    pe_pkg_action *act = action(7, {{2, PE_RELOCATE_WAIT, PE_DOWN, 0}});
    pm_execute_pe_action(a, act);
    pe_destroy_pkg_action(act, nullptr);
    ASSERT_EQ(1u, parts.calls.size());
    EXPECT_EQ("set_package_state_request_ver2", parts.calls[0].name);
    EXPECT_EQ(std::vector<uint32_t>{0}, parts.calls[0].nodes) << "the package as a whole";
    EXPECT_EQ(P_NOT_OWNED, parts.calls[0].state);

    parts.calls.clear();
    pm_set_node_state(b, 2, P_STARTING);
    act = action(8, {{2, PE_STARTING, PE_RESTART_NEEDED, 0}, {3, PE_START_WAIT, PE_DOWN, 0}});
    pm_set_node_state(b, 3, P_START_WAIT);
    pm_execute_pe_action(b, act);
    pe_destroy_pkg_action(act, nullptr);
    ASSERT_EQ(2u, parts.calls.size());
    EXPECT_EQ("set_node_flag_request_ver2", parts.calls[0].name);
    EXPECT_EQ(P_SET_P_NODE_RESTART, parts.calls[0].sub_op);
    EXPECT_EQ("set_package_state_request_ver2", parts.calls[1].name);
    EXPECT_EQ(std::vector<uint32_t>{3}, parts.calls[1].nodes);
}

TEST_F(PmPeModel, AReconfiguringInstanceIsNeverFailed)
{
    pm_set_node_state(b, 2, P_RECONFIGURING);
    pm_set_node_state(b, 3, P_RECONFIGURE_WAIT);
    pe_pkg_action *act = action(8, {{2, PE_RUNNING, PE_FAIL_WAIT, 0}, {3, PE_RUNNING, PE_FAILING, 0}});
    pm_execute_pe_action(b, act);
    pe_destroy_pkg_action(act, nullptr);
    EXPECT_TRUE(parts.calls.empty());
    EXPECT_EQ(0, cl_event_queue_size(b->p_coord_pending_reqs));
}

TEST_F(PmPeModel, ANestedPassMakesExactlyOneMoreIteration)
{
    // Nothing changes the records: each iteration decides the same start.
    auto starts = [this] {
        int n = 0;
        for (const auto &c : parts.of("start_request_ver2"))
            n += c.package == 7;
        return n;
    };
    pm_place_all(nullptr);
    ASSERT_EQ(1, starts()) << "the engine starts pkgA";
    parts.calls.clear();
    int nested = 0;
    parts.on_call = [&](const hmtest::PmPartCall &c) {
        if (c.name == "start_request_ver2" && c.package == 7 && nested++ == 0)
            pm_place_all(a);
    };
    pm_place_all(nullptr);
    EXPECT_EQ(2, starts());
    EXPECT_EQ(uint32_t(FALSE), pm_placement_busy);
    EXPECT_EQ(uint32_t(FALSE), pm_placement_pending);
    parts.on_call = nullptr;
}

TEST_F(PmPeModel, RefusedPassesLogTheirLinesAndQueueNothing)
{
    // Any pass that runs starts the packages; none of these does.
    hmtest::LogCapture log;
    active_coordinator = 0;
    pm_place_all(a);
    active_coordinator = 1;
    pm_config_state = PM_CONFIG_BUSY;
    pm_place_all(nullptr);
    EXPECT_EQ(1, log.count("Online configuration is in progress. Can't place packages now.\n"));
    pm_config_state = PM_CONFIG_NONE;
    pm_reform_state = 4;
    pm_place_all(a);
    pm_place_all(nullptr);
    EXPECT_EQ(1, log.count("pm_place_all: Cluster reformation is in progress. Cannot place packages now. pkg=pkgA "
                           "pm_reform_state=4.\n"));
    EXPECT_EQ(1, log.count("pkg=NULL pm_reform_state=4.\n"));
    pm_reform_state = PM_NONE;
    EXPECT_TRUE(parts.calls.empty());
    for (pm_package *p : {a, b, s})
        EXPECT_EQ(0, cl_event_queue_size(p->p_coord_pending_reqs));
}

} // namespace
