// Per-package, per-node placement decisions that an evaluation strings
// together: whether a package and the packages it requires on the same
// node fit on a node (eligibility, weights against capacities), locking a
// placement and what it does to other packages, the state of a package
// whose node became ineligible, the best node of a failover package, the
// failback rule and whether a placed package may start now.
//
// Everything works on one set-up handle during an evaluation (the caller
// is the evaluation of pe_eval.h and the summary of pe_ha.h). Refusals are
// answers (0, 1 or NULL) with a log line; input no configuration can hold
// (a dependency location that does not fit its condition) stops the
// process. A successor ranked above a dependee it needs on another node
// (a stored record the priority check never saw) is refused with a line.
#pragma once

#include <stdint.h>

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 when pkg (with its same-node predecessors) is now locked on pnode's
// node; 1 when the node was refused (pnode is then ineligible).
int assign_node_to_pkg(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *pnode,
                       cl_clogh *log);

// 1 when pkg and its required predecessors can run on node_id (trial
// capacities are consumed and the records pending-locked), else 0.
int is_node_eligible_with_predecessors(pe_handle *handle, pe_pkg *pkg,
                                       int32_t node_id, cl_clogh *log);
// 1 when the package's weights fit the node's trial capacities.
int is_pkg_weight_eligible(pe_handle *handle, pe_pkg *pkg,
                           const pe_pkg_node *pnode, cl_clogh *log);

void lock_pkg_on_node_with_predecessors(pe_handle *handle, pe_pkg *pkg,
                                        int32_t node_id, cl_clogh *log);
// For a record that is ineligible: start_wait becomes down, running
// becomes failwait (with a halt reason), its successors follow.
void align_pkg_state_with_ineligible_node(pe_handle *handle, pe_pkg *pkg,
                                          pe_pkg_node *pnode, cl_clogh *log);
// Commits the node's trial capacities and makes ineligible there every
// unlocked package whose weight no longer fits.
void align_caps_and_eligibility(pe_handle *handle, pe_pkg *pkg,
                                int32_t node_id, cl_clogh *log);
// The records of each node in predecessor order with the largest weight
// each could place there, for the walk above: an initialisation outside a
// what-if series (whose records do not change) has them built again at
// their first use; freed with the handle.
void pe_index_node_records(pe_handle *handle);
void pe_free_node_records(pe_handle *handle);

// The node a failover package should be on now, or NULL.
pe_pkg_node *find_best_node(pe_handle *handle, pe_pkg *pkg, cl_list *node_list,
                            cl_clogh *log);
pe_pkg_node *pe_find_best_node_for_minpkg(pe_handle *handle, pe_pkg *pkg,
                                          cl_list *node_list, cl_clogh *log);
pe_pkg_node *find_node_with_max_cap_rem(pe_handle *handle, pe_pkg *pkg,
                                        cl_list *node_list, cl_clogh *log);
pe_pkg_node *find_node_with_least_used_cap(pe_handle *handle, pe_pkg *pkg,
                                           cl_list *node_list, cl_clogh *log);
// Remaining / used capacity of a node, and how many package instances are
// up on it. compute_rem_capacity answers -1 for a node that does not carry
// exactly one capacity (load balancing needs one per node).
float compute_rem_capacity(pe_handle *handle, int32_t node_id, cl_clogh *log);
float compute_used_capacity(pe_handle *handle, int32_t node_id, cl_clogh *log);
int compute_num_pkgs_node_owns(pe_handle *handle, int32_t node_id,
                               cl_clogh *log);

int is_failback_allowed(const pe_pkg *pkg, cl_clogh *log);
int is_dependees_failover(const pe_pkg *pkg);
int are_MNPs_dependees_satisfied(const pe_pkg *pkg, int32_t node_id,
                                 cl_clogh *log);
int are_dependees_satisfied(const pe_pkg *pkg, int32_t node_id, cl_clogh *log);
int are_dependents_satisfied(const pe_pkg *pkg, int32_t node_id, cl_clogh *log);
int is_pkg_unowned(const pe_pkg *pkg, int32_t node_id, cl_clogh *log);

// Next-state classes of an evaluation.
int pe_state_is_down_like(int state);
int pe_state_is_up_like(int state);

#ifdef __cplusplus
}
#endif
