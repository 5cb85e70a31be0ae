// The package file reader the configuration commands call for each package
// file: parse against the modules, transpose into the cluster record in
// place of the stored package, and have the master control script validate
// the new package on its nodes.  The environment file written for that run
// is removed from the nodes again as soon as the run is over, whatever its
// outcome.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

// The configuration-message version from which nodes take modular cluster
// file system packages.
constexpr uint32_t kCfsModularVersion = 28;

}  // namespace

int cf_check_if_cfs_modular_pkg(pkg* p, cl_clogh* /*log*/) {
  if (p == nullptr) return 0;
  uint32_t flags = ntohl(p->pkg.flags);
  if ((flags & BCONFIG_PKG_MODULAR) == 0 || (flags & BCONFIG_PKG_MULTI_NODE) == 0) return 0;
  return cf_pkg_has_module(p, "hm/cfs") || cf_pkg_has_module(p, "hm/cfs_all") ? 1 : 0;
}

int cf_is_cfs_modular_pkg_allowed(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || !cf_check_if_cfs_modular_pkg(p, log)) return 1;
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    if (n->config_message_version < kCfsModularVersion) return 0;
  return 1;
}

int validate_master_control_script(cl* c, cl* old, config_value* root, int apply, int verbose, cl_clogh* log) {
  if (c == nullptr || root == nullptr || root->name == nullptr || strcasecmp(root->name, "PACKAGE_NAME") != 0)
    return -1;
  pkg* p = cf_lookup_package_by_name(c, root->value != nullptr ? root->value : "");
  if (p == nullptr) return -1;
  if (!cf_is_cfs_modular_pkg_allowed(c, p, log)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "NOTE: Cannot configure modular style CFS package %s,\nsince all nodes do not support Improved CFS "
            "Integration feature. \n",
            p->pkg.pkg_name);
    return -1;
  }
  char* text = p->attributes != nullptr
                   ? cf_package_config_to_shell_env(p->attributes, p->prefixes, ntohl(p->pkg.pkg_id), old, log)
                   : hm_strdup("");
  char* file = create_upcc_env_file(c, p, text, log);
  hm_free(text);
  if (file == nullptr) return -1;
  char* least = cf_pkg_get_nodename_of_least_nodeid(c, p, nullptr, log);
  std::string command = apply ? "HM_COMMAND=hxdeploy" : "HM_COMMAND=hxverify";
  std::string least_node = std::string("HM_P_LEAST_NODE=") + (least != nullptr ? least : "");
  hm_free(least);
  char* envp[] = {command.data(), least_node.data(), nullptr};
  int rc = run_master_control_script(c, p, file, envp, 0, verbose, 0, log) == 0 ? 0 : -1;
  delete_upcc_env_file(c, p, file, 0, log);
  hm_free(file);
  return rc;
}

int cf_read_package_file(const char* path, cl* c, int apply, int verbose, cl_clogh* log) {
  if (path == nullptr || c == nullptr) return -1;
  config_value* root = nullptr;
  if (cf_parse_package_file(path, &root, nullptr, nullptr, 1, log) != 0) return -1;
  cl* old = nullptr;
  if (cf_duplicate_cluster(c, &old, log) != 0) {
    cf_delete_config_value(root);
    return -1;
  }
  int rc = transpose_pkg_into_cl(c, root, 1, path, apply, log);
  if (rc != 0 && rc != 2) rc = -1;
  if (rc == 0 && validate_master_control_script(c, old, root, apply, verbose, log) != 0) rc = -1;
  cf_destroy_cluster(&old);
  cf_delete_config_value(root);
  return rc;
}
