// Module questions of a modular package (see cf_pkg_modules.h).
#include "config/model/cf_pkg_modules.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_list.h"
#include "utils/core/yo.h"

namespace {

const char* text_of(yo* node) { return node != nullptr && yo_is_string(node) ? yo_string_get(node) : nullptr; }

const char* entry_text(yo* map, const char* key) {
  return map != nullptr && yo_is_map(map) ? text_of(yo_map_get(map, key)) : nullptr;
}

// A module's "module_scripts": one script, or a list of them.
bool owns_script(yo* module, const char* script) {
  yo* scripts = yo_is_map(module) ? yo_map_get(module, "module_scripts") : nullptr;
  if (scripts == nullptr) return false;
  if (const char* one = text_of(scripts)) return strcmp(one, script) == 0;
  if (!yo_is_list(scripts)) return false;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(scripts)); e != nullptr; e = cl_list2_next(e)) {
    const char* s = text_of(static_cast<yo*>(cl_list2_element_get_data(e)));
    if (s != nullptr && strcmp(s, script) == 0) return true;
  }
  return false;
}

}  // namespace

bool cf_pkg_has_module(pkg* p, const char* name) {
  if (p == nullptr || p->attributes == nullptr) return false;
  yo* modules = yo_map_get(p->attributes, "module_name");
  if (modules == nullptr || !yo_is_list(modules)) return false;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(modules)); e != nullptr; e = cl_list2_next(e)) {
    yo* m = static_cast<yo*>(e->data);
    const char* n = yo_is_string(m) ? yo_string_get(m) : entry_text(m, "module_name");
    if (n != nullptr && strcmp(n, name) == 0) return true;
  }
  return false;
}

int cf_check_if_pkg_has_sc_module(pkg* p, cl_clogh*) { return cf_pkg_has_module(p, "hm/sc") ? 1 : 0; }

const char* cf_find_module_name_by_index(yo* attributes, int index, int) {
  yo* sequence = attributes != nullptr ? yo_map_get(attributes, "operation_sequence") : nullptr;
  if (sequence == nullptr || !yo_is_list(sequence) || index < 0 || index >= yo_list_size(sequence)) return nullptr;
  cl_list2_element* e = cl_list2_first(yo_get_list(sequence));
  for (int i = 0; i < index && e != nullptr; i++) e = cl_list2_next(e);
  const char* script = e != nullptr ? text_of(static_cast<yo*>(cl_list2_element_get_data(e))) : nullptr;
  if (script == nullptr) return nullptr;
  struct search {
    const char* script;
    const char* found;
  } s{script, nullptr};
  yo_find(attributes, "module_name/*", [](yo* module, void* arg) {
    auto* x = static_cast<search*>(arg);
    if (x->found == nullptr && owns_script(module, x->script)) x->found = entry_text(module, "module_name");
  }, &s);
  return s.found;
}

int cf_match_site(yo* site, cf_latch_site* ctx) {
  const char* name = entry_text(site, "name");
  if (name == nullptr || ctx->site_name == nullptr || strcmp(name, ctx->site_name) != 0) return 1;
  ctx->site_id = yo_get_int(site, "id");
  return 0;
}

void cf_view_latch_status(yo* latch, cf_latch_site* ctx, const char** status) {
  ctx->genres_name = entry_text(latch, "generic_resource_name");
  yo* per_node = nullptr;
  if (ctx->genres_name != nullptr && ctx->c->genres != nullptr && yo_is_list(ctx->c->genres)) {
    yo* res = yo_list_find_by_value(ctx->c->genres, "genres_name", ctx->genres_name);
    if (res != nullptr && yo_is_map(res)) per_node = yo_map_get(res, "per_node_status");
  }
  if (per_node != nullptr && !yo_is_list(per_node)) per_node = nullptr;
  int considered = 0, missing = 0, flagged = 0, unflagged = 0, low = 0, active = 0, intermediate = 0;
  for (cf_p_node* e : cf_each<cf_p_node>(ctx->p->nodes)) {
    if (e->flags & CF_P_NODE_UNKNOWN) continue;
    cf_node* n = cf_lookup_node(ctx->c, ntohl(e->node.node_id));
    if (n == nullptr) continue;  // an entry naming no node of the record
    std::string name(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name));
    if (cf_lookup_node_siteid(ctx->c, name.c_str()) != ctx->site_id) continue;
    considered++;
    if (e->flags & CF_P_NODE_DOWN)
      flagged++;
    else
      unflagged++;
    yo* value = per_node != nullptr ? yo_list_find_by_value(per_node, "node_name", name.c_str()) : nullptr;
    if (value == nullptr || !yo_is_map(value)) {
      missing++;
      continue;
    }
    int v = yo_get_int(value, "status_value");
    if (v >= 0 && v <= 3)
      low++;
    else if (v == 4)
      active++;
    else if (v == 5)
      intermediate++;
  }
  if (considered == missing)
    *status = "unknown";
  else if (active > 0)
    *status = "active";
  else if (intermediate > 0)
    *status = "intermediate";
  else if (low < unflagged && flagged != considered)
    *status = "unknown";
  else
    *status = "passive";
}
