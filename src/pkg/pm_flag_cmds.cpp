// Package switching, node switching, maintenance and the clearing of the
// reconfiguration-failed flag on the package coordinator (pm_flag_cmds.h).
//
// A begin either answers its command at once or queues one request and
// leaves the command running: a queued request may be sent and refused at
// once, which ends the command, so nothing here touches a command event
// after queueing its request.
//
// Cost: each check reads the membership view or the cluster status entry
// once; the maintenance check builds one private placement model per
// command (all packages and nodes), used once and destroyed.
#include "pkg/pm_flag_cmds.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe_eval.h"
#include "pe/pe_model.h"
#include "pkg/pm_coord.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// Answers of the commands beside the errno names.
constexpr uint32_t not_configured_node = ENOENT;     // 2
constexpr uint32_t refused = EIO;                    // 5
constexpr uint32_t not_member = ENXIO;               // 6
constexpr uint32_t maintenance_refused = EAGAIN;     // 11
constexpr uint32_t others_would_move = EFAULT;       // 14
constexpr uint32_t module_limited = EBUSY;           // 16
constexpr uint32_t already = EEXIST;                 // 17
constexpr uint32_t invalid = EINVAL;                 // 22
constexpr uint32_t reconfiguring = ETXTBSY;          // 26
constexpr uint32_t unknown_node = ENOSYS;            // 38
constexpr uint32_t lacks_capacity = 39;              // ENOTEMPTY's number
// Second words of status 5.
constexpr uint32_t reconfig_failed_detail = 18;
constexpr uint32_t halt_aborted_detail = 20;

std::string node_name(uint32_t node_id)
{
    char buf[64];
    pm_get_node_name_by_id(node_id, buf, sizeof buf);
    return buf;
}

// The node that asked: the sender of a received command, else this node.
uint32_t requester_of(const pm_command *cmd)
{
    return cmd->reply_flag == 1 ? pm_cmd_sender(cmd) : bc_local_node_id;
}

uint32_t global_state(const pm_package *pkg) { return pm_w(pkg->p_coord_info[PC_STATE]); }
bool switching_enabled(const pm_package *pkg) { return pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED; }
bool reconfig_failed(const pm_package *pkg) { return pm_w(pkg->p_coord_info[PC_RECONFIG_FAILED]) != 0; }
uint32_t node_flags(const p_node *n) { return pm_w(n->node_info[PN_LOCAL_FLAGS]); }
// The node's state word as kept (0 for a node that has no state yet).
uint32_t raw_state(const p_node *n) { return pm_w(n->node_info[PN_STATE]); }

// Status and second word, then the answer; the next pending command begins.
void complete(pm_package *pkg, cl_event *ev, uint32_t status, uint32_t detail = 0)
{
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    cmd->detail = detail;
    pkg_complete_command(pkg, ev, 1);
}

// ---- the ends shared by switching and the reconfiguration-failed clear

struct end_record {
    pm_command *cmd;
    pm_package *pkg;
    cl_event *ev;
    int flag;
};

struct end_lines {
    const char *done;          // "%s" the package
    const char *reconfiguring; // "%s" the package
};

// status 0 stays 0 with the done line on the active coordinator, else
// becomes 26; a 26 gets the reconfiguring line.
void end_private(end_record &d, const char *done_line, const char *reconfiguring_line)
{
    pm_command *cmd = d.cmd;
    if (cmd->status == 0) {
        if (active_coordinator == 1) {
            PKG_LOG(CL_LOG_ACTION, 0, "%s", done_line);
            return;
        }
        cmd->status = reconfiguring;
        cmd->detail = reconfiguring;
    }
    if (cmd->status == reconfiguring)
        PKG_LOG(CL_LOG_ACTION, 0, "%s", reconfiguring_line);
}

void s_enabled_end_private(end_record &d)
{
    const char *name = pm_pkg_name(d.pkg);
    const bool enable = d.cmd->sub_op == P_ENABLED;
    char done[256], busy[256];
    snprintf(done, sizeof done, "%s switching for package %s.\n", enable ? "Enabled" : "Disabled", name);
    snprintf(busy, sizeof busy, "Unable to %s switching for package %s now. The cluster is reconfiguring.\n",
             enable ? "enable" : "disable", name);
    end_private(d, done, busy);
}

void reconfig_failed_clear_end_private(end_record &d)
{
    const char *name = pm_pkg_name(d.pkg);
    char done[256], busy[256];
    snprintf(done, sizeof done, "Cleared online reconfig failed flag for package %s.\n", name);
    snprintf(busy, sizeof busy,
             "Unable to clear online reconfig failed flag for package %s now. The cluster is reconfiguring.\n", name);
    end_private(d, done, busy);
}

// One copy of a multi-package command is done: 1 when it answers the
// command, 0 when other packages' answers are still expected (this copy is
// then freed unanswered and the package's next command may begin).
int end_yo(end_record &d, void (*priv)(end_record &))
{
    pm_command *cmd = d.cmd;
    yo *packages = yo_map_get(cmd->yo_req, "packages");
    // The copy was queued for an element naming this package (checked on
    // arrival).
    yo *pkg_map = packages != nullptr ? yo_list_find_by_unsigned_value(packages, "package_id", d.pkg->id) : nullptr;
    PM_ASSERT(NULL != pkg_map);
    priv(d);
    pm_yo_put_int(pkg_map, "pkg_error", (int)cmd->detail);
    pm_yo_put_int(pkg_map, "pkg_status", (int)cmd->status);
    int left = yo_get_int(cmd->yo_req, "reply_expected") - 1;
    pm_yo_put_int(cmd->yo_req, "reply_expected", left > 0 ? left : 0);
    if (left <= 0) {
        PKG_LOG(CL_LOG_ACTION, 4, "Processed package : %s. Received all replies.\n", pm_pkg_name(d.pkg));
        return 1;
    }
    PKG_LOG(CL_LOG_ACTION, 4, "Processed package : %s. Yet to receive %d replies.\n", pm_pkg_name(d.pkg), left);
    pm_cmd_take_out(d.pkg, d.ev);
    cl_delete_event(d.ev);
    if (d.flag == 1 && active_coordinator == 1)
        pm_check_and_begin_cmd(d.pkg);
    return 0;
}

// ---- package switching

void s_enabled_refuse(pm_package *pkg, cl_event *ev, uint32_t status, uint32_t detail)
{
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    cmd->detail = detail;
    pm_cmd_s_enabled_end(pkg, ev, 1);
}

// ---- maintenance

// The first package whose dependencies name this one and that is not down
// with switching disabled; null when none.
pm_package *successor_not_down(const pm_package *pkg)
{
    for (pm_package *q : cf_each<pm_package>(p_packages)) {
        for (pm_dependency *d : cf_each<pm_dependency>(q->dependencies)) {
            if (d->dependee_id != pkg->id)
                continue;
            if (global_state(q) != P_NOT_OWNED || switching_enabled(q))
                return q;
            break;
        }
    }
    return nullptr;
}

// 1 when the package was started up to, or excluding, a module script (its
// start environment names one).
bool started_with_module_limit(pm_package *pkg)
{
    if (pkg->env_yo == nullptr)
        return false;
    size_t len = 0;
    char *text = yo_serialize(pkg->env_yo, &len);
    if (text == nullptr)
        return false;
    PKG_LOG(CL_LOG_ACTION, 3, "Environmental variables env_yo ==> %s\n", text);
    bool limited = strstr(text, "HM_MODULE_SCRIPT") != nullptr || strstr(text, "HM_EXCLUDE_MODULE_SCRIPT") != nullptr;
    hm_free(text);
    return limited;
}

// The checks of maintenance on for node t: 0, or the status (and *detail).
uint32_t maintenance_on_node_checks(pm_package *pkg, uint32_t t, uint32_t *detail)
{
    const char *name = pm_pkg_name(pkg);
    if (!pm_node_in_view(t)) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to place package %s into maintenance mode on node %d. The node is no longer in "
                "configuration.\n",
                name, (int)t);
        return unknown_node;
    }
    const std::string tname = node_name(t);
    const p_node *target = pm_find_node(pkg, t);
    if (target == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to place package %s into maintenance on node %s. The node is not configured for the "
                "package\n",
                name, tname.c_str());
        return unknown_node;
    }
    const uint32_t t_state = pm_get_node_p_state(pkg, (int32_t)t);
    uint32_t member = 0;
    if (pm_node_status(t, &member) != 0) {
        if (raw_state(target) == P_NO_STATUS) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to place package %s into maintenance on node %s. Node is not an active member in "
                    "cluster.\n",
                    name, tname.c_str());
            return not_member;
        }
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0,
                "Unable to place package %s into maintenance on node %s. Cannot determine active cluster members.\n",
                name, tname.c_str());
        return invalid;
    }
    if (member != 1) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to place package %s into maintenance on node %s. Node is not an active cluster member.\n",
                name, tname.c_str());
        return not_member;
    }
    if (t_state == P_ABORT) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Request to set maintenance for package %s failed since the package is in halt_aborted state.\n",
                name);
        *detail = halt_aborted_detail;
        return refused;
    }
    if (global_state(pkg) == P_RUNNING && t_state != P_RUNNING) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to place package %s into maintenance on node %s. Package is running on another node\n", name,
                tname.c_str());
        return maintenance_refused;
    }
    if (pm_pe_handle == nullptr) {
        // Nothing to weigh the node's capacity with: not allowed.
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to set maintenance mode for package %s on node %s. There is no placement model to check "
                "the node's capacity.\n",
                name, tname.c_str());
        return invalid;
    }
    if (pe_is_pkg_maintenance_mode_allowed(pm_pe_handle, (int32_t)pkg->id, (int32_t)t, nullptr) == 0) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to set maintenance mode for package %s on node %s. Node does not have sufficient capacity.\n",
                name, tname.c_str());
        return lacks_capacity;
    }
    return 0;
}

// Would the change halt or move other packages? 0, or the status.
uint32_t maintenance_halt_check(pm_package *pkg, uint32_t t, bool on)
{
    const char *name = pm_pkg_name(pkg);
    pe_handle *model = pm_setup_pe_handle2();
    if (model == nullptr) {
        // Logged by the set-up.
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to turn %s maintenance mode for package %s on node %s. The placement model cannot be built.\n",
                on ? "on" : "off", name, node_name(t).c_str());
        return invalid;
    }
    cl_var_buf buf;
    cl_init_var_buf(&buf, "");
    int halts = pe_check_for_maintenance_halt(model, (int32_t)pkg->id, (int32_t)t, on ? 1 : 0, &buf, nullptr);
    pe_destroy_handle(model, nullptr);
    uint32_t status = 0;
    if (halts == 1) {
        const char *list = cl_get_var_buf_str(&buf);
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to turn %s maintenance mode for package %s on node %s. It will cause the following packages "
                "to go down or move: %s\n",
                on ? "on" : "off", name, node_name(t).c_str(), list != nullptr ? list : "");
        status = others_would_move;
    }
    cl_free_var_buf(&buf);
    return status;
}

} // namespace

// ---- package switching (op 44)

void pm_cmd_s_enabled_begin(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t requester = requester_of(cmd);
    const uint32_t sub_op = cmd->sub_op;
    const char *name = pm_pkg_name(pkg);
    if (!pm_node_in_view(requester)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Node id %d is not found in configuration to complete a modify package switching on package %s.\n",
                (int)requester, name);
        return s_enabled_refuse(pkg, ev, unknown_node, unknown_node);
    }
    if (sub_op != P_ENABLED && sub_op != P_DISABLED) {
        PKG_LOG(CL_LOG_ACTION, 2, "cmd_s_enabled_begin: invalid sub_op.\n");
        return s_enabled_refuse(pkg, ev, invalid, invalid);
    }
    const bool enable = sub_op == P_ENABLED;
    PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to %s switching for package %s.\n",
            node_name(requester).c_str(), enable ? "enable" : "disable", name);
    if (enable == switching_enabled(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request to set switch enabled for package %s failed with already set to desired value.\n", name);
        return s_enabled_refuse(pkg, ev, already, already);
    }
    if (enable && reconfig_failed(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Request to set switch enabled for package %s failed since an earlier online reconfiguration on the "
                "package %s has failed.\n",
                name, name);
        return s_enabled_refuse(pkg, ev, refused, reconfig_failed_detail);
    }
    std::string deps;
    if (!pm_is_node_maintenance_on(pkg) && pm_check_pkg_dependencies_in_maintenance(pkg, &deps) != 0) {
        PKG_LOG(CL_LOG_ACTION, 0, "package %s dependencies:%s are in maintenance \n", name, deps.c_str());
        return s_enabled_refuse(pkg, ev, invalid, invalid);
    }
    pm_add_and_send_coord_request(pkg, nullptr, 0, SWITCH_ENABLED_REQ, (int32_t)sub_op, cmd->cmd_id, 0);
}

void pm_cmd_s_enabled_end(pm_package *pkg, cl_event *ev, int flag)
{
    end_record d{pm_cmd_of(ev), pkg, ev, flag};
    if (d.cmd->yo_flag != 1 || d.cmd->yo_req == nullptr) {
        s_enabled_end_private(d);
        pkg_complete_command(pkg, ev, flag);
        // The next placement sees the package's new switching flag.
        pm_place_all(pkg);
        return;
    }
    if (end_yo(d, s_enabled_end_private) == 0)
        return;
    // Every package the command named, placed together once it is answered
    // (the answer takes the yo).
    yo *ids = yo_list_create();
    yo_list_each(yo_map_get(d.cmd->yo_req, "packages"), pm_create_pkg_id_yo_list_from_yo, ids);
    pkg_complete_command(pkg, ev, flag);
    pm_place_all_yo(ids);
}

// ---- clearing the reconfiguration-failed flag (op 51, yo form only)

void pm_cmd_online_reconfig_failed_clear_begin(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    // The text form is refused on arrival.
    PM_ASSERT(cmd->reply_flag == TRUE);
    const uint32_t requester = requester_of(cmd);
    const char *name = pm_pkg_name(pkg);
    if (!pm_node_in_view(requester)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Node id %d is not found in configuration to complete clearing the online modification failed flag "
                "for package %s.\n",
                (int)requester, name);
        cmd->status = cmd->detail = unknown_node;
        return pm_cmd_online_reconfig_failed_clear_end(pkg, ev, 1);
    }
    PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to clear online modification failed flag for package %s.\n",
            node_name(requester).c_str(), name);
    if (!reconfig_failed(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request to clear online modification failed flag for package %s failed with already set to desired "
                "value.\n",
                name);
        cmd->status = cmd->detail = already;
        return pm_cmd_online_reconfig_failed_clear_end(pkg, ev, 1);
    }
    pm_add_and_send_coord_request(pkg, nullptr, 0, RECONFIG_FAILED_CLEAR_REQ, 0, cmd->cmd_id, 0);
}

void pm_cmd_online_reconfig_failed_clear_end(pm_package *pkg, cl_event *ev, int flag)
{
    end_record d{pm_cmd_of(ev), pkg, ev, flag};
    PM_ASSERT(d.cmd->yo_flag == TRUE && d.cmd->yo_req != nullptr);
    if (end_yo(d, reconfig_failed_clear_end_private) == 1)
        pkg_complete_command(pkg, ev, flag);
}

// ---- node switching (op 43)

void pm_cmd_n_enabled_begin(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t requester = requester_of(cmd);
    const uint32_t sub_op = cmd->sub_op;
    const uint32_t t = pm_cmd_req(cmd).node_id;
    const char *name = pm_pkg_name(pkg);
    for (uint32_t n : {requester, t}) {
        if (!pm_node_in_view(n)) {
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Node id %d is not found in configuration to complete node enabled command on package %s.\n",
                    (int)n, name);
            return complete(pkg, ev, unknown_node);
        }
    }
    if (sub_op != P_ENABLED && sub_op != P_DISABLED) {
        PKG_LOG(CL_LOG_ACTION, 2, "cmd_n_enabled_begin: invalid sub_op.\n");
        return complete(pkg, ev, invalid);
    }
    const char *verb = sub_op == P_ENABLED ? "enable" : "disable";
    const std::string rname = node_name(requester), tname = node_name(t);
    p_node *target = pm_find_node(pkg, t);
    if (target == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Request from node %s to %s switching for package %s on a node where the package isn't configured "
                "(%s)\n",
                rname.c_str(), verb, name, tname.c_str());
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to %s package %s on an unconfigured node.\n ", verb, name);
        return complete(pkg, ev, not_configured_node);
    }
    PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to %s switching for package %s on node %s.\n", rname.c_str(),
            verb, name, tname.c_str());
    const bool enabled = node_flags(target) & P_NODE_ENABLED;
    if (enabled == (sub_op == P_ENABLED)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request to set node enabled for package %s on node %s failed with already set to desired value.\n",
                name, tname.c_str());
        return complete(pkg, ev, already);
    }
    uint32_t member = 0;
    if (pm_node_status(t, &member) != 0) {
        if (raw_state(target) == P_NO_STATUS)
            PKG_LOG(CL_LOG_ACTION, 0, "Unable to %s package %s on node %s. Node %s is not a member of the cluster.\n",
                    verb, name, tname.c_str(), tname.c_str());
        else
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0,
                    "Unable to %s package %s on node %s. Cannot determine active cluster members.\n", verb, name,
                    tname.c_str());
        return complete(pkg, ev, invalid);
    }
    if (member != 1) {
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to %s package %s on node %s. That node is not an active cluster member.\n",
                verb, name, tname.c_str());
        return complete(pkg, ev, not_member);
    }
    pm_add_and_send_coord_request(pkg, &t, 1, NODE_ENABLED_REQ, (int32_t)sub_op, cmd->cmd_id, 0);
}

void pm_cmd_n_enabled_end(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t t = pm_cmd_req(cmd).node_id;
    const char *name = pm_pkg_name(pkg);
    if (!pm_node_in_view(t)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Node id %d is not found in configuration to complete node enabled command on package %s.\n", (int)t,
                name);
        return complete(pkg, ev, unknown_node);
    }
    const bool enable = cmd->sub_op == P_ENABLED;
    const std::string tname = node_name(t);
    if (cmd->status == 0 && active_coordinator == 1) {
        PKG_LOG(CL_LOG_ACTION, 0, "%s package %s on node %s.\n", enable ? "Enabled" : "Disabled", name,
                tname.c_str());
    } else if (cmd->status == 0 || cmd->status == reconfiguring) {
        cmd->status = reconfiguring;
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to %s package %s on node %s now. The cluster is reconfiguring.\n",
                enable ? "enable" : "disable", name, tname.c_str());
    }
    // The reply handler asks for the placement pass.
    pkg_complete_command(pkg, ev, 1);
}

// ---- maintenance (op 49)

void pm_cmd_on_maintenance_begin(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t requester = requester_of(cmd);
    const uint32_t sub_op = cmd->sub_op;
    const uint32_t asked = pm_cmd_req(cmd).node_id;
    const char *name = pm_pkg_name(pkg);
    if (cmd->reply_flag == 1 && sub_op == P_ON && asked == 0) {
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to place package %s into maintenance mode. A node name is required\n", name);
        return complete(pkg, ev, invalid);
    }
    if (!pm_node_in_view(requester)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Node id %d is not found in configuration to complete a modify package maintenance on package %s.\n",
                (int)requester, name);
        return complete(pkg, ev, unknown_node);
    }
    if (sub_op != P_ON && sub_op != P_OFF) {
        PKG_LOG(CL_LOG_ACTION, 2, "cmd_on_maintenance_begin: invalid sub_op.\n");
        return complete(pkg, ev, invalid);
    }
    const bool on = sub_op == P_ON;
    if ((pm_global_flags(pkg) & P_TYPE_MASK) != P_FAILOVER_TYPE) {
        // Placement keeps a package in maintenance on its one maintenance
        // node: only a failover package has one.
        PKG_LOG(CL_LOG_ACTION, 0,
                "Unable to turn %s maintenance for package %s. Only a failover package can be placed in maintenance "
                "mode.\n",
                on ? "on" : "off", name);
        return complete(pkg, ev, invalid);
    }
    if (switching_enabled(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 0, "Request to set maintenance for package %s failed. The package is not disabled.\n",
                name);
        return complete(pkg, ev, invalid);
    }
    if (!on) {
        if (started_with_module_limit(pkg)) {
            PKG_LOG(CL_LOG_EVENT, 0,
                    "Since the package %s was started up to and/or excluding a specific module, please make sure "
                    "that the package is halted before it is placed out of maintenance mode.\n",
                    name);
            return complete(pkg, ev, module_limited);
        }
    } else if (global_state(pkg) == P_DETACHED) {
        PKG_LOG(CL_LOG_ACTION, 0, "Request to set maintenance for package %s failed. The package is detached.\n",
                name);
        return complete(pkg, ev, invalid);
    } else if (reconfig_failed(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Request to set maintenance for package %s failed since an earlier online reconfiguration on the "
                "package %s had failed.\n",
                name, name);
        return complete(pkg, ev, invalid);
    }
    if (pm_package *q = successor_not_down(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request to set maintenance for package %s failed Immediate successor %s is not down & disabled\n",
                name, pm_pkg_name(q));
        return complete(pkg, ev, invalid);
    }
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to turn %s maintenance for package %s. \n",
            node_name(requester).c_str(), on ? "on" : "off", name);
    if (on == (pm_is_node_maintenance_on(pkg) != 0)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request to set maintenance for package %s failed. It is already in maintenance mode.\n", name);
        return complete(pkg, ev, already);
    }
    uint32_t t = asked;
    if (on) {
        uint32_t detail = 0;
        if (uint32_t status = maintenance_on_node_checks(pkg, t, &detail))
            return complete(pkg, ev, status, detail);
    } else {
        // Out of maintenance from the node that holds the flag (there is
        // one: the package is in maintenance).
        t = 0;
        for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
            if (node_flags(n) & P_NODE_MAINTENANCE) {
                t = pm_node_id_of(n);
                break;
            }
        }
        PM_ASSERT(t != 0);
        if (asked != 0 && asked != t) {
            // The command server sends no node with this sub-op; a peer
            // that names another node is refused, not followed.
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "Unable to turn off maintenance for package %s on node %d: the package is in maintenance on node "
                    "%s.\n",
                    name, (int)asked, node_name(t).c_str());
            return complete(pkg, ev, invalid);
        }
    }
    if (uint32_t status = maintenance_halt_check(pkg, t, on))
        return complete(pkg, ev, status);
    PKG_LOG(CL_LOG_ACTION, 1, "Request to set maintenance for package %s. sub_op=%d target node %d.\n", name,
            (int)sub_op, (int)t);
    pm_add_and_send_coord_request(pkg, &t, 1, MAINTENANCE_REQ, (int32_t)sub_op, cmd->cmd_id, 0);
}

void pm_cmd_on_maintenance_end(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const bool on = cmd->sub_op == P_ON;
    const char *name = pm_pkg_name(pkg);
    switch (cmd->status) {
    case 0:
        if (active_coordinator == 1) {
            PKG_LOG(CL_LOG_ACTION, 0, "%s maintenance for package %s.\n", on ? "On" : "Off", name);
            break;
        }
        cmd->status = reconfiguring;
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to turn %s maintenance for package %s now. The cluster is reconfiguring.\n",
                on ? "On" : "Off", name);
        break;
    case reconfiguring:
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to turn %s maintenance for package %s now. The cluster is reconfiguring.\n",
                on ? "on" : "off", name);
        break;
    case maintenance_refused:
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to turn %s maintenance for package %s. Some package component has failed.\n",
                on ? "on" : "off", name);
        break;
    default: break;
    }
    pkg_complete_command(pkg, ev, 1);
}
