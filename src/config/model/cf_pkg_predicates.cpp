// Small questions about one package record (see cf_pkg_predicates.h): the module
// predicates, the total weight, the type text and whether the package takes
// part in a disaster-recovery rehearsal (the rehearsal record "/rehearsal"
// of the configuration database names the failed packages of each
// rehearsal).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg_predicates.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

const char kRehearsalPrefix[] = "DRxR_";

const char* module_text(yo* module) {
  if (module == nullptr) return nullptr;
  if (yo_is_string(module)) return yo_string_get(module);
  if (!yo_is_map(module)) return nullptr;
  yo* n = yo_map_get(module, "module_name");
  return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

// The first entry of p's module list for which match holds.
bool has_module(pkg* p, int (*match)(yo*, const char*), const char* what) {
  yo* list = p != nullptr && p->attributes != nullptr ? yo_map_get(p->attributes, "module_name") : nullptr;
  if (list == nullptr || !yo_is_list(list)) return false;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    if (match(static_cast<yo*>(cl_list2_element_get_data(e)), what)) return true;
  return false;
}

// The elements of a yo list (none for anything else).
template <class F>
void each_element(yo* list, F f) {
  if (list == nullptr || !yo_is_list(list)) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    f(static_cast<yo*>(cl_list2_element_get_data(e)));
}

}  // namespace

int cf_match_module_name_yo(yo* module, const char* name) {
  const char* n = module_text(module);
  return n != nullptr && name != nullptr && strcmp(n, name) == 0 ? 1 : 0;
}

int match_module_name_pattern_yo(yo* module, const char* prefix) {
  const char* n = module_text(module);
  return n != nullptr && prefix != nullptr && strncmp(n, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int cf_check_if_pkg_has_dts_module(pkg* p, cl_clogh*) {
  return has_module(p, match_module_name_pattern_yo, "dts/sv") ? 1 : 0;
}
int cf_check_if_pkg_has_lonreach_module(pkg* p, cl_clogh*) {
  return has_module(p, cf_match_module_name_yo, "lonreach/lonreach") ? 1 : 0;
}
int cf_check_if_pkg_has_vmfs_module_n_attr(pkg* p, cl_clogh*) {
  return has_module(p, cf_match_module_name_yo, "hm/vmfs") && yo_map_get(p->attributes, "vmdk_file_name") != nullptr
             ? 1
             : 0;
}
int cf_check_if_pkg_has_mssql_server_module(pkg* p, cl_clogh*) {
  return has_module(p, cf_match_module_name_yo, "pellit/mssqlserver") ? 1 : 0;
}
int cf_check_if_pkg_has_mssql_aoai_module(pkg* p, cl_clogh*) {
  return has_module(p, cf_match_module_name_yo, "pellit/mssqlaoai") ? 1 : 0;
}
int cf_check_if_pkg_has_mssql_write_intent_module(pkg* p, cl_clogh*) {
  return has_module(p, cf_match_module_name_yo, "pellit/mssqlwriteintent") ? 1 : 0;
}

float cf_get_pkg_total_weight(pkg* p) {
  float total = 0.0f;
  for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights)) {
    double v = w->value != nullptr ? strtod(w->value, nullptr) : 0.0;
    total = static_cast<float>(static_cast<double>(total) + v);
  }
  return total;
}

int cf_required_to_swap(pkg* a, pkg* b) { return cf_get_pkg_total_weight(b) > cf_get_pkg_total_weight(a) ? 1 : 0; }

const char* cf_package_type_to_str(pkg* p) {
  uint32_t type = cf_pkg_cfg(p) & 0x380;
  if (type == BCONFIG_PKG_MULTI_NODE) return "multi_node";
  if (type == BCONFIG_PKG_SYSTEM_MULTI_NODE) return "system_multi_node";
  return "failover";
}

int cf_pkg_is_under_rehearsal(cl* c, pkg* p, cl_clogh* log, int ask_failed) {
  const char* name = p->pkg.pkg_name;
  if (strncmp(name, kRehearsalPrefix, sizeof kRehearsalPrefix - 1) == 0) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Rehearsal package %s found.\n", name);
    return 1;
  }
  char rehearsal[64];
  snprintf(rehearsal, sizeof rehearsal, "%s%d", kRehearsalPrefix, static_cast<int>(ntohl(p->pkg.pkg_id)));
  if (cf_lookup_package_by_name(c, rehearsal) != nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "%s is primary package of a rehearsal package.\n", name);
    return 2;
  }
  if (ask_failed == 1) {
    int rc = pkg_is_failed_primary(name, log);
    if (rc < 0) return -1;
    if (rc == 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Package %s is associated with a failed rehearsal.\n", name);
      return 3;
    }
  }
  return 0;
}

int pkg_is_failed_primary(const char* pkg_name, cl_clogh* log) {
  cl_com_search(8, nullptr, 0, nullptr, 0, log);
  cl_com_handle* clh = cl_com_open_cluster(nullptr, nullptr, log);
  if (clh == nullptr) {
    int e = errno;
    fprintf(stderr, "Unable to connect to local cluster: %s\n", strerror(e));
    errno = e;
    return -1;
  }
  cl_com_handle* nh = cl_com_open_node(clh, nullptr, nullptr, log);
  if (nh == nullptr) {
    int e = errno;
    fprintf(stderr, "Unable to connect to online node\n");
    cl_com_close_cluster(clh);
    errno = e != 0 ? e : ENOENT;
    return -1;
  }
  int fd = -1;
  if (cl_com_open_target(nh, 1, 0, &fd, nullptr, log) != 0) {
    int e = errno;
    fprintf(stderr, "Failed to connect to hxcored: %s\n", strerror(e));
    cl_com_close_node(nh);
    cl_com_close_cluster(clh);
    errno = e;
    return -1;
  }
  cl_com_close_target(nh, 1, fd, 1, log);
  cl_config_handle* ch = nullptr;
  if (cl_config_connect(nh, &ch, 1, nullptr, log) != 0) {
    int e = errno;
    fprintf(stderr, "Failed to connect to configuration database: %s\n", strerror(e));
    cl_com_close_node(nh);
    cl_com_close_cluster(clh);
    errno = e;
    return -1;
  }
  cl_config_object_set* set = cl_config_lookup(ch, "/rehearsal", 0, log);
  int lookup_errno = errno;
  cl_config_object* o = set != nullptr ? cdb_first<cl_config_object>(set) : nullptr;
  yo* rec = nullptr;
  if (o != nullptr && o->value != nullptr && o->value_size > 0) {
    // Text that need not end in a NUL: only its bytes are read.
    size_t len = size_t(o->value_size);
    const char* v = static_cast<const char*>(o->value);
    while (len > 0 && v[len - 1] == '\0') len--;
    rec = yo_unserialize(v, len);
  }
  if (set != nullptr) cl_config_destroy_object_set(set);
  cl_config_disconnect(&ch, log);
  cl_com_close_node(nh);
  cl_com_close_cluster(clh);
  if (o == nullptr) {
    if (set == nullptr && lookup_errno != ENOENT) {
      errno = lookup_errno;
      return -1;
    }
    return 1;  // no rehearsal record
  }
  if (rec == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "The rehearsal record of the configuration cannot be read.\n");
    errno = EPROTO;
    return -1;
  }
  bool found = false;
  each_element(yo_is_map(rec) ? yo_map_get(rec, "rehearsal_ids") : nullptr, [&](yo* r) {
    each_element(yo_is_map(r) ? yo_map_get(r, "failed_packages") : nullptr, [&](yo* f) {
      if (yo_is_string(f) && strcmp(yo_string_get(f), pkg_name) == 0) found = true;
    });
  });
  yo_delete(&rec);
  return found ? 0 : 1;
}
