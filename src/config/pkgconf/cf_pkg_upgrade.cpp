// The module upgrade of a package file: its modules (or the named ones)
// moved to their latest version, or to a named one, and the file written
// again with its values.  A new module file must be present on every node
// of the cluster, which each node's configuration daemon is asked about.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

const char kModuleErrors[] =
    "%d number of errors found in specified module files!\nPlease fix the error(s) before re-running the "
    "command.\n";

cf_mup* new_mup(const std::string& name, int version, int latest) {
  auto* m = static_cast<cf_mup*>(hm_alloc(sizeof(cf_mup)));
  m->name = hm_strdup(name.c_str());
  m->version = version;
  m->latest = latest;
  return m;
}

// One record per module of the package: latest version wanted.
void save_module_name(cl_list2* mups, adf_module* m) { cl_list2_element_create(mups, new_mup(m->name, m->version, 1)); }

// One record per named module: "name.version" a version of its own, a
// plain name the latest.
void save_passed_module_name(cl_list2* mups, const char* named) {
  std::string n = named != nullptr ? named : "";
  size_t dot = n.rfind('.');
  if (dot != std::string::npos && n.find('/', dot) == std::string::npos) {
    int version = atoi(n.c_str() + dot + 1);
    cl_list2_element_create(mups, new_mup(n.substr(0, dot), version, 0));
  } else {
    cl_list2_element_create(mups, new_mup(n, -1, 1));
  }
}

int re_read_adf_file(adf_module* m, cl_list2* fresh, cl* c, int pass_on, cl_clogh* log) {
  char full[CF_TEXT_TOKEN_MAX];
  snprintf(full, sizeof full, "%s.%d", m->name, m->version);
  cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "re-read module %s\n", full);
  adf_module* out = nullptr;
  int errors = 0;
  cf_read_adf_file(full, fresh, &out, c, &errors, 1, pass_on, log);
  if (errors != 0) cf_adf_log(log, kModuleErrors, errors);
  return errors;
}

// "$HMCONF/modules/<name>" expanded and resolved; false when it does not
// resolve.
bool expand_and_get_real_file_name(const std::string& name, std::string* real) {
  char expanded[PLATFORM_VAR_BUF_SIZE];
  std::string path = "$HMCONF/modules/" + name;
  if (expand_platform_vars(path.c_str(), expanded, sizeof expanded) != 0) return false;
  char resolved[PATH_MAX];
  if (realpath(expanded, resolved) == nullptr) return false;
  *real = resolved;
  return true;
}

bool find_latest_module_file(cf_mup* m) {
  std::string real;
  bool found = false;
  if (!m->latest) {
    found = expand_and_get_real_file_name(std::string(m->name) + "." + std::to_string(m->version), &real);
  } else {
    found = expand_and_get_real_file_name(m->name, &real) ||
            expand_and_get_real_file_name(std::string(m->name) + "." + std::to_string(m->version + 1), &real);
  }
  if (!found) return false;
  hm_free(m->real_file);
  m->real_file = hm_strdup(real.c_str());
  if (m->latest) m->version = get_version(m->real_file);
  return true;
}

// 0, or -1 after the message.
int upgrade_adf_file(cf_mup* m, cl_list2* fresh, cl* c, int pass_on, cl_clogh* log) {
  adf_module* mod = cf_find_module(fresh, m->name);
  if (mod == nullptr) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "Module %s specified on the command line is not part of the package to be upgraded.\n", m->name);
    return -1;
  }
  if (m->version == -1) m->version = mod->version;
  int current = mod->version;
  if (!find_latest_module_file(m)) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Could not find the latest version for module %s.\n", m->name);
    return -1;
  }
  if (m->latest && m->version == current) return 0;
  if (file_exists_on_all_nodes(m->real_file, c, log) != 1) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "Module file %s does not exist on \nall nodes of the cluster, so it has not been upgraded.\nThis could "
            "be because all nodes are not on the same major/patch versions.\n Please make sure all nodes are done "
            "with the upgrade. \n",
            m->real_file);
    return -1;
  }
  char full[CF_TEXT_TOKEN_MAX];
  snprintf(full, sizeof full, "%s.%d", m->name, m->version);
  adf_module* out = nullptr;
  int errors = 0;
  cf_read_adf_file(full, fresh, &out, c, &errors, 1, pass_on, log);
  if (errors != 0) {
    cf_report_module_file_errors(errors, log);
    return -1;
  }
  return 0;
}

// What a node's daemon is asked for: a path below this node's module
// directory in the form each node expands below its own.
std::string asked_path(const char* path) {
  char top[PLATFORM_VAR_BUF_SIZE];
  std::string p = path;
  if (expand_platform_vars("$HMCONF/modules/", top, sizeof top) == 0 && p.compare(0, strlen(top), top) == 0)
    return "$HMCONF/modules/" + p.substr(strlen(top));
  return p;
}

}  // namespace

int file_exists_on_all_nodes(const char* path, cl* c, cl_clogh* log) {
  cl_com_handle* h = cl_com_open_cluster(nullptr, nullptr, log);
  if (h == nullptr) return 0;
  cl* own = nullptr;
  if (c == nullptr) {
    if (cf_get_cluster(h, &own, 0x100, log) != 0) {
      int err = errno;
      cf_adf_error(log, "Unable to get a handle for cluster!\n%s: %s\n", "", strerror(err));
      cl_com_close_cluster(h);
      return 0;
    }
    c = own;
  }
  std::string asked = asked_path(path);
  int all = 1;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    char node[sizeof n->node.node_name + 1];
    snprintf(node, sizeof node, "%.*s", static_cast<int>(sizeof n->node.node_name), n->node.node_name);
    cl_com_handle* nh = cl_com_open_node(h, node, nullptr, log);
    cf_remote_file_attr attr;
    memset(&attr, 0, sizeof attr);
    int rc = nh != nullptr ? cf_remote_file_attributes(nh, asked.c_str(), &attr, log) : -1;
    if (nh != nullptr) cl_com_close_node(nh);
    if (rc != 0) {
      all = 0;
      break;
    }
  }
  cf_destroy_cluster(&own);
  cl_com_close_cluster(h);
  return all;
}

int cf_upgrade_modules_in_package(const cf_template_request* req, cl* c, int module_read_flag, cl_clogh* log) {
  if (req == nullptr || req->upgrade_file == nullptr || req->module_count > CF_TEMPLATE_MAX_MODULES) {
    errno = EINVAL;
    return -1;
  }
  config_value* root = nullptr;
  cl_list2* modules = nullptr;
  cl_list2* attrs = nullptr;
  if (cf_parse_package_file(req->upgrade_file, &root, &modules, &attrs, 0, log) != 0) {
    cf_adf_log(log, "Errors in input package configuration file %s\n", req->upgrade_file);
    return -1;
  }
  cl_list2* mups = cl_list2_create();
  cl_list2* fresh = cl_list2_create();
  int rc = -1;
  for (adf_module* m : cf_items<adf_module>(modules)) save_module_name(mups, m);
  for (adf_module* m : cf_items<adf_module>(modules)) re_read_adf_file(m, fresh, c, module_read_flag, log);
  if (req->upgrade_named) {
    cl_list2_delete_deep(&mups, cf_private_delete_mup);
    mups = cl_list2_create();
    for (uint32_t i = 0; i < req->module_count; i++) save_passed_module_name(mups, req->module_names[i]);
  }
  bool failed = false;
  for (cf_mup* m : cf_items<cf_mup>(mups))
    if (upgrade_adf_file(m, fresh, c, module_read_flag, log) != 0) failed = true;
  if (!failed && cl_list2_size(fresh) > 0) {
    int seq_errors = 0;
    cl_list2* seq = build_operation_sequence(fresh, &seq_errors, log);
    cl_list2* fresh_attrs = cf_build_attr_list_from_modules(fresh, 1, log);
    cf_build_attr_tree(fresh_attrs);
    if (seq_errors != 0) {
      cl_list2_delete_deep(&seq, cf_adf_delete_value_fn);
    } else if (cf_private_lookup_attr_in_list(fresh_attrs, "module_name", 0) == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "No module_name attribute in the upgraded modules.\n");
      cl_list2_delete_deep(&seq, cf_adf_delete_value_fn);
    } else {
      cf_template_replace_module_values(root, fresh, log);
      cf_template_set_sequence(root, fresh_attrs, &seq);
      rc = cf_generate_package_template(fresh_attrs, root, static_cast<int>(req->comment_level), req->output_file,
                                        log);
    }
  }
  cl_list2_delete_deep(&mups, cf_private_delete_mup);
  cl_list2_delete_deep(&fresh, cf_adf_delete_module_fn);
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return rc;
}
