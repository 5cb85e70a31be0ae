// Package halt, client side: what hxpkgstop runs with the package and
// node names of its command line, and what the node and cluster halts run
// for each package of a halting node. Before anything is halted, every
// running dependent of a named package must be named too and the placement
// engine's simulation must accept the halts; automatic failover of the
// failover packages to be halted and of their exclusion dependees is
// turned off so that nothing starts them elsewhere meanwhile. The named
// packages are then halted dependents first, in passes; afterwards the
// exclusion dependees (and, after a failed halt, the named packages not
// halted) get their switching back. Each request blocks until the halt
// script has run.
//
// Multi-node packages halt through one parallel request for all their
// chosen nodes, or node by node (cf_multi_pkg.h); a system multi-node
// package by one request without a node, which halts it everywhere. A package still
// detached on its node (its node's cluster daemon halted with the package
// left running) is halted through that node's configuration daemon
// (cf_detached.h) under the configuration lock, and the coordinator is
// then told to clear the detached state, with whether the script failed.
//
// Messages go through cl_clog with the caller's handle, module CNF.
// Single-threaded; the caller owns the record.
#pragma once

#include <cstddef>

#include "cmdutils/cf_run_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

// Marks of the running halt command in pkg::flags (CF_PACKAGE_* in
// cf_pkg_state.h): switching disabled by this halt (0x800), halted by this
// halt (0x80000000).

// 0; -1 with errno (ENXIO, EAGAIN, EBUSY when the simulation refuses,
// ENOSYS when none is available); or the first failing halt's value. env:
// settings for the halt scripts (or none); preview checks, changes the
// record in memory only, prints the evaluation and sends nothing.
int cf_halt_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                 const char *const *nodes, int nnodes, const yo *env, const char *audit, int preview,
                 cl_clogh *log);
// One package: 0; -1 with errno (EINVAL, EBUSY); 16 when the
// daemon aborted the halt; 1 when the status reload of a detached package
// failed. relocate: move a failover package to another node instead.
int cf_halt_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                const yo *env, const char *audit, int relocate, cl_clogh *log);
// One request for p (on node n, or wherever it runs): 0; 16 when the halt
// was aborted; 1 when the status reload failed; -1 otherwise.
int cf_halt_pkg_on_node(cl_com_handle *h, cl *c, pkg *p, cf_node *n, const yo *env,
                        const char *audit, int relocate, cl_clogh *log);

// 0, or -1 (reported) when a running dependent of a named package is not
// named.
int check_required_dependents(cl *c, const char *const *pkgs, int npkgs,
                              const char *const *nodes, int nnodes, cl_clogh *log);
// Enters p and, depth first, its running dependents (running on node where
// decider is a multi-node package) into the first empty slots of array.
void cf_get_running_dependents_deep(cl *c, pkg *p, pkg *decider, cf_node *node, pkg **array,
                                    int size, cl_clogh *log);
// 0 when no dependent of p (needing it up) is up (on node, for a
// multi-node p), else -1 with their names, each followed by a blank, in
// text (size bytes with the NUL; null: not collected).
int cf_check_dependents_down(cl *c, pkg *p, cf_node *node, char *text, size_t size, cl_clogh *log);

// Switching of the named failover packages to be halted off (mark 0x800);
// back on for those still marked. Counts handled.
int cf_private_disable_halting_packages(cl_com_handle *h, cl *c, const char *const *pkgs,
                                        int npkgs, const char *audit, cl_clogh *log);
int cf_private_enable_unhalted_packages(cl_com_handle *h, cl *c, const char *const *pkgs,
                                        int npkgs, const char *audit, cl_clogh *log);
// Switching of the exclusion dependees of the named failover packages off;
// back on for every package of the record still marked.
void disable_exclusion_dep_halting_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs,
                                        int npkgs, const char *audit, cl_clogh *log);
void reenable_exclusion_dependencies(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                     const char *audit, cl_clogh *log);

// Marks the entries and the package down after a successful halt (result
// 13, already halted, counts; a failed detached halt script does not) and
// reports a failure; sets and returns the outcome.
int check_update_pkg_halt_op_result(pkg_op_result *r);
