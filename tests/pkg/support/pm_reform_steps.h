// What drives a reformation of the package manager in a test: changes of
// this node's cluster status entry, the step barrier's answers and the
// membership snapshot the next coordinator reads.
#pragma once

#include <stdint.h>

#include <map>

#include "sync/cl_sync.h"

struct cl_event;

namespace hmtest {

// A change of the cluster status entry: incarnation, cluster id 42 and
// coordinator in the global part.
cl_event *pm_cluster_status_change(uint32_t incarnation, uint32_t coordinator);
// The barrier's answer for activity 2 (cluster 42).
cl_event *pm_barrier_answer(uint32_t incarnation, int32_t step, int32_t result = CL_OK);
// This node's "CM_STATUS_NAME" entry: one item per node with its
// membership state (CL_RUNNING, CL_FAILED, ...); created when missing.
void pm_set_cm_states(const std::map<uint32_t, uint32_t> &states);

} // namespace hmtest
