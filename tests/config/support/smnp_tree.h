// A directory tree standing in for the outside volume manager's files under
// /etc/hxcluster, for pm_smnp_set_root_for_test: the two package
// configuration files (each optional) and a version-check program that
// passes for the versions it is told to pass and leaves a marker file
// whenever it runs.  Removed with the object; the root switch is cleared.
#pragma once

#include <string>

#include "support/scratch_run.h"

namespace hmtest {

class SmnpTree {
 public:
  // passing: the version arguments that exit 0 (for example "3.5").
  SmnpTree(bool cfs_conf, bool cvm_conf, const std::string& passing);
  ~SmnpTree();
  SmnpTree(const SmnpTree&) = delete;
  SmnpTree& operator=(const SmnpTree&) = delete;
  const std::string& root() const { return scratch_.dir(); }
  // The version arguments the program was run with, one a line.
  std::string runs() const;

 private:
  ScratchRun scratch_{"smnp_tree."};
};

}  // namespace hmtest
