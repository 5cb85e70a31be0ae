// The remote log between two harness nodes: lines per second that two
// threads of one node send (each line logged locally and sent to the other
// node), timed inside the node program. The sending side allocates nothing
// per line (one buffer under its mutex).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "gmsg/support/gmsg_nodes.h"

using namespace hmtest;

namespace {

void BM_RemoteLogTwoThreads(benchmark::State &state)
{
    TestCluster c(2);
    GmsgNodes g(c);
    if (!g.start_with_modules(0) || !g.start_with_modules(1) || !g.form(1, {0, 1}, std::chrono::seconds(60))) {
        state.SkipWithError("test bed did not start");
        return;
    }
    const int lines = int(state.range(0));
    int runs = 0;
    double total_lines = 0, total_us = 0;
    for (auto _ : state) {
        g.cmd(0, "rlogburst " + std::to_string(lines));
        if (!g.wait_output(0, "RLOGBURST", std::chrono::seconds(60), ++runs)) {
            state.SkipWithError("no burst result");
            return;
        }
        std::string out = g.output(0);
        size_t p = out.rfind("RLOGBURST ");
        unsigned long n = 0, us = 0;
        sscanf(out.c_str() + p, "RLOGBURST %lu %lu", &n, &us);
        state.SetIterationTime(double(us) / 1e6);
        total_lines += double(n);
        total_us += double(us);
    }
    state.counters["lines_per_s"] = total_us > 0 ? total_lines / (total_us / 1e6) : 0;
}
BENCHMARK(BM_RemoteLogTwoThreads)->Arg(5000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
