// hxdo on node 0 running commands on node 1 through the real
// configuration daemons: a command line with its own options, the remote
// exit status and where the output goes, the outfile, the refusals of the
// command line, a node name with a domain, and a known command by label.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::TestCluster;

namespace {

const char kUsage[] = "usage: hxdo node_name [-o cmd_outfile] [-t timeout]\n"
                      "              {cmd [cmd_option...] | -k cmd_label}\n";

struct Streams {
    int status;
    std::string out, err;
};

// hxdo on node 0 with its standard output and error kept apart.
Streams hxdo(TestCluster &c, std::vector<std::string> args)
{
    std::string out = c.node_dir(0) + "/hxdo.stdout", err = c.node_dir(0) + "/hxdo.stderr";
    std::vector<std::string> argv{"/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"", "sh", out,
                                  err, hmtest::installed_program("hxdo")};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = c.run(0, argv, 90s);
    return {r.status, hmtest::slurp(out), hmtest::slurp(err)};
}

TEST(Hxdo, CommandsOnAnotherNode)
{
    TestCluster c(2);
    std::ofstream(c.hmconf(1) + "/hxknowncmds") << "who /usr/bin/whoami ROOT\n";
    hmtest::start_member_cfgd(c, 0, {0, 1});
    hmtest::start_member_cfgd(c, 1, {0, 1});
    const std::string n1 = c.hostname(1);

    // The command's own option stays the command's.
    Streams s = hxdo(c, {n1, "ls", "-l", "/"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out.rfind("total ", 0), 0u) << s.out;
    EXPECT_NE(s.out.find(" etc\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("drwx"), std::string::npos) << s.out;
    EXPECT_EQ(s.err, "");

    // It runs there: the node's own host name, also for a name with a
    // domain.
    s = hxdo(c, {n1 + ".example.com", "hostname"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, n1 + "\n");

    // A failing command: its status, its output on standard error.
    s = hxdo(c, {n1, "echo failing; exit 3"});
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "failing\n");

    // With an outfile: the status line first, nothing on the terminal.
    std::string outfile = c.node_dir(0) + "/result";
    std::ofstream(outfile) << "stale content that must go\n";
    s = hxdo(c, {n1, "-o", outfile, "-t", "30", "echo failing; exit 3"});
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.out + s.err, "");
    EXPECT_EQ(hmtest::slurp(outfile), "3\nfailing\n");

    // A known command by its label, on that node.
    s = hxdo(c, {"-n", n1, "-k", "who"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "root\n");

    // Refusals of the command line: nothing runs.
    std::string marker = c.node_dir(1) + "/ran";
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{n1, "-t", "0", "touch " + marker}, "Invalid timeout with -t : 0. Specify value between 1 and 2147483647\n"},
        {{n1, "-t", "x", "touch " + marker}, "Invalid timeout with -t : 0. Specify value between 1 and 2147483647\n"},
        {{n1, "-n", n1, "touch " + marker}, kUsage},
        {{n1, "-k", "who", "touch " + marker}, std::string("hxdo: Can not specify -k and a regular command as well\n") + kUsage},
        {{"-t", "5", "touch " + marker}, std::string("hxdo: Must specify a node name\n") + kUsage},
    };
    for (const Row &r : rows) {
        s = hxdo(c, r.args);
        EXPECT_EQ(s.status, 1) << r.err;
        EXPECT_EQ(s.err, r.err);
        EXPECT_EQ(s.out, "");
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused command line ran";

    // A node without a configuration daemon: a local failure, status 1.
    s = hxdo(c, {"hxdo-no-such-node", "true"});
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("hxdo: Unable to execute command on the remote node: "), std::string::npos) << s.err;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
