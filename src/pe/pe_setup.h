// Completing a filled handle so that it can be evaluated, and the two
// package orders every evaluation rests on.
//
// pe_setup_handle indexes the nodes and capacities, gives packages the
// cluster's default weights, creates each package's evaluation data, links
// every dependency in both directions, and computes the predecessor order
// (each package after the packages it requires), the time slots and the
// priority order (the order in which packages compete for nodes).
// Callers: the package manager's placement driver and the configuration
// adapter, once per handle, after everything has been added.
#pragma once

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// Completes the handle once. A handle without packages, or one already set
// up, is left unchanged (0). Returns 0, or -1 with the handle unchanged
// and errno:
//   E2BIG  more than PE_MAX_NUM_CAPACITIES distinct capacity names;
//   EINVAL a package weight (own or default) without a capacity of its
//          name on any node, or a dependency the evaluation does not
//          support: a condition or location out of range, an exclusion
//          other than on the same node or all nodes, a required
//          dependency on all nodes, a different-node, any-node or
//          exclusion dependency on a package that is not a failover
//          package, or a non-failover package requiring a failover one;
//   ENOENT a dependency naming a package that is not in the handle;
//   ELOOP  a cycle of required dependencies.
// Each error is also logged. Such input comes from configurations, which
// the verifier refuses; a command preview may still build one.
int pe_setup_handle(pe_handle *handle, cl_clogh *log);

// 1 when pkg1 has the stronger priority, -1 when pkg2 has, 0 when neither
// has one. A lower number is stronger; any priority beats none. Two equal
// non-zero priorities are an assertion failure.
int pe_compare_pkg_priorities(const pe_pkg *pkg1, const pe_pkg *pkg2,
                              cl_clogh *log);

// 1 when no package has a different-node or any-node successor (or a
// successor of such a successor) with a stronger priority than its own,
// else 0; with abort_on_error 1 an invalid result is a fatal stop. The
// handle must be set up.
int pe_validate_succ_priority(const pe_handle *handle, int abort_on_error,
                              cl_clogh *log);

#ifdef __cplusplus
}
#endif
