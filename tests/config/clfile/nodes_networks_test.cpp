// Sites, node blocks, interfaces, addresses and monitored subnets of the
// cluster file, and the end-of-file rules on nodes and sites.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/clfile_fixture.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

using hmtest::ClfileRead;
using hmtest::clfile_node;

struct Row {
  const char* what;
  std::string text;
  const char* logged;
  const char* ztext;  // nullptr: no structured wording
};

struct NodesNetworks : ::testing::Test {
  NodesNetworks() { hmtest::clfile_reset(); }
  ~NodesNetworks() override { hmtest::clfile_reset(); }
};

cf_net* net_of(cl* c, const char* node, int index) {
  cf_node* n = cf_lookup_node_by_name(c, node);
  if (n == nullptr) return nullptr;
  cl_list_node* e = n->nets.first;
  for (int i = 0; i < index && e != nullptr; i++) e = e->next;
  return reinterpret_cast<cf_net*>(e);
}

// count node blocks; two nodes also get a lock LUN each, which a two-node
// cluster needs.
std::string nodes(int count) {
  std::string s;
  for (int i = 1; i <= count; i++) {
    s += clfile_node("n" + std::to_string(i), i);
    if (count == 2) s += "  CLUSTER_LOCK_LUN /dev/sdl\n";
  }
  return s;
}

TEST_F(NodesNetworks, RefusalsInBothWordings) {
  const std::string n1 = "NODE_NAME n1\n NETWORK_INTERFACE eth0\n";  // lines 1-2
  const Row rows[] = {
      {"link-local IPv6", n1 + " STATIONARY_IP fe80::1\n",
       "IPv6 address specfied at, line 3\nis not supported or is an invalid entry for STATIONARY_IP.\nRemove the entry.\n",
       "IPv6 address specfied \nis not supported or is an invalid entry for STATIONARY_IP.\nRemove the entry.\n"},
      {"IPv4-mapped IPv6", n1 + " HEARTBEAT_IP ::ffff:10.0.0.1\n",
       "IPv6 address specfied at, line 3\nis not supported or is an invalid entry for HEARTBEAT_IP.\n",
       "IPv6 address specfied \nis not supported or is an invalid entry for HEARTBEAT_IP.\nRemove the entry.\n"},
      {"IPv4-compatible IPv6", n1 + " STATIONARY_IP ::10.0.0.1\n", "is not supported or is an invalid entry for STATIONARY_IP",
       "IPv6 address specfied \nis not supported or is an invalid entry for STATIONARY_IP.\nRemove the entry.\n"},
      {"second global IPv6", n1 + " STATIONARY_IP 2001:db8::1\n STATIONARY_IP 2001:db8::2\n",
       "Too many global STATIONARY_IP entries for IPv6, line 4.\nRemove the appropriate global STATIONARY_IP entry.\n",
       "Too many global STATIONARY_IP entries for IPv6\nRemove the appropriate global STATIONARY_IP entry.\n"},
      {"second site-local IPv6", n1 + " STATIONARY_IP fec0::1\n STATIONARY_IP fec0::2\n",
       "Too many site-local STATIONARY_IP entries for IPv6, line 4.",
       "Too many site-local STATIONARY_IP entries for IPv6\nRemove the appropriate site-local STATIONARY_IP entry.\n"},
      {"third IPv6", n1 + " STATIONARY_IP fec0::1\n STATIONARY_IP 2001:db8::1\n STATIONARY_IP 2001:db8::2\n",
       "Too many STATIONARY_IP entries for IPv6, line 5.\nRemove extra STATIONARY_IP entry.\n",
       "Too many STATIONARY_IP entries for IPv6 .\nRemove extra STATIONARY_IP entry.\n"},
      {"bad IPv6 heartbeat", n1 + " HEARTBEAT_IP 2001:db8::zz\n",
       "HEARTBEAT_IP 2001:db8::zz entry not a valid NETWORK INTERFACE on line 3\n",
       "HEARTBEAT_IP 2001:db8::zz entry not a valid NETWORK INTERFACE \n"},
      {"bad IPv6 stationary", n1 + " STATIONARY_IP 1:2:3\n", "STATIONARY_IP 1:2:3 entry is not a valid IP Address on line 3\n",
       "STATIONARY_IP 1:2:3 entry is not a valid IP Address. "},
      {"12-character interface", "NODE_NAME n1\n NETWORK_INTERFACE eth0.100.200\n",
       "Value specified for NETWORK_INTERFACE at line 2 is too long. Its length should not exceed 11 characters\n",
       "Value specified for NETWORK_INTERFACE is too long. Its length should not exceed 11 characters\n"},
      {"interface with a slash", "NODE_NAME n1\n NETWORK_INTERFACE a/b\n",
       "Disallowed value specified for NETWORK_INTERFACE at line 2. The value contains an illegal character.\n",
       "Disallowed value specified for NETWORK_INTERFACE. The value contains an illegal character.\nIllegal characters are "
       "' ', '/', '\\', '*'\n"},
      {"interface before a node", "NETWORK_INTERFACE eth0\n",
       "Unable to find NODE_NAME entry for NETWORK_INTERFACE entry on, line 1\nSpecify NODE_NAME entry first.\n",
       "Unable to find NODE_NAME entry for NETWORK_INTERFACE entry.\nSpecify NODE_NAME entry first.\n"},
      {"interface twice in a node", n1 + " NETWORK_INTERFACE eth0\n",
       "NETWORK_INTERFACE eth0 is specified twice, line 3\nRemove extra entries.\n", nullptr},
      {"address before an interface", "NODE_NAME n1\n HEARTBEAT_IP 10.0.0.1\n",
       "Unable to find NETWORK_INTERFACE entry for HEARTBEAT_IP entry, line 2\nSpecify NETWORK_INTERFACE entry first.\n",
       "Unable to find NETWORK_INTERFACE entry for HEARTBEAT_IP entry\nSpecify NETWORK_INTERFACE entry first.\n"},
      {"one address twice in a node", n1 + " HEARTBEAT_IP 10.0.0.1\n NETWORK_INTERFACE eth1\n STATIONARY_IP 10.0.0.1\n",
       "STATIONARY_IP 10.0.0.1 is specified twice, line 5\nRemove extra entries.\n", nullptr},
      {"stationary IPv4 after heartbeat IPv4", n1 + " HEARTBEAT_IP 10.0.0.1\n STATIONARY_IP 10.0.1.1\n",
       "Too many STATIONARY_IP entries for IPv4, line 4\nRemove extra STATIONARY_IP entry.\n",
       "Too many STATIONARY_IP entries for IPv4\nRemove extra STATIONARY_IP entry.\n"},
      {"heartbeat IPv4 after stationary IPv4", n1 + " STATIONARY_IP 10.0.1.1\n HEARTBEAT_IP 10.0.0.1\n",
       "Too many HEARTBEAT_IP entries for IPv4, line 4\nRemove extra HEARTBEAT_IP entry.\n",
       "Too many HEARTBEAT_IP entries for IPv4\nRemove extra HEARTBEAT_IP entry.\n"},
      {"two heartbeats on an interface", n1 + " HEARTBEAT_IP 10.0.0.1\n HEARTBEAT_IP 2001:db8::1\n",
       "Multiple HEARTBEAT_IP addresses on interface eth0 not supported, line 4.\n",
       "Multiple HEARTBEAT_IP addresses on interface eth0 not supported.\n"},
      {"heartbeat 255.255.255.255", n1 + " HEARTBEAT_IP 255.255.255.255\n",
       "IP address specified for HEARTBEAT_IP is invalid, line 3.\n", "IP address specified for HEARTBEAT_IP is invalid.\n"},
      {"stationary not an address", n1 + " STATIONARY_IP ten\n", "IP Address specified for STATIONARY_IP is invalid, line 3.\n",
       "IP Address specified for STATIONARY_IP is invalid.\n"},
      {"node named twice", clfile_node("n1", 1) + "NODE_NAME n1\n", "NODE_NAME n1 is specified twice, line 4\nRemove extra entries.\n",
       nullptr},
      {"UUID before any node", "UUID 1234\n",
       "Unable to find NODE_NAME entry for UUID entry on, line 1\nSpecify NODE_NAME entry first.\n",
       "Unable to find NODE_NAME entry for UUID entry.\nSpecify NODE_NAME entry first.\n"},
      {"second UUID", "NODE_NAME n1\nUUID a\nUUID b\n",
       "Too many UUID entries on, line 3 for node n1\nRemove extra UUID entries.\n",
       "Too many UUID entries for node n1. \nRemove extra UUID entries.\n"},
      {"SITE_NAME after a node", clfile_node("n1", 1) + "SITE_NAME s1\n",
       "SITE_NAME (s1) specified on line 4\nmust be specified before NODE_NAME.\n",
       "SITE_NAME (s1) must be specified before NODE_NAME.\n"},
      {"SITE_NAME twice", "SITE_NAME s1\nSITE_NAME s1\n", "Duplicate SITE_NAME (s1) specified on line 2\n",
       "Duplicate SITE_NAME (s1) specified. \n"},
      {"SITE before a node", "SITE_NAME s1\nSITE s1\n",
       "Unable to find NODE_NAME entry for SITE entry on, line 2\nSpecify NODE_NAME entry first.\n",
       "Unable to find NODE_NAME entry for SITE entry.\nSpecify NODE_NAME entry first.\n"},
      {"a second SITE", "SITE_NAME s1\nSITE_NAME s2\nNODE_NAME n1\nSITE s1\nSITE s2\n",
       "Too many SITE entries, line 5\nSITE already set to s2.\nRemove extra SITE entries.\n",
       "Too many SITE entries, line 5\nSITE already set to s2.\nRemove extra SITE entries.\n"},
      {"an undefined SITE after a site", "SITE_NAME s1\nNODE_NAME n1\nSITE s1\nSITE s9\n",
       "Unable to find SITE_NAME entry for SITE entry on, line 4\nSpecify SITE_NAME entry first.\n",
       "Unable to find SITE_NAME entry for SITE entry. \nSpecify SITE_NAME entry first.\n"},
      {"ESX_HOST with a vCenter", "VCENTER_SERVER vc1\nNODE_NAME n1\nESX_HOST esx1\n",
       "ERROR: Invalid ESX_HOST entry on, line 3\nThe cluster has both ESX_HOST and VCENTER_SERVER configured",
       "ERROR: Invalid ESX_HOST entry. \nThe cluster has both ESX_HOST and VCENTER_SERVER configured, which is not "
       "supported.\nPlease configure either ESX_HOST or VCENTER_SERVER.\n"},
      {"vCenter after ESX_HOST", "NODE_NAME n1\nESX_HOST esx1\nVCENTER_SERVER vc1\n",
       "ERROR: Invalid VCENTER_SERVER entry on, line 3\n",
       "ERROR: Invalid VCENTER_SERVER entry. \nThe cluster has both ESX_HOST and VCENTER_SERVER configured, which is not "
       "supported.\nPlease configure either ESX_HOST or VCENTER_SERVER.\n"},
      {"second ESX_HOST", "NODE_NAME n1\nESX_HOST esx1\nESX_HOST esx1\n",
       "Too many ESX_HOST entries on, line 3 for node n1\nRemove extra ESX_HOST entries.\n",
       "Too many ESX_HOST entries for node n1. \nRemove extra ESX_HOST entries.\n"},
      {"SUBNET without IP_MONITOR before the next", "SUBNET 10.0.0.0\nSUBNET 2001:db8::\n",
       "SUBNET 10.0.0.0 needs to have IP_MONITOR defined before another SUBNET can be defined.\n",
       "SUBNET 10.0.0.0 needs to have IP_MONITOR defined before another SUBNET can be defined.\n"},
      {"SUBNET twice", "SUBNET 10.0.0.0\nIP_MONITOR OFF\nSUBNET 10.0.0.0/8\n",
       "SUBNET 10.0.0.0 specified twice, line 3\nRemove extra entries.\n", "SUBNET 10.0.0.0 specified twice\nRemove extra entries.\n"},
      {"IPv6 SUBNET twice, spelt two ways", "SUBNET 2001:db8::\nIP_MONITOR OFF\nSUBNET 2001:DB8:0::/64\n",
       "SUBNET 2001:DB8:0:: specified twice, line 3\n", "SUBNET 2001:DB8:0:: specified twice\nRemove extra entries.\n"},
      {"SUBNET not IPv4", "SUBNET 10.0.0\n", "SUBNET 10.0.0 not a valid IPv4 subnet on line 1\n",
       "SUBNET 10.0.0 not a valid IPv4 subnet.\n"},
      {"SUBNET not IPv6", "SUBNET 2001:db8::zz\n", "SUBNET 2001:db8::zz not a valid IPv6 subnet on line 1\n",
       "SUBNET 2001:db8::zz not a valid IPv6 subnet.\n"},
      {"IP_MONITOR without SUBNET", "IP_MONITOR ON\n",
       "Unable to find SUBNET entry for IP_MONITOR entry, line 1\nSpecify SUBNET entry first.\n",
       "Unable to find SUBNET entry forIP_MONITOR entry\nSpecify SUBNET entry first.\n"},
      {"IP_MONITOR maybe", "SUBNET 10.0.0.0\nIP_MONITOR yes\n",
       "Invalid value for IP_MONITOR: yes on line 2.\nMust be ON or OFF.\n", "Invalid value for IP_MONITOR: yes.\n Must be ON or OFF.\n"},
      {"IP_MONITOR too long", "SUBNET 10.0.0.0\nIP_MONITOR OFFF\n",
       "Value specified for IP_MONITOR at line 2 is too long. Its length should not exceed 3 characters\n",
       "Value specified for IP_MONITOR is too long. Its length should not exceed 3 characters\n"},
      {"POLLING_TARGET before IP_MONITOR ON", "SUBNET 10.0.0.0\nPOLLING_TARGET 10.0.0.254\nIP_MONITOR ON\n",
       "No POLLING_TARGET's are allowed for a subnet IP_MONITOR set to OFF.\nRemove POLLING_TARGET entry on line 2\n",
       "No POLLING_TARGET's are allowed for a subnet IP_MONITOR set to OFF.\nRemove POLLING_TARGET entry \n"},
      {"POLLING_TARGET of the other family", "SUBNET 2001:db8::\nIP_MONITOR ON\nPOLLING_TARGET 10.0.0.1\n",
       "POLLING_TARGET 10.0.0.1 on line 3 must be\nIPv6 for SUBNET 2001:db8::.\n",
       "POLLING_TARGET 10.0.0.1  must be\nIPv6 for SUBNET 2001:db8::.\n"},
      {"POLLING_TARGET twice", "SUBNET 10.0.0.0\nIP_MONITOR ON\nPOLLING_TARGET 10.0.0.1\nPOLLING_TARGET 10.0.0.1\n",
       "POLLING_TARGET 10.0.0.1 specified twice, line 4\nRemove extra entries.\n",
       "POLLING_TARGET 10.0.0.1 specified twice\nRemove extra entries.\n"},
      {"POLLING_TARGET not an address", "SUBNET 10.0.0.0\nIP_MONITOR ON\nPOLLING_TARGET 10.0.0.300\n",
       "POLLING_TARGET 10.0.0.300 not a valid IPv4 address on line 3\n", "POLLING_TARGET 10.0.0.300 not a valid IPv4 address.\n"},
  };
  for (const Row& row : rows) {
    for (bool z : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (z ? " (structured)" : ""));
      hmtest::clfile_reset();
      ClfileRead r;
      hmtest::clfile_read(r, row.text + nodes(2), CF_READ_ALL, z);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.c, nullptr);
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
      std::vector<std::string> want;
      if (z && row.ztext != nullptr) want.push_back(hmtest::clfile_plus(row.ztext));
      EXPECT_EQ(hmtest::clfile_cmd_errors(), want);
    }
  }
}

// The end-of-file rules: texts without a line number, structured the same
// (but the empty-site one, which is logged per site).
TEST_F(NodesNetworks, EndOfFileRules) {
  const std::string two = nodes(2);
  const Row rows[] = {
      {"no node", "CLUSTER_NAME c1\n", "Undefined variable NODE_NAME.\nThere must at least one node in the cluster.\n",
       "Undefined variable NODE_NAME.\nThere must at least one node in the cluster.\n"},
      {"a UUID on one of two nodes", "NODE_NAME n1\nUUID u1\n NETWORK_INTERFACE eth0\n" + clfile_node("n2", 2),
       "The cluster cannot contain a mix of some nodes with UUID defined and some without.\n",
       "The cluster cannot contain a mix of some nodes with UUID defined and some without.\nEither all nodes must "
       "provide UUID value, or none should.\n"},
      {"a SITE on one of two nodes",
       "SITE_NAME s1\nNODE_NAME n1\nSITE s1\n NETWORK_INTERFACE eth0\n" + clfile_node("n2", 2),
       "The cluster cannot contain a mix of some nodes with SITE defined and some without.\n",
       "The cluster cannot contain a mix of some nodes with SITE defined and some without.\nEither all nodes must "
       "define a SITE, or none should.\n"},
      {"a site without nodes", "SITE_NAME s1\nSITE_NAME s2\n" + two,
       "SITE_NAME s1 has no nodes configured. Remove this extra entry.\n", nullptr},
      {"65 nodes", nodes(65), "Number of nodes specified 65 exceeds maxmimum allowed of 64.\n",
       "Number of nodes specified 65 exceeds maxmimum allowed of 64.\n"},
      {"a node without interface", "QS_HOST qs1\n" + clfile_node("n1", 1) + "NODE_NAME n2\n",
       "Undefined variable NETWORK_INTERFACE for node n2.\nProvide at least one network interface entry.\n",
       "Undefined variable NETWORK_INTERFACE for node n2.\nProvide at least one network interface entry.\n"},
  };
  for (const Row& row : rows) {
    for (bool z : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (z ? " (structured)" : ""));
      hmtest::clfile_reset();
      ClfileRead r;
      hmtest::clfile_read(r, row.text, CF_READ_ALL, z);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, EINVAL);
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
      std::vector<std::string> want;
      if (z && row.ztext != nullptr) want.push_back(hmtest::clfile_plus(row.ztext));
      EXPECT_EQ(hmtest::clfile_cmd_errors(), want);
    }
  }
  // Every empty site is named before the read fails; without the sites
  // the same nodes pass.
  ClfileRead sites;
  hmtest::clfile_read(sites, "SITE_NAME s1\nSITE_NAME s2\n" + two);
  EXPECT_TRUE(sites.logged("SITE_NAME s2 has no nodes configured."));
  ClfileRead plain;
  hmtest::clfile_read(plain, two);
  EXPECT_EQ(plain.rc, 0);
  ClfileRead sixty_four;
  hmtest::clfile_read(sixty_four, nodes(64));
  EXPECT_EQ(sixty_four.rc, 0) << sixty_four.log;
}

TEST_F(NodesNetworks, NodesInterfacesAndAddresses) {
  ClfileRead r;
  hmtest::clfile_read(r,
                      "SITE_NAME east\n"
                      "SITE_NAME west\n"
                      "NODE_NAME alpha\n"
                      "  SITE west\n"
                      "  UUID 0001\n"
                      "  ESX_HOST esx1\n"
                      "  NETWORK_INTERFACE eth0\n"
                      "    HEARTBEAT_IP 10.0.0.1\n"
                      "    STATIONARY_IP 2001:DB8:0::1\n"
                      "  NETWORK_INTERFACE bond0.12345\n"
                      "    STATIONARY_IP 10.0.1.1\n"
                      "    HEARTBEAT_IP fec0::1\n"
                      "NODE_NAME beta\n"
                      "  SITE east\n"
                      "  UUID 0002\n"
                      "  NETWORK_INTERFACE eth0\n"
                      "    HEARTBEAT_IP 10.0.0.2\n"
                      "NODE_NAME gamma\n"
                      "  SITE east\n"
                      "  UUID 0003\n"
                      "  NETWORK_INTERFACE eth0\n"
                      "    HEARTBEAT_IP 10.0.0.3\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  yo* m = r.c->cluster_config;
  // Ids 1, 2, 3 in file order, in the records and the members.
  const char* names[] = {"alpha", "beta", "gamma"};
  for (uint32_t i = 0; i < 3; i++) {
    cf_node* n = cf_lookup_node_by_name(r.c, names[i]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ntohl(n->node.node_id), i + 1);
    std::string path = "members/" + std::to_string(i) + "/";
    EXPECT_STREQ(yo_get_string(m, (path + "name").c_str()), names[i]);
    EXPECT_EQ(yo_get_int(m, (path + "id").c_str()), static_cast<int>(i + 1));
  }
  EXPECT_STREQ(yo_get_string(m, "sites/1/name"), "west");
  EXPECT_STREQ(yo_get_string(m, "sites/1/id"), "2");
  EXPECT_STREQ(yo_get_string(m, "members/0/siteid"), "2");
  EXPECT_STREQ(yo_get_string(m, "members/1/siteid"), "1");
  EXPECT_STREQ(yo_get_string(m, "members/0/node_uuid"), "0001");
  EXPECT_STREQ(yo_get_string(m, "members/0/esx_name"), "esx1");
  EXPECT_STREQ(yo_get_string(m, "members/0/lans/1/name"), "bond0.12345");
  // Address maps in line order: heartbeats with their port, every one with
  // its interface; IPv6 by its canonical text.
  struct {
    const char* name;
    const char* lan;
    const char* port;
  } addrs[] = {{"10.0.0.1", "eth0", "5300"},
               {"2001:db8::1", "eth0", nullptr},
               {"10.0.1.1", "bond0.12345", nullptr},
               {"fec0::1", "bond0.12345", "5300"}};
  for (int i = 0; i < 4; i++) {
    std::string path = "members/0/ip_addresses/" + std::to_string(i) + "/";
    EXPECT_STREQ(yo_get_string(m, (path + "name").c_str()), addrs[i].name);
    EXPECT_STREQ(yo_get_string(m, (path + "lan").c_str()), addrs[i].lan);
    const char* port = yo_get_string(m, (path + "ip_port").c_str());
    if (addrs[i].port == nullptr)
      EXPECT_EQ(port, nullptr);
    else
      EXPECT_STREQ(port, addrs[i].port);
  }
  // The records: lan ids per node, the IPv4 address with its flags, the
  // IPv6 addresses with theirs.
  cf_net* eth0 = net_of(r.c, "alpha", 0);
  cf_net* bond = net_of(r.c, "alpha", 1);
  ASSERT_NE(bond, nullptr);
  EXPECT_EQ(ntohl(eth0->net.if_id), 1u);
  EXPECT_EQ(ntohl(bond->net.if_id), 2u);
  EXPECT_EQ(ntohl(net_of(r.c, "beta", 0)->net.if_id), 1u);
  EXPECT_EQ(eth0->net.ip_addr, inet_addr("10.0.0.1"));
  EXPECT_EQ(ntohl(eth0->net.ip_flags), uint32_t{BCONFIG_HB_NET});
  EXPECT_EQ(eth0->flags, uint32_t{CF_USER_SPECIFIED_NET | CF_NET_HB});
  EXPECT_EQ(bond->net.ip_addr, inet_addr("10.0.1.1"));
  EXPECT_EQ(bond->net.ip_flags, 0u);
  EXPECT_EQ(bond->flags, uint32_t{CF_USER_SPECIFIED_NET | CF_NET_HAS_IP});
  ASSERT_EQ(eth0->ip6s.count, 1);
  auto* global = reinterpret_cast<cf_ip6*>(eth0->ip6s.first);
  unsigned char want[16];
  inet_pton(AF_INET6, "2001:db8::1", want);
  EXPECT_EQ(memcmp(global->addr, want, 16), 0);
  EXPECT_EQ(global->flags, uint32_t{CF_NET_HAS_IP});
  EXPECT_EQ(global->addr_flags, 0u);
  auto* site_local = reinterpret_cast<cf_ip6*>(bond->ip6s.first);
  EXPECT_EQ(site_local->flags, uint32_t{CF_NET_HB});
  EXPECT_EQ(ntohl(site_local->addr_flags), uint32_t{BCONFIG_HB_NET});
}

TEST_F(NodesNetworks, SubnetsAndPollingTargets) {
  ClfileRead r;
  hmtest::clfile_read(r,
                      "SUBNET 192.168.1.0/24\n"
                      "  IP_MONITOR on\n"
                      "  POLLING_TARGET 192.168.1.254\n"
                      "  POLLING_TARGET 192.168.1.253\n"
                      "SUBNET 2001:DB8:0:0::/64\n"
                      "  IP_MONITOR ON\n"
                      "  IP_MONITOR OFF\n"
                      "SUBNET 10.9.0.0\n" +
                          nodes(2));
  ASSERT_EQ(r.rc, 0) << r.log;
  ASSERT_EQ(r.c->sub_nets.count, 2);
  auto* s = reinterpret_cast<cf_sub_net*>(r.c->sub_nets.first);
  EXPECT_STREQ(reinterpret_cast<const char*>(s->area), "192.168.1.0");
  EXPECT_EQ(s->subnet, 0xC0A80100u);
  EXPECT_EQ(s->flags, uint32_t{CF_SUB_NET_IP_MONITOR});
  ASSERT_EQ(s->polling_targets.count, 2);
  auto* t = reinterpret_cast<cf_polling_target*>(s->polling_targets.last);
  EXPECT_STREQ(t->addr_text, "192.168.1.253");
  EXPECT_EQ(t->addr, 0xC0A801FDu);
  auto* last = reinterpret_cast<cf_sub_net*>(r.c->sub_nets.last);
  EXPECT_STREQ(reinterpret_cast<const char*>(last->area), "10.9.0.0") << "the last SUBNET may lack IP_MONITOR";
  ASSERT_EQ(r.c->sub_net6s.count, 1);
  auto* s6 = reinterpret_cast<cf_sub_net6*>(r.c->sub_net6s.first);
  EXPECT_STREQ(reinterpret_cast<const char*>(s6->area), "2001:db8::");
  EXPECT_EQ(s6->flags, 0u) << "the last IP_MONITOR wins";
}

// Two nodes may share interface names and a heartbeat subnet; one
// interface may carry a heartbeat IPv4 and a stationary global IPv6.
TEST_F(NodesNetworks, SharedNamesAndMixedFamilies) {
  ClfileRead r;
  hmtest::clfile_read(r,
                      "QS_HOST qs1\n"
                      "NODE_NAME n1\n NETWORK_INTERFACE eth0\n HEARTBEAT_IP 10.0.0.1\n STATIONARY_IP 2001:db8::1\n"
                      "NODE_NAME n2\n NETWORK_INTERFACE eth0\n HEARTBEAT_IP 10.0.0.2\n STATIONARY_IP 2001:db8::1\n");
  EXPECT_EQ(r.rc, 0) << r.log;
}

// HOSTNAME_ADDRESS_FAMILY sets the IP mode at once, and it stays set when
// the read fails later.
TEST_F(NodesNetworks, AddressFamilySetsTheProcessMode) {
  ClfileRead ok;
  hmtest::clfile_read(ok, "HOSTNAME_ADDRESS_FAMILY ipv6\n" + nodes(1));
  ASSERT_EQ(ok.rc, 0);
  EXPECT_STREQ(yo_get_string(ok.c->cluster_config, "hostname_address_family"), "ipv6");
  EXPECT_EQ(hm_ipmode, IPMODE_IPV6);
  hmtest::clfile_reset();
  ClfileRead failed;
  hmtest::clfile_read(failed, "HOSTNAME_ADDRESS_FAMILY IPv4\nNODE_NAME n1\n");
  EXPECT_EQ(failed.rc, -1);
  EXPECT_EQ(hm_ipmode, IPMODE_IPV4);
  // Names resolve in that family from then on.
  ClfileRead esx;
  hmtest::clfile_read(esx, "NODE_NAME n1\nESX_HOST v6only\n NETWORK_INTERFACE eth0\n");
  EXPECT_EQ(esx.err, EHOSTUNREACH);
  EXPECT_TRUE(esx.logged("Invalid address v6only for ESX_HOST in line 2."));
  hm_ipmode = IPMODE_BOTH;
  ClfileRead esx2;
  hmtest::clfile_read(esx2, "NODE_NAME n1\nESX_HOST v6only\n NETWORK_INTERFACE eth0\n HEARTBEAT_IP 10.0.0.1\n");
  EXPECT_EQ(esx2.rc, 0) << esx2.log;
}

}  // namespace
