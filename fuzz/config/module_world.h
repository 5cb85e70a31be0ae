// The process-wide world of the fuzz targets and benchmarks that read the
// shipped module files: a temporary directory holding $HMCONF/modules (the
// files of data/modules installed 0444, directories 0755, the links as
// they are), $HMLIB with the shipped library scripts (data/lib, 0755) and
// $HMRUN, named by a platform-variable file of its own; the log output
// suspended.  Made once, removed when the process exits.  Runs as root, so
// that the files carry the owner the module checks want.  The including
// target defines HM_SOURCE_DIR.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/scratch_dir.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

namespace hmworld {

inline std::string& module_world_root() {
  static std::string root;
  return root;
}

// The world's directory (made on the first call); name is the prefix of
// its name below /tmp.
inline const std::string& module_world(const char* name) {
  namespace fs = std::filesystem;
  std::string& root = module_world_root();
  if (!root.empty()) return root;
  root = hmfuzz::scratch_dir(name);
  chmod(root.c_str(), 0755);
  std::string mods = root + "/conf/modules";
  fs::create_directories(mods);
  fs::create_directories(root + "/lib");
  fs::create_directories(root + "/run");
  for (const char* d : {"/conf", "/conf/modules", "/lib", "/run"}) chmod((root + d).c_str(), 0755);
  fs::copy(HM_SOURCE_DIR "/data/modules", mods, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto& e : fs::recursive_directory_iterator(mods)) {
    if (e.is_symlink()) continue;
    chmod(e.path().c_str(), e.is_directory() ? 0755 : 0444);
  }
  for (auto& e : fs::directory_iterator(HM_SOURCE_DIR "/data/lib")) {
    fs::path at = fs::path(root + "/lib") / e.path().filename();
    fs::copy_file(e.path(), at, fs::copy_options::overwrite_existing);
    chmod(at.c_str(), 0755);
  }
  std::ofstream(root + "/hxcluster.conf") << "HMCONF=" << root << "/conf\nHMLIB=" << root << "/lib\nHMRUN=" << root
                                           << "/run\n";
  platform_vars_set_file_for_test((root + "/hxcluster.conf").c_str());
  cl_clog_suspend_global_output();
  return root;
}

}  // namespace hmworld
