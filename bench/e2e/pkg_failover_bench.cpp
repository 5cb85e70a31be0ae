// Failover time of a package with its service and relocatable address
// across three harness nodes (FailoverCluster: the real hxcfgd, hxcored,
// hxprocd, hxlinkd and hxfiled on each; the package of
// the demonstration: failover on nodes 1-3, a relocatable IPv4 address on
// the package subnet and a service that answers there). A client in a
// namespace of its own asks the address every 10 ms throughout. Each run
// faults the node that runs P: SIGKILL of its hxcored (a crash) or
// SIGSTOP (a hang, which its safety timer turns into a reset), and times,
// per run:
//   formed     the fault -> the adoptive node's "<n> nodes have formed a
//              new cluster" (detection, the safety time, re-formation)
//   request    -> its "Request from node <coordinator> to start package P
//              on node <adoptive>" (the package manager's reformation and
//              placement)
//   service    -> the service's own start time stamp (the run script:
//              hxnetset adds the address, hxsvcstart the service)
//   answer     -> the first answer of the new service the client saw (its
//              ask's start; the answer came within 10 ms of it)
// and prints min, median and max of each step from the fault, against the
// floor, the re-formation time (the quiescence time, "Max reformation
// duration" in the daemons' log): the target is a first answer at most
// floor + 0.1 s median. The victim comes back (its reset, hxnodeup, the
// rejoin) after each run, not timed; P stays where it went, so the next run
// faults the next owner.
//
// Cases: first argument 0 kill -9, 1 SIGSTOP; second the member timeout
// in seconds; third 0 the product's own ratios (no platform variable), 1
// the shortest the platform variables take: heartbeat-interval ratio
// HM_BENCH_HB_RATIO, default 0.05, and AMT ratio HM_BENCH_AMT_RATIO,
// default 0.03. Each prints the "Max reformation duration" it ran with and
// the ratios, once every node's daemon (and every restarted one) has logged
// that it overrode them with those values (none at the product's), and
// stops otherwise.
// HM_BENCH_RUNS runs per case (10). Needs root; run by hand:
// build/bench/e2e_pkg_failover_bench [--benchmark_filter=PkgFailover/0/3/0]
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_stats.h"
#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The first answer of the service on host in the client's asks after t
// (seconds): the ask's start time, -1 when there is none.
double first_answer(const std::string &asks, const std::string &host, double t)
{
    std::istringstream in(hmtest::slurp(asks));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        long long ns = 0;
        std::string addr, pkg, h;
        if (w >> ns >> addr >> pkg >> h && pkg == "P" && h == host && double(ns) / 1e9 >= t)
            return double(ns) / 1e9;
    }
    return -1;
}

// The ratio the daemon whose log this is overrode with what ("aggressive
// member timeout" or "heartbeat interval"), as its last "Overriding ...
// ratio with %f." line from `from` on shows it; "" when there is none.
std::string overridden(const std::string &log, const std::string &what, size_t from)
{
    const std::string key = "Overriding " + what + " ratio with ";
    std::string value;
    for (size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
        const size_t end = log.find(".\n", at + key.size() + 2);
        value = log.substr(at + key.size(), end == std::string::npos ? 0 : end - at - key.size());
    }
    return value;
}

// Whether node i's daemon, from log offset `from` on, overrode both ratios
// with the values named (printed as %f), or none when short is false; why
// not in *why.
bool runs_named_ratios(const hmtest::FailoverCluster &f, int i, size_t from, bool short_ratios, const std::string &hb,
                       const std::string &amt, std::string *why)
{
    auto as_logged = [](const std::string &r) {
        char text[32];
        snprintf(text, sizeof text, "%f", double(float(atof(r.c_str()))));
        return std::string(text);
    };
    const std::string log = f.h.log(i);
    const std::string got_hb = overridden(log, "heartbeat interval", from);
    const std::string got_amt = overridden(log, "aggressive member timeout", from);
    const std::string want_hb = short_ratios ? as_logged(hb) : "", want_amt = short_ratios ? as_logged(amt) : "";
    if (got_hb == want_hb && got_amt == want_amt)
        return true;
    *why = "node " + std::to_string(i + 1) + " runs heartbeat interval ratio " + (got_hb.empty() ? "(none)" : got_hb) +
           ", aggressive member timeout ratio " + (got_amt.empty() ? "(none)" : got_amt) + ", not " +
           (short_ratios ? want_hb + " and " + want_amt : "the product's");
    return false;
}

void BM_PkgFailover(benchmark::State &state)
{
    const bool hang = state.range(0) == 1, short_ratios = state.range(2) == 1;
    const int member_timeout = int(state.range(1));
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const std::string hb_ratio = getenv("HM_BENCH_HB_RATIO") ? getenv("HM_BENCH_HB_RATIO") : "0.05";
    const std::string amt_ratio = getenv("HM_BENCH_AMT_RATIO") ? getenv("HM_BENCH_AMT_RATIO") : "0.03";
    const auto limit = 120s;
    for (auto _ : state) {
        hmtest::FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 50}}, member_timeout, "hxe2e-", hmtest::Cm2Ratios::product);
        if (short_ratios) {
            f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", hb_ratio);
            f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", amt_ratio);
        }
        if (!f.start() || !f.wait_running_on("P", 0, {0, 1, 2}, limit)) {
            state.SkipWithError("P did not start on node 1");
            return;
        }
        // The floor: the quiescence time membership works with (the first
        // line with a value; the daemon's summary before it shows 0).
        double floor = -1;
        {
            const std::string log = f.h.log(0), key = "Max reformation duration is ";
            for (size_t at = log.find(key); at != std::string::npos && floor <= 0; at = log.find(key, at + 1))
                floor = atof(log.c_str() + at + key.size());
        }
        // The case runs the ratios it names, on every node.
        for (int i = 0; i < 3; i++) {
            std::string why;
            if (!runs_named_ratios(f, i, 0, short_ratios, hb_ratio, amt_ratio, &why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
        const std::string ratios = short_ratios ? "heartbeat interval ratio " + hb_ratio +
                                                      ", aggressive member timeout ratio " + amt_ratio +
                                                      ", as every daemon logged them"
                                                : "the product's ratios: no daemon logged an override";
        printf("Max reformation duration is %.2f seconds (%s)\n", floor, ratios.c_str());
        const std::string asks = f.c.root_dir() + "/asks";
        pid_t watch = f.c.spawn(f.client(),
                                {std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pkg_client", "watch", asks, "7200",
                                 "10", f.address("P") + ":" + std::to_string(hmtest::FailoverCluster::kPort)},
                                "watch");
        std::vector<double> formed, request, service, answer;
        for (int r = 0; r < runs; r++) {
            const int victim = f.service_node("P");
            if (victim < 0) {
                state.SkipWithError("P does not run");
                return;
            }
            std::vector<size_t> mark;
            for (int i = 0; i < 3; i++)
                mark.push_back(f.h.log(i).size());
            const double t0 = hmbench::now_wall();
            f.signal_daemon(victim, hang ? SIGSTOP : SIGKILL);
            int to = -1;
            if (!hmtest::wait_until(limit, [&] {
                    to = f.service_node("P");
                    return to >= 0 && to != victim;
                }, 5ms)) {
                state.SkipWithError("P did not start on another node");
                return;
            }
            const auto run = hmtest::running_run(f.history(), "P");
            if (!run) {
                state.SkipWithError("the new service ended");
                return;
            }
            const double t_service = double(run->start) / 1e9;
            double t_answer = -1;
            hmtest::wait_until(10s, [&] { return (t_answer = first_answer(asks, f.c.hostname(to), t0)) > 0; }, 5ms);
            const std::string log = f.h.log(to);
            const double t_formed = hmtest::first_time_of(log, " nodes have formed a new cluster", mark[size_t(to)]);
            const double t_request =
                hmtest::first_time_of(log, "to start package P on node " + f.c.hostname(to), mark[size_t(to)]);
            formed.push_back(t_formed - t0);
            request.push_back(t_request - t0);
            service.push_back(t_service - t0);
            answer.push_back(t_answer - t0);
            printf("run %2d: node %d %s, P on node %d: formed %6.3f  request %6.3f  service %6.3f  answer %6.3f s\n",
                   r + 1, victim + 1, hang ? "stopped" : "killed", to + 1, formed.back(), request.back(),
                   service.back(), answer.back());
            fflush(stdout);
            const size_t restarted_from = f.h.log(victim).size();
            if (!f.restart_after_reset(victim, limit)) {
                state.SkipWithError("the victim did not come back");
                return;
            }
            std::string why;
            if (!runs_named_ratios(f, victim, restarted_from, short_ratios, hb_ratio, amt_ratio, &why)) {
                state.SkipWithError(("after its restart " + why).c_str());
                return;
            }
        }
        f.c.stop(watch);
        printf("member timeout %d s, %s, %s ratios, %d runs (from the fault):\n", member_timeout,
               hang ? "SIGSTOP" : "kill -9",
               short_ratios ? ("shortest (heartbeat interval " + hb_ratio + ", AMT " + amt_ratio + ")").c_str()
                            : "the product's",
               runs);
        hmbench::print_stats("formed", formed, 14);
        hmbench::print_stats("request", request, 14);
        hmbench::print_stats("service", service, 14);
        hmbench::print_stats("answer", answer, 14);
        const double m = hmbench::median(answer);
        std::vector<double> package;
        for (size_t k = 0; k < answer.size(); k++)
            package.push_back(answer[k] - formed[k]);
        hmbench::print_stats("formed->answer", package, 14);
        printf("  floor (quiescence) %.3f s: first answer median %.3f s = floor %+.3f s (target floor + 0.1 s)\n",
               floor, m, m - floor);
        fflush(stdout);
        state.SetIterationTime(m);
        state.counters["floor_s"] = floor;
        state.counters["answer_over_floor_s"] = m - floor;
    }
}

BENCHMARK(BM_PkgFailover)
    ->Name("PkgFailover")
    ->Args({0, 3, 0})
    ->Args({1, 3, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 3, 1})
    ->Args({1, 3, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
