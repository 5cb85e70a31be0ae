// Disaster-recovery rehearsals: what the rehearsal daemon hxdrilld and the
// three rehearsal commands (hxdrillstart, hxdrillshow, hxdrillclear) share.
//
// A rehearsal proves that chosen (primary) packages can come up on
// disaster-recovery (target) nodes: for each primary package with package
// id N a rehearsal package "DRxR_N" is configured on the target nodes, and
// the daemon of the first configured node of that package starts it,
// watches it and records the outcome.
//
// What this folder offers:
//  1. Rehearsal ids: every id reaches paths on every node and the argument
//     vectors of the tools, so only [A-Za-z0-9][A-Za-z0-9_.-]{0,38} is
//     accepted ("." and ".." cannot match); every reader refuses or skips
//     another id.
//  2. The rehearsal record of the configuration object "/rehearsal"
//     ({rehearsal_ids: [record]}, deleted with its last record), the
//     rehearsal directory $HMRUN/DRxR/ID and its files, error lines
//     "pkg|kind|message", and the record operations of the commands.
//  3. The tools the rehearsal runs (delivered: the programs hxonall,
//     hxdrillprep and hxdrillpurge below, and data/lib/hxdrillstorage.py;
//     a site may put its own in their place), each found through a
//     platform variable that defaults to its usual place and run by
//     fork/exec with an argument vector, never through a shell: the
//     preparation tool ($HMSBIN/hxdrillprep; HXDRILLPREP_PATH), the clean-up tool
//     (/opt/velorin/bin/hxdrillpurge; HXDRILLPURGE_PATH), the all-nodes
//     runner ($HMSBIN/hxonall; HXONALL_PATH) and the storage script
//     (/opt/velorin/bin/hxdrillstorage.py run by /usr/bin/python;
//     HXDRILLSTORAGE_PATH, HXDRILL_PYTHON_PATH). A child killed by a
//     signal counts as a failure, never as exit code 0.
//  4. The client of hxdrilld's role-based socket (one request, one reply).
//  5. The status report of hxdrillshow: target records gathered through
//     the nodes' configuration daemons, merged, completed and printed.
//  6. The daemon's state: the rehearsal status record (per rehearsal an
//     overall status word, per rehearsal package a package status word and
//     its commands), the queue built from "/rehearsal" changes, the state
//     machine, the classification of package status callbacks, the
//     commands run as children and their reaping, the record file
//     $HMRUN/DRxR/.hxdrilld (0600, after every change) and the client
//     request. Everything runs on the daemon's one thread.
//  7. The three rehearsal commands' bodies (hxdrill.h; their mains, in
//     cmd/, run them after the command frame).
//
// Records, files, status values and replies are outside input: a record
// file that does not parse is set aside (".bad") and the daemon starts
// empty; shapes that do not fit are logged and skipped; an impossible
// package state marks the package failed and complete, never a stop.
//
// Log module 37 (CL_MOD_DRL) for the daemon; the commands' log handle for
// the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

struct cl;
struct cl_com_handle;
struct cl_config_handle;

// ---- names and limits -----------------------------------------------------

#define DRILL_ID_MAX 39
#define DRILL_NAME_MAX 39
#define DRILL_PKG_PREFIX "DRxR_"
#define DRILL_OBJECT "/rehearsal"
#define DRILL_DIR "$HMRUN/DRxR"
#define DRILL_RECORD_FILE "$HMRUN/DRxR/.hxdrilld"
#define DRILL_START_PREFIX ".starting."
#define DRILL_PURGE_LOGS ".hxdrillpurge_logs"
#define DRILL_PREP_ERRORS ".prep_error_file"
#define HXDRILLD_NAME "hxdrilld"
#define HXDRILLSHOW_LABEL "HXDRILLSHOW"
#define DRILL_READ_ERROR_LINE "<>|<>|ERROR:Reading error file"
#define DRILL_RESTART_TEXT                                                                                   \
    "Node running the rehearsal was either rebooted or rehearsal daemon performing rehearsal was restarted. " \
    "Make sure the rehearsal is cleaned up. Failing to do so can result in primary packages not starting on " \
    "the Disaster recovery nodes."

// Platform variables naming the tools, and their defaults.
#define HXDRILLPREP_VAR "HXDRILLPREP_PATH"
#define HXDRILLPREP_DEFAULT "$HMSBIN/hxdrillprep"
#define HXDRILLPURGE_VAR "HXDRILLPURGE_PATH"
#define HXDRILLPURGE_DEFAULT "/opt/velorin/bin/hxdrillpurge"
#define HXONALL_VAR "HXONALL_PATH"
#define HXONALL_DEFAULT "$HMSBIN/hxonall"
#define HXDRILL_PYTHON_VAR "HXDRILL_PYTHON_PATH"
#define HXDRILL_PYTHON_DEFAULT "/usr/bin/python"
#define HXDRILLSTORAGE_VAR "HXDRILLSTORAGE_PATH"
#define HXDRILLSTORAGE_DEFAULT "/opt/velorin/bin/hxdrillstorage.py"
// Seconds between node-switching attempts that were answered "retry".
#define HXDRILLD_RETRY_VAR "HXDRILLD_NODE_ENABLE_RETRY_SECS"
#define HXDRILLD_RETRY_DEFAULT_SECS 5
#define HXDRILLD_NODE_ENABLE_TRIES 10

// ---- status words -----------------------------------------------------------

enum : uint32_t {
    RHL_STATUS_SETUP_FAILED = 0x1,
    RHL_STATUS_STARTING = 0x4,
    RHL_STATUS_RUNNING = 0x8,
    RHL_STATUS_FAILING = 0x20,
    RHL_STATUS_ABORTING = 0x40,
    RHL_STATUS_ABORTED = 0x80,
    RHL_STATUS_FAILED = 0x100,
    RHL_STATUS_STOPPING = 0x200,
    RHL_RESOURCE_DOWN_RUNNING = 0x1000,
    RHL_RESOURCE_DOWN_DONE = 0x2000,
    RHL_RESOURCE_DOWN_FAILED = 0x4000,
    RHL_STATUS_RESTARTED = 0x8000,
    // The state bits, exactly one of which is set.
    RHL_STATUS_STATE_BITS = 0x4 | 0x8 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200,
    // A rehearsal refused at set-up.
    RHL_STATUS_REFUSED = RHL_STATUS_SETUP_FAILED | RHL_STATUS_FAILED,
};

enum : uint32_t {
    RHL_PKG_COMPUTE_PASSED = 0x2,
    RHL_PKG_COMPUTE_FAILED = 0x4,
    RHL_PKG_NETWORK_PASSED = 0x10,
    RHL_PKG_NETWORK_FAILED = 0x20,
    RHL_PKG_STORAGE_PENDING = 0x40,
    RHL_PKG_STORAGE_PASSED = 0x80,
    RHL_PKG_STORAGE_FAILED = 0x100,
    RHL_PKG_ENABLE_RUNNING = 0x200,
    RHL_PKG_ENABLE_DONE = 0x400,
    RHL_PKG_ENABLE_FAILED = 0x800,
    RHL_PKG_RUN_IN_PROGRESS = 0x8000,
    RHL_PKG_RUN_SUCCEEDED = 0x10000,
    RHL_PKG_RUN_FAILED = 0x20000,
    RHL_PKG_ABORT_MARK = 0x40000,
    RHL_PKG_DISABLE_PENDING = 0x80000,
    RHL_PKG_DISABLE_DONE = 0x100000,
    RHL_PKG_DISABLE_FAILED = 0x200000,
    RHL_PKG_NODE_ENABLE_PENDING = 0x400000,
    RHL_PKG_NODE_ENABLE_DONE = 0x800000,
    RHL_PKG_NODE_ENABLE_FAILED = 0x1000000,
    RHL_PKG_PREP_FAILED = 0x2000000,
    RHL_PKG_STATUS_UNKNOWN = 0x4000000,
    RHL_PKG_COMPLETE = 0x10000000,
    RHL_PKG_COMMAND_STATUS_RUNNING = 0x20000000,
    // A freshly queued package: compute and network passed, storage due.
    RHL_PKG_QUEUED = RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_STORAGE_PENDING,
    // The entry the report makes for a package that failed preparation.
    RHL_PKG_PREP_FAILED_ENTRY =
        RHL_PKG_PREP_FAILED | RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_STORAGE_PASSED,
};

// Command types and switching operations.
enum { RHL_CMD_SWITCH = 1, RHL_CMD_STORAGE = 2 };
enum { RHL_SW_ENABLE = 1, RHL_SW_DISABLE = 2, RHL_SW_NODE_ENABLE = 3 };

// Package states of package status entries, as the package manager
// publishes them (pkg/pkg.h, which the daemon does not read, holds the
// same names at file scope: here they stay in this namespace, so that
// code reading both headers sees no second declaration).
namespace drill {
enum : uint32_t {
    P_NOT_OWNED = 1,
    P_STARTING = 2,
    P_RUNNING = 3,
    P_HALTING = 4,
    P_RELOCATE_WAIT = 5,
    P_HALT_WAIT = 6,
    P_START_WAIT = 7,
    P_FAIL_WAIT = 8,
    P_FAILING = 9,
    P_RECONFIGURE_WAIT = 10,
    P_RECONFIGURING = 11,
    P_DETACHED = 12,
    P_ABORT = 13,
};
} // namespace drill
// Global flags word of a package status entry.
#define DRILL_P_SWITCH_ENABLED 0x1u
#define DRILL_P_MULTI_NODE 0x80u
// Byte offsets of the state and the flags word in the entry's global part.
#define DRILL_P_STATE_OFFSET 24
#define DRILL_P_FLAGS_OFFSET 28

// Text of a package state ("P_RUNNING", ..., "DEFAULT").
const char *drill_pkg_state_text(uint32_t state);
// New = old & ~from | to.
uint32_t set_next_rh_status(uint32_t old, uint32_t from, uint32_t to);

// ---- ids, paths, tools ------------------------------------------------------

// Whether id may name a rehearsal (see the top).
bool drill_id_valid(const char *id);
// "$HMRUN/DRxR" expanded ("" when it does not expand).
std::string drill_dir();
// "$HMRUN/DRxR/ID", "$HMRUN/DRxR/ID/NAME".
std::string drill_rh_dir(const char *id);
std::string drill_rh_file(const char *id, const char *name);
// A tool's path: the platform variable when set, else the default, both
// expanded ("" when that fails).
std::string drill_tool_path(const char *var, const char *default_path);
// "$HMSBIN/<program>" expanded: the delivered commands the tools run.
std::string drill_sbin(const char *program);

// Where a child's standard output or error goes.
enum drill_io {
    DRILL_IO_INHERIT = 0, // the caller's
    DRILL_IO_NULL = 1,    // /dev/null
    DRILL_IO_CAPTURE = 2, // standard output only: read into *out
    DRILL_IO_TO_OUT = 3,  // standard error only: to the caller's standard output
};
// Runs argv (argv[0] the program's path) with the caller's environment
// (env null) or exactly env, waits, and gives the wait status in *status.
// 0, or -1 with errno when it could not be started (missing or not
// executable program: the child exits 127 and this returns -1 ENOENT or
// the exec's errno).
int drill_run_tool(const std::vector<std::string> &argv, drill_io out, drill_io err, std::string *output,
                   int *status, const std::vector<std::string> *env = nullptr);
// The exit code of a wait status, 256 + signal for a child ended by a
// signal (so that any non-zero value is a failure).
int drill_exit_code(int status);

// ---- error lines ------------------------------------------------------------

struct drill_error_line {
    std::string pkg, kind, message;
};
// Splits text into lines and each at its first two '|'; lines with fewer
// than two are skipped.
std::vector<drill_error_line> drill_split_error_lines(const std::string &text);
// Whether message reports a failure ("ERROR:" at its start).
bool check_for_warn_err(const char *message);

// ---- the rehearsal record ("/rehearsal") and its files -----------------------

// An online transaction on the local cluster's database.
struct drill_handle {
    cl_com_handle *cluster = nullptr;
    cl_com_handle *node = nullptr;
    cl_config_handle *config = nullptr;
};
// Opens the local cluster, an online node and its cluster daemon, connects
// to the database and begins a transaction. 0, or 1 after the message (in
// the order of the steps) with everything closed.
int setup_rehearsal_handle(const char *cmd, drill_handle *h, cl_clogh *log);
// Disconnects and closes what is open.
void drill_close_handle(drill_handle *h);
// Appends record to "/rehearsal" (creating it) in one transaction. 0 or 1.
int create_rehearsal_object(yo *record, cl_clogh *log);
// Removes every record of id from value (the object's yo map) and updates
// (or, without records left, deletes) the object in one transaction on h.
// 0 or 1.
int delete_rehearsal_object(yo *value, cl_config_handle *h, const char *id, cl_clogh *log);
// The value of "/rehearsal" read from h: a new map (yo_delete), or null
// with errno ENOENT (no object) or EILSEQ (a value that is not such a map).
yo *drill_read_object(cl_config_handle *h, cl_clogh *log);
// Deletes every record whose rehearsal_id equals id from the list.
void remove_rehearsal_object_yo(yo *list, const char *id);
// The record of id in the object's value (owned by value), or null.
yo *rehearsal_package_list(yo *value, const char *id);
// Writes record to $HMRUN/DRxR/ID/rehearsal.conf and runs
// $HMSBIN/hxdeploy -r ID -fp $HMRUN/DRxR/ID/filelist (output to
// /dev/null): its exit code, or -1 when it could not be run.
int apply_rehearsal_package(yo *record, const char *id, cl_clogh *log);
// Every passed package becomes failed ("PKG|compute|Failed to apply
// package" appended to .prep_error_file); passed_packages and targets go.
void apply_rehearsal_failed(yo *record, cl_clogh *log);
// hxonall rm -rf $HMRUN/DRxR/ID, then delete_start_file.
void delete_rehearsal_dir(const char *id, cl_clogh *log);
// hxonall rm -f $HMRUN/DRxR/.starting.ID.
void delete_start_file(const char *id, cl_clogh *log);
// hxdrillprep -e -r ID: gives the primary packages their switching back.
void enable_pkg_switching_on_eligible_nodes(const char *id, cl_clogh *log);
// hxdrillpurge ID --log: 1 not started, 2 a non-zero exit (or a signal),
// else 0.
int call_hxdrillpurge(const char *id, cl_clogh *log);
// Writes "ID|storage|Retry deleting the rehearsal again" to
// $HMRUN/DRxR/ID/.hxdrillpurge_logs (where the report reads it); 0, or 1
// after the syslog line when the file cannot be created.
int delete_rehearsal_failure_logging(const char *id, cl_clogh *log);
// The primary package's id into *id; *running set to 1 when its rehearsal
// package runs according to the status loaded with c. 0, or -1 (logged)
// when the primary package is not configured.
int get_package_id_status(const char *primary, cl *c, int *id, int *running, cl_clogh *log);
// Appends the whole local file to buf: 0, or 1 when it is missing, empty
// or cannot be read.
int rhl_read_file(const char *path, std::string *buf);
// Builds the record of hxdrillstart's input file (lines "key:value[:...]"
// with the keys rehearsal_id, scope and resource; keys and values cut to
// 39 characters). Null when there was no rehearsal_id line (or only an
// invalid id: *bad_id set).
yo *drill_parse_input(const std::string &text, bool *bad_id);
// Adds the preparation tool's output ("node:", "pass:", "fail:") to the
// lists; values cut to 39 characters, other lines ignored.
struct drill_prep_result {
    std::vector<std::string> targets, passed, failed;
};
drill_prep_result drill_parse_prep_output(const std::string &text);
// A list of strings of record at key (empty when absent).
std::vector<std::string> drill_string_list(yo *record, const char *key);
// Sets record's key to the strings (removes it when there are none).
void drill_set_string_list(yo *record, const char *key, const std::vector<std::string> &values);

// ---- the hxdrilld client ----------------------------------------------------

int hxdrilld_client_connect(int *fd, cl_clogh *log);
int hxdrilld_client_send(int fd, yo *map, cl_clogh *log);
// 0; -1 with errno (ENOLINK for a failed read, the reply's result else;
// *reply is still set when a reply was read).
int hxdrilld_client_receive(int fd, yo **reply, cl_clogh *log);
int send_and_receive_reply(yo *request, yo **reply, cl_clogh *log);
// {operation: 1}: the daemon's record with "result", or null (errno set).
yo *hxdrilld_client_get_rehearsal_status(cl_clogh *log);

// ---- the status report (hxdrillshow) ----------------------------------------

// What the report asks of the cluster; the command uses the node handle
// and the configuration daemons, tests their own.
struct rhl_report_io {
    // The node's state in the cluster status entry (1: a member), -1 when
    // the entry cannot be read or does not list it.
    int (*node_health)(void *ctx, const char *node);
    // Runs the known command HXDRILLSHOW on node with the argument text
    // (" -n", or " -r PATH"): 0 with every output appended to *out, 1 when
    // the remote run failed.
    int (*run_show)(void *ctx, const char *node, const char *args, std::string *out);
    // Loads the package status into c: 0 on success.
    int (*load_status)(void *ctx, cl *c);
    void *ctx;
};
// The report of the object's value for the cluster record c: the printed
// lines (without the lines of rehearsals being started).
std::string rhl_build_report(yo *value, cl *c, const rhl_report_io *io, cl_clogh *log);
// Texts of the overall status ("unknown" when no bit decides) and of a
// package word's columns.
const char *interpret_overall_rh_status(uint32_t status);
const char *get_pkg_overall_status(uint32_t p);
const char *rh_pkg_compute_str(uint32_t p);
const char *rh_pkg_network_str(uint32_t p);
const char *rh_pkg_storage_str(uint32_t p);
const char *rh_pkg_bringup_str(uint32_t p);
// The ids of the start files in the rehearsal directory (".starting.ID",
// valid ids only), sorted.
std::vector<std::string> drill_starting_ids();
// The path hxdrillshow -r may print: a regular file inside $HMRUN/DRxR
// (resolved, so no link leads out); false for anything else.
bool drill_path_readable(const char *path);

// ---- hxdrilld ---------------------------------------------------------------

// What the daemon's state machine asks of the world; the daemon uses the
// real ones (hxdrilld_default_ops), tests their own.
struct rhl_command {
    int type = 0; // RHL_CMD_SWITCH or RHL_CMD_STORAGE
    int op = 0;   // switching operation
    std::string node, pkg;
    std::vector<std::string> argv; // the storage command
};
struct hxdrilld_ops {
    // Creates the child of a command (its error file given): the pid, or
    // -1 with errno.
    pid_t (*spawn_command)(const rhl_command &cmd, const std::string &err_file, cl *c);
    // Creates the child that sets the rehearsal's generic resource down.
    pid_t (*spawn_setres)(const char *id);
    // Waits for pid without blocking: 1 exited (*status set), 0 still
    // running, -1 no such child.
    int (*reap)(pid_t pid, int *status);
    // The cluster record of the local node (with the status of packages
    // and nodes when with_status): 0 with *c, or -1.
    int (*load_cluster)(cl **c, int with_status);
    time_t (*now)(void);
    // The local host name.
    std::string (*host)(void);
};
const hxdrilld_ops *hxdrilld_default_ops(void);
void hxdrilld_set_ops(const hxdrilld_ops *ops);

// The record (null before the first queued rehearsal and after
// "/rehearsal" was deleted); owned by the daemon.
yo *hxdrilld_record(void);
// Replaces the record (tests; null drops it).
void hxdrilld_set_record(yo *record);
// Writes the record file (removes nothing). 0 or -1 (logged).
int hxdrilld_write_record(void);

// A committed create or update of "/rehearsal" with its value text (len
// bytes as stored), and its deletion.
void hxdrilld_rehearsal_changed(const char *value, size_t len);
void hxdrilld_rehearsal_deleted(void);
// 0 when at least one rehearsal entry was removed (file written), else 1.
int check_if_delete_rehearsal(yo *new_value);
// Queues one rehearsal record (result word shared across records).
int queue_rehearsal(yo *rh_record, cl *c, int *result);
int add_packages_for_rehearsal(const char *primary, cl *c, int *result, yo *rh_entry);

// One state pass of a rehearsal entry (record file written).
void hxdrill_set_rh_state_and_queue_cmds(yo *rh_entry);
// The restart reset of every rehearsal entry.
void hxdrilld_reset_transitional_rehearsal_status(yo *record);
// Start-up: with "/rehearsal" present, the record file read back (one that
// does not parse is set aside as ".bad" and the daemon starts empty) and
// reset. 0, or -1 when nothing was taken back.
int hxdrilld_take_back_record(void);

// A package status change: the entry's name and value as received.
void hxdrilld_pkg_status_handler(const char *name, const void *value, size_t len);
// The same with the state and flags already read.
void hxdrilld_pkg_status(const char *name, uint32_t state, uint32_t flags);

// SIGCHLD: the handler only flags and wakes the loop; check_sig_child
// (before each wait) reaps and runs the transitions and state passes.
void hxdrilld_sigchld_flag(void);
void check_sig_child(void);
// Reaps one rehearsal entry's children (transitions applied).
void update_rehearsal_command_status(yo *rh_entry);

// One client request body: the reply map ("result" set).
yo *hxdrilld_handle_request(const void *body, size_t len);

// Node switching of a package on a node through the cluster daemon, up to
// ten attempts, waiting HXDRILLD_NODE_ENABLE_RETRY_SECS after each answered
// "retry": 0 or -1.
int hxdrilld_enable_or_disable_node_sw(cl_com_handle *h, const char *node, const char *pkg, const char *audit,
                                       int op, cl_clogh *log);
// The request it sends (cln_pkg_node_enable unless a test sets another).
extern int (*hxdrilld_node_enable_fn)(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                                      const char *audit, cl_clogh *log);

// The body of a switching command's child (after the fork): the exit code.
int hxdrilld_switch_child(const rhl_command &cmd, const std::string &err_file, cl *c);

// ---- the rehearsal tools: hxonall, hxdrillprep, hxdrillpurge -------------------
//
// The programs the rehearsal commands and the daemon run (see the top,
// item 3), each doing the least its callers use; their usage texts say
// what that is. Each runs as root on a node of the local cluster and
// reaches the cluster through the node access layer and the nodes'
// configuration daemons, whose own checks of the caller apply.

// The local cluster's handle and record, with the status of its packages
// and nodes, for a tool (both released with the struct).
struct drill_cluster {
    cl_com_handle *clh = nullptr;
    cl *c = nullptr;
    ~drill_cluster();
};
// 0, or 1 after "<tool>: Unable to ..." on standard error.
int drill_open_cluster(const char *tool, drill_cluster *dc, cl_clogh *log);
// A copy of the rehearsal record of id in "/rehearsal", read through the
// local node's configuration daemon (yo_delete), or null (errno ENOENT
// when there is none, else the connection's).
yo *drill_load_record(cl_com_handle *clh, const char *id, cl_clogh *log);
// Makes path and every missing folder above it (0755): 0 or -1.
int drill_mkdirs(const std::string &path);

// hxonall COMMAND [ARG...]: the command run on every node of the local
// cluster through each node's configuration daemon, one node after the
// other, every output printed (to standard error for a node where it
// failed). The exit status is the worst: the highest of the nodes' exit
// statuses, at least 1 when a node could not be reached or refused.
#define HXONALL_USAGE                                                                                        \
    "usage: hxonall command [argument...]\n"                                                                  \
    "Runs the command on every node of the local cluster through the nodes' configuration daemons, one node\n" \
    "after another, and exits with the worst exit status (1 for a node that cannot be reached). Every\n"       \
    "argument reaches the command as it is: no shell on the nodes reads it.\n"
#define HXONALL_TIMEOUT_SECS 300
int hxonall_run(int argc, char **argv, cl_clogh *log);
// The words as one command line for "sh -c" in which each is one word
// exactly as given (single-quoted, a quote inside as '\'').
std::string drill_shell_words(const std::vector<std::string> &words);

// hxdrillprep -i INPUT-FILE | -e -r ID: see HXDRILLPREP_USAGE.
#define HXDRILLPREP_USAGE                                                                                    \
    "usage: hxdrillprep -i input_file | -e -r rehearsal_id\n"                                                 \
    "-i: prepares the rehearsal of the input file (rehearsal_id, scope and resource lines as hxdrillstart\n"   \
    "    reads them): every resource names a primary package. A primary package passes when it is a\n"        \
    "    modular failover package that runs and has another configured node up (the targets); its\n"         \
    "    rehearsal package DRxR_<id> is written (a copy of it on the targets, without its addresses,\n"        \
    "    storage and dependencies, never started by itself, no fail-fast) and listed in the file list,\n"      \
    "    and its node switching on the targets is turned off for the rehearsal. Prints node:, pass: and\n"     \
    "    fail: lines, writes the start file and the error lines of the compute checks (no network or\n"        \
    "    storage check is made here), and exits 0; 1 when it cannot prepare at all.\n"                         \
    "-e -r: gives the primary packages of the rehearsal their node switching on its targets back where it\n"  \
    "    is still off (what this node's preparation turned off; on another node, the recorded rehearsal's\n"    \
    "    packages on its targets); exits 1 when one fails.\n"
int hxdrillprep_run(int argc, char **argv, cl_clogh *log);
// The rehearsal package file made of the primary package's exported
// package file: named name, configured on the targets (in order), never
// started by itself and without fail-fast; the addresses (ip_*), the
// storage (fs_*, vg, pv) and the dependencies (dependency_*) of the
// primary, which the running primary holds or needs where it runs, left
// out, as are comments and blank lines.
std::string drill_rehearsal_pkg_text(const std::string &primary_text, const std::string &name,
                                     const std::vector<std::string> &targets);
// The file in which hxdrillprep -i records the node switching it turned
// off ("PKG NODE" lines), in the rehearsal directory of this node.
#define DRILL_PREP_SWITCHING ".prep_switching"

// hxdrillpurge ID [--log]: see HXDRILLPURGE_USAGE.
#define HXDRILLPURGE_USAGE                                                                                   \
    "usage: hxdrillpurge rehearsal_id [--log]\n"                                                              \
    "Cleans up after the rehearsal packages of a recorded rehearsal. They hold no storage of their own (see\n" \
    "hxdrillprep), so nothing is unconfigured: the tool makes sure none of them still runs on any node,\n"    \
    "which would keep what it started. Exits 0 when none runs, 1 otherwise; with --log every finding is\n"    \
    "also written to $HMRUN/DRxR/<id>/.hxdrillpurge_logs, where hxdrillshow reads it.\n"
int hxdrillpurge_run(int argc, char **argv, cl_clogh *log);

// The main of each tool: refuses a caller that is not root, starts the
// configuration library and a log on standard error, then run. The exit
// status.
int drill_tool_main(const char *tool, int (*run)(int, char **, cl_clogh *), int argc, char **argv);

// ---- readers and writers of the record maps ---------------------------------
//
// The records come from files, the database and other nodes, so a reader
// never trusts a shape: a key that holds something else than expected
// reads as absent, and a writer replaces such a node instead of writing
// into it.

namespace drill {

// The string at key of map m (null when absent or not a string).
const char *str(yo *m, const char *key);
// The number at key (dflt when absent or not a string).
long long num(yo *m, const char *key, long long dflt = 0);
uint32_t u32(yo *m, const char *key);
// Sets key to a string (in place when it is one, keeping the key order).
void set_str(yo *m, const char *key, const char *value);
void set_num(yo *m, const char *key, long long value);
// The list at key (null when absent or not a list); list_of creates it
// when absent and replaces a node of another kind.
yo *list(yo *m, const char *key);
yo *list_of(yo *m, const char *key);
// The elements of a list (a copy of the pointers: the loop may change
// the list); empty for null.
std::vector<yo *> items(yo *list);
// The maps of a list (other elements skipped).
std::vector<yo *> maps(yo *list);
// Removes key from map m (nothing when absent).
void remove(yo *m, const char *key);
// The serialised text of m ("" when it cannot be written).
std::string text(const yo *m);
// A map read from a stored value or a printed record (len bytes, a
// trailing NUL or not): null when it does not parse or is not a map. Blank
// lines at the end are dropped: hxdrillshow -n prints a line end after the
// record's text, which ends with one, and the text reader takes a blank
// line for a malformed entry.
yo *map_from_value(const void *value, size_t len);

} // namespace drill
