// Package verification: the two drivers and the per-package checks of
// names, ids, access policies, time-outs, node lists, control scripts and
// deletion state (see cf_verify.h).
//
// cf_verify_all_packages runs, in this order: the dependency names resolved
// to ids; the cluster-wide rules (smart-quorum generic resource, weights,
// site failover, load balancing), the first failing one ending the run;
// cf_verify_package for each package (named ones, or all in list order),
// which runs every check of a package even after one failed; the
// cross-package storage and network checks; the placement simulation;
// the package, policy and resource limits.  A package finding is kept as
// the pending error and the run goes on, so one run reports everything.
//
// Callers: the check, apply and delete commands and the cluster
// verification, on records they own, in their own thread.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_pkg_modules.h"
#include "config/verify/cf_verify_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

constexpr int EXT = CL_LOG_EXTERNAL_ERROR;
constexpr int kMiscType = 9, kMiscSub = 26;  // package Miscellaneous
constexpr int kStartType = 1, kMiscStartSub = 26, kTimeoutSub = 4;
constexpr int kSecurity = 7, kAcpSub = 22;
constexpr int kNodeMisc = 6, kNodeMiscSub = 11;
constexpr int kClResource = 5, kClMiscSub = 18;

uint32_t pkg_id(const pkg* p) { return ntohl(p->pkg.pkg_id); }

int verbose_level(int flags) { return (flags & CF_VERIFY_PKG_REPORT) ? 2 : 1; }

}  // namespace

int verify_name_and_id(cl* c, pkg* p, cl_clogh* log) {
  for (pkg* q : cf_each<pkg>(c->pkgs)) {
    if (q == p) continue;
    if (pkg_id(q) == pkg_id(p)) {
      cf_pkg_finding(log, EXT, 0, cf_pkg_errors(q), kMiscType, kMiscSub,
                     cf_pkg_text("Two packages with the same ID: %d\n", static_cast<int>(pkg_id(p))));
      errno = EINVAL;
      return -1;
    }
    if (cf_private_check_valid_name(q->pkg.pkg_name, "package name", 0, log) != 0) {
      errno = EINVAL;
      return -1;
    }
    if (strcmp(q->pkg.pkg_name, p->pkg.pkg_name) == 0) {
      cf_pkg_finding(log, EXT, 0, cf_pkg_errors(q), kMiscType, kMiscSub,
                     cf_pkg_text("Two packages with the same name: %s\n", p->pkg.pkg_name));
      errno = EINVAL;
      return -1;
    }
  }
  return 0;
}

int cf_private_new_pkg_acps(cl* c, pkg* p, cl_clogh* log) {
  int rc = 0;
  for (cf_acp* a : cf_each<cf_acp>(p->acps))
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
      cf_acp* ca = cf_lookup_acp_for_exact_match(c, nullptr, u->user.user_name, a->acp.host);
      cf_acp_user* cu = ca != nullptr ? cf_lookup_acp_user_by_name(ca, u->user.user_name) : nullptr;
      if (cu == nullptr || ntohl(cu->user.role) < ntohl(u->user.role)) continue;
      cf_pkg_finding(log, EXT, 0, cf_pkg_warnings(p), kSecurity, kAcpSub,
                     cf_pkg_text("Duplicate access control policy for %s from %s.\nEither remove entry for %s from %s "
                                 "in the cluster\nconfiguration file, or remove entry in package %s\nconfiguration "
                                 "file.\n",
                                 u->user.user_name, a->acp.host, cu->user.user_name, ca->acp.host, p->pkg.pkg_name));
      rc = 1;
    }
  return rc;
}

int verify_timeouts(cl*, pkg* p, cl_clogh* log) {
  uint32_t sum = 0;
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
    uint32_t v = ntohl(s->service.halt_timeout);
    if (v >= ~sum) {
      sum = 0xFFFFFFFFu;
      break;
    }
    sum += v;
  }
  const uint32_t halt = ntohl(p->pkg.halt_script_timeout);
  if (halt == 0 || halt > sum) return 0;
  const std::string text = cf_pkg_text("HALT_SCRIPT_TIMEOUT is less than or equal to the total SERVICE_HALT_TIMEOUT: %s.\n",
                                       p->pkg.pkg_name);
  const std::string ztext = cf_pkg_text(
      "Halt Script Timeout is less than or equal to the total Service Halt Timeout: %s.\n", p->pkg.pkg_name);
  if (cf_pkg_cfg(p) & BCONFIG_PKG_NODE_FAIL_FAST) {
    cf_pkg_finding(log, CL_LOG_EVENT, 0, cf_pkg_warnings(p), kStartType, kTimeoutSub, text, ztext);
    return 0;
  }
  cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kTimeoutSub, text, ztext);
  errno = EINVAL;
  return -1;
}

int verify_nodes(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  bool rebuild = p->nodes.count == 0;
  if (!rebuild && cf_pkg_all_nodes(p) && old_c != nullptr && old_p != nullptr) {
    if (old_c->nodes.count != new_c->nodes.count) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Number of nodes changed from: %d to %d \n", old_c->nodes.count,
              new_c->nodes.count);
      rebuild = true;
    }
    for (cf_node* o : cf_each<cf_node>(old_c->nodes)) {
      if (rebuild) break;
      if (cf_lookup_node(new_c, ntohl(o->node.node_id)) == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is being removed from the cluster \n", o->node.node_name);
        rebuild = true;
      }
    }
    for (cf_node* n : cf_each<cf_node>(new_c->nodes)) {
      if (rebuild) break;
      cf_node* o = cf_lookup_node(old_c, ntohl(n->node.node_id));
      if (o == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is being added to the cluster \n", n->node.node_name);
        rebuild = true;
      } else if (strcmp(o->node.node_name, n->node.node_name) != 0) {
        // The readers give a node the id of its name: one id under two
        // names is a record this library built wrongly.
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Node id %u is node %s in one record and %s in the other.\n",
                ntohl(n->node.node_id), o->node.node_name, n->node.node_name);
        errno = EINVAL;
        return -1;
      }
    }
  }
  if (rebuild) {
    p->flags |= CF_PKG_MODIFIED;
    while (p->nodes.first != nullptr) {
      auto* pn = reinterpret_cast<cf_p_node*>(p->nodes.first);
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Deleted node[%d] from package %s.\n",
              static_cast<int>(ntohl(pn->node.node_id)), name);
      cf_destroy_p_node(p, pn);
    }
    uint32_t order = 0;
    for (cf_node* n : cf_each<cf_node>(new_c->nodes)) {
      auto* pn = cf_append<cf_p_node>(p->nodes);
      pn->node.node_id = n->node.node_id;
      pn->node.order = htonl(++order);
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Added node[%d] %s to package %s.\n",
              static_cast<int>(ntohl(n->node.node_id)), n->node.node_name, name);
    }
    return 0;
  }
  int rc = 0;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes))
    if (cf_lookup_node(new_c, ntohl(pn->node.node_id)) == nullptr) {
      cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kMiscStartSub,
                     cf_pkg_text("Package %s requires a node that is not configured in the cluster\n", name));
      rc = -1;
    }
  if (old_c != nullptr && old_p != nullptr)
    for (cf_p_node* opn : cf_each<cf_p_node>(old_p->nodes)) {
      uint32_t id = ntohl(opn->node.node_id);
      if (cf_lookup_p_node(p, id) != nullptr || !cf_package_using_node(old_p, id)) continue;
      cf_node* o = cf_lookup_node(old_c, id);
      const char* node = o != nullptr ? o->node.node_name : "?";
      cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kMiscStartSub,
                     cf_pkg_text("Package %s is running on node %s.\nUnable to remove node %s from package %s.\n", name,
                                 node, node, name));
      rc = -1;
    }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_script(cl_com_handle* nh, const char* path, const char* label, const char* pkg_name, cl_clogh* log) {
  cf_remote_file_attr attr{};
  const char* node = cl_com_see_node_name(nh);
  if (cf_remote_file_attributes(nh, path, &attr, log) != 0) {
    cl_clog(log, EXT, 0, CL_MOD_CNF, "ERROR: %s %s for package %s\ndoes not exist on node %s.\n", label, path,
            pkg_name, node != nullptr ? node : "");
    errno = EINVAL;
    return -1;
  }
  if (!(attr.mode & 0100)) {
    cl_clog(log, EXT, 0, CL_MOD_CNF, "ERROR: %s %s for package %s\ndoes not have execute access on node %s.\n", label,
            path, pkg_name, node != nullptr ? node : "");
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int verify_scripts(cl* new_c, cl*, pkg* p, pkg* old_p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  if (old_p != nullptr && cf_pkg_transitory(old_p) &&
      (strcmp(old_p->pkg.run_script, p->pkg.run_script) != 0 ||
       strcmp(old_p->pkg.halt_script, p->pkg.halt_script) != 0)) {
    cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kMiscStartSub,
                   cf_pkg_text("ERROR: Changing package %s run/halt script name is not allowed while the package is in "
                               "transitory state: %s\n",
                               old_p->pkg.pkg_name, pkg_state_to_string(old_p->flags)));
    errno = EINVAL;
    return -1;
  }
  int rc = 0;
  std::vector<cf_node*> nodes;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    cf_node* n = cf_lookup_node(new_c, ntohl(pn->node.node_id));
    if (n == nullptr)
      rc = -1;
    else if (!(n->flags & CF_NODE_EXPIRED))  // a node of unknown status is passed over
      nodes.push_back(n);
  }
  if (nodes.empty()) {
    if (rc != 0) errno = EINVAL;
    return rc;
  }
  // One handle over the package's nodes (a node must be probed before its
  // daemon is asked); when one of them cannot be added, a handle per node,
  // so that the others are still checked.
  std::vector<const char*> names;
  for (cf_node* n : nodes) names.push_back(n->node.node_name);
  cl_com_handle* clh = cf_private_get_cluster_handle2(new_c, names.data(), int(names.size()), 0, log);
  for (size_t i = 0; i < nodes.size(); i++) {
    cf_node* n = nodes[i];
    cl_com_handle* own = clh == nullptr ? cf_private_get_cluster_handle2(new_c, &names[i], 1, 0, log) : nullptr;
    cl_com_handle* in = clh != nullptr ? clh : own;
    cl_com_handle* nh = in != nullptr ? cl_com_open_node(in, n->node.node_name, nullptr, log) : nullptr;
    if (nh == nullptr) {
      cf_pkg_finding(log, EXT, 0, &n->errors, kNodeMisc, kNodeMiscSub,
                     cf_pkg_text("Unable to open node handle for %s\n", n->node.node_name));
      rc = -1;
    } else {
      if (verify_script(nh, p->pkg.run_script, "Run script", name, log) != 0) rc = -1;
      if (strcmp(p->pkg.halt_script, p->pkg.run_script) != 0 &&
          verify_script(nh, p->pkg.halt_script, "Halt script", name, log) != 0)
        rc = -1;
      cl_com_close_node(nh);
    }
    if (own != nullptr) cl_com_close_cluster(own);
  }
  if (clh != nullptr) cl_com_close_cluster(clh);
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_state(cl*, pkg* p, cl_clogh* log) {
  if (!(p->flags & CF_PKG_DELETED)) return 0;
  if (p->flags & CF_PKG_UNKNOWN) {
    cl_clog(log, EXT, 0, CL_MOD_CNF, "Package %s may still be running.\n", p->pkg.pkg_name);
    return 0;
  }
  if (cf_pkg_is_down(p)) return 0;
  cl_clog(log, EXT, 0, CL_MOD_CNF, "Unable to delete package %s while it is running.\n", p->pkg.pkg_name);
  cl_clog(log, EXT, 3, CL_MOD_CNF, "Check flags for package %s are 0x%x.\n", p->pkg.pkg_name, p->flags);
  errno = EINVAL;
  return -1;
}

int cf_verify_max_pkgs(cl* c, int flags, cl_clogh* log) {
  const int max = static_cast<int>(ntohl(c->cluster.max_configured_packages));
  const int room = max - c->pkgs.count;
  cl_clog(log, CL_LOG_ACTION, verbose_level(flags), CL_MOD_CNF, "Maximum configured packages parameter is %d.\n", max);
  if (room >= 1) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "%d package(s) can be added to this cluster.\n", room);
    return 0;
  }
  if (room < 0) {
    const char* text = "The number of packages exceeds the maximum configured packages parameter.\n";
    cl_clog(log, EXT, 0, CL_MOD_CNF, "%s", text);
    if (zoption) cf_populate_cmd_misc_error(text);
    errno = EINVAL;
    return -1;
  }
  const char* text = "No additional packages can be added to this cluster.\n";
  cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s", text);
  if (zoption) cf_populate_cmd_misc_warning(text);
  return 0;
}

int cf_verify_package(cl* new_c, cl* old_c, pkg* p, pkg* old_p, int flags, int check_scripts,
                      cf_dep_cycle_buffer* buf, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  if (old_p != nullptr && (cf_pkg_cfg(old_p) & 0x380) != (cf_pkg_cfg(p) & 0x380)) {
    cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kMiscType, kMiscSub,
                   cf_pkg_text("Changing type for package %s from %s to %s is not supported\n", old_p->pkg.pkg_name,
                               cf_package_type_to_str(old_p), cf_package_type_to_str(p)));
    errno = EINVAL;
    return -1;
  }
  const bool deleting = (p->flags & CF_PKG_DELETED) != 0;
  if (deleting && check_if_workload_pkg_in_sc(new_c, p, log)) {
    cl_clog(log, EXT, 0, CL_MOD_CNF,
            "ERROR: Unable to delete package %s as the package is configured as\na workload package in a "
            "site-controller package\n",
            name);
    errno = EINVAL;
    return -1;
  }
  bool failed = false;
  int failed_errno = EINVAL;
  auto check = [&](int rc) {
    if (rc < 0) {
      failed = true;
      failed_errno = errno != 0 ? errno : EINVAL;
    }
  };
  int duplicate_policy = 0;
  if (!deleting) {
    check(verify_name_and_id(new_c, p, log));
    duplicate_policy = cf_private_new_pkg_acps(new_c, p, log);
    check(verify_timeouts(new_c, p, log));
    check(verify_nodes(new_c, old_c, p, old_p, log));
    if (check_scripts) check(verify_scripts(new_c, old_c, p, old_p, log));
    check(verify_system_multinode(new_c, p, (flags & CF_VERIFY_PKG_VERBOSE) ? 1 : 0, log));
    check(verify_v4subnets(new_c, old_c, p, old_p, log));
    check(verify_v6subnets(new_c, old_c, p, old_p, log));
    check(verify_services(new_c, old_c, p, old_p, log));
    check(verify_ip_subnet_nodes(new_c, p, log));
    auto module_check = [&](int rc) {
      if (rc != 0) {
        errno = EINVAL;
        check(-1);
      }
    };
    if (cf_check_if_pkg_has_sc_module(p, log)) module_check(verify_site_controller(new_c, p, log));
    if (cf_check_if_pkg_has_mssql_write_intent_module(p, log))
      module_check(verify_write_intent_dependencies(new_c, p, log));
    if (cf_check_if_pkg_has_mssql_aoai_module(p, log)) module_check(verify_aoai_pkg(new_c, p, log));
  }
  check(verify_dependencies(new_c, old_c, p, old_p, buf, log));
  check(verify_state(new_c, p, log));
  if ((flags & CF_VERIFY_PKG_REPORT) && p->online_reconfig_failed == 1) {
    cf_pkg_finding(log, CL_LOG_ACTION, 0, cf_pkg_errors(p), kMiscType, kMiscSub,
                   cf_pkg_text("ERROR: Package %s's earlier online reconfiguration had failed.\nAll the components "
                               "may not be running correctly. Fix the errors and restart the package.\n",
                               name));
    p->error_count++;
    errno = EINVAL;
    check(-1);
  }
  if (failed) {
    errno = failed_errno;
    return -1;
  }
  return duplicate_policy == 1 ? 1 : 0;
}

int cf_verify_all_packages(cl* new_c, cl* old_c, int mode, int flags, const char* const* names, int count,
                           cl_clogh* log) {
  int pending = 0;
  // Marks of an earlier run (or of the record copied) would hide cycles and
  // duplicate priorities from this one.
  cf_clear_pkg_verify_marks(new_c);
  if (setup_dependency_linkages(new_c, log) != 0) pending = errno;
  cf_dep_cycle_buffer buf;
  setup_dep_cycle_buffer(new_c, &buf, log);
  if (cf_find_smart_quorum_enabled(new_c->cluster_config) && !(flags & CF_VERIFY_PKG_NO_SMART_QUORUM) &&
      verify_generic_res_for_qs(new_c, log) != 0) {
    free_dep_cycle_buffer(&buf);
    return -1;
  }
  if (verify_weights(new_c, old_c, log) != 0 || verify_site_failover(new_c, log) != 0 ||
      verify_load_balancing(new_c, log) != 0) {
    int e = errno;
    free_dep_cycle_buffer(&buf);
    errno = e;
    return -1;
  }
  auto one = [&](pkg* p) {
    pkg* old_p = old_c != nullptr ? cf_lookup_package(old_c, ntohl(p->pkg.pkg_id)) : nullptr;
    if (cf_verify_package(new_c, old_c, p, old_p, flags, 1, &buf, log) == -1) pending = errno != 0 ? errno : EINVAL;
  };
  cf_pkg_service_index_begin(new_c);
  if (count >= 1 && names != nullptr) {
    for (int i = 0; i < count; i++)
      if (pkg* p = names[i] != nullptr ? cf_lookup_package_by_name(new_c, names[i]) : nullptr) one(p);
  } else {
    for (pkg* p : cf_each<pkg>(new_c->pkgs)) one(p);
  }
  cf_pkg_service_index_end();
  free_dep_cycle_buffer(&buf);
  // A run over some packages does not reach the last one, which clears the
  // duplicate-priority marks.
  for (pkg* p : cf_each<pkg>(new_c->pkgs)) p->flags &= ~CF_PKG_DUP_PRIORITY_REPORTED;

  const cf_pkg_cross_checks& k = cf_pkg_cross_checks_in_use();
  if (k.all_package_storage != nullptr) {
    if (k.all_package_storage(new_c, flags, old_c, log) != 0 && pending == 0) pending = errno != 0 ? errno : EINVAL;
  } else {
    cf_pkg_check_not_built("cross-package storage checks", log);
  }
  if (k.all_package_network != nullptr) {
    if (k.all_package_network(new_c, log) != 0 && pending == 0) pending = errno != 0 ? errno : EINVAL;
  } else {
    cf_pkg_check_not_built("cross-package address and subnet checks", log);
  }
  if (pending == 0 && !(flags & CF_VERIFY_PKG_NO_SIMULATION) && cf_pe_validate_applyconf(new_c, old_c, log) == -1) {
    errno = EINVAL;
    return -1;
  }
  if (cf_verify_max_pkgs(new_c, flags, log) != 0) return -1;
  if (old_c != nullptr) {
    const int added = new_c->pkgs.count - old_c->pkgs.count;
    const int level = verbose_level(flags);
    if (mode == CF_VERIFY_PKG_MODE_VERIFY)
      cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF,
              "Verified %d new packages.\nTotal number of packages configured in the cluster is %d.\n", added,
              old_c->pkgs.count);
    else if (mode == CF_VERIFY_PKG_MODE_CONFIGURE && pending == 0)
      cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF,
              "Configured %d new packages.\nTotal number of packages configured in the cluster is %d.\n", added,
              new_c->pkgs.count);
    else
      cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF,
              "Configuring %d new packages.\nTotal number of packages configured in the cluster is %d.\n", added,
              old_c->pkgs.count);
  }
  if (cf_verify_max_acps(new_c, log) != 0) return -1;
  int used = 0;
  for (cf_resource* r : cf_each<cf_resource>(new_c->resources)) {
    const uint32_t id = ntohl(r->resource.resource_id);
    bool in_use = false;
    for (pkg* p : cf_each<pkg>(new_c->pkgs)) {
      if (cf_lookup_p_resource(p, id) != nullptr) {
        in_use = true;
        break;
      }
    }
    if (in_use) used++;
  }
  if (used > int(CF_CLUSTER_RESOURCES_MAX)) {
    cf_pkg_finding(log, EXT, 0, &new_c->errors, kClResource, kClMiscSub,
                   cf_pkg_text("%d resources exceeds the maximum number of resources of %d per cluster.\n",
                               new_c->resources.count, int(CF_CLUSTER_RESOURCES_MAX)));
    errno = EINVAL;
    return -1;
  }
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  return 0;
}
