// Text forms of the engine's enumerations and flags, and the fatal path of
// a value outside a table.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "pe/pe_text.h"

namespace {

using text_fn = const char *(*)(int, cl_clogh *);

struct text_case {
    text_fn fn;
    int value;
    const char *text;
};

const text_case text_cases[] = {
    {pe_pkg_state_to_str, PE_NONE, "none"},
    {pe_pkg_state_to_str, PE_DOWN, "down"},
    {pe_pkg_state_to_str, PE_RELOCATE_WAIT, "relocate_wait"},
    {pe_pkg_state_to_str, PE_START_WAIT, "start_wait"},
    {pe_pkg_state_to_str, PE_STARTING, "starting"},
    {pe_pkg_state_to_str, PE_RUNNING, "running"},
    {pe_pkg_state_to_str, PE_HALT_WAIT, "haltwait"},
    {pe_pkg_state_to_str, PE_HALTING, "halting"},
    {pe_pkg_state_to_str, PE_FAIL_WAIT, "failwait"},
    {pe_pkg_state_to_str, PE_FAILING, "failing"},
    {pe_pkg_state_to_str, PE_RESTART_NEEDED, "restart_needed"},
    {pe_pkg_state_to_str, PE_UNKNOWN, "unknown"},
    {pe_pkg_state_to_str, PE_START_PENDING, "start_pending"},
    {pe_pkg_type_to_str, PE_FAILOVER_PKG, "failover"},
    {pe_pkg_type_to_str, PE_SYSTEM_MULTI_NODE_PKG, "system_multi_node"},
    {pe_pkg_type_to_str, PE_MULTI_NODE_PKG, "multi_node"},
    {pe_failover_policy_to_str, PE_FAILOVER_NONE, "none"},
    {pe_failover_policy_to_str, PE_CONFIGURED_NODE, "configured_node"},
    {pe_failover_policy_to_str, PE_MIN_PACKAGE_NODE, "minpkg_node"},
    {pe_failback_policy_to_str, PE_FAILBACK_NONE, "none"},
    {pe_failback_policy_to_str, PE_FAILBACK_MANUAL, "manual"},
    {pe_failback_policy_to_str, PE_FAILBACK_AUTOMATIC, "automatic"},
    {pe_dep_condition_to_str, PE_REQUIRED_DEPENDENCY, "req"},
    {pe_dep_condition_to_str, PE_EXCLUSION_DEPENDENCY, "excl"},
    {pe_dep_location_to_str, PE_DEP_LOC_SAME_NODE, "same_node"},
    {pe_dep_location_to_str, PE_DEP_LOC_DIFFERENT_NODE, "different_node"},
    {pe_dep_location_to_str, PE_DEP_LOC_ANY_NODE, "any_node"},
    {pe_dep_location_to_str, PE_DEP_LOC_ALL_NODES, "all_nodes"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_NONE, "UNINITIALIZED"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_FAILBACK, "failback"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_OWNER_NOT_ELIGIBLE,
     "current_ower_not_eligible"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_DEPENDENCY_NOT_MET,
     "dependency_not_met"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_DRAGGED_DOWN, "dragged_down"},
    {pe_pkg_halt_reason_to_str, PE_HALT_REASON_NODE_CAPACITY_LIMIT,
     "node_capacity_limit"},
    {pe_placement_status_to_str, PE_PLACEMENT_STATUS_NONE, "none"},
    {pe_placement_status_to_str, PE_PLACEMENT_STATUS_OK, "ok"},
    {pe_placement_status_to_str, PE_PLACEMENT_STATUS_FAILED, "failed"},
    {pe_summary_status_to_str, PE_SUMMARY_NONE, "none"},
    {pe_summary_status_to_str, PE_SUMMARY_OK, "ok"},
    {pe_summary_status_to_str, PE_SUMMARY_CRITICAL, "critical"},
    {pe_summary_status_to_str, PE_SUMMARY_DEGRADED, "degraded"},
    {pe_return_status_to_str, PE_RETURN_SUCCEEDED, "succeeded"},
    {pe_return_status_to_str, PE_RETURN_FAILED, "failed"},
};

TEST(PeText, EveryEnumerationValue)
{
    for (const auto &c : text_cases)
        EXPECT_STREQ(c.fn(c.value, nullptr), c.text) << "value " << c.value;
}

TEST(PeText, FlagsReadOneAsSetAndAnythingElseAsUnset)
{
    using flag_fn = const char *(*)(int);
    struct flag_case {
        flag_fn fn;
        const char *set;
        const char *unset;
    };
    const flag_case cases[] = {
        {pe_bool_to_str, "true", "false"},
        {pe_node_eligible_to_str, "true", "false"},
        {pe_node_eligible_lock_to_str, "true", "false"},
        {pe_pkg_switch_to_str, "yes", "no"},
        {pe_pkg_maint_to_str, "on", "off"},
        {pe_pkg_detached_to_str, "true", "false"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.fn(1), c.set);
        for (int v : {0, 2, -1})
            EXPECT_STREQ(c.fn(v), c.unset) << "value " << v;
    }
}

// In the child, the default log goes to stderr so the death test sees the
// function's own line and the stop's line.
void to_stderr()
{
    cl_flog_global_setup_fp(stderr, 0, 6);
}

struct bad_case {
    text_fn fn;
    int value;
    const char *pattern; // own line, then the stop with its reason
};

// Every function shares one lookup; these cover a line of each spelling.
const bad_case bad_cases[] = {
    {pe_pkg_state_to_str, 13,
     "pe_pkg_state_to_str:Invalid package state 13\n.*Aborting: pe/pe_text [0-9]+ "
     "\\(pe_pkg_state_to_str:Invalid package state\\)"},
    {pe_failover_policy_to_str, 3,
     "Invalid failover policy3\n.*\\(pe_failover_policy_to_str: Invalid failover "
     "policy\\)"},
    {pe_dep_location_to_str, 5,
     "Invalid dependency location 5\n.*\\(pe_dep_location_to_str: Invalid "
     "dependency location\\)"},
    {pe_pkg_halt_reason_to_str, 6,
     "pe_pkg_halt_reason_to_str: Invalid halt reason 6\n.*"
     "\\(pe_pkg_halt_reason_to_str:Invalid halt reason\\)"},
    {pe_return_status_to_str, 2,
     "pe_retun_status_to_str:Invalid return value 2\n.*"
     "\\(pe_retun_status_to_str:Invalid return value\\)"},
    // The placement status has no line of its own.
    {pe_placement_status_to_str, 3,
     "^Aborting: pe/pe_text [0-9]+ \\(pe_placement_status_to_str:Invalid "
     "placement status\\)"},
};

TEST(PeTextDeathTest, ValueOutsideTableIsFatal)
{
    for (const auto &c : bad_cases)
        EXPECT_DEATH(
            {
                to_stderr();
                c.fn(c.value, nullptr);
            },
            c.pattern)
            << "value " << c.value;
}

} // namespace
