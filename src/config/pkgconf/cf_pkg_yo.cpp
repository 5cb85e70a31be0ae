// Reading the values of a package's attribute map, and the package style.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/yo.h"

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

std::vector<cf_node*> cf_pkg_check_nodes(cl* c, pkg* p) {
  std::vector<cf_node*> nodes;
  if (ntohl(p->pkg.flags) & BCONFIG_PKG_ALL_NODES) {
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      if (!(n->flags & CF_NODE_EXPIRED)) nodes.push_back(n);
    return nodes;
  }
  const bool legacy = !cf_pkg_is_modular(p);
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
    if (n != nullptr && (legacy || !(n->flags & CF_NODE_EXPIRED))) nodes.push_back(n);
  }
  return nodes;
}

namespace {

struct value_walk {
  const char* attr;
  yo* out;
};

void collect(yo* y, value_walk* w) {
  if (yo_is_string(y)) {
    if (yo_string_get(y) != nullptr) yo_list_append(w->out, yo_string_create(yo_string_get(y)));
  } else if (yo_is_list(y)) {
    for (yo* e : cf_yo_list(y)) collect(e, w);
  } else if (yo_is_map(y)) {
    if (yo* v = yo_map_get(y, w->attr)) collect(v, w);
  }
}

void collect_service(yo* y, value_walk* w) {
  if (yo_is_list(y)) {
    for (yo* e : cf_yo_list(y)) collect_service(e, w);
    return;
  }
  if (!yo_is_map(y)) return;
  yo* record = yo_map_create();
  for (const char* key : {"service_name", "service_cmd", "service_restart"})
    if (const char* text = cf_yo_str(y, key)) yo_map_set(record, key, yo_string_create(text));
  yo_list_append(w->out, record);
}

}  // namespace

yo* cf_values_for_attribute(pkg* p, const char* attr, int max_iterations, cl_clogh* /*log*/) {
  value_walk w{attr, yo_list_create()};
  if (p == nullptr || p->attributes == nullptr || attr == nullptr) return w.out;
  std::string path = strcmp(attr, "ip_address") == 0 ? "ip_subnet/*"
                     : max_iterations == 1           ? std::string(attr)
                                                     : std::string(attr) + "/*";
  yo_find(p->attributes, path.c_str(), [](yo* y, void* arg) {
    auto* walk = static_cast<value_walk*>(arg);
    if (strcmp(walk->attr, "service_name") == 0)
      collect_service(y, walk);
    else
      collect(y, walk);
  }, &w);
  return w.out;
}
