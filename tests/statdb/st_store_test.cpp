// Status store: results of create, set, get, delete and exists, what a
// change and a non-change leave behind, node checks against the membership
// summary, and lookups (order, scope, one result per entry, held locks).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "statdb/st_private.h"
#include "statdb/support/st_consumer.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/cl_thread.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

using sttest::Consumer;

class Store : public ::testing::Test {
  protected:
    sttest::StatusDb db;

    int set(const char *name, const std::string &v, const std::string &h = "", uint32_t type = ST_PACKAGE)
    {
        return st_set_status(0, type, name, static_cast<uint32_t>(v.size()), v.data(),
                             static_cast<uint32_t>(h.size()), h.empty() ? nullptr : h.data());
    }
    // Sequence and change time of an entry, read under its lock.
    std::pair<uint32_t, uint32_t> stamp(uint32_t type, const char *name)
    {
        cl_list req, res;
        cl_list_init(&req);
        cl_list_init(&res);
        EXPECT_EQ(st_add_lookup_request(0, type, name, 0, &req), 0);
        EXPECT_EQ(st_private_lookup(&req, &res), 0);
        std::pair<uint32_t, uint32_t> out{0, 0};
        if (res.count == 1) {
            auto *r = reinterpret_cast<st_lookup_result *>(res.first);
            out = {r->entry->sequence, r->entry->change_time};
        }
        EXPECT_EQ(res.count, 1);
        st_free_lookup_results(&res);
        st_free_lookup_requests(&req);
        return out;
    }
    void force_stamp(uint32_t type, const char *name, uint32_t seq, uint32_t time)
    {
        cl_list req, res;
        cl_list_init(&req);
        cl_list_init(&res);
        ASSERT_EQ(st_add_lookup_request(0, type, name, 0, &req), 0);
        ASSERT_EQ(st_private_lookup(&req, &res), 0);
        ASSERT_EQ(res.count, 1);
        auto *r = reinterpret_cast<st_lookup_result *>(res.first);
        r->entry->sequence = seq;
        r->entry->change_time = time;
        st_free_lookup_results(&res);
        st_free_lookup_requests(&req);
    }
    std::string get(const char *name, int *rc = nullptr, std::string *hist = nullptr)
    {
        uint32_t vs = 99, hs = 99;
        void *v = reinterpret_cast<void *>(1), *h = reinterpret_cast<void *>(1);
        int r = st_get_status(0, ST_PACKAGE, name, &vs, &v, &hs, &h);
        if (rc)
            *rc = r;
        std::string out = v ? std::string(static_cast<char *>(v), vs) : std::string();
        if (hist)
            *hist = h ? std::string(static_cast<char *>(h), hs) : std::string();
        if (r == 0) {
            EXPECT_EQ(vs == 0, v == nullptr);
            EXPECT_EQ(hs == 0, h == nullptr);
        }
        st_free_status(&v, &h);
        return out;
    }
};

// Results of the calls for invalid and edge requests, one row each.
TEST_F(Store, ResultTable)
{
    ASSERT_EQ(st_create(0, ST_PACKAGE, "pkgA"), 0);
    struct Row {
        const char *what;
        std::function<int()> call;
        int expected;
    };
    uint32_t vs;
    void *v, *h;
    uint32_t hs;
    cl_list req;
    cl_list_init(&req);
    const Row rows[] = {
        {"create twice", [] { return st_create(0, ST_PACKAGE, "pkgA"); }, EEXIST},
        {"create on an unconfigured node", [] { return st_create(9, ST_PACKAGE, "x"); }, ENOENT},
        {"create type 0", [] { return st_create(0, 0, "zero"); }, 0},
        {"create type 27", [] { return st_create(0, 27, "x"); }, ENXIO},
        {"create empty name", [] { return st_create(0, ST_PACKAGE, ""); }, EINVAL},
        {"set type 27", [] { return st_set_status(0, 27, "pkgA", 0, nullptr, 0, nullptr); }, ENXIO},
        {"set size without value", [] { return st_set_status(0, ST_PACKAGE, "pkgA", 4, nullptr, 0, nullptr); }, EINVAL},
        {"set missing entry", [] { return st_set_status(0, ST_PACKAGE, "nope", 1, "x", 0, nullptr); }, ENOENT},
        {"get type 0", [&] { return st_get_status(0, 0, "zero", &vs, &v, &hs, &h); }, EINVAL},
        {"get empty name", [&] { return st_get_status(0, ST_PACKAGE, "", &vs, &v, &hs, &h); }, EINVAL},
        {"get type 27", [&] { return st_get_status(0, 27, "pkgA", &vs, &v, &hs, &h); }, EINVAL},
        {"get missing entry", [&] { return st_get_status(0, ST_PACKAGE, "nope", &vs, &v, &hs, &h); }, ENOENT},
        {"lookup type 0", [&] { return st_add_lookup_request(0, 0, "zero", 0, &req); }, EINVAL},
        {"lookup empty name", [&] { return st_add_lookup_request(0, ST_PACKAGE, "", 0, &req); }, EINVAL},
        {"lookup no name, any name", [&] { return st_add_lookup_request(0, ST_PACKAGE, nullptr, ST_LOOKUP_ANY_NAME, &req); }, 0},
        {"delete type 27", [] { return st_delete(0, 27, "pkgA"); }, ENXIO},
        {"delete empty name", [] { return st_delete(0, ST_PACKAGE, ""); }, EINVAL},
        {"delete missing entry", [] { return st_delete(0, ST_PACKAGE, "nope"); }, ENOENT},
        {"callback type 27", [] {
             Consumer c("c27");
             return st_set_callback_e(0, 27, "pkgA", 10, nullptr, c.queue(), 0);
         }, ENXIO},
        {"callback on an unconfigured node", [] {
             Consumer c("c9");
             return st_set_callback_e(9, ST_PACKAGE, "pkgA", 10, nullptr, c.queue(), 0);
         }, ENOENT},
        {"callback on a missing entry", [] {
             Consumer c("cm");
             return st_set_callback_e(0, ST_PACKAGE, "nope", 10, nullptr, c.queue(), 0);
         }, ENOENT},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.call(), r.expected) << r.what;
    st_free_lookup_requests(&req);
    // No node record came from the refused create on node 9.
    hm_thread_mutex_lock(&st_lock);
    EXPECT_EQ(st_node_of(9), nullptr);
    EXPECT_NE(st_node_of(1), nullptr);
    hm_thread_mutex_unlock(&st_lock);
    EXPECT_EQ(st_status_exists(0, ST_PACKAGE, "pkgA"), 1);
    EXPECT_EQ(st_status_exists(1, ST_PACKAGE, "nope"), 0);
}

TEST_F(Store, CreateTwiceKeepsTheFirstEntry)
{
    Consumer c("keeper");
    ASSERT_EQ(st_create(0, ST_PACKAGE, "p"), 0);
    ASSERT_EQ(set("p", "v1"), 0);
    ASSERT_EQ(st_set_callback_e(0, ST_PACKAGE, "p", 10, nullptr, c.queue(), 0), 0);
    auto before = stamp(ST_PACKAGE, "p");
    EXPECT_EQ(st_create(0, ST_PACKAGE, "p"), EEXIST);
    EXPECT_EQ(get("p"), "v1");
    EXPECT_EQ(stamp(ST_PACKAGE, "p"), before);
    ASSERT_EQ(set("p", "v2"), 0); // the callback is still there
    EXPECT_EQ(c.take_and_ack(), 1);
}

TEST_F(Store, WhatIsAndIsNotAChange)
{
    Consumer c("watcher");
    ASSERT_EQ(st_create(0, ST_PACKAGE, "p"), 0);
    ASSERT_EQ(st_set_callback_e(0, ST_PACKAGE, "p", 10, nullptr, c.queue(), 0), 0);

    // Never set: an empty value, sequence and time 0.
    int rc = -1;
    std::string hist = "x";
    EXPECT_EQ(get("p", &rc, &hist), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hist, "");
    EXPECT_EQ(stamp(ST_PACKAGE, "p"), std::make_pair(0u, 0u));

    ASSERT_EQ(set("p", "abc", "h1"), 0);
    EXPECT_EQ(c.take_and_ack(), 1);
    EXPECT_EQ(stamp(ST_PACKAGE, "p").first, 1u);
    EXPECT_NE(stamp(ST_PACKAGE, "p").second, 0u);

    force_stamp(ST_PACKAGE, "p", 5, 7);
    ASSERT_EQ(set("p", "abc", "h1"), 0); // identical bytes
    ASSERT_EQ(set("p", "abc", "other"), 0); // another history only
    EXPECT_EQ(c.take(), 0);
    EXPECT_EQ(stamp(ST_PACKAGE, "p"), std::make_pair(5u, 7u));
    get("p", nullptr, &hist);
    EXPECT_EQ(hist, "h1");

    ASSERT_EQ(set("p", "xyz", "h2"), 0); // same size, other bytes
    EXPECT_EQ(c.take_and_ack(), 1);
    EXPECT_EQ(stamp(ST_PACKAGE, "p").first, 6u);
    get("p", nullptr, &hist);
    EXPECT_EQ(hist, "h2");

    ASSERT_EQ(set("p", ""), 0); // size 0 after a value
    ASSERT_EQ(c.take(), 1);
    EXPECT_EQ(c.held()[0]->value_size, 0u);
    EXPECT_EQ(c.held()[0]->value, nullptr);
    c.ack_all();
    EXPECT_EQ(stamp(ST_PACKAGE, "p").first, 7u);
    EXPECT_EQ(get("p"), "");

    force_stamp(ST_PACKAGE, "p", 0xFFFFFFFFu, 7);
    ASSERT_EQ(set("p", "again"), 0);
    ASSERT_EQ(c.take(), 1);
    EXPECT_EQ(c.held()[0]->sequence, 1u);
    c.ack_all();
    EXPECT_EQ(stamp(ST_PACKAGE, "p").first, 1u);
}

TEST_F(Store, DeleteRemovesTheEntry)
{
    ASSERT_EQ(st_create(0, ST_PACKAGE, "p"), 0);
    ASSERT_EQ(set("p", "v"), 0);
    EXPECT_EQ(st_delete(1, ST_PACKAGE, "p"), 0);
    EXPECT_EQ(st_status_exists(0, ST_PACKAGE, "p"), 0);
    EXPECT_EQ(st_delete(0, ST_PACKAGE, "p"), ENOENT);
    ASSERT_EQ(st_create(0, ST_PACKAGE, "p"), 0); // the name is free again
    EXPECT_EQ(stamp(ST_PACKAGE, "p"), std::make_pair(0u, 0u));
}

class Lookup : public Store {
  protected:
    void SetUp() override
    {
        // Interleaved creation on three nodes and two types.
        const struct {
            uint32_t node, type;
            const char *name;
        } entries[] = {
            {1, ST_PACKAGE, "b"}, {2, ST_PACKAGE, "b"}, {1, ST_SERVICE, "s1"},
            {1, ST_PACKAGE, "a"}, {3, ST_SERVICE, "s9"}, {2, ST_SERVICE, "s2"},
        };
        for (const auto &e : entries)
            ASSERT_EQ(st_create(e.node, e.type, e.name), 0);
    }
    // "node:type:name" of each result, in order.
    std::vector<std::string> run(const std::vector<std::tuple<uint32_t, uint32_t, const char *, uint32_t>> &reqs)
    {
        cl_list req, res;
        cl_list_init(&req);
        cl_list_init(&res);
        for (const auto &[node, type, name, flags] : reqs)
            EXPECT_EQ(st_add_lookup_request(node, type, name, flags, &req), 0);
        EXPECT_EQ(st_private_lookup(&req, &res), 0);
        std::vector<std::string> out;
        for (auto *r = reinterpret_cast<st_lookup_result *>(res.first); r; r = r->next)
            out.push_back(std::to_string(r->node_id) + ":" + std::to_string(r->entry->type) + ":" +
                          r->entry->name);
        st_free_lookup_results(&res);
        st_free_lookup_requests(&req);
        return out;
    }
};

TEST_F(Lookup, ScopeOrderAndOneResultPerEntry)
{
    using V = std::vector<std::string>;
    const uint32_t any = ST_LOOKUP_ANY_NAME | ST_LOOKUP_ANY_TYPE;
    EXPECT_EQ(run({{2, 0, nullptr, any}}), (V{"2:5:b", "2:2:s2"}));
    EXPECT_EQ(run({{0, 0, nullptr, any}}), (V{"1:5:b", "1:2:s1", "1:5:a"}));
    // Node records in creation order (1, 2, 3), entries in creation order.
    EXPECT_EQ(run({{0, ST_SERVICE, nullptr, ST_LOOKUP_ANY_NAME | ST_LOOKUP_ANY_NODE}}),
              (V{"1:2:s1", "2:2:s2", "3:2:s9"}));
    EXPECT_EQ(run({{0, 0, nullptr, any | ST_LOOKUP_ANY_NODE}}),
              (V{"1:5:b", "1:2:s1", "1:5:a", "2:5:b", "2:2:s2", "3:2:s9"}));
    // Matched by three requests, reported once, in entry order.
    EXPECT_EQ(run({{1, ST_PACKAGE, "a", 0}, {1, ST_PACKAGE, nullptr, ST_LOOKUP_ANY_NAME}, {0, 0, "a", ST_LOOKUP_ANY_TYPE}}),
              (V{"1:5:b", "1:5:a"}));
    EXPECT_EQ(run({{1, ST_PACKAGE, "zz", 0}}), V{});
}

TEST_F(Lookup, WriterOfAHeldEntryWaitsForTheRelease)
{
    cl_list req, res;
    cl_list_init(&req);
    cl_list_init(&res);
    ASSERT_EQ(st_add_lookup_request(1, ST_PACKAGE, "a", 0, &req), 0);
    ASSERT_EQ(st_private_lookup(&req, &res), 0);
    ASSERT_EQ(res.count, 1);
    std::atomic<bool> written{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = pid_t(syscall(SYS_gettid));
        EXPECT_EQ(st_set_status(1, ST_PACKAGE, "a", 1, "x", 0, nullptr), 0);
        written = true;
    });
    // (The waiting writer holds st_lock, so this thread must not touch
    // the store until it releases the results.) The writer is seen
    // blocked in a lock wait, not merely late: then it has not written.
    auto blocked = [&] {
        pid_t tid = writer_tid.load();
        if (tid == 0)
            return false;
        std::string base = "/proc/self/task/" + std::to_string(tid);
        return hmtest::stat_field(hmtest::slurp(base + "/stat"), 3) == "S" &&
               hmtest::slurp(base + "/wchan").find("futex") != std::string::npos;
    };
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), blocked));
    EXPECT_FALSE(written.load());
    st_free_lookup_results(&res);
    st_free_lookup_requests(&req);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(get("a"), "x");
}

} // namespace
