// The coordinator: which nodes each request goes to, the data-version
// checks, how replies are counted, and its conversation with the home
// node of a transaction (this node, 1, is coordinator and member; nodes 2
// and 3 are played by the test).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/repl_recorder.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"

namespace {

using namespace cdbtest;

const uint32_t INC = 7;

// Outcome of the node selection for one recorded state: sent (S), data
// version checked only (C), left alone (L), impossible (X).
struct selection_row {
    uint32_t request;
    int mode;
    std::map<uint32_t, char> outcome; // states not named are impossible
};

const uint32_t ALL_STATES[] = {CDB_DB_NO_TRANS,      CDB_DB_TRANS_BEGUN,       CDB_DB_TRANS_PREPARING,
                               CDB_DB_TRANS_PREPARE_FAILED, CDB_DB_TRANS_PREPARED, CDB_DB_TRANS_COMMITTING,
                               CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_ABORTING,   CDB_DB_TRANS_ABORTED,
                               CDB_DB_TRANS_CLEARING,  CDB_DB_TRANS_CLEARED,    NOT_INIT,
                               CDB_DB_TRANS_BEGINNING, CDB_DB_TRANS_BEGIN_FAILED};

class CoordTest : public ReplTest {};

TEST_F(CoordTest, SelectionOfEachRequestAndModeAgainstEachRecordedState)
{
    const uint32_t NT = CDB_DB_NO_TRANS, BG = CDB_DB_TRANS_BEGUN, PG = CDB_DB_TRANS_PREPARING,
                   PF = CDB_DB_TRANS_PREPARE_FAILED, PD = CDB_DB_TRANS_PREPARED, CG = CDB_DB_TRANS_COMMITTING,
                   CD = CDB_DB_TRANS_COMMITTED, AG = CDB_DB_TRANS_ABORTING, AD = CDB_DB_TRANS_ABORTED,
                   LG = CDB_DB_TRANS_CLEARING, LD = CDB_DB_TRANS_CLEARED, BN = CDB_DB_TRANS_BEGINNING,
                   BF = CDB_DB_TRANS_BEGIN_FAILED;
    const int O = CDB_SEND_ORDINARY, R = CDB_SEND_REQUIRED;
    const std::vector<selection_row> table = {
        {CDB_BEGIN_REQ, O, {{NT, 'S'}, {BN, 'C'}, {BG, 'C'}, {PG, 'C'}, {PF, 'C'}, {PD, 'C'}, {BF, 'C'}, {CG, 'L'}, {CD, 'L'}}},
        {CDB_BEGIN_REQ, R, {{NT, 'S'}, {BN, 'S'}, {BG, 'C'}, {PG, 'C'}, {PF, 'C'}, {PD, 'C'}, {BF, 'C'}, {CG, 'L'}, {CD, 'L'}}},
        {CDB_PREPARE_REQ, O, {{NT, 'S'}, {BG, 'S'}, {BN, 'S'}, {PG, 'C'}, {PF, 'C'}, {PD, 'C'}, {CG, 'L'}, {CD, 'L'}}},
        {CDB_PREPARE_REQ, R, {{NT, 'S'}, {BG, 'S'}, {BN, 'S'}, {PG, 'S'}, {PF, 'C'}, {PD, 'C'}, {CG, 'L'}, {CD, 'L'}}},
        {CDB_COMMIT_REQ, O, {{PG, 'S'}, {PD, 'S'}, {NT, 'C'}, {CG, 'C'}, {CD, 'C'}, {LG, 'C'}, {LD, 'C'}}},
        {CDB_ROLLBACK_REQ, O, {{PF, 'S'}, {PD, 'S'}, {NT, 'C'}, {AG, 'C'}, {AD, 'C'}, {LG, 'C'}, {LD, 'C'}, {BF, 'C'}}},
        {CDB_CLEAR_REQ, O, {{BG, 'S'}, {CD, 'S'}, {AD, 'S'}, {BN, 'S'}, {BF, 'S'}, {NT, 'C'}, {LG, 'C'}, {LD, 'C'}}},
    };
    cdb_data_version = 10;
    for (const selection_row &row : table) {
        for (uint32_t s : ALL_STATES) {
            auto it = row.outcome.find(s);
            char want = it == row.outcome.end() ? 'X' : it->second;
            // A data version no request accepts from a node at version 10
            // tells a checked node from one left alone.
            nodes({2});
            coord_state.node_states[0].trans_state = s;
            coord_state.node_states[0].cdb_data_version = 5;
            rec.clear();
            std::vector<uint32_t> ids = cdb_get_cdb_node_ids(row.request, row.mode);
            std::string where = std::string(cdb_msg_type_name(row.request)) + " mode " + std::to_string(row.mode) +
                                " state " + cdb_trans_state_to_string(s);
            bool sent = ids.size() == 1;
            bool unchecked_send = row.mode == R && want == 'S';
            EXPECT_EQ(sent, want == 'S') << where;
            if (want == 'X') {
                ASSERT_EQ(rec.kills.size(), 1u) << where;
                EXPECT_EQ(rec.kills[0].reason, "Invalid transaction state detected") << where;
            } else if (want == 'L' || unchecked_send) {
                EXPECT_TRUE(rec.kills.empty()) << where;
            } else {
                ASSERT_EQ(rec.kills.size(), 1u) << where;
                EXPECT_EQ(rec.kills[0].reason, "Incorrect CDB data version detected") << where;
                EXPECT_EQ(rec.kills[0].core, 1) << where;
            }
        }
    }
    // The in-flight request goes to every node, whatever its state.
    nodes({2, 3});
    coord_state.node_states[1].trans_state = NOT_INIT;
    rec.clear();
    EXPECT_EQ(cdb_get_cdb_node_ids(CDB_INFLIGHT_REQ, O), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(rec.kills.empty());
}

TEST_F(CoordTest, DataVersionWindows)
{
    struct row {
        uint32_t request;
        uint32_t state;
        uint32_t V;
        std::vector<uint32_t> pass, fail;
    };
    const std::vector<row> table = {
        {CDB_COMMIT_REQ, CDB_DB_TRANS_PREPARED, 10, {0, 9, 10, 11, 400}, {8, 1}},
        {CDB_BEGIN_REQ, CDB_DB_NO_TRANS, 10, {0, 9, 10}, {8, 11}},
        {CDB_PREPARE_REQ, CDB_DB_TRANS_BEGUN, 10, {0, 9, 10}, {8, 11}},
        {CDB_ROLLBACK_REQ, CDB_DB_TRANS_PREPARED, 10, {0, 10}, {9, 11}},
        {CDB_CLEAR_REQ, CDB_DB_TRANS_COMMITTED, 10, {0, 1, 9, 10, 11}, {8, 12}},
        {CDB_CLEAR_REQ, CDB_DB_TRANS_COMMITTED, 1, {0, 1, 2, 7, 500}, {}},
    };
    for (const row &r : table) {
        cdb_data_version = r.V;
        std::vector<uint32_t> ids;
        std::vector<uint32_t> versions = r.pass;
        versions.insert(versions.end(), r.fail.begin(), r.fail.end());
        for (size_t i = 0; i < versions.size(); i++)
            ids.push_back(uint32_t(i + 2));
        nodes(ids);
        for (size_t i = 0; i < versions.size(); i++) {
            coord_state.node_states[i].trans_state = r.state;
            coord_state.node_states[i].cdb_data_version = versions[i];
        }
        rec.clear();
        std::string where = std::string(cdb_msg_type_name(r.request)) + " V=" + std::to_string(r.V);
        // Every node is still sent to, the failing ones killed as well.
        EXPECT_EQ(cdb_get_cdb_node_ids(r.request, CDB_SEND_ORDINARY), ids) << where;
        std::vector<uint32_t> killed;
        for (const kill_rec &k : rec.kills)
            killed.push_back(k.node);
        std::vector<uint32_t> want;
        for (size_t i = r.pass.size(); i < versions.size(); i++)
            want.push_back(uint32_t(i + 2));
        EXPECT_EQ(killed, want) << where;
    }
}

TEST_F(CoordTest, RepliesAreCountedUntilEveryNodeHasAnswered)
{
    nodes({1, 2, 3});
    for (cdb_node_state &n : coord_state.node_states)
        n.trans_state = CDB_DB_TRANS_PREPARING;
    int result = -1;
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 1, 5, 11, 0, CDB_DB_TRANS_PREPARED));
    EXPECT_EQ(result, CDB_E_PENDING_REPLIES);
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 2, 5, 11, 5, CDB_DB_TRANS_PREPARE_FAILED));
    EXPECT_EQ(result, CDB_E_PENDING_REPLIES);
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 3, 5, 11, 0, CDB_DB_TRANS_PREPARED));
    EXPECT_EQ(result, 5);
    EXPECT_EQ(coord_state.node_states[1].trans_state, uint32_t(CDB_DB_TRANS_PREPARE_FAILED));
    EXPECT_EQ(coord_state.node_states[2].cdb_data_version, 11u);

    // The rollback's replies are all 0; node 2's failure is what comes out.
    for (cdb_node_state &n : coord_state.node_states)
        n.trans_state = CDB_DB_TRANS_ABORTING;
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 3, 5, 10, 0, CDB_DB_TRANS_ABORTED));
    EXPECT_EQ(result, CDB_E_PENDING_REPLIES);
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 1, 5, 10, 0, CDB_DB_TRANS_ABORTED));
    EXPECT_TRUE(cdb_validate_cdb_reply(&result, 2, 5, 10, 0, CDB_DB_TRANS_ABORTED));
    EXPECT_EQ(result, 5);

    // A reply the sender's recorded state does not wait for changes nothing.
    coord_state.node_states[0].trans_state = CDB_DB_NO_TRANS;
    result = -1;
    EXPECT_FALSE(cdb_validate_cdb_reply(&result, 1, 5, 99, 0, CDB_DB_TRANS_COMMITTED));
    EXPECT_FALSE(cdb_validate_cdb_reply(&result, 9, 5, 99, 0, CDB_DB_TRANS_COMMITTED));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(coord_state.node_states[0].trans_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(coord_state.node_states[0].cdb_data_version, 10u);
}

// --- conversation with the home node -------------------------------------------

bytes id_request(uint32_t type, const cdb_trans_id &id, uint32_t inc = INC)
{
    return cdb_encode_id_msg(cdb_id_msg{cdb_msg_header(type, inc), id});
}

bytes commit_request(const cdb_trans_id &id, const std::vector<std::string> &creates)
{
    return cdb_encode_commit_req(cdb_commit_req_msg{cdb_msg_header(CONF_COMMIT_REQ, INC), descriptor_for(id, creates)});
}

class CoordConversation : public ReplTest {
  protected:
    void SetUp() override
    {
        ReplTest::SetUp();
        nodes({1, 2, 3});
        id = make_id(2);
    }
    // Nodes 2 and 3 answer the last request with these statuses.
    void remote_replies(uint32_t type, uint32_t s2 = 0, uint32_t s3 = 0, const char *text2 = nullptr)
    {
        rec.inject(trans_reply(type, id, s2, INC, 10, text2), 2);
        rec.inject(trans_reply(type, id, s3, INC, 10), 3);
        pump();
    }
    void begin()
    {
        rec.inject_request(id_request(CONF_BEGIN_REQ, id), 2);
        pump();
        remote_replies(CDB_BEGIN_REP);
        ASSERT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_BEGUN));
    }
    std::vector<direct_reply> conf_replies(uint32_t type)
    {
        std::vector<direct_reply> v;
        for (const direct_reply &r : rec.replies_of(type))
            if (r.to == 2)
                v.push_back(r);
        return v;
    }
    cdb_trans_id id;
};

TEST_F(CoordConversation, ACommitRunsThroughEveryPhaseAndIsAnsweredAfterTheClear)
{
    rec.inject_request(id_request(CONF_BEGIN_REQ, id), 2);
    pump();
    ASSERT_EQ(rec.sent_of(CDB_BEGIN_REQ).size(), 1u);
    EXPECT_EQ(rec.sent_of(CDB_BEGIN_REQ)[0].to, (std::vector<uint32_t>{1, 2, 3}));
    rec.inject(trans_reply(CDB_BEGIN_REP, id, 0, INC, 10), 2);
    pump();
    EXPECT_TRUE(conf_replies(CONF_BEGIN_REP).empty());
    rec.inject(trans_reply(CDB_BEGIN_REP, id, 0, INC, 10), 3);
    pump();
    ASSERT_EQ(conf_replies(CONF_BEGIN_REP).size(), 1u);
    EXPECT_EQ(decode_reply(conf_replies(CONF_BEGIN_REP)[0].data).status, 0u);

    rec.inject_request(commit_request(id, {"/a"}), 2);
    pump();
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_PREPARING));
    remote_replies(CDB_PREPARE_REP);
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_COMMITTING));
    // The proxy repeats its commit while the members commit: held, and the
    // earlier request is dropped unanswered.
    rec.inject_request(commit_request(id, {"/a"}), 2);
    pump();
    remote_replies(CDB_COMMIT_REP);
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_CLEARING));
    EXPECT_TRUE(conf_replies(CONF_COMMIT_REP).empty());
    remote_replies(CDB_CLEAR_REP);
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_COMPLETING));
    ASSERT_EQ(conf_replies(CONF_COMMIT_REP).size(), 1u);
    EXPECT_EQ(decode_reply(conf_replies(CONF_COMMIT_REP)[0].data).status, 0u);
    EXPECT_NE(find("/a"), nullptr);
    EXPECT_EQ(cdb_data_version, 11u);

    // Completion of another transaction changes nothing; its own ends it.
    rec.inject(id_request(CONF_COMPLETION_IND, make_id(40)), 2);
    pump();
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_COMPLETING));
    rec.inject(id_request(CONF_COMPLETION_IND, id), 2);
    pump();
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_NO_TRANS));
    EXPECT_EQ(coord_state.trans_id.word[0], 0u);
}

TEST_F(CoordConversation, RefusalsCarryTheirCodesAndTexts)
{
    begin();
    struct row {
        bytes request;
        uint32_t reply_type;
        uint32_t status;
        const char *text;
    };
    rec.inject_request(commit_request(id, {"/a"}), 2);
    pump();
    ASSERT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_PREPARING));
    const std::vector<row> table = {
        {id_request(CONF_BEGIN_REQ, make_id(30)), CONF_BEGIN_REP, CDB_E_OTHER_TRANS,
         "Another transaction is already in progress"},
        {id_request(CONF_ABORT_REQ, id), CONF_ABORT_REP, EINVAL, "Invalid transaction state"},
        {id_request(CONF_ABORT_REQ, make_id(30)), CONF_ABORT_REP, EINVAL, "Abort without begin"},
        {commit_request(make_id(30), {"/b"}), CONF_COMMIT_REP, EINVAL, "Commit without begin"},
    };
    for (const row &r : table) {
        rec.replies.clear();
        rec.inject_request(r.request, 2);
        pump();
        ASSERT_EQ(conf_replies(r.reply_type).size(), 1u) << r.text;
        cdb_trans_reply_msg m = decode_reply(conf_replies(r.reply_type)[0].data);
        EXPECT_EQ(m.status, r.status) << r.text;
        EXPECT_EQ(m.text, r.text);
        EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_PREPARING)) << r.text;
    }
    // An old incarnation's request gets the simple reply of type 3.
    rec.replies.clear();
    rec.inject_request(id_request(CONF_BEGIN_REQ, make_id(30), INC - 1), 2);
    pump();
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].type(), uint32_t(CDB_OLD_INCARNATION_REP));
}

TEST_F(CoordConversation, WhileRecoveringClientRequestsAreToldToAskAgain)
{
    coord_state.reform_recovering = 1;
    rec.inject_request(id_request(CONF_BEGIN_REQ, id), 2);
    rec.inject(id_request(CONF_COMPLETION_IND, id), 2);
    pump();
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].type(), uint32_t(CDB_OLD_INCARNATION_REP));
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(coord_state.trans_id.word[0], 0u);
}

TEST_F(CoordConversation, ANodeOfAnOldReleaseRefusesEveryBegin)
{
    coord_state.node_states[2].msg_version = 2;
    rec.inject_request(id_request(CONF_BEGIN_REQ, id), 2);
    pump();
    ASSERT_EQ(conf_replies(CONF_BEGIN_REP).size(), 1u);
    cdb_trans_reply_msg m = decode_reply(conf_replies(CONF_BEGIN_REP)[0].data);
    EXPECT_EQ(m.status, uint32_t(CDB_E_OLD_RELEASE));
    EXPECT_EQ(m.text, "One or more nodes does not have a recent enough version of Hexmoor");
    EXPECT_TRUE(rec.sent_of(CDB_BEGIN_REQ).empty());
    EXPECT_EQ(coord_state.trans_id.word[0], 0u);
}

TEST_F(CoordConversation, AFailedPrepareRollsBackAndItsTextReachesTheClient)
{
    begin();
    rec.inject_request(commit_request(id, {"/a/b"}), 2);
    pump();
    EXPECT_NE(find("/a/b"), nullptr); // staged here
    // Node 2's failure arrives before node 3's success.
    remote_replies(CDB_PREPARE_REP, EEXIST, 0, "Object /a/b already exists on node 2");
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_ABORTING));
    EXPECT_EQ(rec.sent_of(CDB_ROLLBACK_REQ)[0].to, (std::vector<uint32_t>{1, 2, 3}));
    remote_replies(CDB_ROLLBACK_REP);
    remote_replies(CDB_CLEAR_REP);
    ASSERT_EQ(conf_replies(CONF_COMMIT_REP).size(), 1u);
    cdb_trans_reply_msg m = decode_reply(conf_replies(CONF_COMMIT_REP)[0].data);
    EXPECT_EQ(m.status, uint32_t(EEXIST));
    EXPECT_EQ(m.text, "Object /a/b already exists on node 2");
    EXPECT_EQ(find("/a"), nullptr);
    EXPECT_EQ(cdb_data_version, 10u);
    // A repeated commit after the clear gets the same answer.
    rec.replies.clear();
    rec.inject_request(commit_request(id, {"/a/b"}), 2);
    pump();
    ASSERT_EQ(conf_replies(CONF_COMMIT_REP).size(), 1u);
    EXPECT_EQ(decode_reply(conf_replies(CONF_COMMIT_REP)[0].data).text, "Object /a/b already exists on node 2");
}

TEST_F(CoordConversation, AReplyThatFitsNoStateIsDropped)
{
    begin();
    size_t sent = rec.sent.size();
    // A commit reply while every node is begun, and a repeated begin reply.
    rec.inject(trans_reply(CDB_COMMIT_REP, id, 0, INC, 11), 3);
    rec.inject(trans_reply(CDB_BEGIN_REP, id, 0, INC, 10), 3);
    pump();
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_BEGUN));
    EXPECT_EQ(coord_state.node_states[2].trans_state, uint32_t(CDB_DB_TRANS_BEGUN));
    EXPECT_EQ(rec.sent.size(), sent);
    EXPECT_TRUE(rec.kills.empty());
}

TEST_F(CoordConversation, ARequiredBeginCompletesWithTheFirstFailureAndKillsTheDenier)
{
    rec.loopback = false;
    coord_state.trans_id = id;
    cl_event_queue *caller = cl_create_event_queue("resume step", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    int context = 0;
    ASSERT_EQ(cdb_send_cdb_begin_req_e(INC, &id, 2, caller, &context), 0);
    ASSERT_EQ(rec.sent.size(), 1u);
    const sent_msg &s = rec.sent[0];
    EXPECT_EQ(s.to, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(s.flags & CL_COMM_NO_REPLY);
    EXPECT_EQ(cdb_request_timer_running, 1);

    // Node 1 begins, node 2 has left (transport status 103), node 3 denies.
    auto *set = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    set->key = s.key;
    set->num_replies = 3;
    set->replies = static_cast<cl_comm_msg_t *>(hm_alloc(3 * sizeof(cl_comm_msg_t)));
    const bytes ok = trans_reply(CDB_BEGIN_REP, id, 0, INC, 10), deny = trans_reply(CDB_BEGIN_REP, id, 5, INC, 10);
    const bytes *data[3] = {&ok, nullptr, &deny};
    for (uint32_t i = 0; i < 3; i++) {
        cl_comm_msg_t &r = set->replies[i];
        r.node_id = i + 1;
        r.status = i == 1 ? ECONNABORTED : 0;
        if (data[i]) {
            r.data = hm_alloc(data[i]->size());
            memcpy(r.data, data[i]->data(), data[i]->size());
            r.data_length = uint32_t(data[i]->size());
        }
    }
    cl_enqueue_event(s.reply_queue, cl_create_event(CL_REMOTE_REPLY_EVENT, set, [](void *p) {
                         auto *r = static_cast<cl_comm_replies *>(p);
                         cl_comm_free_replies(&r);
                     }));
    pump();
    ASSERT_EQ(cl_event_queue_size(caller), 1);
    cl_event *e = cl_first_event(caller);
    cl_remove_event(caller, e);
    auto *done = static_cast<cdb_required_done *>(cl_get_event(e));
    EXPECT_EQ(done->context, &context);
    EXPECT_EQ(done->result, ECONNABORTED);
    cl_delete_event(e);
    cl_delete_event_queue(caller);
    ASSERT_EQ(rec.kills.size(), 1u);
    EXPECT_EQ(rec.kills[0].node, 3u);
    EXPECT_EQ(rec.kills[0].core, 0);
    EXPECT_EQ(coord_state.node_states[0].trans_state, uint32_t(CDB_DB_TRANS_BEGUN));
    EXPECT_EQ(cdb_request_timer_running, 0);
}

TEST_F(CoordConversation, TheRequestTimerKillsOnlyTheNodesStillAtTheTimedState)
{
    rec.inject_request(id_request(CONF_BEGIN_REQ, id), 2);
    pump();
    rec.inject(trans_reply(CDB_BEGIN_REP, id, 0, INC, 10), 2);
    pump();
    ASSERT_EQ(cdb_request_timer_running, 1);
    EXPECT_EQ(cdb_timed_request_type, uint32_t(CDB_DB_TRANS_BEGINNING));
    // The 300-second timer pops (its event put on the queue by the test).
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    t->name = hm_strdup(CDB_REQUEST_TIMER);
    cl_enqueue_event(cdb_event_queue, cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
                         auto *e = static_cast<cl_timer2_event *>(p);
                         hm_free(e->name);
                         hm_free(e);
                     }));
    pump();
    ASSERT_EQ(rec.kills.size(), 1u);
    EXPECT_EQ(rec.kills[0].node, 3u);
    EXPECT_EQ(rec.kills[0].core, 1);
    EXPECT_EQ(rec.kills[0].reason, "This node did not reply to a CDB request message.");
    EXPECT_EQ(cdb_request_timer_running, 0);
}

} // namespace
