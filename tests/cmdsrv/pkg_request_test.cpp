// Package requests: the command sent to the package coordinator, byte by
// byte; the retries while the cluster reforms; the PKG_ACK built from the
// coordinator's reply.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdsrv/support/cs_fixture.h"
#include "config/model/cf_globals.h"
#include "pkg/pkg.h"
#include "utils/support/log_capture.h"

using namespace hmtest;

namespace {

class CsPkg : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pkg_coordinator = 3;
        saved_id = bc_local_node_id;
        bc_local_node_id = 1;
        h.w.privileges["root"] = 40;
        h.w.nodes["node2"] = 2;
        h.w.packages["pkg1"] = 7;
    }
    void TearDown() override
    {
        pkg_coordinator = -1;
        bc_local_node_id = saved_id;
    }
    // A request naming node2 and pkg1 with text items.
    std::vector<uint8_t> request(uint32_t op, const char *env = "", const char *service = "", uint32_t flag = 0)
    {
        cs_data d;
        cs_init_data(&d);
        snprintf(d.node_name, sizeof d.node_name, "node2");
        snprintf(d.pkg_name, sizeof d.pkg_name, "pkg1");
        snprintf(d.environment, sizeof d.environment, "%s", env);
        snprintf(d.service_name, sizeof d.service_name, "%s", service);
        return cs_request_bytes(op, d, 4, 1, flag);
    }
    CsHarness h;
    uint32_t saved_id = 0;
};

struct GoldenRow {
    uint32_t op;
    uint32_t flag;
    const char *env;         // item 29
    const char *service;     // item 10
    uint32_t command, sub_op, node;
    const char *attached;    // null: nothing attached
};

TEST_F(CsPkg, CommandBytesForEveryPackageOp)
{
    const GoldenRow rows[] = {
        {PKG_SW_ENABLE_REQ, 0, "A=1", "", 44, 1, 0, nullptr},   // text not attached, yet counted
        {PKG_SW_DISABLE_REQ, 0, "", "", 44, 2, 0, nullptr},
        {PKG_NODE_ENABLE_REQ, 0, "", "", 43, 1, 2, nullptr},
        {PKG_NODE_DISABLE_REQ, 0, "", "", 43, 2, 2, nullptr},
        {PKG_START_REQ, 0, "A=1 B=2", "", 41, 0, 2, "A=1 B=2"},
        {PKG_START_REQ, 0, "", "", 41, 0, 2, nullptr},
        {PKG_HALT_REQ, 0, "X=y", "", 42, 0, 2, "X=y"},
        {PKG_RESET_RC_REQ, 0, "", "svc1", 45, 0, 2, "svc1"},
        {PKG_RELOCATE_REQ, 0, "R=1", "", 42, 5, 2, "R=1"},
        {PKG_MAINTENANCE_ON_REQ, 0, "", "", 49, 1, 2, nullptr},
        {PKG_MAINTENANCE_OFF_REQ, 0, "", "", 49, 2, 0, nullptr},
        {PKG_CLEAR_DETACHED_REQ, 0, "", "", 50, 1, 2, nullptr},
        {PKG_CLEAR_DETACHED_REQ, 1, "", "", 50, 2, 2, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("op " + std::to_string(row.op) + " flag " + std::to_string(row.flag));
        h.w.sent.clear();
        EXPECT_TRUE(h.local(request(row.op, row.env, row.service, row.flag)).empty());
        ASSERT_EQ(h.w.sent.size(), 1u);
        const CsSent &s = h.w.sent[0];
        EXPECT_EQ(s.port, 2u);
        EXPECT_EQ(s.node, 3u);
        EXPECT_EQ(s.flags, 146u);
        const char *text = row.op == PKG_RESET_RC_REQ ? row.service : row.env;
        ASSERT_EQ(s.data.size(), 69 + strlen(text));
        uint32_t alen = row.attached ? uint32_t(strlen(row.attached) + 1) : 0;
        const uint32_t want[17] = {row.command, 4, 1, 8, 0, row.sub_op, 7, 1, row.node, alen,
                                   row.attached ? 68u : 0u, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 17; i++)
            EXPECT_EQ(word(s.data, i), want[i]) << "word " << i;
        std::vector<uint8_t> tail(s.data.begin() + 68, s.data.end());
        std::vector<uint8_t> expect(tail.size(), 0);
        if (row.attached)
            memcpy(expect.data(), row.attached, strlen(row.attached));
        EXPECT_EQ(tail, expect);
        h.reply_to(s, pm_reply_bytes(0));
        EXPECT_EQ(pm_processed_msg_queue[(pm_next_processed_msg + PM_HISTORY_LEN - 1) % PM_HISTORY_LEN].op,
                  row.command)
            << "noted in the history";
    }
    EXPECT_EQ(cs_keys_alive(), 0u);
}

TEST_F(CsPkg, NoCoordinatorAnswers107AndSendsNothing)
{
    pkg_coordinator = -1;
    LogCapture cap;
    auto replies = h.local(request(PKG_START_REQ));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(word(replies[0], 0), uint32_t(PKG_ACK));
    EXPECT_EQ(word(replies[0], 5), 107u);
    EXPECT_TRUE(h.w.sent.empty());
    EXPECT_EQ(cap.count("The package coordinator value is not set."), 1);
}

TEST_F(CsPkg, SendsRefusedWhileReformingAreRetriedFiveTimes)
{
    h.w.send_results = {ECONNABORTED, ECONNABORTED, ECONNABORTED, ECONNABORTED, ECONNABORTED, ECONNABORTED};
    EXPECT_TRUE(h.local(request(PKG_START_REQ)).empty());
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(h.w.timers.size(), size_t(i + 1));
        const CsTimer t = h.w.timers[size_t(i)];
        EXPECT_EQ(t.name, "cmdsrv pkg retry timeout");
        EXPECT_EQ(t.secs, 5u);
        EXPECT_EQ(t.index, int32_t(cs_cmd_id_value()));
        EXPECT_TRUE(h.answers().empty());
        h.pop_timer(t);
    }
    EXPECT_EQ(h.w.sent.size(), 6u);
    EXPECT_EQ(h.w.timers.size(), 5u);
    ASSERT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(word(h.answers()[0], 0), uint32_t(PKG_ACK));
    EXPECT_EQ(word(h.answers()[0], 5), 103u);
    EXPECT_EQ(cs_keys_alive(), 0u);
    // A timer that pops after its key is gone finds nothing.
    h.pop_timer(h.w.timers[0]);
    EXPECT_EQ(h.answers().size(), 1u);
}

TEST_F(CsPkg, OtherSendErrorsAnswerAtOnce)
{
    h.w.send_results = {EINVAL};
    auto replies = h.local(request(PKG_HALT_REQ));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(word(replies[0], 5), uint32_t(EINVAL));
    EXPECT_TRUE(h.w.timers.empty());
}

TEST_F(CsPkg, ALostCoordinatorMeansASendAgain)
{
    h.local(request(PKG_START_REQ));
    ASSERT_EQ(h.w.sent.size(), 1u);
    h.reply_to(h.w.sent[0], {}, ECONNABORTED);
    ASSERT_EQ(h.w.sent.size(), 2u);
    EXPECT_EQ(h.w.sent[1].data, h.w.sent[0].data);
    EXPECT_TRUE(h.answers().empty());
    h.reply_to(h.w.sent[1], pm_reply_bytes(0));
    ASSERT_EQ(h.answers().size(), 1u);
    EXPECT_EQ(word(h.answers()[0], 5), 0u);
}

TEST_F(CsPkg, CoordinatorRepliesBecomePkgAcks)
{
    struct {
        std::vector<uint8_t> reply;
        size_t size;
        uint32_t result;
        uint32_t items;
        int32_t detail;   // what the command reads; -1 untouched
    } rows[] = {
        {pm_reply_bytes(EACCES, 4), 52, EACCES, 1, 4},
        {pm_reply_bytes(EIO, 9), 52, EIO, 1, 9},
        {pm_reply_bytes(EACCES, uint32_t(-88)), 52, EACCES, 0, -1},
        {pm_reply_bytes(EINVAL, 4), 40, EINVAL, 0, -1},
        {pm_reply_bytes(0x7FFFFFFE), 40, 0x7FFFFFFE, 0, -1},
        {std::vector<uint8_t>(50, 0), 40, 7, 0, -1},   // shorter than a reply
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.result);
        h.w.sent.clear();
        h.answers().clear();
        h.local(request(PKG_START_REQ));
        ASSERT_EQ(h.w.sent.size(), 1u);
        h.reply_to(h.w.sent[0], row.reply);
        ASSERT_EQ(h.answers().size(), 1u);
        const auto &ack = h.answers()[0];
        EXPECT_EQ(ack.size(), row.size);
        EXPECT_EQ(word(ack, 0), uint32_t(PKG_ACK));
        EXPECT_EQ(word(ack, 5), row.result);
        EXPECT_EQ(word(ack, 6), row.items);
        int32_t detail = -1;
        EXPECT_EQ(cln_check_reply_msg(ack.data(), ack.size(), &detail, nullptr, nullptr, nullptr),
                  int(row.result));
        EXPECT_EQ(detail, row.detail);
    }
}

} // namespace
