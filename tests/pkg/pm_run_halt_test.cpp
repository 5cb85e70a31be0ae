// Run and halt commands on the coordinator: what each begin queues (the
// requests to owners recorded), the answers given at begin, and the ends
// that answer a command only once the package has reached a final state.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "daemon/hxcored.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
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

// One queued request as the recorder saw it.
struct Req {
    std::string name;
    std::vector<uint32_t> nodes;
    int32_t sub_op;
    int32_t state;
    bool with_cmd;
    bool operator==(const Req &o) const
    {
        return name == o.name && nodes == o.nodes && sub_op == o.sub_op && state == o.state && with_cmd == o.with_cmd;
    }
};
std::ostream &operator<<(std::ostream &os, const Req &r)
{
    os << r.name << "[";
    for (uint32_t n : r.nodes)
        os << n << " ";
    return os << "] sub_op " << r.sub_op << " state " << r.state << (r.with_cmd ? " cmd" : " no cmd");
}

struct PmRunHalt : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        ASSERT_TRUE(a && b);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        for (pm_package *p : {a, b})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        parts.table.cmd_run_begin = pm_cmd_run_begin;
        parts.table.cmd_halt_begin = pm_cmd_halt_begin;
        parts.table.cmd_run_end = pm_cmd_run_end;
        parts.table.cmd_halt_end = pm_cmd_halt_end;
        parts.install();
    }
    void TearDown() override { active_coordinator = 0; }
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
    // The requests queued so far, in order.
    std::vector<Req> reqs()
    {
        std::vector<Req> out;
        for (const auto &c : parts.calls)
            if (c.name.find("_request_ver2") != std::string::npos)
                out.push_back({c.name, c.nodes, c.sub_op, c.state, c.cmd_id != 0});
        return out;
    }
    uint32_t cmd_id_of_first_request()
    {
        for (const auto &c : parts.calls)
            if (c.cmd_id != 0)
                return c.cmd_id;
        return 0;
    }
    int running(pm_package *p) { return cl_event_queue_size(p->p_coord_running_cmds); }
    void reset_states()
    {
        for (pm_package *p : {a, b}) {
            pm_set_global_state(p, P_NOT_OWNED, -1);
            for (uint32_t n = 1; n <= 3; n++)
                pm_set_node_state(p, n, P_NOT_OWNED);
            p->halt_reason = 0;
            pm_set_w(p->p_coord_info[PC_GLOBAL_FLAGS], pm_global_flags(p) | P_SWITCHING_ENABLED);
        }
        rec.calls = hmtest::PmCalls{};
        parts.calls.clear();
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgB", 8, P_MULTI_NODE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr;
};

int deps_in_maintenance(pm_package *, std::string *names)
{
    *names = "pkgD";
    return 1;
}

TEST_F(PmRunHalt, RunBeginQueuesOrAnswersByFlagsMaintenanceAndDependencies)
{
    struct Row {
        const char *what;
        std::function<void()> setup;
        std::vector<Req> queued;
        int64_t status; // -1: not answered yet
        const char *line;
    };
    const uint32_t halted = P_NODE_ENABLED | P_NODE_HALTED;
    const uint32_t maint = P_NODE_ENABLED | P_NODE_MAINTENANCE;
    const std::vector<Row> rows = {
        {"plain: start_wait on the node, placement decides", [] {},
         {{"set_package_state_request_ver2", {3}, 0, P_START_WAIT, true}}, -1, nullptr},
        {"halted there first: the flag is cleared, then start_wait",
         [&] { pm_set_node_state(a, 3, P_NOT_OWNED, halted); },
         {{"set_node_flag_request_ver2", {3}, P_CLEAR_P_NODE_HALTED, 0, false},
          {"set_package_state_request_ver2", {3}, 0, P_START_WAIT, true}},
         -1, nullptr},
        {"maintenance on node 3, run on it: started directly",
         [&] { pm_set_node_state(a, 3, P_NOT_OWNED, maint); },
         {{"start_request_ver2", {3}, 0, 0, false}}, -1, "package pkgA is in maintenance send P_START_REQ \n"},
        {"maintenance on node 2, run on node 3: refused 14",
         [&] { pm_set_node_state(a, 2, P_NOT_OWNED, maint); }, {}, 14,
         "Unable to run package pkgA on node 3 because it is not in maintenance mode on that node.\n"},
        {"a dependency in maintenance: refused 22",
         [&] {
             parts.table.pm_check_pkg_dependencies_in_maintenance = deps_in_maintenance;
             parts.install();
         },
         {}, EINVAL, "package pkgA dependencies:pkgD are in maintenance \n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset_states();
        r.setup();
        hmtest::LogCapture log;
        send(pm_cmd_bytes(PM_CMD_RUN, 7, 3));
        EXPECT_EQ(r.queued, reqs());
        if (r.status < 0) {
            EXPECT_TRUE(rec.calls.replies.empty());
            EXPECT_EQ(1, running(a));
        } else {
            ASSERT_EQ(1u, rec.calls.replies.size());
            EXPECT_EQ(uint32_t(r.status), answers()[0].status);
            EXPECT_EQ(0, running(a));
        }
        if (r.line != nullptr) {
            EXPECT_EQ(1, log.count(r.line));
        }
        cmd_flush_coord_cmds_queue(a, ETXTBSY);
        pm_destroy_coord_pending_reqs(a);
    }
}

TEST_F(PmRunHalt, HaltBeginQueuesBySwitchingMaintenanceAndTargetState)
{
    struct Row {
        const char *what;
        pm_package *pkg;
        uint32_t node;   // word 8
        uint32_t sub_op;
        std::function<void()> setup;
        std::vector<Req> queued;
        int64_t status;
        uint32_t detail;
    };
    const uint32_t maint = P_NODE_ENABLED | P_NODE_MAINTENANCE;
    const std::vector<Row> rows = {
        {"remote halt of a running failover package: switching off, then halt-wait", a, 0, 0,
         [&] { pm_set_global_state(a, P_RUNNING, 2), pm_set_node_state(a, 2, P_RUNNING); },
         {{"switch_enabled_request_ver2", {}, P_DISABLED, 0, true}, {"halt_wait_request_ver2", {2}, 0, 0, true}}, -1,
         0},
        {"a relocation keeps switching", a, 0, PM_HALT_RELOCATE,
         [&] { pm_set_global_state(a, P_RUNNING, 2), pm_set_node_state(a, 2, P_RUNNING); },
         {{"halt_wait_request_ver2", {2}, 0, 0, true}}, -1, 0},
        {"in maintenance: a plain halt", a, 0, PM_HALT_RELOCATE,
         [&] { pm_set_global_state(a, P_RUNNING, 2), pm_set_node_state(a, 2, P_RUNNING, maint); },
         {{"halt_request_ver2", {2}, 0, 0, true}}, -1, 0},
        {"multi-node, not running on the node: marked halted there", b, 3, 0,
         [&] { pm_set_global_state(b, P_RUNNING, 0), pm_set_node_state(b, 2, P_RUNNING); },
         {{"set_node_flag_request_ver2", {3}, P_SET_P_NODE_HALTED, 0, false}}, -1, 0},
        {"halt_aborted on its owner: abort request", a, 0, PM_HALT_RELOCATE,
         [&] { pm_set_global_state(a, P_ABORT, 2), pm_set_node_state(a, 2, P_ABORT); },
         {{"halt_request_ver2", {2}, 0, 0, true}}, -1, 0},
        {"halt_aborted elsewhere than its target: answered 5, detail 17", a, 0, PM_HALT_RELOCATE,
         [&] { pm_set_global_state(a, P_ABORT, 2), pm_set_node_state(a, 2, P_RUNNING); }, {}, EIO,
         PM_DETAIL_HALT_ABORTED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset_states();
        r.setup();
        send(pm_cmd_bytes(PM_CMD_HALT, r.pkg->id, r.node, "", r.sub_op));
        EXPECT_EQ(r.queued, reqs());
        if (r.status < 0) {
            EXPECT_TRUE(rec.calls.replies.empty());
            EXPECT_EQ(1, running(r.pkg));
        } else {
            ASSERT_EQ(1u, rec.calls.replies.size());
            EXPECT_EQ(uint32_t(r.status), answers()[0].status);
            EXPECT_EQ(r.detail, answers()[0].detail);
            EXPECT_EQ(0, running(r.pkg));
        }
        if (!r.queued.empty() && r.queued.back().name != "set_node_flag_request_ver2") {
            p_node *t = pm_find_node(r.pkg, r.queued.back().nodes[0]);
            EXPECT_EQ(PM_HALT_USER, t->node_halt_reason);
        }
        cmd_flush_coord_cmds_queue(r.pkg, ETXTBSY);
        pm_destroy_coord_pending_reqs(r.pkg);
    }
}

TEST_F(PmRunHalt, AHaltCarriesItsEnvironmentToTheTargetNode)
{
    reset_states();
    pm_set_global_state(a, P_RUNNING, 2);
    pm_set_node_state(a, 2, P_RUNNING);
    send(pm_cmd_bytes(PM_CMD_HALT, 7, 0, "--- v1\nenv_vars:\n  - X=1\n", PM_HALT_RELOCATE));
    yo *env = pm_find_node(a, 2)->node_env_yo;
    ASSERT_NE(nullptr, env);
    EXPECT_STREQ("X=1", yo_get_string(env, "env_vars/0"));
    // The halt ends: the node's environment is gone with it.
    pm_set_global_state(a, P_NOT_OWNED, -1);
    pm_end_cmd(a, cmd_id_of_first_request(), 0, 0, 2);
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ(0u, answers()[0].status);
    EXPECT_EQ(nullptr, pm_find_node(a, 2)->node_env_yo);
}

TEST_F(PmRunHalt, EndsAnswerOnlyAtAFinalState)
{
    struct Row {
        const char *what;
        uint32_t op;
        std::vector<uint32_t> passing; // global states that leave it running
        uint32_t final_state;
        uint32_t halt_reason;
        bool coordinator;
        uint32_t status, detail;
        const char *line;
    };
    const std::vector<Row> rows = {
        {"run reaches running", PM_CMD_RUN, {P_START_WAIT, P_STARTING}, P_RUNNING, 0, true, 0, 0,
         "Request succeeded with package pkgA running on node node3.\n"},
        {"run ends down: 5 with the owner's reason", PM_CMD_RUN, {P_STARTING}, P_NOT_OWNED, 3, true, EIO, 3,
         "Unable to start package pkgA. Node node3 is not able to run it.\n"},
        {"run on a former coordinator: 26", PM_CMD_RUN, {P_STARTING}, P_RUNNING, 0, false, ETXTBSY, 0,
         "Unable to start package pkgA now. The cluster is reconfiguring.\n"},
        {"halt reaches down cleanly", PM_CMD_HALT, {P_HALT_WAIT, P_HALTING}, P_NOT_OWNED, 0, true, 0, 0,
         "Request to halt package pkgA succeeded.\n"},
        {"halt reaches down with an error", PM_CMD_HALT, {P_HALTING}, P_NOT_OWNED, 16, true, EIO, 16,
         "Package pkgA did not halt cleanly. Owning node encountered an error during halt.\n"},
        {"halt ends halt_aborted", PM_CMD_HALT, {P_HALTING}, P_ABORT, 16, true, EIO, 16,
         "Unable to halt package pkgA on node node3. Moving it to halt_aborted state.\n "},
        {"halt on a former coordinator: 26", PM_CMD_HALT, {}, P_NOT_OWNED, 0, false, ETXTBSY, 0,
         "Unable to halt package pkgA now. The cluster is reconfiguring.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset_states();
        if (r.op == PM_CMD_HALT) {
            pm_set_global_state(a, P_RUNNING, 3);
            pm_set_node_state(a, 3, P_RUNNING);
        }
        send(pm_cmd_bytes(r.op, 7, 3, "", PM_HALT_RELOCATE));
        ASSERT_EQ(1, running(a));
        uint32_t id = cmd_id_of_first_request();
        ASSERT_NE(0u, id);
        for (uint32_t s : r.passing) {
            pm_set_global_state(a, s, 3);
            pm_end_cmd(a, id, 0, 0, 3);
            EXPECT_TRUE(rec.calls.replies.empty()) << pkg_p_state_string(s);
        }
        hmtest::LogCapture log;
        pm_set_global_state(a, r.final_state, r.final_state == P_NOT_OWNED ? -1 : 3);
        a->halt_reason = r.halt_reason;
        active_coordinator = r.coordinator ? 1 : 0;
        pm_end_cmd(a, id, 0, 0, 3);
        active_coordinator = 1;
        ASSERT_EQ(1u, rec.calls.replies.size());
        EXPECT_EQ(r.status, answers()[0].status);
        EXPECT_EQ(r.detail, answers()[0].detail);
        EXPECT_EQ(1, log.count(r.line));
        EXPECT_EQ(0, running(a));
        pm_destroy_coord_pending_reqs(a);
    }
}

// The node results of pkgB in a reply's yo.
std::map<uint32_t, int> node_statuses(const std::string &text)
{
    std::map<uint32_t, int> out;
    yo *y = yo_unserialize(text.c_str(), text.size() + 1);
    EXPECT_NE(nullptr, y);
    if (y == nullptr)
        return out;
    yo *e = yo_list_find_by_unsigned_value(yo_map_get(y, "packages"), "package_id", 8);
    yo *nodes = e ? yo_map_get(e, "nodes") : nullptr;
    for (cl_list2_element *l = nodes ? yo_get_list(nodes)->first : nullptr; l; l = l->next) {
        yo *n = static_cast<yo *>(cl_list2_element_get_data(l));
        out[yo_get_ubit32(n, "node_id")] = yo_get_int(n, "status");
    }
    yo_delete(&y);
    return out;
}

std::string halt_request_of_b(const std::vector<uint32_t> &nodes)
{
    yo *m = yo_map_create();
    yo_set_int(m, "cmd_error", -66);
    yo *list = yo_map_set(m, "packages", yo_list_create());
    yo *e = yo_map_create();
    yo_set_ubit32(e, "package_id", 8);
    yo_set_int(e, "pkg_error", -77);
    yo *nl = yo_map_set(e, "nodes", yo_list_create());
    for (uint32_t n : nodes) {
        yo *nm = yo_map_create();
        yo_set_ubit32(nm, "node_id", n);
        yo_set_int(nm, "status", -99);
        yo_list_append(nl, nm);
    }
    yo_list_append(list, e);
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string s(t);
    hm_free(t);
    yo_delete(&m);
    return s;
}

TEST_F(PmRunHalt, AYoRunOfAFailoverPackageOnSeveralNodesIsRefused)
{
    reset_states();
    std::string text = halt_request_of_b({2, 3});
    // The same request for the failover package pkgA.
    text.replace(text.find("package_id: 8"), 13, "package_id: 7");
    hmtest::LogCapture log;
    send(pm_yo_cmd_bytes(PM_CMD_RUN, text));
    EXPECT_EQ(1, log.count("Unable to run package pkgA on 2 nodes at once: it is a failover package.\n"));
    EXPECT_TRUE(reqs().empty());
    ASSERT_EQ(1u, rec.calls.replies.size());
    yo *y = yo_unserialize(answers()[0].yo.c_str(), answers()[0].yo.size() + 1);
    ASSERT_NE(nullptr, y);
    EXPECT_EQ(EINVAL, yo_get_int(y, "cmd_error"));
    yo_delete(&y);
    EXPECT_EQ(0, running(a));
}

// A node named twice in a halt, in one package's element or in two, is
// asked once: a failover package's one owner gets one halt wait (two of
// one node stopped the daemon), and the command ends with that node.
TEST_F(PmRunHalt, ANodeNamedTwiceIsHaltedOnce)
{
    std::string once = halt_request_of_b({2, 2});
    once.replace(once.find("package_id: 8"), 13, "package_id: 7");
    // The element twice: "packages" holds it again.
    std::string twice = once;
    size_t at = twice.find("  - package_id: 7");
    twice += twice.substr(at);
    for (const auto &[text, repeats] : {std::pair{once, 1}, std::pair{twice, 3}}) {
        SCOPED_TRACE(text);
        reset_states();
        pm_set_global_state(a, P_RUNNING, 2);
        pm_set_node_state(a, 2, P_RUNNING);
        hmtest::LogCapture log;
        send(pm_yo_cmd_bytes(PM_CMD_HALT, text));
        EXPECT_EQ(repeats, log.count("names node 2 more than once; asked once.\n"));
        const std::vector<Req> want = {{"halt_wait_request_ver2", {2}, 0, 0, true}};
        ASSERT_EQ(want, reqs());
        pm_set_node_state(a, 2, P_NOT_OWNED);
        pm_set_global_state(a, P_NOT_OWNED, -1);
        pm_end_cmd(a, cmd_id_of_first_request(), 0, 0, 2);
        EXPECT_EQ(1u, rec.calls.replies.size());
        EXPECT_EQ(0, running(a));
        pm_destroy_coord_pending_reqs(a);
    }
}

TEST_F(PmRunHalt, AYoHaltOfThreeNodesIsAnsweredAfterTheThird)
{
    reset_states();
    pm_set_global_state(b, P_RUNNING, 0);
    for (uint32_t n = 1; n <= 3; n++)
        pm_set_node_state(b, n, P_RUNNING);
    send(pm_yo_cmd_bytes(PM_CMD_HALT, halt_request_of_b({1, 2, 3})));
    const std::vector<Req> want = {{"halt_wait_request_ver2", {1, 2, 3}, 0, 0, true}};
    ASSERT_EQ(want, reqs());
    uint32_t id = cmd_id_of_first_request();
    b->halt_reason = 0;
    for (uint32_t n = 1; n <= 3; n++) {
        pm_set_node_state(b, n, P_NOT_OWNED);
        // A second notice for a node already done counts once.
        pm_end_cmd(b, id, 0, 0, n);
        pm_end_cmd(b, id, 0, 0, n);
        if (n < 3) {
            EXPECT_TRUE(rec.calls.replies.empty()) << "after node " << n;
        }
    }
    ASSERT_EQ(1u, rec.calls.replies.size());
    EXPECT_EQ((std::map<uint32_t, int>{{1, 0}, {2, 0}, {3, 0}}), node_statuses(answers()[0].yo));

    // A reformation's 26 answers the whole command at once.
    reset_states();
    pm_set_global_state(b, P_RUNNING, 0);
    for (uint32_t n = 1; n <= 3; n++)
        pm_set_node_state(b, n, P_RUNNING);
    send(pm_yo_cmd_bytes(PM_CMD_HALT, halt_request_of_b({1, 2, 3})));
    id = cmd_id_of_first_request();
    pm_set_node_state(b, 1, P_NOT_OWNED);
    pm_end_cmd(b, id, 0, 0, 1);
    EXPECT_TRUE(rec.calls.replies.empty());
    pm_end_cmd(b, id, ETXTBSY, 0, 0);
    ASSERT_EQ(1u, rec.calls.replies.size());
    yo *y = yo_unserialize(answers()[0].yo.c_str(), answers()[0].yo.size() + 1);
    ASSERT_NE(nullptr, y);
    EXPECT_EQ(ETXTBSY, yo_get_int(y, "cmd_error"));
    yo_delete(&y);
}

} // namespace

namespace {

TEST_F(PmRunHalt, ANodeHaltIsAnsweredWhenItsLastHaltScriptEnded)
{
    cl_event_queue *link = cl_create_event_queue("halting link", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    int record = 0;
    pm_node_shutdown_in_progress = 1;
    num_pkg_halting = 2;
    pm_halting_link_queue = link;
    pm_halting_link_data = &record;
    for (int left = 1; left >= 0; left--) {
        pm_set_w(a->p_owner_info[PO_STATE], P_HALTING);
        pm_halt_script_completed(a, left == 1 ? 0 : 16);
        EXPECT_EQ(uint32_t(left), num_pkg_halting);
        EXPECT_EQ(left == 0 ? 1 : 0, cl_event_queue_size(link)) << left << " left";
    }
    cl_event *e = cl_dequeue_event(link);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(CLD_PKG_SHUTDOWN_EVENT, cl_get_event_type(e));
    auto *r = static_cast<cld_pkg_shutdown_result *>(cl_get_event(e));
    EXPECT_EQ(0, r->status) << "a halt that failed still counts down";
    EXPECT_EQ(static_cast<void *>(&record), static_cast<void *>(r->record));
    cl_delete_event(e);
    // A halt the shutdown did not wait for is logged, nothing answered.
    hmtest::LogCapture log;
    pm_set_w(a->p_owner_info[PO_STATE], P_HALTING);
    pm_halt_script_completed(a, 0);
    EXPECT_EQ(0, cl_event_queue_size(link));
    EXPECT_EQ(1, log.count("A halt ended during the node halt that it did not wait for.\n"));
    pm_node_shutdown_in_progress = 0;
    pm_halting_link_queue = nullptr;
    cl_delete_event_queue(link);
}

TEST_F(PmRunHalt, ADetachNoticeRecordsItsNodeAsHaltingWithDetach)
{
    reset_states();
    pm_set_global_state(a, P_RUNNING, 2);
    pm_set_node_state(a, 2, P_RUNNING);
    EXPECT_EQ(0, pm_node_is_halting_with_detach(2));
    for (int i = 0; i < 2; i++)
        pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_request(P_NOTIFY_DETACHED, 7)));
    EXPECT_EQ(1, pm_node_is_halting_with_detach(2));
    EXPECT_EQ(0, pm_node_is_halting_with_detach(3));
    EXPECT_EQ(uint32_t(P_DETACHED), pm_get_node_p_state(a, 2));
}

} // namespace
