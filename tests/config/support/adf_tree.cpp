#include "config/support/adf_tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "utils/core/platform_vars.h"

namespace fs = std::filesystem;

namespace hmtest {

namespace {

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  chmod(dir.c_str(), 0755);
}

}  // namespace

AdfTree::AdfTree() {
  if (!scratch_.ok()) throw std::runtime_error("mkdtemp");
  root_ = scratch_.dir();
  chmod(root_.c_str(), 0755);
  make_dirs(root_ + "/conf/modules/hm");
  modules_ = root_ + "/conf/modules/";
  var_lines_ = "HMCONF=" + root_ + "/conf\n";
  scratch_.platform(var_lines_);
}

AdfTree::~AdfTree() = default;

std::string AdfTree::write_abs(const std::string& path, const std::string& text, mode_t mode, uid_t uid) {
  make_dirs(fs::path(path).parent_path());
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  if (chown(path.c_str(), uid, 0) != 0 || chmod(path.c_str(), mode) != 0) throw std::runtime_error("chown");
  return path;
}

std::string AdfTree::write(const std::string& rel, const std::string& text, mode_t mode, uid_t uid) {
  return write_abs(modules_ + rel, text, mode, uid);
}

void AdfTree::link(const std::string& rel, const std::string& target) {
  std::string at = modules_ + rel;
  make_dirs(fs::path(at).parent_path());
  unlink(at.c_str());
  if (symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink");
}

void AdfTree::install(const std::string& dir) { install_modules(dir, modules_); }

void AdfTree::set_var(const std::string& name, const std::string& value) {
  std::string lines, line;
  std::istringstream in(var_lines_);
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + "=") != 0) lines += line + "\n";
  var_lines_ = lines + name + "=" + value + "\n";
  scratch_.platform(var_lines_);
}

std::string AdfTree::install_lib() {
  std::string lib = root_ + "/lib";
  make_dirs(lib);
  for (auto& e : fs::directory_iterator(std::string(HM_SOURCE_DIR) + "/data/lib")) {
    fs::path at = fs::path(lib) / e.path().filename();
    std::error_code ec;
    fs::copy_file(e.path(), at, fs::copy_options::overwrite_existing, ec);
    if (ec || chown(at.c_str(), 0, 0) != 0 || chmod(at.c_str(), 0755) != 0) throw std::runtime_error("install lib");
  }
  set_var("HMLIB", lib);
  return lib;
}

void install_modules(const std::string& src, const std::string& dest, mode_t file_mode) {
  make_dirs(dest);
  for (auto& e : fs::recursive_directory_iterator(src)) {
    fs::path at = fs::path(dest) / e.path().lexically_relative(src);  // links not followed
    if (e.is_symlink()) {
      unlink(at.c_str());
      if (symlink(fs::read_symlink(e.path()).c_str(), at.c_str()) != 0) throw std::runtime_error("symlink");
    } else if (e.is_directory()) {
      make_dirs(at);
    } else if (e.is_regular_file()) {
      make_dirs(at.parent_path());
      unlink(at.c_str());
      std::error_code ec;
      fs::copy_file(e.path(), at, ec);
      if (ec || chown(at.c_str(), 0, 0) != 0 || chmod(at.c_str(), file_mode) != 0) throw std::runtime_error("install");
    }
  }
}

std::string shipped_modules_dir() { return source_path("data/modules"); }

std::string shipped_scripts_dir() { return source_path("data/scripts"); }

std::string source_path(const std::string& rel) { return std::string(HM_SOURCE_DIR) + "/" + rel; }

}  // namespace hmtest
