// Replication messages: golden bytes of every layout, round trips, the
// version rules of the readers, and refusal of truncated or outlying
// messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdb/cld_repl_msg.h"
#include "utils/core/hm_be.h"

namespace {

using bytes = std::vector<uint8_t>;

// "0000000c 00000005 ..." (spaces ignored) to bytes.
bytes hex(const std::string &text)
{
    bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t word(const bytes &b, size_t off)
{
    return hm_get_be32(&b[off]);
}

cdb_trans_id test_id()
{
    cdb_trans_id id{};
    for (int i = 0; i < CDB_TRANS_ID_WORDS; i++)
        hm_put_be32(&id.word[i], uint32_t(i + 1));
    return id;
}

const std::string id_hex = "00000001 00000002 00000003 00000004 00000005 00000006 "
                           "00000007 00000008 00000009 0000000a 0000000b 0000000c";

bytes descriptor(size_t n)
{
    bytes d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(i * 7 + 1);
    return d;
}

struct golden_case {
    const char *name;
    std::function<bytes()> encode;
    bytes expected;
};

TEST(ReplMsgTest, EveryLayoutEncodesToItsGoldenBytes)
{
    const bytes desc8 = hex("a1a2a3a4 a5a6a7a8");
    const std::vector<golden_case> cases = {
        {"id message",
         [] { return cdb_encode_id_msg({cdb_msg_header(CONF_BEGIN_REQ, 7), test_id()}); },
         hex("0000000c 00000005 00000001 00000000 00000007 " + id_hex)},
        {"header only",
         [] { return cdb_encode_header_only(cdb_msg_header(CDB_CURRENT_VERSION_REQ, 3)); },
         hex("00000096 00000005 00000001 00000000 00000003")},
        {"commit request",
         [&] { return cdb_encode_commit_req({cdb_msg_header(CONF_COMMIT_REQ, 2), desc8}); },
         hex("0000000a 00000005 00000001 00000000 00000002 0000001c 00000008 a1a2a3a4 a5a6a7a8")},
        {"begin request, 3 nodes, required",
         [] {
             return cdb_encode_begin_req({cdb_msg_header(CDB_BEGIN_REQ, 4), test_id(), 2, CDB_REQ_REQUIRED, {1, 2, 3}});
         },
         hex("0000006c 00000005 00000001 00000000 00000004 " + id_hex +
             " 00000002 00000054 00000003 80000000 00000001 00000002 00000003")},
        {"prepare request",
         [&] { return cdb_encode_prepare_req({cdb_msg_header(CDB_PREPARE_REQ, 4), 0, desc8, {5, 6}}); },
         hex("00000064 00000005 00000001 00000000 00000004 0000002c 00000008 00000034 00000002 00000000 "
             "00000000 a1a2a3a4 a5a6a7a8 00000005 00000006")},
        {"transaction reply without text",
         [] { return cdb_encode_trans_reply({cdb_msg_header(CDB_PREPARE_REP, 9), test_id(), 3010, 41, false, ""}); },
         hex("00000065 00000005 00000001 00000000 00000009 " + id_hex +
             " 00000bc2 00000000 00000000 00000029")},
        {"transaction reply with \"abc\"",
         [] { return cdb_encode_trans_reply({cdb_msg_header(CONF_COMMIT_REP, 9), test_id(), 22, 0, true, "abc"}); },
         hex("0000000b 00000005 00000001 00000000 00000009 " + id_hex +
             " 00000016 00000054 00000004 00000000 61626300")},
        {"simple reply",
         [] { return cdb_encode_simple_reply({cdb_msg_header(CDB_BAD_MSG_TYPE_REP, 6), 0}); },
         hex("00000001 00000005 00000001 00000000 00000006" + std::string(128, '0'))},
        {"version reply",
         [] {
             return cdb_encode_version_reply(
                 {cdb_msg_header(CDB_CURRENT_VERSION_REP, 1), 0, cdb_release_number(CDB_RELEASE), CDB_RELEASE});
         },
         hex("00000097 00000005 00000001 00000000 00000001 00000000 41433333 "
             "412e31322e32302e3030" + std::string(60, '0'))},
        {"in-flight reply keeping nothing",
         [] {
             cdb_inflight_reply_msg m{};
             m.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 5);
             m.id = test_id();
             m.trans_state = 1;
             m.cdb_data_version = 12;
             m.last_status = 3;
             return cdb_encode_inflight_reply(m);
         },
         hex("0000008d 00000005 00000001 00000000 00000005 " + id_hex +
             " 00000001 00000000 00000000 00000000 00000000 0000000c 00000000 00000000 00000003 00000000 00000000")},
        {"in-flight reply with a kept prepare",
         [&] {
             cdb_inflight_reply_msg m{};
             m.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 5);
             m.id = test_id();
             m.trans_state = 5;
             m.cdb_data_version = 12;
             m.flags = CDB_REQ_REQUIRED | CDB_INFLIGHT_COMPLETING;
             m.originating_node = 2;
             m.previous_msg_state = 4;
             m.descriptor = desc8;
             m.nodes = {1, 2};
             return cdb_encode_inflight_reply(m);
         },
         hex("0000008d 00000005 00000001 00000000 00000005 " + id_hex +
             " 00000005 00000070 00000008 00000078 00000002 0000000c c0000000 00000002 00000000 00000004 00000000"
             " a1a2a3a4 a5a6a7a8 00000001 00000002")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes got = c.encode();
        EXPECT_EQ(got, c.expected);
        const char *why = "unset";
        EXPECT_EQ(cdb_msg_check(got.data(), got.size(), &why), 0);
        EXPECT_EQ(why, nullptr);
    }
}

TEST(ReplMsgTest, SizesAndOffsetsOfTheSpecialCases)
{
    bytes begin = cdb_encode_begin_req({cdb_msg_header(CDB_BEGIN_REQ, 1), test_id(), 1, CDB_REQ_REQUIRED, {1, 2, 3}});
    EXPECT_EQ(begin.size(), 96u);
    EXPECT_EQ(word(begin, 80), 0x80000000u);

    bytes prep = cdb_encode_prepare_req({cdb_msg_header(CDB_PREPARE_REQ, 1), 0, descriptor(200), {1, 2, 3}});
    EXPECT_EQ(prep.size(), 256u);
    EXPECT_EQ(word(prep, 20), 44u);
    EXPECT_EQ(word(prep, 28), 244u);
    EXPECT_EQ(word(prep, 244), 1u);
    EXPECT_EQ(word(prep, 252), 3u);

    bytes commit = cdb_encode_commit_req({cdb_msg_header(CONF_COMMIT_REQ, 1), descriptor(100)});
    EXPECT_EQ(commit.size(), 128u);
    EXPECT_EQ(word(commit, 20), 28u);
    EXPECT_EQ(0, memcmp(&commit[28], descriptor(100).data(), 100));

    bytes text = cdb_encode_trans_reply({cdb_msg_header(CONF_COMMIT_REP, 1), test_id(), 1, 0, true, "abc"});
    EXPECT_EQ(text.size(), 88u);
    EXPECT_EQ(word(text, 72), 84u);
    EXPECT_EQ(word(text, 76), 4u);

    cdb_inflight_reply_msg none{};
    none.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 1);
    none.trans_state = 1;
    EXPECT_EQ(cdb_encode_inflight_reply(none).size(), 112u);
}

TEST(ReplMsgTest, RoundTripsKeepEveryField)
{
    cdb_begin_req_msg b{cdb_msg_header(CDB_BEGIN_REQ, 8), test_id(), 3, CDB_REQ_REQUIRED, {4, 9, 2}};
    bytes eb = cdb_encode_begin_req(b);
    cdb_begin_req_msg b2{};
    ASSERT_EQ(cdb_decode_begin_req(eb.data(), eb.size(), &b2), 0);
    EXPECT_EQ(cdb_encode_begin_req(b2), eb);
    EXPECT_EQ(b2.nodes, b.nodes);
    EXPECT_EQ(b2.originating_node, 3u);

    cdb_prepare_req_msg p{cdb_msg_header(CDB_PREPARE_REQ, 8), CDB_REQ_REQUIRED, descriptor(200), {1, 2, 3}};
    bytes ep = cdb_encode_prepare_req(p);
    cdb_prepare_req_msg p2{};
    ASSERT_EQ(cdb_decode_prepare_req(ep.data(), ep.size(), &p2), 0);
    EXPECT_EQ(p2.descriptor, p.descriptor);
    EXPECT_EQ(p2.nodes, p.nodes);
    EXPECT_EQ(p2.flags, CDB_REQ_REQUIRED);

    cdb_commit_req_msg c{cdb_msg_header(CONF_COMMIT_REQ, 8), descriptor(60)};
    bytes ec = cdb_encode_commit_req(c);
    cdb_commit_req_msg c2{};
    ASSERT_EQ(cdb_decode_commit_req(ec.data(), ec.size(), &c2), 0);
    EXPECT_EQ(c2.descriptor, c.descriptor);

    cdb_trans_reply_msg t{cdb_msg_header(CDB_COMMIT_REP, 8), test_id(), 3014, 77, true, "no space"};
    bytes et = cdb_encode_trans_reply(t);
    cdb_trans_reply_msg t2{};
    ASSERT_EQ(cdb_decode_trans_reply(et.data(), et.size(), &t2), 0);
    EXPECT_EQ(t2.text, "no space");
    EXPECT_TRUE(t2.has_text);
    EXPECT_EQ(t2.status, 3014u);
    EXPECT_EQ(t2.cdb_data_version, 77u);
    EXPECT_TRUE(cdb_trans_id_equal(&t2.id, &t.id));

    cdb_version_reply_msg v{cdb_msg_header(CDB_CURRENT_VERSION_REP, 8), 0, 12.2f, "A.12.20.00"};
    bytes ev = cdb_encode_version_reply(v);
    cdb_version_reply_msg v2{};
    ASSERT_EQ(cdb_decode_version_reply(ev.data(), ev.size(), &v2), 0);
    EXPECT_EQ(v2.release, "A.12.20.00");
    EXPECT_EQ(v2.release_number, 12.2f);

    cdb_inflight_reply_msg f{};
    f.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 8);
    f.id = test_id();
    f.trans_state = 4;
    f.cdb_data_version = 5;
    f.flags = CDB_REQ_REQUIRED;
    f.originating_node = 1;
    f.last_status = 3010;
    f.previous_msg_state = 3;
    f.descriptor = descriptor(52);
    f.nodes = {1, 2, 3, 4};
    bytes ef = cdb_encode_inflight_reply(f);
    EXPECT_EQ(ef.size(), 112u + 52 + 16);
    cdb_inflight_reply_msg f2{};
    ASSERT_EQ(cdb_decode_inflight_reply(ef.data(), ef.size(), &f2), 0);
    EXPECT_EQ(cdb_encode_inflight_reply(f2), ef);

    bytes es = cdb_encode_simple_reply({cdb_msg_header(CDB_OLD_INCARNATION_REP, 8), 0});
    cdb_simple_reply_msg s2{};
    ASSERT_EQ(cdb_decode_simple_reply(es.data(), es.size(), &s2), 0);
    EXPECT_EQ(s2.hdr.msgtype, uint32_t(CDB_OLD_INCARNATION_REP));
    EXPECT_EQ(s2.hdr.incarnation, 8u);
}

TEST(ReplMsgTest, OlderSendersFieldsAreReadOnlyFromTheirVersion)
{
    cdb_trans_reply_msg t{cdb_msg_header(CDB_PREPARE_REP, 1), test_id(), 0, 99, false, ""};
    cdb_inflight_reply_msg f{};
    f.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 1);
    f.trans_state = 1;
    f.cdb_data_version = 99;
    f.flags = CDB_INFLIGHT_COMPLETING;
    f.last_status = 22;
    struct row {
        uint32_t version;
        uint32_t data_version;
        uint32_t flags;
        uint32_t last_status;
    };
    for (const row &r : {row{1, 0, 0, 0}, row{2, 99, 0, 0}, row{3, 99, CDB_INFLIGHT_COMPLETING, 22}}) {
        SCOPED_TRACE(r.version);
        t.hdr.version = f.hdr.version = r.version;
        bytes et = cdb_encode_trans_reply(t), ef = cdb_encode_inflight_reply(f);
        cdb_trans_reply_msg t2{};
        cdb_inflight_reply_msg f2{};
        ASSERT_EQ(cdb_decode_trans_reply(et.data(), et.size(), &t2), 0);
        ASSERT_EQ(cdb_decode_inflight_reply(ef.data(), ef.size(), &f2), 0);
        EXPECT_EQ(t2.cdb_data_version, r.data_version);
        EXPECT_EQ(f2.cdb_data_version, r.data_version);
        EXPECT_EQ(f2.flags, r.flags);
        EXPECT_EQ(f2.last_status, r.last_status);
    }
}

// Every good message of each type, cut short by one byte and more, is
// refused by the type's check.
TEST(ReplMsgTest, TruncatedMessagesAreRefused)
{
    std::vector<bytes> good = {
        cdb_encode_id_msg({cdb_msg_header(CDB_COMMIT_REQ, 1), test_id()}),
        cdb_encode_commit_req({cdb_msg_header(CONF_COMMIT_REQ, 1), descriptor(60)}),
        cdb_encode_begin_req({cdb_msg_header(CDB_BEGIN_REQ, 1), test_id(), 1, 0, {1, 2, 3}}),
        cdb_encode_prepare_req({cdb_msg_header(CDB_PREPARE_REQ, 1), 0, descriptor(60), {1, 2}}),
        cdb_encode_trans_reply({cdb_msg_header(CDB_CLEAR_REP, 1), test_id(), 0, 1, true, "text"}),
        cdb_encode_simple_reply({cdb_msg_header(CDB_RECONFIG_REP, 1), 0}),
        cdb_encode_version_reply({cdb_msg_header(CDB_CURRENT_VERSION_REP, 1), 0, 12.2f, CDB_RELEASE}),
    };
    cdb_inflight_reply_msg f{};
    f.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 1);
    f.descriptor = descriptor(60);
    f.nodes = {1, 2};
    good.push_back(cdb_encode_inflight_reply(f));
    for (const bytes &g : good) {
        SCOPED_TRACE(cdb_msg_type_name(word(g, 0)));
        ASSERT_EQ(cdb_msg_check(g.data(), g.size(), nullptr), 0);
        for (size_t cut : {size_t{1}, size_t{4}, g.size() - 20, g.size() - 1}) {
            // An exact-size copy, so that a read past the end is caught.
            bytes shorter(g.begin(), g.end() - ptrdiff_t(cut));
            const char *why = nullptr;
            EXPECT_EQ(cdb_msg_check(shorter.data(), shorter.size(), &why), EBADMSG) << cut;
            EXPECT_NE(why, nullptr);
        }
    }
}

TEST(ReplMsgTest, OutlyingOffsetsAndCountsAreRefused)
{
    struct outlier {
        const char *name;
        bytes msg;
        size_t field;
        uint32_t value;
    };
    bytes commit = cdb_encode_commit_req({cdb_msg_header(CONF_COMMIT_REQ, 1), descriptor(60)});
    bytes begin = cdb_encode_begin_req({cdb_msg_header(CDB_BEGIN_REQ, 1), test_id(), 1, 0, {1, 2, 3}});
    bytes prep = cdb_encode_prepare_req({cdb_msg_header(CDB_PREPARE_REQ, 1), 0, descriptor(60), {1, 2}});
    bytes reply = cdb_encode_trans_reply({cdb_msg_header(CONF_BEGIN_REP, 1), test_id(), 0, 0, true, "abc"});
    bytes noreply = cdb_encode_trans_reply({cdb_msg_header(CONF_BEGIN_REP, 1), test_id(), 0, 0, false, ""});
    cdb_inflight_reply_msg f{};
    f.hdr = cdb_msg_header(CDB_INFLIGHT_REP, 1);
    f.descriptor = descriptor(60);
    f.nodes = {1, 2};
    bytes inflight = cdb_encode_inflight_reply(f);
    f.descriptor.clear();
    f.nodes.clear();
    bytes empty_inflight = cdb_encode_inflight_reply(f);
    bytes version = cdb_encode_version_reply({cdb_msg_header(CDB_CURRENT_VERSION_REP, 1), 0, 1, CDB_RELEASE});

    const std::vector<outlier> cases = {
        {"commit descriptor length past the end", commit, 24, 61},
        {"commit descriptor length wrapping 32 bits", commit, 24, 0xfffffff0u},
        {"commit descriptor inside the header", commit, 20, 4},
        {"begin node count past the end", begin, 76, 4},
        {"begin node count wrapping 32 bits", begin, 76, 0x40000000u},
        {"begin node list inside the fixed part", begin, 72, 80},
        {"prepare descriptor offset past the end", prep, 20, 200},
        {"prepare node list offset wrapping", prep, 28, 0xfffffffcu},
        {"prepare node count huge", prep, 32, 0xffffffffu},
        {"reply text length past the end", reply, 76, 5},
        {"reply text offset outside", reply, 72, 86},
        {"reply text offset without length", noreply, 72, 84},
        {"reply text without its zero byte", reply, 76, 3},
        {"in-flight descriptor past the end", inflight, 76, 61 + 8},
        {"in-flight node count past the end", inflight, 84, 3},
        {"in-flight length without descriptor", empty_inflight, 76, 4},
        {"in-flight count without node list", empty_inflight, 84, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes m = c.msg;
        hm_put_be32(&m[c.field], c.value);
        EXPECT_EQ(cdb_msg_check(m.data(), m.size(), nullptr), EBADMSG);
    }
    bytes no_nul = version;
    memset(&no_nul[28], 'x', CDB_RELEASE_LEN);
    EXPECT_EQ(cdb_msg_check(no_nul.data(), no_nul.size(), nullptr), EBADMSG);
}

} // namespace
