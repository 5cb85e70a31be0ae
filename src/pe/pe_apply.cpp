// Applying evaluated actions back to a handle, and the loops that evaluate
// and apply until placement settles (see pe_eval.h).
//
// An action list must be applied to the handle that produced it (or to a
// clone taken before the evaluation), before any other change: the
// assertions here guard that consistency.
#include "pe/pe_eval.h"

#include "pe/pe_internal.h"
#include "pe/pe_log.h"
#include "pe/pe_model.h"
#include "pe/pe_text.h"
#include "pe/pe_util.h"


namespace {

pe_pkg_node *action_node(pe_pkg *pkg, const pe_pkg_node *action, cl_clogh *log)
{
    PE_ASSERT_TEXT(action->node_id != 0, "action_pnode->node_id != 0", log);
    pe_pkg_node *p = pe_lookup_pkg_node(pkg, action->node_id, log);
    PE_ASSERT_TEXT(p != nullptr && p->node_id == action->node_id,
                   "orig_pnode->node_id == action_pnode->node_id", log);
    return p;
}

void all_down(pe_pkg *pkg, cl_clogh *log)
{
    pe_set_state_all_nodes(pkg, PE_DOWN, log);
    pkg->global_state = PE_DOWN;
    pkg->fop_owner = nullptr;
}

bool is_halt_like(int s)
{
    return s == PE_FAILING || s == PE_FAIL_WAIT || s == PE_HALTING || s == PE_HALT_WAIT ||
           s == PE_RESTART_NEEDED || s == PE_DOWN;
}

} // namespace

extern "C" {

void pe_apply_node_action(pe_pkg *pkg, const pe_pkg_node *action, cl_clogh *log)
{
    pe_pkg_node *p = action_node(pkg, action, log);
    PLOG(log, 3, "Applying to package %s action: new state=%s node=%d. orig state=%s\n", pkg->name,
         pe_pkg_state_to_str(action->next_state, log), action->node_id,
         pe_pkg_state_to_str(action->state, log));
    PE_ASSERT_TEXT(action->next_state != PE_START_PENDING,
                   "action_pnode->next_state != PE_START_PENDING", log);
    int next = action->next_state;
    if (pkg->type != PE_FAILOVER_PKG) {
        if (next == PE_STARTING)
            p->state = PE_RUNNING;
        else if (next == PE_RESTART_NEEDED)
            p->state = PE_FAIL_WAIT;
        else if (next == PE_FAILING || next == PE_HALTING || next == PE_DOWN)
            p->state = PE_DOWN;
        else
            p->state = next;
        return;
    }
    switch (next) {
    case PE_STARTING:
        pe_set_state_all_nodes(pkg, PE_DOWN, log);
        p->state = PE_RUNNING;
        pkg->global_state = PE_RUNNING;
        pkg->fop_owner = p;
        break;
    case PE_RESTART_NEEDED:
        PE_ASSERT_TEXT(pkg->fop_owner == p, "pkgp->fop_owner == orig_pnode", log);
        p->state = PE_FAIL_WAIT;
        pkg->global_state = PE_FAIL_WAIT;
        break;
    case PE_FAILING:
    case PE_HALTING:
        pe_set_state_all_nodes(pkg, PE_RELOCATE_WAIT, log);
        pkg->global_state = PE_RELOCATE_WAIT;
        pkg->fop_owner = nullptr;
        break;
    case PE_DOWN:
        all_down(pkg, log);
        break;
    default:
        PE_ASSERT_TEXT(pkg->fop_owner == p, "pkgp->fop_owner == orig_pnode", log);
        p->state = next;
        pkg->global_state = next;
        break;
    }
}

void pe_apply_pkg_action(pe_handle *handle, const pe_pkg_action *action, cl_clogh *log)
{
    pe_pkg *pkg = pe_lookup_pkg(handle, action->pkg_id, log);
    PE_ASSERT_TEXT(pkg != nullptr, "pkgp != NULL", log);
    for (auto *a = pe_first<pe_pkg_node>(action->instance_actions); a; a = a->next)
        pe_apply_node_action(pkg, a, log);
}

void pe_apply_action_list(pe_handle *handle, const cl_list *actions, cl_clogh *log)
{
    if (!actions)
        return;
    for (auto *a = pe_first<pe_pkg_action>(*actions); a; a = a->next)
        pe_apply_pkg_action(handle, a, log);
}

void pe_apply_node_action_to_stable(pe_pkg *pkg, const pe_pkg_node *action, cl_clogh *log)
{
    pe_pkg_node *p = action_node(pkg, action, log);
    cl_clog(nullptr, CL_LOG_ACTION, 5, PE_LOG_MODULE,
            "pe_apply_node_action_to_stable: package %s action: state=%s node=%d. orig state=%s "
            "node=%d\n",
            pkg->name, pe_pkg_state_to_str(action->next_state, log), action->node_id,
            pe_pkg_state_to_str(p->state, log), p->node_id);
    PE_ASSERT_TEXT(action->next_state != PE_START_PENDING,
                   "action_pnode->next_state != PE_START_PENDING", log);
    int next = action->next_state;
    if (pkg->type == PE_FAILOVER_PKG) {
        if (is_halt_like(next)) {
            all_down(pkg, log);
        } else if (next == PE_STARTING) {
            pe_set_state_all_nodes(pkg, PE_DOWN, log);
            p->state = PE_RUNNING;
            pkg->global_state = PE_RUNNING;
            pkg->fop_owner = p;
        } else {
            PLOG(log, 0, "Invalid next package state from PE. %d\n", next);
            PE_FATAL("Invalid state from PE\n");
        }
    } else {
        p->state = next == PE_STARTING ? PE_RUNNING : PE_DOWN;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 5, PE_LOG_MODULE,
            "pe_apply_node_action_to_stable: changed package %s's state to state=%s node=%d.\n",
            pkg->name, pe_pkg_state_to_str(p->state, log), p->node_id);
}

int pe_apply_pkg_action2(pe_pkg *pkg, const pe_pkg_action *action, int mode, cl_var_buf *buf,
                         cl_clogh *log)
{
    int stopped = 0;
    for (auto *a = pe_first<pe_pkg_node>(action->instance_actions); a; a = a->next) {
        pe_log_instance_action("pe_apply_pkg_action2:", pkg, a, 0, log);
        if (mode == PE_APPLY_STOP_AT_START && a->next_state == PE_STARTING) {
            PLOG(log, 0, "operation forces package %s to start\n", pkg->name);
            stopped = 1;
            continue;
        }
        if (mode == PE_APPLY_STOP_AT_FAILURE &&
            (a->next_state == PE_FAILING || a->next_state == PE_FAIL_WAIT)) {
            stopped = 1;
            if (buf && cl_append_to_var_buf(buf, "%s ", pkg->name) != 0)
                PE_FATAL("Failed to allocate memory");
            continue;
        }
        pe_apply_node_action_to_stable(pkg, a, log);
    }
    return stopped;
}

int pe_apply_action_list2(pe_handle *handle, const cl_list *actions, int mode, cl_var_buf *buf,
                          cl_clogh *log)
{
    int stopped = 0;
    if (!actions)
        return 0;
    for (auto *a = pe_first<pe_pkg_action>(*actions); a; a = a->next) {
        pe_pkg *pkg = pe_lookup_pkg(handle, a->pkg_id, log);
        PE_ASSERT_TEXT(pkg != nullptr, "pkgp != NULL", log);
        stopped |= pe_apply_pkg_action2(pkg, a, mode, buf, log);
    }
    return stopped;
}

int pe_apply_action_list_stable(pe_handle *handle, const cl_list *actions, cl_clogh *log)
{
    return pe_apply_action_list2(handle, actions, PE_APPLY_TO_STABLE, nullptr, log);
}

int pe_settle_pass_limit(const pe_handle *handle)
{
    int records = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        records += pe_count(p->node_list);
    return records + 10;
}

// The settle loops: evaluation after evaluation, each list applied and
// freed. A model whose placement oscillates would loop for ever; the pass
// bound (every package instance can change once per pass) turns that into
// a failure the caller reports.
cl_list *(*pe_settle_eval_hook)(pe_handle *handle, cl_clogh *log) = nullptr;

static int settle(pe_handle *handle, int mode, cl_var_buf *buf, cl_clogh *log)
{
    int limit = pe_settle_pass_limit(handle);
    for (int pass = 0; pass < limit; pass++) {
        cl_list *actions = pe_settle_eval_hook ? pe_settle_eval_hook(handle, log)
                                               : pe_eval_placement(handle, log);
        if (!actions)
            return 0;
        int stopped = pe_apply_action_list2(handle, actions, mode, buf, log);
        pe_destroy_pkg_action_list(actions, log);
        if (stopped && mode == PE_APPLY_STOP_AT_FAILURE)
            return 1;
    }
    PLOG(log, 0, "Placement did not settle after %d evaluations.\n", limit);
    return -1;
}

int pe_apply_action_till_done(pe_handle *handle, cl_clogh *log)
{
    return settle(handle, PE_APPLY_TO_STABLE, nullptr, log);
}

int pe_apply_action_till_failure(pe_handle *handle, cl_var_buf *buf, cl_clogh *log)
{
    return settle(handle, PE_APPLY_STOP_AT_FAILURE, buf, log);
}

void pe_make_handle_stable(pe_handle *handle, cl_clogh *log)
{
    for (auto *pkg = pe_first<pe_pkg>(*handle->pkgs); pkg; pkg = pkg->next) {
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            if (n->state == PE_STARTING || n->state == PE_START_PENDING) {
                n->state = PE_RUNNING;
                pkg->global_state = PE_RUNNING;
                PLOG(log, 5, "pe_make_handle_stable: change package %s on node %d from starting to running\n",
                     pkg->name, n->node_id);
            } else if (n->state == PE_HALT_WAIT || n->state == PE_HALTING || n->state == PE_FAIL_WAIT ||
                       n->state == PE_FAILING || n->state == PE_RESTART_NEEDED) {
                n->state = PE_DOWN;
                pkg->global_state = PE_DOWN;
                pkg->fop_owner = nullptr;
                PLOG(log, 5, "pe_make_handle_stable: set package %s down on node %d\n", pkg->name,
                     n->node_id);
            }
        }
    }
    cl_list *actions = pe_eval_placement(handle, log);
    if (!actions)
        return;
    for (auto *a = pe_first<pe_pkg_action>(*actions); a; a = a->next) {
        pe_pkg *pkg = pe_lookup_pkg(handle, a->pkg_id, log);
        if (!pkg)
            continue;
        for (auto *i = pe_first<pe_pkg_node>(a->instance_actions); i; i = i->next) {
            if (!is_halt_like(i->next_state))
                continue;
            PLOG(log, 0, "pe_make_handle_stable: set package %s down on node %d\n", pkg->name,
                 i->node_id);
            if (pe_pkg_node *n = pe_lookup_pkg_node(pkg, i->node_id, log))
                n->state = PE_DOWN;
            pkg->global_state = PE_DOWN;
            pkg->fop_owner = nullptr;
        }
    }
    pe_destroy_pkg_action_list(actions, log);
}

} // extern "C"
