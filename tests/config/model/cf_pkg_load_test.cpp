// Loading package objects and their children: value and flags, node order,
// the old-release rules, dependencies, weights, yo attributes, subnets by
// link, and children of objects that were not loaded.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/support/cf_load_fixture.h"
#include "utils/core/yo.h"

namespace {

using fx::bytes;
using fx::object;
using fx::text_object;

struct Loader : fx::LoaderBase {
  int load(cl_config_object* o, const char* oldest = nullptr) {
    cdb_name* n = create_cdb_name(cl_config_get_name(o));
    int r;
    if (get_cdb_name_element_count(n) > 0 && strcmp(get_cdb_name_element(n, 0), "pkgs") == 0) {
      r = add_pkgs_object(c, n, o, oldest, nullptr);
    } else if (get_cdb_name_element_count(n) > 0 && strcmp(get_cdb_name_element(n, 0), "acps") == 0) {
      r = add_acps_object(c, n, o, nullptr);
    } else {
      ADD_FAILURE() << "not a package object";
      cl_config_destroy_object(o);
      r = -1;
    }
    destroy_cdb_name(n);
    return r;
  }

  int load_pkg(const char* name, uint32_t id, uint32_t flags = 0, const char* oldest = nullptr,
               size_t keep = sizeof(bconfig_pkg)) {
    bconfig_pkg v{};
    v.pkg_id = htonl(id);
    strcpy(v.pkg_name, name);
    v.flags = htonl(flags);
    v.priority = htonl(7);
    v.successor_halt_timeout = htonl(60);
    auto b = bytes(v, encode_bconfig_pkg, keep);
    return load(object(std::string("/pkgs/") + name, b.data(), b.size()), oldest);
  }

  int load_pkg_node(const char* p, const char* node, uint32_t id, uint32_t order) {
    bconfig_p_node v{htonl(id), 0, htonl(order)};
    auto b = bytes(v, encode_bconfig_p_node);
    return load(object(std::string("/pkgs/") + p + "/nodes/" + node, b.data(), b.size()));
  }
};

std::vector<uint32_t> node_ids(pkg* p) {
  std::vector<uint32_t> ids;
  for (cf_p_node* n : cf_each<cf_p_node>(p->nodes)) ids.push_back(ntohl(n->node.node_id));
  return ids;
}

TEST_F(Loader, PackageValueAndFlags) {
  ASSERT_EQ(load(object("/pkgs", nullptr, 0)), 0);
  ASSERT_EQ(load_pkg("p1", 4, BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_LOCAL_LAN_FAILOVER), 0);
  pkg* p = cf_lookup_package(c, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->flags, CF_PKG_FROM_CDB | CF_PKG_SWITCHING | CF_PKG_LOCAL_LAN_FAILOVER);
  EXPECT_EQ(p->current_owner, CF_PKG_NO_OWNER);
  EXPECT_NE(p->pkg_object, nullptr);
  EXPECT_EQ(ntohl(p->pkg.priority), 7u);

  // A value longer than the record is cut; a shorter one is zero-filled.
  std::vector<unsigned char> big(3000, 0x41);
  bconfig_pkg v{};
  v.pkg_id = htonl(9);
  strcpy(v.pkg_name, "big");
  encode_bconfig_pkg(&v, big.data());
  ASSERT_EQ(load(object("/pkgs/big", big.data(), big.size())), 0);
  EXPECT_NE(cf_lookup_package_by_name(c, "big"), nullptr);
  ASSERT_EQ(load_pkg("short", 10, 0, nullptr, 60), 0);
  EXPECT_EQ(cf_lookup_package_by_name(c, "short")->pkg.priority, 0u);
}

TEST_F(Loader, NodeListKeepsOrder) {
  ASSERT_EQ(load_pkg("p", 1), 0);
  ASSERT_EQ(load_pkg_node("p", "b", 2, 2), 0);
  ASSERT_EQ(load_pkg_node("p", "a", 1, 1), 0);
  ASSERT_EQ(load_pkg_node("p", "c", 3, 3), 0);
  pkg* p = cf_lookup_package(c, 1);
  EXPECT_EQ(node_ids(p), (std::vector<uint32_t>{1, 2, 3}));
  // Equal order: the newer entry goes before the earlier one.
  ASSERT_EQ(load_pkg_node("p", "d", 4, 2), 0);
  EXPECT_EQ(node_ids(p), (std::vector<uint32_t>{1, 4, 2, 3}));
  EXPECT_EQ(cf_lookup_p_node(p, 4)->flags, static_cast<uint32_t>(CF_P_NODE_LOADED));
  // A node value too short to hold its order is corrupt, not fatal.
  unsigned char shortv[8] = {};
  EXPECT_EQ(load(object("/pkgs/p/nodes/e", shortv, sizeof shortv)), -1);
  EXPECT_EQ(node_ids(p).size(), 4u);
}

TEST_F(Loader, OldReleasesLoadWithoutPriorityAndSuccessorTimeout) {
  struct {
    const char* oldest;
    uint32_t priority;
    uint32_t successor;
  } rows[] = {
      {"A.11.17.00", 0, 0xFFFFFFFFu},
      {"A.11.18.00", 7, 60},
      {"A.12.20.00", 7, 60},
      {nullptr, 7, 60},  // release unknown: the stored values stay
  };
  uint32_t id = 1;
  for (auto& r : rows) {
    SCOPED_TRACE(r.oldest ? r.oldest : "(none)");
    std::string name = "p" + std::to_string(id);
    ASSERT_EQ(load_pkg(name.c_str(), id, 0, r.oldest), 0);
    pkg* p = cf_lookup_package(c, id++);
    EXPECT_EQ(ntohl(p->pkg.priority), r.priority);
    EXPECT_EQ(ntohl(p->pkg.successor_halt_timeout), r.successor);
  }
  EXPECT_EQ(log.count("Initializing for package: p1 \n"), 1);
  EXPECT_EQ(log.count("Initializing for package:"), 1);
}

TEST_F(Loader, PackageChildren) {
  ASSERT_EQ(load_pkg("p", 1), 0);
  pkg* p = cf_lookup_package(c, 1);
  // A 12-byte dependency value is a same_node dependency.
  unsigned char dep[12] = {0, 0, 0, 2};
  ASSERT_EQ(load(object("/pkgs/p/dependencies/d1", dep, sizeof dep)), 0);
  ASSERT_EQ(load(text_object("/pkgs/p/dependencies/d1/condition", "q = UP")), 0);
  cf_p_dep* d = cf_lookup_p_dep_by_name(p, "d1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ntohl(d->dep.flags), BCONFIG_DEP_SAME_NODE);
  EXPECT_STREQ(d->condition, "q = UP");

  bconfig_weight w{};
  strcpy(w.value, "12.5");
  auto wb = bytes(w, encode_bconfig_weight);
  ASSERT_EQ(load(object("/pkgs/p/weights/memory", wb.data(), wb.size())), 0);
  cf_p_weight* pw = cf_lookup_p_weight_by_name(p, "memory");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->value, "12.5");

  ASSERT_EQ(load(object("/pkgs/p/storage_groups", nullptr, 0)), 0);  // unknown, no effect
  EXPECT_EQ(p->stg_grps.count, 0);
  EXPECT_EQ(log.count("Unknown cdb object: /pkgs/p/storage_groups\n"), 1);

  ASSERT_EQ(load(text_object("/pkgs/p/environment", "A=1")), 0);
  EXPECT_STREQ(cl_get_var_buf_str(&p->env), "A=1");

  EXPECT_EQ(ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR, 0u);
  ASSERT_EQ(load(text_object("/pkgs/p/config", "--- v1\nkey: value\n")), 0);
  EXPECT_NE(ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR, 0u) << "a config object makes it modular";
  EXPECT_NE(p->attributes, nullptr);
}

// Children of objects that were not loaded make the tree corrupt: the
// loader refuses and the record stays usable.
TEST_F(Loader, CorruptTreesAreRefused) {
  unsigned char v[64] = {};
  EXPECT_EQ(load(object("/pkgs/ghost/services/s", v, 56)), -1);
  ASSERT_EQ(load_pkg("p", 1), 0);
  EXPECT_EQ(load(object("/pkgs/p/acps/host/user", v, 52)), -1);
  EXPECT_EQ(load(text_object("/pkgs/p/dependencies/none/condition", "x = UP")), -1);
  EXPECT_EQ(load(object("/pkgs/p/resources/resource1/criteria/c", v, 64)), -1);
  EXPECT_EQ(load(text_object("/pkgs/p/config", "\x01not yo: [")), -1);
  EXPECT_EQ(load(object("/acps/h/u", v, 52)), -1);
  ASSERT_EQ(load_pkg_node("p", "n", 1, 1), 0);
  EXPECT_EQ(node_ids(cf_lookup_package(c, 1)), (std::vector<uint32_t>{1}));
}

TEST_F(Loader, PackageSubnetsByLink) {
  ASSERT_EQ(load_pkg("p", 1), 0);
  pkg* p = cf_lookup_package(c, 1);
  bconfig_sub_net sn{};
  inet_pton(AF_INET, "10.2.0.0", &sn.subnet);
  inet_pton(AF_INET, "255.255.0.0", &sn.netmask);
  auto b = bytes(sn, encode_bconfig_sub_net, 12);  // the older form without flags
  ASSERT_EQ(cf_add_pkg_subnet_link(p, object("/networks/ip/subnets/10.2.0.0", b.data(), b.size()), nullptr), 0);
  cf_p_subnet* s = cf_lookup_p_subnet(p, 0x0A020000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->netmask, 0xFFFF0000u);
  EXPECT_EQ(s->subnet.access, 0u);
  EXPECT_NE(s->object, nullptr);

  bconfig_sub_net6 s6{};
  s6.subnet[0] = 0xfd;
  memset(s6.prefix_mask, 0xff, 8);
  auto b6 = bytes(s6, encode_bconfig_sub_net6);
  ASSERT_EQ(cf_add_pkg_subnet6_link(p, object("/networks/ip6/subnets/fd00::", b6.data(), b6.size()), nullptr), 0);
  cf_p_subnet6* e6 = cf_lookup_p_subnet6(p, s6.subnet);
  ASSERT_NE(e6, nullptr);
  EXPECT_EQ(memcmp(e6->prefix_mask, s6.prefix_mask, 16), 0);
  unsigned char tiny[6] = {};
  EXPECT_EQ(cf_add_pkg_subnet_link(p, object("/networks/ip/subnets/x", tiny, sizeof tiny), nullptr), -1);
}

}  // namespace
