// OSTREL resource value tests: compares the current value of an
// event-monitoring (OSTREL) resource with the one or two conditions a
// package configures for it, logs a value, and translates operators.
//
// Current-value record (as the service delivers it, big-endian): offset 20
// u32 offset of the value text from the record start (types 3009, 3014,
// 3015), 24 s32 value (3010), 28 u32 value (3011). The host-order form used
// for logging has the same offsets and the value type as u16 at 16.
//
// Configured resource: its first word is the value type (u32 big-endian).
// Condition record: bconfig_res_crit (config/model/bconfig_pkg.h): the reference
// of the first condition at 8 (136 bytes), its operator at 144, the second
// reference at 148 (140 bytes), its operator at 288 (0: none). A reference
// is text for types 3009/3015, a u32 big-endian number for 3010/3011 and an
// 8-byte big-endian IEEE double for 3014. No state, no locking.
#pragma once

#include <stdint.h>

#include "utils/core/cl_log.h"

#define OSTREL_TYPE_STRING 3009
#define OSTREL_TYPE_INT32 3010
#define OSTREL_TYPE_UINT32 3011
#define OSTREL_TYPE_FLOAT 3014
#define OSTREL_TYPE_STRING2 3015

#define OSTREL_OP_GT 3002
#define OSTREL_OP_GE 3003
#define OSTREL_OP_LT 3004
#define OSTREL_OP_LE 3005
#define OSTREL_OP_EQ 3006
#define OSTREL_OP_NE 3007

#define OSTREL_STATUS_UP 1
#define OSTREL_STATUS_DOWN 2

// Offsets of the current-value record.
#define OSTREL_VAL_TYPE_OFF 16 // host-order form only (u16)
#define OSTREL_VAL_TEXT_OFF 20
#define OSTREL_VAL_INT_OFF 24
#define OSTREL_VAL_UINT_OFF 28
#define OSTREL_VAL_FIXED 32

// Offsets of the condition record (bconfig_res_crit).
#define OSTREL_CRIT_VALUE1 8
#define OSTREL_CRIT_OP1 144
#define OSTREL_CRIT_VALUE2 148
#define OSTREL_CRIT_OP2 288
#define OSTREL_CRIT_SIZE 296

// Compares current (big-endian record) with ref by op: *status 1 when it
// holds, else 2. 0, or EINVAL for an unknown type or operator (logged,
// External error, level 0). name and ref_len are not read.
int cl_ostrel_get_status_state(const void *current, const char *name, uint32_t type, uint32_t op,
                               const void *ref, uint32_t ref_len, int *status);
// current may be null (status 2). res: the configured resource; crit the
// condition record. The first condition, then the second when it holds
// and a second operator is configured.
int cl_ostrel_get_bconfig_status_state(const void *current, const void *res, const void *crit,
                                       int *status);
// The reference of condition which (0 first, 1 second) and its length
// (text length + 1 for text types, 4 for 3010/3011, 8 for 3014). Another
// type is an internal error ("Unknown resource type\n"): null, 0.
const void *cl_ostrel_get_bconfig_value(const void *res, const void *crit, int which);
uint32_t cl_ostrel_get_bconfig_value_length(const void *res, const void *crit, int which);
// Logs the value of a host-order current-value record (Action, level 0).
void cl_ostrel_log_res_value(const char *name, const void *current_host, cl_clogh *log);
const char *cl_ostrel_operator_to_string(uint32_t op);
uint32_t cl_ostrel_operator_from_string(const char *text);
