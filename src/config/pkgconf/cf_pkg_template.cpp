// Package templates: a package configuration file made from module
// definition files, new or by adding modules to an existing package file,
// and the generator that writes one (also for the module upgrade,
// cf_pkg_upgrade.cpp).
//
// Values come from three places: the value tree of an input package file
// (the package_name value is the root, each top-level attribute's values a
// group below it), the values the attributes hold themselves (values that
// module files pre-configure, the module list's module_name values, the
// operation sequence, values of flat files), and the attributes' defaults.
// The generator writes the first of these that an attribute has.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_out_file.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is_package_name_value(const config_value* v) {
  return v->name != nullptr && strcasecmp(v->name, "PACKAGE_NAME") == 0;
}

bool names_match(const config_value* c, const config_value* v, const char* prefix) {
  if (c->name == nullptr || v->name == nullptr) return false;
  if (prefix != nullptr) {
    size_t n = strlen(prefix);
    return strncmp(c->name, prefix, n) == 0 && strncmp(v->name, prefix, n) == 0;
  }
  return strcasecmp(c->name, v->name) == 0;
}

// A copy of every value of W, as a new list.
cl_list2* copy_values(cl_list2* W) {
  cl_list2* g = cl_list2_create();
  for (config_value* v : cf_items<config_value>(W)) cl_list2_element_create(g, dup_config_value(v));
  return g;
}

// Copies of W's values into G (matched): a value of G with the same text is
// replaced, any other copy appended.
void put_copies(cl_list2* G, cl_list2* W) {
  for (config_value* v : cf_items<config_value>(W)) {
    config_value* copy = dup_config_value(v);
    cl_list2_element* same = nullptr;
    for (cl_list2_element* e = cl_list2_first(G); e != nullptr && same == nullptr; e = cl_list2_next(e)) {
      auto* g = static_cast<config_value*>(e->data);
      if (g->value != nullptr && copy->value != nullptr && strcmp(g->value, copy->value) == 0) same = e;
    }
    if (same != nullptr) {
      cf_delete_config_value(static_cast<config_value*>(same->data));
      cl_list2_element_set_data(same, copy);
    } else {
      cl_list2_element_create(G, copy);
    }
  }
}

// The first of a value's child groups that takes W, or 0.
int assign_below(config_value* x, cl_list2* W, const char* prefix, int keep) {
  for (cl_list2* group : cf_items<cl_list2>(x->children)) {
    int n = cf_find_and_assign_one_pre_config_list(group, W, prefix, keep);
    if (n != 0) return n;
  }
  return 0;
}

bool required(const adf_attribute* a) {
  return a->min_iterations >= 1 && (a->parent == nullptr || a->parent->min_iterations > 0);
}

void write_attr_to_ascii(FILE* out, const adf_attribute* a, int level) {
  const char* name = text_or_empty(a->name);
  if (required(a)) {
    if (a->default_value != nullptr)
      fprintf(out, "%s\t\t\t%s\n", name, a->default_value);
    else if (a->prefix)
      fprintf(out, "%s\n", name);
    else
      fprintf(out, "%s\t\t\t\n", name);
  } else if (level > 0) {
    if (a->prefix)
      fprintf(out, "#%s\n", name);
    else
      fprintf(out, "#%s\t\t\t\n", name);
  }
}

void write_config_value_list_to_ascii(FILE* out, cl_list2* values) {
  for (config_value* v : cf_items<config_value>(values)) {
    fprintf(out, "%s\t\t\t%s\n", text_or_empty(v->name), text_or_empty(v->value));
    for (cl_list2* group : cf_items<cl_list2>(v->children))
      for (config_value* c : cf_items<config_value>(group))
        fprintf(out, "%s\t\t\t%s\n", text_or_empty(c->name), text_or_empty(c->value));
  }
}

// Two modules are the same when their names are (case counts).
bool match_module_names(const adf_module* a, const adf_module* b) {
  return a->name != nullptr && b->name != nullptr && strcmp(a->name, b->name) == 0;
}

// Two attributes are the same when their modules' names are (case counts)
// and their names are, ignoring case.
bool match_attr_name(const adf_attribute* a, const adf_attribute* b) {
  return a->module_name != nullptr && b->module_name != nullptr && strcmp(a->module_name, b->module_name) == 0 &&
         a->name != nullptr && b->name != nullptr && strcasecmp(a->name, b->name) == 0;
}

adf_attribute* find_same_attr(cl_list2* attrs, const adf_attribute* a) {
  for (adf_attribute* x : cf_items<adf_attribute>(attrs))
    if (match_attr_name(x, a)) return x;
  return nullptr;
}

bool named_module_is_basic(const cf_template_request* req) {
  for (uint32_t i = 0; i < req->module_count; i++) {
    std::string n = text_or_empty(req->module_names[i]);
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && n.find('/', dot) == std::string::npos) n.erase(dot);
    if (n == "hm/basic") return true;
  }
  return false;
}

// Moves to attrs the attributes of fresh that attrs lacks, and fresh's new
// modules to modules (their includes re-pointed at the modules of that
// list).  References into what stays in fresh are dropped or re-pointed, as
// fresh is freed afterwards.
void adopt_new_modules(cl_list2* modules, cl_list2* attrs, cl_list2* fresh, cl_list2* fresh_attrs,
                       const std::vector<adf_module*>& new_modules) {
  std::vector<adf_attribute*> moved;
  for (adf_attribute* a : cf_items<adf_attribute>(fresh_attrs))
    if (find_same_attr(attrs, a) == nullptr) moved.push_back(a);
  auto was_moved = [&](adf_attribute* a) {
    for (adf_attribute* m : moved)
      if (m == a) return true;
    return false;
  };
  for (adf_attribute* a : moved) {
    cl_list2_element* e = cl_list2_find_data(fresh_attrs, a);
    cl_list2_remove(fresh_attrs, e);
    cl_list2_enqueue(attrs, e);
  }
  for (adf_attribute* a : moved) {
    if (a->parent != nullptr && a->parent != a && !was_moved(a->parent)) {
      adf_attribute* same = find_same_attr(attrs, a->parent);
      a->parent = same;
      if (same != nullptr && cl_list2_find_data(same->children, a) == nullptr)
        cl_list2_element_create(same->children, a);
    }
    for (cl_list2_element* e = cl_list2_first(a->children); e != nullptr;) {
      cl_list2_element* next = cl_list2_next(e);
      if (!was_moved(static_cast<adf_attribute*>(e->data))) cl_list2_element_delete(&e);
      e = next;
    }
  }
  for (adf_module* m : new_modules) {
    cl_list2_element* e = cl_list2_find_data(fresh, m);
    cl_list2_remove(fresh, e);
    cl_list2_enqueue(modules, e);
  }
  for (adf_module* m : new_modules) {
    for (cl_list2_element* e = cl_list2_first(m->includes); e != nullptr;) {
      cl_list2_element* next = cl_list2_next(e);
      adf_module* same = cf_find_module(modules, static_cast<adf_module*>(e->data)->name);
      if (same != nullptr)
        cl_list2_element_set_data(e, same);
      else
        cl_list2_element_delete(&e);
      e = next;
    }
  }
}

// The cluster record module reads take: with a rolling upgrade in
// progress, the local cluster's (every node must then answer: -1 after
// the message otherwise); else none.
int template_cluster(cl** out, cl_clogh* log) {
  *out = nullptr;
  cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
  cl_com_handle* h = cl_com_open_cluster(nullptr, nullptr, log);
  if (h == nullptr) return 0;
  cl* c = nullptr;
  int rc = 0;
  if (cf_get_cluster(h, &c, 0x40100, log) == 0) {
    if (cf_private_check_ru(c, log) != 0) {
      char* unreachable = nullptr;
      cf_check_reachable(c, &unreachable);
      if (unreachable != nullptr && unreachable[0] != '\0') {
        cf_adf_log(log,
                   "The following nodes from the cluster configuration are unreachable:\n%s\nCan not proceed with "
                   "hxpkgtemplate\n",
                   unreachable);
        rc = -1;
        cf_destroy_cluster(&c);
      } else {
        *out = c;
      }
      hm_free(unreachable);
    } else {
      cf_destroy_cluster(&c);
    }
  }
  cl_com_close_cluster(h);
  return rc;
}

cf_template_cluster_fn template_cluster_fn = template_cluster;

bool request_ok(const cf_template_request* req, cl_clogh* log) {
  if (req != nullptr && req->module_count <= CF_TEMPLATE_MAX_MODULES &&
      req->flat_file_count <= CF_TEMPLATE_MAX_FLAT_FILES)
    return true;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Invalid package template request.\n");
  errno = EINVAL;
  return false;
}

}  // namespace

void cf_set_template_cluster_for_test(cf_template_cluster_fn fn) {
  template_cluster_fn = fn != nullptr ? fn : template_cluster;
}

void cf_private_delete_mup(void* mup) {
  auto* m = static_cast<cf_mup*>(mup);
  if (m == nullptr) return;
  hm_free(m->name);
  hm_free(m->real_file);
  hm_free(m);
}

int cf_find_and_assign_one_pre_config_list(cl_list2* G, cl_list2* W, const char* prefix, int keep) {
  if (G == nullptr || W == nullptr || cl_list2_size(G) == 0 || cl_list2_size(W) == 0) return 0;
  auto* C = static_cast<config_value*>(cl_list2_first(G)->data);
  auto* V = static_cast<config_value*>(cl_list2_first(W)->data);
  if (names_match(C, V, prefix)) {
    if (is_package_name_value(C)) {
      // The root of a tree stays: only its text is taken.
      hm_free(C->value);
      C->value = hm_strdup(text_or_empty(V->value));
      return 1;
    }
    if (!keep) {
      while (cl_list2_element* e = cl_list2_first(G)) {
        cf_delete_config_value(static_cast<config_value*>(e->data));
        cl_list2_element_delete(&e);
      }
    }
    put_copies(G, W);
    return 1;
  }
  if (cl_list2_size(C->children) > 0) {
    int total = assign_below(C, W, prefix, keep);
    if (total != 0) {
      // A value of a child attribute reaches every value of the parent.
      for (cl_list2_element* e = cl_list2_next(cl_list2_first(G)); e != nullptr; e = cl_list2_next(e))
        total += assign_below(static_cast<config_value*>(e->data), W, prefix, keep);
      return total;
    }
  }
  if (is_package_name_value(C)) {
    cl_list2_element_create(C->children, copy_values(W));
    return 1;
  }
  return 0;
}

void cf_assign_pre_configs_to_config_input(config_value* root, cl_list2* attrs, int single, cl_clogh* log) {
  if (root == nullptr || attrs == nullptr || cl_list2_size(attrs) == 0) return;
  cl_list2* G = cl_list2_create();
  cl_list2_element_create(G, root);
  int last = 0;
  for (adf_attribute* a : cf_items<adf_attribute>(attrs)) {
    if (cl_list2_size(a->values) == 0 || a->name == nullptr) continue;
    const char* prefix = a->prefix ? a->name : nullptr;
    if (single && a->max_iterations == 1)
      last = cf_find_and_assign_one_pre_config_list(G, a->values, prefix, 0);
    else if (!single && a->max_iterations != 1)
      last = cf_find_and_assign_one_pre_config_list(G, a->values, prefix, 1);
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF,
            "%d number of pre configs for attribute %s assgined to existing package config input.\n", last, a->name);
  }
  cl_list2_delete(&G);
}

cl_list2* find_value_list_with_attr_name(adf_attribute* a, config_value* root, cl_clogh*) {
  if (a == nullptr || a->name == nullptr || root == nullptr) return nullptr;
  for (cl_list2* group : cf_items<cl_list2>(root->children)) {
    cl_list2_element* first = cl_list2_first(group);
    if (first == nullptr) continue;
    const char* name = static_cast<config_value*>(first->data)->name;
    if (name == nullptr) continue;
    if (a->prefix ? strncmp(name, a->name, strlen(a->name)) == 0 : strcasecmp(name, a->name) == 0) return group;
  }
  return nullptr;
}

int key_is_in_attr_subtree(adf_attribute* a, const char* name) {
  if (a == nullptr || a->name == nullptr || name == nullptr) return 0;
  if (strcasecmp(a->name, name) == 0) return -1;
  if (a->prefix && strncasecmp(name, a->name, strlen(a->name)) == 0) return -1;
  for (adf_attribute* c : cf_items<adf_attribute>(a->children))
    if (c != a && key_is_in_attr_subtree(c, name) != 0) return -1;
  return 0;
}

void cf_template_replace_module_values(config_value* root, cl_list2* modules, cl_clogh* log) {
  cl_list2* values = cf_build_module_value_list(modules, 0, log);
  cl_list2* G = cl_list2_create();
  cl_list2_element_create(G, root);
  cf_find_and_assign_one_pre_config_list(G, values, nullptr, 0);
  cl_list2_delete(&G);
  cl_list2_delete_deep(&values, cf_adf_delete_value_fn);
}

void cf_template_set_sequence(config_value* root, cl_list2* attrs, cl_list2** sequence) {
  if (*sequence == nullptr || cl_list2_size(*sequence) == 0) {
    cl_list2_delete_deep(sequence, cf_adf_delete_value_fn);
    return;
  }
  adf_attribute* seq = cf_private_lookup_attr_in_list(attrs, "operation_sequence", 0);
  if (root != nullptr && find_value_list_with_attr_name(seq, root, nullptr) != nullptr) {
    cl_list2* G = cl_list2_create();
    cl_list2_element_create(G, root);
    cf_find_and_assign_one_pre_config_list(G, *sequence, nullptr, 0);
    cl_list2_delete(&G);
  } else if (seq != nullptr) {
    while (cl_list2_element* e = cl_list2_dequeue(*sequence)) cl_list2_enqueue(seq->values, e);
  }
  cl_list2_delete_deep(sequence, cf_adf_delete_value_fn);
}

int cf_generate_package_template(cl_list2* attrs, config_value* root, int level, const char* path, cl_clogh* log) {
  adf_attribute* first = attrs != nullptr && cl_list2_size(attrs) > 0
                             ? static_cast<adf_attribute*>(cl_list2_first(attrs)->data)
                             : nullptr;
  if (first == nullptr || first->name == nullptr || strcasecmp(first->name, "PACKAGE_NAME") != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "The first attribute of a package template is not %s.\n",
            "PACKAGE_NAME");
    return -1;
  }
  cf_out_file o;
  if (cf_out_file_begin(&o, path) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open %s: %s\n", path, strerror(errno));
    return -1;
  }
  FILE* out = o.f;
  if (level > 0) {
    write_attr_comment_to_ascii(out, first, level);
    fputc('\n', out);
  }
  if (root != nullptr)
    fprintf(out, "%s\t\t\t%s\n", text_or_empty(root->name), text_or_empty(root->value));
  else
    write_attr_to_ascii(out, first, level);
  if (level != 0) fputc('\n', out);
  for (adf_attribute* a : cf_items<adf_attribute>(first->children)) {
    if (level > 0) write_attr_comment_to_ascii(out, a, level);
    cl_list2* values = find_value_list_with_attr_name(a, root, log);
    if (values != nullptr) {
      fputc('\n', out);
      write_config_value_list_to_ascii(out, values);
      fputc('\n', out);
    } else if (cl_list2_size(a->values) > 0) {
      if (level != 0) fputc('\n', out);
      write_config_value_list_to_ascii(out, a->values);
      if (level != 0) fputc('\n', out);
    } else {
      if (level != 0) fputc('\n', out);
      write_attr_to_ascii(out, a, level);
      for (adf_attribute* c : cf_items<adf_attribute>(a->children)) write_attr_to_ascii(out, c, level);
      if (level != 0) fputc('\n', out);
    }
  }
  return cf_out_file_end(&o, true, log);
}

int cf_write_package_template(const cf_template_request* req, int module_read_flag, cl_clogh* log) {
  if (!request_ok(req, log)) return -1;
  cl* c = nullptr;
  if (template_cluster_fn(&c, log) != 0) return -1;
  if (req->upgrade_file != nullptr) {
    int rc = cf_upgrade_modules_in_package(req, c, module_read_flag, log);
    cf_destroy_cluster(&c);
    return rc;
  }

  static const char kModuleErrors[] =
      "%d number of errors found in specified module files!\nPlease fix the error(s) before re-running the "
      "command.\n";
  cl_list2* named = cl_list2_create();
  cl_list2* pmods = nullptr;  // the input package's modules (they own its attributes and tree)
  config_value* root = nullptr;
  cl_list2* attrs = nullptr;
  int no_new_module = 0;
  int rc = -1;
  int errors = 0;
  for (uint32_t i = 0; i < req->module_count; i++) {
    adf_module* m = nullptr;
    if (req->module_names[i] != nullptr)
      cf_read_adf_file(req->module_names[i], named, &m, c, &errors, 1, module_read_flag, log);
  }
  if (errors != 0) {
    cf_adf_log(log, kModuleErrors, errors);
    goto out;
  }

  if (req->input_file != nullptr) {
    if (cf_parse_package_file(req->input_file, &root, &pmods, &attrs, 0, log) != 0) {
      cf_adf_log(log, "Errors in input package configuration file %s\n", req->input_file);
      goto out;
    }
    if (cl_list2_size(pmods) == 0) {
      cf_adf_log(log, "Changing module information for legacy package is not allowed!\n");
      goto out;
    }
    std::vector<adf_module*> fresh;
    for (adf_module* m : cf_items<adf_module>(named)) {
      bool have = false;
      for (adf_module* x : cf_items<adf_module>(pmods)) have = have || match_module_names(m, x);
      if (!have) fresh.push_back(m);
    }
    if (fresh.empty()) {
      no_new_module = 1;
    } else {
      cl_list2* fresh_attrs = cf_build_attr_list_from_modules(named, 1, log);
      cf_assign_pre_configs_to_config_input(root, fresh_attrs, 1, log);
      cf_assign_pre_configs_to_config_input(root, fresh_attrs, 0, log);
      adopt_new_modules(pmods, attrs, named, fresh_attrs, fresh);
      cf_template_replace_module_values(root, pmods, log);
      if (cf_check_incompatible_module(pmods, log) != 0 || cf_check_module_versions_consistent(pmods, log) != 0)
        goto out;
      int seq_errors = 0;
      cl_list2* seq = build_operation_sequence(pmods, &seq_errors, log);
      if (seq_errors != 0) goto out;
      cf_template_set_sequence(root, attrs, &seq);
    }
  } else {
    if (!named_module_is_basic(req)) {
      cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Missing base module %s!\nUsing the default module %s.\n",
              "hm/basic", "hm/default");
      adf_module* m = nullptr;
      cf_read_adf_file("hm/default", named, &m, c, &errors, 1, module_read_flag, log);
      if (errors != 0) {
        cf_adf_log(log, kModuleErrors, errors);
        goto out;
      }
    }
    if (cl_list2_size(named) == 0) goto out;
    if (cf_check_incompatible_module(named, log) != 0 || cf_check_module_versions_consistent(named, log) != 0)
      goto out;
    int seq_errors = 0;
    cl_list2* seq = build_operation_sequence(named, &seq_errors, log);
    if (seq_errors != 0) goto out;
    attrs = cf_build_attr_list_from_modules(named, 1, log);
    adf_attribute* mn = cf_private_lookup_attr_in_list(attrs, "module_name", 0);
    if (mn != nullptr) {
      cl_list2* values = cf_build_module_value_list(named, 0, log);
      while (cl_list2_element* e = cl_list2_dequeue(values)) cl_list2_enqueue(mn->values, e);
      cl_list2_delete(&values);
    }
    cf_template_set_sequence(nullptr, attrs, &seq);
  }

  if (cf_check_attr_list_for_duplicates(attrs, log) != 0) goto out;
  cf_build_attr_tree(attrs);
  if (req->package_name != nullptr) {
    if (root != nullptr) {
      hm_free(root->value);
      root->value = hm_strdup(req->package_name);
    } else {
      auto* first = static_cast<adf_attribute*>(cl_list2_first(attrs)->data);
      hm_free(first->default_value);
      first->default_value = hm_strdup(req->package_name);
    }
  }
  {
    bool flat_failed = false;
    for (uint32_t i = 0; i < req->flat_file_count; i++) {
      char path[CF_TEXT_TOKEN_MAX];
      char* module = nullptr;
      int version = 0;
      const char* mod = req->flat_file_modules[i];
      if (req->flat_files[i] == nullptr || mod == nullptr ||
          cf_module_to_file(mod, path, &module, &version, c, log) != 0 ||
          cf_parse_flat_file(req->flat_files[i], module, attrs, root, version, no_new_module, log) != 0)
        flat_failed = true;
      hm_free(module);
    }
    if (flat_failed) goto out;
  }
  rc = cf_generate_package_template(attrs, root, static_cast<int>(req->comment_level), req->output_file, log);

out:
  if (pmods != nullptr)
    cl_list2_delete_deep(&pmods, cf_adf_delete_module_fn);
  cl_list2_delete_deep(&named, cf_adf_delete_module_fn);
  cf_destroy_cluster(&c);
  return rc;
}
