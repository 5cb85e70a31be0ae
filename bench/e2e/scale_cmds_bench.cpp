// The configuration and start/stop commands on a large cluster, by hand:
// the scale cluster (tests/e2e/support/scale_cluster.h) of N members and
// its packages, and the time of each command an administrator runs on it
// in turn: hxverify -C -P..., hxdeploy -C -P... -f, hxclusterup (and until
// every package answers), hxclusterdown -f. No fault is injected: this is
// the quick look at the commands alone (the scale benchmark does the rest).
//
//   HM_BENCH_PACKAGES   the number of packages (default 300)
//   HM_BENCH_TRACE_DIR  when set, hxverify and hxclusterdown run under
//                       strace -f -ttt -T, their traces written there, for
//                       a look at where the time goes
//   --benchmark_filter=ScaleCmds/16   one size only
//
// 32 and 64 members hold several GiB: run them only as the machine's
// rules allow.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/scale_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hmtest::ScaleCluster;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

void BM_ScaleCmds(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int packages = getenv("HM_BENCH_PACKAGES") ? std::clamp(atoi(getenv("HM_BENCH_PACKAGES")), 1, 300) : 300;
    const char *trace_dir = getenv("HM_BENCH_TRACE_DIR");
    for (auto _ : state) {
        printf("N=%d packages=%d: load %s\n", n, packages, first_line(hmtest::slurp("/proc/loadavg")).c_str());
        fflush(stdout);
        ScaleCluster s(n, packages, 3);
        s.start_quorum_server();
        s.write_files();
        // One command on the first member, traced when asked; its time, or
        // a negative figure (and the benchmark skipped) when it failed.
        auto step = [&](std::vector<std::string> argv, const char *name) {
            if (trace_dir != nullptr && (argv[0] == "hxverify" || argv[0] == "hxclusterdown")) {
                std::string out = std::string(trace_dir) + "/" + argv[0] + "." + std::to_string(n) + ".trace";
                std::vector<std::string> words = {"strace", "-f", "-ttt", "-T", "-o", out, hmtest::bin(argv[0])};
                words.insert(words.end(), argv.begin() + 1, argv.end());
                const auto t = Clock::now();
                hmtest::CommandResult r = s.k.c.run(0, words, 900s);
                const double took = since(t);
                if (r.status != 0) {
                    state.SkipWithError((std::string(name) + " failed: " + r.output).c_str());
                    return -1.0;
                }
                return took;
            }
            const auto t = Clock::now();
            hmtest::CommandResult r = s.k.cmd(0, argv, "", 900s);
            const double took = since(t);
            if (r.status != 0) {
                const std::string tail = r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
                state.SkipWithError((std::string(name) + " failed: " + tail).c_str());
                return -1.0;
            }
            return took;
        };
        const double t_verify = step(s.verify_argv(), "hxverify");
        if (t_verify < 0)
            return;
        const double t_deploy = step(s.deploy_argv(), "hxdeploy");
        if (t_deploy < 0)
            return;
        const auto t_start = Clock::now();
        hmtest::CommandResult up = s.k.cmd(0, {"hxclusterup"}, "", 900s);
        const double t_up = since(t_start);
        if (up.status != 0) {
            state.SkipWithError(("hxclusterup failed: " + up.output).c_str());
            return;
        }
        const bool partition_warning = up.output.find("partition") != std::string::npos;
        // Datagrams the members' kernels dropped for a full receive queue
        // (each member's namespace counts its own), the network check's
        // probes among them.
        long long dropped = 0;
        for (int i = 0; i < n; i++) {
            const std::string snmp = s.k.c.run(i, {"cat", "/proc/net/snmp"}, 10s).output;
            // The second "Udp:" line holds the values; RcvbufErrors is its fifth.
            size_t at = snmp.find("Udp:");
            at = at == std::string::npos ? at : snmp.find("Udp:", at + 1);
            if (at == std::string::npos)
                continue;
            std::istringstream w(snmp.substr(at + 4, snmp.find('\n', at) - at - 4));
            long long v = 0;
            for (int f = 0; f < 5 && w >> v; f++)
                ;
            dropped += v;
        }
        printf("  UDP receive-queue drops on the members after hxclusterup: %lld\n", dropped);
        if (!s.wait_answered(s.all(), {}, 600s)) {
            state.SkipWithError("not every package answered");
            return;
        }
        const double t_all = since(t_start);
        const double t_down = step({"hxclusterdown", "-f"}, "hxclusterdown -f");
        if (t_down < 0)
            return;
        if (const char *logs = getenv("HM_BENCH_LOG_DIR"))
            for (int i = 0; i < n; i++)
                hmtest::run_command({"cp", s.k.hxcored_log_path(i),
                                     std::string(logs) + "/hxcored." + std::to_string(n) + "." + std::to_string(i)});
        printf("  hxverify %.2f s  hxdeploy %.2f s  hxclusterup %.2f s (%s)  every package answers %.2f s  "
               "hxclusterdown -f %.2f s (%.3f s a package)\n",
               t_verify, t_deploy, t_up, partition_warning ? "PARTITION WARNING" : "no partition warning", t_all,
               t_down, t_down / packages);
        if (partition_warning)
            printf("%s\n", up.output.c_str());
        fflush(stdout);
        state.SetIterationTime(t_verify + t_deploy + t_down);
    }
}

BENCHMARK(BM_ScaleCmds)->Name("ScaleCmds")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

} // namespace
