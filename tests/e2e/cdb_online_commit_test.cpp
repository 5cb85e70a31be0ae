// Configuration transactions of a program on one node, carried out by the
// real hxcored daemons of three harness nodes: every node's database file
// ends byte-identical, one data version higher; a program's callback on
// another node that refuses the prepare fails the commit with its code and
// leaves every file as it was.
#include <gtest/gtest.h>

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

// Waits until every node's file equals node 0's and differs from `old`.
bool files_converge(TestCluster &c, const std::string &old)
{
    return hmtest::wait_until(30s, [&] {
        std::string f0 = file_of(c, 0);
        return !f0.empty() && f0 != old && file_of(c, 1) == f0 && file_of(c, 2) == f0;
    });
}

// The "version V" lines of a client's output.
std::vector<unsigned> versions(const std::string &out)
{
    std::vector<unsigned> v;
    for (size_t at = out.find("version "); at != std::string::npos; at = out.find("version ", at + 1))
        v.push_back(unsigned(strtoul(out.c_str() + at + 8, nullptr, 10)));
    return v;
}

TEST(CdbOnlineCommit, CommitsReachEveryNodeAndACallbackVetoFailsThem)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons report the running cluster daemon to
    // the programs' node search.
    ASSERT_TRUE(h.start_reformed(3));

    struct Step {
        const char *what;
        std::vector<std::string> ops;
    } steps[] = {
        {"creates", {"create:/e2e=top", "create:/e2e/a=1", "create:/e2e/b=2"}},
        {"an update and a delete", {"update:/e2e/a=3", "delete:/e2e/b"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        std::string before = file_of(c, 0);
        std::vector<std::string> argv = {client_bin(), "commit"};
        argv.insert(argv.end(), s.ops.begin(), s.ops.end());
        hmtest::CommandResult r = c.run(1, argv, 60s);
        ASSERT_EQ(r.status, 0) << r.output << h.log(1);
        EXPECT_NE(std::string::npos, r.output.find("mode 2\n")) << r.output; // online
        EXPECT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);
        std::vector<unsigned> v = versions(r.output);
        ASSERT_EQ(v.size(), 2u) << r.output;
        EXPECT_EQ(v[1], v[0] + 1) << r.output;
        EXPECT_TRUE(files_converge(c, before)) << h.log(0) << h.log(1) << h.log(2);
    }

    // A program on node 3 refuses every prepare of a change below /e2e with 5.
    std::string before = file_of(c, 0);
    hmtest::Ready veto = c.spawn_ready(2, {client_bin(), "callback", "/e2e/*", "5", "120"}, "veto", "ready", 30s);
    ASSERT_TRUE(veto.ok) << veto.why << "\n" << hmtest::slurp(c.logdir(2) + "/veto.out");
    hmtest::CommandResult r = c.run(1, {client_bin(), "commit", "create:/e2e/c=9"}, 60s);
    EXPECT_NE(std::string::npos, r.output.find("commit -1 5\n")) << r.output << h.log(0) << h.log(2);
    EXPECT_NE(std::string::npos, hmtest::slurp(c.logdir(2) + "/veto.out").find("prepare"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(file_of(c, i), before) << "node " << i;
}

TEST(CdbOnlineCommit, ANodeTwoVersionsBehindIsHaltedWhenItJoins)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons report the running cluster daemon to
    // the programs' node search.
    ASSERT_TRUE(h.start_reformed(3));

    // Node 3's daemon dies; two commits pass without it.
    ASSERT_TRUE(h.kill_reformed(2, 3));
    for (const char *op : {"create:/behind=1", "update:/behind=2"}) {
        hmtest::CommandResult r = c.run(1, {client_bin(), "commit", op}, 60s);
        ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);
    }

    // Back with its old file, it is halted by the coordinator (node 1).
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return HxcoredNodes::gone(h.pid(2)); }));
    std::ofstream(c.hmrun(2) + "/.hx_start_time", std::ios::trunc).close();
    h.start(2);
    ASSERT_TRUE(h.wait_log(0, "Halting node 3 as its configuration data version", 90s)) << h.log(0) << h.log(2);
    std::string t = h.log(0);
    EXPECT_NE(std::string::npos, t.find("is older than rest of the cluster")) << t;
    EXPECT_NE(std::string::npos,
              t.find("Restarting node 3 with hxnodeup will re-sync the configuration and the node will be allowed to "
                     "join.\n"))
        << t;
    // The two that hold the data go on reforming.
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return HxcoredNodes::gone(h.pid(2)); })) << h.log(2);
}

} // namespace
