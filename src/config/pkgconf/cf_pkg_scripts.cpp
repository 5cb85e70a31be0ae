// The control scripts of a package on the nodes that will run it: each
// script and its directory must exist, belong to root and be writable by
// no one else, since the package manager runs them as root.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/discovery/cf_discovery.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_findings.h"
#include "config/model/genres_criteria.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {


void error(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
  cf_cmd_misc_errorf("%s", text.c_str());
}

void warning(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s", text.c_str());
  cf_cmd_misc_warningf("%s", text.c_str());
}

// A file or directory that is not root's: refused for a modular package,
// warned about for a legacy one.  0 or -1.
int check_owner(const char* path, uint32_t uid, const char* node, int legacy, cl_clogh* log) {
  if (uid == 0) return 0;
  std::string text = cf_pkg_text("Incorrect owner for %s (uid %d). File must be owned by root on node %s.\n", path,
                                 static_cast<int>(uid), node);
  if (legacy) {
    warning(log, "WARNING: " + text);
    return 0;
  }
  error(log, text);
  return -1;
}


}  // namespace

int check_pkg_script(cl_com_handle* nh, const char* node, const char* path, int legacy, cl_clogh* log) {
  cf_remote_file_attr a{};
  if (cf_remote_file_attributes(nh, path, &a, log) != 0) {
    error(log, cf_pkg_text("Unable to look up script %s on node %s: %s\n", path, node, strerror(errno)));
    return -1;
  }
  if ((a.mode & 0400) == 0 || (a.mode & 0100) == 0 || (a.mode & 022) != 0) {
    error(log,
          cf_pkg_text("Incorrect permissions for %s (%o). File must be executable for owner, and not writable by group "
                      "and others on node %s.\n",
                      path, a.mode, node));
    return -1;
  }
  if (check_owner(path, a.uid, node, legacy, log) != 0) return -1;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
  cf_remote_file_attr d{};
  if (cf_remote_file_attributes(nh, dir.c_str(), &d, log) != 0) {
    error(log, cf_pkg_text("Unable to look up script %s on node %s: %s\n", dir.c_str(), node, strerror(errno)));
    return -1;
  }
  if ((d.mode & ~040755u) != 0 || (d.mode & 022) != 0) {
    std::string text = cf_pkg_text(
        "Incorrect permissions for %s (%o). Directory must be executable for owner, and not "
        "writable by group and others on node %s.\n",
        dir.c_str(), d.mode, node);
    if (!legacy) {
      error(log, text);
      return -1;
    }
    warning(log, "WARNING: " + text);
    return 0;
  }
  return check_owner(dir.c_str(), d.uid, node, legacy, log);
}

int validate_script(cl* /*c*/, pkg* p, cl_com_handle* nh, const char* attr, cl_clogh* log) {
  if (p->attributes == nullptr) return 0;
  yo* y = yo_map_get(p->attributes, attr);
  if (y == nullptr) return 0;
  std::vector<yo*> values;
  if (yo_is_list(y)) {
    for (cl_list2_element* e = cl_list2_first(yo_get_list(y)); e != nullptr; e = cl_list2_next(e))
      values.push_back(static_cast<yo*>(e->data));
  } else {
    values.push_back(y);
  }
  char node[64] = "";
  cl_com_get_node_name(nh, node, sizeof node);
  int rc = 0;
  for (yo* v : values) {
    if (!yo_is_string(v) || yo_string_get(v) == nullptr) {
      rc = -1;
      continue;
    }
    if (check_pkg_script(nh, node, yo_string_get(v), cf_pkg_is_modular(p) ? 0 : 1, log) != 0) rc = -1;
  }
  return rc;
}

namespace {
cf_validate_scripts_fn validate_scripts_for_test = nullptr;
}  // namespace

void cf_set_validate_scripts_for_test(cf_validate_scripts_fn fn) { validate_scripts_for_test = fn; }

int cf_validate_scripts(cl* c, pkg* p, cl_clogh* log) {
  if (validate_scripts_for_test != nullptr) return validate_scripts_for_test(c, p, log);
  int legacy = cf_pkg_is_modular(p) ? 0 : 1;
  if (!legacy) {
    char mcs[1024];
    if (expand_platform_vars("$HMCONF/scripts/mscripts/master_control_script.sh", mcs, sizeof mcs) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to expand the master control script path.\n");
      return -1;
    }
    snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "%s", mcs);
    snprintf(p->pkg.halt_script, sizeof p->pkg.halt_script, "%s", mcs);
  }
  std::vector<cf_node*> nodes = cf_pkg_check_nodes(c, p);
  // The handle of the nodes checked, not of the whole cluster: its opening
  // searches for every node it names, and a package of a few nodes in a
  // large cluster would pay for all of them at each check. No node to
  // check: the cluster's handle, as its opening still tells whether the
  // cluster can be reached at all.
  std::vector<const char*> names;
  for (cf_node* n : nodes) names.push_back(n->node.node_name);
  cl_com_handle* ch = cf_private_get_cluster_handle2(c, names.empty() ? nullptr : names.data(),
                                                     static_cast<int>(names.size()), 0, log);
  if (ch == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get cluster handle.\n");
    if (zoption) cf_add_error_warning(&c->errors, 9, 18, "Unable to get cluster handle.\n");
    return -1;
  }
  int rc = 0;
  for (cf_node* n : nodes) {
    cl_com_handle* nh = cl_com_open_node(ch, n->node.node_name, nullptr, log);
    if (nh == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open node handle for %s\n", n->node.node_name);
      if (zoption) cf_add_error_warning(&n->errors, 6, 11, "Unable to open node handle for %s\n", n->node.node_name);
      rc = -1;
      break;
    }
    if (check_pkg_script(nh, n->node.node_name, p->pkg.run_script, legacy, log) != 0 ||
        (strcmp(p->pkg.run_script, p->pkg.halt_script) != 0 &&
         check_pkg_script(nh, n->node.node_name, p->pkg.halt_script, legacy, log) != 0)) {
      rc = -1;
    } else if (!legacy && p->attributes != nullptr &&
               (validate_script(c, p, nh, "external_script", log) != 0 ||
                validate_script(c, p, nh, "external_pre_script", log) != 0)) {
      rc = 1;
    }
    cl_com_close_node(nh);
    if (rc != 0) break;
  }
  cl_com_close_cluster(ch);
  return rc;
}

namespace {

// The external scripts of record p on the nodes where the package of
// record running runs: every such node of a multi-node package, the first
// of a failover one.  A record read from a package file carries no
// running state, so a change names the current record as running.  0 or 1.
int scripts_on_running_nodes(cl* c, pkg* running, pkg* p, cl_clogh* log) {
  if (p->attributes == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Package attributes is invalid for package %s.\n", p->pkg.pkg_name);
    return 1;
  }
  cl_com_handle* ch = cf_private_get_cluster_handle(c, 0, log);
  if (ch == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get cluster handle.\n");
    if (zoption) cf_add_error_warning(&c->errors, 9, 18, "Unable to get cluster handle.\n");
    return 1;
  }
  bool multi = (ntohl(running->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) != 0;
  yo* up = cf_get_list_of_up_nodes_for_package(c, running, log);
  int rc = 0;
  for (int i = 0; up != nullptr && i < yo_list_size(up) && rc == 0; i++) {
    const char* name = yo_get_string(up, (std::to_string(i) + "/node_name").c_str());
    if (name == nullptr) continue;
    cl_com_handle* nh = cl_com_open_node(ch, name, nullptr, log);
    if (nh == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open node handle for %s\n", name);
      cf_node* n = multi ? nullptr : cf_lookup_node_by_name(c, name);
      if (zoption && n != nullptr) cf_add_error_warning(&n->errors, 6, 11, "Unable to open node handle for %s\n", name);
      rc = 1;
      break;
    }
    if (validate_script(c, p, nh, "external_script", log) != 0 ||
        validate_script(c, p, nh, "external_pre_script", log) != 0)
      rc = 1;
    cl_com_close_node(nh);
    if (!multi) break;  // a failover package runs on its first node only
  }
  yo_delete(&up);
  cl_com_close_cluster(ch);
  return rc;
}

}  // namespace

int validate_running_package_attr_value_changes(cl* c, pkg* p, cl_clogh* log) {
  return scripts_on_running_nodes(c, p, p, log);
}

int check_online_attribute_changes(cl* c, pkg* cur, pkg* fresh, config_value* /*root*/, cl_clogh* log) {
  bool down = (cur->flags & CF_PKG_DOWN) != 0;
  bool legacy = !cf_pkg_is_modular(cur);
  if (!down && legacy) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to change Legacy Package to Modular while online.\n ");
    return -1;
  }
  if (!(cur->flags & CF_PKG_UP) || legacy) return 0;
  auto refuse = [&]() {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to apply the configuration change for package %s.\n",
            cur->pkg.pkg_name);
    if (zoption)
      cf_add_error_warning(&cur->lists[CF_PKG_ERRORS], 9, 26, "Unable to apply the configuration change for package %s.\n",
                           cur->pkg.pkg_name);
    return -1;
  };
  if (scripts_on_running_nodes(c, cur, fresh, log) != 0) return refuse();
  if (cf_disallow_vmfs_online_del_and_mod(c, cur, fresh, log) != 0) return refuse();
  if (c->genres != nullptr && yo_list_size(c->genres) > 0) {
    yo* up = cf_get_list_of_up_nodes_for_package(c, cur, log);
    int n = up != nullptr ? yo_list_size(up) : 0;
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
      const char* node = yo_get_string(up, (std::to_string(i) + "/node_name").c_str());
      if (node != nullptr &&
          genres_check_pkg_genres_availability_on_node(c->genres, fresh->pkg.pkg_name, node, 0,
                                                       GENRES_CHECK_ONLINE_CHANGE, log) != 0)
        rc = -1;
    }
    yo_delete(&up);
    if (n == 0) return -1;
    if (rc != 0) return refuse();
  }
  return 0;
}
