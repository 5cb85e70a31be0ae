// Applying status entries to a cluster record: the package and cluster
// state tables, owners outside the configuration, addresses, interfaces
// and local-switch pairs, services named like daemons, and values too short
// for what they carry (peer input: skipped with a log line, never read
// past).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cmdutils/cf_status.h"
#include "cmdutils/support/status_values.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

const char* release_now(cl_clogh*) { return "A.12.20.00"; }

class StatusApply : public ::testing::Test {
protected:
  void SetUp() override {
    cf_status_set_oldest_release(release_now);
    c = fx::new_cluster(11, "cmtest");
    n1 = fx::add_node(c, 1, "n1");
    fx::add_node(c, 2, "n2");
    fx::add_node(c, 3, "n3");
    eth0 = fx::add_net(n1, 1, "eth0", "10.0.0.1");
    eth1 = fx::add_net(n1, 2, "eth1", "");
    eth2 = fx::add_net(n1, 3, "eth2", "10.0.1.1");
    p = fx::add_pkg(c, 1, "pkgA");
    pn1 = fx::add_pkg_node(p, 1, 1, CF_P_NODE_LOADED);
    pn2 = fx::add_pkg_node(p, 2, 2, CF_P_NODE_LOADED);
    cf_p_service* s = fx::add_service(p, 1, "svc");
    for (uint32_t id : {1u, 2u}) cf_append<cf_noded>(s->nodeds)->node_id = id;
  }
  void TearDown() override {
    fx::free_cluster(c);
    cf_status_set_oldest_release(nullptr);
  }
  int apply(uint32_t node, uint32_t type, const char* name, const sv::Value& v, int allow = 0) {
    cf_status_entry e = sv::entry(node, type, name, v);
    return cf_update_status(c, &e, allow, nullptr);
  }

  cl* c = nullptr;
  cf_node* n1 = nullptr;
  cf_net *eth0 = nullptr, *eth1 = nullptr, *eth2 = nullptr;
  pkg* p = nullptr;
  cf_p_node *pn1 = nullptr, *pn2 = nullptr;
};

TEST_F(StatusApply, PackageStateTableAndNodeEntries) {
  struct Row {
    uint32_t state, pkg_flag, node_state, node_flag;
  } rows[] = {
      {1, 0x2, 1, 0x2},           {2, 0x20, 2, 0x20},    {3, 0x4, 3, 0x4},          {4, 0x10, 4, 0x10},
      {5, 0x100, 5, 0x1},         {6, 0x40, 6, 0x8},     {7, 0x80, 7, 0x400},       {8, 0x400, 8, 0x200},
      {9, 0x200, 9, 0x100},       {10, 0x8, 10, 0x2000}, {11, 0x800000, 11, 0x4000}, {12, 0x2000, 12, 0x20000},
      {99, 0x1, 99, 0x1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    ASSERT_EQ(0, apply(1, ST_PACKAGE, "pkgA", sv::pkg_status(1, r.state, 0, {{1, 0x1, r.node_state}})));
    EXPECT_EQ(r.pkg_flag | CF_PKG_FROM_SDB, p->flags & (CF_PKG_STATE_BITS | CF_PKG_FROM_SDB));
    EXPECT_EQ(r.node_flag | CF_P_NODE_SWITCHING, pn1->flags & (uint32_t(CF_P_NODE_STATE_BITS) | CF_P_NODE_SWITCHING));
    // Node 2 has no item: it is left without state and gets 0x41.
    EXPECT_EQ(0x41u, pn2->flags);
    EXPECT_EQ(1u, p->current_owner);
  }
  // 13: halt aborted, in the second word.
  ASSERT_EQ(0, apply(1, ST_PACKAGE, "pkgA", sv::pkg_status(1, 13, 0x1, {{1, 0, 13}})));
  EXPECT_EQ(CF_PKG2_HALT_ABORTED, p->flags2);
  EXPECT_EQ(0x40000u, pn1->flags & CF_P_NODE_STATE_BITS);
  EXPECT_TRUE(p->flags & CF_PKG_SWITCHING);
}

TEST_F(StatusApply, OwnerOutsideTheConfigurationIsUnknown) {
  for (uint32_t owner : {0u, 3u, 9u}) {  // 3: a node, but not one of the package
    SCOPED_TRACE(owner);
    hmtest::LogCapture log;
    ASSERT_EQ(0, apply(1, ST_PACKAGE, "pkgA", sv::pkg_status(owner, 3, 0, {{1, 0, 3}})));
    EXPECT_EQ(CF_PKG_NO_OWNER, p->current_owner);
    EXPECT_EQ(CF_PKG_UNKNOWN, p->flags & CF_PKG_STATE_BITS);
    EXPECT_EQ(1, log.count("is running on node id " + std::to_string(owner) + " that is not in the configuration"));
  }
}

TEST_F(StatusApply, PackageEntriesOfUnknownObjects) {
  EXPECT_EQ(2, apply(1, ST_PACKAGE, "nopkg", sv::pkg_status(1, 3, 0, {})));
  EXPECT_EQ(0, apply(1, ST_PACKAGE, "nopkg", sv::pkg_status(1, 3, 0, {}), 1));
  // An item naming a node the package does not have.
  p->flags = CF_PKG_DOWN;
  EXPECT_EQ(2, apply(1, ST_PACKAGE, "pkgA", sv::pkg_status(1, 3, 0, {{3, 0, 3}})));
  EXPECT_EQ(CF_PKG_DOWN, p->flags);
  // A minimum version of 6 is beyond this reader: nothing changes.
  sv::Value v = sv::pkg_status(1, 3, 0, {});
  v.g(8, 6);
  EXPECT_EQ(0, apply(1, ST_PACKAGE, "pkgA", v));
  EXPECT_EQ(CF_PKG_DOWN, p->flags);
}

TEST_F(StatusApply, ClusterEntries) {
  // Coordinator word 0: nothing.
  c->flags = CF_CL_DOWN;
  ASSERT_EQ(0, apply(1, ST_CLUSTER, CLUSTER_STATUS_NAME, sv::cluster_status(5, 0, {{1, 1}})));
  EXPECT_EQ(CF_CL_DOWN, c->flags);
  EXPECT_EQ(0u, c->coordinator_id);

  ASSERT_EQ(0, apply(1, ST_CLUSTER, CLUSTER_STATUS_NAME, sv::cluster_status(5, 2, {{1, 1}, {2, 1}, {3, 0}})));
  EXPECT_EQ(CF_CL_UP, c->flags & CF_CL_STATE_MASK);
  EXPECT_EQ(2u, c->coordinator_id);
  EXPECT_EQ(5u, c->incarnation);
  EXPECT_EQ(CF_NODE_UP, cf_lookup_node(c, 1)->flags & 0x70);
  EXPECT_EQ(CF_NODE_DOWN, cf_lookup_node(c, 3)->flags & 0x70);
  EXPECT_EQ(7u, cf_lookup_node(c, 1)->initial_incarnation);
  // An item of a node outside the configuration.
  EXPECT_EQ(2, apply(1, ST_CLUSTER, CLUSTER_STATUS_NAME, sv::cluster_status(6, 2, {{1, 1}, {8, 1}})));
  EXPECT_EQ(5u, c->incarnation);
  EXPECT_EQ(22, apply(1, ST_CLUSTER, "OTHER_NAME", sv::cm_status({})));
  EXPECT_EQ(0, apply(1, ST_CLUSTER, "OTHER_NAME", sv::cm_status({}), 1));

  struct Row {
    std::initializer_list<sv::NodeState> nodes;
    uint32_t cluster;
  } rows[] = {
      {{{1, 1}, {2, 1}}, CF_CL_STARTING},   // all initializing
      {{{1, 1}, {2, 5}}, 0},                // one initializing, one running
      {{{1, 1}, {2, 5}, {3, 4}}, CF_CL_REFORMING},
      {{{1, 5}, {2, 4}}, CF_CL_REFORMING},  // one reconfiguring
      {{{1, 2}, {2, 3}}, 0},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(0, apply(1, ST_CLUSTER, CM_STATUS_NAME, sv::cm_status(r.nodes)));
    EXPECT_EQ(r.cluster, c->flags & (CF_CL_STARTING | CF_CL_REFORMING));
  }
  EXPECT_EQ(CF_NODE_FAILED, cf_lookup_node(c, 1)->flags & 0xf00);
  EXPECT_EQ(CF_NODE_HALTED, cf_lookup_node(c, 2)->flags & 0xf00);
}

TEST_F(StatusApply, AddressesAppendAndRemove) {
  ASSERT_EQ(0, apply(2, ST_IP_ADDRESS, "10.0.0.50", sv::ip_status("10.0.0.50", 1, 2)));
  ASSERT_EQ(1u, p->ip_addrs.count);
  auto* a = reinterpret_cast<cf_p_ip_addr*>(p->ip_addrs.first);
  EXPECT_EQ(inet_addr("10.0.0.50"), a->addr);
  EXPECT_EQ(2u, a->status);
  ASSERT_EQ(0, apply(2, ST_IP_ADDRESS, "10.0.0.50", sv::ip_status("10.0.0.50", 1, 2)));
  EXPECT_EQ(1u, p->ip_addrs.count);
  ASSERT_EQ(0, apply(2, ST_IP_ADDRESS, "10.0.0.50", sv::ip_status("10.0.0.50", 1, 1)));
  EXPECT_EQ(0u, p->ip_addrs.count);
  EXPECT_EQ(2, apply(2, ST_IP_ADDRESS, "10.0.0.50", sv::ip_status("10.0.0.50", 7, 2)));
}

TEST_F(StatusApply, InterfacesAndLocalSwitchPairs) {
  // Version 2 carries neither disabled nor failure type.
  eth1->disabled = 1;
  eth1->failure_type = 2;
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth1", sv::if_status(2, 2)));
  EXPECT_EQ(2, eth1->status);
  EXPECT_EQ(0u, eth1->disabled);
  EXPECT_EQ(0u, eth1->failure_type);
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth1", sv::if_status(4, 1)));
  EXPECT_EQ(1u, eth1->disabled);
  EXPECT_EQ(2u, eth1->failure_type);

  // A pair whose B has no address: peers.
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth0", sv::if_status(4, 2, "eth0", "eth1")));
  EXPECT_EQ(2u, eth0->local_switch_peer_if_id);
  EXPECT_EQ(1u, eth1->local_switch_peer_if_id);
  // B with an IPv4 address: both peers 0.
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth0", sv::if_status(4, 2, "eth0", "eth2")));
  EXPECT_EQ(0u, eth0->local_switch_peer_if_id);
  EXPECT_EQ(0u, eth2->local_switch_peer_if_id);
  // A's prior peer gone from the node: only A's peer is cleared.
  eth2->net.ip_addr = 0;
  eth0->local_switch_peer_if_id = 9;
  eth2->local_switch_peer_if_id = 0;
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth0", sv::if_status(4, 2, "eth0", "eth2")));
  EXPECT_EQ(0u, eth0->local_switch_peer_if_id);
  EXPECT_EQ(0u, eth2->local_switch_peer_if_id);
  // A named interface the node lacks.
  hmtest::LogCapture log;
  ASSERT_EQ(0, apply(1, ST_INTERFACE, "eth0", sv::if_status(4, 2, "eth0", "eth7")));
  EXPECT_EQ(1, log.count("Network interface eth7 may have been deleted from the configuration for node n1"));
  EXPECT_EQ(2, apply(1, ST_INTERFACE, "eth9", sv::if_status(4, 2)));
  EXPECT_EQ(2, apply(3, ST_INTERFACE, "eth0", sv::if_status(4, 2)));
}

TEST_F(StatusApply, ServicesAndDaemonNames) {
  ASSERT_EQ(0, apply(2, ST_SERVICE, "svc", sv::service_status(2, 4242, 3, 1)));
  auto* s = reinterpret_cast<cf_p_service*>(p->services.first);
  cf_noded* d = cf_lookup_p_service_node(s, 2);
  EXPECT_EQ(2, d->status);
  EXPECT_EQ(4242u, d->word3);
  EXPECT_EQ(3u, d->word1);
  EXPECT_EQ(1u, d->word2);
  hmtest::LogCapture log;
  EXPECT_EQ(0, apply(2, ST_SERVICE, "hxgresd", sv::service_status(2)));
  EXPECT_EQ(0, apply(2, ST_SERVICE, "PKG*pkgA", sv::service_status(2)));
  EXPECT_EQ(0, log.count("Unexpected service status event"));
  EXPECT_EQ(2, apply(2, ST_SERVICE, "other", sv::service_status(2)));
  EXPECT_EQ(2, apply(3, ST_SERVICE, "svc", sv::service_status(2)));  // no entry on node 3
  EXPECT_EQ(1, log.count("Unexpected service status event for other"));
}

TEST_F(StatusApply, ValuesTooShortAreSkipped) {
  p->flags = CF_PKG_DOWN;
  c->flags = CF_CL_DOWN;
  struct Case {
    uint32_t node, type;
    const char* name;
    sv::Value v;
  } cases[] = {
      {1, ST_PACKAGE, "pkgA", sv::pkg_status(1, 3, 0, {{1, 0, 3}})},
      {1, ST_CLUSTER, CLUSTER_STATUS_NAME, sv::cluster_status(5, 1, {{1, 1}})},
      {1, ST_CLUSTER, CM_STATUS_NAME, sv::cm_status({{1, 4}})},
      {1, ST_INTERFACE, "eth1", sv::if_status(4, 2)},
      {2, ST_IP_ADDRESS, "10.0.0.50", sv::ip_status("10.0.0.50", 1, 2)},
      {2, ST_SERVICE, "svc", sv::service_status(2)},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One byte short of the container the value announces.
    sv::Value cut = k.v;
    cut.bytes().pop_back();
    for (int allow : {0, 1}) {
      hmtest::LogCapture log;
      EXPECT_EQ(allow ? 0 : 22, apply(k.node, k.type, k.name, cut, allow));
      EXPECT_EQ(1, log.count(std::string("Status value of ") + k.name));
    }
  }
  // A whole container whose global part ends one byte before a word read.
  sv::Value small(27, 0, 0);
  small.g(4, 5).g(8, 1);
  hmtest::LogCapture log;
  EXPECT_EQ(22, apply(1, ST_PACKAGE, "pkgA", small));
  EXPECT_EQ(1, log.count("Status value of pkgA (type 5, "));
  // Items one byte too small for the node state word.
  sv::Value items(44, 1, 27);
  items.g(4, 5).g(8, 1).g(20, 1).g(24, 3);
  EXPECT_EQ(22, apply(1, ST_PACKAGE, "pkgA", items));
  EXPECT_EQ(CF_PKG_DOWN, p->flags);
  EXPECT_EQ(CF_CL_DOWN, c->flags);
  EXPECT_EQ(0u, p->ip_addrs.count);
}

}  // namespace
