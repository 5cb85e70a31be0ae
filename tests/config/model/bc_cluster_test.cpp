// The light cluster view read from this node's database file: values
// copied, interfaces merged with their addresses, package nodes by order,
// package subnets from their links or children, and failures that leave
// nothing behind.
#include "config/model/bc_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_create_cl.h"
#include "config/support/cf_cdb_builder.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/support/cdb_sample_db.h"
#include "utils/support/log_capture.h"

namespace {

std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

template <class T>
T* nth(const cl_list& l, int i) {
  for (T* e : cf_each<T>(l))
    if (i-- == 0) return e;
  return nullptr;
}

std::vector<fx::DbObject> with(std::vector<fx::DbObject> objs, const fx::DbObject& extra) {
  objs.push_back(extra);
  return objs;
}

class Light : public ::testing::Test {
 protected:
  fx::LocalDb db;
  hmtest::LogCapture cap;
  bc_cluster* bc = nullptr;
  void TearDown() override { cdb_free_bc_cluster(&bc); }
};

TEST_F(Light, SampleClusterIsCopied) {
  db.write(fx::sample_objects(), fx::sample_links());
  ASSERT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), 0);
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(ntohl(bc->cluster.cluster_id), 7u);
  EXPECT_STREQ(bc->cluster.cluster_name, "clu");

  ASSERT_EQ(bc->nodes.count, 2);
  bc_node* n1 = nth<bc_node>(bc->nodes, 0);
  EXPECT_STREQ(n1->node.node_name, "n1");
  ASSERT_EQ(n1->nets.count, 2);
  bc_net* eth0 = nth<bc_net>(n1->nets, 0);
  bc_net* eth1 = nth<bc_net>(n1->nets, 1);
  EXPECT_STREQ(eth0->net.if_name, "eth0");
  EXPECT_EQ(dotted(eth0->net.ip_addr), "10.0.0.1");
  EXPECT_EQ(dotted(eth0->net.netmask), "255.255.255.0");
  EXPECT_EQ(ntohl(eth0->net.ip_flags), BCONFIG_HB_NET);
  EXPECT_EQ(ntohl(eth0->net.light_word), 0x51u);
  EXPECT_EQ(eth0->net.route_id, 0u);  // not copied
  EXPECT_EQ(ntohl(eth0->net.br_net_id), 5u);
  EXPECT_EQ(ntohl(eth0->net.mac_addr_length), 6u);
  EXPECT_STREQ(eth1->net.if_name, "eth1");
  EXPECT_EQ(eth1->net.ip_addr, 0u);  // the standby has no address

  ASSERT_EQ(bc->resources.count, 2);
  EXPECT_STREQ(nth<bc_resource>(bc->resources, 1)->resource.name, "/r/two");

  ASSERT_EQ(bc->pkgs.count, 3);
  bc_pkg* p1 = nth<bc_pkg>(bc->pkgs, 0);
  EXPECT_STREQ(p1->pkg.pkg_name, "p1");
  ASSERT_NE(p1->script_log_file, nullptr);
  EXPECT_STREQ(p1->script_log_file, "/var/log/p1");
  std::vector<uint32_t> orders, ids;
  for (bc_p_node* pn : cf_each<bc_p_node>(p1->nodes)) {
    orders.push_back(ntohl(pn->node.order));
    ids.push_back(ntohl(pn->node.node_id));
  }
  EXPECT_EQ(orders, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(p1->subnets.count, 1);
  bc_p_subnet* sn = nth<bc_p_subnet>(p1->subnets, 0);
  EXPECT_TRUE(sn->from_link);
  EXPECT_EQ(dotted(sn->subnet.subnet), "10.0.0.0");
  EXPECT_EQ(dotted(sn->netmask), "255.255.255.0");
  EXPECT_EQ(ntohl(sn->flags), 2u);
  ASSERT_EQ(p1->subnet6s.count, 1);
  EXPECT_EQ(nth<bc_p_subnet6>(p1->subnet6s, 0)->prefix_mask[7], 0xff);
  EXPECT_EQ(p1->services.count, 2);
  EXPECT_EQ(p1->stg_grps.count, 1);
  ASSERT_EQ(p1->deps.count, 1);
  EXPECT_EQ(ntohl(nth<bc_p_dep>(p1->deps, 0)->dep.pkg_id), 12u);
  ASSERT_EQ(p1->resources.count, 1);
  bc_p_resource* pr = nth<bc_p_resource>(p1->resources, 0);
  ASSERT_EQ(pr->criteria.count, 1);
  EXPECT_STREQ(nth<bc_res_crit>(pr->criteria, 0)->crit.value1, "up");
  bc_pkg* p2 = nth<bc_pkg>(bc->pkgs, 1);
  EXPECT_EQ(p2->script_log_file, nullptr);
  EXPECT_EQ(p2->nodes.count + p2->subnets.count + p2->services.count, 0);
  EXPECT_EQ(cap.count("No IPv4 package subnet defined for package p2 in CDB.\n"), 1);
}

// Orders 1 and 3 of two values: only order 1 finds its place.  A package
// with a subnet child turns the link form off for every package.
TEST_F(Light, NodeOrdersAndSubnetChildren) {
  std::vector<fx::DbObject> objs = fx::sample_objects();
  // Two node values left, of orders 1 and 3.
  std::erase_if(objs, [](const fx::DbObject& o) { return o.path == "/pkgs/p1/nodes/n2"; });
  bconfig_p_subnet child{};
  child.subnet = htonl(0x0a090000);
  child.access = htonl(1);
  std::vector<unsigned char> v(sizeof child);
  encode_bconfig_p_subnet(&child, v.data());
  v.resize(12);  // a child value may be shorter than its record
  objs.push_back({"/pkgs/p2/subnets", {}});
  objs.push_back({"/pkgs/p2/subnets/10.9.0.0", v});
  db.write(objs, fx::sample_links());
  ASSERT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), 0);
  bc_pkg* p1 = nth<bc_pkg>(bc->pkgs, 0);
  ASSERT_EQ(p1->nodes.count, 1);
  EXPECT_EQ(ntohl(nth<bc_p_node>(p1->nodes, 0)->node.order), 1u);
  EXPECT_EQ(p1->subnets.count, 0);  // links not read
  bc_pkg* p2 = nth<bc_pkg>(bc->pkgs, 1);
  ASSERT_EQ(p2->subnets.count, 1);
  bc_p_subnet* sn = nth<bc_p_subnet>(p2->subnets, 0);
  EXPECT_FALSE(sn->from_link);
  EXPECT_EQ(dotted(sn->subnet.subnet), "10.9.0.0");
  EXPECT_EQ(sn->subnet.access, 0u);  // beyond the stored 12 bytes
  EXPECT_EQ(p1->subnet6s.count, 1);  // IPv6 still from links
}

TEST_F(Light, FailuresLeaveNothing) {
  struct {
    const char* what;
    fx::DbObject extra;
    int rc;
    const char* log;
  } rows[] = {
      {"short package value", {"/pkgs/p4", {0, 0, 0, 14}}, -1, "Corrupt configuration object /pkgs/p4 (4 bytes)"},
      {"short node value", {"/nodes/n3", {0, 0, 0, 3}}, -1, "Corrupt configuration object /nodes/n3"},
      {"short resource value", {"/resources/resource3", {0, 0, 0, 3, 0, 0, 0, 0}}, -1,
       "Corrupt configuration object /resources/resource3"},
      {"short dependency", {"/pkgs/p1/dependencies/p3", {0, 0, 0, 13}}, -1,
       "Corrupt configuration object /pkgs/p1/dependencies/p3"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cap.clear();
    db.write(with(fx::sample_objects(), r.extra), fx::sample_links());
    bc = reinterpret_cast<bc_cluster*>(1);
    EXPECT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), r.rc);
    EXPECT_EQ(bc, nullptr);
    EXPECT_EQ(cap.count(r.log), 1);
  }
  // A package name that would be a lookup pattern.
  std::vector<unsigned char> p(sizeof(bconfig_pkg), 0);
  memcpy(p.data() + 12, "p*", 2);
  db.write(with(fx::sample_objects(), {"/pkgs/p4", p}), fx::sample_links());
  EXPECT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), -1);
  EXPECT_EQ(bc, nullptr);

  db.remove();
  cap.clear();
  EXPECT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), -1);
  EXPECT_EQ(cap.count("Failed to connect to configuration database.\n"), 1);
  // The good path still works afterwards.
  db.write(fx::sample_objects(), fx::sample_links());
  ASSERT_EQ(cdb_load_bc_cluster(nullptr, &bc, nullptr), 0);
  EXPECT_EQ(bc->pkgs.count, 3);
  cdb_free_bc_cluster(&bc);
  EXPECT_EQ(bc, nullptr);
  cdb_free_bc_cluster(nullptr);
}

// The light view and the full loader read one database: every dependency
// value length either loads the same dependency in both or fails both.
TEST_F(Light, ReadersAgreeOnDependencyValues) {
  struct {
    size_t size;
    bool loads;
    uint32_t flags;  // as loaded, host order
  } rows[] = {
      {0, false, 0},  {4, false, 0},  {11, false, 0},
      {12, true, BCONFIG_DEP_SAME_NODE},  // the older releases' form
      {13, true, BCONFIG_DEP_SAME_NODE},  {15, true, BCONFIG_DEP_SAME_NODE},
      {16, true, BCONFIG_DEP_ANY_NODE},   {20, true, BCONFIG_DEP_ANY_NODE},
  };
  for (auto& r : rows) {
    SCOPED_TRACE("dependency value of " + std::to_string(r.size) + " bytes");
    // Package id 2 (q), the carried words, then any_node.
    const unsigned char full[20] = {0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, BCONFIG_DEP_ANY_NODE};
    std::vector<unsigned char> dep(full, full + std::min(r.size, sizeof full));
    dep.resize(r.size, 0);
    db.remove();
    {
      cdbfx::Builder b(db.file);
      b.cluster(42, "east");
      b.node("n1", 1);
      b.lan("n1", "lan0", 1, 1);
      b.ip("n1", 1, "192.168.10.1", "255.255.255.0", BCONFIG_HB_NET);
      b.subnet("192.168.10.0", "255.255.255.0");
      b.pkg("p", 1);
      b.pkg_node("p", "n1", 1, 1);
      b.pkg("q", 2);
      b.pkg_node("q", "n1", 1, 1);
      b.put("/pkgs/p/dependencies/d", dep.data(), dep.size());
      b.text("/pkgs/p/dependencies/d/condition", "q = up");
      ASSERT_EQ(b.commit(), 0) << "builder failures " << b.failures();
    }
    int light = cdb_load_bc_cluster(nullptr, &bc, nullptr);
    cl* c = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
    EXPECT_EQ(light == 0, r.loads);
    EXPECT_EQ(c != nullptr, r.loads);
    if (light == 0 && c != nullptr) {
      bc_pkg* lp = nullptr;
      for (bc_pkg* p : cf_each<bc_pkg>(bc->pkgs))
        if (strcmp(p->pkg.pkg_name, "p") == 0) lp = p;
      pkg* fp = cf_lookup_package_by_name(c, "p");
      ASSERT_NE(lp, nullptr);
      ASSERT_NE(fp, nullptr);
      ASSERT_EQ(lp->deps.count, 1);
      ASSERT_EQ(fp->deps.count, 1);
      const bconfig_p_dep& ld = nth<bc_p_dep>(lp->deps, 0)->dep;
      const bconfig_p_dep& fd = nth<cf_p_dep>(fp->deps, 0)->dep;
      EXPECT_EQ(ntohl(ld.pkg_id), 2u);
      EXPECT_EQ(ntohl(ld.flags), r.flags);
      EXPECT_EQ(memcmp(&ld, &fd, sizeof ld), 0);
    } else if (!r.loads) {
      EXPECT_GE(cap.count("Corrupt configuration object /pkgs/p/dependencies/d"), 2);
    }
    cap.clear();
    cdb_free_bc_cluster(&bc);
    if (c != nullptr) cf_destroy_cluster(&c);
  }
}

}  // namespace
