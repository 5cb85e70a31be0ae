// The rules of site-controller packages (sites, workload packages, the
// site safety latch) and of the MS SQL package roles (dependencies, the
// replica monitor's generic resource).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using pvtest::World;

const char kLatch[] = "  - generic_resource_name: latch\n    generic_resource_evaluation_type: before_package_start\n";

std::string sc(const std::string& sites, const std::string& genres = kLatch) {
  return "module_name:\n  - module_name: hm/sc\nsc_site:\n" + sites + "generic_resource_name:\n" + genres;
}

std::string workload(const char* eval = "before_package_start", const char* name = "latch") {
  return std::string("generic_resource_name:\n  - generic_resource_name: ") + name +
         "\n    generic_resource_evaluation_type: " + eval + "\n";
}

// A text in the quotes of the yo text form.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

const char kTwoWorkloads[] = "  - sc_site: A\n    critical_package:\n      - w1\n    managed_package:\n      - w2\n";

// Sites A (n1, n2) and B (n3); a site controller S managing w1 and w2 on
// site A.
struct Sc : World {
  pkg* s;
  pkg* w1;
  pkg* w2;
  Sc() {
    sites({{1, 1}, {2, 1}, {3, 2}});
    w1 = add(1, "w1", 0, {1, 2});
    w2 = add(2, "w2", BCONFIG_PKG_MULTI_NODE, {2});
    s = add(3, "S", 0, {1, 2, 3});
    attrs(w1, workload());
    attrs(w2, workload());
    attrs(s, sc(kTwoWorkloads));
  }
  int params() {
    log.clear();
    return cf_validate_sc_parameters(c, s, nullptr);
  }
  int latch() {
    log.clear();
    return cf_validate_sc_genres_dependency(c, s, nullptr);
  }
};

TEST(SiteController, SitesAndWorkloadPackages) {
  {
    Sc w;
    EXPECT_EQ(w.params(), 0);
    EXPECT_EQ(w.latch(), 0);
    EXPECT_EQ(w.log.count("ERROR"), 0);
  }
  struct Row {
    const char* what;
    void (*change)(Sc&);
    std::string text;
  } rows[] = {
      {"no sites",
       [](Sc& w) {
         yo* s = yo_map_get(w.c->cluster_config, "sites");
         yo_delete(&s);
       },
       "Sites are not configured on this cluster. Hence cannot configure site controller.\n"},
      {"unknown site", [](Sc& w) { w.attrs(w.s, sc("  - sc_site: C\n    critical_package:\n      - w1\n")); },
       "ERROR: Site C is not configured in the cluster\n"},
      {"unknown workload package",
       [](Sc& w) { w.attrs(w.s, sc("  - sc_site: A\n    managed_package:\n      - nope\n")); },
       "ERROR: The package nope, which is part of complex workload, is not configured in the cluster.\n"},
      {"system multi-node workload",
       [](Sc& w) { w.w2->pkg.flags = htonl(BCONFIG_PKG_SYSTEM_MULTI_NODE | BCONFIG_PKG_MODULAR); },
       "ERROR: The package w2, which is part of complex workload, must be either failover or multi-node type.\n"},
      {"a site controller as workload",
       [](Sc& w) { w.attrs(w.w1, "module_name:\n  - module_name: hm/sc\n" + workload()); },
       "ERROR: The package w1, which is part of complex workload, must not be a site controller package.\n"},
      {"site-preferred workload", [](Sc& w) { w.w1->pkg.flags |= htonl(BCONFIG_PKG_SITE_PREFERRED_MANUAL); },
       "ERROR: The failover_policy of package w1, which is part of complex workload, must not be set to "
       "site_preferred or site_preferred_manual.\n"},
      {"workload on a node of the other site", [](Sc& w) { fx::add_pkg_node(w.w2, 3, 2); },
       "ERROR: The package w2 in site A should be configured only on the nodes in the site A\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Sc w;
    r.change(w);
    zoption = 1;
    EXPECT_EQ(w.params(), 1);
    zoption = 0;
    EXPECT_EQ(w.log.count(r.text), 1);
    EXPECT_EQ(w.log.lines().size(), 1u) << "the first finding ends the check";
    cf_clear_cmd_misc_lists();
  }
  // The structured wording of the failover policy, on the workload package.
  Sc w;
  w.w1->pkg.flags |= htonl(BCONFIG_PKG_SITE_PREFERRED);
  zoption = 1;
  EXPECT_EQ(w.params(), 1);
  zoption = 0;
  EXPECT_EQ(pvtest::texts(w.w1->lists[CF_PKG_ERRORS]),
            (std::vector<std::string>{"ERROR: The Failover Policy of package w1, which is part of complex workload, "
                                      "must not be set to \"Preferably within the Site\" \"Manually across Sites\".+"}));
  ASSERT_NE(w.w1->lists[CF_PKG_ERRORS].first, nullptr);
  EXPECT_EQ(reinterpret_cast<err_warn_entry*>(w.w1->lists[CF_PKG_ERRORS].first)->type, 1);
}

TEST(SiteController, SafetyLatch) {
  {
    // Two generic resources: refused before any workload package is looked at.
    Sc w;
    w.attrs(w.s, sc("  - sc_site: A\n    critical_package:\n      - w1\n", std::string(kLatch) +
                                                                              "  - generic_resource_name: other\n"));
    w.attrs(w.w1, "vg:\n  - vg01\n");  // no latch: would be a finding
    EXPECT_EQ(w.latch(), 1);
    EXPECT_EQ(w.log.count("ERROR: Only one generic resource can be configured in a site controller package.\n"), 1);
    EXPECT_EQ(w.log.lines().size(), 1u);
  }
  {
    Sc w;
    w.attrs(w.s, "module_name:\n  - module_name: hm/sc\nsc_site:\n" + std::string(kTwoWorkloads));
    EXPECT_EQ(w.latch(), 1);
    EXPECT_EQ(w.log.count("ERROR: There should be atleast one generic resource configured in a site controller "
                          "package.\n"),
              1);
  }
  {
    // Every workload package is examined: w1's evaluation type, w2 without
    // the latch.
    Sc w;
    w.attrs(w.w1, workload("during_package_start"));
    w.attrs(w.w2, workload("before_package_start", "elsewhere"));
    EXPECT_EQ(w.latch(), 1);
    EXPECT_EQ(w.log.count("ERROR: The w1 package's resource evaluation type on generic resource latch must be set to "
                          "before_package_start. \n"),
              1);
    EXPECT_EQ(w.log.count("ERROR: The package w2 is not configured with site safety latch latch.\n"), 1);
  }
  {
    Sc w;
    yo_delete(&w.w2->attributes);
    EXPECT_EQ(w.latch(), 1);
    EXPECT_EQ(w.log.count("ERROR: Unable to get the attributes for the package w2\n "), 1);
    // A site controller without attributes passes.
    yo_delete(&w.s->attributes);
    EXPECT_EQ(w.latch(), 0);
  }
}

TEST(SiteController, PackageVerificationRunsTheChecks) {
  Sc w;
  w.s->pkg.flags |= htonl(BCONFIG_PKG_SITE_PREFERRED);
  w.attrs(w.s, sc(kTwoWorkloads, std::string(kLatch) + "  - generic_resource_name: other\n"));
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.count("ERROR: Only one generic resource can be configured in a site controller package.\n"), 1);
  EXPECT_EQ(r.count("not part of this build"), 0);
}

TEST(SiteController, DetachedWorkload) {
  Sc w;
  EXPECT_EQ(cf_sc_workload_is_detached(w.c, w.s, nullptr), 0);
  cf_p_node* pn = reinterpret_cast<cf_p_node*>(w.w2->nodes.first);
  pn->flags |= CF_PACKAGE_NODE_DETACHED;
  w.w1->flags |= CF_PACKAGE_DETACHED;
  w.log.clear();
  EXPECT_EQ(cf_sc_workload_is_detached(w.c, w.s, nullptr), 1);
  for (const char* n : {"w1", "w2"})
    EXPECT_EQ(w.log.count(std::string("Can not halt the Site Controller Package as workload package ") + n +
                          " is in detached state. To halt the Site Controller Package re-attach package " + n + ".\n"),
              1);
}

// MS SQL roles: server S (id 1), availability instances I1, I2 (ids 2, 3).
struct Sql : World {
  pkg* server;
  pkg* i1;
  pkg* i2;
  pkg* p;
  Sql() {
    server = add(1, "S", BCONFIG_PKG_MULTI_NODE);
    i1 = add(2, "I1");
    i2 = add(3, "I2");
    p = add(4, "P");
    attrs(server, "module_name:\n  - module_name: pellit/mssqlserver\n");
    attrs(i1, "module_name:\n  - module_name: pellit/mssqlaoai\n");
    attrs(i2, "module_name:\n  - module_name: pellit/mssqlaoai\n");
    attrs(p, "module_name:\n  - module_name: pellit/mssqlwriteintent\n");
  }
  cf_p_dep* on(pkg* from, pkg* to, const char* condition) {
    cf_p_dep* d = dep(from, to->pkg.pkg_name, ntohl(to->pkg.pkg_id), BCONFIG_DEP_SAME_NODE);
    d->condition = hm_strdup(condition);
    return d;
  }
};

TEST(MsSql, WriteIntentAndAvailabilityInstanceDependencies) {
  {
    Sql w;
    w.on(w.p, w.i1, "i1 = up");
    EXPECT_EQ(cf_validate_write_intent_dependency_parameters(w.c, w.p, nullptr), 0) << "case aside";
    w.on(w.p, w.i2, "I2 = UP");
    w.log.clear();
    EXPECT_EQ(cf_validate_write_intent_dependency_parameters(w.c, w.p, nullptr), 1);
    EXPECT_EQ(w.log.count("ERROR: This package is dependent on more than one Microsoft SQL Availability instance "
                          "package.\n"),
              1);
  }
  {
    Sql w;
    w.on(w.p, w.server, "S = UP");  // not an availability instance
    w.on(w.p, w.i1, "I1 = DOWN");
    zoption = 1;
    EXPECT_EQ(cf_validate_write_intent_dependency_parameters(w.c, w.p, nullptr), 1);
    zoption = 0;
    EXPECT_EQ(w.log.count("ERROR: Invalid dependency condition I1 defined on Microsoft SQL Availability instance "
                          "package. The condition should be I1 = up \n"),
              1);
    ASSERT_NE(w.p->lists[CF_PKG_ERRORS].first, nullptr);
    auto* e = reinterpret_cast<err_warn_entry*>(w.p->lists[CF_PKG_ERRORS].first);
    EXPECT_EQ(e->type, 3);
    EXPECT_EQ(e->subtype, 25);
  }
  {
    Sql w;
    EXPECT_EQ(cf_validate_write_intent_dependency_parameters(w.c, w.p, nullptr), 1);
    EXPECT_EQ(w.log.count("ERROR: The package P is not dependent on Microsoft SQL Availability instance package.\n"),
              1);
    EXPECT_EQ(cf_validate_aoai_dependency_parameters(w.c, w.i1, nullptr), 1);
    EXPECT_EQ(w.log.count("ERROR: The package I1 is not dependent on Microsoft SQL Server Multi Node package.\n"), 1);
    w.on(w.i1, w.server, "S = DOWN");
    w.log.clear();
    EXPECT_EQ(cf_validate_aoai_dependency_parameters(w.c, w.i1, nullptr), 1);
    EXPECT_EQ(w.log.count("ERROR: Invalid dependency condition S defined on Microsoft SQL Server Multi Node package. "
                          "The condition should be S = up \n"),
              1);
    // Only the first dependency on the server counts.
    Sql v;
    v.on(v.i1, v.server, "S = UP");
    v.on(v.i1, v.server, "S = DOWN");
    EXPECT_EQ(cf_validate_aoai_dependency_parameters(v.c, v.i1, nullptr), 0);
  }
}

TEST(MsSql, ReplicaMonitorResource) {
  struct Row {
    const char* cmd;
    int rc;
  } rows[] = {
      {"$HMCONF/hxreplicawatch.sh replica_monitor gr_1", 0},
      {"\"$HMCONF/hxreplicawatch.sh replica_monitor gr_1\" --more", 0},
      {"$HMCONF/hxreplicawatch.sh replica_monitor \"gr_1\"", 1},  // cut at the quote: no third word
      {"$HMCONF/hxreplicawatch.sh replica_monitor", 1},
      {"$HMCONF/hxreplicawatch.sh monitor gr_1", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cmd);
    Sql w;
    w.attrs(w.i1, std::string("module_name:\n  - module_name: pellit/mssqlaoai\nservice_name:\n  - service_name: "
                              "rm\n    service_cmd: ") +
                      quoted(r.cmd) + "\n");
    EXPECT_EQ(cf_validate_aoai_rolemon_generic_resource(w.c, w.i1, nullptr), r.rc);
    EXPECT_EQ(w.log.count("ERROR: This package I1 does not have Replica Monitor Service or the Generic Resource "
                          "parameter is not specified in the Service command of Replica Monitor Service.\n"),
              r.rc);
  }
  // Two availability instances naming the same resource: each reports the
  // other.
  Sql w;
  const std::string svc = "service_name:\n  - service_name: rm\n    service_cmd: \"hxreplicawatch.sh replica_monitor gr_1\"\n";
  w.attrs(w.i1, "module_name:\n  - module_name: pellit/mssqlaoai\n" + svc);
  w.attrs(w.i2, "module_name:\n  - module_name: pellit/mssqlaoai\n" + svc);
  w.c->genres = yo_list_create();
  yo* resource = yo_map_create();
  yo_set_string(resource, "genres_name", "gr_1");
  yo* users = yo_map_set(resource, "pkgs", yo_list_create());
  for (const char* n : {"I1", "S", "I2"}) {
    yo* m = yo_map_create();
    yo_set_string(m, "pkg_name", n);
    yo_list_append(users, m);
  }
  yo_list_append(w.c->genres, resource);
  EXPECT_EQ(cf_validate_aoai_rolemon_generic_resource(w.c, w.i1, nullptr), 1);
  EXPECT_EQ(w.log.count("ERROR: The Generic Resource name gr_1 of package I1 is defined in another Microsoft SQL "
                        "Availability Instance package I2. \nTwo Microsoft SQL Availability Instance packages cannot "
                        "define the same Generic Resource name for Replica Monitoring.\n"),
            1);
  w.log.clear();
  EXPECT_EQ(cf_validate_aoai_rolemon_generic_resource(w.c, w.i2, nullptr), 1);
  EXPECT_EQ(w.log.count("Availability Instance package I1. \n"), 1);
}

}  // namespace
