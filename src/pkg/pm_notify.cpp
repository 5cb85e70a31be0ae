// Owner notifications to the coordinator: the owner view
// changes at once for the op, the message goes to pkg_coordinator now or,
// while the package manager re-forms, waits as a CL_NOTIFY_EVENT on
// pm_postponed_owner_events until the reformation replays it. Also the
// start of the successor-halt timer, which the fail-wait notifications and
// the owner's halt_wait and fail_wait requests share.
#include <stdint.h>
#include <time.h>

#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

namespace {

uint32_t owner_word(const pm_package *pkg, int w) { return pm_w(pkg->p_owner_info[w]); }
void set_owner_word(pm_package *pkg, int w, uint32_t v) { pm_set_w(pkg->p_owner_info[w], v); }

uint32_t fail_wait_halt_reason(uint32_t reason)
{
    switch (reason) {
    case 5: return 2;
    case 6: return 4;
    case 8: return 3;
    case 12: return 11;
    case 15: return 12;
    default: return 1;
    }
}

void free_payload(void *p) { hm_free(p); }

} // namespace

void pm_start_succ_halt_timer(pm_package *pkg)
{
    if (pkg->succ_halt_timeout >= 1) {
        pm_env_now->timer_start(PM_SUCC_HALT_TIMER, (int32_t)pkg->id, (uint32_t)pkg->succ_halt_timeout,
                                pm_event_queue, nullptr);
        pkg->succ_halt_timer_set = 1;
    } else {
        pkg->succ_halt_timer_set = 0;
    }
    pkg->succ_timer_expired = 0;
}

void send_notify_to_coordinator(pm_package *pkg, uint32_t op, uint32_t reason)
{
    uint8_t msg[PM_REQ_LEN + 1] = {};
    pm_reply_key *key = nullptr;
    pm_build_request_internal(msg, op, reason, pkg, 0, &key);
    uint32_t coord = (uint32_t)pkg_coordinator;
    int rc = pm_env_now->comm_send(&coord, 1, msg, PM_REQ_LEN, 18, key, pm_event_queue);
    rc = pm_check_comm_send_and_reply(rc);
    if (rc == 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Sent notify request: \"%s\" for package %s.\n", pkg_notify_string(op),
                pm_pkg_name(pkg));
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 1, "send_notify_to_coordinator: reconfig on send.\n");
    hm_free(key);
    if (op == P_NOTIFY_OWNERSHIP || op == P_NOTIFY_NOT_ELIGIBLE)
        pkg->owner_notify_state = 1;
}

void set_owner_state_and_notify(pm_package *pkg, uint32_t op, uint32_t reason)
{
    if (op < P_NOTIFY_NOT_OWNER || op > P_NOTIFY_RECONFIG_FAILED_CLEAR || op == ABORT_REQ ||
        op == RECONFIG_FAILED_CLEAR_REQ) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown operation %d for notify.\n", (int)op);
        PM_ABORT("Unknown operation.\n");
    }
    uint32_t before = owner_word(pkg, PO_STATE);
    if (reason == 18) {
        PM_ASSERT(op == P_NOTIFY_RUNNING);
        PM_ASSERT(before == P_RECONFIGURING);
    }
    uint32_t now = (uint32_t)time(nullptr);
    switch (op) {
    case P_NOTIFY_NOT_OWNER:
        if ((before == P_HALTING || before == P_FAILING) && reason == 0)
            pkg->halt_time = now;
        set_owner_word(pkg, PO_STATE, P_NOT_OWNED);
        set_owner_word(pkg, PO_OWNER, (uint32_t)-1);
        pkg->interconnect_failed = 0;
        set_owner_word(pkg, PO_RECONFIG_FAILED, 0);
        set_owner_word(pkg, PO_LAST_RUN_NODE, (uint32_t)-1);
        break;
    case P_NOTIFY_HALT: set_owner_word(pkg, PO_STATE, P_HALTING); break;
    case P_NOTIFY_SW_DISABLE:
        set_owner_word(pkg, PO_STATE, P_NOT_OWNED);
        pkg->wait_for_disable = 1;
        set_owner_word(pkg, PO_OWNER, (uint32_t)-1);
        set_owner_word(pkg, PO_RECONFIG_FAILED, 0);
        break;
    case P_NOTIFY_NODE_DISABLE:
        set_owner_word(pkg, PO_STATE, P_NOT_OWNED);
        pkg->p_local_flags &= ~P_NODE_ENABLED;
        set_owner_word(pkg, PO_OWNER, (uint32_t)-1);
        set_owner_word(pkg, PO_RECONFIG_FAILED, 0);
        break;
    case P_NOTIFY_RUNNING:
        if (before != P_RECONFIGURING)
            pkg->start_time = now;
        set_owner_word(pkg, PO_STATE, P_RUNNING);
        if (reason == 18)
            set_owner_word(pkg, PO_RECONFIG_FAILED, 1);
        set_owner_word(pkg, PO_LAST_RUN_NODE, owner_word(pkg, PO_OWNER));
        break;
    case P_NOTIFY_FAIL_WAIT:
        set_owner_word(pkg, PO_STATE, P_FAIL_WAIT);
        pm_start_succ_halt_timer(pkg);
        pkg->owner_halt_reason = fail_wait_halt_reason(reason);
        break;
    case P_NOTIFY_NODE_DISABLE_FAIL_WAIT:
        set_owner_word(pkg, PO_STATE, P_FAIL_WAIT);
        pkg->p_local_flags &= ~P_NODE_ENABLED;
        pm_start_succ_halt_timer(pkg);
        set_owner_word(pkg, PO_LAST_RUN_NODE, (uint32_t)-1);
        pkg->owner_halt_reason = fail_wait_halt_reason(reason);
        break;
    case P_NOTIFY_INTERCONNECT_FAILED:
        pkg->interconnect_failed = 1;
        pkg->owner_halt_reason = PM_HALT_INTERCONNECT;
        break;
    case P_NOTIFY_RECONFIGURE_WAIT: set_owner_word(pkg, PO_STATE, P_RECONFIGURE_WAIT); break;
    case P_NOTIFY_SW_DISABLE_FAIL_WAIT:
        set_owner_word(pkg, PO_STATE, P_FAIL_WAIT);
        pkg->wait_for_disable = 1;
        pm_start_succ_halt_timer(pkg);
        pkg->owner_halt_reason = fail_wait_halt_reason(reason);
        break;
    case P_NOTIFY_DETACHED: set_owner_word(pkg, PO_STATE, P_DETACHED); break;
    case P_NOTIFY_ABORT: set_owner_word(pkg, PO_STATE, P_ABORT); break;
    default: break; // 27, 28, 30, 39 (and 25, sent as 31): no change here
    }
    if (pm_reform_state == PM_NONE) {
        send_notify_to_coordinator(pkg, op, reason);
    } else {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing notify_event until cluster reformation is completed. \n");
        auto *payload = static_cast<uint32_t *>(hm_alloc(3 * sizeof(uint32_t)));
        payload[0] = pkg->id;
        payload[1] = op;
        payload[2] = reason;
        cl_event *e = cl_create_event(CL_NOTIFY_EVENT, payload, free_payload);
        if (e == nullptr)
            PM_ABORT("Ran out of memory\n");
        cl_enqueue_event(pm_postponed_owner_events, e);
    }
    if (before == P_STARTING || before == P_RECONFIGURING || before == P_HALTING || before == P_FAILING)
        pm_check_and_deliver_owner_status_events(pkg);
}

void pm_owner_setup_notify_request(pm_package *pkg, uint32_t op, uint32_t reason)
{
    switch (op) {
    case P_NOTIFY_HALT:
        set_owner_state_and_notify(pkg, op, reason);
        pkg->owner_halt_reason = PM_HALT_USER;
        pm_halt_package(pkg, nullptr);
        break;
    case P_NOTIFY_NODE_DISABLE:
        set_owner_state_and_notify(pkg, op, reason);
        pkg->owner_notify_state = 3;
        break;
    case P_NOTIFY_NODE_DISABLE_HALT:
    case P_NOTIFY_NODE_DISABLE_FAIL_WAIT:
        set_owner_state_and_notify(pkg, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, reason);
        pkg->owner_notify_state = 3;
        break;
    case P_NOTIFY_OWNERSHIP:
        if (pkg->owner_notify_state == 2)
            break;
        pkg->owner_notify_state = 2;
        set_owner_state_and_notify(pkg, op, reason);
        break;
    case P_NOTIFY_NOT_ELIGIBLE:
        if (pkg->owner_notify_state == 3)
            break;
        pkg->owner_notify_state = 3;
        set_owner_state_and_notify(pkg, op, reason);
        break;
    case P_NOTIFY_ABORT:
        set_owner_state_and_notify(pkg, op, reason);
        pkg->owner_halt_reason = PM_HALT_USER;
        break;
    default: set_owner_state_and_notify(pkg, op, reason); break;
    }
}

void pm_notify_event(cl_event *event)
{
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing notify_event until cluster reformation is completed. \n");
        cl_enqueue_event(pm_postponed_owner_events, event);
        return;
    }
    auto *p = static_cast<uint32_t *>(cl_get_event(event));
    uint32_t id = p != nullptr ? p[0] : 0, op = p != nullptr ? p[1] : 0, reason = p != nullptr ? p[2] : 0;
    cl_delete_event(event);
    pm_package *pkg = pm_find_pkg(id);
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0, "Notify \"%s\" failed for package %d: not found.\n", pkg_notify_string(op), (int)id);
        return;
    }
    send_notify_to_coordinator(pkg, op, reason);
}

void notify_reply_handler(pm_package *pkg, cl_comm_replies *replies)
{
    PKG_LOG(CL_LOG_ACTION, 5, "Notify reply received for package %s.\n", pm_pkg_name(pkg));
    int rc = pm_check_comm_replies(replies->num_replies, replies->replies);
    if (rc != 0)
        PKG_LOG(CL_LOG_ACTION, 5, "Notify failed for package %s. with ret %d.\n", pm_pkg_name(pkg), rc);
    pm_check_and_deliver_owner_status_events(pkg);
}
