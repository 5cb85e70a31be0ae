// Stand-in tree of the volume manager's files; see smnp_tree.h.
#include "config/support/smnp_tree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "config/pkgconf/cf_pkgconf.h"
#include "support/text.h"

namespace hmtest {

namespace {

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

}  // namespace

SmnpTree::SmnpTree(bool cfs_conf, bool cvm_conf, const std::string& passing) {
  if (!scratch_.ok()) abort();
  const std::string& root = scratch_.dir();
  for (const char* d : {"/etc", "/etc/hxcluster", "/etc/hxcluster/cfs", "/etc/hxcluster/cvm"})
    mkdir((root + d).c_str(), 0755);
  if (cfs_conf) write_file(root + "/etc/hxcluster/cfs/HM-CFS-pkg.conf", "PACKAGE_NAME HM-CFS-pkg\n", 0644);
  if (cvm_conf) write_file(root + "/etc/hxcluster/cvm/VxVM-CVM-pkg.conf", "PACKAGE_NAME VxVM-CVM-pkg\n", 0644);
  // Prints before it decides, as a real check may.
  write_file(root + "/etc/hxcluster/cfs/hxcvmlevel",
             "#!/bin/sh\necho \"$2\" >> '" + root + "/runs'\necho checking $1 $2\ncase \"$2\" in\n  " +
                 (passing.empty() ? "none-passes" : passing) + ") exit 0 ;;\nesac\nexit 1\n",
             0755);
  pm_smnp_set_root_for_test(root.c_str());
}

SmnpTree::~SmnpTree() { pm_smnp_set_root_for_test(nullptr); }

std::string SmnpTree::runs() const { return slurp(scratch_.path("runs")); }

}  // namespace hmtest
