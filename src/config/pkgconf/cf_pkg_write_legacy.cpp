// The legacy form of the package file writer: a package without the modular
// flag written from the fixed fields of its record, attribute by attribute
// in the order of module hm/all.0.  Single-valued attributes stand on a line
// of their own after a blank line; the per-attribute rules are in
// write_attr_from_pkg_struct.
//
// Contents the record should not hold (an unknown subnet access, a policy
// host without users, a package policy role other than package_admin) end
// the writing: the error line is written into the output, which the caller
// then discards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"

namespace {

std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string upper(const char* s) {
  std::string u = s != nullptr ? s : "";
  for (char& ch : u) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return u;
}

bool named(const adf_attribute* a, const char* name) { return strcasecmp(a->name, name) == 0; }

// One attribute's lines.
struct legacy {
  FILE* out;
  adf_attribute* a;
  int level;
  pkg* p;
  cl* c;
  cl_clogh* log;
  std::string name;  // as the module defines it
  std::string NAME;  // the same in upper case

  uint32_t flags() const { return ntohl(p->pkg.flags); }
  bool multi() const { return (flags() & BCONFIG_PKG_MULTI_NODE) != 0; }
  bool system_multi() const { return (flags() & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0; }
  bool failover() const { return !multi() && !system_multi(); }

  void V(const std::string& n, const std::string& v) const { fprintf(out, "%s\t\t\t%s\n", n.c_str(), v.c_str()); }
  void LV(const std::string& n, const std::string& v) const { fprintf(out, "\n%s\t\t\t%s\n", n.c_str(), v.c_str()); }
  void P(const std::string& n) const { fprintf(out, "#%s\t\t\t\n", n.c_str()); }
  void LP(const std::string& n) const { fprintf(out, "\n#%s\t\t\t\n", n.c_str()); }
  void B() const {
    if (level > 0) write_attr_comment_to_ascii(out, a, level);
  }
  void Bplus() const {
    if (level > 0) {
      write_attr_comment_to_ascii(out, a, level);
      fputc('\n', out);
    }
  }
  void N() const {
    if (level != 0) fputc('\n', out);
  }
  int fail(const char* line) const {
    fputs(line, out);
    return -1;
  }

  std::string node_name(uint32_t id) const {
    cf_node* n = cf_lookup_node(c, id);
    return n != nullptr ? field(n->node.node_name, sizeof n->node.node_name) : std::string();
  }

  int package_type() const {
    B();
    const char* type = "FAILOVER";
    if (multi() && !system_multi()) type = "MULTI_NODE";
    if (system_multi() && !multi()) type = "SYSTEM_MULTI_NODE";
    LV(name, type);
    N();
    return 0;
  }

  int failover_policy() const {
    if (!failover()) return 0;
    B();
    uint32_t bits = flags() & (BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_SITE_PREFERRED_MANUAL |
                               BCONFIG_PKG_MIN_PACKAGE_NODE);
    const char* policy = "CONFIGURED_NODE";
    if (bits == BCONFIG_PKG_SITE_PREFERRED) policy = "SITE_PREFERRED";
    if (bits == BCONFIG_PKG_SITE_PREFERRED_MANUAL) policy = "SITE_PREFERRED_MANUAL";
    if (bits == BCONFIG_PKG_MIN_PACKAGE_NODE) policy = "MIN_PACKAGE_NODE";
    LV(NAME, policy);
    N();
    return 0;
  }

  int failback_policy() const {
    if (!failover()) return 0;
    B();
    LV(NAME, (flags() & BCONFIG_PKG_FAILBACK_AUTOMATIC) ? "AUTOMATIC" : "MANUAL");
    N();
    return 0;
  }

  int priority() const {
    B();
    uint32_t prio = ntohl(p->pkg.priority);
    LV(name, prio == BCONFIG_PKG_NO_PRIORITY ? std::string("NO_PRIORITY") : std::to_string(static_cast<int32_t>(prio)));
    N();
    return 0;
  }

  int node_names() const {
    Bplus();
    if (flags() & BCONFIG_PKG_ALL_NODES) {
      fprintf(out, "%s\t\t\t*\n", name.c_str());
    } else {
      for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
        uint32_t id = ntohl(e->node.node_id);
        std::string n = node_name(id);
        if (n.empty()) {
          cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF,
                  "Node with id %d no longer exists in the \nconfiguration.  It may have been removed by another\n"
                  "configuration operation running concurrently.\nThis node will be skipped.\n",
                  static_cast<int>(id));
          continue;
        }
        V(name, n);
      }
    }
    N();
    return 0;
  }

  int yes_no(uint32_t bit) const {
    B();
    LV(name, (flags() & bit) ? "YES" : "NO");
    N();
    return 0;
  }

  int script(const char* path, size_t size) const {
    B();
    LV(name, field(path, size));
    N();
    return 0;
  }

  int timeout(uint32_t network_order) const {
    B();
    uint32_t t = ntohl(network_order);
    LV(name, t == 0 ? std::string("NO_TIMEOUT") : std::to_string(t));
    N();
    return 0;
  }

  int script_log_file() const {
    B();
    if (p->script_log_file != nullptr && p->script_log_file[0] != '\0')
      LV(name, p->script_log_file);
    else if (level > 0)
      LP(name);
    N();
    return 0;
  }

  int storage_groups() const {
    Bplus();
    if (level > 0 && p->stg_grps.count == 0) P(name);
    for (cf_p_stg_grp* g : cf_each<cf_p_stg_grp>(p->stg_grps))
      if (ntohl(g->grp.kind) == 1) V(name, field(g->grp.name, sizeof g->grp.name));
    N();
    return 0;
  }

  int dependencies() const {
    B();
    if (p->deps.count > 0) N();
    // The volume manager's system multi-node package is implied by storage
    // groups and not written beside them.
    const char* cvm = p->stg_grps.count > 0 ? pm_smnp_cvm_package_name() : nullptr;
    int written = 0;
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      uint32_t id = ntohl(d->dep.pkg_id);
      pkg* on = cf_lookup_package(c, id);
      if (on == nullptr) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF,
                "Required package id %d does not exist.  It may have been\nremoved by an earlier configuration "
                "operation running\nconcurrently.  This package will be skipped.\n",
                static_cast<int>(id));
        continue;
      }
      std::string dependee = field(on->pkg.pkg_name, sizeof on->pkg.pkg_name);
      if (cvm != nullptr && dependee == cvm) continue;
      V(NAME, dependee);
      if (d->condition != nullptr && d->condition[0] != '\0')
        V("DEPENDENCY_CONDITION", d->condition);
      else
        fprintf(out, "%s\t\t\t%s = %s\n", "DEPENDENCY_CONDITION", dependee.c_str(), "UP");
      uint32_t loc = ntohl(d->dep.flags);
      const char* location = "";
      if (loc & BCONFIG_DEP_SAME_NODE)
        location = "SAME_NODE";
      else if (loc & BCONFIG_DEP_ANY_NODE)
        location = "ANY_NODE";
      else if (loc & BCONFIG_DEP_DIFFERENT_NODE)
        location = "DIFFERENT_NODE";
      else if (loc & BCONFIG_DEP_ALL_NODES)
        location = "ALL_NODES";
      V("DEPENDENCY_LOCATION", location);
      N();
      written++;
    }
    if (level >= 1 && written == 0) {
      LP(name);
      P("DEPENDENCY_CONDITION");
      fprintf(out, "#%s\t\t\t%s\n", "DEPENDENCY_LOCATION", "SAME_NODE");
      N();
    }
    return 0;
  }

  int weights() const {
    B();
    if (p->weights.count > 0) N();
    for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights)) {
      V(name, w->name != nullptr ? w->name : "");
      V("WEIGHT_VALUE", w->value != nullptr ? w->value : "");
      N();
    }
    if (level >= 1 && p->weights.count == 0) {
      LP(name);
      P("WEIGHT_VALUE");
      N();
    }
    return 0;
  }

  int services() const {
    Bplus();
    if (level > 0 && p->services.count == 0) {
      P(name);
      P("SERVICE_FAIL_FAST_ENABLED");
      P("SERVICE_HALT_TIMEOUT");
      N();
    }
    for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
      std::string sn = field(s->service.service_name, sizeof s->service.service_name);
      if (s->service.service_id == 0 && sn.empty()) continue;
      V(name, sn);
      V("SERVICE_FAIL_FAST_ENABLED", (ntohl(s->service.flags) & 0x8) ? "YES" : "NO");
      V("SERVICE_HALT_TIMEOUT", std::to_string(ntohl(s->service.halt_timeout)));
      N();
    }
    return 0;
  }

  // The access line of a monitored subnet; false for an unknown value.
  bool access_line(uint32_t access) const {
    if (access == 1) V("MONITORED_SUBNET_ACCESS", "FULL");
    else if (access == 2) V("MONITORED_SUBNET_ACCESS", "PARTIAL");
    else if (access != 0) return false;
    return true;
  }

  int prefix_of(const cf_p_subnet6* s) const {
    cf_sub_net6* cs = cf_lookup_sub_net6(c, s->subnet);
    return hm_netmask6_to_prefix(cs != nullptr ? cs->prefix_mask : s->prefix_mask);
  }

  static std::string ip4(uint32_t network_order) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{network_order};
    return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "";
  }
  static std::string ip6(const unsigned char* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    return hm_inet_ntop(AF_INET6, addr, text, sizeof text) != nullptr ? text : "";
  }
  static bool zero6(const unsigned char* a) {
    for (int i = 0; i < 16; i++)
      if (a[i] != 0) return false;
    return true;
  }

  // The placeholders of a subnet attribute: once, at a level above 0, when
  // the package has no subnets or at its first subnet without an address.
  struct placeholders {
    const legacy* l;
    bool done = false;
    bool monitored;
    void maybe() {
      if (done || l->level <= 0) return;
      done = true;
      l->P(l->NAME);
      if (monitored) l->P("MONITORED_SUBNET_ACCESS");
    }
  };

  int monitored_subnets() const {
    Bplus();
    placeholders ph{this, false, true};
    if (p->subnets.count == 0 && p->subnet6s.count == 0) ph.maybe();
    for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets)) {
      if (s->subnet.subnet == 0) {
        ph.maybe();
        continue;
      }
      if (s->subnet.cluster_interconnect != 0) continue;
      V(NAME, ip4(s->subnet.subnet));
      if (!access_line(ntohl(s->subnet.access))) return fail("Error: Invalid MONITORED_SUBNET_ACCESS value.\n");
      N();
    }
    N();
    for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s)) {
      if (zero6(s->subnet)) {
        ph.maybe();
        continue;
      }
      if (s->cluster_interconnect != 0) continue;
      fprintf(out, "%s\t\t\t%s/%d\n", NAME.c_str(), ip6(s->subnet).c_str(), prefix_of(s));
      if (!access_line(ntohl(s->access))) return fail("Error: Invalid MONITORED_SUBNET_ACCESS value.\n");
      N();
    }
    N();
    return 0;
  }

  int interconnect_subnets() const {
    Bplus();
    placeholders ph{this, false, false};
    if (p->subnets.count == 0 && p->subnet6s.count == 0) ph.maybe();
    for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets)) {
      if (s->subnet.subnet == 0) ph.maybe();
      else if (s->subnet.cluster_interconnect != 0) V(NAME, ip4(s->subnet.subnet));
    }
    for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s)) {
      if (zero6(s->subnet)) ph.maybe();
      else if (s->cluster_interconnect != 0)
        fprintf(out, "%s\t\t\t%s/%d\n", NAME.c_str(), ip6(s->subnet).c_str(), prefix_of(s));
    }
    N();
    return 0;
  }

  int policies_of(const cl_list& acps) const {
    if (level > 0 && acps.count == 0) {
      P(name);
      P("USER_HOST");
      fprintf(out, "#%s\t\t\t%s\n", "USER_ROLE", "PACKAGE_ADMIN");
      N();
    }
    for (cf_acp* a : cf_each<cf_acp>(acps)) {
      if (a->users.count == 0) return fail("Error: Invalid access policy user specification.\n");
      uint32_t low = cf_find_min_user_group_id(a), high = cf_find_max_user_group_id(a);
      for (uint64_t gid = low; gid <= high; gid++) {
        uint32_t role = 0;
        int users = 0;
        for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
          if (ntohl(u->user.group_id) != gid) continue;
          if (users++ == 0) fprintf(out, "%s\t\t\t", name.c_str());
          fprintf(out, "%s\t\t\t", field(u->user.user_name, sizeof u->user.user_name).c_str());
          role = ntohl(u->user.role);
        }
        if (users == 0) continue;
        if (role != CF_ROLE_PACKAGE_ADMIN) return fail("Error: Invalid role specification.\n");
        fputc('\n', out);
        V("USER_HOST", field(a->acp.host, sizeof a->acp.host));
        V("USER_ROLE", cf_acp_role_name(role));
        N();
      }
      N();
    }
    return 0;
  }

  int policies() const {
    if (ntohl(c->cluster.membership_version) < 2) return 0;
    Bplus();
    if (geteuid() == 0) return policies_of(p->acps);
    // A caller other than root sees its own policies, from a private copy;
    // none when they cannot be made out.
    pkg* mine = cf_pruned_pkg_acps(p);
    if (mine == nullptr) return policies_of(cl_list{});
    int rc = policies_of(mine->acps);
    cf_free_pruned_pkg_acps(&mine);
    return rc;
  }

  int write() const {
    if (named(a, "package_name")) {
      Bplus();
      LV(name, field(p->pkg.pkg_name, sizeof p->pkg.pkg_name));
      return 0;
    }
    if (named(a, "package_type")) return package_type();
    if (named(a, "failover_policy")) return failover_policy();
    if (named(a, "failback_policy")) return failback_policy();
    if (named(a, "priority")) return priority();
    if (named(a, "node_name")) return node_names();
    if (named(a, "auto_run")) return yes_no(BCONFIG_PKG_AUTO_RUN);
    if (named(a, "local_lan_failover_allowed")) return yes_no(BCONFIG_PKG_LOCAL_LAN_FAILOVER);
    if (named(a, "node_fail_fast_enabled")) return yes_no(BCONFIG_PKG_NODE_FAIL_FAST);
    if (named(a, "run_script")) return script(p->pkg.run_script, sizeof p->pkg.run_script);
    if (named(a, "halt_script")) return script(p->pkg.halt_script, sizeof p->pkg.halt_script);
    if (named(a, "run_script_timeout")) return timeout(p->pkg.run_script_timeout);
    if (named(a, "halt_script_timeout")) return timeout(p->pkg.halt_script_timeout);
    if (named(a, "script_log_file")) return script_log_file();
    if (named(a, "storage_group")) return storage_groups();
    if (named(a, "dependency_name")) return dependencies();
    if (named(a, "weight_name")) return weights();
    if (named(a, "service_name")) return services();
    if (named(a, "monitored_subnet") || named(a, "subnet")) return monitored_subnets();
    if (named(a, "cluster_interconnect_subnet")) return interconnect_subnets();
    if (named(a, "user_name")) return policies();
    return 0;
  }
};

int write_attr_from_pkg_struct(FILE* out, adf_attribute* a, int level, pkg* p, cl* c, cl_clogh* log) {
  if (a->name == nullptr) return 0;
  legacy l{out, a, level, p, c, log, a->name, upper(a->name)};
  return l.write();
}

}  // namespace

int cf_write_nonupcc_package_file(FILE* out, int level, cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return -1;
  cl_list2* modules = cl_list2_create();
  adf_module* m = nullptr;
  int errors = 0;
  cf_read_adf_file("hm/all.0", modules, &m, nullptr, &errors, 0, 0, log);
  if (errors != 0 || cl_list2_size(modules) == 0) {
    cf_report_module_file_errors(errors, log);
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return -1;
  }
  cl_list2* attrs = cf_build_attr_list_from_modules(modules, 0, log);
  cf_build_attr_tree(attrs);
  int rc = 0;
  for (cl_list2_element* e = cl_list2_first(attrs); e != nullptr && rc == 0; e = cl_list2_next(e))
    rc = write_attr_from_pkg_struct(out, static_cast<adf_attribute*>(e->data), level, p, c, log);
  if (rc == 0) {
    const char* env = cl_get_var_buf_str(&p->env);
    if (env != nullptr && env[0] != '\0') fprintf(out, "%s\n", env);
  }
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return rc == 0 ? 0 : -1;
}
