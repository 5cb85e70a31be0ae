// Package services on the owner node: the status callbacks of services and
// control scripts, a service's going down under a running package, the
// answer to a reset of a restart count, service maintenance and the
// checks of the services' entries (pm_run_halt.h).
//
// A service entry is written by hxprocd, another process: its value is
// read only within its size, an unreadable one or an unknown status value
// is logged and ignored.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <list>
#include <string>

#include "config/model/cdb_direct_util.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load_util.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"

bool pm_service_entry_words(const void *value, uint32_t size, uint32_t w[12])
{
    if (value == nullptr || size < 8 || pt_get_global_size(const_cast<void *>(value)) < 48 ||
        size < pt_get_global_size(const_cast<void *>(value)))
        return false;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(const_cast<void *>(value)));
    for (int i = 0; i < 12; i++)
        w[i] = hm_get_be32(g + 4 * i);
    return true;
}

namespace {

// The global words of a service entry.
enum { SV_SERVICE_ID = 4, SV_PACKAGE = 5, SV_PID = 6, SV_STATUS = 7 };


const bc_p_service *configured_service(pm_package *pkg, const char *name)
{
    if (pkg->p_config == nullptr)
        return nullptr;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services))
        if (strncmp(s->service.service_name, name, sizeof s->service.service_name) == 0)
            return s;
    return nullptr;
}

// The current entry's process id: 0 with *pid, ENOENT when the entry is
// gone, or the store's error.
int current_pid(uint32_t type, const char *name, int32_t *pid)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int rc = st_get_status(0, type, name, &size, &value, &hsize, &history);
    if (rc != 0)
        return rc;
    uint32_t w[12] = {};
    bool ok = pm_service_entry_words(value, size, w);
    st_free_status(&value, &history);
    if (!ok)
        return EINVAL;
    *pid = (int32_t)w[SV_PID];
    return 0;
}

// The owner's handling of a service gone down under a running package.
void service_down_running(pm_package *pkg, uint32_t type, const char *name, int32_t pid)
{
    const char *pname = pm_pkg_name(pkg);
    if (type == ST_SERVICE) {
        int32_t now = 0;
        int rc = current_pid(type, name, &now);
        if (rc != 0 && rc != ENOENT) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Get status of service %s in pkg %s failed with %s.\n", name, pname,
                    strerror(rc));
            pm_fail_node(pkg);
            return;
        }
        if (rc == ENOENT)
            PKG_LOG(CL_LOG_ACTION, 3, "Service entry may have been removed from SDB.");
        else if (now != pid)
            return; // a restarted instance: this news is stale
        PKG_LOG(CL_LOG_EVENT, 0, "Service %s in package %s has gone down.\n", name, pname);
        const bc_p_service *s = configured_service(pkg, name);
        if (s != nullptr && (ntohl(s->service.flags) & PM_SERVICE_FAIL_FAST)) {
            PKG_LOG(CL_LOG_ACTION, 0, "Service fail fast is set. Node will be failed.\n");
            pm_fail_node(pkg);
            return;
        }
        char node[64];
        pm_get_node_name_by_id(bc_local_node_id, node, sizeof node);
        PKG_LOG(CL_LOG_ACTION, 1, "Halting package %s.\n", pname);
        PKG_LOG(CL_LOG_ACTION, 0, "Disabled node %s from running package %s.\n", node, pname);
    }
    pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 5);
}

// ---- outstanding resets

struct reset_req {
    uint32_t id;
    uint32_t package_id;
    std::string service_name;
    cl_comm_msg_t *msg;
};
std::list<reset_req> pm_service_reset_reqs;
uint32_t next_reset_request_id = 1;

reset_req *as_req(void *element)
{
    PM_ASSERT(element != nullptr);
    return static_cast<reset_req *>(element);
}

} // namespace

int pm_create_service_callbacks(void)
{
    for (uint32_t type : {(uint32_t)ST_SERVICE, (uint32_t)ST_PR_SERVICE}) {
        int rc = pm_env_now->service_status_callback(type, pm_event_queue);
        if (rc != 0)
            return rc;
    }
    return pm_env_now->script_status_callback(pm_event_queue);
}

void pm_service_status_event(cl_event *event, uint32_t type)
{
    auto *req = static_cast<st_request *>(cl_get_event(event));
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing service_status_event until cluster reformation is completed. \n");
        cl_enqueue_event(pm_postponed_owner_events, event);
        return;
    }
    const char *name = req != nullptr && req->name != nullptr ? req->name : "";
    uint32_t w[12] = {};
    // Only this node's services are ours; a deleted entry says nothing.
    if (req == nullptr || (req->flags & ST_REQUEST_DELETE) || (req->node_id != 0 && req->node_id != bc_local_node_id))
        return st_done_event(event);
    if (!pm_service_entry_words(req->value, req->value_size, w)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The status of service %s cannot be read; ignored.\n", name);
        return st_done_event(event);
    }
    const uint32_t status = w[SV_STATUS];
    PKG_LOG(CL_LOG_ACTION, 2, "pm_service_status_event: Service %s within package %d has been set to %d.\n", name,
            (int)w[SV_PACKAGE], (int)status);
    if (status != PM_SERVICE_UNINITIALIZED && status != PM_SERVICE_DOWN && status != PM_SERVICE_UP &&
        status != PM_SERVICE_DETACHED) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Service %s has an unknown status %d; ignored.\n", name, (int)status);
        return st_done_event(event);
    }
    if (status != PM_SERVICE_DOWN)
        return st_done_event(event);
    pm_package *pkg = pm_find_pkg(w[SV_PACKAGE]);
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Package %d not found for service %s.\n", (int)w[SV_PACKAGE], name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Service %s failed. No action taken.\n", name);
        return st_done_event(event);
    }
    const char *pname = pm_pkg_name(pkg);
    if (pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Postponing service status event until online configuration change completes for package %s(%d).\n",
                pname, (int)pkg->id);
        cl_enqueue_event(pm_postponed_events, event);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 4, "owner Global flags = x%x\n", pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]));
    const uint32_t ostate = pm_w(pkg->p_owner_info[PO_STATE]);
    if ((pkg->p_local_flags & P_NODE_MAINTENANCE) && ostate != P_STARTING) {
        PKG_LOG(CL_LOG_ACTION, 2,
                "Since package %s is in maintenance mode, the status of services will not impact the status of the "
                "package.\n",
                pname);
        return st_done_event(event);
    }
    if (type == ST_SERVICE && configured_service(pkg, name) == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Service %s in package %s not found in list.\n", name, pname);
        PKG_LOG(CL_LOG_ACTION, 3, "Unknown service has failed. Service may have been removed \n");
        return st_done_event(event);
    }
    if ((int32_t)pm_w(pkg->p_owner_info[PO_OWNER]) != (int32_t)bc_local_node_id)
        return st_done_event(event);
    if (ostate == P_STARTING || ostate == P_RECONFIGURE_WAIT || ostate == P_RECONFIGURING) {
        PKG_LOG(CL_LOG_ACTION, 5, "Enqueueing service status event for package %s. And service = %s\n", pname, name);
        cl_enqueue_event(pkg->p_owner_status_events, event);
        return;
    }
    switch (ostate) {
    case P_RUNNING: service_down_running(pkg, type, name, (int32_t)w[SV_PID]); break;
    case P_NOT_OWNED:
    case P_HALTING:
    case P_HALT_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING:
    case P_ABORT: break;
    default:
        // Not a state an owner keeps: logged, the news ignored.
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid package state %s of package %s for a service event.\n",
                pkg_p_state_string(ostate), pname);
        break;
    }
    st_done_event(event);
}

// ---- resets of a restart count

void pm_service_init(void)
{
    pm_service_reset();
    next_reset_request_id = 1;
}

void pm_service_reset(void)
{
    for (reset_req &r : pm_service_reset_reqs)
        if (r.msg != nullptr)
            cl_comm_free(&r.msg, 1);
    pm_service_reset_reqs.clear();
}

uint32_t pm_service_allocate_reset_req(const char *service_name, uint32_t package_id, cl_comm_msg_t *msg,
                                       void **element)
{
    uint32_t id = next_reset_request_id++;
    if (next_reset_request_id == 0)
        next_reset_request_id = 1;
    pm_service_reset_reqs.push_back(reset_req{id, package_id, service_name != nullptr ? service_name : "", msg});
    *element = &pm_service_reset_reqs.back();
    return id;
}

void *pm_service_lookup_reset_req(uint32_t id)
{
    for (reset_req &r : pm_service_reset_reqs)
        if (r.id == id)
            return &r;
    return nullptr;
}

uint32_t pm_service_reset_req_get_pkg_id(void *element) { return as_req(element)->package_id; }
const char *pm_service_reset_req_get_service_name(void *element) { return as_req(element)->service_name.c_str(); }
cl_comm_msg_t *pm_service_reset_req_get_msg(void *element) { return as_req(element)->msg; }

void pm_service_free_reset_req(void *element)
{
    reset_req *r = as_req(element);
    pm_service_reset_reqs.remove_if([r](const reset_req &x) { return &x == r; });
}

uint32_t pm_service_reset_req_count(void) { return (uint32_t)pm_service_reset_reqs.size(); }

void pm_service_reset_rc_event(cl_event *event)
{
    auto *e = static_cast<ss_reset_rc_event *>(cl_get_event(event));
    uint32_t id = e != nullptr ? (uint32_t)(uintptr_t)e->cookie : 0;
    std::string name = e != nullptr ? std::string(e->service_name, strnlen(e->service_name, sizeof e->service_name))
                                    : std::string();
    int32_t result = e != nullptr ? e->result : EINVAL;
    cl_delete_event(event);
    void *element = pm_service_lookup_reset_req(id);
    if (element == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Reset of the restart count of service %s answers no request; dropped.\n",
                name.c_str());
        return;
    }
    cl_comm_msg_t *msg = pm_service_reset_req_get_msg(element);
    uint32_t status = result == ENOENT ? (uint32_t)EACCES : (uint32_t)result;
    // The link cuts names to 39 characters.
    if (name.compare(0, SS_SERVICE_NAME_LEN - 1, pm_service_reset_req_get_service_name(element), 0,
                     SS_SERVICE_NAME_LEN - 1) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Reset of the restart count answered for service %s, asked for %s.\n",
                name.c_str(), pm_service_reset_req_get_service_name(element));
        status = EINVAL;
    }
    // The coordinator waits for this answer whatever the received flags
    // say: group messaging delivers every request with flags 0.
    if (pm_reform_state == PM_NONE && msg != nullptr)
        pm_reply_status(msg, status);
    if (msg != nullptr)
        cl_comm_free(&msg, 1);
    pm_service_free_reset_req(element);
}

// The owner's reset of a service's restart count: the request goes to the
// service daemon and the message waits, kept here, for its answer
// (pm_service_reset_rc_event). 0 when it was sent; else the status the
// request is answered with at once.
int pm_service_reset_restart_count(pm_package *pkg, const char *service_name, cl_comm_msg_t *msg)
{
    void *element = nullptr;
    uint32_t id = pm_service_allocate_reset_req(service_name, pkg != nullptr ? pkg->id : 0, msg, &element);
    if (pm_env_now->reset_restart_count(service_name, (void *)(uintptr_t)id, pm_event_queue) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to reset the restart count of service %s.\n", service_name);
        // The message stays the caller's, which answers it.
        as_req(element)->msg = nullptr;
        pm_service_free_reset_req(element);
        return EAGAIN;
    }
    return 0;
}

// ---- service maintenance

int pm_service_maintenance(pm_package *pkg, int kind)
{
    if (pkg->p_config == nullptr || pkg->p_config->services.count == 0)
        return 1;
    std::string path = std::string("/pkgs/") + pm_pkg_name(pkg) + "/config";
    cdbd::conn c;
    cdbd::objset set;
    if (c.open(nullptr, nullptr) != 0 || cdbd::lookup(c.h, path, 0, set, nullptr) != 0 || set.first() == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to read the configuration of package %s.\n", pm_pkg_name(pkg));
        return 0;
    }
    yo *map = cf_object_yo(set.first());
    c.close(0);
    if (map == nullptr || !yo_is_map(map)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read the configuration of package %s.\n", pm_pkg_name(pkg));
        if (map != nullptr)
            yo_delete(&map);
        return 0;
    }
    // build_service_maintenance_yo_list
    yo *list = yo_list_create();
    yo *services = yo_map_get(map, "service_name");
    if (services != nullptr && yo_is_list(services)) {
        for (cl_list2_element *l = yo_get_list(services)->first; l != nullptr; l = l->next) {
            yo *s = static_cast<yo *>(cl_list2_element_get_data(l));
            yo *out = yo_map_create();
            for (const char *key : {"service_name", "service_halt_timeout", "service_halt_on_maintenance"}) {
                yo *v = yo_is_map(s) ? yo_map_get(s, key) : nullptr;
                if (v != nullptr)
                    yo_map_set(out, key, yo_duplicate(v));
            }
            yo_list_append(list, out);
        }
    }
    std::string first_name;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services)) {
        first_name.assign(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
        break;
    }
    pm_env_now->service_maintenance(list, first_name.c_str(), pm_event_queue, kind);
    yo_delete(&list);
    yo_delete(&map);
    return 1;
}

void pm_set_reset_service_maintenance_flag_event(cl_event *event) { cl_delete_event(event); }

void pm_check_service_status(pm_package *pkg)
{
    if (pkg->p_config == nullptr)
        return;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services)) {
        std::string name(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
        uint32_t size = 0, hsize = 0;
        void *value = nullptr, *history = nullptr;
        if (st_get_status(0, ST_SERVICE, name.c_str(), &size, &value, &hsize, &history) != 0) {
            PKG_LOG(CL_LOG_ACTION, 3, "Failed to get status for service %s in package %s.\n", name.c_str(),
                    pm_pkg_name(pkg));
            continue;
        }
        uint32_t w[12] = {};
        if (pm_service_entry_words(value, size, w) && w[SV_STATUS] == PM_SERVICE_UP)
            PKG_LOG(CL_LOG_EVENT, 0, "Warning: Service %s in package %s is still running.\n", name.c_str(),
                    pm_pkg_name(pkg));
        st_free_status(&value, &history);
    }
}

int pm_check_service_status_for_maintenance(pm_package *pkg)
{
    if (pkg->p_config == nullptr)
        return 1;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services)) {
        std::string name(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
        if (!st_status_exists(0, ST_SERVICE, name.c_str())) {
            PKG_LOG(CL_LOG_ACTION, 3, "Failed to get status for service %s in package %s.\n", name.c_str(),
                    pm_pkg_name(pkg));
            return 0;
        }
    }
    return 1;
}
