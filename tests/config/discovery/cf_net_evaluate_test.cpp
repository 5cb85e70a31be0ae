// The evaluation of network probing on records built in memory, with the
// reception lists written as probing would have filled them: bridged
// nets, symmetry, standby interfaces, the link-level check, routed
// subnets, the host-route discard and the partition checks.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using Id = std::pair<uint32_t, uint32_t>; // node id, interface id

struct Net {
    cl *c = fx::new_cluster(1, "ev");
    ~Net() { fx::free_cluster(c); }

    cf_node *node(uint32_t id, const char *os = "Linux")
    {
        cf_node *n = cf_lookup_node(c, id);
        if (n == nullptr) {
            n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
            snprintf(n->os_release, sizeof n->os_release, "%s", os);
        }
        return n;
    }
    // An interface joined to its IPv4 subnet; addr "" for none.
    cf_net *iface(Id id, const char *name, const char *addr, uint32_t flags = 0, uint32_t type = 1)
    {
        cf_node *n = node(id.first);
        cf_net *e = fx::add_net(n, id.second, name, addr);
        e->flags |= flags;
        e->net.type = htonl(type);
        EXPECT_EQ(cf_private_add_to_sub_net(c, n, e, nullptr), 0);
        return e;
    }
    cf_net *get(Id id)
    {
        cf_node *n = cf_lookup_node(c, id.first);
        return n != nullptr ? cf_lookup_net(n, id.second) : nullptr;
    }
    static void add(cl_list &l, Id from)
    {
        auto *d = cf_append<cf_netd>(l);
        d->node_id = from.first;
        d->if_id = from.second;
    }
    // rx heard tx at the IPv4 level (ip) and the link level (link).
    void hear(Id rx, Id tx, bool link = true, bool ip = true)
    {
        if (ip)
            add(get(rx)->sub_netds, tx);
        if (link)
            add(get(rx)->br_members, tx);
    }
    // Every member hears every member, itself included.
    void mesh(std::initializer_list<Id> ids, bool link = true, bool ip = true)
    {
        for (Id a : ids)
            for (Id b : ids)
                hear(a, b, link, ip);
    }
    uint32_t br(Id id) { return ntohl(get(id)->net.br_net_id); }
    uint32_t route(Id id) { return ntohl(get(id)->net.route_id); }
    std::vector<std::string> names(uint32_t node_id)
    {
        std::vector<std::string> out;
        for (cf_net *e : cf_each<cf_net>(cf_lookup_node(c, node_id)->nets))
            out.emplace_back(e->net.if_name, strnlen(e->net.if_name, sizeof e->net.if_name));
        return out;
    }
};

TEST(BridgedNets, NumberedFromReceptionsWithoutUsingNumbersForDeafInterfaces)
{
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1");
    t.iface({1, 2}, "eth1", "10.0.1.1");
    t.iface({2, 1}, "eth0", "10.0.0.2");
    t.iface({2, 2}, "eth1", "10.0.2.2"); // hears nothing
    t.iface({3, 1}, "eth0", "10.0.0.3");
    t.iface({3, 2}, "eth1", "10.0.3.3");
    t.mesh({{1, 1}, {2, 1}, {3, 1}});
    t.mesh({{1, 2}});
    t.mesh({{3, 2}});
    // A reception from another subnet does not join bridged nets at the
    // IPv4 level.
    t.hear({1, 2}, {3, 2}, false);
    hmtest::LogCapture cap;
    int err = 0;
    ASSERT_EQ(cf_private_evaluate_network_peers(t.c, CF_EV_FULL_PROBE, &err, nullptr, 0), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(t.br({1, 1}), 1u);
    EXPECT_EQ(t.br({2, 1}), 1u);
    EXPECT_EQ(t.br({3, 1}), 1u);
    EXPECT_EQ(t.br({1, 2}), 2u) << "own receptions only: a net of its own";
    EXPECT_EQ(t.br({2, 2}), 0u);
    EXPECT_EQ(t.br({3, 2}), 3u) << "the deaf interface used no number";
    EXPECT_EQ(cap.count("Network interface eth1 on node n2 couldn't talk to itself.\n"), 1);
    EXPECT_EQ(t.c->br_nets.count, 3);
    ASSERT_NE(cf_lookup_br_net(t.c, 1), nullptr);
    EXPECT_EQ(cf_lookup_br_net(t.c, 1)->members.count, 3);

    // Quiet flag: no line, and the interface stays (it is configured).
    Net q;
    q.iface({1, 1}, "eth0", "10.0.0.1");
    hmtest::LogCapture cap2;
    ASSERT_EQ(cf_private_evaluate_network_peers(q.c, 0, &err, nullptr, CF_EV_QUIET_SELF), 0);
    EXPECT_EQ(cap2.count("couldn't talk to itself"), 0);
    EXPECT_NE(q.get({1, 1}), nullptr);
}

TEST(BridgedNets, TypesNewMarksAndNumbersAfterTheHighest)
{
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1", 0, 1);
    t.iface({2, 1}, "ib0", "10.0.0.2", 0, 2);
    t.iface({1, 2}, "eth1", "10.0.1.1", CF_NET_NEW);
    t.iface({2, 2}, "eth1", "10.0.1.2", CF_NET_NEW);
    t.mesh({{1, 1}, {2, 1}});
    t.mesh({{1, 2}, {2, 2}});
    for (uint32_t num : {1u, 4u, 2u})
        cf_append<cf_br_net>(t.c->br_nets)->br_net_id = num;
    int err = 0;
    ASSERT_EQ(cf_private_evaluate_network_peers(t.c, 0, &err, nullptr, 0), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(t.br({1, 1}), 5u);
    EXPECT_EQ(t.br({1, 2}), 6u);
    EXPECT_EQ(t.br({2, 2}), 6u);
    EXPECT_EQ(t.br({2, 1}), 7u) << "different types never share a net";
    EXPECT_FALSE(cf_lookup_br_net(t.c, 5)->flags & CF_BR_NET_NEW);
    EXPECT_TRUE(cf_lookup_br_net(t.c, 6)->flags & CF_BR_NET_NEW) << "every member new";
    EXPECT_TRUE(cf_lookup_br_net(t.c, 4)->flags & CF_BR_NET_NEW) << "no member at all";
}

TEST(BridgedNets, ExistingNumbersAndMismatches)
{
    // A configured number with no bridged net ends the step; a new
    // interface with one is removed.
    for (bool is_new : {false, true}) {
        Net t;
        cf_net *e = t.iface({1, 1}, "eth0", "10.0.0.1", is_new ? uint32_t{CF_NET_NEW} : 0u);
        e->net.br_net_id = htonl(9);
        hmtest::LogCapture cap;
        int err = 0;
        EXPECT_EQ(cf_private_evaluate_existing_br_net(t.c, 0, &err, nullptr, 0), is_new ? 0 : -1);
        EXPECT_EQ(cap.count("Invalid bridged net number 9 on network probe\n"), 1);
        EXPECT_EQ(t.get({1, 1}) == nullptr, is_new);
    }
    // Two configured interfaces in different nets that hear each other:
    // an error with the network error count.
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1");
    t.iface({2, 1}, "eth0", "10.0.0.2");
    t.get({1, 1})->net.br_net_id = htonl(1);
    t.get({2, 1})->net.br_net_id = htonl(2);
    cf_append<cf_br_net>(t.c->br_nets)->br_net_id = 1;
    cf_append<cf_br_net>(t.c->br_nets)->br_net_id = 2;
    t.mesh({{1, 1}, {2, 1}});
    hmtest::LogCapture cap;
    int err = 0;
    ASSERT_EQ(cf_private_evaluate_existing_br_net(t.c, 0, &err, nullptr, 0), 0);
    EXPECT_EQ(err, EHOSTUNREACH);
    EXPECT_GE(cap.count("Non-uniform connections detected:\nn2 eth0 is assigned to bridged net 2\nbut it should be "
                        "assigned to bridged net 1\nto which n1 eth0 belongs.\n"),
              1);
    EXPECT_GE(t.c->verify_counts[CF_NET_ERROR_COUNT], 1u);
}

TEST(Symmetry, OneWayReceptionsAreReportedByStanding)
{
    struct Row {
        const char *what;
        int flags;
        uint32_t rx_flags;
        int err;
        const char *prefix;
        bool removed;
    } rows[] = {
        {"configured", 0, 0, EHOSTUNREACH, "Non-uniform connections detected,\n n1 eth0 10.0.0.1 successfully", false},
        {"report mode", CF_NQ_STRUCTURED, 0, EHOSTUNREACH, "ERROR: Non-uniform connections detected,", false},
        {"new receiver", 0, CF_NET_NEW, 0, "Warning:Non-uniform connections detected,", true},
        {"lenient", CF_EV_LENIENT, 0, 0, "Warning:Non-uniform connections detected,", true},
        {"no error", CF_EV_NO_ERROR, 0, 0, "Non-uniform connections detected,", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Net t;
        t.iface({1, 1}, "eth0", "10.0.0.1", row.rx_flags);
        t.iface({2, 1}, "eth0", "10.0.0.2");
        t.hear({1, 1}, {1, 1}, false);
        t.hear({2, 1}, {2, 1}, false);
        t.hear({1, 1}, {2, 1}, false); // n2 never heard n1
        hmtest::LogCapture cap;
        int err = 0;
        ASSERT_EQ(cf_private_evaluate_network_symmetry(t.c, 0, &err, nullptr, row.flags), 0);
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(cap.count(row.prefix), 1);
        EXPECT_EQ(cap.count(" but n2 eth0 10.0.0.2 did not receive from n1 eth0 10.0.0.1.\n"), 1);
        EXPECT_EQ(t.get({1, 1}) == nullptr, row.removed);
        EXPECT_EQ(t.c->verify_counts[CF_NET_ERROR_COUNT], row.flags & CF_NQ_STRUCTURED ? 1u : 0u);
    }
    // A reception from a node the record lacks ends the step.
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1");
    t.hear({1, 1}, {9, 1}, false);
    hmtest::LogCapture cap;
    int err = 0;
    EXPECT_EQ(cf_private_evaluate_network_symmetry(t.c, 0, &err, nullptr, 0), -1);
    EXPECT_EQ(cap.count("Invalid node ID 9 on network probe\n"), 1);
}

TEST(Standby, AddressLessInterfacesStandByOrGo)
{
    for (int flags : {0, CF_EV_KEEP_ADDRLESS}) {
        SCOPED_TRACE(flags);
        Net t;
        cf_net *eth1 = t.iface({1, 2}, "eth1", "");
        cf_net *eth0 = t.iface({1, 1}, "eth0", "10.0.0.1");
        cf_net *ib0 = t.iface({1, 3}, "ib0", "");
        cf_net *eth3 = t.iface({1, 4}, "eth3", "");
        cf_net *eth4 = t.iface({1, 5}, "eth4", "", CF_NET_LINK_LOCAL);
        for (cf_net *e : {eth0, eth1, ib0, eth4})
            e->net.br_net_id = htonl(1);
        eth3->net.br_net_id = htonl(2);
        hmtest::LogCapture cap;
        int err = 0;
        cf_private_evaluate_standby_lans(t.c, 0, flags, &err, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(ntohl(eth0->net.ip_flags) & BCONFIG_IP_PRIMARY);
        EXPECT_TRUE(ntohl(eth1->net.ip_flags) & BCONFIG_IP_STANDBY);
        EXPECT_EQ(cap.count("eth1 is a standby interface for eth0.\n"), 1);
        if (flags == 0) {
            EXPECT_EQ(t.names(1), (std::vector<std::string>{"eth0", "eth1"}));
            EXPECT_EQ(cap.count("ib0 on node n1 does not have an IP address,"), 1);
            EXPECT_EQ(cap.count("eth4 on node n1 cannot be in the  the cluster \n since it has a link-local"), 1);
        } else {
            EXPECT_EQ(t.names(1), (std::vector<std::string>{"eth0", "eth1", "ib0", "eth3", "eth4"}));
        }
    }
    // A user-specified interface without an address is an error.
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1");
    t.iface({1, 2}, "lan9", "", CF_USER_SPECIFIED_NET);
    hmtest::LogCapture cap;
    int err = 0;
    cf_private_evaluate_standby_lans(t.c, 0, CF_EV_NO_ERROR, &err, nullptr);
    EXPECT_EQ(err, EHOSTUNREACH);
    EXPECT_EQ(cap.count("lan9 on node n1 cannot be configured in the cluster\n"), 1);
    EXPECT_EQ(t.get({1, 2}), nullptr);
}

TEST(LinkLevel, OnlyCheckedWithoutLinuxNodes)
{
    for (const char *os : {"Linux", "HP-UX"}) {
        SCOPED_TRACE(os);
        Net t;
        t.node(1, os);
        t.node(2, os);
        t.iface({1, 1}, "lan0", "10.0.0.1");
        t.iface({2, 1}, "lan0", "10.0.0.2");
        t.mesh({{1, 1}, {2, 1}}, false); // IPv4 only
        hmtest::LogCapture cap;
        errno = 0;
        int rc = cf_private_evaluate_network_probing(t.c, CF_EV_FULL_PROBE, 0, nullptr);
        const bool hp = strcmp(os, "HP-UX") == 0;
        EXPECT_EQ(cap.count("on the IP level, but not on the DLPI level."), hp ? 2 : 0);
        EXPECT_EQ(rc, hp ? -1 : 0);
        if (hp) {
            EXPECT_EQ(errno, EHOSTUNREACH);
        }
    }
}

TEST(RoutedSubnets, IdsFollowTheHighestAndMismatchesAreReported)
{
    Net t;
    t.iface({1, 1}, "eth0", "10.0.0.1");
    t.iface({2, 1}, "eth0", "10.0.0.2");
    t.iface({1, 2}, "eth1", "10.0.1.1"); // hears nothing
    t.mesh({{1, 1}, {2, 1}});
    for (uint32_t id : {1u, 3u})
        cf_append<cf_routed_sub_net>(t.c->routed_sub_nets)->route_id = id;
    int err = 0;
    ASSERT_EQ(cf_private_evaluate_routed_networks(t.c, CF_EV_FULL_PROBE, &err, nullptr, 0), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(t.route({1, 1}), 4u);
    EXPECT_EQ(t.route({2, 1}), 4u);
    EXPECT_EQ(t.route({1, 2}), 0u);
    EXPECT_EQ(cf_next_route_id(t.c), 5u) << "no id for an interface without receptions";
    cf_routed_sub_net *r = cf_lookup_routed_sub_net(t.c, 4);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->conns.count, 1);
    EXPECT_EQ(reinterpret_cast<cf_sub_net *>(r->conns.first)->members.count, 2);
    EXPECT_FALSE(r->flags & CF_ROUTED_SUB_NET_NEW) << "its subnet is a configured one";
    EXPECT_TRUE(cf_lookup_routed_sub_net(t.c, 3)->flags & CF_ROUTED_SUB_NET_NEW) << "no subnet at all";

    // A receiver that hears a sender of another routed subnet before it
    // heard itself is non-uniform.
    Net m;
    m.iface({1, 1}, "eth0", "10.0.0.1");
    m.iface({2, 1}, "eth0", "10.0.0.2");
    m.get({2, 1})->net.route_id = htonl(7);
    m.hear({1, 1}, {2, 1}, false);
    m.hear({1, 1}, {1, 1}, false);
    hmtest::LogCapture cap;
    err = 0;
    ASSERT_EQ(cf_private_evaluate_routed_networks(m.c, CF_EV_FULL_PROBE, &err, nullptr, 0), 0);
    EXPECT_EQ(err, EHOSTUNREACH);
    EXPECT_EQ(cap.count("Non-uniform connections detected:\nn2 eth0 is assigned to route id 7\nbut it should be "
                        "assigned to route id 0\nto which n1 eth0 belongs.\n"),
              1);
}

TEST(HostRoutes, CrossSubnetReceptionDroppedOnlyWhenHeardDirectly)
{
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        Net t;
        t.iface({1, 1}, "eth0", "10.0.0.1");
        t.iface({1, 2}, "eth1", "10.0.1.1");
        t.iface({2, 1}, "eth0", "10.0.0.2");
        t.hear({1, 2}, {2, 1}, false); // across subnets, through a host route
        if (direct)
            t.hear({1, 1}, {2, 1}, false);
        int err = 0;
        cf_private_evaluate_host_based_routes(t.c, CF_EV_FULL_PROBE, &err, nullptr, 0);
        EXPECT_EQ(cf_lookup_ip_conn(t.get({1, 2}), 2, 1) == nullptr, direct);
        if (direct) {
            EXPECT_NE(cf_lookup_ip_conn(t.get({1, 1}), 2, 1), nullptr);
        }
    }
}

TEST(Partitions, IPv4SubnetSplitIntoGroups)
{
    struct Row {
        const char *what;
        uint32_t second_group; // interface flags of nodes 3 and 4
        int flags;
        const char *prefix;
        int err;
        int remaining; // interfaces left on the subnet
    } rows[] = {
        {"both configured", 0, 0, "Detected a partition of IPv4 subnet 10.0.0.0\n  Partition 1\n    n1 eth0\n    n2 "
                                  "eth0\n  Partition 2\n    n3 eth0\n    n4 eth0\n",
         EHOSTUNREACH, 4},
        {"new group", CF_NET_NEW, 0, "Warning:Detected a partition of IPv4 subnet 10.0.0.0\n", 0, 2},
        {"lenient", 0, CF_EV_LENIENT, "Warning:Detected a partition of IPv4 subnet 10.0.0.0\n", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Net t;
        for (uint32_t n = 1; n <= 4; n++)
            t.iface({n, 1}, "eth0", ("10.0.0." + std::to_string(n)).c_str(), n >= 3 ? row.second_group : 0);
        t.mesh({{1, 1}, {2, 1}});
        t.mesh({{3, 1}, {4, 1}});
        hmtest::LogCapture cap;
        int err = 0;
        ASSERT_EQ(cf_private_evaluate_ip_partition(t.c, CF_EV_FULL_PROBE, &err, nullptr, row.flags), 0);
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(cap.count(row.prefix), 1);
        cf_sub_net *s = cf_lookup_sub_net(t.c, 0x0A000000u);
        EXPECT_EQ(s != nullptr ? s->members.count : 0, row.remaining);
        EXPECT_EQ(cap.count("Discarding bad network interface"), 4 - row.remaining);
    }
    // One group: nothing to report.
    Net t;
    for (uint32_t n = 1; n <= 3; n++)
        t.iface({n, 1}, "eth0", ("10.0.0." + std::to_string(n)).c_str());
    t.mesh({{1, 1}, {2, 1}, {3, 1}});
    hmtest::LogCapture cap;
    int err = 0;
    ASSERT_EQ(cf_private_evaluate_ip_partition(t.c, CF_EV_FULL_PROBE, &err, nullptr, 0), 0);
    EXPECT_EQ(cap.count("Detected a partition"), 0);
}

TEST(Partitions, RoutedSubnetsWithTwoSubnetsOnly)
{
    for (bool two_subnets : {false, true}) {
        SCOPED_TRACE(two_subnets);
        Net t;
        t.iface({1, 1}, "eth0", "10.0.0.1");
        t.iface({2, 1}, "eth0", two_subnets ? "10.0.1.2" : "10.0.0.2");
        auto *r = cf_append<cf_routed_sub_net>(t.c->routed_sub_nets);
        r->route_id = 3;
        for (Id id : {Id{1, 1}, Id{2, 1}}) {
            uint32_t subnet = ntohl(t.get(id)->net.subnet);
            cf_sub_net *e = cf_lookup_sub_net_conn(r, subnet);
            if (e == nullptr) {
                e = cf_append<cf_sub_net>(r->conns);
                e->subnet = subnet;
            }
            Net::add(e->members, id);
            t.hear(id, id, false); // each hears only itself
        }
        hmtest::LogCapture cap;
        int err = 0;
        ASSERT_EQ(cf_private_evaluate_route_partition(t.c, CF_EV_FULL_PROBE, &err, nullptr, 0), 0);
        EXPECT_EQ(cap.count("Detected a partition of IPv4 route id 3\n  Partition 1\n    n1 eth0 10.0.0.0\n  "
                            "Partition 2\n    n2 eth0 10.0.1.0\n"),
                  two_subnets ? 1 : 0);
        EXPECT_EQ(err, two_subnets ? EHOSTUNREACH : 0);
    }
}

TEST(Evaluation, FullProbingOfAHealthyClusterReportsNothing)
{
    Net t;
    for (uint32_t n = 1; n <= 3; n++) {
        t.iface({n, 1}, "eth0", ("10.0.0." + std::to_string(n)).c_str());
        t.iface({n, 2}, "eth1", ("10.0.1." + std::to_string(n)).c_str());
        t.iface({n, 3}, "eth2", "");
    }
    t.mesh({{1, 1}, {2, 1}, {3, 1}, {1, 3}, {2, 3}, {3, 3}}, true, false);
    t.mesh({{1, 1}, {2, 1}, {3, 1}}, false, true);
    t.mesh({{1, 2}, {2, 2}, {3, 2}});
    for (cf_node *n : cf_each<cf_node>(t.c->nodes))
        n->config_message_version = CF_NQ_VERSION;
    hmtest::LogCapture cap;
    errno = 0;
    ASSERT_EQ(cf_private_evaluate_network_probing(t.c, CF_EV_FULL_PROBE, 0, nullptr), 0);
    EXPECT_EQ(cap.count("Non-uniform"), 0);
    EXPECT_EQ(cap.count("Detected a partition"), 0);
    EXPECT_EQ(t.c->br_nets.count, 2);
    EXPECT_EQ(t.c->routed_sub_nets.count, 2);
    for (uint32_t n = 1; n <= 3; n++) {
        EXPECT_EQ(t.names(n), (std::vector<std::string>{"eth0", "eth2", "eth1"})) << "eth2 stands by for eth0";
        EXPECT_EQ(t.br({n, 3}), t.br({n, 1}));
        EXPECT_NE(t.route({n, 1}), t.route({n, 2}));
    }
}

} // namespace
