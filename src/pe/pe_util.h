// Small engine utilities used by placement and by the package manager:
// capacity and weight look-ups, node-list ordering and setting a package's
// state on all its nodes.
#pragma once

#include <stdint.h>

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when node node_id of the handle has a capacity of that name whose
// value is exactly -1.0 (unlimited); 0 when the node, the capacity or the
// equality is missing. Reads the node slots filled at setup.
int pe_is_cap_infinite(const pe_handle *handle, int32_t node_id,
                       const char *cap_name, cl_clogh *log);

// The value of the package's weight named like the record, 0 when it has
// none. The record is any record whose first field is its name (a
// pe_capacity or a pe_weight).
float pe_get_pkg_weight(const pe_pkg *pkg, const void *named, cl_clogh *log);

// Sets `state` of every package node of the package.
void pe_set_state_all_nodes(pe_pkg *pkg, int state, cl_clogh *log);

// Sorts a node list by ascending order; equal orders keep their places.
void pe_reorder_pkg_nodes(cl_list *node_list, cl_clogh *log);

// Moves the nodes of other sites behind those of site_id, keeping the
// relative order within both groups.
void pe_reorder_pkg_nodes_by_site(pe_pkg *pkg, int32_t site_id);

#ifdef __cplusplus
}
#endif
