// Configuration transactions while a daemon dies: a program on one node
// commits while a callback program on node 3 holds the prepare (or the
// commit), and one node's hxcored is killed in that window (the
// coordinator, the member that holds the phase, or a member that has
// already passed it). The program
// gets one final answer, and every surviving node ends with the same
// database file and data version: the change is there on all of them when
// the answer says committed, and on none when it says failed.
// A transaction a program has begun (and not yet committed) outlives the
// coordinator: after the survivors have re-formed, its commit succeeds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

std::string client_bin() { return hmtest::test_bin("cdb_client"); }

std::string file_of(TestCluster &c, int i) { return hmtest::slurp(c.hmconf(i) + "/hxclconfig"); }

using hmtest::count_of;

// The data version a program on node i reads; -1 when it cannot.
long version_on(TestCluster &c, int i)
{
    hmtest::CommandResult r = c.run(i, {client_bin(), "version"}, 60s);
    size_t at = r.output.find("version ");
    if (r.status != 0 || at == std::string::npos)
        return -1;
    return strtol(r.output.c_str() + at + 8, nullptr, 10);
}

constexpr const char *kReformed = HxcoredNodes::kReformed;

struct Scenario {
    int client; // the node whose program commits
    int victim; // the node whose hxcored is killed while node 3 holds the phase
    const char *phase = "prepare"; // the callback call node 3 holds
    int veto = 0;                  // node 3's answer to the prepare
    bool committed = false;        // the answer the scenario must give
};

// Node indexes: 0 is node 1, the coordinator (lowest id); the callback
// program that holds the prepare runs on index 2 (node 3).
void run_scenario(const Scenario &s)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons report the running cluster daemon to
    // the programs' node search.
    ASSERT_TRUE(h.start_reformed(3));
    ASSERT_TRUE(h.wait_log(1, "updated coordinator 1,", 10s)) << h.log(1);

    // The object the callback watches below.
    hmtest::CommandResult r = c.run(s.client, {client_bin(), "commit", "create:/fail=top"}, 60s);
    ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        return file_of(c, 0) == file_of(c, 1) && file_of(c, 1) == file_of(c, 2);
    }));
    std::vector<int> survivors;
    for (int i = 0; i < 3; i++)
        if (i != s.victim)
            survivors.push_back(i);
    const std::string before = file_of(c, survivors[0]);
    const long v_before = version_on(c, survivors[0]);
    ASSERT_GT(v_before, 0);

    // Node 3's program answers the phase only after 15 s (member timeout 2 s).
    hmtest::Ready stall =
        c.spawn_ready(2, {client_bin(), "callback", "/fail/*", std::to_string(s.veto), "300", "15", s.phase}, "stall",
                      "ready", 30s);
    ASSERT_TRUE(stall.ok) << stall.why << "\n" << c.output_of(2, "stall");
    pid_t client = c.spawn(s.client, {client_bin(), "commit", "create:/fail/a=1"}, "commit");
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return c.output_of(2, "stall").find(s.phase) != std::string::npos; }))
        << c.output_of(2, "stall") << c.output_of(s.client, "commit") << h.log(0);
    ASSERT_EQ(0, kill(h.pid(s.victim), SIGKILL));

    // One final answer, after the survivors have re-formed; the program ends.
    ASSERT_TRUE(hmtest::wait_until(150s, [&] { return HxcoredNodes::gone(client); })) << c.output_of(s.client, "commit") << h.log(survivors[0]) << h.log(survivors[1]);
    std::string out = c.output_of(s.client, "commit");
    EXPECT_EQ(1u, count_of(out, "commit ")) << out;
    const bool committed = out.find("commit 0 0\n") != std::string::npos;
    EXPECT_EQ(s.committed, committed) << out;
    if (s.veto) {
        EXPECT_NE(std::string::npos, out.find("commit -1 " + std::to_string(s.veto) + "\n")) << out;
    }
    ::testing::Test::RecordProperty("answer", out);
    ::testing::Test::RecordProperty("callback", c.output_of(2, "stall"));
    for (int i : survivors)
        EXPECT_TRUE(h.wait_log(i, kReformed, 60s, 2)) << "node " << i << "\n" << h.log(i);

    // The same file and data version on every survivor: all or nothing.
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return file_of(c, survivors[0]) == file_of(c, survivors[1]); }))
        << out << h.log(survivors[0]) << h.log(survivors[1]);
    // The callback program of a surviving node 3 saw the same end.
    if (s.victim != 2) {
        EXPECT_TRUE(hmtest::wait_until(30s, [&] {
            return c.output_of(2, "stall").find(committed ? "commit" : "rollback") != std::string::npos;
        })) << c.output_of(2, "stall");
    }
    for (int i : survivors) {
        SCOPED_TRACE("node " + std::to_string(i + 1) + (committed ? ", committed" : ", failed"));
        EXPECT_EQ(committed, file_of(c, i) != before) << out;
        EXPECT_EQ(version_on(c, i), v_before + (committed ? 1 : 0)) << out;
    }
}

// The answers, from the recovery's rule for the states the survivors
// report: a node still PREPARING is waited for and, its prepare accepted,
// the transaction commits; a veto aborts it; a node COMMITTING or COMMITTED
// (the coordinator decided) makes it commit.
TEST(CdbFailure, CoordinatorKilledWhileACallbackHoldsThePrepare)
{
    run_scenario({1, 0, "prepare", 0, true});
}

TEST(CdbFailure, CoordinatorKilledWhileACallbackHoldsAVeto)
{
    run_scenario({1, 0, "prepare", 5, false});
}

TEST(CdbFailure, CoordinatorKilledWhileACallbackHoldsTheCommit)
{
    run_scenario({1, 0, "commit", 0, true});
}

TEST(CdbFailure, MemberHoldingThePrepareKilled)
{
    run_scenario({1, 2, "prepare", 0, true});
}

TEST(CdbFailure, PreparedMemberKilledWhileAnotherHoldsThePrepare)
{
    run_scenario({0, 1, "prepare", 0, true});
}

// A program on node 2 has begun a transaction and made its change when a
// daemon is killed: the coordinator (node 1), or node 3, which then starts
// again and joins while the transaction is still open. The new coordinator
// (the lowest surviving id) finds the transaction begun on every survivor
// and keeps it for the program's node; a joining node that knows nothing
// of it is given the begin before the reformation ends. The program's
// commit, sent after the reformation or while it is still under way,
// succeeds and the change is on every node that runs.
struct BegunScenario {
    int victim;
    bool commit_at_once = false;
    bool rejoin = false;
};

void run_begun_scenario(const BegunScenario &s)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    ASSERT_TRUE(h.start_reformed(3));
    ASSERT_TRUE(h.wait_log(1, "updated coordinator 1,", 10s)) << h.log(1);
    std::vector<int> survivors;
    for (int i = 0; i < 3; i++)
        if (i != s.victim)
            survivors.push_back(i);
    const int coordinator = survivors[0];
    const std::string before = file_of(c, 1);
    const long v_before = version_on(c, 1);
    ASSERT_GT(v_before, 0);

    const std::string go = c.node_dir(1) + "/go";
    pid_t client = c.spawn(1, {client_bin(), "hold", go, "create:/held=1"}, "hold");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return c.output_of(1, "hold").find("begun") != std::string::npos; }))
        << c.output_of(1, "hold") << h.log(0);
    ASSERT_EQ(std::string::npos, c.output_of(1, "hold").find("failed")) << c.output_of(1, "hold");
    const pid_t victim = h.pid(s.victim);
    ASSERT_EQ(0, kill(victim, SIGKILL));
    if (s.commit_at_once)
        std::ofstream(go).close();
    for (int i : survivors)
        ASSERT_TRUE(h.wait_log(i, kReformed, 150s, 2)) << "node " << i << "\n" << h.log(i);
    // The new coordinator found the transaction begun on both survivors
    // and kept it for the program's node.
    EXPECT_TRUE(h.wait_log(coordinator, "Coordinator transaction state is BEGUN", 10s)) << h.log(coordinator);
    EXPECT_TRUE(h.wait_log(coordinator, "0 no trans, 0 beginning, 2 begun", 10s)) << h.log(coordinator);
    std::vector<int> running = survivors;
    if (s.rejoin) {
        ASSERT_TRUE(hmtest::wait_until(30s, [&] { return HxcoredNodes::gone(victim); }));
        std::ofstream(c.hmrun(s.victim) + "/.hx_start_time", std::ios::trunc).close();
        const size_t restarted_from = h.count_log(s.victim, kReformed);
        h.start(s.victim);
        for (int i : survivors)
            ASSERT_TRUE(h.wait_log(i, kReformed, 150s, 3)) << "node " << i << "\n" << h.log(i);
        ASSERT_TRUE(h.wait_log(s.victim, kReformed, 150s, restarted_from + 1)) << h.log(s.victim);
        EXPECT_TRUE(h.wait_log(coordinator, "1 no trans, 0 beginning, 2 begun", 10s)) << h.log(coordinator);
        running = {0, 1, 2};
    }
    if (!s.commit_at_once)
        std::ofstream(go).close();

    ASSERT_TRUE(hmtest::wait_until(150s, [&] { return HxcoredNodes::gone(client); }))
        << c.output_of(1, "hold") << h.log(coordinator);
    const std::string out = c.output_of(1, "hold");
    EXPECT_NE(std::string::npos, out.find("commit 0 0\n")) << out << h.log(coordinator);
    for (int i : running) {
        SCOPED_TRACE("node " + std::to_string(i + 1));
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return file_of(c, i) == file_of(c, 1); })) << out << h.log(i);
        EXPECT_NE(before, file_of(c, i));
        EXPECT_NE(std::string::npos, file_of(c, i).find("held"));
        EXPECT_EQ(v_before + 1, version_on(c, i)) << out;
    }
}

TEST(CdbFailure, ABegunTransactionIsCommittedAfterTheCoordinatorIsKilled)
{
    run_begun_scenario({0});
}

TEST(CdbFailure, ACommitSentWhileTheSurvivorsReformSucceeds)
{
    run_begun_scenario({0, true});
}

TEST(CdbFailure, ANodeJoiningWhileATransactionIsBegunGetsItsCommit)
{
    run_begun_scenario({2, false, true});
}

} // namespace
