// The node search across harness nodes, what it gives cluster handles and
// what it must not believe: forged answers, the subnet choice of the
// broadcast, requests to every node and refreshes of a cluster handle.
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

TEST_F(SearchTest, ForgedAnswersChangeNothing)
{
    TestCluster c(2);
    // subnet4() is "10.200.<tag>.0".
    std::string s4 = c.subnet4();
    std::string tag = s4.substr(7, s4.rfind('.') - 7);
    std::string in_subnet = "10.200." + tag + ".100";
    std::string outside = "10.99." + tag + ".2";
    ASSERT_EQ(c.run(1, {"ip", "addr", "add", in_subnet + "/32", "dev", c.ifname(0)}).status, 0);
    ASSERT_EQ(c.run(1, {"ip", "addr", "add", outside + "/32", "dev", c.ifname(0)}).status, 0);
    ASSERT_EQ(c.run(0, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                        "net.ipv4.conf." + c.ifname(0) + ".rp_filter=0"})
                  .status,
              0);
    start_daemon(c, 0, {0, 1});
    struct Case {
        const char *what;
        std::string from;
        int port;
        std::string search;
    };
    const Case cases[] = {
        {"queried address, other port", c.addr4(1), 5399, "search:0:" + c.hostname(1)},
        {"other address on the subnet, daemon port", in_subnet, 5302, "search:0:" + c.hostname(1)},
        {"broadcast answered from outside the subnet", outside, 5302, "search:16"},
    };
    int round = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (pids_.count(1))
            c.stop(pids_[1]);
        start_daemon(c, 1, {0, 1}, {"--spoof", k.from + ":" + std::to_string(k.port)},
                     "cfgd" + std::to_string(round++));
        std::string out = run_tool(c, {k.search, "dump"});
        EXPECT_FALSE(lines_with(daemon_log(c, 1), "spoof sent").empty()) << daemon_log(c, 1);
        // The forgery arrived and was dropped unread.
        EXPECT_FALSE(lines_with(out, "Ignoring a datagram").empty()) << out;
        auto p = pnodes(out);
        EXPECT_EQ(p.count("ghost"), 0u) << out;
        EXPECT_TRUE(lines_with(out, "cluster=spoofed").empty()) << out;
        EXPECT_EQ(p[c.hostname(1)]["answered"], "1") << out;
        EXPECT_EQ(p[c.hostname(1)]["cluster"], "c1") << out;
    }
}

TEST_F(SearchTest, SubnetChoiceLimitsTheBroadcast)
{
    TestCluster c(2);
    start_hxcfgd(c, 0, {0, 1});
    start_hxcfgd(c, 1, {0, 1});
    struct Case {
        std::string subnet;
        const char *answered; // by node 1 ("": no pnode at all)
        bool error;
    };
    const Case cases[] = {{c.subnet4(), "1", false}, {"10.9.9.0", "", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.subnet);
        std::string out = run_tool(c, {"subnet:" + k.subnet, "search:16", "dump"});
        EXPECT_EQ(pnodes(out)[c.hostname(1)]["answered"], std::string(k.answered)) << out;
        EXPECT_EQ(lines_with(out, "is not configured on the current node").size(),
                  k.error ? 1u : 0u)
            << out;
        if (!k.error) {
            // Only the IPv4 interface of that subnet asked.
            const std::string from = "Received UDP msg from root@" + c.hostname(0) + " (";
            EXPECT_FALSE(lines_with(daemon_log(c, 1), from + c.addr4(0) + ":").empty()) << daemon_log(c, 1);
            EXPECT_TRUE(lines_with(daemon_log(c, 1), from + "[fd00").empty()) << daemon_log(c, 1);
        }
    }
}

// What the search gives cluster handles: the local cluster handle opens
// every node's configuration-daemon connection, a request reaches each
// node, and a refresh over TCP keeps the handle; once no node claims the
// cluster any more the refresh empties it and fails with ENOENT.
TEST_F(SearchTest, ClusterHandleReachesEveryNodeAndRefreshes)
{
    TestCluster c(3);
    std::string gone = c.node_dir(1) + "/gone";
    start_daemon(c, 0, {0, 1, 2}, {"--gone-when", gone});
    start_daemon(c, 1, {0, 1, 2}, {"--gone-when", gone});
    // Node 2 refuses the request.
    start_daemon(c, 2, {0, 1, 2}, {"--gone-when", gone, "--op-error", "15:13"});
    std::string out = run_tool(c, {"search:8", "cluster:-", "multicast:15", "refresh",
                                   "touch:" + gone, "refresh", "dump"});
    EXPECT_EQ(lines_with(out, "cluster rc=0 nodes=3").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "reply " + c.hostname(0) + " error=0 ack=0").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "reply " + c.hostname(1) + " error=0 ack=0").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "reply " + c.hostname(2) + " error=0 ack=13").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "multicast rc=-1").size(), 1u) << out;
    std::vector<std::string> refresh = lines_with(out, "refresh rc=");
    ASSERT_EQ(refresh.size(), 2u) << out;
    EXPECT_NE(refresh[0].find("refresh rc=0 errno=0"), std::string::npos) << out;
    EXPECT_NE(refresh[0].find("nodes=3"), std::string::npos) << out;
    EXPECT_NE(refresh[1].find("refresh rc=-1 errno=2 "), std::string::npos) << out;
    EXPECT_NE(refresh[1].find("nodes=0"), std::string::npos) << out;
    // The refresh probes over TCP after the token exchange.
    for (int n = 1; n < 3; n++)
        EXPECT_FALSE(lines_with(daemon_log(c, n), "req op=2 version=33 len=").empty());
    EXPECT_FALSE(lines_with(daemon_log(c, 1), "via=tcp").empty()) << daemon_log(c, 1);
}

} // namespace
