// The group-messaging lock: the select loop's thread (sockets, heartbeats)
// gets the lock while another thread takes and drops it back to back, as
// the package manager's bulk sends do after a formation; and a run of
// socket handler calls in one turn waits for that thread once, not once a
// call, while the thread goes on between runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

#include "gmsg/gmsg_internal.h"
#include "support/events_once.h"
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

// A bulk sender as the package manager is one after a formation: the lock
// held in sections of about 1 ms and taken again at once, for at most
// 20 s or until stopped.
struct BulkSender {
    std::atomic<bool> stop{false};
    std::atomic<long long> sections{0};
    std::thread thread{[this] {
        const auto end = Clock::now() + 20s;
        while (!stop && Clock::now() < end) {
            std::lock_guard<gmsg_mutex> g(gmsg_lock);
            const auto until = Clock::now() + 1ms;
            while (Clock::now() < until) {
            }
            sections++;
        }
    }};
    void end()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    ~BulkSender() { end(); }
};

void init_once()
{
    static bool once = (hmtest::events_init_once(), cl_select_init_threadedness(), true);
    (void)once;
}

TEST(GmsgLock, TheLoopThreadGetsInWhileAnotherThreadTakesItBackToBack)
{
    init_once();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    wake_rd = fds[0];
    wake_wr = fds[1];
    cl_select_add_fd_user("lock test", take_the_lock, nullptr, nullptr);
    cl_select_add_read_fd("lock test", wake_rd, nullptr);
    cl_select_add_pre_select_function(count_loop);
    std::thread loop(cl_select_loop);
    ASSERT_TRUE(wait_until(10s, [] { return loops >= 1; }));

    // Until the loop thread got the lock ten times.
    BulkSender bulk;
    ASSERT_TRUE(wait_until(10s, [&] { return bulk.sections > 100; }));
    const int rounds = 10;
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(1, write(wake_wr, "x", 1));
        if (!wait_until(10s, [&] { return taken > i; }))
            break;
        std::this_thread::sleep_for(5ms);
    }
    const bool bulk_still_running = !bulk.stop && bulk.sections > 0 && bulk.thread.joinable() &&
                                    wait_until(1s, [&, n = bulk.sections.load()] { return bulk.sections > n; });
    bulk.end();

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

// A turn's handler calls, about one per busy route, as the loop makes them:
// each takes the lock as group messaging's socket handlers do.
constexpr int RUN_PIPES = 20;
int run_pipes[RUN_PIPES][2];
std::atomic<int> run_turn{0};
std::mutex run_lock;
std::map<int, std::vector<long long>> waits_per_turn; // turn -> each call's wait (us)
std::atomic<int> run_calls{0};
cl_event_queue *hold_queue;
std::atomic<bool> holding{false}, release_hold{false};

void run_handler(int fd, void *)
{
    char c;
    if (read(fd, &c, 1) != 1)
        return;
    const auto t = Clock::now();
    {
        gmsg_run_guard g;
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        std::lock_guard<std::mutex> l(run_lock);
        waits_per_turn[run_turn.load()].push_back(us);
    }
    run_calls++;
}

void count_run_turn() { run_turn++; }

void hold_loop(cl_event *ev)
{
    holding = true;
    const auto end = Clock::now() + 10s;
    while (!release_hold && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    cl_delete_event(ev);
}

TEST(GmsgLock, ARunOfHandlerCallsWaitsForTheBulkSenderOnceAndLetsItGoOnAfter)
{
    init_once();
    hold_queue = cl_create_event_queue("hold", hold_loop, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_select_add_fd_user("run test", run_handler, nullptr, nullptr);
    cl_select_set_fd_user_run_end_func("run test", gmsg_end_loop_run);
    for (auto &p : run_pipes) {
        ASSERT_EQ(0, pipe(p));
        cl_select_add_read_fd("run test", p[0], nullptr);
    }
    cl_select_add_pre_select_function(count_run_turn);
    std::thread loop(cl_select_loop);
    ASSERT_TRUE(wait_until(10s, [] { return run_turn >= 1; }));

    BulkSender bulk;
    ASSERT_TRUE(wait_until(10s, [&] { return bulk.sections > 50; }));
    // Every descriptor readable before the loop looks again: one turn.
    cl_enqueue_event(hold_queue, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return holding.load(); }));
    for (auto &p : run_pipes)
        ASSERT_EQ(1, write(p[1], "x", 1));
    release_hold = true;
    const bool all = wait_until(10s, [] { return run_calls >= RUN_PIPES; });
    // Between runs the bulk sender goes on.
    const long long after_run = bulk.sections.load();
    const bool goes_on = wait_until(5s, [&] { return bulk.sections >= after_run + 20; });
    bulk.end();
    cl_select_stop(nullptr, nullptr);
    loop.join();

    EXPECT_TRUE(all) << run_calls.load() << " of " << RUN_PIPES;
    EXPECT_TRUE(goes_on);
    std::lock_guard<std::mutex> l(run_lock);
    size_t largest = 0;
    int long_waits = 0;
    for (auto &[turn, waits] : waits_per_turn)
        if (waits.size() > largest) {
            largest = waits.size();
            // A wait of half a section or more was a wait for one.
            long_waits = int(std::count_if(waits.begin(), waits.end(), [](long long us) { return us >= 500; }));
        }
    EXPECT_GE(largest, size_t(RUN_PIPES / 2)) << "calls in one turn";
    EXPECT_LE(long_waits, 2) << "calls of that turn that waited for a section";

    for (auto &p : run_pipes) {
        cl_select_drop_read_fd("run test", p[0]);
        close(p[0]);
        close(p[1]);
    }
    cl_select_drop_fd_user("run test");
    cl_delete_event_queue(hold_queue);
}

} // namespace
