// The package manager's request and reply formats and the builder the
// command server uses.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "config/model/cf_globals.h"
#include "pkg/pkg.h"
#include "utils/core/hm_be.h"

namespace {

TEST(PmMsg, BuildRequestWritesItsWordsAndNotesTheHistory)
{
    uint32_t saved = bc_local_node_id;
    bc_local_node_id = 9;
    pkg_incarnation = 12;
    uint8_t msg[PM_REQ_LEN];
    memset(msg, 0xAB, sizeof msg);
    uint32_t slot = pm_next_processed_msg;
    pm_build_request(msg, PM_CMD_HALT, 5, 77);
    const uint8_t golden[PM_REQ_LEN] = {
        0, 0, 0, 42, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0, 77, 0, 0, 0, 9,
    };
    EXPECT_EQ(memcmp(msg, golden, sizeof golden), 0);
    const pm_processed_msg &e = pm_processed_msg_queue[slot];
    EXPECT_EQ(e.op, 42u);
    EXPECT_EQ(e.sub_op, 5u);
    EXPECT_EQ(e.package_id, 77u);
    EXPECT_EQ(e.sent, 1u);
    EXPECT_EQ(e.reply, 0u);
    EXPECT_EQ(e.node_id, 9u);
    EXPECT_NE(e.time[0], '\0');
    EXPECT_EQ(pm_next_processed_msg, (slot + 1) % PM_HISTORY_LEN);
    for (int i = 0; i < PM_HISTORY_LEN; i++)
        pm_build_request(msg, PM_CMD_RUN, 0, 1);
    EXPECT_EQ(pm_next_processed_msg, (slot + 1) % PM_HISTORY_LEN) << "a ring of 100";
    pkg_incarnation = 0;
    bc_local_node_id = saved;
}

TEST(PmMsg, RequestAndReplyRoundTripAndShortInputIsRefused)
{
    pm_req r{};
    uint32_t *w = &r.op;
    for (int i = 0; i < PM_REQ_WORDS; i++)
        w[i] = 0x01020300u + uint32_t(i);
    uint8_t buf[PM_REQ_LEN];
    pm_req_encode(&r, buf);
    EXPECT_EQ(hm_get_be32(buf + 64), 0x01020310u);
    pm_req back{};
    ASSERT_EQ(pm_req_decode(buf, sizeof buf, &back), 0);
    EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
    EXPECT_EQ(pm_req_decode(buf, PM_REQ_LEN - 1, &back), 7);

    uint8_t rep[PM_REPLY_LEN];
    pm_build_reply(rep);
    pm_reply p{};
    ASSERT_EQ(pm_reply_decode(rep, sizeof rep, &p), 0);
    EXPECT_EQ(p.version, 8u);
    EXPECT_EQ(p.min_version, 1u);
    EXPECT_EQ(p.word3, 4u);
    EXPECT_EQ(p.node_id, bc_local_node_id);
    p.status = 13;
    p.detail = 3;
    p.inquiry[13] = 99;
    p.yo_length = 5;
    p.yo_offset = 92;
    pm_reply_encode(&p, rep);
    EXPECT_EQ(hm_get_be32(rep + 80), 99u);
    pm_reply q{};
    ASSERT_EQ(pm_reply_decode(rep, sizeof rep, &q), 0);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
    EXPECT_EQ(pm_reply_decode(rep, 91, &q), 7);
    EXPECT_EQ(pkg_coordinator, -1) << "no coordinator until a reformation chooses one";
}

} // namespace
