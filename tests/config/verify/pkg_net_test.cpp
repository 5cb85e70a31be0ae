// Package subnets and services in the package verification.  The live
// status of a running package's subnets comes from each node's status
// entries and address records: here a table of entries (values made by the
// network monitor's own encoder) and address records answers through the
// live-read seam, while the node handles are the access layer's own, over a
// probed-node table that knows the nodes.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "netsen/hxlinkd_sdb.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/cl_com_table.h"
#include "utils/core/yo.h"

namespace {

using pvtest::World;

constexpr uint32_t kDown = 1, kUp = 2;

// What the nodes answer: status entries by (node, type, name), an error
// number instead of an entry, and address records by (node id, interface).
struct Nodes {
  std::map<std::tuple<std::string, uint32_t, std::string>, std::string> entries;
  std::map<std::tuple<std::string, uint32_t, std::string>, int> errors;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> subnets;  // host order
  int reads = 0;
};
Nodes* nodes;

int get_status(cl_com_handle* nh, uint32_t type, const char* name, uint32_t* size, void** value) {
  nodes->reads++;
  auto key = std::make_tuple(std::string(cl_com_see_node_name(nh)), type, std::string(name));
  if (auto e = nodes->errors.find(key); e != nodes->errors.end()) return e->second;
  auto it = nodes->entries.find(key);
  if (it == nodes->entries.end()) return 6013;
  *value = hm_alloc(it->second.size());
  memcpy(*value, it->second.data(), it->second.size());
  *size = uint32_t(it->second.size());
  return 0;
}

int lookup_ip(cl_com_handle*, uint32_t node, uint32_t if_id, bconfig_ip* out, cl_clogh*) {
  auto it = nodes->subnets.find({node, if_id});
  if (it == nodes->subnets.end()) return ENOENT;
  *out = bconfig_ip{};
  out->subnet = htonl(it->second);
  out->if_id = htonl(if_id);
  return 0;
}

uint32_t addr(const char* text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return ntohl(a);
}

class PkgNet : public hmtest::ComTable {
 protected:
  void SetUp() override {
    ComTable::SetUp();
    hmtest::com_apply({hmtest::com_self(local(), "c1"), hmtest::com_mention(local(), "n1"),
                       hmtest::com_mention(local(), "n2"), hmtest::com_mention(local(), "n3"),
                       hmtest::com_self("n1", "c1"), hmtest::com_self("n2", "c1"), hmtest::com_self("n3", "c1")});
    nodes = &answers;
    cf_pkg_live_ops ops{};
    ops.get_status = get_status;
    ops.lookup_ip = lookup_ip;
    cf_set_pkg_live_ops(&ops);
  }
  void TearDown() override {
    cf_set_pkg_live_ops(nullptr);
    nodes = nullptr;
    ComTable::TearDown();
  }

  // Node's subnet entry of the network monitor: the interface serving the
  // subnet there and its status.
  void entry(const std::string& node, uint32_t if_id, uint32_t status, const char* subnet = "10.1.0.0") {
    answers.entries[{node, 4, subnet}] = hxlinkd_sdb_subnet_value(if_id, status);
  }

  // P (cfg) on n1-n3 with subnet 10.1.0.0, running in the applied record
  // on the nodes given.
  pkg* running(World& w, uint32_t cfg, std::initializer_list<uint32_t> on, bool interconnect, uint32_t access = 1) {
    w.subnet("10.1.0.0", {1, 2, 3});
    pkg* p = w.add(1, "P", cfg, {1, 2, 3});
    w.pkg_subnet(p, "10.1.0.0", access, interconnect);
    w.make_old();
    pkg* old = cf_lookup_package(w.old, 1);
    old->flags = CF_PKG_UP;
    for (uint32_t n : on) cf_lookup_p_node(old, n)->flags = CF_PACKAGE_NODE_UP;
    for (uint32_t n = 1; n <= 3; n++) answers.subnets[{n, 1}] = addr("10.1.0.0");
    return p;
  }

  Nodes answers;
};

TEST_F(PkgNet, InterconnectSubnetDownOnOneNodeOfARunningMultiNodePackage) {
  World w;
  running(w, BCONFIG_PKG_MULTI_NODE, {1, 2, 3}, true);
  entry("n1", 1, kDown);
  entry("n2", 1, kUp);
  entry("n3", 1, kUp);
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(answers.reads, 3);
  EXPECT_EQ(r.count("Interconnect subnet 10.1.0.0 on node n1 for package P is down. Number of package instances "
                    "running: 1 \n"),
            1);
  entry("n2", 1, kDown);
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Subnet 10.1.0.0 on node n2 for package P is down. It cannot be configured to a running package "
                    "\n"),
            1);
  EXPECT_EQ(r.count("is down. It cannot be configured"), 1) << "n3 is up";
  // A plain subnet down on one node is refused.
  World plain;
  answers = Nodes{};
  running(plain, BCONFIG_PKG_MULTI_NODE, {1, 2}, false);
  entry("n1", 1, kDown);
  entry("n2", 1, kUp);
  EXPECT_EQ(plain.verify_all().rc, -1);
}

TEST_F(PkgNet, LocalSwitchAcceptedOnlyWithLocalLanFailover) {
  for (uint32_t cfg : {uint32_t{BCONFIG_PKG_LOCAL_LAN_FAILOVER}, uint32_t{0}}) {
    SCOPED_TRACE(cfg);
    World w;
    answers = Nodes{};
    running(w, cfg, {1}, false);
    entry("n1", 5, kUp);  // served by interface 5 now, of another subnet
    answers.subnets[{1, 5}] = addr("10.9.0.0");
    World::Run r = w.verify_all();
    EXPECT_EQ(r.count("pkg P flags 0x4 new flags: 0x" + std::string(cfg ? "4" : "0") + "\n"), 1);
    if (cfg) {
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(r.count("Local switch occured for 10.1.0.0 on n1 for P \n"), 1);
    } else {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.count("Package P is not configured to local lan failover. \n There was a local switch for subnet "
                        "10.1.0.0 on node n1\n"),
                1);
    }
  }
  // No address on that interface at all is a switch too.
  World w;
  answers = Nodes{};
  running(w, 0, {1}, false);
  entry("n1", 7, kUp);
  EXPECT_EQ(w.verify_all().rc, -1);
}

TEST_F(PkgNet, MissingEntryWithPartialAccessIsOnlyAnEvent) {
  World w;
  running(w, 0, {1}, false, 2);
  World::Run r = w.verify_all();  // no entry on n1: 6013
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Node n1 does not have access to subnet 10.1.0.0 for package P. Since monitored_subnet_access is "
                    "set to partial, continue anyway...\n"),
            1);
  EXPECT_EQ(r.count("Could not get status"), 0);
  // Full access: the same missing entry is an error, and so is any other
  // read error with partial access.
  World full;
  answers = Nodes{};
  running(full, 0, {1}, false, 1);
  r = full.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Could not get status of IPv4 subnet 10.1.0.0 for package P on node: n1. Please make sure that the "
                    "subnet is added to the cluster.\n"),
            1);
  World other;
  answers = Nodes{};
  running(other, 0, {1}, false, 2);
  answers.errors[{"n1", 4, "10.1.0.0"}] = EIO;
  EXPECT_EQ(other.verify_all().rc, -1);
}

TEST_F(PkgNet, SubnetsAddedToARunningPackage) {
  struct Row {
    bool interconnect;
    uint32_t old_flags;
    int rc;
    const char* text;
  } rows[] = {
      {false, CF_PKG_UP, 0, ""},
      {true, CF_PKG_UP, -1,
       "ERROR: Adding interconnect subnet 10.1.0.0 to package P is not allowed while the package is not in down "
       "state\n"},
      {false, CF_PKG_UP | uint32_t{CF_PACKAGE_HALTING}, -1,
       "ERROR: Adding subnet 10.1.0.0 to package P is not allowed while the package is in transitory state: halting\n"},
      {true, CF_PKG_DOWN, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.old_flags);
    World w;
    answers = Nodes{};
    w.subnet("10.1.0.0", {1, 2, 3});
    pkg* p = w.add(1, "P", BCONFIG_PKG_MULTI_NODE, {1, 2});
    w.make_old();
    pkg* old = cf_lookup_package(w.old, 1);
    old->flags = row.old_flags;
    cf_lookup_p_node(old, 1)->flags = CF_PACKAGE_NODE_UP;
    w.pkg_subnet(p, "10.1.0.0", 1, row.interconnect);
    answers.subnets[{1, 1}] = addr("10.1.0.0");
    entry("n1", 1, kUp);
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.rc) << r.err;
    if (*row.text) {
      EXPECT_EQ(r.count(row.text), 1);
    }
    EXPECT_EQ(answers.reads, (row.old_flags & CF_PKG_UP) ? 1 : 0) << "the live check only for a running package";
  }
}

TEST_F(PkgNet, RestartLimitBelowARestartCount) {
  struct Row {
    uint32_t limit;
    bool refused;
  } rows[] = {{3, true}, {5, false}, {CF_RESTART_UNLIMITED, false}, {CF_RESTART_UNKNOWN, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    World w;
    pkg* p = w.add(1, "P", BCONFIG_PKG_MODULAR);
    cf_p_service* s = w.service(p, 1, "svc");
    s->service.spare_52 = htonl(10);
    w.make_old();
    pkg* old = cf_lookup_package(w.old, 1);
    old->flags = CF_PKG_UP;
    auto* nd = cf_append<cf_noded>(reinterpret_cast<cf_p_service*>(old->services.first)->nodeds);
    nd->node_id = 2;
    nd->word2 = 5;  // restarts so far
    s->service.spare_52 = htonl(row.limit);
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.refused ? -1 : 0);
    EXPECT_EQ(r.count("ERROR: Changing service restart limit for service svc in package P from (10) to value less than "
                      "current service restart count value (5) on n2 is not allowed \nUse hxpkgset -R -s svc P to "
                      "reset the restart count value \n"),
              row.refused ? 1 : 0);
  }
}

TEST_F(PkgNet, OneServiceNameInTwoPackages) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.service(a, 1, "svc");
  w.service(b, 1, "svc");  // the same id in another package is allowed
  w.service(b, 2, "other");
  zoption = 1;
  World::Run r = w.verify_all();
  zoption = 0;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Two services with same name: svc\n"), 2);
  EXPECT_EQ(r.count("Two services with same ID"), 0);
  // Each finding goes to the package holding the other service.
  EXPECT_EQ(pvtest::texts(a->lists[CF_PKG_ERRORS]), (std::vector<std::string>{"Two services with same name: svc+"}));
  EXPECT_EQ(pvtest::texts(b->lists[CF_PKG_ERRORS]), (std::vector<std::string>{"Two services with same name: svc+"}));
  // Two services of one package with one id.
  w.service(a, 1, "svc2");
  r = w.verify_all();
  EXPECT_EQ(r.count("Two services with same ID: 1\n"), 2);
}

TEST_F(PkgNet, IpSubnetNodesOutsideTheClusterOrThePackage) {
  World w;
  pkg* p = w.add(1, "P", BCONFIG_PKG_MODULAR, {1, 2});
  p->attributes = yo_map_create();
  yo* list = yo_map_set(p->attributes, "ip_subnet", yo_list_create());
  yo* e = yo_map_create();
  yo_set_string(e, "ip_subnet", "10.1.0.0");
  yo* names = yo_map_set(e, "ip_subnet_node", yo_list_create());
  for (const char* n : {"n1", "ghost", "n3"}) yo_list_append(names, yo_string_create(n));
  yo_list_append(list, e);
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Error: Node ghost is not part of the cluster.\n"), 1);
  EXPECT_EQ(r.count("Error: Node n3 should not be defined as a ip_subnet_node as it is not a package node.\n"), 1);
  EXPECT_EQ(r.count("Error: Node n1"), 0);
}

TEST_F(PkgNet, NodesWithoutTheSubnet) {
  World w;
  w.subnet("10.1.0.0", {1});
  w.subnet("10.2.0.0", {2});
  pkg* p = w.add(1, "P", 0, {1, 2});
  cf_p_subnet* first = w.pkg_subnet(p, "10.1.0.0", 1);
  zoption = 1;
  World::Run r = w.verify_all();
  zoption = 0;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Error: Node n2 does not have access to subnet 10.1.0.0 for package P\n"), 1);
  // It reaches none of the package's subnets either.
  EXPECT_EQ(r.count("Error: Node n2 does not have access to any of the subnets for package P.\n"), 1);
  EXPECT_EQ(pvtest::texts(w.node(2)->errors).size(), 2u);
  // Partial access on two subnets that each node reaches one of: warnings
  // for a new package only.
  first->subnet.access = htonl(2);
  w.pkg_subnet(p, "10.2.0.0", 2);
  r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Since monitored_subnet_access is set to partial"), 0);
  p->flags |= CF_PKG_NEW;
  r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Warning: Node n2 does not have access to subnet 10.1.0.0 for package P. Since "
                    "monitored_subnet_access is set to partial, continue anyway...\n"),
            1);
  EXPECT_EQ(r.count("Warning: Node n1 does not have access to subnet 10.2.0.0 for package P."), 1);
  // A partial subnet no package node reaches.
  reinterpret_cast<cf_netd*>(cf_lookup_sub_net(w.c, addr("10.1.0.0"))->members.first)->node_id = 3;
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Error: None of the nodes have access to subnet 10.1.0.0 for package P.\n"), 1);
  World bad;
  pkg* q = bad.add(1, "Q");
  bad.pkg_subnet(q, "10.7.0.0");
  EXPECT_EQ(bad.verify_all().count("Invalid subnet 10.7.0.0 in package Q\n"), 1);
}

}  // namespace
