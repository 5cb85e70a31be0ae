// Four threads on one store for a bounded time: a writer, a reader doing
// gets and lookups, a thread registering and removing callbacks (entry and
// all-names) and acknowledging late, and a consumer of fixed callbacks at
// several priorities. Afterwards no thread is stuck and every chain has
// drained: a last change reaches every fixed callback. Meant to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "statdb/statdb.h"
#include "statdb/support/st_consumer.h"
#include "utils/core/cl_thread.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

using sttest::Consumer;
using Clock = std::chrono::steady_clock;

const char *const names[] = {"e0", "e1", "e2", "e3", "e4", "e5"};
const int entry_count = 6;

TEST(StatusThreads, FourThreadsNeverStick)
{
    sttest::StatusDb db;
    for (const char *n : names)
        ASSERT_EQ(st_create(0, ST_PACKAGE, n), 0);

    // The consumer's fixed callbacks, registered before the threads start.
    std::vector<std::unique_ptr<Consumer>> fixed;
    const uint32_t pris[] = {10, 20, 0};
    for (uint32_t p : pris) {
        fixed.push_back(std::make_unique<Consumer>("fixed" + std::to_string(p)));
        for (const char *n : names)
            ASSERT_EQ(st_set_callback_e(0, ST_PACKAGE, n, p, nullptr, fixed.back()->queue(), 0), 0);
    }
    fixed.push_back(std::make_unique<Consumer>("fixed_all"));
    ASSERT_EQ(st_set_callback_e(0, ST_PACKAGE, nullptr, 20, nullptr, fixed.back()->queue(),
                                ST_CALLBACK_ALL_NAMES), 0);
    Consumer churn("churn");

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::atomic<long> ops[4] = {};
    std::mutex mu;
    std::condition_variable cv;
    auto run = [&](int id, auto body) {
        return std::thread([&, id, body] {
            while (!stop.load()) {
                body();
                ops[id]++;
            }
            std::lock_guard<std::mutex> hold(mu);
            finished++;
            cv.notify_all();
        });
    };

    unsigned seq = 0;
    std::thread writer = run(0, [&] {
        std::string v = "value " + std::to_string(seq++);
        EXPECT_EQ(st_set_status(0, ST_PACKAGE, names[seq % entry_count], static_cast<uint32_t>(v.size()),
                                v.data(), 0, nullptr), 0);
    });
    std::thread reader = run(1, [&] {
        uint32_t vs, hs;
        void *v, *h;
        EXPECT_EQ(st_get_status(0, ST_PACKAGE, "e3", &vs, &v, &hs, &h), 0);
        st_free_status(&v, &h);
        cl_list req, res;
        cl_list_init(&req);
        cl_list_init(&res);
        EXPECT_EQ(st_add_lookup_request(0, 0, nullptr, ST_LOOKUP_ANY_NAME | ST_LOOKUP_ANY_TYPE, &req), 0);
        EXPECT_EQ(st_private_lookup(&req, &res), 0);
        EXPECT_EQ(res.count, entry_count);
        st_free_lookup_results(&res);
        st_free_lookup_requests(&req);
    });
    unsigned turn = 0;
    std::thread registrar = run(2, [&] {
        const char *n = names[turn++ % entry_count];
        uint32_t pri = 5 + turn % 30;
        EXPECT_EQ(st_set_callback_e(0, ST_PACKAGE, n, pri, nullptr, churn.queue(), ST_CALLBACK_INITIAL_VALUE), 0);
        EXPECT_EQ(st_set_callback_e(0, ST_PACKAGE, nullptr, pri, nullptr, churn.queue(), ST_CALLBACK_ALL_NAMES), 0);
        churn.take();
        EXPECT_EQ(st_delete_callback_e(0, ST_PACKAGE, n, churn.queue(), 0), 0);
        EXPECT_EQ(st_delete_callback_e(0, ST_PACKAGE, nullptr, churn.queue(), ST_CALLBACK_ALL_NAMES), 0);
        churn.take();
        churn.ack_all(); // after the removal: frees what the chains held
    });
    std::thread consumer = run(3, [&] {
        for (auto &c : fixed)
            c->take_and_ack();
        std::this_thread::yield();
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    {
        std::unique_lock<std::mutex> hold(mu);
        if (!cv.wait_until(hold, Clock::now() + std::chrono::seconds(60), [&] { return finished == 4; })) {
            fprintf(stderr, "status database threads stuck: %d of 4 finished\n", finished.load());
            std::abort(); // a stuck thread cannot be joined
        }
    }
    for (std::thread *t : {&writer, &reader, &registrar, &consumer})
        t->join();
    for (long n : ops)
        EXPECT_GT(n, 0);
    printf("operations: set %ld, get+lookup %ld, register/remove %ld, consumer passes %ld\n",
           ops[0].load(), ops[1].load(), ops[2].load(), ops[3].load());

    // Drain: every chain still running finishes once its levels are acked.
    // A chain held at a level of the churn queue goes on to the fixed
    // levels only once churn acknowledges, so both are served until three
    // rounds in a row bring nothing.
    for (int round = 0, quiet = 0; round < 500 && quiet < 3; round++) {
        int n = churn.take_and_ack();
        for (auto &c : fixed)
            n += c->take_and_ack();
        quiet = n == 0 ? quiet + 1 : 0;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto &c : fixed)
        EXPECT_EQ(c->take(), 0) << c->name();

    // One last change reaches every fixed callback exactly once.
    ASSERT_EQ(st_set_status(0, ST_PACKAGE, "e0", 4, "last", 0, nullptr), 0);
    std::vector<int> got(fixed.size());
    for (int round = 0; round < 4; round++)
        for (size_t i = 0; i < fixed.size(); i++)
            got[i] += fixed[i]->take_and_ack();
    for (size_t i = 0; i < fixed.size(); i++)
        EXPECT_EQ(got[i], 1) << fixed[i]->name();
}

} // namespace
