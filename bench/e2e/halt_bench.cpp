// A node halt's time to its answer on three harness nodes (real hxcfgd and
// hxcored on each, member timeout 2 s): a program on node 1 asks the
// command server to halt another node (NODE_DISABLE_REQ), and the time
// from the request to its NODE_ACK 0 is measured inside that program. The
// answer waits for the halted node's own answer (its packages down; it
// then goes on 3 s later) and for its item in node 1's cluster status to
// show it out of the membership, so the figure is mostly that delay and
// the membership change. Each run halts the next of nodes 2 and 3 and
// brings it back (restart, rejoin) before the next run; that is not timed.
//
// HM_BENCH_RUNS runs (10). Prints each run and min / median / max with the
// split from node 1's and the halted node's log time stamps:
//   answered  the request -> the halted node's "Answering the halt request"
//   left      -> node 1's "Node <n> has finally halted."
// Needs root; run by hand: build/bench/e2e_halt_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "common/run_stats.h"

namespace {

using namespace std::chrono_literals;

void BM_RemoteHalt(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const auto form_limit = 150s;
    const auto change_limit = 60s;
    for (auto _ : state) {
        hmtest::FaultCluster f(3);
        // Node 1's halt lines.
        f.c.set_platform_var(0, "HXCORED_CSV_LOG_LEVEL", "2");
        f.start_all();
        if (!f.wait_formed({0, 1, 2}, 3, 1, form_limit)) {
            state.SkipWithError("the three nodes did not form");
            return;
        }
        std::vector<double> total, answered, left;
        int seq = 1;
        for (int r = 0; r < runs; r++) {
            int victim = 1 + r % 2;
            int other = 3 - victim;
            std::string name = f.c.hostname(victim);
            std::string times = f.c.node_dir(0) + "/halt_time";
            size_t mark0 = f.h.log(0).size(), markv = f.h.log(victim).size();
            hmtest::HeldClient client(f.c, 0, 1, [&](cl_com_handle *clh) {
                double t0 = hmbench::now_wall();
                int rc = cln_node_disable(clh, name.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
                double t1 = hmbench::now_wall();
                std::ofstream(times, std::ios::trunc) << std::fixed << t0 << " " << t1 << "\n";
                return rc;
            });
            client.release();
            int rc = client.result(change_limit + change_limit);
            double t0 = -1, t1 = -1;
            std::ifstream(times) >> t0 >> t1;
            if (rc != 0 || t0 < 0 || t1 < t0) {
                state.SkipWithError(("the halt was answered " + std::to_string(rc)).c_str());
                return;
            }
            if (!f.wait_formed({0, other}, 2, seq + 1, change_limit)) {
                state.SkipWithError("the other two did not form again");
                return;
            }
            double a = hmtest::first_time_of(f.h.log(victim), "Answering the halt request", markv);
            double l = hmtest::first_time_of(f.h.log(0), "has finally halted.", mark0);
            total.push_back(t1 - t0);
            answered.push_back(a > 0 ? a - t0 : -1);
            left.push_back(a > 0 && l > 0 ? l - a : -1);
            printf("run %2d: node %d halted from node 1: NODE_ACK 0 after %6.3f s (answered %6.3f, left %6.3f)\n",
                   r + 1, victim + 1, total.back(), answered.back(), left.back());
            fflush(stdout);
            pid_t pid = f.h.pid(victim);
            if (!hmtest::wait_until(change_limit, [&] { return hmtest::HxcoredNodes::gone(pid); })) {
                state.SkipWithError("the halted daemon did not end");
                return;
            }
            std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
            f.h.start(victim);
            seq += 2;
            if (!f.wait_formed({0, 1, 2}, 3, seq, form_limit)) {
                state.SkipWithError("the halted node did not rejoin");
                return;
            }
        }
        printf("remote halt, member timeout 2 s, %d runs:\n", runs);
        hmbench::print_stats("total", total, 9);
        hmbench::print_stats("answered", answered, 9);
        hmbench::print_stats("left", left, 9);
        std::sort(total.begin(), total.end());
        state.SetIterationTime(total[total.size() / 2]);
        state.counters["min_s"] = total.front();
        state.counters["max_s"] = total.back();
    }
}

BENCHMARK(BM_RemoteHalt)->Name("RemoteHalt")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
