// Package lines of the line format (cf_package_to_lines, see cf_clfile.h):
// the package's own keys, its node entries, then its detail keys and child
// objects in a fixed order.  The module attribute lines are in
// cf_line_pkg_config.cpp.
//
// References the record should hold but may not: a node entry naming no
// node writes nothing; a dependency on no package writes no condition; a
// subnet entry naming no cluster subnet writes no per-node status; a
// resource entry naming no cluster resource takes its own name; a failover
// owner naming no node writes no owner; a partial-start index naming no
// module writes no partial_started_module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cmdutils/cf_pkg_lookups.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "config/model/cf_pkg_modules.h"
#include "config/model/cf_records.h"
#include "config/model/genres_criteria.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

namespace {

using cfl::decimal;
using cfl::ip4_text;
using cfl::ip6_text;
using cfl::each_element;
using cfl::field;
using cfl::put;

std::string node_name(const cf_node* n) { return field(n->node.node_name, sizeof n->node.node_name); }

uint32_t config_word(const pkg* p) { return ntohl(p->pkg.flags); }
bool is_multi(const pkg* p) { return (config_word(p) & BCONFIG_PKG_MULTI_NODE) != 0; }
bool is_system_multi(const pkg* p) { return (config_word(p) & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0; }
bool is_failover(const pkg* p) { return !is_multi(p) && !is_system_multi(p); }
bool is_modular(const pkg* p) { return (config_word(p) & BCONFIG_PKG_MODULAR) != 0; }

const char* text_of(yo* node) { return node != nullptr && yo_is_string(node) ? yo_string_get(node) : nullptr; }
const char* entry_text(yo* map, const char* key) {
  return map != nullptr && yo_is_map(map) ? text_of(yo_map_get(map, key)) : nullptr;
}
yo* entry_list(yo* map, const char* key) {
  yo* v = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
  return v != nullptr && yo_is_list(v) ? v : nullptr;
}

int prefix_length(const unsigned char* mask) {
  int bits = 0;
  for (int i = 0; i < 16; i++)
    for (int b = 7; b >= 0; b--)
      if (mask[i] & (1u << b)) bits++;
  return bits;
}

// The sites a view is restricted to: none, or an empty list, is every node.
struct site_filter {
  cl* c;
  cl_list2* sites;
  bool admits(cf_node* n) const {
    return sites == nullptr || cl_list2_first(sites) == nullptr || cf_node_in_site_list(c, n, sites) == 1;
  }
};

// The package's node of a per-node entry (host-order node id), or null when
// the package or the record lacks it.
cf_node* package_node(cl* c, pkg* p, uint32_t node_id) {
  return cf_lookup_p_node(p, node_id) != nullptr ? cf_lookup_node(c, node_id) : nullptr;
}

std::string node_path(const std::string& path, cf_node* n) { return path + "node:" + node_name(n) + "|"; }

std::string unsigned_or(uint32_t v, const char* zero) { return v == 0 ? zero : decimal(v); }

// ---- the child objects ------------------------------------------------------

void pkg_node_to_lines(cl* c, pkg* p, cf_p_node* e, int flags, const std::string& path, cl_var_buf* out) {
  cf_node* n = cf_lookup_node(c, ntohl(e->node.node_id));
  if (n == nullptr) return;
  std::string np = node_path(path, n);
  cf_pkg_node_texts t{};
  cf_pkg_node_flags_to_strings(c, p, e, &t);
  bool node_up = strcmp(t.node_status, "up") == 0;
  put(out, np, "name", node_name(n));
  if (flags & CF_LINES_STATUS) {
    put(out, np, "status", t.status);
    if (!is_system_multi(p) && t.state[0] != '\0') put(out, np, "state", t.state);
    if (node_up) put(out, np, "switching", t.switching);
    if (is_multi(p) && e->online_mod_failed == 1) put(out, np, "online_modification_failed", "yes");
    put(out, np, "last_run_time", decimal(static_cast<unsigned long long>(e->last_run)));
    put(out, np, "last_halt_time", decimal(static_cast<unsigned long long>(e->last_halt)));
    if ((flags & CF_LINES_INTERNAL) && (p->flags & CF_PKG_UP) && (p->flags & CF_PKG_MAINTENANCE) &&
        e->partial_start_module != 0)
      if (const char* m = cf_find_module_name_by_index(p->attributes, static_cast<int>(e->partial_start_module) - 1, 0))
        put(out, np, "partial_started_module", m);
    if (!(flags & CF_LINES_BRIEF)) put(out, np, "available", t.available);
    if (node_up) put(out, np, "last_halt_failed", t.last_halt_failed);
  }
  if (is_failover(p)) {
    put(out, np, "type", t.type);
    put(out, np, "order", decimal(static_cast<int32_t>(ntohl(e->node.order))));
  }
}

void pkg_weight_to_lines(cf_p_weight* w, const std::string& path, cl_var_buf* out) {
  std::string wp = path + "weight:" + cfl::text_or_empty(w->name) + "|";
  put(out, wp, "name", w->name);
  put(out, wp, "value", w->value);
}

pkg* depended_on(cl* c, const cf_p_dep* d, const cfl::package_ids* ids) {
  uint32_t id = ntohl(d->dep.pkg_id);
  if (ids == nullptr) return cf_lookup_package(c, id);
  auto found = ids->by_id.find(id);
  return found != ids->by_id.end() ? found->second : nullptr;
}

void pkg_dependency_to_lines(cl* c, pkg* p, cf_p_dep* d, int flags, const std::string& path,
                             const cfl::package_ids* ids, cl_var_buf* out) {
  std::string dp = path + "dependency:" + cfl::text_or_empty(d->name) + "|";
  cf_dep_texts t{};
  cf_pkg_dependency_flags_to_strings(c, p, d, nullptr, &t);
  put(out, dp, "name", d->name);
  put(out, dp, "package_id", decimal(ntohl(d->dep.pkg_id)));
  put(out, dp, "location", t.location);
  if (pkg* on = depended_on(c, d, ids))
    put(out, dp, "condition", field(on->pkg.pkg_name, sizeof on->pkg.pkg_name) + " = " + t.condition);
  if (!(flags & CF_LINES_STATUS)) return;
  for (cf_noded* entry : cf_each<cf_noded>(d->nodeds)) {
    cf_node* n = cf_lookup_node(c, entry->node_id);
    if (n == nullptr) continue;
    cf_pkg_dependency_flags_to_strings(c, p, d, entry, &t);
    put(out, node_path(dp, n), "satisfied", t.satisfied);
  }
}


// The keys of a package subnet after its name: access, interconnect, then
// per node of the cluster subnet that the package has, its status.
void subnet_keys(cl* c, pkg* p, uint32_t access, uint32_t interconnect, const cl_list* nodeds, int flags,
                 const std::string& sp, cl_var_buf* out) {
  if (access == 1) put(out, sp, "monitored_subnet_access", "full");
  else if (access == 2) put(out, sp, "monitored_subnet_access", "partial");
  if (interconnect != 0) put(out, sp, "cluster_interconnect", "yes");
  if (!(flags & CF_LINES_STATUS) || nodeds == nullptr) return;
  for (cf_noded* entry : cf_each<cf_noded>(*nodeds)) {
    cf_node* n = package_node(c, p, entry->node_id);
    if (n == nullptr) continue;
    const char* st = nullptr;
    if (cf_pkg_is_detached_on_node(p, n, nullptr) == 1)
      st = "detached";
    else
      cf_generic_status_to_string(entry->status, &st);
    put(out, node_path(sp, n), "status", st);
  }
}


void pkg_subnet_to_lines(cl* c, pkg* p, cf_p_subnet* s, int flags, const std::string& path, cl_var_buf* out) {
  std::string name = ip4_text(s->subnet.subnet);
  std::string sp = path + "subnet:" + name + "|";
  put(out, sp, "name", name);
  cf_sub_net* cs = cf_lookup_sub_net(c, ntohl(s->subnet.subnet));
  subnet_keys(c, p, ntohl(s->subnet.access), s->subnet.cluster_interconnect, cs != nullptr ? &cs->nodeds : nullptr,
              flags, sp, out);
}

void pkg_subnet6_to_lines(cl* c, pkg* p, cf_p_subnet6* s, int flags, const std::string& path, cl_var_buf* out) {
  cf_sub_net6* cs = cf_lookup_sub_net6(c, s->subnet);
  const unsigned char* mask = cs != nullptr ? cs->prefix_mask : s->prefix_mask;
  std::string name = ip6_text(s->subnet) + "/" + std::to_string(prefix_length(mask));
  std::string sp = path + "subnet:" + name + "|";
  put(out, sp, "name", name);
  subnet_keys(c, p, ntohl(s->access), s->cluster_interconnect, cs != nullptr ? &cs->nodeds : nullptr, flags, sp,
              out);
}

void pkg_resource_to_lines(cl* c, pkg* p, cf_p_resource* r, int flags, const std::string& path, cl_var_buf* out) {
  cf_resource* cr = cf_lookup_resource(c, ntohl(r->res.resource_id));
  std::string name = cr != nullptr ? field(cr->resource.name, sizeof cr->resource.name) : cfl::text_or_empty(r->name);
  std::string rp = path + "resource:" + name + "|";
  const char* status = "";
  const char* start = "";
  cf_pkg_resource_flags_to_strings(c, p, r, nullptr, &status, &start);
  put(out, rp, "name", name);
  put(out, rp, "start", start);
  put(out, rp, "polling_interval", decimal(ntohl(r->res.polling_interval)));
  if (!(flags & CF_LINES_STATUS)) return;
  for (cf_noded* entry : cf_each<cf_noded>(r->nodeds)) {
    cf_node* n = package_node(c, p, entry->node_id);
    if (n == nullptr) continue;
    status = "";
    cf_pkg_resource_flags_to_strings(c, p, r, entry, &status, &start);
    put(out, node_path(rp, n), "status", status);
  }
}

int service_config_finder(yo* instance, void* name) {
  const char* n = entry_text(instance, "service_name");
  return n != nullptr && strcmp(n, static_cast<const char*>(name)) == 0;
}

// The service's group instance of the attribute map, or null.
yo* find_service_config(pkg* p, const char* name) {
  yo* list = entry_list(p->attributes, "service_name");
  return list != nullptr ? yo_list_find(list, service_config_finder, const_cast<char*>(name), nullptr) : nullptr;
}


void service_to_lines(cl* c, pkg* p, cf_p_service* s, const site_filter& sites, int flags, const std::string& path,
                      cl_var_buf* out) {
  std::string name = field(s->service.service_name, sizeof s->service.service_name);
  std::string sp = path + "service:" + name + "|";
  cf_service_texts t{};
  cf_service_flags_to_strings(c, p, s, nullptr, &t);
  put(out, sp, "name", name);
  put(out, sp, "id", decimal(ntohl(s->service.service_id)));
  put(out, sp, "failfast", t.failfast);
  put(out, sp, "halt_timeout", decimal(ntohl(s->service.halt_timeout)));
  if (is_modular(p) && p->attributes != nullptr)
    if (yo* config = find_service_config(p, name.c_str())) {
      put(out, sp, "command", entry_text(config, "service_cmd"));
      put(out, sp, "restart", entry_text(config, "service_restart"));
      if (const char* h = entry_text(config, "service_halt_on_maintenance")) put(out, sp, "halt_on_maintenance", h);
    }
  if (!(flags & CF_LINES_STATUS)) return;
  for (cf_noded* entry : cf_each<cf_noded>(s->nodeds)) {
    cf_node* n = cf_lookup_node(c, entry->node_id);
    if (n == nullptr || !sites.admits(n)) continue;
    t.status = "";
    cf_service_flags_to_strings(c, p, s, entry, &t);
    std::string np = node_path(sp, n);
    put(out, np, "status", t.status);
    if (entry->word3 != 0) put(out, np, "pid", decimal(entry->word3));
    put(out, np, "restart_limit", t.restart_limit);
    put(out, np, "restart_count", t.restart_count);
  }
}

// One variable a line: the name up to the first blank, the value after it.
void pkg_environment_to_lines(pkg* p, const std::string& path, cl_var_buf* out) {
  const char* text = cl_get_var_buf_str(&p->env);
  if (text == nullptr) return;
  std::string all = text;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    size_t blank = line.find(' ');
    std::string name = line.substr(0, blank);
    std::string value = blank != std::string::npos ? line.substr(blank + 1) : "";
    std::string ep = path + "environment:" + name + "|";
    put(out, ep, "name", name);
    put(out, ep, name.c_str(), value);
  }
}

void pkg_ips_to_lines(pkg* p, const std::string& path, cl_var_buf* out) {
  for (cf_p_ip_addr* a : cf_each<cf_p_ip_addr>(p->ip_addrs)) {
    std::string name = ip4_text(a->addr);
    put(out, path + "ip_address:" + name + "|", "name", name);
  }
  for (cf_p_ip6_addr* a : cf_each<cf_p_ip6_addr>(p->ip6_addrs)) {
    std::string name = ip6_text(a->addr);
    put(out, path + "ip_address:" + name + "|", "name", name);
  }
}


// The package's element of a generic resource's "pkgs", or null.
yo* check_pkg_in_genres(yo* resource, const char* pkg_name) {
  yo* pkgs = entry_list(resource, "pkgs");
  return pkgs != nullptr ? yo_list_find_by_value(pkgs, "pkg_name", pkg_name) : nullptr;
}


void pkg_genres_to_lines(cl* c, pkg* p, const site_filter& sites, int flags, const std::string& path,
                         cl_var_buf* out) {
  if (c->genres == nullptr || !yo_is_list(c->genres)) return;
  std::string pname = field(p->pkg.pkg_name, sizeof p->pkg.pkg_name);
  each_element(c->genres, [&](yo* res) {
    yo* mine = check_pkg_in_genres(res, pname.c_str());
    if (mine == nullptr || !yo_is_map(mine)) return;
    const char* type = entry_text(res, "genres_type");
    bool simple = type != nullptr && strcmp(type, "simple") == 0;
    const char* criteria = entry_text(mine, "up_criteria");
    std::string gp = path + "generic_resource:" + cfl::text_or_empty(entry_text(res, "genres_name")) + "|";
    put(out, gp, "name", entry_text(res, "genres_name"));
    put(out, gp, "evaluation_type", entry_text(mine, "eval_type"));
    put(out, gp, "up_criteria", std::string("\"") + (simple ? "N/A" : cfl::text_or_empty(criteria)) + "\"");
    if (!(flags & CF_LINES_STATUS)) return;
    yo* per_node = entry_list(res, "per_node_status");
    for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
      cf_node* n = cf_lookup_node(c, ntohl(e->node.node_id));
      if (n == nullptr || !sites.admits(n)) continue;
      std::string name = node_name(n);
      yo* reported = per_node != nullptr ? yo_list_find_by_value(per_node, "node_name", name.c_str()) : nullptr;
      const char* status = "";
      long value = 0;
      if (reported != nullptr && yo_is_map(reported)) {
        value = yo_get_int(reported, "status_value");
        int code = simple ? static_cast<int>(value) : genres_evaluate_genres_criteria(value, criteria, nullptr);
        cf_generic_status_to_string(code, &status);
      } else {
        // No value known: the package entry's own status on the node.
        cf_noded entry{};
        entry.node_id = ntohl(e->node.node_id);
        cf_genres_flags_to_strings(c, p, &entry, &status);
      }
      std::string np = node_path(gp, n);
      put(out, np, "status", status);
      if (!simple) put(out, np, "current_value", decimal(value));
    }
  });
}

void view_site_controller_parameters(cl* c, pkg* p, const std::string& path, cl_var_buf* out) {
  yo* sc_sites = entry_list(p->attributes, "sc_site");
  if (sc_sites == nullptr) return;
  yo* latches = entry_list(p->attributes, "generic_resource_name");
  each_element(sc_sites, [&](yo* instance) {
    const char* site = entry_text(instance, "sc_site");
    if (site == nullptr) return;
    cf_latch_site ctx{c, p, site, 0, nullptr};
    each_element(entry_list(c->cluster_config, "sites"), [&](yo* s) {
      if (ctx.site_id == 0 && yo_is_map(s)) cf_match_site(s, &ctx);
    });
    std::string sp = path + "sc_site:" + site + "|";
    each_element(latches, [&](yo* latch) {
      const char* status = "unknown";
      cf_view_latch_status(latch, &ctx, &status);
      put(out, sp, "site_safety_latch_name", entry_text(latch, "generic_resource_name"));
      put(out, sp, "site_safety_latch_status", status);
    });
  });
}


void policies_to_lines(pkg* p, const std::string& path, cl_var_buf* out) {
  if (geteuid() == 0) {
    for (cf_acp* a : cf_each<cf_acp>(p->acps)) acp_to_lines(a, path.c_str(), out);
    return;
  }
  // Pruned on a private copy: the caller's record keeps every policy.
  pkg* mine = cf_pruned_pkg_acps(p);
  if (mine == nullptr) return;
  for (cf_acp* a : cf_each<cf_acp>(mine->acps)) acp_to_lines(a, path.c_str(), out);
  cf_free_pruned_pkg_acps(&mine);
}

}  // namespace

void cfl::package_ids::compute(cl* c) {
  by_id.reserve(static_cast<size_t>(c->pkgs.count));
  for (pkg* p : cf_each<pkg>(c->pkgs)) by_id.emplace(ntohl(p->pkg.pkg_id), p);
}

void cf_package_to_lines(cl* c, pkg* p, cl_list2* site_names, int flags, const char* prefix, cl_var_buf* out,
                         const char* os_release) {
  cfl::package_to_lines(c, p, site_names, flags, prefix, out, os_release, nullptr);
}

void cfl::package_to_lines(cl* c, pkg* p, cl_list2* site_names, int flags, const char* prefix, cl_var_buf* out,
                           const char* os_release, const package_ids* ids) {
  std::string name = field(p->pkg.pkg_name, sizeof p->pkg.pkg_name);
  std::string path = (flags & CF_LINES_PREFIX) ? cfl::start(prefix) + "package:" + name + "|" : "";
  bool status = (flags & CF_LINES_STATUS) != 0;
  bool brief = (flags & CF_LINES_BRIEF) != 0;
  site_filter sites{c, site_names};
  cf_pkg_texts t{};
  cf_pkg_flags_to_strings(c, p, &t);

  put(out, path, "name", name);
  put(out, path, "style", t.style);
  put(out, path, "type", t.type);
  if (status) {
    put(out, path, "status", t.status);
    put(out, path, "state", t.state);
    if (!brief) {
      put(out, path, "highly_available", t.highly_available);
      put(out, path, "summary", t.summary);
    }
    put(out, path, "autorun", t.autorun);
    if (!is_system_multi(p) && t.package_halted != nullptr) put(out, path, "package_halted", t.package_halted);
    if (p->online_reconfig_failed == 1) put(out, path, "online_modification_failed", "yes");
    if (is_failover(p) && t.owner != nullptr) put(out, path, "owner", t.owner);
  }
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
    cf_node* n = cf_lookup_node(c, ntohl(e->node.node_id));
    if (n != nullptr && sites.admits(n)) pkg_node_to_lines(c, p, e, flags, path, out);
  }
  if (brief) return;

  uint32_t cw = config_word(p);
  put(out, path, "id", decimal(ntohl(p->pkg.pkg_id)));
  if (cw & BCONFIG_PKG_ALL_NODES) put(out, path, "all_cluster_nodes", "true");
  put(out, path, "initial_autorun", t.initial_autorun);
  if (is_failover(p)) {
    put(out, path, "failover_policy", t.failover_policy);
    put(out, path, "failback_policy", t.failback_policy);
  }
  if (cfl::other_os(os_release)) put(out, path, "local_lan_failover_allowed", t.local_lan_failover_allowed);
  put(out, path, "failfast", t.failfast);
  if (!is_modular(p)) put(out, path, "run_script", field(p->pkg.run_script, sizeof p->pkg.run_script));
  put(out, path, "run_script_timeout", unsigned_or(ntohl(p->pkg.run_script_timeout), "no_timeout"));
  if (!is_modular(p)) put(out, path, "halt_script", field(p->pkg.halt_script, sizeof p->pkg.halt_script));
  put(out, path, "halt_script_timeout", unsigned_or(ntohl(p->pkg.halt_script_timeout), "no_timeout"));
  put(out, path, "priority", unsigned_or(ntohl(p->pkg.priority), "no_priority"));
  uint32_t successor = ntohl(p->pkg.successor_halt_timeout);
  put(out, path, "successor_halt_timeout",
      successor == BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT ? std::string("no_timeout") : decimal(successor));
  if (p->script_log_file != nullptr && p->script_log_file[0] != '\0')
    put(out, path, "script_log_file", p->script_log_file);

  if (!is_modular(p)) pkg_environment_to_lines(p, path, out);
  for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights)) pkg_weight_to_lines(w, path, out);
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) pkg_dependency_to_lines(c, p, d, flags, path, ids, out);
  for (cf_p_stg_grp* g : cf_each<cf_p_stg_grp>(p->stg_grps))
    if (ntohl(g->grp.kind) == 1) {
      std::string gname = field(g->grp.name, sizeof g->grp.name);
      put(out, path + "storage_group:" + gname + "|", "name", gname);
    }
  for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets)) pkg_subnet_to_lines(c, p, s, flags, path, out);
  for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s)) pkg_subnet6_to_lines(c, p, s, flags, path, out);
  for (cf_p_resource* r : cf_each<cf_p_resource>(p->resources)) pkg_resource_to_lines(c, p, r, flags, path, out);
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) service_to_lines(c, p, s, sites, flags, path, out);
  policies_to_lines(p, path, out);
  pkg_ips_to_lines(p, path, out);
  pkg_genres_to_lines(c, p, sites, flags, path, out);
  if (is_modular(p) && p->attributes != nullptr) pkg_config_to_lines(c, p, path.c_str(), out);
  if (cf_check_if_pkg_has_sc_module(p, nullptr) == 1) view_site_controller_parameters(c, p, path, out);
}
