// hxshow, the status command: the cluster's configuration with the live
// status of the cluster, its sites, nodes, packages and their parts, read
// from the cluster daemons and printed as indented tables (for people) or
// as key/value lines (for programs, the line writers of config/clfile).
//
// One process, one thread, one run: cmd_init, parse_args_to_filter, up to
// two reads of the record (hxshow_read_cluster), validate_filter, then
// print_lines or cmd_view_cluster. The record is read only; the views
// never change it.
//
// Status comes from other processes (the daemons' status databases): a
// word a view does not expect (no cluster status bit, a node without its
// resource or subnet entry, a group member whose node is missing, no
// operating-system release) prints "unknown" (or the node id) and the view
// goes on; nothing a daemon reports reaches an assertion.
//
// Messages go to the command log (standard error unless -O names a file)
// in the External error category; the usage text to standard error.
// Tables go to cmd_view_out (standard output unless a caller sets another
// stream).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"

// view_filter.flags
enum : unsigned char {
    VIEW_VERBOSE = 0x1,
    VIEW_VERBOSE2 = 0x2,  // set together with VIEW_VERBOSE by -v
    VIEW_INTERNAL = 0x4,  // -u: the line format writes the internal lines
};
enum { VIEW_FORMAT_TABLE = 0, VIEW_FORMAT_LINE = 1 };
enum { VIEW_LIMIT_NONE = 0, VIEW_LIMIT_CLUSTER = 1, VIEW_LIMIT_NODE = 2, VIEW_LIMIT_PACKAGE = 3, VIEW_LIMIT_GROUP = 4 };
enum { VIEW_SCOPE_ALL = 0, VIEW_SCOPE_CONFIG = 1 };

// What the user asked for; zero-filled at start, filled by the parser and
// read by every view. The lists hold pointers to the argument texts
// themselves (not copies), in command-line order; a list is null until its
// first name.
struct view_filter {
    unsigned char flags;
    const char *release;  // -r, or null
    int format;
    int limit;
    int scope;
    const char *cluster_name;  // -c, or null
    cl_list2 *sites;
    int site_count;
    cl_list2 *nodes;
    int node_count;
    cl_list2 *packages;
    int package_count;
};

// Frees the filter's lists (not the texts) and zeroes it.
void view_filter_clear(view_filter *f);

// Parses argv (as cmd_init returned it) into f, which must be zero-filled.
// 0 when the filter is complete and consistent; otherwise the refusal (to
// log) and the usage text (to standard error), and 1. Resets getopt first;
// never exits.
int parse_args_to_filter(int argc, char **argv, view_filter *f, cl_clogh *log);
// The usage text on standard error; 1.
int hxshow_usage(void);

// The flag word of cf_get_cluster for the filter.
int hxshow_load_flags(const view_filter *f);
// 1 when a record read with flags must be read once more: not verbose, not
// configuration only, package status asked for, and some package's status
// could not be loaded (record flag 0x20000) while the cluster has packages.
int hxshow_needs_second_read(const view_filter *f, int flags, const cl *c);

// Reads the record as the command does (search, open, load, the second
// read): 0 with *clh and *c, or the exit status after its messages (1 or
// 2).
int hxshow_read_cluster(const view_filter *f, cl_com_handle **clh, cl **c, cl_clogh *log);

// 0, or -1 after one message per bad name (sites, then nodes, then
// packages).
int validate_filter(cl *c, const view_filter *f, cl_clogh *log);

// The line output of the filter into out (printed by the caller).
void hxshow_lines(cl *c, const view_filter *f, cl_var_buf *out, cl_clogh *log);
// hxshow_lines, printed with "%s" on standard output when not empty.
void print_lines(cl *c, const view_filter *f, cl_clogh *log);

// The whole command after cmd_init: the exit status.
int hxshow_run(int argc, char **argv, cl_clogh *log);

// 1 when a list element equals name (exact, case-sensitive), else 0.
int cmd_view_name_in_list(cl_list2 *list, const char *name);

// ---- the table views --------------------------------------------------

// The tables print through cmd_view_print (cmd_utils.h) at the level of
// cmd_view_indent, to cmd_view_out.

// The whole table view.
void cmd_view_cluster(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log);
// One node line with its details and packages: 1 when anything was printed
// below the node line, else 0; a node filtered out returns heading.
int cmd_view_node(cl_com_handle *clh, cl *c, cf_node *n, int heading, int first, const view_filter *f,
                  int name_width, cl_clogh *log);
// The group-membership view.
void cmd_view_groups(cl *c, const view_filter *f, cl_clogh *log);

// One package (under node n, or without a node): 0 when not shown, 1 when
// only its line was printed, more when verbose details followed.
int cmd_view_package(cl_com_handle *clh, cl *c, cf_node *n, pkg *p, int heading, const view_filter *f,
                     int name_width, cl_clogh *log);
void cmd_view_multinode_packages(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log);
void cmd_view_unowned_packages(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log);

// A package's STATUS, STATE and AUTO_RUN texts (constants, or the record's
// own buffers for "up (%d/%d)"), and for a multi-node package with
// detached nodes the "detached (%d/%d)" text.
#define VIEW_COUNT_TEXT_SIZE 20
struct view_pkg_texts {
    const char *status;
    const char *state;
    const char *autorun;
    char count_status[VIEW_COUNT_TEXT_SIZE];
    char detached[VIEW_COUNT_TEXT_SIZE];
};
// Fills t; the detached count (0 unless a multi-node package is up with
// detached nodes).
int view_package_parameters(cl *c, pkg *p, view_pkg_texts *t, cl_clogh *log);
// The texts of one package node's flags (n: its node, or null).
const char *cmd_view_get_status_text(uint32_t flags);
const char *cmd_view_get_state_text(uint32_t flags, const cf_node *n);

// Process-wide: the site-controller section prints each workload heading
// once per run (critical, managed, remote managed); 0 at start.
extern int heading_printed[3];
