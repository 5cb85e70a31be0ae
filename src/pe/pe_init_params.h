// Resetting a set-up handle's per-evaluation fields from its input fields.
//
// Called at the start of every evaluation and before the dependency status
// is recomputed, so that both start from the packages' current states.
#pragma once

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// For every package in predecessor order: the next global state takes the
// global state, the placement status is cleared; for every package node,
// eligibility takes availability, next_state takes state, halt data is
// cleared, and a detached record is run-locked together with the records
// of its same-node required predecessors on that node (recursively).
void pe_init_pe_params_all_pkgs(pe_handle *handle, cl_clogh *log);

#ifdef __cplusplus
}
#endif
