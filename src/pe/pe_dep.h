// Dependency evaluation: whether one dependency is met on one node, the
// alignment of package-node states with unmet required dependencies, the
// last step of an evaluation that lets waiting halts proceed, and the
// per-node dependency status the package manager publishes.
//
// A dependency of package P (the successor) on package Q (the
// predecessor) is required (Q must be up) or an exclusion (Q must be
// down), on the same node, a different node, any node or all nodes.
// Supported: required with same, different or any node; exclusion with
// same node or all nodes. Every other combination, and a package-node
// state of none, unknown or above start_pending where states are aligned,
// cannot come out of our configuration layers: they are fatal stops.
// All functions work on a set-up handle and read and write next_state.
#pragma once

#include <stdint.h>

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the dependency is met on node_id, else 0. A required dependency
// of a package detached on that node is met at once (the package must
// have a record for the node). starting 1 also counts a predecessor that
// is coming up as up.
int pe_check_dependency(const pe_dependee *dep, int32_t node_id, int starting,
                        cl_clogh *log);

// The same without the detached shortcut.
int pe_check_dependency2(const pe_dependee *dep, int32_t node_id, int starting,
                         cl_clogh *log);

// 1 when the predecessor's record (may be NULL: not up) counts as up.
int is_pred_in_desired_state(const pe_pkg *pred, const pe_pkg_node *pnode,
                             int starting, cl_clogh *log);

// Aligns one package node with one required dependency / with all its
// required dependencies (stopping at the first that changes it).
void align_pkg_node_state_with_a_dep(pe_pkg *pkg, const pe_dependee *dep,
                                     pe_pkg_node *pnode, cl_clogh *log);
void align_pkg_node_state_with_deps(pe_pkg *pkg, pe_pkg_node *pnode,
                                    cl_clogh *log);

// Aligns every package node of every package, predecessors first. Returns
// the number of packages processed.
int align_pkg_states_with_dep(pe_handle *handle, cl_clogh *log);

// After pkg's instance on node_id was made to fail or halt: carries the
// consequence to its required successors, recursively.
void align_succ_state_with_failed_pkg(pe_pkg *pkg, int32_t node_id,
                                      cl_clogh *log);

// Turns failwait into failing and haltwait into halting for package nodes
// whose required successors are all down. Predecessors are walked first,
// so in one call only the last waiting package of a chain moves. Returns
// the number of packages processed.
int pe_check_failwait_vs_failing(pe_handle *handle, cl_clogh *log);

// Recomputes the published per-node status of every dependency from the
// packages' current states. Returns a new list of pe_pkg_list_entry, one
// per (package, dependency) whose status changed on some node (the new
// values are in the dependency's node_status records), or NULL when
// nothing changed. The caller frees it with pe_destroy_pkg_list_entry_list.
cl_list *pe_update_dependency_status(pe_handle *handle, cl_clogh *log);

// The per-package step of pe_update_dependency_status; appends to list.
void set_per_node_dependee_status(pe_pkg *pkg, cl_list *list, cl_clogh *log);

// 1 when a package the package depends on (either condition) is in
// maintenance, else 0.
int pe_is_dependee_in_maintenance(const pe_pkg *pkg, cl_clogh *log);

#ifdef __cplusplus
}
#endif
