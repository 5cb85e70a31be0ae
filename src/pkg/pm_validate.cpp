// The gate in front of every coordinator request (does it still fit the
// package's state? send it, shrink it to the nodes it fits, or drop it and
// end its command), the rules of the halted runtime flag, the interconnect
// failure of a multi-node package, the halt reasons with their log lines
// and conversions, the successor-halt timer's expiry and the owner's
// evaluation of whether this node may own a package.
#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe_types.h"
#include "pkg/pm_coord.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

namespace {

uint32_t type_of(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }

uint32_t first_node(const coord_req *r) { return r->num_ids > 0 ? r->node_ids[0] : 0; }

// A request that must name exactly one node.
uint32_t one_node(const coord_req *r)
{
    PM_ASSERT(r->num_ids == 1 && r->node_ids != nullptr);
    return r->node_ids[0];
}

const char *req_name(int32_t type) { return pkg_p_request_type_string((uint32_t)type); }

bool one_of(uint32_t s, std::initializer_list<uint32_t> set)
{
    for (uint32_t v : set)
        if (v == s)
            return true;
    return false;
}

// The nodes of a multi-node request that its type still fits.
bool multi_keeps(pm_package *pkg, const coord_req *r, uint32_t node)
{
    uint32_t s = pm_get_node_p_state(pkg, (int32_t)node);
    switch (r->type) {
    case START_REQ: return one_of(s, {P_NOT_OWNED, P_RELOCATE_WAIT, P_START_WAIT});
    case HALT_REQ: return one_of(s, {P_RUNNING, P_HALT_WAIT});
    case HALT_WAIT_REQ:
    case FAIL_WAIT_REQ: return s == P_RUNNING;
    case FAIL_REQ: return one_of(s, {P_RUNNING, P_FAIL_WAIT});
    case SET_STATE_REQ:
        return (s == P_START_WAIT && r->state == P_NOT_OWNED) || (s == P_NOT_OWNED && r->state == P_START_WAIT);
    case RECONFIGURE_REQ: return s == P_RECONFIGURE_WAIT;
    default: return true;
    }
}

// The requests sent whatever the package's state: true with the sender's
// result when req is one of them.
bool send_always(pm_package *pkg, const coord_req *req, int *rc)
{
    switch (req->type) {
    case INQUIRY_REQ: *rc = inquiry_request_ver2(pkg, req->sub_op); return true;
    case UPDATE_REQ: *rc = update_request_ver2(pkg); return true;
    case SWITCH_ENABLED_REQ: *rc = switch_enabled_request_ver2(pkg, req->sub_op, req->cmd_id); return true;
    case NODE_ENABLED_REQ: *rc = node_enabled_request_ver2(pkg, req->sub_op, first_node(req), req->cmd_id); return true;
    case NODE_FLAG_REQ: *rc = set_node_flag_request_ver2(pkg, req->sub_op, first_node(req)); return true;
    case RECONFIG_FAILED_CLEAR_REQ: *rc = reconfig_failed_clear_request_ver2(pkg, req->cmd_id); return true;
    default: return false;
    }
}

// The view's name of a node, for halt-reason lines.
std::string node_name(clm_cluster *view, uint32_t node, int32_t reason)
{
    const char *n = clm_find_node_name_by_id(view, node);
    if (reason != PM_HALT_NONE)
        PM_ASSERT(n != nullptr);
    return n != nullptr ? n : std::to_string(node);
}

} // namespace

// ---- failover packages

int pm_validate_and_send_failover_request(pm_package *pkg, coord_req *req)
{
    uint32_t state = pm_w(pkg->p_coord_info[PC_STATE]);
    int32_t owner = (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
    bool maint = pm_is_node_maintenance_on(pkg) != 0;
    auto is_owner = [&](uint32_t node) { return owner != -1 && (uint32_t)owner == node; };
    int rc = 0;
    bool sent = send_always(pkg, req, &rc);
    switch (sent ? -1 : req->type) {
    case -1: break; // sent above
    case MAINTENANCE_REQ:
        sent = true, rc = maintenance_switch_request_ver2(pkg, req->sub_op, req->node_ids, req->num_ids, req->cmd_id);
        break;
    case CURRENT_SITE_ID_REQ: sent = true, rc = set_current_site_id_request_ver2(pkg); break;
    case START_REQ: {
        uint32_t node = one_node(req);
        p_node *pn = pm_find_node(pkg, node);
        bool node_maint = pn != nullptr && (pm_w(pn->node_info[PN_LOCAL_FLAGS]) & P_NODE_MAINTENANCE);
        if ((state == P_NOT_OWNED || state == P_RELOCATE_WAIT) && (!maint || node_maint)) {
            sent = true;
        } else if (state == P_START_WAIT && is_owner(node)) {
            PM_ASSERT(!maint);
            sent = true;
        }
        if (sent) {
            rc = start_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id, req->sub_op);
            if (rc == 0)
                pm_set_start_pending(pkg, req->node_ids, req->num_ids);
        }
        break;
    }
    case HALT_REQ: {
        uint32_t node = one_node(req);
        if ((state == P_RUNNING && maint) || (state == P_HALT_WAIT && is_owner(node)))
            sent = true, rc = halt_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id, req->sub_op);
        break;
    }
    case HALT_WAIT_REQ: {
        uint32_t node = one_node(req);
        if ((state == P_RUNNING || state == P_ABORT) && is_owner(node))
            sent = true, rc = halt_wait_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id);
        break;
    }
    case FAIL_WAIT_REQ: {
        uint32_t node = one_node(req);
        if (state == P_RUNNING && is_owner(node))
            sent = true, rc = fail_wait_request_ver2(pkg, req->node_ids, req->num_ids);
        else if ((state == P_RECONFIGURE_WAIT || state == P_RECONFIGURING) && is_owner(node))
            // The owner is reconfiguring: it is told to fail the package
            // once the reconfiguration ends.
            sent = true, rc = set_node_flag_request_ver2(pkg, P_SET_P_NODE_RESTART, node);
        break;
    }
    case FAIL_REQ: {
        uint32_t node = one_node(req);
        if ((state == P_RUNNING || state == P_FAIL_WAIT) && is_owner(node))
            sent = true, rc = fail_request_ver2(pkg, req->node_ids, req->num_ids);
        else if (state == P_RUNNING || state == P_FAIL_WAIT)
            PKG_LOG(CL_LOG_ACTION, 1, "owner: %d node id 0: %d \n", (int)owner, (int)node);
        else
            PKG_LOG(CL_LOG_ACTION, 1, "owner: %d node id 0: %d state: %d \n", (int)owner, (int)node, (int)state);
        break;
    }
    case SET_STATE_REQ: {
        uint32_t node = one_node(req);
        if ((state == P_RELOCATE_WAIT && req->state == P_NOT_OWNED) ||
            (pm_get_node_p_state(pkg, (int32_t)node) == P_START_WAIT && req->state == P_NOT_OWNED) ||
            (state == P_NOT_OWNED && req->state == P_START_WAIT))
            sent = true, rc = set_package_state_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id,
                                                             req->state, req->type);
        break;
    }
    case RUNTIME_FLAG_REQ:
        if (pm_runtime_flag_req_state_OK(pkg, req))
            sent = true, rc = runtime_flag_request_ver2(pkg, req->sub_op, req->cmd_id);
        break;
    case RECONFIGURE_REQ: {
        uint32_t node = one_node(req);
        if (state == P_RECONFIGURE_WAIT && is_owner(node))
            sent = true, rc = reconfig_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id);
        else if (state == P_RECONFIGURE_WAIT)
            PKG_LOG(CL_LOG_ACTION, 1, "owner: %d state: %d \n", (int)owner, (int)state);
        break;
    }
    case ABORT_REQ: {
        uint32_t node = one_node(req);
        if (state == P_ABORT && is_owner(node))
            sent = true, rc = halt_request_ver2(pkg, req->node_ids, req->num_ids, req->cmd_id, req->sub_op);
        break;
    }
    case RESET_RC_REQ: PM_ABORT("Unexpected Reset rc request.\n");
    case START_RES_REQ:
    case STOP_RES_REQ: PM_ABORT("Invalid request startres/stopres.\n");
    default: PKG_LOG(CL_LOG_ACTION, 1, "Unknown package coord req type %d\n", (int)req->type); return 0;
    }
    if (sent) {
        if (rc != 0 && req->cmd_id != 0)
            pm_end_cmd(pkg, req->cmd_id, (uint32_t)rc, 0, first_node(req));
        return rc;
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Dropping request %s for package %s. For node %d. Failover pkg is in state %s.\n",
            req_name(req->type), pm_pkg_name(pkg), (int)first_node(req), pkg_p_state_string(state));
    pm_end_cmd(pkg, req->cmd_id, 0, 0, first_node(req));
    return -1;
}

// ---- multi-node and system multi-node packages

int pm_validate_and_send_multi_request(pm_package *pkg, coord_req *req)
{
    int rc = 0;
    bool sent = send_always(pkg, req, &rc);
    switch (sent ? -1 : req->type) {
    case -1: break; // sent above
    case START_REQ:
    case HALT_REQ:
    case HALT_WAIT_REQ:
    case FAIL_WAIT_REQ:
    case FAIL_REQ:
    case SET_STATE_REQ:
    case RECONFIGURE_REQ: {
        std::vector<uint32_t> kept;
        for (uint32_t i = 0; i < req->num_ids; i++) {
            if (multi_keeps(pkg, req, req->node_ids[i]))
                kept.push_back(req->node_ids[i]);
            else
                pm_drop_req_on_node(pkg, req->cmd_id, req->type, req->node_ids[i]);
        }
        // The request carries only the kept nodes from here on.
        hm_free(req->node_ids);
        req->node_ids = nullptr;
        req->num_ids = (uint32_t)kept.size();
        if (!kept.empty()) {
            req->node_ids = static_cast<uint32_t *>(hm_alloc(sizeof(uint32_t) * kept.size()));
            for (size_t i = 0; i < kept.size(); i++)
                req->node_ids[i] = kept[i];
        }
        if (kept.empty())
            return 0;
        sent = true;
        const uint32_t *ids = req->node_ids;
        uint32_t n = req->num_ids;
        switch (req->type) {
        case START_REQ:
            rc = start_request_ver2(pkg, ids, n, req->cmd_id, req->sub_op);
            if (rc == 0)
                pm_set_start_pending(pkg, ids, n);
            break;
        case HALT_REQ: rc = halt_request_ver2(pkg, ids, n, req->cmd_id, req->sub_op); break;
        case HALT_WAIT_REQ: rc = halt_wait_request_ver2(pkg, ids, n, req->cmd_id); break;
        case FAIL_WAIT_REQ: rc = fail_wait_request_ver2(pkg, ids, n); break;
        case FAIL_REQ: rc = fail_request_ver2(pkg, ids, n); break;
        case SET_STATE_REQ: rc = set_package_state_request_ver2(pkg, ids, n, req->cmd_id, req->state, req->type); break;
        default: rc = reconfig_request_ver2(pkg, ids, n, req->cmd_id); break;
        }
        break;
    }
    case INTERCONNECT_FAILED_REQ:
        sent = true, rc = pm_handle_interconnect_failed_notification(pkg, first_node(req), req);
        break;
    case RUNTIME_FLAG_REQ:
        if (pm_runtime_flag_req_state_OK(pkg, req)) {
            sent = true, rc = runtime_flag_request_ver2(pkg, req->sub_op, req->cmd_id);
        } else if (req->num_ids == 0) {
            pm_drop_req_on_node(pkg, req->cmd_id, req->type, 0);
        } else {
            for (uint32_t i = 0; i < req->num_ids; i++)
                pm_drop_req_on_node(pkg, req->cmd_id, req->type, req->node_ids[i]);
        }
        break;
    case START_RES_REQ:
    case STOP_RES_REQ: break;
    case RESET_RC_REQ: PM_ABORT("Unexpected Reset rc request.\n");
    default: PKG_LOG(CL_LOG_ACTION, 1, "Unknown package coord req type %d\n", (int)req->type); break;
    }
    if (sent && rc != 0 && req->cmd_id != 0) {
        if (req->num_ids == 0)
            pm_end_cmd(pkg, req->cmd_id, (uint32_t)rc, 0, 0);
        for (uint32_t i = 0; i < req->num_ids; i++)
            pm_end_cmd(pkg, req->cmd_id, (uint32_t)rc, 0, req->node_ids[i]);
    }
    return sent ? rc : 0;
}

void pm_drop_req_on_node(pm_package *pkg, uint32_t cmd_id, int32_t type, uint32_t node_id)
{
    if (node_id != 0)
        PKG_LOG(CL_LOG_ACTION, 3, "Dropping request %s for package %s. Node %d is in state %s.\n", req_name(type),
                pm_pkg_name(pkg), (int)node_id, pkg_p_state_string(pm_get_node_p_state(pkg, (int32_t)node_id)));
    else
        PKG_LOG(CL_LOG_ACTION, 3, "Dropping request %s for package %s. state is %s.\n", req_name(type),
                pm_pkg_name(pkg), pkg_p_state_string(pm_w(pkg->p_coord_info[PC_STATE])));
    if (cmd_id != 0)
        pm_end_cmd(pkg, cmd_id, 0, 0, node_id);
}

// ---- the halted runtime flag

int pm_runtime_flag_req_state_OK(pm_package *pkg, coord_req *req)
{
    switch (req->sub_op) {
    case P_SET_P_HALTED: return pm_set_halted_req_OK(pkg, req->node_ids, req->num_ids, req->cmd_id);
    case P_CLEAR_P_HALTED: return pm_clear_halted_req_OK(pkg);
    default: PM_ABORT("Bad runtime flag subop");
    }
}

int pm_set_halted_req_OK(pm_package *pkg, const uint32_t *node_ids, uint32_t count, uint32_t cmd_id)
{
    if (type_of(pkg) == P_SYSTEM_MULTI_NODE)
        return 0;
    const char *name = pm_pkg_name(pkg);
    if (pm_w(pkg->p_coord_info[PC_RUNTIME_FLAGS]) & P_HALTED) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s: Halted flag already set\n", name);
        return 0;
    }
    if (cmd_id == 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s: No command\n", name);
        return 0;
    }
    cl_event *ev = nullptr;
    for (cl_event *e = cl_first_event(pkg->p_coord_running_cmds); e != nullptr && ev == nullptr; e = cl_next_event(e))
        if (pm_cmd_of(e)->cmd_id == cmd_id)
            ev = e;
    if (ev == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s: No event\n", name);
        return 0;
    }
    uint32_t op = pm_cmd_of(ev)->op;
    if (op != PM_CMD_HALT && op != PM_CMD_CLEAR_DETACHED) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s: Not halt or clear_detached command\n", name);
        return 0;
    }
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t id = pm_node_id_of(n);
        uint32_t s = pm_w(n->node_info[PN_STATE]);
        bool requested = false;
        for (uint32_t i = 0; i < count; i++)
            requested = requested || node_ids[i] == id;
        if (requested && s != P_HALT_WAIT && s != P_HALTING) {
            PKG_LOG(CL_LOG_ACTION, 2, "%s: pkg request node %d not halting\n", name, (int)id);
            return 0;
        }
        if (!requested && one_of(s, {P_STARTING, P_RUNNING, P_RECONFIGURE_WAIT, P_RECONFIGURING, P_DETACHED})) {
            PKG_LOG(CL_LOG_ACTION, 2, "%s: pkg non-request node %d not running or starting\n", name, (int)id);
            return 0;
        }
    }
    return 1;
}

int pm_clear_halted_req_OK(pm_package *pkg)
{
    if (type_of(pkg) == P_SYSTEM_MULTI_NODE || !(pm_w(pkg->p_coord_info[PC_RUNTIME_FLAGS]) & P_HALTED))
        return 0;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (one_of(pm_w(n->node_info[PN_STATE]), {P_STARTING, P_RUNNING, P_RECONFIGURE_WAIT, P_RECONFIGURING}))
            return 1;
    return 0;
}

// ---- interconnect failure of a multi-node package

// The request waited in the queue behind others: by now the node may no
// longer run the package (or the package may have changed), and then there
// is nothing to fail over.
int pm_handle_interconnect_failed_notification(pm_package *pkg, uint32_t node_id, coord_req *)
{
    p_node *failed = pm_find_node(pkg, node_id);
    if (failed != nullptr)
        failed->interconnect_failed = 0;
    uint32_t state = failed != nullptr ? pm_w(failed->node_info[PN_STATE]) : uint32_t(P_NO_STATUS);
    if (type_of(pkg) != P_MULTI_NODE || state != P_RUNNING) {
        PKG_LOG(CL_LOG_ACTION, 1, "Interconnect failure of package %s on node %d dropped: the package is %s there.\n",
                pm_pkg_name(pkg), (int)node_id, pkg_p_state_string(state));
        return 0;
    }
    bool other_runs = false;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (pm_node_id_of(n) != node_id && pm_w(n->node_info[PN_STATE]) == P_RUNNING)
            other_runs = true;
    if (other_runs)
        return pkg->succ_halt_timeout != 0 ? fail_wait_request_ver2(pkg, &node_id, 1)
                                           : fail_request_ver2(pkg, &node_id, 1);
    return set_node_flag_request_ver2(pkg, P_CLEAR_P_NODE_INTERCONNECT, node_id);
}

// ---- halt reasons

void pm_log_halt_reason(pm_package *pkg, uint32_t node_id, int32_t reason, int32_t halter_id)
{
    clm_cluster *view = nullptr;
    int rc = clm_get_cluster_info(nullptr, &view, 0, nullptr);
    PM_ASSERT(rc == 0);
    const char *name = pm_pkg_name(pkg);
    std::string node = node_name(view, node_id, reason);
    const char *n = node.c_str();
    pm_package *halter = halter_id != 0 ? pm_find_pkg((uint32_t)halter_id) : nullptr;
    switch (reason) {
    case PM_HALT_NONE: PKG_LOG(CL_LOG_ACTION, 5, "No halt reason specified for package %s. \n", name); break;
    case PM_HALT_SERVICE: PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to service failure.\n", name, n); break;
    case PM_HALT_OSTREL:
        PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to OSTREL resource failure.\n", name, n);
        break;
    case PM_HALT_SUBNET: PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to subnet failure.\n", name, n); break;
    case PM_HALT_INTERCONNECT:
        PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to a interconnect subnet failure.\n", name, n);
        break;
    case PM_HALT_DEPENDENCY:
        if (halter != nullptr)
            PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to a dependency with package %s.\n", name, n,
                    pm_pkg_name(halter));
        else
            PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to a dependency.\n", name, n);
        break;
    case PM_HALT_DEP_FAILURE:
        if (halter_id != 0) {
            PM_ASSERT(halter != nullptr);
            PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to package dependency failure(%s).\n", name,
                    n, pm_pkg_name(halter));
        } else {
            PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to package dependency failure.\n", name, n);
        }
        break;
    case PM_HALT_FAILBACK:
        PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s to restart on a higher priority node.\n", name, n);
        break;
    case PM_HALT_USER: PKG_LOG(CL_LOG_ACTION, 0, "Halting package %s on node %s as requested by user.\n", name, n); break;
    case PM_HALT_CAPACITY:
        PKG_LOG(CL_LOG_ACTION, 0,
                "Failing package %s on node %s. Package weight exceeds the currently available capacity\n", name, n);
        break;
    case PM_HALT_RECONFIG:
        PKG_LOG(CL_LOG_ACTION, 0,
                "Failing package %s on node %s as failure occured during package's reconfiguration.\n", name, n);
        break;
    case PM_HALT_GENRES:
        PKG_LOG(CL_LOG_ACTION, 0, "Failing package %s on node %s due to generic resource failure.\n", name, n);
        break;
    default: clm_free_cluster(&view); PM_ABORT("Unknown package halt reason specified.\n");
    }
    clm_free_cluster(&view);
}

void pm_log_halt_reason_all(pm_package *pkg, const uint32_t *node_ids, uint32_t count)
{
    PM_ASSERT(count != 0);
    for (uint32_t i = 0; i < count; i++) {
        p_node *n = pm_find_node(pkg, node_ids[i]);
        PM_ASSERT(n != nullptr);
        pm_log_halt_reason(pkg, node_ids[i], n->node_halt_reason, n->halter_id);
    }
}

int32_t pm_convert_owner_halt_reason(int32_t owner_reason)
{
    switch (owner_reason) {
    case 5: return PM_HALT_SERVICE;
    case 6: return PM_HALT_SUBNET;
    case 8: return PM_HALT_OSTREL;
    case 11: return PM_HALT_INTERCONNECT;
    case 12: return PM_HALT_RECONFIG;
    case 15: return PM_HALT_GENRES;
    default: return PM_HALT_NONE;
    }
}

int32_t pm_convert_pe_halt_reason(int32_t pe_reason)
{
    switch (pe_reason) {
    case PE_HALT_REASON_FAILBACK: return PM_HALT_FAILBACK;
    case PE_HALT_REASON_DEPENDENCY_NOT_MET: return PM_HALT_DEP_FAILURE;
    case PE_HALT_REASON_DRAGGED_DOWN: return PM_HALT_DEPENDENCY;
    case PE_HALT_REASON_NODE_CAPACITY_LIMIT: return PM_HALT_CAPACITY;
    default: return PM_HALT_NONE;
    }
}

void pm_init_owner_eval_status(pm_package *pkg)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        n->owner_eval_status = 0;
}

void pm_init_all_node_data(pm_package *pkg)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        n->owner_eval_status = 0;
        n->interconnect_failed = 0;
        n->node_halt_reason = PM_HALT_NONE;
        n->halter_id = 0;
    }
}

// ---- the successor-halt timer

void pm_succ_halt_timeout_event(cl_event *event)
{
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    pm_package *pkg = t != nullptr && t->index >= 0 ? pm_find_pkg((uint32_t)t->index) : nullptr;
    if (pkg != nullptr) {
        pkg->succ_timer_expired = 1;
        pkg->succ_halt_timer_set = 0;
        pm_setup_notify_request(pkg, P_NOTIFY_SUCC_TIMER_EXP, 0);
    }
    cl_delete_event(event);
}

// ---- owner evaluation

int pm_owner_eval(pm_package *pkg) { return pm_owner_eval2(pkg, 1, 0); }

int pm_owner_eval2(pm_package *pkg, int check_switching, int maintenance_override)
{
    const char *name = pm_pkg_name(pkg);
    if (pkg->p_nodes.count == 0)
        PKG_LOG(CL_LOG_ACTION, 3, "pm_owner_eval: No nodes for package %s(%d)\n", name, (int)pkg->id);
    if (pm_find_node(pkg, bc_local_node_id) == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 6, "pm_owner_eval: Node %d not a target for package %s(%d)\n", (int)bc_local_node_id,
                name, (int)pkg->id);
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "pm_owner_eval: package %s state (%d)\n", name, (int)pm_w(pkg->p_owner_info[PO_STATE]));
    if (check_switching == 1 && !(pkg->p_local_flags & P_NODE_ENABLED)) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Package %s cannot run on this node because switching has been disabled for this node\n", name);
        return 0;
    }
    bool maint = (pkg->p_local_flags & P_NODE_MAINTENANCE) != 0;
    if (!maint || maintenance_override == 1) {
        int rc = pm_check_subnet_status(pkg);
        if (rc != 1)
            return rc;
        rc = pm_check_subnet6_status(pkg);
        if (rc != 1)
            return rc;
    }
    if (maint && maintenance_override != 1)
        return 1;
    return maint ? pm_genres_check_package(pkg, 0, 3) : pm_genres_check_package(pkg, 1, 1);
}
