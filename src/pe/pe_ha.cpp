// The high-availability analysis of every package (see pe_eval.h): by
// what-if evaluations, whether each package would keep running if its node
// failed or if the package itself failed. Run by status views on a private
// handle; the daemon never computes it.
//
// Cost: one evaluation per cluster node (only when capacities or
// dependencies other than same-node requirements could change the answer)
// plus at most one per package, each over every record of every package.
// Most of those evaluations are known without running them. Every
// initialisation of the series repeats the first, so a package what-if
// that ends before its evaluation (not running, or running or starting on
// two records) needs none. A failover package without dependencies either
// way is refused a record it had after the initialisation only by
// capacity; the weights of the other packages, each placed once, can fill
// only so many of its nodes (room_bound below), so that it is known to be
// placed on some record left eligible, whatever the others do, or known
// not to be when none is left. A what-if runs only when a package it
// answers for is not known so, and none is skipped under load balancing
// (placements there carry over from one what-if to the next).
#include "pe/pe_eval.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <bitset>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// What the first initialisation of a series shows of a package: the
// records pkg_can_run_if_pkg_fails counts after its own initialisation,
// which every initialisation of the series repeats.
struct init_facts {
    int running = 0;                 // records running and not detached
    int starting = 0;                // records starting
    pe_pkg_node *run_node = nullptr; // the last running one
};

init_facts facts_after_init(const pe_pkg *pkg)
{
    init_facts f;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        if (n->next_state == PE_RUNNING && n->detached_flag == 0) {
            f.running++;
            f.run_node = n;
        } else if (n->next_state == PE_STARTING) {
            f.starting++;
        }
    }
    return f;
}

// A package whose what-ifs may be answered without an evaluation, and
// what the first initialisation shows of it.
struct plain_pkg {
    init_facts init;
    std::bitset<PE_MAX_NODE_NUM> eligible; // node ids (slot id-1) of its eligible records
    int weights = 0;                       // its weights in list order (distinct capacities)
    int cap_id[PE_MAX_NUM_CAPACITIES] = {};
    float weight[PE_MAX_NUM_CAPACITIES] = {};
};

// Bounds on what the other packages can take of the nodes' capacities in
// any what-if of a series, for a plain package (no dependencies either
// way, so that only capacity can refuse it a record that was eligible
// after the initialisation; nothing else makes its records ineligible).
//
// On a node, a package is refused (or pushed out) through a capacity c
// only when the weights placed there in this evaluation, L, exceed what
// was left after the initialisation less its own weight (less a margin
// for the rounding of the trial subtractions, one per weight placed).
// Every placement takes its weights from one node, and a failover package
// is placed once, a multi-node package at most once per record: the L of
// all nodes together stay within W, the weights of every other package
// (those of a multi-node package once per record). If the package is
// refused on every record left, each of those nodes needs its own share
// of W through some capacity; through c at most k_c nodes can be paid for
// (the k_c smallest shares sum below W). When the k_c add up to fewer than
// the records left, one of them takes the package: it is placed. A node
// whose share through c exceeds the weights of every record on it cannot
// refuse through c at all (with no such c left it takes the package).
// With no record left the package is not placed; otherwise the what-if is
// evaluated.
class room_bound {
  public:
    explicit room_bound(const pe_handle *handle);

    // 1 when the plain package is placed in a what-if in which its record
    // on node `failed` is down, 0 when it is not, -1 when only an
    // evaluation tells.
    int placed_without(const plain_pkg &facts, int32_t failed) const;

  private:
    const pe_handle *handle_;
    bool usable_ = true; // a weight below zero or not a number: no bound
    double total_[PE_MAX_NUM_CAPACITIES] = {};
    // Per node slot and capacity: left after the initialisation less the
    // rounding margin; -infinity where a refusal costs nothing (a
    // capacity below zero or not a number).
    std::vector<double> left_;
    // Per node slot and capacity: the weights of every record on the node.
    std::vector<double> local_;
};

room_bound::room_bound(const pe_handle *handle) : handle_(handle)
{
    if (handle->num_caps == 0)
        return;
    std::vector<double> terms(PE_MAX_NODE_NUM, 0.0);
    local_.assign(size_t(PE_MAX_NODE_NUM) * PE_MAX_NUM_CAPACITIES, 0.0);
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        int records = pe_count(p->node_list);
        int placements = p->type == PE_FAILOVER_PKG ? 1 : records;
        int weights = 0;
        pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
            if (!(w->value >= 0))
                usable_ = false;
            if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
                return;
            weights++;
            if (w->value >= 0)
                total_[w->cap_id] += double(placements) * double(w->value);
        });
        for (auto *n = pe_first<pe_pkg_node>(p->node_list); n; n = n->next) {
            if (n->node_id < 1 || n->node_id > PE_MAX_NODE_NUM)
                continue;
            terms[n->node_id - 1] += weights;
            pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
                if (w->cap_id >= 0 && w->cap_id < PE_MAX_NUM_CAPACITIES && w->value >= 0)
                    local_[size_t(n->node_id - 1) * PE_MAX_NUM_CAPACITIES + w->cap_id] += double(w->value);
            });
        }
    }
    left_.assign(size_t(PE_MAX_NODE_NUM) * PE_MAX_NUM_CAPACITIES, -HUGE_VAL);
    for (int id = 1; id <= PE_MAX_NODE_NUM; id++) {
        const pe_cl_node *cn = handle->cl_node_ptrs[id - 1];
        if (!cn)
            continue;
        for (int c = 0; c < PE_MAX_NUM_CAPACITIES; c++) {
            const pe_capacity *cap = cn->caps[c];
            if (!cap || !(cap->value >= 0) || !(cap->cap_remaining >= 0) ||
                !(cap->cap_remaining <= cap->value))
                continue;
            // Every value the node's remaining capacity takes lies between
            // 0 and what was left: each subtraction rounds by at most
            // 2^-24 of it.
            double rem = cap->cap_remaining;
            left_[size_t(id - 1) * PE_MAX_NUM_CAPACITIES + c] = rem - (terms[id - 1] + 2) * rem * 0x1p-22;
        }
    }
}

int room_bound::placed_without(const plain_pkg &facts, int32_t failed) const
{
    std::bitset<PE_MAX_NODE_NUM> left = facts.eligible;
    if (failed >= 1 && failed <= PE_MAX_NODE_NUM)
        left.reset(size_t(failed - 1));
    if (left.none())
        return 0;
    if (handle_->num_caps == 0)
        return 1;
    if (!usable_)
        return -1;
    double others[PE_MAX_NUM_CAPACITIES];
    for (int c = 0; c < PE_MAX_NUM_CAPACITIES; c++)
        others[c] = total_[c];
    for (int i = 0; i < facts.weights; i++)
        others[facts.cap_id[i]] -= double(facts.weight[i]);
    std::vector<double> shares[PE_MAX_NUM_CAPACITIES];
    int records = 0;
    for (int id = 1; id <= PE_MAX_NODE_NUM; id++) {
        if (!left.test(size_t(id - 1)))
            continue;
        records++;
        const pe_cl_node *cn = handle_->cl_node_ptrs[id - 1];
        if (!cn)
            return 1; // no capacity on the node: it never refuses
        bool can_refuse = false;
        // The weights are tried in order and an unlimited capacity accepts
        // the rest.
        for (int i = 0; i < facts.weights; i++) {
            int c = facts.cap_id[i];
            const pe_capacity *cap = cn->caps[c];
            if (!cap)
                continue;
            if (cap->value == PE_CAP_UNLIMITED)
                break;
            size_t at = size_t(id - 1) * PE_MAX_NUM_CAPACITIES + size_t(c);
            double share = left_[at] - double(facts.weight[i]);
            if (local_[at] - double(facts.weight[i]) <= share)
                continue; // the others on the node all fit beside it
            can_refuse = true;
            shares[c].push_back(share);
        }
        if (!can_refuse)
            return 1;
    }
    int refusable = 0;
    for (int c = 0; c < PE_MAX_NUM_CAPACITIES; c++) {
        std::sort(shares[c].begin(), shares[c].end());
        double sum = 0, budget = others[c] + 1e-9 * (others[c] + 1);
        for (double s : shares[c]) {
            sum += s;
            if (!(sum < budget))
                break;
            refusable++;
        }
    }
    return refusable < records ? 1 : -1;
}

// Right after the first initialisation of a series: the packages whose
// placement in any what-if depends on their own records and the capacity
// left on their nodes alone. Such a package is a failover package placed
// by the priority passes, without dependencies either way, maintenance or
// detached records, with one record per node and weights on distinct
// capacities; in a what-if it is placed on the first record find_best_node
// picks among those still eligible that has room for it (no dependency or
// exclusion refuses it, and nothing but its own placement, the what-if's
// failure and the capacity walk changes its records after the
// initialisation, which every initialisation of the series repeats).
std::unordered_map<const pe_pkg *, plain_pkg> plain_packages(const pe_handle *handle)
{
    std::unordered_map<const pe_pkg *, plain_pkg> plain;
    if (handle->load_balancing == 1)
        return plain;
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
        pe_each2<pe_weight>(p->weights, [&](pe_weight *w) {
            if (w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES || !ok)
                return;
            for (int k = 0; k < facts.weights; k++)
                ok = ok && facts.cap_id[k] != w->cap_id;
            if (ok) {
                facts.cap_id[facts.weights] = w->cap_id;
                facts.weight[facts.weights++] = w->value;
            }
        });
        for (auto *n = pe_first<pe_pkg_node>(p->node_list); n && ok; n = n->next) {
            ok = n->node_id >= 1 && n->node_id <= PE_MAX_NODE_NUM && n->maintenance_flag != 1 &&
                 n->detached_flag == 0 && !n->is_run_locked && pe_lookup_pkg_node(p, n->node_id, nullptr) == n;
            if (ok && n->is_eligible)
                facts.eligible.set(size_t(n->node_id - 1));
        }
        if (ok) {
            facts.init = facts_after_init(p);
            plain.emplace(p, facts);
        }
    }
    return plain;
}

// The what-if of pkg_can_run_if_node_fails2 answered without an
// evaluation when every package running on the node is plain and its
// answer known (or none runs there): false (and nothing set) otherwise.
bool plain_node_answers(pe_handle *handle, const std::unordered_map<const pe_pkg *, plain_pkg> &plain,
                        const room_bound &bound, int32_t node_id, cl_clogh *log)
{
    // Evaluations under load balancing leave placements for the next.
    if (!shortcuts || handle->load_balancing == 1)
        return false;
    std::vector<std::pair<pe_pkg *, bool>> answers;
    for (auto *pkg = pe_first<pe_pkg>(*handle->pkgs); pkg; pkg = pkg->next) {
        pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
        if (!n || n->state != PE_RUNNING)
            continue;
        auto f = plain.find(pkg);
        if (f == plain.end())
            return false;
        int placed = bound.placed_without(f->second, node_id);
        if (placed < 0)
            return false;
        answers.emplace_back(pkg, placed == 1);
    }
    for (auto &[pkg, ok] : answers) {
        pkg->pe_private->ha_check = ok ? 1 : 0;
        if (!ok)
            PLOG(log, 3, "pkg_can_run_if_node_fails2: package %s is not HA if node %d fails\n", pkg->name,
                 node_id);
    }
    return true;
}

// pkg_can_run_if_pkg_fails without its initialisation where the first one
// of the series answers (and, for a plain package, without its
// evaluation where the bound answers): -1 where it must run.
int pkg_answer_from_init(const pe_pkg *pkg, const init_facts &facts, const plain_pkg *plain,
                         const room_bound &bound, cl_clogh *log)
{
    int avail = pe_get_num_pkg_available_not_detached_nodes(pkg, log);
    if (avail < 2) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is not HA. Less than two eligible nodes %d\n",
             pkg->name, avail);
        return 0;
    }
    if (facts.running == 0) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is not HA. It is not running\n", pkg->name);
        return 0;
    }
    if (facts.running + facts.starting >= 2) {
        PLOG(log, 3, "pkg_can_run_if_pkg_fails: package %s is HA. It is running or starting on %d nodes\n",
             pkg->name, facts.running + facts.starting);
        return 1;
    }
    if (!plain)
        return -1;
    return bound.placed_without(*plain, facts.run_node->node_id);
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
        std::vector<init_facts> facts;
        std::unordered_map<const pe_pkg *, plain_pkg> plain;
        if (shortcuts) {
            facts.reserve(size_t(handle->pred_sorted_count));
            for (int i = 0; i < handle->pred_sorted_count; i++)
                facts.push_back(facts_after_init(handle->pred_sorted_pkgs[i]));
            plain = plain_packages(handle);
        }
        const room_bound bound(handle);
        if (is_complex_dep_or_weight_defined(handle)) {
            pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *cn) {
                if (is_cl_node_in_maintenance(handle, cn->id, log))
                    return;
                if (!plain_node_answers(handle, plain, bound, cn->id, log))
                    pkg_can_run_if_node_fails2(handle, cn->id, log);
            });
        }
        for (int i = 0; i < handle->pred_sorted_count; i++) {
            pe_pkg *p = handle->pred_sorted_pkgs[i];
            if (p->pe_private->ha_check == 0)
                continue;
            int can_run = -1;
            if (shortcuts) {
                auto f = plain.find(p);
                can_run = pkg_answer_from_init(p, facts[size_t(i)], f != plain.end() ? &f->second : nullptr,
                                               bound, log);
            }
            if (can_run < 0)
                can_run = pkg_can_run_if_pkg_fails(handle, p, log);
            if (can_run && pkg_pred_are_ha(p, log))
                p->is_ha = 1;
        }
        handle->what_if_series = 0;
    }
    for (pe_pkg *p : minpkg)
        p->failover_policy = PE_MIN_PACKAGE_NODE;
}
