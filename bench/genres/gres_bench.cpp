// What a generic-resource set and a relay request cost on a one-node
// harness with the real hxcored, hxcfgd, hxgresd and hxrelayd, run by hand:
//  - BM_SdbSetFloor: one cl_sdb_set_status round trip to hxcored, measured
//    directly from a client on the node: the floor of a set, since hxgresd
//    makes one such round trip for every changed value;
//  - BM_GresSetValue/P: hm_hxgresset_value from P processes at once, each
//    on its own extended resource with a new value every call (so that
//    every call publishes); median latency and sets per second over all;
//    the target is a median within 2x of the floor for one process;
//  - BM_RelayReplies/C: C clients at once asking hxrelayd for a modular
//    package's environment over one connection each; replies per second
//    over all; the target is 40 clients within 2x of one client.
// Every process is forked into the node and started together; each call is
// timed on its own.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cl_uds/cl_uds_client.h"
#include "common/run_stats.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "genres/hxgres_client.h"
#include "genres/hxgresd.h"
#include "genres/support/gres_text.h"
#include "hxrelay/hxrelayd.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;

constexpr int kResources = 100;

std::string bin(const std::string &rel) { return std::string(getenv("HM_TEST_BIN_DIR")) + "/" + rel; }

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct World {
    hmtest::TestCluster c{1};
    hmtest::HxcoredNodes h{c};
    bool up = false;

    std::string log(const char *daemon) { return hmtest::slurp(c.logdir(0) + "/" + daemon + ".log"); }
    World()
    {
        h.use_hxcfgd();
        h.set_packages({{"mod", 1, {0}, {}, BCONFIG_PKG_MODULAR, "--- v1\nservice_name: db\n"}});
        hmtest::text_pairs rs;
        for (int i = 0; i < kResources; i++)
            rs.push_back({"R" + std::to_string(i), "extended"});
        const std::string text = hmtest::gres_config_text(rs);
        h.set_db_editor([text](cdbfx::Builder &b) { b.text("/generic_resources", text); });
        h.prepare(0);
        c.set_platform_var(0, "HXGRESD_LOG_LEVEL", "1"); // "Ready"
        c.set_platform_var(0, "HXGRESD_LOG_FILE", c.logdir(0) + "/hxgresd.log");
        c.set_platform_var(0, "HXRELAYD_LOG_FILE", c.logdir(0) + "/hxrelayd.log");
        h.start(0);
        if (!hmtest::wait_until(120s, [&] { return hmtest::count_log_lines(log("hxgresd"), "Ready") == 1; })) {
            fprintf(stderr, "hxgresd did not start:\n%s\n", h.log(0).c_str());
            return;
        }
        c.spawn(0, {bin("hxrelayd"), "-F"}, "hxrelayd");
        // Up once its proxy has the view: the package is answered.
        std::string answer;
        up = hmtest::wait_until(120s, [&] { return hmtest::count_log_lines(log("hxrelayd"), "Ready") == 1; }) &&
             hmtest::wait_until(120s, [&] {
                 answer = c.run(0, {bin("tests/relay_env"), "mod"}, 60s).output;
                 return answer == "UPCC db -\n";
             });
        if (!up)
            fprintf(stderr, "hxrelayd did not answer (%s):\n%s\n", answer.c_str(), log("hxrelayd").c_str());
    }
};

World *world()
{
    static World *w = []() -> World * {
        try {
            static World *made = new World;
            atexit([] { delete made; });
            return made;
        } catch (const std::exception &e) {
            fprintf(stderr, "harness node: %s\n", e.what());
            return nullptr;
        }
    }();
    return w;
}

struct Run {
    std::vector<double> latencies; // seconds, every call of every process
    double wall = 0;               // release to the last process's end
    bool ok = false;
    std::string error; // the first failed call's errno
};

// Forks n processes into the node; each runs setup (its result: 0 ready),
// waits for the common release, then calls call(process, k) count times,
// timing each (a non-zero result fails the run).
Run run_processes(World &w, int n, int count, const std::function<int(int)> &setup,
                  const std::function<int(int, int)> &call)
{
    Run r;
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return r;
    const std::string dir = w.c.node_dir(0);
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            char byte = w.c.enter(0) == 0 && setup(i) == 0 ? 'r' : 'f';
            if (write(ready[1], &byte, 1) != 1 || byte != 'r')
                _exit(2);
            char x;
            if (read(go[0], &x, 1) != 0) // the release is the pipe's end
                _exit(3);
            std::vector<double> lat;
            lat.reserve(size_t(count));
            for (int k = 0; k < count; k++) {
                double t0 = now();
                if (call(i, k) != 0) {
                    int err = errno;
                    std::ofstream(dir + "/err." + std::to_string(i)) << err << "\n";
                    _exit(4);
                }
                lat.push_back(now() - t0);
            }
            std::ofstream out(dir + "/lat." + std::to_string(i), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(lat.data()), std::streamsize(lat.size() * sizeof(double)));
            out.close(); // _exit flushes nothing
            _exit(out.good() ? 0 : 5);
        }
        if (pid > 0)
            kids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    bool all_ready = int(kids.size()) == n;
    for (int i = 0; i < n && all_ready; i++) {
        char byte = 0;
        all_ready = read(ready[0], &byte, 1) == 1 && byte == 'r';
    }
    close(ready[0]);
    double t0 = now();
    close(go[1]);
    bool all_ok = all_ready;
    if (!all_ready)
        r.error = "not every process got ready";
    for (pid_t k : kids) {
        int status = 0;
        if (!all_ready)
            kill(k, SIGKILL);
        bool good = waitpid(k, &status, 0) == k && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!good && r.error.empty())
            r.error = "a process ended with status " + std::to_string(status);
        all_ok &= good;
    }
    r.wall = now() - t0;
    for (int i = 0; i < n; i++) {
        std::string e = hmtest::slurp(dir + "/err." + std::to_string(i));
        if (!e.empty()) {
            r.error = "process " + std::to_string(i) + ": errno " + e;
            break;
        }
    }
    for (int i = 0; i < n && all_ok; i++) {
        std::string raw = hmtest::slurp(dir + "/lat." + std::to_string(i));
        const double *d = reinterpret_cast<const double *>(raw.data());
        r.latencies.insert(r.latencies.end(), d, d + raw.size() / sizeof(double));
    }
    r.ok = all_ok && r.latencies.size() == size_t(n) * size_t(count);
    if (!r.ok && r.error.empty())
        r.error = std::to_string(r.latencies.size()) + " of " + std::to_string(n * count) + " calls timed";
    return r;
}

double floor_median = 0, one_relay_rate = 0;

void report(benchmark::State &state, const Run &r)
{
    state.SetIterationTime(r.wall);
    state.counters["median_us"] = hmbench::median(r.latencies) * 1e6;
    state.counters["per_s"] = double(r.latencies.size()) / r.wall;
}

void BM_SdbSetFloor(benchmark::State &state)
{
    World *w = world();
    if (w == nullptr || !w->up) {
        state.SkipWithError("the harness node did not come up");
        return;
    }
    static cl_com_handle *self = nullptr;
    for (auto _ : state) {
        Run r = run_processes(
            *w, 1, 2000,
            [](int) {
                cl_com_handle *me = nullptr;
                if (hmtest::node_client_start("gres_bench", 1, &me) == nullptr || me == nullptr)
                    return 1;
                self = me;
                uint32_t size = 0;
                void *v = hxgresd_status_value(0, 1, &size);
                int rc = cl_sdb_create_and_set_status(self, HXGRESD_STATUS_TYPE, "floor", size, v, 0, nullptr, 1);
                hm_free(v);
                return rc;
            },
            [](int, int k) {
                uint32_t size = 0;
                void *v = hxgresd_status_value(0, uint32_t(k + 2), &size);
                int rc = cl_sdb_set_status(self, HXGRESD_STATUS_TYPE, "floor", size, v, 0, nullptr, 1);
                hm_free(v);
                return rc;
            });
        if (!r.ok) {
            state.SkipWithError("a client failed");
            return;
        }
        report(state, r);
        floor_median = hmbench::median(r.latencies);
    }
}

void BM_GresSetValue(benchmark::State &state)
{
    World *w = world();
    if (w == nullptr || !w->up) {
        state.SkipWithError("the harness node did not come up");
        return;
    }
    const int procs = int(state.range(0));
    const int count = procs == 1 ? 2000 : 100;
    static int round = 0;
    round++;
    for (auto _ : state) {
        Run r = run_processes(
            *w, procs, count, [](int) { return cl_msg_init(1, nullptr); },
            [](int i, int k) {
                // A value never set before in this run: every call publishes.
                std::string name = "R" + std::to_string(i % kResources);
                return hm_hxgresset_value(name.c_str(), round * 100000 + k + 1) == 0 ? 0 : 1;
            });
        if (!r.ok) {
            state.SkipWithError(("a set failed: " + r.error).c_str());
            return;
        }
        report(state, r);
        if (procs == 1 && floor_median > 0)
            state.counters["x_floor"] = hmbench::median(r.latencies) / floor_median;
    }
}

void BM_RelayReplies(benchmark::State &state)
{
    World *w = world();
    if (w == nullptr || !w->up) {
        state.SkipWithError("the harness node did not come up");
        return;
    }
    const int clients = int(state.range(0));
    const int count = clients == 1 ? 4000 : 200;
    static int fd = -1;
    static std::string body;
    if (body.empty()) {
        yo *m = yo_map_create();
        yo_set_string(m, "op", HXRELAYD_OP_GET_PKG_ENV);
        yo_set_string(m, "package_name", "mod");
        size_t n = 0;
        char *t = yo_serialize(m, &n);
        body.assign(t, n);
        hm_free(t);
        yo_delete(&m);
    }
    for (auto _ : state) {
        Run r = run_processes(
            *w, clients, count,
            [](int) {
                cl_msg_init(1, nullptr);
                return cl_rba_uds_client_connect(&fd, HXRELAYD_NAME);
            },
            [](int, int) {
                void *data = nullptr;
                uint32_t len = 0;
                timeval tv{20, 0};
                if (cl_msg_tcp_send(fd, body.data(), body.size(), nullptr) != 0 ||
                    cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) != 0)
                    return 1;
                // Answered from the view, not refused.
                int rc = len > 2 && static_cast<const char *>(data)[0] == '0' ? 0 : 1;
                cl_msg_free(&data);
                return rc;
            });
        if (!r.ok) {
            state.SkipWithError("a client failed (or the proxy has no view yet)");
            return;
        }
        report(state, r);
        double rate = double(r.latencies.size()) / r.wall;
        if (clients == 1)
            one_relay_rate = rate;
        else if (one_relay_rate > 0)
            state.counters["x_one_client"] = one_relay_rate / rate;
    }
}

BENCHMARK(BM_SdbSetFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GresSetValue)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayReplies)->Arg(1)->Arg(40)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
