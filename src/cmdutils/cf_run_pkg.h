// Package start, client side: what hxpkgstart runs with the package and
// node names of its command line. It checks names, states and
// dependencies on the caller's cluster record, asks the placement
// engine's simulation whether the start is acceptable (cf_pe_hooks.h),
// starts named dependees before their dependents, and sends one
// command-server start request per package (cln_pkg_start), retrying on
// cluster reformation. Each request blocks until the package's control
// script has run. Preview runs the checks, changes the record in memory
// only and prints the evaluation; it sends nothing.
//
// Multi-node and system multi-node packages start through one parallel
// request for all their chosen nodes, or node by node on clusters with
// nodes older than A.11.20.00 (cf_multi_pkg.h).
//
// Messages go through cl_clog with the caller's handle, module CNF.
// Single-threaded; the caller owns the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

#define CF_DEP_TEXT_MAX 4096

// 0 on success; -1 with errno (EBUSY when the simulation refuses, ENOSYS
// when no simulation is available); or the non-zero value of the first
// failing check or start. env: extra settings for the control script of
// failover starts (or none); audit: up to 255 characters, sent with every
// request.
int cf_run_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                const char *const *nodes, int nnodes, int any_node, const char *audit,
                int preview, const yo *env, cl_clogh *log);
int cf_run_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
               int any_node, const char *audit, const yo *env, cl_clogh *log);
int run_pkg_on_node(cl_com_handle *h, cl *c, pkg *p, cf_node *node, const char *audit,
                    const yo *env, cl_clogh *log);

// 0, or -1 (reported) when a dependee that must start first is not named.
int check_required_dependees(cl *c, const char *const *pkgs, int npkgs,
                             const char *const *nodes, int nnodes, int any_node, cl_clogh *log);
// Enters p and, depth first, the down dependees it needs up (from node,
// or none) into the first empty slots of array (size slots), each once.
void get_down_dependees_deep(cl *c, pkg *p, cf_node *node, pkg **array, int size,
                             cl_clogh *log);
// 0 when every dependee p needs up is up on node (a detached one counts as
// up), else -1 with their names, each followed by a blank, in text (size
// bytes with the NUL; null: not collected).
int check_dependees_up(cl *c, pkg *p, cf_node *node, char *text, size_t size, cl_clogh *log);
// 0 when every blank-separated word of text is one of names, else -1 with
// the missing words (each followed by a blank) in out (size bytes; null:
// not collected).
int names_not_specified(const char *const *names, int count, const char *text, char *out,
                        size_t size);
// 1 when every word of text that is a named package has been processed by
// this start, else 0.
int is_dependee_processed(const char *text, cl *c, const char *const *names, int count,
                          cl_clogh *log);

// The start pre-check: the continental rehearsal product's check, and the
// refusal to start a package none of whose entries is in maintenance
// while a dependee is. 0 when the start may go on.
int check_dependencies_and_dependees_in_maintanence(cl *c, pkg *p, cl_clogh *log);

// The outcome of one start or halt on one node (node none: every entry).
struct pkg_op_result {
    cl *c;
    pkg *p;
    cf_node *node;
    cl_clogh *log;
    int answer;      // check_command_operation_result's answer
    int result;      // the command server's result
    const char *op;  // "run" or "halt"
    int per_node;    // 1: one node of a multi-node request
    int outcome;     // out: 0 done, -1 failed
    // Halts only:
    cl_com_handle *h;      // for the status refresh after a failure
    int32_t detail;        // the reply's package error
    int script_result;     // a detached halt's script status (0 otherwise)
};
// Marks the package and its entry up after a successful start (a
// multi-node package answered 13 counts as started) and reports; sets and
// returns the outcome.
int check_update_pkg_run_op_result(pkg_op_result *r);
