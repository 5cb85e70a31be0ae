// Configuration request header: names and their padding, the offsets
// before and after the full host name is known, the reply check against a
// table of replies, the two ack encoders and the op table.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "utils/com/cl_com_msg.h"
#include "utils/support/log_capture.h"

namespace {

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> out(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws)
        hm_put_be32(&out[4 * i++], w);
    return out;
}

std::vector<uint8_t> hdr_reply(uint32_t op, uint32_t version, uint32_t mcv, size_t extra = 0)
{
    std::vector<uint8_t> b = words({version, op, 0, 0, 0, 0, mcv, version});
    b.resize(b.size() + extra, 0);
    return b;
}

std::vector<uint8_t> generic_ack(uint32_t acked_op, uint32_t status, uint32_t error)
{
    return words({33, GENERIC_ACK, 0, 0, 0, 0, 5, 33, acked_op, status, error});
}

int resolve_fails(const char *, char *, size_t)
{
    return 0;
}

int resolve_alpha(const char *, char *buf, size_t size)
{
    snprintf(buf, size, "alpha.example.com");
    return 1;
}

class CfMsg : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cf_set_full_hostname_resolver_for_test(resolve_fails);
        ASSERT_EQ(0, cf_msg_init(nullptr));
    }
    void TearDown() override
    {
        cf_set_full_hostname_resolver_for_test(nullptr);
        zoption = 0;
        cf_clear_cmd_misc_lists();
    }
};

struct Built {
    std::vector<uint8_t> msg;
    uint32_t offset;
    msg_hdr h;
};

Built build(uint32_t op, uint32_t fixed)
{
    Built b;
    b.msg.assign(fixed + (size_t)cf_local_hdr_length, 0xee);
    std::fill(b.msg.begin(), b.msg.end(), 0); // requests are built zero-filled
    b.offset = fixed;
    cf_build_msg_hdr(b.msg.data(), op, &b.offset);
    cf_msg_hdr_decode(b.msg.data(), &b.h);
    return b;
}

} // namespace

TEST_F(CfMsg, InitSetsIdentityAndPorts)
{
    EXPECT_EQ((int)strlen(cf_local_hostname) + 1, cf_local_hostname_length);
    EXPECT_EQ(nullptr, strchr(cf_local_hostname, '.'));
    EXPECT_EQ((int)strlen(cf_local_username) + 1, cf_local_username_length);
    EXPECT_EQ(0, cf_full_hostname_avail);
    EXPECT_EQ((int)(cf_pad4(cf_local_hostname_length) + cf_pad4(cf_local_username_length)),
              cf_local_hdr_length);
    EXPECT_EQ(htons(5302), cf_config_tcp_port);
    EXPECT_EQ(5302, cf_config_udp_port);
}

TEST_F(CfMsg, NamesArePaddedToFourBytes)
{
    // Host name lengths with NUL of 8 (no padding) and 9 (padded to 12).
    struct {
        const char *host;
        const char *user;
        uint32_t user_offset;
        uint32_t end;
    } cases[] = {
        {"abcdefg", "root", 32 + 8, 32 + 8 + 8},
        {"abcdefgh", "root", 32 + 12, 32 + 12 + 8},
        {"abc", "opera", 32 + 4, 32 + 4 + 8},
        {"abcdef", "abc", 40 + 8, 40 + 8 + 4},
    };
    uint32_t fixed[] = {32, 32, 32, 40};
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        strcpy(cf_local_hostname, c.host);
        cf_local_hostname_length = (int)strlen(c.host) + 1;
        strcpy(cf_local_username, c.user);
        cf_local_username_length = (int)strlen(c.user) + 1;
        cf_local_hdr_length = (int)(cf_pad4(cf_local_hostname_length) + cf_pad4(cf_local_username_length));
        Built b = build(REXEC_REQ, fixed[i]);
        EXPECT_EQ(fixed[i], b.h.host_offset);
        EXPECT_EQ((uint32_t)cf_local_hostname_length, b.h.host_length);
        EXPECT_EQ(c.user_offset, b.h.user_offset);
        EXPECT_EQ(c.end, b.offset);
        EXPECT_STREQ(c.host, (const char *)&b.msg[b.h.host_offset]);
        EXPECT_STREQ(c.user, (const char *)&b.msg[b.h.user_offset]);
        for (uint32_t k = b.h.host_offset + b.h.host_length; k < b.h.user_offset; k++)
            EXPECT_EQ(0, b.msg[k]) << "padding byte " << k;
        i++;
    }
}

TEST_F(CfMsg, FullHostNameMovesOnlyTheNamesAndOffsets)
{
    Built before = build(CL_QUERY_REQ, 32);
    EXPECT_EQ(33u, before.h.version);
    EXPECT_EQ((uint32_t)CL_QUERY_REQ, before.h.op);
    EXPECT_EQ(5u, before.h.min_compat_version);
    EXPECT_EQ(33u, before.h.version2);
    EXPECT_EQ(32u, before.h.host_offset);

    // A failed resolution changes nothing.
    int hdr_len = cf_local_hdr_length;
    cf_fullhostname_init(nullptr);
    EXPECT_EQ(0, cf_full_hostname_avail);
    EXPECT_EQ(hdr_len, cf_local_hdr_length);
    EXPECT_EQ(before.msg, build(CL_QUERY_REQ, 32).msg);

    cf_set_full_hostname_resolver_for_test(resolve_alpha);
    EXPECT_EQ(0, cf_fullhostname_init(nullptr));
    EXPECT_EQ(1, cf_full_hostname_avail);
    EXPECT_EQ(18, cf_full_hostname_length);
    EXPECT_EQ((int)(20 + cf_pad4(cf_local_username_length)), cf_local_hdr_length);
    Built after = build(CL_QUERY_REQ, 32);
    EXPECT_EQ(32u, after.h.host_offset);
    EXPECT_EQ(18u, after.h.host_length);
    EXPECT_EQ(52u, after.h.user_offset);
    EXPECT_EQ(before.h.user_length, after.h.user_length);
    EXPECT_STREQ("alpha.example.com", (const char *)&after.msg[32]);
    EXPECT_STREQ(cf_local_username, (const char *)&after.msg[52]);
    EXPECT_EQ(52u + cf_pad4(cf_local_username_length), after.offset);
    // The words other than the name fields are unchanged.
    EXPECT_EQ(0, memcmp(before.msg.data(), after.msg.data(), 8));
    EXPECT_EQ(0, memcmp(&before.msg[24], &after.msg[24], 8));
}

TEST_F(CfMsg, CheckAckTable)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> reply;
        uint32_t expected_op;
        int result;
        int err;
        const char *logged; // a line that must appear, or nullptr
        const char *not_logged;
    } cases[] = {
        {"own reply", hdr_reply(CL_QUERY_ACK, 33, 5), CL_QUERY_ACK, 0, -1, nullptr, "Bad reply"},
        {"old version, any minimum", hdr_reply(CL_QUERY_ACK, 5, 40), CL_QUERY_ACK, 0, -1, nullptr,
         nullptr},
        {"newer with minimum 33", hdr_reply(CL_QUERY_ACK, 40, 33), CL_QUERY_ACK, 0, -1, nullptr,
         nullptr},
        {"too new", hdr_reply(CL_QUERY_ACK, 6, 34), CL_QUERY_ACK, -1, EPROTO,
         "Bad reply ack, Expected op: 3 version: 33, got op: 3 version: 6", nullptr},
        {"wrong op", hdr_reply(7, 33, 5), CL_QUERY_ACK, -1, EPROTO,
         "Protocol failure talking with hxcfgd on n1.", nullptr},
        {"version ack", words({33, VERSION_ACK, 0, 0, 0, 0, 33, 33, 33, 2}), CL_QUERY_ACK, -1,
         EPROTO, "Unmatching version of configuration daemon on node n1", nullptr},
        {"generic ack success", generic_ack(CONF_LOCK_REQ, 0, 0), GENERIC_ACK, 0, -1, nullptr,
         "returned"},
        {"generic ack note 126", generic_ack(CONF_LOCK_REQ, 0, 126), GENERIC_ACK, 0, 126,
         "hxcfgd on node n1 returned (", nullptr},
        {"generic ack failed", generic_ack(CONF_LOCK_REQ, 1, EBUSY), GENERIC_ACK, -1, EBUSY,
         "hxcfgd on node n1 returned an error", nullptr},
        {"generic ack odd status", generic_ack(CONF_LOCK_REQ, 2, EIO), GENERIC_ACK, -1, EIO,
         "Unexpected ack status from configuration daemon: 2", nullptr},
        {"unexpected generic ack 38", generic_ack(CL_QUERY_REQ, 1, ENOSYS), CL_QUERY_ACK, -1,
         ENOSYS, "Protocol failure talking with hxcfgd on n1 (1)", nullptr},
        {"unexpected generic ack 0", generic_ack(CL_QUERY_REQ, 0, 0), CL_QUERY_ACK, -1, 0,
         "Got unexpected generic_ack with no error number", nullptr},
        {"unexpected generic ack EACCES", generic_ack(REXEC_REQ, 1, EACCES), REXEC_ACK, -1, EACCES,
         "Permission denied accessing node n1.", nullptr},
        {"unexpected generic ack ENOENT", generic_ack(GET_FILE_REQ, 1, ENOENT), GET_FILE_ACK, -1,
         ENOENT, "File to be accessed does not exist on node n1.", nullptr},
        {"lock init ENOSPC is quiet", generic_ack(INIT_CLUSTER_LOCK_REQ, 1, ENOSPC), 33, -1, ENOSPC,
         nullptr, "Protocol failure"},
        {"short reply", std::vector<uint8_t>(20, 0), CL_QUERY_ACK, -1, EPROTO, nullptr, nullptr},
        {"short generic ack", hdr_reply(GENERIC_ACK, 33, 5, 4), GENERIC_ACK, -1, EPROTO, nullptr,
         nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        hmtest::LogCapture cap;
        errno = -1;
        EXPECT_EQ(c.result, cf_check_ack_msg(c.reply.data(), (uint32_t)c.reply.size(), c.expected_op,
                                             "n1", nullptr));
        if (c.err != -1) {
            EXPECT_EQ(c.err, errno);
        }
        if (c.logged) {
            EXPECT_GE(cap.count(c.logged), 1) << c.logged;
        }
        if (c.not_logged) {
            EXPECT_EQ(0, cap.count(c.not_logged)) << c.not_logged;
        }
    }
}

TEST_F(CfMsg, RefusalsBecomeCommandErrorsOnlyWithStructuredOutput)
{
    std::vector<uint8_t> denied = generic_ack(REXEC_REQ, 1, EACCES);
    std::vector<uint8_t> version = words({33, VERSION_ACK, 0, 0, 0, 0, 33, 33, 33, 2});
    EXPECT_EQ(-1, cf_check_ack_msg(denied.data(), 44, REXEC_ACK, "n1", nullptr));
    EXPECT_EQ(nullptr, misc_cmd_err_list);

    zoption = 1;
    EXPECT_EQ(-1, cf_check_ack_msg(denied.data(), 44, REXEC_ACK, "n1", nullptr));
    EXPECT_EQ(-1, cf_check_ack_msg(version.data(), 40, CL_QUERY_ACK, "n2", nullptr));
    ASSERT_NE(nullptr, misc_cmd_err_list);
    ASSERT_EQ(2, cl_list2_size(misc_cmd_err_list));
    EXPECT_STREQ("Permission denied accessing node n1.+",
                 (char *)cl_list2_element_get_data(cl_list2_first(misc_cmd_err_list)));
    EXPECT_STREQ("Unmatching version of configuration daemon on node n2+",
                 (char *)cl_list2_element_get_data(cl_list2_last(misc_cmd_err_list)));
}

TEST(CfAckEncode, GenericAndVersionAcksByteExact)
{
    uint8_t ack[CF_GENERIC_ACK_LEN];
    cf_generic_ack_encode(LCOMM_CONNECT_REQ, EACCES, ack);
    EXPECT_EQ(words({33, 12, 0, 0, 0, 0, 5, 33, 60, 1, 13}),
              std::vector<uint8_t>(ack, ack + sizeof ack));
    cf_generic_ack_encode(CONF_LOCK_REQ, 126, ack);
    EXPECT_EQ(words({33, 12, 0, 0, 0, 0, 5, 33, 13, 0, 126}),
              std::vector<uint8_t>(ack, ack + sizeof ack));

    // What the encoder writes, the check and the decoder read back.
    cf_generic_ack d;
    ASSERT_EQ(0, cf_generic_ack_decode(ack, sizeof ack, &d));
    EXPECT_EQ(13u, d.acked_op);
    EXPECT_EQ(126u, d.error);
    EXPECT_EQ(-1, cf_generic_ack_decode(ack, sizeof ack - 1, &d));
    EXPECT_EQ(EPROTO, errno);

    // A request whose minimum compatible version is too new: its version
    // and op words are echoed exactly.
    std::vector<uint8_t> req = words({40, 2, 32, 6, 36, 5, 34, 40});
    uint8_t vack[CF_VERSION_ACK_LEN];
    cf_version_ack_encode(req.data(), vack);
    EXPECT_EQ(words({33, 1, 0, 0, 0, 0, 33, 33, 40, 2}), std::vector<uint8_t>(vack, vack + 40));
}

TEST(CfOpTable, RepliesCarriersAndLevels)
{
    struct {
        uint32_t op;
        uint32_t reply;
        int carriers;
        int level;
    } rows[] = {
        {CL_QUERY_REQ, CL_QUERY_ACK, CF_OP_TCP | CF_OP_UDP, 10},
        {SEND_FILE_REQ, GENERIC_ACK, CF_OP_TCP, 40},
        {CONF_LOCK_REQ, GENERIC_ACK, CF_OP_TCP, 30},
        {LCOMM_CONNECT_REQ, GENERIC_ACK, CF_OP_TCP, 10},
        {KNOWN_CMD_EXEC_REQ, REXEC_ACK, CF_OP_TCP, 10},
        {IP_MODE_REQ, IP_MODE_ACK, CF_OP_UDP, CF_OP_LEVEL_NONE},
        {SECURITY_TOKEN_REQ, SECURITY_TOKEN_ACK, CF_OP_TCP, CF_OP_LEVEL_NONE},
        {ESX_VERIFY_REQ, ESX_VERIFY_ACK, CF_OP_TCP, 40},
    };
    for (auto &r : rows) {
        const cf_op_info *e = cf_op_lookup(r.op);
        ASSERT_NE(nullptr, e) << r.op;
        EXPECT_EQ(r.reply, e->reply_op) << e->name;
        EXPECT_EQ(r.carriers, e->carriers) << e->name;
        EXPECT_EQ(r.level, e->level) << e->name;
    }
    EXPECT_EQ(nullptr, cf_op_lookup(GENERIC_ACK));
    EXPECT_EQ(nullptr, cf_op_lookup(99));
}
