// Volume-group and file-system names in one normal form, the package that
// uses a storage value, rehearsal packages, and the packages a new
// configuration changes.
#include <arpa/inet.h>
#include <string.h>

#include <errno.h>

#include <set>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

const char kMapper[] = "/dev/mapper/";
const size_t kMapperLen = sizeof kMapper - 1;

// A device-mapper name split into volume group and logical volume: a run
// of n dashes gives n/2 of them, and an odd run also holds the separator.
void split_mapper(const char* s, std::string* vg, std::string* lv) {
  std::string* cur = vg;
  while (*s != '\0') {
    if (*s != '-') {
      cur->push_back(*s++);
      continue;
    }
    size_t n = 0;
    while (s[n] == '-') n++;
    cur->append(n / 2, '-');
    if (n % 2 == 1) cur = lv;
    s += n;
  }
}

// The normal form of a storage value of attribute attr.
std::string normal_form(const char* attr, const char* value) {
  if (strcmp(attr, "vg") == 0 && value[0] != '/') return std::string("/dev/") + value;
  if (strcmp(attr, "fs_name") == 0 && strstr(value, kMapper) != nullptr) {
    char* lv = cf_get_storage_data(value, 1);
    std::string out = lv;
    hm_free(lv);
    return out;
  }
  return value;
}

bool names_value(yo* y, const char* attr, const std::string& want) {
  if (y == nullptr) return false;
  if (yo_is_string(y)) {
    const char* s = yo_string_get(y);
    return s != nullptr && normal_form(attr, s) == want;
  }
  if (!yo_is_list(y)) return false;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(y)); e != nullptr; e = cl_list2_next(e))
    if (names_value(static_cast<yo*>(e->data), attr, want)) return true;
  return false;
}

void list_package(yo* list, const pkg* p) {
  yo* m = yo_map_create();
  yo_map_set(m, "package_name", yo_string_create(p->pkg.pkg_name));
  yo_list_append(list, m);
}

}  // namespace

char* cf_get_storage_data(const char* path, int mode) {
  if (path == nullptr) return hm_strdup("");
  std::string vg, lv;
  if (strstr(path, kMapper) != nullptr) {
    if (strlen(path) > kMapperLen) split_mapper(path + kMapperLen, &vg, &lv);
  } else {
    const char* s = strlen(path) > 5 ? path + 5 : "";
    const char* slash = strchr(s, '/');
    vg.assign(s, slash != nullptr ? static_cast<size_t>(slash - s) : strlen(s));
  }
  if (mode == 1) return hm_strdup(("/dev/" + vg + "/" + lv).c_str());
  return hm_strdup(vg.c_str());
}

char* cf_format_vg_name(const char* name) { return hm_strdup((std::string("/dev/") + (name ? name : "")).c_str()); }

pkg* cf_lookup_pkg_by_storage(cl* c, const char* value, const char* attribute) {
  if (c == nullptr || value == nullptr || attribute == nullptr) return nullptr;
  std::string want = normal_form(attribute, value);
  // A package without an attribute map (a legacy one) names no storage
  // here; the walk goes on past it.
  return cf_find<pkg>(c->pkgs, [&](pkg* p) {
    return p->attributes != nullptr && names_value(yo_map_get(p->attributes, attribute), attribute, want);
  });
}

int cf_is_rehearsal_package(const pkg* p, cl_clogh* log) {
  if (p == nullptr || strncmp(p->pkg.pkg_name, "DRxR", 4) != 0) return 0;
  cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Package %s is a rehearsal Package.\n", p->pkg.pkg_name);
  return 1;
}

yo* cf_get_modified_or_created_upcc_packages(cl* c, void* /*unused*/) {
  yo* out = yo_map_create();
  yo* modified = yo_map_set(out, "modified_pkgs", yo_list_create());
  yo* unmodified = yo_map_set(out, "unmodified_pkgs", yo_list_create());
  if (c == nullptr) return out;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    bool modular = (ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) != 0;
    bool changed = (p->flags & CF_PKG_MODIFIED) != 0 || ((p->flags & CF_PKG_NEW) != 0 && modular);
    list_package(changed ? modified : unmodified, p);
  }
  return out;
}

int cf_verify_duplicate_attr(pkg* p, const char* list_name, const char* attr, int mode, cl_clogh* log) {
  if (p == nullptr || p->attributes == nullptr) return 0;
  yo* top = yo_map_get(p->attributes, mode == 0 ? attr : list_name);
  if (top == nullptr) return 0;
  std::vector<yo*> elems;
  if (yo_is_list(top)) {
    for (cl_list2_element* e = cl_list2_first(yo_get_list(top)); e != nullptr; e = cl_list2_next(e))
      elems.push_back(static_cast<yo*>(e->data));
  } else {
    elems.push_back(top);
  }
  std::set<std::string> seen;
  bool dup = false;
  for (yo* e : elems) {
    yo* v = e;
    if (mode == 1) {
      if (!yo_is_map(e)) continue;
      if (strcmp(attr, "fs_name") == 0) {
        yo* type = yo_map_get(e, "fs_type");
        const char* t = type != nullptr && yo_is_string(type) ? yo_string_get(type) : nullptr;
        if (t != nullptr && strstr(t, "nfs") != nullptr) continue;
      }
      v = yo_map_get(e, attr);
    }
    if (v == nullptr || !yo_is_string(v) || yo_string_get(v) == nullptr) continue;
    const char* text = yo_string_get(v);
    std::string norm = text;
    if (mode == 0 && strcmp(attr, "vg") == 0) norm = normal_form("vg", text);
    if (mode == 1 && strcmp(attr, "fs_name") == 0) norm = normal_form("fs_name", text);
    if (!seen.insert(norm).second) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Duplicate %s : %s found in package configuration file.\n",
              attr, text);
      dup = true;
    }
  }
  if (!dup) return 0;
  errno = EINVAL;
  return 1;
}

int cf_verify_dup_attr_between_modules(pkg* p, const char* first, const char* second, cl_clogh* log) {
  if (p == nullptr || p->attributes == nullptr) return 0;
  std::vector<const char*> others = cf_yo_texts(yo_map_get(p->attributes, second));
  int found = 0;
  for (const char* v : cf_yo_texts(yo_map_get(p->attributes, first))) {
    for (const char* o : others) {
      if (strcmp(v, o) != 0) continue;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
              "ERROR: %s is found more than once in package configuration file.\n", v);
      found = 1;
      break;
    }
  }
  return found;
}
