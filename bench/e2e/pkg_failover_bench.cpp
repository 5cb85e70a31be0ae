// Failover time of a package across three harness nodes (real hxcfgd,
// hxcored and hxprocd on each; member timeout 3 s): package P (failover,
// nodes 1-3, auto run) has a run script that starts its service svc (a
// shell that becomes `sleep 1000`) through hxsvcstart. Each run kills the
// hxcored of the node that runs P with SIGKILL and measures the time until
// svc runs on the adoptive node, by svc's own start time (/proc). The
// victim is then brought back (its reset, an empty start record, a
// restart, the rejoin), which is not timed; P stays where it is, so the
// next run kills the next owner.
//
// The split, from the adoptive node's log time stamps:
//   reform     the kill -> "<n> nodes have formed a new cluster" (the
//              detection, the safety time and the re-formation)
//   placement  -> "Request from node <coordinator> to start package P on
//              node <adoptive>" (the package manager's reformation and
//              placement)
//   start      -> svc's start (the run script and hxsvcstart)
//
// HM_BENCH_RUNS runs (10). Needs root; run by hand:
//   build/bench/e2e_pkg_failover_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"
#include "common/run_stats.h"

namespace {

using namespace std::chrono_literals;

// The wall-clock start time of a process (its /proc start time in clock
// ticks since boot); -1 when it is gone.
double start_wall(pid_t pid)
{
    std::string stat = hmtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; i++) {
    }
    return hmtest::ticks_to_wall(strtoull(field.c_str(), nullptr, 10));
}

struct Svc {
    int node = -1;
    pid_t pid = 0;
};

// The latest svc line of the trace ("svc <host> <pid>").
Svc latest_svc(hmtest::TestCluster &c, const std::string &trace)
{
    Svc out;
    std::istringstream in(hmtest::slurp(trace));
    for (std::string kind, host, pid; in >> kind >> host >> pid;)
        for (int i = 0; i < 3; i++)
            if (kind == "svc" && host == c.hostname(i))
                out = {i, pid_t(atoi(pid.c_str()))};
    return out;
}

void BM_PkgFailover(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const auto limit = 120s;
    for (auto _ : state) {
        hmtest::TestCluster c(3);
        hmtest::HxcoredNodes h(c, {{"member_timeout", "3"}});
        std::string dir = c.node_dir(0) + "/pkgP", trace = dir + "/trace";
        mkdir(dir.c_str(), 0755);
        std::string bin = getenv("HM_TEST_BIN_DIR") ? getenv("HM_TEST_BIN_DIR") : ".";
        auto script = [&](const std::string &name, const std::string &body) {
            std::ofstream(dir + "/" + name) << "#!/bin/bash\n" << body;
            chmod((dir + "/" + name).c_str(), 0755);
        };
        script("svc", "echo \"svc $(uname -n) $$\" >> " + trace + "\nexec sleep 1000\n");
        script("run", "exec " + bin + "/hxsvcstart svc " + dir + "/svc\n");
        script("halt", "exec " + bin + "/hxsvcstop svc\n");
        h.set_packages({{"P", 1, {0, 1, 2}, {{"svc", 11, 0}}, 1, "", dir + "/run", dir + "/halt"}});
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        if (!hmtest::wait_until(limit, [&] { return latest_svc(c, trace).node == 0; })) {
            state.SkipWithError("P did not start on node 1");
            return;
        }
        std::vector<double> total, reform, placement, start;
        for (int r = 0; r < runs; r++) {
            Svc before = latest_svc(c, trace);
            int victim = before.node;
            size_t mark[3];
            for (int i = 0; i < 3; i++)
                mark[i] = h.log(i).size();
            pid_t pid = h.pid(victim);
            double t0 = hmbench::now_wall();
            kill(pid, SIGKILL);
            Svc after;
            if (!hmtest::wait_until(
                    limit, [&] { return (after = latest_svc(c, trace)).pid != before.pid && after.node != victim; },
                    1ms)) {
                state.SkipWithError("svc did not start on another node");
                return;
            }
            double t_svc = -1;
            hmtest::wait_until(5s, [&] { return (t_svc = start_wall(after.pid)) > 0; });
            std::string log = h.log(after.node);
            double t_formed = hmtest::first_time_of(log, " nodes have formed a new cluster", mark[after.node]);
            double t_placed = hmtest::first_time_of(
                log, "to start package P on node " + c.hostname(after.node), mark[after.node]);
            total.push_back(t_svc - t0);
            reform.push_back(t_formed - t0);
            placement.push_back(t_placed - t_formed);
            start.push_back(t_svc - t_placed);
            printf("run %2d: node %d killed, svc on node %d after %6.3f s (reform %6.3f, placement %6.3f, start "
                   "%6.3f)\n",
                   r + 1, victim + 1, after.node + 1, total.back(), reform.back(), placement.back(), start.back());
            fflush(stdout);
            // The victim back, after its reset, as a rebooted node.
            deadman_soft_state st{};
            if (!hmtest::wait_until(limit, [&] {
                    return hmtest::HxcoredNodes::gone(pid) && h.safety(victim, &st) &&
                           !(st.armed && st.owner_pid != 0 && hmtest::HxcoredNodes::gone(pid_t(st.owner_pid)));
                })) {
                state.SkipWithError("the victim was not reset");
                return;
            }
            std::ofstream(c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
            size_t done = h.count_log(victim, "Completion of package manager reconfiguration.");
            h.start(victim);
            if (!h.wait_log(victim, "Completion of package manager reconfiguration.", limit, done + 1)) {
                state.SkipWithError("the victim did not rejoin");
                return;
            }
        }
        printf("member timeout 3 s, kill -9 of the owner's hxcored, %d runs:\n", runs);
        hmbench::print_stats("total", total);
        hmbench::print_stats("reform", reform);
        hmbench::print_stats("placement", placement);
        hmbench::print_stats("start", start);
        std::sort(total.begin(), total.end());
        state.SetIterationTime(total[total.size() / 2]);
        state.counters["min_s"] = total.front();
        state.counters["max_s"] = total.back();
    }
}

BENCHMARK(BM_PkgFailover)->Name("PkgFailover")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
