// Configuration commit latency on three harness nodes with real daemons
// (hxcored on each, the real configuration daemon hxcfgd -d serving its
// file). A program on one node keeps one connection to its hxcored's
// database proxy and commits a one-object change (an update of one
// object) 1,000 times, after 20 untimed ones. Each commit is timed from
// its begin to the commit's answer, by which every member's database file
// holds the change on disk. Databases of 100, 1,000 and 10,000 objects;
// the program runs on the coordinator's node and on another member.
// Printed per case: p50, p99 and commits per second. Afterwards the three
// files must be byte-identical.
//
// Needs root and HM_TEST_BIN_DIR (the build tree, for hxcored, hxcfgd and
// cdb_client); run by hand, e.g.
//   HM_TEST_BIN_DIR=build build/bench/e2e_commit_bench
// HM_BENCH_COMMITS changes the number of timed commits (1,000).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_online.h"
#include "utils/cl_com_search.h"
#include "utils/cl_msg.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;

const char *const kObject = "/bench/obj00000";
constexpr int kWarmUp = 20;

std::string bin(const std::string &name)
{
    const char *b = getenv("HM_TEST_BIN_DIR");
    return std::string(b ? b : ".") + "/tests/" + name;
}

// In a child that has entered the node: one connection, `n` timed commits
// of an update of kObject after the warm-up; one line per commit (its
// microseconds) and a last line "total <microseconds>" to `out`. 0, or the
// step that failed.
int commit_loop(const std::string &out, int n)
{
    if (cl_config_init(nullptr) != 0 && errno != EBUSY)
        return 10;
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("commit_bench", nullptr) != 0)
        return 11;
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
    cl_com_handle *cluster = cl_com_open_cluster(nullptr, nullptr, nullptr);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    cl_com_handle *node = cluster ? cl_com_open_node(cluster, host, nullptr, nullptr) : nullptr;
    cl_config_handle *h = nullptr;
    if (!node || cl_config_connect(node, &h, 1, nullptr, nullptr) != 0 || h->mode != CL_CONFIG_MODE_ONLINE)
        return 12;
    cl_config_object_set *set = cl_config_lookup(h, kObject, 0, nullptr);
    cl_config_object *co = set ? cl_config_first_object(set) : nullptr;
    if (!co)
        return 13;
    FILE *f = fopen(out.c_str(), "w");
    if (!f)
        return 14;
    int rc = 0;
    auto start = std::chrono::steady_clock::now();
    for (int k = -kWarmUp; k < n && rc == 0; k++) {
        if (k == 0)
            start = std::chrono::steady_clock::now();
        auto t0 = std::chrono::steady_clock::now();
        char value[16];
        snprintf(value, sizeof value, "v%07d", k + kWarmUp);
        if (cl_config_begin_transaction(h, nullptr) != 0)
            rc = 15;
        else if (cl_config_set_value(co, value, int(strlen(value) + 1)) != 0 || cl_config_update(h, co, nullptr) != 0)
            rc = 16;
        else if (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != 0)
            rc = 17;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        if (rc == 0 && k >= 0)
            fprintf(f, "%lld\n", (long long)us.count());
    }
    auto total = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    fprintf(f, "total %lld\n", (long long)total.count());
    fclose(f);
    cl_config_destroy_object_set(set);
    cl_config_disconnect(&h, nullptr);
    return rc;
}

struct figures {
    double p50_ms = 0, p99_ms = 0, per_s = 0;
};

bool read_figures(const std::string &path, int n, figures *fig)
{
    std::ifstream in(path);
    std::vector<double> us;
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("total ", 0) == 0)
            total = atof(line.c_str() + 6);
        else if (!line.empty())
            us.push_back(atof(line.c_str()));
    }
    if (int(us.size()) != n || total <= 0)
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
        } vias[] = {{"coordinator's node", coordinator}, {"another member", (coordinator + 1) % 3}};
        for (const via &v : vias) {
            const std::string out = c.node_dir(v.node) + "/commit_bench.out";
            int rc = c.run_in_node(v.node, [&] { return commit_loop(out, n); }, std::chrono::seconds(30 + n / 2));
            figures fig;
            if (rc != 0 || !read_figures(out, n, &fig)) {
                state.SkipWithError(("the commit loop failed with " + std::to_string(rc)).c_str());
                return;
            }
            printf("%5d objects, through the %-18s (node %d): p50 %6.3f ms  p99 %6.3f ms  %7.1f commits/s\n", objects,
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
