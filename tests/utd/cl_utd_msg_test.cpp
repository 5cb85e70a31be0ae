// Utility-daemon messages: the local-communication form byte for byte,
// numbers as signed text, pairs kept in place, and what a receiver refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utd/cl_utd_msg.h"
#include "utils/hm_alloc.h"
#include "utils/hm_be.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const cl_utd_msg *m, const char *id)
{
    uint32_t size = 0;
    uint8_t *f = utd_create_lcomm_msg_from_utd_msg(m, &size, id);
    Bytes out(f, f + size);
    hm_free(f);
    return out;
}

Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes out;
    for (uint32_t v : ws) {
        uint8_t b[4];
        hm_put_be32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

struct MsgPtr {
    cl_utd_msg *m;
    explicit MsgPtr(cl_utd_msg *p) : m(p) {}
    ~MsgPtr() { cl_utd_msg_free(&m); }
};

TEST(UtdMsg, GoldenFormWithoutPairs)
{
    MsgPtr m(cl_utd_request_msg_create("PING"));
    const uint8_t bin[3] = {1, 2, 3};
    cl_utd_msg_set_binary_value(m.m, bin, 3);
    Bytes expect = cat({words({1, 1, 1, 1, 0, 48, 7, 55, 4, 59, 3, 0}), str("hxlinkd"), str("PING"),
                        Bytes{1, 2, 3, 0, 0}});
    EXPECT_EQ(encode(m.m, "hxlinkd"), expect);
}

TEST(UtdMsg, GoldenFormWithPairs)
{
    MsgPtr m(cl_utd_request_msg_create("T"));
    cl_utd_msg_set_str_value(m.m, "k", "v1");
    cl_utd_msg_set_str_value(m.m, "CL", "x");
    Bytes expect = cat({words({1, 1, 1, 1, 0, 48, 2, 50, 1, 51, 0, 52}), str("abT"), Bytes{0},
                        words({72, 1, 73, 2, 76}), str("kv1"), Bytes{0},
                        words({96, 2, 98, 1, 0}), str("CLx"), Bytes{0}});
    Bytes got = encode(m.m, "ab");
    EXPECT_EQ(got, expect);

    MsgPtr back(utd_create_utd_msg_from_lcomm_msg(got.data(), static_cast<uint32_t>(got.size())));
    ASSERT_NE(back.m, nullptr);
    EXPECT_STREQ(cl_utd_msg_get_msg_type(back.m), "T");
    EXPECT_EQ(back.m->pairs, m.m->pairs);
}

TEST(UtdMsg, NumbersPairsAndBytes)
{
    MsgPtr m(cl_utd_reply_msg_create("REP", 0xffffffffu));
    EXPECT_STREQ(cl_utd_msg_get_str_value(m.m, UTD_REPLY_STATUS_KEY), "-1");
    cl_utd_msg_set_ubit32_value(m.m, "a", 7);
    cl_utd_msg_set_str_value(m.m, "b", "two");
    cl_utd_msg_set_ubit32_value(m.m, "a", 0x80000000u); // replaced in place
    const char bin[] = "blob";
    cl_utd_msg_set_binary_value(m.m, bin, 4);
    Bytes f = encode(m.m, "hxfiled");
    MsgPtr back(utd_create_utd_msg_from_lcomm_msg(f.data(), static_cast<uint32_t>(f.size())));
    ASSERT_NE(back.m, nullptr);
    ASSERT_EQ(back.m->pairs.size(), 3u);
    EXPECT_EQ(back.m->pairs[0].first, UTD_REPLY_STATUS_KEY);
    EXPECT_EQ(back.m->pairs[1].first, "a");
    EXPECT_EQ(back.m->pairs[2].first, "b");
    EXPECT_EQ(cl_utd_reply_msg_get_status(back.m), 0xffffffffu);
    EXPECT_EQ(cl_utd_msg_get_ubit32_value(back.m, "a"), 0x80000000u);
    EXPECT_EQ(cl_utd_msg_get_ubit32_value(back.m, "missing"), 0u);
    EXPECT_EQ(cl_utd_msg_get_str_value(back.m, "missing"), nullptr);
    uint32_t len = 0;
    const void *b = cl_utd_msg_get_binary_value(back.m, &len);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(memcmp(b, "blob", 4), 0);
    // Texts are cut to 1024 characters when set.
    cl_utd_msg_set_str_value(m.m, "long", std::string(2000, 'x').c_str());
    EXPECT_EQ(strlen(cl_utd_msg_get_str_value(m.m, "long")), 1024u);
}

TEST(UtdMsg, ReceiverRefusesBrokenForms)
{
    MsgPtr m(cl_utd_request_msg_create("TYPE"));
    cl_utd_msg_set_str_value(m.m, "key", "value");
    const Bytes good = encode(m.m, "hxlinkd");
    uint32_t pair = 48 + 7 + 4 + 1; // 60
    auto with = [&](uint32_t off, uint32_t v) {
        Bytes b = good;
        hm_put_be32(&b[off], v);
        return b;
    };
    MsgPtr empty_value(cl_utd_request_msg_create("TYPE"));
    cl_utd_msg_set_str_value(empty_value.m, "key", "");
    MsgPtr long_type(cl_utd_request_msg_create(std::string(1024, 't').c_str()));
    // A sender that is not this code may repeat the status key.
    MsgPtr dup(cl_utd_request_msg_create("R"));
    dup.m->pairs = {{UTD_REPLY_STATUS_KEY, "0"}, {UTD_REPLY_STATUS_KEY, "1"}};
    struct Case {
        const char *what;
        Bytes form;
    } cases[] = {
        {"identifier length 0", with(24, 0)},
        {"identifier length 1024", with(24, 1024)},
        {"type length 0", with(32, 0)},
        {"type of 1024 characters", encode(long_type.m, "hxlinkd")},
        {"type outside the data", with(28, 5000)},
        {"bytes outside the data", with(40, 100)},
        {"first pair outside the data", with(44, 4096)},
        {"key length 0", with(pair + 4, 0)},
        {"key outside the data", with(pair, 0xfffffff0u)},
        {"value length 1024", with(pair + 12, 1024)},
        {"empty value", encode(empty_value.m, "hxlinkd")},
        {"pair chain pointing back", with(pair + 16, pair)},
        {"status key twice", encode(dup.m, "d")},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 40)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utd_create_utd_msg_from_lcomm_msg(c.form.data(), static_cast<uint32_t>(c.form.size())), nullptr)
            << c.what;
    MsgPtr ok(utd_create_utd_msg_from_lcomm_msg(good.data(), static_cast<uint32_t>(good.size())));
    EXPECT_NE(ok.m, nullptr);
}

} // namespace
