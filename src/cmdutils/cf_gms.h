// The group-membership service as the commands see it: its state on a node
// (from the status database) and the configured groups with their
// primaries (from the configuration database). The elements and their
// builders are the cluster record's (config/model/cf_gms_records.h), so
// both lists hold the same elements.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cdb/cdb_object.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_gms_records.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// Group-membership states; 5 is a state that could not be learned.
enum {
    CF_GMS_HALTED = 1,
    CF_GMS_CONNECTING = 2,
    CF_GMS_RUNNING = 3,
    CF_GMS_UNKNOWN = 5,
};

// Room convert_gms_state needs.
#define CF_GMS_STATE_TEXT_SIZE 16

// The service's state on node into *state (always set): 0, or 1 when the
// published value is of a newer layout (state 5) or the request failed
// otherwise (state 5, errno the result). An unreachable node's daemon
// gives state 5 and 0; a node whose daemon answers "not connected" reads
// halted.
int cf_get_gms_state(cl_com_handle *h, const char *node, int *state, cl_clogh *log);
// "halted", "connecting", "running" or "unknown" into out
// (CF_GMS_STATE_TEXT_SIZE bytes); returns out.
char *convert_gms_state(int state, char *out);
// The state held by a received status value of size bytes (the daemon's
// bytes, not trusted): 0 with *state its global part's fifth word; 1 with
// *state 5 when the value is not a whole container, is of a newer layout
// or its global part is too short for the word. *state is always set.
int cf_gms_state_of_value(void *value, size_t size, int *state);

// Appends one cf_gms_group per configured group, each with its primaries,
// read online through h (null: this node's database file): 0 (also when
// there are none) or -1. internal picks the category of a
// failed primary lookup (Internal error when set, else External error).
int cf_get_gms_groups(cl_com_handle *h, cl_list *groups, int internal, cl_clogh *log);

// The node ids of every configured primary, for the node halt: 0 with
// *count set (at most max stored), or -1.
int cf_gms_member_node_ids(cl_com_handle *h, uint32_t *ids, int max, int *count, cl_clogh *log);
