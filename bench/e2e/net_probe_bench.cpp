// Network probing between the real configuration daemons of 3, 5 and 8
// harness nodes on two bridges (both addresses of every node under test),
// as a command drives it: every node set up, then every node asked to
// probe at once by a process on one more node. Measured per run: the time
// from the sending of the probe requests to the last answer (with nothing
// lost the collection stops as soon as every probe sent was heard, well
// before the 5 s of silence that would end it otherwise) and the pairs
// missing from the answers (2 x N x N expected), for batch sizes 0 (no
// intermediate collection), 8 and 64 (an intermediate collection of what
// has arrived every that many pairs).
//
// HM_BENCH_RUNS runs per case (5); prints each run and the median. Needs
// root; run by hand: build/bench/e2e_net_probe_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/net_probe_client.h"

namespace {

void BM_NetProbe(benchmark::State &state)
{
    const int nodes = int(state.range(0));
    const uint32_t batch = uint32_t(state.range(1));
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 5;
    if (runs < 1 || runs > 100)
        runs = 5;
    for (auto _ : state) {
        hmtest::TestCluster c(nodes + 1, 2);
        const int controller = nodes;
        std::vector<int> which;
        std::vector<std::string> control;
        for (int n = 0; n < nodes; n++) {
            c.write_peerallow(n, {{c.hostname(controller), "root"}});
            c.start_cfgd(n);
            which.push_back(n);
            control.push_back(c.addr4(n, 0));
        }
        c.start_ident(controller, {"--user", "root"});
        std::vector<double> last_ms;
        long lost_total = 0;
        for (int r = 0; r < runs; r++) {
            std::vector<hmtest::ProbeEntry> entries;
            for (int n = 0; n < nodes; n++)
                for (int b = 0; b < 2; b++)
                    entries.push_back({uint32_t(n + 1), uint32_t(b + 1), c.addr4(n, b)});
            hmtest::ProbeRun run;
            run.duration_s = 5;
            run.batch = batch;
            run.probe_id = uint32_t(100 + r);
            if (!hmtest::set_up_probing(c, controller, which, control, run, &entries)) {
                state.SkipWithError("a setup was not answered");
                return;
            }
            auto answers = hmtest::probe_all(c, controller, which, control, run, entries);
            long last = 0;
            size_t heard = 0;
            for (const auto &a : answers) {
                last = std::max(last, a.ms);
                heard += hmtest::probe_pairs(a.reply).size();
            }
            const long lost = long(2 * nodes * nodes) - long(heard);
            lost_total += lost;
            last_ms.push_back(double(last));
            printf("  %d nodes, batch %2u, run %d: last answer after %5ld ms, %ld lost\n", nodes,
                   batch, r + 1, last, lost);
        }
        std::sort(last_ms.begin(), last_ms.end());
        const double median = last_ms.size() % 2 ? last_ms[last_ms.size() / 2]
                                                 : (last_ms[last_ms.size() / 2 - 1] + last_ms[last_ms.size() / 2]) / 2;
        state.counters["median_last_ms"] = median;
        state.counters["max_last_ms"] = last_ms.back();
        state.counters["lost"] = double(lost_total);
    }
}
BENCHMARK(BM_NetProbe)
    ->ArgsProduct({{3, 5, 8}, {0, 8, 64}})
    ->ArgNames({"nodes", "batch"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
