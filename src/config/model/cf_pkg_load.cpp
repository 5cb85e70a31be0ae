// Loading /pkgs/<package> and the objects below it into package records
// (see cf_load.h for the conventions).  The package object comes before
// its children in the tree; a child of a package, host entry, dependency
// or resource that was not loaded makes the stored tree corrupt.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

namespace {

// Releases older than this store neither priorities nor successor halt
// time-outs; packages of such clusters load without them.
const char kPriorityRelease[] = "A.11.18.00";

int load_package(cl* c, cl_config_object* o, const char* oldest, cl_clogh* log) {
  pkg* p = cf_append<pkg>(c->pkgs);
  cf_value v = cf_object_value(o);
  decode_bconfig_pkg(&p->pkg, v.bytes, v.size);
  p->pkg_object = o;
  p->flags |= CF_PKG_FROM_CDB;
  uint32_t vf = ntohl(p->pkg.flags);
  if (vf & BCONFIG_PKG_AUTO_RUN) p->flags |= CF_PKG_SWITCHING;
  if (vf & BCONFIG_PKG_NODE_FAIL_FAST) p->flags |= CF_PKG_NODE_FAIL_FAST;
  if (vf & BCONFIG_PKG_LOCAL_LAN_FAILOVER) p->flags |= CF_PKG_LOCAL_LAN_FAILOVER;
  if (oldest != nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "my oldest hm version: %s\n", oldest);
    if (version_compare(oldest, kPriorityRelease) < 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Initializing for package: %s \n", p->pkg.pkg_name);
      p->pkg.priority = htonl(BCONFIG_PKG_NO_PRIORITY);
      p->pkg.successor_halt_timeout = htonl(BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT);
    }
  }
  p->current_owner = CF_PKG_NO_OWNER;
  return 0;
}

// Keeps the node list in ascending order: after the last entry of lower
// order, so a new entry goes before earlier entries of equal order.
void insert_by_order(pkg* p, cf_p_node* pn) {
  uint32_t order = ntohl(pn->node.order);
  cl_list_node* at = p->nodes.last;
  while (at != nullptr && ntohl(reinterpret_cast<cf_p_node*>(at)->node.order) >= order) at = at->prev;
  cl_list_insert(&p->nodes, at, pn);
}

int load_nodes(pkg* p, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 3) return cf_load_skip(o);
  if (count != 4) return cf_load_unknown(o, log);
  cf_value v = cf_object_value(o);
  if (v.size < sizeof(bconfig_p_node)) return cf_load_corrupt(o, "package node value too short", log);
  auto* pn = static_cast<cf_p_node*>(hm_alloc(sizeof(cf_p_node)));
  decode_bconfig_p_node(&pn->node, v.bytes, v.size);
  pn->object = o;
  pn->flags = CF_P_NODE_LOADED;
  insert_by_order(p, pn);
  return 0;
}

int load_subnet6(pkg* p, cl_config_object* o) {
  auto* s = cf_append<cf_p_subnet6>(p->subnet6s);
  bconfig_p_subnet6 v6;
  cf_value v = cf_object_value(o);
  decode_bconfig_p_subnet6(&v6, v.bytes, v.size);
  memcpy(s->subnet, v6.subnet, sizeof s->subnet);
  if (v.size >= sizeof(bconfig_p_subnet6)) {
    s->spare_16 = v6.spare_16;
    s->access = v6.access;
    s->cluster_interconnect = v6.cluster_interconnect;
  }
  s->object = o;
  return 0;
}

int load_acps(pkg* p, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (count == 3) return cf_load_skip(o);
  if (count == 4) {
    auto* a = cf_append<cf_acp>(p->acps);
    decode_bconfig_acp(&a->acp, v.bytes, v.size);
    a->object = o;
    return 0;
  }
  if (count != 5) return cf_load_unknown(o, log);
  cf_acp* a = cf_lookup_pkg_acp_by_name(p, get_cdb_name_element(name, 3));
  if (a == nullptr) return cf_load_corrupt(o, "user of a policy host that was not loaded", log);
  auto* u = cf_append<cf_acp_user>(a->users);
  decode_bconfig_acp_user(&u->user, v.bytes, v.size);
  u->object = o;
  return 0;
}

int load_deps(pkg* p, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 3) return cf_load_skip(o);
  if (count == 4) {
    cf_value v = cf_object_value(o);
    bconfig_p_dep dep;
    if (decode_stored_p_dep(&dep, v.bytes, v.size) == 0)
      return cf_load_corrupt(o, "shorter than its record", log);
    auto* d = cf_append<cf_p_dep>(p->deps);
    d->dep = dep;
    d->name = hm_strdup(get_cdb_name_element(name, 3));
    d->object = o;
    return 0;
  }
  if (count != 5 || strcmp(get_cdb_name_element(name, 4), "condition") != 0)
    return cf_load_unknown(o, log);
  cf_p_dep* d = cf_lookup_p_dep_by_name(p, get_cdb_name_element(name, 3));
  if (d == nullptr) return cf_load_corrupt(o, "condition of a dependency that was not loaded", log);
  hm_free(d->condition);
  d->condition = hm_strdup(cf_object_text(o).c_str());
  return cf_load_skip(o);
}

int load_resources(pkg* p, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  bool criteria = count >= 5 && strcmp(get_cdb_name_element(name, 4), "criteria") == 0;
  if (count == 3 || (count == 5 && criteria)) return cf_load_skip(o);
  if (count == 4) {
    auto* r = cf_append<cf_p_resource>(p->resources);
    decode_bconfig_p_resource(&r->res, v.bytes, v.size);
    r->name = hm_strdup(get_cdb_name_element(name, 3));
    r->object = o;
    return 0;
  }
  if (count != 6 || !criteria) return cf_load_unknown(o, log);
  cf_p_resource* r = cf_lookup_p_resource_by_name(p, get_cdb_name_element(name, 3));
  if (r == nullptr) return cf_load_corrupt(o, "criterion of a resource that was not loaded", log);
  auto* rc = cf_append<cf_res_crit>(r->crits);
  decode_bconfig_res_crit(&rc->crit, v.bytes, v.size);
  rc->object = o;
  return 0;
}

// config and prefixes: yo text; either makes the package modular.
int load_yo(pkg* p, yo*& into, cl_config_object* o, cl_clogh* log) {
  yo* y = cf_object_yo(o);
  if (y == nullptr) return cf_load_corrupt(o, "yo text does not parse", log);
  if (into != nullptr) yo_delete(&into);
  into = y;
  p->pkg.flags = htonl(ntohl(p->pkg.flags) | BCONFIG_PKG_MODULAR);
  return cf_load_skip(o);
}

}  // namespace

int add_pkgs_object(cl* c, const cdb_name* name, cl_config_object* o, const char* oldest,
                    cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count < 2) return cf_load_skip(o);
  if (count == 2) return load_package(c, o, oldest, log);
  pkg* p = cf_lookup_package_by_name(c, get_cdb_name_element(name, 1));
  if (p == nullptr) return cf_load_corrupt(o, "child of a package that was not loaded", log);
  const std::string kind = get_cdb_name_element(name, 2);
  cf_value v = cf_object_value(o);
  if (kind == "nodes") return load_nodes(p, count, o, log);
  if (kind == "services") {
    if (count == 3) return cf_load_skip(o);
    if (count != 4) return cf_load_unknown(o, log);
    auto* s = cf_append<cf_p_service>(p->services);
    decode_bconfig_p_service(&s->service, v.bytes, v.size);
    s->object = o;
    return 0;
  }
  if (kind == "subnets") {
    if (count == 3) return cf_load_skip(o);
    if (count != 4) return cf_load_unknown(o, log);
    decode_bconfig_p_subnet(&cf_append<cf_p_subnet>(p->subnets)->subnet, v.bytes, v.size);
    return cf_load_skip(o);
  }
  if (kind == "subnet6s") {
    if (count == 3) return cf_load_skip(o);
    if (count != 4) return cf_load_unknown(o, log);
    return load_subnet6(p, o);
  }
  if (kind == "acps") return load_acps(p, name, count, o, log);
  if (kind == "storage_groups") {
    if (count != 4) return cf_load_unknown(o, log);
    auto* g = cf_append<cf_p_stg_grp>(p->stg_grps);
    decode_bconfig_p_stg_grp(&g->grp, v.bytes, v.size);
    g->object = o;
    return 0;
  }
  if (kind == "dependencies") return load_deps(p, name, count, o, log);
  if (kind == "weights") {
    if (count == 3) return cf_load_skip(o);
    if (count != 4) return cf_load_unknown(o, log);
    cf_load_weight(p->weights, get_cdb_name_element(name, 3), o);
    return 0;
  }
  if (kind == "resources") return load_resources(p, name, count, o, log);
  if (count == 3 && kind == "environment") {
    cl_free_var_buf(&p->env);
    cl_init_var_buf(&p->env, cf_object_text(o).c_str());
    return cf_load_skip(o);
  }
  if (count == 3 && kind == "script_log_file") {
    hm_free(p->script_log_file);
    p->script_log_file = hm_strdup(cf_object_text(o).c_str());
    return cf_load_skip(o);
  }
  if (count == 3 && kind == "config") return load_yo(p, p->attributes, o, log);
  if (count == 3 && kind == "prefixes") return load_yo(p, p->prefixes, o, log);
  return cf_load_unknown(o, log);
}

int cf_add_pkg_subnet_link(pkg* p, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < offsetof(bconfig_sub_net, flags))
    return cf_load_corrupt(o, "linked subnet value too short", log);
  bconfig_sub_net sn;
  decode_bconfig_sub_net(&sn, v.bytes, v.size);
  auto* s = cf_append<cf_p_subnet>(p->subnets);
  s->subnet.subnet = sn.subnet;
  s->object = o;
  s->netmask = ntohl(sn.netmask);
  return 0;
}

int cf_add_pkg_subnet6_link(pkg* p, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < offsetof(bconfig_sub_net6, flags))
    return cf_load_corrupt(o, "linked IPv6 subnet value too short", log);
  bconfig_sub_net6 sn;
  decode_bconfig_sub_net6(&sn, v.bytes, v.size);
  auto* s = cf_append<cf_p_subnet6>(p->subnet6s);
  memcpy(s->subnet, sn.subnet, sizeof s->subnet);
  memcpy(s->prefix_mask, sn.prefix_mask, sizeof s->prefix_mask);
  s->object = o;
  return 0;
}
