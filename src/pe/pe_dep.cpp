// Dependency evaluation of the placement engine.
#include "pe/pe_dep.h"

#include <stddef.h>

#include "pe/pe_init_params.h"
#include "pe/pe_internal.h"
#include "pe/pe_model.h"
#include "pe/pe_text.h"

namespace {

const char *const dep_filler = "                    "; // 20 blanks

bool is_down_like(int state)
{
    return state == PE_RELOCATE_WAIT || state == PE_DOWN || state == PE_UNKNOWN ||
           state == PE_START_WAIT;
}

bool is_coming_up(int state)
{
    return state == PE_RUNNING || state == PE_STARTING ||
           state == PE_START_PENDING || state == PE_START_WAIT;
}

[[noreturn]] void invalid_state(int state)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, PE_LOG_MODULE,
            "Invalid PE package state %d\n", state);
    PE_FATAL("Invalid package state");
}

void log_check(const char *fn, const pe_dependee *dep, int32_t node_id,
               cl_clogh *log)
{
    const pe_pkg *pred = dep->dependee_pep;
    const pe_pkg_node *q = pe_lookup_pkg_node(pred, node_id, log);
    PLOG(log, 5, "%s checking dependee %s on node %d\n%sdep_cond=%s dep_loc=%s\n"
            "%spackage state=%s\n",
            fn, pred->name, node_id, dep_filler,
            pe_dep_condition_to_str(dep->dependee_cond, log),
            pe_dep_location_to_str(dep->location, log), dep_filler,
            q ? pe_pkg_state_to_str(q->next_state, log)
              : "multi node not configured on this node");
}

int check_required(const pe_dependee *dep, int32_t node_id, int starting,
                   cl_clogh *log)
{
    const pe_pkg *pred_pkgp = dep->dependee_pep;
    if (dep->location == PE_DEP_LOC_SAME_NODE)
        return is_pred_in_desired_state(
            pred_pkgp, pe_lookup_pkg_node(pred_pkgp, node_id, log), starting, log);

    PE_ASSERT(pred_pkgp->type == PE_FAILOVER_PKG, log);
    for (auto *pn = pe_first<pe_pkg_node>(pred_pkgp->node_list); pn; pn = pn->next) {
        PLOG(log, 7, "pe_check_dependency: check pred %s on pred's pnode %d\n",
                pred_pkgp->name, pn->node_id);
        if (!is_pred_in_desired_state(pred_pkgp, pn, starting, log))
            continue;
        if (dep->location == PE_DEP_LOC_ANY_NODE)
            return 1;
        if (dep->location == PE_DEP_LOC_DIFFERENT_NODE) {
            if (pn->node_id != node_id)
                return 1;
            continue;
        }
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, PE_LOG_MODULE,
                "pe_check_requierd_dependency: invalid UP dependency location %d\n",
                dep->location);
        PE_FATAL("Invalid UP dependency location");
    }
    return 0;
}

int check_exclusion(const pe_dependee *dep, int32_t node_id, cl_clogh *log)
{
    const pe_pkg *pred_pkgp = dep->dependee_pep;
    PE_ASSERT(pred_pkgp->type == PE_FAILOVER_PKG, log);
    if (dep->location == PE_DEP_LOC_SAME_NODE) {
        const pe_pkg_node *q = pe_lookup_pkg_node(pred_pkgp, node_id, log);
        return !q || is_down_like(q->next_state);
    }
    if (dep->location == PE_DEP_LOC_ALL_NODES) {
        for (auto *pn = pe_first<pe_pkg_node>(pred_pkgp->node_list); pn; pn = pn->next)
            if (!is_down_like(pn->next_state))
                return 0;
        return 1;
    }
    PLOG(log, 0, "pe_check_dependency: invalid UP dependency location %d\n",
            dep->location);
    PE_FATAL("Invalid exclusion dependency location");
}

void set_halter(pe_pkg_node *pnode, const pe_pkg *halter)
{
    pnode->halter_id = halter->id;
    pe_free(pnode->halter_pkg_name);
    pnode->halter_pkg_name = pe_strdup(halter->name);
}

const char *const align_fn = "align_pkg_node_state_with_a_dep";

// The first record of the successor that is up or coming up.
pe_pkg_node *first_active_node(const pe_pkg *pkg)
{
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next)
        if (is_coming_up(n->next_state))
            return n;
    return nullptr;
}

// The record of a successor that keeps its predecessor in failwait or
// haltwait, or NULL when the successor does not matter.
const pe_pkg_node *succ_node_to_wait_for(const pe_pkg *pkg, const pe_pkg_node *p,
                                         const pe_dependent *dependent,
                                         cl_clogh *log)
{
    const pe_pkg *succ_pkgp = dependent->succ_pkgp;
    if (pkg->type == PE_FAILOVER_PKG) {
        PE_ASSERT(succ_pkgp->type == PE_FAILOVER_PKG, log);
        if (succ_pkgp->detached_flag == 1) {
            PLOG(log, 4, "package %s's successor package %s is  detached. itself is "
                    "fail/haltwait\n",
                    pkg->name, succ_pkgp->name);
            return nullptr;
        }
        for (auto *n = pe_first<pe_pkg_node>(succ_pkgp->node_list); n; n = n->next)
            if (n->next_state != PE_DOWN && n->next_state != PE_RELOCATE_WAIT)
                return n;
        return nullptr;
    }
    const pe_pkg_node *s = pe_lookup_pkg_node(succ_pkgp, p->node_id, log);
    if (s)
        PE_ASSERT(dependent->depp->location == PE_DEP_LOC_SAME_NODE, log);
    return s;
}

// True when no required successor of the package is still up on the
// record's behalf.
bool successors_stable(const pe_pkg *pkg, const pe_pkg_node *p, cl_clogh *log)
{
    for (auto *dep = pe_first<pe_dependent>(pkg->pe_private->dependents); dep;
         dep = dep->next) {
        if (dep->depp->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        const pe_pkg_node *s = succ_node_to_wait_for(pkg, p, dep, log);
        if (!s)
            continue;
        int succ_state = s->next_state;
        PLOG(log, 4, "pe_check_failwait_vs_failing: checking if package %s's successor "
                "package %s is stable in order to halt the package. succ state=%s\n",
                pkg->name, dep->succ_pkgp->name, pe_pkg_state_to_str(succ_state, log));
        PE_ASSERT((succ_state != PE_RUNNING) && (succ_state != PE_START_WAIT), log);
        if (succ_state != PE_DOWN && succ_state != PE_RELOCATE_WAIT)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

int is_pred_in_desired_state(const pe_pkg *pred, const pe_pkg_node *pnode,
                             int starting, cl_clogh *log)
{
    if (!pnode)
        return 0;
    if (pnode->detached_flag == 1) {
        PLOG(log, 5, "is_pred_in_desired_state: returning true for detached pnode %d\n",
                pnode->node_id);
        return 1;
    }
    if (starting == 1) {
        if (pred->type == PE_SYSTEM_MULTI_NODE_PKG && pred->switching_flag == 1)
            return 1;
        return is_coming_up(pnode->next_state) ? 1 : 0;
    }
    return pnode->next_state == PE_RUNNING ? 1 : 0;
}

int pe_check_dependency2(const pe_dependee *dep, int32_t node_id, int starting,
                         cl_clogh *log)
{
    log_check("pe_check_dependency2:", dep, node_id, log);
    switch (dep->dependee_cond) {
    case PE_REQUIRED_DEPENDENCY:
        return check_required(dep, node_id, starting, log);
    case PE_EXCLUSION_DEPENDENCY:
        return check_exclusion(dep, node_id, log);
    default:
        PE_FATAL("Invalid dependency status");
    }
}

int pe_check_dependency(const pe_dependee *dep, int32_t node_id, int starting,
                        cl_clogh *log)
{
    log_check("pe_check_dependency:", dep, node_id, log);
    if (dep->dependee_cond == PE_REQUIRED_DEPENDENCY) {
        const pe_pkg_node *own = pe_lookup_pkg_node(dep->dependent_pep, node_id, log);
        PE_ASSERT(own != NULL, log);
        if (own->detached_flag == 1)
            return 1;
    }
    return pe_check_dependency2(dep, node_id, starting, log);
}

void align_pkg_node_state_with_a_dep(pe_pkg *pkg, const pe_dependee *dependee_ptr,
                                     pe_pkg_node *pnode, cl_clogh *log)
{
    const pe_pkg *pred = dependee_ptr->dependee_pep;
    int old = pnode->next_state;
    switch (old) {
    case PE_START_WAIT:
        PE_ASSERT(dependee_ptr->dependee_cond == PE_REQUIRED_DEPENDENCY, log);
        if (pe_check_dependency(dependee_ptr, pnode->node_id, 1, log))
            return;
        PLOG(log, 2, "%s: Changing state for package package %s on node %d from %s to %s. "
                "Dependency on Predecessor package %s not met. (4)\n",
                align_fn, pkg->name, pnode->node_id, pe_pkg_state_to_str(old, log),
                pe_pkg_state_to_str(PE_DOWN, log), pred->name);
        pnode->next_state = PE_DOWN;
        pnode->halt_reason = PE_HALT_REASON_DEPENDENCY_NOT_MET;
        set_halter(pnode, pred);
        return;
    case PE_STARTING:
        if (pe_check_dependency(dependee_ptr, pnode->node_id, 0, log))
            return;
        PLOG(log, 2, "%s: Changing state for package %s on node %d from %s to %s. "
                "Depndency on predecessor package %s not met. (2)\n",
                align_fn, pkg->name, pnode->node_id, pe_pkg_state_to_str(old, log),
                pe_pkg_state_to_str(PE_RESTART_NEEDED, log), pred->name);
        pnode->next_state = PE_RESTART_NEEDED;
        return;
    case PE_RUNNING: {
        if (pe_check_dependency(dependee_ptr, pnode->node_id, 0, log))
            return;
        const pe_pkg_node *q = pe_lookup_pkg_node(pred, pnode->node_id, log);
        PLOG(log, 2, "%s: Changing state for package %s on node %d from %s to %s. "
                "Dependency on package %s not met(%s)(1)\n",
                align_fn, pkg->name, pnode->node_id, pe_pkg_state_to_str(old, log),
                pe_pkg_state_to_str(PE_FAIL_WAIT, log), pred->name,
                q ? pe_pkg_state_to_str(q->next_state, log) : "node not configured");
        pnode->next_state = PE_FAIL_WAIT;
        if (pnode->halt_reason == PE_HALT_REASON_NONE) {
            pnode->halt_reason = PE_HALT_REASON_DEPENDENCY_NOT_MET;
            set_halter(pnode, pred);
        }
        return;
    }
    case PE_NONE:
    case PE_UNKNOWN:
        invalid_state(old);
    default:
        if (old < PE_NONE || old > PE_MAX_PKG_STATE)
            invalid_state(old);
        return;
    }
}

void align_pkg_node_state_with_deps(pe_pkg *pkg, pe_pkg_node *pnode, cl_clogh *log)
{
    int state = pnode->next_state;
    if (state == PE_NONE || state == PE_UNKNOWN || state < PE_NONE ||
        state > PE_MAX_PKG_STATE)
        invalid_state(state);
    if (state != PE_START_WAIT && state != PE_STARTING && state != PE_RUNNING)
        return;
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        if (d->dependee_cond == PE_EXCLUSION_DEPENDENCY)
            continue;
        align_pkg_node_state_with_a_dep(pkg, d, pnode, log);
        if (pnode->next_state != state)
            return;
    }
}

int align_pkg_states_with_dep(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        // Without dependees only the state check is left, which the
        // series' first initialisation made on the same states.
        if (handle->what_if_series && pkg->dependees.count == 0)
            continue;
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next)
            align_pkg_node_state_with_deps(pkg, n, log);
    }
    return handle->pred_sorted_count;
}

void align_succ_state_with_failed_pkg(pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    for (auto *dep = pe_first<pe_dependent>(pkg->pe_private->dependents); dep;
         dep = dep->next) {
        const pe_dependee *dependee_ptr = dep->depp;
        if (dependee_ptr->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        pe_pkg *succ = dep->succ_pkgp;
        pe_pkg_node *s;
        if (pkg->type == PE_FAILOVER_PKG) {
            s = first_active_node(succ);
        } else {
            PE_ASSERT(dependee_ptr->location == PE_DEP_LOC_SAME_NODE, log);
            s = pe_lookup_pkg_node(succ, node_id, log);
        }
        if (!s)
            continue;
        int old = s->next_state;
        align_pkg_node_state_with_a_dep(succ, dependee_ptr, s, log);
        if ((old == PE_RUNNING || old == PE_START_WAIT) && s->next_state != old)
            align_succ_state_with_failed_pkg(succ, s->node_id, log);
    }
}

int pe_check_failwait_vs_failing(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        for (auto *p = pe_first<pe_pkg_node>(pkg->node_list); p; p = p->next) {
            if (p->detached_flag == 1) {
                PLOG(log, 4, "Not checking haltwait/failwait for pkg %s detached on node %d.\n",
                        pkg->name, p->node_id);
                continue;
            }
            if (p->next_state != PE_FAIL_WAIT && p->next_state != PE_HALT_WAIT)
                continue;
            PLOG(log, 4, "Checking haltwait/failwait-->halting/failing for package %s (%s) "
                    "on node %d\n",
                    pkg->name, pe_pkg_state_to_str(p->next_state, log), p->node_id);
            if (!successors_stable(pkg, p, log))
                continue;
            bool fail = p->next_state == PE_FAIL_WAIT;
            int to = fail ? PE_FAILING : PE_HALTING;
            PLOG(log, 2, fail ? "pe_check_failwait_vs_failing: Changing state for package "
                           "package %s from %s to %s. All successor packages are "
                           "stable.(6)\n"
                         : "pe_check_failwait_vs_failing: Changing state for package "
                           "package %s from %s to %s. All successor packages are "
                           "stable.(7)\n",
                    pkg->name, pe_pkg_state_to_str(p->next_state, log),
                    pe_pkg_state_to_str(to, log));
            p->next_state = to;
        }
    }
    return handle->pred_sorted_count;
}

void set_per_node_dependee_status(pe_pkg *pkg, cl_list *list, cl_clogh *log)
{
    PLOG(log, 5, "set_per_node_dependee_status: Checking change in per node dependency "
            "status for package %s\n",
            pkg->name);
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        int in_list = 0;
        for (auto *s = pe_first<pe_dep_node_status>(d->node_status); s; s = s->next) {
            int satisfied = pe_check_dependency2(d, s->node_id, 0, log);
            PLOG(log, 5, "set_per_node_dependee_status:package %s's dependency on package "
                    "%s(%s) on node %d is satisfied = %s. Old status = %s\n",
                    pkg->name, d->dependee_pep->name, d->dependency_name, s->node_id,
                    pe_bool_to_str(satisfied), pe_bool_to_str(s->satisfied));
            if (satisfied == s->satisfied)
                continue;
            s->satisfied = satisfied;
            if (!in_list) {
                pe_pkg_list_entry *e = pe_create_pkg_list_entry(log);
                e->pkg_id = pkg->id;
                e->pep = pkg;
                e->dependency_id = d->dependency_id;
                cl_list_enqueue(list, e);
                in_list = 1;
            }
            PLOG(log, 5, "set_per_node_dependee_status:pkg %s dependee %s %s node %d "
                    "updated status %d in_list %d\n",
                    pkg->name, d->dependee_pep->name, d->dependency_name, s->node_id,
                    satisfied, in_list);
        }
    }
}

cl_list *pe_update_dependency_status(pe_handle *handle, cl_clogh *log)
{
    if (pe_count(*handle->pkgs) == 0) {
        PLOG(log, 5, "WARNING: no packages configured\n");
        return nullptr;
    }
    PE_ASSERT(handle->setup_status == PE_HANDLE_SETUP_DONE, log);
    pe_init_pe_params_all_pkgs(handle, log);
    auto *list = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    cl_list_init(list);
    for (int i = 0; i < handle->pred_sorted_count; i++)
        set_per_node_dependee_status(handle->pred_sorted_pkgs[i], list, log);
    if (pe_count(*list) > 0)
        return list;
    pe_destroy_pkg_list_entry_list(list, log);
    return nullptr;
}

int pe_is_dependee_in_maintenance(const pe_pkg *pkg, cl_clogh *)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        if (d->dependee_pep && d->dependee_pep->maintenance_flag == 1)
            return 1;
    return 0;
}

} // extern "C"
