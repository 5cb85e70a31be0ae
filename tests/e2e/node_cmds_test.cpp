// The cluster and node start and halt commands run as programs on three
// harness nodes whose real configuration daemons start the real cluster
// daemons. One cluster, in sequence:
// - hxclusterup on node 0 checks the networks, then forms all three
//   (every daemon logs the three-node formation); run again it names the
//   three running nodes and starts nothing;
// - hxnodedown on node 2 halts its daemon; every node's configuration
//   daemon logs the command's "starting" and "passed" events; hxnodeup on
//   node 2 brings it back;
// - hxclusterup on a subset without the local node is refused; with the
//   local node alone, answered "n", nothing starts;
// - hxclusterdown halts every daemon and prints the metrics note; again,
//   it finds the cluster down;
// - the package commands refuse an unknown package and a package named
//   twice;
// - hxnodedown -d and hxpkgset -r by an ordinary user are refused before
//   the cluster is read.
//
// The daemons run in their own sessions (the configuration daemons start
// them): the test ends what is left by pid file, also on failure. Member
// timeout 2 s; every wait is bounded.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/started_daemons.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name)
{
    return hmtest::program_path(name);
}

TEST(NodeCommands, StartHaltAndRefusalsOnThreeNodes)
{
    TestCluster c(3);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(symlink(bin("hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()), 0);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    h.set_auto_start_timeout_s(120);
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    hmtest::StartedDaemons d(c);
    auto run = [&](int node, std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, limit);
    };
    const std::string n0 = c.hostname(0), n1 = c.hostname(1), n2 = c.hostname(2);

    // The whole cluster forms from node 0.
    auto r = run(0, {"hxclusterup"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The networks are checked before the start, and they pass.
    EXPECT_NE(r.output.find("hxclusterup: Validating network configuration...\nhxclusterup: Network validation "
                            "complete\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Failed to validate"), std::string::npos) << r.output;
    for (int n = 0; n < 3; n++) {
        EXPECT_TRUE(h.wait_log(n, "3 nodes have formed a new cluster", 60s)) << n << "\n" << h.log(n);
        EXPECT_TRUE(d.running(n)) << n;
    }
    // Once the search sees all three up, a second start names each one.
    std::string again;
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        r = run(0, {"hxclusterup"});
        again = r.output;
        return hmtest::count_of(again, "Cluster is already running on") == 3;
    })) << again;
    EXPECT_EQ(r.status, 0) << again;
    for (const std::string &n : {n0, n1, n2})
        EXPECT_NE(again.find("hxclusterup: Cluster is already running on \"" + n + "\".\n"), std::string::npos)
            << again;
    EXPECT_EQ(again.find("Use hxnodeup"), std::string::npos) << again;

    // Node 2 halts itself and comes back.
    r = run(2, {"hxnodedown"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return !d.running(2); }));
    EXPECT_TRUE(h.wait_log(0, "2 nodes have formed a new cluster", 60s)) << h.log(0);
    for (int n = 0; n < 3; n++) {
        std::string cfgd = c.output_of(n, "cfgd");
        EXPECT_NE(cfgd.find("hxnodedown +starting"), std::string::npos) << n << "\n" << cfgd;
        EXPECT_NE(cfgd.find("hxnodedown +passed"), std::string::npos) << n << "\n" << cfgd;
    }
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        r = run(2, {"hxnodeup"});
        return r.status == 0;
    })) << r.output;
    EXPECT_NE(r.output.find("hxnodeup: Validating network configuration...\nhxnodeup: Network validation complete\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Failed to validate"), std::string::npos) << r.output;
    EXPECT_TRUE(d.running(2));
    EXPECT_TRUE(h.wait_log(0, "3 nodes have formed a new cluster", 60s, 2)) << h.log(0);

    // The package commands' own refusals on the running cluster (it has no
    // packages): an unknown name, and a name given twice, refused before
    // any name is looked up.
    r = run(0, {"hxpkgstart", "x"}, 60s);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxpkgstart: Package x not found\n"), std::string::npos) << r.output;
    r = run(0, {"hxpkgstop", "x", "x"}, 60s);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error: Duplicate name x entered on command line.\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;

    // A subset start must hold the local node; the local node alone asks
    // first, and "n" starts nothing.
    r = run(0, {"hxclusterup", "-n", n1});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxclusterup: Local node \"" + n0 +
                            "\" must be specified when starting the cluster on a subset of nodes.\n"),
              std::string::npos)
        << r.output;
    r = c.run(0, {"/bin/sh", "-c", "echo n | " + bin("hxclusterup") + " -n " + n0}, 180s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("WARNING:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("       " + n1 + "\n       " + n2 + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Are you sure you want to continue (y/[n])? \nStartup aborted.\n"), std::string::npos)
        << r.output;

    // An ordinary user's detach is refused before anything is read.
    r = c.run_as(0, "nobody", {bin("hxnodedown"), "-d"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxnodedown: Non-root users are not authorized to run this command with -d option.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Unable"), std::string::npos) << r.output;
    // The hidden switch that skips the rehearsal protection is root's only.
    r = c.run_as(0, "nobody", {bin("hxpkgset"), "-r", "-e", "p"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxpkgset: Must be super-user to run this command.\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Unable"), std::string::npos) << r.output;

    // The whole cluster halts, then is found down.
    r = run(0, {"hxclusterdown"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("NOTE: If Cluster Metrics is configured"), std::string::npos) << r.output;
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return !d.running(0) && !d.running(1) && !d.running(2); }));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        r = run(0, {"hxclusterdown"});
        return r.output.find("The cluster currently does not appear to be active.\n") != std::string::npos;
    })) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("NOTE:"), std::string::npos) << r.output;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
