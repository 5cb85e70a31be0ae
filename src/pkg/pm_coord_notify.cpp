// Coordinator handling of owner notifications: the
// dispatcher of notifications (ops 21-36, 39) and one handler per op,
// bringing the coordinator's view of the package up to date, ending the
// command that waits for the outcome, queueing follow-up requests and
// asking for placement, where failover is decided.
//
// Peer input is not trusted to be sound: a notification without a handler
// (25 among them) is answered 0x7ffffffe and logged; one from a node the
// package does not list, for a handler that needs that node, is logged
// and dropped after its answer, as is an unknown package's notification.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t ptype(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }
bool failover(const pm_package *pkg) { return ptype(pkg) == P_FAILOVER_TYPE; }
uint32_t nstate(const p_node *n) { return pm_w(n->node_info[PN_STATE]); }
void set_flag(p_node *n, uint32_t f, bool on)
{
    uint32_t v = pm_w(n->node_info[PN_LOCAL_FLAGS]);
    pm_set_w(n->node_info[PN_LOCAL_FLAGS], on ? (v | f) : (v & ~f));
}

void msg_free(void *p)
{
    auto *m = static_cast<cl_comm_msg_t *>(p);
    cl_comm_free(&m, 1);
}

void postpone(cl_comm_msg_t *msg)
{
    cl_enqueue_event(pm_postponed_events, cl_create_event(CL_REMOTE_MSG_EVENT, msg, msg_free));
}

struct note {
    const cl_comm_msg_t *msg;
    pm_package *pkg;
    const char *sender;
    uint32_t node;     // the sender
    int32_t reason;    // word 5
};

void set_coord_word(pm_package *pkg, int w, uint32_t v) { pm_set_w(pkg->p_coord_info[w], v); }

void adjust_node_halt_failed(p_node *n, int32_t code)
{
    uint32_t old = nstate(n);
    if (code == 0 || code == -3) {
        PKG_LOG(CL_LOG_ACTION, 3, "Clearing halt failed flag, old p_state=%d, error=%d\n", (int)old, (int)code);
        set_flag(n, P_NODE_HALT_FAILED, false);
    } else {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting halt failed flag, old p_state=%d, error=%d\n", (int)old, (int)code);
        set_flag(n, P_NODE_HALT_FAILED, true);
    }
}

void adjust_reconfig_failed(pm_package *pkg)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (pm_w(n->node_info[PN_RECONFIG_FAILED]) != 0)
            return;
    set_coord_word(pkg, PC_RECONFIG_FAILED, 0);
}

void check_module_script_present(yo *entry, void *result)
{
    if (entry == nullptr || !yo_is_string(entry))
        return;
    const char *t = yo_string_get(entry);
    if (t == nullptr || strstr(t, "HM_MOD_SCRIPT_INDEX") == nullptr)
        return;
    const char *eq = strchr(t, '=');
    if (eq == nullptr)
        return;
    auto *r = static_cast<int64_t *>(result);
    *r = strtol(eq + 1, nullptr, 10);
}

// Algorithm 2: the end of a run on the node.
void end_of_run(const note &n, p_node *node, bool clear_enabled = false)
{
    uint32_t s = nstate(node);
    if (s == P_HALTING || s == P_FAILING)
        adjust_node_halt_failed(node, n.reason);
    pm_set_p_state(n.pkg, n.node, P_NOT_OWNED, 1);
    if (clear_enabled)
        set_flag(node, P_NODE_ENABLED, false);
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_w(node->node_info[PN_RECONFIG_FAILED], 0);
    if (pm_w(n.pkg->p_coord_info[PC_RECONFIG_FAILED]) == 1)
        adjust_reconfig_failed(n.pkg);
}

void requeue_inquiry(pm_package *pkg)
{
    if (pkg->p_coord_state == P_COORD_INQUIRING)
        pm_add_and_send_coord_request(pkg, nullptr, 0, INQUIRY_REQ, P_FIND_OWNER, 0, 0);
}

p_node *need_node(const note &n)
{
    p_node *node = pm_find_node(n.pkg, n.node);
    if (node == nullptr)
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Notification for package %s from node %s, which the package does not list, dropped.\n",
                pm_pkg_name(n.pkg), n.sender);
    return node;
}

// A failover package runs on one node at most: a notification that would
// have it owned on a second node (stale, or not from a sound peer) is
// dropped and logged, never acted upon. The handlers whose run ends with
// the node not owning the package skip only the refused step on the way
// and still take that end.
bool set_node_state(const note &n, uint32_t state, int stamp)
{
    if (uint32_t other = pm_other_holder(n.pkg, n.node, state)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Notification for failover package %s from node %s would have it %s on node %d while it is %s on "
                "node %d; dropped.\n",
                pm_pkg_name(n.pkg), n.sender, pkg_p_state_string(state), (int)n.node,
                pkg_p_state_string(pm_get_node_p_state(n.pkg, (int32_t)other)), (int)other);
        return false;
    }
    pm_set_p_state(n.pkg, n.node, state, stamp);
    return true;
}

// The common tail of the fail-wait notifications.
void fail_wait_tail(const note &n)
{
    if (n.pkg->succ_halt_timeout == 0) {
        uint32_t id = n.node;
        pm_add_and_send_coord_request(n.pkg, &id, 1, FAIL_REQ, 0, 0, 0);
    } else {
        pm_place_all(n.pkg);
    }
}

void notify_running(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    if (nstate(node) == P_NOT_OWNED) {
        if (!set_node_state(n, P_STARTING, 0))
            return;
        set_flag(node, P_NODE_HALTED | P_NODE_FAILED, false);
        pm_set_status(pkg, 0);
    }
    if (nstate(node) == P_RECONFIGURING) {
        if (!set_node_state(n, P_RUNNING, 0))
            return;
        if (n.reason == 18) {
            set_coord_word(pkg, PC_RECONFIG_FAILED, 1);
            pm_set_w(node->node_info[PN_RECONFIG_FAILED], 1);
            if (failover(pkg))
                pm_add_and_send_coord_request(pkg, nullptr, 0, SWITCH_ENABLED_REQ, P_DISABLED, 0, 0);
        }
    } else {
        if (failover(pkg)) {
            set_coord_word(pkg, PC_LAST_RUN_NODE, n.node);
            PKG_LOG(CL_LOG_ACTION, 3, "notify_running_handler_ver2::The value of last_run_node in p_coord_info is: %d\n",
                    (int)n.node);
        }
        if (!set_node_state(n, P_RUNNING, 1))
            return;
    }
    if (pkg->env_yo != nullptr) {
        size_t len = 0;
        char *text = yo_serialize(pkg->env_yo, &len);
        if (text != nullptr) {
            PKG_LOG(CL_LOG_ACTION, 3, "Environmental variables env_yo ==> %s\n", text);
            if (strstr(text, "HM_MOD_SCRIPT_INDEX") != nullptr) {
                int64_t index = -1;
                yo *list = yo_map_get(pkg->env_yo, "env_vars");
                if (list != nullptr && yo_is_list(list))
                    yo_list_each(list, check_module_script_present, &index);
                if (index >= 0)
                    node->node_info[PN_MOD_SCRIPT_INDEX] = (uint32_t)index;
            }
            hm_free(text);
        }
    }
    pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, 0, 0, 0, n.node);
    if (pm_clear_halted_req_OK(pkg))
        pm_add_and_send_coord_request(pkg, nullptr, 0, RUNTIME_FLAG_REQ, P_CLEAR_P_HALTED, 0, 0);
    pm_place_all(pkg);
}

void notify_halt(const note &n)
{
    if (need_node(n) == nullptr)
        return;
    if (!set_node_state(n, P_HALTING, 0))
        return;
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(n.pkg, 0);
    pm_end_cmd(n.pkg, 0, 0, 0, n.node);
    pm_place_all(n.pkg);
}

void notify_not_owner(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    if (nstate(node) == P_RUNNING) {
        if (pkg->p_coord_state == P_COORD_FAILING) {
            set_node_state(n, P_FAILING, 0);
            set_flag(node, P_NODE_RESTART, false);
            set_flag(node, P_NODE_FAILED, true);
        } else {
            set_node_state(n, P_HALTING, 0);
            set_flag(node, P_NODE_HALTED, true);
            set_flag(node, P_NODE_RESTART, false);
        }
        node->succ_timer_expired = 0;
        pm_set_status(pkg, 0);
    } else if (nstate(node) == P_NOT_OWNED && pkg->p_coord_state == P_COORD_STARTING) {
        set_node_state(n, P_STARTING, 0);
        pm_set_status(pkg, 0);
    }
    end_of_run(n, node);
    // A node that halted beside the owner (two claimants after a
    // reformation) leaves the owner as it is.
    uint32_t owner = pm_w(pkg->p_coord_info[PC_OWNER]);
    if (failover(pkg) && (owner == n.node || owner == (uint32_t)-1)) {
        set_coord_word(pkg, PC_OWNER, (uint32_t)-1);
        set_coord_word(pkg, PC_LAST_RUN_NODE, (uint32_t)-1);
        PKG_LOG(CL_LOG_ACTION, 3, "notify_not_owner_handler_ver2: For package %s setting last run node to P_NO_OWNER.\n",
                pm_pkg_name(pkg));
    }
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, 0, 0, 0, n.node);
    node->interconnect_failed = 0;
    pm_process_interconnect_failure(pkg);
    pm_place_all(pkg);
}

void notify_fail_wait(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    if (!set_node_state(n, P_FAIL_WAIT, 0))
        return;
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(n.pkg, 0);
    node->node_halt_reason = pm_convert_owner_halt_reason(n.reason);
    fail_wait_tail(n);
}

void notify_n_disable(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    if (nstate(node) == P_RUNNING) {
        if (failover(pkg)) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Node disable for running failover package %s from node %s dropped.\n",
                    pm_pkg_name(pkg), n.sender);
            return;
        }
        set_node_state(n, P_HALT_WAIT, 0);
        pm_set_status(pkg, 0);
    } else if (nstate(node) == P_NOT_OWNED && pkg->p_coord_state == P_COORD_STARTING && !failover(pkg)) {
        set_node_state(n, P_STARTING, 0);
        pm_set_status(pkg, 0);
    }
    end_of_run(n, node, true);
    if (failover(pkg)) {
        set_coord_word(pkg, PC_LAST_RUN_NODE, (uint32_t)-1);
        PKG_LOG(CL_LOG_ACTION, 3, "notify_n_disable_handler_ver2: For package %s setting last run node to P_NO_OWNER.\n",
                pm_pkg_name(pkg));
        set_coord_word(pkg, PC_OWNER, (uint32_t)-1);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "node_disable_handler: Setting owner_eval_status for package %s(%d) on node %d.\n",
            pm_pkg_name(pkg), (int)pkg->id, (int)n.node);
    node->owner_eval_status = 0;
    requeue_inquiry(pkg);
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, 0, 0, 0, n.node);
    pm_place_all(pkg);
}

void notify_sw_disable(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    if (nstate(node) == P_RUNNING) {
        set_node_state(n, P_HALTING, 0);
        pm_set_status(pkg, 0);
    } else if (nstate(node) == P_NOT_OWNED && pkg->p_coord_state == P_COORD_STARTING && !failover(pkg)) {
        set_node_state(n, P_STARTING, 0);
        pm_set_status(pkg, 0);
    }
    end_of_run(n, node);
    if (failover(pkg))
        set_coord_word(pkg, PC_OWNER, (uint32_t)-1);
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, 0, 0, 0, n.node);
    pm_add_and_send_coord_request(pkg, nullptr, 0, SWITCH_ENABLED_REQ, P_DISABLED, 0, 0);
    pm_place_all(pkg);
}

void notify_n_disable_fail_wait(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    set_flag(node, P_NODE_ENABLED, false);
    set_flag(node, P_NODE_FAILED, true);
    if (!set_node_state(n, P_FAIL_WAIT, 0))
        return;
    pkg->halt_reason = (uint32_t)n.reason;
    node->node_halt_reason = pm_convert_owner_halt_reason(n.reason);
    PKG_LOG(CL_LOG_ACTION, 3,
            "node_disable_fail_wait_handler_ver2: Setting owner_eval_status for package %s(%d) on node %d.\n",
            pm_pkg_name(pkg), (int)pkg->id, (int)n.node);
    node->owner_eval_status = 0;
    requeue_inquiry(pkg);
    PKG_LOG(CL_LOG_ACTION, 3, "node_disable_fail_wait_handler_ver2: Setting last run node to P_NO_OWNER\n");
    set_coord_word(pkg, PC_LAST_RUN_NODE, (uint32_t)-1);
    pm_set_status(pkg, 0);
    fail_wait_tail(n);
}

void notify_sw_disable_fail_wait(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    pm_package *pkg = n.pkg;
    if (!failover(pkg)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Switching-disable fail wait for multi-node package %s from node %s dropped.\n", pm_pkg_name(pkg),
                n.sender);
        return;
    }
    if (!set_node_state(n, P_FAIL_WAIT, 0))
        return;
    pm_set_status(pkg, 0);
    pkg->halt_reason = (uint32_t)n.reason;
    node->node_halt_reason = pm_convert_owner_halt_reason(n.reason);
    pm_add_and_send_coord_request(pkg, nullptr, 0, SWITCH_ENABLED_REQ, P_DISABLED, 0, 0);
    fail_wait_tail(n);
}

void notify_abort(const note &n)
{
    if (need_node(n) == nullptr)
        return;
    // Only failover and system multi-node packages stop in the abort state.
    if (ptype(n.pkg) == P_MULTI_NODE) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Halt abort for multi-node package %s from node %s dropped.\n",
                pm_pkg_name(n.pkg), n.sender);
        return;
    }
    if (!set_node_state(n, P_ABORT, 0))
        return;
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(n.pkg, 0);
    pm_end_cmd(n.pkg, 0, 0, 0, n.node);
    pm_place_all(n.pkg);
}

void notify_ownership(const note &n, bool eligible)
{
    p_node *node = pm_find_node(n.pkg, n.node);
    const char *who = eligible ? "notify_ownership_handler_ver2" : "notify_not_eligible_handler_ver2";
    if (node == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s: Dropping the notify since nodeid %dfor package %s is not in pkg configuration.\n",
                who, (int)n.node, pm_pkg_name(n.pkg));
        return;
    }
    if (eligible)
        PKG_LOG(CL_LOG_ACTION, 3, "notify_ownership_handler_ver2: Setting owner_eval_status forpackage %s(%d) on node %d.\n",
                pm_pkg_name(n.pkg), (int)n.pkg->id, (int)n.node);
    else
        PKG_LOG(CL_LOG_ACTION, 3,
                "notify_not_eligible_handler_ver2: Setting owner eval status  forpackage %s(%d) on node %d.\n",
                pm_pkg_name(n.pkg), (int)n.pkg->id, (int)n.node);
    node->owner_eval_status = eligible ? 1 : 0;
    requeue_inquiry(n.pkg);
    if (eligible)
        pm_place_all(n.pkg);
    else
        if (pm_pe_handle != nullptr)
            pm_update_pe_handle_availability_info(n.pkg, nullptr);
}

void notify_succ_timer_exp(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    uint32_t id = n.node;
    if (nstate(node) == P_HALT_WAIT)
        pm_add_and_send_coord_request(n.pkg, &id, 1, HALT_REQ, 0, 0, 0);
    else if (nstate(node) == P_FAIL_WAIT)
        pm_add_and_send_coord_request(n.pkg, &id, 1, FAIL_REQ, 0, 0, 0);
    else
        PKG_LOG(CL_LOG_ACTION, 1, "notify_succ_timer_exp_handler_ver2: For package %sfrom node %d. Current state = %s.",
                pm_pkg_name(n.pkg), (int)n.node, pkg_p_state_string(nstate(node)));
}

void notify_interconnect_failed(const note &n)
{
    p_node *node = need_node(n);
    if (node == nullptr)
        return;
    // Only a running instance of a multi-node package fails over an
    // interconnect; a notification that crossed a halt of it is stale.
    if (ptype(n.pkg) != P_MULTI_NODE || nstate(node) != P_RUNNING) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Interconnect failure of package %s from node %s, where it is %s, dropped.\n",
                pm_pkg_name(n.pkg), n.sender, pkg_p_state_string(nstate(node)));
        return;
    }
    node->interconnect_failed = 1;
    node->node_halt_reason = PM_HALT_INTERCONNECT;
    uint32_t id = n.node;
    pm_add_and_send_coord_request(n.pkg, &id, 1, INTERCONNECT_FAILED_REQ, 0, 0, 0);
}

void notify_reconfigure_wait(const note &n)
{
    p_node *node = pm_find_node(n.pkg, n.node);
    if (node == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "notify_reconfigure_wait_handler_ver2: Dropping the notify message since node id %d for package %s is "
                "not in the package configuration \n",
                (int)n.node, pm_pkg_name(n.pkg));
        return;
    }
    if (!set_node_state(n, P_RECONFIGURE_WAIT, 0))
        return;
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(n.pkg, 0);
    PKG_LOG(CL_LOG_ACTION, 3, "notify_reconfigure_wait_handler_ver2: will issue reconfigure request to node: %d \n",
            (int)n.node);
    uint32_t id = n.node;
    pm_add_and_send_coord_request(n.pkg, &id, 1, RECONFIGURE_REQ, 0, 0, 0);
}

void notify_detached(const note &n)
{
    if (need_node(n) == nullptr)
        return;
    pm_populate_detach_halting_nodes_list(n.node);
    if (!set_node_state(n, P_DETACHED, 0))
        return;
    n.pkg->halt_reason = (uint32_t)n.reason;
    pm_set_status(n.pkg, 0);
    pm_place_all(n.pkg);
}

void notify_reconfig_failed_clear(const note &n)
{
    p_node *node = pm_find_node(n.pkg, pm_get_node_id_by_name(n.sender));
    if (node == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Not clearing online reconfig failed flag for package %s since the node %s is not configured for the "
                "package\n",
                pm_pkg_name(n.pkg), n.sender);
        return;
    }
    pm_set_w(node->node_info[PN_RECONFIG_FAILED], 0);
    adjust_reconfig_failed(n.pkg);
    pm_set_status(n.pkg, 0);
}

struct handler_row {
    uint32_t op;
    const char *line;
    void (*fn)(const note &);
};

const handler_row handlers[] = {
    {P_NOTIFY_NOT_OWNER, "notify_not_owner_handler_ver2: For package %s on node %s.\n", notify_not_owner},
    {P_NOTIFY_HALT, "notify_halt_handler_ver2: For package %s on node %s.\n", notify_halt},
    {P_NOTIFY_SW_DISABLE, "notify_sw_disable_handler_ver2: For package %s on node %s.\n", notify_sw_disable},
    {P_NOTIFY_NODE_DISABLE, "notify_n_disable_handler_ver2: For package %s on node %s.\n", notify_n_disable},
    {P_NOTIFY_RUNNING, "notify_running_handler_ver2: For package %s on node %s.\n", notify_running},
    {P_NOTIFY_OWNERSHIP, "notify_ownership_handler_ver2: For package %s on node %s.\n",
     [](const note &n) { notify_ownership(n, true); }},
    {P_NOTIFY_NOT_ELIGIBLE, "notify_not_eligible_handler_ver2: For package %s on node %s.\n",
     [](const note &n) { notify_ownership(n, false); }},
    {P_NOTIFY_FAIL_WAIT, "notify_fail_wait_handler_ver2: For package %s on node %s.\n", notify_fail_wait},
    {P_NOTIFY_SUCC_TIMER_EXP, "notify_succ_timer_exp_handler_ver2: For package %s on node %s.\n",
     notify_succ_timer_exp},
    {P_NOTIFY_NODE_DISABLE_FAIL_WAIT, "notify_n_disable_fail_wait_handler_ver2: For package %s on node %s.\n",
     notify_n_disable_fail_wait},
    {P_NOTIFY_INTERCONNECT_FAILED, "notify_interconnect_failed_handler_ver2: For package %s on node %s.\n",
     notify_interconnect_failed},
    {P_NOTIFY_RECONFIGURE_WAIT, "notify_reconfigure_wait_handler_ver2: For package %s on node %s \n",
     notify_reconfigure_wait},
    {P_NOTIFY_SW_DISABLE_FAIL_WAIT, "notify_sw_disable_handler_ver2: For package %s on node %s \n",
     notify_sw_disable_fail_wait},
    {P_NOTIFY_DETACHED, "notify_detached_handler_ver2: For package %s on node %s.\n", notify_detached},
    {P_NOTIFY_ABORT, "notify_abort_handler_ver2: For package %s on node %s.\n", notify_abort},
    {P_NOTIFY_RECONFIG_FAILED_CLEAR, "notify_reconfig_failed_clear_handler_ver2: For package %s on node %s.\n",
     notify_reconfig_failed_clear},
};

} // namespace

// Every notification is answered, whatever the received flags say: the
// owner sends it wanting a reply (its reply handler delivers the status
// events it held back), and group messaging delivers every request with
// flags 0.
void node_to_coordinator_events_handler_ver2(cl_comm_msg_t *msg)
{
    pm_req r{};
    pm_req_decode(msg->data, msg->data_length, &r);
    uint32_t op = r.op;
    pm_package *pkg = pm_find_pkg(r.package_id);
    char sender[64];
    pm_get_node_name_by_id(msg->node_id, sender, sizeof sender);
    if (active_coordinator != 1 || r.incarnation != pkg_incarnation) {
        if (pkg != nullptr)
            PKG_LOG(CL_LOG_ACTION, 1, "Reconfiguration occurred, not processing message \"%s\" for package %s from node %s.\n",
                    pkg_notify_string(op), pm_pkg_name(pkg), sender);
        else
            PKG_LOG(CL_LOG_ACTION, 1, "Reconfiguration occurred, not processing message \"%s\" from node %s.\n",
                    pkg_notify_string(op), sender);
        pm_reply_status(msg, ETXTBSY);
        cl_comm_free(&msg, 1);
        return;
    }
    if (pkg != nullptr && pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Postponing node_to_coordinator_event until online configuration change completes for package %s.\n",
                pm_pkg_name(pkg));
        postpone(msg);
        return;
    }
    const handler_row *h = nullptr;
    for (const auto &row : handlers)
        if (row.op == op)
            h = &row;
    if (pkg == nullptr) {
        if ((op == P_NOTIFY_OWNERSHIP || op == P_NOTIFY_NOT_ELIGIBLE) && pm_config_state == PM_CONFIG_BUSY) {
            PKG_LOG(CL_LOG_ACTION, 3, "Postponing node_to_coordinator_event until online configuration change completes\n");
            postpone(msg);
            return;
        }
        if (op == P_NOTIFY_OWNERSHIP || op == P_NOTIFY_NOT_ELIGIBLE)
            PKG_LOG(CL_LOG_ACTION, 4,
                    "Ignoring P_NOTIFY_OWNERSHIP/NOTIFY_NOT_ELIGIBLE message for package %d. Package already deleted.\n",
                    (int)r.package_id);
        else
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown package %d for message op %d\n", (int)r.package_id, (int)op);
        pm_reply_status(msg, P_SUCCESS);
        cl_comm_free(&msg, 1);
        return;
    }
    if (h == nullptr) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message type from node_to_coordinator, type: %d\n", (int)op);
        pm_reply_status(msg, PM_STATUS_UNKNOWN_MSG);
        cl_comm_free(&msg, 1);
        return;
    }
    pm_reply_status(msg, P_SUCCESS);
    PKG_LOG(CL_LOG_ACTION, 1, h->line, pm_pkg_name(pkg), sender);
    note n{msg, pkg, sender, msg->node_id, (int32_t)r.sub_op};
    h->fn(n);
    cl_comm_free(&msg, 1);
}
