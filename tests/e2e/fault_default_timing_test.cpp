// The default timing (member timeout 14 s, the value the configuration
// gives a cluster that sets none) on three harness nodes with real hxcfgd
// and hxcored: kill -9 of a member's daemon, the survivors re-form after
// the member timeout and not before, its safety timer fires, and it
// rejoins after a restart. It runs when HM_SLOW_E2E=1, which ctest sets in
// the gcc tree (CI runs it there, not again under the sanitizers).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FaultCluster;

TEST(FaultDefaultTiming, CrashReformRejoin)
{
    const char *slow = getenv("HM_SLOW_E2E");
    if (!slow || std::string(slow) != "1")
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the default-timing scenario (the gcc tree does)";
    const int mt = 14;
    FaultCluster f(3, -1, mt);
    f.start_all();
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 1, 300s)) << f.h.log(0);
    const int victim = 2;
    pid_t pid = f.h.pid(victim);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double killed = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    std::vector<size_t> marks = f.log_marks();
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(f.wait_formed({0, 1}, 2, 2, 120s)) << f.h.log(0);
    EXPECT_TRUE(f.safe_change({victim}, {before.resets}, {0, 1}, marks, 120s));
    // Not before the member timeout: the survivors wait for the victim's
    // safety timer.
    for (int i : {0, 1}) {
        double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_line(2, 2));
        ASSERT_GT(formed, 0);
        EXPECT_GE(formed - killed, double(mt)) << f.h.log(i);
    }
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(victim);
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 3, 300s)) << f.h.log(victim);
}

} // namespace
