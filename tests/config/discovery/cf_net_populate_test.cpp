// Reconciliation of one node's reply: discovery adopts, a check compares
// and reports each difference in the mode of the interface (configured,
// configured with structured errors, new), IPv6 addresses and link-local
// ones, and polling targets from the gateways.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t ip(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

struct Rec {
    cl *c = fx::new_cluster(1, "net");
    cf_node *n;
    Rec()
    {
        n = fx::add_node(c, 2, "n2");
        snprintf(n->os_release, sizeof n->os_release, "Linux");
    }
    ~Rec()
    {
        fx::free_cluster(c);
        cf_reset_structured_output_for_test();
    }
};

cf_nq_entry entry(uint32_t node, uint32_t id, const char *name, const char *addr, uint32_t ppa = 3)
{
    cf_nq_entry e{};
    e.node_id = node;
    e.if_id = id;
    e.ppa = ppa;
    e.type = 1;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.mac_len = 6;
    for (int i = 0; i < 6; i++)
        e.mac[i] = uint8_t(0xa0 + i);
    snprintf(e.hw_path, sizeof e.hw_path, "pci0000:00/%u", id);
    e.nmid = 7;
    if (*addr != '\0') {
        e.addr = ip(addr);
        e.netmask = 0xffffff00;
        e.subnet = e.addr & e.netmask;
    }
    return e;
}

cf_nq_ip6 ip6(const char *name, const char *addr, uint32_t cls, const char *gw = nullptr)
{
    cf_nq_ip6 e{};
    snprintf(e.name, sizeof e.name, "%s", name);
    e.addr_word = cls << 30 | 2;
    inet_pton(AF_INET6, addr, e.addr);
    memset(e.netmask, 0xff, 8);
    for (int i = 0; i < 8; i++)
        e.prefix[i] = e.addr[i];
    if (gw != nullptr)
        inet_pton(AF_INET6, gw, e.gateway);
    return e;
}

TEST(NetPopulate, DiscoveryAdoptsAndJoinsTheSubnet)
{
    Rec r;
    fx::add_net(r.n, 1, "eth0", "");
    std::vector<cf_nq_entry> e = {entry(2, 1, "eth0", "10.0.0.5")};
    std::vector<cf_nq_ip6> six = {ip6("eth0", "fd00:1::5", 3), ip6("eth0", "fe80::1", 1)};
    ASSERT_EQ(populate_net_query(r.c, r.n, e.data(), 1, six.data(), 2, 0, nullptr), 0);
    cf_net *n = cf_lookup_net(r.n, 1);
    EXPECT_EQ(ntohl(n->net.ppa), 3u);
    EXPECT_EQ(ntohl(n->net.type), 1u);
    EXPECT_EQ(ntohl(n->net.mac_addr_length), 6u);
    EXPECT_EQ(n->net.hw_addr[5], 0xa5);
    EXPECT_STREQ(n->net.hw_path, "pci0000:00/1");
    EXPECT_EQ(ntohl(n->net.ip_addr), ip("10.0.0.5"));
    EXPECT_EQ(ntohl(n->net.subnet), ip("10.0.0.0"));
    EXPECT_EQ(ntohl(n->net.netmask), 0xffffff00u);
    EXPECT_NE(cf_lookup_sub_net(r.c, ip("10.0.0.0")), nullptr);
    ASSERT_EQ(n->ip6s.count, 1) << "the link-local address is no record";
    EXPECT_EQ(reinterpret_cast<cf_ip6 *>(n->ip6s.first)->word1, 2u);
    EXPECT_TRUE(n->flags & CF_NET_LINK_LOCAL);
    EXPECT_EQ(r.c->sub_net6s.count, 1);
}

// The findings on one interface of a checked configuration, by mode.
TEST(NetPopulate, CheckFindingsByMode)
{
    struct Row {
        const char *what;
        const char *configured; // address of the record
        bool is_new;
        int flags;
        cf_nq_entry reported;
        int result;
        const char *text;
        int errors, warnings; // structured records (zoption on)
        uint32_t net_errors;
        const char *addr_after;
    } rows[] = {
        {"different address", "10.0.0.5", false, CF_NQ_CHECK, entry(2, 1, "eth0", "10.0.0.6"), 22,
         "Network interface eth0 on node n2 has a different IP address (10.0.0.6 != 10.0.0.5)\n", 1, 0, 1, "0.0.0.0"},
        {"different address, structured", "10.0.0.5", false, CF_NQ_CHECK | CF_NQ_STRUCTURED,
         entry(2, 1, "eth0", "10.0.0.6"), 22, "ERROR: Network interface eth0 on node n2 has a different IP address", 1,
         0, 1, "0.0.0.0"},
        {"different address on a new interface", "10.0.0.5", true, CF_NQ_CHECK, entry(2, 1, "eth0", "10.0.0.6"), 0,
         "WARNING: Network interface eth0 on node n2 has a different IP address", 1, 0, 1, "0.0.0.0"},
        {"no address reported", "10.0.0.5", false, CF_NQ_CHECK, entry(2, 1, "eth0", ""), 22,
         "does not have an IP address,\n but the configuration file specified 10.0.0.5.\n This may be caused by "
         "changes in the network configuration.\n",
         1, 0, 3, "0.0.0.0"}, // with the subnet and netmask the node no longer reports
        {"not on the node", "10.0.0.5", false, CF_NQ_CHECK, [] {
             auto e = entry(2, 1, "eth0", "10.0.0.6");
             e.mac_len = 0;
             return e;
         }(), 22, "Network interface eth0 cannot be found on node n2\n", 0, 0, 1, "10.0.0.5"},
        {"an address the file does not have", "", false, CF_NQ_CHECK, entry(2, 1, "eth0", "10.0.0.6"), 22,
         "Interface eth0 on n2 has an IP address on it\n (10.0.0.6), but the configuration file doesn't have it.\n", 1,
         0, 1, "0.0.0.0"},
        {"a new interface takes the address", "", true, CF_NQ_CHECK, entry(2, 1, "eth0", "10.0.0.6"), 0, nullptr, 0,
         0, 0, "10.0.0.6"},
        {"PPA on a new interface warns", "10.0.0.5", true, CF_NQ_CHECK | CF_NQ_STRUCTURED,
         entry(2, 1, "eth0", "10.0.0.5", 9), 0,
         "WARNING: Physical points of attachment (PPAs) don't match, (3 != 9) on n2\n", 0, 1, 0, "10.0.0.5"},
        {"name of 11", "10.0.0.5", false, CF_NQ_CHECK, entry(2, 1, "eth01234567", "10.0.0.5"), 0, nullptr, 0, 0, 0,
         "10.0.0.5"},
        {"name of 12", "10.0.0.5", false, CF_NQ_CHECK | CF_NQ_STRUCTURED, entry(2, 1, "eth012345678", "10.0.0.5"), 22,
         "ERROR: Interface name eth012345678 is too long, its length should not exceed 11.\n", 1, 0, 1, "10.0.0.5"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        Rec r;
        zoption = 1;
        cf_net *n = fx::add_net(r.n, 1, "eth0", row.configured);
        n->net.ppa = htonl(3);
        if (row.is_new)
            n->flags |= CF_NET_NEW;
        hmtest::LogCapture cap;
        EXPECT_EQ(populate_net_query(r.c, r.n, &row.reported, 1, nullptr, 0, row.flags, nullptr), row.result);
        if (row.text != nullptr) {
            EXPECT_EQ(cap.count(row.text), 1);
        }
        EXPECT_EQ(r.n->errors.count, row.errors);
        EXPECT_EQ(r.n->warnings.count, row.warnings);
        EXPECT_EQ(r.c->verify_counts[CF_NET_ERROR_COUNT], row.net_errors);
        EXPECT_EQ(ntohl(n->net.ip_addr), ip(row.addr_after));
    }
}

TEST(NetPopulate, PpaDifferenceOnAConfiguredInterfaceEndsTheNode)
{
    Rec r;
    cf_net *a = fx::add_net(r.n, 1, "eth0", "10.0.0.5");
    a->net.ppa = htonl(3);
    cf_net *b = fx::add_net(r.n, 2, "eth1", "");
    std::vector<cf_nq_entry> e = {entry(2, 1, "eth0", "10.0.0.5", 4), entry(2, 2, "eth1", "")};
    e[0].gateway = ip("10.0.0.1");
    std::vector<cf_nq_ip6> six = {ip6("eth1", "fd00:1::5", 3)};
    hmtest::LogCapture cap;
    EXPECT_EQ(populate_net_query(r.c, r.n, e.data(), 2, six.data(), 1, 0, nullptr), 22);
    EXPECT_EQ(cap.count("Physical points of attachment (PPAs) don't match, (3 != 4) on n2\n"), 1);
    EXPECT_EQ(ntohl(b->net.mac_addr_length), 0u) << "later interfaces left alone";
    EXPECT_EQ(b->ip6s.count, 0) << "no IPv6 step";
    EXPECT_EQ(r.c->sub_nets.count, 0) << "no subnet join, no targets";
    EXPECT_EQ(cap.count("Updating node id"), 0);
}

TEST(NetPopulate, IPv6Checks)
{
    // Only a link-local address on an interface configured without any.
    {
        Rec r;
        fx::add_net(r.n, 1, "eth1", "");
        cf_nq_entry e = entry(2, 1, "eth1", "");
        std::vector<cf_nq_ip6> six = {ip6("eth1", "fe80::5", 1)};
        hmtest::LogCapture cap;
        EXPECT_EQ(populate_net_query(r.c, r.n, &e, 1, six.data(), 1, CF_NQ_CHECK, nullptr), 22);
        EXPECT_EQ(cap.count("Interface eth1 on n2 cannot be configured in the cluster \n as it has a link-local IP "
                            "address on it.\n"),
                  1);
    }
    // A configured address the node does not have; one it has with another prefix.
    {
        Rec r;
        cf_net *n = fx::add_net(r.n, 1, "eth0", "");
        cf_ip6 *gone = cf_append<cf_ip6>(n->ip6s);
        inet_pton(AF_INET6, "fd00:1::9", gone->addr);
        cf_ip6 *kept = cf_append<cf_ip6>(n->ip6s);
        inet_pton(AF_INET6, "fd00:1::5", kept->addr);
        memset(kept->prefix_mask, 0xff, 4);
        cf_nq_entry e = entry(2, 1, "eth0", "");
        std::vector<cf_nq_ip6> six = {ip6("eth0", "fd00:1::5", 3)};
        hmtest::LogCapture cap;
        EXPECT_EQ(populate_net_query(r.c, r.n, &e, 1, six.data(), 1, CF_NQ_STRUCTURED, nullptr), 22)
            << "an interface holding IPv6 addresses is compared";
        EXPECT_EQ(cap.count("ERROR: Network interface eth0 on node n2 does\n not have the IPv6 address fd00:1::9,\n"), 1);
        EXPECT_EQ(cap.count("ERROR: IPv6 netmasks don't match, interface eth0 on n2\n"), 1);
        unsigned char zero[16] = {};
        EXPECT_EQ(memcmp(gone->addr, zero, 16), 0);
        EXPECT_EQ(kept->word2, 1u);
        EXPECT_EQ(r.c->verify_counts[CF_NET_ERROR_COUNT], 2u);
    }
}

TEST(NetPopulate, OneGatewayFromTwoNodesIsOneTarget)
{
    for (int flags : {0, CF_NQ_CHECK}) {
        Rec r;
        cf_node *m = fx::add_node(r.c, 3, "n3");
        fx::add_net(r.n, 1, "eth0", "10.0.0.5");
        fx::add_net(m, 1, "eth0", "10.0.0.6");
        cf_nq_entry a = entry(2, 1, "eth0", "10.0.0.5");
        cf_nq_entry b = entry(3, 1, "eth0", "10.0.0.6");
        a.gateway = b.gateway = ip("10.0.0.1");
        std::vector<cf_nq_ip6> six = {ip6("eth0", "fd00:1::5", 3, "fd00:1::1")};
        EXPECT_EQ(populate_net_query(r.c, r.n, &a, 1, six.data(), 1, flags, nullptr), 0);
        EXPECT_EQ(populate_net_query(r.c, m, &b, 1, nullptr, 0, flags, nullptr), 0);
        cf_sub_net *s = cf_lookup_sub_net(r.c, ip("10.0.0.0"));
        ASSERT_NE(s, nullptr);
        if (flags == 0) {
            ASSERT_EQ(s->polling_targets.count, 1);
            auto *t = reinterpret_cast<cf_polling_target *>(s->polling_targets.first);
            EXPECT_EQ(t->word, CF_PT_PROPOSED);
            EXPECT_STREQ(t->addr_text, "10.0.0.1");
            ASSERT_EQ(r.c->sub_net6s.count, 1);
            EXPECT_EQ(reinterpret_cast<cf_sub_net6 *>(r.c->sub_net6s.first)->polling_targets.count, 1);
        } else {
            EXPECT_EQ(s->polling_targets.count, 0);
        }
    }
}

TEST(NetPopulate, AnIdTheNodeNoLongerHoldsIsSkipped)
{
    Rec r;
    fx::add_net(r.n, 1, "eth0", "");
    cf_nq_entry e = entry(2, 7, "eth7", "10.0.0.5");
    hmtest::LogCapture cap;
    EXPECT_EQ(populate_net_query(r.c, r.n, &e, 1, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(cap.count("Interface eth7 reported by node n2 for interface id 7, which the node no longer holds"), 1);
    EXPECT_EQ(r.c->sub_nets.count, 0);
}

} // namespace
