// Node halt, status query, safety timer, audit texts and the receiving side
// of remote port 3, driven in-process through the server's events.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdsrv/support/cs_fixture.h"
#include "pkg/pkg.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

using namespace hmtest;

namespace {

cs_data record()
{
    cs_data d;
    cs_init_data(&d);
    return d;
}

std::vector<uint8_t> ack(uint32_t op, uint32_t result)
{
    std::vector<uint8_t> m(CS_HDR_LEN);
    cs_build_hdr(m.data(), op, result, 0, 0, 0);
    return m;
}

class CsNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h.w.privileges["root"] = 40;
        h.w.nodes = {{"node1", 1}, {"node2", 2}, {"node3", 3}};
    }
    void TearDown() override { pkg_coordinator = -1; }
    std::vector<uint8_t> halt(const char *node, uint32_t op = NODE_DISABLE_REQ)
    {
        cs_data d = record();
        snprintf(d.node_name, sizeof d.node_name, "%s", node);
        return cs_request_bytes(op, d);
    }
    CsHarness h;
};

TEST_F(CsNode, HaltOfAnotherNodeEndsWhenItLeavesTheMembership)
{
    EXPECT_TRUE(h.local(halt("node2")).empty());
    ASSERT_EQ(h.w.sent.size(), 1u);
    const CsSent s = h.w.sent[0];
    EXPECT_EQ(s.port, 3u);
    EXPECT_EQ(s.node, 2u);
    EXPECT_EQ(s.flags, 18u);
    cs_data d;
    ASSERT_EQ(cs_unpack_msg(s.data.data(), s.data.size(), &d, nullptr), 0);
    EXPECT_EQ(d.node_id, 2);
    EXPECT_EQ(word(s.data, 8), 12u);
    EXPECT_EQ(h.w.callbacks_set, 1);

    h.reply_to(s, ack(NODE_ACK, 0));
    ASSERT_EQ(h.w.timers.size(), 1u);
    EXPECT_EQ(h.w.timers[0].name, "cmdsrv halt timeout");
    EXPECT_EQ(h.w.timers[0].secs, 500u);
    EXPECT_TRUE(h.answers().empty());

    h.status_event(s.key, {{1, 1}, {2, 1}, {3, 1}});   // another change: still a member
    EXPECT_TRUE(h.answers().empty());
    h.status_event(s.key, {{1, 1}, {2, 0}, {3, 1}});
    ASSERT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(word(h.answers()[0], 0), uint32_t(NODE_ACK));
    EXPECT_EQ(word(h.answers()[0], 5), 0u);
    EXPECT_EQ(h.w.status_done, 2) << "every status event is handed back";
    EXPECT_EQ(h.w.callbacks_deleted, 1);
    EXPECT_EQ(cs_halt_list_length(), 0u);

    // Late arrivals for the answered entry are dropped.
    h.reply_to(s, ack(NODE_ACK, 0));
    h.status_event(s.key, {{2, 0}});
    h.pop_timer(h.w.timers[0]);
    EXPECT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(h.w.status_done, 3);
    EXPECT_EQ(cs_keys_alive(), 0u);
}

TEST_F(CsNode, HaltsQueueAndASecondHaltOfTheSameNodeGets17)
{
    h.local(halt("node2"));
    auto second = h.local(halt("node2", NODE_DISABLE_FORCE_REQ));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(word(second[0], 0), uint32_t(NODE_ACK));
    EXPECT_EQ(word(second[0], 5), 17u);
    EXPECT_TRUE(h.local(halt("node3")).empty());
    EXPECT_EQ(h.w.sent.size(), 1u) << "the halt of node3 waits for the first";
    EXPECT_EQ(cs_halt_list_length(), 2u);

    h.reply_to(h.w.sent[0], ack(NODE_ACK, 0));
    h.pop_timer(h.w.timers[0]);   // 500 s without leaving
    ASSERT_EQ(h.answers().size(), 2u);
    EXPECT_EQ(word(h.answers()[1], 5), 110u);
    ASSERT_EQ(h.w.sent.size(), 2u);
    EXPECT_EQ(h.w.sent[1].node, 3u);

    h.reply_to(h.w.sent[1], ack(WRONG_VERSION_ACK, 0));
    ASSERT_EQ(h.answers().size(), 3u);
    EXPECT_EQ(word(h.answers()[2], 5), 38u);
    EXPECT_EQ(cs_halt_list_length(), 0u);
}

TEST_F(CsNode, HaltOfThisNodeIsAnsweredByItsOwnReply)
{
    h.local(halt(""));
    ASSERT_EQ(h.w.sent.size(), 1u);
    EXPECT_EQ(h.w.sent[0].node, 1u);
    h.reply_to(h.w.sent[0], ack(NODE_ACK, 0));
    ASSERT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(word(h.answers()[0], 5), 0u);
    EXPECT_TRUE(h.w.timers.empty());

    h.local(halt("node3"));
    h.reply_to(h.w.sent[1], {}, ECONNABORTED);
    ASSERT_EQ(h.answers().size(), 2u);
    EXPECT_EQ(word(h.answers()[1], 5), 103u);
}

TEST_F(CsNode, HaltedNodeAnswersAtItsLinkAndGoesOnThreeSecondsLater)
{
    h.remote(halt("", NODE_DISABLE_DETACH_REQ), 2);
    ASSERT_EQ(h.w.shutdowns.size(), 1u);
    EXPECT_EQ(h.w.shutdowns[0], std::make_pair(0, 1));
    EXPECT_TRUE(h.w.remote_replies.empty());

    h.remote(halt("", NODE_DISABLE_REQ), 3);
    ASSERT_EQ(h.w.remote_replies.size(), 1u);
    EXPECT_EQ(word(h.w.remote_replies[0], 5), 17u) << "already shutting down";

    cs_shutdown(nullptr, nullptr, nullptr);
    ASSERT_EQ(h.w.remote_replies.size(), 2u);
    EXPECT_EQ(word(h.w.remote_replies[1], 0), uint32_t(NODE_ACK));
    EXPECT_EQ(word(h.w.remote_replies[1], 5), 0u);
    EXPECT_EQ(h.w.links_done, 0);
    ASSERT_EQ(h.w.timers.size(), 1u);
    EXPECT_EQ(h.w.timers[0].name, "cmdsrv halt reply delay");
    EXPECT_EQ(h.w.timers[0].secs, 3u);
    h.pop_timer(h.w.timers[0]);
    EXPECT_EQ(h.w.links_done, 1);
    h.w.shutdown_complete(0);
    EXPECT_EQ(h.w.remote_replies.size(), 2u);
}

TEST_F(CsNode, FailedShutdownAnswersItsStatusAndAllowsAnotherHalt)
{
    h.remote(halt("", NODE_DISABLE_FORCE_REQ), 2);
    ASSERT_EQ(h.w.shutdowns.size(), 1u);
    EXPECT_EQ(h.w.shutdowns[0], std::make_pair(1, 0));
    h.w.shutdown_complete(16);
    ASSERT_EQ(h.w.remote_replies.size(), 1u);
    EXPECT_EQ(word(h.w.remote_replies[0], 5), 16u);
    h.remote(halt(""), 2);
    EXPECT_EQ(h.w.shutdowns.size(), 2u);
}

TEST_F(CsNode, RemotePortThreeServesMembersOnlyAndChecksLengths)
{
    std::vector<uint8_t> good = halt("");
    std::vector<uint8_t> beyond = cs_request_bytes(AUDIT_MSG_REQ, record());
    beyond[35] += 4;
    struct {
        const char *what;
        std::vector<uint8_t> msg;
        uint32_t from;
        uint32_t op, result;
    } rows[] = {
        {"a node that is not a member", good, 4, GENERAL_ACK, 1},
        {"a configured node outside the membership", good, 5, GENERAL_ACK, 1},
        {"20 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 20), 2, GENERAL_ACK, 7},
        {"data beyond the message", beyond, 2, GENERAL_ACK, 7},
        {"minimum version 5", cs_request_bytes(AUDIT_MSG_REQ, record(), 5, 5), 2, WRONG_VERSION_ACK, 0},
        {"a package op", cs_request_bytes(PKG_START_REQ, record()), 2, BAD_OP_TYPE_ACK, 0},
    };
    h.w.members[5] = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        h.w.remote_replies.clear();
        h.remote(row.msg, row.from);
        ASSERT_EQ(h.w.remote_replies.size(), 1u);
        EXPECT_EQ(word(h.w.remote_replies[0], 0), row.op);
        EXPECT_EQ(word(h.w.remote_replies[0], 5), row.result);
    }
    EXPECT_TRUE(h.w.shutdowns.empty());
}

TEST_F(CsNode, StatusQueryReadsTheEntryOnItsNode)
{
    const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6, 7};
    h.w.entries[entry_key(3, 2, "svc_a")] = value;
    cs_data d = record();
    snprintf(d.node_name, sizeof d.node_name, "node3");
    snprintf(d.status_name, sizeof d.status_name, "svc_a");
    d.status_type = 2;
    auto refused = h.local(cs_request_bytes(GET_HEALTH_REQ, d), "mon", "node2");
    ASSERT_EQ(refused.size(), 1u) << "no role at all";
    EXPECT_EQ(word(refused[0], 5), 1u);
    h.w.privileges["mon"] = 10;
    h.answers().clear();
    h.local(cs_request_bytes(GET_HEALTH_REQ, d), "mon", "node2");
    ASSERT_EQ(h.w.sent.size(), 1u);
    const CsSent s = h.w.sent[0];
    EXPECT_EQ(s.node, 3u);
    EXPECT_EQ(word(s.data, 8), uint32_t(strlen("svc_a") + 33));

    // The receiving side (node 3) answers from its store...
    h.remote(s.data, 1);
    ASSERT_EQ(h.w.remote_replies.size(), 1u);
    const auto reply = h.w.remote_replies[0];
    EXPECT_EQ(word(reply, 0), uint32_t(GET_HEALTH_ACK));
    EXPECT_EQ(word(reply, 8), uint32_t(strlen("svc_a") + 45 + value.size() + 8));
    // ...and the command gets those bytes.
    h.reply_to(s, reply);
    ASSERT_EQ(h.answers().size(), 1u);
    void *got = nullptr;
    uint32_t size = 0;
    const auto &a = h.answers()[0];
    ASSERT_EQ(cln_check_reply_msg(a.data(), a.size(), nullptr, &got, &size, nullptr), 0);
    ASSERT_EQ(size, value.size());
    EXPECT_EQ(memcmp(got, value.data(), size), 0);
    hm_free(got);

    // A missing entry: the store's 2.
    snprintf(d.status_name, sizeof d.status_name, "svc_missing");
    h.local(cs_request_bytes(GET_HEALTH_REQ, d), "mon", "node2");
    h.remote(h.w.sent.back().data, 1);
    h.reply_to(h.w.sent.back(), h.w.remote_replies.back());
    ASSERT_EQ(h.answers().size(), 2u);
    EXPECT_EQ(word(h.answers()[1], 0), uint32_t(GET_HEALTH_ACK));
    EXPECT_EQ(word(h.answers()[1], 5), 2u);
}

TEST_F(CsNode, PackageStatusNeedsACoordinator)
{
    cs_data d = record();
    snprintf(d.status_name, sizeof d.status_name, "pkg1");
    d.status_type = 5;
    auto replies = h.local(cs_request_bytes(GET_HEALTH_REQ, d));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(word(replies[0], 0), uint32_t(GET_HEALTH_ACK));
    EXPECT_EQ(word(replies[0], 5), 26u);
    pkg_coordinator = 2;
    EXPECT_TRUE(h.local(cs_request_bytes(GET_HEALTH_REQ, d)).empty());
    EXPECT_EQ(h.w.sent.back().node, 2u);
}

TEST_F(CsNode, SafetyTimerStates)
{
    struct {
        int32_t value;   // -2: item absent
        std::vector<std::string> calls;
        int on_result;
        uint32_t result;
    } rows[] = {
        {-2, {"on"}, 0, 0},
        {0, {"off"}, 0, 0},
        {1, {"on"}, 0, 0},
        {2, {"reboot", "on"}, 0, 0},
        {3, {"panic", "on"}, 0, 0},
        {1, {"on"}, EIO, EIO},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        h.w.safety_calls.clear();
        h.w.safety_on_result = row.on_result;
        cs_data d = record();
        d.safety_state = row.value;
        auto replies = h.local(cs_request_bytes(SET_SAFETY_REQ, d));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(word(replies[0], 0), uint32_t(GENERAL_ACK));
        EXPECT_EQ(word(replies[0], 5), row.result);
        EXPECT_EQ(h.w.safety_calls, row.calls);
    }
}

TEST_F(CsNode, AuditTextTravelsToTheNodeAndIsLoggedEscaped)
{
    cs_data d = record();
    snprintf(d.node_name, sizeof d.node_name, "node3");
    snprintf(d.audit_msg, sizeof d.audit_msg, "operator note\nInjected line");
    h.local(cs_request_bytes(AUDIT_MSG_REQ, d));
    ASSERT_EQ(h.w.sent.size(), 1u);
    EXPECT_EQ(h.w.sent[0].node, 3u);
    EXPECT_EQ(word(h.w.sent[0].data, 8), uint32_t(strlen(d.audit_msg) + 1 + 28));
    LogCapture cap;
    h.remote(h.w.sent[0].data, 1);
    EXPECT_EQ(cap.count("operator note\\nInjected line"), 1);
    EXPECT_EQ(cap.count("operator note\nInjected"), 0);
    ASSERT_EQ(h.w.remote_replies.size(), 1u);
    EXPECT_EQ(word(h.w.remote_replies[0], 7), 40u);
    h.reply_to(h.w.sent[0], h.w.remote_replies[0]);
    ASSERT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(word(h.answers()[0], 0), uint32_t(GENERAL_ACK));
    EXPECT_EQ(word(h.answers()[0], 5), 0u);

    // A version-1 command sends no text; it is still acknowledged.
    h.local(cs_request_bytes(AUDIT_MSG_REQ, d, 1, 1));
    EXPECT_EQ(word(h.w.sent[1].data, 8), 28u);
    cap.clear();
    h.remote(h.w.sent[1].data, 1);
    EXPECT_EQ(cap.count("operator note"), 0);
    EXPECT_EQ(word(h.w.remote_replies[1], 5), 0u);
}

TEST_F(CsNode, AForwardWhoseReplyFailsAnswersTheFailureAndLogsIt)
{
    cs_data audit = record();
    snprintf(audit.node_name, sizeof audit.node_name, "node3");
    snprintf(audit.audit_msg, sizeof audit.audit_msg, "note");
    const struct {
        const char *what;
        uint32_t op;
        std::vector<uint8_t> request;
        uint32_t status, reply_status;  // of the reply set, of its one reply
    } rows[] = {
        {"halt, the set failed", NODE_DISABLE_REQ, halt("node2"), ETIMEDOUT, 0},
        {"halt, the node's reply failed", NODE_DISABLE_REQ, halt("node2"), 0, EHOSTUNREACH},
        {"audit, the set failed", AUDIT_MSG_REQ, cs_request_bytes(AUDIT_MSG_REQ, audit), ETIMEDOUT, 0},
        {"audit, the node's reply failed", AUDIT_MSG_REQ, cs_request_bytes(AUDIT_MSG_REQ, audit), 0, EHOSTUNREACH},
    };
    for (const auto &row : rows) {
        const size_t sent = h.w.sent.size(), answered = h.answers().size();
        h.local(row.request);
        ASSERT_EQ(h.w.sent.size(), sent + 1) << row.what;
        LogCapture cap;
        h.reply_to(h.w.sent.back(), {}, row.status, row.reply_status);
        const uint32_t failure = row.status != 0 ? row.status : row.reply_status;
        ASSERT_EQ(h.answers().size(), answered + 1) << row.what;
        EXPECT_EQ(word(h.answers().back(), 0), uint32_t(NODE_ACK)) << row.what;
        EXPECT_EQ(word(h.answers().back(), 5), failure) << row.what;
        EXPECT_EQ(cap.count(std::string("Error returned from ") + cs_op_name(row.op) + " operation request (" +
                            strerror(int(failure)) + ")"),
                  1)
            << row.what;
    }
    // The failed halts left nothing queued: the next one goes out at once.
    const size_t sent = h.w.sent.size();
    h.local(halt("node2"));
    ASSERT_EQ(h.w.sent.size(), sent + 1);
    EXPECT_EQ(h.w.sent.back().node, 2u);
}

} // namespace
