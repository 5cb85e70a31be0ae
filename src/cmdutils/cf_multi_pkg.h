// Multi-node packages, client side: the choice of the entries on which a
// start or halt goes, the parallel start and halt (one request naming every
// chosen node, one reply answering for each), the serial forms for older
// clusters, and the start of a system multi-node package (switching on,
// then a wait until it runs).
//
// The parallel requests are yo maps: "audit_msg", "cmd_error" -66 and a
// "packages" list of one map ("package_name", "package_id",
// "environment", "pkg_script", "pkg_error" -77, "nodes": maps of
// "node_name", "node_id", "status" -99, "node_pkg_error" -88). Replies are
// peer input: a package or node the request did not name is logged and
// skipped, a missing key reads as its "not set yet" value, and a node the
// request named but the reply does not answer for counts as failed.
//
// Messages go through cl_clog with the caller's handle, module CNF.
// Single-threaded; the caller owns the record, which the evaluation of
// each answer updates (entry and package states).
#pragma once

#include "cmdutils/cf_run_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

// Upper bound of the wait for a system multi-node package to come up when
// its run script has no time-out.
#define CF_SMNP_START_WAIT_S 600

// From *cursor on (the first entry when null), the next entry of p on
// which a start should go: 0 with *cursor on it and *node its node, or -1
// when none is left. With node names, only named nodes count (errno EBUSY
// when a named node's dependees are not up).
int should_pkg_run_on_node(cl *c, cf_p_node **cursor, cf_node **node, int nnodes, pkg *p,
                           const char *const *nodes, cl_clogh *log);
// The same for a halt; *matched counts the named nodes met so far (kept
// by the caller). -1 when the entries are used up or every named node was
// met (errno 0), or when a dependent of p still runs on the chosen node
// (errno EBUSY).
int should_pkg_halt_on_node(cl *c, cf_p_node **cursor, cf_node **node, int nnodes, pkg *p,
                            const char *const *nodes, int *matched, cl_clogh *log);

// Starts a multi-node or system multi-node package: 0 or non-zero.
int run_multi_pkg_parallel(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                           const char *audit, cl_clogh *log);
int run_multi_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                  const char *audit, cl_clogh *log);
// A new start or halt request for p (env: settings for the halt scripts,
// or none), freed with yo_delete; *node_list is its empty list of node
// maps, which cf_parallel_request_add_node fills.
yo *cf_parallel_request_new(pkg *p, const yo *env, const char *audit, yo **node_list);
void cf_parallel_request_add_node(yo *node_list, const cf_node *n);
// Judges the answer to a parallel start (run set) or halt request and
// updates c: each node the reply answers for gets its result (the reply's
// "cmd_error", else its package's "pkg_error", else request_result or'ed
// with the node's "status") and its entry and package states. A package or
// node the request did not name, or c does not hold, is logged and
// skipped; a node of the request left without an answer counts as failed.
// Without a reply (the send failed) the request's own nodes are judged.
// Returns 0, or -1 when a node failed; *pkg_error (may be null) is the
// "pkg_error" of the last package judged, -77 when none was. h only
// serves the status refresh after a failed halt and may be null.
int cf_eval_parallel_reply(cl_com_handle *h, cl *c, int run, yo *request, yo *reply, int request_result,
                           int *pkg_error, cl_clogh *log);
// Sends a built start or halt request and evaluates its reply: 0 or -1.
int run_pkg_on_nodes(cl_com_handle *h, cl *c, pkg *p, yo *request, cl_clogh *log);
int halt_pkg_on_nodes(cl_com_handle *h, cl *c, pkg *p, yo *request, cl_clogh *log);
// Halts a multi-node package (env: settings for the halt scripts, or
// none): 0 or non-zero.
int halt_multi_pkg_parallel(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                            const yo *env, const char *audit, cl_clogh *log);
int halt_multi_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                   const yo *env, const char *audit, cl_clogh *log);
// Enables p's switching and waits, polling its status once a second, until
// it runs: 0; the status refresh's failure; -1 for an unknown state; -1
// with ETIMEDOUT after its run-script time-out (CF_SMNP_START_WAIT_S
// without one).
int start_system_multinode_pkg(cl_com_handle *h, cl *c, pkg *p, const char *audit, cl_clogh *log);
