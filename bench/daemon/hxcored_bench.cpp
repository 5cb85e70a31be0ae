// hxcored on a harness node: wall time from the program's start until its
// start chain has completed with the main loop turning, and the memory it
// then holds (counters VmLck_kB and VmRSS_kB, from /proc). Argument 1: the
// node as installed, the agents hxgresd, hxdrilld and hxreservd started in
// the chain; 0: the three left out, what their start costs. Needs root,
// like the multi-node tests; run with HM_TEST_BIN_DIR set to the build
// folder.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

long status_kb(pid_t pid, const std::string &key)
{
    std::string s = hmtest::slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find(key + ":");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + key.size() + 1);
}

void BM_HxcoredStartToLoop(benchmark::State &state)
{
    const char *bin = getenv("HM_TEST_BIN_DIR");
    if (bin == nullptr) {
        state.SkipWithError("HM_TEST_BIN_DIR is not set");
        return;
    }
    hmtest::TestCluster c(1);
    std::string log = c.logdir(0) + "/hxcored.log";
    c.set_platform_var(0, "HXCORED_LOG_FILE", log);
    c.set_platform_var(0, "HXCORED_LOG_INIT_CHAIN", "true");
    if (state.range(0) == 0)
        c.set_platform_var(0, "HXCORED_TEST_AGENTS_OFF", "hxgresd,hxdrilld,hxreservd");
    {
        cdbfx::Builder b(c.hmconf(0) + "/hxclconfig");
        b.cluster(11, "bench");
        b.node(c.hostname(0), 1);
        // The subnet too: the agents' configuration library wants it.
        b.subnet("10.78.0.0", "255.255.255.0");
        b.lan(c.hostname(0), "eth0", 1, 1);
        b.ip(c.hostname(0), 1, "10.78.0.1", "255.255.255.0", BCONFIG_HB_NET);
        b.text("/cluster_config", "--- v1\ncluster_name: bench\nmember_timeout: 14\nquorum_method: majority\n"
                                  "autostart_timeout: 600\nmembers:\n  - name: " +
                                      c.hostname(0) + "\n    id: 1\n");
        if (b.commit() != 0) {
            state.SkipWithError("database not written");
            return;
        }
    }
    // The daemon reads its database through the node's configuration
    // daemon (hxcfgd -d, at its default log level).
    try {
        hmtest::start_node_cfgd(c, 0, "cfgd", 0);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    long lck = 0, rss = 0;
    for (auto _ : state) {
        std::ofstream(log, std::ios::trunc);
        // Each start as on a node fresh from its boot (the stop below is not graceful).
        std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc);
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = c.spawn(0, {std::string(bin) + "/hxcored", "-j"}, "hxcored");
        bool up = hmtest::wait_until(60s, [&] {
            return hmtest::slurp(log).find("Completed link hang detector in chain start") != std::string::npos;
        }, 1ms);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        pid_t daemon = atoi(hmtest::slurp(c.hmrun(0) + "/hxcored.pid").c_str());
        if (daemon > 0) {
            lck = status_kb(daemon, "VmLck");
            rss = status_kb(daemon, "VmRSS");
        }
        c.stop(pid);
        // The next start finds no agent of this one (they end with their
        // channel).
        hmtest::wait_until(20s, [&] {
            for (const char *agent : {"hxgresd", "hxdrilld", "hxreservd"}) {
                pid_t a = atoi(hmtest::slurp(c.hmrun(0) + "/" + agent + ".pid").c_str());
                if (a > 1 && kill(a, 0) == 0)
                    return false;
            }
            return true;
        });
        if (!up) {
            fprintf(stderr, "%s\n", hmtest::slurp(log).c_str());
            state.SkipWithError("hxcored did not start");
            return;
        }
    }
    state.counters["VmLck_kB"] = (double)lck;
    state.counters["VmRSS_kB"] = (double)rss;
}
BENCHMARK(BM_HxcoredStartToLoop)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
