// hxdiscover's listing on 3 and 16 harness nodes that run the real hxcfgd
// and are in no cluster: each run times the command on node 0 (wall time,
// the program's start included) against the broadcast search alone as the
// search tool measures it inside its own process (tests/cl_com/
// cl_com_search_tool.cpp, scope 0x10). The question: what does the
// listing cost beyond the search it is built on (the records of cf_setup_cl
// and their caching, the program's start), and does that grow with the
// nodes? The search waits out its broadcast pass (3 s) whatever the
// number of nodes.
//
// HM_BENCH_RUNS runs per size (5). Prints each run and min / median / max.
// Needs root; run by hand: build/bench/cmd_hxdiscover_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/run_stats.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

double now_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int bench_runs()
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 5;
    return runs < 1 || runs > 100 ? 5 : runs;
}

void BM_Listing(benchmark::State &state)
{
    const int nodes = int(state.range(0)), runs = bench_runs();
    const std::string bin = getenv("HM_TEST_BIN_DIR") ? getenv("HM_TEST_BIN_DIR") : ".";
    for (auto _ : state) {
        TestCluster c(nodes);
        for (int n = 0; n < nodes; n++)
            hmtest::start_node_cfgd(c, n, "cfgd", 0);
        std::vector<double> listing, search;
        for (int r = 0; r < runs; r++) {
            double t0 = now_mono();
            auto res = c.run(0, {bin + "/hxdiscover"}, 120s);
            double t1 = now_mono();
            size_t seen = 0;
            for (int n = 0; n < nodes; n++)
                seen += res.output.find(c.hostname(n) + " ") != std::string::npos ? 1 : 0;
            auto tool = c.run(0, {hmtest::test_bin("cl_com_search"), "--quiet", "search:16"}, 120s);
            size_t at = tool.output.find("ms=");
            double ms = at != std::string::npos ? atof(tool.output.c_str() + at + 3) : -1;
            printf("run %d: %d nodes, hxdiscover %.3f s (%zu nodes listed, status %d), search alone %.3f s\n", r, nodes,
                   t1 - t0, seen, res.status, ms / 1000);
            fflush(stdout);
            if (res.status != 0 || seen != size_t(nodes) || ms < 0) {
                state.SkipWithError(("the listing or the search failed: " + res.output + tool.output).c_str());
                return;
            }
            listing.push_back(t1 - t0);
            search.push_back(ms / 1000);
        }
        hmbench::print_stats("hxdiscover listing", listing, 22);
        hmbench::print_stats("search alone", search, 22);
    }
}
BENCHMARK(BM_Listing)->Arg(3)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
