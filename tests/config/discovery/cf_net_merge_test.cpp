// The merge of a node's network-query reply into its records: discovery
// numbering, rediscovery of a configured node, bonds with their slaves,
// empty trunks, a slave named in a checked configuration, and names at
// the edge of their field.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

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

struct Rec {
    cl *c = fx::new_cluster(1, "net");
    cf_node *n;
    explicit Rec(const char *os = "Linux")
    {
        n = fx::add_node(c, 3, "n3");
        snprintf(n->os_release, sizeof n->os_release, "%s", os);
    }
    ~Rec()
    {
        fx::free_cluster(c);
        cf_reset_structured_output_for_test();
    }
};

cf_nq_entry entry(const char *name, uint32_t ppa, uint32_t netmask, uint32_t addr)
{
    cf_nq_entry e{};
    snprintf(e.name, sizeof e.name, "%s", name);
    e.ppa = ppa;
    e.netmask = netmask;
    e.addr = addr;
    e.subnet = addr & netmask;
    e.mac_len = 6;
    e.mac[5] = uint8_t(ppa);
    snprintf(e.hw_path, sizeof e.hw_path, "pci0/%u", ppa);
    e.nmid = 0x00000100 + ppa;
    return e;
}

std::string name_of(const cf_net *n) { return std::string(n->net.if_name, strnlen(n->net.if_name, 12)); }

TEST(NetMerge, DiscoveryNumbersInReportOrder)
{
    Rec r;
    std::vector<cf_nq_entry> e = {entry("eth0", 0, 0xffffff00, 0x0a000001), entry("eth1", 1, 0, 0),
                                  entry("", 7, 0, 0), entry("eth2", 2, 0xffffff00, 0x0a000101)};
    ASSERT_EQ(cf_net_query_merge(r.c, r.n, e.data(), int(e.size()), 0, nullptr), 0);
    ASSERT_EQ(r.n->nets.count, 3);
    uint32_t id = 1;
    for (cf_net *n : cf_each<cf_net>(r.n->nets)) {
        EXPECT_EQ(ntohl(n->net.if_id), id);
        EXPECT_EQ(n->flags & CF_NET_NEW, 0u);
        id++;
    }
    EXPECT_EQ(name_of(cf_lookup_net(r.n, 2)), "eth1");
    EXPECT_EQ(ntohl(cf_lookup_net(r.n, 3)->net.ppa), 2u);
    EXPECT_EQ(e[3].node_id, 3u);
    EXPECT_EQ(e[3].if_id, 3u);
    EXPECT_EQ(e[2].node_id, 0u) << "a nameless entry names nothing";
}

TEST(NetMerge, RediscoveryMarksNewInterfacesAboveTheHighestId)
{
    Rec r;
    fx::add_net(r.n, 4, "eth0", "10.0.0.1");
    fx::add_net(r.n, 2, "eth1", "");
    std::vector<cf_nq_entry> e = {entry("eth0", 0, 0xffffff00, 0x0a000001), entry("eth1", 1, 0, 0),
                                  entry("eth2", 2, 0, 0), entry("eth3", 3, 0, 0)};
    hmtest::LogCapture cap;
    ASSERT_EQ(cf_net_query_merge(r.c, r.n, e.data(), int(e.size()), CF_NQ_REDISCOVER, nullptr), 0);
    EXPECT_EQ(e[0].if_id, 4u);
    EXPECT_EQ(e[1].if_id, 2u);
    EXPECT_EQ(e[2].if_id, 5u);
    EXPECT_EQ(e[3].if_id, 6u);
    EXPECT_TRUE(cf_lookup_net(r.n, 5)->flags & CF_NET_NEW);
    EXPECT_TRUE(cf_lookup_net(r.n, 6)->flags & CF_NET_NEW);
    EXPECT_FALSE(cf_lookup_net(r.n, 4)->flags & CF_NET_NEW);
    EXPECT_EQ(cap.count("Marking Interface eth2 on node n3 as CF_NET_NEW\n"), 1);
    EXPECT_EQ(cap.count("Interface eth0 on node n3 already exists in configuration\n"), 1);

    // A node the command added is discovered, not marked.
    Rec a;
    a.n->flags |= CF_NODE_ADDED;
    fx::add_net(a.n, 4, "eth0", "10.0.0.1");
    std::vector<cf_nq_entry> f = {entry("eth1", 1, 0, 0)};
    ASSERT_EQ(cf_net_query_merge(a.c, a.n, f.data(), 1, CF_NQ_REDISCOVER, nullptr), 0);
    EXPECT_EQ(f[0].if_id, 1u);
    EXPECT_FALSE(cf_lookup_net(a.n, 1)->flags & CF_NET_NEW);

    // Without rediscovery a configured node adopts nothing.
    Rec k;
    fx::add_net(k.n, 1, "eth0", "10.0.0.1");
    std::vector<cf_nq_entry> g = {entry("eth0", 0, 0xffffff00, 0x0a000001), entry("eth9", 9, 0, 0)};
    ASSERT_EQ(cf_net_query_merge(k.c, k.n, g.data(), 2, 0, nullptr), 0);
    EXPECT_EQ(k.n->nets.count, 1);
}

TEST(NetMerge, BondSlavesBecomeMembersOfTheBond)
{
    Rec r("Linux");
    cf_nq_entry bond = entry("bond0", 900, 0xffffff00, 0x0a000001);
    bond.nmid = 2u << 24 | 1u << 16 | 9;
    std::vector<cf_nq_entry> e = {entry("eth0", 0, 900, 0), bond, entry("eth1", 1, 900, 0),
                                  entry("eth5", 5, 905, 0)};
    ASSERT_EQ(cf_net_query_merge(r.c, r.n, e.data(), int(e.size()), 0, nullptr), 0);
    ASSERT_EQ(r.n->nets.count, 1) << "slaves are no interfaces of their own";
    cf_net *b = cf_lookup_net(r.n, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(name_of(b), "bond0");
    ASSERT_EQ(b->copies.count, 2);
    auto *m1 = reinterpret_cast<cf_net *>(b->copies.last);
    EXPECT_EQ(ntohl(m1->net.if_id), 101u);
    EXPECT_EQ(name_of(m1), "eth1");
    EXPECT_EQ(ntohl(m1->net.netmask), 900u);
    EXPECT_EQ(ntohl(m1->net.mac_addr_length), 6u);
    EXPECT_EQ(m1->net.hw_addr[5], 1);
    EXPECT_EQ(e[0].if_id, 100u);
    EXPECT_EQ(e[2].if_id, 101u);
    EXPECT_EQ(e[3].if_id, 0u) << "no bond5: left alone";
}

TEST(NetMerge, TrunkPortsOnOtherSystems)
{
    Rec r("HP-UX");
    cf_nq_entry agg = entry("lan900", 900, 0xffffff00, 0x0a000001);
    std::vector<cf_nq_entry> e = {agg, entry("lan1", 1, 900, 0), entry("eth2", 2, 900, 0),
                                  entry("lan3", 3, CF_NQ_EMPTY_TRUNK, 0), entry("lan4", 4, CF_NQ_EMPTY_TRUNK, 0),
                                  entry("eth5", 5, CF_NQ_EMPTY_TRUNK, 0)};
    ASSERT_EQ(cf_net_query_merge(r.c, r.n, e.data(), int(e.size()), 0, nullptr), 0);
    cf_net *a = cf_lookup_net(r.n, 1);
    ASSERT_EQ(a->copies.count, 1) << "eth2 is not a lan name on this system";
    EXPECT_EQ(e[1].if_id, 101u);
    ASSERT_EQ(r.n->agg_nets.count, 2);
    EXPECT_EQ(e[3].if_id, 1001u);
    EXPECT_EQ(e[4].if_id, 1002u);
    EXPECT_EQ(e[5].if_id, 0u);
    EXPECT_EQ(name_of(reinterpret_cast<cf_net *>(r.n->agg_nets.last)), "lan4");
}

TEST(NetMerge, ASlaveInACheckedConfigurationIsRefused)
{
    Rec r("Linux");
    fx::add_net(r.n, 1, "eth0", "10.0.0.1");
    zoption = 1;
    std::vector<cf_nq_entry> e = {entry("eth0", 0, 820, 0)};
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_net_query_merge(r.c, r.n, e.data(), 1, CF_NQ_CHECK, nullptr), 22);
    EXPECT_EQ(r.c->verify_counts[CF_NET_ERROR_COUNT], 1u);
    EXPECT_EQ(cap.count("eth0 is a slave device which you are not allowed to reference directly from a Hexmoor "
                        "configuration.\n"),
              1);
    ASSERT_EQ(r.n->errors.count, 1);
    EXPECT_EQ(reinterpret_cast<err_warn_entry *>(r.n->errors.first)->type, CF_NODE_ERR_NETWORK);
    EXPECT_EQ(reinterpret_cast<err_warn_entry *>(r.n->errors.first)->subtype, CF_NODE_ERR_SUB_INTERFACE);
}

TEST(NetMerge, NamesOfElevenPassTwelveFail)
{
    Rec r("HP-UX");
    zoption = 1;
    std::vector<cf_nq_entry> e = {entry("lan90000000", 900, 0xffffff00, 0x0a000001),
                                  entry("lan123456789", 1, 0xffffff00, 0x0a000101)};
    hmtest::LogCapture cap;
    ASSERT_EQ(cf_net_query_merge(r.c, r.n, e.data(), 2, 0, nullptr), 0);
    EXPECT_EQ(name_of(cf_lookup_net(r.n, 1)), "lan90000000");
    EXPECT_EQ(name_of(cf_lookup_net(r.n, 2)), "");
    EXPECT_EQ(cap.count("Interface name lan123456789 is too long, its length should not exceed 11.\n"), 1);
    EXPECT_EQ(r.c->verify_counts[CF_ERROR_COUNT], 1u);
    EXPECT_EQ(r.n->errors.count, 1);
}

} // namespace
