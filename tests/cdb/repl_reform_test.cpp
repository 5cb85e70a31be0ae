// The reformation after a membership change, driven through the "cdb"
// queue's handler with a recording stand-in of remote sends, the step
// barrier, the status database, kills and the transaction side, and a fake
// clock for the hang timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_reform.h"
#include "cdb/support/reform_stand_in.h"
#include "utils/support/log_capture.h"

namespace {

using reformtest::at;
using reformtest::Inflight;
using reformtest::Kill;
using reformtest::Reply;

class Reformation : public ::testing::Test {
  protected:
    hmtest::LogCapture log;
    reformtest::StandIn io;
    reformtest::Record &r = io.r;

    // A new incarnation with members 1, 2, 3 (coordinator 1), every
    // member answering the version request and the first barrier reached.
    void to_inflight(uint32_t inc)
    {
        cdb_event_handler(reformtest::status_event(inc, {1, 2, 3}));
        cdb_event_handler(reformtest::reply_event(
            inc, {{1, reformtest::version_reply(inc)}, {2, reformtest::version_reply(inc)},
                  {3, reformtest::version_reply(inc)}}));
        cdb_event_handler(reformtest::sync_event(inc, 0));
        ASSERT_EQ(reform_data.state, uint32_t(CDB_REFORM_INFLIGHT));
    }
    void inflight(uint32_t inc, const std::vector<Inflight> &replies)
    {
        std::vector<Reply> in;
        uint32_t node = 1;
        for (auto rep : replies) {
            rep.incarnation = inc;
            in.push_back({node++, rep.encode()});
        }
        cdb_event_handler(reformtest::reply_event(inc, in));
    }
};

TEST_F(Reformation, AQuietClusterPassesBothBarriersAndReleasesTheStatus)
{
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    EXPECT_EQ(config_incarnation, 5u);
    EXPECT_EQ(config_coordinator, 1u);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].msgtype, uint32_t(CDB_CURRENT_VERSION_REQ));
    EXPECT_EQ(r.sent[0].to, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.sent[0].key, 5u);
    EXPECT_EQ(r.sent[0].timeout_usec, 270000000u);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"member suspend", "proxy suspend"}));
    EXPECT_TRUE(r.timers.count(CDB_REFORM_HUNG_TIMER));

    cdb_event_handler(reformtest::reply_event(
        5, {{1, reformtest::version_reply(5)}, {2, reformtest::version_reply(5)}, {3, reformtest::version_reply(5)}}));
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
    cdb_event_handler(reformtest::sync_event(5, 0));
    EXPECT_EQ(r.halts, 1);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].msgtype, uint32_t(CDB_INFLIGHT_REQ));
    EXPECT_EQ(r.sent[1].to, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.sent[1].timeout_usec, 270000000u);

    inflight(5, {at(CDB_DB_NO_TRANS), at(CDB_DB_NO_TRANS), at(CDB_DB_NO_TRANS)});
    EXPECT_EQ(r.syncs, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(r.released.empty());
    EXPECT_TRUE(r.kills.empty());
    cdb_event_handler(reformtest::sync_event(5, 1));
    EXPECT_EQ(log.count("CDB reformation completed."), 1);
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_FALSE(r.timers.count(CDB_REFORM_HUNG_TIMER));
    EXPECT_EQ(r.calls.back(), "proxy resume");
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "member resume"), r.calls.end());
}

TEST_F(Reformation, AMemberWaitsAtTheSecondBarrierWithoutAskingAnyone)
{
    r.local_id = 2;
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    cdb_event_handler(reformtest::reply_event(
        5, {{1, reformtest::version_reply(5)}, {2, reformtest::version_reply(5)}, {3, reformtest::version_reply(5)}}));
    cdb_event_handler(reformtest::sync_event(5, 0));
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_SYNC_1));
    EXPECT_EQ(r.sent.size(), 1u); // the version request only
    EXPECT_EQ(r.syncs, (std::vector<int32_t>{0, 1}));
    // An aborted barrier ends the reformation and the member stays held back.
    cdb_event_handler(reformtest::sync_event(5, 1, CL_STEPABORTED));
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
    EXPECT_EQ(std::find(r.calls.begin(), r.calls.end(), "member resume"), r.calls.end());
}

TEST_F(Reformation, ASecondIncarnationEndsTheFirstAndReleasesItsStatus)
{
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    cdb_event_handler(reformtest::status_event(6, {2, 3}));
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
    EXPECT_EQ(config_incarnation, 6u);
    EXPECT_EQ(config_coordinator, 2u);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_VERSION));
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].to, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(r.sent[1].key, 6u);
    // Version replies of the first are dropped unread.
    cdb_event_handler(reformtest::reply_event(5, {{1, reformtest::version_reply(5)}}));
    EXPECT_TRUE(r.syncs.empty());
    // An older or equal incarnation is handed back untouched.
    cdb_event_handler(reformtest::status_event(6, {2, 3}));
    EXPECT_EQ(r.released, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_VERSION));
}

TEST_F(Reformation, OnlyTheMemberSilentOnTheVersionRequestIsKilled)
{
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    cdb_event_handler(reformtest::reply_event(
        5, {{1, reformtest::version_reply(5)}, {2, {}, ETIMEDOUT}, {3, {}, ETIMEDOUT}}, ETIMEDOUT));
    EXPECT_EQ(r.kills, (std::vector<Kill>{{2, 1, "Did not respond to CDB request"}}));
    EXPECT_EQ(log.count("Node 2 did not respond to a CDB version request"), 1);
    EXPECT_TRUE(r.syncs.empty());
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
}

TEST_F(Reformation, ALaterIncarnationInAnInflightReplyEndsItWithoutRecovery)
{
    to_inflight(5);
    Inflight later = at(CDB_DB_NO_TRANS);
    later.msgtype = CDB_OLD_INCARNATION_REP;
    inflight(5, {at(CDB_DB_TRANS_PREPARED), later, at(CDB_DB_TRANS_PREPARED)});
    EXPECT_TRUE(r.kills.empty());
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
}

TEST_F(Reformation, TwoInflightIdsKillTheSecondReporterAndTheCoordinatorRunsOn)
{
    to_inflight(5);
    inflight(5, {at(CDB_DB_TRANS_PREPARED, 5), at(CDB_DB_TRANS_PREPARED, 5), at(CDB_DB_TRANS_PREPARED, 6)});
    EXPECT_EQ(r.kills, (std::vector<Kill>{{3, 1, "Reported a second transaction in its CDB Inflight reply"}}));
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    // The next incarnation, without node 3, recovers the transaction.
    r.kills.clear();
    cdb_event_handler(reformtest::status_event(6, {1, 2}));
    cdb_event_handler(reformtest::reply_event(
        6, {{1, reformtest::version_reply(6)}, {2, reformtest::version_reply(6)}}));
    cdb_event_handler(reformtest::sync_event(6, 0));
    Inflight committed = at(CDB_DB_TRANS_COMMITTED, 5);
    inflight(6, {committed, at(CDB_DB_TRANS_PREPARED, 5)});
    EXPECT_TRUE(r.kills.empty());
    EXPECT_EQ(r.requests, std::vector<std::string>{"commit"});
    EXPECT_EQ(r.request_timers, std::vector<uint32_t>{CDB_DB_TRANS_COMMITTING});
    EXPECT_EQ(r.syncs, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(r.calls.back(), "adopt COMMITTING");
}

TEST_F(Reformation, StaleNodesAreKilledWithoutCore)
{
    to_inflight(5);
    inflight(5, {at(CDB_DB_NO_TRANS, 0, 10), at(CDB_DB_NO_TRANS, 0, 8), at(CDB_DB_NO_TRANS, 0, 10)});
    EXPECT_EQ(r.kills, (std::vector<Kill>{{2, 0, "Stale configuration. Restart with hxnodeup to re-sync configuration"}}));
    EXPECT_EQ(log.count("Halting node 2 as its configuration data version(8)is older than rest of the cluster (10)"), 1);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
}

TEST_F(Reformation, APendingClientCommitGetsConnectionAborted)
{
    cdb_commit_req_msg req{};
    req.hdr = cdb_msg_header(CONF_COMMIT_REQ, 4);
    cdb_trans_id id = reformtest::trans_id(77);
    req.descriptor.assign(reinterpret_cast<uint8_t *>(&id), reinterpret_cast<uint8_t *>(&id) + sizeof id);
    req.descriptor.resize(120, 0x5a);
    r.pending_request = cdb_encode_commit_req(req);
    r.pending_from = 3;
    to_inflight(5);
    ASSERT_EQ(r.direct_replies.size(), 1u);
    cdb_trans_reply_msg reply{};
    ASSERT_EQ(cdb_decode_trans_reply(r.direct_replies[0].data(), r.direct_replies[0].size(), &reply), 0);
    EXPECT_EQ(r.direct_replies[0].size(), size_t(CDB_TRANS_REPLY_LEN));
    EXPECT_EQ(reply.hdr.msgtype, uint32_t(CONF_COMMIT_REP));
    EXPECT_EQ(reply.hdr.incarnation, 5u);
    EXPECT_EQ(reply.status, uint32_t(ECONNABORTED));
    EXPECT_TRUE(cdb_trans_id_equal(&reply.id, &id));
    EXPECT_FALSE(reply.has_text);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "drop coordinator"), r.calls.end());

    // Begin and abort get their own reply types; others none.
    for (auto [type, want] : {std::pair{CONF_BEGIN_REQ, CONF_BEGIN_REP}, std::pair{CONF_ABORT_REQ, CONF_ABORT_REP}}) {
        cdb_id_msg m{};
        m.hdr = cdb_msg_header(type, 4);
        m.id = id;
        std::vector<uint8_t> bytes = cdb_encode_id_msg(m);
        std::vector<uint8_t> out = cdb_conf_reconfig_reply(bytes.data(), uint32_t(bytes.size()), 9);
        ASSERT_EQ(cdb_decode_trans_reply(out.data(), out.size(), &reply), 0);
        EXPECT_EQ(reply.hdr.msgtype, uint32_t(want));
        EXPECT_EQ(reply.status, uint32_t(ECONNABORTED));
    }
    std::vector<uint8_t> other = cdb_encode_header_only(cdb_msg_header(CDB_INFLIGHT_REQ, 4));
    EXPECT_TRUE(cdb_conf_reconfig_reply(other.data(), uint32_t(other.size()), 9).empty());
}

TEST_F(Reformation, AWaitingResumeChainGoesOnWhenItsRepliesArrive)
{
    to_inflight(5);
    Inflight begun = at(CDB_DB_TRANS_BEGUN);
    begun.committed = true;
    inflight(5, {begun, at(CDB_DB_TRANS_BEGUN), at(CDB_DB_TRANS_BEGUN)});
    EXPECT_EQ(r.requests, std::vector<std::string>{"prepare required"});
    ASSERT_NE(r.wait_queue, nullptr);
    EXPECT_EQ(cdb_active_resume_event_queue, r.wait_queue);
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
    // Every node prepared (the coordinator's reply handling moves them).
    for (auto &e : cdb_recovery_coord.nodes)
        e.trans_state = CDB_DB_TRANS_PREPARED;
    cdb_resume_event_handler(reformtest::completion_event(r.wait_context, 0));
    EXPECT_EQ(cdb_active_resume_event_queue, nullptr);
    EXPECT_EQ(r.requests, (std::vector<std::string>{"prepare required", "commit"}));
    EXPECT_EQ(r.request_timers, std::vector<uint32_t>{CDB_DB_TRANS_COMMITTING});
    EXPECT_EQ(r.syncs, (std::vector<int32_t>{0, 1}));
}

TEST_F(Reformation, LateRepliesOfAnAbandonedReformationEndItsChainWithConnectionAborted)
{
    to_inflight(5);
    Inflight begun = at(CDB_DB_TRANS_BEGUN);
    begun.committed = true;
    inflight(5, {begun, at(CDB_DB_TRANS_BEGUN), at(CDB_DB_TRANS_BEGUN)});
    ASSERT_NE(r.wait_queue, nullptr);
    void *context = r.wait_context;
    cdb_event_handler(reformtest::status_event(6, {1, 2}));
    EXPECT_EQ(cdb_active_resume_event_queue, nullptr);
    EXPECT_EQ(r.released, std::vector<uint32_t>{5});
    cdb_resume_event_handler(reformtest::completion_event(context, 0));
    EXPECT_EQ(log.count("Sending CDB Request was interrupted with reformation while resuming committing"), 1);
    // Recovery done is not called: the new reformation stays in its version step.
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_VERSION));
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
    EXPECT_EQ(r.requests, std::vector<std::string>{"prepare required"});
}

TEST_F(Reformation, AFailedRequiredSendEndsTheReformationWithoutResuming)
{
    r.request_result["prepare required"] = ENOTCONN;
    to_inflight(5);
    Inflight begun = at(CDB_DB_TRANS_BEGUN);
    begun.committed = true;
    inflight(5, {begun, at(CDB_DB_TRANS_BEGUN), at(CDB_DB_TRANS_BEGUN)});
    EXPECT_EQ(cdb_active_resume_event_queue, nullptr);
    EXPECT_EQ(log.count("Unable to complete recovery (107)"), 1);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_EQ(r.syncs, std::vector<int32_t>{0});
    EXPECT_EQ(std::find(r.calls.begin(), r.calls.end(), "proxy resume"), r.calls.end());
}

TEST_F(Reformation, FailedSendsEndIt)
{
    r.send_result = ENOTCONN;
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    EXPECT_EQ(log.count("Reconfig reply while processing cdb_version reply at sequence 5"), 1);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    r.send_result = 0;
    cdb_event_handler(reformtest::status_event(6, {1, 2, 3}));
    r.send_result = ECONNABORTED;
    cdb_event_handler(reformtest::reply_event(
        6, {{1, reformtest::version_reply(6)}, {2, reformtest::version_reply(6)}, {3, reformtest::version_reply(6)}}));
    cdb_event_handler(reformtest::sync_event(6, 0));
    EXPECT_EQ(log.count("Reconfig reply while processing Inflight reply"), 1);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    EXPECT_EQ(r.released, (std::vector<uint32_t>{5, 6}));
}

using ReformationDeathTest = Reformation;

TEST_F(ReformationDeathTest, AReformationThatDoesNotEndIn540SecondsStopsTheDaemon)
{
    cdb_event_handler(reformtest::status_event(5, {1, 2, 3}));
    reformtest::advance(539ull * 1000000u);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_VERSION));
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            reformtest::advance(2ull * 1000000u);
        },
        "CDB reformation is hung!!");
    // A reformation that ended stops its timer.
    cdb_reform_finished();
    reformtest::advance(600ull * 1000000u);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
}

} // namespace
