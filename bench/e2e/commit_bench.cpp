// Configuration commit latency on three harness nodes with real daemons
// (hxcored on each, the real configuration daemon hxcfgd -d serving its
// file). A program on one node (cdb_client repeat) keeps one connection
// to its hxcored's database proxy and commits a one-object change (an
// update of one object) 1,000 times, after 20 untimed ones. Each commit is timed from
// its begin to the commit's answer, by which every member's database file
// holds the change on disk. Databases of 100, 1,000 and 10,000 objects;
// the program runs on the coordinator's node and on another member.
// Printed per case: p50, p99 and commits per second. Afterwards the three
// files must be byte-identical.
//
// Needs root and HM_TEST_BIN_DIR (the build tree, for hxcored, hxcfgd and
// cdb_client); run by hand, e.g.
//   HM_TEST_BIN_DIR=build build/bench/e2e_commit_bench
// HM_BENCH_COMMITS changes the number of timed commits (1,000);
// HM_BENCH_CLIENT_RR=1 runs the program at the real-time priority the
// daemons have, which takes its own wake-ups on a loaded machine out of
// the figures; HM_BENCH_HXFILED=1 installs hxfiled on every node, which
// then writes each member's database file.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;

const char *const kObject = "/bench/obj00000";

std::string bin(const std::string &name)
{
    const char *b = getenv("HM_TEST_BIN_DIR");
    return std::string(b ? b : ".") + "/tests/" + name;
}

struct figures {
    double p50_ms = 0, p99_ms = 0, per_s = 0;
};

// The figures of a "cdb_client repeat" output with n timed commits.
bool read_figures(const std::string &out, int n, figures *fig)
{
    std::vector<double> us;
    double total = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("us ", 0) == 0)
            us.push_back(atof(line.c_str() + 3));
        else if (line.rfind("total ", 0) == 0)
            total = atof(line.c_str() + 6);
    }
    if (int(us.size()) != n || total <= 0 || out.find("commit 0 0\n") == std::string::npos)
        return false;
    std::sort(us.begin(), us.end());
    fig->p50_ms = us[us.size() / 2] / 1000;
    fig->p99_ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
    fig->per_s = n / (total / 1e6);
    return true;
}

void BM_Commit(benchmark::State &state)
{
    const int objects = int(state.range(0));
    int n = getenv("HM_BENCH_COMMITS") ? atoi(getenv("HM_BENCH_COMMITS")) : 1000;
    if (n < 1 || n > 100000)
        n = 1000;
    for (auto _ : state) {
        hmtest::TestCluster c(3);
        HxcoredNodes h(c);
        h.use_hxcfgd();
        std::map<std::string, std::string> texts = {{"/cluster/security", "A.3.0.0"}};
        for (int i = 0; i < objects; i++) {
            char path[32];
            snprintf(path, sizeof path, "/bench/obj%05d", i);
            texts[path] = "v0000000";
        }
        h.set_texts(texts);
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            // Level 2 shows which node coordinates the first commit.
            c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "2");
            if (getenv("HM_BENCH_HXFILED") && atoi(getenv("HM_BENCH_HXFILED")) == 1 &&
                symlink((std::string(getenv("HM_TEST_BIN_DIR")) + "/hxfiled").c_str(),
                        (c.lbin(i) + "/hxfiled").c_str()) != 0) {
                state.SkipWithError("hxfiled could not be installed");
                return;
            }
        }
        for (int i = 0; i < 3; i++)
            h.start(i);
        for (int i = 0; i < 3; i++)
            if (!h.wait_log(i, "CDB reformation completed.\n", 180s)) {
                state.SkipWithError(("node " + std::to_string(i + 1) + " did not form").c_str());
                return;
            }
        hmtest::CommandResult r = c.run(0, {bin("cdb_client"), "commit", std::string("update:") + kObject + "=w"}, 60s);
        int coordinator = -1;
        for (int i = 0; i < 3; i++)
            if (h.count_log(i, "Received CONF_BEGIN_REQ") > 0)
                coordinator = i;
        if (r.output.find("commit 0 0\n") == std::string::npos || coordinator < 0) {
            state.SkipWithError(("the first commit failed: " + r.output).c_str());
            return;
        }
        // Measured with the default log levels.
        for (int i = 0; i < 3; i++) {
            c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "0");
            c.set_platform_var(i, "HXCORED_CLM_LOG_LEVEL", "0");
            kill(h.pid(i), SIGHUP);
        }
        for (int i = 0; i < 3; i++)
            if (!h.wait_log(i, "CDB log level changed to 0", 30s)) {
                state.SkipWithError("the log level did not change");
                return;
            }
        struct via {
            const char *what;
            int node;
        } vias[] = {{"the coordinator's node", coordinator}, {"another member", (coordinator + 1) % 3}};
        for (const via &v : vias) {
            std::vector<std::string> argv = {bin("cdb_client"), "repeat", std::to_string(n), kObject};
            if (getenv("HM_BENCH_CLIENT_RR") && atoi(getenv("HM_BENCH_CLIENT_RR")) == 1)
                argv.insert(argv.begin(), {"chrt", "-r", "1"});
            hmtest::CommandResult r = c.run(v.node, argv, std::chrono::seconds(60 + n / 2));
            figures fig;
            if (!read_figures(r.output, n, &fig)) {
                std::string tail = r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
                state.SkipWithError(("the commits failed: " + tail).c_str());
                return;
            }
            printf("%5d objects, through %-22s (node %d): p50 %6.3f ms  p99 %6.3f ms  %7.1f commits/s\n", objects,
                   v.what, v.node + 1, fig.p50_ms, fig.p99_ms, fig.per_s);
            fflush(stdout);
            std::string key = v.node == coordinator ? "coord_" : "member_";
            state.counters[key + "p50_ms"] = fig.p50_ms;
            state.counters[key + "p99_ms"] = fig.p99_ms;
            state.counters[key + "per_s"] = fig.per_s;
            if (v.node == coordinator)
                state.SetIterationTime(fig.p50_ms / 1000);
        }
        std::string f0 = hmtest::slurp(c.hmconf(0) + "/hxclconfig");
        for (int i = 1; i < 3; i++)
            if (hmtest::slurp(c.hmconf(i) + "/hxclconfig") != f0) {
                state.SkipWithError("the database files differ");
                return;
            }
    }
}

BENCHMARK(BM_Commit)->Name("Commit")->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace
