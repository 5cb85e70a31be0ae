// Cluster files as an administrator writes them for freshly installed
// machines, through the commands as programs on three harness nodes that
// run the real configuration daemon (the cluster is never started; a
// search for the cluster's name, which no node claims yet, waits 4 s):
//
// Machines without a DMI table (nodes 1 and 2: their dmidecode prints its
// failure on standard error and exits 1). A file without UUID lines makes
// hxverify -C and hxdeploy -C refuse with one error that names node 1 and
// the line to add, and no node gets a database; with every node's UUID in
// the file both pass, the cluster is created, and its configuration holds
// the file's UUIDs.
//
// A file without MAX_CONFIGURED_PACKAGES: hxverify -C passes it, hxdeploy
// -C creates the cluster with the limit of 300 packages that the reader
// announces, and hxexport writes that limit back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "support/text.h"

using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

const std::string kCluster = "freshnodes";
// The cluster is never started: the member timeout the verification
// accepts on the nodes' one heartbeat subnet.
constexpr long kTimeout = 14000000;

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::string uuid_of(int n)
{
    return "5a0e7c1d-2b3f-4e5a-8c6d-00000000010" + std::to_string(n);
}

TEST(FreshNodes, MachinesWithoutDmiTakeTheUuidsOfTheClusterFile)
{
    CmdNodes k(3, -1, 1, "hxe2e-", hmtest::TestCluster::kShortNamedSearchSeconds);
    k.without_dmi(1);
    k.without_dmi(2);
    const std::string dir = k.c.node_dir(0);
    const std::vector<int> nodes = {0, 1, 2};

    // Neither dmidecode nor the file gives node 1's UUID: one clear error
    // for it, none of dmidecode's own words, no database anywhere.
    const std::string bare = CmdNodes::put(dir + "/bare.ascii", k.cluster_file(kCluster, nodes, "", kTimeout));
    const std::string h1 = k.c.hostname(1);
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"hxverify", "-C", bare}, {"hxdeploy", "-C", bare, "-f"}}) {
        SCOPED_TRACE(argv[0]);
        CommandResult r = k.cmd(0, argv);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(has(r.output, "ERROR: Retrieval of node UUID failed. Unable to retrive UUID on node " + h1 +
                                      ".\nCheck if \"dmidecode\" returns valid UUID.\nOtherwise give every node's "
                                      "UUID in the cluster file, a line\n    UUID <the node's UUID>\nafter each "
                                      "NODE_NAME line (for this node after \"NODE_NAME " + h1 + "\").\n"))
            << r.output;
        EXPECT_EQ(hmtest::count_of(r.output, "ERROR:"), 1u) << r.output;
        EXPECT_FALSE(has(r.output, "/dev/mem")) << r.output;
        EXPECT_FALSE(has(r.output, "Node type failed")) << r.output;
        EXPECT_FALSE(has(r.output, "Completed the cluster creation")) << r.output;
    }
    for (int n : nodes)
        EXPECT_EQ(k.db(n), "") << n;

    // Every node's UUID in the file: both commands pass, and the cluster
    // created holds the file's UUIDs (node 0, whose dmidecode answers,
    // keeps the file's too).
    std::vector<std::string> lines;
    for (int n : nodes)
        lines.push_back("  UUID " + uuid_of(n) + "\n");
    const std::string given =
        CmdNodes::put(dir + "/given.ascii", k.cluster_file(kCluster, nodes, "", kTimeout, lines));
    CommandResult r = k.cmd(0, {"hxverify", "-C", given});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "ERROR")) << r.output;
    for (int n : nodes)
        EXPECT_EQ(k.db(n), "") << n;
    r = k.cmd(0, {"hxdeploy", "-C", given, "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster creation\n")) << r.output;
    ASSERT_TRUE(k.same_db(nodes));
    const std::string config = k.stored(0, "/cluster_config");
    for (int n : nodes)
        EXPECT_TRUE(has(config, uuid_of(n))) << config;
    if (HasFailure())
        k.c.dump_logs();
}

TEST(FreshNodes, AFileWithoutThePackageLimitGetsThe300Announced)
{
    CmdNodes k(3, -1, 1, "hxe2e-", hmtest::TestCluster::kShortNamedSearchSeconds);
    const std::string dir = k.c.node_dir(0);
    std::string text = k.cluster_file(kCluster, {0, 1, 2}, "", kTimeout);
    const std::string line = "MAX_CONFIGURED_PACKAGES 300\n";
    ASSERT_TRUE(has(text, line)) << text;
    text.erase(text.find(line), line.size());
    const std::string file = CmdNodes::put(dir + "/cluster.ascii", text);

    CommandResult r = k.cmd(0, {"hxverify", "-C", file});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "No additional packages can be added to this cluster.")) << r.output;
    r = k.cmd(0, {"hxdeploy", "-C", file, "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster creation\n")) << r.output;
    EXPECT_FALSE(has(r.output, "No additional packages can be added to this cluster.")) << r.output;
    EXPECT_FALSE(has(r.output, "check failed")) << r.output;

    const std::string exported = k.c.node_dir(1) + "/exported.ascii";
    r = k.cmd(1, {"hxexport", "-c", kCluster, exported});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string back = hmtest::slurp(exported);
    EXPECT_TRUE(has(back, "\nMAX_CONFIGURED_PACKAGES\t\t300\n")) << back;
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
