// Wall time of the configuration-file agreement check before a start, on 3
// and 8 harness nodes, every node running the real hxcfgd -d and reporting
// release A.11.15.00 through the daemon's test switch: when every node has
// the cluster's configuration version (no lock is taken), and when the
// last node's database is one version behind (every node locked, the
// source's ~1 MiB database file copied to it through the two daemons; the
// copy is made only to a node on a release older than the one whose daemon
// fetches the file itself, from a source on that same release). Before
// each iteration of the copy rows the last node gets its older file back.
// The node search runs before the timed part; each iteration is a fresh
// process entered into node 0 (the fork is not timed). Needs root, like
// the multi-node tests.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_check_cdb.h"
#include "config/support/cf_cdb_builder.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"

namespace {

struct Nodes {
    hmtest::TestCluster cluster;
    bool ok = true;
    std::string behind_file; // the last node's database at version 4 (copy rows)

    Nodes(int n, bool one_behind) : cluster(n)
    {
        // The database of every node: the cluster, its nodes and 16 blobs
        // of 64 KiB, at version 5.
        std::string file = cluster.node_dir(0) + "/cdb";
        {
            cdbfx::Builder b(file);
            b.cluster(7, "c1");
            for (int i = 0; i < n; i++)
                b.node(cluster.hostname(i), static_cast<uint32_t>(i + 1));
            std::string blob(64 * 1024, 'x');
            for (int k = 0; k < 16; k++)
                b.put("/blob" + std::to_string(k), blob.data(), blob.size());
            ok = b.commit() == 0 && cdbfx::set_image_version(file, 5);
        }
        std::string bytes = hmtest::slurp(file);
        if (one_behind) {
            ok = ok && cdbfx::set_image_version(file, 4);
            behind_file = file;
        }
        for (int i = 0; i < n; i++) {
            bool behind = one_behind && i == n - 1;
            std::ofstream(cluster.hmconf(i) + "/hxclconfig", std::ios::binary)
                << (behind ? hmtest::slurp(file) : bytes);
            cluster.set_platform_var(i, "HM_TEST_RELEASE", "A.11.15.00");
            try {
                hmtest::start_node_cfgd(cluster, i, "cfgd", 0);
            } catch (const std::exception &) {
                ok = false;
            }
        }
    }

    // The last node gets its older database back (copy rows).
    bool put_behind_back(int n)
    {
        if (behind_file.empty())
            return true;
        std::string path = cluster.hmconf(n - 1) + "/hxclconfig", tmp = path + ".bench";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << hmtest::slurp(behind_file);
            if (!out.flush())
                return false;
        }
        return rename(tmp.c_str(), path.c_str()) == 0;
    }
};

double timed_check(Nodes &nodes, int n)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    int rc = nodes.cluster.run_in_node(
        0,
        [&] {
            close(fds[0]);
            cl_msg_init(1, nullptr);
            if (cl_com_am_generic_client("cf_check_cdb_bench", nullptr) != 0)
                return 1;
            cl_config_init(nullptr);
            cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
            cl *rec = fx::new_cluster(7, "c1");
            for (int i = 0; i < n; i++)
                fx::add_node(rec, static_cast<uint32_t>(i + 1), nodes.cluster.hostname(i).c_str());
            char source[40] = "";
            uint32_t version = 0;
            auto t0 = std::chrono::steady_clock::now();
            int r = cf_check_cdb_file(rec, nullptr, 0, source, &version, 1, nullptr);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            fx::free_cluster(rec);
            if (r != 0)
                return 2;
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

void BM_CheckCdbFile(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    bool behind = state.range(1) != 0;
    Nodes nodes(n, behind);
    if (!nodes.ok) {
        state.SkipWithError("test daemons did not start");
        return;
    }
    for (auto _ : state) {
        if (!nodes.put_behind_back(n)) {
            state.SkipWithError("the older database could not be put back");
            return;
        }
        double s = timed_check(nodes, n);
        if (s < 0) {
            state.SkipWithError("the timed check failed");
            return;
        }
        // A copy row that copied nothing would time the quick path.
        if (behind && hmtest::slurp(nodes.cluster.hmconf(n - 1) + "/hxclconfig") !=
                          hmtest::slurp(nodes.cluster.hmconf(0) + "/hxclconfig")) {
            state.SkipWithError("the last node did not get the source's file");
            return;
        }
        state.SetIterationTime(s);
    }
    state.counters["nodes"] = n;
    state.counters["copy"] = behind ? 1 : 0;
}

} // namespace

BENCHMARK(BM_CheckCdbFile)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
