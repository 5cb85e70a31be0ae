// Wall time of applying a cluster configuration as the apply command does,
// on 3 and 8 harness nodes that run the real hxcfgd -d, with the cluster
// down (the offline client writes every node's file) and up (the real
// cluster daemons, started by hxclusterup, commit on every member). No
// node joins or leaves; each iteration reads the cluster file over the
// stored configuration with MAX_CONFIGURED_PACKAGES 300 and 299 in turn,
// so that there is something to commit.
// - "floor": the same transaction through the database client alone:
//   connect, begin, the writers (cluster down: the rewrite's deletion,
//   its memory commit and the whole cluster again; up: the differences),
//   the applied version, commit;
// - "apply": cf_configure_cluster, which adds the nodes' refresh, the
//   version check, the lock and volume-group steps, the cluster log, the
//   wait for the nodes' new version, the callout (a script that exits 0 on
//   every node) and the cache.
// The stored configuration is loaded (and cached) before the timed part,
// each iteration in a fresh process entered into node 0. Target: apply
// within floor + 1 s. Needs root, like the multi-node tests.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "cdb/cl_config.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/started_daemons.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name) { return std::string(getenv("HM_TEST_BIN_DIR")) + "/" + name; }

struct Bed {
    std::unique_ptr<TestCluster> cluster;
    std::unique_ptr<HxcoredNodes> nodes;
    std::unique_ptr<hmtest::StartedDaemons> daemons;
    bool ok = false;
    int round = 0;
};

std::string timed_apply(TestCluster &c, bool up, bool apply, int packages);

Bed &bed(int n, bool up)
{
    static std::map<std::pair<int, bool>, Bed> beds;
    Bed &b = beds[{n, up}];
    if (b.cluster)
        return b;
    b.cluster = std::make_unique<TestCluster>(n);
    TestCluster &c = *b.cluster;
    b.nodes = std::make_unique<HxcoredNodes>(c);
    b.nodes->use_hxcfgd();
    b.nodes->set_auto_start_timeout_s(120);
    try {
        for (int i = 0; i < n; i++) {
            symlink(bin("hxcored").c_str(), (c.lbin(i) + "/hxcored").c_str());
            std::string sbin = c.node_dir(i) + "/sbin";
            hmtest::run_command({"mkdir", "-p", sbin});
            std::ofstream(sbin + "/hxconfig_change_callout") << "#!/bin/sh\nexit 0\n";
            chmod((sbin + "/hxconfig_change_callout").c_str(), 0755);
            c.set_platform_var(i, "HMSBIN", sbin);
            b.nodes->prepare(i);
        }
        b.daemons = std::make_unique<hmtest::StartedDaemons>(c);
        // The stored configuration as an apply leaves it: the cluster file
        // applied once with the cluster down.
        std::string first = timed_apply(c, false, true, 301);
        b.ok = first.find_first_not_of("0123456789.e-") == std::string::npos;
        if (!b.ok)
            fprintf(stderr, "the first apply failed: %s\n", first.c_str());
        if (up) {
            auto r = c.run(0, {bin("hxclusterup")}, std::chrono::seconds(180));
            b.ok = b.ok && r.status == 0 &&
                   b.nodes->wait_log(0, std::to_string(n) + " nodes have formed a new cluster", std::chrono::seconds(90));
            if (!b.ok)
                fprintf(stderr, "the cluster did not form: %s\n%s\n", r.output.c_str(), b.nodes->log(0).c_str());
        }
    } catch (const std::exception &) {
        b.ok = false;
    }
    return b;
}


// The floor's transaction: the writes the apply makes, alone.
int store_alone(cl *rec, bool up)
{
    cl_com_handle *clh = cl_com_open_cluster(HxcoredNodes::kClusterName, nullptr, nullptr);
    cl_config_handle *h = nullptr;
    int rc = clh != nullptr ? cl_config_connect(clh, &h, 1, "$HMCONF/hxclconfig", nullptr) : -1;
    if (rc == 0)
        rc = cl_config_begin_transaction(h, nullptr);
    if (rc == 0 && up) {
        rc = cf_mod_cl_in_config(rec, h, nullptr);
    } else if (rc == 0) {
        rc = cf_delete_non_ats_config(h, nullptr);
        if (rc == 0)
            rc = cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr);
        if (rc == 0)
            rc = cl_config_begin_transaction(h, nullptr);
        if (rc == 0)
            rc = cf_add_cl_in_config(rec, h, 0, nullptr);
    }
    if (rc == 0)
        rc = cdb_add_applied_version_op_to_trans(h, nullptr);
    if (rc == 0)
        rc = cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr);
    if (h != nullptr)
        cl_config_disconnect(&h, nullptr);
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    return rc;
}

// The cluster file of the stored configuration, as the apply command
// reads it, with the package limit given.
std::string cluster_file(TestCluster &c, int packages)
{
    std::string s = std::string("CLUSTER_NAME ") + HxcoredNodes::kClusterName + "\nMAX_CONFIGURED_PACKAGES " +
                    std::to_string(packages) +
                    "\nCONFIGURED_IO_TIMEOUT_EXTENSION 0\nMEMBER_TIMEOUT 2000000\nAUTO_START_TIMEOUT 120000000\n";
    for (int n = 0; n < c.size(); n++)
        s += "NODE_NAME " + c.hostname(n) + "\n  NETWORK_INTERFACE " + c.ifname(0) + "\n    HEARTBEAT_IP " +
             c.addr4(n) + "\n    STATIONARY_IP " + c.addr6(n) + "\n";
    return s;
}

// One apply (or the floor) on node 0: its seconds, or a failure text.
std::string timed_apply(TestCluster &c, bool up, bool apply, int packages)
{
    return hmtest::run_command_client(
        c, 0, "apply_bench", 0,
        [&] {
            using clock = std::chrono::steady_clock;
            cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
            cl *rec = nullptr;
            if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0)
                return std::string("no configuration");
            // As the apply command does: the file read over the stored
            // configuration, the nodes refreshed and their networks queried
            // (the file names addresses, the nodes their netmasks), the
            // parameters filled.
            std::string path = c.node_dir(0) + "/bench.ascii";
            std::ofstream(path, std::ios::trunc) << cluster_file(c, packages);
            if (cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr) != 0)
                return std::string("file refused");
            if (cf_find_config(rec, 0x11, 0, nullptr) != 0)
                return std::string("no state");
            // What the verification of an online change decides: the
            // quorum configuration stays as it is.
            if (up)
                yo_set_string(rec->cluster_config, "online_quorum_changes", "false");
            hmtest::LogCapture log;
            auto t0 = clock::now();
            int rc = apply ? cf_configure_cluster(rec, current, 0, CF_CMD_APPLY, nullptr) : store_alone(rec, up);
            auto t1 = clock::now();
            if (rc != 0) {
                std::string why = "failed " + std::to_string(errno);
                for (const auto &l : log.lines())
                    if (l.category == CL_LOG_EXTERNAL_ERROR || l.category == CL_LOG_INTERNAL_ERROR)
                        why += " | " + l.text;
                return why;
            }
            std::ostringstream s;
            s << std::chrono::duration<double>(t1 - t0).count();
            return s.str();
        },
        std::chrono::seconds(180));
}

void BM_Apply(benchmark::State &state)
{
    const int n = int(state.range(0));
    const bool up = state.range(1) != 0, apply = state.range(2) != 0;
    Bed &b = bed(n, up);
    if (!b.ok) {
        state.SkipWithError("the cluster did not come up");
        return;
    }
    for (auto _ : state) {
        std::string got = timed_apply(*b.cluster, up, apply, 300 - (b.round++ % 2));
        double s = -1;
        std::istringstream in(got);
        if (!(in >> s) || s < 0) {
            state.SkipWithError(("the timed apply failed: " + got).c_str());
            break;
        }
        state.SetIterationTime(s);
    }
    state.counters["nodes"] = n;
}

} // namespace

// Arguments: nodes, cluster up, cf_configure_cluster or the floor.
BENCHMARK(BM_Apply)
    ->Args({3, 0, 0})
    ->Args({3, 0, 1})
    ->Args({8, 0, 0})
    ->Args({8, 0, 1})
    ->Args({3, 1, 0})
    ->Args({3, 1, 1})
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
