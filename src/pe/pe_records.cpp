// Creation, destruction and look-up of the engine's records: packages,
// dependencies, package nodes, cluster nodes, capacities and weights.
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "pe/pe_model.h"

#include "pe/pe_internal.h"

namespace {

template <class T> T *alloc_record()
{
    return static_cast<T *>(hm_alloc(sizeof(T)));
}

// Frees every record of an intrusive list with its destroy function.
template <class T, class F> void drain(cl_list &head, F destroy)
{
    while (void *rec = cl_list_dequeue(&head))
        destroy(static_cast<T *>(rec));
}

} // namespace

pe_pkg_index *pe_index_pkgs(const pe_handle *handle)
{
    auto *index = new pe_pkg_index;
    index->by_id.reserve(size_t(pe_count(*handle->pkgs)));
    for (pe_pkg *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        index->by_id.emplace_back(p->id, p);
    // Stable: of packages sharing an id the first in the list comes first.
    std::stable_sort(index->by_id.begin(), index->by_id.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return index;
}

pe_pkg *pe_pkg_index::find(int32_t id) const
{
    auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                               [](const auto &e, int32_t key) { return e.first < key; });
    return it != by_id.end() && it->first == id ? it->second : nullptr;
}

void pe_free_pkg_index(pe_handle *handle)
{
    delete handle->pkg_index;
    handle->pkg_index = nullptr;
}

extern "C" {

// ---- Packages -----------------------------------------------------------

pe_pkg *pe_create_pkg(int32_t id, const char *name, cl_clogh *)
{
    auto *pkg = alloc_record<pe_pkg>();
    pkg->name = pe_strdup(name);
    pkg->id = id;
    pkg->priority = PE_NO_DRAG_PRIORITY;
    pkg->type = PE_FAILOVER_PKG;
    pkg->failover_policy = PE_FAILOVER_NONE;
    pkg->failback_policy = PE_FAILBACK_NONE;
    cl_list_init(&pkg->dependees);
    cl_list_init(&pkg->node_list);
    pkg->switching_flag = TRUE;
    pkg->maintenance_flag = FALSE;
    pkg->detached_flag = FALSE;
    pkg->global_state = PE_NONE;
    pkg->weights = cl_list2_create();
    return pkg;
}

void pe_destroy_pkg(pe_pkg *pkg, cl_clogh *log)
{
    if (!pkg)
        return;
    pe_free(pkg->name);
    drain<pe_dependee>(pkg->dependees,
                       [log](pe_dependee *d) { pe_destroy_dependee(d, log); });
    drain<pe_pkg_node>(pkg->node_list,
                       [log](pe_pkg_node *n) { pe_destroy_pkg_node(n, log); });
    pe_destroy_pe_private(pkg->pe_private, log);
    if (pkg->weights) {
        pe_each2<pe_weight>(pkg->weights,
                            [](pe_weight *w) { pe_destroy_weight(w); });
        cl_list2_delete(&pkg->weights);
    }
    pe_free(pkg);
}

void pe_destroy_pkg_list(cl_list *pkgs, cl_clogh *log)
{
    if (!pkgs)
        return;
    drain<pe_pkg>(*pkgs, [log](pe_pkg *p) { pe_destroy_pkg(p, log); });
}

pe_pkg *pe_lookup_pkg_private(const cl_list *pkgs, int32_t id, cl_clogh *)
{
    for (pe_pkg *p = pe_first<pe_pkg>(*pkgs); p; p = p->next)
        if (p->id == id)
            return p;
    return nullptr;
}

pe_pkg *pe_lookup_pkg(const pe_handle *handle, int32_t id, cl_clogh *log)
{
    if (handle->pkg_index)
        return handle->pkg_index->find(id);
    return pe_lookup_pkg_private(handle->pkgs, id, log);
}

pe_pkg *pe_lookup_pkg_by_name(const cl_list *pkgs, const char *name)
{
    for (pe_pkg *p = pe_first<pe_pkg>(*pkgs); p; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

const char *pe_pkg_id_to_name(const pe_handle *handle, int32_t id,
                              cl_clogh *log)
{
    const pe_pkg *p = pe_lookup_pkg(handle, id, log);
    return p ? p->name : "NONE";
}

// ---- Dependencies -------------------------------------------------------

pe_dependee *pe_create_dependee(int32_t dependency_id,
                                const char *dependency_name, cl_clogh *)
{
    auto *dep = alloc_record<pe_dependee>();
    dep->dependency_id = dependency_id;
    dep->dependency_name = pe_strdup(dependency_name);
    cl_list_init(&dep->node_status);
    return dep;
}

void pe_destroy_dependee(pe_dependee *dep, cl_clogh *log)
{
    if (!dep)
        return;
    pe_free(dep->dependency_name);
    drain<pe_dep_node_status>(dep->node_status, [log](pe_dep_node_status *s) {
        pe_destroy_dep_node_status(s, log);
    });
    pe_free(dep);
}

pe_dependee *pe_lookup_dependee(const pe_handle *handle, int32_t pkg_id,
                                int32_t dependency_id, cl_clogh *log)
{
    const pe_pkg *pkg = pe_lookup_pkg(handle, pkg_id, log);
    PE_ASSERT(pkg != NULL, log);
    for (pe_dependee *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        if (d->dependency_id == dependency_id)
            return d;
    return nullptr;
}

const char *pe_dependency_id_to_name(const pe_handle *handle, int32_t pkg_id,
                                     int32_t dependency_id, cl_clogh *log)
{
    const pe_dependee *d = pe_lookup_dependee(handle, pkg_id, dependency_id, log);
    return d ? d->dependency_name : nullptr;
}

pe_dependent *pe_create_dependent(pe_pkg *succ_pkg, pe_dependee *dep, cl_clogh *)
{
    auto *dependent = alloc_record<pe_dependent>();
    dependent->succ_pkgp = succ_pkg;
    dependent->depp = dep;
    return dependent;
}

void pe_destroy_dependent(pe_dependent *dependent, cl_clogh *)
{
    pe_free(dependent);
}

pe_dep_node_status *pe_create_dep_node_status(cl_clogh *)
{
    return alloc_record<pe_dep_node_status>();
}

void pe_destroy_dep_node_status(pe_dep_node_status *status, cl_clogh *)
{
    pe_free(status);
}

pe_private *pe_create_pe_private(cl_clogh *)
{
    auto *priv = alloc_record<pe_private>();
    cl_list_init(&priv->dependents);
    priv->dfs_state = PE_DFS_UNVISITED;
    return priv;
}

void pe_destroy_pe_private(pe_private *priv, cl_clogh *log)
{
    if (!priv)
        return;
    drain<pe_dependent>(priv->dependents,
                        [log](pe_dependent *d) { pe_destroy_dependent(d, log); });
    pe_free(priv->node_index);
    pe_free(priv);
}

// ---- Package nodes ------------------------------------------------------

pe_pkg_node *pe_create_pkg_node(cl_clogh *)
{
    return alloc_record<pe_pkg_node>();
}

void pe_destroy_pkg_node(pe_pkg_node *pnode, cl_clogh *)
{
    if (!pnode)
        return;
    pe_free(pnode->halter_pkg_name);
    pe_free(pnode);
}

void pe_copy_pkg_node(const pe_pkg_node *src, pe_pkg_node *dst)
{
    dst->node_id = src->node_id;
    dst->order = src->order;
    dst->available = src->available;
    dst->state = src->state;
    dst->next_state = src->next_state;
    dst->halt_reason = src->halt_reason;
    dst->halter_id = src->halter_id;
    if (dst->halter_pkg_name != src->halter_pkg_name) {
        pe_free(dst->halter_pkg_name);
        dst->halter_pkg_name = pe_strdup(src->halter_pkg_name);
    }
    dst->is_eligible = src->is_eligible;
    dst->is_run_locked = src->is_run_locked;
    dst->pending_run_locked = src->pending_run_locked;
}

pe_pkg_node *pe_clone_pkg_node(const pe_pkg_node *pnode, cl_clogh *log)
{
    pe_pkg_node *copy = pe_create_pkg_node(log);
    pe_copy_pkg_node(pnode, copy);
    return copy;
}

// ---- Cluster nodes, capacities and weights ------------------------------

pe_cl_node *pe_create_cl_node(uint8_t id, const char *name, cl_clogh *)
{
    auto *node = alloc_record<pe_cl_node>();
    node->name = pe_strdup(name);
    node->id = id;
    node->capacities = cl_list2_create();
    return node;
}

void pe_destroy_cl_node(pe_cl_node *cl_node)
{
    if (!cl_node)
        return;
    pe_free(cl_node->name);
    if (cl_node->capacities) {
        pe_each2<pe_capacity>(cl_node->capacities,
                              [](pe_capacity *c) { pe_destroy_capacity(c); });
        cl_list2_delete(&cl_node->capacities);
    }
    pe_free(cl_node);
}

pe_cl_node *pe_lookup_cl_node_by_id(cl_list2 *cl_nodes, uint8_t id)
{
    pe_cl_node *found = nullptr;
    for (cl_list2_element *e = cl_list2_first(cl_nodes); e && !found;
         e = cl_list2_next(e)) {
        auto *n = static_cast<pe_cl_node *>(cl_list2_element_get_data(e));
        if (n->id == id)
            found = n;
    }
    return found;
}

const char *pe_lookup_node_name2(const pe_handle *handle, int32_t node_id,
                                 cl_clogh *log)
{
    PE_ASSERT(handle->setup_status == PE_HANDLE_SETUP_DONE, log);
    if (node_id < 1 || node_id > PE_MAX_NODE_NUM)
        return nullptr;
    const pe_cl_node *n = handle->cl_node_ptrs[node_id - 1];
    return n ? n->name : nullptr;
}

const char *pe_lookup_node_name(const pe_handle *handle, int32_t node_id,
                                cl_clogh *log)
{
    const char *node_name = pe_lookup_node_name2(handle, node_id, log);
    PE_ASSERT(node_name != NULL, log);
    return node_name;
}

pe_capacity *pe_create_capacity(const char *name, float value, cl_clogh *)
{
    auto *cap = alloc_record<pe_capacity>();
    cap->name = pe_strdup(name);
    cap->value = value;
    return cap;
}

void pe_destroy_capacity(pe_capacity *cap)
{
    if (!cap)
        return;
    pe_free(cap->name);
    pe_free(cap);
}

pe_capacity *pe_lookup_capacity_by_name(cl_list2 *capacities, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(capacities); e;
         e = cl_list2_next(e)) {
        auto *c = static_cast<pe_capacity *>(cl_list2_element_get_data(e));
        if (strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

pe_weight *pe_create_weight(const char *name, float value, cl_clogh *)
{
    auto *w = alloc_record<pe_weight>();
    w->name = pe_strdup(name);
    w->value = value;
    return w;
}

void pe_destroy_weight(pe_weight *weight)
{
    if (!weight)
        return;
    pe_free(weight->name);
    pe_free(weight);
}

pe_weight *pe_lookup_weight_by_name(cl_list2 *weights, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(weights); e; e = cl_list2_next(e)) {
        auto *w = static_cast<pe_weight *>(cl_list2_element_get_data(e));
        if (strcmp(w->name, name) == 0)
            return w;
    }
    return nullptr;
}

int pe_check_pkg_has_weight(const pe_pkg *pkg, cl_clogh *)
{
    int has = FALSE;
    pe_each2<pe_weight>(pkg->weights, [&has](pe_weight *w) {
        if (w->value > 0)
            has = TRUE;
    });
    return has;
}

} // extern "C"
