// What a file written through hxfiled costs against the cluster daemon
// writing it itself, run by hand: the file-assist link of this process
// hands the file to a real hxfiled on a one-node harness (the supervisor's
// local IPC server runs here, as in the cluster daemon), and the figure
// ends when hxfiled has confirmed the write. BM_DirectAtomicWrite is the
// write the link falls back on (a temporary file renamed onto the target)
// of the same size. Sizes: 1 MB, and the largest file hxfiled's connection
// carries (16 MB less the room kept for the path, keys and headers); a
// file of 16 MB or more is written by the link itself, so through the link
// it costs the direct write.
//
// The disk of a shared machine changes speed from one second to the next,
// so two benchmarks run one after the other compare unlike disks.
// BM_HxfiledAgainstDirect answers the question itself: each iteration
// writes the file both ways, the order alternating, and reports the
// medians (hxfiled_ms, direct_ms) and their ratio (the goal: at most 1.5).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <ratio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/run_stats.h"
#include "utils/core/cf_file_local.h"
#include "daemon/hxcored.h"
#include "dfa/dfa.h"
#include "statdb/support/st_consumer.h"
#include "utd/cld_utd_srv.h"
#include "utd/support/utd_live_node.h"
#include "utd/support/utd_stand_in.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/platform_vars.h"
#include "utils/support/soft_deadman.h"

namespace {

constexpr size_t kMiB = 1024u * 1024u;
// The largest file the link hands to hxfiled (see dfa.cpp).
constexpr size_t kLargestForHxfiled = CL_MSG_STREAM_BODY_MAX - 65536;

int note_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    return 0;
}

// The node, the status database and the supervisor's surroundings, set up
// once for the run and kept until the process ends.
struct World {
    hmtest::SoftDeadman deadman;
    utdtest::LiveNode node;
    sttest::StatusDb db;
    utdtest::UtdStandIn sup{uint32_t(getpid()), node.launcher()};
    std::string dir;
    bool up = false;

    World()
    {
        hm_thread_set_threaded(1);
        dir = node.scratch();
        dfa_reset();
        utd_srv_install_hooks();
        char conf[PLATFORM_VAR_BUF_SIZE];
        if (check_conf_file_access(conf) != 0)
            return;
        std::ofstream(conf, std::ios::app) << "HMLBIN=" << node.lbin() << "\n";
        platform_vars_set_file_for_test(conf);
        dfa_init();
        cl_chain *c = cl_create_chain("start");
        cl_chain_add_link(c, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_start(c, note_done, nullptr);
        up = sup.pump_until([] { return dfa_is_initialized() == 1; });
    }
};

// Null when the node could not be set up (no hxfiled in the build tree).
World *world()
{
    static World *w = [] () -> World * {
        try {
            static World *made = new World;
            // Torn down at exit: hxfiled stopped, the node and its
            // namespace removed, the local server's thread joined.
            atexit([] { delete made; });
            return made;
        } catch (const std::exception &e) {
            fprintf(stderr, "harness node: %s\n", e.what());
            return nullptr;
        }
    }();
    return w;
}

void *filled(size_t n)
{
    void *p = hm_alloc(n);
    memset(p, 'f', n);
    return p;
}

void BM_ThroughHxfiled(benchmark::State &state)
{
    World *wp = world();
    if (wp == nullptr || !wp->up) {
        state.SkipWithError("hxfiled did not come up on the harness node");
        return;
    }
    World &w = *wp;
    const size_t n = size_t(state.range(0));
    const std::string path = w.dir + "/through_hxfiled";
    for (auto _ : state) {
        // The link takes the buffer, so each write needs a new one; making
        // it is the caller's work, as in the direct write, and not timed.
        state.PauseTiming();
        void *data = filled(n);
        state.ResumeTiming();
        if (dfa_write(path.c_str(), data, int(n), 0100600) != 0) {
            state.SkipWithError("dfa_write refused the file");
            return;
        }
        if (!w.sup.pump_until([] { return dfa_queued_count() == 0 && dfa_in_flight() == 0; }, 60000)) {
            state.SkipWithError("hxfiled did not confirm the write");
            return;
        }
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || size_t(st.st_size) != n)
        state.SkipWithError("the file on disk is not the size written");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_DirectAtomicWrite(benchmark::State &state)
{
    World *wp = world();
    if (wp == nullptr) {
        state.SkipWithError("no harness node");
        return;
    }
    const size_t n = size_t(state.range(0));
    const std::string path = wp->dir + "/direct";
    void *data = filled(n);
    cf_file_attr attr{uint32_t(n), 0100600, 0, 0};
    for (auto _ : state) {
        if (cf_mem_to_local_file(path.c_str(), data, n, &attr, nullptr) != 0) {
            state.SkipWithError("the direct write failed");
            break;
        }
    }
    hm_free(data);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HxfiledAgainstDirect(benchmark::State &state)
{
    World *wp = world();
    if (wp == nullptr || !wp->up) {
        state.SkipWithError("hxfiled did not come up on the harness node");
        return;
    }
    World &w = *wp;
    const size_t n = size_t(state.range(0));
    const std::string through = w.dir + "/paired_through_hxfiled", direct = w.dir + "/paired_direct";
    void *direct_data = filled(n);
    cf_file_attr attr{uint32_t(n), 0100600, 0, 0};
    std::vector<double> through_ms, direct_ms;
    bool through_first = true;
    for (auto _ : state) {
        state.PauseTiming();
        void *data = filled(n);
        double t = 0, d = 0;
        for (int step = 0; step < 2; step++) {
            auto t0 = std::chrono::steady_clock::now();
            if ((step == 0) == through_first) {
                if (dfa_write(through.c_str(), data, int(n), 0100600) != 0 ||
                    !w.sup.pump_until([] { return dfa_queued_count() == 0 && dfa_in_flight() == 0; }, 60000)) {
                    state.SkipWithError("hxfiled did not write the file");
                    hm_free(direct_data);
                    return;
                }
                t = ms_since(t0);
            } else {
                if (cf_mem_to_local_file(direct.c_str(), direct_data, n, &attr, nullptr) != 0) {
                    state.SkipWithError("the direct write failed");
                    hm_free(direct_data);
                    return;
                }
                d = ms_since(t0);
            }
        }
        through_first = !through_first;
        through_ms.push_back(t);
        direct_ms.push_back(d);
        state.SetIterationTime(t / 1000);
        state.ResumeTiming();
    }
    hm_free(direct_data);
    double mt = hmbench::median(through_ms), md = hmbench::median(direct_ms);
    state.counters["hxfiled_ms"] = mt;
    state.counters["direct_ms"] = md;
    state.counters["ratio"] = md > 0 ? mt / md : 0;
}

BENCHMARK(BM_ThroughHxfiled)->Arg(kMiB)->Arg(kLargestForHxfiled)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DirectAtomicWrite)->Arg(kMiB)->Arg(kLargestForHxfiled)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HxfiledAgainstDirect)
    ->Arg(kMiB)
    ->Arg(kLargestForHxfiled)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

} // namespace
