// Wall time of the default node search (local cluster, sibling waves) and
// of a cluster handle's refresh, on 1, 4 and 8 harness nodes running the
// real configuration daemon (hxcfgd -d, at its default log level), with no
// silent node and with one (the last node then runs the daemon's stand-in,
// told never to answer: a fault no working daemon shows).
//
// A silent node costs what the search and the refresh are told to wait for
// it (a named pass's 30 s and the fall-back broadcast's 3 s; the refresh's
// 5 s), so those rows measure the time-outs plus the work around them.
// Each iteration runs in a fresh process entered into node 0 (the fork is
// not timed). Needs root, like the multi-node tests.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"

namespace {

std::string tool_dir()
{
    if (const char *d = getenv("HM_TEST_BIN_DIR"))
        return std::string(d) + "/tests";
    char exe[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? (size_t)n : 0);
    return path.substr(0, path.rfind('/')) + "/../tests";
}

// N nodes, each running the configuration daemon with every node as a
// member; the last one silent when asked.
struct Nodes {
    hmtest::TestCluster cluster;
    bool ok = true;

    Nodes(int n, bool silent) : cluster(n)
    {
        std::vector<int> all;
        for (int i = 0; i < n; i++)
            all.push_back(i);
        for (int i = 0; i < n; i++) {
            if (!(silent && n > 1 && i == n - 1)) {
                try {
                    hmtest::start_member_cfgd(cluster, i, all, "cfgd", 0);
                } catch (const std::exception &) {
                    ok = false;
                }
                continue;
            }
            std::vector<std::string> argv{tool_dir() + "/cfgd_test_server", "--cluster", "c1", "--cluster-id",
                                          "7", "--status", "1", "--node-id", std::to_string(i + 1), "--silent"};
            for (int m = 0; m < n; m++) {
                argv.push_back("--member");
                argv.push_back(cluster.hostname(m) + ":" + std::to_string(m + 1) + ":1");
            }
            cluster.spawn(i, argv, "cfgd");
            ok = ok && hmtest::wait_until(std::chrono::seconds(10), [&] {
                     return hmtest::ready_port_in(hmtest::slurp(cluster.logdir(i) + "/cfgd.out")) >= 0;
                 });
        }
    }
};

// Runs body in a process on node 0 after the layer starts (and, with
// prepare, after it); the seconds body took come back through a pipe.
double timed_in_node(Nodes &nodes, bool prepare_cluster, void (*body)(cl_com_handle *))
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    int rc = nodes.cluster.run_in_node(
        0,
        [&] {
            close(fds[0]);
            cl_msg_init(1, nullptr);
            if (cl_com_am_generic_client("cl_com_search_bench", nullptr) != 0)
                return 1;
            cl_com_handle *clh = nullptr;
            if (prepare_cluster) {
                clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
                if (clh == nullptr)
                    return 2;
            }
            auto t0 = std::chrono::steady_clock::now();
            body(clh);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return write(fds[1], &s, sizeof s) == sizeof s ? 0 : 3;
        },
        std::chrono::seconds(120));
    close(fds[1]);
    double s = -1;
    if (rc != 0 || read(fds[0], &s, sizeof s) != sizeof s)
        s = -1;
    close(fds[0]);
    return s;
}

void search_body(cl_com_handle *)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
}

void refresh_body(cl_com_handle *clh)
{
    cl_com_refresh(clh, nullptr);
}

void run(benchmark::State &state, bool refresh)
{
    int n = (int)state.range(0);
    bool silent = state.range(1) != 0;
    Nodes nodes(n, silent);
    if (!nodes.ok) {
        state.SkipWithError("test daemons did not start");
        return;
    }
    for (auto _ : state) {
        double s = timed_in_node(nodes, refresh, refresh ? refresh_body : search_body);
        if (s < 0) {
            state.SkipWithError("the timed run failed");
            return;
        }
        state.SetIterationTime(s);
    }
    state.counters["nodes"] = n;
    state.counters["silent"] = silent ? 1 : 0;
}

void BM_Search(benchmark::State &state)
{
    run(state, false);
}

void BM_Refresh(benchmark::State &state)
{
    run(state, true);
}

// Silent rows wait out time-outs: one iteration each.
BENCHMARK(BM_Search)->Args({1, 0})->Args({4, 0})->Args({8, 0})->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Args({4, 1})->Args({8, 1})->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh)->Args({1, 0})->Args({4, 0})->Args({8, 0})->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh)->Args({4, 1})->Args({8, 1})->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
