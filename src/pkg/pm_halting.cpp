// Nodes that halt: the count of halt scripts the halting step of this
// node's shutdown waits for, with its answer, and the list of nodes whose
// daemons halt with detach (pm_run_halt.h).
#include <stdint.h>

#include <string>

#include "daemon/hxcored.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

uint32_t num_pkg_halting = 0;
cl_event_queue *pm_halting_link_queue = nullptr;
void *pm_halting_link_data = nullptr;

namespace {

yo *p_nodes_halting = nullptr;

} // namespace

void pm_enqueue_shutdown_done_event(cl_event_queue *queue, void *data, int status)
{
    auto *r = static_cast<cld_pkg_shutdown_result *>(hm_alloc(sizeof(cld_pkg_shutdown_result)));
    r->status = status;
    r->record = static_cast<cld_pkg_shutdown_data *>(data);
    cl_event *e = cl_create_event(CLD_PKG_SHUTDOWN_EVENT, r, [](void *p) { hm_free(p); });
    if (e == nullptr)
        PM_ABORT("Ran out of memory\n");
    cl_enqueue_event(queue, e);
}

void pm_shutdown_halt_completed(void)
{
    if (!pm_node_shutdown_in_progress)
        return;
    if (num_pkg_halting == 0) {
        // A halt the shutdown did not count (one begun before it).
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "A halt ended during the node halt that it did not wait for.\n");
        return;
    }
    num_pkg_halting--;
    PKG_LOG(CL_LOG_ACTION, 3, "pm_halt_script_completed: num_pkg_halting is now %d.\n", (int)num_pkg_halting);
    if (num_pkg_halting == 0 && pm_halting_link_queue != nullptr)
        pm_enqueue_shutdown_done_event(pm_halting_link_queue, pm_halting_link_data, 0);
}

void pm_populate_detach_halting_nodes_list(uint32_t node_id)
{
    if (pm_node_is_halting_with_detach(node_id))
        return;
    if (p_nodes_halting == nullptr)
        p_nodes_halting = yo_list_create();
    yo *m = yo_map_create();
    yo_set_ubit32(m, "id", node_id);
    yo_list_append(p_nodes_halting, m);
}

int pm_node_is_halting_with_detach(uint32_t node_id)
{
    if (p_nodes_halting == nullptr)
        return 0;
    return yo_list_find_by_value(p_nodes_halting, "id", std::to_string(node_id).c_str()) != nullptr ? 1 : 0;
}

void pm_remove_detach_halting_node(uint32_t node_id)
{
    if (p_nodes_halting == nullptr)
        return;
    yo *m = yo_list_find_by_value(p_nodes_halting, "id", std::to_string(node_id).c_str());
    if (m == nullptr)
        return;
    yo_list_remove(p_nodes_halting, m);
    yo_delete(&m);
    if (yo_list_size(p_nodes_halting) == 0)
        yo_delete(&p_nodes_halting);
}

void pm_destroy_detach_halting_nodes_list(void)
{
    if (p_nodes_halting != nullptr)
        yo_delete(&p_nodes_halting);
}
