// The attribute map and the prefix map of a package record, built from the
// value tree of its package file.  Both are built with map and list calls:
// names come from files and modules and may hold any character, so they are
// never made into yo paths.
#include <string.h>
#include <strings.h>

#include <string>

#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// The list under name in map, made (in place of anything else) when there
// is none.
yo* list_at(yo* map, const char* name) {
  yo* l = yo_map_get(map, name);
  if (l != nullptr && yo_is_list(l)) return l;
  return yo_map_set(map, name, yo_list_create());
}

void append_text(yo* list, const char* text) { yo_list_append(list, yo_string_create(text_or_empty(text))); }

// A new map { name: text } appended to the list under name.
yo* append_entry_map(yo* map, const config_value* v) {
  yo* m = yo_map_create();
  yo_list_append(list_at(map, v->name), m);
  yo_map_set(m, v->name, yo_string_create(text_or_empty(v->value)));
  return m;
}

template <class F>
void each_value(cl_list2* groups, F fn) {
  for (cl_list2_element* g = groups != nullptr ? cl_list2_first(groups) : nullptr; g != nullptr; g = cl_list2_next(g))
    for (cl_list2_element* e = cl_list2_first(static_cast<cl_list2*>(g->data)); e != nullptr; e = cl_list2_next(e))
      fn(static_cast<config_value*>(e->data));
}

// One value of the second level and the values directly below it.
void level2_save(yo* map, config_value* v) {
  cf_escape_qualified_name(v);
  if (cl_list2_size(v->children) > 0) {
    yo* m = append_entry_map(map, v);
    each_value(v->children, [m](config_value* c) {
      cf_escape_qualified_name(c);
      if (c->max_iterations == 1)
        yo_map_set(m, c->name, yo_string_create(text_or_empty(c->value)));
      else
        append_text(list_at(m, c->name), c->value);
    });
    return;
  }
  bool pev = strncasecmp(text_or_empty(v->name), "pev_", 4) == 0;
  if (v->max_iterations != 1 && !pev) {
    if (v->parent)
      append_entry_map(map, v);
    else
      append_text(list_at(map, v->name), v->value);
    return;
  }
  if (v->max_iterations == 1 && v->parent) {
    append_entry_map(map, v);
    return;
  }
  yo_map_set(map, v->name, yo_string_create(text_or_empty(v->value)));
}

void env_save(yo* map, config_value* v) {
  cf_escape_qualified_name(v);
  if (v->env_prefix != nullptr) yo_map_set(map, v->name, yo_string_create(v->env_prefix));
  each_value(v->children, [map](config_value* c) { env_save(map, c); });
}

}  // namespace

void cf_escape_qualified_name(config_value* v) {
  if (v == nullptr || v->name == nullptr || strchr(v->name, '/') == nullptr || v->name[0] == '"') return;
  std::string quoted = std::string("\"") + v->name + "\"";
  hm_free(v->name);
  v->name = hm_strdup(quoted.c_str());
}

void cf_save_pkg_config(config_value* root, pkg* p) {
  CL_CASSERT(nullptr, CL_MOD_CNF, NULL == p->attributes);
  yo* map = yo_map_create();
  yo_map_set(map, text_or_empty(root->name), yo_string_create(text_or_empty(root->value)));
  each_value(root->children, [map](config_value* v) { level2_save(map, v); });
  p->attributes = map;
}

void cf_save_pkg_prefixes(config_value* root, pkg* p) {
  CL_CASSERT(nullptr, CL_MOD_CNF, NULL == p->prefixes);
  yo* map = yo_map_create();
  yo_map_set(map, text_or_empty(root->name), yo_string_create(text_or_empty(root->env_prefix)));
  each_value(root->children, [map](config_value* v) { env_save(map, v); });
  p->prefixes = map;
}
