// The package manager's reformation after every membership change, and
// the reattach of detached packages at daemon start.
//
// Algorithm. A change of this node's cluster status entry carries the new
// incarnation, cluster id and coordinator. Every member flushes the old
// coordinator's commands (26: their senders retry) and asks the step
// barrier for step 0 of activity 2. Step 0 passed: every member resets its
// coordinator view of every package; the next coordinator builds its
// placement model and sends one inquiry per package to all members (state
// PM_RECONFIG_INQUIRY until every package is rebuilt), the others go on to
// step 1 at once, where the barrier holds them. Step 1 passed: the next
// coordinator becomes pkg_coordinator everywhere. Final step passed: the
// reformation ends (PM_NONE), held owner events go back to the head of
// "Package manager Main" in the order they arrived, and the new
// coordinator resumes its pending work and runs one placement pass.
//
// A barrier answer of an older incarnation is dropped; an aborted step, a
// failed inquiry send or a newer status change abandons the reformation
// (PM_RECONFIG_PENDING until the next status change). A barrier answer
// that does not fit the state it arrives in is logged and dropped.
//
// Cost: one pass over the packages per step; the coordinator's rebuild
// is one inquiry per package (pm_inquiry.cpp).
#include <errno.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm2/hxcored_cm2.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "module_version/module_version.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

uint32_t pm_next_coordinator = 0;
uint32_t pm_cluster_id = 0;
uint32_t pm_outstanding_inquiries = 0;
uint32_t pm_v2_lifecycle = 0;
uint32_t pm_version_changed = 0;

// Parked events go back to the head of the main queue in the order they
// wait in, so that they run before anything that arrived meanwhile.
void pm_replay_parked_events(cl_event_queue *parked, const char *line)
{
    cl_event *mark = nullptr;
    while (cl_event *e = cl_first_event(parked)) {
        cl_remove_event(parked, e);
        PKG_LOG(CL_LOG_ACTION, 3, "%s", line);
        cl_insert_event(pm_event_queue, mark, e);
        mark = e;
    }
}

namespace {

// The next coordinator's membership snapshot: (node id, membership state).
std::vector<std::pair<uint32_t, uint32_t>> p_reconfig_nodes;
// Failover packages claimed by more than one node: the claimants that are
// not the owner, by package id.
std::map<uint32_t, std::vector<uint32_t>> extra_owners;

const char *state_name(uint32_t s)
{
    switch (s) {
    case PM_NONE: return "PM_NONE";
    case PM_RECONFIG_SYNC_0: return "PM_RECONFIG_SYNC_0";
    case PM_RECONFIG_INQUIRY: return "PM_RECONFIG_INQUIRY";
    case PM_RECONFIG_SYNC_1: return "PM_RECONFIG_SYNC_1";
    case PM_RECONFIG_SYNC_DONE: return "PM_RECONFIG_SYNC_DONE";
    case PM_RECONFIG_PENDING: return "PM_RECONFIG_PENDING";
    default: return "<unknown>";
    }
}

void set_state(uint32_t s)
{
    pm_reform_state = s;
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reform_state: %s\n", state_name(s));
}

bool is_next_coordinator() { return pm_next_coordinator == bc_local_node_id; }

void ack_status(cl_event *event, st_request *req)
{
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    if (req != nullptr)
        st_done(req);
}

// The configured protocol version of the package manager.
const char *configured_version()
{
    const char *v = pm_env_now->module_version_configured != nullptr
                        ? pm_env_now->module_version_configured(PM_MODULE_VERSION_ID)
                        : module_version_get_configured(PM_MODULE_VERSION_ID);
    return v != nullptr ? v : MODULE_VERSION_UNKNOWN;
}

int sync_step(int32_t step)
{
    return pm_env_now->sync(pm_cluster_id, pkg_incarnation, PKGMGR_ACTIVITY, step, nullptr, pm_event_queue);
}

// The next coordinator's snapshot of "CM_STATUS_NAME" (one 24-byte item
// per node: id at 16, state at 20).
void take_membership_snapshot()
{
    p_reconfig_nodes.clear();
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    if (st_get_status(0, ST_CLUSTER, CM_STATUS_NAME, &size, &value, &hsize, &history) != 0 || value == nullptr) {
        st_free_status(&value, &history);
        PKG_LOG(CL_LOG_ACTION, 1, "Failed to retrieve cluster state\n");
        return;
    }
    if (size >= PASSTHRU_HEADER_SIZE && pt_check_received(value, size) == 0 && pt_get_item_size(value) >= 24) {
        for (uint32_t i = 0; i < pt_get_num_items(value); i++) {
            const uint8_t *item = static_cast<const uint8_t *>(pt_get_item(value, i));
            if (item != nullptr)
                p_reconfig_nodes.emplace_back(hm_get_be32(item + CM_I_NODE_ID), hm_get_be32(item + CM_I_STATE));
        }
    }
    st_free_status(&value, &history);
    PKG_LOG(CL_LOG_ACTION, 3, "Getting nodes' cm state num_nodes %d\n", (int)p_reconfig_nodes.size());
}

// This node's own status entry of a failover package: its last run node,
// or -1.
uint32_t stored_last_run_node(pm_package *pkg)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    uint32_t last = (uint32_t)-1;
    if (st_get_status(0, ST_PACKAGE, pm_pkg_name(pkg), &size, &value, &hsize, &history) != 0 || value == nullptr) {
        st_free_status(&value, &history);
        return last;
    }
    if (size >= PASSTHRU_HEADER_SIZE && pt_check_received(value, size) == 0 &&
        pt_get_global_size(value) >= PM_STATUS_BLOCK) {
        const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(value));
        last = hm_get_be32(g + 4 * PC_LAST_RUN_NODE);
        PKG_LOG(CL_LOG_ACTION, 1, "pm_sync_0_event: Last Run node = %d\n", (int)last);
    }
    st_free_status(&value, &history);
    return last;
}

void start_sync_1()
{
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reconfig: Cluster synchronization point 1.\n");
    set_state(PM_RECONFIG_SYNC_1);
    if (sync_step(1) == CL_STEPABORTED) {
        PKG_LOG(CL_LOG_ACTION, 1, "cl_sync 1 returned with CL_STEPABORTED\n");
        pm_reset_reconfig(pkg_incarnation);
    }
}

void sync_0_event()
{
    PKG_LOG(CL_LOG_ACTION, 4, "pm_reconfig: Completed cluster synchronization point 0.\n");
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reconfig: Clean out old coordinator information.\n");
    pm_flush_coord_request_queue();
    extra_owners.clear();
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        pm_init_p_state_ver2(pkg);
        pm_set_w(pkg->p_coord_info[PC_OWNER], (uint32_t)-1);
        pm_set_w(pkg->p_coord_info[PC_STATUS_VERSION], 0);
        pkg->p_coord_state = P_COORD_NONE;
        PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_NONE\n", pm_pkg_name(pkg));
        pkg->online_inquiry = 0;
        pm_set_w(pkg->p_coord_info[PC_LAST_RUN_NODE], (uint32_t)-1);
        if ((pm_global_flags(pkg) & P_TYPE_MASK) == P_FAILOVER_TYPE)
            pm_set_w(pkg->p_coord_info[PC_LAST_RUN_NODE], stored_last_run_node(pkg));
    }
    const char *version = configured_version();
    PKG_LOG(CL_LOG_ACTION, 1, "Cluster Package Manager version is %s.\n", version);
    pm_version_changed = 0;
    bool v2 = strcmp(version, MODULE_VERSION_UNKNOWN) != 0 && strcmp(version, MODULE_VERSION_LOWEST) != 0;
    if (v2) {
        if (pm_v2_lifecycle == 0)
            pm_version_changed = 1;
        pm_v2_lifecycle = 1;
        PKG_LOG(CL_LOG_ACTION, 1, "Operating in PM protocol version 2.\n");
    } else if (pm_v2_lifecycle != 0) {
        // The database's version went back (a node brought an old
        // database): keep to version 2, which every member has run.
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Configured package manager version %s is older than the one in use; staying with PM protocol "
                "version 2.\n",
                version);
        v2 = true;
    } else {
        PKG_LOG(CL_LOG_ACTION, 1, "Operating in PM protocol version 1.\n");
    }
    // The database may have changed with the membership: the next model
    // reads every package's weights again.
    pm_forget_all_pkg_weights();
    if (v2)
        pm_destroy_pe_handle();
    if (is_next_coordinator()) {
        if (v2) {
            pm_load_detached_packages();
            pm_setup_pe_handle();
            pm_init_placement_busy_data();
        }
        PKG_LOG(CL_LOG_ACTION, 2, "pm_reconfig: Inquiry for packages.\n");
        pm_outstanding_inquiries = 0;
        // One inquiry per package to every member, sent together: held,
        // they leave in one write a member, not one write each.
        struct held_sends {
            held_sends() { hold(1); }
            ~held_sends() { hold(0); }
            static void hold(int on)
            {
                if (pm_env_now->comm_hold != nullptr)
                    pm_env_now->comm_hold(on);
            }
        } held;
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            PKG_LOG(CL_LOG_ACTION, 6, "pm_reconfig: Inquiry about package %d\n", (int)pkg->id);
            if (inquiry_request_ver2(pkg, P_DO_UPDATE) == ETXTBSY) {
                pm_reset_reconfig(pkg_incarnation);
                return;
            }
            pm_outstanding_inquiries++;
        }
        if (pm_outstanding_inquiries > 0) {
            set_state(PM_RECONFIG_INQUIRY);
            return;
        }
    }
    start_sync_1();
}

void sync_1_event()
{
    PKG_LOG(CL_LOG_ACTION, 4, "pm_reconfig: Completed cluster synchronization point 1.\n");
    pkg_coordinator = (int32_t)pm_next_coordinator;
    if (is_next_coordinator()) {
        active_coordinator = 1;
        PKG_LOG(CL_LOG_ACTION, 1, "This node is now the package coordinator\n");
    } else {
        PKG_LOG(CL_LOG_ACTION, 1, "Node %d is now the package coordinator.\n", (int)pm_next_coordinator);
    }
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reconfig: Final Cluster synchronization point.\n");
    set_state(PM_RECONFIG_SYNC_DONE);
    if (sync_step(CL_SYNC_FINAL_STEP) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_reconfig: cl_sync -1 (final)  returned with CL_STEPABORTED\n");
        pm_reset_reconfig(pkg_incarnation);
    }
}

void replay_held_events()
{
    pm_replay_parked_events(pm_postponed_owner_events,
                            "pm_reconfig - Dequeing the events in the pm_postponedowner_events queue.\n");
}

// Claimants of a failover package that are not its owner are halted,
// once (pm_setting.cpp).
void halt_extra_owners(pm_package *pkg)
{
    auto it = extra_owners.find(pkg->id);
    if (it == extra_owners.end())
        return;
    std::vector<uint32_t> nodes = it->second;
    extra_owners.erase(it);
    for (uint32_t node : nodes)
        pm_halt_extra_owner(pkg, node);
}

void sync_done_event()
{
    PKG_LOG(CL_LOG_ACTION, 4, "pm_reconfig: Completed final cluster synchronization point.\n");
    for (const auto &[node, state] : p_reconfig_nodes)
        if (state != CL_RUNNING)
            pm_remove_detach_halting_node(node);
    if (active_coordinator == 1 && pm_detached_package_count() > 0)
        pm_check_and_clear_detached_nodes(p_reconfig_nodes);
    pm_reset_reconfig(0);
    if (pm_version_changed == 1) {
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            if (pm_owner_eval(pkg) == 1) {
                PKG_LOG(CL_LOG_ACTION, 3, "pm_sync_done_event: notify ownership %s\n", pm_pkg_name(pkg));
                pm_setup_notify_request(pkg, P_NOTIFY_OWNERSHIP, 0);
            } else {
                PKG_LOG(CL_LOG_ACTION, 3, "pm_sync_done_event: notify not eligible %s\n", pm_pkg_name(pkg));
                pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, EINVAL);
            }
        }
    }
    replay_held_events();
    if (active_coordinator == 1) {
        bool disabled = false;
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            pm_process_succ_halt_timer_expired(pkg);
            pm_process_interconnect_failure(pkg);
            pm_process_package_reconfiguration(pkg);
            halt_extra_owners(pkg);
        }
        pm_place_all(nullptr);
        for (pm_package *pkg : cf_each<pm_package>(p_packages))
            if (!(pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED))
                disabled = true;
        if (disabled)
            PKG_LOG(CL_LOG_ACTION, 0,
                    "One or more packages or package instances are not currently running. These packages have "
                    "AUTO_RUN disabled so that no new instance can start automatically. To allow automatic start, "
                    "enable AUTO_RUN via hxpkgset -e <Package_Name>.\n");
    }
    extra_owners.clear();
    PKG_LOG(CL_LOG_ACTION, 1, "Completion of package manager reconfiguration.\n");
}

} // namespace

// ---- the status change

void pm_reconfig_status_event(cl_event *event)
{
    auto *req = static_cast<st_request *>(cl_get_event(event));
    if (req == nullptr || (req->flags & ST_REQUEST_DELETE)) {
        ack_status(event, req);
        return;
    }
    // The entry is the membership binding's; it is still read within what
    // it holds.
    void *value = req->value;
    uint32_t size = req->value_size;
    if (value == nullptr || size < PASSTHRU_HEADER_SIZE || pt_check_received(value, size) != 0 ||
        pt_get_global_size(value) < CS_G_COORDINATOR + 4) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "pm_reconfig: cluster status of %u bytes cannot be read; ignored.\n",
                (unsigned)size);
        ack_status(event, req);
        return;
    }
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(value));
    uint32_t incarnation = hm_get_be32(g + CS_G_INCARNATION);
    uint32_t cluster_id = hm_get_be32(g + CS_G_CLUSTER_ID);
    uint32_t coordinator = hm_get_be32(g + CS_G_COORDINATOR);
    PKG_LOG(CL_LOG_ACTION, 1, "Start of package manager reconfiguration.\n");
    PKG_LOG(CL_LOG_ACTION, 1, "pm_reconfig: Cluster id = %d, Coordinator = %d, Incarnation = %d Node=%d\n",
            (int)cluster_id, (int)coordinator, (int)incarnation, (int)bc_local_node_id);
    if (incarnation < pkg_incarnation) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_reconfig: New incarnation %d is older than current %d.\n", (int)incarnation,
                (int)pkg_incarnation);
        ack_status(event, req);
        return;
    }
    if (pm_reform_state != PM_NONE && pm_reform_state != PM_RECONFIG_PENDING)
        pm_reset_reconfig(incarnation);
    pkg_incarnation = incarnation;
    active_coordinator = 0;
    pm_next_coordinator = coordinator;
    pm_cluster_id = cluster_id;
    if (pkg_coordinator == (int32_t)bc_local_node_id) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "pm_reconfig: Complete all the cmds that are in progress and the ones that are not yet started.\n");
        for (pm_package *pkg : cf_each<pm_package>(p_packages))
            cmd_flush_coord_cmds_queue(pkg, ETXTBSY);
    }
    if (is_next_coordinator())
        take_membership_snapshot();
    if (pm_clear_detached_retry_pending()) {
        pm_cancel_clear_detached_retry_timer();
        pm_destroy_detached_nodes();
    }
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reconfig: Cluster synchronization point 0.\n");
    set_state(PM_RECONFIG_SYNC_0);
    if (sync_step(0) == CL_STEPABORTED) {
        PKG_LOG(CL_LOG_ACTION, 1, "cl_sync 0 returned with CL_STEPABORTED\n");
        pm_reset_reconfig(incarnation);
    }
    ack_status(event, req);
}

// ---- barrier answers

void pm_sync_event(cl_event *event)
{
    auto *cse = static_cast<cl_sync_req *>(cl_get_event(event));
    if (cse == nullptr || cse->activity != PKGMGR_ACTIVITY) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "pm_sync_event: answer of activity %d dropped.\n",
                cse != nullptr ? (int)cse->activity : -1);
        cl_delete_event(event);
        return;
    }
    uint32_t incarnation = cse->incarnation;
    int32_t step = cse->step, result = cse->result;
    cl_delete_event(event);
    if (incarnation < pkg_incarnation) {
        PKG_LOG(CL_LOG_ACTION, 2, "pm_sync_event: answer for step %d of older incarnation %d dropped.\n", (int)step,
                (int)incarnation);
        return;
    }
    if (result != CL_OK) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_sync_event: step %d aborted (%d).\n", (int)step, (int)result);
        pm_reset_reconfig(incarnation);
        return;
    }
    uint32_t want = step == 0 ? PM_RECONFIG_SYNC_0 : step == 1 ? PM_RECONFIG_SYNC_1 : PM_RECONFIG_SYNC_DONE;
    if (step != 0 && step != 1 && step != CL_SYNC_FINAL_STEP) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unexpected cl_sync step number %d\n", (int)step);
        PM_ABORT("Unexpected cl_sync step number\n");
    }
    if (pm_reform_state != want || incarnation != pkg_incarnation) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_sync_event: answer for step %d of incarnation %d in state %s dropped.\n",
                (int)step, (int)incarnation, state_name(pm_reform_state));
        return;
    }
    if (step == 0)
        sync_0_event();
    else if (step == 1)
        sync_1_event();
    else
        sync_done_event();
}

void pm_check_reconfig_inquiry_completion(int)
{
    if (pm_outstanding_inquiries > 0)
        pm_outstanding_inquiries--;
    if (pm_outstanding_inquiries == 0 && pm_reform_state == PM_RECONFIG_INQUIRY)
        start_sync_1();
}

void pm_reset_reconfig(uint32_t incarnation)
{
    PKG_LOG(CL_LOG_ACTION, 2, "pm_reform_state: %d\n", (int)pm_reform_state);
    if (incarnation != 0 && incarnation == pkg_incarnation)
        set_state(PM_RECONFIG_PENDING);
    else
        set_state(PM_NONE);
    pm_outstanding_inquiries = 0;
    pm_destroy_detached_packages();
    p_reconfig_nodes.clear();
}

void pm_note_extra_owner(pm_package *pkg, uint32_t node_id) { extra_owners[pkg->id].push_back(node_id); }

void pm_reform_reset(void)
{
    pm_next_coordinator = 0;
    pm_cluster_id = 0;
    pm_outstanding_inquiries = 0;
    pm_v2_lifecycle = 0;
    pm_version_changed = 0;
    p_reconfig_nodes.clear();
    extra_owners.clear();
}

// ---- reattach

yo *pm_populate_detached_pkg_list(const char *node_name)
{
    if (node_name == nullptr || !cdbd::plain_name(node_name))
        return nullptr;
    std::string path = std::string("/detachednodes") + "/" + node_name;
    cdbd::conn c;
    if (c.open(nullptr, nullptr) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Could not read %s: no configuration database.\n", path.c_str());
        return nullptr;
    }
    yo *list = nullptr;
    int len = 0;
    bool found = false;
    {
        cdbd::objset set;
        if (cdbd::lookup(c.h, path, 0, set, nullptr) == 0 && set.first() != nullptr) {
            found = true;
            cl_config_object *o = set.first();
            const char *text = static_cast<const char *>(cl_config_get_value(o));
            len = cl_config_get_value_size(o);
            if (text != nullptr && len > 0 && memchr(text, 0, (size_t)len) != nullptr)
                list = yo_unserialize(text, (size_t)len);
            if (list != nullptr && !yo_is_list(list))
                yo_delete(&list);
        }
    }
    if (found && list == nullptr)
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The detached-node record %s of %d bytes cannot be read; ignored.\n",
                path.c_str(), len);
    c.close(0);
    return list;
}

namespace {

// This node may run the package and every configured service of it has a
// status entry here.
bool pkg_healthy_here(pm_package *pkg)
{
    if (pm_owner_eval(pkg) != 1)
        return false;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services)) {
        char name[sizeof s->service.service_name + 1] = {};
        memcpy(name, s->service.service_name, sizeof s->service.service_name);
        if (!st_status_exists(0, ST_SERVICE, name)) {
            PKG_LOG(CL_LOG_ACTION, 3, "Failed to get status for service %s in package %s.\n", name, pm_pkg_name(pkg));
            return false;
        }
    }
    return true;
}

} // namespace

int pm_remonitor_pkg(yo *item)
{
    const char *name = item != nullptr && yo_is_string(item) ? yo_string_get(item) : nullptr;
    pm_package *pkg = name != nullptr ? pm_find_pkg_by_name(name) : nullptr;
    p_node *node = pkg != nullptr ? pm_find_node(pkg, bc_local_node_id) : nullptr;
    if (node == nullptr) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Detached-node record names %s, which is no configured package of this node; skipped.\n",
                name != nullptr ? name : "no package");
        return -1;
    }
    uint32_t state = pkg_healthy_here(pkg) ? P_RUNNING : P_FAIL_WAIT;
    PKG_LOG(CL_LOG_ACTION, 2, "pm_remonitor_pkg: pkg= %s, new_state= %d\n", name, (int)state);
    pm_set_w(pkg->p_owner_info[PO_OWNER], bc_local_node_id);
    pm_set_w(pkg->p_owner_info[PO_STATE], state);
    pm_set_w(node->node_info[PN_NODE_ID], bc_local_node_id);
    pm_set_w(node->node_info[PN_STATE], state);
    PKG_LOG(CL_LOG_ACTION, 0, "Package %s is being re-attached on this node.\n", name);
    return 0;
}

void pm_reattach_start(cl_chain *chain, cl_chain_link *link, void *)
{
    char local[64];
    pm_get_node_name_by_id(bc_local_node_id, local, sizeof local);
    if (yo *list = pm_populate_detached_pkg_list(local)) {
        yo_list_each(list, [](yo *item, void *) { pm_remonitor_pkg(item); }, nullptr);
        yo_delete(&list);
    }
    if (chain != nullptr)
        cl_chain_link_done(chain, link);
}
