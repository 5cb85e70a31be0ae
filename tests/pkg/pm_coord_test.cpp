// The coordinator's side of starting, halting and failing: its requests
// (one state-changing request in flight, halt reasons), the owners'
// replies (allowed statuses, membership changes, a peer's stray status)
// and the owners' notifications as they move its view of the package.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};
using hmtest::pm_set_global_state;
using hmtest::pm_set_node_state;

struct PmCoord : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        for (pm_package *p : {a, b})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        // The parts built here are the real ones; the command ends and the
        // requests not built yet are recorded.
        parts.table.start_request_ver2 = pm_start_request_ver2;
        parts.table.halt_request_ver2 = pm_halt_request_ver2;
        parts.table.fail_request_ver2 = pm_fail_request_ver2;
        parts.table.halt_wait_request_ver2 = pm_halt_wait_request_ver2;
        parts.table.fail_wait_request_ver2 = pm_fail_wait_request_ver2;
        parts.table.pm_setup_notify_request = pm_owner_setup_notify_request;
        parts.install();
    }
    void TearDown() override { active_coordinator = 0; }
    p_node *node(pm_package *p, uint32_t id) { return pm_find_node(p, id); }
    uint32_t flags(pm_package *p, uint32_t id) { return pm_w(node(p, id)->node_info[PN_LOCAL_FLAGS]); }
    uint32_t state(pm_package *p, uint32_t id) { return pm_get_node_p_state(p, int32_t(id)); }
    uint32_t running_command(pm_package *p, uint32_t op, uint32_t n)
    {
        size_t before = parts.calls.size();
        pm_event_handler(hmtest::pm_msg_event(2, false, hmtest::pm_cmd_bytes(op, p->id, n, "", P_ENABLED)));
        EXPECT_EQ(before + 1, parts.calls.size());
        return parts.calls.empty() ? 0 : parts.calls.back().cmd_id;
    }
    // A notification from node, delivered as group messaging delivers it
    // (flags 0; its sender waits for the answer all the same); the status
    // answered.
    uint32_t notify(uint32_t op, pm_package *p, uint32_t from, int32_t reason)
    {
        return answer(from, hmtest::pm_request(op, p->id, {}, uint32_t(reason)));
    }
    uint32_t answer(uint32_t from, const std::vector<uint8_t> &req)
    {
        size_t before = rec.calls.replies.size();
        pm_event_handler(hmtest::pm_msg_event(from, false, req));
        EXPECT_EQ(before + 1, rec.calls.replies.size()) << "answered once";
        return rec.calls.replies.size() == before + 1 ? hmtest::pm_answer(rec.calls.replies.back()).status : ~0u;
    }
    std::vector<uint32_t> sent_ops() const
    {
        std::vector<uint32_t> ops;
        for (const auto &s : rec.calls.sends)
            if (hm_get_be32(s.data.data()) != UPDATE_SDB_REQ) // status copies
                ops.push_back(hm_get_be32(s.data.data()));
        return ops;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgB", 8, P_MULTI_NODE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr;
};

TEST_F(PmCoord, OneStateChangingRequestIsInFlightAndRepliesReleaseTheNext)
{
    uint32_t cmd = running_command(a, PM_CMD_RUN, 2);
    uint32_t two = 2;
    pm_add_and_send_coord_request(a, &two, 1, START_REQ, 0, cmd, 0);
    pm_add_and_send_coord_request(a, &two, 1, FAIL_WAIT_REQ, 0, 0, 0);
    EXPECT_EQ(std::vector<uint32_t>{START_REQ}, sent_ops());
    EXPECT_EQ(uint32_t(P_COORD_STARTING), a->p_coord_state);
    EXPECT_EQ(1, cl_event_queue_size(a->p_coord_pending_reqs));
    // A membership change before the reply: the command ends 26, the
    // state waits for the reformation.
    pm_event_handler(hmtest::pm_reply_event(START_REQ, 7, 0, {{2, ECONNABORTED, {}}}, cmd));
    ASSERT_EQ(1u, parts.of("cmd_run_end").size());
    EXPECT_EQ(uint32_t(ETXTBSY), parts.of("cmd_run_end")[0].status);
    EXPECT_EQ(uint32_t(P_COORD_STARTING), a->p_coord_state);
    EXPECT_EQ(1u, rec.calls.sends.size());
}

// The setting requests judge their replies the same way: a stray status
// fails the node that sent it, an answer of 0 does not.
TEST_F(PmCoord, AStrayStatusToANodeFlagRequestFailsThatNode)
{
    hmtest::LogCapture log;
    pm_set_global_state(b, P_RUNNING, 2);
    pm_set_node_state(b, 2, P_RUNNING, P_NODE_ENABLED);
    pm_set_node_state(b, 3, P_RUNNING, P_NODE_ENABLED);
    const char *line = "Node 2 answered NODE_FLAG_REQ for package pkgB with status 0x7ffffffe, which the request does "
                       "not allow; the node failed for it.\n";
    struct Row {
        uint32_t node, status;
        int eval_after, lines;
    } rows[] = {{3, 0, 1, 0}, {2, PM_STATUS_UNKNOWN_MSG, 0, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.node);
        ASSERT_EQ(0, pm_set_node_flag_request_ver2(b, P_SET_P_NODE_HALTED, r.node));
        ASSERT_EQ(uint32_t(P_COORD_NODE_FLAG_SETTING), b->p_coord_state);
        pm_event_handler(
            hmtest::pm_reply_event(NODE_FLAG_REQ, 8, 0, {{r.node, 0, hmtest::pm_reply_bytes(r.status, r.node)}}));
        EXPECT_EQ(uint32_t(P_COORD_NONE), b->p_coord_state);
        EXPECT_EQ(r.eval_after, node(b, r.node)->owner_eval_status);
        EXPECT_EQ(r.lines, log.count(line));
    }
}

TEST_F(PmCoord, StartRepliesMoveTheNodesAndAStrayStatusFailsOnlyThatNode)
{
    hmtest::LogCapture log;
    uint32_t cmd = running_command(b, PM_CMD_RUN, 2);
    pm_set_w(node(b, 2)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_HALTED | P_NODE_FAILED);
    std::vector<uint32_t> nodes{1, 2, 3};
    pm_add_and_send_coord_request(b, nodes.data(), 3, START_REQ, 0, cmd, 0);
    ASSERT_EQ(1u, rec.calls.sends.size());
    EXPECT_EQ(69u, rec.calls.sends[0].data.size());
    EXPECT_EQ(nodes, rec.calls.sends[0].nodes);
    EXPECT_EQ(18u, rec.calls.sends[0].flags);
    pm_event_handler(hmtest::pm_reply_event(START_REQ, 8, 0,
                                            {{1, 0, hmtest::pm_reply_bytes(PM_STATUS_UNKNOWN_MSG, 1)},
                                             {2, 0, hmtest::pm_reply_bytes(0, 2)},
                                             {3, 0, hmtest::pm_reply_bytes(EINVAL, 3)}},
                                            cmd));
    EXPECT_EQ(uint32_t(P_COORD_NONE), b->p_coord_state);
    // Node 1 answered what a start does not allow: failed for it, its
    // command ended 5 there, the daemon went on.
    EXPECT_EQ(0, node(b, 1)->owner_eval_status);
    EXPECT_EQ(uint32_t(P_NOT_OWNED), state(b, 1));
    ASSERT_FALSE(parts.of("cmd_run_end").empty());
    EXPECT_EQ(uint32_t(EIO), parts.of("cmd_run_end")[0].status);
    EXPECT_EQ(std::vector<uint32_t>{1}, parts.of("cmd_run_end")[0].nodes);
    EXPECT_EQ(1, log.count("which the request does not allow"));
    // Node 2 starts with its halted and failed flags cleared; node 3 is
    // not eligible.
    EXPECT_EQ(uint32_t(P_STARTING), state(b, 2));
    EXPECT_EQ(0u, flags(b, 2) & (P_NODE_HALTED | P_NODE_FAILED));
    EXPECT_EQ(0, node(b, 3)->owner_eval_status);
    EXPECT_EQ(4u, b->halt_reason);
}

TEST_F(PmCoord, AHaltCarriesTheLastNodesReasonAndLogsEach)
{
    hmtest::LogCapture log;
    pm_set_global_state(b, P_RUNNING, 0);
    pm_set_node_state(b, 1, P_RUNNING);
    pm_set_node_state(b, 2, P_RUNNING);
    node(b, 1)->node_halt_reason = PM_HALT_SERVICE;
    node(b, 2)->node_halt_reason = PM_HALT_USER;
    std::vector<uint32_t> nodes{1, 2};
    ASSERT_EQ(0, pm_halt_request_ver2(b, nodes.data(), 2, 0, 0));
    ASSERT_EQ(1u, rec.calls.sends.size());
    EXPECT_EQ(uint32_t(HALT_REQ), hm_get_be32(rec.calls.sends[0].data.data()));
    EXPECT_EQ(9u, hm_get_be32(rec.calls.sends[0].data.data() + 20));
    EXPECT_EQ(1, log.count("Halt request for package pkgB(8) on node 1 with halt reason 2."));
    EXPECT_EQ(1, log.count("Halt request for package pkgB(8) on node 2 with halt reason 9."));
    EXPECT_EQ(uint32_t(P_COORD_HALTING), b->p_coord_state);
    // The send failing on a membership change: 26, state unchanged.
    b->p_coord_state = P_COORD_NONE;
    rec.calls.send_rc = ECONNABORTED;
    EXPECT_EQ(ETXTBSY, pm_halt_request_ver2(b, nodes.data(), 2, 0, 0));
    EXPECT_EQ(uint32_t(P_COORD_NONE), b->p_coord_state);
}

TEST_F(PmCoord, NotificationsMoveTheCoordinatorsView)
{
    // A RUNNING for a node the coordinator has as not owned.
    pm_set_node_state(a, 2, P_NOT_OWNED, P_NODE_ENABLED | P_NODE_HALTED | P_NODE_FAILED);
    EXPECT_EQ(0u, notify(P_NOTIFY_RUNNING, a, 2, 0));
    EXPECT_EQ(uint32_t(P_RUNNING), state(a, 2));
    EXPECT_EQ(0u, flags(a, 2) & (P_NODE_HALTED | P_NODE_FAILED));
    EXPECT_EQ(2u, pm_w(a->p_coord_info[PC_LAST_RUN_NODE]));

    // NOT_OWNER of a running node: failed while failing, else halted.
    struct Row {
        uint32_t coord_state;
        int32_t reason;
        uint32_t set, clear;
    } rows[] = {
        {P_COORD_FAILING, 0, P_NODE_FAILED, P_NODE_HALT_FAILED},
        {P_COORD_NONE, -3, P_NODE_HALTED, P_NODE_HALT_FAILED},
        {P_COORD_NONE, 16, P_NODE_HALTED | P_NODE_HALT_FAILED, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        pm_set_node_state(a, 2, P_RUNNING, P_NODE_ENABLED | (r.clear & P_NODE_HALT_FAILED));
        a->p_coord_state = r.coord_state;
        EXPECT_EQ(0u, notify(P_NOTIFY_NOT_OWNER, a, 2, r.reason));
        EXPECT_EQ(uint32_t(P_NOT_OWNED), state(a, 2));
        EXPECT_EQ(r.set, flags(a, 2) & (r.set | r.clear));
        EXPECT_NE(0u, pm_w(node(a, 2)->node_info[PN_HALT_TIME]));
        EXPECT_EQ(-1, int32_t(pm_w(a->p_coord_info[PC_OWNER])));
        EXPECT_EQ(uint32_t(r.reason), a->halt_reason);
    }
    a->p_coord_state = P_COORD_NONE;

    // A fail wait with no successor wait: FAIL_REQ for that node at once.
    a->succ_halt_timeout = 0;
    pm_set_node_state(a, 2, P_RUNNING);
    pm_set_global_state(a, P_RUNNING, 2);
    rec.calls.sends.clear();
    EXPECT_EQ(0u, notify(P_NOTIFY_FAIL_WAIT, a, 2, 5));
    EXPECT_EQ(uint32_t(P_FAIL_WAIT), state(a, 2));
    EXPECT_EQ(uint32_t(P_COORD_FAILING), a->p_coord_state);
    EXPECT_EQ(std::vector<uint32_t>{FAIL_REQ}, sent_ops());
    EXPECT_EQ(PM_HALT_SERVICE, node(a, 2)->node_halt_reason);
}

TEST_F(PmCoord, StrayNotificationsAreAnsweredAndTheDaemonRunsOn)
{
    hmtest::LogCapture log;
    EXPECT_EQ(PM_STATUS_UNKNOWN_MSG, notify(P_NOTIFY_NODE_DISABLE_HALT, a, 2, 0));
    EXPECT_EQ(1, log.count("Unknown message type from node_to_coordinator, type: 25"));
    // Another incarnation, or not the coordinator: 26, nothing taken.
    auto req = hmtest::pm_request(P_NOTIFY_RUNNING, 7);
    hm_put_be32(req.data() + 16, 3);
    EXPECT_EQ(uint32_t(ETXTBSY), answer(2, req));
    active_coordinator = 0;
    EXPECT_EQ(uint32_t(ETXTBSY), notify(P_NOTIFY_RUNNING, a, 2, 0));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), state(a, 2));
    active_coordinator = 1;
    // A notification for a package deleted meanwhile, or from a node the
    // package does not list.
    node(a, 3)->owner_eval_status = 0;
    EXPECT_EQ(0u, notify(P_NOTIFY_OWNERSHIP, a, 4, 0));
    EXPECT_EQ(1, log.count("Dropping the notify since nodeid 4for package pkgA"));
    auto gone = hmtest::pm_request(P_NOTIFY_NOT_OWNER, 99);
    EXPECT_EQ(0u, answer(2, gone));
    EXPECT_EQ(1, log.count("Unknown package 99 for message op 21"));
}

// A failover package owned on one node (running, or detached there): a
// notification from another node that would make it owned there too is
// dropped with its line, the view unchanged; the coordinator runs on.
TEST_F(PmCoord, NotificationThatWouldMakeASecondOwnerIsDropped)
{
    struct Row {
        uint32_t op, owner_state, from_state;
    } rows[] = {
        {P_NOTIFY_RECONFIGURE_WAIT, P_DETACHED, P_NOT_OWNED},
        {P_NOTIFY_RUNNING, P_RUNNING, P_NOT_OWNED},
        {P_NOTIFY_FAIL_WAIT, P_RUNNING, P_NOT_OWNED},
        {P_NOTIFY_ABORT, P_DETACHED, P_NOT_OWNED},
        {P_NOTIFY_HALT, P_RUNNING, P_NOT_OWNED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.op);
        hmtest::LogCapture log;
        pm_set_node_state(a, 1, P_NOT_OWNED);
        pm_set_node_state(a, 3, r.owner_state);
        pm_set_node_state(a, 2, r.from_state);
        pm_set_global_state(a, r.owner_state, 3);
        a->p_coord_state = P_COORD_NONE;
        EXPECT_EQ(0u, notify(r.op, a, 2, 0));
        EXPECT_EQ(r.from_state, state(a, 2));
        EXPECT_EQ(r.owner_state, state(a, 3));
        EXPECT_EQ(1, log.count("Notification for failover package pkgA from node "));
    }
    // A node that says it does not own the package while another holds it:
    // the step through starting is skipped, the end of its run still taken.
    {
        hmtest::LogCapture log;
        pm_set_node_state(a, 2, P_NOT_OWNED);
        pm_set_node_state(a, 3, P_RUNNING);
        pm_set_global_state(a, P_RUNNING, 3);
        a->p_coord_state = P_COORD_STARTING;
        EXPECT_EQ(0u, notify(P_NOTIFY_NOT_OWNER, a, 2, 0));
        EXPECT_EQ(uint32_t(P_NOT_OWNED), state(a, 2));
        EXPECT_EQ(uint32_t(P_RUNNING), state(a, 3));
        EXPECT_EQ(3u, pm_w(a->p_coord_info[PC_OWNER]));
        EXPECT_EQ(1, log.count("Notification for failover package pkgA from node "));
        a->p_coord_state = P_COORD_NONE;
    }
    // The owner's own notification is taken as before.
    pm_set_node_state(a, 3, P_RUNNING);
    EXPECT_EQ(0u, notify(P_NOTIFY_HALT, a, 3, 0));
    EXPECT_EQ(uint32_t(P_HALTING), state(a, 3));

    // A start accepted by node 2 after node 3 came to hold the package
    // while the start was on its way: the view keeps node 3.
    {
        hmtest::LogCapture log;
        pm_set_node_state(a, 2, P_NOT_OWNED);
        pm_set_node_state(a, 3, P_RUNNING);
        pm_set_global_state(a, P_RUNNING, 3);
        a->p_coord_state = P_COORD_STARTING;
        pm_event_handler(hmtest::pm_reply_event(START_REQ, 7, 0, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}, 0));
        EXPECT_EQ(uint32_t(P_COORD_NONE), a->p_coord_state);
        EXPECT_EQ(uint32_t(P_NOT_OWNED), state(a, 2));
        EXPECT_EQ(uint32_t(P_RUNNING), state(a, 3));
        EXPECT_EQ(3u, pm_w(a->p_coord_info[PC_OWNER]));
        EXPECT_EQ(1, log.count("Start of failover package pkgA accepted by node 2 while node 3 holds it"));
    }
}

// Notifications of a multi-node package that arrive after the node they
// name moved on (they cross a halt on the way, or come from an unsound
// peer) are answered and dropped, the view unchanged; only a running
// instance fails over an interconnect, also when the failure waited in the
// queue and the instance halted meanwhile.
TEST_F(PmCoord, NotificationsThatNoLongerFitTheNodeAreDropped)
{
    struct Row {
        uint32_t op;
        uint32_t from_state;
        const char *line;
    } rows[] = {
        // The fuzz finding: the instance is not running there.
        {P_NOTIFY_INTERCONNECT_FAILED, P_NOT_OWNED,
         "Interconnect failure of package pkgB from node node2, where it is NOT_OWNED, dropped.\n"},
        {P_NOTIFY_INTERCONNECT_FAILED, P_HALTING,
         "Interconnect failure of package pkgB from node node2, where it is HALTING, dropped.\n"},
        {P_NOTIFY_ABORT, P_RUNNING, "Halt abort for multi-node package pkgB from node node2 dropped.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        hmtest::LogCapture log;
        rec.calls.sends.clear();
        pm_set_node_state(b, 2, r.from_state);
        pm_set_node_state(b, 3, P_RUNNING);
        pm_set_global_state(b, P_RUNNING, 0);
        b->p_coord_state = P_COORD_NONE;
        EXPECT_EQ(0u, notify(r.op, b, 2, 11));
        EXPECT_EQ(r.from_state, state(b, 2));
        EXPECT_EQ(0, node(b, 2)->interconnect_failed);
        EXPECT_TRUE(sent_ops().empty());
        EXPECT_EQ(1, log.count(r.line)) << r.op;
    }

    // A running instance beside another: failed (no successor wait).
    b->succ_halt_timeout = 0;
    pm_set_node_state(b, 2, P_RUNNING);
    rec.calls.sends.clear();
    EXPECT_EQ(0u, notify(P_NOTIFY_INTERCONNECT_FAILED, b, 2, 11));
    EXPECT_EQ(std::vector<uint32_t>{FAIL_REQ}, sent_ops());
    EXPECT_EQ(PM_HALT_INTERCONNECT, node(b, 2)->node_halt_reason);

    // The same failure queued behind a request in flight, the instance
    // halted before its turn: nothing is sent for it.
    hmtest::LogCapture log;
    b->p_coord_state = P_COORD_HALTING;
    pm_set_node_state(b, 2, P_RUNNING);
    rec.calls.sends.clear();
    EXPECT_EQ(0u, notify(P_NOTIFY_INTERCONNECT_FAILED, b, 2, 11));
    EXPECT_EQ(1, cl_event_queue_size(b->p_coord_pending_reqs));
    pm_set_node_state(b, 2, P_NOT_OWNED);
    b->p_coord_state = P_COORD_NONE;
    pm_send_next_coord_req(b);
    EXPECT_EQ(0, cl_event_queue_size(b->p_coord_pending_reqs));
    EXPECT_TRUE(sent_ops().empty());
    EXPECT_EQ(0, node(b, 2)->interconnect_failed);
    EXPECT_EQ(1, log.count("Interconnect failure of package pkgB on node 2 dropped: the package is NOT_OWNED there.\n"));
}

// A node's eligibility news while an inquiry is on its way asks again once
// that inquiry is answered: a finding-owner inquiry of all members.
TEST_F(PmCoord, EligibilityNewsDuringAnInquiryAsksAgainForTheOwner)
{
    parts.table.inquiry_request_ver2 = pm_inquiry_request_ver2;
    parts.install();
    for (uint32_t op : {P_NOTIFY_OWNERSHIP, P_NOTIFY_NODE_DISABLE}) {
        SCOPED_TRACE(op);
        rec.calls.sends.clear();
        pm_set_node_state(a, 2, P_NOT_OWNED);
        a->p_coord_state = P_COORD_INQUIRING;
        a->p_coord_inquiry_type = P_FIND_OWNER;
        EXPECT_EQ(0u, notify(op, a, 2, 0));
        ASSERT_EQ(1, cl_event_queue_size(a->p_coord_pending_reqs));
        pm_event_handler(hmtest::pm_reply_event(INQUIRY_REQ, 7, 0,
                                                {{1, 0, hmtest::pm_reply_bytes(0, 1)},
                                                 {2, 0, hmtest::pm_reply_bytes(0, 2)},
                                                 {3, 0, hmtest::pm_reply_bytes(0, 3)}}));
        ASSERT_EQ(std::vector<uint32_t>{INQUIRY_REQ}, sent_ops());
        for (const auto &sent : rec.calls.sends) {
            if (hm_get_be32(sent.data.data()) == INQUIRY_REQ) {
                EXPECT_EQ(uint32_t(PM_INQUIRY_SUBOP_FIND_OWNER), hm_get_be32(sent.data.data() + 20));
            }
        }
        EXPECT_EQ(uint32_t(P_COORD_INQUIRING), a->p_coord_state);
        EXPECT_EQ(uint32_t(P_FIND_OWNER), a->p_coord_inquiry_type);
        a->p_coord_state = P_COORD_NONE;
    }
}

} // namespace
