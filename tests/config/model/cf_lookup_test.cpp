// Lookups over the cluster record: byte order of keys, first-match rules,
// the named-node and dependency iterators, and the package-node predicates.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/core/cl_list.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// An id whose byte-swapped form is a different number.
constexpr uint32_t kId = 0x01020304;
constexpr uint32_t kSwapped = 0x04030201;

struct Record : ::testing::Test {
  cl* c = fx::new_cluster(7, "clu");
  ~Record() override { fx::free_cluster(c); }
};

// Stored words are held in network order and looked up by host-order keys;
// the service id and the relocatable address are looked up as stored.
TEST_F(Record, KeysFollowTheirByteOrder) {
  cf_node* n = fx::add_node(c, kId, "n1");
  cf_net* net = fx::add_net(n, kId, "eth0", "10.1.2.3");
  pkg* p = fx::add_pkg(c, kId, "pkgA");
  cf_p_node* pn = fx::add_pkg_node(p, kId, 1);
  cf_p_service* svc = fx::add_service(p, kId, "svc");
  auto* res = static_cast<cf_resource*>(cl_list_add(&c->resources, sizeof(cf_resource)));
  res->resource.resource_id = htonl(kId);
  auto* pres = static_cast<cf_p_resource*>(cl_list_add(&p->resources, sizeof(cf_p_resource)));
  pres->res.resource_id = htonl(kId);
  auto* psub = static_cast<cf_p_subnet*>(cl_list_add(&p->subnets, sizeof(cf_p_subnet)));
  psub->subnet.subnet = htonl(0x0A010200);
  auto* addr = static_cast<cf_p_ip_addr*>(cl_list_add(&p->ip_addrs, sizeof(cf_p_ip_addr)));
  addr->addr = htonl(0x0A010209);

  struct row {
    const char* what;
    const void* found_by_host;  // result for the key in host order
    const void* found_by_swap;  // result for the byte-swapped key
    const void* want;
    bool host_order_key;  // true: the host-order key finds it
  } rows[] = {
      {"cf_lookup_node", cf_lookup_node(c, kId), cf_lookup_node(c, kSwapped), n, true},
      {"cf_lookup_package", cf_lookup_package(c, kId), cf_lookup_package(c, kSwapped), p, true},
      {"cf_lookup_resource", cf_lookup_resource(c, kId), cf_lookup_resource(c, kSwapped), res, true},
      {"cf_lookup_net", cf_lookup_net(n, kId), cf_lookup_net(n, kSwapped), net, true},
      {"cf_lookup_net_by_subnet", cf_lookup_net_by_subnet(n, 0x0A010200),
       cf_lookup_net_by_subnet(n, htonl(0x0A010200)), net, true},
      {"cf_lookup_p_node", cf_lookup_p_node(p, kId), cf_lookup_p_node(p, kSwapped), pn, true},
      {"cf_lookup_p_resource", cf_lookup_p_resource(p, kId), cf_lookup_p_resource(p, kSwapped), pres, true},
      {"cf_lookup_p_subnet", cf_lookup_p_subnet(p, 0x0A010200), cf_lookup_p_subnet(p, htonl(0x0A010200)),
       psub, true},
      // Passed as stored: the network-order key finds the entry.
      {"cf_lookup_p_service", cf_lookup_p_service(p, kId), cf_lookup_p_service(p, htonl(kId)), svc, false},
      {"cf_lookup_p_ip_addr", cf_lookup_p_ip_addr(p, 0x0A010209), cf_lookup_p_ip_addr(p, htonl(0x0A010209)),
       addr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.host_order_key) {
      EXPECT_EQ(r.found_by_host, r.want);
      EXPECT_EQ(r.found_by_swap, nullptr);
    } else {
      EXPECT_EQ(r.found_by_host, nullptr);
      EXPECT_EQ(r.found_by_swap, r.want);
    }
  }
}

TEST_F(Record, FirstOfEqualNamesWinsAndMissIsNull) {
  cf_node* a = fx::add_node(c, 1, "twin");
  fx::add_node(c, 2, "twin");
  pkg* p = fx::add_pkg(c, 1, "p");
  fx::add_pkg(c, 2, "p");
  EXPECT_EQ(cf_lookup_node_by_name(c, "twin"), a);
  EXPECT_EQ(cf_lookup_package_by_name(c, "p"), p);
  EXPECT_EQ(cf_lookup_node_by_name(c, "Twin"), nullptr) << "names compare case-sensitively";
  EXPECT_EQ(cf_lookup_node_by_name(c, "twi"), nullptr);
  EXPECT_EQ(cf_lookup_node(c, 3), nullptr);
}

std::vector<std::string> walk_named(cl* c, std::vector<const char*> names) {
  std::vector<std::string> seen;
  for (cf_node* n = cf_next_named_node(c, nullptr, names.data(), static_cast<int>(names.size()));
       n != nullptr; n = cf_next_named_node(c, n, names.data(), static_cast<int>(names.size())))
    seen.emplace_back(n->node.node_name);
  return seen;
}

// A record built in memory may fill a name field to its end without a NUL:
// the compare stays inside the field and still needs the whole key to match.
TEST_F(Record, NameFilledToItsEnd) {
  cf_node* n = fx::add_node(c, 1, "");
  memset(n->node.node_name, 'x', sizeof n->node.node_name);
  const size_t width = sizeof n->node.node_name;
  EXPECT_EQ(cf_lookup_node_by_name(c, std::string(width, 'x').c_str()), n);
  EXPECT_EQ(cf_lookup_node_by_name(c, std::string(width - 1, 'x').c_str()), nullptr);
  EXPECT_EQ(cf_lookup_node_by_name(c, std::string(width + 1, 'x').c_str()), nullptr);
  fx::add_node(c, 2, "short");
  EXPECT_EQ(cf_lookup_node_by_name(c, "short"), cf_lookup_node(c, 2));
  EXPECT_EQ(cf_lookup_node_by_name(c, "shor"), nullptr);
  EXPECT_EQ(cf_lookup_node_by_name(c, "shortt"), nullptr);
}

TEST_F(Record, NamedNodeIterationVisitsEachNamedNodeOnceInListOrder) {
  for (uint32_t i = 1; i <= 4; i++) fx::add_node(c, i, ("n" + std::to_string(i)).c_str());
  struct {
    std::vector<const char*> names;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"n1", "n2", "n3", "n4"}},                 // count 0: every node
      {{"n4", "n2"}, {"n2", "n4"}},                   // list order, not name order
      {{"n3", "n3", "x"}, {"n3"}},                    // a repeated name: once
      {{"x", "y"}, {}},                               // no match: none at once
  };
  for (auto& k : cases) EXPECT_EQ(walk_named(c, k.names), k.want);

  const char* some[] = {"n2", "n3"};
  EXPECT_EQ(cf_lookup_named_node(c, some, 2, 3), cf_lookup_node(c, 3));
  EXPECT_EQ(cf_lookup_named_node(c, some, 2, 1), nullptr) << "n1 is not among the names";
  EXPECT_EQ(cf_lookup_named_node_by_name(c, some, 2, "n2"), cf_lookup_node(c, 2));
  EXPECT_EQ(cf_lookup_named_node_by_name(c, some, 2, "n4"), nullptr);
}

TEST_F(Record, DependentsAndDependeesAreEachReturnedOnce) {
  pkg* base = fx::add_pkg(c, 1, "base");
  pkg* a = fx::add_pkg(c, 2, "a");
  pkg* other = fx::add_pkg(c, 3, "other");
  pkg* b = fx::add_pkg(c, 4, "b");
  fx::add_dep(a, "d1", 1);
  fx::add_dep(a, "d2", 1);  // a second dependency on base: a is still one dependent
  fx::add_dep(other, "d", 2);
  fx::add_dep(b, "d", 3);
  fx::add_dep(b, "e", 1);

  std::vector<pkg*> dependents;
  for (pkg* q = cf_next_dependent(c, base, nullptr); q != nullptr; q = cf_next_dependent(c, base, q))
    dependents.push_back(q);
  EXPECT_EQ(dependents, (std::vector<pkg*>{a, b}));
  EXPECT_EQ(cf_next_dependent(c, b, nullptr), nullptr);

  std::vector<pkg*> dependees;
  for (pkg* q = cf_next_dependee(c, b, nullptr); q != nullptr; q = cf_next_dependee(c, b, q))
    dependees.push_back(q);
  EXPECT_EQ(dependees, (std::vector<pkg*>{other, base}));

  // A dependency on a package the record lacks is skipped, not fatal.
  fx::add_dep(base, "ghost", 99);
  fx::add_dep(base, "real", 3);
  EXPECT_EQ(cf_next_dependee(c, base, nullptr), other);
  EXPECT_EQ(cf_next_dependee(c, base, other), nullptr);
}

TEST_F(Record, PackageNodePredicatesFollowTheirTruthTables) {
  pkg* p = fx::add_pkg(c, 1, "p");
  struct {
    uint32_t flags;
    int using_node;
    int clean;
  } rows[] = {
      {0x0, 1, 1},
      {CF_P_NODE_UNKNOWN, 0, 1},
      {CF_P_NODE_DOWN, 0, 1},
      {0x4, 1, 1},
      {0x80 | CF_P_NODE_HALT_FAILED, 1, 0},
      {0x800 | CF_P_NODE_HALT_FAILED, 1, 0},
      {0x80 | CF_P_NODE_HALT_FAILED | CF_P_NODE_SWITCHING, 1, 1},  // switching enabled
      {0x80, 1, 1},                                                // halt did not fail
      {CF_P_NODE_HALT_FAILED, 1, 1},                               // neither 0x80 nor 0x800
  };
  uint32_t id = 1;
  for (auto& r : rows) {
    SCOPED_TRACE(r.flags);
    fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
    fx::add_pkg_node(p, id, id, r.flags);
    EXPECT_EQ(cf_package_using_node(p, id), r.using_node);
    EXPECT_EQ(cf_package_node_clean(p, id), r.clean);
    id++;
  }
  EXPECT_EQ(cf_package_using_node(p, 999), 0) << "no entry";
  EXPECT_EQ(cf_package_node_clean(p, 999), 1) << "no entry";
  EXPECT_EQ(cf_package_using_node2(nullptr), 0);
}

TEST_F(Record, NodeInPackageByNameSkipsEntriesOfMissingNodes) {
  fx::add_node(c, 2, "n2");
  pkg* p = fx::add_pkg(c, 1, "p");
  fx::add_pkg_node(p, 9, 1);  // no such node in the record
  fx::add_pkg_node(p, 2, 2);
  EXPECT_EQ(cf_lookup_node_in_pkg_by_name(c, p, "n2"), cf_lookup_node(c, 2));
  EXPECT_EQ(cf_lookup_node_in_pkg_by_name(c, p, "n9"), nullptr);
}

TEST_F(Record, ServiceByNameReportsItsPackage) {
  pkg* p1 = fx::add_pkg(c, 1, "p1");
  pkg* p2 = fx::add_pkg(c, 2, "p2");
  fx::add_service(p1, 1, "web");
  cf_p_service* db = fx::add_service(p2, 1, "db");
  pkg* owner = p1;
  EXPECT_EQ(cf_find_p_service_by_name(c, "db", &owner), db);
  EXPECT_EQ(owner, p2);
  EXPECT_EQ(cf_find_p_service_by_name(c, "none", &owner), nullptr);
  EXPECT_EQ(owner, nullptr);
}

// In-memory entries hold host order; storage ids compare on 128 characters.
TEST_F(Record, NetworkViewsAndStorageIds) {
  auto* s = static_cast<cf_sub_net*>(cl_list_add(&c->sub_nets, sizeof(cf_sub_net)));
  s->subnet = 0x0A000000;
  auto* r = static_cast<cf_routed_sub_net*>(cl_list_add(&c->routed_sub_nets, sizeof(cf_routed_sub_net)));
  r->route_id = 5;
  auto* conn = static_cast<cf_sub_net*>(cl_list_add(&r->conns, sizeof(cf_sub_net)));
  conn->subnet = 0x0B000000;
  EXPECT_EQ(cf_lookup_sub_net(c, 0x0A000000), s);
  EXPECT_EQ(cf_lookup_sub_net(c, htonl(0x0A000000)), nullptr);
  EXPECT_EQ(cf_lookup_routed_sub_net(c, 5), r);
  EXPECT_EQ(cf_lookup_routed_sub_net_by_subnet(c, 0x0B000000), r);
  EXPECT_EQ(cf_lookup_routed_sub_net_by_subnet(c, 0x0A000000), nullptr);

  auto* vg = static_cast<cf_cl_vg*>(cl_list_add(&c->cl_vgs, sizeof(cf_cl_vg)));
  memset(vg->vg_id, 'v', sizeof vg->vg_id);  // 128 characters, no NUL
  std::string key(128, 'v');
  EXPECT_EQ(cf_lookup_cl_vg(c, key.c_str()), vg);
  EXPECT_EQ(cf_lookup_cl_vg(c, (key + "extra").c_str()), vg) << "only 128 characters count";
  key[127] = 'w';
  EXPECT_EQ(cf_lookup_cl_vg(c, key.c_str()), nullptr);
  cl_list_delete_deep(&r->conns);
  cl_list_delete_deep(&c->routed_sub_nets);
  cl_list_delete_deep(&c->sub_nets);
  cl_list_delete_deep(&c->cl_vgs);
}

struct Sites : Record {
  cl_list2* names = cl_list2_create();
  Sites() {
    // Sites east (id 1) and west (id 2); n1, n2 in east, n3 in west, n4 in none.
    const char text[] =
        "--- v1\n"
        "sites:\n  - name: east\n    id: 1\n  - name: west\n    id: 2\n"
        "members:\n  - name: n1\n    siteid: 1\n  - name: n2\n    siteid: 1\n"
        "  - name: n3\n    siteid: 2\n  - name: n4\n";
    c->cluster_config = yo_unserialize(text, sizeof text);
    for (uint32_t i = 1; i <= 4; i++) fx::add_node(c, i, ("n" + std::to_string(i)).c_str());
  }
  ~Sites() override {
    cl_list2_delete(&names);
    yo_delete(&c->cluster_config);
  }
  void pick(std::vector<const char*> sites) {
    cl_list2_delete(&names);
    names = cl_list2_create();
    for (const char* s : sites) cl_list2_element_create(names, const_cast<char*>(s));
  }
};

TEST_F(Sites, SiteIdsAndNodeMembership) {
  ASSERT_NE(c->cluster_config, nullptr);
  EXPECT_EQ(cf_sites_configured(c), 1);
  EXPECT_NE(cf_lookup_site_by_name(c, "west"), nullptr);
  EXPECT_EQ(cf_lookup_site_by_name(c, "north"), nullptr);
  EXPECT_EQ(cf_lookup_node_siteid(c, "n3"), 2);
  EXPECT_EQ(cf_lookup_node_siteid(c, "n4"), 0);
  EXPECT_EQ(cf_lookup_node_siteid(c, "nobody"), 0);
  struct {
    std::vector<const char*> sites;
    uint32_t node;
    int want;
  } rows[] = {
      {{"east"}, 1, 1}, {{"east"}, 3, 0}, {{"north", "west"}, 3, 1}, {{"north"}, 1, 0}, {{}, 1, 0},
  };
  for (auto& r : rows) {
    pick(r.sites);
    EXPECT_EQ(cf_node_in_site_list(c, cf_lookup_node(c, r.node), names), r.want) << "node " << r.node;
  }
}

// Multi-node packages: any node in any listed site.  Failover packages:
// 1 unless a node lies outside a listed site, and then 1 only when a node
// inside carries the site-active flag.
TEST_F(Sites, PackageInSiteListTruthTable) {
  struct {
    uint32_t value_flags;
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // node id, entry flags
    std::vector<const char*> sites;
    int want;
  } rows[] = {
      {BCONFIG_PKG_MULTI_NODE, {{3, 0}, {1, 0}}, {"east"}, 1},
      {BCONFIG_PKG_SYSTEM_MULTI_NODE, {{3, 0}}, {"east"}, 0},
      {BCONFIG_PKG_MULTI_NODE, {{1, 0}}, {"north"}, 0},           // no listed site exists
      {0, {{1, 0}, {2, 0}}, {"east"}, 1},                          // every node inside
      {0, {{1, 0}, {3, 0}}, {"east"}, 0},                          // one node outside
      {0, {{3, 0}, {1, CF_P_NODE_SITE_ACTIVE}}, {"east"}, 1},      // inside and active
      {0, {{1, CF_P_NODE_SITE_ACTIVE}, {3, 0}}, {"east"}, 1},      // active ends the search
      {0, {{1, 0}, {3, 0}}, {"north"}, 1},                         // no listed site found
      {0, {{1, 0}, {3, 0}}, {"east", "west"}, 0},
  };
  uint32_t id = 1;
  for (auto& r : rows) {
    pkg* p = fx::add_pkg(c, id, ("p" + std::to_string(id)).c_str(), r.value_flags);
    id++;
    for (auto [node, flags] : r.nodes) fx::add_pkg_node(p, node, 1, flags);
    pick(r.sites);
    EXPECT_EQ(cf_package_in_site_list(c, names, p, nullptr), r.want) << "row " << id - 1;
  }
  // A package entry naming no node of the record is refused, not fatal.
  pkg* broken = fx::add_pkg(c, 99, "broken");
  fx::add_pkg_node(broken, 42, 1);
  pick({"east"});
  EXPECT_EQ(cf_package_in_site_list(c, names, broken, nullptr), 0);
}

TEST_F(Record, SitesNeedTheYoMapAndFallBackToNodes) {
  EXPECT_EQ(cf_sites_configured(c), 0);
  EXPECT_EQ(cf_lookup_node_siteid(c, "n1"), 0);
  const char text[] = "--- v1\nnodes:\n  - name: n1\n    siteid: 4\n";
  c->cluster_config = yo_unserialize(text, sizeof text);
  EXPECT_EQ(cf_sites_configured(c), 0);
  EXPECT_EQ(cf_lookup_node_siteid(c, "n1"), 4) << "\"nodes\" is read when there is no \"members\"";
  yo_delete(&c->cluster_config);
}

}  // namespace
