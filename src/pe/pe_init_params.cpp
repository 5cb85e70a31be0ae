// Resetting the per-evaluation fields of a set-up handle.
#include "pe/pe_init_params.h"

#include <stdint.h>

#include "pe/pe_internal.h"
#include "pe/pe_model.h"

namespace {

// A detached instance keeps its same-node required predecessors on its
// node: their records there are run-locked too, recursively.
void lock_detached_pkg_on_node_with_predecessors(const pe_pkg *pkg,
                                                 int32_t node_id, cl_clogh *log)
{
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next) {
        if (d->location != PE_DEP_LOC_SAME_NODE ||
            d->dependee_cond != PE_REQUIRED_DEPENDENCY)
            continue;
        pe_pkg *pred = d->dependee_pep;
        pe_pkg_node *pn = pe_lookup_pkg_node(pred, node_id, log);
        if (!pn)
            continue;
        pn->is_run_locked = TRUE;
        PLOG(log, 5, "lock_detached_pkg_on_node_with_predecessors for package %s and "
                "it's predecessor package %s on node id %d\n",
                pkg->name, pred->name, node_id);
        lock_detached_pkg_on_node_with_predecessors(pred, node_id, log);
    }
}

} // namespace

extern "C" void pe_init_pe_params_all_pkgs(pe_handle *handle, cl_clogh *log)
{
    for (int i = 0; i < handle->pred_sorted_count; i++) {
        pe_pkg *pkg = handle->pred_sorted_pkgs[i];
        pe_private *priv = pkg->pe_private;
        priv->next_global_state = pkg->global_state;
        priv->pl_status = PE_PLACEMENT_STATUS_NONE;
        if (!handle->what_if_series)
            pe_index_pkg_nodes(pkg);
        for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
            n->is_eligible = n->available;
            if (n->detached_flag == 1) {
                n->is_run_locked = TRUE;
                priv->pl_status = PE_PLACEMENT_STATUS_OK;
                lock_detached_pkg_on_node_with_predecessors(pkg, n->node_id, log);
            } else {
                n->is_run_locked = FALSE;
            }
            n->next_state = n->state;
            n->halt_reason = PE_HALT_REASON_NONE;
            n->halter_id = 0;
            if (n->halter_pkg_name) {
                pe_free(n->halter_pkg_name);
                n->halter_pkg_name = nullptr;
            }
        }
    }
}
