// Text forms of the placement engine's enumerations and flags.
//
// Used by the engine's own logs, by the package manager's logs and by the
// command previews. Every function returns a constant string. A value
// outside an enumeration's table is a fault of our own code: the function
// logs its own line and makes the fatal stop (it does not return).
#pragma once

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

const char *pe_pkg_state_to_str(int state, cl_clogh *log);
const char *pe_pkg_type_to_str(int type, cl_clogh *log);
const char *pe_failover_policy_to_str(int policy, cl_clogh *log);
const char *pe_failback_policy_to_str(int policy, cl_clogh *log);
const char *pe_dep_condition_to_str(int cond, cl_clogh *log);
const char *pe_dep_location_to_str(int location, cl_clogh *log);
const char *pe_pkg_halt_reason_to_str(int reason, cl_clogh *log);
const char *pe_placement_status_to_str(int status, cl_clogh *log);
const char *pe_summary_status_to_str(int status, cl_clogh *log);
const char *pe_return_status_to_str(int status, cl_clogh *log);

// Flag texts: the first text for 1, the second for anything else.
const char *pe_bool_to_str(int flag);               // "true"/"false"
const char *pe_node_eligible_to_str(int flag);      // "true"/"false"
const char *pe_node_eligible_lock_to_str(int flag); // "true"/"false"
const char *pe_pkg_switch_to_str(int flag);         // "yes"/"no"
const char *pe_pkg_maint_to_str(int flag);          // "on"/"off"
const char *pe_pkg_detached_to_str(int flag);       // "true"/"false"

#ifdef __cplusplus
}
#endif
