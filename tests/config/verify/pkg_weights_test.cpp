// Priorities, weights, capacities, sites, load balancing and the smart-quorum
// generic resource in the package verification.
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/core/yo.h"

namespace {

using pvtest::World;

void set_priority(pkg* p, uint32_t prio) { p->pkg.priority = htonl(prio); }

bool marked(cl* c) {
  return cf_find<pkg>(c->pkgs, [](pkg* p) { return (p->flags & CF_PKG_DUP_PRIORITY_REPORTED) != 0; }) != nullptr;
}

TEST(PkgPriorities, DuplicatesListedByTheFirstTheSecondFailsSilently) {
  World w;
  pkg* p1 = w.add(1, "P1");
  pkg* p2 = w.add(2, "P2");
  w.add(3, "P3");
  set_priority(p1, 10);
  set_priority(p2, 10);
  const std::string listing =
      "Error: Package \"P1\" has same priority as the package(s) below: \nP2 \nPriorities must be unique in a "
      "cluster. \n";
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(r.count(listing), 1);
  EXPECT_EQ(r.count("has same priority"), 1);
  EXPECT_FALSE(marked(w.c));

  // One after the other: the second is refused without a word.
  w.log.clear();
  EXPECT_EQ(check_for_priority_uniqueness_in_cl(w.c, p1, nullptr), -1);
  EXPECT_EQ(check_for_priority_uniqueness_in_cl(w.c, p2, nullptr), -1);
  EXPECT_EQ(w.log.count("has same priority"), 1);
  EXPECT_TRUE(marked(w.c)) << "P3, the last package, was not checked";

  // A run over P1 alone reports and leaves no mark behind.
  r = w.verify_all(0, {"P1"});
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count(listing), 1);
  EXPECT_FALSE(marked(w.c));
  // Unique again: passes.
  set_priority(p2, 11);
  EXPECT_EQ(w.verify_all().rc, 0);
}

TEST(PkgPriorities, PolicyAndTypeThatAllowNoPriority) {
  struct Row {
    uint32_t cfg;
    const char* text;
  } rows[] = {
      {BCONFIG_PKG_MIN_PACKAGE_NODE, "Package A has MIN_PACKAGE_NODE failover policy. PRIORITY must not be set. \n"},
      {BCONFIG_PKG_MULTI_NODE, "Invalid PRIORITY value for package A. The only valid PRIORITY value for a mutli-node or "
                               "system multi-node package is \"NO_PRIORITY\" \n"},
      {0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cfg);
    World w;
    set_priority(w.add(1, "A", row.cfg), 5);
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, *row.text ? -1 : 0);
    if (*row.text) {
      EXPECT_EQ(r.count(row.text), 1);
    }
  }
}

TEST(PkgWeights, CountsAndValues) {
  struct Row {
    std::vector<const char*> values;
    const char* text;  // "" when accepted
  } rows[] = {
      {{"1000000"}, ""},
      {{"1000000.5"}, "Invalid value 1000000.5 for weight w0 package A. Weight value must be between 0 and 1000000\n"},
      {{"-1"}, "Invalid value -1 for weight w0 package A. Weight value must be between 0 and 1000000\n"},
      {{"1", "1", "1", "1"}, ""},
      {{"1", "1", "1", "1", "1"}, "Number of weights (5) for package A exceeds the maximum allowed (4)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.values.size());
    World w;
    pkg* a = w.add(1, "A");
    for (size_t i = 0; i < row.values.size(); i++) {
      std::string name = "w" + std::to_string(i);
      w.weight(a, name.c_str(), row.values[i]);
      if (i < 4) w.capacity(1, name.c_str(), "-1");  // four capacity names at most
    }
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, *row.text ? -1 : 0) << r.err;
    if (*row.text) {
      EXPECT_EQ(r.count(row.text), 1);
    }
  }
}

TEST(PkgWeights, CapacitiesOfTheNodes) {
  World w;
  pkg* a = w.add(1, "A", 0, {1, 2});
  w.weight(a, "cpu", "8");
  w.capacity(1, "cpu", "4");
  w.capacity(2, "cpu", "-1");
  zoption = 1;
  World::Run r = w.verify_all();
  zoption = 0;
  EXPECT_EQ(r.rc, 0) << "an excess over a capacity is only reported";
  EXPECT_EQ(r.count("Value 8 for weight \"cpu\" in package A exceeds \"cpu\" capacity on node n1\n"), 1);
  EXPECT_EQ(r.count("capacity on node n2"), 0) << "-1 has no limit";
  EXPECT_EQ(pvtest::texts(w.node(1)->errors).size(), 1u);

  w.weight(a, "mem", "1");
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Weight \"mem\" is defined for package A but no configured node has \"mem\" capacity\n"), 1);

  // A default above one node's capacity warns; one no node has fails.
  World d;
  d.capacity(1, "cpu", "2");
  d.weight_default("cpu", "3");
  r = d.verify_all();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.count("Warning: Default value 3 for weight \"cpu\" exceeds \"cpu\" capacity on node n1\n"), 1);
  d.weight_default("disk", "1");
  r = d.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Default for weight \"disk\" is defined but no node has \"disk\" capacity\n"), 1);
}

TEST(PkgWeights, AnyCapacityForbidsMinPackageNodeAndAutomaticFailback) {
  World w;
  w.add(1, "A", BCONFIG_PKG_MIN_PACKAGE_NODE);
  w.add(2, "B", BCONFIG_PKG_FAILBACK_AUTOMATIC);
  EXPECT_EQ(w.verify_all().rc, 0);
  w.capacity(3, "cpu", "4");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Invalid failover policy for package A. min_package_node failover policy not allowed when a node "
                    "capacity is defined (n3).\n"),
            1);
  EXPECT_EQ(r.count("Invalid failback policy for package B. Automatic failback policy not allowed when a node "
                    "capacity is defined (n3).\n"),
            1);
}

TEST(PkgSites, NodeOrderGroupedBySite) {
  struct Row {
    std::initializer_list<uint32_t> nodes;
    bool refused;
  } rows[] = {{{1, 3, 2}, true}, {{1, 2, 3}, false}, {{3, 1, 2}, false}};
  for (const Row& row : rows) {
    World w;
    w.sites({{1, 1}, {2, 1}, {3, 2}});  // n1, n2 on A; n3 on B
    pkg* p = w.add(1, "P", BCONFIG_PKG_SITE_PREFERRED, row.nodes);
    (void)p;
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.refused ? -1 : 0) << r.err;
    EXPECT_EQ(r.count("Invalid node order for package P. Site_preferred failover requires that node order is grouped "
                      "by site.\n"),
              row.refused ? 1 : 0);
  }
}

TEST(PkgSites, PoliciesNeedSitesAndAMemberForEveryNode) {
  World w;
  w.add(1, "P", BCONFIG_PKG_SITE_PREFERRED_MANUAL);
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("ERROR: Invalid failover policy for package P. site_preferred_manual failover policy requires that "
                    "sites are defined.\n"),
            1);
  // A package node without a member entry: an error, not a stop.
  World m;
  m.sites({{1, 1}, {2, 2}});
  pkg* q = m.add(1, "Q", BCONFIG_PKG_SITE_PREFERRED, {1, 2});
  q->flags |= CF_PKG_NEW;
  yo* members = yo_map_get(m.c->cluster_config, "members");
  yo* first = yo_list_find_by_value(members, "id", "1");
  yo_delete(&first);
  r = m.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Node id 1 of package Q has no member entry in the cluster configuration.\n"), 1);
}

TEST(PkgSites, LoadBalancingWithSites) {
  World w;
  w.sites({{1, 1}});
  yo_set_string(w.c->cluster_config, "load_balancing", "false");
  EXPECT_EQ(w.verify_all().rc, 0);
  yo_set_string(w.c->cluster_config, "load_balancing", "true");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Load balancing cannot be set to ON when sites are configured.\n"), 1);
}

TEST(PkgSites, SmartQuorumNeedsTheSiteControllerResource) {
  World w;
  yo_set_string(w.c->cluster_config, "smart_quorum", "true");
  pkg* a = w.add(1, "A");
  w.dep(a, "me", 1, BCONFIG_DEP_ANY_NODE);  // reported only when the package loop runs
  testing::internal::CaptureStderr();
  World::Run r = w.verify_all();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(err,
            "ERROR: Operation not allowed. A package with a generic resource name\n\"sitecontroller_genres\" must be "
            "configured while smart quorum feature is ON.\n");
  EXPECT_EQ(r.count("may not depend on itself"), 0) << "the run stops before the packages";

  w.c->genres = yo_list_create();
  yo* res = yo_map_create();
  yo_set_string(res, "genres_name", "sitecontroller_genres");
  yo_set_string(res, "genres_type", "simple");
  yo_list_append(w.c->genres, res);
  testing::internal::CaptureStderr();
  r = w.verify_all();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: \"sitecontroller_genres\" must be configured\nwith type \"extended\".\n");
  yo_set_string(res, "genres_type", "extended");
  r = w.verify_all();
  EXPECT_EQ(r.count("may not depend on itself"), 1);
  // The rule is skipped on request.
  yo_set_string(res, "genres_name", "other");
  testing::internal::CaptureStderr();
  r = w.verify_all(CF_VERIFY_PKG_NO_SMART_QUORUM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.count("may not depend on itself"), 1);
}

}  // namespace
