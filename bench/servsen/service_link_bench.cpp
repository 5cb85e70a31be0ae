// The service monitor's link to hxprocd, in-process against the hxprocd
// stand-in (build/tests/hxprocd_standin, found beside this program's
// folder or through HM_TEST_BIN_DIR): the link keeps one message on the
// channel at a time, so
//   RunsQueuedTogether  300 runs of services that end at once, queued
//                       together: total time, items = requests;
//   RunsOneAtATime      300 single round trips, each run queued only once
//                       the one before was answered;
//   RunBehindSlowHalt   the wait of a run queued behind the halt of a
//                       service that takes 1 s to end.
// Question: does queueing cost more than the round trips themselves
// (target: 300 queued runs within 2x of 300 single round trips)?
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "servsen/cld_servsen.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

namespace {

size_t answers = 0, wanted = 0;
cl_event_queue *queue;
bool link_up = false;
std::string dir;

void on_answer(cl_event *e)
{
    cl_delete_event(e);
    if (++answers >= wanted)
        cl_select_stop(nullptr, nullptr);
}

int started(cl_chain *chain, void *, int *status, uint32_t)
{
    link_up = *status == 0;
    cl_delete_chain(chain);
    cl_select_stop(nullptr, nullptr);
    return 0;
}

// Runs the loop until n more answers have come.
void wait_answers(size_t n)
{
    wanted = answers + n;
    if (answers < wanted)
        cl_select_loop();
}

bool start_link()
{
    static bool tried = false;
    if (tried)
        return link_up;
    tried = true;
    hm_thread_set_threaded(1);
    cl_event_init();
    cl_select_init_threadedness();
    cl_timer2_init(-1, 0);
    std::string bin;
    if (const char *b = getenv("HM_TEST_BIN_DIR")) {
        bin = b;
    } else {
        char exe[4096] = "";
        ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path(exe, len > 0 ? size_t(len) : 0);
        path = path.substr(0, path.rfind('/'));
        bin = path.substr(0, path.rfind('/'));
    }
    char tmpl[] = "/tmp/hxss_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    dir = tmpl;
    if (symlink((bin + "/tests/hxprocd_standin").c_str(), (dir + "/hxprocd").c_str()) != 0)
        return false;
    std::ofstream(dir + "/hxcluster.conf") << "HMLBIN=" << dir << "\nHMRUN=" << dir << "\n";
    platform_vars_set_file_for_test((dir + "/hxcluster.conf").c_str());
    setenv("HXPROCD_STANDIN_NO_STATUS", "1", 1);
    queue = cl_create_event_queue("bench answers", on_answer, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (ss_monitor_init() != 0)
        return false;
    cl_chain *c = cl_create_chain("start");
    cl_chain_add_link(c, "servsen", ss_monitor_start, nullptr, nullptr);
    cl_chain_start(c, started, nullptr);
    cl_select_loop();
    return link_up;
}

int run(const std::string &name, const char *command, uint32_t flags = 0)
{
    return ss_service_start_e(name.c_str(), 0, 0, "", command, "", nullptr, 0, flags, 21, nullptr, queue, nullptr,
                              nullptr);
}

void RunsQueuedTogether(benchmark::State &state)
{
    if (!start_link()) {
        state.SkipWithError("the link to the hxprocd stand-in did not start");
        return;
    }
    const int n = int(state.range(0));
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            if (run("q" + std::to_string(round) + "-" + std::to_string(i), "true") != 0)
                state.SkipWithError("a run was refused");
        wait_answers(size_t(n));
        round++;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(RunsQueuedTogether)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

void RunsOneAtATime(benchmark::State &state)
{
    if (!start_link()) {
        state.SkipWithError("the link to the hxprocd stand-in did not start");
        return;
    }
    const int n = int(state.range(0));
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            if (run("o" + std::to_string(round) + "-" + std::to_string(i), "true") != 0)
                state.SkipWithError("a run was refused");
            wait_answers(1);
        }
        round++;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(RunsOneAtATime)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

void RunBehindSlowHalt(benchmark::State &state)
{
    if (!start_link()) {
        state.SkipWithError("the link to the hxprocd stand-in did not start");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        std::string slow = "slow" + std::to_string(round), ready = dir + "/ready" + std::to_string(round);
        std::string cmd = "trap 'sleep 1; exit 0' TERM; touch " + ready + "; while :; do sleep 0.05; done";
        run(slow, cmd.c_str(), 1);
        wait_answers(1);
        for (int i = 0; i < 400 && access(ready.c_str(), F_OK) != 0; i++)
            usleep(5000);
        auto t0 = std::chrono::steady_clock::now();
        ss_service_halt_e(slow.c_str(), nullptr, queue);
        run("behind" + std::to_string(round), "true");
        wait_answers(2);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        round++;
    }
}
BENCHMARK(RunBehindSlowHalt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
