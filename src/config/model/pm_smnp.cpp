// The special multi-node package table and its lookups (see pm_smnp.h).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/model/pm_smnp.h"

const pm_smnp_config pm_smnp_configs[PM_SMNP_CONFIG_COUNT] = {
    {"HM-CFS-pkg", "/etc/hxcluster/cfs", "VERITAS Cluster Volume Manager", "VRTSgab",
     "/etc/hxcluster/cfs/HM-CFS-pkg.conf", "/etc/hxcluster/cfs/HM-CFS-pkg.sh", "HM-CFS-pre_shutdown-check",
     "/etc/hxcluster/cfs/HM-CFS-pkg-preshutdown.sh", 120000000, "STORAGE_GROUP",
     "/etc/hxcluster/cfs/hxcvmlevel cvm 4.1+"},
    {"VxVM-CVM-pkg", "/etc/hxcluster/cvm", "VERITAS Cluster Volume Manager 3.5 for Quillux", "HXCVM-35",
     "/etc/hxcluster/cvm/VxVM-CVM-pkg.conf", "/etc/hxcluster/cvm/VxVM-CVM-pkg.sh", "cvm_pre_shutdown_check",
     "/etc/hxcluster/cvm/VxVM-CVM-pkg-preshutdown.sh", 120000000, "STORAGE_GROUP",
     "/etc/hxcluster/cfs/hxcvmlevel cvm 3.5"},
};

namespace {

std::string test_root;

bool file_opens(const char* path) {
  int fd = open((test_root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Runs the command through the shell with its output piped to us; true when
// it exits 0.  The output is read and dropped before the status is taken:
// closing the pipe at once would kill a check that prints with SIGPIPE.
bool command_passes(const char* command) {
  std::string cmd = test_root.empty() ? command : "'" + test_root + "'" + command;
  FILE* out = popen(cmd.c_str(), "re");
  if (out == nullptr) return false;
  char sink[512];
  while (fread(sink, 1, sizeof sink, out) > 0) {
  }
  int status = pclose(out);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const pm_smnp_config* pm_smnp_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  for (const pm_smnp_config& row : pm_smnp_configs)
    if (strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

const char* pm_smnp_cvm_package_name(void) {
  for (const pm_smnp_config& row : pm_smnp_configs) {
    if (strcmp(row.kind, "STORAGE_GROUP") != 0 || !file_opens(row.conf_file)) continue;
    if (command_passes(row.version_check)) return row.name;
  }
  return nullptr;
}

void pm_smnp_set_root_for_test(const char* dir) { test_root = dir != nullptr ? dir : ""; }
