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
  char dir[] = "/tmp/smnp_tree.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  root_ = dir;
  for (const char* d : {"/etc", "/etc/hxcluster", "/etc/hxcluster/cfs", "/etc/hxcluster/cvm"})
    mkdir((root_ + d).c_str(), 0755);
  if (cfs_conf) write_file(root_ + "/etc/hxcluster/cfs/HM-CFS-pkg.conf", "PACKAGE_NAME HM-CFS-pkg\n", 0644);
  if (cvm_conf) write_file(root_ + "/etc/hxcluster/cvm/VxVM-CVM-pkg.conf", "PACKAGE_NAME VxVM-CVM-pkg\n", 0644);
  // Prints before it decides, as a real check may.
  write_file(root_ + "/etc/hxcluster/cfs/hxcvmlevel",
             "#!/bin/sh\necho \"$2\" >> '" + root_ + "/runs'\necho checking $1 $2\ncase \"$2\" in\n  " +
                 (passing.empty() ? "none-passes" : passing) + ") exit 0 ;;\nesac\nexit 1\n",
             0755);
  pm_smnp_set_root_for_test(root_.c_str());
}

SmnpTree::~SmnpTree() {
  pm_smnp_set_root_for_test(nullptr);
  for (const char* f : {"/runs", "/etc/hxcluster/cfs/HM-CFS-pkg.conf", "/etc/hxcluster/cvm/VxVM-CVM-pkg.conf",
                        "/etc/hxcluster/cfs/hxcvmlevel"})
    unlink((root_ + f).c_str());
  for (const char* d : {"/etc/hxcluster/cvm", "/etc/hxcluster/cfs", "/etc/hxcluster", "/etc", ""})
    rmdir((root_ + d).c_str());
}

std::string SmnpTree::runs() const { return slurp(root_ + "/runs"); }

}  // namespace hmtest
