// The configuration daemon's cluster status query on nodes that run the
// real cluster daemon: each node's reply carries its cluster daemon's view
// of every node and the cluster's incarnation, and follows the cluster's
// changes through the status callback.
//
// Timings: member timeout 2 s; every wait allows several reformations.
// Own program: the cluster daemons' databases are written in the test
// process, which must not leave a host name behind for the node-side
// clients of other tests.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_msg.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;
using hmtest::cfgd_datagram;
using hmtest::cfgd_query;
using hmtest::reply_text_of;
using hmtest::reply_word;

// What a status query of node `to` reports, asked from node `from`
// (empty when no reply came).
struct QueryView {
    uint32_t local_flags = 0, incarnation = 0;
    std::map<std::string, uint32_t> node_flags;
};

std::optional<QueryView> ask_status(TestCluster &c, int from, int to, const std::string &probe)
{
    std::string path = c.node_dir(from) + "/query." + probe;
    std::string addr = c.addr4(to), self = c.hostname(from);
    int rc = c.run_in_node(from, [&] {
        auto r = cfgd_datagram(addr, cfgd_query(self, "", probe), 5000);
        if (r.size() < 240 || reply_word(r, 4) != CL_QUERY_ACK)
            return 1;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(r.data()),
                                                     (std::streamsize)r.size());
        return 0;
    }, 20s);
    if (rc != 0)
        return std::nullopt;
    std::string b = hmtest::slurp(path);
    std::vector<uint8_t> r(b.begin(), b.end());
    QueryView v;
    v.local_flags = reply_word(r, 40);
    v.incarnation = reply_word(r, 184);
    uint32_t e = reply_word(r, 172);
    for (int i = 0; e != 0 && e + 20 <= r.size() && i < 8; i++) {
        v.node_flags[reply_text_of(r, e + 4)] = reply_word(r, e + 16);
        e = reply_word(r, e);
    }
    return v;
}

// Real cluster daemons under real configuration daemons: each node's
// query answers its cluster daemon's view. While the cluster runs, the
// reply is rebuilt as soon as the cluster changes (the status callback),
// not only at the next minute.
TEST(CfgdQuery, ReportsTheClusterDaemonsViewAndFollowsItsChanges)
{
    TestCluster c(3);
    for (int i = 0; i < 3; i++)
        c.set_platform_var(i, "HXCFGD_LOG_LEVEL", "3");
    hmtest::HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.use_hxcfgd();
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", 90s)) << h.log(i);
    const std::string h0 = c.hostname(0), h1 = c.hostname(1), h2 = c.hostname(2);
    const uint32_t up = 0x2 | 0x200;

    // Both daemons up: node 0 reports itself and node 1 up, and the
    // cluster's incarnation, the same one node 1 reports.
    std::optional<QueryView> v0, v1;
    int n = 0;
    bool both_up = hmtest::wait_until(30s, [&] {
        v0 = ask_status(c, 1, 0, "up-" + std::to_string(n++));
        return v0 && v0->local_flags == up && v0->node_flags[h0] == up && v0->node_flags[h1] == up &&
               v0->node_flags[h2] == up;
    });
    ASSERT_TRUE(both_up) << c.output_of(0, "cfgd") << h.log(0);
    EXPECT_NE(0u, v0->incarnation);
    v1 = ask_status(c, 0, 1, "peer-0");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v0->incarnation, v1->incarnation);
    EXPECT_EQ(up, v1->local_flags);

    // Node 1's daemon dies: the cluster reforms without it and the
    // callback rebuilds node 0's reply at once (well within the minute a
    // cached reply lives): node 1 down, a new incarnation.
    const std::string two = "2 nodes have formed a new cluster";
    const size_t formed_before = h.count_log(0, two);
    kill(h.pid(1), SIGKILL);
    ASSERT_TRUE(h.wait_log(0, two, 60s, formed_before + 1)) << h.log(0);
    bool seen_down = hmtest::wait_until(30s, [&] {
        auto v = ask_status(c, 1, 0, "down-" + std::to_string(n++));
        if (v && (v->node_flags[h1] & 0x1) && v->local_flags == up) {
            v0 = v;
            return true;
        }
        return false;
    });
    std::string log0 = c.output_of(0, "cfgd");
    ASSERT_TRUE(seen_down) << log0;
    EXPECT_EQ(up, v0->node_flags[h0]);
    EXPECT_EQ(up, v0->node_flags[h2]);
    EXPECT_NE(v1->incarnation, v0->incarnation);
    EXPECT_NE(std::string::npos, log0.find("Local cluster status changed")) << log0;

    // Node 0's own daemon dies too: its query reports it down, with no
    // incarnation and no status for the others.
    kill(h.pid(0), SIGKILL);
    bool self_down = hmtest::wait_until(30s, [&] {
        auto v = ask_status(c, 1, 0, "gone-" + std::to_string(n++));
        if (v && v->local_flags == (0x1 | 0x200)) {
            v0 = v;
            return true;
        }
        return false;
    });
    ASSERT_TRUE(self_down) << c.output_of(0, "cfgd");
    EXPECT_EQ(0u, v0->incarnation);
    EXPECT_EQ(0u, v0->node_flags[h2]);
}

} // namespace
