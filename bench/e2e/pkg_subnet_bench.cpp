// Failover time of a package whose subnet goes down, across three harness
// nodes on two networks (real hxcfgd, hxcored, hxprocd and hxlinkd on
// each; member timeout 2 s; heartbeats on the first network). The second
// network's subnet has IP monitoring on, polled every second, and package
// P (failover, nodes 1-3, auto run) names it; its run script starts its
// service svc (a shell that records its own start time, then becomes
// `sleep 1000`) through hxsvcstart, its halt script stops it. Each run
// unplugs the node that runs P from the second network and measures the
// time until svc runs on another node, by svc's own start time; the node
// is then plugged in again and the run waits until it reports itself able
// to run P again (not timed). P stays where it went, so the next run
// unplugs the next owner.
//
// The split:
//   detection  the unplug -> the owner's "Subnet ... in package P is down."
//              (the network monitor's misses and its status entry)
//   failover   -> svc's start on the other node (halt script on the old
//              owner, the coordinator's placement, run script and
//              hxsvcstart on the new one)
//   scripts    the halt and run scripts' own durations within the failover
//              (their own clocks), so failover - scripts is what the
//              package managers add
//
// HM_BENCH_RUNS runs (10). Needs root; run by hand:
//   build/bench/e2e_pkg_subnet_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_stats.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_subnet_net.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// One line of the trace: kind, host, a number (pid or duration), a time.
struct Entry {
    std::string kind, host;
    long long number = 0;
    long long ns = 0;
};

std::vector<Entry> entries(const std::string &trace)
{
    std::vector<Entry> out;
    std::istringstream in(hmtest::slurp(trace));
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        Entry e;
        if (w >> e.kind >> e.host >> e.number >> e.ns)
            out.push_back(e);
    }
    return out;
}

void BM_PkgSubnet(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const auto limit = 120s;
    for (auto _ : state) {
        hmtest::TestCluster c(3, 2);
        hmtest::HxcoredNodes h(c);
        std::string dir = c.node_dir(0) + "/pkgP", trace = dir + "/trace";
        mkdir(dir.c_str(), 0755);
        std::string bin = getenv("HM_TEST_BIN_DIR") ? getenv("HM_TEST_BIN_DIR") : ".";
        auto script = [&](const std::string &name, const std::string &body) {
            std::ofstream(dir + "/" + name) << "#!/bin/bash\n" << body;
            chmod((dir + "/" + name).c_str(), 0755);
        };
        // "svc <host> <pid> <start ns>", "<run|halt> <host> <duration ns> <end ns>".
        script("svc", "echo \"svc $(uname -n) $$ $(date +%s%N)\" >> " + trace + "\nexec sleep 1000\n");
        script("run", "t0=$(date +%s%N)\n" + bin + "/hxsvcstart svc " + dir + "/svc\nrc=$?\nt1=$(date +%s%N)\n"
                      "echo \"run $(uname -n) $((t1 - t0)) $t1\" >> " + trace + "\nexit $rc\n");
        script("halt", "t0=$(date +%s%N)\n" + bin + "/hxsvcstop svc\nrc=$?\nt1=$(date +%s%N)\n"
                       "echo \"halt $(uname -n) $((t1 - t0)) $t1\" >> " + trace + "\nexit $rc\n");
        const std::string subnet = c.subnet4(1);
        h.use_hxcfgd();
        h.set_hw_path("lan/eth0");
        h.set_network_polling_us(1000000);
        h.set_packages({{"P", 1, {0, 1, 2}, {{"svc", 11, 0}}, 1, "", dir + "/run", dir + "/halt"}});
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_package_subnet(b, c, 3, 1, "P"); });
        for (int i = 0; i < 3; i++) {
            if (symlink((bin + "/hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()) != 0) {
                state.SkipWithError("hxlinkd could not be installed");
                return;
            }
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "3");
        }
        h.start_all(3);
        auto svc_node = [&](const Entry &e) {
            for (int i = 0; i < 3; i++)
                if (e.host == c.hostname(i))
                    return i;
            return -1;
        };
        auto latest = [&](const std::string &kind) {
            Entry last;
            for (const Entry &e : entries(trace))
                if (e.kind == kind)
                    last = e;
            return last;
        };
        if (!hmtest::wait_until(limit, [&] { return svc_node(latest("svc")) == 0; })) {
            state.SkipWithError("P did not start on node 1");
            return;
        }
        const std::string down = "Subnet " + subnet + " in package P is down.";
        const std::string eligible = "pm_subnet_check: notify ownership";
        std::vector<double> total, detection, failover, scripts;
        for (int r = 0; r < runs; r++) {
            Entry before = latest("svc");
            int victim = svc_node(before);
            size_t mark = h.log(victim).size(), traced = entries(trace).size();
            size_t ownership = h.count_log(victim, eligible);
            double t0 = hmbench::now_wall();
            c.cut(victim, 1);
            Entry after;
            if (!hmtest::wait_until(
                    limit, [&] { return (after = latest("svc")).number != before.number && svc_node(after) != victim; },
                    1ms)) {
                state.SkipWithError("svc did not start on another node");
                return;
            }
            // The new owner's run script records itself once hxsvcstart has
            // returned, just after svc's start.
            auto run_seen = [&] {
                std::vector<Entry> all = entries(trace);
                for (size_t n = traced; n < all.size(); n++)
                    if (all[n].kind == "run" && all[n].host == after.host)
                        return true;
                return false;
            };
            if (!hmtest::wait_until(10s, run_seen)) {
                state.SkipWithError("the run script did not end");
                return;
            }
            double t_svc = double(after.ns) / 1e9;
            double t_down = hmtest::first_time_of(h.log(victim), down, mark);
            // The scripts of this run: the victim's halt, the new owner's run.
            double own = 0;
            std::vector<Entry> all = entries(trace);
            for (size_t n = traced; n < all.size(); n++)
                if ((all[n].kind == "halt" && all[n].host == c.hostname(victim)) ||
                    (all[n].kind == "run" && all[n].host == after.host))
                    own += double(all[n].number) / 1e9;
            if (t_down < 0) {
                state.SkipWithError("the owner did not log its subnet down");
                return;
            }
            total.push_back(t_svc - t0);
            detection.push_back(t_down - t0);
            failover.push_back(t_svc - t_down);
            scripts.push_back(own);
            printf("run %2d: node %d unplugged, svc on node %d after %6.3f s (detection %6.3f, failover %6.3f, of "
                   "which scripts %6.3f)\n",
                   r + 1, victim + 1, svc_node(after) + 1, total.back(), detection.back(), failover.back(), own);
            fflush(stdout);
            // Plugged in again; the node reports itself able to run P.
            c.heal(victim, 1);
            if (!h.wait_log(victim, eligible, limit, ownership + 1)) {
                state.SkipWithError("the node did not become eligible again");
                return;
            }
        }
        printf("network polling 1 s, P's subnet unplugged on its node, %d runs:\n", runs);
        hmbench::print_stats("total", total);
        hmbench::print_stats("detection", detection);
        hmbench::print_stats("failover", failover);
        hmbench::print_stats("scripts", scripts);
        std::vector<double> added;
        for (size_t n = 0; n < failover.size(); n++)
            added.push_back(failover[n] - scripts[n]);
        hmbench::print_stats("added", added);
        std::sort(total.begin(), total.end());
        state.SetIterationTime(total[total.size() / 2]);
        state.counters["min_s"] = total.front();
        state.counters["max_s"] = total.back();
    }
}

BENCHMARK(BM_PkgSubnet)->Name("PkgSubnet")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
