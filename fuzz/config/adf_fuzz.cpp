// Reads the input as the module definition file hm/fz.1 in a temporary
// $HMCONF beside the shipped modules (which it may include or override),
// with the store flag, then merges the module list, links the attribute
// tree and completes the children of every value: whatever the file says,
// the reading must count its faults and go on, never crash, leak or stop
// the process.  Runs as root, so the files can carry the owner the checks
// want.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "fuzz/config/module_world.h"
#include "utils/core/platform_vars.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;
std::string g_file;

void set_up() {
  g_root = hmworld::module_world("adf_fuzz");
  g_file = g_root + "/conf/modules/hm/fz.1";
}

void complete(cl_list2* attrs) {
  int errors = 0;
  for (cl_list2_element* e = cl_list2_first(attrs); e != nullptr; e = cl_list2_next(e)) {
    auto* a = static_cast<adf_attribute*>(e->data);
    if (cl_list2_size(a->values) > 0 && cl_list2_size(a->children) > 0)
      cf_attr_save_subtree_values(a, &errors, "fz", 1, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  unlink(g_file.c_str());
  {
    std::ofstream out(g_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  chmod(g_file.c_str(), 0444);
  cf_reset_parse_globals_for_test();

  cl_list2* modules = cl_list2_create();
  adf_module* m = nullptr;
  int errors = 0;
  int rc = cf_read_adf_file("hm/fz.1", modules, &m, nullptr, &errors, 1, 0, nullptr);
  if (rc > 0 && rc != errors) __builtin_trap();
  if (cl_list2_size(modules) > 0) {
    cf_check_incompatible_module(modules, nullptr);
    cf_check_module_versions_consistent(modules, nullptr);
    cl_list2* values = cf_build_module_value_list(modules, 1, nullptr);
    cl_list2_delete_deep(&values, cf_adf_delete_value_fn);
    cl_list2* all = cf_build_attr_list_from_modules(modules, 1, nullptr);
    cf_check_attr_list_for_duplicates(all, nullptr);
    cf_build_attr_tree(all);
    complete(all);
  }
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return 0;
}
