// Operations on the placement engine's model: creating, adding, copying,
// looking up and freeing handles and their records.
//
// Callers: the package manager's placement driver and the configuration
// adapter build handles with these; the engine's evaluation reads them.
// Records come from hm_alloc (which aborts when memory runs out), so no
// create operation returns NULL. Names are owned copies. Misuse (adding to
// a handle that is set up, node id 0 in a lookup, ...) is an assertion
// failure that stops the process. Every function taking a log handle logs
// in module 33 ("PLE"); the handle may be NULL.
#pragma once

#include <stdint.h>

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Handle -------------------------------------------------------------

// A new empty handle: no nodes, default weights or packages, not set up,
// load balancing off. Freed with pe_destroy_handle.
pe_handle *pe_create_handle(cl_clogh *log);

// Frees the handle and everything added to it. NULL does nothing.
void pe_destroy_handle(pe_handle *handle, cl_clogh *log);

// Stores the load-balancing flag; read at setup and at evaluation.
void pe_set_load_balancing(pe_handle *handle, int flag);

// Appends a package (the handle owns it) / unlinks it without freeing.
// Both require a handle that is not set up.
void pe_add_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log);
void pe_remove_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log);

// Appends a cluster node (owned) / unlinks it without freeing; the node
// must be in the handle. pe_add_cl_node_list adopts a whole list of nodes
// in place of the handle's list, which must be empty; the handle then owns
// the list and its nodes.
void pe_add_cl_node(pe_handle *handle, pe_cl_node *cl_node, cl_clogh *log);
void pe_remove_cl_node(pe_handle *handle, pe_cl_node *cl_node);
void pe_add_cl_node_list(pe_handle *handle, struct cl_list2 *list,
                         cl_clogh *log);

// Adds one cluster default weight / adopts a whole list of pe_weight in
// place of the handle's empty one.
void pe_add_weight_default(pe_handle *handle, const char *name, float value,
                           cl_clogh *log);
void pe_add_weight_default_list(pe_handle *handle, struct cl_list2 *list,
                                cl_clogh *log);

// A new handle, not set up, holding copies of the packages only (no
// nodes, no default weights, load balancing off; package copies without
// weights, detached flag or evaluation data).
pe_handle *pe_clone_handle(const pe_handle *handle, cl_clogh *log);

// The handle's package list head (borrowed).
cl_list *pe_get_pkg_list(pe_handle *handle);

// ---- Packages -----------------------------------------------------------

// A failover package with switching on, no priority, policies 0, global
// state none and empty lists.
pe_pkg *pe_create_pkg(int32_t id, const char *name, cl_clogh *log);

// Frees a package with its dependees, nodes, evaluation data and weights
// (not the successor packages). NULL does nothing.
void pe_destroy_pkg(pe_pkg *pkg, cl_clogh *log);

// Destroys every package of a list; the head stays (empty).
void pe_destroy_pkg_list(cl_list *pkgs, cl_clogh *log);

// The package with that id / name, or NULL (borrowed).
pe_pkg *pe_lookup_pkg(const pe_handle *handle, int32_t id, cl_clogh *log);
pe_pkg *pe_lookup_pkg_private(const cl_list *pkgs, int32_t id, cl_clogh *log);
pe_pkg *pe_lookup_pkg_by_name(const cl_list *pkgs, const char *name);

// The package's name, or "NONE" for an unknown id.
const char *pe_pkg_id_to_name(const pe_handle *handle, int32_t id,
                              cl_clogh *log);

// ---- Dependencies -------------------------------------------------------

// A dependency record; the caller sets location, dependee id and condition
// and appends it to the package's dependees.
pe_dependee *pe_create_dependee(int32_t dependency_id,
                                const char *dependency_name, cl_clogh *log);
void pe_destroy_dependee(pe_dependee *dep, cl_clogh *log);

// The dependency of package pkg_id with that id, or NULL; its name, or
// NULL. The package must exist (assertion).
pe_dependee *pe_lookup_dependee(const pe_handle *handle, int32_t pkg_id,
                                int32_t dependency_id, cl_clogh *log);
const char *pe_dependency_id_to_name(const pe_handle *handle, int32_t pkg_id,
                                     int32_t dependency_id, cl_clogh *log);

pe_dependent *pe_create_dependent(pe_pkg *succ_pkg, pe_dependee *dep,
                                  cl_clogh *log);
void pe_destroy_dependent(pe_dependent *dependent, cl_clogh *log);

pe_dep_node_status *pe_create_dep_node_status(cl_clogh *log);
void pe_destroy_dep_node_status(pe_dep_node_status *status, cl_clogh *log);

pe_private *pe_create_pe_private(cl_clogh *log);
void pe_destroy_pe_private(pe_private *priv, cl_clogh *log);

// ---- Package nodes ------------------------------------------------------

pe_pkg_node *pe_create_pkg_node(cl_clogh *log);
void pe_destroy_pkg_node(pe_pkg_node *pnode, cl_clogh *log);

// A copy of the node id, order, availability, states, halt data (own copy
// of the halter name), eligibility and run locks; maintenance, detached
// and site stay 0. pe_copy_pkg_node copies the same fields into dst.
pe_pkg_node *pe_clone_pkg_node(const pe_pkg_node *pnode, cl_clogh *log);
void pe_copy_pkg_node(const pe_pkg_node *src, pe_pkg_node *dst);

// The record of node_id (> 0, assertion), or NULL.
pe_pkg_node *pe_lookup_pkg_node2(const cl_list *node_list, int32_t node_id,
                                 cl_clogh *log);
pe_pkg_node *pe_lookup_pkg_node(const pe_pkg *pkg, int32_t node_id,
                                cl_clogh *log);
// Indexes the package's records by node id for pe_lookup_pkg_node (the
// evaluation does this at its start; needs the evaluation data).
void pe_index_pkg_nodes(pe_pkg *pkg);

// The record's is_eligible, 0 when there is no record.
int pe_is_node_eligible(const cl_list *node_list, int32_t node_id,
                        cl_clogh *log);
pe_pkg_node *pe_find_first_eligible_node(const cl_list *node_list,
                                         cl_clogh *log);

// Clears is_eligible of that node's record and returns it (NULL, nothing
// logged, when the package has none).
pe_pkg_node *pe_make_node_ineligible(pe_pkg *pkg, int32_t node_id,
                                     cl_clogh *log);
void pe_make_all_nodes_ineligible(cl_list *node_list);
void pe_make_all_nodes_ineligible_except(cl_list *node_list, int32_t node_id);

int pe_get_num_eligible_nodes(const cl_list *node_list, cl_clogh *log);
int pe_get_num_pkg_eligible_nodes(const pe_pkg *pkg, cl_clogh *log);
int pe_get_num_available_nodes(const cl_list *node_list, cl_clogh *log);
int pe_get_num_pkg_available_nodes(const pe_pkg *pkg, cl_clogh *log);
int pe_get_num_pkg_available_not_detached_nodes(const pe_pkg *pkg,
                                                cl_clogh *log);
int pe_get_num_pkg_run_locked_nodes(const pe_pkg *pkg);

// Queries of next_state. pe_get_current_pkg_state requires a record for
// the node (assertion); the others return NULL when nothing matches.
int pe_get_current_pkg_state(const pe_pkg *pkg, int32_t node_id,
                             cl_clogh *log);
pe_pkg_node *pe_get_current_running_node(const pe_pkg *pkg);
pe_pkg_node *pe_get_current_non_down_node(const pe_pkg *pkg, cl_clogh *log);
pe_pkg_node *pe_get_current_node_in_state(const pe_pkg *pkg, int state);

// ---- Cluster nodes, capacities and weights ------------------------------

pe_cl_node *pe_create_cl_node(uint8_t id, const char *name, cl_clogh *log);
void pe_destroy_cl_node(pe_cl_node *cl_node);
pe_cl_node *pe_lookup_cl_node_by_id(struct cl_list2 *cl_nodes, uint8_t id);

// The name of node node_id in a set-up handle, or NULL;
// pe_lookup_node_name requires the node to exist (assertion).
const char *pe_lookup_node_name2(const pe_handle *handle, int32_t node_id,
                                 cl_clogh *log);
const char *pe_lookup_node_name(const pe_handle *handle, int32_t node_id,
                                cl_clogh *log);

pe_capacity *pe_create_capacity(const char *name, float value, cl_clogh *log);
void pe_destroy_capacity(pe_capacity *cap);
pe_capacity *pe_lookup_capacity_by_name(struct cl_list2 *capacities,
                                        const char *name);

pe_weight *pe_create_weight(const char *name, float value, cl_clogh *log);
void pe_destroy_weight(pe_weight *weight);
pe_weight *pe_lookup_weight_by_name(struct cl_list2 *weights,
                                    const char *name);

// TRUE when some weight of the package is above 0.
int pe_check_pkg_has_weight(const pe_pkg *pkg, cl_clogh *log);

// ---- Related packages ---------------------------------------------------

// A new list of pe_pkg_list_entry: each package named (by pkg_id) in
// pkg_list, followed depth-first by its predecessors (flag 0) or its
// successors (PE_GET_RELATED_FOR_HALT; needs a set-up handle); each
// package once. Freed with pe_destroy_pkg_list_entry_list.
cl_list *pe_get_related_pkgs(const pe_handle *handle, const cl_list *pkg_list,
                             int flag, cl_clogh *log);

// Appends pkg and, depth-first, its required predecessors to list, unless
// pkg is already in it.
void pe_get_predecessors_deep(pe_pkg *pkg, cl_list *list, cl_clogh *log);

pe_pkg_list_entry *pe_create_pkg_list_entry(cl_clogh *log);
void pe_destroy_pkg_list_entry(pe_pkg_list_entry *entry, cl_clogh *log);
// Frees every entry and the head (NULL does nothing).
void pe_destroy_pkg_list_entry_list(cl_list *list, cl_clogh *log);
// Frees every entry, and the head only when free_head is 1.
void pe_destroy_pkg_list_entry_list2(cl_list *list, int free_head,
                                     cl_clogh *log);

// ---- Actions ------------------------------------------------------------

pe_pkg_action *pe_create_pkg_action(cl_clogh *log);
// Appends a copy of pnode (non-NULL, assertion) to the action.
void pe_add_instance_action(pe_pkg_action *action, const pe_pkg_node *pnode,
                            cl_clogh *log);
void pe_destroy_pkg_action(pe_pkg_action *action, cl_clogh *log);
// Frees every action and the head: how callers free an evaluation result.
void pe_destroy_pkg_action_list(cl_list *list, cl_clogh *log);

#ifdef __cplusplus
}
#endif
