// Sixteen real nodes built as an administrator builds them (ScaleCluster:
// the real hxcfgd, hxcored, hxprocd, hxlinkd and hxfiled on each member,
// the cluster file and 32 package files applied with hxdeploy, the cluster
// started with hxclusterup), at the product's own ratios and a member
// timeout of 3 s:
//  - every package answers the client from its first node, a package that
//    needs another from that one's node;
//  - the hxcored of the node holding packages 8, 9 (which needs 8) and 24
//    is killed: the fifteen others form, and each of those packages
//    answers from its next node, 9 still beside 8; an independent scan of
//    every member's addresses and services never sees one package on two
//    members, and no service of the history found another of its package
//    running when it started.
// The waits allow several reformation times on a loaded machine. Run when
// HM_SLOW_E2E=1 (the gcc tree's ctest sets it): sixteen sanitized members
// would spend the same time on nothing new.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/scale_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ScaleCluster;

TEST(ScaleCluster, SixteenNodesFormLoseANodeAndItsPackagesAnswerFromTheirNextNodes)
{
    const char *slow = getenv("HM_SLOW_E2E");
    if (!slow || std::string(slow) != "1")
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the sixteen-node cluster (the gcc tree does)";
    const int n = 16, victim = 8;
    ScaleCluster s(n, 32);
    s.write_files();
    ASSERT_EQ("", s.deploy_and_start(300s));
    const std::vector<int> by = s.answers(s.all());
    std::vector<int> mine;
    for (int p = 0; p < s.packages(); p++) {
        EXPECT_EQ(s.primary(p), by[size_t(p)]) << s.package(p);
        if (s.primary(p) == victim)
            mine.push_back(p);
    }
    ASSERT_EQ((std::vector<int>{8, 9, 24}), mine);

    std::vector<int> survivors;
    for (int i = 0; i < n; i++)
        if (i != victim)
            survivors.push_back(i);
    const std::string formed = std::to_string(n - 1) + " nodes have formed a new cluster";
    hmtest::PackageScan scan(s);
    ASSERT_GT(s.daemon(victim), 1);
    ASSERT_EQ(0, kill(s.daemon(victim), SIGKILL));
    for (int i : survivors)
        EXPECT_TRUE(s.k.wait_hxcored_log(i, formed, 120s)) << "node " << i + 1;
    ASSERT_TRUE(s.wait_answered(mine, survivors, 120s));
    const std::vector<int> now = s.answers(mine);
    for (size_t k = 0; k < mine.size(); k++)
        EXPECT_EQ(s.package_nodes(mine[k])[1], now[k]) << s.package(mine[k]);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return s.reset_done(victim); }));
    scan.stop();
    EXPECT_GT(scan.sweeps(), 10);
    EXPECT_TRUE(scan.overlaps().empty()) << scan.overlaps()[0];
    const std::string history = hmtest::slurp(s.history_path());
    EXPECT_EQ(std::string::npos, history.find("\noverlap ")) << history;
    EXPECT_NE(0u, history.rfind("overlap ", 0)) << history;
}

} // namespace
