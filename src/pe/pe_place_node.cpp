// Node eligibility, capacities, locking and the best node (see pe_place.h).
//
// Trial capacity: while one package and its same-node predecessors are
// tried on a node, that node's capacities' pending_cap_remaining lose
// their weights; a successful assignment commits the trial value into
// cap_remaining (align_caps_and_eligibility) and a failed one is simply
// reset by the next assignment to that node. The walks here are linear in the records
// they look at; an evaluation calls them per package and node, which is
// what makes it quadratic (bounded by the configured package limit).
#include "pe/pe_place.h"

#include <cfloat>
#include <climits>
#include <cstdint>

#include "pe/pe_dep.h"
#include "pe/pe_internal.h"
#include "pe/pe_model.h"
#include "pe/pe_text.h"
#include "pe/pe_util.h"

#include <vector>

// A package's record on a node and its largest weight among the node's
// capacities; packages without such a weight are left out (they never
// lose a node to capacity).
struct node_record {
    pe_pkg *pkg;
    pe_pkg_node *node;
    float max_weight;
};

struct pe_node_records {
    bool built = false; // for the records of this evaluation (or series)
    std::vector<node_record> by_node[PE_MAX_NODE_NUM];
};

namespace {

pe_cl_node *cl_node_of(const pe_handle *handle, int32_t node_id)
{
    if (node_id < 1 || node_id > PE_MAX_NODE_NUM)
        return nullptr;
    return handle->cl_node_ptrs[node_id - 1];
}

void warn_no_capacity(int32_t node_id, cl_clogh *log)
{
    PLOG(log, 5,
         "Warning:node %d does not have capacity limit. Assume infinite capacity for all "
         "weight(3)\n",
         node_id);
}

bool cap_is_infinite(const pe_capacity *cap)
{
    return cap->value == PE_CAP_UNLIMITED;
}

// Clears the trial locks of the package and, with its predecessors, of
// every package it names; further down only along required dependencies.
void init_pending_run_locked(const pe_handle *handle, pe_pkg *pkg, int with_pred, cl_clogh *log)
{
    PLOG(log, 5,
         "init_pending_run_locked: request to set pending_run_locked to false for package %s "
         "and pred %d\n",
         pkg->name, with_pred);
    // In a what-if series the only writer of the trial locks notes each
    // record it marks, so only those are cleared.
    pe_private *priv = pkg->pe_private;
    bool known = handle->what_if_series && priv;
    if (known && priv->trial_mark_count >= 0 && priv->trial_mark_count <= PE_TRIAL_MARKS_MAX) {
        for (int i = 0; i < priv->trial_mark_count; i++)
            priv->trial_marks[i]->pending_run_locked = FALSE;
    } else {
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next)
            n->pending_run_locked = FALSE;
    }
    if (known)
        priv->trial_mark_count = 0;
    if (!with_pred)
        return;
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        init_pending_run_locked(handle, d->dependee_pep, d->dependee_cond == PE_REQUIRED_DEPENDENCY, log);
}

// Halt data of a record that the package being placed pushes out.
void set_halter_from_current(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *pnode, cl_clogh *log)
{
    pe_pkg *cur = handle->current_pkg;
    if (!cur) {
        PLOG(log, 0, "did not set halter_id\n");
        PE_FATAL("did not set halter id\n");
    }
    if (cur == pkg) {
        pnode->halt_reason = PE_HALT_REASON_NODE_CAPACITY_LIMIT;
        return;
    }
    pnode->halt_reason = PE_HALT_REASON_DRAGGED_DOWN;
    pnode->halter_id = cur->id;
    pe_free(pnode->halter_pkg_name);
    pnode->halter_pkg_name = pe_strdup(cur->name);
}

// The dependee's record run-locked on a node (other than `not_on`, unless
// it is 0). The dependee is the stronger package and has been placed
// before, so every other record is ineligible; a record that is still
// eligible means the stored configuration ranks the successor above its
// dependee (the priority check of a configuration change refuses that, a
// record written by other means may not have passed it). The successor is
// then refused here, with a line naming both, and the evaluation goes on.
bool pred_locked_elsewhere(const pe_pkg *succ, const pe_pkg *pred, int32_t node_id,
                           int32_t not_on, int32_t *where, cl_clogh *log)
{
    bool unplaced = false;
    for (auto *n = pe_first<pe_pkg_node>(pred->node_list); n; n = n->next) {
        if (n->is_run_locked) {
            if (not_on == 0 || n->node_id != not_on) {
                *where = n->node_id;
                return true;
            }
            continue;
        }
        unplaced = unplaced || n->is_eligible != FALSE;
    }
    if (unplaced)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, PE_LOG_MODULE,
                "Package %s is placed before its dependee %s: its priority is stronger. It "
                "cannot run on node %d\n",
                succ->name, pred->name, node_id);
    return false;
}

// Makes a record ineligible (if it was not) and aligns its state.
void make_ineligible_and_align(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *n, cl_clogh *log)
{
    n->is_eligible = FALSE;
    // Only a running or start-waiting record changes state: a lock makes
    // every other record of a failover package ineligible, and most of
    // them need nothing more unless their line is wanted.
    if (n->next_state != PE_START_WAIT && n->next_state != PE_RUNNING && !pe_log_on(log, 4))
        return;
    align_pkg_state_with_ineligible_node(handle, pkg, n, log);
}

float first_weight(const pe_pkg *pkg)
{
    cl_list2_element *e = cl_list2_first(pkg->weights);
    return e ? static_cast<pe_weight *>(cl_list2_element_get_data(e))->value : 0.0f;
}

// Load balancing needs every node to carry exactly one capacity.
bool has_one_capacity(const pe_handle *handle, int32_t node_id)
{
    pe_cl_node *cn = cl_node_of(handle, node_id);
    return cn && cl_list2_size(cn->capacities) == 1;
}

// Fills the index of node records from the handle's packages.
void build_node_records(pe_handle *handle);

} // namespace

extern "C" {

int pe_state_is_down_like(int s)
{
    return s == PE_RELOCATE_WAIT || s == PE_DOWN || s == PE_UNKNOWN || s == PE_START_WAIT;
}

int pe_state_is_up_like(int s)
{
    return s == PE_RUNNING || s == PE_START_PENDING || s == PE_STARTING;
}

int is_pkg_weight_eligible(pe_handle *handle, pe_pkg *pkg, const pe_pkg_node *pnode,
                           cl_clogh *log)
{
    if (handle->num_caps == 0)
        return 1;
    pe_cl_node *cn = cl_node_of(handle, pnode->node_id);
    if (!cn) {
        warn_no_capacity(pnode->node_id, log);
        return 1;
    }
    for (cl_list2_element *e = cl_list2_first(pkg->weights); e; e = cl_list2_next(e)) {
        auto *w = static_cast<pe_weight *>(cl_list2_element_get_data(e));
        if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
            continue;
        pe_capacity *cap = cn->caps[w->cap_id];
        if (!cap)
            continue;
        if (cap_is_infinite(cap))
            return 1;
        PLOG(log, 5, "is_pkg_weight_eligible: pkg %s node %d cap_name %s cap_remaining %.3f weight %.3f\n",
             pkg->name, pnode->node_id, cap->name, cap->pending_cap_remaining, w->value);
        if (pkg->maintenance_flag == 1)
            PLOG(log, 3, " is_pkg_weight_eligible: pkg %s is in maintenance mode\n", pkg->name);
        else
            cap->pending_cap_remaining -= w->value;
        if (cap->pending_cap_remaining < 0)
            return 0;
    }
    return 1;
}

int is_node_eligible_with_predecessors(pe_handle *handle, pe_pkg *pkg, int32_t node_id,
                                       cl_clogh *log)
{
    pe_pkg_node *pn = pe_lookup_pkg_node(pkg, node_id, log);
    if (!pn || !pn->is_eligible) {
        PLOG(log, 2,
             "is_node_eligible_with_predecessors: Package %s cannot run on node %d. Node not "
             "configured or in-eligible\n",
             pkg->name, node_id);
        return 0;
    }
    if (pn->is_run_locked)
        return 1;
    if (pn->pending_run_locked) {
        PLOG(log, 3, "is_node_eligible_with_predecessors: package %s is tmp run locked on node %d.\n",
             pkg->name, node_id);
        return 1;
    }
    if (!is_pkg_weight_eligible(handle, pkg, pn, log)) {
        PLOG(log, 2, "is_node_eligible_with_predecessors: package %s weights not eligible for node %d.\n",
             pkg->name, node_id);
        return 0;
    }
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        pe_pkg *pred = d->dependee_pep;
        int32_t where = 0;
        if (d->dependee_cond == PE_REQUIRED_DEPENDENCY) {
            switch (d->location) {
            case PE_DEP_LOC_SAME_NODE:
                if (!is_node_eligible_with_predecessors(handle, pred, node_id, log)) {
                    PLOG(log, 2,
                         "is_node_eligible_with_predecessors: Unable to assign node %d to package "
                         "%s. Predecessor %s cannot run on same node\n",
                         node_id, pkg->name, pred->name);
                    return 0;
                }
                break;
            case PE_DEP_LOC_DIFFERENT_NODE:
                if (!pred_locked_elsewhere(pkg, pred, node_id, node_id, &where, log)) {
                    PLOG(log, 2,
                         "is_node_eligible_with_predecessors: package%s cannot run on node %d. Its "
                         "diffnode pred package %s cannot run\n",
                         pkg->name, node_id, pred->name);
                    return 0;
                }
                PLOG(log, 2,
                     "is_node_eligible_with_predecessors: package %s can run on node %d. Its "
                     "diffnode pred package %s is run_locked on node %d\n",
                     pkg->name, node_id, pred->name, where);
                break;
            case PE_DEP_LOC_ANY_NODE:
                if (!pred_locked_elsewhere(pkg, pred, node_id, 0, &where, log)) {
                    PLOG(log, 2,
                         "is_node_eligible_with_predecessors: package%s cannot run on node %d. Its "
                         "anynode pred package %s cannot run\n",
                         pkg->name, node_id, pred->name);
                    return 0;
                }
                PLOG(log, 3,
                     "is_node_eligible_with_predecessors: package%s can run on node %d. Its anynode "
                     "pred package %s is run_locked on node %d\n",
                     pkg->name, node_id, pred->name, where);
                break;
            default:
                PLOG(log, 0,
                     "is_node_eligible_with_predecessors: invalid location %d for required "
                     "dependency\n",
                     d->location);
                PE_FATAL("Invalid location for required dependency");
            }
            continue;
        }
        PE_ASSERT_TEXT(d->dependee_cond == PE_EXCLUSION_DEPENDENCY,
                       "dependee_ptr->dependee_cond == PE_EXCLUSION_DEPENDENCY", log);
        if (d->location == PE_DEP_LOC_SAME_NODE) {
            pe_pkg_node *x = pe_lookup_pkg_node(pred, node_id, log);
            if (x && x->is_eligible && (x->is_run_locked || x->pending_run_locked)) {
                PLOG(log, 2,
                     "is_node_eligible_with_predecessors: Package %s cannot run on node %d. Its "
                     "samenode exclusion dep %s is already locked or pending_locked on node\n",
                     pkg->name, node_id, pred->name);
                return 0;
            }
        } else if (d->location == PE_DEP_LOC_ALL_NODES) {
            for (auto *x = pe_first<pe_pkg_node>(pred->node_list); x; x = x->next) {
                if (x->is_run_locked || x->pending_run_locked) {
                    PLOG(log, 2,
                         "is_node_eligible_with_predecessors: Package %s cannot run on node %d. "
                         "Its samenode exclusion dep %s is already locked or pending_locked on "
                         "node %d\n",
                         pkg->name, node_id, pred->name, x->node_id);
                    return 0;
                }
            }
        } else {
            PLOG(log, 0,
                 "is_node_eligible_with_predecessors: invalid location %d for exclusion "
                 "dependency\n",
                 d->location);
            PE_FATAL("Invalid exclusion dependency location");
        }
    }
    if (!pn->pending_run_locked && pkg->pe_private) {
        pe_private *priv = pkg->pe_private;
        if (priv->trial_mark_count >= 0 && priv->trial_mark_count < PE_TRIAL_MARKS_MAX)
            priv->trial_marks[priv->trial_mark_count] = pn;
        if (priv->trial_mark_count >= 0 && priv->trial_mark_count <= PE_TRIAL_MARKS_MAX)
            priv->trial_mark_count++;
    }
    pn->pending_run_locked = TRUE;
    PLOG(log, 2,
         "is_node_eligible_with_predecessors: package %s and its predecessors can run on node "
         "%d. Setting pending_run_locked\n",
         pkg->name, node_id);
    return 1;
}

void lock_pkg_on_node_with_predecessors(pe_handle *handle, pe_pkg *pkg, int32_t node_id,
                                        cl_clogh *log)
{
    if (pkg->type == PE_FAILOVER_PKG) {
        pkg->pe_private->pl_status = PE_PLACEMENT_STATUS_OK;
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            if (n->node_id == node_id) {
                n->is_run_locked = TRUE;
                PLOG(log, 4, "run_locked set to TRUE for node %d, pkg %s\n", node_id, pkg->name);
            } else {
                make_ineligible_and_align(handle, pkg, n, log);
            }
        }
    } else {
        pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
        PE_ASSERT_TEXT(n != nullptr && n->is_eligible == TRUE, "tmp_pnode->is_eligible == TRUE", log);
        n->is_run_locked = TRUE;
        PLOG(log, 4, "run_locked set to TRUE for node %d, pkg %s\n", node_id, pkg->name);
    }
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        pe_pkg *pred = d->dependee_pep;
        if (d->dependee_cond == PE_REQUIRED_DEPENDENCY) {
            if (d->location == PE_DEP_LOC_SAME_NODE) {
                lock_pkg_on_node_with_predecessors(handle, pred, node_id, log);
            } else if (d->location != PE_DEP_LOC_DIFFERENT_NODE && d->location != PE_DEP_LOC_ANY_NODE) {
                PLOG(log, 0, "pe_check_dependency: invalid required dependency location %d\n",
                     d->location);
                PE_FATAL("Invalid dependency location");
            }
            continue;
        }
        PE_ASSERT_TEXT(d->dependee_cond == PE_EXCLUSION_DEPENDENCY,
                       "dependee_ptr->dependee_cond == PE_EXCLUSION_DEPENDENCY", log);
        auto exclude = [&](pe_pkg_node *x) {
            PE_ASSERT_TEXT(x->is_run_locked == FALSE && x->pending_run_locked == FALSE,
                           "(pnode2->is_run_locked == FALSE) && (pnode2->pending_run_locked == FALSE)",
                           log);
            if (x->is_eligible)
                make_ineligible_and_align(handle, pred, x, log);
        };
        if (d->location == PE_DEP_LOC_SAME_NODE) {
            if (pe_pkg_node *x = pe_lookup_pkg_node(pred, node_id, log))
                exclude(x);
        } else if (d->location == PE_DEP_LOC_ALL_NODES) {
            for (auto *x = pe_first<pe_pkg_node>(pred->node_list); x; x = x->next)
                exclude(x);
        } else {
            PLOG(log, 0, "pe_check_dependency: invalid exclusion dependency location %d\n",
                 d->location);
            PE_FATAL("Invalid exclusion dependency location");
        }
    }
}

void align_pkg_state_with_ineligible_node(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *pnode,
                                          cl_clogh *log)
{
    PE_ASSERT_TEXT(pnode->is_eligible == FALSE, "my_pnode->is_eligible == FALSE", log);
    PLOG(log, 4,
         "align_pkg_state_with_ineligible_node: Processing package %s, state=%d target_node=%d\n",
         pkg->name, pnode->next_state, pnode->node_id);
    if (pnode->next_state == PE_START_WAIT) {
        pnode->next_state = PE_DOWN;
        PLOG(log, 2,
             "align_pkg_state_with_ineligible_node: Changing state for package package %s from "
             "start_wait to down. Unable to place package.\n",
             pkg->name);
        if (pnode->halt_reason == PE_HALT_REASON_NONE)
            set_halter_from_current(handle, pkg, pnode, log);
        return;
    }
    if (pnode->next_state != PE_RUNNING)
        return;
    pnode->next_state = PE_FAIL_WAIT;
    if (pnode->halt_reason != PE_HALT_REASON_NONE) {
        PLOG(log, 2,
             "align_pkg_state_with_ineligible_node: Changing state for package %s from running to "
             "failwait. Reason: %s (2)\n",
             pkg->name, pe_pkg_halt_reason_to_str(pnode->halt_reason, log));
    } else {
        set_halter_from_current(handle, pkg, pnode, log);
        PLOG(log, 2,
             "align_pkg_state_with_ineligible_node: Changing state for package %s from running to "
             "failwait. Reason: Stronger package %s\n",
             pkg->name, pe_pkg_id_to_name(handle, pnode->halter_id, log));
    }
    align_succ_state_with_failed_pkg(pkg, pnode->node_id, log);
}

void align_caps_and_eligibility(pe_handle *handle, pe_pkg *, int32_t node_id, cl_clogh *log)
{
    if (handle->num_caps < 1)
        return;
    pe_cl_node *cn = cl_node_of(handle, node_id);
    if (!cn) {
        warn_no_capacity(node_id, log);
        return;
    }
    bool infinite = false;
    pe_each2<pe_capacity>(cn->capacities, [&](pe_capacity *c) { infinite |= cap_is_infinite(c); });
    if (infinite)
        return;
    bool room_for_all = true;
    float least_left = FLT_MAX;
    pe_each2<pe_capacity>(cn->capacities, [&](pe_capacity *c) {
        c->cap_remaining = c->pending_cap_remaining;
        PLOG(log, 5, "cap remaining on node %d = %.3f.\n", node_id, c->cap_remaining);
        if (c->cap_id < 0 || c->cap_id >= PE_MAX_NUM_CAPACITIES ||
            handle->max_weight[c->cap_id] > c->cap_remaining)
            room_for_all = false;
        if (c->cap_remaining < least_left)
            least_left = c->cap_remaining;
    });
    // No package weighs more than what is left: nobody loses the node, and
    // the walk over every package below can be skipped.
    if (room_for_all)
        return;
    auto push_out = [&](pe_pkg *p, pe_pkg_node *n) {
        if (!n || !n->is_eligible || n->is_run_locked || p->maintenance_flag == 1)
            return;
        for (cl_list2_element *e = cl_list2_first(p->weights); e; e = cl_list2_next(e)) {
            auto *w = static_cast<pe_weight *>(cl_list2_element_get_data(e));
            if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
                continue;
            pe_capacity *cap = cn->caps[w->cap_id];
            if (!cap || !(w->value > cap->cap_remaining))
                continue;
            n->is_eligible = FALSE;
            if (n->next_state == PE_RUNNING || n->next_state == PE_START_WAIT) {
                n->halt_reason = PE_HALT_REASON_NODE_CAPACITY_LIMIT;
                PLOG(log, 2,
                     "Set halt reason Package %s weight %s (%.3f) exceeds node %d capacity "
                     "remaining (%.3f).\n",
                     p->name, w->name, w->value, node_id, cap->cap_remaining);
            }
            align_pkg_state_with_ineligible_node(handle, p, n, log);
            break;
        }
    };
    // The same walk over the node's own records, indexed at its first use
    // in an evaluation: a record whose largest weight here fits the least
    // capacity left cannot lose the node.
    if (handle->node_records && !handle->node_records->built)
        build_node_records(handle);
    if (handle->node_records) {
        for (const node_record &r : handle->node_records->by_node[node_id - 1])
            if (r.max_weight > least_left)
                push_out(r.pkg, r.node);
        return;
    }
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *p = handle->pred_sorted_pkgs[i];
        push_out(p, pe_lookup_pkg_node(p, node_id, log));
    }
}

void pe_index_node_records(pe_handle *handle)
{
    if (handle->num_caps < 1)
        return;
    if (!handle->node_records)
        handle->node_records = new pe_node_records;
    handle->node_records->built = false;
}

void pe_free_node_records(pe_handle *handle)
{
    delete handle->node_records;
    handle->node_records = nullptr;
}

} // extern "C"

namespace {

void build_node_records(pe_handle *handle)
{
    handle->node_records->built = true;
    for (auto &recs : handle->node_records->by_node)
        recs.clear();
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *p = handle->pred_sorted_pkgs[i];
        for (auto *n = pe_first<pe_pkg_node>(p->node_list); n; n = n->next) {
            pe_cl_node *cn = cl_node_of(handle, n->node_id);
            // The walk looks a node's record up: a second record of a
            // package on one node is never its record there.
            if (!cn || pe_lookup_pkg_node(p, n->node_id, nullptr) != n)
                continue;
            float most = -FLT_MAX;
            pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
                if (w->cap_id >= 0 && w->cap_id < PE_MAX_NUM_CAPACITIES && cn->caps[w->cap_id] &&
                    w->value > most)
                    most = w->value;
            });
            if (most > -FLT_MAX)
                handle->node_records->by_node[n->node_id - 1].push_back({p, n, most});
        }
    }
}

} // namespace

extern "C" {

int assign_node_to_pkg(pe_handle *handle, pe_pkg *pkg, pe_pkg_node *pnode, cl_clogh *log)
{
    PLOG(log, 3,
         "assign_node_to_pkg: request to assign node %d to package %s. Placement status=%s\n",
         pnode->node_id, pkg->name, pe_placement_status_to_str(pkg->pe_private->pl_status, log));
    PE_ASSERT_TEXT(pkg->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE,
                   "pkgp->pe_private->pl_status == PE_PLACEMENT_STATUS_NONE", log);
    init_pending_run_locked(handle, pkg, 1, log);
    // The trial below takes weights off this node's capacities only (the
    // package's and its same-node predecessors'), and only this node's are
    // committed: the other nodes' trial values are never read before
    // their own assignment resets them.
    if (handle->num_caps > 0) {
        if (pe_cl_node *cn = cl_node_of(handle, pnode->node_id))
            pe_each2<pe_capacity>(cn->capacities,
                                  [](pe_capacity *c) { c->pending_cap_remaining = c->cap_remaining; });
    }
    if (is_node_eligible_with_predecessors(handle, pkg, pnode->node_id, log)) {
        lock_pkg_on_node_with_predecessors(handle, pkg, pnode->node_id, log);
        PLOG(log, 2, "placed pkg %s on node %d. Adjust node elig\n", pkg->name, pnode->node_id);
        align_caps_and_eligibility(handle, pkg, pnode->node_id, log);
        return 0;
    }
    make_ineligible_and_align(handle, pkg, pnode, log);
    return 1;
}

int compute_num_pkgs_node_owns(pe_handle *handle, int32_t node_id, cl_clogh *log)
{
    int n = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        pe_pkg_node *r = pe_lookup_pkg_node(p, node_id, log);
        if (r && pe_state_is_up_like(r->next_state))
            n++;
    }
    return n;
}

float compute_rem_capacity(pe_handle *handle, int32_t node_id, cl_clogh *log)
{
    pe_cl_node *cn = cl_node_of(handle, node_id);
    if (!cn || cl_list2_size(cn->capacities) != 1)
        return -1.0f;
    auto *c = static_cast<pe_capacity *>(cl_list2_element_get_data(cl_list2_first(cn->capacities)));
    PLOG(log, 3, "Remaining capacity on node %d is %f\n", node_id, c->cap_remaining);
    return c->cap_remaining;
}

float compute_used_capacity(pe_handle *handle, int32_t node_id, cl_clogh *log)
{
    float used = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        pe_pkg_node *r = pe_lookup_pkg_node(p, node_id, log);
        if (!r)
            continue;
        if (pe_state_is_up_like(r->next_state) || r->is_run_locked ||
            (r->maintenance_flag == 1 && p->maintenance_flag == 1))
            used += first_weight(p);
    }
    PLOG(log, 3, "Used capacity for node %d is %f\n", node_id, used);
    return used;
}

pe_pkg_node *find_node_with_max_cap_rem(pe_handle *handle, pe_pkg *pkg, cl_list *node_list,
                                        cl_clogh *log)
{
    pe_pkg_node *best = nullptr;
    float best_rem = 0;
    for (auto *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next) {
        PLOG(log, 3, "Evaluating node %d for package %s\n", n->node_id, pkg->name);
        if (!n->is_eligible)
            continue;
        float rem = compute_rem_capacity(handle, n->node_id, log);
        if (rem > best_rem) {
            best = n;
            best_rem = rem;
        }
    }
    return best;
}

pe_pkg_node *find_node_with_least_used_cap(pe_handle *handle, pe_pkg *pkg, cl_list *node_list,
                                           cl_clogh *log)
{
    pe_pkg_node *best = nullptr;
    float best_used = FLT_MAX;
    for (auto *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next) {
        PLOG(log, 3, "Evaluating node %d for package %s\n", n->node_id, pkg->name);
        if (!n->is_eligible)
            continue;
        float used = compute_used_capacity(handle, n->node_id, log);
        if (used < best_used) {
            best = n;
            best_used = used;
        }
    }
    return best;
}

pe_pkg_node *pe_find_best_node_for_minpkg(pe_handle *handle, pe_pkg *pkg, cl_list *node_list,
                                          cl_clogh *log)
{
    int eligible = pe_get_num_eligible_nodes(node_list, log);
    PLOG(log, 4,
         "pe_find_best_node_for_minpkg: Finding best minpkg node for package %s, %d nodes can run "
         "package\n",
         pkg->name, eligible);
    if (eligible == 0) {
        PLOG(log, 3, "Unable to place Package %s. It has no eligible nodes.\n", pkg->name);
        return nullptr;
    }
    for (auto *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next)
        PLOG(log, 5, "Node %d owns %d packages. node %s run package %s\n", n->node_id,
             compute_num_pkgs_node_owns(handle, n->node_id, log), n->is_eligible ? "can" : "cannot",
             pkg->name);
    pe_pkg_node *best = nullptr, *owner_rec = nullptr;
    int best_load = INT_MAX, owner_load = -1;
    uint32_t best_order = INT_MAX;
    for (auto *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next) {
        if (!n->is_eligible)
            continue;
        int load = compute_num_pkgs_node_owns(handle, n->node_id, log);
        PLOG(log, 4,
             "pe_find_best_node_for_minpkg: Node %d can run package %s and it owns %d packages.\n",
             n->node_id, pkg->name, load);
        if (!pe_state_is_down_like(pkg->global_state)) {
            const pe_pkg_node *owner = pkg->fop_owner;
            PE_ASSERT_TEXT(owner != nullptr, "pnode != NULL", log);
            PE_ASSERT_TEXT(owner->node_id != 0, "pnode->node_id != 0", log);
            if (owner->node_id == n->node_id) {
                owner_rec = n;
                owner_load = load;
            }
        }
        if (load < best_load) {
            best = n;
            best_load = load;
            best_order = n->order;
            PLOG(log, 3,
                 "pe_find_best_node_for_minpkg: Node %d selected to own package %s (owns %d "
                 "package(s)).\n",
                 n->node_id, pkg->name, load);
        } else if (load == best_load && n->order < best_order) {
            best = n;
            best_order = n->order;
            PLOG(log, 3,
                 "pe_find_best_node_for_minpkg: Node %d selected to own package %s (node_order=%d "
                 "in priority list).\n",
                 n->node_id, pkg->name, n->order);
        }
    }
    if (owner_rec && owner_load == best_load) {
        best = owner_rec;
        PLOG(log, 3,
             "pe_find_best_node_for_minpkg: Node %d selected to own package %s (current owner).\n",
             best->node_id, pkg->name);
    }
    PLOG(log, 3,
         "pe_find_best_node_for_minpkg: Node %d selected to own package %s (owns %d "
         "package(s))(2).\n",
         best->node_id, pkg->name, best_load);
    return best;
}

pe_pkg_node *find_best_node(pe_handle *handle, pe_pkg *pkg, cl_list *node_list, cl_clogh *log)
{
    pe_pkg_node *best = nullptr;
    if (pkg->failover_policy == PE_MIN_PACKAGE_NODE) {
        best = pe_find_best_node_for_minpkg(handle, pkg, node_list, log);
    } else if (handle->load_balancing == 1) {
        const pe_capacity *ref = nullptr;
        if (cl_list2_size(pkg->weights) > 0) {
            auto *w = static_cast<pe_weight *>(cl_list2_element_get_data(cl_list2_first(pkg->weights)));
            auto *first = pe_first<pe_pkg_node>(*node_list);
            pe_cl_node *cn = first ? cl_node_of(handle, first->node_id) : nullptr;
            if (cn && w->cap_id >= 0 && w->cap_id < PE_MAX_NUM_CAPACITIES)
                ref = cn->caps[w->cap_id];
        } else if (cl_list2_size(handle->cl_nodes) > 0) {
            auto *cn = static_cast<pe_cl_node *>(cl_list2_element_get_data(cl_list2_first(handle->cl_nodes)));
            if (cl_list2_size(cn->capacities) > 0)
                ref = static_cast<pe_capacity *>(cl_list2_element_get_data(cl_list2_first(cn->capacities)));
        }
        pe_pkg_node *first_elig = pe_find_first_eligible_node(node_list, log);
        if (ref && first_elig) {
            // Every candidate must carry exactly one capacity; a cluster
            // configured otherwise is placed by node order instead.
            bool one_each = true;
            for (auto *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next)
                if (n->is_eligible && !has_one_capacity(handle, n->node_id))
                    one_each = false;
            if (!one_each) {
                if (!handle->lb_fallback_logged)
                    PLOG(log, 0,
                         "Load balancing needs exactly one capacity on every node; package %s is "
                         "placed by node order.\n",
                         pkg->name);
                handle->lb_fallback_logged = 1;
                best = first_elig;
            } else if (pe_is_cap_infinite(handle, first_elig->node_id, ref->name, log)) {
                best = find_node_with_least_used_cap(handle, pkg, node_list, log);
            } else {
                best = find_node_with_max_cap_rem(handle, pkg, node_list, log);
            }
        }
    } else {
        best = pe_find_first_eligible_node(node_list, log);
    }
    if (!best) {
        PLOG(log, 4, "best_pnode is NULL \n");
        return nullptr;
    }
    pe_pkg_node *owner = pkg->fop_owner;
    if (owner && pe_state_is_up_like(owner->next_state)) {
        PLOG(log, 4,
             "find_best_node:checking for failback for package %s. state=%s node=%d order=%d "
             "switching=%s failback=%s\n",
             pkg->name, pe_pkg_state_to_str(owner->next_state, log), owner->node_id, owner->order,
             pe_bool_to_str(pkg->switching_flag), pe_failback_policy_to_str(pkg->failback_policy, log));
        if (owner->is_eligible) {
            bool failback = owner->next_state == PE_RUNNING && best != owner && best->order == 1 &&
                            is_failback_allowed(pkg, log) &&
                            (is_dependees_failover(pkg) ||
                             are_MNPs_dependees_satisfied(pkg, best->node_id, log));
            if (failback) {
                PE_ASSERT_TEXT(owner->halter_pkg_name == nullptr,
                               "owner_pnode->halter_pkg_name == NULL", log);
                owner->halt_reason = PE_HALT_REASON_FAILBACK;
                owner->halter_id = 0;
                PLOG(log, 2,
                     "Setting up to auto failback package %s. Primary node:%d, eligible:%s current "
                     "owner:%d.\n",
                     pkg->name, best->node_id, pe_node_eligible_to_str(best->is_eligible),
                     owner->node_id);
            } else {
                best = owner;
            }
        }
    }
    PLOG(log, 3, "find_best_node:pkg %s  best node =%d order=%d\n", pkg->name, best->node_id,
         best->order);
    return best;
}

int is_failback_allowed(const pe_pkg *pkg, cl_clogh *log)
{
    PE_ASSERT_TEXT(pkg->type == PE_FAILOVER_PKG, "pkgp->type == PE_FAILOVER_PKG", log);
    if (pkg->failback_policy != PE_FAILBACK_AUTOMATIC)
        return 0;
    if (pkg->priority != PE_NO_DRAG_PRIORITY)
        return 1;
    if (pe_check_pkg_has_weight(pkg, log))
        return 0;
    for (auto *d = pe_first<pe_dependent>(pkg->pe_private->dependents); d; d = d->next) {
        if (d->depp->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        const pe_pkg *succ = d->succ_pkgp;
        PE_ASSERT_TEXT(succ->type == PE_FAILOVER_PKG, "succ_pkgp->type == PE_FAILOVER_PKG", log);
        if (succ->fop_owner &&
            (succ->fop_owner->next_state == PE_RUNNING || succ->fop_owner->next_state == PE_STARTING)) {
            PLOG(log, 2, "failback not allowed for package %s. successor %s is not down.\n",
                 pkg->name, succ->name);
            return 0;
        }
    }
    return 1;
}

int is_dependees_failover(const pe_pkg *pkg)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        if (d->dependee_pep->type == PE_FAILOVER_PKG)
            return 1;
    return 0;
}

int are_dependees_satisfied(const pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        PE_ASSERT_TEXT(d->dependee_pep->pe_private->pl_status != PE_PLACEMENT_STATUS_NONE,
                       "(dependee_ptr->dependee_pep->pe_private->pl_status != "
                       "PE_PLACEMENT_STATUS_NONE)",
                       log);
        if (pe_check_dependency(d, node_id, 0, log)) {
            PLOG(log, 5, "are_dependees_satisfied: dependency of package %s on pkg %s is satisfied.\n",
                 pkg->name, d->dependee_pep->name);
            continue;
        }
        PLOG(log, 3, "are_dependees_satisfied: dependency of package %s on pkg %s not satisfied.\n",
             pkg->name, d->dependee_pep->name);
        PLOG(log, 3, "are_dependees_satisfied: dependency for pkg %s on node %d is %s\n", pkg->name,
             node_id, "not statisfied");
        return 0;
    }
    PLOG(log, 3, "are_dependees_satisfied: dependency for pkg %s on node %d is %s\n", pkg->name,
         node_id, "statisfied");
    return 1;
}

int are_MNPs_dependees_satisfied(const pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        PE_ASSERT_TEXT(d->dependee_pep->type != PE_FAILOVER_PKG,
                       "(dependee_ptr->dependee_pep->type != PE_FAILOVER_PKG)", log);
        if (pe_check_dependency(d, node_id, 0, log)) {
            PLOG(log, 5,
                 "are_MNPs_dependees_satisfied : dependency of package %s on pkg %s is satisfied.\n",
                 pkg->name, d->dependee_pep->name);
            continue;
        }
        PLOG(log, 3,
             "are_MNPs_dependees_satisfied: dependency of package %s on pkg %s not satisfied.\n",
             pkg->name, d->dependee_pep->name);
        PLOG(log, 3, "are_MNPs_dependees_satisfied: dependency for pkg %s on node %d is %s\n",
             pkg->name, node_id, "not statisfied");
        return 0;
    }
    PLOG(log, 3, "are_MNPs_dependees_satisfied: dependency for pkg %s on node %d is %s\n", pkg->name,
         node_id, "statisfied");
    return 1;
}

int are_dependents_satisfied(const pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependent>(pkg->pe_private->dependents); d; d = d->next) {
        const pe_pkg *succ = d->succ_pkgp;
        const pe_dependee *dep = d->depp;
        PLOG(log, 5, "are_dependents_satisfied:checking successor %s for pkg %s loc=%d\n", succ->name,
             pkg->name, dep->location);
        if (pkg->type != PE_FAILOVER_PKG || succ->type != PE_FAILOVER_PKG)
            continue;
        if (dep->dependee_cond == PE_EXCLUSION_DEPENDENCY && dep->location == PE_DEP_LOC_SAME_NODE) {
            pe_pkg_node *s = pe_lookup_pkg_node(succ, node_id, log);
            if (s && !pe_state_is_down_like(s->next_state)) {
                PLOG(log, 2,
                     "are_dependents_satisfied: samenode exclusion pkg %s of %s is not down on node "
                     "%d\n",
                     succ->name, pkg->name, node_id);
                return 0;
            }
        } else if (dep->dependee_cond == PE_EXCLUSION_DEPENDENCY &&
                   dep->location == PE_DEP_LOC_ALL_NODES) {
            for (auto *s = pe_first<pe_pkg_node>(succ->node_list); s; s = s->next) {
                if (!pe_state_is_down_like(s->next_state)) {
                    PLOG(log, 2,
                         "are_dependents_satisfied: allnodes exclusion  pkg %s of %s is not down on "
                         "node %d\n",
                         succ->name, pkg->name, s->node_id);
                    return 0;
                }
            }
        } else if (dep->dependee_cond == PE_REQUIRED_DEPENDENCY &&
                   dep->location == PE_DEP_LOC_DIFFERENT_NODE) {
            pe_pkg_node *s = pe_lookup_pkg_node(succ, node_id, log);
            if (s && !pe_state_is_down_like(s->next_state)) {
                PLOG(log, 2,
                     "are_dependents_satisfied: different node succ pkg %s of %s is not down on my "
                     "node\n",
                     succ->name, pkg->name);
                return 0;
            }
        }
    }
    PLOG(log, 2,
         "are_dependents_satisfied: different node and exclusion dependents of package %s are "
         "down\n",
         pkg->name);
    return 1;
}

int is_pkg_unowned(const pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    if (pkg->type == PE_FAILOVER_PKG)
        return !pkg->fop_owner || pe_state_is_down_like(pkg->fop_owner->next_state);
    pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
    PE_ASSERT_TEXT(n != nullptr, "pnode != NULL", log);
    return pe_state_is_down_like(n->next_state);
}

} // extern "C"
