// The coordinator's calls into the parts of the package manager: command
// begins and ends, requests to owners, dependency results, the owner's
// notification and its subnet and generic-resource checks. Each call goes
// through the member of the installed table (the daemon's sets them all);
// a member that a test has cleared logs once that its part is missing and
// takes the caller's failure path (pm_coord.h).
#include <errno.h>
#include <stdint.h>

#include <mutex>
#include <set>
#include <string>

#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_flag_cmds.h"
#include "pkg/pm_genres.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "pkg/pm_subnet.h"
#include "utils/core/yo.h"

namespace {

const pm_parts *parts_now = &pm_default_parts;

std::mutex logged_lock;
std::set<std::string> logged;

void not_built(const char *part, const char *how)
{
    {
        std::lock_guard<std::mutex> g(logged_lock);
        if (!logged.insert(part).second)
            return;
    }
    PKG_LOG(CL_LOG_ACTION, 1, "%s is not built yet; %s\n", part, how);
}

const char *const cmd_unserved = "its commands are answered as not served";
const char *const req_unsent = "the request is not sent and its command is answered as not served";

// A command whose begin or end function is not built: answered as not
// served (an end keeps the status 26 of a reformation, which the sender
// retries on), then the next pending command is begun (flag 1).
void unserved(pm_package *pkg, cl_event *command, bool at_end, int flag = 1)
{
    pm_command *cmd = pm_cmd_of(command);
    uint32_t status = at_end && cmd->status == ETXTBSY ? (uint32_t)ETXTBSY : PM_STATUS_UNKNOWN_MSG;
    if (cmd->yo_flag == 1 && (cmd->op == PM_CMD_SWITCH_ENABLE || cmd->op == PM_CMD_RECONFIG_FAILED_CLEAR)) {
        pm_cmd_yo_copy_done(pkg, command, status, flag);
        return;
    }
    cmd->status = status;
    cmd->detail = 0;
    if (cmd->yo_flag == 1 && cmd->yo_req != nullptr)
        pm_yo_put_int(cmd->yo_req, "cmd_error", (int)status);
    pkg_complete_command(pkg, command, flag);
}

// The ends with a flag: a flush (flag 0) answers with the status it set,
// else the end is not served.
void end_with_flag(pm_package *pkg, cl_event *command, int flag)
{
    pm_command *cmd = pm_cmd_of(command);
    if (flag == 0) {
        if (cmd->yo_flag == 1)
            pm_cmd_yo_copy_done(pkg, command, cmd->status, 0);
        else
            pkg_complete_command(pkg, command, 0);
        return;
    }
    unserved(pkg, command, true, flag);
}

} // namespace

namespace {

// The parts built so far.
pm_parts built_parts()
{
    pm_parts p{};
    p.pm_setup_notify_request = pm_owner_setup_notify_request;
    p.start_request_ver2 = pm_start_request_ver2;
    p.halt_request_ver2 = pm_halt_request_ver2;
    p.fail_request_ver2 = pm_fail_request_ver2;
    p.halt_wait_request_ver2 = pm_halt_wait_request_ver2;
    p.fail_wait_request_ver2 = pm_fail_wait_request_ver2;
    p.inquiry_request_ver2 = pm_inquiry_request_ver2;
    p.update_request_ver2 = pm_update_request_ver2;
    p.reconfig_request_ver2 = pm_reconfig_request_ver2;
    p.switch_enabled_request_ver2 = pm_switch_enabled_request_ver2;
    p.node_enabled_request_ver2 = pm_node_enabled_request_ver2;
    p.set_node_flag_request_ver2 = pm_set_node_flag_request_ver2;
    p.reset_rc_request_ver2 = pm_reset_rc_request_ver2;
    p.runtime_flag_request_ver2 = pm_runtime_flag_request_ver2;
    p.maintenance_switch_request_ver2 = pm_maintenance_switch_request_ver2;
    p.set_current_site_id_request_ver2 = pm_set_current_site_id_request_ver2;
    p.reconfig_failed_clear_request_ver2 = pm_reconfig_failed_clear_request_ver2;
    p.set_package_state_request_ver2 = pm_set_package_state_request_ver2;
    p.pm_service_maintenance = pm_service_maintenance;
    p.pm_service_reset_restart_count = pm_service_reset_restart_count;
    p.cmd_run_begin = pm_cmd_run_begin;
    p.cmd_halt_begin = pm_cmd_halt_begin;
    p.cmd_run_end = pm_cmd_run_end;
    p.cmd_halt_end = pm_cmd_halt_end;
    p.pm_set_pkg_dep_status = pm_publish_pkg_dep_status;
    p.pm_check_pkg_dependencies_in_maintenance = pm_count_dependees_in_maintenance;
    p.pm_check_pkg_health = pm_check_pkg_health;
    p.cmd_s_enabled_begin = pm_cmd_s_enabled_begin;
    p.cmd_s_enabled_end = pm_cmd_s_enabled_end;
    p.cmd_n_enabled_begin = pm_cmd_n_enabled_begin;
    p.cmd_n_enabled_end = pm_cmd_n_enabled_end;
    p.cmd_on_maintenance_begin = pm_cmd_on_maintenance_begin;
    p.cmd_on_maintenance_end = pm_cmd_on_maintenance_end;
    p.cmd_online_reconfig_failed_clear_begin = pm_cmd_online_reconfig_failed_clear_begin;
    p.cmd_online_reconfig_failed_clear_end = pm_cmd_online_reconfig_failed_clear_end;
    p.pm_genres_check_package = pm_genres_check_package_here;
    p.pm_check_subnet_status = pm_owner_check_subnet_status;
    p.pm_check_subnet6_status = pm_owner_check_subnet6_status;
    p.cmd_clear_detached_begin = pm_cmd_clear_detached_begin;
    p.cmd_clear_detached_end = pm_cmd_clear_detached_end;
    return p;
}

} // namespace

const pm_parts pm_default_parts = built_parts();

void pm_set_parts(const pm_parts *parts) { parts_now = parts != nullptr ? parts : &pm_default_parts; }

void pm_parts_reset_log(void)
{
    std::lock_guard<std::mutex> g(logged_lock);
    logged.clear();
}

#define PM_COMMAND_PART(name, at_end)                                                                           \
    void name(pm_package *pkg, cl_event *command)                                                               \
    {                                                                                                           \
        if (parts_now->name != nullptr)                                                                         \
            return parts_now->name(pkg, command);                                                               \
        not_built(#name, cmd_unserved);                                                                         \
        unserved(pkg, command, at_end);                                                                         \
    }

PM_COMMAND_PART(cmd_run_begin, false)
PM_COMMAND_PART(cmd_halt_begin, false)
PM_COMMAND_PART(cmd_n_enabled_begin, false)
PM_COMMAND_PART(cmd_s_enabled_begin, false)
PM_COMMAND_PART(cmd_on_maintenance_begin, false)
PM_COMMAND_PART(cmd_clear_detached_begin, false)
PM_COMMAND_PART(cmd_online_reconfig_failed_clear_begin, false)
PM_COMMAND_PART(cmd_n_enabled_end, true)
PM_COMMAND_PART(cmd_on_maintenance_end, true)
PM_COMMAND_PART(cmd_clear_detached_end, true)

void cmd_run_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail)
{
    if (parts_now->cmd_run_end != nullptr)
        return parts_now->cmd_run_end(pkg, node_id, command, status, detail);
    not_built("cmd_run_end", cmd_unserved);
    unserved(pkg, command, true);
}

void cmd_halt_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail)
{
    if (parts_now->cmd_halt_end != nullptr)
        return parts_now->cmd_halt_end(pkg, node_id, command, status, detail);
    not_built("cmd_halt_end", cmd_unserved);
    unserved(pkg, command, true);
}

void cmd_s_enabled_end(pm_package *pkg, cl_event *command, int flag)
{
    if (parts_now->cmd_s_enabled_end != nullptr)
        return parts_now->cmd_s_enabled_end(pkg, command, flag);
    not_built("cmd_s_enabled_end", cmd_unserved);
    end_with_flag(pkg, command, flag);
}

void cmd_online_reconfig_failed_clear_end(pm_package *pkg, cl_event *command, int flag)
{
    if (parts_now->cmd_online_reconfig_failed_clear_end != nullptr)
        return parts_now->cmd_online_reconfig_failed_clear_end(pkg, command, flag);
    not_built("cmd_online_reconfig_failed_clear_end", cmd_unserved);
    end_with_flag(pkg, command, flag);
}

#define PM_REQUEST_PART(name, params, args)                                                                     \
    int name params                                                                                             \
    {                                                                                                           \
        if (parts_now->name != nullptr)                                                                         \
            return parts_now->name args;                                                                        \
        not_built(#name, req_unsent);                                                                           \
        return (int)PM_STATUS_UNKNOWN_MSG;                                                                      \
    }

PM_REQUEST_PART(inquiry_request_ver2, (pm_package * pkg, int32_t inquiry_type), (pkg, inquiry_type))
PM_REQUEST_PART(update_request_ver2, (pm_package * pkg), (pkg))
PM_REQUEST_PART(start_request_ver2,
                (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t sub_op),
                (pkg, node_ids, num_ids, cmd_id, sub_op))
PM_REQUEST_PART(halt_request_ver2,
                (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t sub_op),
                (pkg, node_ids, num_ids, cmd_id, sub_op))
PM_REQUEST_PART(fail_request_ver2, (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids),
                (pkg, node_ids, num_ids))
PM_REQUEST_PART(halt_wait_request_ver2,
                (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id),
                (pkg, node_ids, num_ids, cmd_id))
PM_REQUEST_PART(fail_wait_request_ver2, (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids),
                (pkg, node_ids, num_ids))
PM_REQUEST_PART(reconfig_request_ver2,
                (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id),
                (pkg, node_ids, num_ids, cmd_id))
PM_REQUEST_PART(switch_enabled_request_ver2, (pm_package * pkg, int32_t sub_op, uint32_t cmd_id),
                (pkg, sub_op, cmd_id))
PM_REQUEST_PART(node_enabled_request_ver2,
                (pm_package * pkg, int32_t sub_op, uint32_t node_id, uint32_t cmd_id),
                (pkg, sub_op, node_id, cmd_id))
PM_REQUEST_PART(set_node_flag_request_ver2, (pm_package * pkg, int32_t sub_op, uint32_t node_id),
                (pkg, sub_op, node_id))
PM_REQUEST_PART(reset_rc_request_ver2,
                (pm_package * pkg, const char *service_name, uint32_t node_id, uint32_t cmd_id),
                (pkg, service_name, node_id, cmd_id))
PM_REQUEST_PART(runtime_flag_request_ver2, (pm_package * pkg, int32_t sub_op, uint32_t cmd_id),
                (pkg, sub_op, cmd_id))
PM_REQUEST_PART(maintenance_switch_request_ver2,
                (pm_package * pkg, int32_t sub_op, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id),
                (pkg, sub_op, node_ids, num_ids, cmd_id))
PM_REQUEST_PART(set_current_site_id_request_ver2, (pm_package * pkg), (pkg))
PM_REQUEST_PART(reconfig_failed_clear_request_ver2, (pm_package * pkg, uint32_t cmd_id), (pkg, cmd_id))
PM_REQUEST_PART(set_package_state_request_ver2,
                (pm_package * pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t state,
                 int32_t type),
                (pkg, node_ids, num_ids, cmd_id, state, type))

void pm_set_pkg_dep_status(pm_package *pkg, pe_dependee *dep)
{
    if (parts_now->pm_set_pkg_dep_status != nullptr)
        return parts_now->pm_set_pkg_dep_status(pkg, dep);
    not_built("pm_set_pkg_dep_status", "dependency results are not published");
}

int pm_check_pkg_dependencies_in_maintenance(pm_package *pkg, std::string *names)
{
    if (parts_now->pm_check_pkg_dependencies_in_maintenance != nullptr)
        return parts_now->pm_check_pkg_dependencies_in_maintenance(pkg, names);
    // The dependency records are loaded by the same part: none yet.
    not_built("pm_check_pkg_dependencies_in_maintenance", "packages have no dependencies yet");
    return 0;
}

void pm_setup_notify_request(pm_package *pkg, uint32_t op, uint32_t reason)
{
    if (parts_now->pm_setup_notify_request != nullptr)
        return parts_now->pm_setup_notify_request(pkg, op, reason);
    not_built("pm_setup_notify_request", "the coordinator is not notified");
}

int pm_check_subnet_status(pm_package *pkg)
{
    if (parts_now->pm_check_subnet_status != nullptr)
        return parts_now->pm_check_subnet_status(pkg);
    not_built("pm_check_subnet_status", "package subnets are not checked");
    return 1;
}

int pm_check_subnet6_status(pm_package *pkg)
{
    if (parts_now->pm_check_subnet6_status != nullptr)
        return parts_now->pm_check_subnet6_status(pkg);
    not_built("pm_check_subnet6_status", "package IPv6 subnets are not checked");
    return 1;
}

int pm_genres_check_package(pm_package *pkg, int skip_during_start, int severity)
{
    if (parts_now->pm_genres_check_package != nullptr)
        return parts_now->pm_genres_check_package(pkg, skip_during_start, severity);
    not_built("pm_genres_check_package", "generic resources of packages are not checked");
    return 1;
}

int pm_part_service_maintenance(pm_package *pkg, int kind)
{
    if (parts_now->pm_service_maintenance != nullptr)
        return parts_now->pm_service_maintenance(pkg, kind);
    if (pkg->p_config == nullptr || pkg->p_config->services.count == 0)
        return 1;
    not_built("pm_service_maintenance", "maintenance of a package with services is refused");
    return 0;
}

int pm_part_check_pkg_health(pm_package *pkg)
{
    if (parts_now->pm_check_pkg_health != nullptr)
        return parts_now->pm_check_pkg_health(pkg);
    not_built("pm_check_pkg_health", "a package's health is its owner evaluation");
    return pm_owner_eval(pkg) == 1 ? 1 : 0;
}

int pm_part_service_reset_restart_count(pm_package *pkg, const char *service_name, cl_comm_msg_t *msg)
{
    if (parts_now->pm_service_reset_restart_count != nullptr)
        return parts_now->pm_service_reset_restart_count(pkg, service_name, msg);
    not_built("pm_service_reset_restart_count", "a restart-count reset is answered as not served");
    return (int)PM_STATUS_UNKNOWN_MSG;
}
