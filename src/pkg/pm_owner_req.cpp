// Owner handling of coordinator requests: the dispatcher of
// requests to owners and the handlers that start, reconfigure, halt
// (abort), fail, halt-wait and fail-wait a package on this node. The
// other requests (inquiry, updates, flags, maintenance, restart
// counts, status copies) are handled in pm_owner_setting.cpp.
//
// Peers are checked, never trusted to stop the daemon: the state-changing
// requests (3, 4, 11, 12, 13, 19, 37) are taken only from pkg_coordinator
// (26 otherwise); a request this node's owner state does not admit is
// logged and answered 13; one whose environment cannot be read is
// answered 22; a request for a package this node does not know is
// answered 2 (an inquiry aside). Nothing changes on a refusal.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

uint32_t pm_node_shutdown_in_progress = 0;

namespace {


uint32_t ostate(const pm_package *pkg) { return pm_w(pkg->p_owner_info[PO_STATE]); }
void set_ostate(pm_package *pkg, uint32_t s) { pm_set_w(pkg->p_owner_info[PO_STATE], s); }
uint32_t ptype(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }
bool fail_fast(const pm_package *pkg) { return (pm_global_flags(pkg) & 0x2u) != 0; }

void msg_free(void *p)
{
    auto *m = static_cast<cl_comm_msg_t *>(p);
    cl_comm_free(&m, 1);
}

// Parks the message on an event at the end of the postponed events.
void postpone(cl_comm_msg_t *msg)
{
    cl_enqueue_event(pm_postponed_events, cl_create_event(CL_REMOTE_MSG_EVENT, msg, msg_free));
}

std::string coord_name(const cl_comm_msg_t *msg)
{
    char buf[64];
    pm_get_node_name_by_id(msg->node_id, buf, sizeof buf);
    return buf;
}

const char *local_name()
{
    static char buf[64];
    pm_get_node_name_by_id(bc_local_node_id, buf, sizeof buf);
    buf[39] = '\0';
    return buf;
}

// Sends the reply: 0, or the transport's error after the handler's line.
int reply(const cl_comm_msg_t *msg, uint32_t status, const char *failed_line)
{
    int rc = pm_reply_status(msg, status);
    if (rc != 0)
        PKG_LOG(CL_LOG_ACTION, 2, failed_line, rc);
    return rc;
}

// The request's environment: 1 none, 0 read into *out (a map), -1 unreadable.
int read_env(const cl_comm_msg_t *msg, const pm_req &r, const char *what, yo **out)
{
    *out = nullptr;
    if (r.attach_length == 0)
        return 1;
    const char *text = static_cast<const char *>(msg->data) + r.attach_offset;
    PKG_LOG(CL_LOG_ACTION, 3, "%s: env_var = %s\n", what, text);
    yo *y = yo_unserialize(text, r.attach_length);
    if (y == nullptr || !yo_is_map(y)) {
        if (y != nullptr)
            yo_delete(&y);
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: the request's environment cannot be read; request refused.\n", what);
        return -1;
    }
    yo *list = yo_map_get(y, "env_vars");
    if (list != nullptr && !yo_is_list(list)) {
        yo_delete(&y);
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: the request's environment cannot be read; request refused.\n", what);
        return -1;
    }
    *out = y;
    return 0;
}

void update_env_yo(yo *element, void *map)
{
    yo *m = static_cast<yo *>(map);
    yo *list = yo_map_get(m, "env_vars");
    if (list == nullptr)
        list = yo_map_set(m, "env_vars", yo_list_create());
    yo_list_append(list, yo_duplicate(element));
}

void stop_succ_timer(pm_package *pkg)
{
    if (pkg->succ_halt_timer_set) {
        pm_env_now->timer_stop(PM_SUCC_HALT_TIMER, (int32_t)pkg->id);
        pkg->succ_halt_timer_set = 0;
        pkg->succ_timer_expired = 0;
    }
}

// A request this node's state does not admit: the coordinator's view is
// not ours. Logged and refused with 13; nothing changes.
bool refuse_state(const cl_comm_msg_t *msg, pm_package *pkg, const char *what, const char *failed_line)
{
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s for package %s from node %d refused: the package is %s on this node.\n", what,
            pm_pkg_name(pkg), (int)msg->node_id, pkg_p_state_string(ostate(pkg)));
    reply(msg, EACCES, failed_line);
    return true;
}

uint32_t reason_of(const pm_req &r) { return r.sub_op != 0 ? r.sub_op : (uint32_t)PM_HALT_NONE; }

void log_and_set_timer(const cl_comm_msg_t *msg, pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to begin the %s process for package %s on node %s.\n",
            coord_name(msg).c_str(), ostate(pkg) == P_HALT_WAIT ? "halting" : "failing", pm_pkg_name(pkg),
            local_name());
    pm_start_succ_halt_timer(pkg);
}

void start_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    PKG_LOG(CL_LOG_ACTION, 2, "start_handler_ver2: Start package %s(%d) on node %d\n", name, (int)pkg->id,
            (int)bc_local_node_id);
    if (ostate(pkg) != P_NOT_OWNED) {
        refuse_state(msg, pkg, "Start request", "start_handler_ver2: Reply failed with %d. Ignore request\n");
        return;
    }
    yo *env = nullptr;
    bool maint = (pkg->p_local_flags & P_NODE_MAINTENANCE) != 0;
    if (maint && read_env(msg, r, "start_handler_ver2", &env) < 0) {
        reply(msg, EINVAL, "start_handler_ver2: Reply failed with %d. Ignore request\n");
        return;
    }
    uint32_t status = 0;
    if (pm_owner_eval(pkg) == 1) {
        PKG_LOG(CL_LOG_ACTION, 4, "start_handler_ver2: Eval passed node %d can own package %s(%d)\n",
                (int)bc_local_node_id, name, (int)pkg->id);
    } else {
        PKG_LOG(CL_LOG_ACTION, 4, "start_handler_ver2: Eval failed node %d cannot own package %s(%d)\n",
                (int)bc_local_node_id, name, (int)pkg->id);
        status = EINVAL;
    }
    if (reply(msg, status, "start_handler_ver2: Reply failed with %d. Ignore request\n") != 0 || status != 0) {
        if (env != nullptr)
            yo_delete(&env);
        return;
    }
    if (env != nullptr) {
        if (pkg->env_yo != nullptr)
            yo_delete(&pkg->env_yo);
        pkg->env_yo = env;
    }
    set_ostate(pkg, P_STARTING);
    pm_set_w(pkg->p_owner_info[PO_OWNER], bc_local_node_id);
    pkg->p_local_flags &= ~(P_NODE_HALTED | P_NODE_FAILED);
    pkg->owner_halt_reason = PM_HALT_NONE;
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to start package %s on node %s.\n", coord_name(msg).c_str(), name,
            local_name());
    pm_run_package(pkg, nullptr);
}

void reconfig_handler(const cl_comm_msg_t *msg, const pm_req &, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    uint32_t s = ostate(pkg);
    PKG_LOG(CL_LOG_ACTION, 2, "reconfig_handler_ver2: Reconfig package %s(%d) on node %d with state %d\n", name,
            (int)pkg->id, (int)bc_local_node_id, (int)s);
    if (!(s == P_RECONFIGURE_WAIT || s == P_FAIL_WAIT || s == P_FAILING)) {
        refuse_state(msg, pkg, "Reconfigure request", "reconfig_handler_ver2: Reply failed with %d. Ignore request\n");
        return;
    }
    uint32_t status = 0;
    if (!(pm_global_flags(pkg) & P_UPCC)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Reconfigure request for package %s, which is not modular, refused.\n", name);
        status = EINVAL;
    } else if (s != P_RECONFIGURE_WAIT) {
        PKG_LOG(CL_LOG_ACTION, 4, "reconfig_handler_ver2: node %d will not reconfigure package %s(%d). pkg state:%d\n",
                (int)bc_local_node_id, name, (int)pkg->id, (int)s);
        status = EINVAL;
    } else if (pm_owner_eval2(pkg, 1, 0) == 1) {
        PKG_LOG(CL_LOG_ACTION, 4, "reconfig_handler_ver2: Eval passed node %d can own package %s(%d)\n",
                (int)bc_local_node_id, name, (int)pkg->id);
    } else {
        PKG_LOG(CL_LOG_ACTION, 4, "reconfig_handler_ver2: Eval failed node %d cannot own package %s(%d)\n",
                (int)bc_local_node_id, name, (int)pkg->id);
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 12);
        if (fail_fast(pkg))
            pm_fail_node(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_FAIL_WAIT, 12);
        status = EINVAL;
    }
    if (reply(msg, status, "reconfig_handler_ver2: Reply failed with %d. Ignore request\n") != 0 || status != 0)
        return;
    set_ostate(pkg, P_RECONFIGURING);
    pm_set_w(pkg->p_owner_info[PO_OWNER], bc_local_node_id);
    pkg->p_local_flags &= ~(P_NODE_HALTED | P_NODE_FAILED);
    pkg->owner_halt_reason = PM_HALT_NONE;
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to reconfigure package %s on node %s.\n", coord_name(msg).c_str(),
            name, local_name());
    pm_run_package(pkg, nullptr);
}

void halt_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    const char *failed = "halt_handler_ver2: Reply failed with %d. Ignore request\n";
    PKG_LOG(CL_LOG_ACTION, 2, "halt_handler_ver2: Halt package %s(%d) on node %d\n", name, (int)pkg->id,
            (int)bc_local_node_id);
    uint32_t s = ostate(pkg);
    bool maint = (pkg->p_local_flags & P_NODE_MAINTENANCE) != 0;
    bool admitted = ptype(pkg) == P_FAILOVER_TYPE && !maint ? (s == P_HALT_WAIT || s == P_ABORT)
                                                            : (s == P_HALT_WAIT || s == P_RUNNING || s == P_ABORT);
    if (!admitted && s != P_NOT_OWNED) {
        refuse_state(msg, pkg, "Halt request", failed);
        return;
    }
    if (!admitted) {
        uint32_t status = EACCES;
        if (ptype(pkg) == P_MULTI_NODE && pm_find_node(pkg, bc_local_node_id) != nullptr) {
            pkg->p_local_flags |= P_NODE_HALTED;
            status = 0;
        }
        if (pkg->env_yo != nullptr)
            yo_delete(&pkg->env_yo);
        reply(msg, status, failed);
        return;
    }
    yo *env = nullptr;
    if (read_env(msg, r, "halt_handler_ver2", &env) < 0) {
        reply(msg, EINVAL, failed);
        return;
    }
    if (reply(msg, 0, failed) != 0) {
        if (env != nullptr)
            yo_delete(&env);
        return;
    }
    stop_succ_timer(pkg);
    if (env != nullptr) {
        if (pkg->env_yo != nullptr) {
            yo *list = yo_map_get(env, "env_vars");
            if (list != nullptr)
                yo_list_each(list, update_env_yo, pkg->env_yo);
            yo_delete(&env);
        } else {
            pkg->env_yo = env;
        }
    }
    set_ostate(pkg, P_HALTING);
    pkg->p_local_flags |= P_NODE_HALTED;
    pkg->p_local_flags &= ~P_NODE_RESTART;
    pkg->owner_halt_reason = reason_of(r);
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to halt package %s on node %s.\n", coord_name(msg).c_str(), name,
            local_name());
    pm_halt_package(pkg, nullptr);
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
}

void interconnect_check(pm_package *pkg)
{
    if (ptype(pkg) == P_MULTI_NODE && pkg->interconnect_failed) {
        if (fail_fast(pkg))
            pm_fail_node(pkg);
        else
            pkg->interconnect_failed = 0;
    }
}

void fail_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    PKG_LOG(CL_LOG_ACTION, 2, "fail_handler_ver2: Halt package %s(%d) on node %d\n", name, (int)pkg->id,
            (int)bc_local_node_id);
    uint32_t s = ostate(pkg);
    if (!(s == P_FAIL_WAIT || s == P_RECONFIGURE_WAIT || s == P_RUNNING)) {
        refuse_state(msg, pkg, "Fail request", "fail_handler_ver2: Reply failed with %d. Ignore fail request\n");
        return;
    }
    if (s == P_RECONFIGURE_WAIT) {
        reply(msg, EACCES, "fail_handler_ver2: Reply failed with %d. Ignore fail request\n");
        if (pkg->env_yo != nullptr)
            yo_delete(&pkg->env_yo);
        return;
    }
    interconnect_check(pkg);
    if (reply(msg, 0, "fail_handler_ver2: Reply failed with %d. Ignore fail request\n") != 0)
        return;
    stop_succ_timer(pkg);
    pkg->p_local_flags &= ~P_NODE_RESTART;
    pkg->p_local_flags |= P_NODE_FAILED;
    set_ostate(pkg, P_FAILING);
    pkg->owner_halt_reason = reason_of(r);
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to fail package %s on node %s.\n", coord_name(msg).c_str(), name,
            local_name());
    pm_halt_package(pkg, nullptr);
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
}

void halt_wait_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 2, "halt_wait_handler_ver2: Package %s(%d) is Halt_wait on node %d\n", pm_pkg_name(pkg),
            (int)pkg->id, (int)bc_local_node_id);
    uint32_t s = ostate(pkg);
    const char *failed = "halt_wait_handler_ver2: Reply failed with %d. Ignore request\n";
    if (s == P_FAIL_WAIT || s == P_RECONFIGURE_WAIT) {
        reply(msg, EACCES, failed);
        return;
    }
    if (s != P_RUNNING) {
        refuse_state(msg, pkg, "Halt wait request", failed);
        return;
    }
    if (reply(msg, 0, failed) != 0)
        return;
    set_ostate(pkg, P_HALT_WAIT);
    log_and_set_timer(msg, pkg);
    pkg->owner_halt_reason = reason_of(r);
}

void fail_wait_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 2, "fail_wait_handler_ver2: Package %s(%d) is fail_wait on node %d\n", pm_pkg_name(pkg),
            (int)pkg->id, (int)bc_local_node_id);
    uint32_t s = ostate(pkg);
    if (s != P_RUNNING && s != P_FAIL_WAIT) {
        refuse_state(msg, pkg, "Fail wait request", "fail_wait_handler_ver2: Reply failed with %d. Ignore request\n");
        return;
    }
    interconnect_check(pkg);
    if (reply(msg, 0, "fail_wait_handler_ver2: Reply failed with %d. Ignore request\n") != 0)
        return;
    pkg->owner_halt_reason = reason_of(r);
    if (s == P_RUNNING) {
        set_ostate(pkg, P_FAIL_WAIT);
        log_and_set_timer(msg, pkg);
    }
}

bool state_changing(uint32_t op)
{
    return op == START_REQ || op == HALT_REQ || op == HALT_WAIT_REQ || op == FAIL_WAIT_REQ || op == FAIL_REQ ||
           op == RECONFIGURE_REQ || op == ABORT_REQ;
}

} // namespace

// A refused request is answered whatever the received flags say: the
// coordinator sends every request wanting each target's reply and keeps
// the package's request state until all have come, and group messaging
// delivers every request with flags 0.
void coordinator_to_node_events_handler_ver2(cl_comm_msg_t *msg)
{
    pm_req r{};
    pm_req_decode(msg->data, msg->data_length, &r);
    uint32_t op = r.op;
    if (pm_node_shutdown_in_progress && op != INQUIRY_REQ && op != UPDATE_REQ && op != UPDATE_SDB_REQ &&
        op != CURRENT_SITE_ID_REQ) {
        PKG_LOG(CL_LOG_ACTION, 0, "Node shutdown in progress. Postponing processing package requests.\n");
        postpone(msg);
        return;
    }
    pm_package *pkg = pm_find_pkg(r.package_id);
    if (pkg != nullptr && pkg->p_config_state == P_CONFIG_BUSY) {
        bool passes = (op == INQUIRY_REQ && r.sub_op == 4) || (op == UPDATE_SDB_REQ && r.sub_op == 0);
        if (!passes) {
            if (op == UPDATE_SDB_REQ && r.sub_op == 1)
                PKG_LOG(CL_LOG_ACTION, 3,
                        "Postponing dependency status update event until online configuration change completes for "
                        "package %s(%d)\n",
                        pm_pkg_name(pkg), (int)pkg->id);
            else
                PKG_LOG(CL_LOG_ACTION, 3,
                        "Postponing coordinator_to_node event until online configuration change completes for "
                        "package %s(%d)\n",
                        pm_pkg_name(pkg), (int)pkg->id);
            postpone(msg);
            return;
        }
    }
    if (pkg == nullptr) {
        if (op == UPDATE_SDB_REQ) {
            if (pm_config_state == PM_CONFIG_BUSY)
                PKG_LOG(CL_LOG_ACTION, 3,
                        "Ignoring update SDB event for package %d due to package not found during reconfig\n",
                        (int)r.package_id);
            else
                PKG_LOG(CL_LOG_ACTION, 3,
                        "Ignoring update SDB event for package %d. Package added while node joining with old cdb\n",
                        (int)r.package_id);
            cl_comm_free(&msg, 1);
            return;
        }
        if (pm_config_state == PM_CONFIG_BUSY && (op != INQUIRY_REQ || r.sub_op == 3)) {
            PKG_LOG(CL_LOG_ACTION, 3,
                    op != INQUIRY_REQ
                        ? "Postponing coordinator_to_node event until online configuration change completes for "
                          "package ID %d\n"
                        : "Postponing coordinator_to_node event until online configuration change completes for "
                          "package id %d\n",
                    (int)r.package_id);
            postpone(msg);
            return;
        }
        if (op != INQUIRY_REQ) {
            // A peer's request for a package this node does not know.
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Request %s for unknown package %d from node %d refused.\n",
                    pkg_p_request_type_string(op), (int)r.package_id, (int)msg->node_id);
            pm_reply_status(msg, ENOENT);
            cl_comm_free(&msg, 1);
            return;
        }
    }
    if (op != RESET_RC_REQ && op != UPDATE_SDB_REQ && r.incarnation != pkg_incarnation) {
        pm_reply_status(msg, ETXTBSY);
        cl_comm_free(&msg, 1);
        return;
    }
    if (state_changing(op) && (int32_t)msg->node_id != pkg_coordinator) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Request %s for package %s from node %d, which is not the coordinator, refused.\n",
                pkg_p_request_type_string(op), pm_pkg_name(pkg), (int)msg->node_id);
        pm_reply_status(msg, ETXTBSY);
        cl_comm_free(&msg, 1);
        return;
    }
    switch (op) {
    case START_REQ: start_handler(msg, r, pkg); break;
    case HALT_REQ:
    case ABORT_REQ: halt_handler(msg, r, pkg); break;
    case FAIL_REQ: fail_handler(msg, r, pkg); break;
    case HALT_WAIT_REQ: halt_wait_handler(msg, r, pkg); break;
    case FAIL_WAIT_REQ: fail_wait_handler(msg, r, pkg); break;
    case RECONFIGURE_REQ: reconfig_handler(msg, r, pkg); break;
    default:
        if (pm_owner_setting_op(op)) {
            if (pm_owner_setting_request(msg, r, pkg))
                return; // kept until the service daemon answers
            break;
        }
        // Ops 8, 9: never sent; a peer's fault, not ours.
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message type from coordinator_to_node_event_handler_ver2, type: %d\n",
                (int)op);
        pm_reply_status(msg, PM_STATUS_UNKNOWN_MSG);
        break;
    }
    cl_comm_free(&msg, 1);
}
