// Engine utilities: unlimited capacities, package weights, node ordering.
#include "pe/pe_util.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "pe/pe_internal.h"
#include "pe/pe_model.h"

namespace {

// Unlinks every node of the list, in order.
std::vector<pe_pkg_node *> take_all(cl_list *list)
{
    std::vector<pe_pkg_node *> nodes;
    nodes.reserve(pe_count(*list));
    while (void *n = cl_list_dequeue(list))
        nodes.push_back(static_cast<pe_pkg_node *>(n));
    return nodes;
}

void put_all(cl_list *list, const std::vector<pe_pkg_node *> &nodes)
{
    for (pe_pkg_node *n : nodes)
        cl_list_enqueue(list, n);
}

} // namespace

extern "C" {

int pe_is_cap_infinite(const pe_handle *handle, int32_t node_id,
                       const char *cap_name, cl_clogh *)
{
    if (node_id < 1 || node_id > PE_MAX_NODE_NUM)
        return 0;
    pe_cl_node *node = handle->cl_node_ptrs[node_id - 1];
    if (!node)
        return 0;
    const pe_capacity *cap = pe_lookup_capacity_by_name(node->capacities, cap_name);
    return cap && cap->value == PE_CAP_UNLIMITED ? 1 : 0;
}

float pe_get_pkg_weight(const pe_pkg *pkg, const void *named, cl_clogh *)
{
    // Both named records begin with their name.
    const char *name = *static_cast<char *const *>(named);
    const pe_weight *w = pe_lookup_weight_by_name(pkg->weights, name);
    return w ? w->value : 0.0f;
}

void pe_set_state_all_nodes(pe_pkg *pkg, int state, cl_clogh *)
{
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next)
        n->state = state;
}

void pe_reorder_pkg_nodes(cl_list *node_list, cl_clogh *)
{
    // The package manager hands its nodes over in order already.
    bool sorted = true;
    for (auto *n = pe_first<pe_pkg_node>(*node_list); n && n->next && sorted; n = n->next)
        sorted = n->order <= n->next->order;
    if (sorted)
        return;
    std::vector<pe_pkg_node *> nodes = take_all(node_list);
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const pe_pkg_node *a, const pe_pkg_node *b) {
                         return a->order < b->order;
                     });
    put_all(node_list, nodes);
}

void pe_reorder_pkg_nodes_by_site(pe_pkg *pkg, int32_t site_id)
{
    std::vector<pe_pkg_node *> nodes = take_all(&pkg->node_list);
    std::stable_partition(nodes.begin(), nodes.end(),
                          [site_id](const pe_pkg_node *n) {
                              return n->site_id == site_id;
                          });
    put_all(&pkg->node_list, nodes);
}

} // extern "C"
