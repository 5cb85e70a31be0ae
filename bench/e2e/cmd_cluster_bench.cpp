// The cluster start and halt commands on three harness nodes (real hxcfgd
// starting real hxcored, member timeout 2 s): each run times hxclusterup
// on node 0 until it returns with all three members, against the daemons'
// own formation (from each daemon's first configuration line, "Auto Start
// Timeout is", to the last "3 nodes have formed a new cluster", both from
// the daemons' log time stamps), then hxclusterdown until it returns with
// every daemon halted (the halt waits 3 s for the nodes to settle before
// it looks). Between runs the test waits until the node search sees every
// daemon stopped; that is not timed.
//
// HM_BENCH_RUNS runs (10). Prints each run and min / median / max.
// Needs root; run by hand: build/bench/e2e_cmd_cluster_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

double now_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Seconds of the day of each log line that holds needle ("Mon DD
// HH:MM:SS.mmm" at the line's start).
std::vector<double> stamps(const std::string &log, const std::string &needle)
{
    std::vector<double> out;
    size_t at = 0;
    while ((at = log.find(needle, at)) != std::string::npos) {
        size_t start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        char mon[4];
        int day, h, m, s, ms;
        if (sscanf(log.c_str() + start, "%3s %d %d:%d:%d.%d", mon, &day, &h, &m, &s, &ms) == 6)
            out.push_back(h * 3600.0 + m * 60.0 + s + ms / 1000.0);
        at += needle.size();
    }
    return out;
}

void print_stats(const char *what, std::vector<double> v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    printf("  %-22s min %6.3f s  median %6.3f s  max %6.3f s\n", what, v.front(), med, v.back());
}

void BM_ClusterUpDown(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const std::string bin = getenv("HM_TEST_BIN_DIR") ? getenv("HM_TEST_BIN_DIR") : ".";
    for (auto _ : state) {
        TestCluster c(3);
        for (int n = 0; n < 3; n++)
            if (symlink((bin + "/hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()) != 0) {
                state.SkipWithError("cannot link hxcored");
                return;
            }
        HxcoredNodes h(c);
        h.use_hxcfgd();
        h.set_auto_start_timeout_s(120);
        for (int i = 0; i < 3; i++)
            h.prepare(i);
        auto pid = [&](int n) { return pid_t(atoi(hmtest::slurp(c.hmrun(n) + "/hxcored.pid").c_str())); };
        auto running = [&](int n) {
            pid_t p = pid(n);
            return p > 1 && kill(p, 0) == 0 && !HxcoredNodes::gone(p);
        };
        std::vector<double> up, own, down;
        for (int r = 0; r < runs; r++) {
            double t0 = now_mono();
            auto res = c.run(0, {bin + "/hxclusterup"}, 300s);
            double t1 = now_mono();
            if (res.status != 0) {
                printf("run %d: hxclusterup %d\n%s\n", r, res.status, res.output.c_str());
                break;
            }
            double first = 1e9, formed = 0;
            bool all = true;
            for (int n = 0; n < 3; n++) {
                all = all && h.wait_log(n, "3 nodes have formed a new cluster", 60s, size_t(r + 1));
                std::vector<double> s = stamps(h.log(n), "Auto Start Timeout is");
                std::vector<double> f = stamps(h.log(n), "3 nodes have formed a new cluster");
                if (s.size() > size_t(r) && f.size() > size_t(r)) {
                    first = std::min(first, s[size_t(r)]);
                    formed = std::max(formed, f[size_t(r)]);
                }
            }
            double t2 = now_mono();
            res = c.run(0, {bin + "/hxclusterdown"}, 300s);
            double t3 = now_mono();
            bool halted = hmtest::wait_until(60s, [&] { return !running(0) && !running(1) && !running(2); });
            up.push_back(t1 - t0);
            if (all && formed > first)
                own.push_back(formed - first);
            down.push_back(t3 - t2);
            printf("run %d: hxclusterup %.3f s (daemons' own formation %.3f s), hxclusterdown %.3f s%s\n", r, t1 - t0,
                   formed - first, t3 - t2, halted && res.status == 0 ? "" : " (halt incomplete)");
            fflush(stdout);
            if (!halted || res.status != 0)
                break;
            // The next start needs the search to see every daemon stopped.
            hmtest::wait_until(60s, [&] {
                auto again = c.run(0, {bin + "/hxclusterdown"}, 60s);
                return again.output.find("The cluster currently does not appear to be active.") != std::string::npos;
            });
        }
        print_stats("hxclusterup", up);
        print_stats("daemons' own formation", own);
        print_stats("hxclusterdown", down);
        for (int n = 0; n < 3; n++) {
            pid_t p = pid(n);
            if (p > 1) {
                kill(-p, SIGKILL);
                kill(p, SIGKILL);
            }
        }
    }
}
BENCHMARK(BM_ClusterUpDown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
