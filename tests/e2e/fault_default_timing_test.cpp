// The default timing (member timeout 14 s, the value the configuration
// gives a cluster that sets none) on three harness nodes with real hxcfgd
// and hxcored: kill -9 of a member's daemon, the survivors re-form after
// the member timeout and not before, its safety timer fires, and it
// rejoins after a restart. Slow (about a minute and a half): it runs when
// HM_SLOW_E2E=1 and is skipped otherwise (CI runs the short-timing
// scenarios).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>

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
        GTEST_SKIP() << "set HM_SLOW_E2E=1 to run the default-timing scenario";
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
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(f.wait_formed({0, 1}, 2, 2, 120s)) << f.h.log(0);
    // Not before the member timeout: the survivors wait for the victim's
    // safety timer.
    for (int i : {0, 1}) {
        double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_line(2, 2));
        ASSERT_GT(formed, 0);
        EXPECT_GE(formed - killed, double(mt)) << f.h.log(i);
    }
    EXPECT_TRUE(hmtest::wait_until(120s, [&] {
        deadman_soft_state st{};
        return f.safety(victim, &st) && st.resets == before.resets + 1;
    })) << f.safety_log(victim);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(victim);
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 3, 300s)) << f.h.log(victim);
}

} // namespace
