// A module directory of its own for tests: a temporary $HMCONF (through a
// platform-variable file of the test) holding modules/, into which a test
// writes module files with the mode and owner it wants.  Everything is
// removed and the platform-variable file forgotten on destruction.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/scratch_run.h"

namespace hmtest {

class AdfTree {
 public:
  AdfTree();
  ~AdfTree();
  AdfTree(const AdfTree&) = delete;
  AdfTree& operator=(const AdfTree&) = delete;

  const std::string& root() const { return root_; }            // the scratch directory
  const std::string& modules() const { return modules_; }      // $HMCONF/modules (resolved)
  // Writes $HMCONF/modules/<rel> (directories made 0755 root) with the mode
  // and owner given; returns its path.
  std::string write(const std::string& rel, const std::string& text, mode_t mode = 0444, uid_t uid = 0);
  // Writes a file anywhere below the scratch directory.
  std::string write_abs(const std::string& path, const std::string& text, mode_t mode = 0444, uid_t uid = 0);
  // $HMCONF/modules/<rel> becomes a link to target.
  void link(const std::string& rel, const std::string& target);
  // Copies every shipped module file and link of dir (data/modules) in.
  void install(const std::string& dir);
  // Adds (or changes) a platform variable of the test's file.
  void set_var(const std::string& name, const std::string& value);
  // The shipped library scripts (data/lib) in <root>/lib, 0755 root, which
  // becomes $HMLIB; returns that directory.
  std::string install_lib();

 private:
  ScratchRun scratch_{"adftree"};
  std::string root_;
  std::string modules_;
  std::string var_lines_;
};

// data/modules of the source tree.
std::string shipped_modules_dir();
// A path below the top of the source tree.
std::string source_path(const std::string& rel);
// Copies the module files and links of src (as a rule shipped_modules_dir())
// into the modules directory dest the way the system installs them: files
// 0444 owned by root, directories 0755, links as they are.  Throws when a
// file cannot be written.  file_mode 0755: the shipped scripts
// (shipped_scripts_dir()) into $HMCONF/scripts, as scripts/install-modules
// installs them.
void install_modules(const std::string& src, const std::string& dest, mode_t file_mode = 0444);
// data/scripts of the source tree: the master control script and the
// module scripts.
std::string shipped_scripts_dir();

}  // namespace hmtest
