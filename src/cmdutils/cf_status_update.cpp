// Applying one status entry: the dispatch by type, the cluster entries
// (CLUSTER_STATUS_NAME, CM_STATUS_NAME) and the package entries (see
// cf_status.h). The other types are in cf_status_apply.cpp.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "sdbapi/cm_status.h"
#include "cmdutils/cf_status.h"
#include "cmdutils/cf_status_value.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF

namespace {

cf_oldest_release_fn oldest_release_fn = nullptr;

// Node ids are stored in network order.
uint32_t p_node_id(const cf_p_node* e) { return ntohl(e->node.node_id); }

bool is_failover(const pkg* p) {
  return !(ntohl(p->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE));
}

// Names of the membership states of CM_STATUS_NAME (sdbapi/cm_status.h).
const char* const cm_state_names[] = {"CL_CS_INVALID",    "CL_INITIALIZING", "CL_FAILED",    "CL_DISABLED",
                                      "CL_RECONFIGURING", "CL_RUNNING",      "CL_CS_UNKNOWN"};

// Package and package-node flags of each state value (1-13); value 13 of
// the package is halt aborted in the second flags word.
constexpr uint32_t pkg_state_flag[] = {0x1,   0x2,   0x20,  0x4,   0x10,     0x100,  0x40,
                                       0x80,  0x400, 0x200, 0x8,   0x800000, 0x2000, 0};
constexpr uint32_t p_node_state_flag[] = {0x1,   0x2,   0x20,   0x4,    0x10,   0x1,    0x8,
                                          0x400, 0x200, 0x100,  0x2000, 0x4000, 0x20000, 0x40000};

uint32_t state_flag(const uint32_t* table, uint32_t v) { return v >= 1 && v <= 13 ? table[v] : table[0]; }

int cluster_status_name(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  uint32_t incarnation = v.gw(12), coordinator = v.gw(20);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (coordinator == 0) return 0;
  struct item {
    uint32_t version, node, state, initial;
  };
  std::vector<item> items;
  for (uint32_t i = 0; i < v.num_items(); i++) {
    const uint8_t* it = v.item(i);
    item x{v.iw(it, 4), v.iw(it, 16), v.iw(it, 20), 0};
    if (x.version >= 3) x.initial = v.iw(it, 68);
    items.push_back(x);
  }
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (!allow)
    for (const item& x : items)
      if (cf_lookup_node(c, x.node) == nullptr) return 2;
  c->coordinator_id = coordinator;
  c->incarnation = incarnation;
  bool any_up = false;
  for (const item& x : items) {
    cf_node* n = cf_lookup_node(c, x.node);
    if (n == nullptr) continue;
    n->flags &= ~(CF_NODE_FROM_CDB | CF_NODE_DOWN | CF_NODE_UP);
    if (x.state == 1) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "CLUSTER_STATUS_NAME node %s is UP\n ", n->node.node_name);
      n->flags |= CF_NODE_UP;
      any_up = true;
    } else {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "CLUSTER_STATUS_NAME node %s is DOWN\n ", n->node.node_name);
      n->flags |= CF_NODE_DOWN;
    }
    if (x.version >= 3) n->initial_incarnation = x.initial;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "CLUSTER_STATUS_NAME node %s is 0x%x, initial_incarnation=%d\n",
            n->node.node_name, n->flags, int(n->initial_incarnation));
  }
  c->flags &= ~(CF_CL_FROM_CDB | CF_CL_DOWN | CF_CL_UP);
  c->flags |= any_up ? CF_CL_UP : CF_CL_DOWN;
  c->spare_word = e->change_time;
  c->formation_time = e->change_time;
  cf_status_cleanup_down_nodes(c, log);
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "CLUSTER_STATUS_NAME cluster is 0x%x\n", c->flags);
  return 0;
}

int cm_status_name(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  std::vector<std::pair<uint32_t, uint32_t>> items;  // node, state
  if (v.valid())
    for (uint32_t i = 0; i < v.num_items(); i++) {
      const uint8_t* it = v.item(i);
      items.emplace_back(v.iw(it, 16), v.iw(it, 20));
    }
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (!allow)
    for (auto& x : items)
      if (cf_lookup_node(c, x.first) == nullptr) return 2;
  int active = 0, initializing = 0, reconfiguring = 0;
  for (auto& [id, state] : items) {
    cf_node* n = cf_lookup_node(c, id);
    if (n == nullptr) continue;
    n->flags &= ~(CF_NODE_STARTING | CF_NODE_REFORMING | CF_NODE_FAILED | CF_NODE_HALTED);
    switch (state) {
      case CL_INITIALIZING:
        n->flags |= CF_NODE_STARTING;
        active++;
        initializing++;
        break;
      case CL_FAILED:
        n->flags |= CF_NODE_FAILED;
        break;
      case CL_DISABLED:
        n->flags |= CF_NODE_HALTED;
        break;
      case CL_RECONFIGURING:
        n->flags |= CF_NODE_REFORMING;
        active++;
        reconfiguring++;
        break;
      case CL_RUNNING:
        active++;
        break;
      default:
        break;
    }
    if (state <= CL_CS_UNKNOWN)
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "CM_STATUS_NAME node %s is %s\n", n->node.node_name, cm_state_names[state]);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "CM_STATUS_NAME node %s is 0x%x\n", n->node.node_name, n->flags);
  }
  c->flags &= ~(CF_CL_STARTING | CF_CL_REFORMING);
  if (initializing > 0 && initializing == active)
    c->flags |= CF_CL_STARTING;
  else if (reconfiguring > 0)
    c->flags |= CF_CL_REFORMING;
  c->spare_word = e->change_time;
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "CM_STATUS_NAME cluster is 0x%x\n", c->flags);
  return 0;
}

// The oldest release of the local cluster, or null.
const char* oldest_release(cl_clogh* log, std::string& keep) {
  if (oldest_release_fn != nullptr) return oldest_release_fn(log);
  cl_com_handle* h = cl_com_open_cluster(nullptr, nullptr, log);
  if (h == nullptr) return nullptr;
  const char* v = cl_com_see_oldest_hm_version(h);
  const char* out = nullptr;
  if (v != nullptr && v[0] != '\0') {
    keep = v;
    out = keep.c_str();
  }
  cl_com_close_cluster(h);
  return out;
}

}  // namespace

void cf_status_set_oldest_release(cf_oldest_release_fn fn) { oldest_release_fn = fn; }

const char* cf_status_oldest_release(cl_clogh* log, std::string& keep) { return oldest_release(log, keep); }

int update_cluster_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  if (e->name != nullptr && strcmp(e->name, CLUSTER_STATUS_NAME) == 0) return cluster_status_name(c, e, allow, log);
  if (e->name != nullptr && strcmp(e->name, CM_STATUS_NAME) == 0) return cm_status_name(c, e, allow, log);
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected cluster status event for %s\n", e->name != nullptr ? e->name : "");
  return allow ? 0 : 22;
}

int update_package_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  uint32_t version = v.gw(4), min_version = v.gw(8);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (min_version >= 6) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unusable package status event version (%d) for %s\n", int(min_version),
            e->name);
    return 0;
  }
  pkg* p = e->name != nullptr ? cf_lookup_package_by_name(c, e->name) : nullptr;
  if (p == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected package status event for %s\n", e->name != nullptr ? e->name : "");
    return allow ? 0 : 2;
  }
  // Everything is read before anything changes.
  uint32_t owner = v.gw(20), state = v.gw(24), global = v.gw(28);
  uint32_t pflags = version >= 2 ? v.gw(32) : 0;
  uint32_t omf = version >= 4 ? v.gw(40) : 0;
  struct item {
    uint32_t version, min_version, node, local, state, run, halt, omf, module;
  };
  std::vector<item> items;
  for (uint32_t i = 0; i < v.num_items(); i++) {
    const uint8_t* it = v.item(i);
    item x{v.iw(it, 4), v.iw(it, 8), v.iw(it, 16), v.iw(it, 20), v.iw(it, 24), 0, 0, 0, 0};
    if (x.min_version <= 5) {
      if (x.version >= 2) {
        x.run = v.iw(it, 28);
        x.halt = v.iw(it, 32);
      }
      if (x.version >= 4) x.omf = v.iw(it, 40);
      if (x.version >= 5) x.module = v.iw(it, 44);
    }
    items.push_back(x);
  }
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (!allow)
    for (const item& x : items)
      if (cf_lookup_p_node(p, x.node) == nullptr) return 2;

  p->flags &= ~0x0889a7ffu;
  p->flags |= CF_PKG_FROM_SDB;
  p->flags2 &= ~CF_PKG2_HALT_ABORTED;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) pn->flags &= ~(0x7ffffu & ~CF_P_NODE_AVAILABLE);
  if (global & 0x1) p->flags |= CF_PKG_SWITCHING;
  if (global & 0x2) p->flags |= CF_PKG_NODE_FAIL_FAST;
  if (global & 0x4) p->flags |= CF_PKG_LOCAL_LAN_FAILOVER;
  if (state == 13)
    p->flags2 |= CF_PKG2_HALT_ABORTED;
  else
    p->flags |= state_flag(pkg_state_flag, state);
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "package flags are 0x%x for %s global flags=%x\n", p->flags, p->pkg.pkg_name,
          global);
  if (version >= 2 && (pflags & 0x1)) p->flags |= CF_PKG_HALTED;
  if (version >= 4 && omf == 1) p->online_reconfig_failed = 1;

  p->current_owner = owner;
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "package %s current owner %d.\n", p->pkg.pkg_name, int(owner));
  if (is_failover(p) && owner != CF_PKG_NO_OWNER &&
      (owner == 0 || cf_lookup_node(c, owner) == nullptr || cf_lookup_p_node(p, owner) == nullptr)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s is running on node id %d that is not in the configuration\n",
            p->pkg.pkg_name, int(owner));
    p->current_owner = CF_PKG_NO_OWNER;
    p->flags &= ~CF_PKG_STATE_BITS;
    p->flags |= CF_PKG_UNKNOWN;
  }

  for (const item& x : items) {
    cf_p_node* pn = x.min_version <= 5 ? cf_lookup_p_node(p, x.node) : nullptr;
    if (pn == nullptr) continue;
    if (x.local & 0x1) pn->flags |= CF_P_NODE_SWITCHING;
    if (x.local & 0x2) pn->flags |= 0x80;
    if (x.local & 0x8) pn->flags |= 0x800;
    if (x.local & 0x10) pn->flags |= CF_P_NODE_HALT_FAILED;
    if (x.local & 0x20) {
      pn->flags |= 0x10000;
      p->flags |= CF_PKG_MAINTENANCE;
    }
    pn->flags |= state_flag(p_node_state_flag, x.state);
    if (x.version >= 2) {
      pn->last_run = time_t(x.run);
      pn->last_halt = time_t(x.halt);
    }
    if (x.version >= 4 && x.omf == 1) pn->online_mod_failed = 1;
    if (x.version >= 5 && x.module != 0) pn->partial_start_module = x.module;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "package node flags are 0x%x for %s on node id %d\n", pn->flags,
            p->pkg.pkg_name, int(x.node));
  }
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes))
    if (!(pn->flags & CF_P_NODE_STATE_BITS)) pn->flags |= CF_P_NODE_LOADED;
  p->words[0] = e->change_time;

  // Services on nodes where the package is unknown or down are down.
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    if (!(pn->flags & (CF_P_NODE_UNKNOWN | CF_P_NODE_DOWN))) continue;
    for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
      cf_noded* d = cf_lookup_p_service_node(s, p_node_id(pn));
      if (d == nullptr) continue;
      d->status = 1;
      d->word1 = CF_RESTART_UNKNOWN;
      d->word2 = 0;
      d->word3 = 0;
    }
  }

  // Older clusters carry no dependency entries: the dependents' status
  // follows this package. Only asked when some package depends on it.
  uint32_t id = ntohl(p->pkg.pkg_id);
  bool has_dependents = cf_find<pkg>(c->pkgs, [&](pkg* q) {
                          return cf_find<cf_p_dep>(q->deps, [&](cf_p_dep* d) { return ntohl(d->dep.pkg_id) == id; }) != nullptr;
                        }) != nullptr;
  if (!has_dependents) return 0;
  std::string keep;
  const char* oldest = oldest_release(log, keep);
  if (oldest != nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "oldest hm version: %s\n", oldest);
    if (version_compare(oldest, "A.11.18.00") < 0) update_dependent_packages(c, p, log);
  }
  return 0;
}

int cf_update_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "Updating status for %s from node %d\n", e->name != nullptr ? e->name : "",
          int(e->node_id));
  switch (e->type) {
    case ST_INTERFACE:
      return update_network_interface_status(c, e, allow, log);
    case ST_SERVICE:
      return update_service_status(c, e, allow, log);
    case ST_CLUSTER:
      return update_cluster_status(c, e, allow, log);
    case ST_SUBNET:
      return update_subnet_status(c, e, allow, log);
    case ST_PACKAGE:
      return update_package_status(c, e, allow, log);
    case ST_IP_ADDRESS:
      return update_ip_status(c, e, allow, log);
    case ST_RESOURCE:
      return 0;
    case ST_QUORUM_SERVER:
      return update_quorum_server_status(c, e, allow, log);
    case ST_SUBNET6:
      return update_subnet6_status(c, e, allow, log);
    case ST_IP6_ADDRESS:
      return update_ip6_status(c, e, allow, log);
    case ST_LOCK_VOL_15:
    case ST_LOCK_VOL_16:
      return update_primary_lvm_status(c, e, allow, log);
    case ST_LOCK_VOL_2:
      return update_secondary_lvm_status(c, e, allow, log);
    case ST_GENRES:
      return update_generic_resource_status(c, e, allow, log);
    case ST_PKG_DEPENDENCY: {
      std::string keep;
      const char* oldest = oldest_release(log, keep);
      if (oldest == nullptr) return 0;
      cl_clog(log, CL_LOG_ACTION, 5, CNF, "oldest hm version: %s\n", oldest);
      return version_compare(oldest, "A.11.18.00") >= 0 ? update_dependency_status(c, e, allow, log) : 0;
    }
    default:
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unused status event for %s\n", e->name != nullptr ? e->name : "");
      return 0;
  }
}
