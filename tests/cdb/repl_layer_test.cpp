// The replication message layer, fed messages the way group messaging
// delivers them: version rule, answers to the release query and to
// unknown or malformed messages, and the ring of processed messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "pe/support/pe_fixture.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_alloc.h"

namespace {

using bytes = std::vector<uint8_t>;

struct sent_reply {
    uint32_t to;
    bytes data;
};
std::vector<sent_reply> replies;

int capture_reply(const cl_comm_msg_t *msg, const void *data, uint32_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    replies.push_back({msg->node_id, bytes(p, p + size)});
    return 0;
}

// A received request record as group messaging hands it over (owning a
// private copy of the bytes); one_way leaves it without a reply path.
cl_comm_msg_t *received(const bytes &m, uint32_t from)
{
    auto *msg = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    memset(msg, 0, sizeof *msg);
    msg->node_id = from;
    msg->port_id = CDB_REMOTE_SERVICE;
    msg->service = 1;
    msg->data = hm_alloc(m.size() ? m.size() : 1);
    if (!m.empty())
        memcpy(msg->data, m.data(), m.size());
    msg->data_length = uint32_t(m.size());
    return msg;
}

cdb_msg_hdr hdr(uint32_t type, uint32_t version, uint32_t mcv, uint32_t incarnation = 3)
{
    return cdb_msg_hdr{type, version, mcv, 0, incarnation};
}

cdb_trans_id some_id(uint32_t first)
{
    cdb_trans_id id{};
    for (int i = 0; i < CDB_TRANS_ID_WORDS; i++)
        hm_put_be32(&id.word[i], first + uint32_t(i));
    return id;
}

class ReplLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        replies.clear();
        cdb_comm_reply = capture_reply;
        cdb_clear_processed_msgs();
        config_incarnation = 11;
        bc_local_node_id = 1;
        cdb_data_version = 40;
        cdb_next_data_version = 41;
    }
    void TearDown() override
    {
        cdb_comm_reply = cl_comm_reply;
        config_incarnation = 0;
        bc_local_node_id = 0;
        cdb_data_version = 0;
        cdb_next_data_version = 0;
    }
    uint32_t reply_word(size_t i, size_t off) { return hm_get_be32(&replies.at(i).data.at(off)); }

    pe_test::log_capture log;
};

TEST_F(ReplLayerTest, VersionRuleAcceptsVersion5OrMcvUpTo5)
{
    struct row {
        uint32_t version, mcv;
        bool accepted;
    };
    for (const row &r : {row{5, 9, true}, row{7, 5, true}, row{4, 1, true}, row{7, 6, false}, row{6, 0xffffffffu, false}}) {
        SCOPED_TRACE(testing::Message() << r.version << "/" << r.mcv);
        SetUp();
        log.clear();
        cdb_msg(received(cdb_encode_header_only(hdr(99, r.version, r.mcv)), 2));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].data.size(), size_t{CDB_SIMPLE_REPLY_LEN});
        EXPECT_EQ(reply_word(0, 0), r.accepted ? 1u : 2u);
        EXPECT_EQ(reply_word(0, 16), 11u);
        EXPECT_EQ(cdb_next_processed_msg, r.accepted ? 1u : 0u);
        EXPECT_EQ(log.count("Invalid message version"), r.accepted ? 0 : 1);
    }
}

TEST_F(ReplLayerTest, ReleaseQueryIsAnsweredAndNotRecorded)
{
    cdb_msg(received(cdb_encode_header_only(hdr(CDB_CURRENT_VERSION_REQ, 4, 1)), 2));
    cdb_msg(received(cdb_encode_header_only(hdr(CDB_CURRENT_VERSION_REQ, 6, 6)), 3));
    ASSERT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        cdb_version_reply_msg v{};
        ASSERT_EQ(cdb_decode_version_reply(replies[i].data.data(), replies[i].data.size(), &v), 0);
        EXPECT_EQ(replies[i].data.size(), size_t{CDB_VERSION_REPLY_LEN});
        EXPECT_EQ(v.hdr.msgtype, i == 0 ? uint32_t(CDB_CURRENT_VERSION_REP) : uint32_t(CDB_BAD_VERSION_REP));
        EXPECT_EQ(v.release, "A.12.20.00");
        EXPECT_EQ(reply_word(i, 24), 0x41433333u);
    }
    EXPECT_EQ(log.count("Received CDB_CURRENT_VERSION_REQ"), 1);
    EXPECT_EQ(cdb_next_processed_msg, 0u);
}

TEST_F(ReplLayerTest, UnknownTypesGetType1AndMemberRequestsOfAnOldIncarnationType3)
{
    cdb_msg(received(cdb_encode_header_only(hdr(99, 5, 1)), 2));
    // The member side answers an in-flight request of incarnation 3 (this
    // node is at 11) with the old-incarnation reply.
    cdb_msg(received(cdb_encode_header_only(hdr(CDB_INFLIGHT_REQ, 5, 1)), 2));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(reply_word(0, 0), 1u);
    EXPECT_EQ(reply_word(1, 0), 3u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(reply_word(i, 68), 0u);
    EXPECT_EQ(log.count("Unknown CDB or CONF message: 99"), 1);
    // 99 is recorded, 140 is not.
    EXPECT_EQ(cdb_next_processed_msg, 1u);
    EXPECT_EQ(cdb_processed_msg_queue[0].msgtype, 99u);
}

TEST_F(ReplLayerTest, ReplyToAOneWayMessageFailsSilently)
{
    cdb_comm_reply = cl_comm_reply;
    cl_comm_set_version(CL_CM2);
    cdb_inflight_reply_msg f{};
    f.hdr = hdr(CDB_INFLIGHT_REP, 5, 1);
    f.trans_state = 1;
    cdb_msg(received(cdb_encode_inflight_reply(f), 2));
    EXPECT_EQ(log.count("Unknown CDB or CONF message: 141"), 1);
    EXPECT_EQ(log.count("failed"), 0);
    // The release answer to a one-way query is logged as failed.
    cdb_msg(received(cdb_encode_header_only(hdr(CDB_CURRENT_VERSION_REQ, 5, 1)), 2));
    EXPECT_EQ(log.count("Send of current version reply failed"), 1);
}

TEST_F(ReplLayerTest, MalformedMessagesAreRefusedUnreadWithType1)
{
    bytes begin = cdb_encode_begin_req({hdr(CDB_BEGIN_REQ, 5, 1), some_id(1), 1, 0, {1, 2, 3}});
    hm_put_be32(&begin[76], 0x40000001u); // node count far past the end
    bytes reply = cdb_encode_trans_reply({hdr(CDB_COMMIT_REP, 5, 1), some_id(1), 0, 1, true, "abc"});
    reply.pop_back();                    // text loses its zero byte
    for (const bytes &m : {bytes{0, 0, 0}, bytes(19, 0), begin, reply}) {
        SCOPED_TRACE(m.size());
        replies.clear();
        log.clear();
        cdb_msg(received(m, 4));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(reply_word(0, 0), 1u);
        EXPECT_EQ(log.count("Refused CDB message"), 1);
        EXPECT_EQ(log.count("Received type"), 0);
    }
    EXPECT_EQ(cdb_next_processed_msg, 0u);
}

TEST_F(ReplLayerTest, RingKeepsTheLast100Records)
{
    for (uint32_t i = 0; i < 101; i++)
        cdb_msg(received(cdb_encode_id_msg({hdr(CDB_COMMIT_REQ, 5, 1, i), some_id(i + 1)}), 2));
    EXPECT_EQ(cdb_next_processed_msg, 1u);
    EXPECT_EQ(cdb_processed_msg_queue[0].incarnation, 100u);
    EXPECT_EQ(cdb_processed_msg_queue[1].incarnation, 1u);
    EXPECT_EQ(cdb_processed_msg_queue[99].incarnation, 99u);
    cdb_trans_id first = some_id(101);
    EXPECT_TRUE(cdb_trans_id_equal(&cdb_processed_msg_queue[0].id, &first));
}

TEST_F(ReplLayerTest, RecordsCarryIdStatusAndVersions)
{
    cdb_commit_req_msg c{hdr(CONF_COMMIT_REQ, 5, 1, 7), bytes(100, 0xab)};
    cdb_id_msg begin{hdr(CONF_BEGIN_REQ, 5, 1, 7), some_id(5)};
    cdb_trans_reply_msg rep{hdr(CDB_PREPARE_REP, 5, 1, 7), some_id(9), 3010, 3, false, ""};
    member_state.completing = 1;
    cdb_msg(received(cdb_encode_commit_req(c), 2));
    member_state.completing = 0;
    cdb_msg(received(cdb_encode_id_msg(begin), 3));
    cdb_msg(received(cdb_encode_trans_reply(rep), 4));
    cdb_store_trans_reply(cdb_encode_trans_reply(rep).data(), uint32_t(cdb_encode_trans_reply(rep).size()));

    const cdb_trans_id zero{};
    const cdb_processed_msg *r = cdb_processed_msg_queue;
    EXPECT_EQ(cdb_next_processed_msg, 4u);
    EXPECT_EQ(r[0].msgtype, uint32_t(CONF_COMMIT_REQ));
    EXPECT_TRUE(cdb_trans_id_equal(&r[0].id, &zero));
    EXPECT_EQ(r[0].flags, CDB_INFLIGHT_COMPLETING);
    EXPECT_EQ(r[0].node, 2u);
    EXPECT_EQ(r[0].data_version, 40u);
    EXPECT_EQ(r[0].next_data_version, 41u);
    EXPECT_NE(r[0].time[0], 0);
    EXPECT_TRUE(cdb_trans_id_equal(&r[1].id, &begin.id));
    EXPECT_EQ(r[1].status, 0u);
    EXPECT_EQ(r[1].flags, 0u);
    EXPECT_EQ(r[2].status, 3010u);
    EXPECT_TRUE(cdb_trans_id_equal(&r[2].id, &rep.id));
    EXPECT_EQ(r[2].sent, 0u);
    EXPECT_EQ(r[3].sent, 1u);
    EXPECT_EQ(r[3].node, 1u);
    EXPECT_EQ(r[3].status, 3010u);
}

} // namespace
