// Configuration reformation time on 2-16 harness nodes (real hxcored on
// each, the real configuration daemon hxcfgd -d serving its file). Measured per
// new incarnation, from the first member's "<n> nodes have formed a new
// cluster, sequence #<s>" to the last member's "CDB reformation
// completed.": heartbeat detection and joining come before the incarnation
// and are not counted.
//   form   the nodes start together and form the cluster (one per case);
//   leave  the last node's hxcored is killed, the others re-form;
//   join   it is started again and joins.
// Leave and join need three nodes or more: of two, the survivor has no
// majority and halts (no quorum server here).
//
// With an interrupted transaction (second argument 1), a program on node 1
// has begun a transaction and made a change before the kill and commits
// only after the join: the leave finds the transaction begun on every
// member, the join brings a member that knows nothing of it (the new
// coordinator sends it the begin before the reformation ends). The commit
// must then succeed.
//
// Arguments: nodes, interrupted (0/1). HM_BENCH_RUNS leave/join runs per
// case (3). Prints each run and min / median / max. Needs root and
// HM_TEST_BIN_DIR (the build tree, for hxcored, hxcfgd and
// cdb_client); run by hand, e.g. HM_TEST_BIN_DIR=build
//   build/bench/e2e_cdb_reform_bench --benchmark_filter='CdbReform/8/'
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/wait.h"
#include "common/run_stats.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;

const char *const kDone = "CDB reformation completed.\n";

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

std::string client_bin()
{
    const char *b = getenv("HM_TEST_BIN_DIR");
    return std::string(b ? b : ".") + "/tests/cdb_client";
}

// Seconds from the first member's announcement of incarnation seq to the
// last member's completed reformation, counting only log text past
// marks; -1 when a line is missing.
double reform_time(const HxcoredNodes &h, const std::vector<int> &members, const std::vector<size_t> &marks,
                   int seq)
{
    double first = -1, last = -1;
    for (int i : members) {
        std::string t = h.log(i);
        double f = hmtest::first_time_of(t, formed(int(members.size()), seq), marks[size_t(i)]);
        double d = hmtest::first_time_of(t, kDone, marks[size_t(i)]);
        if (f < 0 || d < 0)
            return -1;
        first = first < 0 ? f : std::min(first, f);
        last = std::max(last, d);
    }
    return last - first;
}

bool all_reformed(const HxcoredNodes &h, const std::vector<int> &members, const std::vector<size_t> &marks, int seq,
                  std::chrono::seconds limit)
{
    return hmtest::wait_until(limit, [&] {
        for (int i : members) {
            std::string t = h.log(i);
            size_t at = t.find(formed(int(members.size()), seq), marks[size_t(i)]);
            if (at == std::string::npos || t.find(kDone, at) == std::string::npos)
                return false;
        }
        return true;
    });
}

std::vector<size_t> marks_of(const HxcoredNodes &h, int n)
{
    std::vector<size_t> m;
    for (int i = 0; i < n; i++)
        m.push_back(h.log(i).size());
    return m;
}

void BM_CdbReform(benchmark::State &state)
{
    const int n = int(state.range(0));
    const bool interrupted = state.range(1) != 0;
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 3;
    if (runs < 1 || runs > 50)
        runs = 3;
    const auto form_limit = std::chrono::seconds(120 + 10 * n);
    const auto change_limit = std::chrono::seconds(60 + 5 * n);
    for (auto _ : state) {
        hmtest::TestCluster c(n);
        HxcoredNodes h(c);
        h.use_hxcfgd();
        std::vector<int> all, rest;
        for (int i = 0; i < n; i++) {
            h.prepare(i);
            // Level 1 holds the completion line and little else.
            c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "1");
            all.push_back(i);
            if (i != n - 1)
                rest.push_back(i);
        }
        std::vector<size_t> marks(size_t(n), 0);
        for (int i = 0; i < n; i++)
            h.start(i);
        // The first incarnation of all n (a slow starter may join a
        // smaller first one).
        int seq = 0;
        if (!hmtest::wait_until(form_limit, [&] {
                std::string t = h.log(0);
                size_t at = t.rfind(hmtest::formed_any(n));
                if (at == std::string::npos)
                    return false;
                seq = atoi(t.c_str() + at + hmtest::formed_any(n).size());
                return true;
            }) ||
            !all_reformed(h, all, marks, seq, form_limit)) {
            // The end of each log says where it stopped.
            for (int i = 0; i < n; i++) {
                std::string t = h.log(i);
                fprintf(stderr, "node %d:\n%s\n", i + 1, t.substr(t.size() > 3000 ? t.size() - 3000 : 0).c_str());
            }
            state.SkipWithError("the nodes did not form");
            return;
        }
        const double form = reform_time(h, all, marks, seq);
        printf("%d nodes: form (sequence %d) %7.3f s\n", n, seq, form);
        fflush(stdout);
        state.counters["form_s"] = form;
        if (n < 3) {
            state.SetIterationTime(form);
            continue;
        }
        const int victim = n - 1;
        const std::string go = c.node_dir(0) + "/go";
        std::vector<double> leave, join;
        for (int r = 0; r < runs; r++) {
            pid_t client = -1;
            const std::string name = "hold" + std::to_string(r);
            if (interrupted) {
                unlink(go.c_str());
                client = c.spawn(0, {client_bin(), "hold", go, "create:/bench" + std::to_string(r) + "=1"}, name);
                if (!hmtest::wait_until(60s, [&] { return c.output_of(0, name).find("begun") != std::string::npos; })) {
                    state.SkipWithError(("the program did not begin: " + c.output_of(0, name)).c_str());
                    return;
                }
            }
            marks = marks_of(h, n);
            pid_t pid = h.pid(victim);
            kill(pid, SIGKILL);
            if (!all_reformed(h, rest, marks, seq + 1, change_limit)) {
                state.SkipWithError("the survivors did not re-form");
                return;
            }
            leave.push_back(reform_time(h, rest, marks, seq + 1));
            if (!hmtest::wait_until(change_limit, [&] { return HxcoredNodes::gone(pid); })) {
                state.SkipWithError("the killed daemon did not end");
                return;
            }
            std::ofstream(c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
            marks = marks_of(h, n);
            h.start(victim);
            if (!all_reformed(h, all, marks, seq + 2, form_limit)) {
                state.SkipWithError("the node did not rejoin");
                return;
            }
            join.push_back(reform_time(h, all, marks, seq + 2));
            seq += 2;
            const char *commit = "";
            if (interrupted) {
                std::ofstream(go).close();
                if (!hmtest::wait_until(change_limit, [&] { return HxcoredNodes::gone(client); })) {
                    state.SkipWithError("the program did not commit");
                    return;
                }
                bool ok = c.output_of(0, name).find("commit 0 0\n") != std::string::npos;
                if (!ok) {
                    state.SkipWithError(("the commit failed: " + c.output_of(0, name)).c_str());
                    return;
                }
                commit = ", commit 0";
            }
            printf("run %d: %d nodes%s: leave %7.3f s, join %7.3f s%s\n", r + 1, n,
                   interrupted ? " with a begun transaction" : "", leave.back(), join.back(), commit);
            fflush(stdout);
        }
        printf("%d nodes, %s, %d runs:\n", n, interrupted ? "interrupted transaction" : "no transaction", runs);
        hmbench::print_stats("leave", leave, 6);
        hmbench::print_stats("join", join, 6);
        state.SetIterationTime(hmbench::median(join));
        state.counters["leave_median_s"] = hmbench::median(leave);
        state.counters["join_median_s"] = hmbench::median(join);
    }
}

BENCHMARK(BM_CdbReform)
    ->Name("CdbReform")
    ->Args({2, 0})
    ->ArgsProduct({{3, 4, 8, 12, 16}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
