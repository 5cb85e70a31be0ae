// The daemon's worker pool: every queued item runs once, never more at a
// time than there are threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "daemon/hxcored.h"
#include "support/wait.h"
#include "utils/core/cl_thread.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> running{0}, most{0}, done{0};
std::atomic<int> ran[20];

void work(void *arg)
{
    int now = ++running;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    std::this_thread::sleep_for(20ms);
    ran[(intptr_t)arg]++;
    --running;
    ++done;
}

TEST(WorkerPool, RunsEveryItemOnceWithAtMostThreeAtATime)
{
    hm_thread_set_threaded(1);
    cl_thread_init(3);
    for (intptr_t i = 0; i < 20; i++)
        ASSERT_EQ(0, cl_thread_spawn(work, (void *)i));
    ASSERT_TRUE(hmtest::wait_until(20s, [] { return done.load() == 20; }));
    for (auto &r : ran)
        EXPECT_EQ(1, r.load());
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2); // the items did overlap
    EXPECT_LE(max_threads_working.load(), 3);
    EXPECT_TRUE(hmtest::wait_until(5s, [] { return num_current_threads_working.load() == 0; }));
}

} // namespace
