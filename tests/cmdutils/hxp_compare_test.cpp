// The status proxy's change detection over two records: the failover and
// multi-node package tables, switching, the local node's up and down with
// the cluster events, initial values before a cluster start, and subnets
// that move to another network.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <stddef.h>

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include "cmdutils/cf_status.h"
#include "cmdutils/hxp_private.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

std::vector<std::string> events;

void add_fd(int) {}
void remove_fd(int) {}
void on_cluster(int kind, cl*, cl*) { events.push_back("cluster " + std::to_string(kind)); }
void on_node(int code, cl*, cl*, cf_node*, cf_node*) { events.push_back("node " + std::to_string(code)); }
void on_pkg(int code, cl*, cl*, pkg*, pkg* n) {
  events.push_back(std::string("pkg ") + n->pkg.pkg_name + " " + std::to_string(code));
}
void on_subnet(int code, cl*, cl*, cf_sub_net*, cf_sub_net*) { events.push_back("subnet " + std::to_string(code)); }

// Node 1 is the local node (flag 0x8); nodes 2, 3 others. Package "fo" is
// a failover package on nodes 1 and 2, "mn" a multi-node package; one
// subnet with an entry and a member interface for node 1.
cl* make() {
  cl* c = fx::new_cluster(11, "cmtest");
  for (uint32_t id : {1u, 2u, 3u}) {
    cf_node* n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
    n->flags = CF_NODE_UP | (id == 1 ? uint32_t(CF_NODE_LOCAL) : 0u);
  }
  pkg* fo = fx::add_pkg(c, 1, "fo");
  fx::add_pkg_node(fo, 1, 1, CF_P_NODE_SWITCHING | 0x4);
  fx::add_pkg_node(fo, 2, 2, CF_P_NODE_SWITCHING | 0x2);
  fo->flags = CF_PKG_UP | CF_PKG_SWITCHING;
  pkg* mn = fx::add_pkg(c, 2, "mn", BCONFIG_PKG_MULTI_NODE);
  fx::add_pkg_node(mn, 1, 1, CF_P_NODE_SWITCHING | 0x82);
  mn->flags = CF_PKG_DOWN;
  auto* s = cf_append<cf_sub_net>(c->sub_nets);
  s->subnet = 0x0a000000;
  auto* d = cf_append<cf_noded>(s->nodeds);
  d->node_id = 1;
  d->status = 1;
  auto* m = cf_append<cf_netd>(s->members);
  m->node_id = 1;
  m->if_id = 1;
  c->coordinator_id = 1;
  return c;
}

class Compare : public ::testing::Test {
protected:
  void SetUp() override {
    events.clear();
    hxp.callbacks = hxp_callbacks{};
    hxp.callbacks.add_fd = add_fd;
    hxp.callbacks.remove_fd = remove_fd;
    hxp.callbacks.cluster_event = on_cluster;
    hxp.callbacks.node_change = on_node;
    hxp.callbacks.pkg_change = on_pkg;
    hxp.callbacks.subnet_change = on_subnet;
    hxp.previous_cl = make();
    hxp.current_cl = make();
    hxp.events_enabled = 1;
    hxp.previous_state = hxp.current_state = HXP_LISTENING_FOR_STATUS;
    hxp.received_cluster_start_notification = 0;
    running_analytics_daemon = 0;
  }
  void TearDown() override {
    fx::free_cluster(hxp.previous_cl);
    fx::free_cluster(hxp.current_cl);
    hxp.previous_cl = hxp.current_cl = nullptr;
    hxp.events_enabled = 0;
  }
  pkg* pkg_of(cl* c, const char* n) { return cf_lookup_package_by_name(c, n); }
  // The next state of a package: the current record moves to the
  // previous one (as the proxy's copy does) and takes the new flags.
  void step(const char* name, uint32_t flags, int initial = 0) {
    pkg_of(hxp.previous_cl, name)->flags = pkg_of(hxp.current_cl, name)->flags;
    pkg_of(hxp.current_cl, name)->flags = flags;
    cf_status_entry e{1, ST_PACKAGE, name, 0, nullptr, 0, uint32_t(initial)};
    compare_status(&e);
  }
};

TEST_F(Compare, FailoverPackageTable) {
  struct Row {
    std::vector<uint32_t> states;
    std::vector<std::string> want;
  } rows[] = {
      {{CF_PKG_UP, 0x10, CF_PKG_DOWN}, {"pkg fo 14", "pkg fo 18"}},
      {{CF_PKG_UNKNOWN, CF_PKG_DOWN}, {}},
      {{0x20, CF_PKG_DOWN}, {"pkg fo 18"}},
      {{CF_PKG_DOWN, CF_PKG_UP}, {"pkg fo 12"}},
      {{CF_PKG_UNKNOWN, 0x80, 0x20, CF_PKG_UP}, {"pkg fo 10", "pkg fo 11", "pkg fo 12"}},
      {{CF_PKG_UP, CF_PKG_DETACHED, CF_PKG_UP}, {"pkg fo 22", "pkg fo 23"}},
      {{CF_PKG_UP, 0x400, 0x200, 0x100, CF_PKG_DOWN}, {"pkg fo 15", "pkg fo 16", "pkg fo 17", "pkg fo 18"}},
  };
  for (const Row& r : rows) {
    events.clear();
    pkg_of(hxp.current_cl, "fo")->flags = r.states[0] | CF_PKG_SWITCHING;
    for (size_t i = 1; i < r.states.size(); i++) step("fo", r.states[i] | CF_PKG_SWITCHING);
    EXPECT_EQ(r.want, events) << "from 0x" << std::hex << r.states[0];
  }
  // A change no rule explains: logged while listening, quiet otherwise.
  pkg_of(hxp.current_cl, "fo")->flags = CF_PKG_DOWN | CF_PKG_SWITCHING;
  {
    hmtest::LogCapture log;
    step("fo", 0x8 | CF_PKG_SWITCHING);
    EXPECT_EQ(1, log.count("Error: Invalid package state change for fo: 0x2 (0x8000002) -> 0x8 (0x8000008)"));
  }
  hxp.previous_state = HXP_CLUSTER_CONFIGURED;
  hmtest::LogCapture log;
  step("fo", 0x2 | CF_PKG_SWITCHING);
  step("fo", 0x8 | CF_PKG_SWITCHING);
  EXPECT_EQ(0, log.count("Error:"));
}

TEST_F(Compare, SwitchingAndMultiNodeRules) {
  // Switching turned off on one node: 21, whatever the states give.
  cf_lookup_p_node(pkg_of(hxp.current_cl, "fo"), 2)->flags &= ~CF_P_NODE_SWITCHING;
  step("fo", CF_PKG_UP | CF_PKG_SWITCHING);
  EXPECT_EQ(std::vector<std::string>{"pkg fo 21"}, events);

  struct Row {
    uint32_t from, to;
    std::vector<std::string> want;
  } rows[] = {
      {0x82, 0x2, {}},   {0x2, 0x82, {}},   {0x802, 0x82, {}},           {0x2, 0x20, {"pkg mn 11"}},
      {0x20, 0x4, {"pkg mn 12"}}, {0x4, 0x10, {"pkg mn 14"}}, {0x10, 0x82, {"pkg mn 18"}},
      {0x4, 0x20000, {"pkg mn 22"}}, {0x20000, 0x4, {"pkg mn 23"}},
  };
  for (const Row& r : rows) {
    events.clear();
    cf_lookup_p_node(pkg_of(hxp.previous_cl, "mn"), 1)->flags = r.from | CF_P_NODE_SWITCHING;
    cf_lookup_p_node(pkg_of(hxp.current_cl, "mn"), 1)->flags = r.to | CF_P_NODE_SWITCHING;
    hmtest::LogCapture log;
    cf_status_entry e{1, ST_PACKAGE, "mn", 0, nullptr, 0, 0};
    compare_status(&e);
    EXPECT_EQ(r.want, events) << std::hex << r.from << " -> " << r.to;
    EXPECT_EQ(0, log.count("Error:"));
  }
}

TEST_F(Compare, LocalNodeAndClusterEvents) {
  // The last up node halted (0x800): node down, then cluster down.
  for (cf_node* n : cf_each<cf_node>(hxp.previous_cl->nodes))
    if (ntohl(n->node.node_id) != 1) n->flags = CF_NODE_DOWN;
  cf_lookup_node(hxp.previous_cl, 1)->flags |= CF_NODE_HALTED;
  cf_lookup_node(hxp.current_cl, 1)->flags = CF_NODE_DOWN | CF_NODE_LOCAL | CF_NODE_HALTED;
  compare_cluster_status(0);
  EXPECT_EQ((std::vector<std::string>{"node 8", "cluster 4"}), events);

  // One of several: node down only.
  events.clear();
  for (cf_node* n : cf_each<cf_node>(hxp.previous_cl->nodes)) n->flags |= CF_NODE_UP;
  compare_cluster_status(0);
  EXPECT_EQ(std::vector<std::string>{"node 8"}, events);

  // Down to up: node up and cluster up; reconfiguring: 9.
  events.clear();
  cf_lookup_node(hxp.previous_cl, 1)->flags = CF_NODE_DOWN | CF_NODE_LOCAL;
  cf_lookup_node(hxp.current_cl, 1)->flags = CF_NODE_UP | CF_NODE_LOCAL;
  compare_cluster_status(0);
  cf_lookup_node(hxp.previous_cl, 1)->flags = CF_NODE_UP | CF_NODE_LOCAL;
  cf_lookup_node(hxp.current_cl, 1)->flags = CF_NODE_UP | CF_NODE_LOCAL | CF_NODE_REFORMING;
  compare_cluster_status(0);
  EXPECT_EQ((std::vector<std::string>{"node 7", "cluster 3", "node 9"}), events);

  // The local node becomes coordinator: 5; on another node nothing.
  events.clear();
  cf_lookup_node(hxp.current_cl, 1)->flags = CF_NODE_UP | CF_NODE_LOCAL;
  hxp.previous_cl->coordinator_id = 2;
  compare_cluster_status(0);
  cf_lookup_node(hxp.current_cl, 1)->flags &= ~CF_NODE_LOCAL;
  cf_lookup_node(hxp.current_cl, 3)->flags |= CF_NODE_LOCAL;
  compare_cluster_status(0);
  EXPECT_EQ(std::vector<std::string>{"cluster 5"}, events);
}

TEST_F(Compare, InitialValuesBeforeAClusterStartAreTakenIn) {
  hmtest::LogCapture log;
  pkg_of(hxp.current_cl, "fo")->flags = CF_PKG_DOWN | CF_PKG_SWITCHING;
  step("fo", 0x8 | CF_PKG_SWITCHING, 1);  // would be an error if compared
  cf_lookup_node(hxp.current_cl, 1)->flags = CF_NODE_DOWN | CF_NODE_LOCAL;
  cf_status_entry e{1, ST_CLUSTER, CLUSTER_STATUS_NAME, 0, nullptr, 0, 1};
  compare_status(&e);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(0, log.count("Error:"));
  // After a cluster-starting message the same values are compared.
  hxp.received_cluster_start_notification = 1;
  compare_status(&e);
  EXPECT_EQ(std::vector<std::string>{"node 8"}, events);
}

TEST_F(Compare, SubnetsOnAMovedNetwork) {
  auto sub = [](cl* c) { return reinterpret_cast<cf_sub_net*>(c->sub_nets.first); };
  auto set = [&](cl* c, uint16_t status, uint32_t if_id) {
    reinterpret_cast<cf_noded*>(sub(c)->nodeds.first)->status = status;
    reinterpret_cast<cf_netd*>(sub(c)->members.first)->if_id = if_id;
  };
  cf_status_entry e{1, ST_SUBNET, "10.0.0.0", 0, nullptr, 0, 0};
  set(hxp.previous_cl, 1, 1);
  set(hxp.current_cl, 2, 1);
  compare_status(&e);
  // Up on both sides, but now on another network: up again.
  set(hxp.previous_cl, 2, 1);
  set(hxp.current_cl, 2, 3);
  compare_status(&e);
  // The same network, up to up: nothing; up to down: 33.
  set(hxp.previous_cl, 2, 3);
  compare_status(&e);
  set(hxp.current_cl, 1, 3);
  compare_status(&e);
  EXPECT_EQ((std::vector<std::string>{"subnet 32", "subnet 32", "subnet 33"}), events);
}

}  // namespace
