// hxtracedump against a real cluster daemon on a harness node: no daemon
// (both lines of the connection error, and the path is checked before
// any request), a relative dump path taken from the working directory and
// written by the daemon, the path refusals, the command-line refusals,
// and a daemon whose flight recorder is switched off.
//
// Timings: member timeout 2 s; the waits allow the node to form.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

const char kUsage[] = "usage: hxtracedump [-d daemon_name] -o dumpfile\n";

// hxtracedump on node 0 in directory dir; output and error merged.
CommandResult tracedump(TestCluster &c, const std::string &dir, std::vector<std::string> args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir,
                                  hmtest::installed_program("hxtracedump")};
    argv.insert(argv.end(), args.begin(), args.end());
    return c.run(0, argv, 120s);
}

TEST(Hxtracedump, DumpsOfARealClusterDaemon)
{
    TestCluster c(1);
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.use_hxcfgd();
    h.prepare(0);
    std::string dir = c.node_dir(0) + "/dumps";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    // The configuration daemon runs, the cluster daemon does not.
    CommandResult r = tracedump(c, dir, {"-o", "dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "hxtracedump : Unable to connect to hxcored daemon.\n"
                        "To use this command, hxcored daemon must be running on this node.\n");
    // The path is judged before the daemon is asked for.
    r = tracedump(c, dir, {"-o", "/no/such/dir/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Cannot open the specified file: Could not find directory of file /no/such/dir/f\n");

    h.start(0);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s)) << h.log(0);

    r = tracedump(c, dir, {"-o", "dump"});
    EXPECT_EQ(r.status, 0) << r.output << h.log(0);
    EXPECT_EQ(r.output, "");
    struct stat st;
    ASSERT_EQ(stat((dir + "/dump").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_size, 0);
    EXPECT_NE(hmtest::slurp(dir + "/dump").find("H!MF@RB#uf:"), std::string::npos) << "no recorder header";

    // Through "..": the directory is resolved before the daemon sees it.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    r = tracedump(c, dir + "/sub", {"-d", "hxcored", "-o", "../dump2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(access((dir + "/dump2").c_str(), F_OK), 0);

    struct Row {
        std::vector<std::string> args;
        std::string output;
    } rows[] = {
        {{"-o", dir + "/sub"}, "Cannot open the specified file: " + dir + "/sub exists and is not a regular file\n"},
        {{"-o", "/no/such/dir/f"}, "Cannot open the specified file: Could not find directory of file /no/such/dir/f\n"},
        {{"-d", "other", "-o", "x"}, std::string("Invalid argument\n") + kUsage},
        {{"-d", "hxcored"}, std::string("Invalid argument\n") + kUsage},
    };
    for (const Row &row : rows) {
        r = tracedump(c, dir, row.args);
        EXPECT_EQ(r.status, 1) << row.output;
        EXPECT_EQ(r.output, row.output);
    }
    EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);

    // The recorder switched off: the daemon refuses, and says why.
    c.stop(h.pid(0));
    std::ofstream(c.hmconf(0) + "/hxfrconfig") << "ENABLE no\n";
    // Stopped by the test, not crashed: the start record is cleared as an
    // administrator would after making sure nothing runs.
    std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc).close();
    h.start(0);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s, 2)) << h.log(0);
    r = tracedump(c, dir, {"-o", "dump3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "hxtracedump : Flight Recorder is disabled in hxcored.\n");
    EXPECT_NE(access((dir + "/dump3").c_str(), F_OK), 0);
    if (HasFailure())
        c.dump_logs();
}

} // namespace
