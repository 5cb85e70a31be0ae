// Three membership nodes on the harness (member timeout 2 s, AMT ratio 0.5):
// they form incarnation 1; a killed node is left out of the next
// incarnation and rejoins when restarted; a stopped node is reset by its
// safety-timer device (its deadline) no later than the others form
// without it; the two left leave the cluster one after the other.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gmsg/support/gmsg_nodes.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// Node i's software safety-timer state.
bool device(const TestCluster &c, int i, deadman_soft_state *st)
{
    std::string raw = slurp(c.hmrun(i) + "/" DEADMAN_SOFT_STATE_NAME);
    return deadman_soft_decode(reinterpret_cast<const uint8_t *>(raw.data()), uint32_t(raw.size()), st) == 0;
}

// The boot-clock microseconds of the output line that holds what.
uint64_t boot_usec_of(const std::string &output, const std::string &what)
{
    size_t at = output.find(what);
    size_t boot = at == std::string::npos ? at : output.find("(boot ", at);
    return boot == std::string::npos ? 0 : strtoull(output.c_str() + boot + 6, nullptr, 10);
}

TEST(Cm2Cluster, FormLoseRejoinAndAStoppedNodeIsReset)
{
    TestCluster c(3);
    c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.5");
    setenv("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.5", 1);
    GmsgNodes n(c);
    n.set_program("cm2_node");
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.start(i)) << i;
    const std::string formed1 = "MEMBERSHIP membership at 1 is FORMED (coordinator 1) includes: 1 2 3 excludes:";
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait_output(i, formed1, 60s)) << i << "\n" << n.output(i);

    n.kill(2, SIGKILL);
    const std::string formed2 = "MEMBERSHIP membership at 2 is FORMED (coordinator 1) includes: 1 2 excludes: 3";
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(n.wait_output(i, formed2, 60s)) << i << "\n" << n.output(i);

    ASSERT_TRUE(n.start(2));
    const std::string formed3 = "MEMBERSHIP membership at 3 is FORMED (coordinator 1) includes: 1 2 3 excludes:";
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait_output(i, formed3, 90s)) << i << "\n" << n.output(i);

    pid_t stopped = n.pid(1);
    deadman_soft_state before{};
    ASSERT_TRUE(device(c, 1, &before));
    n.kill(1, SIGSTOP);
    const std::string formed4 = "MEMBERSHIP membership at 4 is FORMED (coordinator 1) includes: 1 3 excludes: 2";
    ASSERT_TRUE(n.wait_output(0, formed4, 90s)) << n.output(0);
    EXPECT_TRUE(n.wait_output(2, formed4, 30s)) << n.output(2);
    // The device acted (its deadline, in ticks of the boot clock) no later
    // than either of the others formed without it (their boot-clock time).
    deadman_soft_state after{};
    ASSERT_TRUE(wait_until(30s, [&] { return device(c, 1, &after) && after.resets > before.resets; })) << n.log(1);
    const uint64_t tick = 1000000 / uint64_t(sysconf(_SC_CLK_TCK));
    for (int i : {0, 2})
        EXPECT_LE(after.deadline_low * tick, boot_usec_of(n.output(i), formed4)) << "node " << i;
    EXPECT_TRUE(wait_until(10s, [&] { return process_ended(stopped); })) << n.log(1);

    // Leaving: node 1 halts and finishes once node 3 has formed without it;
    // node 3, then alone, finishes at once. Both end cleanly ("EXIT").
    EXPECT_TRUE(n.quit(0)) << n.output(0) << n.log(0);
    EXPECT_TRUE(n.wait_output(2, "MEMBERSHIP membership at 5 is FORMED (coordinator 3) includes: 3 excludes: 1 2", 60s))
        << n.output(2);
    EXPECT_TRUE(n.quit(2)) << n.output(2);
    for (int i : {0, 2}) // a sanitized build reports leaks and errors on the way out
        EXPECT_EQ(n.count_output(i, "Sanitizer"), 0) << n.output(i);
}

} // namespace
