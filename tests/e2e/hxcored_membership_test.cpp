// Membership of real hxcored daemons (and configuration daemons) on three
// harness nodes: they form, a killed daemon leaves and rejoins after its
// node came back, a node cut off from the others loses quorum and is
// reset, a node that starts next to two others joins them whenever it
// comes, and two halves that formed apart (quorum "always") find each
// other and reset when the network heals. Each loss of a member keeps
// the fault suite's safety property (fault_cluster.h: the reset complete
// before the others form, never two views at once).
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation of three daemons
const auto kChange = 60s; // one membership change (MT + HBI + QT and a wide margin)

// The safety-timer clock: ticks since boot.
uint64_t boot_ticks()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    long hz = sysconf(_SC_CLK_TCK);
    return uint64_t(ts.tv_sec) * uint64_t(hz) + uint64_t(ts.tv_nsec) / (1000000000ull / uint64_t(hz));
}

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

TEST(HxcoredMembership, FormLeaveRejoinAndLoseQuorum)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    hmtest::NodeScan scan(c, {0, 1, 2});
    // The real configuration daemons, each up before any cluster daemon.
    h.use_hxcfgd();
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);
    for (int i = 0; i < 3; i++) {
        std::string t = h.log(i);
        EXPECT_NE(std::string::npos, t.find("The new active cluster membership is: " + c.hostname(0) + "(id=1), " +
                                            c.hostname(1) + "(id=2), " + c.hostname(2) + "(id=3)"))
            << t;
        EXPECT_NE(std::string::npos, t.find("Leaving safety time on")) << t;
    }

    // The daemon of node 3 dies: the others see it leave without a halt,
    // and form once its node's reset is complete (safe_change).
    deadman_soft_state before{};
    ASSERT_TRUE(h.safety(2, &before));
    std::vector<size_t> marks = hmtest::log_marks(h, 3);
    ASSERT_EQ(0, kill(h.pid(2), SIGKILL));
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(h.wait_log(i, formed(2, 2), kChange)) << h.log(i);
        std::string t = h.log(i);
        EXPECT_NE(std::string::npos,
                  t.find("The following node(s) " + c.hostname(2) + "(id=3), left the cluster.\n"))
            << t;
        EXPECT_NE(std::string::npos, t.find("Detected failure event for node " + c.hostname(2) + "\n")) << t;
    }
    EXPECT_TRUE(hmtest::safe_change(c, h, scan, {2}, {before.resets}, {0, 1}, marks));

    // Restarted as after a reset of its node (the start record of a node
    // that rebooted is from before the boot: here it is emptied), it joins.
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return HxcoredNodes::gone(h.pid(2)); }));
    std::ofstream(c.hmrun(2) + "/.hx_start_time", std::ios::trunc).close();
    h.start(2);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 3), kForm))
            << "node " << i << "\n" << h.log(i) << "\nnode 3's safety timer:\n"
            << hmtest::slurp(c.hmrun(2) + "/" DEADMAN_SOFT_STATE_NAME ".log");

    // Node 3 cut off: alone it has no quorum and its daemon ends (the
    // safety timer resets a node that stays out of step); 1 and 2 form.
    pid_t third = h.pid(2);
    ASSERT_TRUE(h.safety(2, &before));
    marks = hmtest::log_marks(h, 3);
    c.cut(2);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 4), kChange)) << h.log(i);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(third); })) << h.log(2);
    std::string t = h.log(2);
    EXPECT_TRUE(t.find("Deamon suspended as it lost the quorum.") != std::string::npos ||
                t.find("Quorum lost. Exiting now.") != std::string::npos)
        << t;
    EXPECT_TRUE(hmtest::safe_change(c, h, scan, {2}, {before.resets}, {0, 1}, marks));
}

// Two of the three configured nodes start: on a first formation the
// coordinator needs every configured node, so its lock is denied. It asks
// again only when its align timer pops (the member timeout), not at once:
// over a window of several member timeouts the coordinator makes a few lock
// attempts and the two daemons send heartbeats at their timed pace, where
// an unpaced retry makes hundreds of attempts a second and starves every
// other high-priority thread of the nodes. The third node then arrives and
// the three form.
TEST(HxcoredMembership, TwoOfThreeRetryTheLockAtTheAlignPace)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    // Every lock attempt and heartbeat in the logs.
    c.set_platform_var_all("HXCORED_CLM_LOG_LEVEL", "3");
    h.start(1);
    h.start(2);
    // Node 2 (id 2) coordinates the two.
    const std::string denied = "Failed to achieve quorum while LOCKING", sent = "Sending heartbeat";
    ASSERT_TRUE(h.wait_log(1, denied, kForm, 2)) << h.log(1);
    size_t denied_before = h.count_log(1, denied);
    size_t sent_before[2] = {h.count_log(1, sent), h.count_log(2, sent)};
    // The window is the measurement itself, not a wait for an event.
    const int window_s = 10, member_timeout_s = 2;
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    size_t attempts = h.count_log(1, denied) - denied_before;
    // One attempt each time the align timer pops (every member timeout);
    // twice that and two more leave room for a member that timed out under
    // load and joined again. An unpaced retry makes thousands.
    EXPECT_LE(attempts, size_t(2 * window_s / member_timeout_s + 2)) << h.log(1);
    EXPECT_GE(attempts, 1u) << h.log(1);
    // Heartbeats: the aggressive interval is a fortieth of the member
    // timeout (50 ms, 200 in the window); twice that leaves room for the
    // immediate ones at each state change. Unpaced, hundreds a second.
    const size_t paced = size_t(window_s) * 1000 / (member_timeout_s * 1000 / 40);
    for (int i : {1, 2}) {
        size_t n = h.count_log(i, sent) - sent_before[i - 1];
        EXPECT_LE(n, 2 * paced) << "node " << i;
    }
    for (int i : {1, 2})
        EXPECT_EQ(0u, h.count_log(i, "nodes have formed a new cluster")) << h.log(i);

    h.start(0);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);
}

// Kills every daemon (waiting until each has ended) and empties the start
// records, as after the reset of every node.
bool kill_all(TestCluster &c, HxcoredNodes &h)
{
    for (int i = 0; i < 3; i++)
        kill(h.pid(i), SIGKILL);
    for (int i = 0; i < 3; i++) {
        if (!hmtest::wait_until(20s, [&] { return HxcoredNodes::gone(h.pid(i)); }))
            return false;
        std::ofstream(c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    }
    return true;
}

// A node that starts next to two others joins them, whatever the moment:
// before, while or after they form. Quorum "always" lets a node form alone,
// so a node that does not join forms a cluster of its own (and the two
// clusters reset each other). The late node is the lowest id, the one that
// could take itself for the coordinator. Ten starts at delays drawn from a
// seeded generator (HM_TEST_SEED overrides the seed): even rounds count the
// delay from the others' start (it lands before, during or after their
// formation), odd rounds from their formation.
TEST(HxcoredMembership, LateNodeJoinsTheOthersWhateverTheMoment)
{
    const char *env_seed = getenv("HM_TEST_SEED");
    const unsigned seed = env_seed ? unsigned(strtoul(env_seed, nullptr, 10)) : 83u;
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> delay_ms(0, 900);
    TestCluster c(3);
    HxcoredNodes h(c, {{"quorum_method", "always"}});
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    const std::string two = "2 nodes have formed a new cluster", three = "3 nodes have formed a new cluster",
                      alone = "1 nodes have formed a new cluster";
    for (int round = 0; round < 10; round++) {
        int d = delay_ms(gen);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", delay " +
                     std::to_string(d) + " ms");
        size_t two_before[3], three_before[3];
        for (int i = 0; i < 3; i++) {
            two_before[i] = h.count_log(i, two);
            three_before[i] = h.count_log(i, three);
        }
        h.start(1);
        h.start(2);
        if (round % 2 == 1) {
            for (int i : {1, 2})
                ASSERT_TRUE(h.wait_log(i, two, kChange, two_before[i] + 1)) << h.log(i);
        }
        // The moment of the late start is the scenario's input, not a wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
        h.start(0);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(h.wait_log(i, three, kChange, three_before[i] + 1)) << "node " << i << "\n" << h.log(i);
        EXPECT_EQ(0u, h.count_log(0, alone)) << h.log(0);
        ASSERT_TRUE(kill_all(c, h));
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, h.count_log(i, "Hexmoor fatal error in membership")) << h.log(i);
}

TEST(HxcoredMembership, SplitBrainResetsBothSides)
{
    TestCluster c(3);
    HxcoredNodes h(c, {{"quorum_method", "always"}});
    h.use_hxcfgd();
    h.start_all(3);
    // However the starts interleave, the three end in one cluster.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster, sequence #", kForm))
            << "node " << i << "\n" << h.log(i);

    // Both sides of the cut form a cluster of their own.
    const std::string two = "2 nodes have formed a new cluster", one = "1 nodes have formed a new cluster";
    size_t two_before[2] = {h.count_log(0, two), h.count_log(1, two)};
    size_t one_before = h.count_log(2, one);
    c.cut(2);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, two, kChange, two_before[i] + 1)) << h.log(i);
    ASSERT_TRUE(h.wait_log(2, one, kChange, one_before + 1)) << h.log(2);

    // Healed within the first 10 s of the announcements, the detection
    // messages cross: every daemon finds a membership without a common
    // member and stops.
    // The stop's line comes after the deadline is pulled in, the detection's
    // line before it. A daemon held off the processor for the 50 ms between
    // the two is reset by its safety timer before it writes the stop's line:
    // either that line or the timer's reset of the node ends it.
    const std::string fatal = "Hexmoor fatal error in membership", stop = "(FATAL MEMBERSHIP ERROR DETECTED)";
    size_t fatal_before[3] = {h.count_log(0, fatal), h.count_log(1, fatal), h.count_log(2, fatal)};
    size_t stop_before[3] = {h.count_log(0, stop), h.count_log(1, stop), h.count_log(2, stop)};
    uint64_t healed = boot_ticks();
    c.heal(2);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(h.wait_log(i, fatal, 30s, fatal_before[i] + 1)) << "node " << i << "\n" << h.log(i);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(20s, [&] { return HxcoredNodes::gone(h.pid(i)); })) << "node " << i;
    uint64_t seen = boot_ticks();
    // Each node's safety timer holds the deadline pulled in to 50 ms after
    // the detection, which came after the heal and before the node was gone.
    // A daemon the timer ended is gone before the timer has recorded the
    // reset (it kills the group, then waits for it to empty): the record
    // is awaited, not read once.
    for (int i = 0; i < 3; i++) {
        deadman_soft_state st{};
        auto read_state = [&] {
            std::string raw = hmtest::slurp(c.hmrun(i) + "/" DEADMAN_SOFT_STATE_NAME);
            return deadman_soft_decode(reinterpret_cast<const uint8_t *>(raw.data()), uint32_t(raw.size()), &st) ==
                   0;
        };
        ASSERT_TRUE(read_state()) << "node " << i;
        EXPECT_EQ(st.deadline_hi, 0u);
        EXPECT_GE(st.deadline_low, healed) << "node " << i;
        EXPECT_LE(st.deadline_low, seen + 5) << "node " << i;
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return h.count_log(i, stop) > stop_before[i] ||
                                                         (read_state() && st.resets > 0); }))
            << "node " << i << ": neither the stop's line nor a reset\n" << h.log(i);
    }
}

} // namespace

namespace {

// Starting alone: a manual start naming a node that is not configured
// ends at once; an automatic start that never meets the other nodes ends
// when its start time-out pops.
TEST(HxcoredMembership, StartsThatCannotForm)
{
    TestCluster c(3);
    HxcoredNodes h(c, {{"autostart_timeout", "5"}});
    h.use_hxcfgd();
    h.prepare(0);
    const std::string hxcored = hmtest::installed_program("hxcored");
    hmtest::CommandResult r = c.run(0, {hxcored, "-m", "-n", "nobody"}, 60s);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              h.log(0).find("Configuration problem: node nobody is not in the cluster configuration file\n"))
        << h.log(0);

    std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc).close();
    pid_t pid = h.start(0);
    // The start reads the database first (up to half a minute on these nodes).
    EXPECT_TRUE(h.wait_log(0, "auto start timeout: 5000000 microseconds", kForm)) << h.log(0);
    EXPECT_TRUE(h.wait_log(0,
                           "Cluster formation failed. Reason: Ran out of time for automatically joining a cluster.",
                           60s))
        << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return HxcoredNodes::gone(pid); })) << h.log(0);
    EXPECT_EQ(0u, h.count_log(0, "nodes have formed a new cluster"));
}

} // namespace
