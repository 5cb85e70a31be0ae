// The package commands for the packages of several nodes, as programs on
// three harness nodes with the real hxcfgd (which starts the real hxcored
// with hxclusterup) and hxprocd: mn, a multi-node package, and sm, a
// system multi-node package, both modular on the three nodes, neither
// started by itself; their shared control script appends
// "<action> <package> <node>" to a trace file the nodes share.
//  - hxpkgset -e mn: switching on for mn, placement starts it on every
//    node;
//  - hxpkgstop mn halts it on the three nodes, and nothing starts it
//    again; hxpkgstart mn starts it on the three again;
//  - hxpkgstart sm: its switching goes on and the command waits until sm
//    runs on every node; hxpkgstop sm is one halt request without a node,
//    which halts it on every node for good.
// Each mn command is one parallel request (ops 36, 35, 34), as its node's
// command server logs it.
// (The failover kind: tests/e2e/pkg_cmds_test.cpp.)
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
// Member timeout 2 s; every wait is bounded with room for several
// reformations.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name) { return hmtest::program_path(name); }

TEST(MultiNodePackageCommands, EnableHaltAndStartReachEveryNode)
{
    TestCluster c(3);
    const std::string dir = c.node_dir(0) + "/pkgs";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string script = dir + "/control.sh", trace_file = dir + "/trace";
    std::ofstream(script) << "#!/bin/sh\necho \"$1 $HM_PACKAGE $(uname -n)\" >> " << trace_file << "\nexit 0\n";
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    HxcoredNodes h(c);
    ASSERT_TRUE(hmtest::use_package_daemons(c, h));
    h.set_db_editor([&](cdbfx::Builder &b) {
        const std::pair<const char *, uint32_t> pkgs[] = {{"mn", BCONFIG_PKG_MULTI_NODE},
                                                          {"sm", BCONFIG_PKG_SYSTEM_MULTI_NODE}};
        uint32_t id = 1;
        for (auto [name, type] : pkgs) {
            b.pkg(name, id++, type | BCONFIG_PKG_MODULAR, script, script, 60, 60);
            for (int n = 0; n < 3; n++)
                b.pkg_node(name, c.hostname(n), uint32_t(n + 1), uint32_t(n + 1));
        }
    });
    for (int i = 0; i < 3; i++) {
        // Level 3: the command server names each request it receives.
        c.set_platform_var(i, "HXCORED_CSV_LOG_LEVEL", "3");
        ASSERT_TRUE(hmtest::prepare_package_node(c, h, i));
    }
    hmtest::StartedDaemons d(c);
    auto run = [&](int node, std::vector<std::string> argv) {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, 180s);
    };
    auto trace = [&] { return hmtest::slurp(trace_file); };
    // Lines "<action> <package> <node>" for every node, in any order.
    auto on_every_node = [&](const std::string &action, const std::string &pkg, size_t times) {
        for (int n = 0; n < 3; n++)
            if (hmtest::count_of(trace(), action + " " + pkg + " " + c.hostname(n) + "\n") != times)
                return false;
        return true;
    };

    ASSERT_TRUE(hmtest::package_cluster_up(c, h));
    hmtest::CommandResult r;
    EXPECT_EQ("", trace());

    // The multi-node package: switching on starts it on every node, a
    // halt halts it on every node (and keeps those nodes out), a start
    // starts it there again.
    r = run(2, {"hxpkgset", "-e", "mn"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return on_every_node("start", "mn", 1); })) << trace();
    r = run(1, {"hxpkgstop", "mn"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(on_every_node("stop", "mn", 1)) << trace();
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return hmtest::count_of(trace(), "start mn") > 3; })) << trace();
    r = run(1, {"hxpkgstart", "mn"});
    EXPECT_EQ(r.status, 0) << r.output << h.log(0);
    EXPECT_TRUE(on_every_node("start", "mn", 2)) << trace();
    // Each command was one parallel request to its node's command server.
    EXPECT_EQ(1u, h.count_log(2, "Received a PKG_PARALLEL_SW_ENABLE_REQ message.")) << h.log(2);
    EXPECT_EQ(1u, h.count_log(1, "Received a PKG_PARALLEL_HALT_REQ message.")) << h.log(1);
    EXPECT_EQ(1u, h.count_log(1, "Received a PKG_PARALLEL_START_REQ message.")) << h.log(1);
    EXPECT_EQ(0u, h.count_log(1, "Received a PKG_HALT_REQ message.") + h.count_log(1, "Received a PKG_START_REQ message."))
        << h.log(1);

    // The system multi-node package: the start turns its switching on and
    // waits until it runs on every node.
    r = run(0, {"hxpkgstart", "sm"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(on_every_node("start", "sm", 1)) << trace();
    // Its halt: one request without a node, halted on every node.
    r = run(0, {"hxpkgstop", "sm"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(on_every_node("stop", "sm", 1)) << trace();
    EXPECT_EQ(1u, h.count_log(0, "Received a PKG_HALT_REQ message.")) << h.log(0);
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return hmtest::count_of(trace(), "start sm") > 3; })) << trace();
    if (HasFailure())
        c.dump_logs();
}

} // namespace
