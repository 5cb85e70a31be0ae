// The step barrier on three harness nodes (the group-messaging test program
// with the status store, the kill module and the barrier): a step that
// completes for all at once, an unknown activity, a new incarnation while
// nodes wait, a caller behind its own status, requests that arrive before
// the coordinator's status, protocol breaches by a peer, and the kill of a
// node that never reaches a step.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "e2e/support/harness.h"
#include "gmsg/support/gmsg_nodes.h"
#include "support/wait.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

class Barrier : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        for (int i = 0; i < c.size(); i++)
            ASSERT_TRUE(g.start_with_modules(i));
        ASSERT_TRUE(g.form(1, {0, 1, 2}, 60s));
    }
    // Publishes the status of incarnation inc (all three up, node 0 the
    // coordinator) on the given nodes.
    void status(uint32_t inc, std::initializer_list<int> nodes)
    {
        for (int i : nodes) {
            int before = g.count_output(i, "STATUS rc 0");
            ASSERT_TRUE(g.cmd(i, "status " + std::to_string(inc) + " 1,2,3"));
            ASSERT_TRUE(g.wait_output(i, "STATUS rc 0", 20s, before + 1));
        }
    }
    bool sync(int i, const std::string &args) { return g.cmd(i, "sync " + args); }
    TestCluster c{3};
    GmsgNodes g{c};
};

TEST_F(Barrier, StepsCompleteTogetherAndANewIncarnationAbortsTheWaiting)
{
    status(1, {0, 1, 2});
    // The first two wait; the third releases all three.
    ASSERT_TRUE(sync(1, "1 2 0"));
    ASSERT_TRUE(sync(2, "1 2 0"));
    ASSERT_TRUE(g.wait_log(0, "Nodes at step 0:  2"));
    // Held while the third is missing: a wait that ends early only when
    // one of them is released.
    EXPECT_FALSE(wait_until(1s, [&] { return g.count_output(1, "SYNCED") + g.count_output(2, "SYNCED") > 0; }));
    EXPECT_EQ(0, g.count_log(0, "All nodes are at step 0 for activity 2"));
    ASSERT_TRUE(sync(0, "1 2 0"));
    for (int i : {0, 1, 2})
        EXPECT_TRUE(g.wait_output(i, "SYNCED 1 2 0 0")) << i;
    EXPECT_EQ(1, g.count_log(0, "All nodes are at step 0 for activity 2"));

    // An activity the coordinator does not have.
    ASSERT_TRUE(sync(1, "1 4 0"));
    EXPECT_TRUE(g.wait_output(1, "SYNCED 1 4 0 2"));

    // A peer's breaches are refused with STEPABORTED; the coordinator stays.
    ASSERT_TRUE(g.cmd(2, "syncraw 1 77 1 2 5")); // out of order
    EXPECT_TRUE(g.wait_output(2, "RAWSYNC 1"));
    ASSERT_TRUE(g.cmd(2, "syncraw 1 55 1 2 1")); // another cluster
    EXPECT_TRUE(g.wait_output(2, "RAWSYNC 1", 20s, 2));
    ASSERT_TRUE(g.cmd(1, "syncraw 2 77 1 2 1")); // to a node that is not the coordinator
    EXPECT_TRUE(g.wait_output(1, "RAWSYNC 1"));
    EXPECT_TRUE(g.wait_log(0, "Refusing cl_sync request from node 3: step out of order"));
    EXPECT_TRUE(g.wait_log(0, "Refusing cl_sync request from node 3: wrong cluster id"));

    // Two wait at step 1 when incarnation 2 arrives: both are aborted.
    ASSERT_TRUE(sync(1, "1 2 1"));
    ASSERT_TRUE(sync(2, "1 2 1"));
    ASSERT_TRUE(g.wait_log(0, "Nodes at step 1:  2"));
    status(2, {0, 1, 2});
    for (int i : {1, 2})
        EXPECT_TRUE(g.wait_output(i, "SYNCED 1 2 1 1")) << i;
    // Node 1 is now a step behind its own status: aborted locally.
    ASSERT_TRUE(sync(1, "1 2 1"));
    EXPECT_TRUE(g.wait_output(1, "SYNC rc 1"));
    EXPECT_TRUE(g.wait_log(1, "detected locally, no message sent to the coordinator"));
    // The entries restarted at -1: step 0 of incarnation 2 completes.
    for (int i : {0, 1, 2})
        ASSERT_TRUE(sync(i, "2 2 0"));
    for (int i : {0, 1, 2})
        EXPECT_TRUE(g.wait_output(i, "SYNCED 2 2 0 0")) << i;
    for (int i : {0, 1, 2})
        EXPECT_EQ(0, kill(g.pid(i), 0)) << i; // every daemon is still up
    if (HasFailure())
        c.dump_logs();
}

TEST_F(Barrier, RequestsBeforeTheCoordinatorsStatusWaitForIt)
{
    status(1, {1, 2});
    ASSERT_TRUE(sync(1, "1 3 0"));
    ASSERT_TRUE(sync(2, "1 3 0"));
    EXPECT_TRUE(g.wait_log(0, "Queueing future message", 20s, 2));
    status(1, {0});
    EXPECT_TRUE(g.wait_log(0, "Replaying future message from node 2"));
    // A second request of a waiting node is refused; the first still waits.
    ASSERT_TRUE(g.cmd(1, "syncraw 1 77 1 3 0"));
    EXPECT_TRUE(g.wait_output(1, "RAWSYNC 1"));
    EXPECT_TRUE(g.wait_log(0, "Refusing cl_sync request from node 2: a request of this node is waiting already"));
    ASSERT_TRUE(sync(0, "1 3 0"));
    for (int i : {0, 1, 2})
        EXPECT_TRUE(g.wait_output(i, "SYNCED 1 3 0 0")) << i;
    if (HasFailure())
        c.dump_logs();
}

TEST_F(Barrier, ANodeThatNeverReachesTheStepIsKilled)
{
    status(1, {0, 1, 2});
    ASSERT_TRUE(g.cmd(0, "synctimeout 3000000"));
    ASSERT_TRUE(sync(0, "1 2 0"));
    ASSERT_TRUE(sync(1, "1 2 0"));
    EXPECT_TRUE(g.wait_log(0, "Node id 3 did not reach sync step 0 for activity 2 within timeout", 30s));
    // The kill asks for a core: node 2 aborts; the others stay.
    int st = -1;
    EXPECT_TRUE(wait_until(30s, [&] { return waitpid(g.pid(2), &st, WNOHANG) == g.pid(2); }, 50ms));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
    EXPECT_TRUE(g.wait_log(2, "This node did not reach sync step 0 for activity 2 within timeout"));
    for (int i : {0, 1})
        EXPECT_EQ(0, kill(g.pid(i), 0)) << i;
    EXPECT_EQ(0, g.count_log(0, "Node id 2 did not reach"));
    EXPECT_EQ(0, g.count_log(0, "Node id 1 did not reach"));
    if (HasFailure())
        c.dump_logs();
}

} // namespace
