// The three cluster-level checks that hxverify, hxdeploy and the
// verification driver run before a configuration is accepted, each one
// shell command executed on cluster nodes through their configuration
// daemons (cf_rexec_cmd, "/bin/sh -c <line>", no environment, no input):
// - file consistency: the files listed in $HMCONF/hxclfiles2check must be
//   equal on every node ($HMSBIN/hxdiffcheck compares them, run on the
//   local node);
// - volume-group activation protection: every reachable node's LVM
//   configuration must set "tags {hosttags = 1}";
// - miscellaneous cluster checks: $HMCONF/scripts/cluster_master_script.sh
//   is run on the local node and its ERROR and WARNING lines are counted.
//
// Each check reports to the command log (module CNF) and, with zoption, as
// structured records on the cluster or node records, and counts errors and
// warnings in the cluster record's counters (CF_ERROR_COUNT,
// CF_WARNING_COUNT). None stops its caller: each returns -1 and the caller
// counts a failure.
//
// What the nodes answer is outside input: each output is read within its
// length (up to a NUL inside it), a result naming a node the record lacks
// is reported and makes the check fail, never an assertion. The judging
// halves are functions of their own (for tests and the fuzz target).
#pragma once

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_rexec.h"
#include "utils/core/cl_log.h"

#define CMD_CHECK_FILE_LIST "hxclfiles2check"
#define CMD_CHECK_MASTER_SCRIPT "scripts/cluster_master_script.sh"
#define CMD_CHECK_HOSTTAGS "tags {hosttags = 1}"
#define CMD_CHECK_FILES_TIMEOUT_S 600
#define CMD_CHECK_VG_TIMEOUT_S 600
#define CMD_CHECK_MASTER_TIMEOUT_S 120

// begin: announce the check (and, in warning mode, compare verbosely);
// error_mode: label ERROR, records on the error lists, failures counted;
// verbosity 2 makes the comparison verbose. 0 or -1.
int cmd_check_file_consistency(cl *c, int begin, int error_mode, int verbosity, cl_clogh *log);
// verbose: with error_mode, the begin line and the completion line. 0 or -1.
int cmd_check_vg_activation_protection(cl *c, int error_mode, int verbose, cl_clogh *log);
// verbose: the begin line and the completion line. 0 or -1.
int cmd_cluster_params_check(cl *c, int verbose, cl_clogh *log);

// The LVM configuration file the activation check reads on the nodes:
// "$LVM_SYSTEM_DIR/lvm.conf" of this process's environment when that is
// set and not empty, else "/etc/lvm/lvm.conf".
std::string cmd_lvm_conf_path(void);
// The activation check's shell line for that file; the path reaches the
// line single-quoted (a quote inside it as '\''), so nothing in it runs.
std::string cmd_vg_protection_line(const std::string &lvm_conf);
// text as one single-quoted shell word.
std::string cmd_shell_quote(const std::string &text);

// The judging of each check's results (line: the command line run; list,
// lvm_conf: the file named in the texts). Same results and counting as the
// checks.
int cmd_judge_file_consistency(cl *c, const cmd_output *out, int count, int error_mode, const char *line,
                               const char *list, cl_clogh *log);
int cmd_judge_vg_protection(cl *c, const cmd_output *out, int count, int error_mode, const char *lvm_conf,
                            cl_clogh *log);
int cmd_judge_cluster_params(cl *c, const cmd_output *out, int count, const char *line, cl_clogh *log);

// Test seam: the remote execution the checks use (null restores
// cf_rexec_cmd). Same arguments and results as cf_rexec_cmd's waiting
// mode.
typedef int (*cmd_check_exec_fn)(cl *c, const char *const *names, int count, char *const argv[],
                                 int timeout_s, cmd_output **out, int *out_count, cl_clogh *log);
void cmd_set_check_exec_for_test(cmd_check_exec_fn fn);
