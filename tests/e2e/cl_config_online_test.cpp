// The configuration client online against a real hxcored: the program
// cl_config_online (a gtest program of its own) runs its cases on a
// one-node cluster whose daemon serves local service 10; every change it
// commits is written to the node's database file by the daemon, and a
// second program's callback that refuses the prepare fails a commit. On
// three nodes, one of them down, a commit is replayed into the down
// node's file through its configuration daemon, and is not when the
// committing node's own file cannot be read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

TEST(ClConfigOnline, ClientCasesPassAgainstTheNodesDaemon)
{
    TestCluster c(1);
    HxcoredNodes h(c);
    // The real configuration daemon: it reports the running cluster daemon
    // to the programs' node search.
    ASSERT_TRUE(h.start_reformed(1));

    const char *b = getenv("HM_TEST_BIN_DIR");
    std::string bin = std::string(b ? b : ".") + "/tests/";
    // A program that refuses every prepare of a change below /veto.
    hmtest::Ready vetoer = c.spawn_ready(0, {bin + "cdb_client", "callback", "/veto/*", "3013", "120"}, "veto", "ready", 30s);
    ASSERT_TRUE(vetoer.ok) << vetoer.why << "\n" << hmtest::slurp(c.logdir(0) + "/veto.out");

    std::string before = hmtest::slurp(c.hmconf(0) + "/hxclconfig");
    hmtest::CommandResult r = c.run(0, {bin + "cl_config_online"}, 120s);
    EXPECT_EQ(r.status, 0) << r.output << h.log(0);
    EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 3 tests.")) << r.output;
    // The refusing program was asked in the prepare phase, and only then.
    std::string veto = hmtest::slurp(c.logdir(0) + "/veto.out");
    EXPECT_NE(std::string::npos, veto.find("prepare ")) << veto;
    EXPECT_EQ(std::string::npos, veto.find("commit ")) << veto;
    EXPECT_EQ(std::string::npos, r.output.find("[  FAILED  ]")) << r.output;
    // The daemon wrote the commits to its file.
    EXPECT_NE(hmtest::slurp(c.hmconf(0) + "/hxclconfig"), before);
}

TEST(ClConfigOnline, ACommitIsReplayedIntoTheFileOfADownMember)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons; node 3's cluster daemon is killed
    // once formed, and its configuration daemon reports it down from then
    // on.
    ASSERT_TRUE(h.start_reformed(3));
    ASSERT_TRUE(h.kill_reformed(2, 3));

    std::string before = hmtest::slurp(c.hmconf(2) + "/hxclconfig");
    const std::string write_line = "Updated file " + c.hmconf(2) + "/hxclconfig for node ";
    size_t writes = hmtest::count_of(c.output_of(2, "cfgd"), write_line);
    const char *b = getenv("HM_TEST_BIN_DIR");
    std::string bin = std::string(b ? b : ".") + "/tests/cl_config_online";
    hmtest::CommandResult r =
        c.run(0, {bin, "--gtest_also_run_disabled_tests", "--gtest_filter=*ADownNodesFileIsRewrittenByReplay"}, 120s);
    EXPECT_EQ(r.status, 0) << r.output << h.log(0);
    EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test.")) << r.output;
    // Node 3's configuration daemon wrote its file once (through a
    // temporary file).
    std::string cfgd = c.output_of(2, "cfgd");
    EXPECT_EQ(hmtest::count_of(cfgd, write_line), writes + 1) << cfgd;
    EXPECT_NE(hmtest::slurp(c.hmconf(2) + "/hxclconfig"), before);

    // With node 1's own file damaged during the transaction there is no
    // image to replay on: the commit stands online, node 3's file is not
    // written and the caller is warned.
    before = hmtest::slurp(c.hmconf(2) + "/hxclconfig");
    r = c.run(0, {bin, "--gtest_also_run_disabled_tests", "--gtest_filter=*ADamagedPreCommitFileLeavesTheDownNodesFileAlone"},
              120s);
    EXPECT_EQ(r.status, 0) << r.output << h.log(0);
    EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test.")) << r.output;
    cfgd = hmtest::slurp(c.logdir(2) + "/cfgd.out");
    EXPECT_EQ(hmtest::count_of(cfgd, write_line), writes + 1) << cfgd;
    EXPECT_EQ(hmtest::slurp(c.hmconf(2) + "/hxclconfig"), before);
}

} // namespace
