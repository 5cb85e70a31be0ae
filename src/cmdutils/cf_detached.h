// The halt of a detached package without the cluster daemon of its node:
// the package's halt script runs on that node through its configuration
// daemon (a remote exec, with the package's environment file written to
// the package's nodes first), then, when the script succeeded, each of
// the package's generic resources that no other package detached on the
// same node uses is swept from the generic-resource daemon's detach file
// by "$HMSBIN/hxgresd_sweep <resource>" run there the same way. The
// package halt (cf_halt_pkg.h) calls these while it holds the
// configuration lock for the script, then clears the detached state
// through the coordinator.
//
// Remote executions go through the node operations of the master control
// script (cf_pkgconf.h), a test's when set. Messages go through cl_clog
// with the caller's handle, module CNF.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

struct yo;

// Seconds waited for a halt script of NO_TIMEOUT, and for the sweep.
#define CF_DETACHED_HALT_NO_TIMEOUT_S 1200
#define CF_DETACHED_SWEEP_TIMEOUT_S 10

// Runs "/bin/sh <halt script> stop <environment file>" on the node of p
// (n for a multi-node package; the owner for a failover package, called
// without a node) with the environment HM_COMMAND=hxpkgstop,
// HM_PACKAGE=<p>, HM_PACKAGE_DETACHED=yes, HM_HALT_REASON=user_halt, and
// waits for it at most the halt script's time-out. The script's exit
// status (the last non-zero one; 0 success), or -1 when it was not run
// (no environment file, no target node, the remote execution failed).
// The environment file is removed from the nodes afterwards.
int run_mscript_by_confd(cl *c, pkg *p, cf_node *n, cl_clogh *log);

// Sweeps each generic resource of p's attribute list
// "generic_resource_name" from the detach file on p's node (n or the
// owner, as above), unless another package detached on the same owner
// lists it too. Failures are logged; a resource or list that is missing,
// or a node not in the record, skips that step.
void remove_genres_by_confd(cl *c, pkg *p, cf_node *n, cl_clogh *log);

// The context of one removal: the record, the package halted, its node,
// the log, and whether another detached package of the same owner lists
// the resource.
struct cf_genres_halt_ctx {
    cl *c;
    pkg *p;
    cf_node *node;
    cl_clogh *log;
    int found;
};
// One element of p's "generic_resource_name" list: swept unless another
// package shares it (below).
void run_hxgresd_remove_detached_genres(yo *element, cf_genres_halt_ctx *ctx);
// One element of a resource's "pkgs" list: sets found when it names
// another package detached on the same owner.
void is_genres_pkg_detached(yo *element, cf_genres_halt_ctx *ctx);
