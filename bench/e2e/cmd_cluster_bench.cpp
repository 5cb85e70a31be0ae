// The cluster start and halt commands on three harness nodes (real hxcfgd
// starting real hxcored, member timeout 2 s): each run times hxclusterup
// on node 0 until it returns with all three members, against the daemons'
// own formation (from each daemon's first configuration line, "Auto Start
// Timeout is", to the last "3 nodes have formed a new cluster", both from
// the daemons' log time stamps), then hxclusterdown until it returns with
// every daemon halted (the halt waits 3 s for the nodes to settle before
// it looks; before that, each node other than the one the command talks to
// answers its halt only when it has left, 3 s after it was asked, and the
// nodes are halted one after another: about 9 s on three nodes). Between
// runs the test waits until the node search sees every daemon stopped and
// every node's service daemon has ended; that is not timed. Every second
// run starts with -w none, without the network check before the start:
// those runs time the start itself, the others the command as users run it.
//
// BM_PkgStartHalt: on one such cluster with a failover package without
// AUTO_RUN (its control script runs `sleep 1000` as the package's service
// with hxsvcstart and halts it with hxsvcstop), each run times hxpkgstart
// -n <node 1> until it returns with the package running, then hxpkgstop
// until it returns with the package halted, each against the control
// script's own run time (which the script measures and records), and
// hxpkgstart of an unknown package, refused after the node search and the
// configuration read that every package command makes first.
//
// HM_BENCH_RUNS runs (10). Prints each run and min / median / max.
// Needs root; run by hand: build/bench/e2e_cmd_cluster_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "support/text.h"
#include "support/wait.h"
#include "common/run_stats.h"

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

int bench_runs()
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    return runs < 1 || runs > 100 ? 10 : runs;
}

void BM_ClusterUpDown(benchmark::State &state)
{
    const int runs = bench_runs();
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
        hmtest::StartedDaemons d(c);
        auto running = [&](int n) { return d.running(n); };
        std::vector<double> up, up_nocheck, own, down;
        for (int r = 0; r < runs; r++) {
            bool nocheck = r % 2 == 1;
            std::vector<std::string> argv{bin + "/hxclusterup"};
            if (nocheck)
                argv.insert(argv.end(), {"-w", "none"});
            double t0 = now_mono();
            auto res = c.run(0, argv, 300s);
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
            (nocheck ? up_nocheck : up).push_back(t1 - t0);
            if (all && formed > first)
                own.push_back(formed - first);
            down.push_back(t3 - t2);
            printf("run %d: hxclusterup%s %.3f s (daemons' own formation %.3f s), hxclusterdown %.3f s%s\n", r,
                   nocheck ? " -w none" : "", t1 - t0,
                   formed - first, t3 - t2, halted && res.status == 0 ? "" : " (halt incomplete)");
            fflush(stdout);
            if (!halted || res.status != 0)
                break;
            // The next start needs the search to see every daemon stopped,
            // and each node's service daemon gone: it holds its pid file a
            // second after its cluster daemon has ended, and a cluster
            // daemon started before then finds it there and gives up.
            hmtest::wait_until(60s, [&] {
                for (int n = 0; n < 3; n++) {
                    pid_t p = pid_t(atoi(hmtest::slurp(c.hmrun(n) + "/hxprocd.pid").c_str()));
                    if (d.on_node(p, n) && !hmtest::HxcoredNodes::gone(p))
                        return false;
                }
                return true;
            });
            hmtest::wait_until(60s, [&] {
                auto again = c.run(0, {bin + "/hxclusterdown"}, 60s);
                return again.output.find("The cluster currently does not appear to be active.") != std::string::npos;
            });
        }
        hmbench::print_stats("hxclusterup", up, 22);
        hmbench::print_stats("hxclusterup -w none", up_nocheck, 22);
        hmbench::print_stats("daemons' own formation", own, 22);
        hmbench::print_stats("hxclusterdown", down, 22);
    }
}
BENCHMARK(BM_ClusterUpDown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The seconds of the control script's last run of action, from the lines
// "<action> <ns>" it appends to times; -1 when there is none.
double script_seconds(const std::string &times, const std::string &action)
{
    std::string text = hmtest::slurp(times);
    size_t at = text.rfind(action + " ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + action.size() + 1) / 1e9;
}

void BM_PkgStartHalt(benchmark::State &state)
{
    const int runs = bench_runs();
    const std::string bin = getenv("HM_TEST_BIN_DIR") ? getenv("HM_TEST_BIN_DIR") : ".";
    for (auto _ : state) {
        TestCluster c(3);
        for (int n = 0; n < 3; n++)
            if (symlink((bin + "/hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()) != 0 ||
                !hmtest::set_empty_sbin(c, n)) {
                state.SkipWithError("cannot prepare the nodes");
                return;
            }
        const std::string script = c.node_dir(0) + "/control.sh", times = c.node_dir(0) + "/script_times";
        if (!hmtest::write_control_script(script, times)) {
            state.SkipWithError("cannot write the control script");
            return;
        }
        HxcoredNodes h(c);
        h.use_hxcfgd();
        h.set_auto_start_timeout_s(120);
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_failover_package(b, c, "p", 1, 0, script); });
        for (int i = 0; i < 3; i++) {
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
            h.prepare(i);
        }
        hmtest::StartedDaemons d(c);
        auto res = c.run(0, {bin + "/hxclusterup"}, 300s);
        bool formed = res.status == 0;
        for (int n = 0; n < 3; n++)
            formed = formed && h.wait_log(n, "Completion of package manager reconfiguration.", 120s);
        if (!formed) {
            state.SkipWithError(("the cluster did not form: " + res.output).c_str());
            return;
        }
        const std::string n1 = c.hostname(1);
        std::vector<double> start, start_script, halt, halt_script, refusal;
        for (int r = 0; r < runs; r++) {
            double tr = now_mono();
            c.run(0, {bin + "/hxpkgstart", "x"}, 300s);
            refusal.push_back(now_mono() - tr);
            double t0 = now_mono();
            res = c.run(0, {bin + "/hxpkgstart", "-n", n1, "p"}, 300s);
            double t1 = now_mono();
            if (res.status != 0) {
                printf("run %d: hxpkgstart %d\n%s\n", r, res.status, res.output.c_str());
                break;
            }
            double s_start = script_seconds(times, "start");
            res = c.run(0, {bin + "/hxpkgstop", "p"}, 300s);
            double t2 = now_mono();
            if (res.status != 0) {
                printf("run %d: hxpkgstop %d\n%s\n", r, res.status, res.output.c_str());
                break;
            }
            double s_stop = script_seconds(times, "stop");
            start.push_back(t1 - t0);
            start_script.push_back(s_start);
            halt.push_back(t2 - t1);
            halt_script.push_back(s_stop);
            printf("run %d: hxpkgstart %.3f s (control script %.3f s), hxpkgstop %.3f s (control script %.3f s), "
                   "unknown package %.3f s\n",
                   r, t1 - t0, s_start, t2 - t1, s_stop, refusal.back());
            fflush(stdout);
        }
        hmbench::print_stats("hxpkgstart", start, 22);
        hmbench::print_stats("its control script", start_script, 22);
        hmbench::print_stats("hxpkgstop", halt, 22);
        hmbench::print_stats("its control script", halt_script, 22);
        hmbench::print_stats("unknown package", refusal, 22);
    }
}
BENCHMARK(BM_PkgStartHalt)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
