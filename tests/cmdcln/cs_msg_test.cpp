// The command-server message codec: the bytes the writer produces, a full
// record through writer and reader, and the reader against a table of
// good and broken messages.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cs_wire.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

using hmtest::be32_at;
using hmtest::cs_int;
using hmtest::cs_text;
using hmtest::CsWire;

namespace {

std::unique_ptr<cs_data> fresh()
{
    auto rec = std::make_unique<cs_data>();
    cs_init_data(rec.get());
    return rec;
}

std::string build(const cs_data &rec, uint32_t op)
{
    uint32_t data_len = cs_data_msg_length(&rec);
    std::string msg(CS_HDR_LEN + data_len, '\0');
    cs_build_hdr(msg.data(), op, 0, 0, CS_HDR_LEN, data_len);
    uint32_t n = 0;
    cs_build_msg(&rec, msg.data() + CS_HDR_LEN, data_len, &n);
    cs_set_num_items(msg.data(), n);
    return msg;
}

int unpack(const std::string &wire, cs_data *rec)
{
    return cs_unpack_msg(wire.data(), wire.size(), rec, nullptr);
}

} // namespace

TEST(CsMsg, WritesHeaderAndItemsByteForByte)
{
    auto rec = fresh();
    strcpy(rec->node_name, "n1");
    strcpy(rec->pkg_name, "pkgA");
    strcpy(rec->audit_msg, "au");
    std::string msg = build(*rec, PKG_START_REQ);
    std::string expect = hmtest::cs_wire(CsWire{
        PKG_START_REQ, 4, 0, 0xFFFFFFFF, 40, 0xFFFFFFFF, 0,
        {cs_text(CS_NODE_NAME, "n1"), cs_text(CS_PKG_NAME, "pkgA"), cs_text(CS_AUDIT_MSG, "au")}});
    EXPECT_EQ(msg, expect);
    ASSERT_EQ(msg.size(), 75u);
    const uint32_t words[] = {4, 4, 1, 4, 4, 0, 3, 40, 35, 0};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(be32_at(msg, 4 * i), words[i]) << "word " << i;

    // One package name alone: one item of 8 + name + NUL bytes.
    auto one = fresh();
    strcpy(one->pkg_name, "pkgB");
    std::string m1 = build(*one, PKG_HALT_REQ);
    EXPECT_EQ(be32_at(m1, 24), 1u);
    EXPECT_EQ(be32_at(m1, 32), 8u + 5u);

    // The two "not given" defaults write nothing; a safety state of 0 does.
    EXPECT_EQ(cs_data_msg_length(fresh().get()), 0u);
    auto safety = fresh();
    safety->safety_state = 0;
    std::string ms = build(*safety, SET_SAFETY_REQ);
    ASSERT_EQ(ms.size(), 52u);
    EXPECT_EQ(be32_at(ms, 40), uint32_t(CS_SAFETY_STATE));
    EXPECT_EQ(be32_at(ms, 44), 4u);
    EXPECT_EQ(be32_at(ms, 48), 0u);
}

TEST(CsMsg, EveryFieldSurvivesBuildAndUnpack)
{
    auto rec = fresh();
    strcpy(rec->node_name, std::string(39, 'n').c_str());
    rec->node_id = 7;
    strcpy(rec->pkg_name, "pkg");
    rec->item6 = -5;
    rec->pkg_error = 12;
    strcpy(rec->service_name, "svc");
    memset(rec->item11, 'x', sizeof rec->item11 - 1);
    strcpy(rec->status_name, "status");
    rec->status_type = 3;
    rec->object_offset = 400;
    rec->object_len = 9;
    rec->safety_state = 1;
    memset(rec->audit_msg, 'a', sizeof rec->audit_msg - 1);
    rec->daemon_id = 2;
    strcpy(rec->dump_file, "/var/tmp/frdump");
    memset(rec->environment, 'e', sizeof rec->environment - 1);
    std::string msg = build(*rec, PKG_START_REQ);
    EXPECT_EQ(be32_at(msg, 24), 16u);
    auto back = std::make_unique<cs_data>();
    ASSERT_EQ(unpack(msg, back.get()), 0);
    EXPECT_EQ(memcmp(back.get(), rec.get(), sizeof(cs_data)), 0);
}

TEST(CsMsg, UnpackFixtures)
{
    using Check = std::function<void(const cs_data &)>;
    struct Row {
        const char *what;
        std::string wire;
        int result;
        Check check;
        const char *line;
    };
    const std::string name40 = std::string(39, 'x');
    hmtest::CsItem late_int = cs_int(CS_NODE_ID, 9);
    hmtest::CsItem exact = cs_text(CS_PKG_NAME, "p");
    hmtest::CsItem one_more = exact;
    one_more.length = 3;
    hmtest::CsItem negative = exact;
    negative.length = 0xFFFFFFFF; // -1 as a signed word
    hmtest::CsItem int3{CS_NODE_ID, std::string(3, '\0')};
    hmtest::CsItem unterminated{CS_NODE_NAME, std::string(40, 'y')};
    Row rows[] = {
        {"no items: the two defaults", hmtest::cs_wire(CsWire{}), 0,
         [](const cs_data &r) {
             EXPECT_EQ(r.pkg_error, -88);
             EXPECT_EQ(r.safety_state, -2);
             EXPECT_EQ(r.node_name[0], '\0');
         },
         nullptr},
        {"item ending at the region's end", hmtest::cs_wire(CsWire{.items = {exact}}), 0,
         [](const cs_data &r) { EXPECT_STREQ(r.pkg_name, "p"); }, nullptr},
        {"item one byte past the region",
         hmtest::cs_wire(CsWire{.items = {one_more}}), 7, nullptr,
         "command server message corrupt: item data overflows data region.\n"},
        {"negative length", hmtest::cs_wire(CsWire{.items = {negative}}), 7, nullptr,
         "item data overflows data region"},
        {"node name of 41 bytes",
         hmtest::cs_wire(CsWire{.items = {cs_text(CS_NODE_NAME, name40 + "x")}}), 7, nullptr,
         "does not fit its field"},
        {"node name of 40 bytes with its NUL",
         hmtest::cs_wire(CsWire{.items = {cs_text(CS_NODE_NAME, name40)}}), 0,
         [&](const cs_data &r) { EXPECT_EQ(std::string(r.node_name), name40); }, nullptr},
        {"node name of 40 bytes without a NUL",
         hmtest::cs_wire(CsWire{.items = {unterminated}}), 7, nullptr, "does not fit its field"},
        {"integer item of length 3", hmtest::cs_wire(CsWire{.items = {int3}}), 7, nullptr,
         "integer item type 4 has length 3"},
        {"type 9 in version 4",
         hmtest::cs_wire(CsWire{.items = {cs_int(9, 1), late_int}}), 84, nullptr,
         "An item type retrieved from the message is invalid.                         The item "
         "type is (9).\n"},
        {"type 9 in version 3 is skipped",
         hmtest::cs_wire(CsWire{.version = 3, .items = {cs_int(9, 1), late_int}}), 0,
         [](const cs_data &r) { EXPECT_EQ(r.node_id, 9); },
         "The version numbers are different, thus this item will                         be "
         "skipped.  The item type is (9).\n"},
        {"type 21 is skipped with the security line",
         hmtest::cs_wire(CsWire{.items = {cs_text(CS_PKG_SCR, "/bin/evil"), late_int}}), 0,
         [](const cs_data &r) { EXPECT_EQ(r.node_id, 9); },
         "An invalid CS_PKG_SCR parameter was sent to the cmdsrv.  This is no longer allowed "
         "for security reasons\n"},
        {"more items announced than the region holds",
         hmtest::cs_wire(CsWire{.num_items = 2, .items = {exact}}), 7, nullptr,
         "command server message corrupt: type overflows data region.\n"},
        {"length word past the region",
         hmtest::cs_wire(CsWire{.num_items = 1, .region = hmtest::be32(CS_NODE_ID)}), 7, nullptr,
         "item length overflows data region"},
        {"region past the bytes received",
         hmtest::cs_wire(CsWire{.data_length = 100, .items = {exact}}), 7, nullptr,
         "do not hold its header"},
        {"region inside the header",
         hmtest::cs_wire(CsWire{.data_offset = 8, .items = {exact}}), 7, nullptr,
         "do not hold its header"},
        {"shorter than a header", std::string(39, '\0'), 7, nullptr, "do not hold its header"},
    };
    for (const Row &row : rows) {
        hmtest::LogCapture cap;
        auto rec = std::make_unique<cs_data>();
        memset(rec.get(), 0x5a, sizeof(cs_data));
        EXPECT_EQ(unpack(row.wire, rec.get()), row.result) << row.what;
        if (row.check)
            row.check(*rec);
        if (row.line) {
            EXPECT_GE(cap.count(row.line), 1) << row.what;
        }
    }
}

TEST(CsMsg, AppendedObject)
{
    std::string obj = hmtest::cs_items({{CS_OBJECT, "value"}});
    char buf[5];
    EXPECT_EQ(cs_unpack_appended_msg(obj.data(), obj.size(), buf, sizeof buf, 4), 0);
    EXPECT_EQ(std::string(buf, 5), "value");

    std::string other = hmtest::cs_items({{CS_ENVIRONMENT, "value"}});
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(cs_unpack_appended_msg(other.data(), other.size(), buf, sizeof buf, 4), 84);
    EXPECT_EQ(std::string(buf, 5), std::string(5, '\0'));
    EXPECT_EQ(cs_unpack_appended_msg(other.data(), other.size(), buf, sizeof buf, 3), 22);

    // The object's own length passing the buffer or the bytes: nothing copied.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(cs_unpack_appended_msg(obj.data(), obj.size(), buf, 4, 4), 7);
    EXPECT_EQ(cs_unpack_appended_msg(obj.data(), obj.size() - 1, buf, sizeof buf, 4), 7);
    EXPECT_EQ(cs_unpack_appended_msg(obj.data(), 7, buf, sizeof buf, 4), 7);
    EXPECT_EQ(std::string(buf, 5), "zzzzz");
}

TEST(CsMsg, NamesAndFreeing)
{
    EXPECT_STREQ(cs_op_name(PKG_START_REQ), "PKG_START_REQ");
    EXPECT_STREQ(cs_op_name(9), "UNKNOWN");
    EXPECT_STREQ(cs_op_name(38), "UNKNOWN");
    cs_data *rec = static_cast<cs_data *>(hm_alloc(sizeof(cs_data)));
    cs_free_data_ptr(&rec);
    EXPECT_EQ(rec, nullptr);
    cs_free_data_ptr(&rec);
    cs_free_data_ptr(nullptr);
    void *msg = nullptr;
    cs_free_msg_ptr(&msg);
    cs_free_msg_ptr(nullptr);
}
