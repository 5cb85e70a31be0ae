// The configuration daemon's cluster status query on nodes that run the
// real cluster daemon: each node's reply carries its cluster daemon's view
// of every node and the cluster's incarnation, and follows the cluster's
// changes through the status callback.
//
// Timings: member timeout 2 s; every wait allows several reformations.
// Own program: the cluster daemons' databases are written in the test
// process, which must not leave a host name behind for the node-side
// clients of other tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/cl_com_msg.h"
#include "utils/hm_be.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

uint32_t be32(const std::vector<uint8_t> &b, size_t off) { return hm_get_be32(b.data() + off); }

std::string text_of(const std::vector<uint8_t> &r, size_t off_word)
{
    size_t off = be32(r, off_word);
    if (off >= r.size())
        return "<outside>";
    const char *t = reinterpret_cast<const char *>(r.data() + off);
    return std::string(t, strnlen(t, r.size() - off));
}

// A status query of version 33 from host with a probe identifier: the
// configuration header (host and user texts after the 56 fixed bytes),
// the identifier's offset at 48.
std::vector<uint8_t> probe_query(const std::string &host, const std::string &probe)
{
    const std::string user = "root";
    auto r4 = [](size_t n) { return (n + 4) & ~size_t(3); };
    const uint32_t fixed = 56, uo = fixed + uint32_t(r4(host.size())), po = uo + uint32_t(r4(user.size()));
    std::vector<uint8_t> b(po + r4(probe.size()), 0);
    hm_put_be32(b.data(), 33);
    hm_put_be32(b.data() + 4, CL_QUERY_REQ);
    hm_put_be32(b.data() + 8, fixed);
    hm_put_be32(b.data() + 12, uint32_t(host.size() + 1));
    memcpy(b.data() + fixed, host.c_str(), host.size() + 1);
    hm_put_be32(b.data() + 16, uo);
    hm_put_be32(b.data() + 20, uint32_t(user.size() + 1));
    memcpy(b.data() + uo, user.c_str(), user.size() + 1);
    hm_put_be32(b.data() + 24, 5);
    hm_put_be32(b.data() + 28, 33);
    hm_put_be16(b.data() + 48, uint16_t(po));
    memcpy(b.data() + po, probe.c_str(), probe.size() + 1);
    return b;
}

// One framed datagram to the configuration daemon at addr; the reply body
// within ms (empty when none).
std::vector<uint8_t> datagram(const std::string &addr, const std::vector<uint8_t> &body, int ms)
{
    std::vector<uint8_t> f(12 + body.size());
    const uint8_t hdr[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};
    memcpy(f.data(), hdr, 8);
    hm_put_be32(f.data() + 8, uint32_t(body.size()));
    memcpy(f.data() + 12, body.data(), body.size());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(TestCluster::kCfgPort);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> out;
    if (s < 0)
        return out;
    sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
        static uint8_t buf[65536];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 12)
            out.assign(buf + 12, buf + n);
    }
    close(s);
    return out;
}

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
        auto r = datagram(addr, probe_query(self, probe), 5000);
        if (r.size() < 240 || be32(r, 4) != CL_QUERY_ACK)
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
    v.local_flags = be32(r, 40);
    v.incarnation = be32(r, 184);
    uint32_t e = be32(r, 172);
    for (int i = 0; e != 0 && e + 20 <= r.size() && i < 8; i++) {
        v.node_flags[text_of(r, e + 4)] = be32(r, e + 16);
        e = be32(r, e);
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
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    for (int i = 0; i < 3; i++)
        h.start(i);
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
