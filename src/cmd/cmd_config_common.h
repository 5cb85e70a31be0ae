// What hxverify (cmd_config_check) and hxdeploy (cmd_config_apply) share:
// their options, the checks of the command line both make, and the steps
// that bring a configuration to the point where it is verified - the
// cluster file's first reading, the probe of its nodes and cluster, the
// stored configuration, the new record gathered and checked against the
// nodes' releases, the package files read into it.
//
// Each step prints its own messages; the two commands differ in a few
// wordings, chosen by the run's apply switch. A step returns 0 to go on,
// else the command's exit status.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Most -P files (and package files a -p list names).
#define CMD_PKG_FILES_MAX 300
// Longest line of a -p list of package files, without its line end.
#define CMD_PKG_LIST_LINE_MAX 4095
// Longest rehearsal id.
#define CMD_REHEARSAL_ID_MAX 39

// Options of hxverify and hxdeploy.
struct cfg_opts {
    bool has_cluster_file = false;
    std::string cluster_file;
    std::vector<std::string> pkg_files;
    bool has_ref = false;
    std::string ref_file;
    bool has_net = false;
    std::string net_file;
    bool net_test = false;  // -t (hxdeploy)
    bool verbose = false;
    int level = 1;  // -v level (hxverify)
    bool no_storage = false;  // -k
    bool ii = false;          // -I
    bool force = false;       // -f (hxdeploy)
    bool force_unreachable = false;  // -F (hxdeploy)
    bool zopt = false;
    bool has_mode = false;  // -V (hxverify)
    std::string mode;
    bool has_rehearsal = false;
    std::string rehearsal;
};

// 1 when id is a usable rehearsal id: [A-Za-z0-9][A-Za-z0-9_.-]{0,38}.
// It names a directory under $HMRUN/DRxR that the apply reads.
int cmd_valid_rehearsal_id(const char *id);
// -r: 0 with the global rehearsal_id set, or 1 after the message.
int cmd_set_rehearsal_id(const char *id);
// Adds a -P file: 0, or 1 after "Package file %s has been specified more
// than once." (the caller prints the usage text) or after the message for
// a file past CMD_PKG_FILES_MAX.
int cmd_add_pkg_file(std::vector<std::string> *files, const char *path);

// The package files a -p list names, one a line (lines beginning with '#'
// and empty lines skipped; the last line needs no line end). 0 with files
// set; 1 after "%s: <nonexistent> %s." (the wording given) when the file
// cannot be opened, or after a message when it names more than
// CMD_PKG_FILES_MAX files or holds a line longer than
// CMD_PKG_LIST_LINE_MAX characters; nothing is read then.
int cmd_read_pkg_file_list(const char *path, const char *nonexistent, std::vector<std::string> *files);

// The state of one run of hxverify or hxdeploy.
struct cfg_run {
    const cfg_opts &o;
    bool apply;  // hxdeploy
    cl_clogh *log;
    bool whole = false;  // hxverify without -C, -P and -p
    char host[40] = {};
    bool local_in_file = false;
    std::string cluster_name;
    std::vector<std::string> node_names;
    cl_com_handle *clh = nullptr;  // the cluster opened in step 6, or none
    cl *stored = nullptr;
    cl *fresh = nullptr;
    int mode = 0;
    int gflags = 0;
    int steps = 0;
    int errors = 0;  // whole-configuration mode: failed checks

    cfg_run(const cfg_opts &opts, bool is_apply, cl_clogh *l) : o(opts), apply(is_apply), log(l) {}
    ~cfg_run();
    cfg_run(const cfg_run &) = delete;
    cfg_run &operator=(const cfg_run &) = delete;
};

// The local host name (40 bytes). 0 or 1.
int cfg_host(cfg_run &r);
// -C: the file checked and read once (access policies skipped), its
// cluster and node names kept, its nodes and cluster probed, the local
// node's cluster name compared, the library prepared for the name. 0 or
// the exit status.
int cfg_read_cluster_file_names(cfg_run &r);
// The local cluster probed (without -C).
void cfg_probe_local_cluster(cfg_run &r);
// The cluster opened (the file's name, or the local cluster) and the
// stored configuration loaded, with the refusals of a missing cluster, a
// remote host and a node deleting itself. 0 or the exit status.
int cfg_open_cluster(cfg_run &r);
// The new record (begun by the caller as a copy of the stored one)
// gathered (steps 0x10) and release-checked. 0 or the exit status.
int cfg_gather_current(cfg_run &r);
// -C: the new record read from the file over it, gathered (steps 0x10),
// release-checked, and the load-balancing, root-disk (hxdeploy),
// smart-quorum and database-extension checks. 0 or the exit status.
int cfg_read_new_cluster(cfg_run &r);
// The full gathering with the run's steps and flags (cluster-lock devices
// added first for hxverify). -C: a failure ends the run; in the whole
// mode it counts one error. 0 or the exit status.
int cfg_gather(cfg_run &r);
// -C: cross-subnet address family, the node set, the nodes' machine
// identities, the VMFS release, the reservation mode (hxdeploy). 0 or the
// exit status.
int cfg_check_new_cluster(cfg_run &r);
// The checks of cmd_checks.h when the new record has more than one node,
// with the arguments of the caller's mode (hxverify -C, hxverify whole,
// hxdeploy -C); in the whole mode each failure counts one error.
void cfg_consistency_checks(cfg_run &r);
// -P / -p: the package files read into the new record. 0 or the exit
// status.
int cfg_read_packages(cfg_run &r);
// The stored record's unreachable nodes and the recommendation (standard
// output). 1 when there were any, else 0.
int cfg_report_unreachable(cfg_run &r);

// The cluster verification of the new record against the stored one
// (caller switch 1 check, 2 apply); the handle is released. 0, or -1 with
// errno (kept in err_number; EEXIST is no failure).
int cfg_verify_cluster(cfg_run &r, int caller);
// The new record verified against the stored one: the packages alone
// (pkgs_only), else the cluster (mode 0x800000 added; in the whole mode a
// failure counts one error and the run goes on), then the security
// information of its nodes. 0, or 1 after the message.
int cfg_verify_new_record(cfg_run &r, bool pkgs_only);
// The structured output (when -z is on) of record (or of the command
// alone): the '+' line, then the records.
void cfg_print_structured(cl *record);
