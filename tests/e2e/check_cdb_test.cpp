// Configuration-file agreement before a start, on three harness nodes each
// running the real configuration daemon (hxcfgd -d) over a database of
// its own configuration version and cluster id, reporting a chosen product
// release through the daemon's test switch. Each row runs the check in
// node 0 over all three nodes and then looks at what it logged, which
// locks the daemons were asked for and which files changed.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_check_cdb.h"
#include "utils/com/cf_lock.h"
#include "config/support/cf_cdb_builder.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"

using namespace std::chrono_literals;
using hmtest::count_of;
using hmtest::slurp;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name)
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/" + name;
}

FILE *log_file = nullptr;

void to_file(void *, int category, int level, int, const char *format, va_list ap)
{
    if (log_file == nullptr)
        return;
    fprintf(log_file, "[%d/%d] ", (category >> 16) & 0x7f, level);
    vfprintf(log_file, format, ap);
    fflush(log_file);
}

struct NodeSetup {
    uint32_t config_version = 5;
    std::string release = "A.11.15.00";
    uint32_t cluster_id = 7;
    bool up = true;         // its daemon runs
    bool in_latest = true;  // listed in the source's file
    bool held = false;      // another process holds its configuration lock
};

struct Row {
    const char *what;
    std::vector<NodeSetup> nodes;
    int rc;
    int err;                      // with rc -1
    int source;                   // expected source node, -1: not checked
    uint32_t version;             // expected with rc 0
    std::vector<std::string> lines; // each logged (node names as %0 %1 %2)
    std::vector<std::string> absent;
    bool locks;                   // lock requests were sent
    std::vector<int> copied;      // nodes whose file became the source's
};

std::string subst(std::string s, const TestCluster &c)
{
    for (int i = 0; i < 3; i++) {
        std::string key = "%" + std::to_string(i);
        for (size_t p; (p = s.find(key)) != std::string::npos;)
            s.replace(p, key.size(), c.hostname(i));
    }
    return s;
}

// Node i's database file, of cluster c1 with node i's cluster id, listing
// every node (or, with leave_out, those in_latest) with the given data
// version; the cluster name text differs per version so that files of
// different versions differ.
std::string database(const TestCluster &c, const std::vector<NodeSetup> &nodes, int i, uint32_t version,
                     bool leave_out)
{
    std::string file = c.node_dir(0) + "/cdb." + std::to_string(i) + "." + std::to_string(version);
    {
        cdbfx::Builder b(file);
        b.cluster(nodes[i].cluster_id, "c1");
        for (int m = 0; m < 3; m++)
            if (nodes[m].in_latest || !leave_out)
                b.node(c.hostname(m), m + 1);
        b.put("/version_mark_" + std::to_string(version), "x", 1);
        EXPECT_EQ(b.commit(), 0);
    }
    EXPECT_TRUE(cdbfx::set_image_version(file, version));
    return slurp(file);
}

// Replaces path's contents whole (the daemon never reads half a file).
bool replace_with(const std::string &path, const std::string &bytes)
{
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush())
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

void run_row(const Row &row)
{
    SCOPED_TRACE(row.what);
    TestCluster c(3);
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    uint32_t top = 0;
    bool removal = false;
    for (const NodeSetup &n : row.nodes) {
        top = std::max(top, n.config_version);
        removal = removal || !n.in_latest;
    }
    std::vector<std::string> before(3);
    for (int i = 0; i < 3; i++) {
        before[i] = database(c, row.nodes, i, row.nodes[i].config_version, false);
        std::ofstream(c.hmconf(i) + "/hxclconfig", std::ios::binary) << before[i];
    }
    // A node is left out of the cluster by a configuration change
    // committed on the nodes of the latest version after the search and
    // before the check takes its locks: the search still lists it as a
    // member (a daemon's answer lists the members its file names).
    std::vector<std::string> later(3);
    if (removal) {
        for (int i = 0; i < 3; i++)
            if (row.nodes[i].config_version == top)
                later[i] = database(c, row.nodes, i, top + 1, true);
    }
    for (int i = 0; i < 3; i++) {
        if (!row.nodes[i].up)
            continue;
        c.set_platform_var(i, "HM_TEST_RELEASE", row.nodes[i].release);
        ASSERT_NO_THROW(hmtest::start_node_cfgd(c, i)) << "node " << i;
    }
    for (int i = 0; i < 3; i++) {
        if (!row.nodes[i].held)
            continue;
        c.spawn(1,
                {bin("cf_lock"), "--node",
                 c.hostname(i) + "=" + c.addr4(i) + "=" + row.nodes[i].release,
                 "lock-node:" + c.hostname(i), "hold"},
                "holder");
        ASSERT_TRUE(hmtest::wait_until(20s, [&] {
            return slurp(c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
        })) << slurp(c.logdir(1) + "/holder.out");
    }

    const std::string log_path = c.node_dir(0) + "/check.log";
    const std::string result_path = c.node_dir(0) + "/check.result";
    int status = c.run_in_node(
        0,
        [&] {
            log_file = fopen(log_path.c_str(), "w");
            cl_clog_output out{};
            cl_clog_output_setup(&out, nullptr, nullptr, to_file);
            cl_clog_set_global_output(&out);
            clog_global_max_level = 3;
            cl_msg_init(1, nullptr);
            if (cl_com_am_generic_client("check_cdb_test", nullptr) != 0)
                return 2;
            cl_config_init(nullptr);
            // A node whose daemon is gone is given up after 5 s.
            cf_lock_set_timeouts_for_test(5000, 0);
            cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
            for (int i = 0; i < 3; i++)
                if (!later[i].empty() && !replace_with(c.hmconf(i) + "/hxclconfig", later[i]))
                    return 3;
            cl *rec = fx::new_cluster(7, "c1");
            for (int i = 0; i < 3; i++)
                fx::add_node(rec, i + 1, c.hostname(i).c_str());
            char source[40] = "";
            uint32_t version = 0;
            int rc = cf_check_cdb_file(rec, nullptr, 0, source, &version, 1, nullptr);
            int e = errno;
            fx::free_cluster(rec);
            FILE *r = fopen(result_path.c_str(), "w");
            fprintf(r, "rc=%d errno=%d source=%s version=%u\n", rc, rc != 0 ? e : 0, source, version);
            fclose(r);
            fclose(log_file);
            return 0;
        },
        90s);
    ASSERT_EQ(status, 0);
    for (int i = 0; i < 3; i++)
        if (!later[i].empty())
            before[i] = later[i];
    std::string log = slurp(log_path), result = slurp(result_path);
    SCOPED_TRACE(log);
    std::string want = "rc=" + std::to_string(row.rc) + " errno=" + std::to_string(row.rc != 0 ? row.err : 0);
    EXPECT_EQ(result.rfind(want, 0), 0u) << result;
    if (row.source >= 0) {
        EXPECT_NE(result.find("source=" + c.hostname(row.source) + " version=" + std::to_string(row.version)),
                  std::string::npos)
            << result;
    }
    for (const std::string &l : row.lines) {
        EXPECT_NE(log.find(subst(l, c)), std::string::npos) << subst(l, c);
    }
    for (const std::string &l : row.absent) {
        EXPECT_EQ(log.find(subst(l, c)), std::string::npos) << subst(l, c);
    }
    // The daemons log each lock and unlock asked of them.
    const std::string locking = "Locking configuration change lock ";
    const std::string unlocking = "Unlocking configuration change lock ";
    size_t lock_reqs = 0;
    for (int i = 0; i < 3; i++) {
        if (!row.nodes[i].up)
            continue;
        std::string s = slurp(c.logdir(i) + "/cfgd.out");
        lock_reqs += count_of(s, locking);
        // Every lock taken is given back, on success and on failure.
        if (!row.nodes[i].held) {
            EXPECT_EQ(count_of(s, locking), count_of(s, unlocking)) << "node " << i << "\n" << s;
        }
    }
    if (row.locks) {
        EXPECT_GT(lock_reqs, 0u);
    } else {
        EXPECT_EQ(lock_reqs, 0u);
    }
    std::string source_file = slurp(c.hmconf(row.source >= 0 ? row.source : 0) + "/hxclconfig");
    for (int i = 0; i < 3; i++) {
        std::string now = slurp(c.hmconf(i) + "/hxclconfig");
        bool copied = std::find(row.copied.begin(), row.copied.end(), i) != row.copied.end();
        if (copied) {
            EXPECT_TRUE(now == source_file) << "node " << i << " was not brought into line";
        } else if (!row.nodes[i].in_latest) {
            EXPECT_EQ(now.size(), 0u) << "node " << i << " keeps its old configuration";
        } else {
            EXPECT_TRUE(now == before[i]) << "node " << i << " was written";
        }
    }
}

NodeSetup v(uint32_t version, const char *release = "A.11.15.00")
{
    NodeSetup n;
    n.config_version = version;
    n.release = release;
    return n;
}

} // namespace

TEST(CheckCdbFile, AllOnTheClusterVersionTakesNoLockAndCopiesNothing)
{
    run_row({"all agree", {v(5), v(5), v(5)}, 0, 0, 2, 5,
             {"[5/2] All nodes specified to start are on the correct configuration version.  Skipping "
              "distribution of latest configuration file.\n",
              "[4/3] Checking CDB version on node %2\n"},
             {"The node with the latest cdb"}, false, {}});
}

TEST(CheckCdbFile, OlderNodeOnTheSourcesReleaseGetsTheSourcesFile)
{
    run_row({"behind, pre-A.11.16", {v(5), v(5), v(4)}, 0, 0, 0, 5,
             {"[4/3] The node with the latest cdb is %0\n", "[5/1] Node %2 has a lower configuration version",
              "[5/1] Configuration file is out of date on node %2\n", "[5/1] Updating configuration file from %0\n",
              "Node %1 has the same configuration version as its cluster.\n"},
             {}, true, {2}});
}

TEST(CheckCdbFile, PostRbaNodeIsLeftToItsDaemon)
{
    run_row({"behind, post-rba", {v(5, "A.12.20.00"), v(5, "A.12.20.00"), v(4, "A.12.20.00")}, 0, 0, 0, 5,
             {"[4/3] Node %2 has version 'A.12.20.00' which is post-rba so it's CDB will be updated by it's "
              "config daemon.\n"},
             {"Updating configuration file", "out of date"}, true, {}});
}

TEST(CheckCdbFile, NodeOnAnotherReleaseIsNeverWritten)
{
    run_row({"other release", {v(5), v(5), v(4, "A.11.14.00")}, 0, 0, 0, 5,
             {"[5/1] Node %2 is on a different release of Hexmoor. The node with a later configuration file is "
              "on version A.11.15.00.\n",
              "[5/1] The configuration file on node %2 will not be updated.\n"},
             {"Updating configuration file"}, true, {}});
}

TEST(CheckCdbFile, NodeMissingFromTheLatestFileHasItsConfigurationDeleted)
{
    NodeSetup gone = v(4);
    gone.in_latest = false;
    run_row({"not in latest", {v(5), v(5), gone}, -1, ENOENT, -1, 0,
             {"[2/0] Node %2 is not in the latest configuration file.\n",
              "[5/0] Automatically deleting old cluster configuration on node %2.\n",
              "[5/0] Deleted the old cluster configuration on node %2.\n"},
             {"Updating configuration file"}, true, {}});
}

TEST(CheckCdbFile, UnreachableNamedNodeRunsTheDistribution)
{
    NodeSetup down = v(5);
    down.up = false;
    run_row({"unreachable", {v(5), v(5), down}, 0, 0, 0, 5,
             {"[4/3] The node with the latest cdb is %0\n"},
             {"All nodes specified to start"}, true, {}});
}

TEST(CheckCdbFile, NamedNodeHeldByAnotherProcessStopsTheCheck)
{
    NodeSetup held = v(4);
    held.held = true;
    // The daemon refuses a lock another session holds with EAGAIN.
    run_row({"held elsewhere", {v(5), v(5), held}, -1, EAGAIN, -1, 0,
             {"[2/0] Unable to lock node %2 in order to update its configuration file.\n",
              "[5/0] Unable to lock configuration lock on node %2 because a configuration operation is in "
              "progress or node %2 is starting up.\n"},
             {"Updating configuration file"}, true, {}});
}

TEST(CheckCdbFile, DifferingClusterIdsAreRefused)
{
    NodeSetup other = v(5);
    other.cluster_id = 8;
    run_row({"cluster ids", {v(5), v(5), other}, -1, EINVAL, -1, 0,
             {"[2/0] The binary configuration file is inconsistent.\nEnsure that the configuration file is "
              "consistent on all nodes in the cluster.\n"},
             {"Checking CDB version"}, false, {}});
}
