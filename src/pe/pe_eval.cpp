// The placement evaluation (see pe_eval.h).
//
// An evaluation: initialise the per-evaluation fields from the input
// states (eligibility, detached locks, capacities, maintenance, switching,
// dependencies); place the packages without the min_package_node policy in
// priority order (with capacities: the packages with a priority, then the
// running ones claim their nodes, then everyone); place the
// min_package_node packages, fewest available nodes first; let waiting
// halts proceed; collect every record whose next state differs from its
// state into the action list. The passes are quadratic in the number of
// packages; the package manager keeps at most 300.
#include "pe/pe_eval.h"

#include <stddef.h>

#include <utility>
#include <vector>

#include "pe/pe_dep.h"
#include "pe/pe_init_params.h"
#include "pe/pe_internal.h"
#include "pe/pe_log.h"
#include "pe/pe_model.h"
#include "pe/pe_place.h"
#include "pe/pe_setup.h"
#include "pe/pe_text.h"


namespace {

// A record of a failover package in maintenance keeps the package's
// weights on its node for the whole evaluation.
void reserve_maintenance_weights(pe_handle *handle, pe_pkg *pkg, cl_clogh *)
{
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (n->maintenance_flag != 1)
            continue;
        pe_cl_node *cn = (n->node_id >= 1 && n->node_id <= PE_MAX_NODE_NUM)
                             ? handle->cl_node_ptrs[n->node_id - 1]
                             : nullptr;
        if (cn) {
            pe_each2<pe_weight>(pkg->weights, [&](pe_weight *w) {
                if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
                    return;
                pe_capacity *cap = cn->caps[w->cap_id];
                if (!cap)
                    return;
                cap->cap_remaining = w->value >= cap->cap_remaining ? 0 : cap->cap_remaining - w->value;
            });
        }
        return; // the first record in maintenance only
    }
}

void handle_maintenance_pkgs(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        if (pkg->maintenance_flag == 1) {
            PE_ASSERT_TEXT(pkg->type == PE_FAILOVER_PKG, "pkgp->type == PE_FAILOVER_PKG", log);
            PLOG(log, 4, "Disabling switching for pkg %s in maintenance\n", pkg->name);
        } else if (pe_is_dependee_in_maintenance(pkg, log)) {
            PLOG(log, 2, "Disabling switching for pkg %s. Dependee is in maintenance\n", pkg->name);
        } else {
            continue;
        }
        pkg->switching_flag = 0;
        reserve_maintenance_weights(handle, pkg, log);
    }
}

void align_node_elig_with_p_switching(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *n, cl_clogh *log)
{
    (void)handle;
    if (pkg->switching_flag == 1)
        return;
    if (pkg->type == PE_FAILOVER_PKG || pkg->type == PE_MULTI_NODE_PKG) {
        PLOG(log, 5,
             "align_node_elig_with_p_switching: Checking disabled multi node package %s. on node "
             "%d, state = %s.\n",
             pkg->name, n->node_id, pe_pkg_state_to_str(n->next_state, log));
        switch (n->next_state) {
        case PE_START_WAIT:
        case PE_RUNNING:
        case PE_STARTING:
        case PE_START_PENDING:
        case PE_RESTART_NEEDED:
            return;
        default:
            n->is_eligible = FALSE;
            PLOG(log, 4,
                 "align_node_elig_with_p_switching: made node %d in-eligible for multi package %s. "
                 "Package switching is disabled and state=%s\n",
                 n->node_id, pkg->name, pe_pkg_state_to_str(n->next_state, log));
            return;
        }
    }
    PE_ASSERT_TEXT(pkg->type == PE_SYSTEM_MULTI_NODE_PKG, "pkgp->type == PE_SYSTEM_MULTI_NODE_PKG",
                   log);
    n->is_eligible = FALSE;
    if (n->next_state == PE_RUNNING) {
        n->next_state = PE_HALT_WAIT;
        PLOG(log, 2, "align_node_elig_with_p_switching: Changing state for package %s from %s to %s.\n",
             pkg->name, "running", "haltwait");
    }
}

void adjust_node_eligibility_and_pkg_state(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            if (n->is_eligible) {
                if ((pkg->type == PE_FAILOVER_PKG && pkg->global_state == PE_START_WAIT &&
                     n->next_state != PE_START_WAIT) ||
                    (pkg->detached_flag == 1 && n->detached_flag != 1))
                    n->is_eligible = FALSE;
                align_node_elig_with_p_switching(handle, pkg, n, log);
            }
            if (!n->is_eligible && (n->next_state == PE_RUNNING || n->next_state == PE_START_WAIT)) {
                n->halt_reason = PE_HALT_REASON_OWNER_NOT_ELIGIBLE;
                align_pkg_state_with_ineligible_node(handle, pkg, n, log);
            }
        }
    }
}

// 1 when a weaker predecessor keeps the package waiting (check mode) or
// would be dragged by it (drag mode).
int should_pkg_be_placed(pe_pkg *pkg, int drag_mode, cl_clogh *log)
{
    cl_list preds{};
    pe_get_predecessors_deep(pkg, &preds, log);
    int answer = 0;
    for (auto *e = pe_first<pe_pkg_list_entry>(preds); e && !answer; e = e->next) {
        pe_pkg *pred = e->pep;
        if (pred == pkg || pe_compare_pkg_priorities(pkg, pred, log) != 1)
            continue;
        if (drag_mode) {
            PLOG(log, 5, "Package %s will drag package %s.\n", pkg->name, pred->name);
            answer = 1;
            break;
        }
        for (auto *n = pe_first<pe_pkg_node>(pred->node_list); n; n = n->next) {
            if (n->next_state != PE_RUNNING) {
                PLOG(log, 5, "Package %s should not be placed yet.\n", pkg->name);
                answer = 1;
                break;
            }
        }
    }
    if (!answer)
        PLOG(log, 5, "Package %s can be placed now.\n", pkg->name);
    pe_destroy_pkg_list_entry_list2(&preds, 0, log);
    return answer;
}

void take_back_failback(pe_pkg *pkg)
{
    pe_pkg_node *owner = pkg->fop_owner;
    if (owner && owner->next_state == PE_RUNNING && owner->halt_reason == PE_HALT_REASON_FAILBACK)
        owner->halt_reason = PE_HALT_REASON_NONE;
}

int place_failover_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    PLOG(log, 5, "place_failover_pkg: placing package %s\n", pkg->name);
    PE_ASSERT_TEXT(pkg->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE,
                   "pkgp->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE", log);
    int result = 1;
    if (handle->load_balancing == 1 && pkg->drag_flag == 1) {
        pe_pkg_node *pinned = pkg->drag_pnode;
        PE_ASSERT_TEXT(pinned != nullptr, "pnode != NULL", log);
        if (should_pkg_be_placed(pkg, 0, log)) {
            if (assign_node_to_pkg(handle, pkg, pinned, log) == 0) {
                PLOG(log, 2, "place_failover_pkg:assigned node %d to package %s\n", pinned->node_id,
                     pkg->name);
            } else {
                PLOG(log, 2, "place_failover_pkg: Unable to assign node %d to package %s\n",
                     pinned->node_id, pkg->name);
                take_back_failback(pkg);
                pkg->drag_flag = 0;
                pkg->drag_pnode = nullptr;
            }
            return 1;
        }
    }
    pe_pkg_node *chosen = nullptr;
    // Each refused node becomes ineligible, so this ends within the
    // package's node count.
    for (;;) {
        pe_pkg_node *n = find_best_node(handle, pkg, &pkg->node_list, log);
        if (!n)
            break;
        PE_ASSERT_TEXT(n->is_eligible == TRUE, "pnode->is_eligible == TRUE", log);
        chosen = n;
        if (assign_node_to_pkg(handle, pkg, n, log) != 0) {
            PLOG(log, 2, "place_failover_pkg: Unable to assign node %d to package %s\n", n->node_id,
                 pkg->name);
            take_back_failback(pkg);
            continue;
        }
        PLOG(log, 2, "place_failover_pkg:assigned node %d to package %s\n", n->node_id, pkg->name);
        result = 0;
        break;
    }
    if (handle->load_balancing == 1 && chosen && should_pkg_be_placed(pkg, 1, log)) {
        pkg->drag_flag = 1;
        pkg->drag_pnode = chosen;
    }
    if (result == 1) {
        pkg->pe_private->pl_status = PE_PLACEMENT_STATUS_FAILED;
        if (pkg->global_state == PE_RELOCATE_WAIT)
            pkg->pe_private->next_global_state = PE_DOWN;
        PLOG(log, 4, "place_failover_pkg: Setting placement status to %s for package %s\n",
             pe_placement_status_to_str(pkg->pe_private->pl_status, log), pkg->name);
    }
    return result;
}

int place_multi_node_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    PLOG(log, 5, "place_multi_node_pkg: placing package %s\n", pkg->name);
    PE_ASSERT_TEXT(pkg->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE,
                   "pkgp->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE", log);
    int placed = 0;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (!n->is_eligible) {
            PLOG(log, 2, "place_multi_node_pkg: Unable to assign node %d to package %s. Node not eligible\n",
                 n->node_id, pkg->name);
        } else if (n->is_run_locked) {
            placed++;
        } else if (assign_node_to_pkg(handle, pkg, n, log) == 0) {
            PLOG(log, 2, "place_multi_node_pkg:assigned node %d to package %s\n", n->node_id,
                 pkg->name);
            placed++;
        } else {
            PLOG(log, 2, "place_multi_node_pkg: Unable to assign node %d to package %s\n",
                 n->node_id, pkg->name);
        }
    }
    if (placed > 0) {
        PLOG(log, 3, "place_multi_node_pkg: successfully placed package %s on %d nodes\n", pkg->name,
             placed);
        pkg->pe_private->pl_status = PE_PLACEMENT_STATUS_OK;
        return 0;
    }
    PLOG(log, 2, "place_multi_node_pkg: Unable to place package %s \n", pkg->name);
    pkg->pe_private->pl_status = PE_PLACEMENT_STATUS_FAILED;
    PLOG(log, 4, "place_multi_node_pkg: Setting placement status to %s for package %s.\n",
         pe_placement_status_to_str(pkg->pe_private->pl_status, log), pkg->name);
    return 1;
}

int place_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    return pkg->type == PE_FAILOVER_PKG ? place_failover_pkg(handle, pkg, log)
                                        : place_multi_node_pkg(handle, pkg, log);
}

void pe_eval_minpkg_node(pe_handle *handle, cl_clogh *log)
{
    PLOG(log, 5, "Here in pe_eval_minpkg_node: count=%d\n", pe_count(*handle->pkgs));
    std::vector<pe_pkg *> minpkgs;
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        if (pkg->failover_policy != PE_MIN_PACKAGE_NODE)
            continue;
        PE_ASSERT_TEXT(all_pred_have_been_placed(pkg, log) == TRUE,
                       "all_pred_have_been_placed(pkgp, logh) == TRUE", log);
        PLOG(log, 5, "added minpkg %s to place list \n", pkg->name);
        minpkgs.push_back(pkg);
    }
    if (minpkgs.empty()) {
        PLOG(log, 5, "There are no minpkg node packages to place\n");
        return;
    }
    // A stable sort by the number of available nodes: the package with the
    // fewest choices picks first.
    for (size_t i = 0; i + 1 < minpkgs.size(); i++)
        for (size_t j = 0; j + 1 < minpkgs.size() - i; j++)
            if (pe_get_num_pkg_available_nodes(minpkgs[j + 1], log) <
                pe_get_num_pkg_available_nodes(minpkgs[j], log))
                std::swap(minpkgs[j], minpkgs[j + 1]);
    for (pe_pkg *pkg : minpkgs)
        PLOG(log, 5, "Sorted minpkg node packages: package=%s, number of eligible nodes=%d\n",
             pkg->name, pe_get_num_pkg_available_nodes(pkg, log));
    handle->place_pkgs = minpkgs.data();
    handle->place_count = static_cast<int>(minpkgs.size());
    pe_place_pkgs(handle, nullptr, log);
    handle->place_pkgs = nullptr;
    handle->place_count = 0;
}

void pe_setup_pkg_result(pe_pkg *pkg, cl_list *actions, cl_clogh *log)
{
    if (pkg->global_state != pkg->pe_private->next_global_state) {
        PE_ASSERT_TEXT(pkg->global_state == PE_RELOCATE_WAIT &&
                           pkg->pe_private->next_global_state == PE_DOWN &&
                           pkg->type == PE_FAILOVER_PKG,
                       "(pkgp->global_state == PE_RELOCATE_WAIT) && "
                       "(pkgp->pe_private->next_global_state == PE_DOWN) && "
                       "(pkgp->type == PE_FAILOVER_PKG)",
                       log);
        if (auto *first = pe_first<pe_pkg_node>(pkg->node_list))
            first->next_state = PE_DOWN;
    }
    pe_pkg_action *action = nullptr;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (pe_log_on(log, 5))
            PLOG(log, 5,
                 "pe_setup_pkg_result:Checking to add action for package %s. node=%d, orig_state=%s, "
                 "next_state=%s\n",
                 pkg->name, n->node_id, pe_pkg_state_to_str(n->state, log),
                 pe_pkg_state_to_str(n->next_state, log));
        if (n->next_state == n->state)
            continue;
        if (!action) {
            action = pe_create_pkg_action(log);
            action->pkg_id = pkg->id;
            cl_list_enqueue(actions, action);
        } else if (pkg->type == PE_FAILOVER_PKG) {
            continue;
        }
        pe_add_instance_action(action, n, log);
    }
    if (action)
        pe_log_pkg_action("added action:", pkg, action, 4, log);
}

} // namespace

extern "C" {

int all_pred_have_been_placed(const pe_pkg *pkg, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        if (d->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        if (d->dependee_pep->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE) {
            PLOG(log, 3,
                 "all_pred_have_been_placed: dependency for package %s not satisfied. dependee %s "
                 "has not been placed\n",
                 pkg->name, d->dependee_pep->name);
            return FALSE;
        }
    }
    return TRUE;
}

void pe_init_placement(pe_handle *handle, cl_clogh *log)
{
    if (pe_count(*handle->pkgs) == 0)
        return;
    PE_ASSERT_TEXT(handle->init_placement == FALSE, "handle->init_placement == FALSE", log);
    handle->init_placement = TRUE;
    PE_ASSERT_TEXT(handle->setup_status != PE_HANDLE_NONE, "handle->setup_status != PE_HANDLE_NONE",
                   log);
    handle->lb_fallback_logged = 0;
    for (float &w : handle->max_weight)
        w = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
            if (w->cap_id >= 0 && w->cap_id < PE_MAX_NUM_CAPACITIES && w->value > handle->max_weight[w->cap_id])
                handle->max_weight[w->cap_id] = w->value;
        });
    pe_init_pe_params_all_pkgs(handle, log);
    if (!handle->what_if_series || !handle->node_records)
        pe_index_node_records(handle);
    if (handle->num_caps > 0) {
        pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *cn) {
            for (pe_capacity *c : cn->caps)
                if (c)
                    c->cap_remaining = c->pending_cap_remaining = c->value;
            align_caps_and_eligibility(handle, nullptr, cn->id, log);
        });
    }
    handle_maintenance_pkgs(handle, log);
    adjust_node_eligibility_and_pkg_state(handle, log);
    align_pkg_states_with_dep(handle, log);
    handle->init_placement = FALSE;
}

void pe_place_pkgs(pe_handle *handle, pe_pkg *stop_pkg, cl_clogh *log)
{
    if (handle->place_count == 0)
        return;
    if (stop_pkg && stop_pkg->pe_private->pl_status != PE_PLACEMENT_STATUS_NONE) {
        PLOG(log, 4, "pe_place_pkgs: stop package %s already placed. %s\n", stop_pkg->name,
             pe_placement_status_to_str(stop_pkg->pe_private->pl_status, log));
        return;
    }
    handle->current_pkg = nullptr;
    for (int i = 0; i < handle->place_count; i++) {
        pe_pkg *pkg = handle->place_pkgs[i];
        if (pe_log_on(log, 5))
            PLOG(log, 5, "pe_place_pkgs: processing package %s, current placement status = %s\n",
                 pkg->name, pe_placement_status_to_str(pkg->pe_private->pl_status, log));
        if (pkg->pe_private->pl_status != PE_PLACEMENT_STATUS_NONE) {
            PLOG(log, 4, "pe_place_pkgs: skip processing package %s.status =%s\n", pkg->name,
                 pe_placement_status_to_str(pkg->pe_private->pl_status, log));
            continue;
        }
        pe_log_all_pe_node_data("pe_place_pkgs:before placing:", handle->pred_sorted_pkgs,
                                handle->pred_sorted_count, 7, CL_LOG_ACTION, log);
        handle->current_pkg = pkg;
        int rc = place_pkg(handle, pkg, log);
        PLOG(log, 7, "pe_place_pkgs:attempt to place package %s %s\n", pkg->name,
             pe_return_status_to_str(rc, log));
        if (pkg->failover_policy == PE_MIN_PACKAGE_NODE) {
            PLOG(log, 7, "pe_place_pkgs:calling check_for_startable_pkgs for package %s\n", pkg->name);
            check_for_startable_pkgs(handle, log);
        }
        if (pkg == stop_pkg)
            return;
    }
    pe_log_all_node_assigned_pkgs("pe_place_pkgs results:", handle->pred_sorted_pkgs,
                                  handle->pred_sorted_count, 7, CL_LOG_ACTION, log);
}

void pe_eval_running_pkgs(pe_handle *handle, cl_clogh *log)
{
    handle->current_pkg = nullptr;
    for (int i = 0; i < handle->place_count; i++) {
        pe_pkg *pkg = handle->place_pkgs[i];
        if (pkg->pe_private->pl_status != PE_PLACEMENT_STATUS_NONE) {
            PLOG(log, 5, "pe_eval_running_pkgs: skip processing package %s.status =%s\n", pkg->name,
                 pe_placement_status_to_str(pkg->pe_private->pl_status, log));
            continue;
        }
        handle->current_pkg = pkg;
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            if (!pe_state_is_up_like(n->next_state))
                continue;
            int rc;
            if (pkg->type == PE_FAILOVER_PKG) {
                rc = place_failover_pkg(handle, pkg, log);
            } else {
                if (n->is_run_locked)
                    continue;
                rc = assign_node_to_pkg(handle, pkg, n, log);
            }
            if (rc == 0)
                PLOG(log, 5, "pe_eval_running_pkgs:Assigned node %d to package %s\n", n->node_id,
                     pkg->name);
            else
                PLOG(log, 2, "pe_eval_running_pkgs:Unable to assign node %d to package %s\n",
                     n->node_id, pkg->name);
            if (pkg->type == PE_FAILOVER_PKG)
                break;
        }
    }
    pe_log_all_node_assigned_pkgs("pe_eval_running_pkgs results:", handle->pred_sorted_pkgs,
                                  handle->pred_sorted_count, 7, CL_LOG_ACTION, log);
}

int pe_eval_non_minpkg_node(pe_handle *handle, pe_pkg *stop_pkg, cl_clogh *log)
{
    if (handle->pri_sorted_count == 0)
        return 0;
    PE_ASSERT_TEXT(handle->pri_sorted_pkgs != nullptr, "handle->pri_sorted_pkgs != NULL", log);
    handle->place_pkgs = handle->pri_sorted_pkgs;
    if (handle->num_caps == 0) {
        handle->place_count = handle->pri_sorted_count;
        pe_place_pkgs(handle, stop_pkg, log);
    } else {
        if (handle->num_priority_pkgs != 0) {
            handle->place_count = handle->num_priority_pkgs < handle->pri_sorted_count
                                      ? handle->num_priority_pkgs
                                      : handle->pri_sorted_count;
            pe_place_pkgs(handle, stop_pkg, log);
        }
        handle->place_count = handle->pri_sorted_count;
        pe_eval_running_pkgs(handle, log);
        pe_place_pkgs(handle, stop_pkg, log);
    }
    handle->place_pkgs = nullptr;
    handle->place_count = 0;
    if (!stop_pkg)
        check_for_startable_pkgs(handle, log);
    return 0;
}

void check_for_startable_pkgs(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        if (pe_log_on(log, 5))
            PLOG(log, 5, "check_for_startable_pkgs: Checking if we can start package %s placement_status = %s\n",
                 pkg->name, pe_placement_status_to_str(pkg->pe_private->pl_status, log));
        if (pkg->pe_private->pl_status != PE_PLACEMENT_STATUS_OK || pkg->detached_flag == 1)
            continue;
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            if (!n->is_eligible)
                continue;
            if (!is_pkg_unowned(pkg, n->node_id, log) || !are_dependees_satisfied(pkg, n->node_id, log) ||
                !are_dependents_satisfied(pkg, n->node_id, log))
                continue;
            PLOG(log, 2, "check_for_startable_pkgs: Changing state for package %s from %s to %s on node %d.\n",
                 pkg->name, pe_pkg_state_to_str(n->state, log), "starting", n->node_id);
            n->next_state = PE_STARTING;
        }
    }
}

cl_list *pe_eval_placement(pe_handle *handle, cl_clogh *log)
{
    int count = pe_count(*handle->pkgs);
    PLOG(log, 5, "pe_eval_placement: handle setup status=%d num_pkgs=%d\n", handle->setup_status, count);
    if (count == 0) {
        PLOG(log, 5, "WARNING: no packages configured\n");
        return nullptr;
    }
    PE_ASSERT_TEXT(handle->setup_status != PE_HANDLE_NONE, "handle->setup_status != PE_HANDLE_NONE",
                   log);
    pe_init_placement(handle, log);
    pe_eval_non_minpkg_node(handle, nullptr, log);
    pe_eval_minpkg_node(handle, log);
    pe_check_failwait_vs_failing(handle, log);
    auto *actions = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    for (auto *pkg = pe_first<pe_pkg>(*handle->pkgs); pkg; pkg = pkg->next)
        pe_setup_pkg_result(pkg, actions, log);
    PLOG(log, 5, "pe_eval_placement: number of actions = %d\n", actions->count);
    if (actions->count == 0) {
        pe_destroy_pkg_action_list(actions, log);
        return nullptr;
    }
    pe_log_action_list("Actions", handle, actions, 2, log);
    return actions;
}

} // extern "C"
