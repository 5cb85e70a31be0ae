// Recovery of an interrupted configuration transaction after a membership
// change: what the in-flight replies say (and which reporters are killed
// for replies no member can send), the decision over the node states, and
// the requests its resume chain sends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_reform.h"
#include "cdb/support/reform_stand_in.h"
#include "utils/support/log_capture.h"

namespace {

using reformtest::at;
using reformtest::Inflight;
using reformtest::Kill;

// ---- the in-flight check over the replies

std::vector<cdb_reported_reply> replies(const std::vector<std::pair<uint32_t, Inflight>> &in)
{
    std::vector<cdb_reported_reply> out;
    for (auto &[node, r] : in)
        out.push_back({node, 0, r.encode()});
    return out;
}


TEST(InflightCheck, RepliesNoMemberCanSendKillTheirReporterWithACore)
{
    hmtest::LogCapture log;
    const std::vector<uint32_t> nodes = {1, 2, 3};
    Inflight completing = at(CDB_DB_NO_TRANS);
    completing.completing = true;
    completing.id = 5;
    Inflight zero_version = at(CDB_DB_TRANS_PREPARED);
    zero_version.data_version = 0;
    Inflight bad_version = at(CDB_DB_TRANS_PREPARED);
    bad_version.version = 6;
    bad_version.mcv = 6;
    Inflight wrong_type = at(CDB_DB_TRANS_PREPARED);
    wrong_type.msgtype = CDB_CURRENT_VERSION_REP;
    Inflight other_origin = at(CDB_DB_TRANS_BEGUN);
    other_origin.originating = 3;
    Inflight origin = at(CDB_DB_TRANS_BEGUN);
    origin.originating = 2;
    std::vector<uint8_t> truncated = at(CDB_DB_TRANS_PREPARED).encode();
    truncated.resize(60);

    struct row {
        const char *what;
        std::vector<cdb_reported_reply> in;
        uint32_t killed;
    };
    const row rows[] = {
        {"two transaction ids", replies({{1, at(CDB_DB_TRANS_PREPARED, 5)}, {2, at(CDB_DB_TRANS_PREPARED, 6)},
                                         {3, at(CDB_DB_TRANS_PREPARED, 5)}}),
         2},
        {"completing from two nodes", replies({{1, completing}, {2, at(CDB_DB_TRANS_CLEARED)}, {3, completing}}), 3},
        {"zero data version", replies({{1, at(CDB_DB_TRANS_PREPARED)}, {2, zero_version}, {3, at(CDB_DB_NO_TRANS)}}),
         2},
        {"state 4", replies({{1, at(CDB_DB_NO_TRANS)}, {2, at(4)}, {3, at(CDB_DB_NO_TRANS)}}), 2},
        {"state NOT_INIT", replies({{1, at(NOT_INIT)}, {2, at(CDB_DB_NO_TRANS)}, {3, at(CDB_DB_NO_TRANS)}}), 1},
        {"state 99", replies({{1, at(CDB_DB_NO_TRANS)}, {2, at(CDB_DB_NO_TRANS)}, {3, at(99)}}), 3},
        {"a transaction without id",
         replies({{1, at(CDB_DB_NO_TRANS)}, {2, at(CDB_DB_TRANS_BEGUN, 0)}, {3, at(CDB_DB_NO_TRANS)}}), 2},
        {"two originating nodes", replies({{1, origin}, {2, other_origin}, {3, at(CDB_DB_TRANS_BEGUN)}}), 2},
        {"a version it cannot speak", replies({{1, at(CDB_DB_NO_TRANS)}, {2, bad_version}, {3, at(CDB_DB_NO_TRANS)}}),
         2},
        {"another message type", replies({{1, at(CDB_DB_NO_TRANS)}, {2, at(CDB_DB_NO_TRANS)}, {3, wrong_type}}), 3},
        {"a cut reply", {{1, 0, at(CDB_DB_NO_TRANS).encode()}, {2, 0, truncated}, {3, 0, at(CDB_DB_NO_TRANS).encode()}},
         2},
        {"a failed transport status",
         {{1, 0, at(CDB_DB_NO_TRANS).encode()}, {2, EIO, {}}, {3, 0, at(CDB_DB_NO_TRANS).encode()}}, 2},
    };
    for (const row &r : rows) {
        cdb_inflight_result res = cdb_inflight_evaluate(nodes, r.in);
        EXPECT_EQ(res.verdict, CDB_INFLIGHT_END) << r.what;
        ASSERT_EQ(res.kills.size(), 1u) << r.what;
        EXPECT_EQ(res.kills[0].node_id, r.killed) << r.what;
        EXPECT_EQ(res.kills[0].core, 1) << r.what;
    }
}

TEST(InflightCheck, ReformationsAndLateIncarnationsEndItWithoutKills)
{
    hmtest::LogCapture log;
    Inflight later = at(CDB_DB_NO_TRANS);
    later.msgtype = CDB_OLD_INCARNATION_REP;
    for (const auto &in : {replies({{1, at(CDB_DB_NO_TRANS)}, {2, later}}),
                           std::vector<cdb_reported_reply>{{1, 0, at(CDB_DB_NO_TRANS).encode()}, {2, ENOTCONN, {}}},
                           std::vector<cdb_reported_reply>{{1, 0, at(CDB_DB_NO_TRANS).encode()}}}) {
        cdb_inflight_result res = cdb_inflight_evaluate({1, 2}, in);
        EXPECT_EQ(res.verdict, CDB_INFLIGHT_END);
        EXPECT_TRUE(res.kills.empty());
    }
    EXPECT_EQ(log.count("Inflight reply from node 2 had later incarnation number"), 1);
    EXPECT_EQ(log.count("consistency check for node 2 interrupted by cluster reformation"), 1);
}

TEST(InflightCheck, ANodeOneVersionBehindStaysOnlyWhenCommittedSomewhere)
{
    for (bool committed : {true, false}) {
        hmtest::LogCapture log;
        Inflight behind = at(CDB_DB_TRANS_PREPARED, 5, 9);
        Inflight ahead = at(CDB_DB_TRANS_COMMITTED, 5, 10);
        ahead.committed = committed;
        cdb_inflight_result res = cdb_inflight_evaluate({1, 2, 3}, replies({{1, ahead}, {2, behind}, {3, behind}}));
        if (committed) {
            EXPECT_EQ(res.verdict, CDB_INFLIGHT_RECOVER);
            EXPECT_TRUE(res.kills.empty());
            EXPECT_TRUE(res.recovery.committed_somewhere);
            continue;
        }
        EXPECT_EQ(res.verdict, CDB_INFLIGHT_END);
        const std::vector<Kill> want = {
            {2, 0, "Stale configuration. Restart with hxnodeup to re-sync configuration"},
            {3, 0, "Stale configuration. Restart with hxnodeup to re-sync configuration"}};
        std::vector<Kill> got;
        for (auto &k : res.kills)
            got.push_back({k.node_id, k.core, k.reason});
        EXPECT_EQ(got, want);
        EXPECT_EQ(log.count("Halting node 2 as its configuration data version(9)is older than rest of the cluster (10)"),
                  1);
        EXPECT_EQ(log.count("Restarting node 3 with hxnodeup will re-sync the configuration"), 1);
    }
}

TEST(InflightCheck, PerNodeRecoveryCountsFinishedNodesCleared)
{
    hmtest::LogCapture log;
    // Node 1 finished the transaction (its last id is the one in flight),
    // node 3 is at NO_TRANS with the latest data after a commit elsewhere,
    // node 4 at NO_TRANS one version behind stays NO_TRANS.
    Inflight finished = at(CDB_DB_NO_TRANS);
    finished.id = 5;
    Inflight committed = at(CDB_DB_TRANS_COMMITTED, 5, 10);
    committed.committed = true;
    committed.originating = 4;
    committed.descriptor = std::vector<uint8_t>(60, 0xab);
    Inflight begun = at(CDB_DB_TRANS_BEGUN, 5, 10);
    begun.last_status = 22;
    cdb_inflight_result res = cdb_inflight_evaluate(
        {1, 2, 3, 4, 5}, replies({{1, finished}, {2, committed}, {3, at(CDB_DB_NO_TRANS, 0, 10)},
                                  {4, at(CDB_DB_NO_TRANS, 0, 9)}, {5, begun}}));
    ASSERT_EQ(res.verdict, CDB_INFLIGHT_RECOVER);
    const uint32_t want[] = {CDB_DB_TRANS_CLEARED, CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_CLEARED, CDB_DB_NO_TRANS,
                             CDB_DB_TRANS_BEGUN};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(res.coord.nodes[i].trans_state, want[i]) << "node " << i + 1;
    EXPECT_TRUE(cdb_trans_id_equal(&res.coord.trans_id, &res.recovery.trans_id));
    EXPECT_EQ(res.coord.originating_node, 4u);
    EXPECT_EQ(res.recovery.latest_data_version, 10u);
    EXPECT_EQ(res.recovery.trans_d, committed.descriptor);
    EXPECT_EQ(res.recovery.inflight_reply_node, 2u);
    EXPECT_EQ(res.coord.conf_result_status, 22u);
    EXPECT_EQ(res.coord.min_msg_version, 5u);
    EXPECT_EQ(log.count("Inflight adjustment (finished): (C) node 1 is CLEARED"), 1);
    EXPECT_EQ(log.count("Inflight adjustment (startup): (C) node 3 is CLEARED"), 1);
}

// ---- the decision and its chain, as a table

struct Node {
    uint32_t state;
    uint32_t dv = 10;
};

cdb_reform_coord table(const std::vector<Node> &nodes, bool with_trans = true)
{
    cdb_reform_coord c{};
    c.min_msg_version = 5;
    c.reform_recovering = true;
    c.trans_state = CDB_COORD_NO_TRANS;
    if (with_trans)
        c.trans_id = reformtest::trans_id(5);
    uint32_t id = 1;
    for (const Node &n : nodes) {
        cdb_reform_node e{};
        e.node_id = id++;
        e.trans_state = n.state;
        e.cdb_data_version = n.dv;
        e.msg_version = 5;
        if (with_trans)
            e.trans_id = c.trans_id;
        c.nodes.push_back(e);
    }
    return c;
}

int chain_status;
int chain_calls;

class RecoveryTable : public ::testing::Test {
  protected:
    void SetUp() override
    {
        chain_status = -99;
        chain_calls = 0;
    }
    hmtest::LogCapture log;
    reformtest::StandIn io;
};

TEST_F(RecoveryTable, NodeStatesGiveTheStateAndTheRequests)
{
    using S = std::vector<Node>;
    enum { NONE, COMPLETING_FLAG = 1, COMMITTED_FLAG = 2, ORIGIN_GONE = 4 };
    struct row {
        const char *what;
        S nodes;
        int flags;
        int result;
        uint32_t decided;                    // coordinator state the decision enters
        std::vector<std::string> requests;   // sent by the chain
        std::vector<uint32_t> timers;        // request timers started
        uint32_t final_state;                // after the chain
    };
    const uint32_t P = CDB_DB_TRANS_PREPARED;
    const row rows[] = {
        {"all cleared, completing", S{{CDB_DB_TRANS_CLEARED}, {CDB_DB_TRANS_CLEARED}, {CDB_DB_TRANS_CLEARED}},
         COMPLETING_FLAG, 0, CDB_COORD_COMPLETING, {}, {}, CDB_COORD_COMPLETING},
        {"all cleared", S{{CDB_DB_TRANS_CLEARED}, {CDB_DB_TRANS_CLEARED}}, NONE, 0, CDB_COORD_COMPLETING, {}, {},
         CDB_COORD_NO_TRANS},
        {"one committed, others prepared", S{{CDB_DB_TRANS_COMMITTED}, {P}, {P}}, NONE, 0, CDB_COORD_COMMITTING,
         {"commit"}, {CDB_DB_TRANS_COMMITTING}, CDB_COORD_COMMITTING},
        {"cleared and aborted, not committed", S{{CDB_DB_TRANS_CLEARED}, {CDB_DB_TRANS_ABORTED}}, NONE, 0,
         CDB_COORD_ABORTING, {"clear"}, {}, CDB_COORD_CLEARING},
        {"cleared and prepared, committed somewhere", S{{CDB_DB_TRANS_CLEARED}, {P}}, COMMITTED_FLAG, 0,
         CDB_COORD_COMMITTING, {"commit"}, {CDB_DB_TRANS_COMMITTING}, CDB_COORD_COMMITTING},
        {"all begun, originating node gone", S{{CDB_DB_TRANS_BEGUN}, {CDB_DB_TRANS_BEGUN}}, ORIGIN_GONE, 0,
         CDB_COORD_BEGUN, {"clear"}, {}, CDB_COORD_CLEARING},
        {"all begun, originating node present", S{{CDB_DB_TRANS_BEGUN}, {CDB_DB_TRANS_BEGUN}}, NONE, 0,
         CDB_COORD_BEGUN, {}, {}, CDB_COORD_BEGUN},
        {"a node preparing", S{{CDB_DB_TRANS_PREPARING}, {P}, {P}}, NONE, 0, CDB_COORD_PREPARING, {},
         {CDB_DB_TRANS_PREPARING}, CDB_COORD_PREPARING},
        {"a node preparing, another aborting", S{{CDB_DB_TRANS_PREPARING}, {CDB_DB_TRANS_ABORTING}}, NONE, 0,
         CDB_COORD_ABORTING, {}, {CDB_DB_TRANS_PREPARING}, CDB_COORD_ABORTING},
        {"prepared and prepare failed", S{{P}, {CDB_DB_TRANS_PREPARE_FAILED}}, NONE, 0, CDB_COORD_PREPARING,
         {"rollback"}, {}, CDB_COORD_ABORTING},
        {"all prepared", S{{P}, {P}}, NONE, 0, CDB_COORD_PREPARING, {"commit"}, {}, CDB_COORD_COMMITTING},
        {"aborted and prepared", S{{CDB_DB_TRANS_ABORTED}, {P}}, NONE, 0, CDB_COORD_ABORTING, {"rollback"}, {},
         CDB_COORD_ABORTING},
        {"all clearing", S{{CDB_DB_TRANS_CLEARING}, {CDB_DB_TRANS_CLEARED}}, NONE, 0, CDB_COORD_CLEARING, {},
         {CDB_DB_TRANS_CLEARING}, CDB_COORD_CLEARING},
        {"beginning and begin failed", S{{CDB_DB_TRANS_BEGINNING}, {CDB_DB_TRANS_BEGIN_FAILED}}, NONE, 0,
         CDB_COORD_BEGINNING, {}, {CDB_DB_TRANS_BEGINNING}, CDB_COORD_BEGINNING},
        {"begin failed and no trans", S{{CDB_DB_TRANS_BEGIN_FAILED}, {CDB_DB_NO_TRANS}}, NONE, 0,
         CDB_COORD_BEGINNING, {"begin"}, {CDB_DB_TRANS_BEGINNING}, CDB_COORD_BEGINNING},
        {"only begin failed", S{{CDB_DB_TRANS_BEGIN_FAILED}, {CDB_DB_TRANS_BEGIN_FAILED}}, NONE, 0,
         CDB_COORD_BEGINNING, {"clear"}, {}, CDB_COORD_CLEARING},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        io.r.requests.clear();
        io.r.request_timers.clear();
        chain_status = -99;
        cdb_reform_coord c = table(r.nodes);
        c.originating_node = (r.flags & ORIGIN_GONE) ? 42 : 1;
        reconfig_recovery rec{};
        rec.trans_id = c.trans_id;
        rec.latest_data_version = 10;
        rec.completing = r.flags & COMPLETING_FLAG;
        rec.committed_somewhere = r.flags & COMMITTED_FLAG;
        rec.has_inflight_reply = true;
        cdb_recovery_decision d = cdb_recovery_decide(c, rec);
        EXPECT_EQ(d.result, r.result);
        EXPECT_TRUE(d.kills.empty());
        EXPECT_STREQ(cdb_coord_trans_state_to_string(d.coord_state), cdb_coord_trans_state_to_string(r.decided));
        cdb_recovery_coord = d.coord;
        cdb_resume_start(d.chain, &rec, [](int status) {
            chain_status = status;
            chain_calls++;
        });
        EXPECT_EQ(chain_status, 0);
        EXPECT_EQ(io.r.requests, r.requests);
        EXPECT_EQ(io.r.request_timers, r.timers);
        EXPECT_STREQ(cdb_coord_trans_state_to_string(cdb_recovery_coord.trans_state),
                     cdb_coord_trans_state_to_string(r.final_state));
    }
    EXPECT_EQ(chain_calls, int(sizeof rows / sizeof rows[0]));
}

TEST_F(RecoveryTable, WithoutTransactionTheFirstStaleNodeIsKilled)
{
    reconfig_recovery rec{};
    rec.latest_data_version = 10;
    cdb_recovery_decision d = cdb_recovery_decide(table({{CDB_DB_NO_TRANS}, {CDB_DB_NO_TRANS}}, false), rec);
    EXPECT_EQ(d.result, 1);
    EXPECT_TRUE(d.kills.empty());
    EXPECT_EQ(d.coord_state, uint32_t(CDB_COORD_NO_TRANS));

    d = cdb_recovery_decide(table({{CDB_DB_NO_TRANS}, {CDB_DB_NO_TRANS, 9}, {CDB_DB_NO_TRANS, 8}}, false), rec);
    EXPECT_EQ(d.result, -1);
    ASSERT_EQ(d.kills.size(), 1u);
    EXPECT_EQ(d.kills[0].node_id, 2u);
    EXPECT_EQ(d.kills[0].core, 0);
    EXPECT_EQ(d.kills[0].reason, "Stale configuration data. Restart it with hxnodeup to re-sync configuration");
    EXPECT_EQ(log.count("Node 2 has stale configuration data and cannot participate in this cluster (9 < 10)"), 1);

    // A node too old for the transaction protocol.
    cdb_reform_coord c = table({{CDB_DB_TRANS_PREPARED}, {CDB_DB_TRANS_PREPARED}});
    c.nodes[1].msg_version = 2;
    rec.has_inflight_reply = true;
    d = cdb_recovery_decide(c, rec);
    EXPECT_EQ(d.result, -1);
    ASSERT_EQ(d.kills.size(), 1u);
    EXPECT_EQ(d.kills[0].node_id, 2u);
    EXPECT_EQ(d.kills[0].reason, "Too old to participate in a transaction");
}

TEST_F(RecoveryTable, CombinationsNoRecoveryCoversKillAReporterNotTheCoordinator)
{
    struct row {
        const char *what;
        std::vector<Node> nodes;
        bool committed_somewhere;
        uint32_t killed;
    };
    const row rows[] = {
        {"committed and aborted", {{CDB_DB_TRANS_COMMITTED}, {CDB_DB_TRANS_ABORTED}}, false, 2},
        {"committing and prepare failed", {{CDB_DB_TRANS_PREPARE_FAILED}, {CDB_DB_TRANS_COMMITTING}}, false, 1},
        {"committed somewhere and begin failed", {{CDB_DB_TRANS_BEGUN}, {CDB_DB_TRANS_BEGIN_FAILED}}, true, 2},
        {"a transaction no node is in", {{CDB_DB_NO_TRANS}, {CDB_DB_NO_TRANS}}, false, 1},
    };
    for (const row &r : rows) {
        reconfig_recovery rec{};
        rec.latest_data_version = 10;
        rec.committed_somewhere = r.committed_somewhere;
        rec.has_inflight_reply = true;
        cdb_recovery_decision d = cdb_recovery_decide(table(r.nodes), rec);
        EXPECT_EQ(d.result, -1) << r.what;
        EXPECT_EQ(d.chain, CDB_RESUME_NONE) << r.what;
        ASSERT_EQ(d.kills.size(), 1u) << r.what;
        EXPECT_EQ(d.kills[0].node_id, r.killed) << r.what;
        EXPECT_EQ(d.kills[0].core, 1) << r.what;
    }
    EXPECT_EQ(log.count("Invalid transaction recovery state"), 4);
}

TEST_F(RecoveryTable, AFailedSendEndsTheChainWithItsStatus)
{
    io.r.request_result["commit"] = ECONNABORTED;
    cdb_recovery_coord = table({{CDB_DB_TRANS_COMMITTED}, {CDB_DB_TRANS_PREPARED}});
    reconfig_recovery rec{};
    rec.has_inflight_reply = true;
    cdb_recovery_coord.trans_state = CDB_COORD_COMMITTING;
    cdb_resume_start(CDB_RESUME_COMMITTING, &rec, [](int status) { chain_status = status; });
    EXPECT_EQ(chain_status, ECONNABORTED);
    EXPECT_EQ(io.r.requests, std::vector<std::string>{"commit"});
    EXPECT_TRUE(io.r.request_timers.empty());
    EXPECT_EQ(log.count("Reconfig reply while sending reconfig CDB_COMMIT_REQ"), 1);
}

} // namespace

namespace {

// Whatever three members report, the coordinator never stops: the check
// and the decision either recover through a chain that runs to its end,
// or kill reporters that are members, or end the reformation.
TEST_F(RecoveryTable, AnyReportedStatesLeaveTheCoordinatorRunning)
{
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int recovered = 0, ended = 0;
    std::set<int> chains;
    for (int round = 0; round < 4000; round++) {
        std::vector<cdb_reported_reply> in;
        for (uint32_t node = 1; node <= 3; node++) {
            // Every third round the finished states only, so that the
            // chains for a finished transaction come up too.
            const uint32_t finished[] = {CDB_DB_NO_TRANS, CDB_DB_TRANS_CLEARED, CDB_DB_TRANS_CLEARING};
            uint32_t state = round % 3 == 0 ? finished[next(3)] : next(17);
            uint32_t id = next(3) == 0 ? 6 : 5;
            uint32_t dv = next(4) == 0 ? 9 : 10;
            Inflight r = at(state, id, dv);
            r.version = 3 + next(3);
            r.completing = next(6) == 0;
            r.committed = next(4) == 0;
            r.originating = next(3) == 0 ? 1 + next(4) : 0;
            r.last_status = next(5) == 0 ? 22 : 0;
            if (next(3) == 0)
                r.descriptor = std::vector<uint8_t>(56, 1);
            in.push_back({node, 0, r.encode()});
        }
        cdb_inflight_result res = cdb_inflight_evaluate({1, 2, 3}, in);
        for (auto &k : res.kills)
            ASSERT_TRUE(k.node_id >= 1 && k.node_id <= 3);
        if (res.verdict != CDB_INFLIGHT_RECOVER) {
            ended++;
            continue;
        }
        cdb_recovery_decision d = cdb_recovery_decide(res.coord, res.recovery);
        for (auto &k : d.kills)
            ASSERT_TRUE(k.node_id >= 1 && k.node_id <= 3);
        ASSERT_EQ(d.result == -1, !d.kills.empty());
        if (d.result != 0)
            continue;
        ASSERT_NE(d.chain, CDB_RESUME_NONE);
        chains.insert(d.chain);
        cdb_recovery_coord = d.coord;
        chain_status = -99;
        cdb_resume_start(d.chain, &res.recovery, [](int status) { chain_status = status; });
        // Waiting links (at most two in a chain): their replies come in
        // as a success.
        for (int wait = 0; wait < 3 && cdb_active_resume_event_queue; wait++)
            cdb_resume_event_handler(reformtest::completion_event(io.r.wait_context, 0));
        EXPECT_EQ(chain_status, 0);
        EXPECT_EQ(cdb_active_resume_event_queue, nullptr);
        recovered++;
    }
    // Both outcomes occur often enough to mean something.
    EXPECT_GT(recovered, 100);
    EXPECT_GT(ended, 100);
    EXPECT_EQ(chains.size(), 7u);
}

} // namespace
