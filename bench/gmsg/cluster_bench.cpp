// Group messaging between harness nodes, one gmsg_node test program per
// node: request/reply round trips between two nodes (p50, p99 and
// throughput at 28 bytes and 8 KiB), the time from cl_gmsg_set_members to
// a READY transport on every node for 2, 8 and 16 nodes, and the cost per
// member of one request fanned out to 1, 4 and 15 members (it should stay
// flat). The round trips are timed inside the sending program; the
// READY time from the command to the last node's READY-AT stamp (both the
// machine's monotonic clock).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmsg/support/gmsg_nodes.h"

using namespace hmtest;

namespace {

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

struct Bed {
    std::unique_ptr<TestCluster> cluster;
    std::unique_ptr<GmsgNodes> nodes;
    uint32_t incarnation = 0;
};

// One test bed per cluster size, kept for every benchmark that uses it.
Bed &bed(int n)
{
    static std::map<int, Bed> beds;
    Bed &b = beds[n];
    if (!b.cluster) {
        b.cluster = std::make_unique<TestCluster>(n);
        b.nodes = std::make_unique<GmsgNodes>(*b.cluster);
        for (int i = 0; i < n; i++) {
            b.nodes->start(i);
            b.nodes->cmd(i, "bind 16 echo");
        }
    }
    return b;
}

bool form(Bed &b, int n)
{
    std::vector<int> all;
    for (int i = 0; i < n; i++)
        all.push_back(i);
    return b.nodes->form(++b.incarnation, all, std::chrono::seconds(60));
}

// Runs "bench" on node 0 and returns its BENCH line's numbers.
bool run_bench(Bed &b, int size, int count, const std::string &ids, uint64_t *p50, uint64_t *p99, uint64_t *total)
{
    int before = b.nodes->count_output(0, "BENCH ");
    b.nodes->cmd(0, "bench 16 " + std::to_string(size) + " " + std::to_string(count) + " " + ids);
    if (!b.nodes->wait_output(0, "BENCH ", std::chrono::seconds(120), before + 1))
        return false;
    std::string out = b.nodes->output(0);
    size_t pos = out.rfind("BENCH ");
    std::istringstream in(out.substr(pos));
    std::string word;
    int n;
    in >> word >> n >> word >> *p50 >> word >> *p99 >> word >> *total;
    return true;
}

void BM_RequestReply(benchmark::State &state)
{
    int size = int(state.range(0));
    const int count = 2000;
    Bed &b = bed(2);
    if (b.incarnation == 0 && !form(b, 2)) {
        state.SkipWithError("the two nodes did not become READY");
        return;
    }
    for (auto _ : state) {
        uint64_t p50 = 0, p99 = 0, total = 0;
        if (!run_bench(b, size, count, "2", &p50, &p99, &total)) {
            state.SkipWithError("no BENCH line");
            return;
        }
        state.SetIterationTime(double(total) / 1e6);
        state.counters["p50_us"] = double(p50);
        state.counters["p99_us"] = double(p99);
        state.counters["round_trips_per_s"] = double(count) * 1e6 / double(total);
        state.counters["MB_per_s"] = double(count) * size / double(total);
    }
}
BENCHMARK(BM_RequestReply)->Arg(28)->Arg(8192)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SetMembersToReady(benchmark::State &state)
{
    int n = int(state.range(0));
    Bed &b = bed(n);
    for (auto _ : state) {
        uint32_t inc = b.incarnation + 1;
        uint64_t start = now_us();
        std::vector<int> all;
        for (int i = 0; i < n; i++)
            all.push_back(i);
        if (!form(b, n)) {
            state.SkipWithError("not READY");
            return;
        }
        uint64_t last = start;
        for (int i = 0; i < n; i++) {
            std::string out = b.nodes->output(i);
            size_t pos = out.rfind("READY-AT " + std::to_string(inc) + " ");
            if (pos == std::string::npos)
                continue;
            std::istringstream in(out.substr(pos));
            std::string w;
            uint32_t got_inc;
            uint64_t at;
            in >> w >> got_inc >> at;
            last = std::max(last, at);
        }
        state.SetIterationTime(double(last - start) / 1e6);
    }
}
// The first membership sets up every connection; later ones find them.
BENCHMARK(BM_SetMembersToReady)->Arg(2)->Arg(8)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FanOut(benchmark::State &state)
{
    int members = int(state.range(0));
    const int count = 300;
    Bed &b = bed(16);
    if (b.incarnation == 0 && !form(b, 16)) {
        state.SkipWithError("the sixteen nodes did not become READY");
        return;
    }
    std::string ids;
    for (int i = 2; i <= members + 1; i++)
        ids += (ids.empty() ? "" : ",") + std::to_string(i);
    for (auto _ : state) {
        uint64_t p50 = 0, p99 = 0, total = 0;
        if (!run_bench(b, 28, count, ids, &p50, &p99, &total)) {
            state.SkipWithError("no BENCH line");
            return;
        }
        state.SetIterationTime(double(total) / 1e6);
        state.counters["p50_us"] = double(p50);
        state.counters["us_per_member"] = double(p50) / members;
    }
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(15)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
