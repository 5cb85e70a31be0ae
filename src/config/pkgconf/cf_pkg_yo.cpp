// Reading the values of a package's attribute map, and the package style.
#include <arpa/inet.h>

#include <vector>

#include "config/bconfig_pkg.h"
#include "config/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/cl_list.h"
#include "utils/yo.h"

const char* cf_yo_str(yo* map, const char* key) {
  yo* y = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
  return y != nullptr && yo_is_string(y) ? yo_string_get(y) : nullptr;
}

std::vector<yo*> cf_yo_list(yo* list) {
  std::vector<yo*> v;
  if (list == nullptr || !yo_is_list(list)) return v;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    v.push_back(static_cast<yo*>(e->data));
  return v;
}

std::vector<yo*> cf_yo_items(yo* y) {
  if (y == nullptr) return {};
  if (yo_is_list(y)) return cf_yo_list(y);
  return {y};
}

std::vector<const char*> cf_yo_texts(yo* y) {
  std::vector<const char*> v;
  for (yo* e : cf_yo_items(y))
    if (yo_is_string(e) && yo_string_get(e) != nullptr) v.push_back(yo_string_get(e));
  return v;
}

bool cf_pkg_is_modular(const pkg* p) { return (ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) != 0; }

