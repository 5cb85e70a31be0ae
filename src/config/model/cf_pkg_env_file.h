// The package's environment file on its nodes and the runs of package
// scripts there: the file written to every package node and removed again,
// and the node operations (write one node, write all at once, run a
// command) the validation by the master control script, the halt of a
// detached package and the commands share, with their test seam.
//
// Runs in the caller's thread; each remote step waits for its nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct cl;
struct pkg;
struct cf_node;
struct cl_clogh;
struct cmd_output;

// The file "/var/tmp/master_control_script_env.<package>.<random>", 0600
// root:root, holding text, on each package node (every cluster node for a
// package of all nodes), written to all of them in one request.  When a
// node is marked expired, or that write fails, the nodes are written one
// by one in list order, so that the first node that fails is named: the
// new name (hm_free), or NULL after a message when a node is marked
// expired, cannot be opened or refuses the write; the file is then removed
// again from every node it reached (or may have reached).  A link at the
// name on a node is replaced, never followed.
char* create_upcc_env_file(cl* c, pkg* p, const char* text, cl_clogh* log);

// "/bin/rm path" on the package nodes whose package-node flags share a bit
// with node_mask (all for 0; every cluster node for a package of all
// nodes); each failure logged.  Always 0.
int delete_upcc_env_file(cl* c, pkg* p, const char* path, uint32_t node_mask, cl_clogh* log);
// Most files one removal of delete_upcc_env_files names.
#define CF_ENV_FILES_RM_MAX 32
// Removes each paths[i] (of count) from the nodes of pkgs[i] as
// delete_upcc_env_file(c, pkgs[i], paths[i], 0, log) does, with one
// "/bin/rm path..." for up to CF_ENV_FILES_RM_MAX files of packages on the
// same nodes: a clean-up after many validations costs a few remote runs,
// not one per package.  Every path has the log lines of its own removal.
// Always 0.
int delete_upcc_env_files(cl* c, pkg* const* pkgs, const char* const* paths, int count, cl_clogh* log);

// Test seam: the node operations of the functions above and of the
// validation by the master control script (cf_pkgconf.h).  write puts the
// file on one node (0, CF_MCS_NO_HANDLE when the node cannot be opened, -1
// when the write fails); exec runs argv on the named nodes (none named:
// every node) as cf_rexec_cmd does; write_all puts the file on all the
// named nodes at once (0, CF_MCS_NO_HANDLE or -1 as write, for any of
// them), NULL: node by node only.  NULL puts the real ones back.
enum { CF_MCS_NO_HANDLE = -2 };
struct cf_mcs_node_ops {
  int (*write)(cl* c, const char* node, const char* path, const char* text, size_t len, cl_clogh* log);
  int (*exec)(cl* c, const char* const* names, int count, char* const argv[], char* const envp[], int timeout_s,
              cmd_output** out, int* out_count, cl_clogh* log);
  int (*write_all)(cl* c, const char* const* names, int count, const char* path, const char* text, size_t len,
                   cl_clogh* log);
};
void cf_set_mcs_node_ops_for_test(const cf_mcs_node_ops* ops);
// Runs argv with envp on the named nodes (none named: every node) through
// the node operations above, as the master control script's runs do
// (other library code that runs a package script on its nodes shares
// them).
int cf_mcs_node_exec(cl* c, const char* const* names, int count, char* const argv[], char* const envp[],
                     int timeout_s, cmd_output** out, int* out_count, cl_clogh* log);

// The package's nodes as its runs address them: its node list in order, or
// every cluster node for a package of all nodes (nodes the cluster does not
// hold are left out).
std::vector<cf_node*> cf_mcs_package_nodes(cl* c, pkg* p);
