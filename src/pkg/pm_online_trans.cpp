// The package manager's part in configuration transactions: the prepare
// that votes on every operation and builds private records, the commit
// that swaps them in with their status entries, the rollback that throws
// them away, and the replay of the events parked meanwhile.
//
// The transaction's record is kept here for the one open transaction
// (pm_config_state is PM_CONFIG_BUSY from its prepare to its commit or
// rollback, and the database sends exactly one of them after a prepare).
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <chrono>

#include "cdb/cl_config_callback.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/bc_cluster.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe_model.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_online.h"
#include "pkg/pm_reform.h"
#include "statdb/statdb.h"
#include "utils/core/hm_alloc.h"

namespace {

// The package's node sites again after a change: a node map that cannot
// be read is logged and the sites stay as they were.
void load_sites(pm_package *pkg)
{
    errno = 0;
    if (pm_load_pkg_site_config(pkg) != 0 && errno != ENOENT)
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to load node site configuration for package %s.\n",
                pm_pkg_name(pkg));
}

trans_obj *current = nullptr;

trans_obj *new_trans()
{
    auto *t = static_cast<trans_obj *>(hm_alloc(sizeof(trans_obj)));
    cl_list_init(&t->add_list);
    cl_list_init(&t->delete_list);
    cl_list_init(&t->modify_list);
    return t;
}

trans_obj_elem *find_elem(cl_list &list, const char *name)
{
    for (trans_obj_elem *e : cf_each<trans_obj_elem>(list))
        if (strcmp(pm_pkg_name(e->live), name) == 0)
            return e;
    return nullptr;
}

trans_obj_elem *enqueue(cl_list &list, pm_package *live, pm_package *copy)
{
    auto *e = static_cast<trans_obj_elem *>(cl_list_add(&list, sizeof(trans_obj_elem)));
    e->live = live;
    e->copy = copy;
    return e;
}

bool is_smnp(const pm_package *pkg) { return (pm_global_flags(pkg) & P_TYPE_MASK) == P_SYSTEM_MULTI_NODE; }

void hold_placement(pm_package *pkg)
{
    pkg->online_inquiry = 1;
    PKG_LOG(CL_LOG_ACTION, 0, "Disabled placement for package %s.\n", pm_pkg_name(pkg));
    pe_pkg *pp = pm_pe_handle != nullptr ? pe_lookup_pkg(pm_pe_handle, (int32_t)pkg->id, nullptr) : nullptr;
    if (pp != nullptr)
        pm_update_pe_handle_placement_flag(pkg, pp);
}

// Takes the live package out of the package list onto the delete list.
void to_delete_list(trans_obj *t, pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 3,
            "Prepare - Operation is a delete of Pkg %s. Removing package from global pacakge list.\n",
            pm_pkg_name(pkg));
    cl_list_remove(&p_packages, pkg);
    pm_packages_changed();
    PKG_LOG(CL_LOG_ACTION, 3, "Prepare - Enqueuing Pkg %s on delete list\n", pm_pkg_name(pkg));
    enqueue(t->delete_list, pkg, pkg);
    if (active_coordinator && !is_smnp(pkg))
        hold_placement(pkg);
}

int validate(pm_package *pkg, const pm_config_op *op)
{
    int rc = pm_config_validate_op(pkg, op);
    if (rc != 0)
        PKG_LOG(CL_LOG_ACTION, 3, "Prepare - Operation validation for Pkg %s failed. Error return is %d.\n",
                pm_pkg_name(pkg), rc);
    return rc;
}

int prepare_op(trans_obj *t, const pm_config_op &op, uint32_t type, const char *name)
{
    pm_package *live = pm_find_pkg_by_name(name);
    if (live == nullptr) {
        if (find_elem(t->delete_list, name) != nullptr)
            return 0; // the package goes away with this transaction
        trans_obj_elem *e = find_elem(t->add_list, name);
        if (e == nullptr) {
            if (type != PM_OBJ_PACKAGE || op.kind != PM_OP_CREATE) {
                PKG_LOG(CL_LOG_ACTION, 0,
                        "Prepare - Package %s does not exist on this node.  It cannot be modified or deleted.\n", name);
                return 22;
            }
            PKG_LOG(CL_LOG_ACTION, 3, "Prepare - Creating Pkg %s in add list\n", name);
            pm_package *fresh = pm_config_create_new_pkg();
            e = enqueue(t->add_list, fresh, fresh);
            int rc = pm_config_update_pkg(fresh, fresh, &op);
            if (rc == 0 && strcmp(pm_pkg_name(fresh), name) != 0) {
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Package value names %s, its object %s.\n",
                        pm_pkg_name(fresh), name);
                rc = 22;
            }
            return rc;
        }
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found Pkg %s in add list. Proceeding to update.\n", name);
        int rc = pm_config_update_pkg(e->copy, e->live, &op);
        if (rc != 0)
            PKG_LOG(CL_LOG_ACTION, 1, "Prepare - Unable to update Package %s in add list.Error return is %d.\n", name, rc);
        return rc;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found Pkg %s in global package list.\n", name);
    if ((pm_global_flags(live) & P_TYPE_MASK) == P_FAILOVER_TYPE && pm_is_node_maintenance_on(live) &&
        pm_config_get_p_state(live) != P_NOT_OWNED) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Cannot change package %s configuration when the package is not down and in maintenance mode.\n", name);
        return 16;
    }
    bool delete_pkg = type == PM_OBJ_PACKAGE && op.kind == PM_OP_DELETE;
    trans_obj_elem *e = find_elem(t->modify_list, name);
    if (e == nullptr) {
        if (cl_first_event(live->p_owner_status_events) != nullptr) {
            PKG_LOG(CL_LOG_ACTION, 1, "Prepare - Pending events in the Pkg %s p_owner_status_events queue.\n", name);
            return 16;
        }
        if (int rc = validate(live, &op); rc != 0)
            return rc;
        if (delete_pkg) {
            to_delete_list(t, live);
            return 0;
        }
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Creating modifiable copy of Pkg %s\n", name);
        pm_package *copy = pm_config_create_new_pkg();
        live->p_config_state = P_CONFIG_BUSY;
        pm_config_copy_pkg(live, copy);
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Copyied original Pkg %s to modifiable copy.  num of dependencies=%d %d\n",
                name, live->dependencies.count, copy->dependencies.count);
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Updating modifiable copy of Pkg %s.\n", name);
        int rc = pm_config_update_pkg(copy, live, &op);
        if (rc != 0) {
            PKG_LOG(CL_LOG_ACTION, 1, "Prepare - Unable to update modifiable copy of Package %s.Error return is %d.\n",
                    name, rc);
            pm_config_destroy_pkg(&copy);
            live->p_config_state = P_CONFIG_NONE; // not on the modify list: the rollback would not unlock it
            return rc;
        }
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Enqueuing Pkg %s on modify list\n", name);
        enqueue(t->modify_list, live, copy);
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found Pkg %s in modify list.\n", name);
    if (int rc = validate(live, &op); rc != 0)
        return rc;
    if (delete_pkg) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Prepare - Operation is a delete of Pkg %s which iscurrently in modify list.  Destroying modified copy.\n",
                name);
        pm_config_destroy_pkg(&e->copy);
        cl_list_delete(&t->modify_list, e);
        to_delete_list(t, live); // stays P_CONFIG_BUSY until commit or rollback
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Operation is a modify of Pkg %s inmodify list.  Updating modified copy.\n",
            name);
    int rc = pm_config_update_pkg(e->copy, live, &op);
    if (rc != 0)
        PKG_LOG(CL_LOG_ACTION, 1, "Prepare - Unable to update Pkg %s on modify list.Error return is %d.\n", name, rc);
    return rc;
}

void notify_reconfigure_wait(pm_package *pkg)
{
    if (pm_w(pkg->p_owner_info[PO_STATE]) == P_RUNNING &&
        (int32_t)pm_w(pkg->p_owner_info[PO_OWNER]) == (int32_t)bc_local_node_id)
        pm_setup_notify_request(pkg, P_NOTIFY_RECONFIGURE_WAIT, 0);
}

// This node's cluster status (null when it cannot be read).
struct cluster_status {
    void *value = nullptr, *history = nullptr;
    uint32_t size = 0, hsize = 0;
    cluster_status()
    {
        if (st_get_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, &size, &value, &hsize, &history) != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - This node's cluster status cannot be read.\n");
            value = history = nullptr;
        }
    }
    ~cluster_status()
    {
        if (value != nullptr || history != nullptr)
            st_free_status(&value, &history);
    }
    void align(pm_package *pkg) const
    {
        if (value != nullptr)
            pm_align_p_state(pkg, value, size);
    }
};

void bc_swap_in(bc_pkg *old_conf, bc_pkg *new_conf)
{
    if (pm_bc_cluster == nullptr)
        return;
    cl_list_insert(&pm_bc_cluster->pkgs, old_conf, new_conf);
    cl_list_remove(&pm_bc_cluster->pkgs, old_conf);
}

void rebuild_model(const char *label)
{
    if (pm_pe_handle == nullptr)
        return;
    auto t0 = std::chrono::steady_clock::now();
    PKG_LOG(CL_LOG_ACTION, 3, "%s - destroying old handle\n", label);
    pm_destroy_pe_handle();
    PKG_LOG(CL_LOG_ACTION, 3, "%s - setup up new PE handle\n", label);
    pm_setup_pe_handle_after_change();
    if (pm_pe_handle != nullptr)
        pm_update_all_package_dependency_status();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    PKG_LOG(CL_LOG_ACTION, 1, "%s - placement model of %d packages rebuilt in %lld us.\n", label, p_packages.count,
            (long long)us);
}

void commit_modified(trans_obj_elem *e, const cluster_status &cs)
{
    pm_package *live = e->live, *copy = e->copy;
    pm_forget_pkg_weights(live);
    const char *name = pm_pkg_name(live);
    uint32_t me = bc_local_node_id;
    if (pm_find_node(copy, me) != nullptr && pm_find_node(live, me) == nullptr) {
        live->p_local_flags = (live->p_local_flags | P_NODE_ENABLED) & ~P_NODE_MAINTENANCE;
        if ((pm_global_flags(copy) & P_TYPE_MASK) == P_MULTI_NODE)
            live->p_local_flags = (live->p_local_flags | P_NODE_HALTED) & ~P_NODE_FAILED;
    }
    live->p_config_state = P_CONFIG_NONE;
    for (pm_dependency *d : cf_each<pm_dependency>(copy->dependencies)) {
        if (pm_lookup_dep(&live->dependencies, d->name) != nullptr)
            continue;
        PKG_LOG(CL_LOG_ACTION, 3, "Commit - create dep status entry for dep %s pkg %s.\n", d->name, name);
        if (pm_create_dep_sdb_entry(live, d) != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - Could not create dep status entry %s for Package %s. Error return is %d\n",
                    d->name, name, -1);
            PM_ABORT("Could not create dependency status entry.\n");
        }
    }
    for (pm_dependency *d : cf_each<pm_dependency>(live->dependencies)) {
        if (pm_lookup_dep(&copy->dependencies, d->name) != nullptr)
            continue;
        PKG_LOG(CL_LOG_ACTION, 3, "Commit - delete dep status entry for dep %s pkg %s.\n", d->name, name);
        pm_delete_dep_sdb_entry(live, d);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Swapping modified version of Pkg %s with original version.\n", name);
    bc_pkg *old_conf = live->p_config;
    live->p_config = copy->p_config;
    copy->p_config = old_conf;
    bc_swap_in(old_conf, live->p_config);
    cl_list nodes = live->p_nodes;
    live->p_nodes = copy->p_nodes;
    copy->p_nodes = nodes;
    live->p_coord_info[PC_GLOBAL_FLAGS] = copy->p_coord_info[PC_GLOBAL_FLAGS];
    live->p_coord_info[PC_SITE] = copy->p_coord_info[PC_SITE];
    live->p_owner_info[PO_GLOBAL_FLAGS] = copy->p_owner_info[PO_GLOBAL_FLAGS];
    live->p_owner_info[PO_SITE] = copy->p_owner_info[PO_SITE];
    name = pm_pkg_name(live);
    PKG_LOG(CL_LOG_ACTION, 5, "Commit - Re-ordering p-nodes for modified package.\n");
    for (bc_p_node *cn : cf_each<bc_p_node>(live->p_config->nodes)) {
        p_node *n = pm_find_node(live, ntohl(cn->node.node_id));
        if (n != nullptr)
            n->order = ntohl(cn->node.order);
        else
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - Package %s has no node record for configured node %u.\n", name,
                    ntohl(cn->node.node_id));
    }
    pm_reorder_pnodes(live);
    PKG_LOG(CL_LOG_ACTION, 5, "Commit - Copying PE info for modified package %s\n", name);
    pm_config_copy_dependency_info(copy, live);
    if (pm_global_flags(live) & P_UPCC) {
        if (pm_w(live->p_owner_info[PO_STATE]) == P_RUNNING) {
            PKG_LOG(CL_LOG_ACTION, 1, "Commit - Pkg %s - reconfiguring.\n", name);
            notify_reconfigure_wait(live);
        }
        if (active_coordinator && pm_w(live->p_coord_info[PC_STATE]) == P_RUNNING) {
            for (p_node *n : cf_each<p_node>(live->p_nodes))
                if (pm_w(n->node_info[PN_STATE]) == P_RUNNING)
                    pm_set_p_state(live, pm_node_id_of(n), P_RECONFIGURE_WAIT, 1);
        }
    }
    if (active_coordinator) {
        cs.align(live);
        pm_set_status(live, 0);
        pm_config_inquire_and_check_command(live, 1);
    }
    load_sites(live);
    PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Successfully modified package %s with id %u.\n", name, live->id);
    pm_config_destroy_pkg(&e->copy);
}

void commit_added(pm_package *pkg, const cluster_status &cs)
{
    const char *name = pm_pkg_name(pkg);
    pm_forget_pkg_weights(pkg); // an id a deleted package had
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Enqueuing new Pkg %s  on global package list.\n", name);
    cl_list_enqueue(&p_packages, pkg);
    pm_packages_changed();
    if (pm_bc_cluster != nullptr)
        cl_list_enqueue(&pm_bc_cluster->pkgs, pkg->p_config);
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Creating Status DB entry for new Pkg %s.\n", name);
    int rc = st_create(0, ST_PACKAGE, name);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - Could not create status entry for Package %s. Error return is %d\n",
                name, rc);
        PM_ABORT("Could not create status entry.\n");
    }
    if (pm_create_dep_sdb_entries(pkg) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - Could not create dependency status entry for Package %s. \n", name);
        PM_ABORT("Could not create status entry.\n");
    }
    if ((pm_global_flags(pkg) & P_TYPE_MASK) == P_MULTI_NODE)
        pkg->p_local_flags = (pkg->p_local_flags | P_NODE_HALTED) & ~P_NODE_FAILED;
    PKG_LOG(CL_LOG_ACTION, 5, "Commit - Re-ordering p-nodes for modified package.(2)\n");
    pm_reorder_pnodes(pkg);
    cs.align(pkg);
    pm_set_status(pkg, 1);
    if (active_coordinator)
        pm_config_inquire_and_check_command(pkg, 0);
    load_sites(pkg);
    PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Successfully added package %s with id %u.\n", name, pkg->id);
}

void commit_deleted(pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    pm_forget_pkg_weights(pkg);
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Deleting Status DB entry for Pkg %s.\n", name);
    int rc = st_delete(0, ST_PACKAGE, name);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not delete status entry for package %s. Error return is %d\n", name, rc);
        PM_ABORT("Could not delete status entry.\n");
    }
    if (pm_delete_dep_sdb_entries(pkg) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - Could not delete dependency status entry for Package %s. \n", name);
        PM_ABORT("Could not delete dependency status entry.\n");
    }
    PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Successfully deleted package %s with id %u.\n", name, pkg->id);
    if (pm_bc_cluster != nullptr && pkg->p_config != nullptr)
        cl_list_remove(&pm_bc_cluster->pkgs, pkg->p_config);
    pm_config_destroy_pkg(&pkg);
}

void free_trans()
{
    hm_free(current);
    current = nullptr;
}

} // namespace

trans_obj *pm_config_current_trans(void) { return current; }

void pm_config_drop_trans(void)
{
    if (current == nullptr)
        return;
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->modify_list))) {
        pm_config_destroy_pkg(&e->copy);
        hm_free(e);
    }
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->delete_list))) {
        cl_list_enqueue(&p_packages, e->live);
        pm_packages_changed();
        hm_free(e);
    }
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->add_list))) {
        pm_config_destroy_pkg(&e->live);
        hm_free(e);
    }
    free_trans();
    pm_config_free_service_lists();
}

void pm_config_inquire_and_check_command(pm_package *pkg, int begin_commands)
{
    pm_add_and_send_coord_request(pkg, nullptr, 0, INQUIRY_REQ, P_FIND_OWNER, 0, 0);
    if (!is_smnp(pkg))
        hold_placement(pkg);
    if (begin_commands == 1)
        pm_check_and_begin_cmd(pkg);
}

int pm_config_prepare(cl_config_event *ev)
{
    if (current != nullptr)
        free_trans(); // a record the database never closed
    current = new_trans();
    for (cdb_conf_op *cop = cl_config_first_operation(ev); cop != nullptr; cop = cl_config_next_operation(cop)) {
        pm_config_op op;
        if (pm_config_get_op_type(cop, &op) != 0 || op.obj == nullptr || cl_config_get_name(op.obj) == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Unable to get config operation type. Error return = %d\n", 22);
            return 22;
        }
        const char *path = cl_config_get_name(op.obj);
        uint32_t type = 0;
        if (pm_config_get_object_type(path, &type) != 0)
            return 22;
        if (type == PM_OBJ_CAPACITY) {
            PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Skipping node capacity Object Operation.\n");
            continue;
        }
        if (type == PM_OBJ_WEIGHT_DEFAULT) {
            PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Skipping weight default Object Operation.\n");
            continue;
        }
        char name[40];
        if (strcmp(path, "/pkgs") != 0 && pm_config_get_pkg_name(path, name) != 0)
            return 22;
        if (type == PM_OBJ_ABSTRACT) {
            PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Skipping Abstract Object Operation.\n");
            continue;
        }
        if (int rc = prepare_op(current, op, type, name); rc != 0)
            return rc;
    }
    int count = p_packages.count + current->add_list.count;
    if (!p_unlimited_config && count > PM_MAX_PACKAGES) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Prepare - Cannot increase number of packages to %d, beyond the maximum allowed %d for this "
                "configuration.\n",
                count, PM_MAX_PACKAGES);
        return 22;
    }
    if (int rc = pm_config_verify_service(); rc != 0)
        return rc;
    for (trans_obj_elem *e : cf_each<trans_obj_elem>(current->modify_list)) {
        if ((pm_global_flags(e->live) & P_UPCC) && pm_w(e->live->p_owner_info[PO_STATE]) == P_RUNNING &&
            pm_write_pkg_env_info(pm_pkg_name(e->live)) != 0) {
            PKG_LOG(CL_LOG_ACTION, 0, "Prepare - The environment file of package %s cannot be written.\n",
                    pm_pkg_name(e->live));
            return EIO;
        }
    }
    return 0;
}

void pm_config_commit(void)
{
    if (current == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Commit - No record of the transaction.\n");
        return;
    }
    {
        cluster_status cs;
        while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->modify_list))) {
            commit_modified(e, cs);
            hm_free(e);
        }
        PKG_LOG(CL_LOG_ACTION, 3, "Commit - Proceeding to commit add list.\n");
        while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->add_list))) {
            commit_added(e->live, cs);
            hm_free(e);
        }
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Proceeding to commit delete list.\n");
    PKG_LOG(CL_LOG_ACTION, 3, "Commit - Committing delete list.\n");
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->delete_list))) {
        commit_deleted(e->live);
        hm_free(e);
    }
    free_trans();
    rebuild_model("Commit");
}

void pm_config_rollback(void)
{
    if (current == nullptr)
        return;
    PKG_LOG(CL_LOG_ACTION, 3, "Rollback - Rolling back modify list.\n");
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->modify_list))) {
        PKG_LOG(CL_LOG_ACTION, 3, "Rollback - Unlocking Pkg %s and destroying modifiable copy.\n", pm_pkg_name(e->live));
        e->live->p_config_state = P_CONFIG_NONE;
        if (active_coordinator)
            pm_config_inquire_and_check_command(e->live, 1);
        PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Failed to modify package %s with id %d. Config change rolled back.\n",
                pm_pkg_name(e->live), (int)e->live->id);
        pm_config_destroy_pkg(&e->copy);
        hm_free(e);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Rollback - Rolling back delete list.\n");
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->delete_list))) {
        PKG_LOG(CL_LOG_ACTION, 3, "Rollback - Enqueuing Pkg %s back on global package list.\n", pm_pkg_name(e->live));
        cl_list_enqueue(&p_packages, e->live);
        pm_packages_changed();
        e->live->p_config_state = P_CONFIG_NONE;
        if (active_coordinator)
            pm_config_inquire_and_check_command(e->live, 1);
        PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Failed to delete package %s with id %d. Config change rolled back.\n",
                pm_pkg_name(e->live), (int)e->live->id);
        hm_free(e);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Rollback - Rolling back add list.\n");
    while (auto *e = static_cast<trans_obj_elem *>(cl_list_dequeue(&current->add_list))) {
        PKG_LOG(CL_LOG_ACTION, 0, "Online Config - Failed to add package %s with id %u. Config change rolled back.\n",
                pm_pkg_name(e->live), e->live->id);
        pm_config_destroy_pkg(&e->live);
        hm_free(e);
    }
    free_trans();
    rebuild_model("Rollback");
}

void pm_config_putback_postponed_events(const char *label)
{
    cl_event *mark = nullptr;
    while (cl_event *e = cl_first_event(pm_postponed_events)) {
        cl_remove_event(pm_postponed_events, e);
        PKG_LOG(CL_LOG_ACTION, 3, "%s - De-queuing the events in the pm_postponed events queue.\n", label);
        cl_insert_event(pm_event_queue, mark, e);
        mark = e;
    }
}

void pm_config_event(cl_event *event)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    if (ev == nullptr || ev->data == nullptr) {
        cl_delete_event(event);
        return;
    }
    int result = 0;
    if (cl_config_is_prepare(ev)) {
        if (pm_reform_state != PM_NONE) {
            PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Cluster Re-forming. Unable to perform configuration operation.\n");
            result = 16;
        } else if (pm_config_state != PM_CONFIG_NONE) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Another configuration transaction is still open.\n");
            result = 16;
        } else {
            pm_config_free_service_lists();
            pm_config_state = PM_CONFIG_BUSY;
            PKG_LOG(CL_LOG_ACTION, 3, "pm_config_state is PM_CONFIG_BUSY\n");
            result = pm_config_prepare(ev);
            pm_config_free_service_lists();
            ev->result = result;
            cdb_db_event_done(ev);
            cl_delete_event(event);
            return;
        }
        pm_config_state = PM_CONFIG_BUSY;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_state is PM_CONFIG_BUSY\n");
    } else if (cl_config_is_commit(ev) || cl_config_is_rollback(ev)) {
        bool commit = cl_config_is_commit(ev);
        if (pm_config_state != PM_CONFIG_BUSY) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "%s without a prepared transaction.\n", commit ? "Commit" : "Rollback");
        } else {
            if (commit)
                pm_config_commit();
            else
                pm_config_rollback();
            pm_config_state = PM_CONFIG_NONE;
            PKG_LOG(CL_LOG_ACTION, 3, "pm_config_state is PM_CONFIG_NONE\n");
            if (commit && pm_pe_handle != nullptr) {
                bool held = false;
                for (pm_package *p : cf_each<pm_package>(p_packages))
                    held = held || p->online_inquiry == 1;
                if (held)
                    PKG_LOG(CL_LOG_ACTION, 3, "commit: not calling placement\n");
                else
                    pm_place_all(nullptr);
            }
            pm_config_putback_postponed_events(commit ? "Commit" : "Rollback");
        }
    } else {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown configuration callback type.\n");
        result = 819;
    }
    ev->result = result;
    cdb_db_event_done(ev);
    cl_delete_event(event);
}
