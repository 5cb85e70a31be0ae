// Shared rules about generic resources, for the package configuration
// validator, the package run and the online configuration change: the
// "up_criteria" of an extended resource (an operator and a whole number),
// the resource type stored in a resource's yo map, and the check whether
// every generic resource of a package is available on a node. Beside them,
// the fixed answers about a lock manager that configuration code asks for.
//
// Resource yo maps as read here: "genres_name", "genres_type" ("simple",
// anything else extended), "pkgs" (list of {"pkg_name", "eval_type",
// "up_criteria"}) and "per_node_status" (list of {"node_name",
// "status_value"}). No state, no locking.
#pragma once

#include <stdarg.h>

#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

#define GENRES_OP_NONE 0
#define GENRES_OP_EQ 1
#define GENRES_OP_NE 2
#define GENRES_OP_LT 3
#define GENRES_OP_GT 4
#define GENRES_OP_LE 5
#define GENRES_OP_GE 6

#define GENRES_TYPE_SIMPLE 1
#define GENRES_TYPE_EXTENDED 2

#define GENRES_STATUS_UNKNOWN 0
#define GENRES_STATUS_DOWN 1
#define GENRES_STATUS_UP 2

// Operations of the availability check.
#define GENRES_CHECK_ONLINE_CHANGE 1
#define GENRES_CHECK_PKG_RUN 2

#define GENRES_EVAL_DURING "during_package_start"
#define GENRES_EVAL_BEFORE "before_package_start"

// The operator at the start of text (two-character ones first), or 0.
int genres_get_operator_from_up_criteria(const char *text);
// "==", "!=", "<", ">", "<=", ">=", or "unknown".
const char *genres_convert_operator_to_string(int op);
// The whole number after the operator: text split at the operator's
// characters, the first piece read in decimal (0 when there is none or it
// is not a number; values beyond long are clamped).
long genres_extract_value_from_up_criteria(int op, const char *text);
// 0 when value is 0; else 2 (up) when "value <op> number" holds, 1 (down)
// otherwise. A text without a known operator is logged and gives 0.
int genres_evaluate_genres_criteria(long value, const char *up_criteria, cl_clogh *log);
// GENRES_TYPE_SIMPLE when "genres_type" is "simple", else extended.
int genres_get_genres_type_from_yo(yo *map);

// 0 when every resource of resources (a yo list of resource maps, or NULL)
// that names the package is available on the node, -1 otherwise; with
// only_before_start, resources evaluated during the package start are not
// checked. Failures are written for the operation: an online change to
// log, a package run to syslog (information priority).
int genres_check_pkg_genres_availability_on_node(yo *resources, const char *pkg,
                                                 const char *node, int only_before_start,
                                                 int operation, cl_clogh *log);

// Where the package-run texts go; syslog unless a test replaces it.
typedef void (*genres_syslog_fn)(const char *format, va_list ap);
extern genres_syslog_fn genres_p_syslog_func;

// No lock manager on this platform: 0, and -1 for its information.
int hxdlm_check(void *any);
int hxdlm_info(void *any, void *other);
