// Text forms of the engine's enumerations: one table per enumeration, one
// lookup that takes the fatal path for a value outside its table.
#include "pe/pe_text.h"

#include "pe/pe_internal.h"

namespace {

struct text_table {
    const char *const *texts; // texts[value - first]
    int first;
    int count;
    const char *bad_fmt;      // own log line, NULL for none
    const char *reason;       // reason of the fatal stop
};

const char *const state_texts[] = {
    "none", "down", "relocate_wait", "start_wait", "starting", "running",
    "haltwait", "halting", "failwait", "failing", "restart_needed",
    "unknown", "start_pending",
};
const char *const type_texts[] = {"failover", "system_multi_node",
                                  "multi_node"};
const char *const failover_texts[] = {"none", "configured_node",
                                      "minpkg_node"};
const char *const failback_texts[] = {"none", "manual", "automatic"};
const char *const cond_texts[] = {"req", "excl"};
const char *const location_texts[] = {"same_node", "different_node",
                                      "any_node", "all_nodes"};
// The spelling of value 2 is what readers of the logs search for.
const char *const halt_texts[] = {
    "UNINITIALIZED", "failback", "current_ower_not_eligible",
    "dependency_not_met", "dragged_down", "node_capacity_limit",
};
const char *const placement_texts[] = {"none", "ok", "failed"};
const char *const summary_texts[] = {"none", "ok", "critical", "degraded"};
const char *const return_texts[] = {"succeeded", "failed"};

#define TABLE(t, first) t, first, int(sizeof(t) / sizeof(t[0]))

const text_table state_table = {
    TABLE(state_texts, 0), "pe_pkg_state_to_str:Invalid package state %d\n",
    "pe_pkg_state_to_str:Invalid package state"};
const text_table type_table = {
    TABLE(type_texts, 1), "pe_pkg_type_to_str: Invalid package type %d\n",
    "pe_pkg_type_to_str:Invalid package type"};
const text_table failover_table = {
    TABLE(failover_texts, 0),
    "pe_failover_policy_to_str: Invalid failover policy%d\n",
    "pe_failover_policy_to_str: Invalid failover policy"};
const text_table failback_table = {
    TABLE(failback_texts, 0),
    "pe_failback_policy_to_str: Invalid failback policy %d\n",
    "pe_failback_policy_to_str: Invalid failback policy"};
const text_table cond_table = {
    TABLE(cond_texts, 1),
    "pe_dep_condition_to_str: Invalid dependency condition %d\n",
    "pe_dep_condition_to_str: Invalid dependency condition"};
const text_table location_table = {
    TABLE(location_texts, 1),
    "pe_dep_location_to_str: Invalid dependency location %d\n",
    "pe_dep_location_to_str: Invalid dependency location"};
const text_table halt_table = {
    TABLE(halt_texts, 0), "pe_pkg_halt_reason_to_str: Invalid halt reason %d\n",
    "pe_pkg_halt_reason_to_str:Invalid halt reason"};
const text_table placement_table = {
    TABLE(placement_texts, 0), nullptr,
    "pe_placement_status_to_str:Invalid placement status"};
const text_table summary_table = {
    TABLE(summary_texts, 0),
    "pe_summary_status_to_str: Invalid summary status %d\n",
    "pe_summary_status_to_str: Invalid summary status"};
const text_table return_table = {
    TABLE(return_texts, 0), "pe_retun_status_to_str:Invalid return value %d\n",
    "pe_retun_status_to_str:Invalid return value"};

#undef TABLE

const char *lookup(const text_table &t, int value, cl_clogh *log)
{
    if (value >= t.first && value - t.first < t.count)
        return t.texts[value - t.first];
    if (t.bad_fmt)
        PLOG(log, 0, t.bad_fmt, value);
    PE_FATAL(t.reason);
}

const char *flag_text(int flag, const char *set, const char *unset)
{
    return flag == 1 ? set : unset;
}

} // namespace

extern "C" {

const char *pe_pkg_state_to_str(int state, cl_clogh *log)
{
    return lookup(state_table, state, log);
}

const char *pe_pkg_type_to_str(int type, cl_clogh *log)
{
    return lookup(type_table, type, log);
}

const char *pe_failover_policy_to_str(int policy, cl_clogh *log)
{
    return lookup(failover_table, policy, log);
}

const char *pe_failback_policy_to_str(int policy, cl_clogh *log)
{
    return lookup(failback_table, policy, log);
}

const char *pe_dep_condition_to_str(int cond, cl_clogh *log)
{
    return lookup(cond_table, cond, log);
}

const char *pe_dep_location_to_str(int location, cl_clogh *log)
{
    return lookup(location_table, location, log);
}

const char *pe_pkg_halt_reason_to_str(int reason, cl_clogh *log)
{
    return lookup(halt_table, reason, log);
}

const char *pe_placement_status_to_str(int status, cl_clogh *log)
{
    return lookup(placement_table, status, log);
}

const char *pe_summary_status_to_str(int status, cl_clogh *log)
{
    return lookup(summary_table, status, log);
}

const char *pe_return_status_to_str(int status, cl_clogh *log)
{
    return lookup(return_table, status, log);
}

const char *pe_bool_to_str(int flag) { return flag_text(flag, "true", "false"); }
const char *pe_node_eligible_to_str(int flag) { return flag_text(flag, "true", "false"); }
const char *pe_node_eligible_lock_to_str(int flag) { return flag_text(flag, "true", "false"); }
const char *pe_pkg_switch_to_str(int flag) { return flag_text(flag, "yes", "no"); }
const char *pe_pkg_maint_to_str(int flag) { return flag_text(flag, "on", "off"); }
const char *pe_pkg_detached_to_str(int flag) { return flag_text(flag, "true", "false"); }

} // extern "C"
