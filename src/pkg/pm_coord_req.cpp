// The coordinator's queue of requests to owner nodes, one per package:
// requests are queued in order and handed to the validators while no
// request that changes the package's coordinator state is outstanding,
// so that at most one such request per package is in flight; the reply
// handler that sets P_COORD_NONE again releases the next one.
//
// A validator may re-enter (a dropped request ends its command, whose end
// queues the next request): the request being handled is off the queue by
// then, so the nested call goes on from the head in queue order.
#include <stdint.h>
#include <string.h>

#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

namespace {

void free_req(void *data)
{
    auto *r = static_cast<coord_req *>(data);
    if (r == nullptr)
        return;
    hm_free(r->node_ids);
    hm_free(r);
}

coord_req *req_of(cl_event *e) { return static_cast<coord_req *>(cl_get_event(e)); }

} // namespace

int pm_add_and_send_coord_request(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, int32_t type,
                                  int32_t sub_op, uint32_t cmd_id, int32_t state)
{
    auto *r = static_cast<coord_req *>(hm_alloc(sizeof(coord_req)));
    r->type = type;
    r->sub_op = sub_op;
    r->num_ids = num_ids;
    if (num_ids > 0) {
        r->node_ids = static_cast<uint32_t *>(hm_alloc(sizeof(uint32_t) * num_ids));
        memcpy(r->node_ids, node_ids, sizeof(uint32_t) * num_ids);
    }
    r->cmd_id = cmd_id;
    r->state = state;
    cl_enqueue_event(pkg->p_coord_pending_reqs, cl_create_event(CL_PRIVATE_EVENT, r, free_req));
    PKG_LOG(CL_LOG_ACTION, 3, "Queued coord request of type %s for package %s\n",
            pkg_p_request_type_string((uint32_t)type), pm_pkg_name(pkg));
    return pm_send_next_coord_req(pkg);
}

int pm_send_next_coord_req(pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    PKG_LOG(CL_LOG_ACTION, 5, "package %s: p_coord_state = %s, p_config_state = %s \n", name,
            pkg_coord_state_string(pkg->p_coord_state), pkg_config_state_string(pkg->p_config_state));
    if (pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3, "Online config in progress, coord req not sent yet.\n");
        return 0;
    }
    if (pkg->p_coord_state != P_COORD_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "coord req not sent yet.\n");
        return 0;
    }
    int rc = 0;
    while (pkg->p_coord_state == P_COORD_NONE) {
        cl_event *e = cl_first_event(pkg->p_coord_pending_reqs);
        if (e == nullptr)
            break;
        cl_remove_event(pkg->p_coord_pending_reqs, e);
        coord_req *r = req_of(e);
        PKG_LOG(CL_LOG_ACTION, 3, "Handling request %s for package %s.\n", pkg_p_request_type_string((uint32_t)r->type),
                name);
        if ((pm_global_flags(pkg) & P_TYPE_MASK) == P_FAILOVER_TYPE)
            rc = pm_validate_and_send_failover_request(pkg, r);
        else
            rc = pm_validate_and_send_multi_request(pkg, r);
        cl_delete_event(e);
        PKG_LOG(CL_LOG_ACTION, 3, "Pending coord reqs size for package %s is %d.\n", name,
                cl_event_queue_size(pkg->p_coord_pending_reqs));
    }
    return rc;
}

void pm_destroy_coord_pending_reqs(pm_package *pkg)
{
    while (cl_event *e = cl_first_event(pkg->p_coord_pending_reqs)) {
        cl_remove_event(pkg->p_coord_pending_reqs, e);
        PKG_LOG(CL_LOG_ACTION, 3, "Deleting request %s for package %s.\n",
                pkg_p_request_type_string((uint32_t)req_of(e)->type), pm_pkg_name(pkg));
        cl_delete_event(e);
    }
}

void pm_flush_coord_request_queue(void)
{
    for (pm_package *pkg : cf_each<pm_package>(p_packages))
        pm_destroy_coord_pending_reqs(pkg);
}

void pm_cancel_queued_start_requests(void)
{
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        // Every pass comes here: the cheap test first.
        if (cl_first_event(pkg->p_coord_pending_reqs) == nullptr || pm_is_node_maintenance_on(pkg))
            continue;
        cl_event *next = nullptr;
        for (cl_event *e = cl_first_event(pkg->p_coord_pending_reqs); e != nullptr; e = next) {
            next = cl_next_event(e);
            coord_req *r = req_of(e);
            if (r->type != START_REQ)
                continue;
            PM_ASSERT(r->num_ids > 0);
            cl_remove_event(pkg->p_coord_pending_reqs, e);
            cl_delete_event(e);
        }
    }
}
