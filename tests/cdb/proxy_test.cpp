// The in-process request server driven with the engine: requests give the
// same tree as direct engine calls, refusals come back as statuses, and
// requests without an answer or with damaged fields get their error
// numbers and no reply.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_lookup.h"
#include "cdb/cdb_proxy.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/request_commit.h"
#include "utils/core/hm_alloc.h"

using cdbtest::CdbTest;

namespace {

using Bytes = std::vector<unsigned char>;

struct Reply {
    int rc = -1;
    Bytes bytes;
    uint32_t word(size_t off) const { return confp_get32(bytes.data(), off); }
    uint32_t status() const { return word(CONFP_OFF_F); }
};

// Serves a built request (taking it) and returns the result and reply.
Reply serve(void *req, const size_t &len, uint32_t port = 0)
{
    Reply r;
    void *rep = nullptr;
    size_t rep_len = 0;
    r.rc = cdb_proxy_internal(req, len, port, &rep, &rep_len, nullptr);
    if (rep)
        r.bytes.assign(static_cast<unsigned char *>(rep), static_cast<unsigned char *>(rep) + rep_len);
    hm_free(rep);
    hm_free(req);
    return r;
}

Reply serve_bytes(Bytes b)
{
    void *m = hm_alloc(b.size() ? b.size() : 1);
    memcpy(m, b.data(), b.size());
    return serve(m, b.size());
}

cdb_trans_id begin()
{
    size_t len;
    Reply r = serve(confp_build_plain(CONFP_BEGIN_REQ, nullptr, &len), len);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.word(0), uint32_t{CONFP_BEGIN_REP});
    EXPECT_EQ(r.status(), 0u);
    cdb_trans_id id;
    memcpy(&id, r.bytes.data() + CONFP_OFF_ID, sizeof id);
    return id;
}

// Applies a fixed set of changes in two transactions, through requests.
void build_through_requests()
{
    size_t len;
    cdb_trans_id id = begin();
    EXPECT_EQ(serve(confp_build_create(&id, "/n/a", "va", 2, &len), len).status(), 0u);
    EXPECT_EQ(serve(confp_build_create(&id, "/n/b", nullptr, 0, &len), len).status(), 0u);
    EXPECT_EQ(serve(confp_build_create(&id, "/m", "m", 1, &len), len).status(), 0u);
    EXPECT_EQ(serve(confp_build_link(CONFP_LINK_REQ, &id, "/m", "/n/a", &len), len).status(), 0u);
    ASSERT_EQ(cdbtest::commit_request_side(id), 0);
    // The handle word comes from a lookup, as a client gets it.
    Reply q = serve(confp_build_lookup(CONFP_LOOKUP_REQ, "/n/b", 0, &len), len);
    ASSERT_EQ(q.word(36), 1u);
    uint32_t handle_word = q.word(CONFP_LOOKUP_HEADER + 24);
    id = begin();
    EXPECT_EQ(serve(confp_build_update(&id, "/n/b", handle_word, "vb", 2, &len), len).status(), 0u);
    ASSERT_EQ(cdbtest::commit_request_side(id), 0);
}

void build_directly()
{
    {
        cdbtest::Txn t;
        t.create("/n/a", "va");
        t.create_no_value("/n/b");
        t.create("/m", "m");
        t.link("/m", "/n/a");
        ASSERT_EQ(t.run(), 0);
    }
    cdbtest::Txn t;
    t.update("/n/b", "vb", cdbtest::find("/n/b")->co->handle.handle_word);
    ASSERT_EQ(t.run(), 0);
}

int count(const cl_list *l)
{
    int n = 0;
    for (auto *x = l->first; x; x = x->next)
        ++n;
    return n;
}

std::string dump()
{
    std::string s;
    for (const std::string &p : cdbtest::all_paths()) {
        cdbo *o = cdbtest::find(p);
        s += p + "=" + cdbtest::value_of(o) + " links:" + std::to_string(count(&o->out_links)) + "\n";
    }
    return s;
}

TEST_F(CdbTest, RequestsBuildTheSameTreeAsEngineCalls)
{
    build_directly();
    std::string direct = dump();
    cdbtest::reset_database();
    build_through_requests();
    EXPECT_EQ(dump(), direct);

    size_t len;
    Reply q = serve(confp_build_lookup(CONFP_LOOKUP_REQ, "/n/*", 0, &len), len);
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(q.word(0), uint32_t{CONFP_LOOKUP_REP});
    cl_config_object_set set;
    cl_list_init(&set);
    ASSERT_EQ(confp_parse_lookup_reply(q.bytes.data(), q.bytes.size(), &set, nullptr), 0);
    std::string got;
    for (auto *co = cdb_first<cl_config_object>(&set); co; co = co->next)
        got += std::string(co->handle.path_name) + "=" +
               std::string(static_cast<char *>(co->value), co->value_size) + ";";
    EXPECT_EQ(got, "/n/a=va;/n/b=vb;");
    cdb_cleanup_config_object_list(&set, 0);

    Reply links = serve(confp_build_lookup(CONFP_LOOKUP_LINKS_REQ, "/n/a", CDB_LINKS_OUT, &len), len);
    EXPECT_EQ(links.word(36), 1u);
    Reply kids = serve(confp_build_lookup(CONFP_LOOKUP_KIDS_REQ, "/m", 0, &len), len);
    ASSERT_EQ(kids.bytes.size(), 40u);
    EXPECT_EQ(kids.word(28), 3009u);
}

TEST_F(CdbTest, RefusalsComeBackAsStatuses)
{
    size_t len;
    cdb_trans_id id = begin();
    Reply again = serve(confp_build_plain(CONFP_BEGIN_REQ, nullptr, &len), len);
    EXPECT_EQ(again.status(), 3014u);

    EXPECT_EQ(serve(confp_build_create(&id, "/a", "1", 1, &len), len).status(), 0u);
    EXPECT_EQ(serve(confp_build_create(&id, "/a", "1", 1, &len), len).status(), 3013u);
    EXPECT_EQ(serve(confp_build_create(&id, "/a*", "1", 1, &len), len).status(), uint32_t{EINVAL});
    Reply del = serve(confp_build_delete(CONFP_DELETE_ALL_REQ, &id, "/zz", 0, &len), len);
    EXPECT_EQ(del.word(0), uint32_t{CONFP_DELETE_REP});
    EXPECT_EQ(del.bytes.size(), 104u);
    EXPECT_EQ(del.status(), 2u);
    Reply up = serve(confp_build_update(&id, "/zz", 0, "v", 1, &len), len);
    EXPECT_EQ(up.status(), 2u);
    EXPECT_EQ(up.word(CONFP_OFF_A), 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(up.bytes.data()) + 100), "/zz");

    cdb_trans_id other = id;
    other.word[0] ^= 1;
    Reply rb = serve(confp_build_plain(CONFP_ROLLBACK_REQ, &other, &len), len);
    EXPECT_EQ(rb.status(), 2u);
    EXPECT_EQ(memcmp(rb.bytes.data() + CONFP_OFF_ID, &other, sizeof other), 0);
    EXPECT_EQ(serve(confp_build_plain(CONFP_ROLLBACK_REQ, &id, &len), len).status(), 0u);

    cdb_data_version = 41;
    Reply dv = serve(confp_build_plain(CONFP_DATA_VERSION_REQ, nullptr, &len), len);
    EXPECT_EQ(dv.word(0), uint32_t{CONFP_DATA_VERSION_REP});
    EXPECT_EQ(dv.word(92), 41u);
}

TEST_F(CdbTest, UnservedRequestsGetTheirNumberAndNoReply)
{
    size_t len;
    struct Case {
        uint32_t type;
        uint32_t type_after;
    } cases[] = {
        {CONFP_REFRSH_REQ, CONFP_REFRSH_REQ + 1},
        {CONFP_COMMIT_REQ, 1},
        {999, 1},
        {CONFP_CREATE_CALLBACK_REQ, CONFP_CREATE_CALLBACK_REQ},
        {CONFP_DELETE_CALLBACK_REQ, CONFP_DELETE_CALLBACK_REQ},
    };
    for (const Case &c : cases) {
        void *m = confp_build_lookup(c.type, "/x", 0, &len);
        confp_put32(m, 0, c.type);
        void *rep = nullptr;
        size_t rep_len = 7;
        EXPECT_EQ(cdb_proxy_internal(m, len, 0, &rep, &rep_len, nullptr), ENOSYS) << c.type;
        EXPECT_EQ(rep, nullptr);
        EXPECT_EQ(confp_get32(m, 0), c.type_after) << c.type;
        hm_free(m);
    }
}

int fake_create(const char *name, const char *pattern, uint32_t lookup_flags, uint32_t entry,
                uint32_t port, uint32_t flags, uint32_t pid, cl_clogh *)
{
    return std::string(name) == "External Callback" && std::string(pattern) == "/n/*" &&
                   lookup_flags == 1 && entry == 3 && port == 77 && flags == 2 && pid == 1234
               ? 0
               : 99;
}

TEST_F(CdbTest, CallbackRequestsReachTheDaemonsService)
{
    cdb_proxy_server_create_callbackp = fake_create;
    size_t len;
    Reply r = serve(confp_build_create_callback("/n/*", 1234, 1, 3, 2, &len), len, 77);
    cdb_proxy_server_create_callbackp = nullptr;
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.word(0), uint32_t{CONFP_CREATE_CALLBACK_REP});
    EXPECT_EQ(r.bytes.size(), 100u);
    EXPECT_EQ(r.status(), 0u);
}

TEST_F(CdbTest, DamagedRequestsAreRefusedWithoutAReply)
{
    size_t len;
    cdb_trans_id id = begin();
    auto bytes = [&](void *m) {
        Bytes b(static_cast<unsigned char *>(m), static_cast<unsigned char *>(m) + len);
        hm_free(m);
        return b;
    };
    Bytes create = bytes(confp_build_create(&id, "/a", "1234", 4, &len));
    Bytes link = bytes(confp_build_link(CONFP_LINK_REQ, &id, "/t", "/s", &len));
    Bytes lookup = bytes(confp_build_lookup(CONFP_LOOKUP_REQ, "/a", 0, &len));
    Bytes future = lookup; // needs at least version 6
    confp_put32(future.data(), CONFP_OFF_MIN_VERSION, 6);
    struct Case {
        const char *what;
        const Bytes *base;
        size_t off;      // word to overwrite, or SIZE_MAX for none
        uint32_t value;
        size_t cut;      // bytes removed from the end
    } cases[] = {
        {"create value past the end", &create, CONFP_OFF_G, 5, 0},
        {"create value offset huge", &create, CONFP_OFF_F, 0xfffffffc, 0},
        {"create path length past the end", &create, CONFP_OFF_C, 100, 0},
        {"create path without its zero", &create, CONFP_OFF_C, 2, 0},
        {"create cut short", &create, SIZE_MAX, 0, 3},
        {"link source past the end", &link, CONFP_OFF_D, 40, 0},
        {"link target offset past the end", &link, CONFP_OFF_A, 5000, 0},
        {"lookup path not terminated", &lookup, SIZE_MAX, 0, 1},
        {"lookup path offset past the end", &lookup, CONFP_OFF_B, 111, 0},
        {"version 9, needing 6", &future, CONFP_OFF_VERSION, 9, 0},
        {"header cut", &lookup, SIZE_MAX, 0, 20},
    };
    for (const Case &c : cases) {
        Bytes b = *c.base;
        if (c.off != SIZE_MAX) {
            b.resize(std::max(b.size(), c.off + 4));
            confp_put32(b.data(), c.off, c.value);
        }
        b.resize(b.size() - c.cut);
        Reply r = serve_bytes(b);
        EXPECT_EQ(r.rc, EPROTO) << c.what;
        EXPECT_TRUE(r.bytes.empty()) << c.what;
    }
    // Nothing was queued by any of them.
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->operations.first, nullptr);
}

} // namespace
