// Reformation and inquiries with both sides in this process: this node
// (node 1) is the next coordinator; the step barrier's answers, the other
// nodes' inquiry replies and the owners' answers are injected as group
// messaging and the barrier deliver them.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm2/hxcored_cm2.h"
#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_reform_steps.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::PmReplySpec;

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

// The barrier requests asked for, and what the barrier call returns.
struct SyncAsk {
    uint32_t incarnation;
    int32_t step;
};
std::vector<SyncAsk> asked;
int sync_rc = 0;
const char *configured = "A.02.00";
pm_env steps_env;

int record_sync(uint32_t, uint32_t incarnation, int32_t activity, int32_t step, void *, cl_event_queue *)
{
    EXPECT_EQ(PKGMGR_ACTIVITY, activity);
    asked.push_back({incarnation, step});
    return sync_rc;
}
const char *version_of(const char *) { return configured; }

cl_event *status_change(uint32_t incarnation, uint32_t coordinator)
{
    return hmtest::pm_cluster_status_change(incarnation, coordinator);
}

cl_event *barrier(uint32_t incarnation, int32_t step, int32_t result = CL_OK)
{
    return hmtest::pm_barrier_answer(incarnation, step, result);
}

// An owner's inquiry reply (layout version 8).
struct Inq {
    uint32_t node;
    uint32_t version = 0;
    bool owns = false;
    uint32_t state = 0;
    uint32_t gflags = P_SWITCHING_ENABLED;
    uint32_t lflags = P_NODE_ENABLED;
    uint32_t status = 0;
    uint32_t runtime = 0;
    uint32_t halt_reason = PM_HALT_NONE;
};
std::vector<uint8_t> inquiry_reply(const Inq &q)
{
    pm_reply r{};
    r.status = q.status;
    r.version = PM_REPLY_VERSION;
    r.min_version = 1;
    r.word3 = 4;
    r.node_id = q.node;
    r.inquiry[0] = q.version;
    r.inquiry[1] = q.owns ? P_OWN_IT : P_NOT_OWN_IT;
    r.inquiry[2] = q.owns ? q.state : 0;
    r.inquiry[3] = q.gflags;
    r.inquiry[4] = q.lflags & 0xf;
    r.inquiry[11] = q.lflags & 0x30;
    r.inquiry[10] = q.halt_reason;
    r.inquiry[12] = q.runtime;
    std::vector<uint8_t> b(PM_REPLY_LEN + 1);
    pm_reply_encode(&r, b.data());
    return b;
}

struct PmReform : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        steps_env = *pm_env_now;
        steps_env.sync = record_sync;
        steps_env.module_version_configured = version_of;
        pm_set_env(&steps_env);
        asked.clear();
        sync_rc = 0;
        configured = "A.02.00";
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
    }
    void TearDown() override
    {
        active_coordinator = 0;
        pkg_coordinator = -1;
        pkg_incarnation = 0;
        pm_reform_state = PM_NONE;
    }
    // Requests sent of that op.
    std::vector<hmtest::PmSent> sent(uint32_t op) const
    {
        std::vector<hmtest::PmSent> out;
        for (const auto &s : rec.calls.sends)
            if (s.data.size() >= 4 && hm_get_be32(s.data.data()) == op)
                out.push_back(s);
        return out;
    }
    uint32_t word(const hmtest::PmSent &s, int w) const { return hm_get_be32(s.data.data() + 4 * w); }
    // Runs a reformation to the inquiry stage: status change, step 0.
    void to_inquiry(uint32_t incarnation)
    {
        pm_event_handler(status_change(incarnation, 1));
        pm_event_handler(barrier(incarnation, 0));
    }
    // From the last inquiry reply to the end: step 1 and the final step.
    void finish(uint32_t incarnation)
    {
        ASSERT_EQ(uint32_t(PM_RECONFIG_SYNC_1), pm_reform_state);
        pm_event_handler(barrier(incarnation, 1));
        ASSERT_EQ(uint32_t(PM_RECONFIG_SYNC_DONE), pm_reform_state);
        pm_event_handler(barrier(incarnation, CL_SYNC_FINAL_STEP));
    }
    void answer_update(pm_package *p, uint32_t incarnation)
    {
        pm_event_handler(hmtest::pm_reply_event(UPDATE_REQ, p->id, incarnation,
                                                {{1, 0, hmtest::pm_reply_bytes(0, 1)},
                                                 {2, 0, hmtest::pm_reply_bytes(0, 2)},
                                                 {3, 0, hmtest::pm_reply_bytes(0, 3)}}));
    }
    void inquiry_replies(pm_package *p, uint32_t incarnation, const std::vector<Inq> &rows)
    {
        std::vector<PmReplySpec> specs;
        for (const auto &q : rows)
            specs.push_back({q.node, 0, inquiry_reply(q)});
        pm_event_handler(hmtest::pm_reply_event(INQUIRY_REQ, p->id, incarnation, specs));
    }
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgB", 8, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr;
};

// A whole reformation on the next coordinator: every package inquired,
// globals from the first reply of the highest version, the owner from its
// claim, an update that aligns versions, the coordinator handed over at
// step 1, held owner events replayed in arrival order before anything
// newer, and no control script started for a package that runs.
TEST_F(PmReform, TheNextCoordinatorRebuildsEveryPackageAndTakesOver)
{
    hmtest::LogCapture log;
    pkg_coordinator = 2; // the old coordinator
    pm_event_handler(status_change(5, 1));
    EXPECT_EQ(uint32_t(PM_RECONFIG_SYNC_0), pm_reform_state);
    EXPECT_EQ(5u, pkg_incarnation);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(0, asked[0].step);
    EXPECT_EQ(5u, asked[0].incarnation);
    // Owner events while re-forming are held, in arrival order.
    auto *first = static_cast<uint32_t *>(hm_alloc(12));
    auto *second = static_cast<uint32_t *>(hm_alloc(12));
    first[0] = 7, first[1] = P_NOTIFY_RUNNING, first[2] = 0;
    second[0] = 8, second[1] = P_NOTIFY_RUNNING, second[2] = 0;
    pm_event_handler(cl_create_event(CL_NOTIFY_EVENT, first, [](void *p) { hm_free(p); }));
    pm_event_handler(cl_create_event(CL_NOTIFY_EVENT, second, [](void *p) { hm_free(p); }));
    EXPECT_EQ(2, cl_event_queue_size(pm_postponed_owner_events));

    pm_event_handler(barrier(5, 0));
    EXPECT_EQ(uint32_t(PM_RECONFIG_INQUIRY), pm_reform_state);
    auto inq = sent(INQUIRY_REQ);
    ASSERT_EQ(2u, inq.size()) << "one inquiry per package";
    EXPECT_TRUE(inq[0].nodes.empty()) << "to every member";
    EXPECT_EQ(uint32_t(PM_INQUIRY_SUBOP_DO_UPDATE), word(inq[0], 5));
    EXPECT_EQ(uint32_t(P_COORD_INQUIRING), a->p_coord_state);

    // pkgA: versions 4, 7, 7; node 2 runs it; node 3's flags lose.
    inquiry_replies(a, 5,
                    {{1, 4}, {2, 7, true, P_RUNNING, P_SWITCHING_ENABLED | 0x4000}, {3, 7, false, 0, 0x20}});
    EXPECT_EQ(2u, pm_w(a->p_coord_info[PC_OWNER]));
    EXPECT_EQ(uint32_t(P_RUNNING), pm_get_node_p_state(a, 2));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(a, 3));
    EXPECT_EQ(uint32_t(P_SWITCHING_ENABLED), pm_w(a->p_coord_info[PC_GLOBAL_FLAGS])) << "node 2's, without 0x4000";
    auto upd = sent(UPDATE_REQ);
    ASSERT_EQ(1u, upd.size());
    EXPECT_EQ(8u, word(upd[0], 11)) << "the highest version plus one";
    EXPECT_EQ(uint32_t(P_SWITCHING_ENABLED), word(upd[0], 13));
    EXPECT_EQ(uint32_t(PM_RECONFIG_INQUIRY), pm_reform_state) << "the update's reply counts";
    // pkgB: every owner at version 0, nobody runs it: no update, counted.
    inquiry_replies(b, 5, {{1, 0}, {2, 0}, {3, 0}});
    EXPECT_EQ(1u, sent(UPDATE_REQ).size());
    EXPECT_EQ(uint32_t(PM_RECONFIG_INQUIRY), pm_reform_state);
    answer_update(a, 5);
    ASSERT_EQ(uint32_t(PM_RECONFIG_SYNC_1), pm_reform_state);
    EXPECT_EQ(2, pkg_coordinator) << "the coordinator changes at step 1 only";
    EXPECT_EQ(0, active_coordinator);

    pm_event_handler(barrier(5, 1));
    EXPECT_EQ(1, pkg_coordinator);
    EXPECT_EQ(1, active_coordinator);
    // Something newer arrives before the final step.
    cl_event *newer = cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr);
    cl_enqueue_event(pm_event_queue, newer);
    pm_event_handler(barrier(5, CL_SYNC_FINAL_STEP));
    EXPECT_EQ(uint32_t(PM_NONE), pm_reform_state);
    EXPECT_EQ(1, log.count("Completion of package manager reconfiguration."));
    EXPECT_EQ(0, cl_event_queue_size(pm_postponed_owner_events));
    cl_event *e1 = cl_first_event(pm_event_queue);
    ASSERT_NE(nullptr, e1);
    cl_event *e2 = cl_next_event(e1);
    ASSERT_NE(nullptr, e2);
    EXPECT_EQ(first, cl_get_event(e1));
    EXPECT_EQ(second, cl_get_event(e2));
    EXPECT_EQ(newer, cl_next_event(e2));
    while (cl_event *e = cl_first_event(pm_event_queue)) {
        cl_remove_event(pm_event_queue, e);
        cl_delete_event(e);
    }
    EXPECT_TRUE(sent(START_REQ).empty()) << "no script for a running package";
    EXPECT_TRUE(sent(HALT_REQ).empty());
    // The first reformation of protocol version 2 makes this node tell
    // its eligibility for every package.
    EXPECT_EQ(2u, sent(P_NOTIFY_OWNERSHIP).size() + sent(P_NOTIFY_NOT_ELIGIBLE).size() +
                      size_t(cl_event_queue_size(pm_postponed_owner_events)));
}

// What the members are sent of a package's status while its inquiry is
// answered: one copy, the last view (with the version an update sends,
// after that update), and this node's entry holds the same value. Also
// when the update cannot go out.
TEST_F(PmReform, EachInquiredPackageSendsTheMembersOneStatusCopy)
{
    struct Case {
        const char *what;
        std::vector<Inq> replies;
        int update_rc;        // the sends' result once the replies are in
        bool update;          // an UPDATE_REQ is sent
        uint32_t version;     // the status version published
    };
    const Case cases[] = {
        {"versions differ: update", {{1, 4}, {2, 7, true, P_RUNNING}, {3, 7}}, 0, true, 8},
        {"never published: no update", {{1, 0}, {2, 0}, {3, 0}}, 0, false, 0},
        {"the update meets a membership change", {{1, 4}, {2, 7, true, P_RUNNING}, {3, 7}}, ECONNABORTED, true, 8},
    };
    uint32_t incarnation = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        incarnation++;
        to_inquiry(incarnation);
        ASSERT_EQ(uint32_t(PM_RECONFIG_INQUIRY), pm_reform_state);
        rec.calls.sends.clear();
        rec.calls.send_rc = c.update_rc;
        inquiry_replies(a, incarnation, c.replies);
        rec.calls.send_rc = 0;
        std::vector<uint32_t> ops;
        for (const auto &m : rec.calls.sends)
            ops.push_back(hm_get_be32(m.data.data()));
        std::vector<uint32_t> want_ops;
        if (c.update)
            want_ops.push_back(UPDATE_REQ);
        want_ops.push_back(UPDATE_SDB_REQ);
        EXPECT_EQ(want_ops, ops) << "the update, then one status copy";
        const auto copies = sent(UPDATE_SDB_REQ);
        ASSERT_EQ(1u, copies.size());
        EXPECT_TRUE(copies[0].nodes.empty()) << "to every member";
        pm_req q{};
        ASSERT_EQ(0, pm_req_decode(copies[0].data.data(), copies[0].data.size(), &q));
        std::vector<uint8_t> value(copies[0].data.begin() + q.attach_offset, copies[0].data.end());
        ASSERT_EQ(0, pt_check_received(value.data(), value.size()));
        EXPECT_EQ(c.version,
                  hm_get_be32(static_cast<const uint8_t *>(pt_get_global(value.data())) + 4 * PC_STATUS_VERSION));
        EXPECT_EQ(value, hmtest::pm_status_entry(ST_PACKAGE, "pkgA")) << "this node's entry is the copy sent";
        // The next reformation starts this package over.
        inquiry_replies(b, incarnation, {{1, 0}, {2, 0}, {3, 0}});
    }
}

// The edges of the step walk: older incarnations, a newer one mid-way,
// aborted steps and failed inquiry sends.
TEST_F(PmReform, OldAnswersAreDroppedAndAbortedStepsWaitForTheNextChange)
{
    hmtest::LogCapture log;
    pm_event_handler(status_change(5, 1));
    // An older status change changes nothing.
    pm_event_handler(status_change(4, 2));
    EXPECT_EQ(5u, pkg_incarnation);
    EXPECT_EQ(1u, asked.size());
    EXPECT_EQ(1, log.count("pm_reconfig: New incarnation 4 is older than current 5."));
    // A newer one restarts from step 0; the old step's answer is dropped.
    pm_event_handler(status_change(6, 1));
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(6u, asked[1].incarnation);
    pm_event_handler(barrier(5, 0));
    EXPECT_EQ(uint32_t(PM_RECONFIG_SYNC_0), pm_reform_state);
    EXPECT_TRUE(sent(INQUIRY_REQ).empty());
    // An aborted step: pending until the next change.
    pm_event_handler(barrier(6, 0, CL_STEPABORTED));
    EXPECT_EQ(uint32_t(PM_RECONFIG_PENDING), pm_reform_state);
    // A late answer for the abandoned step changes nothing.
    pm_event_handler(barrier(6, 0));
    EXPECT_EQ(uint32_t(PM_RECONFIG_PENDING), pm_reform_state);
    EXPECT_TRUE(sent(INQUIRY_REQ).empty());
    // A barrier that refuses at once.
    sync_rc = CL_STEPABORTED;
    pm_event_handler(status_change(7, 1));
    EXPECT_EQ(uint32_t(PM_RECONFIG_PENDING), pm_reform_state);
    EXPECT_EQ(1, log.count("cl_sync 0 returned with CL_STEPABORTED"));
    // An inquiry whose send meets a membership change.
    sync_rc = 0;
    pm_event_handler(status_change(8, 1));
    rec.calls.send_rc = ECONNABORTED;
    pm_event_handler(barrier(8, 0));
    EXPECT_EQ(uint32_t(PM_RECONFIG_PENDING), pm_reform_state);
    EXPECT_EQ(uint32_t(P_COORD_NONE), a->p_coord_state);
    // Commands are refused meanwhile.
    rec.calls.send_rc = 0;
    pm_event_handler(hmtest::pm_msg_event(2, false, hmtest::pm_cmd_bytes(PM_CMD_RUN, 7, 2)));
    ASSERT_FALSE(rec.calls.replies.empty());
    EXPECT_EQ(uint32_t(ETXTBSY), hmtest::pm_answer(rec.calls.replies.back()).status);
    // The next change starts over and can finish.
    pm_event_handler(status_change(9, 1));
    pm_event_handler(barrier(9, 0));
    inquiry_replies(a, 9, {{1, 0}, {2, 0}, {3, 0}});
    inquiry_replies(b, 9, {{1, 0}, {2, 0}, {3, 0}});
    finish(9);
    EXPECT_EQ(uint32_t(PM_NONE), pm_reform_state);
}

// Members other than the next coordinator go to step 1 at once.
TEST_F(PmReform, OtherMembersPassStraightToStepOne)
{
    pm_event_handler(status_change(3, 2));
    pm_event_handler(barrier(3, 0));
    EXPECT_TRUE(sent(INQUIRY_REQ).empty());
    EXPECT_EQ(uint32_t(PM_RECONFIG_SYNC_1), pm_reform_state);
    pm_event_handler(barrier(3, 1));
    EXPECT_EQ(2, pkg_coordinator);
    EXPECT_EQ(0, active_coordinator);
}

// Two nodes claim a failover package: the later claimant stays owner, the
// other one is halted once this node coordinates, and its not-owner
// notice leaves the owner as it is.
TEST_F(PmReform, TheLastOfTwoClaimantsStaysOwnerAndTheOtherIsHalted)
{
    hmtest::LogCapture log;
    to_inquiry(5);
    inquiry_replies(a, 5, {{1, 0}, {2, 0, true, P_RUNNING}, {3, 0, true, P_RUNNING}});
    EXPECT_EQ(3u, pm_w(a->p_coord_info[PC_OWNER]));
    EXPECT_EQ(uint32_t(P_RUNNING), pm_get_node_p_state(a, 3));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(a, 2));
    EXPECT_EQ(1, log.count("Nodes 2 and 3 both claim failover package pkgA"));
    inquiry_replies(b, 5, {{1, 0}, {2, 0}, {3, 0}});
    // The halted flag of a package that runs is cleared on every member.
    ASSERT_EQ(1u, sent(UPDATE_REQ).size());
    EXPECT_EQ(0u, word(sent(UPDATE_REQ)[0], 14) & P_HALTED);
    answer_update(a, 5);
    finish(5);
    auto hw = sent(HALT_WAIT_REQ);
    ASSERT_EQ(1u, hw.size());
    EXPECT_EQ(std::vector<uint32_t>{2}, hw[0].nodes);
    // Node 2 waits: the halt follows, outside the package's queue.
    pm_event_handler(hmtest::pm_reply_event(HALT_WAIT_REQ, 7, 5, {{2, 0, hmtest::pm_reply_bytes(0, 2)}},
                                            0xFFFFFFF0u));
    auto h = sent(HALT_REQ);
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ(std::vector<uint32_t>{2}, h[0].nodes);
    pm_event_handler(hmtest::pm_reply_event(HALT_REQ, 7, 5, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}, 0xFFFFFFF0u));
    EXPECT_EQ(uint32_t(P_COORD_NONE), a->p_coord_state);
    // Its halt ends: the owner stays node 3.
    auto note = hmtest::pm_request(P_NOTIFY_NOT_OWNER, 7);
    hm_put_be32(note.data() + 16, 5);
    pm_event_handler(hmtest::pm_msg_event(2, true, note));
    EXPECT_EQ(3u, pm_w(a->p_coord_info[PC_OWNER]));
    EXPECT_EQ(uint32_t(P_RUNNING), pm_get_node_p_state(a, 3));
}

// Claims a reply cannot make are left out: a state no running package
// has, an owner that is not a node of the package; a halt reason that is
// none of ours is taken as none, as the halt's log line later reads it.
TEST_F(PmReform, ImpossibleClaimsAreLeftOut)
{
    hmtest::LogCapture log;
    to_inquiry(5);
    Inq stray{1, 0};
    stray.halt_reason = 0;
    Inq beyond{3, 0, true, P_NO_STATUS};
    beyond.halt_reason = PM_HALT_REASON_MAX + 1;
    Inq kept{2, 0, true, 99};
    kept.halt_reason = PM_HALT_USER;
    inquiry_replies(a, 5, {stray, kept, beyond});
    EXPECT_EQ(2, log.count("claim ignored"));
    EXPECT_EQ(uint32_t(-1), pm_w(a->p_coord_info[PC_OWNER]));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(a, 2));
    EXPECT_EQ(uint32_t(P_RELOCATE_WAIT), pm_w(a->p_coord_info[PC_STATE]));
    EXPECT_EQ(PM_HALT_NONE, pm_find_node(a, 1)->node_halt_reason);
    EXPECT_EQ(PM_HALT_USER, pm_find_node(a, 2)->node_halt_reason);
    EXPECT_EQ(PM_HALT_NONE, pm_find_node(a, 3)->node_halt_reason);
    EXPECT_EQ(1, log.count("Node 1 reports halt reason 0 for package pkgA, which is none of ours; taken as none.\n"));
    EXPECT_EQ(1, log.count("Node 3 reports halt reason 13 for package pkgA, which is none of ours; taken as none.\n"));
}

// The owner's inquiry reply.
TEST_F(PmReform, TheOwnerAnswersAnInquiryWithItsView)
{
    pkg_coordinator = 2;
    for (p_node *n : cf_each<p_node>(a->p_nodes))
        n->owner_eval_status = 1;
    auto ask = [&](uint32_t pkg_id, uint32_t sub_op, uint32_t from = 2) {
        auto req = hmtest::pm_request(INQUIRY_REQ, pkg_id, {}, sub_op);
        pm_event_handler(hmtest::pm_msg_event(from, true, req));
        return rec.calls.replies.back();
    };
    struct Row {
        const char *what;
        uint32_t owner, state;
        uint32_t own, word9;
    } rows[] = {
        {"owned here", 1, P_RUNNING, P_OWN_IT, P_RUNNING},
        {"owned elsewhere", 2, P_NOT_OWNED, P_NOT_OWN_IT, 0},
        {"nobody", uint32_t(-1), P_NOT_OWNED, P_NOT_OWN_IT, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        pm_set_w(a->p_owner_info[PO_OWNER], r.owner);
        pm_set_w(a->p_owner_info[PO_STATE], r.state);
        pm_set_w(a->p_owner_info[PO_VERSION], 12);
        auto bytes = ask(7, PM_INQUIRY_SUBOP_DO_UPDATE);
        pm_reply rep{};
        ASSERT_EQ(0, pm_reply_decode(bytes.data(), bytes.size(), &rep));
        EXPECT_EQ(r.own, rep.inquiry[1]);
        EXPECT_EQ(r.word9, rep.inquiry[2]);
        EXPECT_EQ(12u, rep.inquiry[0]);
        EXPECT_EQ(1u, rep.node_id);
        EXPECT_EQ(size_t(PM_REPLY_LEN + 1), bytes.size());
    }
    // Eligibility decides the status and what was last told.
    EXPECT_EQ(0u, hmtest::pm_answer(ask(7, 3)).status);
    EXPECT_EQ(2u, a->owner_notify_state);
    // An environment follows the 92 bytes with its NUL.
    a->env_yo = yo_map_create();
    yo_list_append(yo_map_set(a->env_yo, "env_vars", yo_list_create()), yo_string_create("A=1"));
    auto with_env = ask(7, 4);
    pm_reply rep{};
    ASSERT_EQ(0, pm_reply_decode(with_env.data(), with_env.size(), &rep));
    ASSERT_GT(rep.yo_length, 0u);
    EXPECT_EQ(92u, rep.yo_offset);
    EXPECT_EQ(size_t(PM_REPLY_LEN + rep.yo_length + 1), with_env.size());
    EXPECT_EQ(0, with_env.back());
    // A bad sub-op, an unknown package, a sender that does not coordinate.
    auto bad = ask(7, 5);
    EXPECT_EQ(uint32_t(PM_STATUS_BAD_INQUIRY), hmtest::pm_answer(bad).status);
    EXPECT_EQ(size_t(PM_REPLY_LEN), bad.size());
    auto unknown = ask(99, 3);
    EXPECT_EQ(uint32_t(ENOENT), hmtest::pm_answer(unknown).status);
    EXPECT_EQ(size_t(PM_REPLY_LEN + 1), unknown.size());
    EXPECT_EQ(uint32_t(ETXTBSY), hmtest::pm_answer(ask(7, 4, 3)).status);
    // While re-forming, the next coordinator may ask too.
    pm_reform_state = PM_RECONFIG_SYNC_0;
    pm_next_coordinator = 3;
    EXPECT_EQ(0u, hmtest::pm_answer(ask(7, 4, 3)).status);
}

// The owner's handling of updates, flags, maintenance and status copies.
TEST_F(PmReform, TheOwnerKeepsItsViewAsTheCoordinatorAsks)
{
    hmtest::LogCapture log;
    pkg_coordinator = 2;
    auto ask = [&](uint32_t op, uint32_t sub_op, const std::vector<std::pair<int, uint32_t>> &words,
                   uint32_t from = 2) {
        auto req = hmtest::pm_request(op, 7, {}, sub_op);
        for (const auto &[w, v] : words)
            hm_put_be32(req.data() + 4 * w, v);
        size_t before = rec.calls.replies.size();
        pm_event_handler(hmtest::pm_msg_event(from, true, req));
        return rec.calls.replies.size() > before ? int64_t(hmtest::pm_answer(rec.calls.replies.back()).status) : -1;
    };
    // UPDATE_REQ: version, flags without 0x4000, runtime, site; a flag set
    // without switching ends the wait for it.
    a->wait_for_disable = 1;
    EXPECT_EQ(0, ask(UPDATE_REQ, 0, {{11, 9}, {13, 0x4000 | 0x20}, {14, 1}, {15, 3}}));
    EXPECT_EQ(9u, pm_w(a->p_owner_info[PO_VERSION]));
    EXPECT_EQ(0x20u, pm_w(a->p_owner_info[PO_GLOBAL_FLAGS]));
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_RUNTIME_FLAGS]));
    EXPECT_EQ(3u, pm_w(a->p_owner_info[PO_SITE]));
    EXPECT_EQ(0u, a->wait_for_disable);
    // CURRENT_SITE_ID_REQ keeps 0x4000 and the runtime flags.
    EXPECT_EQ(0, ask(CURRENT_SITE_ID_REQ, 0, {{11, 10}, {13, 0x4000 | 0x1}, {14, 0}, {15, 4}}));
    EXPECT_EQ(0x4001u, pm_w(a->p_owner_info[PO_GLOBAL_FLAGS]));
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_RUNTIME_FLAGS]));
    // NODE_FLAG_REQ set-halted on a failed node leaves only halted.
    a->p_local_flags = P_NODE_ENABLED | P_NODE_FAILED;
    EXPECT_EQ(0, ask(NODE_FLAG_REQ, P_SET_P_NODE_HALTED, {}));
    EXPECT_EQ(uint32_t(P_NODE_ENABLED | P_NODE_HALTED), a->p_local_flags);
    // Sub-ops nobody sends are refused, the view unchanged.
    EXPECT_EQ(EINVAL, ask(NODE_FLAG_REQ, 5, {}));
    EXPECT_EQ(EINVAL, ask(RUNTIME_FLAG_REQ, 7, {}));
    EXPECT_EQ(uint32_t(P_NODE_ENABLED | P_NODE_HALTED), a->p_local_flags);
    // RUNTIME_FLAG_REQ clears the halted flag and takes the version.
    EXPECT_EQ(0, ask(RUNTIME_FLAG_REQ, P_CLEAR_P_HALTED, {{11, 11}}));
    EXPECT_EQ(0u, pm_w(a->p_owner_info[PO_RUNTIME_FLAGS]));
    EXPECT_EQ(11u, pm_w(a->p_owner_info[PO_VERSION]));
    // MAINTENANCE_REQ on for another node changes nothing; for this one
    // (no services) sets the flag.
    EXPECT_EQ(0, ask(MAINTENANCE_REQ, P_ON, {{8, 3}, {11, 12}}));
    EXPECT_EQ(0u, a->p_local_flags & P_NODE_MAINTENANCE);
    EXPECT_EQ(0, ask(MAINTENANCE_REQ, P_ON, {{8, 1}, {11, 13}}));
    EXPECT_NE(0u, a->p_local_flags & P_NODE_MAINTENANCE);
    // Off while running, with services that cannot leave maintenance: 11,
    // the flag kept.
    auto *svc = cf_append<bc_p_service>(a->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "svc");
    pm_set_w(a->p_owner_info[PO_STATE], P_RUNNING);
    EXPECT_EQ(EAGAIN, ask(MAINTENANCE_REQ, P_OFF, {{11, 14}}));
    EXPECT_NE(0u, a->p_local_flags & P_NODE_MAINTENANCE);
    // A reset of a restart count goes to the service daemon: the request
    // is answered only when the daemon's result comes back.
    uint32_t waiting = pm_service_reset_req_count();
    EXPECT_EQ(-1, ask(RESET_RC_REQ, 0, {}));
    EXPECT_EQ(waiting + 1, pm_service_reset_req_count());
    // Another node than the coordinator is refused; nothing changes.
    EXPECT_EQ(ETXTBSY, ask(UPDATE_REQ, 0, {{11, 99}}, 3));
    EXPECT_EQ(13u, pm_w(a->p_owner_info[PO_VERSION]));
    EXPECT_EQ(1, log.count("which is not the coordinator, refused"));
}

// Status copies: taken from members only and read within their length.
TEST_F(PmReform, StatusCopiesAreCheckedBeforeTheyAreStored)
{
    hmtest::LogCapture log;
    auto status_of = [&]() {
        uint32_t size = 0, hs = 0;
        void *v = nullptr, *h = nullptr;
        EXPECT_EQ(0, st_get_status(0, ST_PACKAGE, "pkgA", &size, &v, &hs, &h));
        uint32_t version = v != nullptr && size >= 68 ? hm_get_be32(static_cast<uint8_t *>(pt_get_global(v)) + 16) : 0;
        st_free_status(&v, &h);
        return version;
    };
    auto copy = [&](uint32_t version, uint32_t min_version) {
        void *pt = alloc_passthru(PM_STATUS_BLOCK, 1, PM_STATUS_BLOCK);
        auto *g = static_cast<uint8_t *>(pt_get_global(pt));
        hm_put_be32(g + 4 * PC_MIN_VERSION, min_version);
        hm_put_be32(g + 4 * PC_STATUS_VERSION, version);
        auto *i = static_cast<uint8_t *>(pt_get_item(pt, 0));
        hm_put_be32(i + 4 * PN_NODE_ID, 2);
        hm_put_be32(i + 4 * PN_STATE, P_RUNNING);
        std::vector<uint8_t> v(static_cast<uint8_t *>(pt), static_cast<uint8_t *>(pt) + pt_get_size(pt));
        hm_free(pt);
        return v;
    };
    auto deliver = [&](uint32_t from, std::vector<uint8_t> value) {
        pm_event_handler(hmtest::pm_msg_event(from, false, hmtest::pm_request(UPDATE_SDB_REQ, 7, value)));
    };
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 0}});
    deliver(2, copy(21, 1));
    EXPECT_EQ(21u, status_of());
    std::vector<uint8_t> short_copy = copy(23, 1);
    short_copy.resize(60);
    // Found by fuzzing: a header that holds, an item offset that points
    // past the value.
    std::vector<uint8_t> stray_item = copy(25, 1);
    hm_put_be32(stray_item.data() + PASSTHRU_HEADER_SIZE, uint32_t(stray_item.size()) - 8);
    struct Row {
        const char *what;
        uint32_t from;
        std::vector<uint8_t> value;
        const char *line;
    } rows[] = {
        {"not a member", 3, copy(22, 1), "which is no member, dropped"},
        {"cut short", 2, short_copy, "cannot be read"},
        {"newer than understood", 2, copy(24, 6), "Wrong status version 6"},
        {"an item outside it", 2, stray_item, "status copy of 148 bytes for package pkgA from node 2 cannot be read"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        deliver(r.from, r.value);
        EXPECT_EQ(21u, status_of());
        EXPECT_EQ(1, log.count(r.line));
    }
    EXPECT_TRUE(rec.calls.replies.empty()) << "status copies are not answered";
}

// The coordinator's setting replies that change its view or end commands.
TEST_F(PmReform, SettingRepliesEndCommandsAndKeepTheCoordinatorsView)
{
    hmtest::pm_make_coordinator();
    pm_setup_pe_handle();
    // A maintenance-off refused with EAGAIN puts the flag back.
    hmtest::pm_set_global_state(a, P_RUNNING, 2);
    hmtest::pm_set_node_state(a, 2, P_RUNNING, P_NODE_ENABLED | P_NODE_MAINTENANCE);
    hmtest::pm_set_node_state(a, 3, P_NO_STATUS, P_NODE_ENABLED);
    uint32_t node = 2;
    ASSERT_EQ(0, maintenance_switch_request_ver2(a, P_OFF, &node, 1, 0));
    p_node *n2 = pm_find_node(a, 2);
    EXPECT_EQ(0u, pm_w(n2->node_info[PN_LOCAL_FLAGS]) & P_NODE_MAINTENANCE);
    EXPECT_EQ(uint32_t(P_COORD_MAINTENANCING_OFF), a->p_coord_state);
    pm_event_handler(hmtest::pm_reply_event(MAINTENANCE_REQ, 7, 0, {{2, 0, hmtest::pm_reply_bytes(EAGAIN, 2)}}));
    EXPECT_NE(0u, pm_w(n2->node_info[PN_LOCAL_FLAGS]) & P_NODE_MAINTENANCE);
    EXPECT_EQ(uint32_t(P_COORD_NONE), a->p_coord_state);
    // Requests that would change flags of a node that left: 26, nothing
    // sent, its flags as a reformation left them (a status with them would
    // not be published).
    size_t sends = rec.calls.sends.size();
    uint32_t gone = 3;
    EXPECT_EQ(ETXTBSY, maintenance_switch_request_ver2(a, P_ON, &gone, 1, 0));
    EXPECT_EQ(ETXTBSY, set_node_flag_request_ver2(a, P_SET_P_NODE_HALTED, gone));
    EXPECT_EQ(ETXTBSY, node_enabled_request_ver2(a, P_DISABLED, gone, 0));
    EXPECT_EQ(uint32_t(P_NODE_ENABLED), pm_w(pm_find_node(a, 3)->node_info[PN_LOCAL_FLAGS]));
    EXPECT_EQ(sends, rec.calls.sends.size());
    EXPECT_EQ(uint32_t(P_COORD_NONE), a->p_coord_state);
    // A reset of a restart count answered "unknown message" ends with 38.
    auto *svc = cf_append<bc_p_service>(a->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "svc");
    pm_event_handler(hmtest::pm_msg_event(2, false, hmtest::pm_cmd_bytes(PM_CMD_RESET_RC, 7, 2, "svc")));
    auto resets = sent(RESET_RC_REQ);
    ASSERT_EQ(1u, resets.size());
    EXPECT_EQ(std::vector<uint32_t>{2}, resets[0].nodes);
    EXPECT_EQ(std::string("svc"), std::string(reinterpret_cast<const char *>(resets[0].data.data() + PM_REQ_LEN)));
    cl_event *running = cl_first_event(a->p_coord_running_cmds);
    ASSERT_NE(nullptr, running);
    pm_event_handler(hmtest::pm_reply_event(RESET_RC_REQ, 7, 0,
                                            {{2, 0, hmtest::pm_reply_bytes(PM_STATUS_UNKNOWN_MSG, 2)}},
                                            pm_cmd_of(running)->cmd_id));
    ASSERT_FALSE(rec.calls.replies.empty());
    EXPECT_EQ(uint32_t(ENOSYS), hmtest::pm_answer(rec.calls.replies.back()).status);
    // SET_STATE on node 0 when the package does not wait to relocate:
    // nothing changes.
    uint32_t zero = 0;
    EXPECT_EQ(0, set_package_state_request_ver2(a, &zero, 1, 0, P_NOT_OWNED, 0));
    EXPECT_EQ(uint32_t(P_RUNNING), pm_w(a->p_coord_info[PC_STATE]));
    EXPECT_EQ(2u, pm_w(a->p_coord_info[PC_OWNER]));
    pm_destroy_pe_handle();
}

// Reattach at start: each package the record names runs here again
// before the node joins; names that are no package of this node are
// skipped.
TEST_F(PmReform, ARecordOfDetachedPackagesReattachesThemHere)
{
    hmtest::LogCapture log;
    yo *names = yo_list_create();
    for (const char *n : {"pkgA", "nosuch", "pkgB"})
        yo_list_append(names, yo_string_create(n));
    size_t len = 0;
    char *text = yo_serialize(names, &len);
    yo_delete(&names);
    ASSERT_NE(nullptr, text);
    std::vector<uint8_t> value(text, text + len);
    hm_free(text);
    ASSERT_TRUE(db.put_raw("/detachednodes", {0}));
    ASSERT_TRUE(db.put_raw("/detachednodes/node1", value));
    for (p_node *n : cf_each<p_node>(a->p_nodes))
        n->owner_eval_status = 1;
    // pkgB has a service without a status entry here: not healthy.
    auto *svc = cf_append<bc_p_service>(b->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "svcB");
    pm_reattach_start(nullptr, nullptr, nullptr);
    EXPECT_EQ(1, log.count("Package pkgA is being re-attached on this node."));
    EXPECT_EQ(1, log.count("Package pkgB is being re-attached on this node."));
    EXPECT_EQ(1, log.count("Detached-node record names nosuch"));
    EXPECT_EQ(uint32_t(P_RUNNING), pm_w(a->p_owner_info[PO_STATE]));
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_OWNER]));
    EXPECT_EQ(uint32_t(P_FAIL_WAIT), pm_w(b->p_owner_info[PO_STATE]));
    // The next inquiry reports them to the coordinator.
    pkg_coordinator = 2;
    pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_request(INQUIRY_REQ, 7, {}, 4)));
    pm_reply rep{};
    ASSERT_EQ(0, pm_reply_decode(rec.calls.replies.back().data(), rec.calls.replies.back().size(), &rep));
    EXPECT_EQ(uint32_t(P_OWN_IT), rep.inquiry[1]);
    EXPECT_EQ(uint32_t(P_RUNNING), rep.inquiry[2]);
    // Without a record the link has nothing to do.
    ASSERT_TRUE(db.remove("/detachednodes/node1"));
    log.clear();
    pm_reattach_start(nullptr, nullptr, nullptr);
    EXPECT_EQ(0, log.count("re-attached"));
}

} // namespace

// A cluster without packages: the next coordinator goes to step 1 at once.
TEST(PmReformEmpty, NoPackagesMeansStepOneAtOnce)
{
    hmtest::daemon_loop_setup();
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{}};
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    steps_env = *pm_env_now;
    steps_env.sync = record_sync;
    steps_env.module_version_configured = version_of;
    pm_set_env(&steps_env);
    asked.clear();
    sync_rc = 0;
    pm_event_handler(status_change(2, 1));
    pm_event_handler(barrier(2, 0));
    EXPECT_EQ(uint32_t(PM_RECONFIG_SYNC_1), pm_reform_state);
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(1, asked[1].step);
    pm_reform_state = PM_NONE;
    pkg_incarnation = 0;
}
