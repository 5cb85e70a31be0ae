// The rehearsal report, hxdrillshow -a, on 8 harness nodes that run the
// real hxcfgd and hxcored, which starts hxdrilld on each; every node's
// $HMCONF/hxknowncmds names the built hxdrillshow as "HXDRILLSHOW". One
// rehearsal targets all 8 nodes with 20 primary packages each: the record
// is stored in "/rehearsal" through the commands' record operation on node
// 0's database, each node's hxdrilld queues its 20 rehearsal packages and
// runs the storage script's stand-in for each (exit 1, one ERROR line in
// the error file), so every package settles with its storage failed and
// one error file on its target.
//
// Each run times, from node 0:
// - "floor": what the report cannot do without, one "HXDRILLSHOW" round
//   trip through the target's configuration daemon per target (" -n", its
//   hxdrilld record) and one per error file (" -r PATH"), asked one after
//   the other from one process, the requests built as the command builds
//   them;
// - "report": hxdrillshow -a run on node 0 (its start, the database, the
//   cluster record and the report included), its output checked: the
//   rehearsal failed, 160 packages, each with its storage error.
// Target: the report within 1.5 times the floor.
//
// HM_BENCH_RUNS runs (5). Prints each run and min / median / max. Needs
// root; run by hand: build/bench/drill_drillshow_bench
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/run_stats.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_rexec.h"
#include "drill/drill.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

constexpr int kTargets = 8;
constexpr int kPerTarget = 20;
constexpr const char *kId = "r1";

std::string bin(const std::string &rel) { return std::string(getenv("HM_TEST_BIN_DIR")) + "/" + rel; }

std::string primary(int target, int j) { return "app" + std::to_string(target) + "_" + std::to_string(j); }
uint32_t primary_id(int target, int j) { return uint32_t(1 + target * kPerTarget + j); }

// One "HXDRILLSHOW" round trip to node with the argument text, as the
// command sends it: 0 with the output, or -1.
int show_on(const std::string &node, const std::string &args, std::string *out)
{
    auto *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "cluster name");
    auto *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node.c_str());
    std::string sh = "/bin/sh", dash_c = "-c", text = args;
    char *argv[] = {&sh[0], &dash_c[0], &text[0], nullptr};
    cmd_output *o = nullptr;
    int count = 0;
    int rc = cf_rexec_known_cmd(c, nullptr, 0, HXDRILLSHOW_LABEL, argv, nullptr, &o, &count, 0, nullptr);
    cf_destroy_cluster(&c);
    if (rc != 0)
        return -1;
    for (int i = 0; i < count; i++)
        if (o[i].output != nullptr && o[i].output_length > 0)
            out->append(o[i].output, size_t(o[i].output_length));
    cf_free_cmd_output(&o, count);
    return 0;
}

// A node's record as hxdrillshow -n prints it (the text and a newline),
// read: a new map, or null.
yo *record_of(std::string out)
{
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return drill::map_from_value(out.data(), out.size());
}

// The storage error file of each package of a node's record (its first
// storage command's, as the report reads it).
std::vector<std::string> error_files(const std::string &record)
{
    std::vector<std::string> files;
    yo *reply = record_of(record);
    for (yo *rh : drill::maps(drill::list(reply, "rehearsal_list")))
        for (yo *pkg : drill::maps(drill::list(rh, "drr_pkg_list")))
            for (yo *c : drill::maps(drill::list(pkg, "commands_in_progress")))
                if (drill::num(c, "command_type", 0) == RHL_CMD_STORAGE && drill::str(c, "command_error_file")) {
                    files.push_back(drill::str(c, "command_error_file"));
                    break;
                }
    if (reply != nullptr)
        yo_delete(&reply);
    return files;
}

// Whether a node's record shows the rehearsal settled: failed (or
// aborted), its 20 packages complete with no command running.
bool settled(const std::string &record)
{
    yo *reply = record_of(record);
    bool done = false;
    for (yo *rh : drill::maps(drill::list(reply, "rehearsal_list"))) {
        uint32_t s = drill::u32(rh, "rh_overall_status");
        std::vector<yo *> pkgs = drill::maps(drill::list(rh, "drr_pkg_list"));
        done = (s & (RHL_STATUS_FAILED | RHL_STATUS_ABORTED)) != 0 && pkgs.size() == size_t(kPerTarget);
        for (yo *p : pkgs) {
            uint32_t w = drill::u32(p, "pkg_rehearsal_status");
            done = done && (w & RHL_PKG_COMPLETE) && (w & RHL_PKG_STORAGE_FAILED) &&
                   !(w & RHL_PKG_COMMAND_STATUS_RUNNING);
        }
    }
    if (reply != nullptr)
        yo_delete(&reply);
    return done;
}

void BM_ReportOfEightTargets(benchmark::State &state)
{
    const int runs = hmbench::bench_runs(5);
    for (auto _ : state) {
        TestCluster c(kTargets);
        HxcoredNodes h(c);
        h.use_hxcfgd();
        // Per target: its primaries (configured on the next node, down) and
        // their rehearsal packages, configured on the target alone.
        std::vector<HxcoredNodes::Package> pkgs;
        for (int t = 0; t < kTargets; t++)
            for (int j = 0; j < kPerTarget; j++) {
                pkgs.push_back({primary(t, j), primary_id(t, j), {(t + 1) % kTargets}, {}, 0});
                pkgs.push_back({DRILL_PKG_PREFIX + std::to_string(primary_id(t, j)), 1000 + primary_id(t, j), {t}, {},
                                0});
            }
        h.set_packages(pkgs);
        for (int n = 0; n < kTargets; n++) {
            std::ofstream(c.hmconf(n) + "/hxknowncmds") << HXDRILLSHOW_LABEL " " << bin("hxdrillshow") << " ROOT\n";
            const std::string tools = c.node_dir(n) + "/tools";
            mkdir(tools.c_str(), 0755);
            if (symlink(bin("tests/drill/hxdrillstorage").c_str(), (tools + "/hxdrillstorage").c_str()) != 0) {
                state.SkipWithError("the storage stand-in cannot be linked");
                return;
            }
            std::ofstream(tools + "/hxdrillstorage.exit") << "1\n";
            std::ofstream(tools + "/hxdrillstorage.error") << "<>|storage|ERROR: The replicated disks are not ready\n";
            c.set_platform_var(n, "HXDRILL_PYTHON_PATH", "/bin/sh");
            c.set_platform_var(n, "HXDRILLSTORAGE_PATH", tools + "/hxdrillstorage");
            c.set_platform_var(n, "HXDRILLD_LOG_FILE", c.logdir(n) + "/hxdrilld.log");
            c.set_platform_var(n, "HXDRILLD_LOG_LEVEL", "1"); // its "Ready"
            c.set_platform_var(n, HXDRILLD_RETRY_VAR, "1");
        }
        h.start_all(kTargets);
        bool up = h.wait_log(0, std::to_string(kTargets) + " nodes have formed a new cluster", 180s);
        for (int n = 0; up && n < kTargets; n++)
            up = hmtest::wait_until(120s, [&] {
                return hmtest::has_log_line(hmtest::slurp(c.logdir(n) + "/hxdrilld.log"), "Ready");
            });
        if (!up) {
            c.dump_logs();
            state.SkipWithError("the cluster or its rehearsal daemons did not come up");
            return;
        }

        // The rehearsal record, stored as hxdrillstart stores it.
        std::string stored = hmtest::run_command_client(c, 0, "hxdrillstart", CF_INIT_CACHE_TARGETS, [&] {
            yo *r = yo_map_create();
            drill::set_str(r, "rehearsal_id", kId);
            drill::set_str(r, "scope", "site");
            std::vector<std::string> targets, passed;
            for (int t = 0; t < kTargets; t++) {
                targets.push_back(c.hostname(t));
                for (int j = 0; j < kPerTarget; j++)
                    passed.push_back(primary(t, j));
            }
            drill_set_string_list(r, "targets", targets);
            drill_set_string_list(r, "passed_packages", passed);
            int rc = create_rehearsal_object(r, nullptr);
            yo_delete(&r);
            return std::to_string(rc);
        });
        if (stored != "0") {
            state.SkipWithError(("the rehearsal record was not stored: " + stored).c_str());
            return;
        }
        for (int n = 0; n < kTargets; n++) {
            std::string last;
            bool done = hmtest::wait_until(240s, [&] {
                auto r = c.run(n, {bin("hxdrillshow"), "-n"}, 60s);
                last = r.output;
                return r.status == 0 && settled(r.output);
            }, 500ms);
            if (!done) {
                state.SkipWithError(("node " + std::to_string(n) + " did not settle its rehearsal: " + last).c_str());
                return;
            }
        }

        std::vector<double> floors, reports, ratios, trips;
        for (int r = 0; r < runs; r++) {
            std::string fl = hmtest::run_command_client(c, 0, "drillshow_bench", CF_INIT_CACHE_TARGETS, [&] {
                std::vector<std::string> records;
                double total = 0;
                int asked = 0, files = 0;
                for (int t = 0; t < kTargets; t++) {
                    std::string out;
                    double t0 = hmbench::now_mono();
                    if (show_on(c.hostname(t), " -n", &out) != 0)
                        return std::string("the record of node ") + std::to_string(t) + " was not read";
                    total += hmbench::now_mono() - t0;
                    asked++;
                    records.push_back(out);
                }
                for (int t = 0; t < kTargets; t++)
                    for (const auto &f : error_files(records[size_t(t)])) {
                        std::string out;
                        double t0 = hmbench::now_mono();
                        if (show_on(c.hostname(t), " -r " + f, &out) != 0 || out.find("|ERROR: ") == std::string::npos)
                            return "the error file " + f + " was not read: " + out;
                        total += hmbench::now_mono() - t0;
                        files++;
                    }
                char buf[96];
                snprintf(buf, sizeof buf, "%d %d %.6f", asked, files, total);
                return std::string(buf);
            }, 600s);
            int asked = 0, files = 0;
            double floor = 0;
            if (sscanf(fl.c_str(), "%d %d %lf", &asked, &files, &floor) != 3 || files != kTargets * kPerTarget) {
                state.SkipWithError(("the floor was not measured: " + fl).c_str());
                return;
            }
            double t0 = hmbench::now_mono();
            auto a = c.run(0, {bin("hxdrillshow"), "-a"}, 600s);
            double report = hmbench::now_mono() - t0;
            size_t packages = hmtest::count_of(a.output, "|package=");
            size_t errors = hmtest::count_of(a.output, "|validation_type:storage|error=ERROR: ");
            if (a.status != 0 || packages != size_t(kTargets * kPerTarget) || errors != packages ||
                a.output.find(std::string("rehearsal_id:") + kId + "|status=failed\n") == std::string::npos) {
                state.SkipWithError(("the report is not the expected one: " + a.output.substr(0, 4000)).c_str());
                return;
            }
            floors.push_back(floor);
            reports.push_back(report);
            ratios.push_back(report / floor);
            trips.push_back(floor / (asked + files));
            printf("run %d: floor %.3f s (%d records + %d error files, %.1f ms a round trip), report %.3f s "
                   "(%zu packages, %zu errors): %.2fx\n",
                   r + 1, floor, asked, files, 1000 * floor / (asked + files), report, packages, errors,
                   report / floor);
            fflush(stdout);
        }
        hmbench::print_stats("floor", floors, 14);
        hmbench::print_stats("report", reports, 14);
        hmbench::print_stats("round trip", trips, 14);
        printf("  report / floor: median %.2fx (target at most 1.5x)\n", hmbench::median(ratios));
    }
}
BENCHMARK(BM_ReportOfEightTargets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
