// The coordinator's request queue and the gate in front of every request:
// requests sent, shrunk or dropped by the package's state (recorded where
// they reach the request functions, which are not built yet), commands
// ended for dropped requests, the halted-flag rules, the interconnect
// failure, halt reasons with their lines and conversions, the successor
// timer's expiry and the owner evaluation.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

p_node *node(pm_package *p, uint32_t id) { return pm_find_node(p, id); }
using hmtest::pm_set_global_state;
using hmtest::pm_set_node_state;

struct PmValidate : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        c = pm_find_pkg(9);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        for (pm_package *p : {a, b, c})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
    }
    void TearDown() override { active_coordinator = 0; }
    // Queues one request; the queue hands it to the validator at once.
    void request(pm_package *p, std::vector<uint32_t> nodes, int32_t type, int32_t sub_op = 0, uint32_t cmd = 0,
                 int32_t state = 0)
    {
        pm_add_and_send_coord_request(p, nodes.data(), uint32_t(nodes.size()), type, sub_op, cmd, state);
    }
    // A running command of op on the package (its begin recorded).
    uint32_t running_command(pm_package *p, uint32_t op, uint32_t node)
    {
        size_t before = parts.calls.size();
        pm_event_handler(hmtest::pm_msg_event(2, false, hmtest::pm_cmd_bytes(op, p->id, node, "", P_ENABLED)));
        EXPECT_EQ(before + 1, parts.calls.size());
        return parts.calls.empty() ? 0 : parts.calls.back().cmd_id;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""},
                     {"pkgB", 8, P_MULTI_NODE, three, ""},
                     {"pkgC", 9, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr, *c = nullptr;
};

// Requests of the failover package pkgA: sent (to the named request
// function with these nodes) or dropped with its line.
TEST_F(PmValidate, FailoverRequestsAreSentOnlyInStatesTheyFit)
{
    struct Row {
        const char *what;
        uint32_t state;
        int32_t owner;
        uint32_t maint_node;  // 0: not in maintenance
        uint32_t node_state;  // of node 1
        int32_t type;
        uint32_t node;
        int32_t target;       // SET_STATE_REQ
        const char *sent;     // null: dropped
        int32_t sub_op;
    };
    const Row rows[] = {
        {"start in maintenance on its node", P_NOT_OWNED, -1, 1, P_NOT_OWNED, START_REQ, 1, 0, "start_request_ver2", 0},
        {"start in maintenance elsewhere", P_NOT_OWNED, -1, 1, P_NOT_OWNED, START_REQ, 2, 0, nullptr, 0},
        {"start from relocate_wait", P_RELOCATE_WAIT, -1, 0, P_NOT_OWNED, START_REQ, 2, 0, "start_request_ver2", 0},
        {"start on the start_wait owner", P_START_WAIT, 2, 0, P_NOT_OWNED, START_REQ, 2, 0, "start_request_ver2", 0},
        {"start on another node than start_wait's", P_START_WAIT, 2, 0, P_NOT_OWNED, START_REQ, 3, 0, nullptr, 0},
        {"start while running", P_RUNNING, 1, 0, P_RUNNING, START_REQ, 2, 0, nullptr, 0},
        {"halt running, not in maintenance", P_RUNNING, 1, 0, P_RUNNING, HALT_REQ, 1, 0, nullptr, 0},
        {"halt running in maintenance", P_RUNNING, 1, 1, P_RUNNING, HALT_REQ, 1, 0, "halt_request_ver2", 0},
        {"halt after halt_wait", P_HALT_WAIT, 1, 0, P_HALT_WAIT, HALT_REQ, 1, 0, "halt_request_ver2", 0},
        {"halt_wait on the owner", P_RUNNING, 1, 0, P_RUNNING, HALT_WAIT_REQ, 1, 0, "halt_wait_request_ver2", 0},
        {"halt_wait of halt_aborted", P_ABORT, 1, 0, P_ABORT, HALT_WAIT_REQ, 1, 0, "halt_wait_request_ver2", 0},
        {"halt_wait elsewhere", P_RUNNING, 1, 0, P_RUNNING, HALT_WAIT_REQ, 2, 0, nullptr, 0},
        {"fail_wait on the owner", P_RUNNING, 1, 0, P_RUNNING, FAIL_WAIT_REQ, 1, 0, "fail_wait_request_ver2", 0},
        {"fail_wait while reconfiguring", P_RECONFIGURING, 1, 0, P_RECONFIGURING, FAIL_WAIT_REQ, 1, 0,
         "set_node_flag_request_ver2", P_SET_P_NODE_RESTART},
        {"fail_wait while waiting to reconfigure", P_RECONFIGURE_WAIT, 1, 0, P_RECONFIGURE_WAIT, FAIL_WAIT_REQ, 1, 0,
         "set_node_flag_request_ver2", P_SET_P_NODE_RESTART},
        {"fail after fail_wait", P_FAIL_WAIT, 1, 0, P_FAIL_WAIT, FAIL_REQ, 1, 0, "fail_request_ver2", 0},
        {"fail elsewhere", P_RUNNING, 1, 0, P_RUNNING, FAIL_REQ, 2, 0, nullptr, 0},
        {"set relocate_wait down", P_RELOCATE_WAIT, -1, 0, P_NOT_OWNED, SET_STATE_REQ, 0, P_NOT_OWNED,
         "set_package_state_request_ver2", 0},
        {"set start_wait on a running package", P_RUNNING, 1, 0, P_RUNNING, SET_STATE_REQ, 2, P_START_WAIT, nullptr,
         0},
        {"reconfigure on the owner", P_RECONFIGURE_WAIT, 1, 0, P_RECONFIGURE_WAIT, RECONFIGURE_REQ, 1, 0,
         "reconfig_request_ver2", 0},
        {"abort is sent as a halt", P_ABORT, 1, 0, P_ABORT, ABORT_REQ, 1, 0, "halt_request_ver2", 0},
        {"node flags always", P_RUNNING, 1, 0, P_RUNNING, NODE_FLAG_REQ, 3, 0, "set_node_flag_request_ver2", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        parts.calls.clear();
        pm_set_global_state(a, r.state, r.owner);
        for (uint32_t n = 1; n <= 3; n++)
            pm_set_node_state(a, n, n == 1 ? r.node_state : uint32_t(P_NOT_OWNED),
                     P_NODE_ENABLED | (n == r.maint_node ? P_NODE_MAINTENANCE : 0));
        hmtest::LogCapture log;
        request(a, {r.node}, r.type, 0, 0, r.target);
        if (r.sent != nullptr) {
            ASSERT_EQ(1u, parts.calls.size());
            EXPECT_EQ(r.sent, parts.calls[0].name);
            if (r.type != NODE_FLAG_REQ && r.type != FAIL_WAIT_REQ) {
                EXPECT_EQ(std::vector<uint32_t>{r.node}, parts.calls[0].nodes);
            }
            EXPECT_EQ(r.sub_op, parts.calls[0].sub_op);
        } else {
            EXPECT_TRUE(parts.calls.empty());
            std::string line = std::string("Dropping request ") + pkg_p_request_type_string(uint32_t(r.type)) +
                               " for package pkgA. For node " + std::to_string(r.node) +
                               ". Failover pkg is in state " + pkg_p_state_string(r.state) + ".\n";
            EXPECT_EQ(1, log.count(line)) << line;
        }
        EXPECT_EQ(0, cl_event_queue_size(a->p_coord_pending_reqs));
    }
}

TEST_F(PmValidate, ADroppedHaltEndsItsCommandWithZero)
{
    pm_set_global_state(a, P_RUNNING, 1);
    pm_set_node_state(a, 1, P_RUNNING);
    uint32_t cmd = running_command(a, PM_CMD_HALT, 0);
    ASSERT_EQ("cmd_halt_begin", parts.calls.back().name);
    request(a, {1}, HALT_REQ, 0, cmd);
    auto ends = parts.of("cmd_halt_end");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(0u, ends[0].status);
    EXPECT_EQ(std::vector<uint32_t>{1}, ends[0].nodes);
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(0u, hmtest::pm_answer(rec.calls.replies[0]).status);
    EXPECT_TRUE(parts.of("halt_request_ver2").empty());

    // A sender's failure ends the command with its result.
    cmd = running_command(a, PM_CMD_NODE_ENABLE, 1);
    pm_set_global_state(a, P_HALT_WAIT, 1);
    pm_set_node_state(a, 1, P_HALT_WAIT);
    parts.request_rc = ETXTBSY;
    request(a, {1}, HALT_REQ, 0, cmd);
    parts.request_rc = 0;
    ASSERT_EQ(1u, parts.of("cmd_n_enabled_end").size());
    EXPECT_EQ(uint32_t(ETXTBSY), parts.of("cmd_n_enabled_end")[0].status);
}

TEST_F(PmValidate, MultiNodeRequestsKeepTheNodesTheyFit)
{
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 2, P_RUNNING);
    uint32_t cmd = running_command(b, PM_CMD_NODE_ENABLE, 3);
    hmtest::LogCapture log;
    request(b, {1, 2}, START_REQ, 0, cmd);
    auto starts = parts.of("start_request_ver2");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(std::vector<uint32_t>{1}, starts[0].nodes);
    EXPECT_EQ(1, log.count("Dropping request START_REQ for package pkgB. Node 2 is in state RUNNING.\n"));
    auto ends = parts.of("cmd_n_enabled_end");
    ASSERT_EQ(1u, ends.size()) << "the command ends at the dropped node";
    EXPECT_EQ(0u, ends[0].status);

    // Nothing left: nothing sent.
    parts.calls.clear();
    pm_set_node_state(b, 3, P_RUNNING);
    request(b, {2, 3}, START_REQ);
    request(b, {1}, HALT_REQ);
    EXPECT_TRUE(parts.of("start_request_ver2").empty());
    EXPECT_TRUE(parts.of("halt_request_ver2").empty());
    // Halt and fail keep their states' nodes.
    pm_set_node_state(b, 3, P_FAIL_WAIT);
    request(b, {1, 2, 3}, FAIL_REQ);
    ASSERT_EQ(1u, parts.of("fail_request_ver2").size());
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), parts.of("fail_request_ver2")[0].nodes);
}

TEST_F(PmValidate, QueuedRequestsWaitForTheOutstandingOneAndForAnOnlineChange)
{
    // A start puts the package into P_COORD_STARTING, as its sender does.
    parts.on_call = [this](const hmtest::PmPartCall &call) {
        if (call.name == "start_request_ver2")
            a->p_coord_state = P_COORD_STARTING;
    };
    pm_set_global_state(a, P_NOT_OWNED, -1);
    hmtest::LogCapture log;
    request(a, {2}, START_REQ);
    EXPECT_EQ(1u, node(a, 2)->start_pending) << "a sent start marks its node";
    EXPECT_EQ(0u, node(a, 1)->start_pending);
    request(a, {3}, NODE_FLAG_REQ, P_CLEAR_P_NODE_HALTED);
    request(a, {1}, NODE_ENABLED_REQ, P_DISABLED);
    EXPECT_EQ(1u, parts.calls.size());
    EXPECT_EQ(2, cl_event_queue_size(a->p_coord_pending_reqs));
    EXPECT_EQ(2, log.count("coord req not sent yet.\n"));
    // The reply handler sets P_COORD_NONE and releases the queue in order.
    a->p_coord_state = P_COORD_NONE;
    pm_send_next_coord_req(a);
    ASSERT_EQ(3u, parts.calls.size());
    EXPECT_EQ("set_node_flag_request_ver2", parts.calls[1].name);
    EXPECT_EQ("node_enabled_request_ver2", parts.calls[2].name);
    // Under an online change of the package nothing is sent or dropped.
    a->p_config_state = P_CONFIG_BUSY;
    request(a, {1}, NODE_ENABLED_REQ, P_ENABLED);
    EXPECT_EQ(1, log.count("Online config in progress, coord req not sent yet.\n"));
    EXPECT_EQ(1, cl_event_queue_size(a->p_coord_pending_reqs));
    a->p_config_state = P_CONFIG_NONE;
    pm_send_next_coord_req(a);
    EXPECT_EQ(4u, parts.calls.size());
    parts.on_call = nullptr;
}

TEST_F(PmValidate, PlacementCancelsQueuedStartsOfPackagesNotInMaintenance)
{
    a->p_coord_state = P_COORD_HALTING;
    b->p_coord_state = P_COORD_HALTING;
    pm_set_node_state(b, 3, P_NOT_OWNED, P_NODE_ENABLED | P_NODE_MAINTENANCE);
    request(a, {1}, START_REQ);
    request(a, {1}, NODE_FLAG_REQ, P_SET_P_NODE_HALTED);
    request(b, {3}, START_REQ);
    pm_cancel_queued_start_requests();
    ASSERT_EQ(1, cl_event_queue_size(a->p_coord_pending_reqs));
    EXPECT_EQ(NODE_FLAG_REQ, static_cast<coord_req *>(cl_get_event(cl_first_event(a->p_coord_pending_reqs)))->type);
    EXPECT_EQ(1, cl_event_queue_size(b->p_coord_pending_reqs)) << "kept in maintenance";
    pm_flush_coord_request_queue();
    EXPECT_EQ(0, cl_event_queue_size(b->p_coord_pending_reqs));
    EXPECT_TRUE(parts.calls.empty());
}

TEST_F(PmValidate, TheHaltedFlagIsSetOnlyWhenTheHaltCommandTookEveryNodeDown)
{
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 1, P_RUNNING);
    pm_set_node_state(b, 2, P_RUNNING);
    uint32_t cmd = running_command(b, PM_CMD_HALT, 1);
    ASSERT_EQ("cmd_halt_begin", parts.calls.back().name);
    pm_set_global_state(b, P_HALTING, 0);
    pm_set_node_state(b, 1, P_HALTING);
    // Packages start with the flag set (no start yet).
    EXPECT_TRUE(pm_w(b->p_coord_info[PC_RUNTIME_FLAGS]) & P_HALTED);
    pm_set_w(b->p_coord_info[PC_RUNTIME_FLAGS], 0);
    uint32_t one = 1;
    hmtest::LogCapture log;
    EXPECT_EQ(0, pm_set_halted_req_OK(b, &one, 1, cmd));
    EXPECT_EQ(1, log.count("pkgB: pkg non-request node 2 not running or starting\n"));
    pm_set_node_state(b, 2, P_NOT_OWNED);
    EXPECT_EQ(1, pm_set_halted_req_OK(b, &one, 1, cmd));
    EXPECT_EQ(0, pm_set_halted_req_OK(b, &one, 1, 0));
    EXPECT_EQ(0, pm_set_halted_req_OK(b, &one, 1, cmd + 1000));
    pm_set_w(b->p_coord_info[PC_RUNTIME_FLAGS], P_HALTED);
    EXPECT_EQ(0, pm_set_halted_req_OK(b, &one, 1, cmd)) << "already set";
    // Clearing: the flag set and a node coming up.
    EXPECT_EQ(0, pm_clear_halted_req_OK(b));
    pm_set_node_state(b, 3, P_STARTING);
    EXPECT_EQ(1, pm_clear_halted_req_OK(b));
    // The runtime-flag request follows the same rules.
    request(b, {}, RUNTIME_FLAG_REQ, P_CLEAR_P_HALTED);
    EXPECT_EQ(1u, parts.of("runtime_flag_request_ver2").size());
    request(b, {1}, RUNTIME_FLAG_REQ, P_SET_P_HALTED, cmd);
    EXPECT_EQ(1u, parts.of("runtime_flag_request_ver2").size());
    EXPECT_EQ(1, log.count("Dropping request RUNTIME_FLAG_REQ for package pkgB. Node 1 is in state HALTING.\n"));
}

TEST_F(PmValidate, AnInterconnectFailureFailsTheNodeOrClearsItsMark)
{
    pm_set_node_state(b, 1, P_RUNNING);
    pm_set_node_state(b, 2, P_RUNNING);
    node(b, 2)->interconnect_failed = 1;
    request(b, {2}, INTERCONNECT_FAILED_REQ);
    ASSERT_EQ(1u, parts.of("fail_wait_request_ver2").size()) << "a successor-halt time-out is configured";
    EXPECT_EQ(std::vector<uint32_t>{2}, parts.of("fail_wait_request_ver2")[0].nodes);
    EXPECT_EQ(0, node(b, 2)->interconnect_failed);
    b->succ_halt_timeout = 0;
    request(b, {1}, INTERCONNECT_FAILED_REQ);
    ASSERT_EQ(1u, parts.of("fail_request_ver2").size());
    // The only node running keeps the package; its mark is cleared.
    pm_set_node_state(b, 2, P_NOT_OWNED);
    request(b, {1}, INTERCONNECT_FAILED_REQ);
    auto flags = parts.of("set_node_flag_request_ver2");
    ASSERT_EQ(1u, flags.size());
    EXPECT_EQ(P_CLEAR_P_NODE_INTERCONNECT, flags[0].sub_op);
}

TEST_F(PmValidate, HaltReasonsHaveTheirLinesAndConversions)
{
    struct Row {
        int32_t reason, halter;
        const char *line;
    };
    const Row rows[] = {
        {1, 0, "No halt reason specified for package pkgA. \n"},
        {2, 0, "Failing package pkgA on node node2 due to service failure.\n"},
        {3, 0, "Failing package pkgA on node node2 due to OSTREL resource failure.\n"},
        {4, 0, "Failing package pkgA on node node2 due to subnet failure.\n"},
        {5, 0, "Failing package pkgA on node node2 due to a interconnect subnet failure.\n"},
        {6, 9, "Failing package pkgA on node node2 due to a dependency with package pkgC.\n"},
        {6, 0, "Failing package pkgA on node node2 due to a dependency.\n"},
        {7, 9, "Failing package pkgA on node node2 due to package dependency failure(pkgC).\n"},
        {7, 0, "Failing package pkgA on node node2 due to package dependency failure.\n"},
        {8, 0, "Failing package pkgA on node node2 to restart on a higher priority node.\n"},
        {9, 0, "Halting package pkgA on node node2 as requested by user.\n"},
        {10, 0, "Failing package pkgA on node node2. Package weight exceeds the currently available capacity\n"},
        {11, 0, "Failing package pkgA on node node2 as failure occured during package's reconfiguration.\n"},
        {12, 0, "Failing package pkgA on node node2 due to generic resource failure.\n"},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture log;
        pm_log_halt_reason(a, 2, r.reason, r.halter);
        EXPECT_EQ(1, log.count(r.line)) << r.line;
    }
    // Every listed node's own reason.
    node(a, 1)->node_halt_reason = 9;
    node(a, 3)->node_halt_reason = 4;
    hmtest::LogCapture log;
    uint32_t ids[] = {1, 3};
    pm_log_halt_reason_all(a, ids, 2);
    EXPECT_EQ(1, log.count("Halting package pkgA on node node1 as requested by user.\n"));
    EXPECT_EQ(1, log.count("Failing package pkgA on node node3 due to subnet failure.\n"));

    const std::pair<int32_t, int32_t> owner[] = {{5, 2}, {6, 4}, {7, 1}, {8, 3}, {11, 5}, {12, 11}, {15, 12}, {0, 1}};
    for (const auto &[in, out] : owner)
        EXPECT_EQ(out, pm_convert_owner_halt_reason(in)) << in;
    const std::pair<int32_t, int32_t> engine[] = {{0, 1}, {1, 8}, {2, 1}, {3, 7}, {4, 6}, {5, 10}};
    for (const auto &[in, out] : engine)
        EXPECT_EQ(out, pm_convert_pe_halt_reason(in)) << in;
}

TEST_F(PmValidate, TheSuccessorTimerExpiryNotifiesTheCoordinator)
{
    a->succ_halt_timer_set = 1;
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    t->name = hm_strdup("pkg succ halt timeout");
    t->index = 7;
    pm_event_handler(cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
        auto *e = static_cast<cl_timer2_event *>(p);
        hm_free(e->name);
        hm_free(e);
    }));
    EXPECT_EQ(1u, a->succ_timer_expired);
    EXPECT_EQ(0u, a->succ_halt_timer_set);
    auto notes = parts.of("pm_setup_notify_request");
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ(7u, notes[0].package);
    EXPECT_EQ(uint32_t(P_NOTIFY_SUCC_TIMER_EXP), notes[0].op);
    EXPECT_EQ(0u, notes[0].status) << "reason 0";
}

TEST_F(PmValidate, TheOwnerEvaluationChecksInItsOrder)
{
    auto checks = [this] {
        std::vector<std::string> names;
        for (const auto &c : parts.calls)
            names.push_back(c.name);
        parts.calls.clear();
        return names;
    };
    const std::vector<std::string> all = {"pm_check_subnet_status", "pm_check_subnet6_status",
                                          "pm_genres_check_package"};
    EXPECT_EQ(1, pm_owner_eval(a));
    ASSERT_EQ(3u, parts.calls.size());
    EXPECT_EQ(1, parts.calls[2].sub_op) << "resources of the start skipped";
    EXPECT_EQ(all, checks());
    // In maintenance without override: nothing is checked.
    a->p_local_flags |= P_NODE_MAINTENANCE;
    EXPECT_EQ(1, pm_owner_eval2(a, 1, 0));
    EXPECT_TRUE(checks().empty());
    EXPECT_EQ(1, pm_owner_eval2(a, 0, 1));
    ASSERT_EQ(3u, parts.calls.size());
    EXPECT_EQ(0, parts.calls[2].sub_op) << "every resource checked";
    EXPECT_EQ(3, parts.calls[2].state) << "severity ERROR";
    EXPECT_EQ(all, checks());
    // Switching disabled on this node, or not a node of the package.
    a->p_local_flags &= ~(P_NODE_ENABLED | P_NODE_MAINTENANCE);
    hmtest::LogCapture log;
    EXPECT_EQ(0, pm_owner_eval(a));
    EXPECT_EQ(1, log.count("Package pkgA cannot run on this node because switching has been disabled for this node\n"));
    EXPECT_EQ(1, pm_owner_eval2(a, 0, 0));
    checks();
    pm_package *elsewhere = hmtest::pm_test_package(11, "pkgE", P_FAILOVER_TYPE, {{2, 1}, {3, 2}});
    EXPECT_EQ(0, pm_owner_eval(elsewhere));
    EXPECT_TRUE(checks().empty());
    // A failing check decides.
    parts.table.pm_check_subnet6_status = [](pm_package *) { return 0; };
    parts.install();
    EXPECT_EQ(0, pm_owner_eval2(a, 0, 0));
}

} // namespace
