// Utility-daemon messages: the local-communication form byte for byte,
// numbers as signed text, pairs kept in place, and what a receiver refuses.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "utd/cl_utd_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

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
    // A reply's status reads only as a number: missing or unreadable, the
    // reply counts as failed, never as 0.
    const struct {
        const char *status; // nullptr: no status pair
        uint32_t read;
    } rows[] = {
        {"0", 0u},
        {"-1", 0xffffffffu},
        {"4294967295", 0xffffffffu},
        {"17", 17u},
        {nullptr, UTD_STATUS_UNREADABLE},
        {"", UTD_STATUS_UNREADABLE},
        {"abc", UTD_STATUS_UNREADABLE},
        {"0x", UTD_STATUS_UNREADABLE},
        {"1 ", UTD_STATUS_UNREADABLE},
        {"4294967296", UTD_STATUS_UNREADABLE},
        {"-2147483649", UTD_STATUS_UNREADABLE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.status != nullptr ? row.status : "(none)");
        cl_utd_msg r;
        r.type = "REP";
        if (row.status != nullptr)
            r.pairs.push_back({UTD_REPLY_STATUS_KEY, row.status});
        EXPECT_EQ(cl_utd_reply_msg_get_status(&r), row.read);
    }
    // The strict reader under it says which: a missing key or a bad value.
    const struct {
        const char *value; // nullptr: no such pair
        int rc, err;
        uint32_t read;
    } strict[] = {
        {"777", 0, 0, 777u}, {nullptr, -1, ENOENT, 5u}, {"777x", -1, EINVAL, 5u},
        {" 7", -1, EINVAL, 5u}, {"+7", -1, EINVAL, 5u}, {"4294968073", -1, EINVAL, 5u},
    };
    for (const auto &row : strict) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(none)");
        cl_utd_msg r;
        if (row.value != nullptr)
            r.pairs.push_back({"T", row.value});
        uint32_t v = 5;
        errno = 0;
        EXPECT_EQ(cl_utd_msg_read_ubit32(&r, "T", &v), row.rc);
        EXPECT_EQ(errno, row.err);
        EXPECT_EQ(v, row.read);
    }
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
    for (const Case &c : cases) {
        EXPECT_EQ(utd_create_utd_msg_from_lcomm_msg(c.form.data(), static_cast<uint32_t>(c.form.size())), nullptr)
            << c.what;
        EXPECT_EQ(utd_view_utd_msg_from_lcomm_msg(c.form.data(), static_cast<uint32_t>(c.form.size())), nullptr)
            << c.what << " (view)";
    }
    MsgPtr ok(utd_create_utd_msg_from_lcomm_msg(good.data(), static_cast<uint32_t>(good.size())));
    EXPECT_NE(ok.m, nullptr);
}

// Bytes lent by the caller go into the form exactly as copied ones do, with
// every padding length (the form is not cleared before it is written, so a
// padding byte left out would show here, in the sanitized build at once).
TEST(UtdMsg, LentBytesGiveTheSameFormWithZeroPadding)
{
    for (uint32_t blen = 1; blen <= 4; blen++) {
        for (size_t vlen = 1; vlen <= 4; vlen++) {
            Bytes bin(blen);
            for (uint32_t i = 0; i < blen; i++)
                bin[i] = uint8_t(0xa0 + i);
            MsgPtr copied(cl_utd_request_msg_create("FILE"));
            MsgPtr lent(cl_utd_request_msg_create("FILE"));
            for (cl_utd_msg *m : {copied.m, lent.m}) {
                cl_utd_msg_set_str_value(m, "FILE_NAME", std::string(vlen, 'n').c_str());
                cl_utd_msg_set_str_value(m, "K", std::string(vlen + 1, 'v').c_str());
            }
            cl_utd_msg_set_binary_value(copied.m, bin.data(), blen);
            cl_utd_msg_lend_binary_value(lent.m, bin.data(), blen);
            uint32_t len = 0;
            EXPECT_EQ(cl_utd_msg_get_binary_value(lent.m, &len), bin.data()) << "the bytes were copied";
            EXPECT_EQ(len, blen);

            Bytes f = encode(lent.m, "hxfiled");
            ASSERT_EQ(f, encode(copied.m, "hxfiled")) << blen << " bytes, values of " << vlen;
            ASSERT_EQ(f.size() % 4, 0u);
            uint32_t names_end = 48 + 7 + 4 + blen;
            uint32_t first = hm_get_be32(&f[44]);
            for (uint32_t i = names_end; i < first; i++)
                EXPECT_EQ(f[i], 0) << "padding at " << i << " after " << blen << " bytes";
            for (uint32_t e = first; e != 0; e = hm_get_be32(&f[e + 16])) {
                uint32_t end = hm_get_be32(&f[e + 8]) + hm_get_be32(&f[e + 12]);
                uint32_t next = hm_get_be32(&f[e + 16]) != 0 ? hm_get_be32(&f[e + 16]) : uint32_t(f.size());
                for (uint32_t i = end; i < next; i++)
                    EXPECT_EQ(f[i], 0) << "pair padding at " << i;
            }
        }
    }
}

Bytes joined(const utd_lcomm_parts &p)
{
    Bytes out(p.head);
    out.insert(out.end(), p.bytes, p.bytes + p.bytes_length);
    out.insert(out.end(), p.tail.begin(), p.tail.end());
    return out;
}

void count_release(void *arg) { ++*static_cast<int *>(arg); }

// The parts of a send, back to back, are the form byte for byte, whatever
// the bytes' length and the pairs; held bytes are referred to where they
// lie, any others copied into the head.
TEST(UtdMsg, PartsAreTheFormAndOnlyHeldBytesAreReferred)
{
    for (uint32_t blen : {0u, 1u, 2u, 3u, 4u, 5u, 4099u}) {
        for (int npairs = 0; npairs <= 2; npairs++) {
            SCOPED_TRACE(std::to_string(blen) + " bytes, " + std::to_string(npairs) + " pairs");
            Bytes bin(blen);
            for (uint32_t i = 0; i < blen; i++)
                bin[i] = uint8_t(i * 13 + 1);
            int released = 0; // outlives the messages, whose end releases
            MsgPtr copied(cl_utd_request_msg_create("FILE_SAVE_REQUEST_W_REPLY"));
            MsgPtr held(cl_utd_request_msg_create("FILE_SAVE_REQUEST_W_REPLY"));
            MsgPtr lent(cl_utd_request_msg_create("FILE_SAVE_REQUEST_W_REPLY"));
            for (cl_utd_msg *m : {copied.m, held.m, lent.m})
                for (int i = 0; i < npairs; i++)
                    cl_utd_msg_set_str_value(m, ("K" + std::to_string(i)).c_str(), std::string(i + 1, 'v').c_str());
            cl_utd_msg_set_binary_value(copied.m, bin.data(), blen);
            cl_utd_msg_lend_held_binary_value(held.m, bin.data(), blen, count_release, &released);
            cl_utd_msg_lend_binary_value(lent.m, bin.data(), blen);
            const Bytes form = encode(copied.m, "hxfiled");

            utd_lcomm_parts p;
            utd_lcomm_msg_parts(held.m, "hxfiled", &p);
            EXPECT_EQ(joined(p), form);
            EXPECT_EQ(p.size(), form.size());
            EXPECT_EQ(p.bytes, blen > 0 ? bin.data() : nullptr) << "held bytes copied";
            EXPECT_EQ(p.head.size(), 48u + 7 + 25);
            EXPECT_EQ(encode(held.m, "hxfiled"), form);

            utd_lcomm_parts q;
            utd_lcomm_msg_parts(lent.m, "hxfiled", &q);
            EXPECT_EQ(joined(q), form);
            EXPECT_EQ(q.bytes, nullptr) << "bytes the message does not hold referred to";
            EXPECT_EQ(q.hold, nullptr);
            EXPECT_EQ(released, blen == 0 ? 1 : 0);
        }
    }
}

// Held bytes go back once, when neither the message nor the parts of a
// send made from it refer to them: the parts outlive the message, a new
// value replaces the old, and no bytes go back at once.
TEST(UtdMsg, HeldBytesAreReleasedOnceByTheirLastHolder)
{
    const uint8_t bin[6] = {1, 2, 3, 4, 5, 6};
    int released = 0;
    auto *parts = new utd_lcomm_parts;
    {
        MsgPtr m(cl_utd_request_msg_create("FILE"));
        cl_utd_msg_lend_held_binary_value(m.m, bin, 6, count_release, &released);
        utd_lcomm_msg_parts(m.m, "hxfiled", parts);
    }
    EXPECT_EQ(released, 0) << "given back while a send still refers to them";
    EXPECT_EQ(parts->bytes, bin);
    delete parts;
    EXPECT_EQ(released, 1);

    MsgPtr m(cl_utd_request_msg_create("FILE"));
    cl_utd_msg_lend_held_binary_value(m.m, bin, 6, count_release, &released);
    cl_utd_msg_set_binary_value(m.m, bin, 2);
    EXPECT_EQ(released, 2);
    cl_utd_msg_lend_held_binary_value(m.m, bin, 6, count_release, &released);
    cl_utd_msg_lend_binary_value(m.m, bin, 3);
    EXPECT_EQ(released, 3);
    cl_utd_msg_lend_held_binary_value(m.m, nullptr, 0, count_release, &released);
    EXPECT_EQ(released, 4);
    cl_utd_msg_lend_held_binary_value(m.m, bin, 6, count_release, &released);
    cl_utd_msg_free(&m.m);
    EXPECT_EQ(released, 5);
}

// A view of a received form hands out the bytes where they lie in the form;
// the message reads as the copying decoder's does.
TEST(UtdMsg, ViewOfAFormLendsItsBytes)
{
    MsgPtr m(cl_utd_request_msg_create("FILE_SAVE_REQUEST"));
    cl_utd_msg_set_str_value(m.m, "FILE_NAME", "/x");
    Bytes content(5000);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = uint8_t(i * 7);
    cl_utd_msg_set_binary_value(m.m, content.data(), uint32_t(content.size()));
    Bytes f = encode(m.m, "hxfiled");

    MsgPtr view(utd_view_utd_msg_from_lcomm_msg(f.data(), uint32_t(f.size())));
    MsgPtr copy(utd_create_utd_msg_from_lcomm_msg(f.data(), uint32_t(f.size())));
    ASSERT_NE(view.m, nullptr);
    ASSERT_NE(copy.m, nullptr);
    uint32_t len = 0;
    const auto *b = static_cast<const uint8_t *>(cl_utd_msg_get_binary_value(view.m, &len));
    EXPECT_EQ(b, f.data() + hm_get_be32(&f[36]));
    ASSERT_EQ(len, content.size());
    EXPECT_EQ(memcmp(b, content.data(), len), 0);
    EXPECT_EQ(view.m->pairs, copy.m->pairs);
    EXPECT_EQ(encode(view.m, "hxfiled"), f);

    // Setting bytes replaces lent ones and the other way round; none clears.
    const uint8_t two[2] = {9, 8};
    cl_utd_msg_set_binary_value(view.m, two, 2);
    b = static_cast<const uint8_t *>(cl_utd_msg_get_binary_value(view.m, &len));
    ASSERT_EQ(len, 2u);
    EXPECT_NE(b, two);
    EXPECT_EQ(b[0], 9);
    cl_utd_msg_lend_binary_value(view.m, two, 1);
    EXPECT_EQ(cl_utd_msg_get_binary_value(view.m, &len), two);
    EXPECT_EQ(len, 1u);
    cl_utd_msg_lend_binary_value(view.m, nullptr, 0);
    EXPECT_EQ(cl_utd_msg_get_binary_value(view.m, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

} // namespace
