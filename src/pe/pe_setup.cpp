// Handle setup: node and capacity index, default weights, dependency links,
// predecessor order, time slots and priority order.
//
// Input that a configuration could carry (too many capacities, a weight
// without capacity, an unknown dependee, a dependency the evaluation does
// not support, a dependency cycle) is checked first, before anything
// changes, and returned as an error. The fatal
// stops kept in the steps below can then only be reached by a fault of
// our own.
//
// Cost: the priority order is defined by a sort that swaps neighbours;
// a stable merge sort with the same comparison gives the same order in
// O(n log n) comparisons. The successor weight of each package (a walk of
// all its successors) is computed once before the sort, not at every
// comparison.
#include "pe/pe_setup.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pe/pe_internal.h"
#include "pe/pe_model.h"
#include "pe/pe_util.h"

namespace {

using pkg_index = pe_pkg_index;

pe_pkg *find_pkg(const pkg_index &by_id, int32_t id) { return by_id.find(id); }

bool gets_default_weights(const pe_pkg *pkg)
{
    return pkg->type != PE_SYSTEM_MULTI_NODE_PKG &&
           pkg->failover_policy != PE_MIN_PACKAGE_NODE;
}

// The capacity table: distinct capacity names in node order; a name's
// index is its cap_id.
struct cap_table {
    const char *names[PE_MAX_NUM_CAPACITIES] = {};
    int count = 0;

    int find(const char *name) const
    {
        for (int i = 0; i < count; i++)
            if (strcmp(names[i], name) == 0)
                return i;
        return -1;
    }
};

// Builds the table; returns the first name that does not fit, or NULL.
const char *build_cap_table(const pe_handle *handle, cap_table &table)
{
    const char *overflow = nullptr;
    pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *node) {
        pe_each2<pe_capacity>(node->capacities, [&](pe_capacity *cap) {
            if (overflow || table.find(cap->name) >= 0)
                return;
            if (table.count == PE_MAX_NUM_CAPACITIES)
                overflow = cap->name;
            else
                table.names[table.count++] = cap->name;
        });
    });
    return overflow;
}

// ---- Input checks (nothing changes) ---------------------------------------

void log_too_many_caps(const char *name, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EVENT, 0, PE_LOG_MODULE,
            "Too many node capacities defined %s. It exceeds max %d\n", name,
            PE_MAX_NUM_CAPACITIES);
}

void log_weight_without_cap(const char *name, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EVENT, 0, PE_LOG_MODULE,
            "No node capacity defined for package weight %s\n", name);
}

void log_unknown_dependee(const pe_dependee *d, const pe_pkg *p, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, PE_LOG_MODULE,
            "Failed to find dependee package %d for package %d\n",
            d->dependee_id, p->id);
}

void log_unsupported_dependency(const pe_dependee *d, const pe_pkg *p,
                                const pe_pkg *pred, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, PE_LOG_MODULE,
            "Unsupported dependency %s of package %s on package %s: condition "
            "%d, location %d\n",
            d->dependency_name ? d->dependency_name : "", p->name, pred->name,
            d->dependee_cond, d->location);
}

// The combinations the evaluation supports: a required dependency on the
// same node (any predecessor; a failover predecessor only for a failover
// successor), or on a different or any node of a failover predecessor; an
// exclusion of a failover package on the same node or on all nodes.
bool dependency_supported(const pe_dependee *d, const pe_pkg *succ,
                          const pe_pkg *pred)
{
    if (d->dependee_cond == PE_REQUIRED_DEPENDENCY) {
        if (pred->type == PE_FAILOVER_PKG && succ->type != PE_FAILOVER_PKG)
            return false;
        if (d->location == PE_DEP_LOC_SAME_NODE)
            return true;
        return (d->location == PE_DEP_LOC_DIFFERENT_NODE ||
                d->location == PE_DEP_LOC_ANY_NODE) &&
               pred->type == PE_FAILOVER_PKG;
    }
    if (d->dependee_cond == PE_EXCLUSION_DEPENDENCY)
        return (d->location == PE_DEP_LOC_SAME_NODE ||
                d->location == PE_DEP_LOC_ALL_NODES) &&
               pred->type == PE_FAILOVER_PKG;
    return false;
}

void log_cycle(const pe_pkg *p, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, PE_LOG_MODULE,
            "depth_first: Circular dependency %s \n", p->name);
}

// A weight name (own, or a default the package will receive) that no node
// has as capacity, or NULL.
const char *weight_without_cap(const pe_handle *handle, const pe_pkg *pkg,
                               const cap_table &caps)
{
    const char *missing = nullptr;
    pe_each2<pe_weight>(pkg->weights, [&](pe_weight *w) {
        if (!missing && caps.find(w->name) < 0)
            missing = w->name;
    });
    if (missing || !gets_default_weights(pkg))
        return missing;
    pe_each2<pe_weight>(handle->weight_defaults, [&](pe_weight *w) {
        if (!missing && caps.find(w->name) < 0 &&
            !pe_lookup_weight_by_name(pkg->weights, w->name))
            missing = w->name;
    });
    return missing;
}

// Depth-first search for a cycle of required dependencies through any
// package, reached from a leaf or not. Returns a package on the cycle.
struct cycle_search {
    const pkg_index &by_id;
    std::unordered_map<const pe_pkg *, int> state; // absent, 1 open, 2 done

    const pe_pkg *visit(const pe_pkg *p)
    {
        // A package without required predecessors lies on no cycle (most
        // packages: their visit costs no entry).
        bool has_required = false;
        for (auto *d = pe_first<pe_dependee>(p->dependees); d && !has_required; d = d->next)
            has_required = d->dependee_cond == PE_REQUIRED_DEPENDENCY;
        if (!has_required)
            return nullptr;
        int &s = state[p];
        if (s == 2)
            return nullptr;
        if (s == 1)
            return p;
        s = 1;
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
            if (d->dependee_cond != PE_REQUIRED_DEPENDENCY)
                continue;
            if (const pe_pkg *c = visit(find_pkg(by_id, d->dependee_id)))
                return c;
        }
        state[p] = 2;
        return nullptr;
    }
};

int check_input(const pe_handle *handle, const pkg_index &by_id, cl_clogh *log)
{
    cap_table caps;
    if (const char *name = build_cap_table(handle, caps)) {
        log_too_many_caps(name, log);
        errno = E2BIG;
        return -1;
    }
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        if (const char *name = weight_without_cap(handle, p, caps)) {
            log_weight_without_cap(name, log);
            errno = EINVAL;
            return -1;
        }
    }
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
            const pe_pkg *pred = find_pkg(by_id, d->dependee_id);
            if (!pred) {
                log_unknown_dependee(d, p, log);
                errno = ENOENT;
                return -1;
            }
            if (!dependency_supported(d, p, pred)) {
                log_unsupported_dependency(d, p, pred, log);
                errno = EINVAL;
                return -1;
            }
        }
    }
    cycle_search search{by_id, {}};
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        if (const pe_pkg *c = search.visit(p)) {
            log_cycle(c, log);
            errno = ELOOP;
            return -1;
        }
    }
    return 0;
}

// ---- Setup steps ------------------------------------------------------------

void index_nodes(pe_handle *handle, cl_clogh *log)
{
    for (auto &slot : handle->cl_node_ptrs)
        slot = nullptr;
    pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *cl_node) {
        PE_ASSERT(cl_node->id >= 1, log);
        PE_ASSERT(cl_node->id <= PE_MAX_NODE_NUM, log);
        handle->cl_node_ptrs[cl_node->id - 1] = cl_node;
    });
}

void assign_capacity_ids(pe_handle *handle, cap_table &caps, cl_clogh *log)
{
    if (const char *name = build_cap_table(handle, caps)) {
        log_too_many_caps(name, log);
        PE_FATAL("Too many node capacities/package weights defined");
    }
    pe_each2<pe_cl_node>(handle->cl_nodes, [&](pe_cl_node *node) {
        pe_each2<pe_capacity>(node->capacities, [&](pe_capacity *cap) {
            cap->cap_id = caps.find(cap->name);
            node->caps[cap->cap_id] = cap;
        });
    });
    handle->num_caps = caps.count;
}

void add_default_weights(pe_handle *handle, cl_clogh *log)
{
    pe_each2<pe_weight>(handle->weight_defaults, [&](pe_weight *def) {
        for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
            if (!gets_default_weights(p) ||
                pe_lookup_weight_by_name(p->weights, def->name))
                continue;
            PLOG(log, 5, "pe_setup_handle: adding weight %s to pkg %s\n", def->name,
                    p->name);
            cl_list2_element_create(p->weights,
                                    pe_create_weight(def->name, def->value, log));
        }
    });
}

void prepare_pkgs(pe_handle *handle, const cap_table &caps, cl_clogh *log)
{
    for (auto *pkgp = pe_first<pe_pkg>(*handle->pkgs); pkgp; pkgp = pkgp->next) {
        PE_ASSERT(pkgp->pe_private == NULL, log);
        pkgp->pe_private = pe_create_pe_private(log);
        pe_reorder_pkg_nodes(&pkgp->node_list, log);
        pe_each2<pe_weight>(pkgp->weights, [&](pe_weight *w) {
            w->cap_id = caps.find(w->name);
            if (w->cap_id < 0) {
                log_weight_without_cap(w->name, log);
                PE_FATAL("Package weight not in node capacity list");
            }
        });
    }
}

void link_dependencies(pe_handle *handle, const pkg_index &by_id, cl_clogh *log)
{
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
            pe_pkg *pred = find_pkg(by_id, d->dependee_id);
            if (!pred) {
                log_unknown_dependee(d, p, log);
                PE_FATAL("Failed to find dependee package");
            }
            d->dependee_pep = pred;
            d->dependent_pep = p;
        }
    }
    PLOG(log, 7, "pe_setup_handle: creating dependents\n");
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
            cl_list_enqueue(&d->dependee_pep->pe_private->dependents,
                            pe_create_dependent(p, d, log));
            PLOG(log, 7, "pe_setup_handle: made package %s a dependent of package %s (%s)\n",
                    p->name, d->dependee_pep->name, d->dependency_name);
        }
    }
}

bool has_required_successor(const pe_pkg *p)
{
    for (auto *s = pe_first<pe_dependent>(p->pe_private->dependents); s; s = s->next)
        if (s->depp->dependee_cond == PE_REQUIRED_DEPENDENCY)
            return true;
    return false;
}

void depth_first(pe_handle *handle, pe_pkg *p, int &index, cl_clogh *log)
{
    pe_private *priv = p->pe_private;
    PLOG(log, 7, "depth_first: Processing package %s. index=%d dfs_state=%d\n",
            p->name, index, priv->dfs_state);
    if (priv->dfs_state == PE_DFS_DONE)
        return;
    if (priv->dfs_state == PE_DFS_VISITING) {
        log_cycle(p, log);
        PE_FATAL("depth_first: detected circular dependencey");
    }
    priv->dfs_state = PE_DFS_VISITING;
    for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
        if (d->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        PLOG(log, 5, "depth_first: processing package %s's predecessor %s\n", p->name,
                d->dependee_pep->name);
        depth_first(handle, d->dependee_pep, index, log);
    }
    priv->dfs_state = PE_DFS_DONE;
    handle->pred_sorted_pkgs[index++] = p;
}

void sort_by_predecessors(pe_handle *handle, cl_clogh *log)
{
    int count = pe_count(*handle->pkgs);
    handle->pred_sorted_count = count;
    handle->pred_sorted_pkgs =
        static_cast<pe_pkg **>(hm_alloc(sizeof(pe_pkg *) * count));
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        p->pe_private->dfs_state = PE_DFS_UNVISITED;
    int index = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        if (!has_required_successor(p))
            depth_first(handle, p, index, log);
    // Every package is reachable from a leaf once the graph is acyclic.
    PE_ASSERT(index == count, log);
}

void compute_time_slots(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++)
        handle->pred_sorted_pkgs[i]->pe_private->time_slot = 0;
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *p = handle->pred_sorted_pkgs[i];
        int max_slot = 0;
        for (auto *d = pe_first<pe_dependee>(p->dependees); d; d = d->next) {
            if (d->dependee_cond != PE_REQUIRED_DEPENDENCY)
                continue;
            int slot = d->dependee_pep->pe_private->time_slot;
            if (slot > max_slot) {
                max_slot = slot;
                PLOG(log, 4, "setting max pred timeslot for package %s to pred %s. %d %d\n",
                        p->name, d->dependee_pep->name, max_slot, max_slot);
            }
        }
        PLOG(log, 4, "max pred timeslot for package %s = %d\n", p->name, max_slot);
        p->pe_private->time_slot = max_slot + 1;
        PLOG(log, 4, "time_slot for package %s = %d\n", p->name, max_slot + 1);
    }
}

struct pri_entry {
    pe_pkg *pkg;
    float succ_weight; // only with load balancing
};

// True when b, standing right after a, must go before it.
bool later_goes_first(const pri_entry &a, const pri_entry &b, int load_balancing,
                      cl_clogh *log)
{
    int c = pe_compare_pkg_priorities(a.pkg, b.pkg, log);
    if (c != 0)
        return c == -1;
    int ta = a.pkg->pe_private->time_slot, tb = b.pkg->pe_private->time_slot;
    if (ta != tb)
        return tb < ta;
    if (load_balancing == 1 && a.succ_weight != b.succ_weight)
        return b.succ_weight > a.succ_weight;
    return strcmp(a.pkg->name, b.pkg->name) > 0;
}

void sort_by_priority(pe_handle *handle, cl_clogh *log)
{
    PE_ASSERT((handle->pred_sorted_pkgs != NULL) && (handle->pred_sorted_count != 0),
              log);
    compute_time_slots(handle, log);

    int pkg_count = pe_count(*handle->pkgs);
    std::vector<pri_entry> entries;
    entries.reserve(pkg_count);
    handle->num_priority_pkgs = 0;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next) {
        if (p->priority != PE_NO_DRAG_PRIORITY)
            handle->num_priority_pkgs++;
        if (p->failover_policy == PE_MIN_PACKAGE_NODE)
            continue;
        PE_ASSERT(int(entries.size()) < pkg_count, log);
        float w = handle->load_balancing == 1 ? pe_succ_weight_sum(p) : 0.0f;
        entries.push_back({p, w});
    }

    // The comparison is a total order (names are unique), so any stable
    // sort yields exactly the order of the neighbour-swapping sort that
    // defines it, in O(n log n) comparisons instead of O(n^2).
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const pri_entry &a, const pri_entry &b) {
                         return later_goes_first(b, a, handle->load_balancing, log);
                     });
    int n = int(entries.size());

    handle->pri_sorted_count = n;
    handle->pri_sorted_pkgs = nullptr;
    if (n == 0)
        return;
    handle->pri_sorted_pkgs = static_cast<pe_pkg **>(hm_alloc(sizeof(pe_pkg *) * n));
    for (int i = 0; i < n; i++)
        handle->pri_sorted_pkgs[i] = entries[i].pkg;
}

// ---- Successor priorities -------------------------------------------------

// Fails (false) when succ, or one of its required successors at any
// location, has a stronger priority than pred.
bool succ_priority_ok(const pe_pkg *succ, const pe_pkg *pred, cl_clogh *log)
{
    if (pe_compare_pkg_priorities(succ, pred, log) == 1) {
        PLOG(log, 0, "Invalid priority for package %s. It has higher priority than "
                "the predecessor package %s\n",
                succ->name, pred->name);
        return false;
    }
    for (auto *s = pe_first<pe_dependent>(succ->pe_private->dependents); s;
         s = s->next) {
        if (s->depp->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        PLOG(log, 5, "Package %s is a successor of %s\n", s->succ_pkgp->name,
                succ->name);
        if (!succ_priority_ok(s->succ_pkgp, pred, log)) {
            PLOG(log, 5, "Successor package %s has stronger priority than predecessor %s\n",
                    s->succ_pkgp->name, succ->name);
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

int pe_setup_handle(pe_handle *handle, cl_clogh *log)
{
    if (pe_count(*handle->pkgs) == 0 || handle->setup_status == PE_HANDLE_SETUP_DONE)
        return 0;
    PE_ASSERT(handle->setup_status == PE_HANDLE_NONE, log);

    std::unique_ptr<pe_pkg_index> index(pe_index_pkgs(handle));
    const pkg_index &by_id = *index;
    if (check_input(handle, by_id, log) != 0)
        return -1;

    index_nodes(handle, log);
    cap_table caps;
    assign_capacity_ids(handle, caps, log);
    add_default_weights(handle, log);
    prepare_pkgs(handle, caps, log);
    link_dependencies(handle, by_id, log);
    sort_by_predecessors(handle, log);
    sort_by_priority(handle, log);
    // The package list is fixed from here on: lookups by id use the index.
    handle->pkg_index = index.release();

    handle->setup_status = PE_HANDLE_SETUP_DONE;
    PLOG(log, 5, "Completed handle setup\n");
    return 0;
}

int pe_compare_pkg_priorities(const pe_pkg *pkgp1, const pe_pkg *pkgp2,
                              cl_clogh *log)
{
    bool has1 = pkgp1->priority != PE_NO_DRAG_PRIORITY;
    bool has2 = pkgp2->priority != PE_NO_DRAG_PRIORITY;
    if (!has1 && !has2)
        return 0;
    if (!has1)
        return -1;
    if (!has2)
        return 1;
    PE_ASSERT(pkgp1->priority != pkgp2->priority, log);
    return pkgp1->priority < pkgp2->priority ? 1 : -1;
}

int pe_validate_succ_priority(const pe_handle *handle, int abort_on_error,
                              cl_clogh *log)
{
    int valid = 1;
    for (auto *pkgp = pe_first<pe_pkg>(*handle->pkgs); pkgp; pkgp = pkgp->next) {
        PLOG(log, 5, "validate succ pri for pkg %s\n", pkgp->name);
        PE_ASSERT(pkgp->pe_private != NULL, log);
        for (auto *s = pe_first<pe_dependent>(pkgp->pe_private->dependents); s;
             s = s->next) {
            if (s->depp->dependee_cond != PE_REQUIRED_DEPENDENCY ||
                s->depp->location == PE_DEP_LOC_SAME_NODE)
                continue;
            PLOG(log, 5, "Package %s is an anynode/diffnode successor of %s\n",
                    s->succ_pkgp->name, pkgp->name);
            if (!succ_priority_ok(s->succ_pkgp, pkgp, log)) {
                PLOG(log, 3, "Successor package %s has stronger priority than predecessor %s\n",
                        s->succ_pkgp->name, pkgp->name);
                valid = 0;
            }
        }
    }
    if (!valid && abort_on_error == 1)
        PE_FATAL("Invalid package priority specified");
    return valid;
}

} // extern "C"
