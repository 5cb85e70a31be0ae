// A partition on three harness nodes (real hxcfgd and hxcored): one node
// is cut off from the other two. The two publish a new incarnation
// without it in their status entries; the lone node cannot get quorum, and its daemon is ended with the
// quorum-loss message and its node reset by its safety timer. Healed and
// restarted, it is a member again.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FaultCluster;

const auto kForm = 150s;
const auto kChange = 60s;

TEST(FaultPartition, LoneNodeLosesQuorumAndIsResetThenRejoins)
{
    FaultCluster f(3);
    f.start_all();
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, kForm)) << f.h.log(0);
    const int lone = 2;
    pid_t pid = f.h.pid(lone);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(lone, &before));
    ASSERT_EQ(1u, before.armed);

    std::vector<size_t> marks = f.log_marks();
    f.c.cut(lone);
    ASSERT_TRUE(f.wait_status({0, 1}, 2, {1, 2}, kChange)) << f.h.log(0);
    // The lone node's reset came no later than the two formed, and it did
    // not act as a member after it.
    EXPECT_TRUE(f.safe_change({lone}, {before.resets}, {0, 1}, marks));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return hmtest::HxcoredNodes::gone(pid); })) << f.h.log(lone);
    std::string t = f.h.log(lone);
    EXPECT_EQ(0u, hmtest::count_of(t, hmtest::formed_any(1))) << t;
    EXPECT_TRUE(t.find("Deamon suspended as it lost the quorum.") != std::string::npos ||
                t.find("Quorum lost. Exiting now.") != std::string::npos)
        << t;
    EXPECT_NE(std::string::npos,
              f.safety_log(lone).find("deadman: safety timer expired, resetting the node (reboot): "))
        << f.safety_log(lone);

    f.c.heal(lone);
    std::ofstream(f.c.hmrun(lone) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(lone);
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 3, {1, 2, 3}, kForm)) << f.h.log(lone);
}

} // namespace
