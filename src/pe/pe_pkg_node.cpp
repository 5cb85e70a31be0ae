// Queries and changes over one package's node list: look-up, eligibility,
// counters and the current (next) state.
#include "pe/pe_model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pe/pe_internal.h"

namespace {

// The first record of the list for which pred holds, or NULL.
template <class P> pe_pkg_node *find_node(const cl_list &list, P pred)
{
    for (pe_pkg_node *n = pe_first<pe_pkg_node>(list); n; n = n->next)
        if (pred(n))
            return n;
    return nullptr;
}

template <class P> int count_nodes(const cl_list &list, P pred)
{
    int count = 0;
    for (pe_pkg_node *n = pe_first<pe_pkg_node>(list); n; n = n->next)
        if (pred(n))
            count++;
    return count;
}

bool eligible(const pe_pkg_node *n) { return n->is_eligible == TRUE; }
bool available(const pe_pkg_node *n) { return n->available == TRUE; }

} // namespace

extern "C" {

pe_pkg_node *pe_lookup_pkg_node2(const cl_list *node_list, int32_t node_id,
                                 cl_clogh *log)
{
    PE_ASSERT(node_id > 0, log);
    return find_node(*node_list,
                     [node_id](const pe_pkg_node *n) { return n->node_id == node_id; });
}

pe_pkg_node *pe_lookup_pkg_node(const pe_pkg *pkg, int32_t node_id,
                                cl_clogh *log)
{
    // Evaluations look records up per package and node many times over;
    // the index built at their start answers in constant time while the
    // node list is the one it was built from.
    const pe_private *priv = pkg->pe_private;
    // (Every node of the list lies within the index's slots.)
    if (priv && priv->node_index && priv->node_index_count == pkg->node_list.count && node_id > 0)
        return node_id <= priv->node_index_slots ? priv->node_index[node_id - 1] : nullptr;
    return pe_lookup_pkg_node2(&pkg->node_list, node_id, log);
}

void pe_index_pkg_nodes(pe_pkg *pkg)
{
    pe_private *priv = pkg->pe_private;
    if (!priv)
        return;
    if (priv->node_index && priv->node_index_count == pkg->node_list.count) {
        // Every evaluation asks again; the records rarely change between
        // them, and a walk that finds each at its place costs less than
        // clearing and filling the index.
        bool same = true;
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n && same; n = n->next)
            same = n->node_id >= 1 && n->node_id <= priv->node_index_slots && priv->node_index[n->node_id - 1] == n;
        if (same)
            return;
    }
    priv->node_index_count = -1;
    // Slots up to the highest id (a handful of nodes, not PE_MAX_NODE_NUM).
    int slots = 0;
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        // Ids outside the range keep the walk.
        if (n->node_id < 1 || n->node_id > PE_MAX_NODE_NUM)
            return;
        slots = std::max(slots, int(n->node_id));
    }
    if (!priv->node_index || priv->node_index_slots < slots) {
        pe_free(priv->node_index);
        priv->node_index = static_cast<pe_pkg_node **>(hm_alloc(sizeof(pe_pkg_node *) * size_t(slots ? slots : 1)));
        priv->node_index_slots = slots;
    } else {
        memset(priv->node_index, 0, sizeof(pe_pkg_node *) * size_t(priv->node_index_slots));
    }
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        // A node listed twice keeps the walk.
        if (priv->node_index[n->node_id - 1])
            return;
        priv->node_index[n->node_id - 1] = n;
    }
    priv->node_index_count = pkg->node_list.count;
}

int pe_is_node_eligible(const cl_list *node_list, int32_t node_id,
                        cl_clogh *log)
{
    const pe_pkg_node *n = pe_lookup_pkg_node2(node_list, node_id, log);
    return n ? n->is_eligible : 0;
}

pe_pkg_node *pe_find_first_eligible_node(const cl_list *node_list, cl_clogh *)
{
    return find_node(*node_list, eligible);
}

pe_pkg_node *pe_make_node_ineligible(pe_pkg *pkg, int32_t node_id,
                                     cl_clogh *log)
{
    pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log);
    if (!n)
        return nullptr;
    PLOG(log, 4, "pe_make_node_ineligible: Making node %d ineligible for pkg %s\n",
            node_id, pkg->name);
    n->is_eligible = FALSE;
    return n;
}

void pe_make_all_nodes_ineligible(cl_list *node_list)
{
    for (pe_pkg_node *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next)
        n->is_eligible = FALSE;
}

void pe_make_all_nodes_ineligible_except(cl_list *node_list, int32_t node_id)
{
    for (pe_pkg_node *n = pe_first<pe_pkg_node>(*node_list); n; n = n->next)
        if (n->node_id != node_id)
            n->is_eligible = FALSE;
}

int pe_get_num_eligible_nodes(const cl_list *node_list, cl_clogh *)
{
    return count_nodes(*node_list, eligible);
}

int pe_get_num_pkg_eligible_nodes(const pe_pkg *pkg, cl_clogh *log)
{
    return pe_get_num_eligible_nodes(&pkg->node_list, log);
}

int pe_get_num_available_nodes(const cl_list *node_list, cl_clogh *)
{
    return count_nodes(*node_list, available);
}

int pe_get_num_pkg_available_nodes(const pe_pkg *pkg, cl_clogh *log)
{
    return pe_get_num_available_nodes(&pkg->node_list, log);
}

int pe_get_num_pkg_available_not_detached_nodes(const pe_pkg *pkg, cl_clogh *)
{
    return count_nodes(pkg->node_list, [](const pe_pkg_node *n) {
        return n->available == TRUE && n->detached_flag == 0;
    });
}

int pe_get_num_pkg_run_locked_nodes(const pe_pkg *pkg)
{
    return count_nodes(pkg->node_list,
                       [](const pe_pkg_node *n) { return n->is_run_locked == TRUE; });
}

int pe_get_current_pkg_state(const pe_pkg *pkg, int32_t node_id, cl_clogh *log)
{
    const pe_pkg_node *pnode = pe_lookup_pkg_node(pkg, node_id, log);
    PE_ASSERT(pnode != NULL, log);
    return pnode->next_state;
}

pe_pkg_node *pe_get_current_running_node(const pe_pkg *pkg)
{
    return pe_get_current_node_in_state(pkg, PE_RUNNING);
}

pe_pkg_node *pe_get_current_non_down_node(const pe_pkg *pkg, cl_clogh *)
{
    return find_node(pkg->node_list, [](const pe_pkg_node *n) {
        return n->next_state != PE_DOWN && n->next_state != PE_RELOCATE_WAIT;
    });
}

pe_pkg_node *pe_get_current_node_in_state(const pe_pkg *pkg, int state)
{
    return find_node(pkg->node_list,
                     [state](const pe_pkg_node *n) { return n->next_state == state; });
}

} // extern "C"
