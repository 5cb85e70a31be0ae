// Package dependencies in the package verification: cycles found once per
// run and again by every later run or copy, mutual exclusions judged once,
// conditions against locations, deletions, node orders, self dependencies
// and new dependencies on a package in maintenance.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_lookup.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/core/hm_alloc.h"

namespace {

using pvtest::World;

constexpr uint32_t UP_ANY = BCONFIG_DEP_ANY_NODE;
constexpr uint32_t UP_SAME = BCONFIG_DEP_SAME_NODE;
constexpr uint32_t DOWN_SAME = BCONFIG_DEP_DOWN | BCONFIG_DEP_SAME_NODE;

void set_priority(pkg* p, uint32_t prio) { p->pkg.priority = htonl(prio); }

TEST(PkgDeps, CycleReportedOnceAndAgainByEveryRunAndCopy) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  pkg* c = w.add(3, "C");
  w.dep(a, "a_on_b", 2, UP_ANY);
  w.dep(b, "b_on_c", 3, UP_ANY);
  w.dep(c, "c_on_a", 1, UP_ANY);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    World::Run r = w.verify_all();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.count("Dependency cycle detected:"), 1);
    EXPECT_EQ(r.count("    Package \"A\" depends on package \"B\" (dependency a_on_b).\n"
                      "    Package \"B\" depends on package \"C\" (dependency b_on_c).\n"
                      "    Package \"C\" depends on package \"A\" (dependency c_on_a).\n"
                      "End of dependency cycle.\n"),
              1);
  }
  // A copy made after the runs carries their colours; its run finds the
  // cycle all the same.
  cl* copy = nullptr;
  ASSERT_EQ(cf_duplicate_cluster(w.c, &copy, nullptr), 0);
  w.log.clear();
  EXPECT_EQ(cf_verify_all_packages(copy, nullptr, 1, CF_VERIFY_PKG_NO_SIMULATION, nullptr, 0, nullptr), -1);
  EXPECT_EQ(w.log.count("Dependency cycle detected:"), 1);
  cf_destroy_cluster(&copy);

  // Without the closing edge there is no cycle.
  cf_destroy_p_dep(c, reinterpret_cast<cf_p_dep*>(c->deps.first));
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Dependency cycle"), 0);
}

TEST(PkgDeps, NamesResolveToIdsAndAnUnknownNameFails) {
  World w;
  pkg* a = w.add(1, "A");
  w.add(2, "B");
  cf_p_dep* d = w.dep(a, "a_on_b", 0, UP_ANY);
  d->text = hm_strdup("B");
  EXPECT_EQ(w.verify_all().rc, 0);
  EXPECT_EQ(ntohl(d->dep.pkg_id), 2u);
  hm_free(d->text);
  d->text = hm_strdup("Z");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Dependency a_on_b in package A specifies a non-existent package: Z\n"), 1);
}

TEST(PkgDeps, ExclusionsMustBeMutualAndJudgedOnceFromTheGreaterId) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  set_priority(a, 10);
  set_priority(b, 20);
  w.dep(a, "a_not_b", 2, DOWN_SAME);
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Package \"A\" has defined an exclusionary dependency on package \"B\", but \"B\" has not defined "
                    "an exclusionary dependency on \"A\". Exclusionary dependencies must be mutual.\n"),
            1);

  // Mutual with distinct priorities and equal locations: accepted.
  cf_p_dep* back = w.dep(b, "b_not_a", 1, DOWN_SAME);
  r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;

  // Without priorities: one finding, on B (the greater id).
  set_priority(a, 0);
  set_priority(b, 0);
  zoption = 1;
  r = w.verify_all();
  zoption = 0;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("have equal priorities but packages with exclusionary dependencies must have different "
                    "priorities"),
            1);
  EXPECT_EQ(pvtest::texts(a->lists[CF_PKG_ERRORS]).size(), 0u);
  ASSERT_EQ(pvtest::texts(b->lists[CF_PKG_ERRORS]).size(), 1u);
  EXPECT_NE(pvtest::texts(b->lists[CF_PKG_ERRORS])[0].find("Packages \"B\" and \"A\" have equal priorities"),
            std::string::npos);

  // Different locations of the pair: also judged once.
  set_priority(a, 10);
  set_priority(b, 20);
  back->dep.flags = htonl(BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("the defined values for DEPENDENCY_LOCATION do not match"), 1);
}

TEST(PkgDeps, ConditionAgainstLocation) {
  struct Row {
    uint32_t flags;
    const char* text;  // "" when valid
  } rows[] = {
      {BCONFIG_DEP_DOWN | BCONFIG_DEP_ANY_NODE, "\"any_node\" is not supported for exclusionary dependencies"},
      {BCONFIG_DEP_DOWN | BCONFIG_DEP_DIFFERENT_NODE,
       "\"different_node\" is not supported for exclusionary dependencies"},
      {BCONFIG_DEP_ALL_NODES, "\"all_nodes\" is not supported for UP dependencies"},
      {BCONFIG_DEP_DOWN | BCONFIG_DEP_SAME_NODE, ""},
      {BCONFIG_DEP_DIFFERENT_NODE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    World w;
    pkg* a = w.add(1, "A");
    pkg* b = w.add(2, "B", 0, {2, 3});
    set_priority(a, 1);
    set_priority(b, 2);
    w.dep(a, "d", 2, row.flags);
    if (row.flags & BCONFIG_DEP_DOWN) w.dep(b, "back", 1, row.flags);
    zoption = 1;
    World::Run r = w.verify_all();
    zoption = 0;
    if (*row.text == '\0') {
      EXPECT_EQ(r.rc, 0) << r.err;
    } else {
      EXPECT_EQ(r.rc, -1);
      EXPECT_GE(r.count(std::string("Invalid location for dependency d in package A. ") + row.text), 1);
      // The structured record, on the package, names the location as the
      // package file's reader shows it.
      std::vector<std::string> z = pvtest::texts(a->lists[CF_PKG_ERRORS]);
      ASSERT_FALSE(z.empty());
      EXPECT_EQ(z[0].find("Invalid location for dependency d in package A."), 0u) << z[0];
    }
  }
}

TEST(PkgDeps, DeletingAPackageAnotherStillDependsOn) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.dep(a, "a_on_b", 2, UP_ANY);
  a->flags = b->flags = CF_PKG_DOWN;
  b->flags |= CF_PKG_DELETED;
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Unable to delete package B since package A still depends on it.\n"), 1);
  a->flags |= CF_PKG_DELETED;
  r = w.verify_all();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Unable to delete"), 0);
}

TEST(PkgDeps, SameNodeWithAnotherNodeOrderOnlyWarns) {
  World w;
  pkg* a = w.add(1, "A", 0, {1, 2});
  w.add(2, "B", 0, {2, 1});
  w.dep(a, "a_on_b", 2, UP_SAME);
  zoption = 1;
  World::Run r = w.verify_all();
  zoption = 0;
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.count("Warning: Node order in the dependent package A is different from the package it depends on, B \n"),
            1);
  EXPECT_EQ(pvtest::texts(a->lists[CF_PKG_WARNINGS]).size(), 1u);
  // A node of A that B does not list fails.
  {
    cf_p_node* pn = static_cast<cf_p_node*>(cl_list_add(&a->nodes, sizeof(cf_p_node)));
    pn->node.node_id = htonl(3);
    pn->node.order = htonl(3);
  }
  r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("Node (n3) in the package (A) is not in the dependency package (B).\n"), 1);
}

TEST(PkgDeps, SelfDependencyEndsTheCheckAtOnce) {
  World w;
  pkg* a = w.add(1, "A");
  w.dep(a, "me", 1, UP_ANY);
  w.dep(a, "later", 2, 0);  // would draw "No DEPENDENCY_LOCATION" if looked at
  w.add(2, "B");
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("A package may not depend on itself. The dependency me in package A has specified a dependency "
                    "on itself\n"),
            1);
  EXPECT_EQ(r.count("No DEPENDENCY_LOCATION"), 0);
}

TEST(PkgDeps, NewDependencyOnAPackageInMaintenance) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.make_old();
  pkg* old_b = cf_lookup_package(w.old, 2);
  pkg* old_a = cf_lookup_package(w.old, 1);
  reinterpret_cast<cf_p_node*>(old_b->nodes.first)->flags |= CF_PACKAGE_NODE_MAINTENANCE;
  w.dep(a, "a_on_b", 2, UP_ANY);
  a->flags |= CF_PKG_MODIFIED;
  struct Row {
    uint32_t a_flags, b_flags;
    bool refused;
  } rows[] = {
      {CF_PKG_DOWN, CF_PKG_UP, true},
      {CF_PKG_UP, CF_PKG_DOWN, true},
      {CF_PKG_DOWN | CF_PKG_SWITCHING, CF_PKG_DOWN, true},
      {CF_PKG_DOWN, CF_PKG_DOWN, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a_flags * 1000 + row.b_flags);
    old_a->flags = row.a_flags;
    old_b->flags = row.b_flags;
    World::Run r = w.verify_all();
    EXPECT_EQ(r.count("In order to add this dependency \"a_on_b\", both packages: package \"A\" and the package \"B\" "
                      "that it depends on should be down and disabled.\n"),
              row.refused ? 1 : 0);
    EXPECT_EQ(r.rc, row.refused ? -1 : 0) << r.err;
  }
  // A dependency the applied package had already is not a new one.
  old_a->flags = CF_PKG_UP;
  old_b->flags = CF_PKG_UP;
  w.dep(old_a, "a_on_b", 2, UP_ANY);
  EXPECT_EQ(w.verify_all().rc, 0);
  (void)b;
}

}  // namespace
