// Maintenance checks: whether a node can carry a package in maintenance,
// and which packages a maintenance change would halt (see pe_eval.h).
#include "pe/pe_eval.h"

#include <stdint.h>

#include "pe/pe_internal.h"
#include "pe/pe_model.h"
#include "pe/pe_setup.h"


extern "C" {

int pe_is_pkg_maintenance_mode_allowed(pe_handle *handle, int32_t pkg_id, int32_t node_id,
                                       cl_clogh *log)
{
    pe_setup_handle(handle, log);
    if (handle->num_caps <= 0)
        return 1;
    pe_cl_node *cn = (node_id >= 1 && node_id <= PE_MAX_NODE_NUM) ? handle->cl_node_ptrs[node_id - 1]
                                                                 : nullptr;
    if (!cn) {
        PLOG(log, 5, "is_pkg_maintenance_mode_ok:node %d does not have capacity limit.\n", node_id);
        return 1;
    }
    pe_pkg *pkg = pe_lookup_pkg(handle, pkg_id, log);
    PE_ASSERT_TEXT(pkg != nullptr, "pkgp != NULL", log);
    for (cl_list2_element *e = cl_list2_first(pkg->weights); e; e = cl_list2_next(e)) {
        auto *w = static_cast<pe_weight *>(cl_list2_element_get_data(e));
        if (w->value == 0 || w->cap_id < 0 || w->cap_id >= PE_MAX_NUM_CAPACITIES)
            continue;
        pe_capacity *cap = cn->caps[w->cap_id];
        if (!cap)
            continue;
        if (cap->value == PE_CAP_UNLIMITED)
            return 1;
        float remaining = cap->value - w->value;
        if (remaining < 0)
            return 0;
        for (int i = 0; i < handle->pred_sorted_count; i++) {
            pe_pkg *other = handle->pred_sorted_pkgs[i];
            if (other->maintenance_flag != 1)
                continue;
            pe_pkg_node *n = pe_lookup_pkg_node(other, node_id, log);
            if (!n || n->maintenance_flag != 1)
                continue;
            pe_weight *ow = pe_lookup_weight_by_name(other->weights, w->name);
            if (!ow || ow->value == 0)
                continue;
            remaining -= ow->value;
            if (remaining < 0)
                return 0;
        }
    }
    return 1;
}

int pe_check_for_maintenance_halt(pe_handle *handle, int32_t pkg_id, int32_t node_id, int on,
                                  cl_var_buf *buf, cl_clogh *log)
{
    PE_ASSERT_TEXT(handle->setup_status != PE_HANDLE_NONE, "handle->setup_status != PE_HANDLE_NONE",
                   log);
    pe_make_handle_stable(handle, log);
    pe_pkg *pkg = pe_lookup_pkg(handle, pkg_id, log);
    PE_ASSERT_TEXT(pkg != nullptr, "pkgp != NULL", log);
    int flag = on == 1 ? 1 : 0;
    pkg->maintenance_flag = flag;
    if (pe_pkg_node *n = pe_lookup_pkg_node(pkg, node_id, log))
        n->maintenance_flag = flag;
    cl_list *actions = pe_eval_placement(handle, log);
    bool any = false;
    if (actions) {
        for (auto *a = pe_first<pe_pkg_action>(*actions); a; a = a->next) {
            const pe_pkg *p = pe_lookup_pkg(handle, a->pkg_id, log);
            for (auto *i = pe_first<pe_pkg_node>(a->instance_actions); i; i = i->next) {
                int s = i->next_state;
                if (s != PE_FAILING && s != PE_FAIL_WAIT && s != PE_HALTING && s != PE_HALT_WAIT)
                    continue;
                cl_append_to_var_buf(buf, "%s%s on node %s", any ? ", " : "", p ? p->name : "",
                                     pe_lookup_node_name(handle, i->node_id, log));
                any = true;
            }
        }
        pe_destroy_pkg_action_list(actions, log);
    }
    if (!any)
        return 0;
    PLOG(log, 5,
         "Unable to execute command. It will halt the following packages to accomodate higher "
         "priority packages:\n%s\n",
         cl_get_var_buf_str(buf));
    return 1;
}

} // extern "C"
