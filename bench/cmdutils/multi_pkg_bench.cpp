// Start and halt of a multi-node package on 64 nodes through the client
// library against the scripted command server, which takes 50 ms to
// answer each request (as a command server waiting on the nodes' scripts
// would): the parallel forms (one request naming the 64 nodes, op 34 or
// 35, one reply answering for each) against the serial forms older
// clusters get (64 requests, op 4 or 5, each waited for). One request
// alone (a start on one named node) is the yardstick: the parallel forms
// should stay within twice its time; the serial ones cost 64 of it.
//
// Counter "requests": requests sent per operation; "x_one": the time
// against one request's (measured first). Run by hand, e.g.
//   build/bench/cmdutils_multi_pkg_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_multi_pkg.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/support/parallel_reply.h"
#include "config/model/cf_list_walk.h"
#include "config/support/cf_fixture.h"
#include "lcomm/cl_local.h"
#include "utils/msg/hm_net.h"

namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 64;
constexpr auto kReplyDelay = 50ms;
constexpr uint32_t kPkgId = 5;
const char *const kPkg = "mn";

// The record (64 nodes up, the first the local host) with mn on every
// node, and the scripted server answering each request after 50 ms.
struct World {
    hmtest::CmdsrvPeer peer{false};
    cl *c = nullptr;
    pkg *p = nullptr;
    std::string parallel_ok;
    std::atomic<int> requests{0};

    World()
    {
        cln_set_sleep_for_test([](unsigned) {});
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        c = fx::new_cluster(7, "c1");
        std::vector<hmtest::ParallelNodeAnswer> answers;
        for (uint32_t id = 1; id <= kNodes; id++) {
            char name[256] = "";
            if (id == 1)
                hm_gethostname(name, sizeof name);
            else
                snprintf(name, sizeof name, "n%u", id);
            cf_node *n = fx::add_node(c, id, name);
            n->flags = CF_NODE_CLUSTER_RUNNING | CF_NODE_UP;
            n->config_message_version = 33;
            snprintf(n->hm_version, sizeof n->hm_version, "A.12.20.00");
            answers.push_back({id, 0, -88});
        }
        p = fx::add_pkg(c, kPkgId, kPkg, 0x80);
        for (uint32_t id = 1; id <= kNodes; id++)
            fx::add_pkg_node(p, id, id, CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING);
        parallel_ok = hmtest::parallel_reply(-66, kPkg, -77, answers);
        peer.server().serve_with(LCOMM_SERVICE_CMDSRV, [this](const std::string &req) {
            requests++;
            std::this_thread::sleep_for(kReplyDelay);
            uint32_t op = req.size() >= 4 ? hmtest::be32_at(req, 0) : 0;
            if (op == PKG_PARALLEL_START_REQ || op == PKG_PARALLEL_HALT_REQ)
                return parallel_ok;
            return hmtest::cs_wire(hmtest::CsWire{});
        });
    }
    ~World()
    {
        fx::free_cluster(c);
        cln_set_sleep_for_test(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    void set_all(bool up)
    {
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
            pn->flags = (up ? CF_PACKAGE_NODE_UP : CF_PACKAGE_NODE_DOWN) | CF_PACKAGE_NODE_SWITCHING;
        p->flags = (up ? CF_PACKAGE_UP : CF_PACKAGE_DOWN) | CF_PACKAGE_SWITCHING;
    }
    bool all(bool up)
    {
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
            if (bool(pn->flags & CF_PACKAGE_NODE_UP) != up)
                return false;
        return true;
    }
};

double one_request_s = 0;

enum Kind { START_PARALLEL, START_SERIAL, HALT_PARALLEL, HALT_SERIAL };

void BM_OneRequest(benchmark::State &state)
{
    World w;
    const char *named[] = {"n2"};
    double total = 0;
    for (auto _ : state) {
        w.set_all(false);
        auto t0 = std::chrono::steady_clock::now();
        int rc = run_multi_pkg(w.peer.handle(), w.c, w.p, named, 1, "bench", nullptr);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            state.SkipWithError("the start on one node failed");
            return;
        }
    }
    one_request_s = total / double(state.iterations());
    state.counters["requests"] = benchmark::Counter(double(w.requests), benchmark::Counter::kAvgIterations);
}

void multi_node(benchmark::State &state, Kind kind)
{
    World w;
    const bool start = kind == START_PARALLEL || kind == START_SERIAL;
    double total = 0;
    for (auto _ : state) {
        w.set_all(!start);
        auto t0 = std::chrono::steady_clock::now();
        int rc = 0;
        switch (kind) {
        case START_PARALLEL: rc = run_multi_pkg_parallel(w.peer.handle(), w.c, w.p, nullptr, 0, "bench", nullptr); break;
        case START_SERIAL: rc = run_multi_pkg(w.peer.handle(), w.c, w.p, nullptr, 0, "bench", nullptr); break;
        case HALT_PARALLEL:
            rc = halt_multi_pkg_parallel(w.peer.handle(), w.c, w.p, nullptr, 0, nullptr, "bench", nullptr);
            break;
        case HALT_SERIAL: rc = halt_multi_pkg(w.peer.handle(), w.c, w.p, nullptr, 0, nullptr, "bench", nullptr); break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0 || !w.all(start)) {
            state.SkipWithError("the package did not reach every node");
            return;
        }
    }
    state.counters["requests"] = benchmark::Counter(double(w.requests), benchmark::Counter::kAvgIterations);
    if (one_request_s > 0)
        state.counters["x_one"] = total / double(state.iterations()) / one_request_s;
}

void BM_StartParallel(benchmark::State &state) { multi_node(state, START_PARALLEL); }
void BM_StartSerial(benchmark::State &state) { multi_node(state, START_SERIAL); }
void BM_HaltParallel(benchmark::State &state) { multi_node(state, HALT_PARALLEL); }
void BM_HaltSerial(benchmark::State &state) { multi_node(state, HALT_SERIAL); }

BENCHMARK(BM_OneRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HaltParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_HaltSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
