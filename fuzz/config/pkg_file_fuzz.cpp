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

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/cf_cluster.h"
#include "config/cf_cmd_errors.h"
#include "config/cf_list_walk.h"
#include "config/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/cl_list.h"
#include "utils/cl_log.h"
#include "utils/hm_alloc.h"
#include "utils/platform_vars.h"
#include "utils/yo.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;
std::string g_file;

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

void set_up() {
  char tmpl[] = "/tmp/pkg_file_fuzzXXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_root = tmpl;
  atexit(remove_root);
  chmod(g_root.c_str(), 0755);
  std::string mods = g_root + "/conf/modules";
  fs::create_directories(mods);
  chmod((g_root + "/conf").c_str(), 0755);
  chmod(mods.c_str(), 0755);
  fs::copy(HM_SOURCE_DIR "/data/modules", mods, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto& e : fs::recursive_directory_iterator(mods)) {
    if (e.is_symlink()) continue;
    chmod(e.path().c_str(), e.is_directory() ? 0755 : 0444);
  }
  std::ofstream(g_root + "/hxcluster.conf") << "HMCONF=" << g_root << "/conf\n";
  platform_vars_set_file_for_test((g_root + "/hxcluster.conf").c_str());
  g_file = g_root + "/pkg.conf";
  cl_clog_suspend_global_output();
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
