// The node search across harness nodes, each running the configuration
// daemon (the stand-in where a test needs it slow, silent, old or
// claiming a running cluster): early end of a named search, the quiet period of a
// broadcast search, expiry of a silent node with its connection closed,
// the down-rev query to an old daemon, the sibling waves of the
// local-cluster scopes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/search_fixture.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::lines_with;
using hmtest::SearchTest;
using hmtest::TestCluster;

namespace {

auto pnodes = hmtest::search_tool_pnodes;
auto search_ms = [](const std::string &out) { return hmtest::search_tool_ms(out); };

TEST_F(SearchTest, NamedSearchThatEveryoneAnswersEndsEarly)
{
    TestCluster c(3);
    for (int n = 0; n < 3; n++)
        start_hxcfgd(c, n, {0, 1, 2});
    std::string names = c.hostname(0) + "," + c.hostname(1) + "," + c.hostname(2);
    std::string out = run_tool(c, {"search:0:" + names, "dump"});
    auto p = pnodes(out);
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(p[c.hostname(n)]["answered"], "1") << out;
        EXPECT_EQ(p[c.hostname(n)]["cluster"], "c1") << out;
    }
    // The pass would wait 30 s for a missing answer.
    long ms = search_ms(out);
    EXPECT_GE(ms, 0) << out;
    EXPECT_LT(ms, 15000) << out;
    EXPECT_TRUE(lines_with(out, "Timed out waiting for udp responses").empty()) << out;
}

// A cluster name no node claims keeps a named pass waiting its whole
// time-out: 30 s, or what the node's test variable sets (1 to 30 s; any
// other value leaves the 30 s).
TEST_F(SearchTest, NamedSearchWaitsForAnUnclaimedClusterItsTimeOut)
{
    TestCluster c(2);
    for (int n = 0; n < 2; n++)
        start_hxcfgd(c, n, {0, 1});
    const std::string step = "search:0:" + c.hostname(0) + "," + c.hostname(1) + ":nosuch";
    struct Row {
        const char *value;
        long min_ms, max_ms;
    };
    for (const Row &row : {Row{"4", 3500, 20000}, Row{"0", 28000, 50000}}) {
        SCOPED_TRACE(row.value);
        c.set_platform_var(0, "CL_COM_TEST_NAMED_SEARCH_SECONDS", row.value);
        std::string out = run_tool(c, {step, "dump"});
        auto p = pnodes(out);
        for (int n = 0; n < 2; n++)
            EXPECT_EQ(p[c.hostname(n)]["answered"], "1") << out;
        long ms = search_ms(out);
        EXPECT_GE(ms, row.min_ms) << out;
        EXPECT_LT(ms, row.max_ms) << out;
    }
}

// The local pass waits for this node's configuration daemon: 60 s, or
// what the node's test variable sets (the same rules as the named one's).
// With no daemon it waits that whole time and finds no local node.
TEST_F(SearchTest, LocalSearchWaitsForAnAbsentDaemonItsTimeOut)
{
    TestCluster c(1);
    c.set_platform_var(0, "CL_COM_TEST_LOCAL_SEARCH_SECONDS", "3");
    std::string out = run_tool(c, {"search:2", "dump"});
    std::vector<std::string> passes = lines_with(out, "Search pass ");
    ASSERT_EQ(passes.size(), 1u) << out;
    EXPECT_NE(passes[0].find("(3 s)"), std::string::npos) << out;
    long ms = search_ms(out);
    EXPECT_GE(ms, 2500) << out;
    EXPECT_LT(ms, 20000) << out;
    EXPECT_EQ(pnodes(out)[c.hostname(0)]["answered"], "") << out;
}

TEST_F(SearchTest, ScopeAllWaitsThreeSecondsAfterTheLastAnswer)
{
    TestCluster c(3);
    start_daemon(c, 0, {0, 1, 2});
    start_daemon(c, 1, {0, 1, 2});
    start_daemon(c, 2, {0, 1, 2}, {"--delay-ms", "1500"});
    std::string out = run_tool(c, {"search:16", "dump"});
    auto p = pnodes(out);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(p[c.hostname(n)]["answered"], "1") << out;
    // The slow node answers after 1.5 s; the wait starts again then.
    long ms = search_ms(out);
    EXPECT_GE(ms, 4500) << out;
    EXPECT_LT(ms, 20000) << out;
    EXPECT_EQ(lines_with(out, "Timed out waiting for udp responses").size(), 1u) << out;
}

TEST_F(SearchTest, SilentNodeEndsExpiredAndItsConnectionCloses)
{
    TestCluster c(3);
    std::string quiet = c.node_dir(2) + "/silent";
    start_daemon(c, 0, {0, 1, 2});
    start_daemon(c, 1, {0, 1, 2});
    start_daemon(c, 2, {0, 1, 2}, {"--silent-when", quiet});
    std::string out =
        run_tool(c, {"search:16", "open:" + c.hostname(2), "touch:" + quiet, "search:16", "dump"});
    ASSERT_EQ(lines_with(out, "open " + c.hostname(2) + " rc=0").size(), 1u) << out;
    auto p = pnodes(out);
    hmtest::PnodeFields &silent = p[c.hostname(2)];
    EXPECT_EQ(silent["expired"], "1") << out;
    EXPECT_EQ(silent["conn"], "0") << out;
    EXPECT_EQ(silent["fdopen"], "0") << out;
    EXPECT_EQ(p[c.hostname(0)]["answered"], "1") << out;
    EXPECT_EQ(p[c.hostname(1)]["answered"], "1") << out;
    // The daemon saw its client go away.
    EXPECT_TRUE(hmtest::wait_until(5s, [&] {
        return daemon_log(c, 2).find("conn closed from=") != std::string::npos;
    })) << daemon_log(c, 2);
}

TEST_F(SearchTest, OldDaemonGetsTheDownRevQuery)
{
    TestCluster c(3);
    start_daemon(c, 0, {0, 1, 2});
    // Version 6 is answered with the down-rev query; version 4 is not.
    start_daemon(c, 1, {0, 1, 2}, {"--version-ack", "6"});
    start_daemon(c, 2, {0, 1, 2}, {"--version-ack", "4"});
    std::string out = run_tool(c, {"search:16", "dump"});
    std::string d1 = daemon_log(c, 1), d2 = daemon_log(c, 2);
    EXPECT_FALSE(lines_with(d1, "req op=2 version=33 ").empty()) << d1;
    EXPECT_FALSE(lines_with(d1, "req op=2 version=6 ").empty()) << d1;
    EXPECT_FALSE(lines_with(d2, "req op=2 version=33 ").empty()) << d2;
    EXPECT_TRUE(lines_with(d2, "req op=2 version=4 ").empty()) << d2;
    auto p = pnodes(out);
    EXPECT_EQ(p[c.hostname(1)]["answered"], "1") << out;
    EXPECT_EQ(p[c.hostname(1)]["cluster"], "c1") << out;
    EXPECT_EQ(p[c.hostname(2)]["expired"], "1") << out;
}

TEST_F(SearchTest, LocalClusterScopeExpandsSiblingBySibling)
{
    TestCluster c(3);
    // node0 knows node1 only; node1 knows node2.
    start_hxcfgd(c, 0, {0, 1});
    start_hxcfgd(c, 1, {0, 1, 2});
    start_hxcfgd(c, 2, {1, 2});
    std::string out = run_tool(c, {"search:8", "cluster:-", "dump"});
    std::vector<std::string> passes = lines_with(out, "Search pass ");
    ASSERT_EQ(passes.size(), 3u) << out;
    EXPECT_NE(passes[0].find("0x39"), std::string::npos) << out;
    EXPECT_NE(passes[1].find("0x31"), std::string::npos) << out;
    EXPECT_NE(passes[1].find(" " + c.hostname(1)), std::string::npos) << out;
    EXPECT_EQ(passes[1].find(c.hostname(2)), std::string::npos) << out;
    EXPECT_NE(passes[2].find("0x31"), std::string::npos) << out;
    EXPECT_NE(passes[2].find(" " + c.hostname(2)), std::string::npos) << out;
    auto p = pnodes(out);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(p[c.hostname(n)]["answered"], "1") << out;
    // Node 2 was asked once, by name, in the second wave: one query to
    // each of its addresses (IPv4 and IPv6). The search may end on the
    // first answer, before the daemon has logged the second query, so
    // wait for it; a third would show as more than two.
    auto udp_queries = [&] { return lines_with(daemon_log(c, 2), "Received UDP msg of type 2.").size(); };
    hmtest::wait_until(5s, [&] { return udp_queries() >= 2; });
    EXPECT_EQ(udp_queries(), 2u) << daemon_log(c, 2);
    // The local cluster handle holds the local node and its sibling.
    EXPECT_EQ(lines_with(out, "cluster rc=0 nodes=2").size(), 1u) << out;
    EXPECT_LT(search_ms(out), 20000) << out;
}

TEST_F(SearchTest, LocalClusterOnlineScopeStopsAtARunningLocalCluster)
{
    TestCluster c(2);
    start_daemon(c, 0, {0, 1}, {"--status", "2"});
    start_daemon(c, 1, {0, 1});
    std::string out = run_tool(c, {"search:4", "dump"});
    std::vector<std::string> passes = lines_with(out, "Search pass ");
    ASSERT_EQ(passes.size(), 1u) << out;
    EXPECT_NE(passes[0].find("0x39"), std::string::npos) << out;
    EXPECT_TRUE(lines_with(daemon_log(c, 1), "req op=2 ").empty()) << daemon_log(c, 1);
    auto p = pnodes(out);
    EXPECT_EQ(p[c.hostname(0)]["answered"], "1") << out;
    EXPECT_EQ(p[c.hostname(1)]["answered"], "0") << out;
}

} // namespace
