// The package verification drivers and their per-package checks: type
// changes, halt time-outs, node lists (all-nodes rebuilds, nodes a running
// package is taken off), deletion state, the package, policy and resource
// limits, and the hook of the cross-package checks.
#include <arpa/inet.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_acp.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log.h"

namespace {

using pvtest::World;

// cf_verify_package of one package of w.c with a fresh cycle buffer.
int verify_one(World& w, pkg* p, pkg* old_p = nullptr, int flags = 0) {
  cf_dep_cycle_buffer buf;
  setup_dep_cycle_buffer(w.c, &buf, nullptr);
  int rc = cf_verify_package(w.c, w.old, p, old_p, flags, 0, &buf, nullptr);
  free_dep_cycle_buffer(&buf);
  return rc;
}

std::vector<std::pair<uint32_t, uint32_t>> nodes_and_orders(pkg* p) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) v.emplace_back(ntohl(pn->node.node_id), ntohl(pn->node.order));
  return v;
}

TEST(PkgDriver, TypeChangeIsRefusedBeforeAnyOtherCheck) {
  World w;
  pkg* a = w.add(1, "A");
  w.make_old();
  a->pkg.flags = htonl(BCONFIG_PKG_MULTI_NODE);
  w.dep(a, "me", 1, BCONFIG_DEP_ANY_NODE);
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Changing type for package A from failover to multi_node is not supported\n"), 1);
  EXPECT_EQ(r.count("may not depend on itself"), 0);
}

TEST(PkgDriver, HaltScriptTimeoutAgainstTheServices) {
  struct Row {
    std::vector<uint32_t> service_timeouts;
    uint32_t halt, cfg;
    int rc;
    bool logged;
  } rows[] = {
      {{0xFFFFFFFFu}, 0, 0, 0, false},
      {{0xFFFFFFFFu}, 1, 0, -1, true},
      {{0xFFFFFFFFu}, 0xFFFFFFFFu, 0, -1, true},
      {{0xFFFFFFFFu}, 1, BCONFIG_PKG_NODE_FAIL_FAST, 0, true},
      {{0x80000000u, 0x80000000u}, 0xFFFFFFFFu, 0, -1, true},  // the sum saturates
      {{10, 20}, 31, 0, 0, false},
      {{10, 20}, 30, 0, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.halt);
    World w;
    pkg* a = w.add(1, "A", row.cfg);
    a->pkg.halt_script_timeout = htonl(row.halt);
    uint32_t id = 0;
    for (uint32_t t : row.service_timeouts) {
      ++id;
      w.service(a, id, ("s" + std::to_string(id)).c_str(), t);
    }
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.rc);
    EXPECT_EQ(r.count("HALT_SCRIPT_TIMEOUT is less than or equal to the total SERVICE_HALT_TIMEOUT: A.\n"),
              row.logged ? 1 : 0);
  }
}

TEST(PkgDriver, AllNodesPackageFollowsTheClusterNodes) {
  World w(3);
  pkg* a = w.add(1, "A", BCONFIG_PKG_ALL_NODES, {1, 2, 3});
  pkg* e = w.add(2, "E", 0, {});
  w.make_old();
  cf_node* n4 = fx::add_node(w.c, 4, "n4");
  n4->flags |= CF_NODE_EXPIRED;
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  using V = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(nodes_and_orders(a), (V{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_TRUE(a->flags & CF_PKG_MODIFIED);
  EXPECT_EQ(r.count("Number of nodes changed from: 3 to 4 \n"), 1);
  // An empty node list gets every node, all-nodes or not.
  EXPECT_EQ(nodes_and_orders(e), (V{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
}

TEST(PkgDriver, RemovingANodeWhereThePackageRuns) {
  World w;
  pkg* a = w.add(1, "A", 0, {1, 2});
  w.make_old();
  pkg* old_a = cf_lookup_package(w.old, 1);
  cf_p_node* on2 = cf_lookup_p_node(old_a, 2);
  cf_destroy_p_node(a, cf_lookup_p_node(a, 2));
  on2->flags = CF_PACKAGE_NODE_UP;
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Package A is running on node n2.\nUnable to remove node n2 from package A.\n"), 1);
  on2->flags = CF_PACKAGE_NODE_DOWN;
  EXPECT_EQ(w.verify_all().rc, 0);
  // A node the cluster does not have.
  fx::add_pkg_node(a, 9, 2);
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Package A requires a node that is not configured in the cluster\n"), 1);
}

TEST(PkgDriver, DeletingAPackageByItsState) {
  struct Row {
    uint32_t flags;
    int rc;
    const char* text;
  } rows[] = {
      {CF_PKG_UP, -1, "Unable to delete package A while it is running.\n"},
      {CF_PKG_UNKNOWN, 0, "Package A may still be running.\n"},
      {CF_PKG_DOWN, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    World w;
    pkg* a = w.add(1, "A");
    a->flags = row.flags | CF_PKG_DELETED;
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.rc);
    if (*row.text) {
      EXPECT_EQ(r.count(row.text), 1);
    } else {
      EXPECT_EQ(r.count("package A"), 0);
    }
  }
}

TEST(PkgDriver, MaximumConfiguredPackages) {
  struct Row {
    uint32_t max;
    int rc;
    const char* text;
  } rows[] = {
      {3, 0, "1 package(s) can be added to this cluster.\n"},
      {2, 0, "No additional packages can be added to this cluster.\n"},
      {1, -1, "The number of packages exceeds the maximum configured packages parameter.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max);
    World w;
    w.add(1, "A");
    w.add(2, "B");
    w.c->cluster.max_configured_packages = htonl(row.max);
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, row.rc);
    EXPECT_EQ(r.count(row.text), 1);
    EXPECT_EQ(r.count("Maximum configured packages parameter is " + std::to_string(row.max) + ".\n"), 1);
    if (row.max == 2) {
      for (const hmtest::LoggedLine& l : w.log.lines()) {
        if (l.text == row.text) {
          EXPECT_EQ(l.category, CL_LOG_EVENT);
        }
      }
    }
  }
}

TEST(PkgDriver, ResourcesUsedByPackages) {
  for (int used : {60, 61}) {
    SCOPED_TRACE(used);
    World w;
    pkg* a = w.add(1, "A");
    for (int i = 1; i <= used + 2; i++) {
      auto* r = cf_append<cf_resource>(w.c->resources);
      r->resource.resource_id = htonl(uint32_t(i));
      if (i <= used) cf_append<cf_p_resource>(a->resources)->res.resource_id = htonl(uint32_t(i));
    }
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, used > 60 ? -1 : 0);
    EXPECT_EQ(r.count(std::to_string(used + 2) + " resources exceeds the maximum number of resources of 60 per "
                                                 "cluster.\n"),
              used > 60 ? 1 : 0);
  }
}

TEST(PkgDriver, DuplicatePolicyIsAWarning) {
  World w;
  pkg* a = w.add(1, "A");
  fx::add_acp_user(fx::add_acp(&w.c->acps, "n1"), "bob", 30, 1);
  cf_acp* pa = fx::add_acp(&a->acps, "n1");
  fx::add_acp_user(pa, "bob", 20, 1);
  zoption = 1;
  w.log.clear();
  EXPECT_EQ(verify_one(w, a), 1);
  zoption = 0;
  EXPECT_EQ(w.log.count("Duplicate access control policy for bob from n1.\nEither remove entry for bob from n1 in the "
                        "cluster\nconfiguration file, or remove entry in package A\nconfiguration file.\n"),
            1);
  EXPECT_EQ(pvtest::texts(a->lists[CF_PKG_WARNINGS]).size(), 1u);
  EXPECT_EQ(w.verify_all().rc, 0);
  // A package user with a higher role than the cluster's is no duplicate.
  reinterpret_cast<cf_acp_user*>(pa->users.first)->user.role = htonl(40);
  EXPECT_EQ(verify_one(w, a), 0);
}

TEST(PkgDriver, NamesAndIdsOfOtherPackages) {
  World w;
  w.add(1, "A");
  w.add(1, "B");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_GE(r.count("Two packages with the same ID: 1\n"), 1);
  World n;
  n.add(1, "A");
  n.add(2, "A");
  r = n.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_GE(r.count("Two packages with the same name: A\n"), 1);
}

TEST(PkgDriver, CrossPackageChecksWhenInstalled) {
  World w;
  w.add(1, "A");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, 0);
  static int storage_calls;
  storage_calls = 0;
  cf_pkg_cross_checks k{};
  k.all_package_storage = [](cl*, int, cl*, cl_clogh*) {
    storage_calls++;
    errno = EEXIST;
    return -1;
  };
  cf_set_pkg_cross_checks(&k);
  r = w.verify_all();
  cf_set_pkg_cross_checks(nullptr);
  EXPECT_EQ(storage_calls, 1);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EEXIST) << "a storage failure is the pending error when nothing else failed";
}

TEST(PkgDriver, OnlineReconfigurationFailedInReportMode) {
  World w;
  pkg* a = w.add(1, "A");
  a->online_reconfig_failed = 1;
  EXPECT_EQ(w.verify_all().rc, 0);
  World::Run r = w.verify_all(CF_VERIFY_PKG_REPORT);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("ERROR: Package A's earlier online reconfiguration had failed."), 1);
  EXPECT_EQ(a->error_count, 1);
}


TEST(PkgDriver, ReservedPackageWithoutTheLocalNodeInTheRecord) {
  World w;  // n1..n3: none is this host
  pkg* p = w.add(1, "HM-CFS-pkg", BCONFIG_PKG_SYSTEM_MULTI_NODE);
  errno = 0;
  EXPECT_EQ(verify_system_multinode(w.c, p, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(w.log.count("Unable to check package HM-CFS-pkg: the local node is not a node of the cluster "
                        "configuration.\n"),
            1);
}

}  // namespace
