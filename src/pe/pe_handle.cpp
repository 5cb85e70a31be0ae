// The engine handle: creation, destruction and what callers add to it
// before setup.
#include "pe/pe_model.h"

#include <stddef.h>

#include "pe/pe_internal.h"
#include "pe/pe_place.h"

namespace {

void assert_building(const pe_handle *handle, cl_clogh *log)
{
    PE_ASSERT(handle->setup_status == PE_HANDLE_NONE, log);
}

} // namespace

extern "C" {

pe_handle *pe_create_handle(cl_clogh *)
{
    auto *handle = static_cast<pe_handle *>(hm_alloc(sizeof(pe_handle)));
    handle->weight_defaults = cl_list2_create();
    handle->cl_nodes = cl_list2_create();
    handle->pkgs = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    cl_list_init(handle->pkgs);
    handle->setup_status = PE_HANDLE_NONE;
    handle->init_placement = FALSE;
    handle->load_balancing = FALSE;
    return handle;
}

void pe_destroy_handle(pe_handle *handle, cl_clogh *log)
{
    if (!handle)
        return;
    pe_free_node_records(handle);
    pe_free_pkg_index(handle);
    pe_free(handle->pri_sorted_pkgs);
    pe_free(handle->pred_sorted_pkgs);
    if (handle->pkgs) {
        pe_destroy_pkg_list(handle->pkgs, log);
        pe_free(handle->pkgs);
    }
    if (handle->cl_nodes) {
        pe_each2<pe_cl_node>(handle->cl_nodes,
                             [](pe_cl_node *n) { pe_destroy_cl_node(n); });
        cl_list2_delete(&handle->cl_nodes);
    }
    for (auto &slot : handle->cl_node_ptrs)
        slot = nullptr;
    if (handle->weight_defaults) {
        pe_each2<pe_weight>(handle->weight_defaults,
                            [](pe_weight *w) { pe_destroy_weight(w); });
        cl_list2_delete(&handle->weight_defaults);
    }
    pe_free(handle);
}

void pe_set_load_balancing(pe_handle *handle, int flag)
{
    handle->load_balancing = flag;
}

void pe_add_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    assert_building(handle, log);
    cl_list_enqueue(handle->pkgs, pkg);
}

void pe_remove_pkg(pe_handle *handle, pe_pkg *pkg, cl_clogh *log)
{
    assert_building(handle, log);
    cl_list_remove(handle->pkgs, pkg);
}

void pe_add_cl_node(pe_handle *handle, pe_cl_node *cl_node, cl_clogh *log)
{
    assert_building(handle, log);
    PE_ASSERT(handle->cl_nodes != NULL, log);
    cl_list2_element_create(handle->cl_nodes, cl_node);
}

void pe_remove_cl_node(pe_handle *handle, pe_cl_node *cl_node)
{
    assert_building(handle, nullptr);
    cl_list2_element *element = cl_list2_find_data(handle->cl_nodes, cl_node);
    PE_ASSERT(element != NULL, nullptr);
    cl_list2_element_delete(&element);
}

void pe_add_cl_node_list(pe_handle *handle, cl_list2 *list, cl_clogh *log)
{
    assert_building(handle, log);
    PE_ASSERT(handle->cl_nodes != NULL && cl_list2_size(handle->cl_nodes) == 0,
              log);
    cl_list2_delete(&handle->cl_nodes);
    handle->cl_nodes = list;
}

void pe_add_weight_default(pe_handle *handle, const char *name, float value,
                           cl_clogh *log)
{
    assert_building(handle, log);
    PE_ASSERT(handle->weight_defaults != NULL, log);
    cl_list2_element_create(handle->weight_defaults,
                            pe_create_weight(name, value, log));
}

void pe_add_weight_default_list(pe_handle *handle, cl_list2 *list,
                                cl_clogh *log)
{
    assert_building(handle, log);
    PE_ASSERT(handle->weight_defaults != NULL &&
                  cl_list2_size(handle->weight_defaults) == 0,
              log);
    cl_list2_delete(&handle->weight_defaults);
    handle->weight_defaults = list;
}

cl_list *pe_get_pkg_list(pe_handle *handle)
{
    return handle->pkgs;
}

} // extern "C"
