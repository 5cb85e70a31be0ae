// Hot paths of a daemon's main loop:
//  - enqueue-to-handler latency across threads: another thread enqueues an
//    event and waits until the handler has run, on a select loop (high
//    priority) or on the event thread (low priority);
//  - cross-thread wake-up latency of a select loop sleeping in select;
//  - timer start and stop with 10,000 timers running (logging off).
#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/linux/deadman_soft.h"

namespace {

// Once per process: threaded mode, the event module, the select loop on its
// own thread, and the software clock in a private state file.
struct runtime {
    std::thread loop;
    runtime()
    {
        hm_thread_set_threaded(1);
        deadman_soft_configure("/tmp/hm_bench_deadman.state", "");
        cl_event_init();
        cl_event_thread_init();
        cl_select_init_threadedness();
        cl_timer2_init(6, 0);
        cl_select_add_pre_select_function(count_turn);
        loop = std::thread(cl_select_loop);
        while (turns.load() == 0)
            std::this_thread::yield();
    }
    ~runtime()
    {
        cl_select_stop(nullptr, nullptr);
        loop.join();
    }
    static void count_turn() { turns.fetch_add(1, std::memory_order_release); }
    static std::atomic<uint64_t> turns;
};
std::atomic<uint64_t> runtime::turns{0};

runtime &rt()
{
    static runtime r;
    return r;
}

std::atomic<uint64_t> handled{0};

void handler(cl_event *ev)
{
    handled.fetch_add(1, std::memory_order_release);
    cl_delete_event(ev);
}

void wait_for(std::atomic<uint64_t> &counter, uint64_t target)
{
    while (counter.load(std::memory_order_acquire) < target) {
    }
}

void enqueue_round_trip(benchmark::State &state, int priority)
{
    rt();
    cl_event_queue *q = cl_create_event_queue("bench", handler, priority);
    for (auto _ : state) {
        uint64_t target = handled.load() + 1;
        cl_enqueue_event(q, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
        wait_for(handled, target);
    }
    cl_delete_event_queue(q);
}

// Producer thread -> select loop thread (high-priority queue).
void BM_EnqueueToHandler_SelectLoop(benchmark::State &state)
{
    enqueue_round_trip(state, CL_EVENT_QUEUE_HI_PRIORITY);
}
BENCHMARK(BM_EnqueueToHandler_SelectLoop)->UseRealTime();

// Producer thread -> event thread (low-priority queue).
void BM_EnqueueToHandler_EventThread(benchmark::State &state)
{
    enqueue_round_trip(state, CL_EVENT_QUEUE_LOW_PRIORITY);
}
BENCHMARK(BM_EnqueueToHandler_EventThread)->UseRealTime();

// A burst of events from another thread, all handled: throughput per event.
void BM_EnqueueBurst_SelectLoop(benchmark::State &state)
{
    rt();
    cl_event_queue *q = cl_create_event_queue("burst", handler, CL_EVENT_QUEUE_HI_PRIORITY);
    const int64_t burst = state.range(0);
    for (auto _ : state) {
        uint64_t target = handled.load() + burst;
        for (int64_t i = 0; i < burst; i++)
            cl_enqueue_event(q, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
        wait_for(handled, target);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    cl_delete_event_queue(q);
}
BENCHMARK(BM_EnqueueBurst_SelectLoop)->Arg(100)->UseRealTime();

// The loop sleeps in select with nothing to do; another thread wakes it and
// waits until it has run a turn.
void BM_SelectWakeupLatency(benchmark::State &state)
{
    rt();
    for (auto _ : state) {
        uint64_t target = runtime::turns.load() + 1;
        cl_select_wakeup();
        wait_for(runtime::turns, target);
    }
}
BENCHMARK(BM_SelectWakeupLatency)->UseRealTime();

void never(const char *, void *) {}

// 10,000 timers run; each iteration restarts one of them at a new time
// (a sorted insertion) or stops and starts one again.
struct timer_set {
    std::vector<std::string> names;
    std::mt19937 rng{42};
    explicit timer_set(int n)
    {
        for (int i = 0; i < n; i++) {
            names.push_back("timer-" + std::to_string(i));
            cl_timer2_start(names.back().c_str(), 1000000u + (rng() % 600000000u), never, nullptr);
        }
    }
    ~timer_set()
    {
        for (auto &n : names)
            cl_timer2_stop(n.c_str());
    }
};

void BM_TimerRestart(benchmark::State &state)
{
    rt();
    clog_global_max_level = 0; // logging off
    timer_set set((int)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &n = set.names[i++ % set.names.size()];
        cl_timer2_start(n.c_str(), 1000000u + (set.rng() % 600000000u), never, nullptr);
    }
}
BENCHMARK(BM_TimerRestart)->Arg(10000);

void BM_TimerStopStart(benchmark::State &state)
{
    rt();
    clog_global_max_level = 0;
    timer_set set((int)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &n = set.names[i++ % set.names.size()];
        cl_timer2_stop(n.c_str());
        cl_timer2_start(n.c_str(), 1000000u + (set.rng() % 600000000u), never, nullptr);
    }
}
BENCHMARK(BM_TimerStopStart)->Arg(10000);

} // namespace
