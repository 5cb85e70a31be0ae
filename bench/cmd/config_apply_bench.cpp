// The configuration commands on a running cluster of 2, 4 and 8 harness
// nodes (the real hxcfgd on every node, the real hxcored that hxclusterup
// starts), created by hxdeploy -C from the cluster file a user writes. A
// cluster of two needs a quorum server: the test server
// (tests/quorum/qs_test_server) runs on one more harness host.
//
// - hxdeploy -P of one package, already configured and changed each run
//   (its run_script_timeout), with -f: the command's time split by its
//   own phase marks (platform variable COMMAND_PHASE_LOG, cmd_phase.h)
//   into start-up (the process and its frame, up to the first mark),
//   gathering (the cluster found and opened, the stored configuration
//   loaded with its status, the nodes' current state), verification (the
//   package file read and validated on its nodes, the checks against the
//   stored configuration, the state of the changed package fetched again)
//   and transaction (the apply, through the running cluster daemons). The
//   clusters of every size run at once and take turns, one deployment
//   each per round, so that the sizes compare under the same load of the
//   machine; each round's time is also set against the same round's on 2
//   nodes. Target: 8 nodes within 2x of 2.
// - hxverify -V package with 1 and with 50 packages, each on every node,
//   and the package control script a stand-in that exits 0 at once
//   (tests/e2e/support/standin.h): the time per package (the package
//   checks' phase over the count, and the whole command's growth from 1 to
//   50 over 49) against the floor the bench measures itself, one run of
//   that script on every package node through the remote execution the
//   command uses (cf_mcs_node_exec, which the validation calls, from a
//   process on the same node), 5 times (after one untimed) right before
//   each hxverify run.
//   The stand-in's record shows the script ran once per package and node.
//   Target: per package within 1.5x of the floor.
//
// The figures are min / median / max over the runs: HM_BENCH_RUNS, else
// 11 deployments and 5 verifications per size. The cluster's member
// timeout is the 14 s the cluster verification accepts on one heartbeat
// subnet. Every wait is bounded.
//
// Needs root; run by hand from the build tree (the programs are found
// there, or in $HM_TEST_BIN_DIR), e.g.
//   ninja -C build cmd_config_apply_bench hxcfgd hxcored hxprocd hxclusterup hxdeploy hxverify qs_test_server
//   build/bench/cmd_config_apply_bench
// --benchmark_filter=Deploy or =Verify runs one half; HM_BENCH_NODES=2,8
// chooses the node counts.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_stats.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "e2e/support/cmd_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/standin.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

const std::string kCluster = "applybench";
constexpr long kMemberTimeoutUs = 14000000;
constexpr int kManyPackages = 50;

// HM_BENCH_RUNS, or dflt.
int runs(int dflt)
{
    const char *v = getenv("HM_BENCH_RUNS");
    const int n = v != nullptr ? atoi(v) : dflt;
    return n >= 1 && n <= 100 ? n : dflt;
}
constexpr int kDeployRuns = 11, kVerifyRuns = 5;

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::string tail(const std::string &text)
{
    return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
}

// The marks of one command run: phase -> seconds since the epoch.
std::map<std::string, double> read_marks(const std::string &path)
{
    std::map<std::string, double> marks;
    std::istringstream in(hmtest::slurp(path));
    std::string command, pid, phase;
    double at = 0;
    while (in >> command >> pid >> phase >> at)
        marks[phase] = at;
    return marks;
}

// Cluster nodes with the cluster created by hxdeploy -C and started, and
// node 0's commands logging their phases. A cluster of two needs a
// quorum server: the test server runs on one more host, outside the
// cluster.
struct Cluster {
    int members;
    CmdNodes k;
    std::string dir, marks;
    std::string failure;  // "" when it is ready

    explicit Cluster(int nodes)
        : members(nodes), k(nodes == 2 ? 3 : nodes, nodes), dir(k.c.node_dir(0)), marks(dir + "/phases")
    {
        std::string extra;
        if (nodes == 2) {
            const int qs = 2;
            k.c.spawn(qs, {hmtest::bin("tests/qs_test_server"), "--addr", k.c.addr4(qs), "--on-eof", "serve"},
                      "qs_server");
            if (!hmtest::wait_until(10s, [&] { return has(k.c.output_of(qs, "qs_server"), "READY"); })) {
                failure = "the quorum server did not start: " + k.c.output_of(qs, "qs_server");
                return;
            }
            extra = "QS_HOST " + k.c.addr4(qs) + "\n";
        }
        const std::string file =
            CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, this->nodes(), extra, kMemberTimeoutUs));
        CommandResult r = k.cmd(0, {"hxdeploy", "-C", file, "-f"});
        if (r.status != 0 || !has(r.output, "Completed the cluster creation\n")) {
            failure = "hxdeploy -C: " + tail(r.output);
            return;
        }
        failure = k.start_cluster(nodes, 180s);
        k.c.set_platform_var(0, "COMMAND_PHASE_LOG", marks);
    }

    std::vector<int> nodes() const
    {
        std::vector<int> all;
        for (int n = 0; n < members; n++)
            all.push_back(n);
        return all;
    }

    // hxdeploy -P -f of the package files, run on node 0; "" or the failure.
    std::string deploy(const std::vector<std::string> &files)
    {
        std::vector<std::string> argv = {"hxdeploy"};
        for (const std::string &f : files)
            argv.insert(argv.end(), {"-P", f});
        argv.push_back("-f");
        CommandResult r = k.cmd(0, argv, "", 900s);
        if (r.status != 0 || !has(r.output, "Completed the cluster update\n"))
            return "hxdeploy -P: " + tail(r.output);
        return "";
    }

    // Runs argv on node 0 with a fresh mark file: its marks, with "launch"
    // (the bench's clock before the start) and "done" (after its end).
    std::map<std::string, double> timed(const std::vector<std::string> &argv, CommandResult *r)
    {
        unlink(marks.c_str());
        const double launch = hmbench::now_wall();
        *r = k.cmd(0, argv, "", 900s);
        const double done = hmbench::now_wall();
        std::map<std::string, double> m = read_marks(marks);
        m["launch"] = launch;
        m["done"] = done;
        return m;
    }
};

// The time between two marks, or a negative value when one is missing.
double span(const std::map<std::string, double> &m, const char *from, const char *to)
{
    auto a = m.find(from), b = m.find(to);
    return a != m.end() && b != m.end() ? b->second - a->second : -1;
}

// The node counts of this run: HM_BENCH_NODES, or 2, 4 and 8.
bool wanted(int nodes)
{
    const char *v = getenv("HM_BENCH_NODES");
    if (v == nullptr || *v == '\0')
        return true;
    std::istringstream in(v);
    std::string item;
    while (std::getline(in, item, ','))
        if (atoi(item.c_str()) == nodes)
            return true;
    return false;
}

// The figures of one node count's deployments.
struct deploy_figures {
    std::vector<double> startup, gather, load, state_of_nodes, verify, read, transaction, total;
};

// One timed hxdeploy -P of the package file, changed first (run i); ""
// or the failure.
std::string deploy_once(Cluster &w, const std::string &file, int i, deploy_figures *fig)
{
    CmdNodes::put(file, w.k.package_file("p", w.nodes(), "run_script_timeout " + std::to_string(600 + i % 2) + "\n"));
    CommandResult r;
    std::map<std::string, double> m = w.timed({"hxdeploy", "-P", file, "-f"}, &r);
    if (r.status != 0 || !has(r.output, "Completed the cluster update\n") || span(m, "verified", "applied") < 0)
        return "hxdeploy -P: " + tail(r.output);
    fig->startup.push_back(span(m, "launch", "start"));
    fig->gather.push_back(span(m, "start", "gathered"));
    fig->load.push_back(span(m, "start", "loaded"));
    fig->state_of_nodes.push_back(span(m, "loaded", "gathered"));
    fig->read.push_back(span(m, "gathered", "read"));
    fig->verify.push_back(span(m, "gathered", "verified"));
    fig->transaction.push_back(span(m, "verified", "applied"));
    fig->total.push_back(span(m, "launch", "done"));
    return "";
}

// Every chosen node count has its cluster at once, and each round runs
// one deployment on each of them in turn: the sizes share the machine's
// load of the moment, which on a shared machine moves more between
// minutes than the sizes differ.
void BM_Deploy(benchmark::State &state)
{
    std::vector<int> sizes;
    for (int n : {2, 4, 8})
        if (wanted(n))
            sizes.push_back(n);
    for (auto _ : state) {
        std::vector<std::unique_ptr<Cluster>> clusters;
        std::vector<std::string> files;
        for (int n : sizes) {
            clusters.push_back(std::make_unique<Cluster>(n));
            Cluster &w = *clusters.back();
            if (!w.failure.empty()) {
                state.SkipWithError((std::to_string(n) + " nodes: " + w.failure).c_str());
                return;
            }
            // The package created once; the timed runs change it.
            files.push_back(CmdNodes::put(w.dir + "/p.conf", w.k.package_file("p", w.nodes())));
            const std::string failed = w.deploy({files.back()});
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        std::vector<deploy_figures> fig(sizes.size());
        for (int i = 0; i < runs(kDeployRuns); i++)
            for (size_t k = 0; k < sizes.size(); k++) {
                const std::string failed = deploy_once(*clusters[k], files[k], i, &fig[k]);
                if (!failed.empty()) {
                    state.SkipWithError(failed.c_str());
                    return;
                }
            }
        for (size_t k = 0; k < sizes.size(); k++) {
            Cluster &w = *clusters[k];
            if (!w.k.same_db(w.nodes())) {
                state.SkipWithError("the nodes' databases differ after the applies");
                return;
            }
            const deploy_figures &f = fig[k];
            printf("hxdeploy -P of one package, %d nodes, %zu runs:\n", sizes[k], f.total.size());
            hmbench::print_stats("start-up", f.startup, 14);
            hmbench::print_stats("gathering", f.gather, 14);
            hmbench::print_stats(" (stored)", f.load, 14);
            hmbench::print_stats(" (nodes)", f.state_of_nodes, 14);
            hmbench::print_stats("verification", f.verify, 14);
            hmbench::print_stats(" (file read)", f.read, 14);
            hmbench::print_stats("transaction", f.transaction, 14);
            hmbench::print_stats("whole run", f.total, 14);
            const std::string n = std::to_string(sizes[k]);
            state.counters["n" + n + "_s"] = hmbench::median(f.total);
        }
        // Each round's run against the same round's run on 2 nodes.
        if (!sizes.empty() && sizes[0] == 2)
            for (size_t k = 1; k < sizes.size(); k++) {
                std::vector<double> ratio;
                for (size_t i = 0; i < fig[k].total.size(); i++)
                    ratio.push_back(fig[k].total[i] / fig[0].total[i]);
                printf("%d nodes against 2, run by run: median %.2fx (%.2fx to %.2fx); of the medians %.2fx "
                       "(target: 8 nodes within 2x)\n",
                       sizes[k], hmbench::median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                       *std::max_element(ratio.begin(), ratio.end()),
                       hmbench::median(fig[k].total) / hmbench::median(fig[0].total));
                state.counters["ratio_" + std::to_string(sizes[k])] = hmbench::median(ratio);
            }
        fflush(stdout);
        state.SetIterationTime(hmbench::median(fig.back().total));
    }
}

// One run of the control script on every node of package name, through
// the remote execution the validation uses, times times (after one more
// that is not timed), in a process on node 0: one line per timed run
// ("s <seconds>"), or what went wrong.
std::string floor_runs(Cluster &w, const char *name, int times)
{
    return hmtest::run_command_client(w.k.c, 0, "config_apply_bench", 0, [&] {
        cl *c = hmtest::load_stored_cluster(kCluster.c_str());
        if (c == nullptr)
            return std::string("no stored configuration");
        std::string text;
        pkg *p = cf_lookup_package_by_name(c, name);
        if (p == nullptr) {
            cf_destroy_cluster(&c);
            return std::string("no package ") + name;
        }
        std::vector<std::string> node_names;
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
            if (n != nullptr)
                node_names.emplace_back(n->node.node_name);
        }
        std::vector<const char *> names;
        for (const std::string &n : node_names)
            names.push_back(n.c_str());
        std::string sh = "/bin/sh", script = p->pkg.run_script, validate = "validate", env = "/dev/null";
        std::string cmd = "HM_COMMAND=hxverify", priv = "HM_PRIV_CLUSTER_VERIFICATION=y";
        char *argv[] = {sh.data(), script.data(), validate.data(), env.data(), nullptr};
        char *envp[] = {cmd.data(), priv.data(), nullptr};
        // One run more, first and not timed: the process's first remote
        // run sets up what the command has set up long before it validates.
        for (int i = -1; i < times; i++) {
            cmd_output *out = nullptr;
            int count = 0;
            const double t0 = hmbench::now_wall();
            const int rc = cf_mcs_node_exec(c, names.data(), int(names.size()), argv, envp, 120, &out, &count, nullptr);
            const double t = hmbench::now_wall() - t0;
            bool ok = rc == 0 && count == int(names.size());
            for (int j = 0; ok && j < count; j++)
                ok = out[j].status == 0;
            cf_free_cmd_output(&out, count);
            if (!ok) {
                text += "run " + std::to_string(i) + " failed\n";
                break;
            }
            if (i >= 0)
                text += "s " + std::to_string(t) + "\n";
        }
        cf_destroy_cluster(&c);
        return text;
    });
}

// The seconds of floor_runs' lines; false when a run failed.
bool floor_times(const std::string &text, int times, std::vector<double> *out)
{
    std::istringstream in(text);
    std::string word;
    double s = 0;
    while (in >> word >> s)
        if (word == "s")
            out->push_back(s);
    return int(out->size()) == times;
}

// Runs of the floor measured right before each hxverify run, so that both
// see the same load of the machine.
constexpr int kFloorBatch = 5;

struct verify_figures {
    std::vector<double> total, per_package, floor, ratio; // ratio: per package / that run's floor
    std::vector<double> load, gather, verify;             // the phases beside the package checks
};

// The control script's stand-in at each node's path (a package names the
// path of the node it was applied from; on a real cluster every node has
// its own file there).
std::vector<std::string> scripts(Cluster &w)
{
    std::vector<std::string> out;
    for (int n = 0; n < w.members; n++)
        out.push_back(w.k.c.hmconf(n) + "/scripts/mscripts/master_control_script.sh");
    return out;
}

size_t script_calls(Cluster &w)
{
    size_t calls = 0;
    for (const std::string &s : scripts(w))
        calls += hmtest::count_of(hmtest::standin_calls(s), "call\n");
    return calls;
}

void forget_calls(Cluster &w)
{
    for (const std::string &s : scripts(w))
        hmtest::standin_forget(s);
}

// hxverify -V package, runs times, each after a batch of the floor;
// false after the skip message.
bool verify_runs(benchmark::State &state, Cluster &w, int packages, verify_figures *fig)
{
    forget_calls(w);
    for (int i = 0; i < runs(kVerifyRuns); i++) {
        std::vector<double> floor;
        const std::string text = floor_runs(w, "p1", kFloorBatch);
        if (!floor_times(text, kFloorBatch, &floor)) {
            state.SkipWithError(("the floor: " + text).c_str());
            return false;
        }
        fig->floor.insert(fig->floor.end(), floor.begin(), floor.end());
        CommandResult r;
        std::map<std::string, double> m = w.timed({"hxverify", "-V", "package"}, &r);
        const double checks = span(m, "gathered", "packages_checked");
        if (!has(r.output, "Package verifications completed with") || checks < 0 || span(m, "start", "end") < 0) {
            state.SkipWithError(("hxverify -V package: " + tail(r.output)).c_str());
            return false;
        }
        if (i == 0)
            printf("  (%d packages: %s)\n", packages,
                   has(r.output, "completed with no errors found") ? "no errors found" : "errors found");
        fig->total.push_back(span(m, "launch", "done"));
        fig->per_package.push_back(checks / packages);
        fig->ratio.push_back(checks / packages / hmbench::median(floor));
        fig->load.push_back(span(m, "start", "loaded"));
        fig->gather.push_back(span(m, "loaded", "gathered"));
        fig->verify.push_back(span(m, "packages_checked", "end"));
    }
    // The stand-in ran once per package and node in every run, and once per
    // node in every run of the floor.
    const size_t expected = size_t(runs(kVerifyRuns)) * size_t(packages + kFloorBatch + 1) * size_t(w.members);
    const size_t calls = script_calls(w);
    if (calls != expected) {
        state.SkipWithError(
            ("the control script ran " + std::to_string(calls) + " times, not " + std::to_string(expected)).c_str());
        return false;
    }
    return true;
}

void BM_Verify(benchmark::State &state)
{
    const int nodes = int(state.range(0));
    if (!wanted(nodes)) {
        state.SkipWithError("node count not chosen (HM_BENCH_NODES)");
        return;
    }
    for (auto _ : state) {
        Cluster w(nodes);
        if (!w.failure.empty()) {
            state.SkipWithError(w.failure.c_str());
            return;
        }
        for (const std::string &s : scripts(w))
            hmtest::install_standin(s);
        std::vector<std::string> files;
        for (int i = 1; i <= kManyPackages; i++)
            files.push_back(CmdNodes::put(w.dir + "/p" + std::to_string(i) + ".conf",
                                          w.k.package_file("p" + std::to_string(i), w.nodes())));
        std::string failed = w.deploy({files[0]});
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        printf("hxverify -V package, %d nodes, %d runs each:\n", nodes, runs(kVerifyRuns));
        verify_figures one, many;
        if (!verify_runs(state, w, 1, &one))
            return;
        failed = w.deploy(std::vector<std::string>(files.begin() + 1, files.end()));
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        if (!verify_runs(state, w, kManyPackages, &many))
            return;
        std::vector<double> floor = one.floor;
        floor.insert(floor.end(), many.floor.begin(), many.floor.end());
        const double floor_s = hmbench::median(floor);
        std::vector<double> growth;
        for (size_t i = 0; i < many.total.size() && i < one.total.size(); i++)
            growth.push_back((many.total[i] - one.total[i]) / (kManyPackages - 1));
        hmbench::print_stats("floor: script once per node", floor, 38);
        hmbench::print_stats("1 package: whole run", one.total, 38);
        hmbench::print_stats("1 package: package checks", one.per_package, 38);
        hmbench::print_stats("50 packages: whole run", many.total, 38);
        hmbench::print_stats("50 packages: checks per package", many.per_package, 38);
        hmbench::print_stats("growth per package (50 vs 1)", growth, 38);
        hmbench::print_stats("50 packages: (stored)", many.load, 38);
        hmbench::print_stats("50 packages: (nodes)", many.gather, 38);
        hmbench::print_stats("50 packages: (verification, summary)", many.verify, 38);
        printf("  per package against the floor of its run: checks %.2fx (runs %.2fx to %.2fx); growth against the "
               "median floor %.2fx (target: within 1.5x)\n",
               hmbench::median(many.ratio), *std::min_element(many.ratio.begin(), many.ratio.end()),
               *std::max_element(many.ratio.begin(), many.ratio.end()), hmbench::median(growth) / floor_s);
        fflush(stdout);
        state.counters["floor_s"] = floor_s;
        state.counters["per_pkg_s"] = hmbench::median(many.per_package);
        state.counters["ratio"] = hmbench::median(many.ratio);
        state.SetIterationTime(hmbench::median(many.per_package));
    }
}

} // namespace

BENCHMARK(BM_Deploy)->Name("Deploy")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Name("Verify")->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
