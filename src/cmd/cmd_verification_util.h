// The verification driver of hxverify -V: the stored configuration of the
// local cluster checked against the nodes as they are now (the cluster,
// all or some packages, or both), nothing applied, and a consolidated
// summary of errors and warnings at the end. Also the package-module check
// (cf_validate_package) that hxverify uses without -V, and the check of
// the words that may accompany -V.
//
// A step that fails after the gathering counts one error and the next
// steps run, so the summary covers everything found. Messages go to
// standard error; the started and completed texts and the summary to
// standard output.
//
// Phase times, for measurements only: with the platform variable
// COMMAND_PHASE_LOG naming a file, the driver appends its marks there
// (cmd_phase.h): "start"; "loaded" (the stored configuration); "gathered"
// (the nodes' current state and their lock devices); "cluster_checked"
// (when the cluster is verified: its full gathering and the consistency
// checks); "packages_checked" (when packages are verified: every package
// validated by its control script on its nodes, and the environment
// files removed again); "verified" (the
// verification against the stored configuration); "end" (the summary
// printed). A run that ends early leaves the marks it reached.
#pragma once

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

// Most names a package reference file may list (more: refused whole).
#define CMD_PKG_NAMES_MAX 300
// Longest line of a reference file read at once (with its line end).
#define CMD_REF_LINE_MAX 4096

// Mode word bits of the driver (hxverify sets them).
enum : int {
    CMD_VER_ALL = 0x800000,           // cluster and every package
    CMD_VER_CLUSTER = 0x1000000,      // cluster only
    CMD_VER_PACKAGES = 0x2000000,     // packages only
    CMD_VER_PKG_LIST = 0x4000000,     // with CMD_VER_PACKAGES: the listed ones
    CMD_VER_CLUSTER_LIST = 0x8000000, // cluster and the listed packages
};

// The errno of the last failed cluster verification.
extern int err_number;

// The words beside -V (argv[0] included): -V..., -z... passed over, -p...
// with the next word; "all", "cluster" and "package" noted, any other word
// not holding Cmd_Name is unsupported; two modes conflict. 0 or 1 after
// the messages.
int cf_verify_options_ver2(int argc, char **argv);

// The package names of a reference file into names[0..*count): 0, or 1
// after the messages with nothing kept (an unreadable file, a line with a
// blank, tab or unprintable character, a duplicate, no name, or more than
// CMD_PKG_NAMES_MAX names). Lines that begin with '#' or are empty are
// skipped; the last line needs no line end.
int read_pkg_names_from_file(char **names, int *count, const char *path);
// Frees names[0..count) and clears them.
void free_array(char **names, int count);

// The verification of the stored configuration: 0 (no errors found) or 1.
int cf_verification_ver2(int mode, const char *ref_file, cl_clogh *log);

// The module check of one package: its environment written on its nodes,
// its master control script run there in validation mode, and the
// environment file (which holds the package's whole configuration)
// removed from the nodes again, at once or by the open batch below.
// *begun: the begin line was logged (set here with verbose); *failed: set
// on failure. 0 or 1.
int cf_validate_package(cl *c, pkg *p, int verbosity, int *begun, int *failed, int verbose, cl_clogh *log);

// The module checks of many packages in a row: while one lives (at most
// one at a time), cf_validate_package leaves each environment file it
// wrote until the batch ends, which removes them all together
// (delete_upcc_env_files: a few remote runs, not one per package). The
// record of the packages must outlive it; end it right after the checks.
struct cmd_env_file_batch {
    cmd_env_file_batch(cl *c, cl_clogh *log);
    ~cmd_env_file_batch();
    cmd_env_file_batch(const cmd_env_file_batch &) = delete;
    cmd_env_file_batch &operator=(const cmd_env_file_batch &) = delete;

    cl *c;
    cl_clogh *log;
    std::vector<pkg *> pkgs;
    std::vector<std::string> paths;
};

// The consolidated summary on standard output: kind "all", "cluster" or
// "package"; names[0..count) the listed packages (none: every package of
// c).
void cf_print_summary(cl *c, const char *kind, char *const *names, int count);
