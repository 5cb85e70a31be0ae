// Reads the input as a package configuration file against the shipped
// modules (installed in a temporary $HMCONF), with the validate flag clear;
// a file that is accepted has its value tree turned into the attribute and
// prefix maps of a package record.  Whatever the file says, the parser must
// count its faults and go on, never crash, leak or stop the process (a
// module or attribute name holding any character included).  Runs as root,
// so the module files can carry the owner the checks want.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "fuzz/config/module_world.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;
std::string g_file;

void set_up() {
  g_root = hmworld::module_world("pkg_file_fuzz");
  g_file = g_root + "/pkg.conf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  cf_reset_parse_globals_for_test();
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  rest_api_cl = c;

  config_value* root = nullptr;
  if (cf_parse_package_file(g_file.c_str(), &root, nullptr, nullptr, 0, nullptr) == 0) {
    if (root == nullptr) __builtin_trap();
    pkg* p = cf_append<pkg>(c->pkgs);
    cf_save_pkg_config(root, p);
    cf_save_pkg_prefixes(root, p);
    cf_delete_config_value(root);
  } else if (root != nullptr) {
    __builtin_trap();
  }
  rest_api_cl = nullptr;
  rest_api_pkg = nullptr;
  cf_destroy_cluster(&c);
  cf_clear_cmd_misc_lists();
  return 0;
}
