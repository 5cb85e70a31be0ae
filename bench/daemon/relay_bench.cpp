// The command relay between harness nodes (the group-messaging test program
// hosting the relay, local clients played in-process): relay round trips
// from a client on node 0 to the process bound on one other node, and to
// every other node, for a small and a 4 KiB payload. The times are taken
// inside node 0's program (request handed to the relay to answer back).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
        for (int i = 0; i < n; i++) {
            b.ok = b.ok && b.nodes->start_with_modules(i);
            all.push_back(i);
        }
        b.ok = b.ok && b.nodes->form(1, all, std::chrono::seconds(60));
        for (int i = 0; b.ok && i < n; i++)
            b.ok = b.nodes->cmd(i, "relay") && b.nodes->wait_output(i, "RELAY") &&
                   b.nodes->cmd(i, "lbind 10 7") && b.nodes->wait_output(i, "LOCAL 10 msg ACK 7 0");
    }
    return b;
}

// "LBENCH <n> p50 <us> p99 <us>" of the last run: p50 and p99.
bool parse(const std::string &text, double *p50, double *p99)
{
    size_t p = text.rfind("LBENCH ");
    if (p == std::string::npos)
        return false;
    unsigned n = 0;
    return sscanf(text.c_str() + p, "LBENCH %u p50 %lf p99 %lf", &n, p50, p99) == 3;
}

void BM_RelayRoundTrip(benchmark::State &state)
{
    const int n = 3;
    Bed &b = bed(n);
    if (!b.ok) {
        state.SkipWithError("test bed did not start");
        return;
    }
    GmsgNodes &g = *b.nodes;
    std::string dests = state.range(0) == 1 ? "2" : "all";
    const int count = 200;
    for (auto _ : state) {
        int before = g.count_output(0, "LBENCH ");
        g.cmd(0, "lbench 20 7 " + dests + " " + std::to_string(count) + " " + std::to_string(state.range(1)));
        if (!g.wait_output(0, "LBENCH ", std::chrono::seconds(120), before + 1)) {
            state.SkipWithError("the round trips did not complete");
            return;
        }
        double p50 = 0, p99 = 0;
        if (!parse(g.output(0), &p50, &p99)) {
            state.SkipWithError("no result");
            return;
        }
        state.SetIterationTime(p50 / 1e6);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
    }
}
// Destinations (1: one other node, 2: every other node) × payload bytes.
BENCHMARK(BM_RelayRoundTrip)
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({1, 4096})
    ->Args({2, 4096})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
