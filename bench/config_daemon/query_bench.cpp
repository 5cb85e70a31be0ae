// The cluster status query of the configuration daemon on a node whose
// database holds 64 nodes: the reply as a query gets it from the cache,
// against building it for every query.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../../tests/config/support/cf_cdb_builder.h"
#include "config/daemon/cfgd.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/platform_vars.h"

namespace {

struct Node64 {
    std::string dir;
    Node64()
    {
        char tmpl[] = "/tmp/cfgd_query_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        FILE *f = fopen((dir + "/hxcluster.conf").c_str(), "w");
        fprintf(f, "HMCONF=%s\nHMRUN=%s\n", dir.c_str(), dir.c_str());
        fclose(f);
        platform_vars_set_file_for_test((dir + "/hxcluster.conf").c_str());
        if (cdbfx::generate_cluster(dir + "/hxclconfig", 64, 0) != 0)
            fprintf(stderr, "the database could not be written\n");
        unlink((dir + "/hxclconfig.tmp").c_str());
        // As in the daemon: the local node is read from the local cluster
        // daemon (none runs here, so each query finds it down).
        static const bool as_daemon = cl_com_am_offline_target(nullptr) == 0;
        if (!as_daemon)
            fprintf(stderr, "the node access layer could not start\n");
    }
    ~Node64()
    {
        platform_vars_set_file_for_test(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

void BM_QueryCached(benchmark::State &state)
{
    Node64 node;
    cfgd_query_reset();
    int error = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> *r = cfgd_query_current_reply(&error);
        bytes = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["reply_bytes"] = (double)bytes;
}
BENCHMARK(BM_QueryCached);

void BM_QueryRebuiltEveryTime(benchmark::State &state)
{
    Node64 node;
    for (auto _ : state) {
        int rc = build_response_msgs();
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_QueryRebuiltEveryTime)->Unit(benchmark::kMicrosecond);

} // namespace
