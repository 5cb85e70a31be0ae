// The line-format reader's package objects: the package record with its
// modules and module attributes, its own keys and its child objects, and
// afterwards the ids of the packages that dependencies name.
//
// The attribute map of a package is filled from the module attribute
// lines (through the module files named by its module_name objects) and
// from its services, resources, dependencies and policy users; the fixed
// keys of the package come back only as record fields.  Keys from the text
// go into the map as map keys, never as paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/model/cf_dep_check.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "config/pkgconf/cf_unline.h"
#include "config/pkgconf/cf_unline_private.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

namespace cfu {

namespace {

void set_cfg(pkg* p, uint32_t bits, bool on) {
  uint32_t f = ntohl(p->pkg.flags);
  p->pkg.flags = htonl(on ? (f | bits) : (f & ~bits));
}

// "enabled"/"disabled" (or another pair) into a bit of the configuration
// word; any other text is invalid.
void enable_bit(context& x, cl_line_property* p, uint32_t bit, const char* on = "enabled",
                const char* off = "disabled") {
  if (strcmp(value(p), on) == 0)
    set_cfg(x.p, bit, true);
  else if (strcmp(value(p), off) == 0)
    set_cfg(x.p, bit, false);
  else
    invalid_property(x, "package", p);
}

// A map key for an attribute name: one with a '/' is quoted, so that it
// reads as one element wherever the map is walked by path.
std::string attr_key(const char* name) {
  return strchr(name, '/') != nullptr ? std::string("\"") + name + "\"" : std::string(name);
}

// ---- modules and the attribute pass -----------------------------------------

void unline_module_name(context& x, cl_lines_object* o) {
  std::string remembered;
  bool have_name = false;
  yo* entry = nullptr;
  auto own_entry = [&]() {
    if (entry == nullptr) entry = map_list_new_entry(x.attrs, "module_name");
    return entry;
  };
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    if (k == "module_name") {
      entry = nullptr;
      map_text(own_entry(), "module_name", value(p));
      remembered = value(p);
      have_name = true;
    } else if (k == "module_scripts") {
      map_text(own_entry(), "module_scripts", value(p));
    } else if (k == "module_version") {
      map_text(own_entry(), "module_version", value(p));
      if (!have_name) return;
      std::string full = (remembered + "." + value(p)).substr(0, 4095);
      have_name = false;
      if (x.modules == nullptr) x.modules = cl_list2_create();
      adf_module* m = nullptr;
      int errors = 0;
      // A module file that cannot be read leaves the package without its
      // attributes; the reading itself goes on.
      (void)cf_read_adf_file(full.c_str(), x.modules, &m, x.c, &errors, 0, 0, x.log);
    }
  });
  if (x.modules != nullptr && cl_list2_first(x.modules) != nullptr)
    x.attr_list = cf_build_attr_list_from_modules(x.modules, 0, x.log);
}

// The rows of the list attributes whose objects hold a first key that
// starts an entry and further keys that go into that entry.
struct group_reader {
  const char* attribute;
  const char* kind;
  std::vector<const char*> inner;
};

const group_reader kGroups[] = {
    {"ip_subnet", "ip_subnet", {}},
    {"cvm_disk_group", "cvm_disk_group", {"cvm_activation_mode"}},
    {"cfs_mount_point", "cfs_mount_point", {"cfs_volume", "cfs_mount_options", "cfs_primary_policy"}},
    {"ckpt_mount_point",
     "ckpt_mount_point",
     {"ckpt_name", "ckpt_cfs_mount_point", "ckpt_mount_options", "ckpt_primary_policy"}},
    {"snapshot_mount_point",
     "snapshot_mount_point",
     {"snapshot_name", "snapshot_cfs_mount_point", "snapshot_mount_options"}},
    {"fs_name",
     "filesystem",
     {"fs_server", "fs_directory", "fs_type", "fs_mount_opt", "fs_umount_opt", "fs_fsck_opt"}},
};

const char* const kPlainLists[] = {"operation_sequence", "vg", "vxvm_dg", "cvm_dg", "external_script",
                                   "external_pre_script"};

void read_group(context& x, cl_lines_object* pkg_obj, const group_reader& g) {
  each_child(pkg_obj, g.kind, [&](cl_lines_object* o) {
    yo* entry = nullptr;
    each_property(o, [&](cl_line_property* p) {
      const char* k = key(p);
      if (strcmp(k, g.attribute) == 0) {
        entry = map_list_new_entry(x.attrs, g.attribute);
        map_text(entry, g.attribute, value(p));
      } else if (strcmp(g.attribute, "ip_subnet") == 0 && strcmp(k, "ip_address") == 0) {
        if (entry != nullptr) map_list_append_text(entry, "ip_address", value(p));
      } else {
        for (const char* inner : g.inner)
          if (strcmp(k, inner) == 0 && entry != nullptr) map_text(entry, inner, value(p));
      }
    });
  });
}

void unline_pkg_attributes(context& x, cl_lines_object* o) {
  for (cl_list2_element* e = cl_list2_first(x.attr_list); e != nullptr; e = cl_list2_next(e)) {
    auto* a = static_cast<adf_attribute*>(cl_list2_element_get_data(e));
    if (a == nullptr || a->name == nullptr) continue;
    if (strcmp(a->name, "module_name") == 0 || strcmp(a->name, "module_version") == 0) continue;
    if (a->min_iterations == 1 && a->max_iterations == 1) {
      for (cl_line_property* p = cl_lines_object_first_property(o); p != nullptr;
           p = cl_line_property_next_property(p))
        if (strcmp(key(p), a->name) == 0) {
          map_text(x.attrs, attr_key(a->name).c_str(), value(p));
          break;
        }
      continue;
    }
    if (strcmp(a->name, "ip_address") == 0) continue;
    bool done = false;
    for (const group_reader& g : kGroups)
      if (strcmp(a->name, g.attribute) == 0) {
        read_group(x, o, g);
        done = true;
      }
    if (done) continue;
    bool plain = false;
    for (const char* name : kPlainLists) plain = plain || strcmp(a->name, name) == 0;
    each_child(o, a->name, [&](cl_lines_object* ch) {
      each_property(ch, [&](cl_line_property* p) {
        if (plain && strcmp(key(p), a->name) != 0) return;
        map_list_append_text(x.attrs, attr_key(key(p)).c_str(), value(p));
      });
    });
  }
}

// ---- the package's own keys -------------------------------------------------

bool is_unline_pkg_attribute(context& x, const char* k) {
  return x.attr_list != nullptr && cf_private_lookup_attr_in_list(x.attr_list, k, 0) != nullptr;
}

uint32_t timeout(const char* v, uint32_t none) { return strcmp(v, "no_timeout") == 0 ? none : a_to_ubit32(v); }

// false: the package is not read further.
bool package_property(context& x, cl_lines_object* o, cl_line_property* p) {
  const char* desc = "package";
  pkg* pk = x.p;
  const std::string k = key(p);
  const char* v = value(p);
  if (k == "name") {
    check_name(x, desc, o, p);
  } else if (k == "id") {
    pk->pkg.pkg_id = a_to_n_ubit32(v);
  } else if (k == "style") {
    if (strcmp(v, "modular") == 0) set_cfg(pk, BCONFIG_PKG_MODULAR, true);
  } else if (k == "type") {
    if (strcmp(v, "failover") == 0)
      set_cfg(pk, BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE, false);
    else if (strcmp(v, "multi_node") == 0)
      set_cfg(pk, BCONFIG_PKG_MULTI_NODE, true);
    else if (strcmp(v, "system_multi_node") == 0)
      set_cfg(pk, BCONFIG_PKG_SYSTEM_MULTI_NODE, true);
    else
      invalid_property(x, desc, p);
  } else if (k == "all_cluster_nodes") {
    if (strcmp(v, "true") == 0)
      set_cfg(pk, BCONFIG_PKG_ALL_NODES, true);
    else
      invalid_property(x, desc, p);
  } else if (k == "initial_autorun") {
    enable_bit(x, p, BCONFIG_PKG_AUTO_RUN);
  } else if (k == "failover_policy") {
    const uint32_t all =
        BCONFIG_PKG_MIN_PACKAGE_NODE | BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_SITE_PREFERRED_MANUAL;
    if (strcmp(v, "min_package_node") == 0)
      set_cfg(pk, BCONFIG_PKG_MIN_PACKAGE_NODE, true);
    else if (strcmp(v, "site_preferred") == 0)
      set_cfg(pk, BCONFIG_PKG_SITE_PREFERRED, true);
    else if (strcmp(v, "site_preferred_manual") == 0)
      set_cfg(pk, BCONFIG_PKG_SITE_PREFERRED_MANUAL, true);
    else if (strcmp(v, "configured_node") == 0)
      set_cfg(pk, all, false);
    else
      invalid_property(x, desc, p);
  } else if (k == "failback_policy") {
    enable_bit(x, p, BCONFIG_PKG_FAILBACK_AUTOMATIC, "automatic", "manual");
  } else if (k == "failfast") {
    enable_bit(x, p, BCONFIG_PKG_NODE_FAIL_FAST);
  } else if (k == "local_lan_failover_allowed") {
    enable_bit(x, p, BCONFIG_PKG_LOCAL_LAN_FAILOVER);
  } else if (k == "run_script") {
    set_from_property_value(x, desc, p, pk->pkg.run_script, sizeof pk->pkg.run_script);
  } else if (k == "halt_script") {
    set_from_property_value(x, desc, p, pk->pkg.halt_script, sizeof pk->pkg.halt_script);
  } else if (k == "run_script_timeout") {
    pk->pkg.run_script_timeout = htonl(timeout(v, 0));
  } else if (k == "halt_script_timeout") {
    pk->pkg.halt_script_timeout = htonl(timeout(v, 0));
  } else if (k == "script_log_file") {
    free(pk->script_log_file);
    pk->script_log_file = hm_strdup(v);
  } else if (k == "environment") {
    const char* eq = strchr(v, '=');
    if (eq != nullptr &&
        cl_append_to_var_buf(&pk->env, "%.*s %s\n", static_cast<int>(eq - v), v, eq + 1) != 0) {
      unable(x, desc);
      return false;
    }
  } else if (k == "status") {
    pk->flags = (pk->flags & ~0x008027FFu) | static_cast<uint32_t>(table_value(x, pkg_status_map, desc, p));
  } else if (k == "package_halted") {
    pk->flags |= static_cast<uint32_t>(table_value(x, pkg_halted_map, desc, p));
  } else if (k == "state") {
    static const char* const kKept[] = {"running", "changing", "starting", "reconfiguring", "reconfigure_wait",
                                        "detached", "halting", "halted", "failed", "relocate_wait", "unknown"};
    bool kept = false;
    for (const char* s : kKept) kept = kept || strcmp(v, s) == 0;
    if (strcmp(v, "maintenance") == 0)
      pk->flags |= CF_PKG_MAINTENANCE;
    else if (!kept)
      invalid_property(x, desc, p);
  } else if (k == "highly_available") {
    pk->flags = (pk->flags & ~CF_PKG_HA) | static_cast<uint32_t>(table_value(x, pkg_ha_map, desc, p));
  } else if (k == "autorun") {
    if (strcmp(v, "enabled") == 0)
      pk->flags |= 0x8000000u;
    else if (strcmp(v, "disabled") == 0)
      pk->flags &= ~0x8000000u;
    else
      invalid_property(x, desc, p);
  } else if (k == "summary") {
    pk->flags = (pk->flags & ~0x700000u) | static_cast<uint32_t>(table_value(x, pkg_summary_map, desc, p));
  } else if (k == "owner") {
    if (strcmp(v, "unowned") == 0) {
      pk->current_owner = 0xFFFFFFFFu;
    } else if (cf_node* n = cf_lookup_node_by_name(x.c, v)) {
      pk->current_owner = ntohl(n->node.node_id);
    } else {
      invalid_property(x, desc, p);
    }
  } else if (k == "priority") {
    pk->pkg.priority = htonl(strcmp(v, "no_priority") == 0 ? 0 : a_to_ubit32(v));
  } else if (k == "successor_halt_timeout") {
    pk->pkg.successor_halt_timeout = htonl(timeout(v, 0xFFFFFFFFu));
  } else if (k == "pkg_pr_mode") {
    map_text(x.attrs, "pkg_pr_mode", v);
  } else if (k == "online_modification_failed") {
    if (strcmp(v, "yes") == 0) pk->online_reconfig_failed = 1;
  } else if (k.compare(0, 4, "pev_") == 0) {
    map_text(x.attrs, k.c_str(), v);
  } else if (x.modules != nullptr && !is_unline_pkg_attribute(x, k.c_str())) {
    skipped_property(x, desc, p);
    cl_clog(x.log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Skipping package %s %s\n", pk->pkg.pkg_name, k.c_str());
  }
  return true;
}

// ---- children -----------------------------------------------------------------

// The entry of the package's node list moved to the place order gives it.
void move_pnode(pkg* p, cf_p_node* e, int order) {
  cl_list_remove(&p->nodes, e);
  if (order == 1 || p->nodes.first == nullptr) {
    cl_list_insert(&p->nodes, nullptr, e);
    return;
  }
  if (order < 1) {
    cl_list_insert(&p->nodes, p->nodes.first, e);
    return;
  }
  cl_list_node* after = p->nodes.first;
  for (int i = 1; i < order - 1 && after->next != nullptr; i++) after = after->next;
  cl_list_insert(&p->nodes, after, e);
}

void unline_pnode(context& x, cl_lines_object* o) {
  const char* desc = "package node";
  cf_node* n = named_node(x, desc, o);
  if (n == nullptr) return;
  auto* e = cf_append<cf_p_node>(x.p->nodes);
  e->node.node_id = n->node.node_id;
  for (cl_line_property* p = cl_lines_object_first_property(o); p != nullptr; p = cl_line_property_next_property(p)) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      if (e->node.node_id == 0) {
        unable(x, desc);
        return;
      }
    } else if (k == "type") {
    } else if (k == "order") {
      int order = a_to_int(v);
      if (order == 0) invalid_property(x, desc, p);
      e->node.order = htonl(static_cast<uint32_t>(order));
      move_pnode(x.p, e, order);
    } else if (k == "status") {
      e->flags = (e->flags & ~0x66FBFu) | static_cast<uint32_t>(table_value(x, pkg_node_status_map, desc, p));
    } else if (k == "state") {
      if (strcmp(v, "maintenance") == 0)
        e->flags |= 0x10000;
      else
        e->flags = (e->flags & ~0x66FBFu) | static_cast<uint32_t>(table_value(x, pkg_node_mnp_state_map, desc, p));
    } else if (k == "switching") {
      e->flags = (e->flags & ~0x40u) | static_cast<uint32_t>(table_value(x, pkg_node_switching_map, desc, p));
    } else if (k == "available") {
      e->flags = (e->flags & ~0x1000u) | static_cast<uint32_t>(table_value(x, pkg_node_available_map, desc, p));
    } else if (k == "last_run_time") {
      e->last_run = static_cast<time_t>(a_to_ubit32(v));
    } else if (k == "last_halt_time") {
      e->last_halt = static_cast<time_t>(a_to_ubit32(v));
    } else if (k == "last_halt_failed") {
      e->flags |= static_cast<uint32_t>(table_value(x, pkg_node_halt_failed_map, desc, p));
    } else if (k == "online_modification_failed") {
      if (strcmp(v, "yes") == 0) e->online_mod_failed = 1;
    } else {
      skipped_property(x, desc, p);
    }
  }
}

void unline_psubnet(context& x, cl_lines_object* o) {
  const char* desc = "package subnet";
  std::string name = cl_lines_object_name(o);
  uint32_t* interconnect = nullptr;
  if (name.find(':') != std::string::npos) {
    std::string addr = name.substr(0, name.find('/'));
    auto* s = cf_append<cf_p_subnet6>(x.p->subnet6s);
    if (addr.size() >= INET6_ADDRSTRLEN || hm_inet_pton(AF_INET6, addr.c_str(), s->subnet) != 1)
      invalid_object(x, desc, o);
    interconnect = &s->cluster_interconnect;
  } else {
    auto* s = cf_append<cf_p_subnet>(x.p->subnets);
    in_addr a{};
    if (hm_inet_pton(AF_INET, name.c_str(), &a) != 1) invalid_object(x, desc, o);
    s->subnet.subnet = a.s_addr;
    interconnect = &s->subnet.cluster_interconnect;
  }
  if (cl_line_property* p = cl_lines_object_find_property(o, "cluster_interconnect")) {
    if (strcmp(value(p), "yes") == 0)
      *interconnect = htonl(1);
    else
      invalid_property(x, desc, p);
  }
}

void unline_pip(context& x, cl_lines_object* o) {
  const char* desc = "package IP address";
  const char* name = cl_lines_object_name(o);
  if (strchr(name, ':') != nullptr) {
    auto* a = cf_append<cf_p_ip6_addr>(x.p->ip6_addrs);
    if (strlen(name) >= INET6_ADDRSTRLEN || hm_inet_pton(AF_INET6, name, a->addr) != 1) invalid_object(x, desc, o);
  } else {
    auto* a = cf_append<cf_p_ip_addr>(x.p->ip_addrs);
    in_addr v{};
    if (hm_inet_pton(AF_INET, name, &v) != 1) invalid_object(x, desc, o);
    a->addr = v.s_addr;
  }
}

// The entry of the attribute list key that the object's lines fill: made
// by its name line, or by the first line of the object that needs it.
struct object_entry {
  context& x;
  const char* list;
  cl_lines_object* o;
  yo* entry = nullptr;
  yo* get() {
    if (entry == nullptr) {
      entry = map_list_new_entry(x.attrs, list);
      map_text(entry, list, cl_lines_object_name(o));
    }
    return entry;
  }
};

// Node children of a service, resource or dependency: an entry per node
// that exists, the keys read by fn; a node whose id is 0 ends the object.
template <class Fn>
void entity_nodes(context& x, cl_lines_object* o, const char* desc, cl_list& list, Fn fn) {
  each_child(o, "node", [&](cl_lines_object* no) {
    cf_node* n = named_node(x, desc, no);
    if (n == nullptr) return;
    auto* d = cf_append<cf_noded>(list);
    d->node_id = ntohl(n->node.node_id);
    for (cl_line_property* p = cl_lines_object_first_property(no); p != nullptr;
         p = cl_line_property_next_property(p)) {
      if (strcmp(key(p), "name") == 0) {
        if (d->node_id == 0) {
          unable(x, desc);
          return;
        }
      } else if (!fn(d, p)) {
        skipped_property(x, desc, p);
      }
    }
  });
}

void unline_pservice(context& x, cl_lines_object* o) {
  const char* desc = "package service";
  auto* s = cf_append<cf_p_service>(x.p->services);
  set_from_object_name(x, desc, o, s->service.service_name, sizeof s->service.service_name);
  object_entry entry{x, "service_name", o};
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      check_name(x, desc, o, p);
      map_text(entry.get(), "service_name", v);
    } else if (k == "id") {
      s->service.service_id = a_to_n_ubit32(v);
    } else if (k == "failfast") {
      uint32_t f = ntohl(s->service.flags);
      if (strcmp(v, "enabled") == 0)
        s->service.flags = htonl(f | 0x8);
      else if (strcmp(v, "disabled") == 0)
        s->service.flags = htonl(f & ~0x8u);
      else
        invalid_property(x, desc, p);
      map_text(entry.get(), "service_fail_fast_enabled", v);
    } else if (k == "halt_timeout") {
      s->service.halt_timeout = a_to_n_ubit32(v);
      map_text(entry.get(), "service_halt_timeout", v);
    } else if (k == "restart") {
      map_text(entry.get(), "service_restart", v);
    } else if (k == "command") {
      map_text(entry.get(), "service_cmd", v);
    } else if (k == "halt_on_maintenance") {
      map_text(entry.get(), "service_halt_on_maintenance", v);
    } else {
      skipped_property(x, desc, p);
    }
  });
  entity_nodes(x, o, "package service node", s->nodeds, [&](cf_noded* d, cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "status")
      d->status = static_cast<uint16_t>(table_value(x, generic_status_map, "package service node", p));
    else if (k == "pid")
      d->word3 = static_cast<uint32_t>(a_to_int(v));
    else if (k == "restart_limit")
      d->word1 = strcasecmp(v, "unlimited") == 0 ? CF_RESTART_UNLIMITED
                 : strcasecmp(v, "unknown") == 0 ? CF_RESTART_UNKNOWN
                                                 : static_cast<uint32_t>(a_to_int(v));
    else if (k == "restart_count")
      d->word2 = static_cast<uint32_t>(a_to_int(v));
    else
      return false;
    return true;
  });
}

// "> 5 and < 10": the limits into the criterion; false when the words do
// not make one or two conditions joined by "and", or a limit is too long.
bool up_value(context& x, cl_line_property* p, cf_res_crit* crit, const char* resource) {
  std::vector<std::string> words;
  const char* at = value(p);
  while (*at != '\0') {
    while (*at == ' ') at++;
    const char* end = at;
    while (*end != '\0' && *end != ' ') end++;
    if (end > at) words.emplace_back(at, end - at);
    at = end;
  }
  bool ok = words.size() == 2 || (words.size() == 5 && words[2] == "and");
  if (!ok) {
    cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Invalid up_value (%s) for resource %s\n", value(p),
            resource);
    fail(x, EINVAL);
    return false;
  }
  if (words[1].size() >= sizeof crit->crit.value1 || (words.size() == 5 && words[4].size() >= sizeof crit->crit.value2)) {
    too_large(x, "package OSTREL resource", p);
    return false;
  }
  memcpy(crit->crit.value1, words[1].c_str(), words[1].size() + 1);
  if (words.size() == 5) memcpy(crit->crit.value2, words[4].c_str(), words[4].size() + 1);
  return true;
}

void unline_presource(context& x, cl_lines_object* o) {
  const char* desc = "package OSTREL resource";
  const char* name = cl_lines_object_name(o);
  cf_resource* r = nullptr;
  if (strlen(name) >= sizeof r->resource.name || cf_check_and_add_resource(x.c, &r, name) != 0 || r == nullptr) {
    unable(x, desc);
    return;
  }
  auto* e = cf_append<cf_p_resource>(x.p->resources);
  e->res.resource_id = r->resource.resource_id;
  object_entry entry{x, "resource_name", o};
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      check_name(x, desc, o, p);
      map_text(entry.get(), "resource_name", v);
    } else if (k == "start") {
      uint32_t f = ntohl(e->res.flags);
      if (strcmp(v, "automatic") == 0)
        e->res.flags = htonl(f & ~0x2u);
      else if (strcmp(v, "deferred") == 0)
        e->res.flags = htonl(f | 0x2);
      else
        invalid_property(x, desc, p);
      map_text(entry.get(), "resource_start", v);
    } else if (k == "polling_interval") {
      e->res.polling_interval = a_to_n_ubit32(v);
      map_text(entry.get(), "resource_polling_interval", v);
    } else if (k == "up_value") {
      auto* crit = cf_append<cf_res_crit>(e->crits);
      up_value(x, p, crit, name);
      map_text(entry.get(), "resource_up_value", v);
    } else {
      skipped_property(x, desc, p);
    }
  });
  entity_nodes(x, o, "package resource node", e->nodeds, [&](cf_noded* d, cl_line_property* p) {
    if (strcmp(key(p), "status") != 0) return false;
    d->status = static_cast<uint16_t>(table_value(x, generic_status_map, "package resource node", p));
    return true;
  });
}

void unline_generic_resource(context& x, cl_lines_object* o) {
  const char* desc = "package generic resource";
  yo* temp = yo_list_create();
  yo* res = yo_map_create();
  yo_list_append(temp, res);
  map_text(res, "genres_name", cl_lines_object_name(o));
  map_text(res, "genres_type", "simple");
  yo* mine = map_list_new_entry(res, "pkgs");
  map_text(mine, "pkg_name", x.p->pkg.pkg_name);
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    if (k == "name") {
    } else if (k == "up_criteria") {
      const char* at = value(p);
      while (*at == '"') at++;
      std::string crit(at, strcspn(at, "\""));
      // An empty criterion is no criterion, as "N/A" is.
      if (!crit.empty() && crit != "N/A") {
        map_text(res, "genres_type", "extended");
        map_text(mine, "up_criteria", crit.c_str());
      }
    } else if (k == "evaluation_type") {
      map_text(mine, "eval_type", value(p));
    } else {
      skipped_property(x, desc, p);
    }
  });
  each_child(o, "node", [&](cl_lines_object* no) {
    const char* ndesc = "package generic resource node";
    yo* list = map_list(res, "per_node_status");
    yo* entry = yo_list_find_by_value(list, "node_name", cl_lines_object_name(no));
    if (entry == nullptr) {
      entry = yo_map_create();
      yo_list_append(list, entry);
      map_text(entry, "node_name", cl_lines_object_name(no));
    }
    each_property(no, [&](cl_line_property* p) {
      const std::string k = key(p);
      const char* type = yo_string_get(yo_map_get(res, "genres_type"));
      if (k == "status") {
        if (type != nullptr && strcmp(type, "simple") == 0)
          map_text(entry, "status_value",
                   std::to_string(table_value(x, generic_status_map, ndesc, p)).c_str());
      } else if (k == "current_value") {
        map_text(entry, "status_value", std::to_string(a_to_int(value(p))).c_str());
      } else {
        skipped_property(x, ndesc, p);
      }
    });
  });
  cf_merge_genres_into_cl(x.c, temp, x.p->pkg.pkg_name, x.log);
  yo_delete(&temp);
}

void unline_pdep(context& x, cl_lines_object* o) {
  const char* desc = "package dependency";
  auto* d = cf_append<cf_p_dep>(x.p->deps);
  d->name = hm_strdup(cl_lines_object_name(o));
  object_entry entry{x, "dependency_name", o};
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      check_name(x, desc, o, p);
      map_text(entry.get(), "dependency_name", v);
    } else if (k == "location") {
      d->dep.flags = htonl(ntohl(d->dep.flags) |
                           static_cast<uint32_t>(table_value(x, dependency_location_map, desc, p)));
      map_text(entry.get(), "dependency_location", v);
    } else if (k == "condition") {
      map_text(entry.get(), "dependency_condition", v);
      size_t name_len = strcspn(v, " =");
      const char* rest = v + name_len;
      rest += strspn(rest, " =");
      if (name_len == 0 || v[name_len] == '\0' || *rest == '\0') {
        invalid_property(x, desc, p);
        return;
      }
      free(d->condition);
      d->condition = hm_strdup(std::string(v, name_len).c_str());
      if (strcmp(rest, "down") == 0) d->dep.flags = htonl(ntohl(d->dep.flags) | BCONFIG_DEP_DOWN);
    } else if (k == "package_id") {
    } else {
      skipped_property(x, desc, p);
    }
  });
  if (!cf_is_dep_cond_n_loc_valid(x.p, d, x.log)) fail(x, EINVAL);
  entity_nodes(x, o, "package dependency node", d->nodeds, [&](cf_noded* e, cl_line_property* p) {
    if (strcmp(key(p), "satisfied") != 0) return false;
    e->status = static_cast<uint16_t>(table_value(x, dep_satisfied_map, "package dependency node", p));
    return true;
  });
}

void unline_p_weight(context& x, cl_lines_object* o) {
  cf_weight* w = read_weight(x, o, "weight", x.p->weights);
  cl_clog(x.log, CL_LOG_ACTION, 3, CL_MOD_CNF, "added weight to pkg %s name=%s  val=%s\n", x.p->pkg.pkg_name,
          w->name, w->value != nullptr ? w->value : "(null)");
}

void unline_pstoragegroup(context& x, cl_lines_object* o) {
  auto* g = cf_append<cf_p_stg_grp>(x.p->stg_grps);
  set_from_object_name(x, "package storage group", o, g->grp.name, sizeof g->grp.name);
  g->grp.kind = htonl(1);
}

void unline_environment(context& x, cl_lines_object* o) {
  for (cl_line_property* p = cl_lines_object_first_property(o); p != nullptr; p = cl_line_property_next_property(p)) {
    if (strcmp(key(p), "name") == 0) continue;
    if (cl_append_to_var_buf(&x.p->env, "%s %s\n", key(p), value(p)) != 0) {
      unable(x, "package environment");
      return;
    }
  }
}

}  // namespace

void unline_package(context& x, cl_lines_object* o) {
  const char* desc = "package";
  auto* p = cf_append<pkg>(x.c->pkgs);
  set_from_object_name(x, desc, o, p->pkg.pkg_name, sizeof p->pkg.pkg_name);
  p->attributes = yo_map_create();
  yo* cluster_map = x.attrs;
  x.p = p;
  x.attrs = p->attributes;
  x.modules = nullptr;
  x.attr_list = nullptr;
  each_child(o, "module_name", [&](cl_lines_object* m) { unline_module_name(x, m); });
  if (x.attr_list != nullptr) {
    cf_build_attr_tree(x.attr_list);
    unline_pkg_attributes(x, o);
  }
  bool go_on = true;
  for (cl_line_property* pr = cl_lines_object_first_property(o); pr != nullptr && go_on;
       pr = cl_line_property_next_property(pr))
    go_on = package_property(x, o, pr);
  if (go_on) {
    each_child(o, "environment", [&](cl_lines_object* ch) { unline_environment(x, ch); });
    each_child(o, "node", [&](cl_lines_object* ch) { unline_pnode(x, ch); });
    each_child(o, "subnet", [&](cl_lines_object* ch) { unline_psubnet(x, ch); });
    each_child(o, "ip_address", [&](cl_lines_object* ch) { unline_pip(x, ch); });
    each_child(o, "service", [&](cl_lines_object* ch) { unline_pservice(x, ch); });
    each_child(o, "resource", [&](cl_lines_object* ch) { unline_presource(x, ch); });
    each_child(o, "generic_resource", [&](cl_lines_object* ch) { unline_generic_resource(x, ch); });
    each_child(o, "dependency", [&](cl_lines_object* ch) { unline_pdep(x, ch); });
    each_child(o, "weight", [&](cl_lines_object* ch) { unline_p_weight(x, ch); });
    each_child(o, "storage_group", [&](cl_lines_object* ch) { unline_pstoragegroup(x, ch); });
    each_child(o, "authorized_host", [&](cl_lines_object* ch) { unline_acp(x, ch); });
  }
  // The merged attribute list belongs to the head module and goes with it.
  if (x.modules != nullptr) cl_list2_delete_deep(&x.modules, cf_adf_delete_module_fn);
  x.modules = nullptr;
  x.attr_list = nullptr;
  x.p = nullptr;
  x.attrs = cluster_map;
}

void set_package_dependee_ids(context& x) {
  // The first package of each name, as cf_lookup_package_by_name finds it.
  std::unordered_map<std::string, pkg*> by_name;
  for (pkg* p : cf_each<pkg>(x.c->pkgs))
    by_name.emplace(std::string(p->pkg.pkg_name, strnlen(p->pkg.pkg_name, sizeof p->pkg.pkg_name)), p);
  for (pkg* p : cf_each<pkg>(x.c->pkgs))
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      auto other = d->condition != nullptr ? by_name.find(d->condition) : by_name.end();
      if (other != by_name.end()) {
        d->dep.pkg_id = other->second->pkg.pkg_id;
        continue;
      }
      cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to find package %s for dependency %s in %s\n",
              d->condition != nullptr ? d->condition : "", d->name, p->pkg.pkg_name);
      fail(x, EINVAL);
    }
}

}  // namespace cfu

