// Shared by the node-search tests across harness nodes: the real
// configuration daemon, or its stand-in with its knobs, started on a node
// with its members, the search tool run on
// node 0, and readers of their output.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

std::string test_bin(const std::string &name); // $HM_TEST_BIN_DIR/tests/<name>
std::string read_file(const std::string &path);
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);

// The pnode lines of the search tool's dump: name -> field -> value.
using PnodeFields = std::map<std::string, std::string>;
std::map<std::string, PnodeFields> search_tool_pnodes(const std::string &out);
// The ms of the which-th search of the tool's output, or -1.
long search_tool_ms(const std::string &out, size_t which = 0);

// Starts the real configuration daemon on node n (hxcfgd -d at the
// given log level, output in <logdir>/<name>.out) serving whatever
// database the node has (none, or one the test writes before or after),
// every node's root allowed to reach it. Waits until it listens; its pid.
// Throws when the daemon does not come up.
pid_t start_node_cfgd(TestCluster &c, int n, const std::string &name = "cfgd", int log_level = 3);
// Writes node n's database: the cluster (name, id) with the given member
// nodes (node m has id m + 1 and an address on the first bridge), and the
// cluster map text when given. Throws when it cannot be written.
void write_cluster_db(TestCluster &c, int n, const std::string &cluster, uint32_t cluster_id,
                      const std::vector<int> &member_nodes, const std::string &cluster_map = "");
// start_node_cfgd once node n's database names cluster c1, id 7, with the
// given members. Throws when the database cannot be written or the daemon
// does not come up.
pid_t start_member_cfgd(TestCluster &c, int n, const std::vector<int> &member_nodes,
                        const std::string &name = "cfgd", int log_level = 3);

class SearchTest : public ::testing::Test {
protected:
    // Starts the daemon stand-in on node n (cluster c1, id 7, not running,
    // the given members, then extra options) and waits until it listens.
    void start_daemon(TestCluster &c, int n, const std::vector<int> &member_nodes,
                      const std::vector<std::string> &extra = {}, const std::string &name = "cfgd");
    // Starts the real configuration daemon on node n instead
    // (start_member_cfgd).
    void start_hxcfgd(TestCluster &c, int n, const std::vector<int> &member_nodes,
                      const std::string &name = "cfgd");
    // What the daemon on node n printed so far.
    std::string daemon_log(TestCluster &c, int n);
    // Runs the search tool on node 0 with the given steps; expects exit 0.
    std::string run_tool(TestCluster &c, const std::vector<std::string> &steps,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

    std::map<int, pid_t> pids_;
    std::map<int, std::string> logs_;
};

} // namespace hmtest
