// The coordinator's setting requests: they keep package-wide settings and
// per-node flags equal on every member and move packages between states
// that need no control script (UPDATE_REQ, SWITCH_ENABLED_REQ,
// RUNTIME_FLAG_REQ, CURRENT_SITE_ID_REQ, RECONFIG_FAILED_CLEAR_REQ,
// NODE_ENABLED_REQ, NODE_FLAG_REQ, MAINTENANCE_REQ, RECONFIGURE_REQ,
// RESET_RC_REQ and SET_STATE_REQ), with their reply handlers; and the
// halt of a node that claimed a failover package beside its owner.
//
// Each request changes the coordinator's view before it is sent (the
// status version goes up for those that carry it in word 11) and, but for
// the reset of a restart count and SET_STATE_REQ, puts the package in a
// coordinator state that its reply handler leaves. A reply status that a
// request does not allow is a peer's fault: the node is taken as failed
// for the request, its command ends there with EIO and the daemon goes on.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

// Key value of the halt of an extra owner (no command has this id).
const uint32_t kExtraOwnerHalt = 0xFFFFFFF0u;
const uint32_t kAllMembers = CL_COMM_INCLUDE_LOCAL | 0x2;

const char *ptext(const pm_package *pkg) { return pm_pkg_name(pkg); }
uint32_t ptype(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }
uint32_t coord_word(const pm_package *pkg, int w) { return pm_w(pkg->p_coord_info[w]); }
void set_coord_word(pm_package *pkg, int w, uint32_t v) { pm_set_w(pkg->p_coord_info[w], v); }
uint32_t bump_version(pm_package *pkg)
{
    set_coord_word(pkg, PC_STATUS_VERSION, coord_word(pkg, PC_STATUS_VERSION) + 1);
    return coord_word(pkg, PC_STATUS_VERSION);
}
uint32_t node_flags(const p_node *n) { return pm_w(n->node_info[PN_LOCAL_FLAGS]); }
void set_node_flag(p_node *n, uint32_t f, bool on)
{
    uint32_t v = node_flags(n);
    pm_set_w(n->node_info[PN_LOCAL_FLAGS], on ? (v | f) : (v & ~f));
}

// Words 8, 11, 13, 14 and 15 of a request; an absent value stays 0.
struct words {
    uint32_t node = 0, version = 0, gflags = 0, runtime = 0, site = 0;
};

// Builds and sends one request (nodes none: every member, this node
// included): 0, or 26 after the send-failure line.
int send(pm_package *pkg, uint32_t op, int32_t sub_op, uint32_t value, const uint32_t *nodes, uint32_t count,
         const words &w, const char *text, const char *fail_line)
{
    size_t tlen = text != nullptr ? strlen(text) : 0;
    std::vector<uint8_t> msg(PM_REQ_LEN + (text != nullptr ? tlen + 1 : 0));
    pm_reply_key *key = nullptr;
    pm_build_request_internal(msg.data(), op, (uint32_t)sub_op, pkg, value, &key);
    hm_put_be32(&msg[4 * 8], w.node);
    hm_put_be32(&msg[4 * 11], w.version);
    hm_put_be32(&msg[4 * 13], w.gflags);
    hm_put_be32(&msg[4 * 14], w.runtime);
    hm_put_be32(&msg[4 * 15], w.site);
    if (text != nullptr) {
        hm_put_be32(&msg[4 * 9], uint32_t(tlen + 1));
        hm_put_be32(&msg[4 * 10], PM_REQ_ATTACH_OFFSET);
        memcpy(&msg[PM_REQ_LEN], text, tlen + 1);
    }
    int rc = pm_env_now->comm_send(nodes, count, msg.data(), uint32_t(msg.size()), nodes == nullptr ? kAllMembers : 18,
                                   key, pm_event_queue);
    if (pm_check_comm_send_and_reply(rc) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "%s\n", fail_line);
        hm_free(key);
        return ETXTBSY;
    }
    return 0;
}

std::string fmt(const char *f, const pm_package *pkg)
{
    char buf[256];
    snprintf(buf, sizeof buf, f, ptext(pkg));
    return buf;
}

// In the reformation's inquiry stage, one package's work is done.
void count_inquiry()
{
    if (pm_reform_state == PM_RECONFIG_INQUIRY)
        pm_check_reconfig_inquiry_completion(0);
}

} // namespace

// ---- requests

int pm_update_request_ver2(pm_package *pkg)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE);
    PKG_LOG(CL_LOG_ACTION, 2, "update_req_ver2: Update request for package %d.\n", (int)pkg->id);
    PKG_LOG(CL_LOG_ACTION, 3, "update_req_ver2: version is %d\n", (int)coord_word(pkg, PC_STATUS_VERSION));
    words w;
    w.version = coord_word(pkg, PC_STATUS_VERSION);
    w.gflags = coord_word(pkg, PC_GLOBAL_FLAGS);
    w.runtime = coord_word(pkg, PC_RUNTIME_FLAGS);
    w.site = coord_word(pkg, PC_SITE);
    std::string fail = fmt("Reconfig occured while sending update request for Package %s. Update Request failed.", pkg);
    if (send(pkg, UPDATE_REQ, 0, 0, nullptr, 0, w, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_UPDATING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_UPDATING\n", ptext(pkg));
    pm_set_status(pkg, 0);
    return 0;
}

int pm_reconfig_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && num_ids > 0);
    for (uint32_t i = 0; i < num_ids; i++)
        PKG_LOG(CL_LOG_ACTION, 2, "reconfig_req_ver2: Reconfig request for package %s(%d) on node %d.\n", ptext(pkg),
                (int)pkg->id, (int)node_ids[i]);
    std::string fail = fmt(
        "cluster reconfig occured while sending reconfig request for Package %s. Start Request failed.", pkg);
    if (send(pkg, RECONFIGURE_REQ, 0, cmd_id, node_ids, num_ids, words{}, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_RECONFIGURING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_RECONFIGURING\n", ptext(pkg));
    return 0;
}

int pm_switch_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && (sub_op == P_ENABLED || sub_op == P_DISABLED));
    PKG_LOG(CL_LOG_ACTION, 2, "switch_req_ver2: Switch enabled request for package %d with sub_op %d.\n", (int)pkg->id,
            (int)sub_op);
    uint32_t g = coord_word(pkg, PC_GLOBAL_FLAGS);
    set_coord_word(pkg, PC_GLOBAL_FLAGS, sub_op == P_ENABLED ? (g | P_SWITCHING_ENABLED) : (g & ~P_SWITCHING_ENABLED));
    words w;
    w.version = bump_version(pkg);
    std::string fail = fmt(
        "Reconfig occured while sending switch enabled request for Package %s. Switch Enabled Request failed.", pkg);
    if (send(pkg, SWITCH_ENABLED_REQ, sub_op, cmd_id, nullptr, 0, w, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_ENABLING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_ENABLING\n", ptext(pkg));
    return 0;
}

int pm_reconfig_failed_clear_request_ver2(pm_package *pkg, uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE);
    PKG_LOG(CL_LOG_ACTION, 2,
            "reconfig_failed_clear_request_ver2: Reconfig failed flag clear request for package %d\n", (int)pkg->id);
    words w;
    w.version = bump_version(pkg);
    std::string fail = fmt("Reconfig occured while sending reconfig failed clear flag request for Package %s. "
                           "reconfig failed clear Request failed.",
                           pkg);
    return send(pkg, RECONFIG_FAILED_CLEAR_REQ, 0, cmd_id, nullptr, 0, w, nullptr, fail.c_str());
}

int pm_node_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id, uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && node_id != 0 && (sub_op == P_ENABLED || sub_op == P_DISABLED));
    PKG_LOG(CL_LOG_ACTION, 2, "node_req_ver2: Node enabled request for pkg %d on node %d with sub_op %d.\n",
            (int)pkg->id, (int)node_id, (int)sub_op);
    p_node *n = pm_find_node(pkg, node_id);
    std::string fail =
        fmt("Reconfig occured while sending Node enabled request for Package %s. Node enabled Request failed.", pkg);
    if (n == nullptr || (sub_op == P_DISABLED && pm_w(n->node_info[PN_STATE]) == P_NO_STATUS)) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Reconfig occured before sending Node enabled request for Package %s. Node enabled Request failed.\n",
                ptext(pkg));
        return ETXTBSY;
    }
    set_node_flag(n, P_NODE_ENABLED, sub_op == P_ENABLED);
    if (send(pkg, NODE_ENABLED_REQ, sub_op, cmd_id, &node_id, 1, words{}, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_NODE_ENABLING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_NODE_ENABLING\n", ptext(pkg));
    return 0;
}

int pm_set_node_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && node_id != 0);
    PKG_LOG(CL_LOG_ACTION, 2, "set_node_flag_req: Set Node flag request for pkg %d on node %d with sub_op %d.\n",
            (int)pkg->id, (int)node_id, (int)sub_op);
    p_node *n = pm_find_node(pkg, node_id);
    if (n == nullptr || pm_w(n->node_info[PN_STATE]) == P_NO_STATUS) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Reconfig occured before sending Node flag request for Package %s. Node flag Request failed.\n",
                ptext(pkg));
        return ETXTBSY;
    }
    pkg->set_node_flag_work = (uint32_t)sub_op;
    switch (sub_op) {
    case P_SET_P_NODE_HALTED:
        set_node_flag(n, P_NODE_HALTED, true);
        set_node_flag(n, P_NODE_FAILED, false);
        break;
    case P_CLEAR_P_NODE_HALTED: set_node_flag(n, P_NODE_HALTED, false); break;
    case P_SET_P_NODE_RESTART: set_node_flag(n, P_NODE_RESTART, true); break;
    case P_CLEAR_P_NODE_RESTART: set_node_flag(n, P_NODE_RESTART, false); break;
    case P_CLEAR_P_NODE_INTERCONNECT: n->interconnect_failed = 0; break;
    default: PM_ABORT("Bad sub_op for node flag request");
    }
    std::string fail = fmt(
        "Reconfig occured while sending Nodeflag request for Package %s. Setting node flag request failed.", pkg);
    if (send(pkg, NODE_FLAG_REQ, sub_op, 0, &node_id, 1, words{}, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_NODE_FLAG_SETTING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_NODE_FLAG_SETTING\n", ptext(pkg));
    return 0;
}

int pm_reset_rc_request_ver2(pm_package *pkg, const char *service_name, uint32_t node_id, uint32_t cmd_id)
{
    PKG_LOG(CL_LOG_ACTION, 2, "%s: reset restart count request for service %s node %d\n", "reset_rc_request_ver2",
            service_name, (int)node_id);
    std::string fail = fmt("Reconfig occured while sendingReset rc request for Package %s. Reset RC  Request failed. ",
                           pkg);
    return send(pkg, RESET_RC_REQ, 0, cmd_id, &node_id, 1, words{}, service_name, fail.c_str());
}

int pm_runtime_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE);
    PKG_LOG(CL_LOG_ACTION, 2, "Sending runtime flag request for package %s with sub_op %d.\n", ptext(pkg), (int)sub_op);
    uint32_t rt = coord_word(pkg, PC_RUNTIME_FLAGS);
    if (sub_op == P_SET_P_HALTED)
        rt |= P_HALTED;
    else if (sub_op == P_CLEAR_P_HALTED)
        rt &= ~P_HALTED;
    else
        PM_ABORT("Bad sub_op for runtime_flag_req");
    set_coord_word(pkg, PC_RUNTIME_FLAGS, rt);
    words w;
    w.version = bump_version(pkg);
    PKG_LOG(CL_LOG_ACTION, 3, "coord runtime flags 0x%x, version %u\n", rt, w.version);
    std::string fail = fmt(
        "Reconfig occured while sending runtime flag request for Package %s. Runtime Flag Request failed.", pkg);
    if (send(pkg, RUNTIME_FLAG_REQ, sub_op, cmd_id, nullptr, 0, w, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_RUNTIME_FLAG_SETTING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_RUNTIME_FLAG_SETTING\n", ptext(pkg));
    return 0;
}

int pm_maintenance_switch_request_ver2(pm_package *pkg, int32_t sub_op, const uint32_t *node_ids, uint32_t num_ids,
                                       uint32_t cmd_id)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && num_ids > 0 && node_ids[0] > 0 &&
              (sub_op == P_ON || sub_op == P_OFF));
    PKG_LOG(CL_LOG_ACTION, 2, "maintenance_switch_req_ver2: Maintenance request for package %d with node %d. sub_op  %d\n",
            (int)pkg->id, (int)node_ids[0], (int)sub_op);
    p_node *n = pm_find_node(pkg, node_ids[0]);
    if (n == nullptr || pm_w(n->node_info[PN_STATE]) == P_NO_STATUS) {
        // Not a member any more: its flags stay as a reformation left them.
        PKG_LOG(CL_LOG_ACTION, 1,
                "Reconfig occured before sending maintenance request for Package %s. Maintenance Request failed.\n",
                ptext(pkg));
        return ETXTBSY;
    }
    uint32_t before = node_flags(n);
    words w;
    set_node_flag(n, P_NODE_MAINTENANCE, sub_op == P_ON);
    if (sub_op == P_ON)
        w.node = node_ids[0];
    w.version = bump_version(pkg);
    std::string fail =
        fmt("Reconfig occured while sending maintenance request for Package %s. Maintenance Request failed.", pkg);
    if (send(pkg, MAINTENANCE_REQ, sub_op, cmd_id, node_ids, num_ids, w, nullptr, fail.c_str()) != 0) {
        pm_set_w(n->node_info[PN_LOCAL_FLAGS], before);
        return ETXTBSY;
    }
    pkg->p_coord_state = sub_op == P_ON ? P_COORD_MAINTENANCING_ON : P_COORD_MAINTENANCING_OFF;
    PKG_LOG(CL_LOG_ACTION, 3, sub_op == P_ON ? "Package %s is P_COORD_MAINTENANCING_ON\n"
                                             : "Package %s is P_COORD_MAINTENANCING_OFF\n",
            ptext(pkg));
    return 0;
}

int pm_set_current_site_id_request_ver2(pm_package *pkg)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE);
    PKG_LOG(CL_LOG_ACTION, 2,
            "set_current_site_id_req_ver2: set current_site_id request for package %d. Setting current_site_id to %d\n",
            (int)pkg->id, (int)coord_word(pkg, PC_SITE));
    words w;
    w.version = bump_version(pkg);
    w.gflags = coord_word(pkg, PC_GLOBAL_FLAGS);
    w.site = coord_word(pkg, PC_SITE);
    PKG_LOG(CL_LOG_ACTION, 3, "set current_site_id request for package %s(%d) to current_site_id id %d.\n", ptext(pkg),
            (int)pkg->id, (int)w.site);
    std::string fail = fmt("Reconfig occured while sending update request for Package %s. Update Request failed.", pkg);
    if (send(pkg, CURRENT_SITE_ID_REQ, 0, 0, nullptr, 0, w, nullptr, fail.c_str()) != 0)
        return ETXTBSY;
    pkg->p_coord_state = P_COORD_CURRENT_SITE_ID_SETTING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_LAST_OWNER_ID_SETTING\n", ptext(pkg));
    pm_set_status(pkg, 0);
    return 0;
}

int pm_set_package_state_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t,
                                      int32_t state, int32_t)
{
    PM_ASSERT(num_ids > 0 && state >= P_NO_STATUS && state <= P_STATE_MAX);
    bool multi = ptype(pkg) != P_FAILOVER_TYPE;
    PM_ASSERT(multi || num_ids == 1);
    PKG_LOG(CL_LOG_ACTION, 2, "Setting package state for package %s to %s.\n", ptext(pkg),
            pkg_p_state_string((uint32_t)state));
    for (uint32_t i = 0; i < num_ids; i++) {
        uint32_t node = node_ids[i];
        if (node != 0) {
            PKG_LOG(CL_LOG_ACTION, 3, "set_package_state_req: Setting the state for Pkg %s on node_id=%d as %s.\n",
                    ptext(pkg), (int)node, pkg_p_state_string((uint32_t)state));
            if (pm_find_node(pkg, node) == nullptr)
                continue;
            if (pm_get_node_p_state(pkg, (int32_t)node) == P_START_WAIT && state == P_NOT_OWNED)
                pkg->halt_reason = 4;
            set_coord_word(pkg, PC_OWNER, multi ? 0 : state == P_NOT_OWNED ? (uint32_t)-1 : node);
            pm_set_p_state(pkg, node, (uint32_t)state, 0);
        } else if (!multi && coord_word(pkg, PC_STATE) == P_RELOCATE_WAIT) {
            PM_ASSERT(state == P_NOT_OWNED);
            PKG_LOG(CL_LOG_ACTION, 3, "set_package_state_req: Setting Global state for Pkg %s is %s.\n", ptext(pkg),
                    pkg_p_state_string((uint32_t)state));
            set_coord_word(pkg, PC_STATE, (uint32_t)state);
            set_coord_word(pkg, PC_OWNER, (uint32_t)-1);
        } else {
            PKG_LOG(CL_LOG_ACTION, 3,
                    "set_package_state_req: Global package state for  Pkg %s is %s and not P_RELOCATE_WAIT.\n",
                    ptext(pkg), pkg_p_state_string(coord_word(pkg, PC_STATE)));
        }
    }
    pm_set_status(pkg, 0);
    for (uint32_t i = 0; i < num_ids; i++)
        pm_end_cmd(pkg, 0, 0, 0, node_ids[i]);
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
    return 0;
}

// ---- the halt of an extra owner

void pm_halt_extra_owner(pm_package *pkg, uint32_t node_id)
{
    PKG_LOG(CL_LOG_ACTION, 0, "Halting package %s on node %d, which is not its owner.\n", ptext(pkg), (int)node_id);
    std::string fail = fmt("Reconfig occured while halting package %s on a node that is not its owner.", pkg);
    words w;
    send(pkg, HALT_WAIT_REQ, PM_HALT_USER, kExtraOwnerHalt, &node_id, 1, w, nullptr, fail.c_str());
}

namespace {

void extra_owner_reply(pm_package *pkg, cl_comm_replies *replies, uint32_t op)
{
    if (pm_check_comm_replies(replies->num_replies, replies->replies) != 0)
        return;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        if (st != 0) {
            PKG_LOG(CL_LOG_ACTION, 0, "Node %d refused to halt package %s (%d).\n", (int)m.node_id, ptext(pkg), (int)st);
            continue;
        }
        if (op == HALT_WAIT_REQ) {
            uint32_t node = m.node_id;
            std::string fail = fmt("Reconfig occured while halting package %s on a node that is not its owner.", pkg);
            send(pkg, HALT_REQ, PM_HALT_USER, kExtraOwnerHalt, &node, 1, words{}, nullptr, fail.c_str());
        }
    }
}

} // namespace

// ---- replies

void update_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (!pm_coord_judge_replies(pkg, replies, 0, false, {P_COORD_UPDATING},
                                "Reconfig occured after sending update request for package %s.\n",
                                "Package %s is P_COORD_NONE\n"))
        return;
    count_inquiry();
}

void set_current_site_id_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (!pm_coord_judge_replies(pkg, replies, 0, false, {P_COORD_CURRENT_SITE_ID_SETTING},
                                "Reconfig occured after sending update request for package %s.\n",
                                "Package %s is P_COORD_NONE from P_COORD_LAST_OWNER_ID_SETTING\n"))
        return;
    count_inquiry();
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void reconfigure_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_RECONFIGURING},
                                "Reconfig occured after sending reconfigure request for package %s.\n",
                                "Package %s is set from P_COORD_RECONFIGURING -> P_COORD_NONE\n"))
        return;
    bool multi = ptype(pkg) != P_FAILOVER_TYPE;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        PKG_LOG(CL_LOG_ACTION, 3, "reconfigure_reply_handler_ver2: reply %d of %d is from node_id %d\n", (int)i + 1,
                (int)replies->num_replies, (int)m.node_id);
        uint32_t st = pm_coord_reply_status(m);
        p_node *n = pm_find_node(pkg, m.node_id);
        if ((st != 0 && st != EINVAL) || n == nullptr) {
            pm_coord_peer_fault(pkg, m, st, RECONFIGURE_REQ, cmd_id);
            continue;
        }
        if (st == EINVAL) {
            n->owner_eval_status = 0;
        } else if (pm_w(n->node_info[PN_STATE]) == P_RUNNING && multi) {
            PKG_LOG(CL_LOG_ACTION, 3,
                    "reconfigure_reply_handler_ver2: Replied P_SUCCESS for pkg %s on node %d is ignored because it is "
                    "in RUNNING.\n",
                    ptext(pkg), (int)m.node_id);
        } else if (pm_w(n->node_info[PN_STATE]) == P_RECONFIGURE_WAIT) {
            pm_set_p_state(pkg, m.node_id, P_RECONFIGURING, 0);
            PKG_LOG(CL_LOG_ACTION, 3, "reconfigure_reply_handler_ver2: Replied P_SUCCESS for pkg %s on node %d\n",
                    ptext(pkg), (int)m.node_id);
        } else {
            pm_coord_peer_fault(pkg, m, st, RECONFIGURE_REQ, cmd_id);
            continue;
        }
        pm_end_cmd(pkg, cmd_id, 0, 0, m.node_id);
    }
    PKG_LOG(CL_LOG_ACTION, 3,
            "Setting the package state for package %s on coordinator to P_RECONFIGURING, owner id = %d.\n", ptext(pkg),
            (int)coord_word(pkg, PC_OWNER));
    pm_set_status(pkg, 0);
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void switch_enabled_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_ENABLING},
                                "Reconfig occured after sending switch enabled request for package %s.\n",
                                "Package %s is set from P_COORD_ENABLING -> P_COORD_NONE\n"))
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Setting the package %s switch enabling flag.\n", ptext(pkg));
    pm_set_status(pkg, 0);
    cl_event *ev = cmd_id != 0 ? pkg_get_running_cmd(pkg, cmd_id) : nullptr;
    pm_command *cmd = ev != nullptr ? pm_cmd_of(ev) : nullptr;
    if (cmd != nullptr && cmd->op == PM_CMD_HALT) {
        // The halt goes on now that switching is off.
        std::vector<uint32_t> nodes;
        uint32_t type = ptype(pkg);
        if (type == P_MULTI_NODE) {
            pm_req r{};
            if (cmd->msg != nullptr && pm_req_decode(cmd->msg->data, cmd->msg->data_length, &r) == 0)
                nodes.push_back(r.node_id);
        } else if (type == P_SYSTEM_MULTI_NODE) {
            for (p_node *n : cf_each<p_node>(pkg->p_nodes))
                if (pm_w(n->node_info[PN_STATE]) == P_RUNNING)
                    nodes.push_back(pm_node_id_of(n));
        } else if (coord_word(pkg, PC_OWNER) != (uint32_t)-1) {
            nodes.push_back(coord_word(pkg, PC_OWNER));
        }
        if (!nodes.empty())
            pm_add_and_send_coord_request(pkg, nodes.data(), uint32_t(nodes.size()), HALT_WAIT_REQ, 0, cmd_id, 0);
        else if (type == P_FAILOVER_TYPE)
            pm_end_cmd(pkg, cmd_id, 0, 0, 0);
    } else if (cmd_id != 0) {
        pm_end_cmd(pkg, cmd_id, 0, 0, 0);
    }
    if (cmd_id == 0)
        pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void reconfig_failed_clear_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {},
                                "Reconfig occured after sending reconfig failed clear request for "
                                "package %s.\n",
                                nullptr))
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Setting the package %s online reconfig failed flag to FALSE.\n", ptext(pkg));
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, cmd_id, 0, 0, 0);
    pm_send_next_coord_req(pkg);
}

void node_enabled_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_NODE_ENABLING},
                                "Reconfig occured after sending node enabled request for package %s.\n",
                                "Package %s is set from P_COORD_NODE_ENABLING->P_COORD_NONE\n"))
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Setting the package %s node enabling flag.\n", ptext(pkg));
    pm_set_status(pkg, 0);
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        if (st != 0)
            pm_coord_peer_fault(pkg, m, st, NODE_ENABLED_REQ, cmd_id);
        else
            pm_end_cmd(pkg, cmd_id, 0, 0, m.node_id);
    }
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void set_node_flag_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (!pm_coord_judge_replies(pkg, replies, 0, true, {P_COORD_NODE_FLAG_SETTING},
                                "Reconfig occured after sending node flag request for package %s.\n",
                                "Package %s is set from P_COORD_NODE_FLAG_SETTING->P_COORD_NONE\n"))
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Setting the package %s node flag.\n", ptext(pkg));
    pm_set_status(pkg, 0);
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        if (st != 0) {
            pm_coord_peer_fault(pkg, m, st, NODE_FLAG_REQ, 0);
            continue;
        }
        if (pkg->set_node_flag_work != P_CLEAR_P_NODE_HALTED) {
            pkg->halt_reason = 0;
            pm_end_cmd(pkg, 0, 0, 0, m.node_id);
        }
    }
    pkg->set_node_flag_work = 0;
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void reset_rc_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {},
                                "Reconfig occured after sending reset rc request for package %s.\n", nullptr))
        return;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        pm_end_cmd(pkg, cmd_id, st == PM_STATUS_UNKNOWN_MSG ? (uint32_t)ENOSYS : st, 0, m.node_id);
    }
}

void runtime_flag_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_RUNTIME_FLAG_SETTING},
                                "Reconfig occured after sending runtime flag request for package %s.\n",
                                "Package %s is set from P_COORD_RUNTIME_FLAG_SETTING -> P_COORD_NONE\n"))
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Setting the package %s runtime flags 0x%x.\n", ptext(pkg),
            coord_word(pkg, PC_RUNTIME_FLAGS));
    pm_set_status(pkg, 0);
    cl_event *ev = cmd_id != 0 ? pkg_get_running_cmd(pkg, cmd_id) : nullptr;
    if (ev != nullptr && pm_cmd_of(ev)->op == PM_CMD_HALT && pkg->succ_halt_timeout == 0) {
        std::vector<uint32_t> nodes;
        for (uint32_t i = 0; i < replies->num_replies; i++) {
            const cl_comm_msg_t &m = replies->replies[i];
            if (pm_coord_reply_status(m) == 0 && pm_find_node(pkg, m.node_id) != nullptr &&
                pm_get_node_p_state(pkg, (int32_t)m.node_id) == P_HALT_WAIT)
                nodes.push_back(m.node_id);
        }
        if (!nodes.empty())
            pm_add_and_send_coord_request(pkg, nodes.data(), uint32_t(nodes.size()), HALT_REQ, 0, cmd_id, 0);
    }
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void maintenance_switch_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    uint32_t was = pkg->p_coord_state;
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_MAINTENANCING_ON, P_COORD_MAINTENANCING_OFF},
                                "Reconfig occured after sending maintenance request for package %s.\n", nullptr))
        return;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        PKG_LOG(CL_LOG_ACTION, 3, "maintenance_reply_handler_ver2: pkg %s is from node_id %d status %d\n", ptext(pkg),
                (int)m.node_id, (int)st);
        p_node *n = pm_find_node(pkg, m.node_id);
        if (n == nullptr || (st != 0 && st != EAGAIN)) {
            pm_coord_peer_fault(pkg, m, st, MAINTENANCE_REQ, cmd_id);
            continue;
        }
        if (st != 0 && was == P_COORD_MAINTENANCING_OFF) {
            set_node_flag(n, P_NODE_MAINTENANCE, true);
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to turn off maintenance mode for package %s. Some package component has failed.\n",
                    ptext(pkg));
        } else if (st != 0) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to turn on maintenance mode for package %s. Some package component has failed.\n",
                    ptext(pkg));
        }
        pm_end_cmd(pkg, cmd_id, st, 0, m.node_id);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is set from P_COORD_MAINTENANCING->P_COORD_NONE\n", ptext(pkg));
    pm_set_status(pkg, 0);
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

int pm_setting_reply_dispatch(pm_package *pkg, cl_comm_replies *replies, const pm_reply_key *key)
{
    uint32_t v = key->value;
    if ((key->op == HALT_WAIT_REQ || key->op == HALT_REQ) && v == kExtraOwnerHalt) {
        extra_owner_reply(pkg, replies, key->op);
        return 1;
    }
    switch (key->op) {
    case INQUIRY_REQ: inquiry_reply_handler_ver2(pkg, replies); return 1;
    case UPDATE_REQ: update_reply_handler_ver2(pkg, replies); return 1;
    case SWITCH_ENABLED_REQ: switch_enabled_reply_handler_ver2(pkg, replies, v); return 1;
    case NODE_ENABLED_REQ: node_enabled_reply_handler_ver2(pkg, replies, v); return 1;
    case RESET_RC_REQ: reset_rc_reply_handler_ver2(pkg, replies, v); return 1;
    case NODE_FLAG_REQ: set_node_flag_reply_handler_ver2(pkg, replies); return 1;
    case RUNTIME_FLAG_REQ: runtime_flag_reply_handler_ver2(pkg, replies, v); return 1;
    case MAINTENANCE_REQ: maintenance_switch_reply_handler_ver2(pkg, replies, v); return 1;
    case RECONFIGURE_REQ: reconfigure_reply_handler_ver2(pkg, replies, v); return 1;
    case CURRENT_SITE_ID_REQ: set_current_site_id_reply_handler_ver2(pkg, replies); return 1;
    case RECONFIG_FAILED_CLEAR_REQ: reconfig_failed_clear_reply_handler_ver2(pkg, replies, v); return 1;
    default: return 0;
    }
}
