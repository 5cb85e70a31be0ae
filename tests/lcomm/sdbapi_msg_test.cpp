// SDBAPI bytes: request layouts against hand-counted offsets, the request
// check, error texts, the reply check, the lookup builder and parser on
// fixtures (well-formed, cut short, unterminated), and the A.11.12 layout
// both ways.
#include <gtest/gtest.h>

#include <string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lcomm/cl_sdb_1112.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t w(const std::vector<uint8_t> &m, size_t off)
{
    return hm_get_be32(&m[off]);
}

uint32_t w(const void *m, size_t off)
{
    return hm_get_be32(static_cast<const uint8_t *>(m) + off);
}

struct Results {
    cl_list l;
    Results() { cl_list_init(&l); }
    ~Results() { cl_sdb_free_lookup_results(&l); }
    cl_sdb_lookup_result *at(int i)
    {
        cl_list_node *n = l.first;
        while (i-- > 0)
            n = n->next;
        return reinterpret_cast<cl_sdb_lookup_result *>(n);
    }
};

TEST(SdbapiBytes, StringsArePaddedToTheNextWordAfterTheirNul)
{
    for (auto [name, next] : {std::pair<const char *, uint32_t>{"abc", 40}, {"abcd", 44}, {"", 40}}) {
        auto m = sdbapi_encode_get_req(9, 3, name);
        EXPECT_EQ(m.size(), next) << name;
        EXPECT_EQ(w(m, SDBAPI_OFF_NAME_OFFSET), 36u);
        EXPECT_EQ(w(m, SDBAPI_OFF_NAME_LENGTH), strlen(name) + 1);
        EXPECT_EQ(w(m, 0), (uint32_t)SDBAPI_GET_REQ);
        EXPECT_EQ(w(m, 4), 2u);
        EXPECT_EQ(w(m, 8), 4u);
        EXPECT_EQ(w(m, 12), 9u);
    }
}

TEST(SdbapiBytes, SetPutsNameTokenAndValueInOrder)
{
    auto m = sdbapi_encode_set_req(SDBAPI_SET_REQ, 77, SDBAPI_FLAG_TRANSIENT, 5, "abc", "TOKEN", 5,
                                   "VALUE12", 7);
    ASSERT_EQ(m.size(), 71u);
    EXPECT_EQ(w(m, 24), 52u);     // name
    EXPECT_EQ(w(m, 28), 4u);
    EXPECT_EQ(w(m, 36), 56u);     // token
    EXPECT_EQ(w(m, 40), 5u);
    EXPECT_EQ(w(m, 44), 64u);     // value, last
    EXPECT_EQ(w(m, 48), 7u);
    EXPECT_EQ(w(m, 16), (uint32_t)SDBAPI_FLAG_TRANSIENT);
    EXPECT_EQ(std::string((char *)&m[52], 4), std::string("abc\0", 4));
    EXPECT_EQ(std::string((char *)&m[56], 8), std::string("TOKEN\0\0\0", 8));
    EXPECT_EQ(std::string((char *)&m[64], 7), "VALUE12");
}

TEST(SdbapiBytes, CreateDeleteAndCallbackRequests)
{
    auto c = sdbapi_encode_token_req(SDBAPI_CREATE_REQ, 1, 1, 2, "svc", "tk", 2);
    EXPECT_EQ(c.size(), 44u + 4 + 2); // the token is unpadded and last
    EXPECT_EQ(w(c, 24), 44u);
    EXPECT_EQ(w(c, 36), 48u);
    auto none = sdbapi_encode_token_req(SDBAPI_DELETE_REQ, 1, 0, 2, "svc", nullptr, 0);
    EXPECT_EQ(none.size(), 48u);
    EXPECT_EQ(w(none, 36), 0u);
    EXPECT_EQ(w(none, 40), 0u);

    auto s = sdbapi_encode_set_cb_req(1, SDBAPI_FLAG_ALL_NAMES, 5, nullptr, 7, 3, "client");
    EXPECT_EQ(s.size(), 52u + 8);
    EXPECT_EQ(w(s, 24), 0u); // no entry name
    EXPECT_EQ(w(s, 36), 7u);
    EXPECT_EQ(w(s, 40), 3u);
    EXPECT_EQ(w(s, 44), 52u);
    EXPECT_EQ(w(s, 48), 7u);
    auto d = sdbapi_encode_del_cb_req(1, 0, 5, "pkg1", 7);
    EXPECT_EQ(d.size(), 40u + 8);
    EXPECT_EQ(w(d, 24), 40u);
    EXPECT_EQ(w(d, 36), 7u);
}

TEST(SdbapiBytes, ValidateRequestTable)
{
    struct Row {
        const char *name;
        int type;
        uint32_t flags;
        int result;
    } rows[] = {
        {"x", 1, 0, 0},     {"x", 26, 0, 0},     {"", 3, 1, 0},      {nullptr, 3, 1, 0},
        {"x", 0, 2, 0},     {"x", 27, 2, 0},     {"x", 27, 0, 6002}, {"x", 0, 0, 6002},
        {"", 3, 0, 6002},   {nullptr, 3, 2, 6002}, {nullptr, 99, 3, 0},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture cap;
        EXPECT_EQ(sdb_validate_request(r.name, r.type, r.flags), r.result)
            << (r.name ? r.name : "null") << " " << r.type << " " << r.flags;
        EXPECT_EQ(cap.count("is invalid\n"), r.result ? 1 : 0);
    }
    hmtest::LogCapture cap;
    sdb_validate_request(nullptr, 27, 0);
    EXPECT_EQ(cap.count("Request for status name , type 27, flags 0x0 is invalid\n"), 1);
}

TEST(SdbapiBytes, ErrorStrings)
{
    char buf[64];
    cl_sdb_error_string(6003, buf, sizeof buf);
    EXPECT_STREQ(buf, "Error number 6003");
    cl_sdb_error_string(6002, buf, 5);
    EXPECT_STREQ(buf, "Inva");
    cl_sdb_error_string(6031, buf, sizeof buf);
    EXPECT_STREQ(buf, "callback does not exist in cb list");
    cl_sdb_error_string(6005, buf, sizeof buf);
    EXPECT_STREQ(buf, "Error number 6005");
}

TEST(SdbapiBytes, ReplyCheck)
{
    struct Row {
        uint32_t op, min_cast, status;
        int result;
    } rows[] = {
        {SDBAPI_CREATE_ACK, 2, 0, 0},    {SDBAPI_SET_ACK, 2, 6013, 6013},
        {SDBAPI_GENERIC_ACK, 2, 6015, 6015}, {SDBAPI_LOOKUP_ACK, 4, 0, 0},
        {SDBAPI_CREATE_ACK, 5, 0, 6016}, {SDBAPI_GET_REQ, 2, 0, 6015},
        {99, 2, 0, 6015},                {0, 2, 0, 6015},
    };
    for (const Row &r : rows) {
        auto m = sdbapi_encode_bare(r.op, 1, r.status);
        hm_put_be32(&m[4], r.min_cast);
        EXPECT_EQ(sdbapi_check_reply(m.data(), (uint32_t)m.size(), nullptr, nullptr), r.result)
            << r.op << " " << r.min_cast;
    }
    // A reply shorter than the header is refused, not read.
    auto m = sdbapi_encode_bare(SDBAPI_CREATE_ACK, 1, 0);
    EXPECT_EQ(sdbapi_check_reply(m.data(), 35, nullptr, nullptr), 6015);
    EXPECT_EQ(sdbapi_check_reply(m.data(), 0, nullptr, nullptr), 6015);
}

TEST(SdbapiLookup, RequestForEveryNameOfAType)
{
    cl_list req;
    cl_list_init(&req);
    cl_sdb_add_lookup_request(3, nullptr, SDBAPI_LOOKUP_ALL_NAMES, &req);
    uint32_t size = 0;
    void *m = cl_sdb_build_lookup_request_msg(&req, 42, &size, nullptr);
    ASSERT_EQ(size, 64u);
    EXPECT_EQ(w(m, 0), (uint32_t)SDBAPI_LOOKUP_REQ);
    EXPECT_EQ(w(m, 12), 42u);
    EXPECT_EQ(w(m, 36), 1u);
    EXPECT_EQ(w(m, 40), 44u);
    EXPECT_EQ(w(m, 44), 48u); // the array word
    EXPECT_EQ(w(m, 48), 0u);  // name_offset
    EXPECT_EQ(w(m, 52), 0u);  // name_length
    EXPECT_EQ(w(m, 56), 3u);
    EXPECT_EQ(w(m, 60), 1u);
    hm_free(m);

    // With names: each entry directly followed by its padded name.
    cl_sdb_add_lookup_request(5, "pkgA", 0, &req);
    m = cl_sdb_build_lookup_request_msg(&req, 42, &size, nullptr);
    EXPECT_EQ(size, 44u + 8 + 16 + 16 + 8);
    EXPECT_EQ(w(m, 44), 52u);
    EXPECT_EQ(w(m, 48), 68u);
    EXPECT_EQ(w(m, 68), 84u);
    EXPECT_EQ(w(m, 72), 5u);
    EXPECT_STREQ((char *)m + 84, "pkgA");
    hm_free(m);
    cl_sdb_free_lookup_requests(&req);
    EXPECT_EQ(req.count, 0);
}

// A lookup result message of entries (name, value) made by the encoder.
std::vector<uint8_t> result_msg(std::vector<std::pair<const char *, std::string>> entries,
                                uint32_t version = 4)
{
    Results in;
    for (auto &[n, v] : entries)
        cl_sdb_add_result(&in.l, 0, n, 5, 777, v.data(), (uint32_t)v.size());
    return sdbapi_encode_lookup_ack(1, 0, version, &in.l);
}

TEST(SdbapiLookup, ParsesResultsWithTheirNodeAndChangeTime)
{
    auto m = result_msg({{"pkgA", "valueA"}, {"p", "v"}});
    Results r;
    ASSERT_EQ(cl_sdb_parse_lookup_reply(m.data(), (uint32_t)m.size(), 4, &r.l, nullptr), 0);
    ASSERT_EQ(r.l.count, 2);
    EXPECT_STREQ(r.at(0)->name, "pkgA");
    EXPECT_EQ(std::string((char *)r.at(0)->value, r.at(0)->value_length), "valueA");
    EXPECT_EQ(r.at(0)->node_id, 4u);
    EXPECT_EQ(r.at(0)->change_time, 777u);
    EXPECT_EQ(r.at(1)->type, 5u);

    // Version 3 results carry no change time.
    auto old = result_msg({{"pkgA", "valueA"}}, 3);
    Results r3;
    ASSERT_EQ(cl_sdb_parse_lookup_reply(old.data(), (uint32_t)old.size(), 4, &r3.l, nullptr), 0);
    EXPECT_EQ(r3.at(0)->change_time, 0u);

    // No entries: an empty list.
    auto none = result_msg({});
    EXPECT_EQ(none.size(), 44u);
    EXPECT_EQ(w(none, 40), 0u);
    Results r0;
    EXPECT_EQ(cl_sdb_parse_lookup_reply(none.data(), (uint32_t)none.size(), 4, &r0.l, nullptr), 0);
    EXPECT_EQ(r0.l.count, 0);
}

TEST(SdbapiLookup, MalformedResultsAreRefusedAtTheirFirstFault)
{
    auto good = result_msg({{"pkgA", "valueA"}, {"pkgB", "valueB"}});
    // Entry 1 sits after entry 0: 44 + 8 (array) + 24 + 8 + 8.
    const uint32_t e1 = 44 + 8 + 24 + 8 + 8;
    ASSERT_EQ(w(good, 48), e1);
    struct Row {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> spoil;
        const char *line;
        int kept;
    } rows[] = {
        {"unterminated name", [&](auto &m) { m[w(m, e1) + w(m, e1 + 4) - 1] = 'X'; },
         "cl_sdb_parse_lookup_reply: name not terminated\n", 1},
        {"name beyond the message", [&](auto &m) { hm_put_be32(&m[e1 + 4], 5000); },
         "cl_sdb_parse_lookup_reply: name exceeds message", 1},
        {"value beyond the message", [&](auto &m) { hm_put_be32(&m[e1 + 16], 0xFFFFFFF0u); },
         "cl_sdb_parse_lookup_reply: value exceeds message", 1},
        {"entry beyond the message", [&](auto &m) { hm_put_be32(&m[48], (uint32_t)m.size() - 8); },
         "entry exceeds message", 1},
        {"more entries than words", [&](auto &m) { hm_put_be32(&m[36], 0x40000000u); },
         "", 0},
    };
    for (const Row &row : rows) {
        auto m = good;
        row.spoil(m);
        hmtest::LogCapture cap;
        Results r;
        EXPECT_EQ(cl_sdb_parse_lookup_reply(m.data(), (uint32_t)m.size(), 1, &r.l, nullptr), 6015)
            << row.what;
        if (row.line[0]) {
            EXPECT_EQ(cap.count(row.line), 1) << row.what;
        }
        // Elements before the fault stay for the caller, who frees them.
        if (row.kept) {
            EXPECT_EQ(r.l.count, row.kept) << row.what;
        }
    }
    // A message shorter than the lookup header.
    Results r;
    EXPECT_EQ(cl_sdb_parse_lookup_reply(good.data(), 40, 1, &r.l, nullptr), 6015);
    // After all that the good message still parses.
    EXPECT_EQ(cl_sdb_parse_lookup_reply(good.data(), (uint32_t)good.size(), 1, &r.l, nullptr), 0);
    EXPECT_EQ(r.l.count, 2);
}

// ---- the A.11.12 layout

std::vector<uint8_t> to_old(const std::vector<uint8_t> &req, int *rc = nullptr)
{
    void *old = nullptr;
    uint32_t len = 0;
    int r = cl_sdb_create_1112_msg(req.data(), (uint32_t)req.size(), &old, &len);
    if (rc)
        *rc = r;
    std::vector<uint8_t> out((uint8_t *)old, (uint8_t *)old + len);
    hm_free(old);
    return out;
}

TEST(Sdb1112, CreateGetSetAndDeleteRequests)
{
    for (uint32_t flags : {SDBAPI_FLAG_PERMANENT, SDBAPI_FLAG_TRANSIENT}) {
        auto m = to_old(sdbapi_encode_token_req(SDBAPI_CREATE_REQ, 321, flags, 5, "abc", nullptr, 0));
        ASSERT_EQ(m.size(), 40u + 4120);
        uint32_t hdr[] = {1996, 1, 1, 1, 0, 1, 321, 1, 40, 4120};
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(w(m, 4 * i), hdr[i]) << "header word " << i;
        const uint8_t *b = &m[40];
        EXPECT_EQ(w(b, 0), 1u);
        EXPECT_EQ(w(b, 4), 5u);
        EXPECT_STREQ((const char *)b + 8, "abc");
        EXPECT_EQ(w(b, 4104), flags == SDBAPI_FLAG_TRANSIENT ? 2u : 1u);
        EXPECT_EQ(w(b, 4108), 0u);
    }
    auto d = to_old(sdbapi_encode_token_req(SDBAPI_DELETE_REQ, 1, 0, 5, "abc", "tok", 3));
    ASSERT_EQ(d.size(), 40u + 4120 + 3);
    EXPECT_EQ(w(&d[40], 4104), 3u);
    EXPECT_EQ(std::string((char *)&d[40 + 4116], 3), "tok");

    auto g = to_old(sdbapi_encode_get_req(1, 5, "abc"));
    EXPECT_EQ(g.size(), 40u + 4104);
    EXPECT_EQ(w(g, 20), (uint32_t)SDBAPI_GET_REQ);

    auto s = to_old(sdbapi_encode_set_req(SDBAPI_SET_REQ, 1, 1, 5, "abc", nullptr, 0, "12345", 5));
    ASSERT_EQ(s.size(), 40u + 4136 + 5);
    const uint8_t *b = &s[40];
    EXPECT_EQ(w(b, 4104), 1u);
    EXPECT_EQ(w(b, 4108), 5u);
    EXPECT_EQ(std::string((char *)b + 4124, 5), "12345");
    EXPECT_EQ(w(b, 4129), 0u); // the token length, unaligned after the value
    auto st = to_old(sdbapi_encode_set_req(SDBAPI_SET_REQ, 1, 2, 5, "abc", "TK", 2, "12345", 5));
    EXPECT_EQ(w(&st[40], 4129), 2u);
    EXPECT_EQ(std::string((char *)&st[40 + 4133], 2), "TK");
}

TEST(Sdb1112, RequestsWithoutAnOldFormAreRefused)
{
    struct Row {
        std::vector<uint8_t> req;
        const char *line;
    } rows[] = {
        {sdbapi_encode_set_cb_req(1, 0, 5, "a", 1, 0, "c"), "Conversion of 11.12 callback requests not implemented"},
        {sdbapi_encode_del_cb_req(1, 0, 5, "a", 1), "Conversion of 11.12 callback requests not implemented"},
        {sdbapi_encode_bare(SDBAPI_CB_DONE, 1, 0), "Conversion of 11.12 notification ack not implemented"},
        {sdbapi_encode_set_req(SDBAPI_CREATE_AND_SET_REQ, 1, 1, 5, "a", nullptr, 0, "v", 1), "Unexpected ack message type"},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture cap;
        int rc = 0;
        EXPECT_TRUE(to_old(r.req, &rc).empty());
        EXPECT_EQ(rc, 6015);
        EXPECT_EQ(cap.count(r.line), 1) << r.line;
    }
}

std::vector<uint8_t> old_ack(uint32_t version, uint32_t op, uint32_t status,
                             const std::string &value, bool body)
{
    std::vector<uint8_t> m(40 + (body ? 4120 + value.size() : 0), 0);
    hm_put_be32(&m[4], version);
    hm_put_be32(&m[8], 1);
    hm_put_be32(&m[12], 1);
    hm_put_be32(&m[16], op);
    hm_put_be32(&m[20], status);
    hm_put_be32(&m[24], 55);
    if (body) {
        hm_put_be32(&m[28], 1);
        hm_put_be32(&m[32], 40);
        hm_put_be32(&m[36], (uint32_t)(4120 + value.size()));
        hm_put_be32(&m[40 + 4104], (uint32_t)value.size());
        memcpy(&m[40 + 4116], value.data(), value.size());
    }
    return m;
}

TEST(Sdb1112, AcknowledgementsConvertToTheCurrentLayout)
{
    auto ga = old_ack(1, 6, 0, "twelve bytes", true);
    uint32_t len = 0;
    void *c = cl_sdb_convert_1112_msg(ga.data(), (uint32_t)ga.size(), &len);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(len, 44u + 12);
    EXPECT_EQ(w(c, 0), (uint32_t)SDBAPI_GET_ACK);
    EXPECT_EQ(w(c, 12), 55u);
    EXPECT_EQ(w(c, 20), 0u); // no type
    EXPECT_EQ(w(c, 24), 0u); // no name
    EXPECT_EQ(w(c, 36), 44u);
    EXPECT_EQ(w(c, 40), 12u);
    EXPECT_EQ(std::string((char *)c + 44, 12), "twelve bytes");
    hm_free(c);

    auto sa = old_ack(1, 8, 6026, "", false);
    c = cl_sdb_convert_1112_msg(sa.data(), (uint32_t)sa.size(), &len);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(len, 36u);
    EXPECT_EQ(sdbapi_check_reply(c, len, nullptr, nullptr), 6026);
    hm_free(c);
    // Through the reply check, which sees the old version word.
    EXPECT_EQ(sdbapi_check_reply(sa.data(), (uint32_t)sa.size(), nullptr, nullptr), 6026);

    struct Row {
        std::vector<uint8_t> m;
        uint32_t len;
        const char *line;
    } rows[] = {
        {old_ack(2, 6, 0, "", false), 40, "Cannot process this msg version:2.\n"},
        {old_ack(1, 7, 0, "", false), 40, "Invalid SDBAPI op=7 is requested.\n"},
        {ga, 100, "Refused an old-format get reply"},
        {ga, 39, "Refused an old-format status reply of 39 bytes\n"},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture cap;
        EXPECT_EQ(cl_sdb_convert_1112_msg(r.m.data(), r.len, &len), nullptr) << r.line;
        EXPECT_EQ(cap.count(r.line), 1) << r.line;
    }
    // A value length that passes the body.
    auto bad = ga;
    hm_put_be32(&bad[40 + 4104], 13);
    EXPECT_EQ(cl_sdb_convert_1112_msg(bad.data(), (uint32_t)bad.size(), &len), nullptr);
    // A refused old reply makes the reply check answer 6016; word 4 = 2
    // never reaches the conversion since the version word at 8 is 1.
    auto v2 = old_ack(2, 6, 0, "", false);
    EXPECT_EQ(sdbapi_check_reply(v2.data(), (uint32_t)v2.size(), nullptr, nullptr), 6016);
}

} // namespace
