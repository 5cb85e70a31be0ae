// The step barrier between harness nodes (the group-messaging test program
// with the daemon modules, node 0 the coordinator): the time from the last
// node's request to the last CL_OK on any node, for 3, 8 and 16 nodes. The
// stamps are taken inside the node programs (the machine's monotonic clock).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmsg/support/gmsg_nodes.h"

using namespace hmtest;

namespace {

struct Bed {
    std::unique_ptr<TestCluster> cluster;
    std::unique_ptr<GmsgNodes> nodes;
    int step = 0;
    bool ok = false;
};

Bed &bed(int n)
{
    static std::map<int, Bed> beds;
    Bed &b = beds[n];
    if (!b.cluster) {
        b.cluster = std::make_unique<TestCluster>(n);
        b.nodes = std::make_unique<GmsgNodes>(*b.cluster);
        b.ok = true;
        std::vector<int> all;
        std::string up;
        for (int i = 0; i < n; i++) {
            b.ok = b.ok && b.nodes->start_with_modules(i);
            all.push_back(i);
            up += (i ? "," : "") + std::to_string(b.nodes->id(i));
        }
        b.ok = b.ok && b.nodes->form(1, all, std::chrono::seconds(60));
        for (int i = 0; b.ok && i < n; i++)
            b.ok = b.nodes->cmd(i, "status 1 " + up + " 1") && b.nodes->wait_output(i, "STATUS rc 0");
    }
    return b;
}

// The number after " at " on the last line of text that starts with prefix.
uint64_t stamp(const std::string &text, const std::string &prefix)
{
    size_t p = text.rfind(prefix);
    if (p == std::string::npos)
        return 0;
    size_t at = text.find(" at ", p);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 4, nullptr, 10);
}

void BM_BarrierStep(benchmark::State &state)
{
    int n = int(state.range(0));
    Bed &b = bed(n);
    if (!b.ok) {
        state.SkipWithError("test bed did not start");
        return;
    }
    GmsgNodes &g = *b.nodes;
    std::vector<double> lat;
    for (auto _ : state) {
        int s = b.step++;
        std::string args = "1 2 " + std::to_string(s);
        for (int i = 0; i < n - 1; i++)
            g.cmd(i, "sync " + args);
        g.wait_log(0, "Nodes at step " + std::to_string(s) + ":  " + std::to_string(n - 1));
        g.cmd(n - 1, "sync " + args);
        uint64_t last = 0;
        for (int i = 0; i < n; i++) {
            if (!g.wait_output(i, "SYNCED " + args + " 0 at")) {
                state.SkipWithError("a node did not complete the step");
                return;
            }
            last = std::max(last, stamp(g.output(i), "SYNCED " + args + " 0 at"));
        }
        uint64_t sent = stamp(g.output(n - 1), "SYNC rc 0 at");
        state.SetIterationTime(double(last - sent) / 1e6);
        lat.push_back(double(last - sent));
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty())
        state.counters["p50_us"] = lat[lat.size() / 2];
}
BENCHMARK(BM_BarrierStep)->Arg(3)->Arg(8)->Arg(16)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
