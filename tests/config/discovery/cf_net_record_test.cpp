// Network record helpers on records built in memory:
// heartbeat protection, standby interfaces of a subnet, removing an
// interface with every reference to it, clearing the probe data, the
// reception lists, the dump and the bridged-net numbering.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

void set_os(cf_node *n, const char *os) { snprintf(n->os_release, sizeof n->os_release, "%s", os); }
void set_flags(cf_net *e, uint32_t f) { e->net.ip_flags = htonl(f); }
void set_br(cf_net *e, uint32_t b) { e->net.br_net_id = b; }
void set_agg(cf_net *e, uint32_t ports, uint32_t mode) { e->net.nmid = htonl(ports << 24 | mode << 16 | 3); }

cf_netd *add_netd(cl_list &l, uint32_t node, uint32_t net)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = node;
    d->if_id = net;
    return d;
}
cf_sub_net *add_subnet(cl *c, const char *text)
{
    auto *s = cf_append<cf_sub_net>(c->sub_nets);
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    s->subnet = ntohl(a.s_addr);
    s->netmask = 0xffffff00u;
    return s;
}
void add_noded(cl_list &l, uint32_t node)
{
    cf_append<cf_noded>(l)->node_id = node;
}
cf_br_net *add_br(cl *c, uint32_t num)
{
    auto *b = cf_append<cf_br_net>(c->br_nets);
    b->br_net_id = num;
    return b;
}

struct Rec {
    cl *c = fx::new_cluster(1, "net");
    ~Rec() { fx::free_cluster(c); }
};

TEST(HbInterfaces, StandbyOnTheBridgedNetGivesRedundancyAndTheType)
{
    Rec r;
    cf_node *n = fx::add_node(r.c, 1, "n1");
    set_os(n, "HP-UX");
    cf_net *hb = fx::add_net(n, 1, "lan0", "10.0.0.1");
    set_flags(hb, BCONFIG_HB_NET);
    set_br(hb, htonl(1));
    hb->net.type = htonl(6);
    cf_net *sb = fx::add_net(n, 2, "lan1", "");
    set_flags(sb, BCONFIG_IP_STANDBY);
    set_br(sb, htonl(1));
    int red = -1, several = -1;
    uint32_t type = 0;
    cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
    EXPECT_EQ(red, 1);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(several, 0);

    cf_net *hb2 = fx::add_net(n, 3, "lan2", "10.0.1.1");
    set_flags(hb2, BCONFIG_HB_NET);
    set_br(hb2, htonl(2));
    cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
    EXPECT_EQ(several, 1);
    EXPECT_EQ(type, 6u) << "the second heartbeat has no standby";
}

TEST(HbInterfaces, NoHeartbeatGivesTypeNine)
{
    Rec r;
    cf_node *n = fx::add_node(r.c, 1, "n1");
    fx::add_net(n, 1, "eth0", "10.0.0.1");
    int red = -1, several = -1;
    uint32_t type = 0;
    cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
    EXPECT_EQ(red, 0);
    EXPECT_EQ(type, (uint32_t)CF_HB_TYPE_NONE);
    EXPECT_EQ(several, 0);
}

TEST(HbInterfaces, IPv6HeartbeatAddressesCount)
{
    Rec r;
    cf_node *n = fx::add_node(r.c, 1, "n1");
    cf_net *e = fx::add_net(n, 1, "eth0", "");
    cf_append<cf_ip6>(e->ip6s)->addr_flags = htonl(1);
    cf_append<cf_ip6>(e->ip6s)->addr_flags = htonl(1);
    int red, several;
    uint32_t type;
    cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
    EXPECT_EQ(several, 1) << "two heartbeat addresses on one interface count twice";
}

TEST(HbInterfaces, LinuxBondModes)
{
    for (uint32_t mode = 0; mode <= 6; mode++) {
        Rec r;
        cf_node *n = fx::add_node(r.c, 1, "n1");
        set_os(n, "Linux");
        cf_net *b = fx::add_net(n, 1, "bond0", "10.0.0.1");
        set_flags(b, BCONFIG_HB_NET);
        set_agg(b, 2, mode);
        int red, several;
        uint32_t type;
        cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
        EXPECT_EQ(red, (mode == 0 || mode == 2) ? 0 : 1) << "mode " << mode;
    }
    // Other systems: more than one port is enough; Windows never.
    for (const char *os : {"HP-UX", "Windows", ""}) {
        Rec r;
        cf_node *n = fx::add_node(r.c, 1, "n1");
        set_os(n, os);
        cf_net *b = fx::add_net(n, 1, "lan900", "10.0.0.1");
        set_flags(b, BCONFIG_HB_NET);
        set_agg(b, 2, 0);
        int red, several;
        uint32_t type;
        cf_find_hb_interfaces(n, &red, &type, &several, nullptr);
        EXPECT_EQ(red, strcmp(os, "HP-UX") == 0 ? 1 : 0) << os;
    }
}

TEST(SubnetStandby, LinuxAtOnceOthersNeedAnAddresslessPeer)
{
    Rec r;
    cf_node *a = fx::add_node(r.c, 1, "a");
    cf_node *b = fx::add_node(r.c, 2, "b");
    set_os(a, "HP-UX");
    set_os(b, "HP-UX");
    cf_net *a1 = fx::add_net(a, 1, "lan0", "10.0.0.1");
    cf_net *b1 = fx::add_net(b, 1, "lan0", "10.0.0.2");
    set_br(a1, htonl(1));
    set_br(b1, htonl(1));
    cf_sub_net *s = add_subnet(r.c, "10.0.0.0");
    add_netd(s->members, 1, 1);
    add_netd(s->members, 2, 1);
    add_netd(s->members, 7, 1); // no such node: passed over
    EXPECT_EQ(cf_validate_subnets_have_standby(r.c, s), 0);
    set_br(fx::add_net(a, 2, "lan1", ""), htonl(1));
    EXPECT_EQ(cf_validate_subnets_have_standby(r.c, s), 0) << "b has none";
    set_br(fx::add_net(b, 2, "lan1", ""), htonl(1));
    EXPECT_EQ(cf_validate_subnets_have_standby(r.c, s), 1);

    Rec l;
    cf_node *x = fx::add_node(l.c, 1, "x");
    set_os(x, "Linux");
    fx::add_net(x, 1, "eth0", "10.0.0.1");
    cf_sub_net *ls = add_subnet(l.c, "10.0.0.0");
    add_netd(ls->members, 1, 1);
    EXPECT_EQ(cf_validate_subnets_have_standby(l.c, ls), 1);
}

TEST(RemoveInterface, EveryReferenceGoes)
{
    Rec r;
    cf_node *a = fx::add_node(r.c, 1, "a");
    cf_node *b = fx::add_node(r.c, 2, "b");
    cf_net *a1 = fx::add_net(a, 1, "eth0", "10.0.0.1");
    cf_net *a2 = fx::add_net(a, 2, "eth1", "10.0.0.3");
    cf_net *b1 = fx::add_net(b, 1, "eth0", "10.0.0.2");
    cf_append<cf_ip6>(a1->ip6s);
    cf_ip6 *b6 = cf_append<cf_ip6>(b1->ip6s);
    add_netd(b6->sub_netds, 1, 1);
    add_netd(b6->sub_netds, 2, 1);

    // Subnet 10.0.0.0: a's two interfaces and b's; subnet 10.0.1.0: a1 only.
    cf_sub_net *s = add_subnet(r.c, "10.0.0.0");
    add_netd(s->members, 1, 1);
    add_netd(s->members, 1, 2);
    add_netd(s->members, 2, 1);
    add_noded(s->nodeds, 1);
    add_noded(s->nodeds, 2);
    cf_sub_net *only = add_subnet(r.c, "10.0.1.0");
    add_netd(only->members, 1, 1);
    add_noded(only->nodeds, 1);
    cf_append<cf_polling_target>(only->polling_targets);
    auto *s6 = cf_append<cf_sub_net6>(r.c->sub_net6s);
    add_netd(s6->members, 1, 1);
    add_noded(s6->nodeds, 1);
    cf_append<cf_polling_target6>(s6->polling_targets);

    cf_br_net *br1 = add_br(r.c, 1);
    add_netd(br1->members, 1, 1);
    cf_br_net *br2 = add_br(r.c, 2);
    add_netd(br2->members, 1, 1);
    add_netd(br2->members, 2, 1);

    auto *route = cf_append<cf_routed_sub_net>(r.c->routed_sub_nets);
    auto *rc1 = cf_append<cf_sub_net>(route->conns);
    add_netd(rc1->members, 1, 1);
    auto *rc2 = cf_append<cf_sub_net>(route->conns);
    add_netd(rc2->members, 1, 1);
    add_netd(rc2->members, 2, 1);
    auto *route2 = cf_append<cf_routed_sub_net>(r.c->routed_sub_nets);
    add_netd(cf_append<cf_sub_net>(route2->conns)->members, 1, 1);

    for (cf_net *e : {a1, a2, b1}) {
        add_netd(e->br_members, 1, 1);
        add_netd(e->br_members, 2, 1);
        add_netd(e->sub_netds, 1, 1);
    }

    cf_private_remove_network_interface(r.c, a, a1);

    EXPECT_EQ(a->nets.count, 1);
    EXPECT_EQ(cf_lookup_net(a, 1), nullptr);
    // Routed: rc1 empty and gone, route2 gone, route keeps rc2 with b.
    ASSERT_EQ(r.c->routed_sub_nets.count, 1);
    EXPECT_EQ(route->conns.count, 1);
    EXPECT_EQ(reinterpret_cast<cf_sub_net *>(route->conns.first)->members.count, 1);
    // IPv4: the shared subnet keeps node a's entry (a2 remains); the other went.
    ASSERT_EQ(r.c->sub_nets.count, 1);
    EXPECT_EQ(s->members.count, 2);
    EXPECT_NE(cf_lookup_subnet_node(s, 1), nullptr);
    EXPECT_EQ(r.c->sub_net6s.count, 0);
    // Bridged nets: br1 gone, br2 keeps b.
    ASSERT_EQ(r.c->br_nets.count, 1);
    EXPECT_EQ(br2->members.count, 1);
    // Receptions.
    for (cf_net *e : {a2, b1}) {
        EXPECT_EQ(cf_lookup_dlpi_conn(e, 1, 1), nullptr);
        EXPECT_NE(cf_lookup_dlpi_conn(e, 2, 1), nullptr);
        EXPECT_EQ(cf_lookup_ip_conn(e, 1, 1), nullptr);
    }
    EXPECT_EQ(cf_lookup_ip6_conn(b6, 1, 1), nullptr);
    EXPECT_NE(cf_lookup_ip6_conn(b6, 2, 1), nullptr);

    // The last interface of a on the shared subnet takes the node entry.
    cf_private_remove_network_interface(r.c, a, a2);
    EXPECT_EQ(cf_lookup_subnet_node(s, 1), nullptr);
    EXPECT_NE(cf_lookup_subnet_node(s, 2), nullptr);
}

TEST(RemoveProbeData, BridgedNetsAndReceptionsGo)
{
    Rec r;
    cf_node *a = fx::add_node(r.c, 1, "a");
    cf_net *a1 = fx::add_net(a, 1, "eth0", "10.0.0.1");
    set_br(a1, 3);
    add_netd(a1->br_members, 1, 1);
    add_netd(a1->sub_netds, 1, 1);
    add_netd(add_br(r.c, 3)->members, 1, 1);
    cf_private_remove_network_probe_data(r.c, nullptr);
    EXPECT_EQ(r.c->br_nets.count, 0);
    EXPECT_EQ(a1->net.br_net_id, 0u);
    EXPECT_EQ(a1->br_members.count, 0);
    EXPECT_EQ(a1->sub_netds.count, 0);
}

TEST(GatherPeers, OwnPeerBridgedAndSubnet)
{
    Rec r;
    cf_node *a = fx::add_node(r.c, 1, "a");
    cf_node *b = fx::add_node(r.c, 2, "b");
    cf_net *a1 = fx::add_net(a, 1, "eth0", "10.0.0.1");
    cf_net *a2 = fx::add_net(a, 2, "eth1", "");
    cf_net *b1 = fx::add_net(b, 1, "eth0", "10.0.0.2");
    cf_net *b2 = fx::add_net(b, 2, "eth1", "");
    set_br(a1, 1);
    set_br(b1, 1);
    ASSERT_EQ(cf_gather_network_peers(r.c), 0);
    EXPECT_EQ(a1->br_members.count, 2);
    EXPECT_NE(cf_lookup_dlpi_conn(a1, 1, 1), nullptr) << "every interface is its own peer";
    EXPECT_NE(cf_lookup_dlpi_conn(a1, 2, 1), nullptr);
    EXPECT_EQ(a1->sub_netds.count, 2);
    // Without a bridged-net number all are peers of one another.
    EXPECT_EQ(a2->br_members.count, 2);
    EXPECT_NE(cf_lookup_dlpi_conn(a2, 2, 2), nullptr);
    EXPECT_EQ(b2->sub_netds.count, 0) << "no subnet, no IPv4 peers";
    // Appended to, not emptied.
    ASSERT_EQ(cf_gather_network_peers(r.c), 0);
    EXPECT_EQ(a1->br_members.count, 4);
}

TEST(DumpNetwork, LinesAreNeverCut)
{
    Rec r;
    cf_node *a = fx::add_node(r.c, 1, "a");
    cf_net *a1 = fx::add_net(a, 1, "eth0", "10.1.2.3");
    for (uint32_t i = 0; i < 400; i++)
        add_netd(a1->br_members, 1000 + i, 2000 + i);
    add_netd(a1->sub_netds, 1, 1);
    add_netd(add_br(r.c, 4)->members, 1, 1);
    add_netd(add_subnet(r.c, "10.1.2.0")->members, 1, 1);
    hmtest::LogCapture cap;
    cf_private_dump_network(r.c, nullptr);
    std::string dlpi;
    for (auto &l : cap.lines())
        if (l.text.find(" dlpi_conns: ") == 0)
            dlpi = l.text;
    EXPECT_GT(dlpi.size(), 2048u * 2);
    EXPECT_NE(dlpi.find(" (1399,2399)\n"), std::string::npos);
    EXPECT_EQ(cap.count("           a ( 1)   eth0 ( 1):\n"), 1);
    EXPECT_EQ(cap.count(" ip_conns:  (1,1)\n"), 1);
    EXPECT_EQ(cap.count("BN  4:  (1,1)\n"), 1);
    EXPECT_EQ(cap.count("SN 10.1.2.0:  (1,1)\n"), 1);
}

TEST(BridgedNetNumber, HighestPlusOne)
{
    Rec r;
    EXPECT_EQ(cf_next_bridged_net_num(r.c), 1u);
    add_br(r.c, 1);
    add_br(r.c, 4);
    add_br(r.c, 2);
    EXPECT_EQ(cf_next_bridged_net_num(r.c), 5u);
    Rec n;
    add_br(n.c, 0xffffffffu); // -1 as a signed number
    EXPECT_EQ(cf_next_bridged_net_num(n.c), 1u);
}

} // namespace
