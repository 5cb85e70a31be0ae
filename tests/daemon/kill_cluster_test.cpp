// Kills between cluster daemons on harness nodes (the group-messaging test
// program with the status store and the kill module): a kill before and
// after the first cluster status, a kill with a core, a kill of every node,
// and kill messages a node must drop.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "gmsg/support/gmsg_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// The exit status of a node's program once it ended (-1: still running
// after limit).
int exit_status(pid_t pid, std::chrono::milliseconds limit = 30s)
{
    int status = -1;
    bool ended = wait_until(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 50ms);
    return ended ? status : -1;
}

class KillCluster : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none); // the aborting node leaves no core file here
    }
    void TearDown() override
    {
        // No watchdog outlives the test.
        for (int i = 0; i < c.size(); i++)
            c.run_in_node(i, [] { return deadman_soft_drop_timer() == 0 ? 0 : 1; });
    }
    void start_all(uint32_t incarnation)
    {
        for (int i = 0; i < c.size(); i++) {
            std::ofstream(record(i)) << std::string(16, 'x');
            ASSERT_TRUE(g.start_with_modules(i));
        }
        ASSERT_TRUE(g.form(incarnation, {0, 1, 2, 3}, 60s));
    }
    std::string record(int i) const { return c.hmrun(i) + "/.hx_start_time"; }
    // The node's safety-timer device as its state file holds it.
    deadman_soft_state device(int i) const
    {
        std::string bytes = slurp(c.hmrun(i) + "/" DEADMAN_SOFT_STATE_NAME);
        deadman_soft_state st{};
        EXPECT_EQ(0, deadman_soft_decode(reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), &st));
        return st;
    }
    TestCluster c{4};
    GmsgNodes g{c};
};

TEST_F(KillCluster, KillsBeforeAndAfterTheClusterStatusWithAndWithoutCore)
{
    start_all(1);
    std::string a = c.hostname(0);

    // Messages to drop: short, and naming a node that is not configured.
    ASSERT_TRUE(g.cmd(0, "udp 14 2 short"));
    ASSERT_TRUE(g.cmd(0, "killmsg 2 99 0 from nowhere"));
    EXPECT_TRUE(g.wait_log(1, "Dropped a kill message of 6 bytes from member 1"));
    EXPECT_TRUE(g.wait_log(1, "Dropped a kill message naming node id 99, which is not configured"));

    // Before any cluster status: node 1 exits 0, timer off, record empty;
    // the 300-character reason arrives as its first 255.
    ASSERT_TRUE(g.cmd(1, "arm 600"));
    ASSERT_TRUE(g.wait_output(1, "ARM rc 0"));
    ASSERT_TRUE(g.cmd(0, "kill 2 0 " + std::string(300, 'r')));
    EXPECT_TRUE(g.wait_output(0, "KILL rc 0"));
    int st = exit_status(g.pid(1));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string log1 = g.log(1);
    EXPECT_NE(std::string::npos, log1.find("Received halt message from node " + a + "\n"));
    EXPECT_NE(std::string::npos, log1.find("Daemon exiting due to halt message from node " + a + "\n"));
    EXPECT_NE(std::string::npos, log1.find("Reason: " + std::string(255, 'r') + "\n"));
    EXPECT_EQ(std::string::npos, log1.find(std::string(256, 'r')));
    EXPECT_EQ(0u, device(1).armed);
    EXPECT_EQ("", slurp(record(1)));

    // With a core: node 3 aborts.
    ASSERT_TRUE(g.cmd(0, "kill 4 1 core please"));
    st = exit_status(g.pid(3));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
    EXPECT_TRUE(g.wait_log(3, "Aborting: "));

    // After a cluster status, with the timer armed: node 2 halts and its
    // safety timer resets it.
    for (int i : {0, 2})
        ASSERT_TRUE(g.cmd(i, "status 1 1,3"));
    ASSERT_TRUE(g.wait_output(2, "STATUS rc 0"));
    ASSERT_TRUE(g.cmd(2, "arm 4"));
    ASSERT_TRUE(g.wait_output(2, "ARM rc 0"));
    ASSERT_TRUE(g.cmd(0, "kill 3 0 stale data"));
    st = exit_status(g.pid(2));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(g.wait_log(2, "Halting " + c.hostname(2) + " to preserve data integrity\n"));
    EXPECT_TRUE(wait_until(30s, [&] { return device(2).resets >= 1; }, 100ms));
    EXPECT_NE("", slurp(record(2))); // the record still names the daemon that ran
    if (HasFailure())
        c.dump_logs();
}

TEST_F(KillCluster, NodeIdZeroKillsEveryOtherNodeThenTheSender)
{
    start_all(1);
    ASSERT_TRUE(g.cmd(0, "kill 0 0 everyone"));
    for (int i : {1, 2, 3}) {
        int st = exit_status(g.pid(i));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << i << " " << st;
        EXPECT_TRUE(g.wait_log(i, "Received halt message from node " + c.hostname(0) + "\n")) << i;
    }
    int st = exit_status(g.pid(0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string log0 = g.log(0);
    EXPECT_NE(std::string::npos, log0.find("Attempting to kill all cluster nodes\n"));
    EXPECT_NE(std::string::npos, log0.find("Daemon exiting to preserve data integrity\n"));
    EXPECT_EQ(std::string::npos, log0.find("Received halt message"));
    if (HasFailure())
        c.dump_logs();
}

TEST_F(KillCluster, WithTheClusterFileSystemPackageAKillForcesTheReset)
{
    start_all(1);
    for (int i : {0, 1})
        ASSERT_TRUE(g.cmd(i, "status 1 1,2,3,4"));
    ASSERT_TRUE(g.wait_output(1, "STATUS rc 0"));
    // Node 1 with the package, node 0 without: a kill without core; node 1
    // is reset by the forced deadline, node 0 keeps membership's.
    ASSERT_TRUE(g.cmd(1, "cfs 1"));
    for (int i : {0, 1}) {
        ASSERT_TRUE(g.cmd(i, "arm 600"));
        ASSERT_TRUE(g.wait_output(i, "ARM rc 0"));
    }
    ASSERT_TRUE(g.cmd(1, "kill 2 0 cannot halt package"));
    ASSERT_TRUE(g.cmd(0, "kill 1 0 cannot halt package"));
    EXPECT_TRUE(wait_until(30s, [&] { return device(1).resets >= 1; }, 100ms));
    EXPECT_EQ(0u, device(0).resets);
    EXPECT_EQ(1u, device(0).armed);
    for (int i : {0, 1})
        EXPECT_TRUE(g.wait_log(i, "Halting " + c.hostname(i) + " to preserve data integrity\n")) << i;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
