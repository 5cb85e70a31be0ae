// Status texts of the line format: the value tables the line writer and
// reader share, and the texts of the status and configuration bits of
// clusters, nodes, packages and their entries (see cf_clfile.h).
#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/yo.h"

// Duplicate rows are part of the tables: a lookup by value takes the first
// row with it, a lookup by text the first row with that text.
const cf_value_text generic_status_map[] = {{0, "unknown"}, {1, "down"}, {2, "up"}, {5, "detached"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text cluster_status_map[] = {{0x4, "up"}, {0x2, "down"}, {0x10, "starting"}, {0x8, "unknown"}, {0, nullptr}};
const cf_value_text cluster_state_map[] = {{0x200, "reforming"}, {0, "stable"}, {0, nullptr}};
const cf_value_text cluster_summary_map[] = {
    {0x100000, "ok"}, {0x400000, "degraded"}, {0x200000, "critical"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text node_status_map[] = {{0x40, "up"}, {0x20, "down"}, {0x100, "starting"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text node_state_map[] = {
    {0x200, "reforming"}, {0x400, "failed"}, {0x800, "halted"}, {0, "running"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text node_summary_map[] = {
    {0x100000, "ok"}, {0x200000, "degraded"}, {0x400000, "critical"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text pkg_status_map[] = {
    {0x4, "up"},         {0x2, "down"},           {0x20, "starting"},       {0x10, "halting"},
    {0x200, "failing"},  {0x100, "relocate_wait"}, {0x40, "halt_wait"},      {0x400, "fail_wait"},
    {0x80, "start_wait"}, {0x8, "reconfigure_wait"}, {0x800000, "reconfiguring"}, {0x2000, "detached"},
    {0x4, "abort"},      {0, "unknown"},          {0, nullptr}};
const cf_value_text pkg_halted_map[] = {{0x1000, "yes"}, {0, "no"}, {0, nullptr}};
const cf_value_text pkg_ha_map[] = {{0x40000, "yes"}, {0, "no"}, {0, nullptr}};
const cf_value_text pkg_summary_map[] = {
    {0x100000, "ok"}, {0x400000, "degraded"}, {0x200000, "critical"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text pkg_node_status_map[] = {
    {0x82, "down"},     {0x2, "down"},     {0x4, "up"},           {0x20, "starting"},
    {0x10, "halting"},  {0x4000, "reconfiguring"}, {0x2000, "reconfigure_wait"}, {0x1, "down"},
    {0x20000, "detached"}, {0x40000, "abort"}, {0, "unknown"},   {0, nullptr}};
const cf_value_text pkg_node_mnp_state_map[] = {
    {0x2, "blocked"},    {0x82, "halted"},   {0x4, "running"},   {0x20, "starting"},
    {0x400, "start_wait"}, {0x10, "halting"}, {0x8, "halt_wait"}, {0x200, "fail_wait"},
    {0x4000, "reconfiguring"}, {0x20000, "detached"}, {0x2000, "reconfigure_wait"}, {0x1, "unknown"},
    {0, "unknown"},      {0x802, "failed"},  {0, nullptr}};
const cf_value_text pkg_node_switching_map[] = {{0x40, "enabled"}, {0, "disabled"}, {0, nullptr}};
const cf_value_text pkg_node_available_map[] = {{0x1000, "yes"}, {0, "no"}, {0, nullptr}};
const cf_value_text pkg_node_halt_failed_map[] = {{0x8000, "yes"}, {0, "no"}, {0, nullptr}};
const cf_value_text dep_satisfied_map[] = {{1, "no"}, {2, "yes"}, {0, "unknown"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text qs_state_map[] = {
    {2, "down"},     {1, "unknown"},  {5, "unsupported_version"}, {6, "setting_version"}, {7, "access_denied"},
    {8, "setting_id"}, {9, "running"}, {10, "error"},             {4, "error"},           {0, "unknown"},
    {3, "invalid"},  {0, "invalid"},  {0, nullptr}};
const cf_value_text lock_status_map[] = {{1, "up"}, {2, "down"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text acp_role_map[] = {
    {40, "root"}, {30, "full_admin"}, {20, "package_admin"}, {10, "monitor"}, {0, "unknown"}, {0, nullptr}};
const cf_value_text dependency_location_map[] = {
    {1, "same_node"}, {2, "any_node"}, {4, "different_node"}, {8, "all_nodes"}, {0, "unknown"}, {0, nullptr}};

namespace {

constexpr int kRowsMax = 100;

// Package-node bits.
enum : uint32_t {
  PN_UNKNOWN = 0x1,
  PN_DOWN = 0x2,
  PN_UP = 0x4,
  PN_HALT_WAIT = 0x8,
  PN_HALTING = 0x10,
  PN_STARTING = 0x20,
  PN_SWITCHING = 0x40,
  PN_HALTED = 0x80,
  PN_FAILING = 0x100,
  PN_FAIL_WAIT = 0x200,
  PN_START_WAIT = 0x400,
  PN_FAILED = 0x800,
  PN_AVAILABLE = 0x1000,
  PN_RECONFIGURE_WAIT = 0x2000,
  PN_RECONFIGURING = 0x4000,
  PN_HALT_FAILED = 0x8000,
  PN_MAINTENANCE = 0x10000,
  PN_DETACHED = 0x20000,
  PN_HALT_ABORTED = 0x40000,
  PN_TRANSITIONAL = 0x6738,
};

// Package status bits beyond those cf_pkg.h names.
enum : uint32_t {
  PKG_RECONFIGURE_WAIT = 0x8,
  PKG_HALTING = 0x10,
  PKG_STARTING = 0x20,
  PKG_HALT_WAIT = 0x40,
  PKG_START_WAIT = 0x80,
  PKG_RELOCATE_WAIT = 0x100,
  PKG_FAILING = 0x200,
  PKG_FAIL_WAIT = 0x400,
  PKG_RECONFIGURING = 0x800000,
  PKG2_HALT_ABORTED = 0x4,
};

uint32_t config_word(const pkg* p) { return ntohl(p->pkg.flags); }
bool is_smnp(const pkg* p) { return (config_word(p) & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0; }
bool is_mnp(const pkg* p) { return (config_word(p) & BCONFIG_PKG_MULTI_NODE) != 0; }
bool is_failover(const pkg* p) { return !is_smnp(p) && !is_mnp(p); }
const char* on_off(bool on) { return on ? "enabled" : "disabled"; }

// The three-way summary of the cluster and of packages.
const char* summary(uint32_t word) {
  if (word & 0x400000) return "degraded";
  if (word & 0x100000) return "ok";
  if (word & 0x200000) return "critical";
  return "unknown";
}

// A transitional entry that lacks the bit `except` (0: any transitional
// entry), for the changing checks of multi-node packages.
bool changing(const pkg* p, uint32_t except) {
  if (is_failover(p)) return false;
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes))
    if ((e->flags & PN_TRANSITIONAL) && (except == 0 || !(e->flags & except))) return true;
  return false;
}

cf_p_node* pkg_entry_on(const pkg* p, uint32_t node_id) {
  return cf_find<cf_p_node>(p->nodes, [&](cf_p_node* e) { return ntohl(e->node.node_id) == node_id; });
}

bool has_sites(cl* c) {
  yo* sites = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "sites") : nullptr;
  return sites != nullptr && yo_list_size(sites) > 0;
}

// Status of an entry (resource, service, generic resource) on a node of
// the package: "detached" when the package is detached there; null when
// the package does not run on that node.
const char* entry_status(const pkg* p, const cf_noded* d) {
  cf_p_node* e = pkg_entry_on(p, d->node_id);
  if (e == nullptr) return nullptr;
  if (e->flags & PN_DETACHED) return "detached";
  return get_string_for_value(generic_status_map, d->status);
}

char restart_count_text[20];
char restart_limit_text[20];

}  // namespace

const char* get_string_for_value(const cf_value_text* table, int value) {
  for (int i = 0; i < kRowsMax && table[i].text != nullptr; i++)
    if (table[i].value == value) return table[i].text;
  return "?";
}

int get_value_for_string(const cf_value_text* table, const char* text, int* value) {
  if (text == nullptr) return -1;
  for (int i = 0; i < kRowsMax && table[i].text != nullptr; i++)
    if (strcasecmp(table[i].text, text) == 0) {
      *value = table[i].value;
      return 0;
    }
  return -1;
}

void cf_generic_status_to_string(int value, const char** text) { *text = get_string_for_value(generic_status_map, value); }

void cf_cl_flags_to_strings(cl* c, cf_cl_texts* out) {
  uint32_t w = c->flags;
  if (w & 0x4)
    out->status = "up";
  else if (w & (0x10 | 0x20))
    out->status = "starting";
  else if (w & 0x2)
    out->status = "down";
  else if (w & (0x8 | 0x1))
    out->status = "unknown";
  else
    out->status = "?";
  out->state = (w & (0x20 | 0x10)) ? "reforming" : "stable";
  uint32_t f = ntohl(c->cluster.flags);
  out->network_failure_detection = (f & BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT) ? "inonly_or_inout" : "inout";
  out->network_auto_failback = (f & BCONFIG_CL_NET_AUTO_FAILBACK_OFF) ? "no" : "yes";
  out->failover_optimization = (f & BCONFIG_CL_FAILOVER_2NODE) ? "2node" : "none";
  out->summary = summary(w);
}

void cf_node_flags_to_strings(cl*, cf_node* n, cf_node_texts* out) {
  uint32_t w = n->flags;
  out->os_status = (w & 0x1) ? "unknown" : "up";
  if (w & CF_NODE_UP) {
    out->status = "up";
    out->state = (w & CF_NODE_REFORMING) ? "reforming" : "running";
  } else if (w & CF_NODE_DOWN) {
    out->status = "down";
    out->state = (w & CF_NODE_FAILED) ? "failed" : (w & CF_NODE_HALTED) ? "halted" : "unknown";
  } else if (w & CF_NODE_STARTING) {
    out->status = "starting";
    out->state = "reforming";
  } else {
    out->status = out->state = "unknown";
  }
  // A node's summary bits differ from the cluster's: 0x200000 is degraded.
  if (w & 0x200000)
    out->summary = "degraded";
  else if (w & 0x100000)
    out->summary = "ok";
  else if (w & 0x400000)
    out->summary = "critical";
  else
    out->summary = "unknown";
}

void cf_pkg_flags_to_strings(cl* c, pkg* p, cf_pkg_texts* out) {
  uint32_t w = p->flags;
  // The first matching status bit decides status and state; a row with a
  // changing check turns the state of a multi-node package to "changing"
  // while some node entry is in transition (also_status: the status of a
  // system multi-node package too).
  struct row {
    bool match;
    const char* status;
    const char* state;
    bool check;
    uint32_t except;
    bool also_status;
  };
  const row rows[] = {
      {(w & CF_PKG_UP) != 0, "up", "running", true, 0, false},
      {(w & PKG_RECONFIGURE_WAIT) != 0, "reconfigure_wait", "reconfigure_wait", true, PN_RECONFIGURE_WAIT, true},
      {(w & PKG_RECONFIGURING) != 0, "reconfiguring", "reconfiguring", true, PN_RECONFIGURING, true},
      {(w & CF_PKG_DETACHED) != 0, "detached", "detached", true, PN_DETACHED, false},
      {(p->flags2 & PKG2_HALT_ABORTED) != 0, "partially_down", "halt_aborted", false, 0, false},
      {(w & PKG_STARTING) != 0, "starting", "starting", true, PN_STARTING, true},
      {(w & PKG_FAILING) != 0, "failing", "failing", true, PN_FAILING, false},
      {(w & PKG_HALTING) != 0, "halting", "halting", true, PN_HALTING, false},
      {(w & PKG_RELOCATE_WAIT) != 0, "relocate_wait", "relocate_wait", false, 0, false},
      {(w & PKG_HALT_WAIT) != 0, "halt_wait", "halt_wait", true, PN_HALT_WAIT, false},
      {(w & PKG_FAIL_WAIT) != 0, "fail_wait", "fail_wait", true, PN_FAIL_WAIT, false},
      {(w & PKG_START_WAIT) != 0, "start_wait", "start_wait", true, PN_START_WAIT, false},
  };
  out->status = out->state = "unknown";
  bool matched = false;
  for (const row& r : rows) {
    if (!r.match) continue;
    matched = true;
    out->status = r.status;
    out->state = r.state;
    if (r.check && changing(p, r.except)) {
      out->state = "changing";
      if (r.also_status && is_smnp(p)) out->status = "changing";
    }
    break;
  }
  if (!matched && (w & CF_PKG_DOWN)) {
    if (c->flags & CF_CL_FROM_CDB) {  // 0x1: the cluster's status is not known
      out->status = out->state = "unknown";
    } else {
      out->status = "down";
      out->state = (w & CF_PKG_HALTED) ? "halted" : "failed";
    }
  }
  if (w & CF_PKG_MAINTENANCE) out->state = "maintenance";

  uint32_t cw = config_word(p);
  out->autorun = on_off(w & CF_PKG_SWITCHING);
  out->initial_autorun = on_off(cw & BCONFIG_PKG_AUTO_RUN);
  out->local_lan_failover_allowed = on_off(cw & BCONFIG_PKG_LOCAL_LAN_FAILOVER);
  out->failfast = on_off(cw & BCONFIG_PKG_NODE_FAIL_FAST);
  out->type = is_failover(p) ? "failover" : is_mnp(p) ? "multi_node" : "system_multi_node";
  if (!is_failover(p)) {
    out->owner = "n/a";
  } else if (p->current_owner == CF_PKG_NO_OWNER) {
    out->owner = "unowned";
  } else {
    cf_node* n = cf_lookup_node(c, p->current_owner);
    out->owner = n != nullptr ? n->node.node_name : nullptr;  // an owner without a record: no text
  }
  if (cw & BCONFIG_PKG_MIN_PACKAGE_NODE)
    out->failover_policy = "min_package_node";
  else if (cw & BCONFIG_PKG_SITE_PREFERRED_MANUAL)
    out->failover_policy = "site_preferred_manual";
  else if (cw & BCONFIG_PKG_SITE_PREFERRED)
    out->failover_policy = "site_preferred";
  else
    out->failover_policy = "configured_node";
  out->failback_policy = (cw & BCONFIG_PKG_FAILBACK_AUTOMATIC) ? "automatic" : "manual";
  out->highly_available = (w & CF_PKG_HA) ? "yes" : "no";
  out->summary = summary(w);
  out->style = (cw & BCONFIG_PKG_MODULAR) ? "modular" : "legacy";
  out->package_halted = nullptr;
  if (has_sites(c) && (c->flags & CF_CL_UP) && !is_smnp(p) &&
      cf_find<cf_p_node>(p->nodes, [](cf_p_node* e) {
        return (e->flags & (PN_UP | PN_STARTING | PN_RECONFIGURE_WAIT | PN_RECONFIGURING)) != 0;
      }) == nullptr)
    out->package_halted = get_string_for_value(pkg_halted_map, static_cast<int>(w & CF_PKG_HALTED));
}

const char* get_status_string_for_value(uint32_t w) {
  static const cf_value_text order[] = {
      {0x20000, "detached"},   {0x40000, "partially_down"}, {0x2, "down"},        {0x4, "up"},
      {0x20, "starting"},      {0x4000, "reconfiguring"},   {0x2000, "reconfigure_wait"}, {0x10, "halting"},
      {0x8, "halt_wait"},      {0x100, "failing"},          {0x200, "fail_wait"}, {0x400, "start_wait"},
      {0x1, "down"},           {0, nullptr}};
  for (const cf_value_text* r = order; r->text != nullptr; r++)
    if (w & static_cast<uint32_t>(r->value)) return r->text;
  return "unknown";
}

const char* get_state_string_for_value(uint32_t w, pkg* p, cf_node* n) {
  bool failover = is_failover(p);
  if (w & PN_DETACHED) return "detached";
  if (failover && (w & PN_HALT_ABORTED)) return "halt_aborted";
  if (w & PN_DOWN) {
    if (failover && (w & PN_MAINTENANCE)) return "maintenance";
    if (w & PN_FAILED) return "failed";
    if (w & PN_HALTED) return "halted";
    bool node_down = n != nullptr && (n->flags & CF_NODE_DOWN);
    return node_down ? "unknown" : "blocked";
  }
  if (w & PN_UP) return failover && (w & PN_MAINTENANCE) ? "maintenance" : "running";
  static const cf_value_text order[] = {
      {0x20, "starting"}, {0x4000, "reconfiguring"}, {0x2000, "reconfigure_wait"}, {0x10, "halting"},
      {0x8, "halt_wait"}, {0x100, "failing"},        {0x200, "fail_wait"},         {0x400, "start_wait"},
      {0, nullptr}};
  for (const cf_value_text* r = order; r->text != nullptr; r++)
    if (w & static_cast<uint32_t>(r->value)) return r->text;
  return "unknown";
}

void cf_pkg_node_flags_to_strings(cl* c, pkg* p, cf_p_node* e, cf_pkg_node_texts* out) {
  uint32_t w = e->flags;
  cf_node* n = cf_lookup_node(c, ntohl(e->node.node_id));
  uint32_t nw = n != nullptr ? n->flags : 0;
  out->status = get_status_string_for_value(w);
  out->state = out->switching = out->last_halt_failed = "";
  if (nw & CF_NODE_UP) {
    out->node_status = "up";
    out->switching = (w & PN_SWITCHING) ? "enabled" : "disabled";
    out->last_halt_failed = get_string_for_value(pkg_node_halt_failed_map, static_cast<int>(w & PN_HALT_FAILED));
    if (!is_smnp(p)) out->state = get_state_string_for_value(w, p, n);
  } else if (nw & CF_NODE_DOWN) {
    out->node_status = "down";
    if (is_mnp(p) || (is_failover(p) && (w & PN_DETACHED))) out->state = get_state_string_for_value(w, p, n);
  } else {
    out->node_status = "unknown";
  }
  out->type = p->nodes.first == &e->link ? "Primary" : "Alternate";
  out->available = (w & PN_AVAILABLE) ? "yes" : "no";
}

void cf_pkg_dependency_flags_to_strings(cl*, pkg*, cf_p_dep* d, cf_noded* entry, cf_dep_texts* out) {
  uint32_t f = ntohl(d->dep.flags);
  if (f & BCONFIG_DEP_SAME_NODE)
    out->location = "same_node";
  else if (f & BCONFIG_DEP_ANY_NODE)
    out->location = "any_node";
  else if (f & BCONFIG_DEP_DIFFERENT_NODE)
    out->location = "different_node";
  else if (f & BCONFIG_DEP_ALL_NODES)
    out->location = "all_nodes";
  else
    out->location = "?";
  out->condition = (f & BCONFIG_DEP_DOWN) ? "down" : "up";
  out->satisfied = entry != nullptr ? get_string_for_value(dep_satisfied_map, entry->status) : nullptr;
}

void cf_pkg_resource_flags_to_strings(cl*, pkg* p, cf_p_resource* r, cf_noded* entry, const char** status,
                                      const char** start) {
  *start = (ntohl(r->res.flags) & 0x2) ? "deferred" : "automatic";
  if (entry == nullptr) return;
  if (const char* s = entry_status(p, entry)) *status = s;
}

void cf_service_flags_to_strings(cl*, pkg* p, cf_p_service* s, cf_noded* entry, cf_service_texts* out) {
  out->failfast = (ntohl(s->service.flags) & 0x8) ? "enabled" : "disabled";
  if (entry == nullptr) {
    out->status = out->restart_count = out->restart_limit = "";
    return;
  }
  if (const char* st = entry_status(p, entry)) out->status = st;
  snprintf(restart_count_text, sizeof restart_count_text, "%u", entry->word2);
  int32_t limit = static_cast<int32_t>(entry->word1);
  if (limit >= 0)
    snprintf(restart_limit_text, sizeof restart_limit_text, "%d", static_cast<int>(limit));
  else if (entry->word1 == CF_RESTART_UNLIMITED)
    snprintf(restart_limit_text, sizeof restart_limit_text, "Unlimited");
  else if (entry->word1 == CF_RESTART_UNKNOWN)
    snprintf(restart_limit_text, sizeof restart_limit_text, "unknown");
  else
    restart_limit_text[0] = '\0';
  out->restart_count = restart_count_text;
  out->restart_limit = restart_limit_text;
}

void cf_genres_flags_to_strings(cl*, pkg* p, cf_noded* entry, const char** status) {
  if (entry == nullptr) {
    *status = "";
    return;
  }
  if (const char* s = entry_status(p, entry)) *status = s;
}

void cf_cluster_lock_status_to_strings(cl*, cf_node* n, const char** first, const char** second) {
  *first = get_string_for_value(lock_status_map, static_cast<int>(n->first_lock_status));
  *second = get_string_for_value(lock_status_map, static_cast<int>(n->second_lock_status));
}
