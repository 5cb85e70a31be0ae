// Network probing between the real configuration daemons of harness
// nodes, driven as a command drives it: every node set up, the ports
// collected, then every node asked to probe at once from a process on a
// node of its own (node 3, which takes no part). Probes travel on the
// first bridge; the requests on the second, so that a node cut off the
// first is still asked.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/net_probe_client.h"

using namespace std::chrono_literals;
using hmtest::ProbeEntry;
using hmtest::ProbeRun;
using hmtest::TestCluster;
using hmtest::probe_pairs;

namespace {

constexpr int kController = 3;

// Node `naming` learns the controller's address on the second bridge.
void name_controller_on_second_bridge(TestCluster &c, int naming)
{
    const std::string line = c.addr4(kController, 1) + " " + c.hostname(kController) + "\n";
    ASSERT_EQ(0, c.run_in_node(naming, [&] {
        std::ofstream("/etc/hosts", std::ios::app) << line;
        return 0;
    }));
}

void sh(TestCluster &c, int node, const std::vector<std::string> &cmd)
{
    std::vector<std::string> argv{"ip", "netns", "exec", c.netns(node)};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = hmtest::run_command(argv);
    ASSERT_EQ(0, r.status) << r.output;
}

class CfgdNetProbe : public ::testing::Test {
  protected:
    TestCluster c{4, 2};
    void SetUp() override
    {
        for (int n = 0; n < 3; n++) {
            c.set_platform_var(n, "HXCFGD_LOG_LEVEL", "3");
            c.write_peerallow(n, {{c.hostname(kController), "root"}});
            name_controller_on_second_bridge(c, n);
            c.start_cfgd(n);
        }
        c.start_ident(kController, {"--user", "root"});
    }
};

TEST_F(CfgdNetProbe, ThreeNodesHearEachOtherAtOnceUntilOneIsCutOff)
{
    std::vector<ProbeEntry> entries;
    for (uint32_t n = 0; n < 3; n++)
        entries.push_back({n + 1, 1, c.addr4(int(n), 0)});
    const std::vector<int> nodes = {0, 1, 2};
    const std::vector<std::string> control = {c.addr4(0, 1), c.addr4(1, 1), c.addr4(2, 1)};
    ProbeRun run;
    run.probe_id = 77;
    ASSERT_TRUE(hmtest::set_up_probing(c, kController, nodes, control, run, &entries));
    auto answers = hmtest::probe_all(c, kController, nodes, control, run, entries);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        auto pairs = probe_pairs(answers[i].reply);
        EXPECT_EQ(3u, pairs.size()) << c.output_of(int(i), "hxcfgd");
        for (uint32_t from = 1; from <= 3; from++)
            EXPECT_EQ(1u, pairs.count({from, 1, uint32_t(i + 1), 1})) << from;
        // Every probe sent was heard: the collection stops at once, well
        // before the 5 s of silence that would end it otherwise.
        EXPECT_GE(answers[i].ms, 0);
        EXPECT_LT(answers[i].ms, 2500);
        fprintf(stderr, "node %zu answered after %ld ms\n", i, answers[i].ms);
    }

    // Both bridges under test: every node hears every address of every
    // node, still at once. (Across subnets each node's route leaves from
    // its own address on the destination's bridge, so a source of the
    // other bridge sends nothing there that its receiver would discard
    // and the collection would wait for.)
    std::vector<ProbeEntry> both;
    for (uint32_t n = 0; n < 3; n++)
        for (int b = 0; b < 2; b++)
            both.push_back({n + 1, uint32_t(b + 1), c.addr4(int(n), b)});
    run.probe_id = 79;
    ASSERT_TRUE(hmtest::set_up_probing(c, kController, nodes, control, run, &both));
    answers = hmtest::probe_all(c, kController, nodes, control, run, both);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("node " + std::to_string(i) + ", two bridges");
        EXPECT_EQ(6u, probe_pairs(answers[i].reply).size());
        EXPECT_GE(answers[i].ms, 0);
        EXPECT_LT(answers[i].ms, 2500);
    }

    // Node 2 cut off the probing bridge: nodes 0 and 1 hear each other and
    // themselves, and answer after 5 s without a probe.
    c.cut(2, 0);
    run.probe_id = 78;
    ASSERT_TRUE(hmtest::set_up_probing(c, kController, nodes, control, run, &entries));
    answers = hmtest::probe_all(c, kController, nodes, control, run, entries);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        auto pairs = probe_pairs(answers[i].reply);
        EXPECT_EQ(2u, pairs.size());
        EXPECT_EQ(0u, pairs.count({3, 1, uint32_t(i + 1), 1}));
        EXPECT_GE(answers[i].ms, 4500);
        EXPECT_LT(answers[i].ms, 15000);
    }
    auto lone = probe_pairs(answers[2].reply);
    EXPECT_EQ(1u, lone.size());
    EXPECT_EQ(1u, lone.count({3, 1, 3, 1}));
}

// Node 1 forwards between the bridges; node 0 is only on the first, node
// 2 only on the second. From version 21 the probes across subnets show
// that nodes 0 and 2 reach each other through the router.
TEST_F(CfgdNetProbe, AcrossSubnetsThroughARouterFromVersion21)
{
    sh(c, 0, {"ip", "link", "set", "eth1", "down"});
    sh(c, 0, {"ip", "route", "add", c.subnet4(1) + "/24", "via", c.addr4(1, 0)});
    sh(c, 2, {"ip", "link", "set", "eth0", "down"});
    sh(c, 2, {"ip", "route", "add", c.subnet4(0) + "/24", "via", c.addr4(1, 1)});
    sh(c, 1, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    std::vector<ProbeEntry> entries = {
        {1, 1, c.addr4(0, 0)}, {2, 1, c.addr4(1, 0)}, {2, 2, c.addr4(1, 1)}, {3, 2, c.addr4(2, 1)}};
    const std::vector<int> nodes = {0, 1, 2};
    const std::vector<std::string> control = {c.addr4(0, 0), c.addr4(1, 0), c.addr4(2, 1)};
    ProbeRun run;
    run.duration_s = 2;
    run.probe_id = 90;
    for (uint32_t version : {21u, 20u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        run.version = version;
        run.probe_id++;
        ASSERT_TRUE(hmtest::set_up_probing(c, kController, nodes, control, run, &entries));
        auto answers = hmtest::probe_all(c, kController, nodes, control, run, entries);
        auto at0 = probe_pairs(answers[0].reply), at2 = probe_pairs(answers[2].reply);
        EXPECT_TRUE(at0.count({1, 1, 1, 1})) << "node 0 hears itself";
        EXPECT_TRUE(at2.count({2, 2, 3, 2})) << "node 2 hears the router on its subnet";
        const size_t crossed = version >= 21 ? 1 : 0;
        EXPECT_EQ(crossed, at2.count({1, 1, 3, 2})) << "node 0 to node 2";
        EXPECT_EQ(crossed, at0.count({3, 2, 1, 1})) << "node 2 to node 0";
    }
}

} // namespace
