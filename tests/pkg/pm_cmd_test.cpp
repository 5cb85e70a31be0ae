// The package coordinator's command queue on a database written by the
// configuration writers: reception of text-form and yo-form commands with
// their refusals, the queue limit, the choice of the next command, the run
// and halt pre-checks, the related-package check, the reset of a restart
// count, completion, the flush, and the answer "not served" while the
// parts that begin and end commands are not built.
//
// Commands arrive with received flags 0, as group messaging delivers them:
// every command is answered all the same.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pe/pe.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::PmAnswer;
using hmtest::pm_cmd_bytes;
using hmtest::pm_yo_cmd_bytes;

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

p_node *node(pm_package *p, uint32_t id) { return pm_find_node(p, id); }
using hmtest::pm_set_global_state;
using hmtest::pm_set_node_state;

struct PmCmd : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        c = pm_find_pkg(9);
        ASSERT_TRUE(a && b && c);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        for (pm_package *p : {a, b, c}) {
            pm_set_w(p->p_coord_info[PC_GLOBAL_FLAGS], pm_global_flags(p) | P_SWITCHING_ENABLED);
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        }
    }
    void TearDown() override { active_coordinator = 0; }
    // A command from node 2 as group messaging delivers it (flags 0).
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
    int pending(pm_package *p) { return cl_event_queue_size(p->p_coord_pending_cmds); }
    int running(pm_package *p) { return cl_event_queue_size(p->p_coord_running_cmds); }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""},
                     {"pkgB", 8, P_MULTI_NODE, three, ""},
                     {"pkgC", 9, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr, *c = nullptr;
};

// A yo request of the client library: "packages" with one element per
// (package id, nodes); nodes empty: no "nodes" list.
std::string yo_request(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> &pkgs)
{
    yo *m = yo_map_create();
    yo_set_int(m, "cmd_error", -66);
    yo *list = yo_map_set(m, "packages", yo_list_create());
    for (const auto &[id, nodes] : pkgs) {
        yo *e = yo_map_create();
        yo_set_ubit32(e, "package_id", id);
        yo_set_int(e, "pkg_error", -77);
        yo_set_int(e, "pkg_status", -55);
        if (!nodes.empty()) {
            yo *nl = yo_map_set(e, "nodes", yo_list_create());
            for (uint32_t n : nodes) {
                yo *nm = yo_map_create();
                yo_set_ubit32(nm, "node_id", n);
                yo_set_string(nm, "node_name", ("node" + std::to_string(n)).c_str());
                yo_set_int(nm, "status", -99);
                yo_list_append(nl, nm);
            }
        }
        yo_list_append(list, e);
    }
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string s(t);
    hm_free(t);
    yo_delete(&m);
    return s;
}

// The element of package id in a reply's yo.
int pkg_error_in(const std::string &text, uint32_t id)
{
    yo *y = yo_unserialize(text.c_str(), text.size() + 1);
    EXPECT_NE(nullptr, y);
    yo *e = y ? yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", id) : nullptr;
    int v = e ? yo_get_int(e, "pkg_error") : -1000;
    if (y)
        yo_delete(&y);
    return v;
}

TEST_F(PmCmd, RefusalsBeforeQueueingAreAnsweredAndNothingIsQueued)
{
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t from;
        std::vector<uint8_t> bytes;
        uint32_t status;
        const char *line;
    };
    auto other_incarnation = [] {
        pkg_incarnation = 5;
        auto b = pm_cmd_bytes(PM_CMD_RUN, 7, 1);
        pkg_incarnation = 0;
        return b;
    };
    const Row rows[] = {
        {"a reformation runs", [] { pm_reform_state = 2; }, 2, pm_cmd_bytes(PM_CMD_RUN, 7, 1), ETXTBSY,
         "Cluster reformation occurred, not processing command request\n"},
        {"not the coordinator", [] { active_coordinator = 0; }, 2, pm_cmd_bytes(PM_CMD_HALT, 7, 1), ETXTBSY,
         "Cluster reformation occurred"},
        {"another incarnation", [] {}, 2, other_incarnation(), ETXTBSY, "Cluster reformation occurred"},
        {"yo form during a reformation", [] { pm_reform_state = 3; }, 2,
         pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({{7, {}}})), 0, "Cluster reformation occurred"},
        {"a sender that is no configured node", [] {}, 9, pm_cmd_bytes(PM_CMD_RUN, 7, 1), ENOSYS,
         "Node id 9 is no longer in configuration to complete the package command.\n"},
        {"an unknown package", [] {}, 2, pm_cmd_bytes(PM_CMD_RUN, 99, 1), ENOENT,
         "Request from node node2 to execute commands on an unconfigured package with id 99 on node id 1.\n"},
        {"clear of the reconfiguration flag in text form", [] {}, 2,
         pm_cmd_bytes(PM_CMD_RECONFIG_FAILED_CLEAR, 7, 0), EINVAL, "it has a yo form only"},
        {"maintenance in yo form", [] {}, 2, pm_yo_cmd_bytes(PM_CMD_MAINTENANCE, yo_request({{7, {}}})), 0,
         "it has no yo form"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rec.calls = hmtest::PmCalls{};
        hmtest::LogCapture log;
        r.setup();
        send(r.bytes, r.from);
        pm_reform_state = PM_NONE;
        active_coordinator = 1;
        ASSERT_EQ(1u, rec.calls.replies.size());
        PmAnswer ans = answers()[0];
        EXPECT_EQ(r.status, ans.status);
        EXPECT_EQ(1, log.count(r.line));
        if (r.status == 0) {
            // The yo form carries its refusal as "cmd_error".
            yo *y = yo_unserialize(ans.yo.c_str(), ans.yo.size() + 1);
            ASSERT_NE(nullptr, y);
            EXPECT_NE(0, yo_get_int(y, "cmd_error"));
            EXPECT_NE(-66, yo_get_int(y, "cmd_error"));
            yo_delete(&y);
        }
        for (pm_package *p : {a, b, c})
            EXPECT_EQ(0, pending(p) + running(p));
        EXPECT_TRUE(parts.calls.empty());
    }
    // After all that, a good command still begins.
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_ENABLED));
    ASSERT_EQ(1u, parts.of("cmd_n_enabled_begin").size());
    EXPECT_EQ(1, running(a));
}

TEST_F(PmCmd, AResetOfARestartCountBeginsBeforeAWaitingStart)
{
    auto *svc = cf_append<bc_p_service>(a->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "svc");
    pm_set_global_state(a, P_RUNNING, 2);
    pm_set_node_state(a, 2, P_RUNNING);
    // A coordinator request is outstanding: the run waits.
    a->p_coord_state = P_COORD_HALTING;
    send(pm_cmd_bytes(PM_CMD_RUN, 7, 3));
    EXPECT_EQ(1, pending(a));
    send(pm_cmd_bytes(PM_CMD_RESET_RC, 7, 2, "svc"));
    auto resets = parts.of("reset_rc_request_ver2");
    ASSERT_EQ(1u, resets.size());
    EXPECT_EQ("svc", resets[0].text);
    EXPECT_EQ(std::vector<uint32_t>{2}, resets[0].nodes) << "the owner";
    EXPECT_EQ(1, pending(a)) << "the run still waits";
    EXPECT_EQ(1, running(a));
    EXPECT_TRUE(rec.calls.replies.empty());
    // Its end answers it; the run still waits for the package.
    pm_end_cmd(a, resets[0].cmd_id, 0, 0, 2);
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(0u, answers()[0].status);
    EXPECT_EQ(1, pending(a));

    // Refusals of the reset itself, each answered at once.
    struct Row {
        std::string service;
        std::function<void()> setup;
        uint32_t status;
    };
    const Row rows[] = {
        {"other", [] {}, ESRCH},
        {"svc", [this] { pm_set_global_state(a, P_HALTING, 2); }, EACCES},
        {"svc", [this] { pm_set_global_state(a, P_RUNNING, -1); }, EACCES},
    };
    for (const Row &r : rows) {
        rec.calls = hmtest::PmCalls{};
        r.setup();
        send(pm_cmd_bytes(PM_CMD_RESET_RC, 7, 2, r.service));
        ASSERT_EQ(1u, rec.calls.replies.size());
        EXPECT_EQ(r.status, answers()[0].status);
    }
    EXPECT_EQ(1u, parts.of("reset_rc_request_ver2").size());
}

TEST_F(PmCmd, YoSwitchingQueuesOneCopyPerKnownPackage)
{
    hmtest::LogCapture log;
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({{7, {}}, {99, {}}, {8, {}}})));
    EXPECT_EQ(1, log.count("Request from node node2 to execute commands on an unconfigured package with id 99.\n"));
    auto begins = parts.of("cmd_s_enabled_begin");
    ASSERT_EQ(2u, begins.size());
    EXPECT_EQ(7u, begins[0].package);
    EXPECT_EQ(8u, begins[1].package);
    ASSERT_EQ(1, running(a));
    ASSERT_EQ(1, running(b));
    yo *shared = pm_cmd_of(cl_first_event(a->p_coord_running_cmds))->yo_req;
    EXPECT_EQ(2, yo_get_int(shared, "reply_expected"));
    EXPECT_EQ(shared, pm_cmd_of(cl_first_event(b->p_coord_running_cmds))->yo_req) << "the copies share the yo";
    EXPECT_TRUE(rec.calls.replies.empty());
    // Each package's end answers into the shared yo; the last one replies.
    pm_end_cmd(a, begins[0].cmd_id, 0, 0, 0);
    EXPECT_TRUE(rec.calls.replies.empty());
    pm_end_cmd(b, begins[1].cmd_id, 0, 0, 0);
    ASSERT_EQ(1u, rec.calls.replies.size());
    PmAnswer ans = answers()[0];
    EXPECT_EQ(0u, ans.status);
    EXPECT_EQ(ENOENT, pkg_error_in(ans.yo, 99));
    EXPECT_EQ(0, pkg_error_in(ans.yo, 7));
    EXPECT_EQ(0, pkg_error_in(ans.yo, 8));
    EXPECT_EQ(0, running(a) + running(b));
}

// Found by fuzz/pkg/pm_cmd_fuzz: a result key the sender filled with a
// list or a map stopped the daemon when the result was written over it.
TEST_F(PmCmd, ResultsReplaceWhatTheSenderPutUnderTheirKeys)
{
    const std::string text = "--- v1\ncmd_error:\n  - x\npackages:\n  - package_id: 99\n    pkg_error: -77\n"
                             "    pkg_status:\n      a: 1\n  - package_id: 7\n    pkg_error: -77\n"
                             "    pkg_status:\n      - 1\n";
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, text));
    ASSERT_EQ(1u, parts.of("cmd_s_enabled_begin").size());
    pm_end_cmd(a, parts.of("cmd_s_enabled_begin")[0].cmd_id, 0, 0, 0);
    ASSERT_EQ(1u, rec.calls.replies.size());
    PmAnswer ans = answers()[0];
    EXPECT_EQ(ENOENT, pkg_error_in(ans.yo, 99));
    EXPECT_EQ(0, pkg_error_in(ans.yo, 7));
    yo *y = yo_unserialize(ans.yo.c_str(), ans.yo.size() + 1);
    ASSERT_NE(nullptr, y);
    yo *e = yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", 99);
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("2", yo_get_string(e, "pkg_status"));
    yo_delete(&y);
}

TEST_F(PmCmd, TheHundredAndFirstPendingCommandIsAnsweredEagain)
{
    a->p_coord_state = P_COORD_HALTING;
    for (int i = 0; i < PM_PENDING_CMDS_MAX; i++)
        send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_ENABLED));
    EXPECT_EQ(PM_PENDING_CMDS_MAX, pending(a));
    EXPECT_TRUE(rec.calls.replies.empty());
    hmtest::LogCapture log;
    send(pm_cmd_bytes(PM_CMD_HALT, 7, 0));
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(EAGAIN), answers()[0].status);
    EXPECT_EQ(1, log.count("already has 100 pending commands"));
    EXPECT_EQ(PM_PENDING_CMDS_MAX, pending(a)) << "the queue is as it was";
    for (cl_event *e = cl_first_event(a->p_coord_pending_cmds); e; e = cl_next_event(e))
        EXPECT_EQ(uint32_t(PM_CMD_NODE_ENABLE), pm_cmd_of(e)->op);
    // A yo copy refused for a full queue is marked in its element.
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({{7, {}}, {8, {}}})));
    ASSERT_EQ(1, running(b));
    pm_end_cmd(b, parts.of("cmd_s_enabled_begin").at(0).cmd_id, 0, 0, 0);
    ASSERT_EQ(2u, rec.calls.replies.size());
    EXPECT_EQ(EAGAIN, pkg_error_in(answers()[1].yo, 7));
    EXPECT_EQ(0, pkg_error_in(answers()[1].yo, 8));
}

TEST_F(PmCmd, AYoCommandThatCannotBeReadIsAnswered22)
{
    struct Row {
        const char *what;
        uint32_t op;
        std::string text;
    };
    const Row rows[] = {
        {"no yo text", PM_CMD_RUN, ""},
        {"malformed text", PM_CMD_RUN, "--- v1\n  a: [\n: :"},
        {"a list", PM_CMD_SWITCH_ENABLE, "--- v1\n- 1\n- 2\n"},
        {"no packages", PM_CMD_SWITCH_ENABLE, "--- v1\ncmd_error: -66\n"},
        {"packages that is a map", PM_CMD_SWITCH_ENABLE, "--- v1\npackages:\n  a: 1\n"},
        {"an element without package_id", PM_CMD_SWITCH_ENABLE, "--- v1\npackages:\n  - pkg_error: -77\n"},
        {"a package id that is no number", PM_CMD_SWITCH_ENABLE, "--- v1\npackages:\n  - package_id: seven\n"},
        {"a pkg_error that is no number", PM_CMD_SWITCH_ENABLE,
         "--- v1\npackages:\n  - package_id: 7\n    pkg_error: x\n"},
        {"a run element without nodes", PM_CMD_RUN, yo_request({{7, {}}})},
        {"a node without node_id", PM_CMD_HALT, "--- v1\npackages:\n  - package_id: 7\n    nodes:\n      - a: 1\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rec.calls = hmtest::PmCalls{};
        hmtest::LogCapture log;
        send(pm_yo_cmd_bytes(r.op, r.text));
        ASSERT_EQ(1u, rec.calls.replies.size());
        PmAnswer ans = answers()[0];
        EXPECT_EQ(uint32_t(EINVAL), ans.status);
        EXPECT_TRUE(ans.yo.empty()) << "a plain answer";
        EXPECT_EQ(1, log.count("refused:"));
        for (pm_package *p : {a, b, c})
            EXPECT_EQ(0, pending(p) + running(p));
    }
    EXPECT_TRUE(parts.calls.empty());
    // A readable one of the same shape is taken.
    send(pm_yo_cmd_bytes(PM_CMD_RUN, yo_request({{8, {1, 2}}})));
    EXPECT_EQ(1u, parts.of("cmd_run_begin").size());
}

// Run and halt commands of the failover package pkgA (nodes 1-3) from
// node 2, refused by their pre-checks.
TEST_F(PmCmd, PreChecksAnswerWithTheirStatusAndDetail)
{
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t op, target;
        uint32_t status, detail;
        const char *line;
    };
    const Row rows[] = {
        {"running elsewhere",
         [this] {
             pm_set_global_state(a, P_RUNNING, 2);
             pm_set_node_state(a, 2, P_RUNNING);
         },
         PM_CMD_RUN, 3, EACCES, 2, "Package pkgA already running on node node2.\n"},
        {"running on the target",
         [this] {
             pm_set_global_state(a, P_RUNNING, 3);
             pm_set_node_state(a, 3, P_RUNNING);
         },
         PM_CMD_RUN, 3, EACCES, 3, "Package pkgA already running on node node3.\n"},
        {"node not enabled", [this] { pm_set_node_state(a, 3, P_NOT_OWNED, 0); }, PM_CMD_RUN, 3, ENOLINK, 0,
         "Unable to start package pkgA. Node node3 not enabled to run it.\n"},
        {"target not an active member", [] { hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 0}}); }, PM_CMD_RUN, 3,
         ENXIO, 0, "Unable to start package pkgA. Node node3 is not an active cluster member.\n"},
        {"membership unreadable, node state known",
         [] { ASSERT_EQ(0, st_delete(0, ST_CLUSTER, "CLUSTER_STATUS_NAME")); }, PM_CMD_RUN, 3, EINVAL, 0,
         "Unable to start package pkgA. Cannot determine active cluster members.\n"},
        {"membership unreadable, node down",
         [this] {
             ASSERT_EQ(0, st_delete(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"));
             pm_set_node_state(a, 3, P_NO_STATUS);
         },
         PM_CMD_RUN, 3, ENXIO, 0, "Unable to start package pkgA. Node node3 is not an active member in cluster.\n"},
        {"node unable to run it", [this] { node(a, 3)->owner_eval_status = 0; }, PM_CMD_RUN, 3, EIO, 4,
         "Unable to start package pkgA. Node node3 is not able to run it.\n"},
        {"detached",
         [this] {
             pm_set_global_state(a, P_DETACHED, 3);
             pm_set_node_state(a, 3, P_DETACHED);
         },
         PM_CMD_RUN, 3, EIO, 21, "Package pkgA is detached on node node3.\n"},
        {"halt_aborted",
         [this] {
             pm_set_global_state(a, P_ABORT, 3);
             pm_set_node_state(a, 3, P_ABORT);
         },
         PM_CMD_RUN, 3, EIO, 17, "Package pkgA is halt_aborted on node node3.\n"},
        {"a node that is not configured", [] {}, PM_CMD_RUN, 4, ENOSYS, 0,
         "Node id 4 is no longer in configuration to complete start command on package pkgA.\n"},
        {"halt of a failover package without owner", [] {}, PM_CMD_HALT, 0, EACCES, 0,
         "Package pkgA is already halted.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        pm_set_global_state(a, P_NOT_OWNED, -1);
        for (uint32_t n = 1; n <= 3; n++) {
            pm_set_node_state(a, n, P_NOT_OWNED);
            node(a, n)->owner_eval_status = 1;
        }
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        rec.calls = hmtest::PmCalls{};
        r.setup();
        hmtest::LogCapture log;
        send(pm_cmd_bytes(r.op, 7, r.target));
        ASSERT_EQ(1u, rec.calls.replies.size());
        EXPECT_EQ(r.status, answers()[0].status);
        EXPECT_EQ(r.detail, answers()[0].detail);
        EXPECT_EQ(1, log.count(r.line));
        EXPECT_EQ(0, pending(a) + running(a));
    }
    EXPECT_TRUE(parts.calls.empty());
    // Passing checks begin the command.
    pm_set_global_state(a, P_NOT_OWNED, -1);
    pm_set_node_state(a, 3, P_NOT_OWNED);
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
    send(pm_cmd_bytes(PM_CMD_RUN, 7, 3));
    EXPECT_EQ(1u, parts.of("cmd_run_begin").size());

    // A multi-node package running elsewhere, asked to start on a node
    // that is down (it holds no state of the package there).
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 2, P_RUNNING);
    pm_set_node_state(b, 3, P_NO_STATUS);
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 0}});
    rec.calls = hmtest::PmCalls{};
    send(pm_cmd_bytes(PM_CMD_RUN, 8, 3));
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(ENXIO), answers()[0].status);

    // An instance left relocating there (as an owner's claim can leave it)
    // while the package runs on another node: no place to start, and the
    // daemon runs on.
    pm_set_node_state(b, 3, P_RELOCATE_WAIT);
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
    rec.calls = hmtest::PmCalls{};
    hmtest::LogCapture log;
    send(pm_cmd_bytes(PM_CMD_RUN, 8, 3));
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(EIO), answers()[0].status);
    EXPECT_EQ(uint32_t(PM_DETAIL_IN_PROGRESS), answers()[0].detail);
    EXPECT_EQ(1, log.count("Unable to start package pkgB on node node3: it is RELOCATE_WAIT there.\n"));
    EXPECT_EQ(0, pending(b) + running(b));
}

// The node statuses of a yo command's element.
std::map<uint32_t, std::pair<int, int>> node_results(yo *root, uint32_t package)
{
    std::map<uint32_t, std::pair<int, int>> out;
    yo *e = yo_list_find_by_unsigned_value(yo_map_get(root, "packages"), "package_id", package);
    yo *nodes = e ? yo_map_get(e, "nodes") : nullptr;
    for (cl_list2_element *l = nodes ? yo_get_list(nodes)->first : nullptr; l; l = l->next) {
        yo *n = static_cast<yo *>(cl_list2_element_get_data(l));
        out[yo_get_ubit32(n, "node_id")] = {yo_get_int(n, "status"), yo_get_int(n, "node_pkg_error")};
    }
    return out;
}

// The request with an "environment" text on every element.
std::string with_environment(const std::string &text, const std::string &env)
{
    yo *y = yo_unserialize(text.c_str(), text.size() + 1);
    for (cl_list2_element *l = yo_get_list(yo_map_get(y, "packages"))->first; l; l = l->next)
        yo_set_string(static_cast<yo *>(cl_list2_element_get_data(l)), "environment", env.c_str());
    size_t len = 0;
    char *t = yo_serialize(y, &len);
    std::string out(t);
    hm_free(t);
    yo_delete(&y);
    return out;
}

TEST_F(PmCmd, YoFormPreChecksWriteEveryNodesResult)
{
    // pkgB: starting on node 1, idle on node 2, running on node 3.
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 1, P_STARTING);
    pm_set_node_state(b, 3, P_RUNNING);
    send(pm_yo_cmd_bytes(PM_CMD_RUN, with_environment(yo_request({{8, {1, 2, 3}}}), "--- v1\nenv_vars:\n  - A=1\n")));
    ASSERT_EQ(1u, parts.of("cmd_run_begin").size()) << "node 2 passed";
    yo *shared = pm_cmd_of(cl_first_event(b->p_coord_running_cmds))->yo_req;
    auto r = node_results(shared, 8);
    EXPECT_EQ((std::pair<int, int>{EIO, 14}), r[1]) << "an earlier operation on node 1";
    EXPECT_EQ(-99, r[2].first) << "passed: left to the run";
    EXPECT_EQ((std::pair<int, int>{EACCES, 3}), r[3]);
    ASSERT_NE(nullptr, node(b, 2)->node_env_yo) << "the environment is kept for the start";
    EXPECT_STREQ("A=1", yo_string_get(static_cast<yo *>(
                            cl_list2_element_get_data(yo_get_list(yo_map_get(node(b, 2)->node_env_yo, "env_vars"))->first))));
    EXPECT_TRUE(rec.calls.replies.empty());

    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t op, package, node;
        int pkg_error;        // of the element
        std::pair<int, int> result;  // of the node
    };
    auto deps = [](pm_package *, std::string *names) {
        *names = "pkgA";
        return 1;
    };
    const Row rows[] = {
        {"a run outside the maintenance node", [this] { pm_set_node_state(a, 1, P_NOT_OWNED, P_NODE_ENABLED | P_NODE_MAINTENANCE); },
         PM_CMD_RUN, 7, 2, -77, {EFAULT, -1}},
        {"dependencies in maintenance",
         [this, deps] {
             parts.table.pm_check_pkg_dependencies_in_maintenance = deps;
             parts.install();
         },
         PM_CMD_RUN, 9, 1, EINVAL, {-99, -1}},
        {"a halt of a detached node",
         [this] {
             pm_set_global_state(a, P_DETACHED, 3);
             pm_set_node_state(a, 3, P_DETACHED);
         },
         PM_CMD_HALT, 7, 3, -77, {EBUSY, -1}},
        {"a halt of a node that is down",
         [this] {
             pm_set_global_state(a, P_RUNNING, 2);
             pm_set_node_state(a, 2, P_RUNNING);
             pm_set_node_state(a, 3, P_NO_STATUS);
         },
         PM_CMD_HALT, 7, 3, -77, {ENXIO, -1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        rec.calls = hmtest::PmCalls{};
        row.setup();
        send(pm_yo_cmd_bytes(row.op, yo_request({{row.package, {row.node}}})));
        ASSERT_EQ(1u, rec.calls.replies.size()) << "no node passed: answered";
        PmAnswer ans = answers()[0];
        EXPECT_EQ(row.pkg_error, pkg_error_in(ans.yo, row.package));
        yo *y = yo_unserialize(ans.yo.c_str(), ans.yo.size() + 1);
        ASSERT_NE(nullptr, y);
        auto res = node_results(y, row.package)[row.node];
        EXPECT_EQ(row.result.first, res.first);
        if (row.result.second != -1) {
            EXPECT_EQ(row.result.second, res.second);
        }
        yo_delete(&y);
        parts.table.pm_check_pkg_dependencies_in_maintenance = nullptr;
        parts.install();
        pm_set_global_state(a, P_NOT_OWNED, -1);
        for (uint32_t n = 1; n <= 3; n++)
            pm_set_node_state(a, n, P_NOT_OWNED);
    }
    EXPECT_EQ(1u, parts.of("cmd_run_begin").size());
    EXPECT_TRUE(parts.of("cmd_halt_begin").empty());
}

// pkgA requires pkgC (same node); the placement model knows it.
TEST_F(PmCmd, ABusyRelatedPackageAnswers11AndTheNextCommandIsConsidered)
{
    pm_add_dependency(a, 1, "needs_c", PE_DEP_LOC_SAME_NODE, 9, PE_REQUIRED_DEPENDENCY);
    pm_setup_pe_handle();
    ASSERT_NE(nullptr, pm_pe_handle);

    a->p_coord_state = P_COORD_HALTING;
    send(pm_cmd_bytes(PM_CMD_RUN, 7, 1));
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 1, "", P_ENABLED));
    ASSERT_EQ(2, pending(a));
    // pkgC is starting.
    pm_set_global_state(c, P_STARTING, 1);
    pm_set_node_state(c, 1, P_STARTING);
    a->p_coord_state = P_COORD_NONE;
    hmtest::LogCapture log;
    pm_check_and_begin_cmd(a);
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(EAGAIN), answers()[0].status);
    EXPECT_EQ(1, log.count("Command to run package pkgA cannot be processed. Related package pkgC is in transition or "
                           "there is a coordinator activity in progress\n"));
    ASSERT_EQ(1u, parts.of("cmd_n_enabled_begin").size()) << "the next pending command began";
    EXPECT_TRUE(parts.of("cmd_run_begin").empty());

    // A halt of pkgC waits for its successor pkgA, which has a request
    // queued.
    pm_set_global_state(c, P_RUNNING, 1);
    pm_set_node_state(c, 1, P_RUNNING);
    c->p_coord_state = P_COORD_NONE;
    uint32_t n1 = 1;
    pm_add_and_send_coord_request(a, &n1, 1, NODE_ENABLED_REQ, P_ENABLED, 0, 0);
    a->p_coord_state = P_COORD_NODE_ENABLING;
    // The request went out before the state was set: queue one that waits.
    pm_add_and_send_coord_request(a, &n1, 1, NODE_ENABLED_REQ, P_ENABLED, 0, 0);
    ASSERT_EQ(1, cl_event_queue_size(a->p_coord_pending_reqs));
    send(pm_cmd_bytes(PM_CMD_HALT, 9, 0));
    ASSERT_EQ(2u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(EAGAIN), answers()[1].status);
    EXPECT_EQ(1, log.count("Command to halt package pkgC cannot be processed. There is a coordinator activity on "
                           "related package pkgA\n"));
    pm_destroy_pe_handle();
}

TEST_F(PmCmd, AFlushAnswersRunningCommands26AndPendingOnesTheGivenStatus)
{
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 3, "", P_DISABLED));
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 2, "", P_DISABLED));
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({{7, {}}})));
    ASSERT_EQ(1, running(a));
    ASSERT_EQ(2, pending(a));
    cmd_flush_coord_cmds_queue(a, ENOENT);
    ASSERT_EQ(3u, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(ETXTBSY), answers()[0].status);
    EXPECT_EQ(uint32_t(ENOENT), answers()[1].status);
    yo *y = yo_unserialize(answers()[2].yo.c_str(), answers()[2].yo.size() + 1);
    ASSERT_NE(nullptr, y);
    EXPECT_EQ(ENOENT, yo_get_int(y, "cmd_error"));
    yo_delete(&y);
    EXPECT_EQ(0, pending(a) + running(a));
    EXPECT_EQ(1u, parts.of("cmd_s_enabled_end").size()) << "the yo copy ends through its end function";
    EXPECT_EQ(1u, parts.of("cmd_n_enabled_begin").size()) << "nothing further began";
}

TEST_F(PmCmd, CommandsWhosePartsAreNotBuiltAreAnsweredNotServed)
{
    // The daemon's table without these commands' begins and ends.
    pm_parts unbuilt = pm_default_parts;
    unbuilt.cmd_on_maintenance_begin = nullptr;
    unbuilt.cmd_n_enabled_begin = nullptr;
    unbuilt.cmd_s_enabled_begin = nullptr;
    unbuilt.cmd_s_enabled_end = nullptr;
    pm_set_parts(&unbuilt);
    hmtest::LogCapture log;
    send(pm_cmd_bytes(PM_CMD_MAINTENANCE, 7, 1, "", P_ON));
    send(pm_cmd_bytes(PM_CMD_NODE_ENABLE, 7, 1, "", P_DISABLED));
    send(pm_yo_cmd_bytes(PM_CMD_SWITCH_ENABLE, yo_request({{7, {}}, {8, {}}})));
    ASSERT_EQ(3u, rec.calls.replies.size());
    EXPECT_EQ(PM_STATUS_UNKNOWN_MSG, answers()[0].status);
    EXPECT_EQ(PM_STATUS_UNKNOWN_MSG, answers()[1].status);
    EXPECT_EQ(int(PM_STATUS_UNKNOWN_MSG), pkg_error_in(answers()[2].yo, 7));
    EXPECT_EQ(int(PM_STATUS_UNKNOWN_MSG), pkg_error_in(answers()[2].yo, 8));
    EXPECT_EQ(1, log.count("cmd_on_maintenance_begin is not built yet"));
    EXPECT_EQ(1, log.count("cmd_s_enabled_begin is not built yet")) << "logged once";
    for (pm_package *p : {a, b, c})
        EXPECT_EQ(0, pending(p) + running(p));
    parts.install();
}

} // namespace
