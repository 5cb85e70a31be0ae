// The package record and state model: texts of package, coordinator and
// configuration states, of request and notification ops and of
// configuration object types, and the owner's idle test.
#include <stddef.h>
#include <stdint.h>

#include "pkg/pm_private.h"

namespace {

const char *const unknown = "<unknown>";

struct state_texts {
    const char *name;  // pkg_p_state_string
    const char *lower; // pm_state_string
    const char *owner; // pm_owner_state_string
};

const state_texts p_states[] = {
    {"NO_STATUS", "no status", "no status"},
    {"NOT_OWNED", "not owned", "not owned"},
    {"STARTING", "starting", "starting"},
    {"RUNNING", "running", "running"},
    {"HALTING", "halting", "halting"},
    {"RELOCATE_WAIT", "relocate_wait", unknown},
    {"HALT_WAIT", "halt_wait", unknown},
    {"START_WAIT", "start_wait", unknown},
    {"FAIL_WAIT", "fail_wait", unknown},
    {"FAILING", "failing", unknown},
    {"RECONFIGURE_WAIT", "reconfigure_wait", "reconfigure_wait"},
    {"RECONFIGURING", "reconfiguring", "reconfiguring"},
    {"DETACHED", unknown, unknown},
    {"ABORT", "halt_aborted", "halt_aborted"},
};

const char *const coord_states[] = {
    "P_COORD_NONE",
    "P_COORD_INQUIRING",
    "P_COORD_STARTING",
    "P_COORD_RECONFIGURING",
    "P_COORD_HALTING",
    "P_COORD_UPDATING",
    "P_COORD_ENABLING",
    "P_COORD_NODE_ENABLING",
    "P_COORD_FAILING",
    "P_COORD_FAIL_WAITING",
    "P_COORD_HALT_WAITING",
    "P_COORD_NODE_FLAG_SETTING",
    "P_COORD_RUNTIME_FLAG_SETTING",
    "P_COORD_MAINTENANCING_ON",
    "P_COORD_MAINTENANCING_OFF",
    "P_COORD_CURRENT_SITE_ID_SETTING",
};

struct op_text {
    uint32_t op;
    const char *text;
};

const op_text requests[] = {
    {INQUIRY_REQ, "INQUIRY_REQ"},
    {UPDATE_REQ, "UPDATE_REQ"},
    {START_REQ, "START_REQ"},
    {HALT_REQ, "HALT_REQ"},
    {SWITCH_ENABLED_REQ, "SWITCH_ENABLED_REQ"},
    {NODE_ENABLED_REQ, "NODE_ENABLED_REQ"},
    {RESET_RC_REQ, "RESET_RC_REQ"},
    {START_RES_REQ, "START_RES_REQ"},
    {STOP_RES_REQ, "STOP_RES_REQ"},
    {UPDATE_SDB_REQ, "UPDATE_SDB_REQ"},
    {HALT_WAIT_REQ, "HALT_WAIT_REQ"},
    {FAIL_WAIT_REQ, "FAIL_WAIT_REQ"},
    {FAIL_REQ, "FAIL_REQ"},
    {SET_STATE_REQ, "SET_STATE_REQ"},
    {NODE_FLAG_REQ, "NODE_FLAG_REQ"},
    {INTERCONNECT_FAILED_REQ, "INTERCONNECT_FAILED_REQ"},
    {RUNTIME_FLAG_REQ, "RUNTIME_FLAG_REQ"},
    {MAINTENANCE_REQ, "MAINTENANCE_REQ"},
    {RECONFIGURE_REQ, "RECONFIGURE_REQ"},
    {CURRENT_SITE_ID_REQ, "CURRENT_SITE_ID_REQ"},
    {ABORT_REQ, "ABORT_REQ"},
    {RECONFIG_FAILED_CLEAR_REQ, "RECONFIG_FAILED_CLEAR_REQ"},
};

const op_text notifications[] = {
    {P_NOTIFY_NOT_OWNER, "P_NOTIFY_NOT_OWNER"},
    {P_NOTIFY_HALT, "P_NOTIFY_HALT"},
    {P_NOTIFY_SW_DISABLE, "P_NOTIFY_SW_DISABLE"},
    {P_NOTIFY_NODE_DISABLE, "P_NOTIFY_NODE_DISABLE"},
    {P_NOTIFY_NODE_DISABLE_HALT, "P_NOTIFY_NODE_DISABLE_HALT"},
    {P_NOTIFY_RUNNING, "P_NOTIFY_RUNNING"},
    {P_NOTIFY_OWNERSHIP, "P_NOTIFY_OWNERSHIP"},
    {P_NOTIFY_NOT_ELIGIBLE, "P_NOTIFY_NOT_ELIGIBLE"},
    {P_NOTIFY_FAIL_WAIT, "P_NOTIFY_FAIL_WAIT"},
    {P_NOTIFY_SUCC_TIMER_EXP, "P_NOTIFY_SUCC_TIMER_EXP"},
    {P_NOTIFY_NODE_DISABLE_FAIL_WAIT, "P_NOTIFY_NODE_DISABLE_FAIL_WAIT"},
    {P_NOTIFY_INTERCONNECT_FAILED, "P_NOTIFY_INTERCONNECT_FAILED"},
    {P_NOTIFY_RECONFIGURE_WAIT, "P_NOTIFY_RECONFIGURE_WAIT"},
    {P_NOTIFY_SW_DISABLE_FAIL_WAIT, "P_NOTIFY_SW_DISABLE_FAIL_WAIT"},
    {P_NOTIFY_DETACHED, "P_NOTIFY_DETACHED"},
    {P_NOTIFY_ABORT, "P_NOTIFY_ABORT"},
    {P_NOTIFY_RECONFIG_FAILED_CLEAR, "P_NOTIFY_RECONFIG_FAILED_CLEAR"},
};

template <size_t N>
const char *text_of(const op_text (&table)[N], uint32_t op)
{
    for (const op_text &t : table)
        if (t.op == op)
            return t.text;
    return unknown;
}

// Indexed by type; empty entries have no text.
const char *const obj_types[] = {
    nullptr,           "unknown",       "abstract",        "package",       "script log file",
    "script environment", "package attributes", "package prefixes", "nodes",        nullptr,
    nullptr,           "subnet",        "IPv6 subnet",     "services",      "resources",
    "resource up values", "storage groups", "dependencies",   "dependency conditions", "package weights",
    "access control parameters",
};

} // namespace

const char *pkg_p_state_string(uint32_t p_state)
{
    return p_state <= P_STATE_MAX ? p_states[p_state].name : unknown;
}

const char *pkg_coord_state_string(uint32_t state)
{
    return state >= P_COORD_NONE && state <= P_COORD_CURRENT_SITE_ID_SETTING ? coord_states[state - 1] : unknown;
}

const char *pkg_config_state_string(uint32_t state)
{
    return state == P_CONFIG_NONE ? "P_CONFIG_NONE" : state == P_CONFIG_BUSY ? "P_CONFIG_BUSY" : unknown;
}

const char *pkg_p_request_type_string(uint32_t op) { return text_of(requests, op); }

const char *pkg_notify_string(uint32_t op) { return text_of(notifications, op); }

const char *pm_obj_type_string(uint32_t type)
{
    if (type >= sizeof obj_types / sizeof obj_types[0] || obj_types[type] == nullptr)
        return unknown;
    return obj_types[type];
}

const char *pm_state_string(const pm_package *pkg)
{
    if (pkg->p_coord_state != P_COORD_NONE)
        return "changing";
    uint32_t s = pm_w(pkg->p_coord_info[PC_STATE]);
    return s <= P_STATE_MAX ? p_states[s].lower : unknown;
}

const char *pm_owner_state_string(const pm_package *pkg)
{
    uint32_t s = pm_w(pkg->p_owner_info[PO_STATE]);
    return s <= P_STATE_MAX ? p_states[s].owner : unknown;
}

int pkg_owner_is_idle(const pm_package *pkg)
{
    uint32_t s = pm_w(pkg->p_owner_info[PO_STATE]);
    return s == P_NOT_OWNED || s == P_RUNNING ? 1 : 0;
}
