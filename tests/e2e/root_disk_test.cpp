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
//    (their daemons still running, neither finding its own disk failed)
//    form a cluster, and pkg000 answers from its next node.
// The nodes' configuration directories lie on this machine's disk, which
// every other test and build shares: a check there that has not ended
// within the interval (its deadline, as documented: 1 s here, the
// shortest allowed) fails the node, and there a write and flush of 512
// bytes took up to 2.5 s, 14 of 192 checks 1 s or longer, beside two disk
// writers and ten busy loops: a healthy node would fail (and the cluster
// would lose its quorum with the node under test). Each node's check file is
// therefore a file of its memory file system ($HMRUN) mounted over the
// check file's place in $HMCONF, in the node's mount namespace: the check
// still opens, writes and flushes $HMCONF/.root_disk_check, and never
// waits on the shared disk. The read-only mount of the node under test
// binds the directory alone, without the file mounted below it: that
// node's check then meets the read-only file system.
// Every wait is bounded and allows several reformations on a loaded
// machine; the mounts live in the nodes' mount namespaces only.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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
    hmtest::TestCluster &c = s.k.c;
    // The check file of node i where its check writes it.
    auto written = [&](int i) { return c.hmrun(i) + "/" DEADMAN_SOFT_PROBE_NAME; };
    for (int i = 0; i < 3; i++) {
        const std::string place = c.hmconf(i) + "/" DEADMAN_SOFT_PROBE_NAME;
        std::ofstream(written(i)).close();
        std::ofstream(place).close();
        const hmtest::CommandResult r = c.run(i, {"mount", "--bind", written(i), place});
        ASSERT_EQ(0, r.status) << r.output;
    }
    ASSERT_EQ("", s.deploy_and_start(300s));
    const int owner = s.primary(0), next = s.package_nodes(0)[1];
    ASSERT_EQ(owner, s.answers({0})[0]);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::slurp(written(i)).size() == 512; })) << written(i);

    const std::string conf = c.hmconf(owner), owner_host = c.hostname(owner);
    const hmtest::CommandResult r = c.run(owner, {"mount", "--bind", "-o", "ro", conf, conf});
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
    // The others' disks never failed: their daemons run, and none of them
    // found its own root disk failed.
    for (int i : survivors) {
        EXPECT_TRUE(s.running(i)) << "node " << i + 1;
        EXPECT_EQ(0u, hmtest::count_of(hmtest::slurp(s.k.hxcored_log_path(i)), "Root disk failed"))
            << "node " << i + 1;
    }
    c.run(owner, {"umount", conf});
}

} // namespace
