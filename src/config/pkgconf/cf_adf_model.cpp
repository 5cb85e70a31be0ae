// Module, attribute, legal-value and configured-value records: creation,
// copying, freeing, name qualification and the attribute lookups.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

char* dup_or_null(const char* s) { return s != nullptr ? hm_strdup(s) : nullptr; }

template <class T, class F>
void each(cl_list2* list, F fn) {
  for (cl_list2_element* e = list != nullptr ? cl_list2_first(list) : nullptr; e != nullptr;) {
    cl_list2_element* next = cl_list2_next(e);
    fn(static_cast<T*>(e->data));
    e = next;
  }
}

void delete_group(void* group) {
  cl_list2* g = static_cast<cl_list2*>(group);
  cl_list2_delete_deep(&g, cf_adf_delete_value_fn);
}

bool alias_matches(const adf_attribute* a, const char* name) {
  bool hit = false;
  each<char>(a->aliases, [&](char* alias) { hit = hit || strcasecmp(alias, name) == 0; });
  return hit;
}

bool unqualified_matches(const adf_attribute* a, const char* name) {
  char part[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(a->name, part);
  if (strcasecmp(part, name) == 0) return true;
  bool hit = false;
  each<char>(a->aliases, [&](char* alias) {
    cf_strip_attr_qualifier(alias, part);
    hit = hit || strcasecmp(part, name) == 0;
  });
  return hit;
}

adf_attribute* find_depth_first(adf_module* m, const char* name, int prefix, std::vector<adf_module*>& seen) {
  for (adf_module* s : seen)
    if (s == m) return nullptr;
  seen.push_back(m);
  adf_attribute* a = cf_private_lookup_attr_in_list(m->attrs, name, prefix);
  for (cl_list2_element* e = cl_list2_first(m->includes); a == nullptr && e != nullptr; e = cl_list2_next(e))
    a = find_depth_first(static_cast<adf_module*>(e->data), name, prefix, seen);
  return a;
}

}  // namespace

// ---- records ------------------------------------------------------------------

adf_module* cf_create_adf_module(void) {
  auto* m = static_cast<adf_module*>(hm_alloc(sizeof(adf_module)));
  m->version = -1;
  m->incompatible = cl_list2_create();
  m->start_after = cl_list2_create();
  m->start_before = cl_list2_create();
  m->includes = cl_list2_create();
  m->attrs = cl_list2_create();
  m->pre_configs = cl_list2_create();
  m->retired = cl_list2_create();
  return m;
}

void cf_delete_adf_module(adf_module* m) {
  if (m == nullptr) return;
  hm_free(m->name);
  hm_free(m->listing);
  hm_free(m->script);
  hm_free(m->env_prefix);
  hm_free(m->header);
  cl_list2_delete_deep(&m->incompatible, cf_private_delete_string);
  cl_list2_delete_deep(&m->start_after, cf_private_delete_string);
  cl_list2_delete_deep(&m->start_before, cf_private_delete_string);
  cl_list2_delete(&m->includes);
  cl_list2_delete_deep(&m->attrs, cf_adf_delete_attribute_fn);
  cl_list2_delete_deep(&m->pre_configs, cf_adf_delete_value_fn);
  cl_list2_delete_deep(&m->retired, cf_adf_delete_module_fn);
  hm_free(m);
}

adf_attribute* cf_create_adf_attribute(void) {
  auto* a = static_cast<adf_attribute*>(hm_alloc(sizeof(adf_attribute)));
  a->aliases = cl_list2_create();
  a->children = cl_list2_create();
  a->legal_values = cl_list2_create();
  a->values = cl_list2_create();
  a->min_iterations = -1;
  a->max_iterations = -1;
  a->module_version = -1;
  return a;
}

void cf_delete_adf_attribute(adf_attribute* a) {
  if (a == nullptr) return;
  hm_free(a->name);
  cl_list2_delete_deep(&a->aliases, cf_private_delete_string);
  cl_list2_delete(&a->children);
  cl_list2_delete_deep(&a->legal_values, [](void* lv) { delete_legal_value(static_cast<adf_legal_value*>(lv)); });
  cl_list2_delete_deep(&a->values, cf_adf_delete_value_fn);
  hm_free(a->legal_value_headline);
  hm_free(a->default_value);
  hm_free(a->headline);
  hm_free(a->description);
  hm_free(a->env_prefix);
  hm_free(a->module_name);
  hm_free(a);
}

adf_legal_value* cf_create_legal_value(void) {
  return static_cast<adf_legal_value*>(hm_alloc(sizeof(adf_legal_value)));
}

void delete_legal_value(adf_legal_value* lv) {
  if (lv == nullptr) return;
  hm_free(lv->value);
  hm_free(lv);
}

config_value* cf_create_config_value(void) {
  auto* v = static_cast<config_value*>(hm_alloc(sizeof(config_value)));
  v->children = cl_list2_create();
  return v;
}

void cf_delete_config_value(config_value* v) {
  if (v == nullptr) return;
  hm_free(v->name);
  hm_free(v->value);
  hm_free(v->headline);
  hm_free(v->description);
  hm_free(v->env_prefix);
  cl_list2_delete_deep(&v->children, delete_group);
  hm_free(v);
}

config_value* dup_config_value(const config_value* v) {
  config_value* c = cf_create_config_value();
  c->name = dup_or_null(v->name);
  c->value = dup_or_null(v->value);
  c->headline = dup_or_null(v->headline);
  c->description = dup_or_null(v->description);
  c->line = v->line;
  each<cl_list2>(v->children, [&](cl_list2* group) {
    cl_list2* g = cl_list2_create();
    each<config_value>(group, [&](config_value* child) { cl_list2_element_create(g, dup_config_value(child)); });
    cl_list2_element_create(c->children, g);
  });
  return c;
}

void cf_private_delete_string(void* text) { hm_free(text); }
void cf_adf_delete_module_fn(void* m) { cf_delete_adf_module(static_cast<adf_module*>(m)); }
void cf_adf_delete_attribute_fn(void* a) { cf_delete_adf_attribute(static_cast<adf_attribute*>(a)); }
void cf_adf_delete_value_fn(void* v) { cf_delete_config_value(static_cast<config_value*>(v)); }

// ---- names --------------------------------------------------------------------

void cf_add_module_prefix_to_attribute(const char* module, char* buf) {
  if (strncmp(module, "hm/", 3) == 0 || strchr(buf, '/') != nullptr) return;
  char qualified[CF_TEXT_TOKEN_MAX];
  snprintf(qualified, sizeof qualified, "%s/%s", module, buf);
  memcpy(buf, qualified, strlen(qualified) + 1);
}

// ---- lookups ------------------------------------------------------------------

adf_attribute* cf_private_lookup_attr_in_list(cl_list2* list, const char* name, int prefix) {
  for (cl_list2_element* e = list != nullptr ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e)) {
    auto* a = static_cast<adf_attribute*>(e->data);
    if (a->name == nullptr) continue;
    if (prefix && a->prefix && strncasecmp(a->name, name, strlen(a->name)) == 0) return a;
    if ((prefix || !a->prefix) && strcasecmp(a->name, name) == 0) return a;
    if (alias_matches(a, name)) return a;
  }
  return nullptr;
}

int cf_private_lookup_unqualified_nonhm_attr_in_list(cl_list2* list, const char* name, adf_attribute** out,
                                                     cl_clogh* /*log*/) {
  int found = 0;
  each<adf_attribute>(list, [&](adf_attribute* a) {
    if (found >= 2 || a->prefix || a->name == nullptr || !unqualified_matches(a, name)) return;
    if (++found == 1) *out = a;
  });
  return found;
}

adf_attribute* cf_find_attr_in_module(adf_module* m, const char* name, int prefix, cl_clogh* /*log*/) {
  std::vector<adf_module*> seen;
  return find_depth_first(m, name, prefix, seen);
}

int cf_find_unqualified_attr_in_module(adf_module* m, const char* name, adf_attribute** out, cl_clogh* log) {
  adf_attribute* one = nullptr;
  int sum = cf_private_lookup_unqualified_nonhm_attr_in_list(m->attrs, name, &one, log);
  each<adf_module>(m->includes, [&](adf_module* inc) {
    if (inc == m) return;  // a module that includes itself
    adf_attribute* hit = nullptr;
    int n = cf_private_lookup_unqualified_nonhm_attr_in_list(inc->attrs, name, &hit, log);
    if (n > 0 && one == nullptr) one = hit;
    sum += n;
  });
  if (sum == 1) *out = one;
  return sum;
}

void cf_find_unqualified_attr_in_aggregate_module(adf_module* m, const char* name, adf_attribute** out,
                                                  int* count, cl_clogh* log) {
  each<adf_module>(m->includes, [&](adf_module* inc) {
    if (inc->visited) return;
    inc->visited = 1;
    adf_attribute* hit = nullptr;
    int n = cf_private_lookup_unqualified_nonhm_attr_in_list(inc->attrs, name, &hit, log);
    if (n > 0 && *count == 0) *out = hit;
    *count += n;
    cf_find_unqualified_attr_in_aggregate_module(inc, name, out, count, log);
  });
}

adf_module* cf_find_module(cl_list2* modules, const char* name) {
  CL_CASSERT(nullptr, CL_MOD_CNF, modules != NULL);
  for (cl_list2_element* e = cl_list2_first(modules); e != nullptr; e = cl_list2_next(e)) {
    auto* m = static_cast<adf_module*>(e->data);
    if (m->name != nullptr && strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}
