// Validation of the package and node names of a package request against
// the caller's cluster record, before anything is sent: every bad node
// name is reported before packages are looked at, and every bad package
// before the function returns. Messages are External error, level 0,
// module CNF.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

// 0 when the request may go on; -1 when a name or state makes it invalid;
// -2 when the only objections are packages in transition. errno: ENXIO
// (unknown or unusable name, node down), EINVAL (names that do not fit
// the package's type, maintenance conflicts), EAGAIN (a detached package
// on an unreachable node for a halt), EBUSY (a package in transition). op
// is a CF_OP_* code; any_node lets the placement choose the node of a
// failover start.
int cf_verify_package_and_node_names(cl *c, const char *const *pkgs, int npkgs,
                                     const char *const *nodes, int nnodes, int op, cl_clogh *log,
                                     int any_node);

// -1 (errno EBUSY, reported) when some entry of p is in a transitional
// state (the first such entry is named), else 0.
int verify_package_state_for_multinode(cl *c, pkg *p, int op, cl_clogh *log);

// 1 when the package script path (or none) fits 1023 characters (the
// record's field) and the audit text (or none) 255, else 0 after printing
// the limit on standard error.
int cf_validate_package_details(const char *script, const char *audit, cl_clogh *log);
