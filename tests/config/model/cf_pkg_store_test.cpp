// Storing, linking and deleting packages on a real offline database: the
// object tree of a new package, the release rule for IPv4 subnet values,
// criterion letters, the add/modify wording chosen by the cache, the
// dependencies of the second pass, and deleting a package with the
// resources and generic resources only it used.
//
// The cluster is written by the cluster writer and loaded back, so that
// the record's elements hold their stored objects as the readers give
// them; the package records are then built on that record.  The releases
// of the nodes come from the probed-node table.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_errors.h"
#include "config/verify/cf_verify.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using storefx::put;
using storefx::queued_ops;
using storefx::TransOp;

std::string errors(const hmtest::LogCapture& log) {
  std::string out;
  for (const auto& l : log.lines())
    if (l.category == CL_LOG_INTERNAL_ERROR || l.category == CL_LOG_EXTERNAL_ERROR) out += l.text;
  return out;
}

std::set<std::string> paths_of(const std::vector<TransOp>& ops, uint32_t kind) {
  std::set<std::string> s;
  for (const TransOp& o : ops)
    if (o.kind == kind) s.insert(o.first);
  return s;
}

// (target, source) of every link or unlink queued.
std::set<std::pair<std::string, std::string>> links_of(const std::vector<TransOp>& ops, uint32_t kind) {
  std::set<std::pair<std::string, std::string>> s;
  for (const TransOp& o : ops)
    if (o.kind == kind) s.insert({o.first, o.second});
  return s;
}

const TransOp* find_op(const std::vector<TransOp>& ops, uint32_t kind, const std::string& path) {
  for (const TransOp& o : ops)
    if (o.kind == kind && o.first == path) return &o;
  return nullptr;
}

pkg* add_pkg(cl* c, const std::string& name, uint32_t id) {
  pkg* p = cf_append<pkg>(c->pkgs);
  p->pkg.pkg_id = htonl(id);
  put(p->pkg.pkg_name, name);
  return p;
}

void add_pnode(pkg* p, uint32_t node_id, uint32_t order) {
  auto* n = cf_append<cf_p_node>(p->nodes);
  n->node.node_id = htonl(node_id);
  n->node.order = htonl(order);
}

cf_p_resource* add_pres(pkg* p, uint32_t id, int criteria) {
  auto* r = cf_append<cf_p_resource>(p->resources);
  r->res.resource_id = htonl(id);
  r->res.polling_interval = htonl(60);
  for (int i = 0; i < criteria; i++) {
    auto* rc = cf_append<cf_res_crit>(r->crits);
    put(rc->crit.value1, std::to_string(i));
    rc->crit.op1 = htonl(1);
  }
  return r;
}

cf_p_dep* add_dep(pkg* p, const std::string& name, uint32_t on, uint32_t dep_id, const std::string& cond) {
  auto* d = cf_append<cf_p_dep>(p->deps);
  d->dep.pkg_id = htonl(on);
  d->dep.spare_8 = htonl(dep_id);
  d->dep.flags = htonl(BCONFIG_DEP_SAME_NODE);
  d->name = hm_strdup(name.c_str());
  d->condition = hm_strdup(cond.c_str());
  return d;
}

// The record's nodes as the probed-node table holds them, without a search.
cl_com_handle* table_handle(cl* c, int, cl_clogh* log) {
  cl_com_handle* clh = cl_com_create_temporary_cluster(c->cluster.cluster_name, ntohl(c->cluster.cluster_id), log);
  if (clh == nullptr) return nullptr;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    cl_com_handle* nh = cl_com_add_node(clh, n->node.node_name, log);
    if (nh != nullptr) cl_com_close_node(nh);
  }
  return clh;
}

// Takes e out of the package list m and frees it with its parts, as
// releasing the package would.
template <class T>
void discard(pkg* p, cl_list pkg::*m, T* e) {
  cl_list_remove(&(p->*m), e);
  auto* bin = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  cl_list_enqueue(&(bin->*m), e);
  cf_destroy_package(nullptr, &bin);
}

void discard_crit(cf_p_resource* r, cf_res_crit* rc) {
  cl_list_remove(&r->crits, rc);
  auto* bin = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  cl_list_enqueue(&cf_append<cf_p_resource>(bin->resources)->crits, rc);
  cf_destroy_package(nullptr, &bin);
}

struct PkgStore : hmtest::ComTable {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = nullptr;

  // Two nodes (ids 1, 2) on subnets 10.0.0.0 and 10.1.0.0, resources 3 and
  // 4 stored; resource 5 in the record only.  Committed, loaded back,
  // cached as the running configuration, and a transaction opened.
  void SetUp() override {
    hmtest::ComTable::SetUp();
    cf_pkg_cluster_handle_func = table_handle;
    cl* s = storefx::sample("east", 42, 2, 2);
    auto* s6 = cf_append<cf_sub_net6>(s->sub_net6s);
    inet_pton(AF_INET6, "fd00:1::", s6->subnet);
    memset(s6->prefix_mask, 0xff, 8);
    s6->flags = 1;
    for (uint32_t id : {3u, 4u}) {
      auto* r = cf_append<cf_resource>(s->resources);
      r->resource.resource_id = htonl(id);
      put(r->resource.name, "/res/" + std::to_string(id));
    }
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(cf_add_cl_in_config(s, h, 1, nullptr), 0) << errors(log);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&s);
    reload();
    releases("A.12.20.00", "A.12.20.00");
  }
  void reload() {
    if (c != nullptr) cf_destroy_cluster(&c);
    cf_clear_cache();
    c = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    auto* r = cf_append<cf_resource>(c->resources);
    r->resource.resource_id = htonl(5);
    put(r->resource.name, "/res/5");
    ASSERT_EQ(cf_private_cache_cl(&cdb_cache, c, 1, nullptr), 0);
    if (h == nullptr) {
      ASSERT_EQ(cl_config_connect_local(&h, db.file.c_str(), nullptr), 0);
    }
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    log.clear();
  }
  void commit() {
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    cl_config_disconnect(&h, nullptr);
  }
  void releases(const char* r1, const char* r2) {
    hmtest::com_clear_table();
    cqi a = hmtest::com_self("node1", "east", 42), b = hmtest::com_self("node2", "east", 42);
    snprintf(a.release_version, sizeof a.release_version, "%s", r1);
    snprintf(b.release_version, sizeof b.release_version, "%s", r2);
    hmtest::com_apply({a, b});
  }
  void TearDown() override {
    if (h != nullptr) {
      cl_config_abort_transaction(h, nullptr);
      cl_config_disconnect(&h, nullptr);
    }
    if (c != nullptr) cf_destroy_cluster(&c);
    cf_clear_cache();
    zoption = 0;
    cf_pkg_cluster_handle_func = cf_private_get_reachable_cluster_handle;
    hmtest::ComTable::TearDown();
  }
};

TEST_F(PkgStore, NewPackageWritesItsTreeAndLinks) {
  pkg* p = add_pkg(c, "pkgA", 7);
  p->pkg.flags = htonl(BCONFIG_PKG_MODULAR);
  cl_init_var_buf(&p->env, "A=1");
  p->script_log_file = hm_strdup("/var/log/pkgA.log");
  p->attributes = yo_map_create();
  yo_set_string(p->attributes, "package_name", "pkgA");
  p->prefixes = yo_map_create();
  yo_set_string(p->prefixes, "pfx", "1");
  for (const char* vg : {"/dev/vg01", "vg02"}) put(cf_append<cf_p_stg_grp>(p->stg_grps)->grp.name, vg);
  add_pnode(p, 1, 1);
  add_pnode(p, 2, 2);
  auto* w = cf_append<cf_p_weight>(p->weights);
  w->name = hm_strdup("memory");
  w->value = hm_strdup("5");
  auto* sn = cf_append<cf_p_subnet>(p->subnets);
  sn->subnet.subnet = htonl(0x0A000000);
  sn->subnet.access = htonl(1);
  put(cf_append<cf_p_service>(p->services)->service.service_name, "svc1");
  add_pres(p, 3, 2);

  ASSERT_EQ(cf_store_pkg_in_config(c, nullptr, p, h, 2, nullptr), 0) << errors(log);
  EXPECT_EQ(log.count("Adding a new package pkgA to the cluster.\n"), 1);
  auto ops = queued_ops(h);
  auto created = paths_of(ops, CDB_OP_CREATE);
  for (const char* path : {"/pkgs/pkgA", "/pkgs/pkgA/environment", "/pkgs/pkgA/script_log_file", "/pkgs/pkgA/config",
                           "/pkgs/pkgA/prefixes", "/pkgs/pkgA/storage_groups/vg01", "/pkgs/pkgA/storage_groups/vg02",
                           "/pkgs/pkgA/nodes/node1", "/pkgs/pkgA/nodes/node2", "/pkgs/pkgA/weights/memory",
                           "/pkgs/pkgA/subnets", "/pkgs/pkgA/subnets/10.0.0.0", "/pkgs/pkgA/services/svc1",
                           "/pkgs/pkgA/resources/resource3", "/pkgs/pkgA/resources/resource3/criteria/A",
                           "/pkgs/pkgA/resources/resource3/criteria/B"})
    EXPECT_EQ(created.count(path), 1u) << path;
  EXPECT_EQ(created.count("/pkgs/pkgA/subnet6s"), 0u);
  EXPECT_EQ(created.count("/resources/resource3"), 0u);  // stored already
  auto links = links_of(ops, CDB_OP_LINK);
  EXPECT_EQ(links, (std::set<std::pair<std::string, std::string>>{
                       {"/nodes/node1", "/pkgs/pkgA/nodes/node1"},
                       {"/nodes/node2", "/pkgs/pkgA/nodes/node2"},
                       {"/networks/ip/subnets/10.0.0.0", "/pkgs/pkgA/subnets"},
                       {"/resources/resource3", "/pkgs/pkgA/resources/resource3"}}));
  EXPECT_EQ(find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA")->value.size(), sizeof(bconfig_pkg));
  EXPECT_EQ(find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA/subnets/10.0.0.0")->value.size(), 16u);
  const TransOp* env = find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA/environment");
  EXPECT_EQ(std::string(env->value.begin(), env->value.end()), std::string("A=1", 4));
  EXPECT_EQ(find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA/resources/resource3/criteria/B")->value.at(0), 'B');
  EXPECT_EQ(p->pkg_object != nullptr && reinterpret_cast<cf_p_node*>(p->nodes.first)->object != nullptr, true);
  commit();
}

// Texts and containers that depend on the package: empty environment,
// legacy package with an attribute map, no subnets.
TEST_F(PkgStore, OptionalObjectsFollowThePackage) {
  pkg* p = add_pkg(c, "legacy", 8);
  cl_init_var_buf(&p->env, "");
  p->attributes = yo_map_create();
  yo_set_string(p->attributes, "x", "1");
  add_pnode(p, 1, 1);
  ASSERT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), 0) << errors(log);
  auto created = paths_of(queued_ops(h), CDB_OP_CREATE);
  EXPECT_EQ(created, (std::set<std::string>{"/pkgs/legacy", "/pkgs/legacy/nodes/node1"}));
}

TEST_F(PkgStore, OlderNodeGivesFourByteSubnetValues) {
  struct Row {
    const char *r1, *r2;
    size_t size;
  } rows[] = {{"A.11.17.00", "A.12.20.00", 4}, {"A.11.18.00", "A.11.18.00", 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.r1);
    releases(row.r1, row.r2);
    pkg* p = add_pkg(c, std::string("net") + row.r1, 9);
    cf_append<cf_p_subnet>(p->subnets)->subnet.subnet = htonl(0x0A010000);
    ASSERT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), 0) << errors(log);
    auto ops = queued_ops(h);
    const TransOp* o = find_op(ops, CDB_OP_CREATE, std::string("/pkgs/net") + row.r1 + "/subnets/10.1.0.0");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->value.size(), row.size);
    EXPECT_EQ(log.count("Some node in the cluster has a version prior to given release\n Node version A.11.17.00 given "
                        "version A.11.18.00\n"),
              row.size == 4 ? 1 : 0);
    log.clear();
  }
}

TEST_F(PkgStore, FiftyTwoCriteriaTakeEveryLetterAndOneMoreFails) {
  pkg* p = add_pkg(c, "crit", 10);
  add_pres(p, 3, 52);
  ASSERT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), 0) << errors(log);
  std::string letters;
  for (const std::string& s : paths_of(queued_ops(h), CDB_OP_CREATE))
    if (s.rfind("/pkgs/crit/resources/resource3/criteria/", 0) == 0) letters += s.back();
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

  zoption = 1;
  pkg* q = add_pkg(c, "crit53", 11);
  add_pres(q, 4, 53);
  EXPECT_EQ(cf_add_pkg_in_config(c, q, h, 2, nullptr), -1);
  EXPECT_EQ(log.count("Failed to add criteria ? to package resource /pkgs/crit53/resources/resource4\n"), 1);
  EXPECT_EQ(log.count("Failed to add package resources to configuration\n"), 1);
  ASSERT_NE(q->lists[CF_PKG_ERRORS].first, nullptr);
  auto* rec = reinterpret_cast<err_warn_entry*>(q->lists[CF_PKG_ERRORS].first);
  EXPECT_EQ(rec->type, 2);
  EXPECT_EQ(rec->subtype, 12);
  for (const std::string& s : paths_of(queued_ops(h), CDB_OP_CREATE)) EXPECT_NE(s, "/pkgs/crit53/resources/resource4/criteria/");
}

TEST_F(PkgStore, ResourceWithoutObjectIsStoredBeforeTheLink) {
  pkg* p = add_pkg(c, "res5", 12);
  add_pres(p, 5, 0);
  ASSERT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  size_t made = ops.size(), linked = ops.size();
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i].kind == CDB_OP_CREATE && ops[i].first == "/resources/resource5") made = i;
    if (ops[i].kind == CDB_OP_LINK && ops[i].first == "/resources/resource5") linked = i;
  }
  ASSERT_LT(made, ops.size());
  ASSERT_LT(linked, ops.size());
  EXPECT_LT(made, linked);
  EXPECT_EQ(ops[linked].second, "/pkgs/res5/resources/resource5");
}

TEST_F(PkgStore, UnknownNodeIdFailsBeforeItsObject) {
  pkg* p = add_pkg(c, "bad", 13);
  add_pnode(p, 1, 1);
  add_pnode(p, 77, 2);
  EXPECT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), -1);
  EXPECT_EQ(log.count("Invalid node id 77 in package's node list.\n"), 1);
  EXPECT_EQ(log.count("Failed to add package nodes to configuration database\n"), 1);
  auto created = paths_of(queued_ops(h), CDB_OP_CREATE);
  EXPECT_EQ(created, (std::set<std::string>{"/pkgs/bad", "/pkgs/bad/nodes/node1"}));
}

// The cache decides between the add and the modify wording.
TEST_F(PkgStore, CacheChoosesAddOrModifyLines) {
  // The cached configuration has the package "known".
  pkg* first = add_pkg(c, "known", 14);
  add_pnode(first, 1, 1);
  ASSERT_EQ(cf_add_pkg_in_config(c, first, h, 2, nullptr), 0) << errors(log);
  commit();
  reload();
  pkg* known = cf_lookup_package_by_name(c, "known");
  ASSERT_NE(known, nullptr);
  // A rewrite: the stored packages are gone, the cache still has them.
  ASSERT_EQ(cf_config_delete_all(h, "/pkgs/known", nullptr), 0);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  log.clear();
  known->flags |= CF_PKG_MODIFIED;
  add_pnode(known, 99, 2);
  EXPECT_EQ(cf_add_pkg_in_config(c, known, h, 2, nullptr), -1);
  EXPECT_EQ(log.count("Modifying the package configuration for package known.\n"), 1);
  EXPECT_EQ(log.count("Failed to modify package nodes in configuration database\n"), 1);
  pkg* fresh = add_pkg(c, "fresh", 15);
  add_pnode(fresh, 99, 1);
  EXPECT_EQ(cf_add_pkg_in_config(c, fresh, h, 2, nullptr), -1);
  EXPECT_EQ(log.count("Adding the package configuration for package fresh.\n"), 1);
  EXPECT_EQ(log.count("Failed to add package nodes to configuration database\n"), 1);
}

// ---- changing a stored package

struct PkgMod : PkgStore {
  // pkgA (id 7): nodes 1 and 2 in that order, weight, storage group,
  // subnet 10.0.0.0, service, resource 3 with two criteria.  Stored,
  // committed, and loaded back as the record to change.
  pkg* stored(const char* r1 = "A.12.20.00", bool with_acps = false, bool with_ipv6 = false) {
    releases(r1, "A.12.20.00");
    pkg* p = add_pkg(c, "pkgA", 7);
    add_pnode(p, 1, 1);
    add_pnode(p, 2, 2);
    auto* w = cf_append<cf_p_weight>(p->weights);
    w->name = hm_strdup("memory");
    w->value = hm_strdup("5");
    put(w->weight.value, "5");
    auto* g = cf_append<cf_p_stg_grp>(p->stg_grps);
    put(g->grp.name, "vg01");
    g->grp.kind = htonl(1);
    cf_append<cf_p_subnet>(p->subnets)->subnet.subnet = htonl(0x0A000000);
    auto* sv = cf_append<cf_p_service>(p->services);
    sv->service.service_id = htonl(1);
    put(sv->service.service_name, "svc1");
    add_pres(p, 3, 2);
    if (with_ipv6) {
      auto* s6 = cf_append<cf_p_subnet6>(p->subnet6s);
      inet_pton(AF_INET6, "fd00:1::", s6->subnet);
      s6->access = htonl(1);
    }
    if (with_acps) {
      add_acp(p, "node1", {"alice", "bob"});
      add_acp(p, "node2", {"carol"});
    }
    EXPECT_EQ(cf_store_pkg_in_config(c, nullptr, p, h, 2, nullptr), 0) << errors(log);
    commit();
    reload();
    releases("A.12.20.00", "A.12.20.00");
    pkg* again = cf_lookup_package_by_name(c, "pkgA");
    EXPECT_NE(again, nullptr);
    return again;
  }
  static void add_acp(pkg* p, const char* host, std::vector<const char*> users) {
    auto* a = cf_append<cf_acp>(p->acps);
    put(a->acp.host, host);
    for (const char* u : users) {
      auto* e = cf_append<cf_acp_user>(a->users);
      put(e->user.user_name, u);
      e->user.role = htonl(10);
    }
  }
  template <class T>
  static T* nth(cl_list& l, int i) {
    for (T* e : cf_each<T>(l))
      if (i-- == 0) return e;
    return nullptr;
  }
};

TEST_F(PkgMod, UnchangedPackageQueuesNothing) {
  pkg* p = stored();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(cf_store_pkg_in_config(c, nullptr, p, h, 2, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());
  // A 44-byte storage-group value whose other bytes changed stays.
  nth<cf_p_stg_grp>(p->stg_grps, 0)->grp.kind = htonl(9);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());
}

TEST_F(PkgMod, NodeOrdersRemovedNodesAndIds) {
  pkg* p = stored();
  ASSERT_NE(p, nullptr);
  auto* n1 = nth<cf_p_node>(p->nodes, 0);
  auto* n2 = nth<cf_p_node>(p->nodes, 1);
  ASSERT_NE(n2, nullptr);
  n1->node.order = htonl(2);
  n2->node.order = htonl(1);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  EXPECT_EQ(paths_of(queued_ops(h), CDB_OP_UPDATE), (std::set<std::string>{"/pkgs/pkgA/nodes/node1", "/pkgs/pkgA/nodes/node2"}));
  EXPECT_EQ(log.count("Modifying the node order for node node1 in package pkgA\n"), 1);
  EXPECT_EQ(log.count("Modifying the node order for node node2 in package pkgA\n"), 0);

  // node2 leaves: unlinked, then deleted.
  cl_config_abort_transaction(h, nullptr);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  n1->node.order = htonl(1);
  discard(p, &pkg::nodes, n2);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, static_cast<uint32_t>(CDB_OP_UNLINK));
  EXPECT_EQ(ops[0].first, "/nodes/node2");
  EXPECT_EQ(ops[0].second, "/pkgs/pkgA/nodes/node2");
  EXPECT_EQ(ops[1].kind, static_cast<uint32_t>(CDB_OP_DELETE));
  EXPECT_EQ(ops[1].first, "/pkgs/pkgA/nodes/node2");

  // A package id that differs fails before anything is queued.
  cl_config_abort_transaction(h, nullptr);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  p->pkg.pkg_id = htonl(8);
  EXPECT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), -1);
  EXPECT_EQ(log.count("Mismatch of internal package ids in attempt to modify package pkgA.\n"), 1);
  EXPECT_TRUE(queued_ops(h).empty());
}

TEST_F(PkgMod, LastSubnetTakesItsContainer) {
  pkg* p = stored();
  ASSERT_NE(p, nullptr);
  auto* s = nth<cf_p_subnet>(p->subnets, 0);
  discard(p, &pkg::subnets, s);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(links_of(ops, CDB_OP_UNLINK),
            (std::set<std::pair<std::string, std::string>>{{"/networks/ip/subnets/10.0.0.0", "/pkgs/pkgA/subnets"}}));
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE), (std::set<std::string>{"/pkgs/pkgA/subnets/10.0.0.0"}));
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE_ALL), (std::set<std::string>{"/pkgs/pkgA/subnets"}));
}

TEST_F(PkgMod, FourByteSubnetComparesAsAddressAndZeros) {
  pkg* p = stored("A.11.17.00");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());
  nth<cf_p_subnet>(p->subnets, 0)->subnet.access = htonl(2);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  const TransOp* u = find_op(ops, CDB_OP_UPDATE, "/pkgs/pkgA/subnets/10.0.0.0");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->value.size(), 16u);
}

TEST_F(PkgMod, ResourceOptionsAndCriteriaAreUpdatedInPlace) {
  pkg* p = stored();
  ASSERT_NE(p, nullptr);
  auto* r = nth<cf_p_resource>(p->resources, 0);
  ASSERT_NE(r, nullptr);
  r->res.flags = htonl(2);
  put(nth<cf_res_crit>(r->crits, 1)->crit.value1, "changed");
  auto* extra = cf_append<cf_res_crit>(r->crits);
  put(extra->crit.value1, "third");
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_UPDATE),
            (std::set<std::string>{"/pkgs/pkgA/resources/resource3", "/pkgs/pkgA/resources/resource3/criteria/B"}));
  EXPECT_EQ(paths_of(ops, CDB_OP_CREATE), (std::set<std::string>{"/pkgs/pkgA/resources/resource3/criteria/C"}));
  EXPECT_TRUE(paths_of(ops, CDB_OP_DELETE).empty());
  EXPECT_EQ(log.count("Resource options have been modified for resource: /res/3 in package pkgA.\n"), 1);

  // Back to one criterion: B and C are surplus and deleted, A stays.
  cl_config_abort_transaction(h, nullptr);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  while (r->crits.first != r->crits.last) {
    discard_crit(r, reinterpret_cast<cf_res_crit*>(r->crits.last));
  }
  ASSERT_EQ(cf_mod_pkg_resource_crit(c, p, r, r->object, h, nullptr), 0) << errors(log);
  ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE), (std::set<std::string>{"/pkgs/pkgA/resources/resource3/criteria/B"}));
  EXPECT_TRUE(paths_of(ops, CDB_OP_CREATE).empty());

  // 53 criteria fail.
  for (int i = 0; i < 52; i++) cf_append<cf_res_crit>(r->crits);
  EXPECT_EQ(cf_mod_pkg_resource_crit(c, p, r, r->object, h, nullptr), -1);
}

TEST_F(PkgMod, LastIpv6SubnetKeepsItsContainer) {
  pkg* p = stored("A.12.20.00", false, true);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());
  // A changed access word: the 28-byte value is rewritten.
  nth<cf_p_subnet6>(p->subnet6s, 0)->access = htonl(2);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto changed = queued_ops(h);
  const TransOp* u = find_op(changed, CDB_OP_UPDATE, "/pkgs/pkgA/subnet6s/fd00:1::");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->value.size(), 28u);

  cl_config_abort_transaction(h, nullptr);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  auto* s6 = nth<cf_p_subnet6>(p->subnet6s, 0);
  discard(p, &pkg::subnet6s, s6);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(links_of(ops, CDB_OP_UNLINK),
            (std::set<std::pair<std::string, std::string>>{{"/networks/ip6/subnets/fd00:1::", "/pkgs/pkgA/subnet6s"}}));
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE), (std::set<std::string>{"/pkgs/pkgA/subnet6s/fd00:1::"}));
  EXPECT_TRUE(paths_of(ops, CDB_OP_DELETE_ALL).empty());
}

TEST_F(PkgMod, PolicyHostsAreReconciled) {
  pkg* p = stored("A.12.20.00", true);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());
  // node1 loses bob, node2 goes, node3 comes.
  auto* a1 = nth<cf_acp>(p->acps, 0);
  auto* bob = nth<cf_acp_user>(a1->users, 1);
  cl_config_destroy_object(bob->object);
  cl_list_delete(&a1->users, bob);
  auto* a2 = nth<cf_acp>(p->acps, 1);
  discard(p, &pkg::acps, a2);
  add_acp(p, "node3", {"dave"});
  ASSERT_EQ(cf_mod_pkg_in_config(p, c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  auto deleted = paths_of(ops, CDB_OP_DELETE);
  for (const std::string& d : paths_of(ops, CDB_OP_DELETE_ALL)) deleted.insert(d);
  EXPECT_EQ(deleted.count("/pkgs/pkgA/acps/node1/bob"), 1u);
  EXPECT_EQ(deleted.count("/pkgs/pkgA/acps/node2"), 1u);
  EXPECT_EQ(deleted.count("/pkgs/pkgA/acps/node1/alice"), 0u);
  auto created = paths_of(ops, CDB_OP_CREATE);
  EXPECT_EQ(created.count("/pkgs/pkgA/acps/node3/dave"), 1u);
}

TEST_F(PkgMod, MissingClusterResourceIsRefusedOnBothSides) {
  pkg* p = stored();
  ASSERT_NE(p, nullptr);
  // New side: the entry names resource 9.
  nth<cf_p_resource>(p->resources, 0)->res.resource_id = htonl(9);
  errno = 0;
  EXPECT_EQ(cf_mod_pkg_resources(c, p, h, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(log.count("Invalid resource (ID 9) in package pkgA\n"), 1);
  // Stored side: resource 3 is gone from the cluster record.
  auto* e = nth<cf_p_resource>(p->resources, 0);
  discard(p, &pkg::resources, e);
  cf_resource* r3 = cf_lookup_resource(c, 3);
  cl_config_destroy_object(r3->object);
  cl_list_delete(&c->resources, r3);
  errno = 0;
  EXPECT_EQ(cf_mod_pkg_resources(c, p, h, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(log.count("Invalid resource (ID 3) in package pkgA\n"), 1);
}

// ---- dependencies

struct PkgDeps : PkgStore {
  // pkgA depends on pkgB ("up"); both new, both stored in one apply.
  void store_pair() {
    pkg* a = add_pkg(c, "pkgA", 1);
    pkg* b = add_pkg(c, "pkgB", 2);
    pkg* x = add_pkg(c, "pkgC", 3);
    for (pkg* p : {a, b, x}) add_pnode(p, 1, 1);
    add_dep(a, "dep1", 2, 1, "pkgB = up");
    add_dep(a, "dep2", 3, 2, "pkgC = up");
    for (pkg* p : {a, b, x}) ASSERT_EQ(cf_store_pkg_in_config(c, nullptr, p, h, 2, nullptr), 0) << errors(log);
    for (pkg* p : {a, b, x}) ASSERT_EQ(cf_store_pkg_dependencies_in_config(c, p, h, nullptr), 0) << errors(log);
  }
  // The loaded record of pkgA after a commit, dependencies as stored.
  pkg* stored_a() {
    commit();
    reload();
    pkg* a = cf_lookup_package_by_name(c, "pkgA");
    EXPECT_NE(a, nullptr);
    return a;
  }
};

TEST_F(PkgDeps, NewDependencyLinksToTheOtherNewPackage) {
  store_pair();
  auto ops = queued_ops(h);
  auto links = links_of(ops, CDB_OP_LINK);
  EXPECT_EQ(links.count({"/pkgs/pkgB", "/pkgs/pkgA/dependencies/dep1"}), 1u);
  EXPECT_EQ(links.count({"/pkgs/pkgC", "/pkgs/pkgA/dependencies/dep2"}), 1u);
  const TransOp* cond = find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA/dependencies/dep1/condition");
  ASSERT_NE(cond, nullptr);
  EXPECT_EQ(std::string(cond->value.begin(), cond->value.end()), std::string("pkgB = up", 10));
  EXPECT_EQ(find_op(ops, CDB_OP_CREATE, "/pkgs/pkgA/dependencies/dep1")->value.size(), 16u);
}

TEST_F(PkgDeps, StoredDependenciesAreReconciled) {
  store_pair();
  pkg* a = stored_a();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->deps.first, nullptr);

  // Unchanged: nothing.
  ASSERT_EQ(cf_store_pkg_dependencies_in_config(c, a, h, nullptr), 0) << errors(log);
  EXPECT_TRUE(queued_ops(h).empty());

  // dep1: condition only; dep2: retargeted to pkgB; dep3 new.
  auto* d1 = cf_find<cf_p_dep>(a->deps, [](cf_p_dep* d) { return std::string(d->name) == "dep1"; });
  auto* d2 = cf_find<cf_p_dep>(a->deps, [](cf_p_dep* d) { return std::string(d->name) == "dep2"; });
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  hm_free(d1->condition);
  d1->condition = hm_strdup("pkgB = down");
  d2->dep.pkg_id = htonl(2);
  ASSERT_EQ(cf_store_pkg_dependencies_in_config(c, a, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_UPDATE),
            (std::set<std::string>{"/pkgs/pkgA/dependencies/dep1", "/pkgs/pkgA/dependencies/dep1/condition",
                                   "/pkgs/pkgA/dependencies/dep2",
                                   // a changed value rewrites its condition with it
                                   "/pkgs/pkgA/dependencies/dep2/condition"}));
  const TransOp* u1 = find_op(ops, CDB_OP_UPDATE, "/pkgs/pkgA/dependencies/dep1");
  EXPECT_EQ(u1->value.size(), 16u);
  EXPECT_EQ(links_of(ops, CDB_OP_UNLINK),
            (std::set<std::pair<std::string, std::string>>{{"/pkgs/pkgC", "/pkgs/pkgA/dependencies/dep2"}}));
  EXPECT_EQ(links_of(ops, CDB_OP_LINK),
            (std::set<std::pair<std::string, std::string>>{{"/pkgs/pkgB", "/pkgs/pkgA/dependencies/dep2"}}));
  EXPECT_TRUE(paths_of(ops, CDB_OP_CREATE).empty());
}

TEST_F(PkgDeps, LinkRemovedEarlierIsTolerated) {
  store_pair();
  pkg* a = stored_a();
  ASSERT_NE(a, nullptr);
  auto* d1 = cf_find<cf_p_dep>(a->deps, [](cf_p_dep* d) { return std::string(d->name) == "dep1"; });
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d1->object, nullptr);
  // The package depended on is deleted in the same transaction.
  ASSERT_EQ(cf_config_delete_all(h, "/pkgs/pkgB", nullptr), 0);
  EXPECT_EQ(cf_del_a_pkg_dep_link(d1->object, h, nullptr), 0) << errors(log);
  EXPECT_EQ(log.count("Link between /pkgs/pkgA/dependencies/dep1 and /pkgs/pkgB has been removed earlier.\n"), 1);
}

TEST_F(PkgDeps, DroppedDependencyIsUnlinkedThenDeleted) {
  store_pair();
  pkg* a = stored_a();
  ASSERT_NE(a, nullptr);
  auto* d2 = cf_find<cf_p_dep>(a->deps, [](cf_p_dep* d) { return std::string(d->name) == "dep2"; });
  ASSERT_NE(d2, nullptr);
  discard(a, &pkg::deps, d2);
  ASSERT_EQ(cf_store_pkg_dependencies_in_config(c, a, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, static_cast<uint32_t>(CDB_OP_UNLINK));
  EXPECT_EQ(ops[0].first, "/pkgs/pkgC");
  EXPECT_EQ(ops[1].kind, static_cast<uint32_t>(CDB_OP_DELETE_ALL));
  EXPECT_EQ(ops[1].first, "/pkgs/pkgA/dependencies/dep2");
  EXPECT_EQ(log.count("Deleting package dependency pkgC from package configuration.\n"), 1);
}

TEST_F(PkgDeps, MissingConditionIsCreatedAndUnknownPackageIsRefused) {
  store_pair();
  commit();
  // Remove dep1's condition behind the writer's back.
  ASSERT_EQ(cl_config_connect_local(&h, db.file.c_str(), nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  ASSERT_EQ(cf_config_delete_all(h, "/pkgs/pkgA/dependencies/dep1/condition", nullptr), 0);
  commit();
  reload();
  pkg* a = cf_lookup_package_by_name(c, "pkgA");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(cf_store_pkg_dependencies_in_config(c, a, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_CREATE), (std::set<std::string>{"/pkgs/pkgA/dependencies/dep1/condition"}));

  pkg* n = add_pkg(c, "pkgN", 20);
  add_dep(n, "depX", 555, 1, "x = up");
  cl_config_abort_transaction(h, nullptr);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  ASSERT_EQ(cf_add_pkg_in_config(c, n, h, 2, nullptr), 0);
  EXPECT_EQ(cf_store_pkg_dependencies_in_config(c, n, h, nullptr), -1);
  EXPECT_EQ(log.count("Invalid package id 555 for dependency depX in package pkgN.\n"), 1);
}

// ---- deleting

TEST_F(PkgStore, DeletingAPackageNotStoredQueuesNothing) {
  pkg* p = add_pkg(c, "ghost", 30);
  EXPECT_EQ(cf_delete_package_from_config(c, p, h, nullptr), -1);
  EXPECT_EQ(log.count("Failed to lookup /pkgs/ghost in configuration database.\n"), 1);
  EXPECT_TRUE(queued_ops(h).empty());
}

TEST_F(PkgStore, DeletionRemovesOnlyUnusedResourcesAndGenericResources) {
  // p1 uses 3 and 4, p2 uses 4.
  pkg* p1 = add_pkg(c, "p1", 31);
  pkg* p2 = add_pkg(c, "p2", 32);
  add_pres(p1, 3, 0);
  add_pres(p1, 4, 0);
  add_pres(p2, 4, 0);
  for (pkg* p : {p1, p2}) ASSERT_EQ(cf_add_pkg_in_config(c, p, h, 2, nullptr), 0) << errors(log);
  commit();
  reload();
  p1 = cf_lookup_package_by_name(c, "p1");
  ASSERT_NE(p1, nullptr);
  // Generic resources: g1 used by p1 and p2, g2 only by p1.
  c->genres = yo_list_create();
  for (auto [g, users] : {std::pair<const char*, std::vector<const char*>>{"g1", {"p1", "p2"}}, {"g2", {"p1"}}}) {
    yo* m = storefx::append_map(c->genres);
    yo_set_string(m, "genres_name", g);
    yo* l = storefx::list_of(m, "pkgs");
    for (const char* u : users) yo_set_string(storefx::append_map(l), "pkg_name", u);
  }
  p1->flags |= CF_PKG_DELETED;
  ASSERT_EQ(cf_private_init_cluster_log(c, h, nullptr), 0);
  ASSERT_EQ(cf_delete_package_from_config(c, p1, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE_ALL), (std::set<std::string>{"/pkgs/p1", "/resources/resource3"}));
  // Resource 5 has no object: left alone.
  auto* r5 = cf_lookup_resource(c, 5);
  ASSERT_NE(r5, nullptr);
  EXPECT_EQ(r5->object, nullptr);
  ASSERT_NE(c->genres, nullptr);
  ASSERT_EQ(yo_list_size(c->genres), 1);
  yo* g1 = yo_list_find_by_value(c->genres, "genres_name", "g1");
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(yo_list_size(yo_map_get(g1, "pkgs")), 1);

  // p2 deleted in the same apply: resource 4 goes, the list goes.
  pkg* p2b = cf_lookup_package_by_name(c, "p2");
  p2b->flags |= CF_PKG_DELETED;
  ASSERT_EQ(cf_delete_package_from_config(c, p2b, h, nullptr), 0) << errors(log);
  ops = queued_ops(h);
  EXPECT_EQ(paths_of(ops, CDB_OP_DELETE_ALL),
            (std::set<std::string>{"/pkgs/p1", "/pkgs/p2", "/resources/resource3", "/resources/resource4"}));
  EXPECT_EQ(c->genres, nullptr);
  // Nothing more to remove.
  size_t before = ops.size();
  ASSERT_EQ(cf_check_and_remove_resources(c, h, nullptr), 0);
  EXPECT_EQ(queued_ops(h).size(), before);
}

}  // namespace
