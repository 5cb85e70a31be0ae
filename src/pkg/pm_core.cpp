// The package manager's frame: start-up (pm_init), the handler of
// "Package manager Main" and its dispatch by event type, timer name,
// status type and private kind, the loading of the configured packages,
// the publication of each package's status entry, and the node failure.
//
// Load: pm_config reads the light configuration view once at start; a
// status publication allocates one container of 48 bytes per node plus
// its header and, unless local only, sends it once to every other node.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_genres.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_online.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "pkg/pm_shutdown.h"
#include "pkg/pm_subnet.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

cl_list p_packages;
bc_cluster *pm_bc_cluster = nullptr;
int32_t active_coordinator = 0;
uint32_t pm_reform_state = PM_NONE;
uint32_t pm_config_state = PM_CONFIG_NONE;
int32_t p_unlimited_config = 0;
cl_event_queue *pm_event_queue = nullptr;
cl_event_queue *pm_postponed_events = nullptr;
cl_event_queue *pm_postponed_owner_events = nullptr;

namespace {

// The last shutdown request received (the shutdown itself: pm_shutdown.h).
struct pkg_shutdown_record {
    uint32_t kind;
    cl_chain *chain;
    cl_chain_link *link;
} pkg_shutdown_data;

// A failure of pm_init: its own line, then the fatal stop.
[[noreturn]] void init_failed(const char *line, int category = CL_LOG_INTERNAL_ERROR,
                              const char *reason = "Package configuration failed.")
{
    PKG_LOG(category, 0, "%s", line);
    PM_ABORT(reason);
}

cl_event_queue *make_queue(const char *name, cl_event_handler handler)
{
    cl_event_queue *q = cl_create_event_queue(name, handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (q == nullptr)
        init_failed("Unable to initialize package event queue\n", CL_LOG_EXTERNAL_ERROR,
                    "Package Manager initialization failed.");
    return q;
}

void delete_queue(cl_event_queue *&q)
{
    if (q != nullptr)
        cl_delete_event_queue(q);
    q = nullptr;
}

void free_package(pm_package *pkg)
{
    while (auto *n = static_cast<p_node *>(cl_list_dequeue(&pkg->p_nodes))) {
        if (n->node_env_yo != nullptr)
            yo_delete(&n->node_env_yo);
        hm_free(n);
    }
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
    hm_free(pkg->p_current_script);
    pkg->p_current_script = nullptr;
    while (auto *d = static_cast<pm_dependency *>(cl_list_dequeue(&pkg->dependencies))) {
        hm_free(d->name);
        hm_free(d);
    }
    delete_queue(pkg->p_coord_pending_cmds);
    delete_queue(pkg->p_coord_running_cmds);
    delete_queue(pkg->p_coord_pending_reqs);
    delete_queue(pkg->p_owner_status_events);
    hm_free(pkg);
}

// The configuration-change callbacks of step 9, one owner with three
// patterns.
void register_config_callbacks()
{
    struct {
        const char *pattern;
        const char *line;
    } const callbacks[] = {
        {"/pkgs", "Package set up of configuration notification failed.\n"},
        {"/nodes/*/capacities", "Package set up of capacity configuration notification failed.\n"},
        {"/cluster/weight_defaults", "Package set up of weight default configuration notification failed.\n"},
    };
    for (const auto &c : callbacks)
        if (pm_env_now->config_callback(c.pattern, pm_event_queue) != 0)
            init_failed(c.line);
}

} // namespace

int pm_init(int32_t unlimited_config, int32_t)
{
    // 1. Globals.
    pkg_shutdown_data = pkg_shutdown_record{};
    active_coordinator = 0;
    pkg_coordinator = -1;
    pkg_incarnation = 0;
    pm_reform_state = PM_NONE;
    pm_config_state = PM_CONFIG_NONE;
    p_unlimited_config = unlimited_config;
    // 2. Placement-busy flags and the list.
    pm_init_placement_busy_data();
    cl_list_init(&p_packages);
    pm_packages_changed();
    // 3. Queues.
    pm_event_queue = make_queue("Package manager Main", pm_event_handler);
    pm_postponed_events = make_queue("Package manager pending events q", nullptr);
    pm_postponed_owner_events = make_queue("Package manager pending owner events q", nullptr);
    // 4. Packages.
    if (pm_config() != 0)
        init_failed("Package initialization failed.\n");
    // 5. Module version.
    pm_env_now->declare_module_version(PM_MODULE_VERSION_ID);
    // 6. Subnet, service and generic-resource callbacks, service resets.
    pm_create_subnet_callbacks();
    if (pm_create_service_callbacks() != 0)
        init_failed("Package set up of callbacks failed.\n");
    if (int rc = pm_create_genres_callbacks(); rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status set callback return value of %s.\n", strerror(rc));
        PM_ABORT("Package Manager initialization failed during generic resource callback setup.");
    }
    pm_service_init();
    // 7. Remote port 2.
    if (pm_env_now->comm_bind(pm_event_queue) != 0)
        init_failed("Package communication bind failed.\n");
    // 8. Reformations arrive as changes of this node's cluster status.
    if (pm_env_now->cluster_status_callback(pm_event_queue) != 0)
        init_failed("Package set up of callbacks failed.\n");
    // 9. Package changes in configuration transactions.
    register_config_callbacks();
    return 0;
}

void pm_reset(void)
{
    pm_config_drop_trans();
    while (auto *p = static_cast<pm_package *>(cl_list_dequeue(&p_packages)))
        free_package(p);
    pm_packages_changed();
    pm_destroy_pe_handle();
    pm_forget_all_pkg_weights();
    pm_init_placement_busy_data();
    cdb_free_bc_cluster(&pm_bc_cluster);
    delete_queue(pm_event_queue);
    delete_queue(pm_postponed_events);
    delete_queue(pm_postponed_owner_events);
    active_coordinator = 0;
    pkg_coordinator = -1;
    pkg_incarnation = 0;
    pm_reform_state = PM_NONE;
    pm_config_state = PM_CONFIG_NONE;
    pm_service_reset();
    pm_destroy_detach_halting_nodes_list();
    pm_shutdown_reset();
    num_pkg_halting = 0;
    pm_halting_link_queue = nullptr;
    pm_halting_link_data = nullptr;
    pm_parts_reset_log();
    pm_reform_reset();
    pm_detach_reset();
}

int pm_package_count(void) { return p_packages.count; }

// ---- loading

void pm_init_entry(pm_package *pkg)
{
    pm_site_prefer_manual_flag_op(pkg, 0);
    pkg->p_coord_state = P_COORD_NONE;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s (%p) is P_COORD_NONE\n", pm_pkg_name(pkg), (void *)pkg);
    pkg->priority = 0;
    pkg->succ_halt_timeout = -1;
    pkg->online_inquiry = 0;
    uint32_t flags = pm_global_flags(pkg);
    const uint32_t coord[] = {0, (uint32_t)-1, P_NOT_OWNED, flags, 1, (uint32_t)-1, 0, (uint32_t)-1};
    for (int i = 0; i < 8; i++)
        pm_set_w(pkg->p_coord_info[PC_STATUS_VERSION + i], coord[i]);
    const uint32_t owner[] = {0, (uint32_t)-1, P_NOT_OWNED, flags, 1, (uint32_t)-1, 0, (uint32_t)-1};
    for (int i = 0; i < 8; i++)
        pm_set_w(pkg->p_owner_info[i], owner[i]);
    pkg->p_local_flags |= P_NODE_ENABLED;
    pkg->owner_notify_state = 1;
    pkg->interconnect_failed = 0;
    pkg->owner_halt_reason = 1;
    pkg->p_config_state = P_CONFIG_NONE;
    pkg->p_coord_pending_cmds = cl_create_event_queue("Package pending commands", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pkg->p_coord_running_cmds = cl_create_event_queue("Package running commands", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pkg->p_coord_pending_reqs =
        cl_create_event_queue("Package pending coordinator requests", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pkg->p_owner_status_events = cl_create_event_queue("Package owner", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    PM_ASSERT(pkg->p_coord_pending_cmds != nullptr && pkg->p_coord_running_cmds != nullptr &&
              pkg->p_coord_pending_reqs != nullptr && pkg->p_owner_status_events != nullptr);
}

int pm_config(void)
{
    if (cdb_load_bc_cluster(nullptr, &pm_bc_cluster, nullptr) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to load packages from CDB.\n");
        return -1;
    }
    if (pm_bc_cluster->pkgs.count == 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "No packages in configuration list.\n");
        return 0;
    }
    for (bc_pkg *conf : cf_each<bc_pkg>(pm_bc_cluster->pkgs)) {
        pm_package *pkg = pm_add_package(conf);
        // Dependencies and node sites of the package.
        if (pm_load_pkg_dep_config(pkg) != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to load package dependency configuration for package %s.\n",
                    pm_pkg_name(pkg));
            return -1;
        }
        if (pm_load_pkg_site_config(pkg) != 0 && errno != ENOENT) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to load node site configuration for package %s.\n",
                    pm_pkg_name(pkg));
            return -1;
        }
    }
    return pm_create_status();
}

pm_package *pm_add_package(bc_pkg *conf)
{
    auto *pkg = static_cast<pm_package *>(hm_alloc(sizeof(pm_package)));
    cl_list_enqueue(&p_packages, pkg);
    pkg->id = ntohl(conf->pkg.pkg_id);
    pm_packages_changed();
    pkg->p_config = conf;
    pm_init_entry(pkg);
    if (conf->nodes.count == 0)
        PKG_LOG(CL_LOG_ACTION, 1, "No target nodes for package %s.\n", pm_pkg_name(pkg));
    for (bc_p_node *cn : cf_each<bc_p_node>(conf->nodes)) {
        auto *n = static_cast<p_node *>(hm_alloc(sizeof(p_node)));
        pm_set_w(n->node_info[PN_NODE_ID], ntohl(cn->node.node_id));
        const uint32_t words[] = {P_NODE_ENABLED, P_NOT_OWNED, 0, 0, (uint32_t)-1, 0};
        for (int i = 0; i < 6; i++)
            pm_set_w(n->node_info[PN_LOCAL_FLAGS + i], words[i]);
        n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
        n->order = ntohl(cn->node.order);
        n->owner_eval_status = 0;
        n->interconnect_failed = 0;
        n->succ_timer_expired = 0;
        n->node_halt_reason = 1;
        n->halter_id = 0;
        cl_list_enqueue(&pkg->p_nodes, n);
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config: Node target ID = %d\n", (int)ntohl(cn->node.node_id));
    }
    PKG_LOG(CL_LOG_ACTION, 3, "pm_config - Re-ordering p-nodes.\n");
    pm_reorder_pnodes(pkg);
    return pkg;
}

int pm_create_status(void)
{
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        int rc = st_create(0, ST_PACKAGE, pm_pkg_name(pkg));
        if (rc != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not create status entry for package %s\n", pm_pkg_name(pkg));
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status create returned %d.\n", rc);
            return -1;
        }
    }
    return 0;
}

// ---- publishing

void pm_set_status(pm_package *pkg, int local_only)
{
    const char *name = pm_pkg_name(pkg);
    uint32_t count = (uint32_t)pkg->p_nodes.count;
    void *pt = alloc_passthru(PM_STATUS_BLOCK, count, PM_STATUS_BLOCK);
    if (pt == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Daemon ran out of memory.\n");
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not set status for package %s in database.\n", name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Hexmoor will not work correctly for package %s.\n", name);
        PM_ABORT("Could not set status for package in database.\n");
    }
    auto stamp = [](uint32_t *words) {
        pm_set_w(words[PC_KIND], 0);
        pm_set_w(words[PC_VERSION], PM_STATUS_VERSION);
        pm_set_w(words[PC_MIN_VERSION], PM_STATUS_MIN_VERSION);
        pm_set_w(words[PC_INCARNATION], pkg_incarnation);
    };
    stamp(pkg->p_coord_info);
    memcpy(pt_get_global(pt), pkg->p_coord_info, PM_STATUS_BLOCK);
    uint32_t i = 0;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        stamp(n->node_info);
        PM_ASSERT(pm_w(n->node_info[PN_STATE]) != P_NO_STATUS || pm_w(n->node_info[PN_LOCAL_FLAGS]) == P_NODE_ENABLED);
        memcpy(pt_get_item(pt, i++), n->node_info, PM_STATUS_BLOCK);
    }
    uint32_t size = pt_get_size(pt);
    if (st_set_status(0, ST_PACKAGE, name, size, pt, 0, nullptr) != 0) {
        hm_free(pt);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not set status for package %s in database.\n", name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Hexmoor will not work correctly for package %s.\n", name);
        PM_ABORT("Could not set status for package in database.\n");
    }
    if (local_only == 0)
        pm_send_status_copy(pkg, 0, pt, size);
    hm_free(pt);
}

void pm_send_status_copy(pm_package *pkg, uint32_t sub_op, const void *value, uint32_t size)
{
    // One byte more than sent: a text attachment would end in a zero.
    auto *msg = static_cast<uint8_t *>(hm_alloc(PM_REQ_LEN + 1 + size));
    pm_build_request(msg, UPDATE_SDB_REQ, sub_op, pkg->id);
    hm_put_be32(msg + 36, size);
    hm_put_be32(msg + 40, PM_REQ_ATTACH_OFFSET);
    memcpy(msg + PM_REQ_ATTACH_OFFSET, value, size);
    int rc = pm_env_now->comm_send(nullptr, 0, msg, PM_REQ_LEN + size, 0x01, nullptr, nullptr);
    // 11: no other member to address (a one-node cluster).
    if (rc != EAGAIN)
        pm_check_comm_send(rc);
    hm_free(msg);
}

// ---- node failure

void pm_fail_node(pm_package *pkg)
{
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0, "Failed node in response to package manager failure.\n");
        pm_env_now->kill(bc_local_node_id, 1, "The package manager had an internal error");
        return;
    }
    const char *name = pm_pkg_name(pkg);
    PKG_LOG(CL_LOG_ACTION, 0, "Failed node in response to failure of package %s.\n", name);
    const char *kill_cluster = get_platform_var("CFS_SMNP_FAIL_KILL_CLUSTER");
    if (strcmp(name, "HM-CFS-pkg") == 0 && kill_cluster != nullptr && strcasecmp(kill_cluster, "true") == 0) {
        pm_env_now->kill(0, 1, "Probable CVM failure: collecting system cores Symantec");
    } else if (pkg->p_config != nullptr && pkg->p_config->script_log_file != nullptr &&
               pkg->p_config->script_log_file[0] != '\0') {
        // The script's log must survive the reset.
        pm_env_now->sync_file(pkg->p_config->script_log_file);
    }
    pm_env_now->kill_failfast("A crucial package failed");
}

// ---- dispatch

void pm_event_handler(cl_event *event)
{
    // What this event sends or answers may leave with that of the events
    // after it in the same pass (a reformation's inquiries and updates,
    // each member's replies to them): one write a member, the same bytes.
    struct batched {
        batched() { set(1); }
        ~batched() { set(0); }
        static void set(int on)
        {
            if (pm_env_now->comm_batch != nullptr)
                pm_env_now->comm_batch(on);
        }
    } batch;
    int type = cl_get_event_type(event);
    switch (type) {
    case CL_TIMER2_EVENT: pm_timer_event(event); break;
    case CL_STATUS_EVENT: pm_status_event(event); break;
    case CL_REMOTE_MSG_EVENT: pm_remote_msg_event(event); break;
    case CL_REMOTE_REPLY_EVENT: pm_remote_reply_event(event); break;
    case CL_SYNC_EVENT: pm_sync_event(event); break;
    case CL_CONFIG_EVENT: pm_config_event(event); break;
    case CL_SERVICE_EVENT: pm_service_event(event); break;
    case CL_SHUTDOWN_EVENT: pm_internal_shutdown_event(event); break;
    case CL_NOTIFY_EVENT: pm_notify_event(event); break;
    case CL_AUTO_TRANS_EVENT: pm_auto_trans_event(event); break;
    case CL_SERVICE_RESET_RC_EVENT: pm_service_reset_rc_event(event); break;
    case CL_PRIVATE_EVENT: pm_internal_private_event(event); break;
    case CL_SERVICE_MAINTENANCE_EVENT: pm_set_reset_service_maintenance_flag_event(event); break;
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown package event type: %d\n", type);
        PM_ABORT("Good bye\n");
    }
}

void pm_timer_event(cl_event *event)
{
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    const char *name = t != nullptr && t->name != nullptr ? t->name : "";
    if (strcmp(name, "pkg script timeout") == 0)
        pm_pop_script_timeout_event(event);
    else if (strcmp(name, PM_SUCC_HALT_TIMER) == 0)
        pm_succ_halt_timeout_event(event);
    else if (strcmp(name, PM_CLEAR_DETACHED_RETRY_TIMER) == 0)
        pm_clear_detached_timer_event(event);
    else
        PM_ABORT("Unknown timer event type\n");
}

void pm_status_event(cl_event *event)
{
    auto *req = static_cast<st_request *>(cl_get_event(event));
    switch (req != nullptr ? req->type : 0) {
    case ST_SERVICE:
    case ST_PR_SERVICE: pm_service_status_event(event, req->type); break;
    case ST_CLUSTER: pm_reconfig_status_event(event); break;
    case ST_SUBNET: pm_subnet_status_event(event); break;
    case ST_SUBNET6: pm_subnet6_status_event(event); break;
    case ST_PKG_SCRIPT: pm_script_status_event(event); break;
    case ST_GENERIC_RESOURCE: pm_genres_status_event(event); break;
    default: PM_ABORT("Unknown status event type\n");
    }
}

void pm_internal_private_event(cl_event *event)
{
    auto *p = static_cast<pm_private_event *>(cl_get_event(event));
    switch (p != nullptr ? p->kind : (uint32_t)-1) {
    case PM_PRIVATE_SUBNET: pm_subnet_check_event(event); break;
    case PM_PRIVATE_SUBNET6: pm_subnet6_check_event(event); break;
    case PM_PRIVATE_GENRES: pm_genres_private_event(event); break;
    default: PM_ABORT("Unknown Package manager private event type\n");
    }
}

void pm_internal_shutdown_event(cl_event *event)
{
    auto *s = static_cast<pm_shutdown_event *>(cl_get_event(event));
    if (s == nullptr || s->one != 1)
        PM_ABORT("Unknown Package manager private event type\n");
    pkg_shutdown_data = pkg_shutdown_record{s->kind, s->chain, s->link};
    if (s->kind == PM_SHUTDOWN_DETACH)
        pm_detach_packages(s->notify_queue, s->link_data);
    else
        pm_shutdown_packages(s->kind, s->notify_queue, s->link_data);
    cl_delete_event(event);
}

int pm_check_and_deliver_owner_status_events(pm_package *pkg)
{
    while (cl_first_event(pkg->p_owner_status_events) != nullptr) {
        if (!pkg_owner_is_idle(pkg))
            return 0;
        cl_event *e = cl_dequeue_event(pkg->p_owner_status_events);
        PKG_LOG(CL_LOG_ACTION, 3, "Dequeueing and delivering p_owner_status_events for package %s.\n",
                pm_pkg_name(pkg));
        switch (cl_get_event_type(e)) {
        case CL_STATUS_EVENT: pm_status_event(e); break;
        case CL_PRIVATE_EVENT: pm_internal_private_event(e); break;
        default: PM_ABORT("Unknown Package manager event type\n");
        }
    }
    return 0;
}
