// Package records: the deep copy and the destructor (see cf_records.h).
// The cluster record copy and destructor go through them for every
// package; the status refresh is cmdutils/cf_pkg_status.cpp.
//
// The copy carries the stored value, the status and colour words, the
// owner and the online-change mark, the environment, the attribute and
// prefix maps, the script log path and every part list in order; the
// second status word and the run-time words are the status readers'
// (cf_copy_cluster_state carries them between records of one cluster).
#include <cerrno>
#include <cstring>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_record_parts.h"
#include "config/model/cf_records.h"
#include "config/model/cf_trans_lock.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

char* dup_text(const char* s) { return s != nullptr ? hm_strdup(s) : nullptr; }

bool copy_parts(pkg* d, const pkg* s, cl_clogh* log) {
  for (cf_p_node* e : cf_each<cf_p_node>(s->nodes)) {
    auto* n = cf_append<cf_p_node>(d->nodes);
    n->node = e->node;
    n->flags = e->flags;
    n->last_run = e->last_run;
    n->last_halt = e->last_halt;
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate package node object.\n", log)) return false;
  }
  for (cf_p_subnet* e : cf_each<cf_p_subnet>(s->subnets)) {
    auto* n = cf_append<cf_p_subnet>(d->subnets);
    n->subnet = e->subnet;
    n->netmask = e->netmask;
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate package subnet object.\n", log)) return false;
  }
  for (cf_p_subnet6* e : cf_each<cf_p_subnet6>(s->subnet6s)) {
    auto* n = cf_append<cf_p_subnet6>(d->subnet6s);
    memcpy(n->subnet, e->subnet, sizeof n->subnet);
    n->spare_16 = e->spare_16;
    n->access = e->access;
    n->cluster_interconnect = e->cluster_interconnect;
    memcpy(n->prefix_mask, e->prefix_mask, sizeof n->prefix_mask);
    cf_copy_netds(n->spare_list, e->spare_list);
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate package subnet6 object.\n", log)) return false;
  }
  for (cf_p_ip_addr* e : cf_each<cf_p_ip_addr>(s->ip_addrs)) {
    auto* n = cf_append<cf_p_ip_addr>(d->ip_addrs);
    n->addr = e->addr;
    n->subnet = e->subnet;
    n->status = e->status;
  }
  for (cf_p_ip6_addr* e : cf_each<cf_p_ip6_addr>(s->ip6_addrs)) {
    auto* n = cf_append<cf_p_ip6_addr>(d->ip6_addrs);
    memcpy(n->addr, e->addr, sizeof n->addr);
    memcpy(n->subnet, e->subnet, sizeof n->subnet);
    n->status = e->status;
  }
  for (cf_p_service* e : cf_each<cf_p_service>(s->services)) {
    auto* n = cf_append<cf_p_service>(d->services);
    n->service = e->service;
    cf_copy_nodeds(n->nodeds, e->nodeds);
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate package service object.\n", log)) return false;
  }
  if (!cf_copy_weights(d->weights, s->weights, "Failed to duplicate package weight object.\n", log)) return false;
  for (cf_p_resource* e : cf_each<cf_p_resource>(s->resources)) {
    auto* n = cf_append<cf_p_resource>(d->resources);
    n->res = e->res;
    n->name = dup_text(e->name);
    cf_copy_nodeds(n->nodeds, e->nodeds);
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate package resource object.\n", log)) return false;
    for (cf_res_crit* rc : cf_each<cf_res_crit>(e->crits)) {
      auto* c = cf_append<cf_res_crit>(n->crits);
      c->crit = rc->crit;
      cf_copy_nodeds(c->nodeds, rc->nodeds);
      if (!cf_copy_obj(&c->object, rc->object, "Failed to duplicate resource criterion object.\n", log)) return false;
    }
  }
  for (cf_p_stg_grp* e : cf_each<cf_p_stg_grp>(s->stg_grps)) {
    auto* n = cf_append<cf_p_stg_grp>(d->stg_grps);
    n->grp = e->grp;
    for (cf_p_lv* lv : cf_each<cf_p_lv>(e->lvs)) memcpy(cf_append<cf_p_lv>(n->lvs)->name, lv->name, sizeof lv->name);
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate storage group object.\n", log)) return false;
  }
  for (cf_p_dep* e : cf_each<cf_p_dep>(s->deps)) {
    auto* n = cf_append<cf_p_dep>(d->deps);
    n->dep = e->dep;
    n->name = dup_text(e->name);
    n->text = dup_text(e->text);
    n->condition = dup_text(e->condition);
    cf_copy_nodeds(n->nodeds, e->nodeds);
    if (!cf_copy_obj(&n->object, e->object, "Failed to duplicate dependency object.\n", log)) return false;
  }
  for (cf_acp* a : cf_each<cf_acp>(s->acps)) {
    cf_acp* copy = nullptr;
    if (cf_duplicate_pkg_acp(d, a, &copy) != 0) return false;
    cl_list_enqueue(&d->acps, copy);
  }
  cf_copy_err_list(d->lists[CF_PKG_ERRORS], s->lists[CF_PKG_ERRORS]);
  cf_copy_err_list(d->lists[CF_PKG_WARNINGS], s->lists[CF_PKG_WARNINGS]);
  return true;
}

}  // namespace

int cf_duplicate_package(cl* dst, pkg* src, pkg** out) {
  // Built on dst's list so that a failed copy goes the way every package
  // goes (cf_destroy_package takes it off again).
  pkg* d = cf_append<pkg>(dst->pkgs);
  d->pkg = src->pkg;
  d->flags = src->flags;
  d->spare_word = src->spare_word;
  d->current_owner = src->current_owner;
  d->online_reconfig_failed = src->online_reconfig_failed;
  bool ok = true;
  if (const char* env = cl_get_var_buf_str(&src->env); env != nullptr && cl_init_var_buf(&d->env, env) != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to set up the environment of package %s.\n",
            src->pkg.pkg_name);
    ok = false;
  }
  if (ok) {
    if (src->attributes != nullptr) d->attributes = yo_duplicate(src->attributes);
    if (src->prefixes != nullptr) d->prefixes = yo_duplicate(src->prefixes);
    d->script_log_file = dup_text(src->script_log_file);
    ok = cf_copy_obj(&d->pkg_object, src->pkg_object, "Failed to duplicate package object.\n", nullptr) &&
         copy_parts(d, src, nullptr);
  }
  if (!ok) {
    int saved = errno;
    cf_destroy_package(dst, &d);
    errno = saved;
    return -1;
  }
  cl_list_remove(&dst->pkgs, d);
  *out = d;
  return 0;
}

int cf_destroy_package(cl* c, pkg** pp) {
  if (pp == nullptr || *pp == nullptr) return 0;
  pkg* p = *pp;
  cl_free_var_buf(&p->env);
  if (p->attributes != nullptr) yo_delete(&p->attributes);
  if (p->prefixes != nullptr) yo_delete(&p->prefixes);
  hm_free(p->script_log_file);
  p->script_log_file = nullptr;
  cf_free_object_space_in_pkg(p, nullptr);
  while (p->nodes.first != nullptr)
    if (cf_destroy_p_node(p, reinterpret_cast<cf_p_node*>(p->nodes.first)) != 0) return -1;
  while (p->subnets.first != nullptr)
    if (cf_destroy_p_subnet(p, reinterpret_cast<cf_p_subnet*>(p->subnets.first)) != 0) return -1;
  while (p->subnet6s.first != nullptr)
    if (cf_destroy_p_subnet6(p, reinterpret_cast<cf_p_subnet6*>(p->subnet6s.first)) != 0) return -1;
  cl_list_delete_deep(&p->ip_addrs);
  cl_list_delete_deep(&p->ip6_addrs);
  while (p->services.first != nullptr)
    if (cf_destroy_p_service(p, reinterpret_cast<cf_p_service*>(p->services.first)) != 0) return -1;
  while (p->weights.first != nullptr)
    if (cf_destroy_p_weight(p, reinterpret_cast<cf_p_weight*>(p->weights.first)) != 0) return -1;
  while (p->resources.first != nullptr)
    if (cf_destroy_p_resource(p, reinterpret_cast<cf_p_resource*>(p->resources.first)) != 0) return -1;
  while (p->stg_grps.first != nullptr)
    if (cf_destroy_p_stg_grp(p, reinterpret_cast<cf_p_stg_grp*>(p->stg_grps.first)) != 0) return -1;
  while (p->deps.first != nullptr)
    if (cf_destroy_p_dep(p, reinterpret_cast<cf_p_dep*>(p->deps.first)) != 0) return -1;
  while (p->acps.first != nullptr) {
    auto* a = reinterpret_cast<cf_acp*>(p->acps.first);
    if (cf_destroy_pkg_acp(p, &a) != 0) return -1;
  }
  while (p->lists[CF_PKG_ERRORS].first != nullptr) {
    auto* e = reinterpret_cast<err_warn_entry*>(p->lists[CF_PKG_ERRORS].first);
    if (cf_destroy_pkg_error(p, &e) != 0) return -1;
  }
  while (p->lists[CF_PKG_WARNINGS].first != nullptr) {
    auto* e = reinterpret_cast<err_warn_entry*>(p->lists[CF_PKG_WARNINGS].first);
    if (cf_destroy_pkg_warning(p, &e) != 0) return -1;
  }
  cl_list_delete_deep(&p->spare_list);
  if (c != nullptr && cf_find<pkg>(c->pkgs, [&](pkg* e) { return e == p; }) != nullptr) cl_list_remove(&c->pkgs, p);
  hm_free(p);
  *pp = nullptr;
  return 0;
}
