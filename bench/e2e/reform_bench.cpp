// Re-formation time of three harness nodes (real hxcfgd and hxcored on
// each): one member's hxcored is killed with SIGKILL (or stopped with
// SIGSTOP: a hang) and the time until both survivors have logged their new
// cluster, and until programs on both read the new incarnation from their
// status entries (status-database client, polled), is measured. Each run
// picks the next node as the victim and brings it back (restart, rejoin)
// before the next run; that is not timed.
//
// The survivors form only after the quiescence time (the safety time:
// member timeout + heartbeat interval + 3 AMT with three members), counted
// from the victim's last heartbeat: by then its safety timer has reset it.
// With the default ratios that is 1.55 member timeouts; case 2 runs with
// smaller heartbeat-interval and AMT ratios (platform variables), which
// shorten the safety time towards the member timeout.
//
// Arguments: member timeout in seconds, 0 = kill -9 / 1 = SIGSTOP /
// 2 = kill -9 with heartbeat-interval ratio 0.05 and AMT ratio 0.03.
// HM_BENCH_RUNS runs per case (10). Prints each run and min / median / max
// with the split from the survivors' log time stamps:
//   detection   the fault -> "Lost heartbeat to <victim>" (first survivor)
//   alignment   -> "Resolving quorum with members" (the new membership's
//                  coordinator; the survivors agreed on who is in)
//   quorum      -> "Quorum satisfied"
//   announce    -> the last survivor's "<n> nodes have formed a new cluster"
// Needs root; run by hand: build/bench/e2e_reform_bench
//   --benchmark_filter='Reform/3/0'
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"
#include "common/run_stats.h"

namespace {

using namespace std::chrono_literals;

struct Run {
    double total, status, detect, align, quorum, announce;
};

// The time of the first line holding what in text after offset from; -1.
double after(const std::string &text, size_t from, const std::string &what)
{
    return hmtest::first_time_of(text, what, from);
}

// The incarnation that every one of nodes' status entries holds, above
// `above` and with `members` members; 0 while they do not agree on one.
uint32_t common_incarnation(hmtest::FaultCluster &f, const std::vector<int> &nodes, uint32_t above,
                            size_t members)
{
    uint32_t inc = 0;
    for (int i : nodes) {
        hmtest::ClusterStatus st;
        if (!f.status(i, &st) || st.incarnation <= above || st.members.size() != members ||
            (inc != 0 && st.incarnation != inc))
            return 0;
        inc = st.incarnation;
    }
    return inc;
}

void BM_Reform(benchmark::State &state)
{
    const int mt = int(state.range(0));
    const bool hang = state.range(1) == 1;
    const bool short_ratios = state.range(1) == 2;
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const auto form_limit = std::chrono::seconds(150 + 10 * mt);
    const auto change_limit = std::chrono::seconds(30 + 6 * mt);
    for (auto _ : state) {
        hmtest::FaultCluster f(3, -1, mt, {}, 1, hmtest::Cm2Ratios::product);
        if (short_ratios) {
            f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.05");
            f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.03");
        }
        f.start_all();
        if (!f.wait_formed({0, 1, 2}, 3, 1, form_limit)) {
            state.SkipWithError("the three nodes did not form");
            return;
        }
        std::vector<Run> results;
        // The incarnation every node holds; the survivors' next one may
        // lie further on when timings this short make a member time out
        // by mistake (counted as extra re-formations).
        uint32_t seq = 1;
        int extra = 0;
        for (int r = 0; r < runs; r++) {
            int victim = r % 3;
            std::vector<int> others;
            for (int i = 0; i < 3; i++)
                if (i != victim)
                    others.push_back(i);
            size_t mark[3];
            for (int i = 0; i < 3; i++)
                mark[i] = f.h.log(i).size();
            pid_t pid = f.h.pid(victim);
            double t0 = hmbench::now_wall();
            kill(pid, hang ? SIGSTOP : SIGKILL);
            // Polled: the first moment both survivors' entries hold one
            // new incarnation of the two.
            uint32_t next = 0;
            bool published = hmtest::wait_until(
                change_limit, [&] { return (next = common_incarnation(f, others, seq, 2)) != 0; }, 1ms);
            double t_status = hmbench::now_wall();
            if (!published || !f.wait_formed(others, 2, int(next), change_limit)) {
                state.SkipWithError("the survivors did not re-form");
                return;
            }
            Run run{};
            run.status = t_status - t0;
            double detect = -1, align = -1, quorum = -1, formed = -1;
            const std::string victim_name = f.c.hostname(victim);
            for (int i : others) {
                std::string t = f.h.log(i);
                double d = after(t, mark[i], "Lost heartbeat to " + victim_name);
                double a = after(t, mark[i], "Resolving quorum with members");
                double q = after(t, mark[i], "Quorum satisfied");
                double fm = after(t, mark[i], hmtest::formed_any(2));
                if (d > 0 && (detect < 0 || d < detect))
                    detect = d;
                if (a > 0 && (align < 0 || a < align))
                    align = a;
                if (q > 0 && (quorum < 0 || q < quorum))
                    quorum = q;
                formed = std::max(formed, fm);
            }
            run.total = formed - t0;
            run.detect = detect > 0 ? detect - t0 : -1;
            run.align = align > 0 && detect > 0 ? align - detect : -1;
            run.quorum = quorum > 0 && align > 0 ? quorum - align : -1;
            run.announce = quorum > 0 ? formed - quorum : -1;
            results.push_back(run);
            printf("run %2d: node %d %s: new cluster after %6.3f s, in the status entries after %6.3f s "
                   "(detection %6.3f, alignment %6.3f, quorum %6.3f, announce %6.3f)\n",
                   r + 1, victim + 1, hang ? "stopped" : "killed", run.total, run.status, run.detect, run.align,
                   run.quorum, run.announce);
            fflush(stdout);
            // Bring the victim back: a stopped one is killed by its safety
            // timer first.
            if (!hmtest::wait_until(change_limit, [&] { return hmtest::HxcoredNodes::gone(pid); })) {
                state.SkipWithError("the victim did not end");
                return;
            }
            std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
            f.h.start(victim);
            extra += int(next - seq) - 1;
            uint32_t rejoined = 0;
            bool back = hmtest::wait_until(
                form_limit, [&] { return (rejoined = common_incarnation(f, {0, 1, 2}, next, 3)) != 0; }, 200ms);
            seq = rejoined;
            if (!back) {
                state.SkipWithError("the victim did not rejoin");
                return;
            }
        }
        std::vector<double> total, status, detect, align, quorum, announce;
        for (auto &r : results) {
            total.push_back(r.total);
            status.push_back(r.status);
            detect.push_back(r.detect);
            align.push_back(r.align);
            quorum.push_back(r.quorum);
            announce.push_back(r.announce);
        }
        printf("member timeout %d s, %s, %d runs, %d extra re-formations:\n", mt,
               hang ? "SIGSTOP" : short_ratios ? "kill -9, short ratios" : "kill -9", runs, extra);
        hmbench::print_stats("total", total);
        hmbench::print_stats("status", status);
        hmbench::print_stats("detection", detect);
        hmbench::print_stats("alignment", align);
        hmbench::print_stats("quorum", quorum);
        hmbench::print_stats("announce", announce);
        std::sort(total.begin(), total.end());
        state.SetIterationTime(total[total.size() / 2]);
        std::sort(status.begin(), status.end());
        state.counters["status_median_s"] = status[status.size() / 2];
        state.counters["min_s"] = total.front();
        state.counters["max_s"] = total.back();
    }
}

BENCHMARK(BM_Reform)
    ->Name("Reform")
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({3, 2})
    ->Args({14, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
