// CONFP messages: the bytes of requests and replies, and the checked
// readers of lookup replies and callback requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_tree.h"
#include "utils/core/hm_alloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes an hm_alloc'ed message.
Bytes take(void *m, const size_t &len)
{
    Bytes b(static_cast<unsigned char *>(m), static_cast<unsigned char *>(m) + len);
    hm_free(m);
    return b;
}

uint32_t w(const Bytes &b, size_t off)
{
    return confp_get32(b.data(), off);
}

void expect_header(const Bytes &b, uint32_t type)
{
    EXPECT_EQ(w(b, 0), type);
    EXPECT_EQ(w(b, 4), 5u);
    EXPECT_EQ(w(b, 8), 1u);
}

// Every byte outside [from, to) of the listed ranges is zero.
void expect_zero_except(const Bytes &b, std::vector<std::pair<size_t, size_t>> used)
{
    for (size_t i = 0; i < b.size(); ++i) {
        bool in = false;
        for (auto [f, t] : used)
            in = in || (i >= f && i < t);
        if (!in) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    }
}

cdb_trans_id sample_id()
{
    cdb_trans_id id{};
    for (int i = 0; i < CDB_TRANS_ID_WORDS; ++i)
        id.word[i] = htonl(0x01010101u * (i + 1));
    return id;
}

TEST(ConfpRequests, LayoutsAreByteExact)
{
    cdb_trans_id id = sample_id();
    size_t len = 0;
    const uint32_t one = htonl(1);

    Bytes c = take(confp_build_create(&id, "/a", &one, 4, &len), len);
    ASSERT_EQ(c.size(), 115u);
    expect_header(c, CONFP_CREATE_REQ);
    EXPECT_EQ(memcmp(c.data() + 28, &id, 48), 0);
    EXPECT_EQ(w(c, 80), 108u);
    EXPECT_EQ(w(c, 84), 3u);
    EXPECT_EQ(w(c, 96), 111u);
    EXPECT_EQ(w(c, 100), 4u);
    EXPECT_EQ(Bytes(c.begin() + 108, c.end()), (Bytes{'/', 'a', 0, 0, 0, 0, 1}));
    expect_zero_except(c, {{0, 12}, {28, 76}, {80, 88}, {96, 104}, {108, 115}});

    Bytes nv = take(confp_build_create(&id, "/a", nullptr, 0, &len), len);
    ASSERT_EQ(nv.size(), 111u);
    EXPECT_EQ(w(nv, 96), 0u);
    EXPECT_EQ(w(nv, 100), 0u);

    Bytes d = take(confp_build_delete(CONFP_DELETE_REQ, &id, "/a", 7, &len), len);
    ASSERT_EQ(d.size(), 103u);
    expect_header(d, CONFP_DELETE_REQ);
    EXPECT_EQ(w(d, 76), 100u);
    EXPECT_EQ(w(d, 80), 3u);
    EXPECT_EQ(w(d, 92), 7u);
    expect_zero_except(d, {{0, 12}, {28, 84}, {92, 96}, {100, 102}});

    Bytes l = take(confp_build_link(CONFP_LINK_REQ, &id, "/t", "/src", &len), len);
    ASSERT_EQ(l.size(), 108u);
    EXPECT_EQ(w(l, 76), 92u);
    EXPECT_EQ(w(l, 80), 3u);
    EXPECT_EQ(w(l, 84), 95u);
    EXPECT_EQ(w(l, 88), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(l.data()) + 92), "/t");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(l.data()) + 95), "/src");
    expect_zero_except(l, {{0, 12}, {28, 92}, {92, 99}});

    Bytes q = take(confp_build_lookup(CONFP_LOOKUP_REQ, "/nodes/*", 1, &len), len);
    ASSERT_EQ(q.size(), 117u);
    expect_header(q, CONFP_LOOKUP_REQ);
    EXPECT_EQ(w(q, 80), 108u);
    EXPECT_EQ(w(q, 84), 9u);
    EXPECT_EQ(w(q, 88), 1u);
    expect_zero_except(q, {{0, 12}, {80, 92}, {108, 116}});

    Bytes u = take(confp_build_update(&id, "/a", 9, "xy", 2, &len), len);
    ASSERT_EQ(u.size(), 105u);
    EXPECT_EQ(w(u, 76), 100u);
    EXPECT_EQ(w(u, 80), 3u);
    EXPECT_EQ(w(u, 84), 103u);
    EXPECT_EQ(w(u, 88), 2u);
    EXPECT_EQ(w(u, 92), 9u);

    Bytes cb = take(confp_build_create_callback("/n/*", 1234, 1, 3, 2, &len), len);
    ASSERT_EQ(cb.size(), 113u);
    EXPECT_EQ(w(cb, 76), 1234u);
    EXPECT_EQ(w(cb, 80), 108u);
    EXPECT_EQ(w(cb, 88), 1u);
    EXPECT_EQ(w(cb, 92), 3u);
    EXPECT_EQ(w(cb, 104), 2u);

    Bytes b = take(confp_build_plain(CONFP_BEGIN_REQ, nullptr, &len), len);
    ASSERT_EQ(b.size(), 100u);
    expect_zero_except(b, {{0, 12}});
}

cl_config_object *object(const char *path, const void *value, int size, uint32_t handle_word)
{
    cl_config_object *co = cl_config_allocate_object();
    cl_config_set_name(co, path);
    if (size)
        cl_config_set_value(co, value, size);
    co->handle.handle_word = handle_word;
    return co;
}

TEST(ConfpLookupReply, OneObjectLayoutAndRoundTrip)
{
    config_incarnation = 6;
    cl_config_object_set set;
    cl_list_init(&set);
    cl_list_enqueue(&set, object("/x", "hello", 5, 0x11223344));
    cl_list_enqueue(&set, object("/nv", nullptr, 0, 2));
    void *m = nullptr;
    size_t len = CONFP_LOOKUP_HEADER;
    ASSERT_EQ(cdb_build_lookup_reply(&m, &len, &set, CONFP_LOOKUP_REP, nullptr), 0);
    EXPECT_EQ(set.first, nullptr); // the copies are freed
    Bytes r = take(m, len);
    ASSERT_EQ(r.size(), 84u + 32 + 4);
    expect_header(r, CONFP_LOOKUP_REP);
    EXPECT_EQ(w(r, 16), 6u);
    EXPECT_EQ(w(r, 28), 0u);
    EXPECT_EQ(w(r, 32), 40u);
    EXPECT_EQ(w(r, 36), 2u);
    // First record at 40.
    EXPECT_EQ(w(r, 40), 72u);
    EXPECT_EQ(w(r, 44), 5u);
    EXPECT_EQ(w(r, 48), 80u);
    EXPECT_EQ(w(r, 52), 3u);
    EXPECT_EQ(w(r, 64), 0x11223344u);
    EXPECT_EQ(w(r, 68), 84u);
    EXPECT_EQ(memcmp(r.data() + 72, "hello\0\0\0/x\0\0", 12), 0);
    // Second record: no value, value offset equals path offset.
    EXPECT_EQ(w(r, 84), 116u);
    EXPECT_EQ(w(r, 88), 0u);
    EXPECT_EQ(w(r, 92), 116u);
    EXPECT_EQ(w(r, 112), r.size());

    ASSERT_EQ(confp_parse_lookup_reply(r.data(), r.size(), &set, nullptr), 0);
    auto *a = cdb_first<cl_config_object>(&set);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->handle.path_name, "/x");
    EXPECT_EQ(a->value_size, 5);
    EXPECT_EQ(a->handle.handle_word, 0x11223344u);
    ASSERT_NE(a->next, nullptr);
    EXPECT_STREQ(a->next->handle.path_name, "/nv");
    EXPECT_EQ(a->next->value, nullptr);
    cdb_cleanup_config_object_list(&set, 0);
    config_incarnation = 0;
}

TEST(ConfpLookupReply, FailureAndDamagedRepliesAreTold)
{
    size_t len = 0;
    Bytes f = take(confp_build_lookup_failure(CONFP_LOOKUP_KIDS_REP, 3009, &len), len);
    ASSERT_EQ(f.size(), 40u);
    EXPECT_EQ(w(f, 28), 3009u);
    cl_config_object_set set;
    cl_list_init(&set);
    EXPECT_EQ(confp_parse_lookup_reply(f.data(), f.size(), &set, nullptr), 3009);

    cl_list_enqueue(&set, object("/x", "hello", 5, 1));
    void *m = nullptr;
    len = CONFP_LOOKUP_HEADER;
    cdb_build_lookup_reply(&m, &len, &set, CONFP_LOOKUP_REP, nullptr);
    Bytes good = take(m, len);
    struct Case {
        const char *what;
        size_t off;
        uint32_t value;
    } cases[] = {
        {"count beyond the records", 36, 2},
        {"record offset past the end", 32, 1000},
        {"value past the end", 44, 100},
        {"path length past the end", 52, 100},
        {"path without its zero", 52, 2},
        {"empty path", 52, 0},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        confp_put32(bad.data(), c.off, c.value);
        EXPECT_EQ(confp_parse_lookup_reply(bad.data(), bad.size(), &set, nullptr), EPROTO) << c.what;
        EXPECT_EQ(set.first, nullptr) << c.what;
    }
    EXPECT_EQ(confp_parse_lookup_reply(good.data(), good.size() - 1, &set, nullptr), EPROTO);
    EXPECT_EQ(confp_parse_lookup_reply(good.data(), 20, &set, nullptr), EPROTO);
}

TEST(ConfpCallback, RequestAndReplyBytes)
{
    const unsigned char desc[] = {1, 2, 3, 4, 5, 6};
    size_t len = 0;
    Bytes q = take(confp_build_callback_req(4, 2, desc, sizeof desc, &len), len);
    ASSERT_EQ(q.size(), 42u);
    expect_header(q, CONFP_CALLBACK_REQ);
    EXPECT_EQ(w(q, 20), 36u);
    EXPECT_EQ(w(q, 24), 6u);
    EXPECT_EQ(w(q, 28), 4u);
    EXPECT_EQ(w(q, 32), 2u);
    uint32_t entry = 0, phase = 0, dl = 0;
    const unsigned char *d = nullptr;
    ASSERT_EQ(confp_parse_callback_req(q.data(), q.size(), &entry, &phase, &d, &dl), 0);
    EXPECT_EQ(entry, 4u);
    EXPECT_EQ(phase, 2u);
    EXPECT_EQ(dl, 6u);
    EXPECT_EQ(memcmp(d, desc, 6), 0);
    EXPECT_EQ(confp_parse_callback_req(q.data(), q.size() - 1, &entry, &phase, &d, &dl), EPROTO);
    confp_put32(q.data(), 20, 0xfffffff0u);
    EXPECT_EQ(confp_parse_callback_req(q.data(), q.size(), &entry, &phase, &d, &dl), EPROTO);

    Bytes r = take(confp_build_callback_rep(3020, &len), len);
    ASSERT_EQ(r.size(), 84u);
    expect_header(r, CONFP_CALLBACK_REP);
    EXPECT_EQ(w(r, 68), 3020u);
    expect_zero_except(r, {{0, 12}, {68, 72}});
}

TEST(ConfpVersion, ReceiverRule)
{
    EXPECT_TRUE(confp_version_ok(5, 1));
    EXPECT_TRUE(confp_version_ok(9, 5));
    EXPECT_TRUE(confp_version_ok(5, 9));
    EXPECT_FALSE(confp_version_ok(9, 6));
}

} // namespace
