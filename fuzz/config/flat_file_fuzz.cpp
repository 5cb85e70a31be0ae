// Feeds the input, as the assignment output of the flat-file script
// ($HMLIB/src_file.sh), straight to the flat-file line handler against the
// template of the shipped modules (hm/default and all it includes), then
// assigns the noted values and writes the template.  An input that begins
// with the line "#input" is read as for a template made from an input
// package file (a value tree of package_name and two node_name values).
// Whatever a line holds, the handler must count its faults and go on, never
// crash, leak or stop the process.  Runs as root, so that the module files
// carry the owner the checks want.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/pkgconf/cf_pkgconf.h"
#include "fuzz/config/module_world.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"

namespace {

cl_list2* g_modules = nullptr;
cl_list2* g_attrs = nullptr;
// Each attribute's values as the module files leave them, put back after
// every input.  Never freed, like the modules: the process ends with them.
auto* g_start = new std::vector<std::pair<adf_attribute*, std::vector<config_value*>>>;

void set_up() {
  hmworld::module_world("flat_file_fuzz");
  g_modules = cl_list2_create();
  adf_module* m = nullptr;
  int errors = 0;
  cf_read_adf_file("hm/default", g_modules, &m, nullptr, &errors, 1, 0, nullptr);
  if (errors != 0 || cl_list2_size(g_modules) == 0) abort();
  g_attrs = cf_build_attr_list_from_modules(g_modules, 1, nullptr);
  cf_build_attr_tree(g_attrs);
  for (cl_list2_element* e = cl_list2_first(g_attrs); e != nullptr; e = cl_list2_next(e)) {
    auto* a = static_cast<adf_attribute*>(e->data);
    std::vector<config_value*> copies;
    for (cl_list2_element* v = cl_list2_first(a->values); v != nullptr; v = cl_list2_next(v))
      copies.push_back(dup_config_value(static_cast<config_value*>(v->data)));
    g_start->emplace_back(a, copies);
  }
}

void restore() {
  for (auto& [a, copies] : *g_start) {
    cl_list2_delete_deep(&a->values, cf_adf_delete_value_fn);
    a->values = cl_list2_create();
    for (config_value* v : copies) cl_list2_element_create(a->values, dup_config_value(v));
  }
}

config_value* value(const char* name, const char* text) {
  config_value* v = cf_create_config_value();
  v->name = hm_strdup(name);
  v->value = hm_strdup(text);
  return v;
}

config_value* input_tree() {
  config_value* root = value("package_name", "pkg1");
  cl_list2* nodes = cl_list2_create();
  cl_list2_element_create(nodes, value("node_name", "node1"));
  cl_list2_element_create(nodes, value("node_name", "node2"));
  cl_list2_element_create(root->children, nodes);
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  bool input = text.rfind("#input\n", 0) == 0;
  config_value* root = input ? input_tree() : nullptr;
  FILE* in = fmemopen(text.data(), text.size(), "r");
  if (in == nullptr) {
    cf_delete_config_value(root);
    return 0;
  }
  cl_list2* noted = cl_list2_create();
  int lines = 0;
  int errors = cf_read_flat_file_output(in, "fuzz.flat", "hm/default", g_attrs, root, 1, input ? 1 : 0, noted,
                                        &lines, nullptr);
  fclose(in);
  if (errors == 0 && cl_list2_size(noted) > 0) {
    cf_assign_pre_configs_to_config_input(root, noted, 1, nullptr);
    cf_assign_pre_configs_to_config_input(root, noted, 0, nullptr);
  }
  cl_list2_delete(&noted);
  cf_generate_package_template(g_attrs, root, 2, "/dev/null", nullptr);
  cf_delete_config_value(root);
  restore();
  return 0;
}
