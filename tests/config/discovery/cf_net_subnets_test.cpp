// The cluster's subnets built from the interfaces: joins with netmask
// conflicts, "snap" interfaces, pruning, the available-on-all-nodes mark,
// new subnets and IP monitoring from proposed targets, unused SUBNET
// lines, and the IP-monitoring check.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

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
    ~Rec()
    {
        fx::free_cluster(c);
        cf_reset_structured_output_for_test();
    }
    cf_node *node(uint32_t id) { return fx::add_node(c, id, ("n" + std::to_string(id)).c_str()); }
};

cf_ip6 *add_ip6(cf_net *net, const char *addr, int prefix_bytes, uint32_t stored_flags = 0, uint32_t flags = 0)
{
    auto *a = cf_append<cf_ip6>(net->ip6s);
    inet_pton(AF_INET6, addr, a->addr);
    memset(a->prefix_mask, 0xff, size_t(prefix_bytes));
    for (int i = 0; i < 16; i++)
        a->subnet[i] = a->addr[i] & a->prefix_mask[i];
    a->addr_flags = htonl(stored_flags);
    a->flags = flags;
    return a;
}

TEST(SubnetJoin, NetmaskConflictFailsConfiguredAndWarnsNew)
{
    for (bool is_new : {false, true}) {
        Rec r;
        cf_node *a = r.node(1), *b = r.node(2);
        cf_net *na = fx::add_net(a, 1, "eth0", "10.1.0.1", "255.255.0.0");
        na->net.subnet = htonl(ip("10.1.0.0"));
        cf_net *nb = fx::add_net(b, 1, "eth0", "10.1.0.2", "255.255.255.0");
        if (is_new)
            nb->flags |= CF_NET_NEW;
        hmtest::LogCapture cap;
        ASSERT_EQ(cf_private_add_to_sub_net(r.c, a, na, nullptr), 0);
        errno = 0;
        EXPECT_EQ(cf_private_add_to_sub_net(r.c, b, nb, nullptr), is_new ? 0 : -1);
        EXPECT_EQ(errno, is_new ? 0 : EHOSTUNREACH);
        std::string text = std::string(is_new ? "Warning: " : "") +
                           "Network interface eth0 on n2 has a mismatched netmask.\nSubnet 10.1.0.0 has inconsistent "
                           "netmask among the nodes in the cluster.\n";
        EXPECT_EQ(cap.count(text), 1);
        ASSERT_EQ(r.c->sub_nets.count, 1);
        cf_sub_net *s = reinterpret_cast<cf_sub_net *>(r.c->sub_nets.first);
        EXPECT_EQ(s->netmask, 0xffff0000u);
        EXPECT_EQ(s->members.count, 2) << "both interfaces joined whatever the finding";
        EXPECT_EQ(s->nodeds.count, 2);
        // Joining again adds nothing.
        cf_private_add_to_sub_net(r.c, a, na, nullptr);
        EXPECT_EQ(s->members.count, 2);
    }
}

TEST(SubnetJoin, IPv6AddressesJoinTheirPrefixes)
{
    Rec r;
    cf_node *a = r.node(1), *b = r.node(2);
    cf_net *na = fx::add_net(a, 1, "eth0", "");
    add_ip6(na, "fd00:1::1", 8, 0, CF_NET_HAS_IP);
    add_ip6(na, "fd00:2::1", 8);
    cf_net *nb = fx::add_net(b, 1, "eth0", "");
    add_ip6(nb, "fd00:1::2", 10);
    add_ip6(nb, "fd00:2::2", 10);
    ASSERT_EQ(cf_private_add_to_sub_net6(r.c, a, na, nullptr), 0);
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cf_private_add_to_sub_net6(r.c, b, nb, nullptr), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(cap.count("has a mismatched IPv6 netmask"), 2) << "goes on after the first conflict";
    ASSERT_EQ(r.c->sub_net6s.count, 2);
    auto *s1 = reinterpret_cast<cf_sub_net6 *>(r.c->sub_net6s.first);
    EXPECT_EQ(s1->members.count, 2);
    EXPECT_TRUE(s1->flags & CF_SUB_NET_STATIONARY);
    EXPECT_FALSE(reinterpret_cast<cf_sub_net6 *>(r.c->sub_net6s.last)->flags & CF_SUB_NET_STATIONARY);
}

TEST(SubnetSetup, SnapInterfacesGo)
{
    Rec r;
    cf_node *a = r.node(1);
    fx::add_net(a, 1, "eth0", "10.0.0.1");
    cf_net *snap = fx::add_net(a, 2, "snap0", "10.9.0.1");
    cf_private_add_to_sub_net(r.c, a, snap, nullptr);
    EXPECT_EQ(cf_private_remove_unused_lans(r.c, nullptr), 0);
    EXPECT_EQ(a->nets.count, 1);
    EXPECT_EQ(r.c->sub_nets.count, 0);
}

TEST(SubnetSetup, PruneMarkAndMonitorProposedTargets)
{
    Rec r;
    cf_node *a = r.node(1), *b = r.node(2);
    cf_net *a0 = fx::add_net(a, 1, "eth0", "10.0.0.1");
    cf_net *b0 = fx::add_net(b, 1, "eth0", "10.0.0.2");
    cf_net *a1 = fx::add_net(a, 2, "eth1", "10.0.1.1");
    cf_net *b1 = fx::add_net(b, 2, "eth1", "10.0.1.2");
    a1->flags |= CF_NET_NEW;
    b1->flags |= CF_NET_NEW;
    cf_net *b2 = fx::add_net(b, 3, "eth2", "10.0.2.2");
    for (auto [n, net] : {std::pair{a, a0}, {b, b0}, {a, a1}, {b, b1}, {b, b2}})
        ASSERT_EQ(cf_private_add_to_sub_net(r.c, n, net, nullptr), 0);
    cf_sub_net *s0 = cf_lookup_sub_net(r.c, ip("10.0.0.0"));
    cf_sub_net *s1 = cf_lookup_sub_net(r.c, ip("10.0.1.0"));
    // The new subnet: its gateway proposed by both nodes' queries.
    cf_append<cf_polling_target>(s1->polling_targets)->word = CF_PT_PROPOSED;
    // The configured subnet: one proposed, one from the file.
    cf_append<cf_polling_target>(s0->polling_targets)->word = CF_PT_PROPOSED;
    cf_append<cf_polling_target>(s0->polling_targets);
    // b2 moved to another subnet since it joined; its subnet empties.
    b2->net.subnet = htonl(ip("10.0.3.0"));
    hmtest::LogCapture cap;
    ASSERT_EQ(cf_private_setup_sub_nets(r.c, nullptr), 0);
    EXPECT_EQ(cf_lookup_sub_net(r.c, ip("10.0.2.0")), nullptr);
    EXPECT_EQ(r.c->sub_nets.count, 2);
    EXPECT_EQ(s0->word, 1u);
    EXPECT_FALSE(s0->flags & (CF_SUB_NET_NEW | CF_SUB_NET_IP_MONITOR));
    EXPECT_EQ(s1->word, 0u) << "only new interfaces are on it";
    EXPECT_TRUE(s1->flags & CF_SUB_NET_NEW);
    EXPECT_TRUE(s1->flags & CF_SUB_NET_IP_MONITOR);
    EXPECT_EQ(cap.count("Subnet 10.0.1.0 is set as CF_SUB_NET_NEW.\n"), 1);

    // A target that a node added by the command proposed is cleared.
    Rec k;
    cf_node *x = k.node(1);
    x->flags |= CF_NODE_ADDED;
    cf_net *x0 = fx::add_net(x, 1, "eth0", "10.0.0.1");
    cf_private_add_to_sub_net(k.c, x, x0, nullptr);
    cf_sub_net *ks = cf_lookup_sub_net(k.c, ip("10.0.0.0"));
    auto *t = cf_append<cf_polling_target>(ks->polling_targets);
    t->word = CF_PT_PROPOSED;
    cf_private_setup_sub_nets(k.c, nullptr);
    EXPECT_EQ(t->word, 0u);
    EXPECT_FALSE(ks->flags & CF_SUB_NET_IP_MONITOR) << "a configured subnet keeps its monitoring setting";
}

TEST(SubnetSetup, IPv6PruneAndHeartbeatMarks)
{
    Rec r;
    cf_node *a = r.node(1);
    cf_net *n0 = fx::add_net(a, 1, "eth0", "");
    add_ip6(n0, "fd00:1::1", 8, 1);
    cf_net *n1 = fx::add_net(a, 2, "eth1", "");
    cf_ip6 *gone = add_ip6(n1, "fd00:2::1", 8);
    ASSERT_EQ(cf_private_add_to_sub_net6(r.c, a, n0, nullptr), 0);
    ASSERT_EQ(cf_private_add_to_sub_net6(r.c, a, n1, nullptr), 0);
    memset(gone->subnet, 0, 16); // the address left the prefix
    inet_pton(AF_INET6, "fd00:9::", gone->subnet);
    ASSERT_EQ(cf_private_setup_sub_net6s(r.c, nullptr), 0);
    ASSERT_EQ(r.c->sub_net6s.count, 1);
    auto *s = reinterpret_cast<cf_sub_net6 *>(r.c->sub_net6s.first);
    EXPECT_TRUE(s->flags & CF_SUB_NET_HB);
    EXPECT_EQ(s->word, 1u);
}

TEST(SubnetChecks, UnusedSubnetLinesAndIpMonitoring)
{
    Rec r;
    zoption = 1;
    cf_node *a = r.node(1);
    cf_net *n0 = fx::add_net(a, 1, "eth0", "10.0.0.1");
    cf_private_add_to_sub_net(r.c, a, n0, nullptr);
    auto *unused = cf_append<cf_sub_net>(r.c->sub_nets);
    unused->subnet = ip("192.168.5.0");
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cf_private_evaluate_ip_mon_subnets(r.c, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("Subnet 192.168.5.0 is not configured in the cluster and should not be specified with the "
                        "SUBNET keyword.\n"),
              1);
    EXPECT_EQ(r.c->sub_nets.count, 1);
    EXPECT_EQ(r.c->errors.count, 1);
    EXPECT_EQ(cf_private_evaluate_ip_mon_subnets(r.c, nullptr), 0);

    cf_sub_net *s = cf_lookup_sub_net(r.c, ip("10.0.0.0"));
    s->flags |= CF_SUB_NET_IP_MONITOR;
    EXPECT_EQ(cf_private_validate_ip_monitoring(r.c, 0, nullptr), 0);
    EXPECT_EQ(cf_private_validate_ip_monitoring(r.c, CF_NQ_CHECK, nullptr), -1);
    EXPECT_EQ(cap.count("IP_MONITOR is ON for subnet 10.0.0.0 but no polling target is specified"), 2);
    cf_append<cf_polling_target>(s->polling_targets);
    EXPECT_EQ(cf_private_validate_ip_monitoring(r.c, CF_NQ_CHECK, nullptr), 0);
}

} // namespace
