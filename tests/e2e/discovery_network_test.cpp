// The network step of discovery against the real configuration daemons of
// three harness nodes on two bridges: a record naming only the nodes gets
// every node's interfaces with the harness addresses, the cluster's IPv4
// and IPv6 subnets with an entry per node; a wrong configured address is
// reported; a node whose daemon is stopped is marked unreachable while the
// others are read and the subnets are still built.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;

namespace {

std::string dotted(uint32_t net_order)
{
    char b[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = net_order;
    return inet_ntop(AF_INET, &a, b, sizeof b);
}

std::string six(const unsigned char *a)
{
    char b[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, b, sizeof b);
}

// A record of the named harness nodes (id = node + 1) as the node search
// leaves it: names and message versions, no interfaces.
cl *record_of(TestCluster &c, const std::vector<int> &nodes)
{
    cl *r = fx::new_cluster(41, "netq");
    for (int n : nodes) {
        cf_node *e = fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
        e->config_message_version = CF_NQ_VERSION;
        snprintf(e->os_release, sizeof e->os_release, "Linux");
    }
    return r;
}

// Every harness interface (eth<b>) of every node, then the subnets.
std::string layout(cl *r)
{
    std::ostringstream s;
    for (cf_node *n : cf_each<cf_node>(r->nodes)) {
        s << "node " << ntohl(n->node.node_id) << (n->flags & CF_NODE_EXPIRED ? " unreachable" : "") << "\n";
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            std::string name(e->net.if_name, strnlen(e->net.if_name, sizeof e->net.if_name));
            if (name.rfind("eth", 0) != 0)
                continue;
            s << " " << name << " " << dotted(e->net.ip_addr) << " mask " << dotted(e->net.netmask)
              << " mac " << ntohl(e->net.mac_addr_length);
            for (cf_ip6 *a : cf_each<cf_ip6>(e->ip6s))
                s << " " << six(a->addr);
            s << "\n";
        }
    }
    for (cf_sub_net *sn : cf_each<cf_sub_net>(r->sub_nets)) {
        in_addr a;
        a.s_addr = htonl(sn->subnet);
        char b[INET_ADDRSTRLEN];
        s << "subnet " << inet_ntop(AF_INET, &a, b, sizeof b) << " entries " << sn->members.count << " nodes "
          << sn->nodeds.count << " all " << sn->word << "\n";
    }
    for (cf_sub_net6 *sn : cf_each<cf_sub_net6>(r->sub_net6s))
        s << "subnet6 " << six(sn->subnet) << " entries " << sn->members.count << " all " << sn->word << "\n";
    return s.str();
}

TEST(DiscoveryNetwork, ThreeNodesTwoBridgesRealDaemons)
{
    TestCluster c(3, 2);
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    pid_t daemons[3];
    for (int n = 0; n < 3; n++)
        daemons[n] = hmtest::start_node_cfgd(c, n);

    std::string got = hmtest::run_command_client(c, 0, "netq_test", 0, [&] {
        cl *r = record_of(c, {0, 1, 2});
        std::ostringstream s;
        errno = 0;
        s << "rc=" << cf_private_gather_network_config(r, 0, nullptr) << "\n" << layout(r);
        fx::free_cluster(r);
        return s.str();
    });
    for (int n = 0; n < 3; n++) {
        for (int b = 0; b < 2; b++) {
            std::string line = " " + c.ifname(b) + " " + c.addr4(n, b) + " mask 255.255.255.0 mac 6 " + c.addr6(n, b);
            EXPECT_NE(got.find("node " + std::to_string(n + 1) + "\n"), std::string::npos) << got;
            EXPECT_NE(got.find(line), std::string::npos) << line << "\n" << got;
        }
    }
    EXPECT_EQ(got.rfind("rc=0\n", 0), 0u) << got;
    for (int b = 0; b < 2; b++)
        EXPECT_NE(got.find("subnet " + c.subnet4(b) + " entries 3 nodes 3 all 1\n"), std::string::npos) << got;
    size_t six_subnets = 0;
    for (size_t at = got.find("subnet6 "); at != std::string::npos; at = got.find("subnet6 ", at + 1))
        if (got.compare(got.find(" entries", at), 16, " entries 3 all 1") == 0)
            six_subnets++;
    EXPECT_EQ(six_subnets, 2u) << got;

    // A configured address node 2 does not have, checked.
    got = hmtest::run_command_client(c, 0, "netq_test", 0, [&] {
        cl *r = record_of(c, {0, 1, 2});
        for (cf_node *n : cf_each<cf_node>(r->nodes)) {
            int i = int(ntohl(n->node.node_id)) - 1;
            for (int b = 0; b < 2; b++) {
                std::string addr = (i == 1 && b == 0) ? "10.250.250.250" : c.addr4(i, b);
                fx::add_net(n, uint32_t(b + 1), c.ifname(b).c_str(), addr.c_str());
            }
        }
        hmtest::LogCapture log;
        std::ostringstream s;
        errno = 0;
        int rc = cf_private_gather_network_config(r, CF_NQ_CHECK, nullptr);
        s << "rc=" << rc << " errno=" << errno << "\n";
        s << "finding=" << log.count("Network interface " + c.ifname(0) + " on node " + c.hostname(1) +
                                     " has a different IP address (" + c.addr4(1, 0) + " != 10.250.250.250)\n")
          << " net errors=" << r->verify_counts[CF_NET_ERROR_COUNT] << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    // Three findings: the address, the subnet the configured address gives,
    // and (its address now cleared) the IPv6 address the file lacks.
    EXPECT_EQ(got, "rc=-1 errno=22\nfinding=1 net errors=3\n");

    // Node 3's daemon stopped.
    c.stop(daemons[2]);
    got = hmtest::run_command_client(c, 0, "netq_test", 0, [&] {
        cl *r = record_of(c, {0, 1, 2});
        std::ostringstream s;
        s << "rc=" << cf_private_gather_network_config(r, 0, nullptr) << "\n" << layout(r);
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got.rfind("rc=0\n", 0), 0u) << got;
    EXPECT_NE(got.find("node 3 unreachable\n"), std::string::npos) << got;
    EXPECT_NE(got.find(" " + c.ifname(1) + " " + c.addr4(1, 1) + " mask"), std::string::npos) << got;
    for (int b = 0; b < 2; b++)
        EXPECT_NE(got.find("subnet " + c.subnet4(b) + " entries 2 nodes 2 all 0\n"), std::string::npos) << got;
}

} // namespace
