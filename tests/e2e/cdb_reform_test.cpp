// The configuration reformation in real hxcored daemons on three harness
// nodes: every new membership is followed by a completed reformation on
// every member, at forming, after a member died and after it rejoined.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;
const auto kChange = 60s;
const char *const kDone = "CDB reformation completed.\n";

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

TEST(CdbReformation, CompletesOnEveryMemberAfterEachMembershipChange)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons, each up before any cluster daemon.
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++) {
        h.prepare(i);
        c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "3"); // the reformation's steps
    }
    for (int i = 0; i < 3; i++)
        h.start(i);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, kDone, kChange)) << "node " << i << "\n" << h.log(i);

    // Node 3's daemon dies: the two left reform again.
    size_t before[2] = {h.count_log(0, kDone), h.count_log(1, kDone)};
    ASSERT_EQ(0, kill(h.pid(2), SIGKILL));
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(h.wait_log(i, formed(2, 2), kChange)) << h.log(i);
        ASSERT_TRUE(h.wait_log(i, kDone, kChange, before[i] + 1)) << "node " << i << "\n" << h.log(i);
    }

    // It comes back as after a reset of its node and joins: all three reform.
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return HxcoredNodes::gone(h.pid(2)); }));
    std::ofstream(c.hmrun(2) + "/.hx_start_time", std::ios::trunc).close();
    size_t again[2] = {h.count_log(0, kDone), h.count_log(1, kDone)};
    size_t restarted_from = h.count_log(2, kDone);
    h.start(2);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 3), kForm)) << "node " << i << "\n" << h.log(i);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, kDone, kChange, again[i] + 1)) << "node " << i << "\n" << h.log(i);
    ASSERT_TRUE(h.wait_log(2, kDone, kChange, restarted_from + 1)) << h.log(2);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(std::string::npos, h.log(i).find("CDB reformation is hung")) << h.log(i);
}

} // namespace
