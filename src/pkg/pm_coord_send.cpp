// Coordinator requests to owners: START_REQ, HALT_REQ (also
// for ABORT_REQ), FAIL_REQ, HALT_WAIT_REQ and FAIL_WAIT_REQ with their
// reply handlers, and the follow-ups after a reformation.
//
// A reply whose status lies outside what the request allows (an owner's
// 0x7ffffffe or 0x7fffffff among them) is a peer fault, not ours: that
// node is taken as failed for the request (owner_eval_status 0), its
// command ends there with EIO (5), the node is otherwise left unchanged,
// and the daemon goes on.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t ptype(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }
bool multi(const pm_package *pkg) { return ptype(pkg) != P_FAILOVER_TYPE; }
uint32_t node_state(const p_node *n) { return pm_w(n->node_info[PN_STATE]); }
void set_flag(p_node *n, uint32_t f, bool on)
{
    uint32_t v = pm_w(n->node_info[PN_LOCAL_FLAGS]);
    pm_set_w(n->node_info[PN_LOCAL_FLAGS], on ? (v | f) : (v & ~f));
}

// Builds and sends one request: 0, or 26 after the send-failure line.
int send_request(pm_package *pkg, uint32_t op, int32_t sub_op, uint32_t cmd_id, const uint32_t *nodes, uint32_t count,
                 const char *text, const char *fail_line)
{
    size_t tlen = text != nullptr ? strlen(text) : 0;
    auto *msg = static_cast<uint8_t *>(hm_alloc(PM_REQ_LEN + 1 + tlen));
    pm_reply_key *key = nullptr;
    pm_build_request_internal(msg, op, (uint32_t)sub_op, pkg, cmd_id, &key);
    uint32_t len = PM_REQ_LEN;
    if (text != nullptr) {
        hm_put_be32(msg + 4 * 9, uint32_t(tlen + 1));
        hm_put_be32(msg + 4 * 10, PM_REQ_ATTACH_OFFSET);
        memcpy(msg + PM_REQ_LEN, text, tlen + 1);
        len = uint32_t(PM_REQ_LEN + tlen + 1);
    } else if (op == START_REQ || op == HALT_REQ) {
        len = PM_REQ_LEN + 1; // one zero byte follows the header
    }
    int rc = pm_env_now->comm_send(nodes, count, msg, len, 18, key, pm_event_queue);
    hm_free(msg);
    rc = pm_check_comm_send_and_reply(rc);
    if (rc != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "%s\n", fail_line);
        hm_free(key);
        return ETXTBSY;
    }
    return 0;
}

// The node's environment as text (the p_node's yo is deleted), or none.
char *take_node_env(pm_package *pkg, uint32_t node_id, bool abort_to_no)
{
    p_node *n = pm_find_node(pkg, node_id);
    if (n == nullptr || n->node_env_yo == nullptr)
        return nullptr;
    if (abort_to_no) {
        yo *list = yo_map_get(n->node_env_yo, "env_vars");
        if (list != nullptr && yo_is_list(list))
            yo_list_each(list, [](yo *e, void *) { set_abort_env_var(e); }, nullptr);
    }
    size_t len = 0;
    char *text = yo_serialize(n->node_env_yo, &len);
    yo_delete(&n->node_env_yo);
    return text;
}

const char *ptext(const pm_package *pkg) { return pm_pkg_name(pkg); }

p_node *replying_node(pm_package *pkg, const cl_comm_msg_t &m)
{
    p_node *n = pm_find_node(pkg, m.node_id);
    if (n == nullptr)
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Reply from node %d, which is not a node of package %s, ignored.\n",
                (int)m.node_id, ptext(pkg));
    return n;
}

// Ends the command at each replying node whose status was allowed.
void end_on_nodes(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id, uint32_t allowed_fault)
{
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        uint32_t st = pm_coord_reply_status(m);
        if (st != 0 && st != allowed_fault)
            continue; // ended by pm_coord_peer_fault
        pm_end_cmd(pkg, cmd_id, st, 0, m.node_id);
    }
}

void collect(pm_package *pkg, cl_comm_replies *replies, uint32_t state, uint32_t **ids, uint32_t *count)
{
    pm_get_nodes_from_reply(pkg, replies->replies, replies->num_replies, state, ids, count);
}

} // namespace

// ---- support

void pm_get_nodes_from_reply(pm_package *pkg, const cl_comm_msg_t *replies, uint32_t num_replies, uint32_t p_state,
                             uint32_t **node_ids, uint32_t *count)
{
    *node_ids = nullptr;
    *count = 0;
    if (pkg->p_nodes.count == 0)
        return;
    auto *ids = static_cast<uint32_t *>(hm_alloc(sizeof(uint32_t) * pkg->p_nodes.count));
    uint32_t n = 0;
    for (uint32_t i = 0; i < num_replies && n < (uint32_t)pkg->p_nodes.count; i++) {
        if (pm_coord_reply_status(replies[i]) != 0)
            continue;
        if (pm_get_node_p_state(pkg, (int32_t)replies[i].node_id) == p_state && pm_find_node(pkg, replies[i].node_id))
            ids[n++] = replies[i].node_id;
    }
    if (n == 0) {
        hm_free(ids);
        return;
    }
    *node_ids = ids;
    *count = n;
}

void set_abort_env_var(yo *entry)
{
    if (entry == nullptr || !yo_is_string(entry))
        return;
    const char *t = yo_string_get(entry);
    if (t != nullptr && strstr(t, "HM_ABORT_HALT_ON_FAILURE=yes") != nullptr)
        yo_string_set(entry, "HM_ABORT_HALT_ON_FAILURE=no");
}

// ---- requests

int pm_start_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t sub_op)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && num_ids > 0);
    for (uint32_t i = 0; i < num_ids; i++)
        PKG_LOG(CL_LOG_ACTION, 2, "start_req_ver2: Start request for package %s(%d) on node %d.\n", ptext(pkg),
                (int)pkg->id, (int)node_ids[i]);
    char *text = nullptr;
    if (pm_is_node_maintenance_on(pkg)) {
        text = take_node_env(pkg, node_ids[0], false);
        if (text != nullptr) {
            if (pkg->env_yo != nullptr)
                yo_delete(&pkg->env_yo);
            pkg->env_yo = yo_unserialize(text, strlen(text) + 1);
            PKG_LOG(CL_LOG_ACTION, 3, "pm_coord_start_req: passing in environment %s \n", text);
        }
    }
    char fail[160];
    snprintf(fail, sizeof fail,
             "Reconfig occured while sending Start request for Package %s. Start Request failed.", ptext(pkg));
    int rc = send_request(pkg, START_REQ, sub_op, cmd_id, node_ids, num_ids, text, fail);
    hm_free(text);
    if (rc != 0)
        return rc;
    pkg->p_coord_state = P_COORD_STARTING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_STARTING\n", ptext(pkg));
    return 0;
}

int pm_halt_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && num_ids > 0);
    int32_t sub_op = 0;
    for (uint32_t i = 0; i < num_ids; i++) {
        p_node *n = pm_find_node(pkg, node_ids[i]);
        sub_op = n != nullptr ? n->node_halt_reason : PM_HALT_NONE;
        PKG_LOG(CL_LOG_ACTION, 2, "halt_req_ver2: Halt request for package %s(%d) on node %d with halt reason %d.\n",
                ptext(pkg), (int)pkg->id, (int)node_ids[i], (int)sub_op);
    }
    char *text = take_node_env(pkg, node_ids[0], pm_is_node_maintenance_on(pkg) != 0);
    if (text != nullptr)
        PKG_LOG(CL_LOG_ACTION, 3, "pm_coord_halt_req: passing in environment %s \n", text);
    char fail[160];
    snprintf(fail, sizeof fail, "Reconfig occured while sending Halt request for Package %s. Halt Request failed.",
             ptext(pkg));
    int rc = send_request(pkg, HALT_REQ, sub_op, cmd_id, node_ids, num_ids, text, fail);
    hm_free(text);
    if (rc != 0)
        return rc;
    pm_log_halt_reason_all(pkg, node_ids, num_ids);
    pkg->p_coord_state = P_COORD_HALTING;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_HALTING\n", ptext(pkg));
    return 0;
}

namespace {

int simple_request(pm_package *pkg, uint32_t op, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                   const char *node_fmt, const char *fail_what, uint32_t state, const char *state_line, bool log_reasons)
{
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE && num_ids > 0);
    int32_t sub_op = 0;
    for (uint32_t i = 0; i < num_ids; i++) {
        p_node *n = pm_find_node(pkg, node_ids[i]);
        sub_op = n != nullptr ? n->node_halt_reason : PM_HALT_NONE;
        if (op == FAIL_REQ)
            PKG_LOG(CL_LOG_ACTION, 2, node_fmt, "fail_request_ver2", ptext(pkg), (int)pkg->id, (int)node_ids[i],
                    (int)sub_op);
        else
            PKG_LOG(CL_LOG_ACTION, 2, node_fmt, ptext(pkg), (int)pkg->id, (int)node_ids[i], (int)sub_op);
    }
    char fail[200];
    snprintf(fail, sizeof fail, "Reconfig occured while sending %s request for Package %s. %s Request failed.",
             fail_what, ptext(pkg), fail_what);
    int rc = send_request(pkg, op, sub_op, cmd_id, node_ids, num_ids, nullptr, fail);
    if (rc != 0)
        return rc;
    if (log_reasons)
        pm_log_halt_reason_all(pkg, node_ids, num_ids);
    pkg->p_coord_state = state;
    PKG_LOG(CL_LOG_ACTION, 3, state_line, ptext(pkg));
    return 0;
}

} // namespace

int pm_fail_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids)
{
    return simple_request(pkg, FAIL_REQ, node_ids, num_ids, 0,
                          "%s: Sending fail request for package %s (%d) to node %d halt reason %d.\n", "Halt",
                          P_COORD_FAILING, "Package %s is P_COORD_FAILING\n", true);
}

int pm_halt_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id)
{
    return simple_request(pkg, HALT_WAIT_REQ, node_ids, num_ids, cmd_id,
                          "halt_wait_req_ver2: Halt_wait request for package %s(%d) on node %d with halt reason %d.\n",
                          "Halt_wait", P_COORD_HALT_WAITING, "Package %s is P_COORD_HALT_WAITING\n", false);
}

int pm_fail_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids)
{
    return simple_request(pkg, FAIL_WAIT_REQ, node_ids, num_ids, 0,
                          "fail_wait_req_ver2: Fail_wait request for package %s(%d) on node %d with halt reason %d.\n",
                          "Fail_wait", P_COORD_FAIL_WAITING, "Package %s is P_COORD_FAIL_WAITING\n", false);
}

// ---- replies

void start_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_STARTING},
                                "Reconfig occured after sending start request for package %s.\n",
                                "Package %s is set from P_COORD_STARTING -> P_COORD_NONE\n"))
        return;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        PKG_LOG(CL_LOG_ACTION, 3, "start_request_ver2: reply %d of %d is from node_id %d\n", (int)i + 1,
                (int)replies->num_replies, (int)m.node_id);
        uint32_t st = pm_coord_reply_status(m);
        if (st != 0 && st != EINVAL) {
            pm_coord_peer_fault(pkg, m, st, START_REQ, cmd_id);
            continue;
        }
        p_node *n = replying_node(pkg, m);
        if (n == nullptr)
            continue;
        if (st == EINVAL) {
            n->owner_eval_status = 0;
            PKG_LOG(CL_LOG_ACTION, 3, "start_reply_ver2: Setting eligibility info forpackage %s(%d) on node %d to %s.\n",
                    ptext(pkg), (int)pkg->id, (int)m.node_id, "FALSE");
            pkg->halt_reason = 4;
            pm_set_p_state(pkg, m.node_id, P_NOT_OWNED, 0);
            if (!multi(pkg))
                pm_set_w(pkg->p_coord_info[PC_OWNER], (uint32_t)-1);
            continue;
        }
        if (uint32_t other = node_state(n) != P_RUNNING ? pm_other_holder(pkg, m.node_id, P_STARTING) : 0) {
            // Another node's notification came in while the start was on
            // its way: the view keeps that holder, and the notifications
            // that follow settle which of the two runs the package.
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "start_req_ver2: Start of failover package %s accepted by node %d while node %d holds it; the "
                    "view keeps node %d.\n",
                    ptext(pkg), (int)m.node_id, (int)other, (int)other);
            continue;
        }
        if (!multi(pkg)) {
            pm_set_w(pkg->p_coord_info[PC_OWNER], m.node_id);
            pm_set_w(pkg->p_coord_info[PC_SITE], pm_w(n->node_info[PN_SITE]));
        } else {
            pm_set_w(pkg->p_coord_info[PC_OWNER], 0);
            pm_set_w(pkg->p_coord_info[PC_SITE], (uint32_t)-1);
        }
        if (node_state(n) != P_RUNNING) {
            pm_set_p_state(pkg, m.node_id, P_STARTING, 0);
            PKG_LOG(CL_LOG_ACTION, 3, "start_req_ver2: Replied P_SUCCESS for pkg %s on node %d\n", ptext(pkg),
                    (int)m.node_id);
        } else {
            PKG_LOG(CL_LOG_ACTION, 3,
                    "start_req_ver2: Replied P_SUCCESS for pkg %s on node %d is ignored because it is already "
                    "RUNNING.\n",
                    ptext(pkg), (int)m.node_id);
        }
        set_flag(n, P_NODE_HALTED | P_NODE_FAILED, false);
        n->node_halt_reason = PM_HALT_NONE;
    }
    if (pm_clear_halted_req_OK(pkg))
        pm_add_and_send_coord_request(pkg, nullptr, 0, RUNTIME_FLAG_REQ, P_CLEAR_P_HALTED, 0, 0);
    PKG_LOG(CL_LOG_ACTION, 3,
            "Setting the package state for package %s on coordinator to P_STARTING, owner id = %d, current_site_id = "
            "%d\n",
            ptext(pkg), (int)pm_w(pkg->p_coord_info[PC_OWNER]), (int)pm_w(pkg->p_coord_info[PC_SITE]));
    pm_set_status(pkg, 0);
    pm_add_and_send_coord_request(pkg, nullptr, 0, CURRENT_SITE_ID_REQ, 0, 0, 0);
    pm_place_all(pkg);
    end_on_nodes(pkg, replies, cmd_id, EINVAL);
    pm_send_next_coord_req(pkg);
}

namespace {

// HALT_REQ, FAIL_REQ: per reply; returns the remembered refusal (0 or 13).
uint32_t halting_replies(pm_package *pkg, cl_comm_replies *replies, uint32_t op, uint32_t cmd_id, const char *reply_fmt,
                         const char *ignored_fmt, uint32_t to_state)
{
    uint32_t refused = 0;
    bool maint = pm_is_node_maintenance_on(pkg) != 0;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        PKG_LOG(CL_LOG_ACTION, 3, reply_fmt, (int)i + 1, (int)replies->num_replies, (int)m.node_id);
        uint32_t st = pm_coord_reply_status(m);
        if (st == EACCES) {
            refused = st;
            continue;
        }
        if (st != 0) {
            pm_coord_peer_fault(pkg, m, st, op, cmd_id);
            continue;
        }
        p_node *n = replying_node(pkg, m);
        if (n == nullptr)
            continue;
        if (node_state(n) == P_NOT_OWNED) {
            PKG_LOG(CL_LOG_ACTION, 3, ignored_fmt, ptext(pkg), (int)m.node_id);
        } else {
            pm_set_p_state(pkg, m.node_id, to_state, 0);
        }
        if (op == HALT_REQ) {
            if (maint)
                n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
            set_flag(n, P_NODE_HALTED, true);
        } else if (op == FAIL_REQ) {
            set_flag(n, P_NODE_FAILED, true);
        }
        if (op == HALT_REQ || op == FAIL_REQ) {
            set_flag(n, P_NODE_RESTART, false);
            n->succ_timer_expired = 0;
            n->node_halt_reason = PM_HALT_NONE;
            n->halter_id = 0;
        }
    }
    return refused;
}

} // namespace

void halt_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_HALTING},
                                "Reconfig occured after sending halt request for package %s.\n",
                                "Package %s is set from P_COORD_HALTING -> P_COORD_NONE\n"))
        return;
    uint32_t refused = halting_replies(
        pkg, replies, HALT_REQ, cmd_id, "halt_reply_handler_ver2: reply %d of %d is from node_id %d\n",
        "halt_reply_handler: Replied P_SUCCESS for pkg %s on node %d is ignored because it is already NOT_OWNED.\n",
        P_HALTING);
    bool maint = pm_is_node_maintenance_on(pkg) != 0;
    if (maint && pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
    if (refused == 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting the package state for package %s on coordinator to P_HALTING, owner id = %d.\n",
                ptext(pkg), (int)pm_w(pkg->p_coord_info[PC_OWNER]));
        pm_set_status(pkg, 0);
    }
    pkg->halt_reason = refused;
    if (maint) {
        uint32_t *ids = nullptr, count = 0;
        collect(pkg, replies, P_HALTING, &ids, &count);
        if (count > 0 && pm_set_halted_req_OK(pkg, ids, count, cmd_id))
            pm_add_and_send_coord_request(pkg, ids, count, RUNTIME_FLAG_REQ, P_SET_P_HALTED, cmd_id, 0);
        hm_free(ids);
    }
    if (refused == 0)
        pm_place_all(pkg);
    end_on_nodes(pkg, replies, cmd_id, EACCES);
    pm_send_next_coord_req(pkg);
}

void fail_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (!pm_coord_judge_replies(pkg, replies, 0, true, {P_COORD_FAILING},
                                "Reconfig occured after sending fail request for package %s.\n",
                                "Package %s is set from P_COORD_FAILING -> P_COORD_NONE\n"))
        return;
    uint32_t refused = halting_replies(
        pkg, replies, FAIL_REQ, 0, "fail_reply_handler_ver2: reply %d of %d is from node_id %d\n",
        "fail_reply_handler: Replied P_SUCCESS for pkg %s on node %d is ignored because it is already NOT_OWNED.\n",
        P_FAILING);
    if (refused == 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting the package state for package %s on coordinator to P_FAILING, owner id = %d.\n",
                ptext(pkg), (int)pm_w(pkg->p_coord_info[PC_OWNER]));
        pm_set_status(pkg, 0);
        pm_place_all(pkg);
    }
    pkg->halt_reason = refused;
    end_on_nodes(pkg, replies, 0, EACCES);
    pm_send_next_coord_req(pkg);
}

void halt_wait_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id)
{
    if (!pm_coord_judge_replies(pkg, replies, cmd_id, true, {P_COORD_HALT_WAITING},
                                "Reconfig occured after sending halt_wait request for package %s.\n",
                                "Package %s is set from P_COORD_HALT_WAITING -> P_COORD_NONE\n"))
        return;
    uint32_t refused = halting_replies(
        pkg, replies, HALT_WAIT_REQ, cmd_id, "halt_wait_reply_handler: reply %d of %d is from node_id %d\n",
        "halt_reply_handler: Replied P_SUCCESS for pkg %s on node %d is ignored because it is already NOT_OWNED.\n",
        P_HALT_WAIT);
    if (refused == 0) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Setting the package state for package %s on coordinator to P_HALT_WAITING, owner id = %d.\n",
                ptext(pkg), (int)pm_w(pkg->p_coord_info[PC_OWNER]));
        pm_set_status(pkg, 0);
    }
    uint32_t *ids = nullptr, count = 0;
    collect(pkg, replies, P_HALT_WAIT, &ids, &count);
    if (count > 0 && pm_set_halted_req_OK(pkg, ids, count, cmd_id))
        pm_add_and_send_coord_request(pkg, ids, count, RUNTIME_FLAG_REQ, P_SET_P_HALTED, cmd_id, 0);
    else if (count > 0 && pkg->succ_halt_timeout == 0)
        pm_add_and_send_coord_request(pkg, ids, count, HALT_REQ, 0, cmd_id, 0);
    hm_free(ids);
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

void fail_wait_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (!pm_coord_judge_replies(pkg, replies, 0, true, {P_COORD_FAIL_WAITING},
                                "Reconfig occured after sending fail_wait request for package %s.\n",
                                "Package %s is set from P_COORD_FAIL_WAITING -> P_COORD_NONE\n"))
        return;
    uint32_t refused = halting_replies(
        pkg, replies, FAIL_WAIT_REQ, 0, "fail_wait_reply_handler: reply %d of %d is from node_id %d\n",
        "fail_wait_reply_handler: Replied P_SUCCESS for pkg %s on node %d is ignored because it is already "
        "NOT_OWNED.\n",
        P_FAIL_WAIT);
    if (refused == 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting the package state for package %s on coordinator to P_FAIL_WAIT, owner id = %d.\n",
                ptext(pkg), (int)pm_w(pkg->p_coord_info[PC_OWNER]));
        pm_set_status(pkg, 0);
    }
    if (pkg->succ_halt_timeout == 0) {
        uint32_t *ids = nullptr, count = 0;
        collect(pkg, replies, P_FAIL_WAIT, &ids, &count);
        if (count > 0)
            pm_add_and_send_coord_request(pkg, ids, count, FAIL_REQ, 0, 0, 0);
        hm_free(ids);
    }
    end_on_nodes(pkg, replies, 0, EACCES);
    pm_place_all(pkg);
    pm_send_next_coord_req(pkg);
}

// ---- follow-ups

void pm_process_succ_halt_timer_expired(pm_package *pkg)
{
    for (uint32_t state : {(uint32_t)P_HALT_WAIT, (uint32_t)P_FAIL_WAIT}) {
        std::vector<uint32_t> ids;
        for (p_node *n : cf_each<p_node>(pkg->p_nodes))
            if (node_state(n) == state && n->succ_timer_expired == 1)
                ids.push_back(pm_node_id_of(n));
        if (!ids.empty())
            pm_add_and_send_coord_request(pkg, ids.data(), uint32_t(ids.size()),
                                          state == P_HALT_WAIT ? HALT_REQ : FAIL_REQ, 0, 0, 0);
    }
}

void pm_process_interconnect_failure(pm_package *pkg)
{
    if (ptype(pkg) != P_MULTI_NODE)
        return;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (n->interconnect_failed == 1) {
            uint32_t id = pm_node_id_of(n);
            pm_add_and_send_coord_request(pkg, &id, 1, INTERCONNECT_FAILED_REQ, 0, 0, 0);
            return;
        }
}

void pm_process_package_reconfiguration(pm_package *pkg)
{
    std::vector<uint32_t> ids;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (node_state(n) == P_RECONFIGURE_WAIT)
            ids.push_back(pm_node_id_of(n));
    if (!ids.empty())
        pm_add_and_send_coord_request(pkg, ids.data(), uint32_t(ids.size()), RECONFIGURE_REQ, 0, 0, 0);
}
