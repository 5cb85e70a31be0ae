// Package actions: the records an evaluation returns, one per package
// whose state changes, each holding copies of the changed package nodes.
#include "pe/pe_model.h"

#include <stddef.h>

#include "pe/pe_internal.h"

extern "C" {

pe_pkg_action *pe_create_pkg_action(cl_clogh *)
{
    auto *action = static_cast<pe_pkg_action *>(hm_alloc(sizeof(pe_pkg_action)));
    cl_list_init(&action->instance_actions);
    return action;
}

void pe_add_instance_action(pe_pkg_action *action, const pe_pkg_node *pnode,
                            cl_clogh *log)
{
    PE_ASSERT(pnode != NULL, log);
    cl_list_enqueue(&action->instance_actions, pe_clone_pkg_node(pnode, log));
}

void pe_destroy_pkg_action(pe_pkg_action *action, cl_clogh *log)
{
    if (!action)
        return;
    while (void *n = cl_list_dequeue(&action->instance_actions))
        pe_destroy_pkg_node(static_cast<pe_pkg_node *>(n), log);
    pe_free(action);
}

void pe_destroy_pkg_action_list(cl_list *list, cl_clogh *log)
{
    if (!list)
        return;
    while (void *a = cl_list_dequeue(list))
        pe_destroy_pkg_action(static_cast<pe_pkg_action *>(a), log);
    pe_free(list);
}

} // extern "C"
