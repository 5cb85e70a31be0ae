// Package switching, node switching, maintenance mode and restart counts,
// client side: what hxpkgset and the halt paths send. Each wrapper checks
// the request against the caller's cluster record, sends one command-server
// request per package (or package and node) through the package request
// loop, and on success mirrors the change in the record's flags so that
// later steps of the same command see it. An "already" answer is success.
//
// Messages go through cl_clog with the caller's handle, module CNF.
// Single-threaded; the caller owns the record; every request blocks until
// it is answered.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Verbosity words of the commands: success lines are printed when any bit
// other than these two is set.
#define CF_PKG_SWITCH_QUIET_BITS 0x600u

// Global switching (automatic start and failover): 0, or -1 with the flags
// left as they were.
int cf_enable_pkg(cl_com_handle *h, cl *c, pkg *p, const char *audit, cl_clogh *log);
int cf_disable_pkg(cl_com_handle *h, cl *c, pkg *p, const char *audit, cl_clogh *log);

// Node switching of p on node n: 0; -1 (errno EINVAL for a system
// multi-node package); or the validation's non-zero result.
int cf_enable_node(cl_com_handle *h, cl *c, cf_node *n, pkg *p, const char *audit,
                   cl_clogh *log);
int cf_disable_node(cl_com_handle *h, cl *c, cf_node *n, pkg *p, const char *audit,
                    cl_clogh *log);

// The checks before an enable loop; preview changes the record's flags in
// memory. 0 when the enable may proceed, -1, or the validation's result.
int cf_can_pkgs_be_enabled(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                           const char *const *nodes, int nnodes, int preview, cl_clogh *log);

// Disables switching of the named packages (globally, or on the named
// nodes): 0; 1 when a request failed (what was done before stays); -1; or
// the validation's result.
int cf_disable_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                    const char *const *nodes, int nnodes, unsigned verbose, const char *audit,
                    cl_clogh *log);

// Warns that node halt will be refused while a multi-node package's
// components may still run on n.
void check_disable_haltnode_fail(pkg *p, cf_node *n, cl_clogh *log);

// Of the named packages whose enable-loop mark is clear: the one of the
// strongest priority (lowest non-zero number; ties to the earlier name),
// else the first without priority; none when all are marked.
pkg *cf_get_next_pri_pkg(cl *c, const char *const *pkgs, int npkgs, cl_clogh *log);

// Resets the restart counter of a service (on node, or none for the
// owner); retries while the cluster re-forms. 0, or -1 with errno.
int cf_reset_rs_count(cl_com_handle *h, const char *pkg_name, const char *service,
                      const char *node, cl_clogh *log);
// For a multi-node package on each named node (every node when none is
// named) where it is up; for a failover package on its owner. 0, -1, or
// the validation's result.
int cf_reset_rs_counts(cl_com_handle *h, cl *c, const char *pkg_name, const char *const *nodes,
                       int nnodes, const char *service, unsigned verbose, const char *audit,
                       cl_clogh *log);

// Maintenance mode on (on = 1: on the first named node, else the owner) or
// off for each named package; the first failure ends the work. 0, -1, the
// validation's result, or the placement engine's refusal.
int cf_set_maintenance_mode_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                 const char *const *nodes, int nnodes, unsigned verbose, int on,
                                 const char *audit, cl_clogh *log);
int cf_on_maintenance_pkg(cl_com_handle *h, cl *c, pkg *p, const char *node, const char *audit,
                          cl_clogh *log);
int cf_off_maintenance_pkg(cl_com_handle *h, cl *c, pkg *p, const char *audit, cl_clogh *log);
