// The group-messaging lock: the select loop's thread (sockets, heartbeats)
// gets the lock while another thread takes and drops it back to back, as
// the package manager's bulk sends do after a formation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hmtest::wait_until;

const bool threaded = (hm_thread_set_threaded(1), true);

int wake_rd = -1, wake_wr = -1;
std::atomic<int> taken{0};
std::atomic<bool> on_loop{false};
std::atomic<long long> longest_wait_us{0};
std::atomic<int> loops{0};

// Runs on the loop's thread for every byte written to the pipe.
void take_the_lock(int fd, void *)
{
    char c;
    if (read(fd, &c, 1) != 1)
        return;
    on_loop = cl_select_on_loop_thread();
    const auto t = Clock::now();
    {
        std::lock_guard<gmsg_mutex> g(gmsg_lock);
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        longest_wait_us = std::max(longest_wait_us.load(), us);
    }
    taken++;
}

void count_loop() { loops++; }

TEST(GmsgLock, TheLoopThreadGetsInWhileAnotherThreadTakesItBackToBack)
{
    cl_event_init();
    cl_select_init_threadedness();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    wake_rd = fds[0];
    wake_wr = fds[1];
    cl_select_add_fd_user("lock test", take_the_lock, nullptr, nullptr);
    cl_select_add_read_fd("lock test", wake_rd, nullptr);
    cl_select_add_pre_select_function(count_loop);
    std::thread loop(cl_select_loop);
    ASSERT_TRUE(wait_until(10s, [] { return loops >= 1; }));

    // The bulk sender: sections of about 1 ms, the lock taken again at
    // once, until the loop thread got it ten times (or 20 s went by).
    std::atomic<bool> stop{false};
    std::atomic<long long> sections{0};
    std::thread bulk([&] {
        const auto end = Clock::now() + 20s;
        while (!stop && Clock::now() < end) {
            std::lock_guard<gmsg_mutex> g(gmsg_lock);
            const auto until = Clock::now() + 1ms;
            while (Clock::now() < until) {
            }
            sections++;
        }
    });
    ASSERT_TRUE(wait_until(10s, [&] { return sections > 100; }));
    const int rounds = 10;
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(1, write(wake_wr, "x", 1));
        if (!wait_until(10s, [&] { return taken > i; }))
            break;
        std::this_thread::sleep_for(5ms);
    }
    const bool bulk_still_running = !stop && sections > 0;
    stop = true;
    bulk.join();

    EXPECT_EQ(rounds, taken.load());
    EXPECT_TRUE(on_loop.load());
    EXPECT_TRUE(bulk_still_running);
    // At most the section under way, a wake-up and a loaded machine's
    // scheduling (a spinning holder beside other tests on two cores); a
    // plain mutex leaves it waiting for seconds.
    EXPECT_LT(longest_wait_us.load(), 1000000);

    cl_select_stop(nullptr, nullptr);
    loop.join();
    cl_select_drop_read_fd("lock test", wake_rd);
    cl_select_drop_fd_user("lock test");
    close(wake_rd);
    close(wake_wr);
}

} // namespace
