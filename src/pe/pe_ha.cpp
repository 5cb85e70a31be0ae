// The high-availability analysis of every package (see pe_eval.h): by
// what-if evaluations, whether each package would keep running if its node
// failed or if the package itself failed. Run by status views on a private
// handle; the daemon never computes it.
//
// Cost: one evaluation per cluster node (only when capacities or
// dependencies other than same-node requirements could change the answer)
// plus at most one per package, each over every record of every package.
// Most of those evaluations are known without running them: a failover
// package without dependencies whose nodes all have room for every
// package that may run there (or no capacities at all) is placed, in any
// what-if, on some record left eligible, whatever the others do; its
// answer is read off the records of the first initialisation. A what-if
// runs only when a package it answers for is not of that kind, and none
// is skipped under load balancing (placements there carry over from one
// what-if to the next).
#include "pe/pe_eval.h"

#include <bitset>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pe/pe_dep.h"
#include "pe/pe_internal.h"
#include "pe/pe_log.h"
#include "pe/pe_model.h"
#include "pe/pe_setup.h"


namespace {

// Off only in tests that compare the answers with every what-if evaluated.
bool shortcuts = true;

int is_complex_dep_or_weight_defined(const pe_handle *handle)
{
    if (handle->num_caps > 0)
        return 1;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next)
            if (!(d->dependee_cond == PE_REQUIRED_DEPENDENCY && d->location == PE_DEP_LOC_SAME_NODE))
                return 1;
    return 0;
}

int is_cl_node_in_maintenance(const pe_handle *handle, int32_t node_id, cl_clogh *log)
{
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        PLOG(log, 5, "is_cl_node_in_maintenance: checking pkg %s for node %d\n", p->name, node_id);
        pe_pkg_node *n = pe_lookup_pkg_node(p, node_id, log);
        if (n && n->detached_flag == 1)
            return 1;
    }
    PLOG(log, 5, "is_cl_node_in_maintenance: node %d is not detached\n", node_id);
    return 0;
}

void reset_detached_pkg_placement_status(pe_pkg *pkg)
{
    if (pkg->type == PE_FAILOVER_PKG)
        return;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (n->detached_flag == 1) {
            pkg->pe_private->pl_status = PE_PLACEMENT_STATUS_NONE;
            return;
        }
    }
}

int pe_get_pkg_num_placements_not_detached(const pe_pkg *pkg)
{
    int n = 0;
    for (auto *r = pe_first<pe_pkg_node>(pkg->node_list); r; r = r->next)
        n += r->is_run_locked == 1 && r->detached_flag == 0;
    return n;
}

// Takes the package down on a node for the what-if and lets its required
// successors follow.
void mark_down(pe_pkg *pkg, pe_pkg_node *n, cl_clogh *log)
{
    n->is_eligible = FALSE;
    if (n->next_state != PE_DOWN) {
        n->next_state = PE_DOWN;
        align_succ_state_with_failed_pkg(pkg, n->node_id, log);
    }
}

void check_pri_list(const pe_handle *handle, cl_clogh *log)
{
    PE_ASSERT_TEXT(handle->pri_sorted_pkgs != nullptr && handle->pri_sorted_count > 0,
                   "(handle->pri_sorted_pkgs != NULL) && handle->pri_sorted_count > 0", log);
}

void pkg_can_run_if_node_fails2(pe_handle *handle, int32_t node_id, cl_clogh *log)
{
    PLOG(log, 5, "pkg_can_run_if_node_fails2: check HA-ness if node=%d fails****\n", node_id);
    pe_init_placement(handle, log);
    pe_log_all_pe_node_data("before marking down", handle->pred_sorted_pkgs,
                            handle->pred_sorted_count, 1, CL_LOG_ACTION, log);
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
        if (!n)
            continue;
        reset_detached_pkg_placement_status(pkg);
        mark_down(pkg, n, log);
    }
    pe_log_all_pe_node_data("after marking down", handle->pred_sorted_pkgs,
                            handle->pred_sorted_count, 5, CL_LOG_ACTION, log);
    check_pri_list(handle, log);
    pe_eval_non_minpkg_node(handle, nullptr, log);
    for (auto *pkg = pe_first<pe_pkg>(*handle->pkgs); pkg; pkg = pkg->next) {
        pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
        if (!n || n->state != PE_RUNNING)
            continue;
        bool ok = pkg->pe_private->pl_status == PE_PLACEMENT_STATUS_OK &&
                  (pkg->type == PE_FAILOVER_PKG || pe_get_pkg_num_placements_not_detached(pkg) > 0);
        pkg->pe_private->ha_check = ok ? 1 : 0;
        if (!ok)
            PLOG(log, 3, "pkg_can_run_if_node_fails2: package %s is not HA if node %d fails\n",
                 pkg->name, node_id);
    }
}

int pkg_can_run_if_pkg_fails(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    PLOG(log, 5, "pkg_can_run_if_pkg_fails: check HA-ness for %s if package fails ****\n", pkg->name);
    int avail = pe_get_num_pkg_available_not_detached_nodes(pkg, log);
    if (avail < 2) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is not HA. Less than two eligible nodes %d\n",
             pkg->name, avail);
        return 0;
    }
    pe_init_placement(handle, log);
    int running = 0, starting = 0;
    pe_pkg_node *run_node = nullptr;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (n->next_state == PE_RUNNING && n->detached_flag == 0) {
            running++;
            run_node = n;
        } else if (n->next_state == PE_STARTING) {
            starting++;
        }
    }
    if (running == 0) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is not HA. It is not running\n", pkg->name);
        return 0;
    }
    if (running + starting >= 2) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is HA. It is running or starting on %d nodes\n",
             pkg->name, running + starting);
        return 1;
    }
    pe_log_all_pe_node_data("before marking down", handle->pred_sorted_pkgs,
                            handle->pred_sorted_count, 1, CL_LOG_ACTION, log);
    mark_down(pkg, run_node, log);
    pe_log_all_pe_node_data("after marking down", handle->pred_sorted_pkgs,
                            handle->pred_sorted_count, 5, CL_LOG_ACTION, log);
    check_pri_list(handle, log);
    reset_detached_pkg_placement_status(pkg);
    pe_eval_non_minpkg_node(handle, pkg, log);
    PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s status %d\n", pkg->name,
         pkg->pe_private->pl_status);
    return pkg->pe_private->pl_status == PE_PLACEMENT_STATUS_OK &&
           (pkg->type == PE_FAILOVER_PKG || pe_get_pkg_num_placements_not_detached(pkg) > 0);
}

// What the first initialisation of a series shows of a package whose
// what-if answers need no evaluation.
struct plain_pkg {
    std::bitset<PE_MAX_NODE_NUM> eligible; // node ids (slot id-1) of its eligible records
    int running = 0;                       // records running and not detached
    int starting = 0;                      // records starting
    pe_pkg_node *run_node = nullptr;       // the last running one
};

// Whether every package that may run on a node fits there with all the
// others at once: then no capacity check on that node ever refuses a
// package or pushes one out. Each capacity of the node must be unlimited
// or hold the sum of the weights of every record on the node, with room
// for the rounding of the trial subtractions (one per weight); a weight
// or capacity below zero or not a number counts as no room.
std::vector<bool> nodes_with_room(const pe_handle *handle)
{
    std::vector<bool> room(PE_MAX_NODE_NUM, true);
    if (handle->num_caps == 0)
        return room;
    std::vector<double> sum(size_t(PE_MAX_NODE_NUM) * PE_MAX_NUM_CAPACITIES, 0.0);
    std::vector<int> terms(PE_MAX_NODE_NUM, 0);
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        for (auto *n = pe_first<pe_pkg_node>(p->node_list); n; n = n->next) {
            if (n->node_id < 1 || n->node_id > PE_MAX_NODE_NUM)
                continue;
            pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
                if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
                    return;
                if (!(w->value >= 0))
                    room[n->node_id - 1] = false;
                terms[n->node_id - 1]++;
                sum[size_t(n->node_id - 1) * PE_MAX_NUM_CAPACITIES + w->cap_id] += w->value;
            });
        }
    }
    for (int id = 1; id <= PE_MAX_NODE_NUM; id++) {
        const pe_cl_node *cn = handle->cl_node_ptrs[id - 1];
        if (!cn || !room[id - 1])
            continue;
        for (int c = 0; c < PE_MAX_NUM_CAPACITIES; c++) {
            const pe_capacity *cap = cn->caps[c];
            if (!cap || cap->value == PE_CAP_UNLIMITED)
                continue;
            if (!(cap->value >= 0)) {
                room[id - 1] = false;
                continue;
            }
            double need = sum[size_t(id - 1) * PE_MAX_NUM_CAPACITIES + c];
            double slack = double(terms[id - 1] + 1) * double(cap->value) * 0x1p-22;
            if (need + slack > double(cap->value))
                room[id - 1] = false;
        }
    }
    return room;
}

// Right after the first initialisation of a series: the packages whose
// placement in any what-if depends on their own records alone. Such a
// package is a failover package placed by the priority passes, without
// dependencies either way, maintenance or detached records, with one
// record per node, every one of them on a node with room for all; in a
// what-if it is then placed on the record find_best_node picks among
// those still eligible (no capacity, dependency or exclusion refuses it,
// and nothing but its own placement and the what-if's failure changes its
// records after the initialisation), so it is placed exactly when one of
// its records other than the failed one was eligible after the
// initialisation, which every initialisation of the series repeats.
std::unordered_map<const pe_pkg *, plain_pkg> plain_packages(const pe_handle *handle)
{
    std::unordered_map<const pe_pkg *, plain_pkg> plain;
    if (handle->load_balancing == 1)
        return plain;
    std::vector<bool> room = nodes_with_room(handle);
    std::unordered_set<const pe_pkg *> placed_by_passes(handle->pri_sorted_pkgs,
                                                        handle->pri_sorted_pkgs + handle->pri_sorted_count);
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *p = handle->pred_sorted_pkgs[i];
        if (p->type != PE_FAILOVER_PKG || p->failover_policy == PE_MIN_PACKAGE_NODE ||
            p->maintenance_flag == 1 || p->detached_flag == 1 || pe_count(p->dependees) != 0 ||
            pe_count(p->pe_private->dependents) != 0 || !placed_by_passes.count(p))
            continue;
        plain_pkg facts;
        bool ok = true;
        for (auto *n = pe_first<pe_pkg_node>(p->node_list); n && ok; n = n->next) {
            ok = n->node_id >= 1 && n->node_id <= PE_MAX_NODE_NUM && room[n->node_id - 1] &&
                 n->maintenance_flag != 1 && n->detached_flag == 0 && !n->is_run_locked &&
                 pe_lookup_pkg_node(p, n->node_id, nullptr) == n;
            if (!ok)
                break;
            if (n->is_eligible)
                facts.eligible.set(size_t(n->node_id - 1));
            if (n->next_state == PE_RUNNING) {
                facts.running++;
                facts.run_node = n;
            } else if (n->next_state == PE_STARTING) {
                facts.starting++;
            }
        }
        if (ok)
            plain.emplace(p, facts);
    }
    return plain;
}

// Whether a plain package is placed when its record on node_id fails.
bool plain_placed_without(const plain_pkg &facts, int32_t node_id)
{
    std::bitset<PE_MAX_NODE_NUM> left = facts.eligible;
    left.reset(size_t(node_id - 1));
    return left.any();
}

// The what-if of pkg_can_run_if_node_fails2 answered without an
// evaluation when every package running on the node is plain: false (and
// nothing set) when one is not.
bool plain_node_answers(pe_handle *handle, const std::unordered_map<const pe_pkg *, plain_pkg> &plain,
                        int32_t node_id, cl_clogh *log)
{
    if (plain.empty())
        return false;
    std::vector<std::pair<pe_pkg *, bool>> answers;
    for (auto *pkg = pe_first<pe_pkg>(*handle->pkgs); pkg; pkg = pkg->next) {
        pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
        if (!n || n->state != PE_RUNNING)
            continue;
        auto f = plain.find(pkg);
        if (f == plain.end())
            return false;
        answers.emplace_back(pkg, plain_placed_without(f->second, node_id));
    }
    for (auto &[pkg, ok] : answers) {
        pkg->pe_private->ha_check = ok ? 1 : 0;
        if (!ok)
            PLOG(log, 3, "pkg_can_run_if_node_fails2: package %s is not HA if node %d fails\n", pkg->name,
                 node_id);
    }
    return true;
}

// pkg_can_run_if_pkg_fails for a plain package, from its facts.
int plain_pkg_answer(const pe_pkg *pkg, const plain_pkg &facts, cl_clogh *log)
{
    int avail = pe_get_num_pkg_available_not_detached_nodes(pkg, log);
    if (avail < 2) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is not HA. Less than two eligible nodes %d\n",
             pkg->name, avail);
        return 0;
    }
    if (facts.running == 0)
        return 0;
    if (facts.running + facts.starting >= 2)
        return 1;
    return plain_placed_without(facts, facts.run_node->node_id) ? 1 : 0;
}

int pkg_pred_are_ha(const pe_pkg *pkg, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        if (d->dependee_cond == PE_REQUIRED_DEPENDENCY && d->dependee_pep->is_ha == 0) {
            PLOG(log, 5, "pkg_pred_are_ha:package %s predecessor %s is not HA.\n", pkg->name,
                 d->dependee_pep->name);
            return 0;
        }
    }
    return 1;
}

} // namespace

extern "C" void pe_set_ha_shortcuts(int on) { shortcuts = on != 0; }

extern "C" void pe_setup_ha_status_all_pkgs(pe_handle *handle, cl_clogh *log)
{
    if (pe_count(*handle->pkgs) == 0)
        return;
    bool unknown = false;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        p->is_ha = 0;
        unknown |= p->global_state == PE_UNKNOWN;
    }
    if (unknown)
        return;
    // min_package_node packages take part in the priority passes here.
    std::vector<pe_pkg *> minpkg;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        if (p->type == PE_FAILOVER_PKG && p->failover_policy == PE_MIN_PACKAGE_NODE) {
            p->failover_policy = PE_CONFIGURED_NODE;
            minpkg.push_back(p);
        }
    }
    if (pe_setup_handle(handle, log) == 0 && handle->setup_status == PE_HANDLE_SETUP_DONE) {
        for (int i = 0; i < handle->pred_sorted_count; i++) {
            pe_pkg *p = handle->pred_sorted_pkgs[i];
            p->is_ha = 0;
            p->pe_private->ha_check = p->detached_flag == 1 ? 0 : -1;
            pe_index_pkg_nodes(p);
            p->pe_private->trial_mark_count = -1;
        }
        // The what-ifs below only change fields of the records, and each
        // starts from the same input states: one initialisation checks
        // those, the series skips the checks.
        pe_init_placement(handle, log);
        handle->what_if_series = 1;
        const auto plain = shortcuts ? plain_packages(handle) : std::unordered_map<const pe_pkg *, plain_pkg>();
        if (is_complex_dep_or_weight_defined(handle)) {
            pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *cn) {
                if (is_cl_node_in_maintenance(handle, cn->id, log))
                    return;
                if (!plain_node_answers(handle, plain, cn->id, log))
                    pkg_can_run_if_node_fails2(handle, cn->id, log);
            });
        }
        for (int i = 0; i < handle->pred_sorted_count; i++) {
            pe_pkg *p = handle->pred_sorted_pkgs[i];
            if (p->pe_private->ha_check == 0)
                continue;
            auto f = plain.find(p);
            int can_run = f != plain.end() ? plain_pkg_answer(p, f->second, log)
                                           : pkg_can_run_if_pkg_fails(handle, p, log);
            if (can_run && pkg_pred_are_ha(p, log))
                p->is_ha = 1;
        }
        handle->what_if_series = 0;
    }
    for (pe_pkg *p : minpkg)
        p->failover_policy = PE_MIN_PACKAGE_NODE;
}
