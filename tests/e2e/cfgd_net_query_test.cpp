// The network interface query of the real configuration daemon on harness
// nodes, asked from a process on another node over an authenticated
// session: the records of a node with an alias, the loopback interface
// and a default route, the reply layouts of versions 24 and 16 and the
// request echoed back; and the usable IPv6 addresses beside a running
// cluster daemon that publishes a package's IPv6 address.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
using hmtest::cfgd_client::ask_from;

namespace {

uint32_t ip4(const std::string &t)
{
    in_addr a{};
    inet_pton(AF_INET, t.c_str(), &a);
    return ntohl(a.s_addr);
}

std::array<uint8_t, 16> ip6(const std::string &t)
{
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, t.c_str(), a.data());
    return a;
}

void ip(TestCluster &c, int node, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"ip", "-n", c.netns(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = hmtest::run_command(argv);
    ASSERT_EQ(0, r.status) << r.output;
}

// NET_QUERY_REQ of version from host, listing names (none: every
// interface) in the item form of the version.
std::vector<uint8_t> query(uint32_t version, const std::string &host,
                           const std::vector<std::string> &names = {})
{
    auto b = cfgd_request(NET_QUERY_REQ, 40, host, "root");
    hm_put_be32(&b[0], version);
    const size_t item = version >= 24 ? 120 : version >= 17 ? 116 : 96;
    const size_t name_at = version >= 17 ? 88 : 68;
    hm_put_be32(&b[32], names.empty() ? 0 : uint32_t(b.size()));
    hm_put_be32(&b[36], uint32_t(names.size()));
    for (size_t i = 0; i < names.size(); i++) {
        size_t at = b.size();
        b.resize(at + item, 0);
        hm_put_be32(&b[at], 7);
        hm_put_be32(&b[at + 4], uint32_t(i + 1));
        memcpy(&b[at + name_at], names[i].c_str(), names[i].size());
    }
    return b;
}

std::string text_at(const std::vector<uint8_t> &r, size_t off, size_t n)
{
    return std::string(reinterpret_cast<const char *>(&r[off]), strnlen(reinterpret_cast<const char *>(&r[off]), n));
}

struct Entry6 {
    std::string name;
    uint32_t flags;
    std::array<uint8_t, 16> addr;
};

// The IPv6 entries of a reply, following their chain (bounded).
std::vector<Entry6> entries6(const std::vector<uint8_t> &r)
{
    std::vector<Entry6> out;
    uint32_t at = reply_word(r, 40);
    for (int i = 0; at != 0 && at + 88 <= r.size() && i < 64; i++) {
        Entry6 e;
        e.name = text_at(r, at + 4, 16);
        e.flags = reply_word(r, at + 20);
        memcpy(e.addr.data(), &r[at + 56], 16);
        out.push_back(e);
        at = reply_word(r, at);
    }
    return out;
}

TEST(CfgdNetQuery, RecordsOfANodeAsEachVersionReadsThem)
{
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    // Node 0: eth0 with an alias, lo, and a default route via node 1.
    ip(c, 0, {"addr", "add", c.addr4(0).substr(0, c.addr4(0).rfind('.')) + ".100/24", "dev", "eth0",
              "label", "eth0:1"});
    ip(c, 0, {"route", "add", "default", "via", c.addr4(1)});
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    c.start_cfgd(0);
    c.start_ident(1, {"--user", "root"});
    const std::string h1 = c.hostname(1), to = c.addr4(0);

    // Version 24 without a list: a record per kernel entry, eth0 filled.
    auto r = ask_from(c, 1, to, query(24, h1));
    ASSERT_GE(r.size(), 48u) << c.output_of(0, "hxcfgd");
    EXPECT_EQ(uint32_t(NET_QUERY_ACK), reply_word(r, 4));
    EXPECT_EQ(24u, reply_word(r, 0));
    const uint32_t k = reply_word(r, 36), m = reply_word(r, 44);
    ASSERT_EQ(3u, k);
    ASSERT_EQ(48 + 120 * k + 88 * m, r.size());
    int filled = 0;
    for (uint32_t i = 0; i < k; i++) {
        size_t at = 48 + 120 * i;
        std::string name = text_at(r, at + 88, 16);
        if (name.empty()) {
            EXPECT_EQ(0u, reply_word(r, at + 48));
            continue;
        }
        filled++;
        EXPECT_EQ("eth0", name);
        EXPECT_EQ(6u, reply_word(r, at + 48));
        EXPECT_EQ(1u, reply_word(r, at + 12)) << "Ethernet";
        EXPECT_EQ(ip4(c.addr4(0)), reply_word(r, at + 112));
        EXPECT_EQ(ip4(c.subnet4(0)), reply_word(r, at + 104));
        EXPECT_EQ(ip4("255.255.255.0"), reply_word(r, at + 108));
        EXPECT_EQ(ip4(c.addr4(1)), reply_word(r, at + 116)) << "the default route's gateway";
    }
    EXPECT_EQ(1, filled);
    auto six = entries6(r);
    ASSERT_EQ(1u, six.size()) << "eth0's global address only";
    EXPECT_EQ(ip6(c.addr6(0)), six[0].addr);
    EXPECT_EQ(0xC0000000u, six[0].flags);

    // Version 16 listing eth0: 48 + 120 + 88 bytes, the 96-byte item at
    // 48, the IPv6 entry at 168.
    r = ask_from(c, 1, to, query(16, h1, {"eth0"}));
    ASSERT_EQ(256u, r.size());
    EXPECT_EQ(16u, reply_word(r, 0));
    EXPECT_EQ(48u, reply_word(r, 32));
    EXPECT_EQ(1u, reply_word(r, 36));
    EXPECT_EQ(168u, reply_word(r, 40));
    EXPECT_EQ(1u, reply_word(r, 44));
    EXPECT_EQ("eth0", text_at(r, 48 + 68, 16));
    EXPECT_EQ(7u, reply_word(r, 48)) << "the requester's node id";
    EXPECT_EQ(6u, reply_word(r, 48 + 28));
    EXPECT_EQ(ip4(c.addr4(0)), reply_word(r, 48 + 92));
    EXPECT_EQ(0u, reply_word(r, 168)) << "the last entry";
    EXPECT_EQ("eth0", text_at(r, 172, 16));
    EXPECT_EQ(0, memcmp(&r[168 + 56], ip6(c.addr6(0)).data(), 16));

    // Version 24 with a list and no IPv6 address left on the node: the
    // request comes back, same length, its items filled, no user name.
    auto s = hmtest::run_command({"ip", "netns", "exec", c.netns(0), "sysctl", "-qw",
                                  "net.ipv6.conf.all.disable_ipv6=1"});
    ASSERT_EQ(0, s.status) << s.output;
    auto req = query(24, h1, {"eth0", "eth7"});
    r = ask_from(c, 1, to, req);
    ASSERT_EQ(req.size(), r.size());
    EXPECT_EQ(uint32_t(NET_QUERY_ACK), reply_word(r, 4));
    EXPECT_EQ(reply_word(req, 8), reply_word(r, 8));
    EXPECT_EQ(reply_word(req, 12), reply_word(r, 12));
    EXPECT_EQ(0u, reply_word(r, 16));
    EXPECT_EQ(0u, reply_word(r, 20));
    EXPECT_EQ(5u, reply_word(r, 24));
    const size_t items = reply_word(req, 32);
    EXPECT_EQ(6u, reply_word(r, items + 48));
    EXPECT_EQ(ip4(c.addr4(1)), reply_word(r, items + 116));
    EXPECT_EQ(0u, reply_word(r, items + 120 + 48)) << "eth7 is not on the node";
    EXPECT_EQ("eth7", text_at(r, items + 120 + 88, 16));
    EXPECT_EQ(2u, reply_word(r, items + 120 + 4));

    // A table leaving the message is refused.
    req = query(24, h1, {"eth0"});
    hm_put_be32(&req[36], 2);
    r = ask_from(c, 1, to, req);
    ASSERT_EQ(44u, r.size());
    EXPECT_EQ(uint32_t(GENERIC_ACK), reply_word(r, 4));
    EXPECT_EQ(22u, reply_word(r, 40));
    // The veth driver has no VLAN support; the probe's failure is logged.
    EXPECT_NE(std::string::npos, c.output_of(0, "hxcfgd").find("Failed to probe VLAN eth0"));
}

// A package's relocatable IPv6 address, published by the node's cluster
// daemon as a status entry of type 14, is never reported; neither are
// link-local or loopback addresses. A site-local address is flagged.
TEST(CfgdNetQuery, UsableIPv6AddressesBesideARunningClusterDaemon)
{
    TestCluster c(2);
    for (int i = 0; i < 2; i++)
        c.set_platform_var(i, "HXCFGD_LOG_LEVEL", "3");
    hmtest::HxcoredNodes h(c);
    h.use_hxcfgd();
    h.start_all(2);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, "2 nodes have formed a new cluster", 90s)) << h.log(i);
    const std::string base = c.addr6(0).substr(0, c.addr6(0).rfind(':') + 1);
    const std::string package = base + "99";
    ip(c, 0, {"addr", "add", package + "/64", "dev", "eth0", "nodad"});
    ip(c, 0, {"addr", "add", "fec0::5/64", "dev", "eth0", "nodad"});
    int rc = c.run_in_node(0, [&] {
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = hmtest::node_client_start("cfgd_net_query_test", 1, &self);
        if (clh == nullptr)
            return 1;
        // Permanent: it stays after this client is gone, as the network
        // monitor's entries do.
        const char token[] = "pkg1";
        int r = cl_sdb_create_and_set_status(clh, CFGD_STATUS_PACKAGE_IP6, package.c_str(), 1, "1",
                                             4, token, SDBAPI_FLAG_PERMANENT);
        if (r != 0)
            fprintf(stderr, "create: %d\n", r);
        return r == 0 ? 0 : 2;
    }, 60s);
    ASSERT_EQ(0, rc);

    auto r = ask_from(c, 1, c.addr4(0), query(24, c.hostname(1)));
    ASSERT_GE(r.size(), 48u) << c.output_of(0, "cfgd");
    std::map<std::array<uint8_t, 16>, uint32_t> flags;
    for (const Entry6 &e : entries6(r)) {
        EXPECT_EQ("eth0", e.name);
        flags[e.addr] = e.flags;
    }
    EXPECT_EQ(2u, flags.size());
    EXPECT_EQ(0xC0000000u, flags[ip6(c.addr6(0))]);
    EXPECT_EQ(0x80000000u, flags[ip6("fec0::5")]);
    EXPECT_EQ(0u, flags.count(ip6(package)));
    const std::string log = c.output_of(0, "cfgd") + hmtest::slurp(c.logdir(0) + "/hxcfgd.log");
    EXPECT_NE(std::string::npos, log.find("Hxcored reported " + package + " as an IPv6 Package IP"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Skip IPv6 Package IPv6 address " + package));
    EXPECT_NE(std::string::npos, log.find("Skip Link Local IPv6 address fe80:"));
    EXPECT_NE(std::string::npos, log.find("Skip IPv6 loopback address ::1."));
}

} // namespace
