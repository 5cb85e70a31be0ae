// The clear-detached command (op 50) on the coordinator: a package left
// running on a node whose daemon halted with detach is halted there for
// good. The begin marks the package halted on that node, sends the halted
// flag, rewrites or deletes the node's detached-node object in the auto
// transaction and lets placement go on; the command ends when that
// transaction does (0, or 114 when it failed). Only one clear runs at a
// time: another one meanwhile is answered 114.
#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pkg/pm_coord.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_reform.h"
#include "utils/core/yo.h"

namespace {

bool is_multi(pm_package *pkg) { return (pm_global_flags(pkg) & P_TYPE_MASK) == P_MULTI_NODE; }

// The node whose detached package is cleared: the request's node for a
// multi-node package, else the owner (-1 none).
int32_t detached_node(pm_package *pkg, pm_command *cmd)
{
    if (is_multi(pkg))
        return cmd->reply_flag == 1 ? (int32_t)pm_cmd_req(cmd).node_id : -1;
    return (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
}

std::string node_name(int32_t node)
{
    char buf[PM_NODE_NAME_ROOM];
    pm_get_node_name_by_id((uint32_t)node, buf, sizeof buf);
    return buf;
}

void refuse(pm_package *pkg, cl_event *event, uint32_t status)
{
    pm_cmd_of(event)->status = status;
    pkg_complete_command(pkg, event, 1);
}

} // namespace

void pm_cmd_clear_detached_begin(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    const char *name = pm_pkg_name(pkg);
    uint32_t sub_op = cmd->reply_flag == 1 ? pm_cmd_req(cmd).sub_op : cmd->sub_op;
    if (sub_op != 1 && sub_op != 2) {
        PKG_LOG(CL_LOG_ACTION, 2, "cmd_clear_detached_begin: invalid sub_op: %d.\n", (int)sub_op);
        refuse(pkg, event, EACCES);
        return;
    }
    if (pm_detached_nodes_busy()) {
        PKG_LOG(CL_LOG_ACTION, 1, "A clear of detached packages is already in progress; package %s must wait.\n", name);
        refuse(pkg, event, EALREADY);
        return;
    }
    int32_t d = detached_node(pkg, cmd);
    if (d == -1 || pm_find_node(pkg, (uint32_t)d) == nullptr ||
        (is_multi(pkg) && pm_get_node_p_state(pkg, d) != P_DETACHED)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s is not detached on the node given.\n", name);
        refuse(pkg, event, EINVAL);
        return;
    }
    std::string dname = node_name(d);
    uint32_t node = (uint32_t)d;
    uint32_t cmd_id = cmd->cmd_id;
    if ((pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) && cmd->reply_flag == 1 && !is_multi(pkg)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Disable package switching for detached package %s\n", name);
        // The coordinator's own request: its reply must not end this
        // command, which ends with the transaction.
        pm_add_and_send_coord_request(pkg, nullptr, 0, SWITCH_ENABLED_REQ, P_DISABLED, 0, 0);
    }
    p_node *pn = pm_find_node(pkg, node);
    pm_set_w(pn->node_info[PN_STATE], P_HALTING);
    if (pm_set_halted_req_OK(pkg, &node, 1, cmd_id))
        pm_add_and_send_coord_request(pkg, &node, 1, RUNTIME_FLAG_REQ, P_SET_P_HALTED, cmd_id, 0);
    // What stays detached on the node: its record without this package.
    std::vector<std::string> left;
    if (yo *list = pm_populate_detached_pkg_list(dname.c_str())) {
        struct keep_arg {
            std::vector<std::string> *left;
            const char *drop;
        } arg{&left, name};
        yo_list_each(
            list,
            [](yo *item, void *a) {
                auto *k = static_cast<keep_arg *>(a);
                const char *s = yo_is_string(item) ? yo_string_get(item) : nullptr;
                if (s != nullptr && std::string(s) != k->drop)
                    k->left->push_back(s);
            },
            &arg);
        yo_delete(&list);
    } else {
        PKG_LOG(CL_LOG_ACTION, 1, "Node %s has no readable detached-node record; it is cleared.\n", dname.c_str());
    }
    pm_set_detached_nodes({{dname, left}});
    PKG_LOG(CL_LOG_ACTION, 0, "Initiating a CDB transaction to clear detached for package %s\n", name);
    pm_begin_clear_detached_trans(pkg, cmd_id);
    pm_set_p_state(pkg, node, P_NOT_OWNED, 1);
    pkg->halt_reason = sub_op == 1 ? 0 : (uint32_t)-1;
    pm_set_w(pn->node_info[PN_LOCAL_FLAGS], pm_w(pn->node_info[PN_LOCAL_FLAGS]) & ~P_NODE_ENABLED);
    pm_set_status(pkg, 0);
    pm_place_all(pkg);
}

void pm_cmd_clear_detached_end(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    int32_t d = cmd->reply_flag == 1 ? (int32_t)pm_cmd_req(cmd).node_id : (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
    std::string dname = d == -1 ? std::string("-1") : node_name(d);
    if (cmd->status == 0 && active_coordinator == 1) {
        PKG_LOG(CL_LOG_ACTION, 0, "Halted detached package %s on node %s.\n", pm_pkg_name(pkg), dname.c_str());
    } else if (cmd->status == 0 || cmd->status == ETXTBSY) {
        cmd->status = ETXTBSY;
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to halt detached package %s on node %s now. The cluster is reconfiguring.\n",
                pm_pkg_name(pkg), dname.c_str());
    }
    pkg_complete_command(pkg, event, 1);
}
