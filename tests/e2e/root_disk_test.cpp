// The root-disk monitor on three real nodes built as an administrator
// builds them (ScaleCluster: hxcfgd, hxcored, hxprocd, hxlinkd and hxfiled
// on each, the cluster file and one package applied with hxdeploy), with
// ROOT_DISK_MONITOR ON and a check every second, at the product's own
// ratios and a member timeout of 3 s:
//  - every member's safety timer checks its disk (the check file is
//    written in each node's configuration directory);
//  - the configuration directory of the node that runs pkg000 turns
//    read-only, as a root file system the kernel remounts read-only after
//    disk errors: that node's hxcored reports its failed root disk to the
//    others and ends, its safety timer resets the node, the two others
//    form a cluster, and pkg000 answers from its next node.
// Every wait is bounded and allows several reformations on a loaded
// machine; the read-only mount lives in that node's mount namespace only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/scale_cluster.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ScaleCluster;

TEST(RootDisk, ANodeWhoseRootDiskFailsLeavesTheClusterAndItsPackageMoves)
{
    ScaleCluster s(3, 1);
    s.extra_cluster_keys = "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_INTERVAL 1000000\n";
    s.write_files();
    ASSERT_EQ("", s.deploy_and_start(300s));
    const int owner = s.primary(0), next = s.package_nodes(0)[1];
    ASSERT_EQ(owner, s.answers({0})[0]);
    for (int i = 0; i < 3; i++) {
        const std::string check = s.k.c.hmconf(i) + "/" DEADMAN_SOFT_PROBE_NAME;
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::slurp(check).size() == 512; })) << check;
    }

    const std::string conf = s.k.c.hmconf(owner), owner_host = s.k.c.hostname(owner);
    const hmtest::CommandResult r = s.k.c.run(owner, {"mount", "--bind", "-o", "ro", conf, conf});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(s.k.wait_hxcored_log(owner, "Root disk failed", 60s));
    for (int i = 0; i < 3; i++) {
        if (i == owner)
            continue;
        EXPECT_TRUE(s.k.wait_hxcored_log(i, "ERROR: Root Disk failure detected for node " + owner_host, 60s))
            << "node " << i + 1;
    }
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return !s.running(owner); }));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return s.reset_done(owner); }));
    for (int i = 0; i < 3; i++) {
        if (i == owner)
            continue;
        EXPECT_TRUE(s.k.wait_hxcored_log(i, "2 nodes have formed a new cluster", 120s)) << "node " << i + 1;
    }
    std::vector<int> survivors;
    for (int i = 0; i < 3; i++)
        if (i != owner)
            survivors.push_back(i);
    EXPECT_TRUE(s.wait_answered({0}, survivors, 120s));
    EXPECT_EQ(next, s.answers({0})[0]);
    s.k.c.run(owner, {"umount", conf});
}

} // namespace
