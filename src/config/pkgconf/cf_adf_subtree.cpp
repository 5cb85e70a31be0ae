// Completing the children of a parent value while module and package files
// are read, and the two lookups over the value groups of one parent value.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool named(const config_value* v, const char* name) { return v->name != nullptr && strcasecmp(v->name, name) == 0; }

// The attribute's name without qualifier, for the package_type and policy
// children (module names never qualify hm/ attributes, but a caller may).
bool is(const adf_attribute* a, const char* name) {
  char part[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(text_or_empty(a->name), part);
  return strcasecmp(part, name) == 0;
}

}  // namespace

void cf_attr_save_subtree_values(adf_attribute* a, int* errors, const char* path, int line, cl_clogh* log) {
  CL_CASSERT(log, CL_MOD_CNF, a != NULL && cl_list2_size(a->values) > 0);
  auto* parent = static_cast<config_value*>(cl_list2_last(a->values)->data);
  if (cl_list2_size(parent->children) > 0) return;
  bool failover = true;
  for (cl_list2_element* e = cl_list2_first(a->children); e != nullptr; e = cl_list2_next(e)) {
    auto* child = static_cast<adf_attribute*>(e->data);
    if (child == a) continue;  // a top-level attribute that is its own parent
    if (child->min_iterations == 1 && cl_list2_size(child->values) == 0) {
      if (child->default_value != nullptr) {
        config_value* v = cf_create_config_value();
        v->name = hm_strdup(text_or_empty(child->name));
        v->value = hm_strdup(child->default_value);
        v->max_iterations = static_cast<uint32_t>(child->max_iterations < 0 ? 0 : child->max_iterations);
        v->env_prefix = child->env_prefix != nullptr ? hm_strdup(child->env_prefix) : nullptr;
        cl_list2_element_create(child->values, v);
      } else {
        const char* cn = text_or_empty(child->name);
        const char* pn = text_or_empty(parent->name);
        const char* pv = text_or_empty(parent->value);
        cf_adf_log(log, "%s:%d: Missing %s for %s %s.\n%s is required for each %s entry.\n", text_or_empty(path),
                   line, cn, pn, pv, cn, pn);
        cf_adf_zerror("%s: Missing %s for %s %s.\n%s is required for each %s entry.\n", text_or_empty(path), cn,
                      pn, pv, cn, pn);
        if (errors != nullptr) (*errors)++;
      }
    }
    if (cl_list2_size(child->values) == 0) continue;
    if (is(child, "package_type")) {
      auto* first = static_cast<config_value*>(cl_list2_first(child->values)->data);
      if (strcasecmp(text_or_empty(first->value), "failover") != 0) failover = false;
    }
    if (!failover && (is(child, "failover_policy") || is(child, "failback_policy"))) {
      cl_list2_delete_deep(&child->values, cf_adf_delete_value_fn);
      child->values = cl_list2_create();
      continue;
    }
    if (cl_list2_size(child->children) > 0) cf_attr_save_subtree_values(child, errors, path, line, log);
    cl_list2_element_create(parent->children, child->values);
    child->values = cl_list2_create();
  }
}

cl_list2_element* find_config_value(cl_list2* groups, const char* name, cl_clogh* /*log*/) {
  for (cl_list2_element* g = groups != nullptr ? cl_list2_first(groups) : nullptr; g != nullptr; g = cl_list2_next(g))
    for (cl_list2_element* e = cl_list2_first(static_cast<cl_list2*>(g->data)); e != nullptr; e = cl_list2_next(e))
      if (named(static_cast<config_value*>(e->data), name)) return e;
  return nullptr;
}

cl_list2* find_config_values_list(cl_list2* groups, const char* name, cl_clogh* log) {
  cl_list2_element* first = find_config_value(groups, name, log);
  if (first == nullptr) return nullptr;
  cl_list2* out = cl_list2_create();
  for (cl_list2_element* e = first; e != nullptr; e = cl_list2_next(e))
    if (named(static_cast<config_value*>(e->data), name)) cl_list2_element_create(out, e->data);
  return out;
}
