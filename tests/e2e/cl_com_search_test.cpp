// The node search across harness nodes, each running the configuration-
// daemon test server: early end of a named search, the quiet period of a
// broadcast search, expiry of a silent node with its connection closed,
// the down-rev query to an old daemon, the sibling waves of the
// local-cluster scope, and forged answers that must change nothing.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name)
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

// A pnode line of the tool's dump: field -> value.
using Fields = std::map<std::string, std::string>;

std::map<std::string, Fields> pnodes(const std::string &out)
{
    std::map<std::string, Fields> m;
    for (const std::string &line : lines_with(out, "pnode ")) {
        if (line.rfind("pnode ", 0) != 0)
            continue;
        std::istringstream in(line.substr(6));
        std::string name, kv;
        in >> name;
        while (in >> kv) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                m[name][kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    return m;
}

long search_ms(const std::string &out, size_t which = 0)
{
    std::vector<std::string> l = lines_with(out, "search scope=");
    if (which >= l.size())
        return -1;
    return atol(l[which].substr(l[which].find("ms=") + 3).c_str());
}

// Members argument "NAME:ID:STATUS" for nodes of c.
std::vector<std::string> members(const TestCluster &c, const std::vector<int> &nodes)
{
    std::vector<std::string> a;
    for (int n : nodes) {
        a.push_back("--member");
        a.push_back(c.hostname(n) + ":" + std::to_string(n + 1) + ":1");
    }
    return a;
}

class SearchTest : public ::testing::Test {
protected:
    // Starts the daemon stand-in on node n with cluster c1, the given
    // members and extra options, and waits until it listens.
    void start_daemon(TestCluster &c, int n, const std::vector<int> &member_nodes,
                      const std::vector<std::string> &extra = {}, const std::string &name = "cfgd")
    {
        std::vector<std::string> argv{bin("cfgd_test_server"), "--cluster", "c1", "--cluster-id",
                                      "7", "--status", "1", "--node-id",
                                      std::to_string(n + 1)};
        for (const std::string &m : members(c, member_nodes))
            argv.push_back(m);
        argv.insert(argv.end(), extra.begin(), extra.end());
        pids_[n] = c.spawn(n, argv, name);
        logs_[n] = c.logdir(n) + "/" + name + ".out";
        std::string log = logs_[n];
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            return read_file(log).find("ready port=") != std::string::npos;
        }));
    }
    std::string daemon_log(TestCluster &, int n) { return read_file(logs_[n]); }
    // Runs the search tool on node 0 with the given steps.
    std::string run_tool(TestCluster &c, const std::vector<std::string> &steps,
                         std::chrono::milliseconds limit = 60s)
    {
        std::vector<std::string> argv{bin("cl_com_search")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        hmtest::CommandResult r = c.run(0, argv, limit);
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    std::map<int, pid_t> pids_;
    std::map<int, std::string> logs_;
};

TEST_F(SearchTest, NamedSearchThatEveryoneAnswersEndsEarly)
{
    TestCluster c(3);
    for (int n = 0; n < 3; n++)
        start_daemon(c, n, {0, 1, 2});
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
    Fields &silent = p[c.hostname(2)];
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
    start_daemon(c, 0, {0, 1});
    start_daemon(c, 1, {0, 1, 2});
    start_daemon(c, 2, {1, 2});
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
    // Node 2 was asked once, by name, in the second wave.
    EXPECT_EQ(lines_with(daemon_log(c, 2), "req op=2 ").size(), 2u) << daemon_log(c, 2);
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

} // namespace

namespace {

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
