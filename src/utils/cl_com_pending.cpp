// Weak stand-ins for the node search and target connections (see
// cl_com_pending.h): replaced at link time by those modules' definitions.
#include "utils/cl_com_pending.h"

#include "utils/cl_com_probed.h"

extern "C" {

__attribute__((weak)) int cl_com_p_search_count = 0;

// Without the search module nothing is probed; the count still records
// that the default search was asked for, so it is asked once.
__attribute__((weak)) void cl_com_search(int, char **, int, char **, int, cl_clogh *)
{
    ++cl_com_p_search_count;
}

__attribute__((weak)) int cl_com_p_target_init(int, cl_clogh *)
{
    return 0;
}

__attribute__((weak)) void cl_com_p_check_and_disconnect_handle(cl_com_handle *, cl_clogh *)
{
}

__attribute__((weak)) void cl_com_p_allow_offline_target(cl_clogh *)
{
    valid_target_mask |= CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
}

__attribute__((weak)) void cl_com_p_disallow_offline_target(cl_clogh *)
{
    valid_target_mask &= ~CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
}

__attribute__((weak)) void cl_com_p_allow_online_target(cl_clogh *)
{
    valid_target_mask |= CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET);
}

__attribute__((weak)) void cl_com_p_disallow_online_target(cl_clogh *)
{
    valid_target_mask &= ~CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET);
}

__attribute__((weak)) void cl_com_p_cache_targets(void)
{
}

// A node handle's own node, or any live node of a cluster handle, with
// the target valid.
__attribute__((weak)) int cl_com_target_available(cl_com_handle *h, int target)
{
    if (h == nullptr || (target != CL_COM_OFFLINE_TARGET && target != CL_COM_ONLINE_TARGET))
        return 0;
    if (h->magic_number == CL_COM_NODE_MAGIC)
        return h->pnode != nullptr && !(h->pnode->flags & EXPIRED) &&
               TARGET_MASK_IS_SET(h->pnode->valid_targets, target);
    if (h->magic_number == CL_COM_CLUSTER_MAGIC)
        return TARGET_MASK_IS_SET(h->available_targets, target);
    return 0;
}

} // extern "C"
