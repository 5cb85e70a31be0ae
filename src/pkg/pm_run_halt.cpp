// The run and halt commands on the package coordinator: their begins,
// which queue the coordinator requests that put a package on its way, and
// their ends, which answer the command once the package has reached a
// final state (pm_run_halt.h).
//
// A queued request may be handled at once and end the command it serves
// (a validator that drops it), so a begin never touches its command event
// after queueing a request without finding it again among the running
// commands.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_globals.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_run_halt.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// Answers of the begins beside the errno names: a run on a node that is not
// the package's maintenance node.
constexpr uint32_t not_maintenance_node = 14;

uint32_t pkg_type(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }

uint32_t local_flags(pm_package *pkg, uint32_t node_id)
{
    p_node *n = pm_find_node(pkg, node_id);
    return n != nullptr ? pm_w(n->node_info[PN_LOCAL_FLAGS]) : 0;
}

std::string node_name(uint32_t node_id)
{
    char buf[64];
    pm_get_node_name_by_id(node_id, buf, sizeof buf);
    return buf;
}

// The command's event while it still runs.
cl_event *running(pm_package *pkg, uint32_t cmd_id) { return pkg_get_running_cmd(pkg, cmd_id); }

// Complete with status (and detail when not 0): answered, the next
// pending command begun. Nothing when the command has ended already.
void complete(pm_package *pkg, uint32_t cmd_id, uint32_t status, uint32_t detail = 0)
{
    cl_event *ev = running(pkg, cmd_id);
    if (ev == nullptr)
        return;
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    if (detail != 0)
        cmd->detail = detail;
    if (status != 0 && cmd->yo_flag == 1 && cmd->yo_req != nullptr)
        pm_yo_put_int(cmd->yo_req, "cmd_error", (int)status);
    pkg_complete_command(pkg, ev, 1);
}

// The environment text of a command (serialised yo) into the node's
// node_env_yo; a text that is no yo is logged and dropped.
void store_env(pm_package *pkg, uint32_t node_id, const char *text, const char *what)
{
    if (text == nullptr || text[0] == '\0')
        return;
    p_node *n = pm_find_node(pkg, node_id);
    if (n == nullptr)
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "%s: environment %s passed.\n", what, text);
    yo *env = yo_unserialize(text, strlen(text) + 1);
    if (env == nullptr || !yo_is_map(env)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The environment of the command for package %s cannot be read; ignored.\n",
                pm_pkg_name(pkg));
        if (env != nullptr)
            yo_delete(&env);
        return;
    }
    if (n->node_env_yo != nullptr)
        yo_delete(&n->node_env_yo);
    n->node_env_yo = env;
}

void free_env(pm_package *pkg, uint32_t node_id)
{
    p_node *n = pm_find_node(pkg, node_id);
    if (n != nullptr && n->node_env_yo != nullptr)
        yo_delete(&n->node_env_yo);
}

void set_halt_reason(pm_package *pkg, uint32_t node_id)
{
    if (p_node *n = pm_find_node(pkg, node_id))
        n->node_halt_reason = PM_HALT_USER;
}

int32_t yo_int(yo *map, const char *key, int32_t dflt)
{
    yo *v = yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    if (v == nullptr || !yo_is_string(v))
        return dflt;
    return yo_get_int(map, key);
}

// This package's element of a yo command, or none.
yo *pkg_map_of(pm_command *cmd, pm_package *pkg)
{
    yo *list = cmd->yo_req != nullptr ? yo_map_get(cmd->yo_req, "packages") : nullptr;
    return list != nullptr ? yo_list_find_by_unsigned_value(list, "package_id", pkg->id) : nullptr;
}

// cmd_node_list_create: the nodes still to be done of every package still
// open, in list order, each once (a node named again, in the same or
// another package's element, adds nothing: a failover package's halt must
// not ask its one owner twice); the count becomes the command's node
// count.
std::vector<uint32_t> cmd_node_list_create(pm_command *cmd)
{
    std::vector<uint32_t> out;
    yo *list = cmd->yo_req != nullptr ? yo_map_get(cmd->yo_req, "packages") : nullptr;
    if (list != nullptr && yo_is_list(list)) {
        for (cl_list2_element *p = yo_get_list(list)->first; p != nullptr; p = p->next) {
            yo *pmap = static_cast<yo *>(cl_list2_element_get_data(p));
            if (yo_int(pmap, "pkg_error", PM_YO_PKG_NOT_FAILED) != PM_YO_PKG_NOT_FAILED)
                continue;
            yo *nodes = yo_map_get(pmap, "nodes");
            if (nodes == nullptr || !yo_is_list(nodes))
                continue;
            for (cl_list2_element *e = yo_get_list(nodes)->first; e != nullptr; e = e->next) {
                yo *n = static_cast<yo *>(cl_list2_element_get_data(e));
                if (yo_int(n, "status", PM_YO_NODE_NOT_DONE) != PM_YO_NODE_NOT_DONE)
                    continue;
                uint32_t id = yo_get_ubit32(n, "node_id");
                if (std::find(out.begin(), out.end(), id) == out.end())
                    out.push_back(id);
                else
                    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Command id %d names node %d more than once; asked once.\n",
                            (int)cmd->cmd_id, (int)id);
            }
        }
    }
    cmd->work[0] = (uint32_t)out.size();
    cmd->work[1] = 0;
    return out;
}

bool queue_req(pm_package *pkg, const std::vector<uint32_t> &nodes, int32_t type, int32_t sub_op, uint32_t cmd_id,
               int32_t state = 0)
{
    pm_add_and_send_coord_request(pkg, nodes.empty() ? nullptr : nodes.data(), (uint32_t)nodes.size(), type, sub_op,
                                  cmd_id, state);
    return true;
}

// ---- run

void cmd_run_begin_pm_ver2(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t cmd_id = cmd->cmd_id;
    const pm_req r = pm_cmd_req(cmd);
    const uint32_t n = r.node_id;
    const std::string env = r.attach_length != 0 ? pm_cmd_text(cmd) : "";
    const char *name = pm_pkg_name(pkg);
    if (local_flags(pkg, n) & P_NODE_HALTED)
        queue_req(pkg, {n}, NODE_FLAG_REQ, P_CLEAR_P_NODE_HALTED, cmd_id);
    if (pm_is_node_maintenance_on(pkg)) {
        if (local_flags(pkg, n) & P_NODE_MAINTENANCE) {
            store_env(pkg, n, env.c_str(), "cmd_run");
            PKG_LOG(CL_LOG_ACTION, 3, "package %s is in maintenance send P_START_REQ \n", name);
            // Started directly on its maintenance node, without placement.
            queue_req(pkg, {n}, START_REQ, 0, 0);
        } else {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to run package %s on node %d because it is not in maintenance mode on that node.\n", name,
                    (int)n);
            complete(pkg, cmd_id, not_maintenance_node);
        }
        return;
    }
    std::string deps;
    if (pm_check_pkg_dependencies_in_maintenance(pkg, &deps) == 0) {
        queue_req(pkg, {n}, SET_STATE_REQ, 0, cmd_id, P_START_WAIT);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 0, "package %s dependencies:%s are in maintenance \n", name, deps.c_str());
    complete(pkg, cmd_id, EINVAL);
}

void cmd_run_begin_pm_ver2_yo(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t cmd_id = cmd->cmd_id;
    const int32_t sub_op = (int32_t)cmd->sub_op;
    std::vector<uint32_t> nodes = cmd_node_list_create(cmd);
    if (pkg_type(pkg) == P_FAILOVER_TYPE && nodes.size() > 1) {
        // A failover package runs on one node: a sender's list of several
        // is refused, not split.
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to run package %s on %d nodes at once: it is a failover package.\n",
                pm_pkg_name(pkg), (int)nodes.size());
        complete(pkg, cmd_id, EINVAL);
        return;
    }
    for (uint32_t n : nodes)
        if (local_flags(pkg, n) & P_NODE_HALTED)
            queue_req(pkg, {n}, NODE_FLAG_REQ, P_CLEAR_P_NODE_HALTED, cmd_id);
    if (nodes.empty()) {
        // Nothing left to run: every node was refused before.
        complete(pkg, cmd_id, 0);
        return;
    }
    if (pm_is_node_maintenance_on(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 3, "package %s is in maintenance send P_START_REQ \n", pm_pkg_name(pkg));
        queue_req(pkg, nodes, START_REQ, sub_op, 0);
    } else {
        queue_req(pkg, nodes, SET_STATE_REQ, sub_op, cmd_id, P_START_WAIT);
    }
}

// ---- halt

void halt_begin_plain(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t cmd_id = cmd->cmd_id;
    const pm_req r = pm_cmd_req(cmd);
    const std::string env = r.attach_length != 0 ? pm_cmd_text(cmd) : "";
    const int32_t t = pm_halt_cmd_target_node(pkg, cmd);
    const uint32_t type = pkg_type(pkg);
    const uint32_t global = pm_w(pkg->p_coord_info[PC_STATE]);
    const char *name = pm_pkg_name(pkg);
    switch (global) {
    case P_NOT_OWNED:
    case P_DETACHED:
        if (type == P_MULTI_NODE && t > 0)
            queue_req(pkg, {(uint32_t)t}, NODE_FLAG_REQ, P_SET_P_NODE_HALTED, cmd_id);
        else
            complete(pkg, cmd_id, EACCES);
        return;
    case P_RUNNING: {
        if (cmd->reply_flag == 1 && cmd->sub_op != PM_HALT_RELOCATE &&
            (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) &&
            type != P_MULTI_NODE)
            queue_req(pkg, {}, SWITCH_ENABLED_REQ, P_DISABLED, cmd_id);
        if (t > 0) {
            const uint32_t node = (uint32_t)t;
            switch (pm_get_node_p_state(pkg, t)) {
            case P_RUNNING:
                set_halt_reason(pkg, node);
                store_env(pkg, node, env.c_str(), "cmd_halt");
                if (pm_is_node_maintenance_on(pkg)) {
                    PKG_LOG(CL_LOG_ACTION, 3, "package %s is in maintenance mode. send P_HALT_REQ \n", name);
                    queue_req(pkg, {node}, HALT_REQ, 0, cmd_id);
                } else {
                    queue_req(pkg, {node}, HALT_WAIT_REQ, 0, cmd_id);
                }
                return;
            case P_DETACHED: complete(pkg, cmd_id, EBUSY); return;
            case P_NOT_OWNED: queue_req(pkg, {node}, NODE_FLAG_REQ, P_SET_P_NODE_HALTED, cmd_id); return;
            default:
                PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s on node %d: it is %s there.\n", name, t,
                        pkg_p_state_string(pm_get_node_p_state(pkg, t)));
                complete(pkg, cmd_id, EACCES);
                return;
            }
        }
        if (t < 0 || type != P_SYSTEM_MULTI_NODE) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s: it runs without an owner.\n", name);
            complete(pkg, cmd_id, EACCES);
            return;
        }
        uint32_t *ids = nullptr, count = 0;
        pm_get_nodes_matching_state(pkg, &ids, &count, P_RUNNING);
        std::vector<uint32_t> nodes(ids, ids + count);
        hm_free(ids);
        for (uint32_t n : nodes)
            set_halt_reason(pkg, n);
        if (nodes.empty())
            complete(pkg, cmd_id, EACCES);
        else
            queue_req(pkg, nodes, HALT_WAIT_REQ, 0, cmd_id);
        return;
    }
    case P_ABORT:
        if (t > 0 && pm_get_node_p_state(pkg, t) == P_ABORT) {
            set_halt_reason(pkg, (uint32_t)t);
            store_env(pkg, (uint32_t)t, env.c_str(), "cmd_halt");
            queue_req(pkg, {(uint32_t)t}, ABORT_REQ, 0, cmd_id);
            return;
        }
        // Nothing would ever end the command: answered now as a halt that
        // ended in the halt_aborted state.
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to halt package %s. It is in halt_aborted state, not on node %d.\n", name,
                t);
        complete(pkg, cmd_id, EIO, PM_DETAIL_HALT_ABORTED);
        return;
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s: unexpected package state %s.\n", name,
                pkg_p_state_string(global));
        complete(pkg, cmd_id, EACCES);
        return;
    }
}

void halt_begin_yo(pm_package *pkg, cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    const uint32_t cmd_id = cmd->cmd_id;
    std::vector<uint32_t> nodes = cmd_node_list_create(cmd);
    const uint32_t global = pm_w(pkg->p_coord_info[PC_STATE]);
    const char *name = pm_pkg_name(pkg);
    if (nodes.empty()) {
        complete(pkg, cmd_id, 0);
        return;
    }
    switch (global) {
    case P_NOT_OWNED:
    case P_DETACHED:
        for (uint32_t n : nodes)
            queue_req(pkg, {n}, NODE_FLAG_REQ, P_SET_P_NODE_HALTED, cmd_id);
        return;
    case P_RUNNING: {
        yo *pmap = pkg_map_of(cmd, pkg);
        yo *envv = pmap != nullptr ? yo_map_get(pmap, "environment") : nullptr;
        std::string env = envv != nullptr && yo_is_string(envv) && yo_string_get(envv) != nullptr
                              ? yo_string_get(envv)
                              : "";
        if (!env.empty())
            PKG_LOG(CL_LOG_ACTION, 3, "cmd_halt: environment %s passed.\n", env.c_str());
        std::vector<uint32_t> up, other;
        for (uint32_t n : nodes) {
            uint32_t s = pm_get_node_p_state(pkg, (int32_t)n);
            if (s == P_DETACHED) {
                // The pre-check refused detached nodes; one that became
                // detached since is refused here.
                PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s on node %d: it is detached there.\n",
                        name, (int)n);
                yo *list = pmap != nullptr ? yo_map_get(pmap, "nodes") : nullptr;
                if (yo *nmap = list != nullptr ? yo_list_find_by_unsigned_value(list, "node_id", n) : nullptr)
                    pm_yo_put_int(nmap, "status", EBUSY);
                continue;
            }
            set_halt_reason(pkg, n);
            if (!env.empty()) {
                yo *e = yo_unserialize(env.c_str(), env.size() + 1);
                if (e != nullptr && yo_is_map(e)) {
                    free_env(pkg, n);
                    if (p_node *pn = pm_find_node(pkg, n))
                        pn->node_env_yo = e, e = nullptr;
                }
                if (e != nullptr)
                    yo_delete(&e);
            }
            (s == P_RUNNING ? up : other).push_back(n);
        }
        if (up.empty() && other.empty()) {
            complete(pkg, cmd_id, EBUSY);
            return;
        }
        cmd->work[0] = (uint32_t)(up.size() + other.size());
        if (!up.empty())
            queue_req(pkg, up, HALT_WAIT_REQ, 0, cmd_id);
        for (uint32_t n : other)
            queue_req(pkg, {n}, NODE_FLAG_REQ, P_SET_P_NODE_HALTED, cmd_id);
        return;
    }
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s: unexpected package state %s.\n", name,
                pkg_p_state_string(global));
        complete(pkg, cmd_id, EACCES);
        return;
    }
}

// ---- ends

struct end_record {
    pm_command *cmd;
    cl_event *ev;
    uint32_t status;
    uint32_t node_pkg_error;
    uint32_t node_id;
};

// The state that decides an end: the node's for a multi-node package, the
// package's for the others.
uint32_t deciding_state(pm_package *pkg, uint32_t node_id)
{
    if (pkg_type(pkg) == P_MULTI_NODE)
        return pm_get_node_p_state(pkg, (int32_t)node_id);
    return pm_w(pkg->p_coord_info[PC_STATE]);
}

int cmd_run_end_private(pm_package *pkg, end_record &d)
{
    const char *name = pm_pkg_name(pkg);
    if (d.status != 0)
        return 1;
    if (active_coordinator != 1) {
        d.status = ETXTBSY;
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to start package %s now. The cluster is reconfiguring.\n", name);
        free_env(pkg, d.node_id);
        return 1;
    }
    int finished = 0;
    uint32_t s = deciding_state(pkg, d.node_id);
    switch (s) {
    case P_NOT_OWNED:
        if (pm_node_in_view(d.node_id))
            PKG_LOG(CL_LOG_ACTION, 0, "Unable to start package %s. Node %s is not able to run it.\n", name,
                    node_name(d.node_id).c_str());
        else
            PKG_LOG(CL_LOG_ACTION, 0, "Unable to start package %s. Node id %d is no longer configured in the cluster.\n",
                    name, (int)d.node_id);
        d.status = EIO;
        d.node_pkg_error = pkg->halt_reason;
        finished = 1;
        break;
    case P_RUNNING:
        PKG_LOG(CL_LOG_ACTION, 1, "Request succeeded with package %s running on node %s.\n", name,
                node_name(d.node_id).c_str());
        d.status = 0;
        finished = 1;
        break;
    case P_STARTING:
    case P_HALTING:
    case P_RELOCATE_WAIT:
    case P_HALT_WAIT:
    case P_START_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING: return 0;
    default:
        // Detached, halt_aborted or no status: the package will not start
        // from here.
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to start package %s: it is %s.\n", name, pkg_p_state_string(s));
        d.status = EIO;
        d.node_pkg_error = pkg->halt_reason;
        finished = 1;
        break;
    }
    pm_site_prefer_manual_flag_op(pkg, 0);
    return finished;
}

void halt_reconfiguring(pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 0, "Unable to halt package %s now. The cluster is reconfiguring.\n", pm_pkg_name(pkg));
}

int cmd_halt_end_private(pm_package *pkg, end_record &d)
{
    const char *name = pm_pkg_name(pkg);
    if (d.status == ETXTBSY) {
        halt_reconfiguring(pkg);
        return 1;
    }
    if (d.status != 0)
        return 1;
    if (active_coordinator != 1) {
        d.status = ETXTBSY;
        halt_reconfiguring(pkg);
        return 1;
    }
    uint32_t s = deciding_state(pkg, d.node_id);
    switch (s) {
    case P_NOT_OWNED:
        if (pkg->halt_reason == 0) {
            d.status = 0;
            PKG_LOG(CL_LOG_ACTION, 1, "Request to halt package %s succeeded.\n", name);
        } else {
            d.status = EIO;
            PKG_LOG(CL_LOG_ACTION, 0, "Package %s did not halt cleanly. Owning node encountered an error during halt.\n",
                    name);
        }
        d.node_pkg_error = pkg->halt_reason;
        break;
    case P_STARTING:
        if (d.cmd->reply_flag != 1 || d.cmd->sub_op != PM_HALT_RELOCATE)
            return 0;
        if (pkg->halt_reason == 0) {
            d.status = 0;
            PKG_LOG(CL_LOG_ACTION, 1, "Request to relocate package %s succeeded.\n", name);
        } else {
            d.status = EIO;
            PKG_LOG(CL_LOG_ACTION, 0, "Request to relocate package %s failed.\n", name);
        }
        d.node_pkg_error = pkg->halt_reason;
        break;
    case P_RUNNING:
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to halt package %s. Node %s is not able to halt it.\n", name,
                node_name(d.node_id).c_str());
        d.status = EIO;
        d.node_pkg_error = pkg->halt_reason;
        break;
    case P_ABORT:
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to halt package %s on node %s. Moving it to halt_aborted state.\n ", name,
                node_name(d.node_id).c_str());
        d.status = EIO;
        d.node_pkg_error = pkg->halt_reason;
        break;
    case P_HALTING:
    case P_RELOCATE_WAIT:
    case P_HALT_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING: return 0;
    default:
        // Start_wait, detached or no status: not a place a halt leads to.
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to halt package %s: it is %s.\n", name, pkg_p_state_string(s));
        d.status = EIO;
        d.node_pkg_error = pkg->halt_reason;
        break;
    }
    free_env(pkg, d.node_id);
    return 1;
}

// cmd_run_end_yo / cmd_halt_end_yo: 1 when the whole command is finished.
int end_yo(pm_package *pkg, end_record &d, int (*priv)(pm_package *, end_record &))
{
    pm_command *cmd = d.cmd;
    if (d.status == ETXTBSY) {
        pm_yo_put_int(cmd->yo_req, "cmd_error", ETXTBSY);
        return 1;
    }
    yo *pmap = pkg_map_of(cmd, pkg);
    if (pmap == nullptr || d.node_id == 0)
        return 0;
    yo *nodes = yo_map_get(pmap, "nodes");
    yo *nmap = nodes != nullptr && yo_is_list(nodes) ? yo_list_find_by_unsigned_value(nodes, "node_id", d.node_id)
                                                      : nullptr;
    if (nmap == nullptr)
        return 0;
    // A node answered already counts once.
    if (yo_int(nmap, "status", PM_YO_NODE_NOT_DONE) != PM_YO_NODE_NOT_DONE)
        return yo_int(cmd->yo_req, "cmd_error", PM_YO_CMD_NO_ERROR) != PM_YO_CMD_NO_ERROR ||
               cmd->work[1] >= cmd->work[0];
    if (priv(pkg, d) == 1) {
        pm_yo_put_int(nmap, "status", (int)d.status);
        pm_yo_put_int(nmap, "node_pkg_error", (int)d.node_pkg_error);
        cmd->work[1]++;
    }
    return yo_int(cmd->yo_req, "cmd_error", PM_YO_CMD_NO_ERROR) != PM_YO_CMD_NO_ERROR || cmd->work[1] >= cmd->work[0];
}

void end_common(pm_package *pkg, uint32_t node_id, cl_event *ev, uint32_t status, uint32_t detail, bool halt,
                int (*priv)(pm_package *, end_record &))
{
    pm_command *cmd = pm_cmd_of(ev);
    end_record d{cmd, ev, status, detail, node_id};
    if (cmd->yo_flag == 1 && cmd->yo_req != nullptr) {
        if (end_yo(pkg, d, priv) == 1) {
            // The answer is the yo; its plain words carry the last status.
            cmd->status = d.status;
            pkg_complete_command(pkg, ev, 1);
        }
        return;
    }
    if (halt)
        d.node_id = cmd->reply_flag == 1 ? pm_cmd_req(cmd).node_id : bc_local_node_id;
    else
        d.node_id = pm_cmd_req(cmd).node_id;
    if (priv(pkg, d) == 1) {
        cmd->status = d.status;
        if (d.node_pkg_error != 0)
            cmd->detail = d.node_pkg_error;
        pkg_complete_command(pkg, ev, 1);
    }
}

} // namespace

void pm_cmd_run_begin(pm_package *pkg, cl_event *command)
{
    if (pm_cmd_of(command)->yo_flag == 1)
        cmd_run_begin_pm_ver2_yo(pkg, command);
    else
        cmd_run_begin_pm_ver2(pkg, command);
}

void pm_cmd_halt_begin(pm_package *pkg, cl_event *command)
{
    if (pm_cmd_of(command)->yo_flag == 1)
        halt_begin_yo(pkg, command);
    else
        halt_begin_plain(pkg, command);
}

void pm_cmd_run_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail)
{
    end_common(pkg, node_id, command, status, detail, false, cmd_run_end_private);
}

void pm_cmd_halt_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail)
{
    end_common(pkg, node_id, command, status, detail, true, cmd_halt_end_private);
}
