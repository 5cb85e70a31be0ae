// Work over a module list: the merged attribute list with hm/basic first,
// the tree under PACKAGE_NAME, the module value list, and the checks run
// over a list (duplicate names, incompatible modules, versions).
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

// Moves every element of from to the end of to.
void move_all(cl_list2* from, cl_list2* to) {
  while (cl_list2_element* e = cl_list2_dequeue(from)) cl_list2_enqueue(to, e);
}

void assign_value(cl_list2* attrs, config_value* v) {
  adf_attribute* a = v->name != nullptr ? cf_private_lookup_attr_in_list(attrs, v->name, 1) : nullptr;
  if (a == nullptr) {
    cf_delete_config_value(v);
    return;
  }
  if (a->max_iterations > 0 && cl_list2_size(a->values) >= a->max_iterations) {
    cl_list2_element* last = cl_list2_last(a->values);
    cf_delete_config_value(static_cast<config_value*>(last->data));
    cl_list2_element_set_data(last, v);
    return;
  }
  cl_list2_element_create(a->values, v);
}

config_value* named_value(const char* name, const char* value) {
  config_value* v = cf_create_config_value();
  v->name = hm_strdup(name);
  v->value = hm_strdup(value);
  return v;
}

void add_group(config_value* parent, config_value* child) {
  cl_list2* g = cl_list2_create();
  cl_list2_element_create(g, child);
  cl_list2_element_create(parent->children, g);
}

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

cl_list2* cf_build_attr_list_from_modules(cl_list2* modules, int assign, cl_clogh* /*log*/) {
  if (modules == nullptr || cl_list2_size(modules) == 0) return nullptr;
  for (cl_list2_element* e = cl_list2_first(modules); e != nullptr; e = cl_list2_next(e)) {
    auto* m = static_cast<adf_module*>(e->data);
    if (m->name != nullptr && strcmp(m->name, "hm/basic") == 0) {
      if (e != cl_list2_first(modules)) {
        cl_list2_remove(modules, e);
        cl_list2_insert(modules, nullptr, e);
      }
      break;
    }
  }
  auto* head = static_cast<adf_module*>(cl_list2_first(modules)->data);
  for (adf_module* m : cf_items<adf_module>(modules)) {
    if (m == head) continue;
    move_all(m->attrs, head->attrs);
    move_all(m->pre_configs, head->pre_configs);
  }
  while (cl_list2_element* e = cl_list2_dequeue(head->pre_configs)) {
    auto* v = static_cast<config_value*>(e->data);
    cl_list2_element_delete(&e);
    if (assign)
      assign_value(head->attrs, v);
    else
      cf_delete_config_value(v);
  }
  return head->attrs;
}

void cf_build_attr_tree(cl_list2* attrs) {
  adf_attribute* root = cf_private_lookup_attr_in_list(attrs, "PACKAGE_NAME", 0);
  if (root == nullptr) return;
  for (adf_attribute* a : cf_items<adf_attribute>(attrs)) {
    if (a == root) continue;
    bool other_root = a->parent != nullptr && a->parent != root && a->parent->name != nullptr &&
                      strcasecmp(a->parent->name, "PACKAGE_NAME") == 0;
    if (a->parent != nullptr && !other_root) continue;
    a->parent = root;
    if (cl_list2_find_data(root->children, a) == nullptr) cl_list2_element_create(root->children, a);
  }
}

cl_list2* cf_build_module_value_list(cl_list2* modules, int scripts, cl_clogh* /*log*/) {
  cl_list2* out = cl_list2_create();
  for (adf_module* m : cf_items<adf_module>(modules)) {
    config_value* v = named_value("module_name", text_or_empty(m->name));
    char version[16];
    snprintf(version, sizeof version, "%d", m->version);
    add_group(v, named_value("module_version", version));
    if (scripts && m->script != nullptr) add_group(v, named_value("module_scripts", m->script));
    cl_list2_element_create(out, v);
  }
  return out;
}

int cf_check_attr_list_for_duplicates(cl_list2* attrs, cl_clogh* log) {
  std::vector<adf_attribute*> v = cf_items<adf_attribute>(attrs);
  int found = 0;
  for (size_t i = 0; i < v.size(); i++)
    for (size_t j = i + 1; j < v.size(); j++)
      if (v[i]->name != nullptr && v[j]->name != nullptr && strcasecmp(v[i]->name, v[j]->name) == 0) {
        cf_adf_log(log, "Duplicate attribute names %s defined!\n", v[i]->name);
        found = 1;
      }
  return found;
}

int cf_check_incompatible_module(cl_list2* modules, cl_clogh* log) {
  int count = 0;
  for (adf_module* m : cf_items<adf_module>(modules))
    for (char* other : cf_items<char>(m->incompatible)) {
      if (cf_find_module(modules, other) == nullptr) continue;
      if (m->name != nullptr && strcmp(m->name, "hm/persistent_res") == 0)
        cf_adf_log(log, "Module %s is now obsolete. Please use hm/pr_cntl instead.\n", m->name);
      cf_adf_log(log, "Module %s is not compatible with %s!\nThey can not be used in the same package.\n",
                 text_or_empty(m->name), other);
      count++;
    }
  return count;
}

int cf_check_module_versions_consistent(cl_list2* modules, cl_clogh* log) {
  adf_module* basic = cf_find_module(modules, "hm/basic");
  if (basic == nullptr || basic->version != 0) return 0;
  int count = 0;
  for (adf_module* m : cf_items<adf_module>(modules)) {
    if (m->version == 0) continue;
    cf_adf_log(log, "Module %s.%d version is not consistent with Basic Module's version %d!\n",
               text_or_empty(m->name), m->version, basic->version);
    count++;
  }
  return count;
}

void dump_all_modules(cl_list2* modules, cl_clogh* log) {
  auto say = [log](const char* fmt, const char* text) {
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, fmt, text_or_empty(text));
  };
  for (adf_module* m : cf_items<adf_module>(modules)) {
    say("NAME =%s\n", m->name);
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "VERSION = %d\n", m->version);
    say("LISTING = %s \n", m->listing);
    say("SCRIPT = %s\n", m->script);
    say("PREFIX = %s\n", m->env_prefix);
    say("HEADER = %s\n", m->header);
    for (char* s : cf_items<char>(m->start_after)) say("START_AFTER %s\n", s);
    for (char* s : cf_items<char>(m->start_before)) say("START_BEFORE %s\n", s);
    for (char* s : cf_items<char>(m->incompatible)) say("INCOMPATIBLE %s\n", s);
    for (adf_module* inc : cf_items<adf_module>(m->includes)) say("INCLUDE %s\n", inc->name);
  }
}

void dump_all_attributes(cl_list2* attrs, cl_clogh* log) {
  for (adf_attribute* a : cf_items<adf_attribute>(attrs))
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "NAME =%s\n", text_or_empty(a->name));
}
