// Package changes in one configuration transaction on three harness nodes
// with the real hxcfgd (-d), hxcored and hxprocd. The database holds 300
// packages pkg1..pkg300 (modular failover, not run, on the three nodes). A
// program on node 1 (tests/pkg_online modify N) changes the run-script
// time-out of pkg1..pkgN in one transaction through its cluster daemon's
// database proxy, for N = 1, 50 and 300: every member's package manager
// checks each change in its prepare and swaps the copies in at commit, and
// the coordinator rebuilds its placement model afterwards.
//
// Printed per N (medians of HM_BENCH_RUNS runs, 7 by default): the commit
// (the program's commit call to its answer), the commit per package, and
// the coordinator's model rebuild as its package manager logs it. Targets:
// the commit of 300 within 2x of 300 times the commit of one; the rebuild
// under a tenth of the commit.
//
// Needs root and HM_TEST_BIN_DIR (the build tree); run by hand, e.g.
//   HM_TEST_BIN_DIR=build build/bench/e2e_pkg_online_change_bench
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;

constexpr int kPackages = 300;
const char *const kRebuilt = "Commit - placement model of ";

std::string tool() { return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pkg_online"; }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The number after key in text (-1 without one).
double number_after(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find(key, from);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size());
}

// The rebuild time of the last rebuild line in a log, in microseconds.
double last_rebuild_us(const std::string &log)
{
    size_t at = log.rfind(kRebuilt);
    if (at == std::string::npos)
        return -1;
    return number_after(log, "rebuilt in ", at);
}

void BM_OnlineChange(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 7;
    if (runs < 1 || runs > 100)
        runs = 7;
    for (auto _ : state) {
        hmtest::TestCluster c(3);
        HxcoredNodes h(c);
        h.use_hxcfgd();
        h.set_db_editor([&](cdbfx::Builder &b) {
            for (int k = 1; k <= kPackages; k++) {
                const std::string name = "pkg" + std::to_string(k);
                b.pkg(name, uint32_t(k), BCONFIG_PKG_MODULAR, "", "", 60, 60);
                for (int n = 0; n < 3; n++)
                    b.pkg_node(name, c.hostname(n), uint32_t(n + 1), uint32_t(n + 1));
            }
        });
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            // Level 1: the completion of the reformation and the rebuild.
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++)
            if (!h.wait_log(i, "Completion of package manager reconfiguration.", 180s)) {
                state.SkipWithError(("node " + std::to_string(i + 1) + " did not form").c_str());
                return;
            }
        // A first change names the coordinator (the one node that
        // rebuilds its model).
        hmtest::CommandResult r = c.run(0, {tool(), "modify", "1"}, 120s);
        int coordinator = -1;
        if (r.status == 0)
            hmtest::wait_until(30s, [&] {
                for (int i = 0; i < 3; i++)
                    if (h.count_log(i, kRebuilt) > 0)
                        coordinator = i;
                return coordinator >= 0;
            });
        if (coordinator < 0) {
            state.SkipWithError(("the first change failed: " + r.output).c_str());
            return;
        }
        double one_ms = 0;
        for (int n : {1, 50, 300}) {
            std::vector<double> commit_ms, rebuild_ms;
            for (int k = 0; k < runs; k++) {
                size_t before = h.count_log(coordinator, kRebuilt);
                r = c.run(0, {tool(), "modify", std::to_string(n)}, 300s);
                double us = number_after(r.output, "commit_us ");
                if (r.status != 0 || us < 0 ||
                    !h.wait_log(coordinator, kRebuilt, 60s, before + 1)) {
                    state.SkipWithError(("a change of " + std::to_string(n) + " failed: " + r.output).c_str());
                    return;
                }
                commit_ms.push_back(us / 1000);
                rebuild_ms.push_back(last_rebuild_us(h.log(coordinator)) / 1000);
            }
            double commit = median(commit_ms), rebuild = median(rebuild_ms);
            if (n == 1)
                one_ms = commit;
            printf("%3d packages: commit %8.2f ms (%6.3f ms per package; %5.3f of %d times one)  rebuild %6.2f ms "
                   "(%4.1f%% of the commit)\n",
                   n, commit, commit / n, one_ms > 0 ? commit / (n * one_ms) : 0, n, rebuild,
                   commit > 0 ? 100 * rebuild / commit : 0);
            fflush(stdout);
            std::string key = "n" + std::to_string(n) + "_";
            state.counters[key + "commit_ms"] = commit;
            state.counters[key + "rebuild_ms"] = rebuild;
            if (n == 300)
                state.SetIterationTime(commit / 1000);
        }
    }
}

BENCHMARK(BM_OnlineChange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
