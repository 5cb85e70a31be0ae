// The network graph on a real offline database: subnet and polling-target
// values, the lan value of a long hardware address, interfaces without an
// IPv4 part, two addresses of one node on one subnet, the peer links (the
// bridged-network rule, a second run, unresolvable peers) and the removal
// of subnets and polling targets.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cdb/cdb_trans.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/support/log_capture.h"

namespace {

using storefx::queued_ops;
using storefx::TransOp;

struct NetStore : ::testing::Test {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = nullptr;

  void SetUp() override {
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  void TearDown() override {
    cl_config_abort_transaction(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    if (c != nullptr) cf_destroy_cluster(&c);
  }
  // Subnets, then every node's objects, as the cluster store does.
  int store_nodes() {
    for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets))
      if (cf_add_a_cl_sub_net(s, h, nullptr) != 0) return -1;
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      if (cf_add_cl_node_nets(c, n, h, nullptr) != 0) return -1;
    return 0;
  }
  const TransOp* created(const std::string& path) {
    static std::vector<TransOp> ops;
    ops = queued_ops(h);
    for (const TransOp& o : ops)
      if (o.kind == CDB_OP_CREATE && o.first == path) return &o;
    return nullptr;
  }
  std::vector<TransOp> links() {
    std::vector<TransOp> out;
    for (const TransOp& o : queued_ops(h))
      if (o.kind == CDB_OP_LINK) out.push_back(o);
    return out;
  }
};

TEST_F(NetStore, SubnetWithTwoPollingTargets) {
  c = storefx::new_cluster("east", 1);
  cf_sub_net* s = storefx::subnet(c, "192.168.1.0");
  storefx::polling_target(s, "192.168.1.253");
  storefx::polling_target(s, "192.168.1.254");
  ASSERT_EQ(cf_add_a_cl_sub_net(s, h, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].first, "/networks/ip/subnets/192.168.1.0");
  EXPECT_EQ(ops[0].value, (std::vector<unsigned char>{0, 0, 0, 0, 192, 168, 1, 0, 255, 255, 255, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ops[1].first, "/networks/ip/subnets/192.168.1.0/ips");
  EXPECT_TRUE(ops[1].value.empty());
  for (int i : {2, 3}) {
    ASSERT_EQ(ops[i].value.size(), 8u);
    EXPECT_EQ(std::vector<unsigned char>(ops[i].value.begin(), ops[i].value.begin() + 4),
              (std::vector<unsigned char>{1, 0, 0, 0}));
  }
  EXPECT_EQ(ops[3].first, "/networks/ip/subnets/192.168.1.0/polling_targets/192.168.1.254");
  EXPECT_EQ(ops[3].value[7], 254);
  ASSERT_NE(s->subnet_object, nullptr);
  ASSERT_NE(s->ips_object, nullptr);

  // A subnet discovery marked as used by no node is refused, not stopped on.
  cf_sub_net* fresh = storefx::subnet(c, "192.168.2.0");
  fresh->flags |= CF_SUB_NET_NEW;
  log.clear();
  EXPECT_EQ(cf_add_a_cl_sub_net(fresh, h, nullptr), -1);
  EXPECT_EQ(log.count("Subnet 192.168.2.0 is not used by any configured node.\n"), 1);
}

TEST_F(NetStore, InterfaceValuesAndAnInterfaceWithoutAddress) {
  c = storefx::sample("east", 1, 1, 1);
  cf_node* n = reinterpret_cast<cf_node*>(c->nodes.first);
  cf_net* ib = storefx::net(c, n, 7, "ib0", "", false);
  ib->net.type = htonl(33);
  ib->net.mac_addr_length = htonl(20);
  for (int i = 0; i < 20; i++) ib->net.hw_addr[i] = static_cast<unsigned char>(0xa0 + i);
  ASSERT_EQ(store_nodes(), 0);
  const TransOp* lan = created("/nodes/node1/networks/lan/ib0");
  ASSERT_NE(lan, nullptr);
  ASSERT_EQ(lan->value.size(), sizeof(bconfig_lan));
  for (int i = 16; i < 28; i++) EXPECT_EQ(lan->value[i], 0) << i;
  for (int i = 0; i < 20; i++) EXPECT_EQ(lan->value[96 + i], 0xa0 + i);
  EXPECT_NE(created("/nodes/node1/networks/lan/ib0/peers"), nullptr);
  for (const TransOp& o : queued_ops(h)) {
    if (o.kind == CDB_OP_CREATE) {
      EXPECT_EQ(o.first.find("/ip/address/0.0.0.0"), std::string::npos);
    }
  }
  // Only lan0's address links the node's IPv4 subnet container.
  int container_links = 0;
  for (const TransOp& o : links()) container_links += o.second == "/nodes/node1/networks/ip/subnets";
  EXPECT_EQ(container_links, 1);
  // The ordinary interface: hardware address at 16, lan flags at 88.
  const TransOp* lan0 = created("/nodes/node1/networks/lan/lan0");
  ASSERT_NE(lan0, nullptr);
  EXPECT_EQ(lan0->value[16], 0x02);
  EXPECT_EQ(lan0->value[91], CF_NET_LAN_LOADED | CF_NET_HB);
}

TEST_F(NetStore, IPv6ValuesCarryTheAddressAndSubnetRecords) {
  c = storefx::sample("east", 1, 1, 1);
  cf_node* n = reinterpret_cast<cf_node*>(c->nodes.first);
  cf_net* lan0 = reinterpret_cast<cf_net*>(n->nets.first);
  auto* s6 = cf_append<cf_sub_net6>(c->sub_net6s);
  inet_pton(AF_INET6, "fd00::", s6->subnet);
  memset(s6->prefix_mask, 0xff, 8);
  s6->flags = CF_SUB_NET_HB | CF_SUB_NET_IP_MONITOR;
  auto* a = cf_append<cf_ip6>(lan0->ip6s);
  a->word0 = htonl(3);
  inet_pton(AF_INET6, "fd00::7", a->addr);
  memset(a->prefix_mask, 0xff, 8);
  memcpy(a->subnet, s6->subnet, 16);
  a->addr_flags = htonl(BCONFIG_HB_NET);
  ASSERT_EQ(cf_add_a_cl_sub_net6(s6, h, nullptr), 0);
  ASSERT_EQ(store_nodes(), 0);
  const TransOp* o = created("/nodes/node1/networks/ip6/address/fd00::7");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->value.size(), sizeof(bconfig_ip6));
  bconfig_ip6 v{};
  decode_bconfig_ip6(&v, o->value.data(), o->value.size());
  EXPECT_EQ(v.spare_0, a->word0);
  EXPECT_EQ(memcmp(v.addr, a->addr, 16), 0);
  EXPECT_EQ(memcmp(v.prefix_mask, a->prefix_mask, 16), 0);
  EXPECT_EQ(memcmp(v.subnet, s6->subnet, 16), 0);
  EXPECT_EQ(v.flags, a->addr_flags);
  EXPECT_EQ(v.if_id, lan0->net.if_id);
  // The subnet's own value: address, prefix mask and flags.
  const TransOp* so = created("/networks/ip6/subnets/fd00::");
  ASSERT_NE(so, nullptr);
  ASSERT_EQ(so->value.size(), sizeof(bconfig_sub_net6));
  bconfig_sub_net6 sv{};
  decode_bconfig_sub_net6(&sv, so->value.data(), so->value.size());
  EXPECT_EQ(memcmp(sv.subnet, s6->subnet, 16), 0);
  EXPECT_EQ(memcmp(sv.prefix_mask, s6->prefix_mask, 16), 0);
  EXPECT_EQ(ntohl(sv.flags), static_cast<uint32_t>(CF_SUB_NET_HB | CF_SUB_NET_IP_MONITOR));
}

TEST_F(NetStore, TwoAddressesOfOneNodeOnOneSubnetFailTheNode) {
  c = storefx::sample("east", 1, 1, 1);
  cf_node* n = reinterpret_cast<cf_node*>(c->nodes.first);
  storefx::net(c, n, 2, "lan9", "10.0.0.9", false);
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) ASSERT_EQ(cf_add_a_cl_sub_net(s, h, nullptr), 0);
  EXPECT_EQ(cf_add_cl_node_nets(c, n, h, nullptr), -1);
  EXPECT_EQ(log.count("Link from ip /nodes/node1/networks/ip/subnets to subnet /networks/ip/subnets/10.0.0.0 existed "
                      "already.\n"),
            1);
  EXPECT_EQ(log.count("Failed to create objects of an IPv4 subnet node node1.\n"), 1);
}

TEST_F(NetStore, PeerLinksFollowTheBridgedNetworkAndRepeatHarmlessly) {
  c = storefx::sample("east", 1, 2, 1);
  storefx::br_net(c, 2, 0);  // IP-level peers not allowed
  cf_node* n1 = reinterpret_cast<cf_node*>(c->nodes.first);
  cf_node* n2 = reinterpret_cast<cf_node*>(n1->link.next);
  // A second interface pair on bridged network 2.
  cf_net* a = storefx::net(c, n1, 2, "lan1", "10.1.0.1", false, 2);
  cf_net* b = storefx::net(c, n2, 2, "lan1", "10.1.0.2", false, 2);
  storefx::subnet(c, "10.1.0.0");
  storefx::peer(a->sub_netds, 2, 2);
  storefx::peer(a->br_members, 2, 2);
  (void)b;
  ASSERT_EQ(store_nodes(), 0);
  size_t before = queued_ops(h).size();
  ASSERT_EQ(cf_node_network_peers_setup(c, n1, h, nullptr), 0);
  std::set<std::pair<std::string, std::string>> made;
  auto ops = queued_ops(h);
  for (size_t i = before; i < ops.size(); i++) {
    ASSERT_EQ(ops[i].kind, CDB_OP_LINK);
    made.insert({ops[i].second, ops[i].first});
  }
  EXPECT_EQ(made, (std::set<std::pair<std::string, std::string>>{
                      {"/nodes/node1/networks/ip/address/10.0.0.1/peers", "/nodes/node2/networks/ip/address/10.0.0.2"},
                      {"/nodes/node1/networks/lan/lan0/peers", "/nodes/node2/networks/lan/lan0"},
                      {"/nodes/node1/networks/lan/lan1/peers", "/nodes/node2/networks/lan/lan1"}}));
  log.clear();
  size_t after = queued_ops(h).size();
  ASSERT_EQ(cf_node_network_peers_setup(c, n1, h, nullptr), 0);
  EXPECT_EQ(queued_ops(h).size(), after);
  EXPECT_EQ(log.count("Link already established for /nodes/node1/networks/ip/address/10.0.0.1/peers to "
                      "/nodes/node2/networks/ip/address/10.0.0.2 for node node1.\n"),
            1);
  EXPECT_EQ(log.count("Link already set up for "), 2);
}

TEST_F(NetStore, UnresolvablePeersFailWithoutStopping) {
  c = storefx::sample("east", 1, 2, 1);
  cf_node* n1 = reinterpret_cast<cf_node*>(c->nodes.first);
  cf_node* n2 = reinterpret_cast<cf_node*>(n1->link.next);
  cf_net* peer_net = reinterpret_cast<cf_net*>(n2->nets.first);
  // Node 2's objects were never stored: its address has no object.
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) ASSERT_EQ(cf_add_a_cl_sub_net(s, h, nullptr), 0);
  ASSERT_EQ(cf_add_cl_node_nets(c, n1, h, nullptr), 0);
  EXPECT_EQ(peer_net->ip_object, nullptr);
  EXPECT_EQ(cf_node_network_peers_setup(c, n1, h, nullptr), -1);
  EXPECT_EQ(log.count("The ip object of /nodes/node2/networks/ip/address/10.0.0.2 is missing in the cluster record.\n"), 1);
  // A peer entry naming a node the record lacks.
  cf_net* e = reinterpret_cast<cf_net*>(n1->nets.first);
  cl_list_delete_deep(&e->sub_netds);
  storefx::peer(e->sub_netds, 77, 1);
  EXPECT_EQ(cf_node_network_peers_setup(c, n1, h, nullptr), -1);
  EXPECT_EQ(log.count("Failed to lookup node 77 in the cl.\n"), 1);
}

TEST_F(NetStore, RemovedSubnetTakesItsChildrenRemovedTargetOnlyItself) {
  cl* prev = storefx::sample("east", 1, 1, 2);
  c = prev;
  auto* s6 = cf_append<cf_sub_net6>(prev->sub_net6s);
  inet_pton(AF_INET6, "fd00::", s6->subnet);
  memset(s6->prefix_mask, 0xff, 8);
  auto* t6 = cf_append<cf_polling_target6>(s6->polling_targets);
  inet_pton(AF_INET6, "fd00::fe", t6->addr);
  ASSERT_EQ(cf_add_a_cl_sub_net6(s6, h, nullptr), 0);
  ASSERT_EQ(store_nodes(), 0);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  // The new configuration keeps 10.0.0.0 without its target and drops
  // 10.1.0.0.
  cl* next = storefx::new_cluster("east", 1);
  storefx::subnet(next, "10.0.0.0");
  ASSERT_EQ(cf_mod_network_objects(next, prev, h, nullptr), 0);
  cf_destroy_cluster(&next);
  EXPECT_EQ(log.count("Delete IPv4 subnet 10.1.0.0 from cdb.\n"), 1);
  EXPECT_EQ(log.count("Delete old IPv6 subnet fd00:: from cdb.\n"), 1);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  cl_config_object* o = nullptr;
  for (const char* gone : {"/networks/ip/subnets/10.1.0.0", "/networks/ip/subnets/10.1.0.0/ips",
                           "/networks/ip/subnets/10.1.0.0/polling_targets/10.1.0.254",
                           "/networks/ip/subnets/10.0.0.0/polling_targets/10.0.0.254",
                           "/networks/ip6/subnets/fd00::/polling_targets/fd00::fe", "/networks/ip6/subnets/fd00::"})
    EXPECT_EQ(cf_config_lookup(gone, h, &o, nullptr), ENOENT) << gone;
  for (const char* kept : {"/networks/ip/subnets/10.0.0.0", "/networks/ip/subnets/10.0.0.0/ips"}) {
    ASSERT_EQ(cf_config_lookup(kept, h, &o, nullptr), 0) << kept;
    EXPECT_NE(o, nullptr);
    cl_config_destroy_object(o);
  }
}

TEST_F(NetStore, InterfaceAddedToAStoredNodeAndRemovedAgain) {
  c = storefx::sample("east", 1, 1, 1);
  storefx::subnet(c, "10.5.0.0");
  ASSERT_EQ(store_nodes(), 0);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  cf_node* n = reinterpret_cast<cf_node*>(c->nodes.first);
  cf_net* e = storefx::net(c, n, 5, "lan5", "10.5.0.1", false);
  ASSERT_EQ(cf_mod_a_cl_node_net(c, n, e, h, nullptr), 0);
  EXPECT_NE(created("/nodes/node1/networks/ip/address/10.5.0.1"), nullptr);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  ASSERT_EQ(cf_del_a_cl_node_net(c, n, e, h, nullptr), 0);
  EXPECT_EQ(log.count("Deleting lan object /nodes/node1/networks/lan/lan5 in configuration .\n"), 1);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  cl_config_object* o = nullptr;
  for (const char* gone : {"/nodes/node1/networks/lan/lan5", "/nodes/node1/networks/ip/address/10.5.0.1"})
    EXPECT_EQ(cf_config_lookup(gone, h, &o, nullptr), ENOENT) << gone;
  // The node's container no longer links the subnet.
  cl_config_object_set* links = cl_config_lookup_links(h, "/nodes/node1/networks/ip/subnets", 1, nullptr);
  ASSERT_NE(links, nullptr);
  for (cl_config_object* l = cl_config_first_object(links); l != nullptr; l = cl_config_next_object(l))
    EXPECT_STRNE(cl_config_get_name(l), "/networks/ip/subnets/10.5.0.0");
  EXPECT_EQ(cl_config_object_count(links), 1);
  cl_config_destroy_object_set(links);
}

}  // namespace
