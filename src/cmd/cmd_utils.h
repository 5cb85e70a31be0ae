// Routines several commands share: the start (or preview of the start)
// of the cluster on nodes, the warning prompt of the debugging options,
// duplicate and domain names on command lines, the detached-package test,
// the status views' indented printing and code texts, and the check that
// no rehearsal targets a node to be detached.
//
// Messages go to standard error unless said otherwise.
#pragma once
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Options of cmd_private_fork_daemon that are not "extra" (the verbose
// bits); any other bit marks extra options for the start.
enum { CMD_FORK_VERBOSE_BITS = 0x200 | 0x400 };

// Starts the cluster daemons of the named nodes (every node for
// hxclusterup) or, with preview, prints what the start would do. trace,
// trace_file and verbose go to the start unchanged; audit travels with it.
// 0: started, nothing to do, or previewed; 1: refused or failed.
int cmd_private_fork_daemon(cl_com_handle *h, cl *c, const char *const *names, int count, int trace,
                            const char *trace_file, int verbose, const char *audit, int options, int preview,
                            cl_clogh *log);

// The warning box of -T and -F and "Continue (y/[n])? " on err, one
// answer read from in; returns on 'y', else "Exiting!" and exit 0.
void verify_tracing(FILE *in, FILE *err);

// 1 after "Error: Duplicate name %s entered on command line." for the
// first equal pair, else 0.
int found_dup_names(const char *const *names, int count);

// Cuts each name at its first '.' when its domain is the local one.
void cf_strip_domain_name(char **names, int count);

// 1 when some package is detached on some node, else 0.
int cl_has_detached_pkgs(cl *c);

// A confirmation question: a newline and question on standard output,
// then one whole line read from in; an empty line or the end of input
// takes dflt; "y" is 1, "n" 0; anything else (a line over CF_ANSWER_MAX
// characters too, never split into several answers) prints "Invalid
// answer." and asks again.
int cmd_ask(FILE *in, const char *question, int dflt);

// Reads one package file into c (cf_read_package_file with apply and
// verbose) after the checks that it exists, is a regular file and is not
// empty (each refusal: a newline on standard output, the text on standard
// error). 0, or 1 after the message (none when the reader reported).
int process_package_file(const char *path, cl *c, int apply, int verbose, cl_clogh *log);

// Narrows c's cluster-aware volume groups to the cluster-lock groups, so
// that the storage discovery probes only those. whole: the stored
// configuration is checked (the groups need not be listed). 0, or -1 when
// a lock group is not listed (both are tried).
int cmd_adjust_cl_vg_for_query(cl *c, const char *file, int whole, cl_clogh *log);
// One step of it: group appended to list. 0 or -1.
int add_cl_vg(cl *c, cl_list *list, const char *group, const char *file, int whole, cl_clogh *log);

struct cmd_view_text {
    int code;
    const char *text;  // null ends the table
};
#define CMD_VIEW_TEXT_ROWS_MAX 1000
// The text of the first row with code, or "?".
const char *cmd_view_get_text(const cmd_view_text *table, int code);
extern int cmd_view_indent;
// Where cmd_view_print writes (null: standard output).
extern FILE *cmd_view_out;
// Two blanks per indentation level, then the formatted text, to
// cmd_view_out.
void cmd_view_print(void *unused, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 1 when a rehearsal in the configuration database targets one of the
// nodes (its message printed with who first), else 0; 1 also when the
// database cannot be reached.
int verify_rehearsal_target_nodes(cl_com_handle *h, const char *const *names, const char *who, int count,
                                  cl_clogh *log);

// Running a tool of the installation: its path ($HMSBIN/name, "/name"
// without HMSBIN; its argument vector: utils/core/hm_argv.h), and the wait
// for the child (EINTR retried): its exit status, or -1 when the wait
// failed or the child did not exit.
std::string cmd_sbin_program(const char *name);
int cmd_wait_exit(pid_t pid);

// The failure texts of a command asking a node's daemon, for the errors
// not its own: the connection broken (ENOLINK), no daemon (ECOMM), any
// other with the system's text.
void cmd_print_daemon_error(FILE *out, const char *cmd, int err);
