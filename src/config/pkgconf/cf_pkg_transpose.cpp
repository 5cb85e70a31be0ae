// Turning the value tree of a package file into a package record of the
// cluster record, in place of the stored package of the same name: the old
// record's identity (package id, stored objects of the package, its
// services, weights and dependencies) is kept, the attributes are stored one
// by one, and any failure puts the old record back.
#include <arpa/inet.h>
#include <errno.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is(const config_value* v, const char* name) { return v->name != nullptr && strcasecmp(v->name, name) == 0; }

uint32_t cfg_flags(const pkg* p) { return ntohl(p->pkg.flags); }
void set_cfg(pkg* p, uint32_t bits) { p->pkg.flags = htonl(cfg_flags(p) | bits); }
void clear_cfg(pkg* p, uint32_t bits) { p->pkg.flags = htonl(cfg_flags(p) & ~bits); }
bool multi(const pkg* p) { return (cfg_flags(p) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) != 0; }
bool system_multi(const pkg* p) { return (cfg_flags(p) & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0; }

const uint32_t kTransitory = CF_PACKAGE_WAIT_RECONFIG | CF_PACKAGE_HALTING | CF_PACKAGE_STARTING |
                             CF_PACKAGE_WAIT_HALT | CF_PACKAGE_WAIT_START | CF_PACKAGE_WAIT_RELOCATE |
                             CF_PACKAGE_FAILING | CF_PACKAGE_WAIT_FAIL | CF_PACKAGE_RECONFIGURING;

// A structured package error of type 9, subtype 26 on p, with zoption.
void z_misc(pkg* p, const char* text) {
  if (zoption && p != nullptr) cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 9, 26, "%s", text);
}

// A text value copied into a record field of size bytes; longer values
// are refused with the length message.
int copy_field(char* dest, size_t size, const config_value* v, const char* path, cl_clogh* log) {
  const char* s = text_or_empty(v->value);
  if (strlen(s) >= size) {
    cf_adf_log(log, "%s:%d: %s value is too long. Its length should not exceed %zu characters.\n", path,
               static_cast<int>(v->line), v->name, size - 1);
    return -1;
  }
  memcpy(dest, s, strlen(s) + 1);
  return 0;
}

// A value that becomes the name of a line-format object may not hold the
// characters that format uses as separators.
int check_object_name(const config_value* v, const char* path, cl_clogh* log) {
  if (strpbrk(text_or_empty(v->value), "|=") == nullptr) return 0;
  cf_adf_log(log, "%s:%d: Invalid %s value (%s): it may not contain '|' or '='.\n", path, static_cast<int>(v->line),
             v->name, text_or_empty(v->value));
  return -1;
}

int save_timeout(config_value* v, uint32_t* field, const char* path, cl_clogh* log) {
  const char* s = text_or_empty(v->value);
  if (strcasecmp(s, "no_timeout") == 0) {
    *field = 0;
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long n = strtoul(s, &end, 10);
  if (end == s || errno == ERANGE || n > 4294) {
    cf_adf_log(log, "%s:%d: %s value cannot be greater than %d seconds.\n", path, static_cast<int>(v->line), v->name,
               4294);
    return -1;
  }
  if (n == 0)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s value of %u is equivalent to no_timeout, line %d\n", v->name, 0u,
            static_cast<int>(v->line));
  else if (n <= 10)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s value of %u might be too low, line %d\n", v->name,
            static_cast<unsigned>(n), static_cast<int>(v->line));
  *field = htonl(static_cast<uint32_t>(n));
  return 0;
}

int save_script_log_file(config_value* v, pkg* p, cl_clogh* log) {
  std::string s = text_or_empty(v->value);
  if (s.find('$') == std::string::npos) {
    hm_free(p->script_log_file);
    p->script_log_file = hm_strdup(s.c_str());
    return 0;
  }
  size_t slashes = 0;
  for (char ch : s) slashes += ch == '/';
  const std::string var = "$HM_PACKAGE";
  for (size_t i = 0; i < slashes; i++) {
    size_t at = s.find(var);
    if (at == std::string::npos) break;
    s.replace(at, var.size(), p->pkg.pkg_name);
  }
  char buf[4096];
  if (expand_platform_vars(s.c_str(), buf, sizeof buf) != 0) {
    const char* why = strerror(errno);
    cf_adf_log(log, "Unabled to retrieve platform variable in script log file %s for package %s. %s\n",
               text_or_empty(v->value), p->pkg.pkg_name, why);
    if (zoption)
      cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 9, 26,
                           "Unabled to retrieve platform variable in script log file %s for package %s. %s\n",
                           text_or_empty(v->value), p->pkg.pkg_name, why);
    return -1;
  }
  hm_free(p->script_log_file);
  p->script_log_file = hm_strdup(buf);
  hm_free(v->value);
  v->value = hm_strdup(buf);
  return 0;
}

int save_policy(config_value* v, pkg* p, const char* path, cl_clogh* log) {
  if (multi(p)) {
    cf_adf_log(log, "%s cannot be used with multi_node or system_multi_node package %s, line %d\nRemove %s entry.\n",
               v->name, p->pkg.pkg_name, static_cast<int>(v->line), v->name);
    return -1;
  }
  (void)path;
  const char* s = text_or_empty(v->value);
  if (is(v, "failover_policy")) {
    clear_cfg(p, BCONFIG_PKG_MIN_PACKAGE_NODE | BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_SITE_PREFERRED_MANUAL);
    if (strcasecmp(s, "min_package_node") == 0) set_cfg(p, BCONFIG_PKG_MIN_PACKAGE_NODE);
    if (strcasecmp(s, "site_preferred") == 0) set_cfg(p, BCONFIG_PKG_SITE_PREFERRED);
    if (strcasecmp(s, "site_preferred_manual") == 0) set_cfg(p, BCONFIG_PKG_SITE_PREFERRED_MANUAL);
    return 0;
  }
  if (strcasecmp(s, "automatic") != 0) return 0;
  set_cfg(p, BCONFIG_PKG_FAILBACK_AUTOMATIC);
  if (cfg_flags(p) & BCONFIG_PKG_ALL_NODES) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "WARNING: For Package %s, node_name is set to *\nand failback_policy is set to automatic. This\n"
            "combination can lead to unexpected package failovers.\n",
            p->pkg.pkg_name);
    if (zoption)
      cf_add_error_warning(&p->lists[CF_PKG_WARNINGS], 1, 2,
                           "For Package %s, all nodes were eligible nodes to run the package and Failback Policy is "
                           "set to automatic. This\ncombination can lead to unexpected package failovers.\n",
                           p->pkg.pkg_name);
  }
  return 0;
}

int save_successor_halt_timeout(config_value* v, pkg* p, cl_clogh* log) {
  const char* s = text_or_empty(v->value);
  if (strcasecmp(s, "NO_TIMEOUT") == 0) {
    p->pkg.successor_halt_timeout = htonl(BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT);
    return 0;
  }
  regex_t re;
  bool ok = regcomp(&re, "^[ ]*[0-9]+[ ]*$", REG_EXTENDED | REG_NOSUB) == 0;
  if (ok) {
    ok = regexec(&re, s, 0, nullptr, 0) == 0;
    regfree(&re);
  }
  errno = 0;
  unsigned long n = ok ? strtoul(s, nullptr, 10) : 0;
  if (!ok || errno == ERANGE || n >= BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT) {
    cf_adf_log(log, "Invalid %s value\n", v->name);
    return -1;
  }
  p->pkg.successor_halt_timeout = htonl(static_cast<uint32_t>(n));
  return 0;
}

int save_email_id(cl* c, pkg* p, cl_clogh* log) {
  const char* oldest = cf_get_oldest_hm_version(c);
  if (oldest != nullptr && version_compare(oldest, "A.11.20.10") >= 0) return 0;
  static const char kText[] =
      "ERROR: email_id attribute cannot be configured unless all nodes in\nthe cluster are running Hexmoor version "
      "%s or higher.\n";
  cf_adf_log(log, kText, "A.11.20.10");
  if (zoption) cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 8, 23, kText, "A.11.20.10");
  return -1;
}

// What a refused transposition puts back: the stored record where it was
// (after prev) and the cluster's generic resources as they were.
struct Saved {
  pkg* old = nullptr;
  pkg* prev = nullptr;
  yo* genres = nullptr;
};

// Drops the new record and puts back what Saved holds.
void restore(cl* c, pkg** fresh, Saved& s) {
  if (*fresh != nullptr) cf_destroy_package(c, fresh);
  if (s.old != nullptr) cl_list_insert(&c->pkgs, s.prev, s.old);
  yo_delete(&c->genres);
  c->genres = s.genres;
  s.genres = nullptr;
}

}  // namespace

int save_pkg_node_name_list(cl_list2* values, cl* c, pkg* p, pkg* /*old*/, const char* path, cl_clogh* log) {
  int count = cl_list2_size(values);
  return cf_each_value_until(values, [&](config_value* v) -> int {
    const char* name = text_or_empty(v->value);
    int line = static_cast<int>(v->line);
    if (strcmp(name, "*") == 0) {
      if (count > 1) {
        cf_adf_log(log,
                   "%s:%d: Found node_name entry with a \"node_name *\" entry\n for the package %s.\nDo not specify "
                   "both node_name entries and \"node_name *\" entry.\n",
                   path, line, p->pkg.pkg_name);
        return -1;
      }
      set_cfg(p, BCONFIG_PKG_ALL_NODES);
      return 0;
    }
    cf_node* n = cf_lookup_node_by_name(c, name);
    if (n == nullptr) {
      cf_adf_log(log, "%s:%d: node_name (%s) is not part of the cluster.\nSpecify a node that is part of the cluster.\n",
                 path, line, name);
      return -1;
    }
    if (n->flags & CF_NODE_EXPIRED) {
      cf_adf_log(log, "Unable to communicate with node %s\n", name);
      if (zoption) cf_add_error_warning(&n->errors, 6, 11, "Unable to communicate with node %s\n", name);
      return -1;
    }
    uint32_t order = 0;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      if (pn->node.node_id == n->node.node_id) {
        cf_adf_log(log, "%s:%d: node_name %s specified twice\nRemove or modify the node name\n", path, line, name);
        return -1;
      }
      order = std::max(order, ntohl(pn->node.order));
    }
    cf_p_node* pn = cf_append<cf_p_node>(p->nodes);
    pn->node.node_id = n->node.node_id;
    pn->node.order = htonl(order + 1);
    return 0;
  });
}

int save_pkg_storage_group_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, uint32_t* counter,
                                cl_clogh* log) {
  return cf_each_value_until(values, [&](config_value* v) -> int {
    int line = static_cast<int>(v->line);
    const char* cvm = pm_smnp_cvm_package_name();
    if (cvm == nullptr) {
      cf_adf_log(log,
                 "Cannot use the STORAGE_GROUP attribute since there is no CVM functionality installed on the "
                 "cluster, line %d\n",
                 line);
      return -1;
    }
    if (check_object_name(v, path, log) != 0) {
      return -1;
    }
    if (cf_lookup_p_stg_grp(p, text_or_empty(v->value)) != nullptr) {
      cf_adf_log(log,
                 "%s:%d: storage_group %s specified twice.\nStorage group names have to be unique. Modify the "
                 "Storage group name.\n",
                 path, line, text_or_empty(v->value));
      return -1;
    }
    auto* g = cf_append<cf_p_stg_grp>(p->stg_grps);
    if (copy_field(g->grp.name, sizeof g->grp.name, v, path, log) != 0) {
      return -1;
    }
    g->grp.kind = htonl(1);
    cf_p_dep* d = cf_check_n_add_pkg_dependency(c, p, cvm, line, old, counter, log);
    std::string cond = std::string(cvm) + " = UP";
    if (d == nullptr || cf_set_dependency_condition(c, p, d, cond.c_str(), line, log) != 0) {
      return -1;
    }
    d->dep.flags = htonl((ntohl(d->dep.flags) & ~0xFu) | BCONFIG_DEP_SAME_NODE);
    return 0;
  });
}

int save_pkg_dependency_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, uint32_t* counter,
                             cl_clogh* log) {
  return cf_each_value_until(values, [&](config_value* v) -> int {
    int line = static_cast<int>(v->line);
    if (check_object_name(v, path, log) != 0) {
      return -1;
    }
    cf_p_dep* d = cf_check_n_add_pkg_dependency(c, p, text_or_empty(v->value), line, old, counter, log);
    if (d == nullptr) {
      return -1;
    }
    return cf_each_child_until(v->children, [&](config_value* ch) {
      if (is(ch, "dependency_condition"))
        return cf_set_dependency_condition(c, p, d, text_or_empty(ch->value), static_cast<int>(ch->line), log) != 0
                   ? -1
                   : 0;
      if (!is(ch, "dependency_location")) return 0;
      const char* s = text_or_empty(ch->value);
      uint32_t bit = strcasecmp(s, "same_node") == 0        ? BCONFIG_DEP_SAME_NODE
                     : strcasecmp(s, "any_node") == 0       ? BCONFIG_DEP_ANY_NODE
                     : strcasecmp(s, "different_node") == 0 ? BCONFIG_DEP_DIFFERENT_NODE
                     : strcasecmp(s, "all_nodes") == 0      ? BCONFIG_DEP_ALL_NODES
                                                            : 0u;
      if (bit == 0) {
        cf_adf_log(log, "%s:%d: Invalid dependency_location value (%s).\n", path, static_cast<int>(ch->line), s);
        return -1;
      }
      d->dep.flags = htonl(ntohl(d->dep.flags) | bit);
      return 0;
    });
  });
}

int save_pkg_service_list(cl_list2* values, cl* /*c*/, pkg* p, pkg* old, const char* path, cl_clogh* log) {
  uint32_t counter = 1;
  return cf_each_value_until(values, [&](config_value* v) -> int {
    int line = static_cast<int>(v->line);
    const char* name = text_or_empty(v->value);
    if (check_object_name(v, path, log) != 0) {
      return -1;
    }
    for (cf_p_service* s : cf_each<cf_p_service>(p->services))
      if (strcmp(s->service.service_name, name) == 0) {
        cf_adf_log(log,
                   "%s:%d: service_name %s specified twice\nService names have to be unique. Modify the service "
                   "name.\n",
                   path, line, name);
        return -1;
      }
    auto* s = cf_append<cf_p_service>(p->services);
    cf_p_service* was = nullptr;
    if (old != nullptr)
      was = cf_find<cf_p_service>(old->services,
                                  [&](cf_p_service* o) { return strcmp(o->service.service_name, name) == 0; });
    if (was != nullptr) {
      s->service = was->service;
      if (was->object != nullptr && (s->object = cf_copy_object(was->object, log)) == nullptr) {
        return -1;
      }
    } else {
      uint32_t id = cf_private_next_serv_id(old, counter);
      s->service.service_id = htonl(id);
      counter = id + 1;
    }
    memset(s->service.service_name, 0, sizeof s->service.service_name);
    if (copy_field(s->service.service_name, sizeof s->service.service_name, v, path, log) != 0) {
      return -1;
    }
    return cf_each_child_until(v->children, [&](config_value* ch) {
      const char* t = text_or_empty(ch->value);
      int cl_line = static_cast<int>(ch->line);
      if (is(ch, "service_fail_fast_enabled")) {
        if (strcasecmp(t, "yes") == 0) {
          s->service.flags = htonl(8);
        } else if (system_multi(p)) {
          cf_adf_log(log, "%s:%d: Invalid %s value.\nMust specify yes for system_multi_node packages.\n", path,
                     cl_line, ch->name);
          return -1;
        } else {
          s->service.flags = 0;
        }
      } else if (is(ch, "service_halt_timeout")) {
        unsigned long n = strtoul(t, nullptr, 10);
        if (n == 0)
          cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s:%d: %s value of %u is equivalent to 1 sec.\n", path, cl_line,
                  ch->name, 0u);
        s->service.halt_timeout = htonl(static_cast<uint32_t>(n));
      } else if (is(ch, "service_restart")) {
        uint32_t n = strcasecmp(t, "unlimited") == 0 ? 0xFFFFFFFFu
                     : strcasecmp(t, "none") == 0    ? 0u
                                                     : static_cast<uint32_t>(atoi(t));
        s->service.spare_52 = htonl(n);  // the restart count
      }
      return 0;
    });
  });
}

int save_pkg_weight_list(cl_list2* values, cl* /*c*/, pkg* p, pkg* old, const char* path, cl_clogh* log) {
  return cf_each_value_until(values, [&](config_value* v) -> int {
    int line = static_cast<int>(v->line);
    const char* name = text_or_empty(v->value);
    if (check_object_name(v, path, log) != 0) {
      return -1;
    }
    if (cf_lookup_p_weight_by_name(p, name) != nullptr) {
      cf_adf_log(log, "WEIGHT_NAME %s is specified twice, line %d\n", name, line);
      return -1;
    }
    auto* w = cf_append<cf_p_weight>(p->weights);
    w->weight.spare_0 = htonl(1);
    w->name = hm_strdup(name);
    cf_p_weight* was = old != nullptr ? cf_lookup_p_weight_by_name(old, name) : nullptr;
    if (was != nullptr && was->object != nullptr && (w->object = cf_copy_object(was->object, log)) == nullptr) {
      return -1;
    }
    return cf_each_child_until(v->children, [&](config_value* ch) {
      if (!is(ch, "weight_value")) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s:%d: %s Invalid attribute. weight_value must follow weight_name\n",
                path, static_cast<int>(ch->line), ch->name);
        return -1;
      }
      if (copy_field(w->weight.value, sizeof w->weight.value, ch, path, log) != 0) return -1;
      hm_free(w->value);
      w->value = hm_strdup(text_or_empty(ch->value));
      return 0;
    });
  });
}

int save_nonupcc_pkg_env_list(cl_list2* values, cl* /*c*/, pkg* p, pkg* /*old*/, const char* /*path*/,
                              cl_clogh* /*log*/) {
  return cf_each_value_until(values, [&](config_value* v) -> int {
    if (int rc = cl_append_to_var_buf(&p->env, "%s %s\n", text_or_empty(v->name), text_or_empty(v->value)); rc != 0)
      return rc;
    return cf_each_child_until(v->children, [&](config_value* ch) {
      return cl_append_to_var_buf(&p->env, "%s %s\n", text_or_empty(ch->name), text_or_empty(ch->value));
    });
  });
}

int save_pkg_subtree_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log) {
  cl_list2_element* first = cl_list2_first(values);
  if (first == nullptr) return 0;
  auto* v = static_cast<config_value*>(first->data);
  const char* t = text_or_empty(v->value);
  int line = static_cast<int>(v->line);
  path = text_or_empty(path);
  if (is(v, "package_type")) {
    clear_cfg(p, BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE);
    if (strcasecmp(t, "multi_node") == 0) set_cfg(p, BCONFIG_PKG_MULTI_NODE);
    if (strcasecmp(t, "system_multi_node") == 0) set_cfg(p, BCONFIG_PKG_SYSTEM_MULTI_NODE);
    return 0;
  }
  if (is(v, "node_name")) return save_pkg_node_name_list(values, c, p, old, path, log);
  if (is(v, "auto_run") || is(v, "node_fail_fast_enabled")) {
    bool run = is(v, "auto_run");
    uint32_t bit = run ? BCONFIG_PKG_AUTO_RUN : BCONFIG_PKG_NODE_FAIL_FAST;
    if (strcasecmp(t, "yes") == 0) {
      set_cfg(p, bit);
      return 0;
    }
    if (system_multi(p)) {
      if (run) {
        cf_adf_log(log, "\"package_type system_multi_node\" must have \"auto_run yes\"\nfor package %s, line %d\n",
                   p->pkg.pkg_name, line);
        if (zoption)
          cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 1, 1,
                               "System multi-node package must have Initial Auto Run enabled for package %s.\n",
                               p->pkg.pkg_name);
      } else {
        cf_adf_log(log,
                   "\"package_type  system_multi_node\" must have \"node_fail_fast_enabled  yes\"\nfor package %s, "
                   "line %d\n",
                   p->pkg.pkg_name, line);
        if (zoption)
          cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 1, 1,
                               "System multi-node package must have Node Fail Fast enabled for package %s.\n",
                               p->pkg.pkg_name);
      }
      return -1;
    }
    clear_cfg(p, bit);
    return 0;
  }
  if (is(v, "run_script") || is(v, "halt_script")) {
    bool run = is(v, "run_script");
    char* field = run ? p->pkg.run_script : p->pkg.halt_script;
    const char* was = old != nullptr ? (run ? old->pkg.run_script : old->pkg.halt_script) : nullptr;
    if (cf_private_check_script_path(v->name, t, was, p, log) != 0) {
      cf_adf_log(log, "Invalid %s entry.\n", v->name);
      return -1;
    }
    return copy_field(field, sizeof p->pkg.run_script, v, path, log);
  }
  if (is(v, "script_log_file")) return save_script_log_file(v, p, log);
  if (is(v, "run_script_timeout")) return save_timeout(v, &p->pkg.run_script_timeout, path, log);
  if (is(v, "halt_script_timeout")) return save_timeout(v, &p->pkg.halt_script_timeout, path, log);
  if (is(v, "failover_policy") || is(v, "failback_policy")) return save_policy(v, p, path, log);
  if (is(v, "local_lan_failover_allowed")) {
    if (strcasecmp(t, "yes") == 0) set_cfg(p, BCONFIG_PKG_LOCAL_LAN_FAILOVER);
    return 0;
  }
  if (is(v, "storage_group")) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "%s:%d: WARNING!!! STORAGE_GROUP is intended to support CVM 3.5 only. This parameter has been "
            "depreciated! It will be obsoleted in a future Hexmoor release! For CVM 4.1 or later disk groups, please "
            "replace it by configuring package dependency on HM-CFS-pkg inside this package.\n",
            path, line);
    if (system_multi(p)) {
      cf_adf_log(log, "%s:%d: storage_group cannot be used with system_multi_node package %s.\nRemove storage_group entry.\n",
                 path, line, p->pkg.pkg_name);
      return -1;
    }
    uint32_t counter = 1;
    return save_pkg_storage_group_list(values, c, p, old, path, &counter, log);
  }
  if (is(v, "priority")) {
    p->pkg.priority = htonl(strcasecmp(t, "no_priority") == 0 ? 0u : static_cast<uint32_t>(atoi(t)));
    return 0;
  }
  if (is(v, "successor_halt_timeout")) return save_successor_halt_timeout(v, p, log);
  if (is(v, "dependency_name")) {
    if (system_multi(p)) {
      cf_adf_log(log,
                 "%s:%d: dependency_name cannot be used with system_multi_node package %s.\nRemove dependency_name "
                 "entry.\n",
                 path, line, p->pkg.pkg_name);
      return -1;
    }
    uint32_t counter = 1;
    return save_pkg_dependency_list(values, c, p, old, path, &counter, log);
  }
  if (is(v, "service_name")) return save_pkg_service_list(values, c, p, old, path, log);
  if (is(v, "weight_name")) return save_pkg_weight_list(values, c, p, old, path, log);
  if (is(v, "monitored_subnet") || is(v, "subnet")) return save_pkg_monitored_subnet_list(values, c, p, old, path, log);
  if (is(v, "cluster_interconnect_subnet")) return save_pkg_cluster_interconnect_subnet_list(values, c, p, old, path, log);
  if (is(v, "ip_subnet")) {
    if (verify_ip_subnet_ip_address(values, c, p, old, path, log) != 0) return -1;
    return verify_ip_subnet_node_list(values, c, p, old, path, log);
  }
  if (is(v, "user_name")) return save_pkg_acp_list(values, c, p, old, path, log) != 0 ? -1 : 0;
  if (is(v, "generic_resource_name")) return save_pkg_genres_list(values, c, p, path, log);
  if (is(v, "resource_name")) return 0;
  if (is(v, "email_id")) return save_email_id(c, p, log);
  if (cfg_flags(p) & BCONFIG_PKG_MODULAR) return 0;
  return save_nonupcc_pkg_env_list(values, c, p, old, path, log);
}

int transpose_pkg_into_cl(cl* c, config_value* root, int validate, const char* path, int apply, cl_clogh* log) {
  if (c == nullptr || root == nullptr || !is(root, "PACKAGE_NAME")) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "The package file's value tree has no package_name.\n");
    return -1;
  }
  path = text_or_empty(path);
  const char* name = text_or_empty(root->value);
  if (strlen(name) >= sizeof(((bconfig_pkg*)nullptr)->pkg_name) || strpbrk(name, " \t/\\*") != nullptr) {
    cf_adf_log(log, "Invalid package_name value (%s).\n", name);
    return -1;
  }
  uint32_t id = cf_private_get_unique_pkg_id(c, nullptr);
  pkg* old = cf_lookup_package_by_name(c, name);
  pkg* prev = nullptr;
  if (old != nullptr) {
    if (cf_is_rehearsal_package(old, log) && apply) {
      char text[256];
      snprintf(text, sizeof text, "ERROR: Operation not allowed. Package %s is a rehearsal package.\n", name);
      cf_adf_log(log, "%s", text);
      z_misc(old, text);
      return 1;
    }
    char rehearsal[48];
    snprintf(rehearsal, sizeof rehearsal, "DRxR_%u", ntohl(old->pkg.pkg_id));
    if (cf_lookup_package_by_name(c, rehearsal) != nullptr) {
      static const char kRehearsing[] =
          "WARNING: Command is being executed for a package for which rehearsal is in progress.\nAdding/removing "
          "configured nodes might leave rehearsal in inconsistent state.\n\n";
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", kRehearsing);
      z_misc(old, kRehearsing);
    }
    if (old->flags & (CF_PKG_NEW | CF_PKG_MODIFIED)) {
      char text[256];
      snprintf(text, sizeof text, "Package %s has been specified more than once.\n", name);
      cf_adf_log(log, "%s", text);
      z_misc(old, text);
      return -1;
    }
    if (old->flags & kTransitory) {
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
              "Failed to perform the operation since the package %s is in %s state. Please try later.\n", name,
              pkg_state_to_string(old->flags));
      return 2;
    }
    id = ntohl(old->pkg.pkg_id);
    prev = reinterpret_cast<pkg*>(old->link.prev);
    cl_list_remove(&c->pkgs, old);
    if (apply) cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Package %s already exists. It will be modified.\n", name);
  } else {
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF,
            apply ? "Attempting to add package %s.\n" : "Attempting to validate package %s.\n", name);
  }

  Saved saved{old, prev, c->genres != nullptr ? yo_duplicate(c->genres) : nullptr};
  pkg* p = cf_append<pkg>(c->pkgs);
  p->pkg.spare_8 = htonl(2);
  p->pkg.pkg_id = htonl(id);
  p->current_owner = CF_PKG_NO_OWNER;
  if (old != nullptr) {
    p->flags |= CF_PKG_MODIFIED;
    if (old->pkg_object != nullptr && (p->pkg_object = cf_copy_object(old->pkg_object, log)) == nullptr) {
      restore(c, &p, saved);
      return -1;
    }
  } else {
    p->flags |= CF_PKG_NEW;
  }
  if (validate) set_cfg(p, BCONFIG_PKG_MODULAR);
  if (old != nullptr) {
    const char* refusal = nullptr;
    char text[512];
    if (is_package_in_maintenance(old) || (old->flags & CF_PKG_MAINTENANCE)) {
      if (!((old->flags & CF_PKG_DOWN) && !(old->flags & CF_PKG_SWITCHING)))
        refusal = "Cannot modify/verify package configuration of an online package\nwhen it is in maintenance mode.\n";
      else
        p->flags |= CF_PKG_MAINTENANCE;
    }
    if (refusal == nullptr && (old->flags2 & CF_PACKAGE_HALT_ABORTED))
      refusal = "Cannot modify/verify package configuration of a package\nwhen it is in halt_aborted state.\n";
    if (refusal == nullptr && old->online_reconfig_failed) {
      snprintf(text, sizeof text,
               "Cannot modify/verify package configuration of the package %s when an earlier online "
               "reconfiguration had failed.\n",
               name);
      refusal = text;
    }
    if (refusal != nullptr) {
      cf_adf_log(log, "%s", refusal);
      z_misc(old, refusal);
      restore(c, &p, saved);
      return -1;
    }
  }
  snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "%s", name);

  bool genres = false;
  for (cl_list2_element* g = cl_list2_first(root->children); g != nullptr; g = cl_list2_next(g)) {
    auto* list = static_cast<cl_list2*>(g->data);
    cl_list2_element* f = cl_list2_first(list);
    if (f != nullptr && is(static_cast<config_value*>(f->data), "generic_resource_name")) genres = true;
    if (save_pkg_subtree_list(list, c, p, old, path, log) != 0) {
      restore(c, &p, saved);
      return -1;
    }
  }
  if (!genres) cf_check_package_not_in_genres_and_delete(c, p, log);
  if (validate) {
    cf_save_pkg_config(root, p);
    cf_save_pkg_prefixes(root, p);
    int dup = cf_verify_duplicate_attr(p, "vg", "vg", 0, log);
    dup |= cf_verify_duplicate_attr(p, "fs_name", "fs_directory", 1, log);
    dup |= cf_verify_duplicate_attr(p, "fs_name", "fs_name", 1, log);
    dup |= cf_verify_duplicate_attr(p, "external_pre_script", "external_pre_script", 0, log);
    dup |= cf_verify_duplicate_attr(p, "external_script", "external_script", 0, log);
    if (cf_verify_dg_names(p, log) != 0) dup = 1;
    if (dup != 0) {
      restore(c, &p, saved);
      return -1;
    }
  }
  if (validate && old != nullptr && check_online_attribute_changes(c, old, p, root, log) != 0) {
    restore(c, &p, saved);
    return -1;
  }
  if (cf_validate_scripts(c, p, log) != 0) {
    restore(c, &p, saved);
    return -1;
  }
  if (genres && validate && !cf_is_genres_modular_pkg_allowed(c, p, log)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "NOTE: Cannot configure the package %s with generic resource(s)\nsince the module hm/generic_resource is "
            "not present in the package configuration file.\nPlease configure the module hm/generic_resource before "
            "using Generic Resource.\n",
            name);
    restore(c, &p, saved);
    return -1;
  }
  if (!cf_is_vmfs_pkg_allowed(c, p, log)) {
    restore(c, &p, saved);
    return -1;
  }
  // The old record has been replaced for good.
  yo_delete(&saved.genres);
  if (old != nullptr) cf_destroy_package(nullptr, &old);
  return 0;
}
