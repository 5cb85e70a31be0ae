// Routines several commands share: the start (or preview of the start)
// of the cluster on nodes, the warning prompt of the debugging options,
// duplicate and domain names on command lines, the detached-package test,
// the status views' indented printing and code texts, and the check that
// no rehearsal targets a node to be detached.
//
// Messages go to standard error unless said otherwise.
#pragma once
#include <stdio.h>

#include "config/cf_cluster.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_log.h"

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
