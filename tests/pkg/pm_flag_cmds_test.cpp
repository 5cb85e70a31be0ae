// Package switching, node switching, maintenance and the reconfiguration-
// failed clear on the coordinator: the checks of each begin in their order
// (answered at once, nothing queued) against the one request a passing
// command queues, and the ends driven by the replies of the real requests.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_flag_cmds.h"
#include "pkg/pm_reform.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::PmAnswer;
using hmtest::pm_cmd_bytes;
using hmtest::pm_set_global_state;
using hmtest::pm_set_node_state;
using hmtest::pm_yo_cmd_bytes;

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};
const uint32_t on_node = P_NODE_ENABLED;
const uint32_t maint = P_NODE_ENABLED | P_NODE_MAINTENANCE;

// A yo switching or clearing request naming these packages, as the client
// library writes it.
std::string yo_request(const std::vector<uint32_t> &ids)
{
    yo *m = yo_map_create();
    yo_set_int(m, "cmd_error", -66);
    yo *list = yo_map_set(m, "packages", yo_list_create());
    for (uint32_t id : ids) {
        yo *e = yo_map_create();
        yo_set_ubit32(e, "package_id", id);
        yo_set_int(e, "pkg_error", -77);
        yo_set_int(e, "pkg_status", -55);
        yo_list_append(list, e);
    }
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string s(t);
    hm_free(t);
    yo_delete(&m);
    return s;
}

int deps_in_maintenance(pm_package *, std::string *names)
{
    *names = "pkgD";
    return 1;
}

// The commands of this file run for real; the requests are recorded unless
// a test installs the real one.
struct PmFlagCmds : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override { start({}); }
    // A new database with these packages (default: pkgA failover, pkgB
    // multi-node, pkgC failover on nodes 1-3), this node the coordinator,
    // every node an active member and eligible, the live model built.
    void start(std::vector<hmtest::PmPkgSpec> pkgs, const hmtest::PmClusterSpec &cluster = {})
    {
        if (pkgs.empty())
            pkgs = {{"pkgA", 7, P_FAILOVER_TYPE, three, ""},
                    {"pkgB", 8, P_MULTI_NODE, three, ""},
                    {"pkgC", 9, P_FAILOVER_TYPE, three, ""}};
        pm_destroy_pe_handle();
        db.reset();
        db = std::make_unique<hmtest::PmDb>(pkgs, std::map<std::string, std::string>{}, cluster);
        ASSERT_TRUE(db->ok);
        ASSERT_EQ(0, pm_init(0, 300));
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        for (pm_package *p : cf_each<pm_package>(p_packages))
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        c = pm_find_pkg(9);
        parts.table.cmd_s_enabled_begin = pm_cmd_s_enabled_begin;
        parts.table.cmd_s_enabled_end = pm_cmd_s_enabled_end;
        parts.table.cmd_n_enabled_begin = pm_cmd_n_enabled_begin;
        parts.table.cmd_n_enabled_end = pm_cmd_n_enabled_end;
        parts.table.cmd_on_maintenance_begin = pm_cmd_on_maintenance_begin;
        parts.table.cmd_on_maintenance_end = pm_cmd_on_maintenance_end;
        parts.table.cmd_online_reconfig_failed_clear_begin = pm_cmd_online_reconfig_failed_clear_begin;
        parts.table.cmd_online_reconfig_failed_clear_end = pm_cmd_online_reconfig_failed_clear_end;
        parts.install();
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
    }
    void TearDown() override
    {
        pm_destroy_pe_handle();
        active_coordinator = 0;
    }
    void send(const std::vector<uint8_t> &bytes, uint32_t from = 2)
    {
        pm_event_handler(hmtest::pm_msg_event(from, false, bytes));
    }
    std::vector<PmAnswer> answers()
    {
        std::vector<PmAnswer> out;
        for (const auto &r : rec.calls.replies)
            out.push_back(hmtest::pm_answer(r));
        return out;
    }
    // The commands' own requests recorded, as "name nodes sub_op" (not
    // those of the placement pass that follows a switching command).
    std::vector<std::string> reqs()
    {
        static const std::set<std::string> own = {"switch_enabled_request_ver2", "node_enabled_request_ver2",
                                                  "maintenance_switch_request_ver2",
                                                  "reconfig_failed_clear_request_ver2"};
        std::vector<std::string> out;
        for (const auto &c : parts.calls) {
            if (own.count(c.name) == 0)
                continue;
            std::string s = c.name;
            for (uint32_t n : c.nodes)
                s += " " + std::to_string(n);
            out.push_back(s + " sub_op " + std::to_string(c.sub_op));
        }
        return out;
    }
    uint32_t running_cmd_id(pm_package *p)
    {
        cl_event *ev = cl_first_event(p->p_coord_running_cmds);
        return ev != nullptr ? pm_cmd_of(ev)->cmd_id : 0;
    }
    void clear_queues()
    {
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            cmd_flush_coord_cmds_queue(p, ETXTBSY);
            pm_destroy_coord_pending_reqs(p);
            p->p_coord_state = P_COORD_NONE;
        }
        rec.calls = hmtest::PmCalls{};
        parts.calls.clear();
    }
    void set_flags(pm_package *p, uint32_t global)
    {
        pm_set_w(p->p_coord_info[PC_GLOBAL_FLAGS], (pm_global_flags(p) & ~P_SWITCHING_ENABLED) | global);
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    std::unique_ptr<hmtest::PmDb> db;
    pm_package *a = nullptr, *b = nullptr, *c = nullptr;
};

// One begin: the setup, the command, then either the request it queued or
// its answer (status, second word) and line.
struct Row {
    const char *what;
    std::function<void()> setup;
    std::vector<uint8_t> command;
    std::vector<std::string> queued; // empty: answered at once
    uint32_t status;
    uint32_t detail;
    const char *line;
};

void run_rows(PmFlagCmds &t, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        t.clear_queues();
        t.parts.table.pm_check_pkg_dependencies_in_maintenance = nullptr;
        t.parts.install();
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            pm_set_global_state(p, P_NOT_OWNED, -1);
            for (uint32_t n = 1; n <= 3; n++)
                if (pm_find_node(p, n) != nullptr)
                    pm_set_node_state(p, n, P_NOT_OWNED, on_node);
            pm_set_w(p->p_coord_info[PC_RECONFIG_FAILED], 0);
            t.set_flags(p, 0);
            if (p->env_yo != nullptr)
                yo_delete(&p->env_yo);
            while (auto *d = static_cast<pm_dependency *>(cl_list_dequeue(&p->dependencies))) {
                hm_free(d->name);
                hm_free(d);
            }
        }
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        r.setup();
        hmtest::LogCapture log;
        t.send(r.command);
        EXPECT_EQ(r.queued, t.reqs());
        if (r.queued.empty()) {
            ASSERT_EQ(1u, t.rec.calls.replies.size());
            EXPECT_EQ(r.status, t.answers()[0].status);
            EXPECT_EQ(r.detail, t.answers()[0].detail);
        } else {
            EXPECT_TRUE(t.rec.calls.replies.empty()) << "the command runs until its request is answered";
        }
        if (r.line != nullptr) {
            EXPECT_EQ(1, log.count(r.line)) << r.line;
        }
    }
    t.clear_queues();
}

TEST_F(PmFlagCmds, SwitchingBeginChecksInOrder)
{
    auto sw = [](uint32_t sub_op) { return pm_cmd_bytes(PM_CMD_SWITCH_ENABLE, 7, 0, "", sub_op); };
    run_rows(*this, {
        {"enable a disabled package: the request", [] {}, sw(P_ENABLED),
         {"switch_enabled_request_ver2 sub_op 1"}, 0, 0, "Request from node node2 to enable switching for package pkgA.\n"},
        {"enable twice: 17", [&] { set_flags(a, P_SWITCHING_ENABLED); }, sw(P_ENABLED), {}, EEXIST, EEXIST,
         "Request to set switch enabled for package pkgA failed with already set to desired value.\n"},
        {"disable twice: 17 with the same line", [] {}, sw(P_DISABLED), {}, EEXIST, EEXIST,
         "Request to set switch enabled for package pkgA failed with already set to desired value.\n"},
        {"enable after a failed online change: 5, second word 18",
         [&] { pm_set_w(a->p_coord_info[PC_RECONFIG_FAILED], 1); }, sw(P_ENABLED), {}, EIO, 18,
         "Request to set switch enabled for package pkgA failed since an earlier online reconfiguration on the "
         "package pkgA has failed.\n"},
        {"a dependency in maintenance: 22",
         [&] {
             parts.table.pm_check_pkg_dependencies_in_maintenance = deps_in_maintenance;
             parts.install();
         },
         sw(P_ENABLED), {}, EINVAL, EINVAL, "package pkgA dependencies:pkgD are in maintenance \n"},
        {"invalid sub-op: 22", [] {}, sw(3), {}, EINVAL, EINVAL, "cmd_s_enabled_begin: invalid sub_op.\n"},
    });
}

TEST_F(PmFlagCmds, NodeSwitchingBeginChecksInOrder)
{
    start({{"pkgA", 7, P_FAILOVER_TYPE, {{1, 1}, {2, 2}}, ""}});
    auto ne = [](uint32_t node, uint32_t sub_op) { return pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, node, "", sub_op); };
    run_rows(*this, {
        {"disable node 2: the request for node 2", [] {}, ne(2, P_DISABLED),
         {"node_enabled_request_ver2 2 sub_op 2"}, 0, 0,
         "Request from node node2 to disable switching for package pkgA on node node2.\n"},
        {"a node outside the configuration: 38", [] {}, ne(9, P_DISABLED), {}, ENOSYS, 0,
         "Node id 9 is not found in configuration to complete node enabled command on package pkgA.\n"},
        {"invalid sub-op: 22", [] {}, ne(2, 0), {}, EINVAL, 0, "cmd_n_enabled_begin: invalid sub_op.\n"},
        {"a node outside the package: 2 and two lines", [] {}, ne(3, P_ENABLED), {}, ENOENT, 0,
         "Unable to enable package pkgA on an unconfigured node.\n "},
        {"enable an enabled node: 17", [] {}, ne(2, P_ENABLED), {}, EEXIST, 0,
         "Request to set node enabled for package pkgA on node node2 failed with already set to desired value.\n"},
        {"the node is not an active member: 6", [] { hmtest::pm_set_members({{1, 1}, {2, 0}}); }, ne(2, P_DISABLED),
         {}, ENXIO, 0, "Unable to disable package pkgA on node node2. That node is not an active cluster member.\n"},
        {"members cannot be read for a node without state: 22",
         [&] {
             hmtest::pm_set_members({{1, 1}});
             pm_set_node_state(a, 2, P_NO_STATUS, on_node);
         },
         ne(2, P_DISABLED), {}, EINVAL, 0,
         "Unable to disable package pkgA on node node2. Node node2 is not a member of the cluster.\n"},
    });
    // The first refusal's companion line names the sender and the node.
    hmtest::LogCapture log;
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_ENABLED));
    EXPECT_EQ(1, log.count("Request from node node2 to enable switching for package pkgA on a node where the package "
                           "isn't configured (node3)\n"));
    clear_queues();
}

TEST_F(PmFlagCmds, MaintenanceBeginChecksInOrder)
{
    auto mt = [](uint32_t pkg, uint32_t node, uint32_t sub_op) {
        return pm_cmd_bytes(PM_CMD_MAINTENANCE, pkg, node, "", sub_op);
    };
    auto running_on = [&](pm_package *p, uint32_t node) {
        pm_set_global_state(p, P_RUNNING, int32_t(node));
        pm_set_node_state(p, node, P_RUNNING, on_node);
    };
    auto module_env = [&] {
        pm_set_node_state(a, 2, P_RUNNING, maint);
        yo *env = yo_map_create();
        yo_set_string(env, "HM_MODULE_SCRIPT", "hx/pkg/filesystem");
        a->env_yo = env;
    };
    run_rows(*this, {
        {"on where it runs: the request for that node", [&] { running_on(a, 2); }, mt(7, 2, P_ON),
         {"maintenance_switch_request_ver2 2 sub_op 1"}, 0, 0,
         "Request from node node2 to turn on maintenance for package pkgA. \n"},
        {"off: from the node that holds the flag", [&] { pm_set_node_state(a, 3, P_NOT_OWNED, maint); },
         mt(7, 0, P_OFF), {"maintenance_switch_request_ver2 3 sub_op 2"}, 0, 0, nullptr},
        {"on without a node: 22", [] {}, mt(7, 0, P_ON), {}, EINVAL, 0,
         "Unable to place package pkgA into maintenance mode. A node name is required\n"},
        {"invalid sub-op: 22", [] {}, mt(7, 2, 3), {}, EINVAL, 0, "cmd_on_maintenance_begin: invalid sub_op.\n"},
        {"a multi-node package: 22", [] {}, mt(8, 2, P_ON), {}, EINVAL, 0,
         "Unable to turn on maintenance for package pkgB. Only a failover package can be placed in maintenance "
         "mode.\n"},
        {"switching enabled: 22", [&] { set_flags(a, P_SWITCHING_ENABLED); }, mt(7, 2, P_ON), {}, EINVAL, 0,
         "Request to set maintenance for package pkgA failed. The package is not disabled.\n"},
        {"off after a start up to a module: 16", module_env, mt(7, 0, P_OFF), {}, EBUSY, 0,
         "Since the package pkgA was started up to and/or excluding a specific module, please make sure that the "
         "package is halted before it is placed out of maintenance mode.\n"},
        {"detached: 22", [&] { pm_set_global_state(a, P_DETACHED, 2); }, mt(7, 2, P_ON), {}, EINVAL, 0,
         "Request to set maintenance for package pkgA failed. The package is detached.\n"},
        {"the last online change failed: 22", [&] { pm_set_w(a->p_coord_info[PC_RECONFIG_FAILED], 1); },
         mt(7, 2, P_ON), {}, EINVAL, 0,
         "Request to set maintenance for package pkgA failed since an earlier online reconfiguration on the package "
         "pkgA had failed.\n"},
        {"a successor still running: 22",
         [&] {
             pm_add_dependency(c, 1, "a_dep", 1, 7, 1);
             running_on(c, 3);
         },
         mt(7, 2, P_ON), {}, EINVAL, 0,
         "Request to set maintenance for package pkgA failed Immediate successor pkgC is not down & disabled\n"},
        {"already in maintenance: 17", [&] { pm_set_node_state(a, 2, P_NOT_OWNED, maint); }, mt(7, 2, P_ON), {},
         EEXIST, 0, "Request to set maintenance for package pkgA failed. It is already in maintenance mode.\n"},
        {"a node the package is not configured on: 38", [] {}, mt(7, 9, P_ON), {}, ENOSYS, 0,
         "Unable to place package pkgA into maintenance mode on node 9. The node is no longer in configuration.\n"},
        {"the node is not an active member: 6", [] { hmtest::pm_set_members({{1, 1}, {2, 0}, {3, 1}}); },
         mt(7, 2, P_ON), {}, ENXIO, 0,
         "Unable to place package pkgA into maintenance on node node2. Node is not an active cluster member.\n"},
        {"halt_aborted there: 5, second word 20", [&] { pm_set_node_state(a, 2, P_ABORT, on_node); }, mt(7, 2, P_ON),
         {}, EIO, 20,
         "Request to set maintenance for package pkgA failed since the package is in halt_aborted state.\n"},
        {"running on another node: 11", [&] { running_on(a, 3); }, mt(7, 2, P_ON), {}, EAGAIN, 0,
         "Unable to place package pkgA into maintenance on node node2. Package is running on another node\n"},
    });
    // A system multi-node package is refused as a multi-node one is.
    start({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgS", 11, P_SYSTEM_MULTI_NODE, three, ""}});
    run_rows(*this, {
        {"a system multi-node package: 22", [] {}, mt(11, 2, P_ON), {}, EINVAL, 0,
         "Unable to turn on maintenance for package pkgS. Only a failover package can be placed in maintenance "
         "mode.\n"},
    });
}

TEST_F(PmFlagCmds, MaintenanceWeighsTheNodeAndThePackagesItWouldMove)
{
    // node1 holds 10: pkgM (12) cannot be kept there; pkgS (8) can, but then
    // pkgP (6), running there, has to go.
    hmtest::PmClusterSpec cl;
    cl.capacities = {{1, {{"cpu", "10"}}}};
    const std::vector<std::pair<uint32_t, uint32_t>> one = {{1, 1}};
    start({{"pkgM", 7, P_FAILOVER_TYPE, one, "", {{"cpu", "12"}}},
           {"pkgP", 8, P_FAILOVER_TYPE, one, "", {{"cpu", "6"}}},
           {"pkgS", 9, P_FAILOVER_TYPE, one, "", {{"cpu", "8"}}}},
          cl);
    auto mt = [](uint32_t pkg) { return pm_cmd_bytes(PM_CMD_MAINTENANCE, pkg, 1, "", P_ON); };
    auto p_runs = [&] {
        pm_set_global_state(b, P_RUNNING, 1);
        pm_set_node_state(b, 1, P_RUNNING, on_node);
    };
    run_rows(*this, {
        {"more than the node holds: 39 naming the node", [] {}, mt(7), {}, 39, 0,
         "Unable to set maintenance mode for package pkgM on node node1. Node does not have sufficient capacity.\n"},
        {"a running package would move: 14 listing it", p_runs, mt(9), {}, EFAULT, 0,
         "Unable to turn on maintenance mode for package pkgS on node node1. It will cause the following packages "
         "to go down or move: pkgP on node node1\n"},
        {"nothing running there: the request", [] {}, mt(9), {"maintenance_switch_request_ver2 1 sub_op 1"}, 0, 0,
         nullptr},
    });
}

TEST_F(PmFlagCmds, ThreePackagesAreAnsweredOnceThenPlacedInOnePass)
{
    parts.table.switch_enabled_request_ver2 = pm_switch_enabled_request_ver2;
    parts.install();
    // Placement starts every enabled package on its first node: only after
    // the answer, all three at once.
    std::vector<size_t> answers_at_start;
    parts.on_call = [&](const hmtest::PmPartCall &call) {
        if (call.name == "set_package_state_request_ver2" || call.name == "start_request_ver2")
            answers_at_start.push_back(rec.calls.replies.size());
    };
    set_flags(b, P_SWITCHING_ENABLED); // already enabled: answered 17 in its element
    hmtest::LogCapture log;
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({7, 8, 9}), P_ENABLED));
    const uint32_t cmd = running_cmd_id(a);
    ASSERT_NE(0u, cmd);
    ASSERT_EQ(cmd, running_cmd_id(c));
    EXPECT_EQ(0, cl_event_queue_size(b->p_coord_running_cmds));
    EXPECT_TRUE(rec.calls.replies.empty());
    pm_event_handler(hmtest::pm_reply_event(SWITCH_ENABLED_REQ, 7, 0, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}, cmd));
    EXPECT_TRUE(rec.calls.replies.empty()) << "pkgC's answer is still expected";
    EXPECT_TRUE(answers_at_start.empty());
    EXPECT_EQ(1, log.count("Processed package : pkgA. Yet to receive 1 replies.\n"));
    pm_event_handler(hmtest::pm_reply_event(SWITCH_ENABLED_REQ, 9, 0, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}, cmd));
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(1, log.count("Enabled switching for package pkgA.\n"));
    EXPECT_EQ(1, log.count("Enabled switching for package pkgC.\n"));
    yo *y = yo_unserialize(answers()[0].yo.c_str(), answers()[0].yo.size() + 1);
    ASSERT_NE(nullptr, y);
    for (auto [id, status] : std::vector<std::pair<uint32_t, int>>{{7, 0}, {8, EEXIST}, {9, 0}}) {
        yo *e = yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", id);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(status, yo_get_int(e, "pkg_status")) << id;
        EXPECT_EQ(status, yo_get_int(e, "pkg_error")) << id;
    }
    EXPECT_EQ(0, yo_get_int(y, "reply_expected"));
    yo_delete(&y);
    // All three placed after the answer: pkgB was enabled all along.
    std::set<uint32_t> placed;
    for (const auto &call : parts.calls)
        if (call.name == "set_package_state_request_ver2" || call.name == "start_request_ver2")
            placed.insert(call.package);
    EXPECT_EQ((std::set<uint32_t>{7, 8, 9}), placed);
    EXPECT_EQ(std::vector<size_t>(answers_at_start.size(), 1), answers_at_start);
    parts.on_call = nullptr;
    clear_queues();

    // One pass: without a model each pass says so once.
    pm_destroy_pe_handle();
    set_flags(a, 0), set_flags(c, 0);
    hmtest::LogCapture passes;
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({7, 9}), P_ENABLED));
    const uint32_t cmd2 = running_cmd_id(a);
    for (uint32_t id : {7u, 9u})
        pm_event_handler(
            hmtest::pm_reply_event(SWITCH_ENABLED_REQ, id, 0, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}, cmd2));
    EXPECT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(1, passes.count("No placement model: packages are not placed until it is built again.\n"));
    clear_queues();
}

TEST_F(PmFlagCmds, EndsAnswerZeroOnTheCoordinatorAnd26Otherwise)
{
    parts.table.switch_enabled_request_ver2 = pm_switch_enabled_request_ver2;
    parts.table.node_enabled_request_ver2 = pm_node_enabled_request_ver2;
    parts.table.maintenance_switch_request_ver2 = pm_maintenance_switch_request_ver2;
    parts.table.reconfig_failed_clear_request_ver2 = pm_reconfig_failed_clear_request_ver2;
    parts.install();
    struct Row {
        const char *what;
        std::function<void()> setup;
        std::vector<uint8_t> command;
        uint32_t op;            // the request whose reply ends it
        uint32_t reply_status;  // the node's
        uint32_t transport;     // 0, or a membership change
        bool coordinator_after; // still the active coordinator at the reply
        uint32_t status;
        const char *line;
    };
    auto mt_setup = [&] {
        pm_set_global_state(a, P_RUNNING, 2);
        pm_set_node_state(a, 2, P_RUNNING, on_node);
    };
    const std::vector<Row> rows = {
        {"switching enabled", [] {}, pm_cmd_bytes(PM_CMD_SWITCH_ENABLE, 7, 0, "", P_ENABLED), SWITCH_ENABLED_REQ, 0,
         0, true, 0, "Enabled switching for package pkgA.\n"},
        {"switching, the coordinator gone", [] {}, pm_cmd_bytes(PM_CMD_SWITCH_ENABLE, 7, 0, "", P_ENABLED),
         SWITCH_ENABLED_REQ, 0, 0, false, ETXTBSY,
         "Unable to enable switching for package pkgA now. The cluster is reconfiguring.\n"},
        {"switching, a membership change", [] {}, pm_cmd_bytes(PM_CMD_SWITCH_ENABLE, 7, 0, "", P_ENABLED),
         SWITCH_ENABLED_REQ, 0, ECONNABORTED, true, ETXTBSY,
         "Unable to enable switching for package pkgA now. The cluster is reconfiguring.\n"},
        {"node disabled", [] {}, pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_DISABLED), NODE_ENABLED_REQ, 0, 0, true,
         0, "Disabled package pkgA on node node3.\n"},
        {"node disable, the coordinator gone", [] {}, pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_DISABLED),
         NODE_ENABLED_REQ, 0, 0, false, ETXTBSY,
         "Unable to disable package pkgA on node node3 now. The cluster is reconfiguring.\n"},
        {"maintenance on", mt_setup, pm_cmd_bytes(PM_CMD_MAINTENANCE, 7, 2, "", P_ON), MAINTENANCE_REQ, 0, 0, true, 0,
         "On maintenance for package pkgA.\n"},
        {"maintenance refused by the node: 11", mt_setup, pm_cmd_bytes(PM_CMD_MAINTENANCE, 7, 2, "", P_ON),
         MAINTENANCE_REQ, EAGAIN, 0, true, EAGAIN,
         "Unable to turn on maintenance for package pkgA. Some package component has failed.\n"},
        {"maintenance, a membership change", mt_setup, pm_cmd_bytes(PM_CMD_MAINTENANCE, 7, 2, "", P_ON),
         MAINTENANCE_REQ, 0, ECONNABORTED, true, ETXTBSY,
         "Unable to turn on maintenance for package pkgA now. The cluster is reconfiguring.\n"},
        {"reconfiguration-failed flag cleared", [&] { pm_set_w(a->p_coord_info[PC_RECONFIG_FAILED], 1); },
         pm_yo_cmd_bytes(PM_CMD_RECONFIG_FAILED_CLEAR, yo_request({7}), 0), RECONFIG_FAILED_CLEAR_REQ, 0, 0, true, 0,
         "Cleared online reconfig failed flag for package pkgA.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        clear_queues();
        active_coordinator = 1;
        set_flags(a, 0);
        pm_set_global_state(a, P_NOT_OWNED, -1);
        for (uint32_t n = 1; n <= 3; n++)
            pm_set_node_state(a, n, P_NOT_OWNED, on_node);
        r.setup();
        hmtest::LogCapture log;
        send(r.command);
        const uint32_t cmd = running_cmd_id(a);
        ASSERT_NE(0u, cmd) << "the command waits for its request's reply";
        ASSERT_TRUE(rec.calls.replies.empty());
        if (!r.coordinator_after)
            active_coordinator = 0;
        pm_event_handler(hmtest::pm_reply_event(r.op, 7, 0, {{2, r.transport, hmtest::pm_reply_bytes(r.reply_status, 2)}},
                                                cmd));
        active_coordinator = 1;
        ASSERT_EQ(1u, rec.calls.replies.size());
        PmAnswer ans = answers()[0];
        if (!ans.yo.empty()) {
            yo *y = yo_unserialize(ans.yo.c_str(), ans.yo.size() + 1);
            ASSERT_NE(nullptr, y);
            yo *e = yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", 7);
            EXPECT_EQ(int(r.status), e != nullptr ? yo_get_int(e, "pkg_status") : -1);
            yo_delete(&y);
        } else {
            EXPECT_EQ(r.status, ans.status);
        }
        EXPECT_EQ(1, log.count(r.line)) << r.line;
        EXPECT_EQ(0, cl_event_queue_size(a->p_coord_running_cmds));
    }
    clear_queues();
}

TEST_F(PmFlagCmds, ClearingAFlagThatIsNotSetIsAnswered17WithoutARequest)
{
    hmtest::LogCapture log;
    send(pm_yo_cmd_bytes(PM_CMD_RECONFIG_FAILED_CLEAR, yo_request({7}), 0));
    EXPECT_TRUE(reqs().empty());
    ASSERT_EQ(1u, rec.calls.replies.size());
    yo *y = yo_unserialize(answers()[0].yo.c_str(), answers()[0].yo.size() + 1);
    ASSERT_NE(nullptr, y);
    yo *e = yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", 7);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(EEXIST, yo_get_int(e, "pkg_status"));
    EXPECT_EQ(EEXIST, yo_get_int(e, "pkg_error"));
    yo_delete(&y);
    EXPECT_EQ(1, log.count("Request to clear online modification failed flag for package pkgA failed with already set "
                           "to desired value.\n"));
    EXPECT_EQ(0, cl_event_queue_size(a->p_coord_running_cmds));
}

} // namespace
