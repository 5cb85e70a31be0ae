// What does the flight recorder's hook cost per message, kept in the ring
// and masked out (with the number of allocations per message), and how
// long does a manual dump hold up a thread that logs meanwhile?
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/fr/fr.h"
#include "utils/core/platform_vars.h"

// Every allocation of the process is counted.
std::atomic<long> allocations{0};
extern "C" void *__libc_malloc(size_t size);
extern "C" void *malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

std::string dir;

void start_once()
{
    static bool started = [] {
        hm_thread_set_threaded(1);
        cl_event_init();
        cl_select_init_threadedness();
        cl_timer2_init(-1, 0);
        cl_log_use_syslog = 0;
        cl_log_mutex_init();
        cl_log_init("fr_log_bench");
        clog_global_max_level = INT_MAX;
        char tmpl[] = "/tmp/fr_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/hxcluster.conf") << "HMCONF=" << dir << "\nHMRUN=" << dir << "\n";
        platform_vars_set_file_for_test((dir + "/hxcluster.conf").c_str());
        return true;
    }();
    (void)started;
}

// Runs fn inside a recorder of the cluster daemon.
template <typename F> void with_recorder(F fn)
{
    start_once();
    static F *current;
    current = &fn;
    fr_init_data init{1, "hxcored", "benchnode", 2};
    fr_main(
        &init, [](int, char **, char **) { (*current)(); return 0; }, 0, nullptr, nullptr);
}

int hook(int category, int level, int module, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = fr_log_nolock(category, level, module, format, ap);
    va_end(ap);
    return rc;
}

void run_hook(benchmark::State &state, int level)
{
    with_recorder([&] {
        long before = allocations.load();
        for (auto _ : state)
            benchmark::DoNotOptimize(hook(CL_LOG_ACTION, level, CL_MOD_PKG, "package %s changed to state %d\n",
                                          "pkg_database_1", 3));
        state.counters["allocs_per_msg"] =
            benchmark::Counter((double)(allocations.load() - before) / (double)state.iterations());
        state.SetItemsProcessed(state.iterations());
    });
}

// Action level 2: kept by default.
void BM_HookKept(benchmark::State &state) { run_hook(state, 2); }
BENCHMARK(BM_HookKept);

// Action level 5: masked by default.
void BM_HookMasked(benchmark::State &state) { run_hook(state, 5); }
BENCHMARK(BM_HookMasked);

// A thread logs through the recorder's lock while manual dumps of the full
// ring (one 1 MB copy under the lock each) are written: the longest time
// one of its messages took, against the longest without dumps.
void BM_LoggingStallDuringManualDump(benchmark::State &state)
{
    with_recorder([&] {
        std::string big(900, 'x');
        for (int i = 0; i < FR_RING_SIZE / 900 + 10; i++)
            fr_log(CL_LOG_ACTION, 0, CL_MOD_PKG, "%s", big.c_str());
        std::atomic<bool> stop{false};
        std::atomic<long> worst_ns{0}, messages{0}, over_ms{0};
        auto logger = [&] {
            long worst = 0, n = 0, slow = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = std::chrono::steady_clock::now();
                fr_log(CL_LOG_ACTION, 1, CL_MOD_PKG, "logging thread message %ld\n", n);
                long ns = (long)std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
                worst = std::max(worst, ns);
                slow += ns > 1000000;
                n++;
            }
            worst_ns = worst;
            messages = n;
            over_ms = slow;
        };
        // Without dumps first.
        std::thread quiet(logger);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        quiet.join();
        long quiet_worst = worst_ns.load(), quiet_slow = over_ms.load();

        stop = false;
        std::thread busy(logger);
        std::string path = dir + "/manual.dump";
        for (auto _ : state)
            fr_manual_dump(path.c_str(), nullptr);
        stop = true;
        busy.join();
        state.counters["max_stall_us"] = benchmark::Counter((double)worst_ns.load() / 1000.0);
        state.counters["max_without_dump_us"] = benchmark::Counter((double)quiet_worst / 1000.0);
        state.counters["logged_during"] = benchmark::Counter((double)messages.load());
        state.counters["over_1ms"] = benchmark::Counter((double)over_ms.load());
        state.counters["over_1ms_without_dump"] = benchmark::Counter((double)quiet_slow);
    });
}
BENCHMARK(BM_LoggingStallDuringManualDump)->Iterations(50)->Unit(benchmark::kMillisecond);

// What a dump holds the lock for: one copy of the header and the ring into
// a buffer whose pages are already there.
void BM_RingCopyUnderTheLock(benchmark::State &state)
{
    with_recorder([&] {
        std::string buf(FR_REGION_SIZE, '\0');
        for (auto _ : state) {
            hm_thread_mutex_lock(&log_mutex);
            memcpy(&buf[0], fr_cntl.region, FR_REGION_SIZE);
            hm_thread_mutex_unlock(&log_mutex);
            benchmark::DoNotOptimize(buf.data());
        }
    });
}
BENCHMARK(BM_RingCopyUnderTheLock)->Unit(benchmark::kMicrosecond);

} // namespace
