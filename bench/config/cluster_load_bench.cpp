// Wall time of loading a cluster record as a command does, on 8 and 16
// harness nodes that each run the real hxcfgd -d with the same database:
// - "floor": the database reader alone (cf_create_cl_from_cdb);
// - "full": cf_get_cluster, the same reader plus the completion of every
//   node from the node search (releases, operating system, daemon state).
// Both run on a cluster handle from a named search made before the timed
// part, each iteration in a fresh process entered into node 0 (the fork
// and the search are not timed). The silent rows stop the configuration
// daemon of the last node (SIGSTOP: it accepts nothing more, answers
// nothing): the search then waits its reply limit for that node, which is
// reported as the "search_ms" counter, and the load itself must not wait
// on the silent node again. Needs root, like the multi-node tests.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/model/cf_create_cl.h"
#include "config/discovery/cf_discovery.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"

using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

struct Bed {
    std::unique_ptr<TestCluster> cluster;
    std::unique_ptr<HxcoredNodes> nodes;
    bool ok = false;
};

Bed &bed(int n)
{
    static std::map<int, Bed> beds;
    Bed &b = beds[n];
    if (!b.cluster) {
        b.cluster = std::make_unique<TestCluster>(n);
        b.nodes = std::make_unique<HxcoredNodes>(*b.cluster);
        b.nodes->use_hxcfgd();
        try {
            for (int i = 0; i < n; i++)
                b.nodes->prepare(i);
            b.ok = true;
        } catch (const std::exception &) {
            b.ok = false;
        }
    }
    return b;
}

// One load on node 0: "<search seconds> <load seconds>", or a failure text.
std::string timed_load(TestCluster &c, bool full)
{
    return hmtest::run_command_client(
        c, 0, "cluster_load_bench", 0,
        [&] {
            using clock = std::chrono::steady_clock;
            std::string name = HxcoredNodes::kClusterName;
            char *names[] = {name.data()};
            auto t0 = clock::now();
            cl_com_search(0, nullptr, 0, names, 1, nullptr);
            cl_com_handle *clh = cl_com_open_cluster(name.c_str(), nullptr, nullptr);
            auto t1 = clock::now();
            if (clh == nullptr)
                return std::string("no handle");
            cl *r = nullptr;
            int rc = 0;
            if (full) {
                rc = cf_get_cluster(clh, &r, 0, nullptr);
            } else {
                r = cf_create_cl_from_cdb(clh, 0, nullptr);
                rc = r != nullptr ? 0 : -1;
            }
            auto t2 = clock::now();
            if (r != nullptr)
                cf_destroy_cluster(&r);
            cl_com_close_cluster(clh);
            if (rc != 0)
                return std::string("load failed");
            std::ostringstream s;
            s << std::chrono::duration<double>(t1 - t0).count() << " "
              << std::chrono::duration<double>(t2 - t1).count();
            return s.str();
        },
        std::chrono::seconds(180));
}

void BM_LoadCluster(benchmark::State &state)
{
    int n = int(state.range(0));
    bool full = state.range(1) != 0;
    bool silent = state.range(2) != 0;
    Bed &b = bed(n);
    if (!b.ok) {
        state.SkipWithError("the configuration daemons did not start");
        return;
    }
    pid_t last = b.nodes->cfgd_pid(n - 1);
    if (silent)
        kill(last, SIGSTOP);
    double search_total = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string got = timed_load(*b.cluster, full);
        double search = -1, load = -1;
        std::istringstream(got) >> search >> load;
        if (search < 0 || load < 0) {
            state.SkipWithError(("the timed load failed: " + got).c_str());
            break;
        }
        search_total += search;
        runs++;
        state.SetIterationTime(load);
    }
    if (silent)
        kill(last, SIGCONT);
    state.counters["nodes"] = n;
    state.counters["search_ms"] = runs > 0 ? 1000 * search_total / runs : 0;
}

} // namespace

// Arguments: nodes, full load (cf_get_cluster) or the reader alone, the
// last node silent.
BENCHMARK(BM_LoadCluster)
    ->Args({8, 0, 0})
    ->Args({8, 1, 0})
    ->Args({16, 0, 0})
    ->Args({16, 1, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
// Each search with a silent node waits out its limit: fewer rounds.
BENCHMARK(BM_LoadCluster)
    ->Args({16, 0, 1})
    ->Args({16, 1, 1})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
