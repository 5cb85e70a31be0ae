// Status texts of the line format: the value tables with their duplicate
// rows and the texts of cluster, node, package and package-node bits.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/yo.h"

namespace {

// A cluster with nodes 1 (up) and 2 (down) and one package on both.
struct Fixture {
  cl* c = cf_append<cl>(cls);
  pkg* p = cf_append<pkg>(c->pkgs);
  cf_node* up = node(1, CF_NODE_UP);
  cf_node* down = node(2, CF_NODE_DOWN);
  cf_p_node* e1 = entry(1);
  cf_p_node* e2 = entry(2);
  ~Fixture() { cf_destroy_cluster(&c); }
  cf_node* node(uint32_t id, uint32_t flags) {
    auto* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(id);
    snprintf(n->node.node_name, sizeof n->node.node_name, "node%u", id);
    n->flags = flags;
    return n;
  }
  cf_p_node* entry(uint32_t id) {
    auto* e = cf_append<cf_p_node>(p->nodes);
    e->node.node_id = htonl(id);
    return e;
  }
  void kind(uint32_t config) { p->pkg.flags = htonl(config); }
  cf_pkg_texts texts() {
    cf_pkg_texts t{};
    cf_pkg_flags_to_strings(c, p, &t);
    return t;
  }
};

TEST(LineStatus, TablesByValueAndByText) {
  struct {
    const cf_value_text* table;
    int value;
    const char* text;
  } rows[] = {
      {generic_status_map, 3, "?"},  // no row: not "unknown"
      {generic_status_map, 0, "unknown"},
      {generic_status_map, 5, "detached"},
      {pkg_status_map, 0x4, "up"},  // first of the two rows with 0x4
      {pkg_node_mnp_state_map, 0x802, "failed"},
      {qs_state_map, 0, "unknown"},
      {qs_state_map, 4, "error"},
      {dep_satisfied_map, 2, "yes"},
      {node_summary_map, 0x200000, "degraded"},
      {cluster_summary_map, 0x200000, "critical"},
      {acp_role_map, 20, "package_admin"},
  };
  for (const auto& r : rows) EXPECT_STREQ(get_string_for_value(r.table, r.value), r.text) << r.value;
  int v = -1;
  ASSERT_EQ(get_value_for_string(qs_state_map, "ERROR", &v), 0);
  EXPECT_EQ(v, 10);  // the first row with the text
  ASSERT_EQ(get_value_for_string(pkg_status_map, "Abort", &v), 0);
  EXPECT_EQ(v, 0x4);
  ASSERT_EQ(get_value_for_string(qs_state_map, "invalid", &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(get_value_for_string(lock_status_map, "sideways", &v), -1);
}

TEST(LineStatus, ClusterAndNode) {
  Fixture f;
  struct {
    uint32_t word;
    const char *status, *state, *summary;
  } cl_rows[] = {
      {0x4 | 0x20, "up", "reforming", "unknown"},
      {0x10, "starting", "reforming", "unknown"},
      {0x2 | 0x400000 | 0x100000, "down", "stable", "degraded"},
      {0x1 | 0x200000, "unknown", "stable", "critical"},
      {0, "?", "stable", "unknown"},
  };
  for (const auto& r : cl_rows) {
    f.c->flags = r.word;
    cf_cl_texts t{};
    cf_cl_flags_to_strings(f.c, &t);
    EXPECT_STREQ(t.status, r.status) << r.word;
    EXPECT_STREQ(t.state, r.state) << r.word;
    EXPECT_STREQ(t.summary, r.summary) << r.word;
  }
  f.c->cluster.flags = htonl(BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT | BCONFIG_CL_FAILOVER_2NODE);
  cf_cl_texts t{};
  cf_cl_flags_to_strings(f.c, &t);
  EXPECT_STREQ(t.network_failure_detection, "inonly_or_inout");
  EXPECT_STREQ(t.network_auto_failback, "yes");
  EXPECT_STREQ(t.failover_optimization, "2node");

  struct {
    uint32_t word;
    const char *os, *status, *state, *summary;
  } node_rows[] = {
      {0x40 | 0x200, "up", "up", "reforming", "unknown"},
      {0x20 | 0x400 | 0x1, "unknown", "down", "failed", "unknown"},
      {0x20 | 0x800, "up", "down", "halted", "unknown"},
      {0x20, "up", "down", "unknown", "unknown"},
      {0x100 | 0x200000, "up", "starting", "reforming", "degraded"},  // degraded, not critical
      {0x400000, "up", "unknown", "unknown", "critical"},
  };
  for (const auto& r : node_rows) {
    f.up->flags = r.word;
    cf_node_texts n{};
    cf_node_flags_to_strings(f.c, f.up, &n);
    EXPECT_STREQ(n.os_status, r.os) << r.word;
    EXPECT_STREQ(n.status, r.status) << r.word;
    EXPECT_STREQ(n.state, r.state) << r.word;
    EXPECT_STREQ(n.summary, r.summary) << r.word;
  }
}

TEST(LineStatus, PackageStatusAndState) {
  struct {
    const char* what;
    uint32_t config;  // multi-node kind
    uint32_t cluster;
    uint32_t word;
    uint32_t entry;  // of the first node entry
    const char *status, *state;
  } rows[] = {
      {"up multi-node, an entry halting", BCONFIG_PKG_MULTI_NODE, CF_CL_UP, 0x4, 0x10, "up", "changing"},
      {"up failover, an entry halting", 0, CF_CL_UP, 0x4, 0x10, "up", "running"},
      {"starting system multi-node, an entry halting", BCONFIG_PKG_SYSTEM_MULTI_NODE, CF_CL_UP, 0x20, 0x10, "changing",
       "changing"},
      {"starting multi-node, an entry halting", BCONFIG_PKG_MULTI_NODE, CF_CL_UP, 0x20, 0x10, "starting", "changing"},
      {"starting multi-node, the entry starting", BCONFIG_PKG_MULTI_NODE, CF_CL_UP, 0x20, 0x20, "starting", "starting"},
      {"down, cluster status unknown", 0, 0x1, 0x2, 0, "unknown", "unknown"},
      {"down and failed", 0, CF_CL_UP, 0x2, 0, "down", "failed"},
      {"down and halted", 0, CF_CL_UP, 0x2 | 0x1000, 0, "down", "halted"},
      {"maintenance over running", 0, CF_CL_UP, 0x4 | 0x80000, 0, "up", "maintenance"},
      {"detached before starting", 0, CF_CL_UP, 0x2000 | 0x20, 0, "detached", "detached"},
      {"start_wait", 0, CF_CL_UP, 0x80, 0, "start_wait", "start_wait"},
      {"fail_wait", 0, CF_CL_UP, 0x400, 0, "fail_wait", "fail_wait"},
      {"no status bit", 0, CF_CL_UP, 0, 0, "unknown", "unknown"},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.kind(r.config);
    f.c->flags = r.cluster;
    f.p->flags = r.word;
    f.e1->flags = r.entry;
    cf_pkg_texts t = f.texts();
    EXPECT_STREQ(t.status, r.status) << r.what;
    EXPECT_STREQ(t.state, r.state) << r.what;
  }
}

TEST(LineStatus, PackageConfigurationTexts) {
  Fixture f;
  f.c->flags = CF_CL_UP;
  f.kind(BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_MODULAR | BCONFIG_PKG_FAILBACK_AUTOMATIC);
  f.p->flags = CF_PKG_UP | CF_PKG_SWITCHING | CF_PKG_HA;
  f.p->current_owner = 2;
  cf_pkg_texts t = f.texts();
  EXPECT_STREQ(t.autorun, "enabled");
  EXPECT_STREQ(t.initial_autorun, "enabled");
  EXPECT_STREQ(t.failfast, "disabled");
  EXPECT_STREQ(t.type, "failover");
  EXPECT_STREQ(t.owner, "node2");
  EXPECT_STREQ(t.failover_policy, "site_preferred");
  EXPECT_STREQ(t.failback_policy, "automatic");
  EXPECT_STREQ(t.highly_available, "yes");
  EXPECT_STREQ(t.style, "modular");
  EXPECT_EQ(t.package_halted, nullptr);  // no sites
  f.p->current_owner = CF_PKG_NO_OWNER;
  EXPECT_STREQ(f.texts().owner, "unowned");
  f.p->current_owner = 9;
  EXPECT_EQ(f.texts().owner, nullptr);
  f.kind(BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_MIN_PACKAGE_NODE);
  t = f.texts();
  EXPECT_STREQ(t.owner, "n/a");
  EXPECT_STREQ(t.type, "multi_node");
  EXPECT_STREQ(t.failover_policy, "min_package_node");
}

TEST(LineStatus, PackageOnOneNode) {
  struct {
    const char* what;
    uint32_t config;
    bool on_up_node;
    uint32_t entry;
    const char *status, *state, *node_status, *switching;
  } rows[] = {
      {"failover down on an up node", 0, true, 0x2 | 0x40, "down", "blocked", "up", "enabled"},
      {"failover down on a down node", 0, false, 0x2, "down", "", "down", ""},
      {"failover detached on a down node", 0, false, 0x20000, "detached", "detached", "down", ""},
      {"multi-node down on a down node", BCONFIG_PKG_MULTI_NODE, false, 0x2, "down", "unknown", "down", ""},
      {"start_wait", 0, true, 0x400, "start_wait", "start_wait", "up", "disabled"},
      {"failover in maintenance", 0, true, 0x4 | 0x10000, "up", "maintenance", "up", "disabled"},
      {"system multi-node: no state", BCONFIG_PKG_SYSTEM_MULTI_NODE, true, 0x4, "up", "", "up", "disabled"},
      {"halt aborted failover", 0, true, 0x40000, "partially_down", "halt_aborted", "up", "disabled"},
      {"failed", 0, true, 0x2 | 0x800, "down", "failed", "up", "disabled"},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.kind(r.config);
    cf_p_node* e = r.on_up_node ? f.e1 : f.e2;
    e->flags = r.entry;
    cf_pkg_node_texts t{};
    cf_pkg_node_flags_to_strings(f.c, f.p, e, &t);
    EXPECT_STREQ(t.status, r.status) << r.what;
    EXPECT_STREQ(t.state, r.state) << r.what;
    EXPECT_STREQ(t.node_status, r.node_status) << r.what;
    EXPECT_STREQ(t.switching, r.switching) << r.what;
    EXPECT_STREQ(t.type, r.on_up_node ? "Primary" : "Alternate") << r.what;
  }
}

TEST(LineStatus, EntriesOfPackages) {
  Fixture f;
  cf_noded entry{};
  entry.node_id = 1;
  entry.status = 2;
  auto* s = cf_append<cf_p_service>(f.p->services);
  s->service.flags = htonl(0x8);
  struct {
    uint32_t limit;
    const char* text;
  } limits[] = {{CF_RESTART_UNLIMITED, "Unlimited"}, {CF_RESTART_UNKNOWN, "unknown"}, {3, "3"}, {0xFFFFFFF0u, ""}};
  for (const auto& l : limits) {
    entry.word1 = l.limit;
    entry.word2 = 7;
    cf_service_texts t{};
    cf_service_flags_to_strings(f.c, f.p, s, &entry, &t);
    EXPECT_STREQ(t.restart_limit, l.text);
    EXPECT_STREQ(t.restart_count, "7");
    EXPECT_STREQ(t.status, "up");
    EXPECT_STREQ(t.failfast, "enabled");
  }
  cf_service_texts none{};
  cf_service_flags_to_strings(f.c, f.p, s, nullptr, &none);
  EXPECT_STREQ(none.restart_limit, "");
  // A detached package-node entry makes the entry detached; a node the
  // package does not have leaves the status as it was.
  f.e1->flags = 0x20000;
  const char* status = "was";
  cf_genres_flags_to_strings(f.c, f.p, &entry, &status);
  EXPECT_STREQ(status, "detached");
  cf_noded elsewhere{};
  elsewhere.node_id = 5;
  status = "was";
  const char* start = nullptr;
  auto* r = cf_append<cf_p_resource>(f.p->resources);
  r->res.flags = htonl(0x2);
  cf_pkg_resource_flags_to_strings(f.c, f.p, r, &elsewhere, &status, &start);
  EXPECT_STREQ(status, "was");
  EXPECT_STREQ(start, "deferred");
  // Dependencies and locks.
  cf_p_dep d{};
  d.dep.flags = htonl(BCONFIG_DEP_DIFFERENT_NODE | BCONFIG_DEP_DOWN);
  cf_dep_texts dt{};
  cf_pkg_dependency_flags_to_strings(f.c, f.p, &d, nullptr, &dt);
  EXPECT_STREQ(dt.location, "different_node");
  EXPECT_STREQ(dt.condition, "down");
  EXPECT_EQ(dt.satisfied, nullptr);
  entry.status = 1;
  cf_pkg_dependency_flags_to_strings(f.c, f.p, &d, &entry, &dt);
  EXPECT_STREQ(dt.satisfied, "no");
  f.up->first_lock_status = CF_LOCK_STATUS_DOWN;
  const char *first = nullptr, *second = nullptr;
  cf_cluster_lock_status_to_strings(f.c, f.up, &first, &second);
  EXPECT_STREQ(first, "down");
  EXPECT_STREQ(second, "unknown");
}

TEST(LineStatus, PackageHaltedOnlyOnASiteClusterThatIsUp) {
  Fixture f;
  f.c->flags = CF_CL_UP;
  f.p->flags = CF_PKG_DOWN | CF_PKG_HALTED;
  EXPECT_EQ(f.texts().package_halted, nullptr);  // no sites
  yo* site = yo_list_create_map(yo_map_create_list(cf_create_cl_yo_map(f.c), "sites"));
  yo_set_string(site, "name", "s1");
  EXPECT_STREQ(f.texts().package_halted, "yes");
  f.p->flags = CF_PKG_DOWN;
  EXPECT_STREQ(f.texts().package_halted, "no");
  f.e2->flags = 0x20;  // an entry starting it
  EXPECT_EQ(f.texts().package_halted, nullptr);
  f.e2->flags = 0;
  f.c->flags = CF_CL_DOWN;
  EXPECT_EQ(f.texts().package_halted, nullptr);
}

}  // namespace
