// The placement driver: the coordinator's one live placement model
// (pm_pe_handle), built from the configuration database and the package
// records; the refresh of a package's inputs (node order, placement flag,
// states, availability, maintenance) before a pass; placement passes with
// their busy and pending flags; and the turning of the engine's actions
// into coordinator requests.
//
// Cost: the model is built once per coordinator term and per configuration
// change (one database read of the nodes, capacities, weights and default
// weights). A pass refreshes only the package that asked for it and
// publishes only the dependency results that changed, unless a nested
// request made it owe another iteration, which refreshes everything.
//
// The weights of every package are kept as last read. A build after a
// configuration change takes them for the packages the change did not
// touch (the commit forgets those it added, changed or deleted, whose
// weights are read again); every other input is read again. The package
// weights are the one input read per package, and looking up 300 packages'
// weights is most of a build's cost. Nothing else changes the database
// between two changes on the coordinator: a reformation forgets them all
// and its build reads everything.
//
// What the database holds is checked before use: the cluster map must
// parse (else the model is built without load balancing), node records
// must hold their id and a terminated name, and capacity, weight and
// default values must be whole numbers in their 20-byte text field (else
// they are logged and left out). Without any node record no model is
// built and placement is refused until the next build. Inconsistencies of
// the package manager's own records with the model stop the daemon.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load_util.h"
#include "pe/pe.h"
#include "pkg/pm_coord.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"

pe_handle *pm_pe_handle = nullptr;
uint32_t pm_placement_busy = FALSE;
uint32_t pm_placement_pending = FALSE;

namespace {

using cdbd::objset;

// The value text field of a 24-byte weight record.
const int kWeightTextAt = 4;
const int kWeightTextMax = 20;

const char *tf(int v) { return v == TRUE ? "TRUE" : "FALSE"; }

uint32_t p_state_of(const p_node *n) { return pm_w(n->node_info[PN_STATE]); }
uint32_t local_flags_of(const p_node *n) { return pm_w(n->node_info[PN_LOCAL_FLAGS]); }

uint32_t type_of(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }

pe_pkg_node *engine_node(pe_pkg *pp, uint32_t node_id)
{
    return pe_lookup_pkg_node2(&pp->node_list, (int32_t)node_id, nullptr);
}

pe_pkg *engine_pkg(pm_package *pkg, pe_pkg *pp)
{
    if (pp != nullptr)
        return pp;
    pp = pm_pe_handle != nullptr ? pe_lookup_pkg(pm_pe_handle, (int32_t)pkg->id, nullptr) : nullptr;
    if (pp == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Cannot find the corresponding PE package for PM package id %d.\n",
                (int)pkg->id);
        PM_ABORT("Cannot find PE package.\n");
    }
    return pp;
}

// The children of path: 0 with the set; ENOENT or the database's "no
// children" as that; any other failure as its errno.
int kids(cl_config_handle *h, const std::string &path, objset &out)
{
    errno = 0;
    out.s = cl_config_justkids_lookup(h, path.c_str(), nullptr);
    if (out.s != nullptr)
        return 0;
    return errno != 0 ? errno : ENOENT;
}

// One value of a capacity, weight or default record, logged and refused
// when it is no number.
bool read_weight(const cl_config_object *o, const char *what, const std::string &name, float *value)
{
    if (pm_weight_value(cl_config_get_value(o), cl_config_get_value_size(o), value))
        return true;
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The %s %s in the configuration database is no number (%d bytes); ignored.\n",
            what, name.c_str(), cl_config_get_value_size(o));
    return false;
}

// The weights of each package as last read, by package id with the name
// they were read under; and whether the build running may take them.
struct read_weights {
    std::string pkg_name;
    std::vector<std::pair<std::string, float>> weights;
};
std::unordered_map<uint32_t, read_weights> last_read;
bool reuse_read_weights = false;

// The one connection of a model build (also used by the loaders when they
// are called alone).
cl_config_handle *build_conn = nullptr;

struct conn_scope {
    cdbd::conn c;
    bool own = false;
    cl_config_handle *h = nullptr;
    conn_scope()
    {
        if (build_conn != nullptr) {
            h = build_conn;
            return;
        }
        if (c.open(nullptr, nullptr) == 0) {
            own = true;
            h = build_conn = c.h;
        }
    }
    ~conn_scope()
    {
        if (own) {
            build_conn = nullptr;
            c.close(0);
        }
    }
};

// The cluster map's load-balancing flag; false when the map cannot be read.
void load_balancing(pe_handle *handle, cl_config_handle *h)
{
    objset set;
    int rc = h != nullptr ? cdbd::lookup(h, "/cluster_config", 0, set, nullptr) : EIO;
    if (rc != 0 || set.first() == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up information in CDB: %s\n", strerror(rc != 0 ? rc : ENOENT));
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "The placement model is built without load balancing.\n");
        return;
    }
    yo *map = cf_object_yo(set.first());
    if (map == nullptr || !yo_is_map(map)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to unserialize node map.\n");
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "The placement model is built without load balancing.\n");
        if (map != nullptr)
            yo_delete(&map);
        return;
    }
    yo *lb = yo_map_get(map, "load_balancing");
    if (lb != nullptr) {
        const char *v = yo_is_string(lb) ? yo_string_get(lb) : nullptr;
        pe_set_load_balancing(handle, v != nullptr && strcmp(v, "true") == 0 ? TRUE : FALSE);
    }
    yo_delete(&map);
}

// Node records (id at 0, terminated name from 8) with their capacities. 0,
// or -1 when there is none.
int load_nodes(pe_handle *handle, cl_config_handle *h)
{
    objset nodes;
    int rc = h != nullptr ? cdbd::lookup(h, "/nodes/*", 0, nodes, nullptr) : EIO;
    if (rc != 0 || nodes.count() == 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up node information in CDB: %s\n",
                strerror(rc != 0 ? rc : ENOENT));
        return -1;
    }
    int added = 0;
    for (cl_config_object *o : cdbd::each(nodes)) {
        const uint8_t *v = static_cast<const uint8_t *>(cl_config_get_value(o));
        int size = cl_config_get_value_size(o);
        const char *name = size > 8 && v != nullptr ? reinterpret_cast<const char *>(v + 8) : nullptr;
        uint32_t id = size >= 4 && v != nullptr ? hm_get_be32(v) : 0;
        if (name == nullptr || memchr(name, 0, (size_t)(size - 8)) == nullptr || id == 0 || id > PE_MAX_NODE_NUM ||
            !cdbd::plain_name(name) || pe_lookup_cl_node_by_id(handle->cl_nodes, (uint8_t)id) != nullptr) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Node record %s (%d bytes) cannot be read; left out of placement.\n",
                    cdbd::name_of(o).c_str(), size);
            continue;
        }
        pe_cl_node *cn = pe_create_cl_node((uint8_t)id, name, nullptr);
        pe_add_cl_node(handle, cn, nullptr);
        added++;
        PKG_LOG(CL_LOG_ACTION, 3, "getting capacities for node %s %d\n", name, (int)id);
        std::string path = std::string("/nodes") + "/" + name + "/capacities";
        objset caps;
        int err = kids(h, path, caps);
        if (err == CDB_E_NO_KIDS || err == ENOENT) {
            PKG_LOG(CL_LOG_ACTION, 3, "No node capacities specified for node %s in the configuration database.\n",
                    name);
            continue;
        }
        if (err != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Failed to lookup kids objects for %s in configuration database: %s\n",
                    path.c_str(), strerror(err));
            PM_ABORT("Failed to lookup kids objects");
        }
        if (caps.count() == 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up capacity information in CDB for node %s: %s\n", name,
                    strerror(ENOENT));
            PM_ABORT("Unable to look up capacity information in CDB");
        }
        for (cl_config_object *c : cdbd::each(caps)) {
            if (cl_config_get_value(c) == nullptr || cl_config_get_value_size(c) <= 0)
                continue;
            std::string cap = cdbd::last_element(c);
            float value = 0;
            if (!read_weight(c, "capacity", path + "/" + cap, &value))
                continue;
            cl_list2_element_create(cn->capacities, pe_create_capacity(cap.c_str(), value, nullptr));
            PKG_LOG(CL_LOG_ACTION, 3, "Added node %s capacity value %f cap name %s\n", name, (double)value,
                    cap.c_str());
        }
    }
    if (added == 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up node information in CDB: %s\n", strerror(EINVAL));
        return -1;
    }
    return 0;
}

void set_all(pe_pkg *pp, int state)
{
    for (auto *n = reinterpret_cast<pe_pkg_node *>(pp->node_list.first); n != nullptr; n = n->next)
        n->state = state;
}

bool in_set(uint32_t s, std::initializer_list<uint32_t> set)
{
    for (uint32_t v : set)
        if (v == s)
            return true;
    return false;
}

void free_list(yo *&list)
{
    if (list != nullptr)
        yo_delete(&list);
}

void each_element(yo *list, void (*fn)(yo *, void *), void *arg)
{
    if (list == nullptr || !yo_is_list(list))
        return;
    for (cl_list2_element *l = yo_get_list(list)->first; l != nullptr; l = l->next)
        fn(static_cast<yo *>(cl_list2_element_get_data(l)), arg);
}

void queue_one(pm_package *pkg, uint32_t node, int32_t type, int32_t sub_op, int32_t state)
{
    PKG_LOG(CL_LOG_ACTION, 3, "pm_execute_pe_action: node_id=%d, req_type=%s, sub_op=%d, state=%d.\n", (int)node,
            pkg_p_request_type_string((uint32_t)type), (int)sub_op, (int)state);
    pm_add_and_send_coord_request(pkg, &node, 1, type, sub_op, 0, state);
}

} // namespace

int pm_weight_value(const void *value, int size, float *out)
{
    if (value == nullptr || size < kWeightTextAt + 1)
        return 0;
    size_t n = (size_t)(size - kWeightTextAt) < (size_t)kWeightTextMax ? (size_t)(size - kWeightTextAt)
                                                                         : (size_t)kWeightTextMax;
    char text[kWeightTextMax + 1];
    memcpy(text, static_cast<const char *>(value) + kWeightTextAt, n);
    text[n] = '\0';
    // A full field without its NUL is not what the writers store.
    if (n == (size_t)kWeightTextMax && strnlen(text, n) == n)
        return 0;
    // A decimal number: an optional minus, digits, at most one point.
    const char *p = text[0] == '-' ? text + 1 : text;
    int digits = 0, points = 0;
    for (const char *c = p; *c != '\0'; c++) {
        if (*c >= '0' && *c <= '9')
            digits++;
        else if (*c == '.' && points == 0)
            points++;
        else
            return 0;
    }
    if (digits == 0)
        return 0;
    double v = strtod(text, nullptr);
    if (!isfinite(v) || v > 3.4e38)
        return 0;
    *out = (float)v;
    return 1;
}

void pm_init_placement_busy_data(void)
{
    pm_placement_busy = FALSE;
    pm_placement_pending = FALSE;
}

// ---- building the model

void pm_load_node_capacity_config(pe_handle *handle)
{
    conn_scope c;
    load_nodes(handle, c.h);
}

void pm_load_weight_default_config(pe_handle *handle)
{
    conn_scope c;
    std::string path = std::string("/cluster/weight_defaults") + "/*";
    objset set;
    int rc = c.h != nullptr ? cdbd::lookup(c.h, path, 0, set, nullptr) : EIO;
    if (rc == CDB_E_NO_LINK || rc == CDB_E_NO_KIDS || rc == ENOENT || (rc == 0 && set.count() == 0)) {
        PKG_LOG(CL_LOG_ACTION, 3, "No package weight defaults specified in the configuration database\n");
        return;
    }
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up weight default information(%s) in CDB: %s\n",
                path.c_str(), strerror(rc));
        PM_ABORT("Unable to look up weight_default information in CDB");
    }
    for (cl_config_object *o : cdbd::each(set)) {
        std::string name = cdbd::last_element(o);
        float value = 0;
        if (!read_weight(o, "default weight", name, &value))
            continue;
        pe_add_weight_default(handle, name.c_str(), value, nullptr);
        PKG_LOG(CL_LOG_ACTION, 3, "added weight default %s %f\n", name.c_str(), (double)value);
    }
}

void pm_load_pkg_weight_config(pm_package *pkg, pe_pkg *pp)
{
    if (reuse_read_weights) {
        auto kept = last_read.find(pkg->id);
        if (kept != last_read.end() && kept->second.pkg_name == pm_pkg_name(pkg)) {
            for (const auto &[name, value] : kept->second.weights)
                cl_list2_element_create(pp->weights, pe_create_weight(name.c_str(), value, nullptr));
            return;
        }
    }
    conn_scope c;
    std::string path = std::string("/pkgs") + "/" + pm_pkg_name(pkg) + "/weights";
    objset set;
    int err = c.h != nullptr ? kids(c.h, path, set) : EIO;
    read_weights got{pm_pkg_name(pkg), {}};
    if (err == CDB_E_NO_KIDS || err == ENOENT) {
        PKG_LOG(CL_LOG_ACTION, 3, "No package weights specified in the configuration database.\n");
        last_read[pkg->id] = std::move(got);
        return;
    }
    if (err != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Failed to lookup kids objects for %s in configuration database: %s\n",
                path.c_str(), strerror(err));
        PM_ABORT("Failed to lookup kids objects.\n");
    }
    for (cl_config_object *o : cdbd::each(set)) {
        if (cl_config_get_value(o) == nullptr || cl_config_get_value_size(o) <= 0)
            continue;
        std::string name = cdbd::last_element(o);
        float value = 0;
        if (!read_weight(o, "weight", path + "/" + name, &value))
            continue;
        cl_list2_element_create(pp->weights, pe_create_weight(name.c_str(), value, nullptr));
        got.weights.emplace_back(name, value);
        PKG_LOG(CL_LOG_ACTION, 3, "Added weight %s. value %f to package %s\n", name.c_str(), (double)value,
                pm_pkg_name(pkg));
    }
    last_read[pkg->id] = std::move(got);
}

void pm_forget_pkg_weights(const pm_package *pkg) { last_read.erase(pkg->id); }

void pm_forget_all_pkg_weights(void) { last_read.clear(); }

pe_handle *pm_setup_pe_handle2(void)
{
    conn_scope c;
    pe_handle *handle = pe_create_handle(nullptr);
    if (handle == nullptr) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Placement Engine setup failed.\n");
        PM_ABORT("Package manager PE intialization failed.");
    }
    load_balancing(handle, c.h);
    if (load_nodes(handle, c.h) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Placement is refused until the placement model is built again.\n");
        pe_destroy_handle(handle, nullptr);
        return nullptr;
    }
    for (pm_package *pkg : cf_each<pm_package>(p_packages))
        pe_add_pkg(handle, pm_create_pe_pkg(pkg), nullptr);
    pm_load_weight_default_config(handle);
    if (pe_setup_handle(handle, nullptr) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Placement Engine setup failed: %s.\n", strerror(errno));
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Placement is refused until the placement model is built again.\n");
        pe_destroy_handle(handle, nullptr);
        return nullptr;
    }
    return handle;
}

void pm_setup_pe_handle(void)
{
    PM_ASSERT(pm_pe_handle == nullptr);
    pm_pe_handle = pm_setup_pe_handle2();
}

void pm_setup_pe_handle_after_change(void)
{
    PM_ASSERT(pm_pe_handle == nullptr);
    struct reuse_scope {
        reuse_scope() { reuse_read_weights = true; }
        ~reuse_scope() { reuse_read_weights = false; }
    } reuse;
    pm_pe_handle = pm_setup_pe_handle2();
}

void pm_destroy_pe_handle(void)
{
    pe_destroy_handle(pm_pe_handle, nullptr);
    pm_pe_handle = nullptr;
}

pe_pkg *pm_create_pe_pkg(pm_package *pkg)
{
    pe_pkg *pp = pe_create_pkg((int32_t)pkg->id, pm_pkg_name(pkg), nullptr);
    if (pp == nullptr)
        PM_ABORT("Package manager PE package init failed.");
    pm_copy_package_pm_to_pe(pkg, pp);
    pm_load_pkg_weight_config(pkg, pp);
    return pp;
}

void pm_copy_package_pm_to_pe(pm_package *pkg, pe_pkg *pp)
{
    uint32_t flags = pm_global_flags(pkg);
    pp->priority = pkg->priority;
    switch (flags & P_TYPE_MASK) {
    case P_FAILOVER_TYPE: pp->type = PE_FAILOVER_PKG; break;
    case P_MULTI_NODE: pp->type = PE_MULTI_NODE_PKG; break;
    case P_SYSTEM_MULTI_NODE: pp->type = PE_SYSTEM_MULTI_NODE_PKG; break;
    default: PM_ABORT("Invalid PKG_TYPE.\n");
    }
    if (pp->type == PE_FAILOVER_PKG) {
        switch (flags & (P_MIN_PACKAGE_NODE | P_SITE_PREFERRED | P_SITE_PREFERRED_MANUAL)) {
        case P_MIN_PACKAGE_NODE: pp->failover_policy = PE_MIN_PACKAGE_NODE; break;
        case 0:
        case P_SITE_PREFERRED:
        case P_SITE_PREFERRED_MANUAL: pp->failover_policy = PE_CONFIGURED_NODE; break;
        default: PM_ABORT("Invalid FAILOVER type.\n");
        }
    }
    pp->failback_policy = (flags & P_AUTO_FAILBACK) ? PE_FAILBACK_AUTOMATIC : PE_FAILBACK_MANUAL;
    pp->switching_flag = (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) ? TRUE : FALSE;
    pp->maintenance_flag = pm_is_node_maintenance_on(pkg) ? TRUE : FALSE;
    pm_copy_dependency_pm_to_pe(pkg, pp);
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        pe_pkg_node *pn = pe_create_pkg_node(nullptr);
        pn->node_id = (int32_t)pm_node_id_of(n);
        pn->site_id = (int32_t)pm_w(n->node_info[PN_SITE]);
        pn->order = n->order;
        pn->available = n->owner_eval_status == 1 ? TRUE : FALSE;
        pn->maintenance_flag = (local_flags_of(n) & P_NODE_MAINTENANCE) ? TRUE : FALSE;
        PKG_LOG(CL_LOG_ACTION, 5, "pe_4 node_id=%d is_available = %s maintenance: %d\n", (int)pn->node_id,
                tf(pn->available), pn->maintenance_flag);
        cl_list_enqueue(&pp->node_list, pn);
    }
    pm_update_pe_handle_package_info(pkg, pp);
}

void pm_copy_dependency_pm_to_pe(pm_package *pkg, pe_pkg *pp)
{
    for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies)) {
        pe_dependee *dep = pe_create_dependee((int32_t)d->dependency_id, d->name != nullptr ? d->name : "", nullptr);
        dep->location = (int)d->location;
        dep->dependee_id = (int32_t)d->dependee_id;
        dep->dependee_cond = (int)d->condition;
        for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
            pe_dep_node_status *st = pe_create_dep_node_status(nullptr);
            st->node_id = (int32_t)pm_node_id_of(n);
            st->satisfied = FALSE;
            cl_list_enqueue(&dep->node_status, st);
        }
        cl_list_enqueue(&pp->dependees, dep);
    }
}

// ---- refreshing one package

void pm_update_pe_handle_package_info(pm_package *pkg, pe_pkg *pp)
{
    pp = engine_pkg(pkg, pp);
    pm_update_pe_handle_node_order(pkg, pp);
    pm_update_pe_handle_placement_flag(pkg, pp);
    pm_update_pe_handle_p_state_info(pkg, pp);
    pm_update_pe_handle_availability_info(pkg, pp);
    pm_update_pe_package_maintenance_info(pkg, pp);
}

void pm_update_pe_handle_package_info_yo(yo *element, void *)
{
    uint32_t id = yo_get_ubit32(element, "package_id");
    pm_package *pkg = pm_find_pkg(id);
    PM_ASSERT(pkg != nullptr);
    pm_update_pe_handle_package_info(pkg, nullptr);
}

void pm_update_pe_handle_node_order(pm_package *pkg, pe_pkg *pp)
{
    if (!(pm_global_flags(pkg) & (P_SITE_PREFERRED | P_SITE_PREFERRED_MANUAL)))
        return;
    int32_t site = (int32_t)pm_w(pkg->p_coord_info[PC_SITE]);
    if (site == -1) {
        PKG_LOG(CL_LOG_ACTION, 5, "Package %s is not site_preferred or current_site_id set\n", pm_pkg_name(pkg));
        return;
    }
    pe_reorder_pkg_nodes_by_site(pp, site);
}

void pm_update_pe_handle_placement_flag(pm_package *pkg, pe_pkg *pp)
{
    pp = engine_pkg(pkg, pp);
    bool on = (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) && pkg->online_inquiry != 1;
    pp->switching_flag = on ? TRUE : FALSE;
}

void pm_update_pe_handle_p_state_info(pm_package *pkg, pe_pkg *pp)
{
    const char *name = pm_pkg_name(pkg);
    uint32_t global = pm_w(pkg->p_coord_info[PC_STATE]);
    uint32_t type = type_of(pkg);
    if (type == P_MULTI_NODE || type == P_SYSTEM_MULTI_NODE) {
        pp->global_state = pm_convert_p_state_to_pe_state(global, nullptr);
        pp->fop_owner = nullptr;
        for (auto *en = reinterpret_cast<pe_pkg_node *>(pp->node_list.first); en != nullptr; en = en->next) {
            p_node *pn = pm_find_node(pkg, (uint32_t)en->node_id);
            if (pkg->p_coord_state == P_COORD_STARTING && pn != nullptr && pn->start_pending == TRUE) {
                PKG_LOG(CL_LOG_ACTION, 4, "Setting PE start pending on node %d pkg %s\n", en->node_id, name);
                en->state = PE_START_PENDING;
            } else {
                en->state = pm_convert_p_state_to_pe_state(pm_get_node_p_state(pkg, en->node_id), pn);
            }
        }
        return;
    }
    if (type != P_FAILOVER_TYPE)
        PM_ABORT("Invalid PKG_TYPE.\n");
    bool maint = pm_is_node_maintenance_on(pkg) != 0;
    if (!maint && pkg->p_coord_state == P_COORD_STARTING) {
        for (p_node *pn : cf_each<p_node>(pkg->p_nodes)) {
            if (pn->start_pending != TRUE)
                continue;
            uint32_t id = pm_node_id_of(pn);
            PKG_LOG(CL_LOG_ACTION, 4, "Setting PE start pending on node %d pkg %s\n", (int)id, name);
            pe_pkg_node *owner = engine_node(pp, id);
            PM_ASSERT(owner != nullptr);
            pp->global_state = PE_START_PENDING;
            pp->fop_owner = owner;
            set_all(pp, PE_DOWN);
            owner->state = PE_START_PENDING;
            return;
        }
    }
    for (auto *en = reinterpret_cast<pe_pkg_node *>(pp->node_list.first); en != nullptr; en = en->next)
        en->detached_flag = FALSE;
    int32_t owner_id = (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
    if (owner_id == -1) {
        pp->fop_owner = nullptr;
        pp->global_state = pm_convert_p_state_to_pe_state(global, nullptr);
        pp->detached_flag = global == P_DETACHED ? TRUE : FALSE;
    } else {
        pe_pkg_node *owner = owner_id > 0 ? engine_node(pp, (uint32_t)owner_id) : nullptr;
        PM_ASSERT(owner != nullptr);
        pp->fop_owner = owner;
        pp->global_state = pm_convert_p_state_to_pe_state(global, pm_find_node(pkg, (uint32_t)owner_id));
        pp->detached_flag = owner->detached_flag = global == P_DETACHED ? TRUE : FALSE;
    }
    if (maint) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting all per node state to PE_DOWN in pe handle, for %s.\n", name);
        set_all(pp, PE_DOWN);
        pp->global_state = PE_DOWN;
    } else if (global == P_RELOCATE_WAIT) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting all per node state to PE_RELOCATE_WAIT in pe handle, for %s.\n", name);
        set_all(pp, PE_RELOCATE_WAIT);
    } else {
        for (auto *en = reinterpret_cast<pe_pkg_node *>(pp->node_list.first); en != nullptr; en = en->next)
            en->state = pm_convert_p_state_to_pe_state(pm_get_node_p_state(pkg, en->node_id),
                                                       pm_find_node(pkg, (uint32_t)en->node_id));
    }
}

void pm_update_pe_handle_availability_info(pm_package *pkg, pe_pkg *pp)
{
    pp = engine_pkg(pkg, pp);
    uint32_t flags = pm_global_flags(pkg);
    bool manual = (flags & P_SITE_PREFERRED_MANUAL) != 0;
    int32_t site = (int32_t)pm_w(pkg->p_coord_info[PC_SITE]);
    if (manual && site == -1)
        pm_site_prefer_manual_flag_op(pkg, 0);
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        pe_pkg_node *en = engine_node(pp, pm_node_id_of(n));
        PM_ASSERT(en != nullptr);
        en->available = n->owner_eval_status == 1 ? TRUE : FALSE;
        PKG_LOG(CL_LOG_ACTION, 5, "pe node_id=%d is_availabe = %s\n", en->node_id, tf(en->available));
        if ((flags & P_TYPE_MASK) == P_MULTI_NODE && en->available == TRUE && (local_flags_of(n) & P_NODE_HALTED)) {
            en->available = FALSE;
            PKG_LOG(CL_LOG_ACTION, 5, "Setting availability info to FALSE for node_id %d.\n", en->node_id);
        }
    }
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = p_state_of(n);
        if (!in_set(s, {P_RUNNING, P_RECONFIGURE_WAIT, P_RECONFIGURING, P_DETACHED}))
            continue;
        pe_pkg_node *en = engine_node(pp, pm_node_id_of(n));
        en->available = TRUE;
        PKG_LOG(CL_LOG_ACTION, 3,
                "pm_fix_is_available_info_for_pe: node_id=%d, is P_RUNNING, P_DETACHED or reconfiguring(%d).\n",
                en->node_id, (int)s);
        PKG_LOG(CL_LOG_ACTION, 3, "pe_1 node_id=%d is_available = %s\n", en->node_id, tf(en->available));
    }
    // The manual site rule: while no run command holds the package, it
    // stays on its current site.
    if (manual && !(pm_global_flags(pkg) & P_SITE_MANUAL_HOLD) && site != -1) {
        bool any = false;
        for (auto *en = reinterpret_cast<pe_pkg_node *>(pp->node_list.first); en != nullptr; en = en->next) {
            if (en->site_id != site)
                en->available = FALSE;
            else if (en->available == TRUE)
                any = true;
        }
        if (!any && (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED))
            PKG_LOG(CL_LOG_ACTION, 0,
                    " All nodes of the cluster are unable to run the package %s. Manual intervention is required to "
                    "start it.\n",
                    pm_pkg_name(pkg));
    }
}

void pm_update_pe_package_maintenance_info(pm_package *pkg, pe_pkg *pp)
{
    pp->maintenance_flag = pm_is_node_maintenance_on(pkg) ? TRUE : FALSE;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        pe_pkg_node *en = engine_node(pp, pm_node_id_of(n));
        PM_ASSERT(en != nullptr);
        uint32_t local = local_flags_of(n);
        en->maintenance_flag = (local & P_NODE_MAINTENANCE) ? TRUE : FALSE;
        PKG_LOG(CL_LOG_ACTION, 5, "pe_5 node_id=%d  available %s maintenance: %d pm local %x\n", en->node_id,
                tf(en->available), en->maintenance_flag, local);
    }
}

int pm_convert_p_state_to_pe_state(uint32_t p_state, const p_node *node)
{
    switch (p_state) {
    case P_NO_STATUS:
    case P_NOT_OWNED:
    case P_ABORT: return PE_DOWN;
    case P_STARTING:
        return node != nullptr && (local_flags_of(node) & P_NODE_RESTART) ? PE_RESTART_NEEDED : PE_STARTING;
    case P_RUNNING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING:
    case P_DETACHED: return PE_RUNNING;
    case P_HALTING: return PE_HALTING;
    case P_RELOCATE_WAIT: return PE_RELOCATE_WAIT;
    case P_HALT_WAIT: return PE_HALT_WAIT;
    case P_START_WAIT: return PE_START_WAIT;
    case P_FAIL_WAIT: return PE_FAIL_WAIT;
    case P_FAILING: return PE_FAILING;
    default: PM_ABORT("Unknown package state.\n");
    }
}

int32_t pm_find_node_site_id(pm_package *pkg, uint32_t node_id)
{
    p_node *n = pm_find_node(pkg, node_id);
    return n != nullptr ? (int32_t)pm_w(n->node_info[PN_SITE]) : 0;
}

void pm_set_start_pending(pm_package *pkg, const uint32_t *node_ids, uint32_t count)
{
    if (pkg->p_coord_state == P_COORD_NONE || pm_is_node_maintenance_on(pkg))
        return;
    PM_ASSERT(pkg->p_coord_state == P_COORD_STARTING);
    PM_ASSERT(node_ids != nullptr && count > 0);
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t id = pm_node_id_of(n);
        n->start_pending = FALSE;
        for (uint32_t i = 0; i < count; i++)
            if (node_ids[i] == id)
                n->start_pending = TRUE;
    }
    // Without a model (placement refused) there is nothing to refresh.
    if (pm_pe_handle == nullptr)
        return;
    pe_pkg *pp = pe_lookup_pkg(pm_pe_handle, (int32_t)pkg->id, nullptr);
    PM_ASSERT(pp != nullptr);
    pm_update_pe_handle_p_state_info(pkg, pp);
}

// ---- dependency results

void pm_update_all_package_dependency_status(void)
{
    if (p_packages.count == 0 || pm_pe_handle == nullptr)
        return;
    cl_list *changed = pe_update_dependency_status(pm_pe_handle, nullptr);
    pe_destroy_pkg_list_entry_list(changed, nullptr);
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        pe_pkg *pp = pe_lookup_pkg(pm_pe_handle, (int32_t)pkg->id, nullptr);
        PM_ASSERT(pp != nullptr); // "pe_pptr != NULL"
        for (auto *d = reinterpret_cast<pe_dependee *>(pp->dependees.first); d != nullptr; d = d->next)
            pm_set_pkg_dep_status(pkg, d);
    }
}

void pm_update_package_dependency_status(void)
{
    cl_list *changed = pe_update_dependency_status(pm_pe_handle, nullptr);
    if (changed == nullptr || changed->first == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 5, "Dependency list is empty.\n");
        pe_destroy_pkg_list_entry_list(changed, nullptr);
        return;
    }
    for (auto *e = reinterpret_cast<pe_pkg_list_entry *>(changed->first); e != nullptr; e = e->next) {
        pm_package *pkg = pm_find_pkg((uint32_t)e->pkg_id);
        PM_ASSERT(pkg != nullptr); // "p_ptr != NULL"
        pe_dependee *dep = pe_lookup_dependee(pm_pe_handle, e->pkg_id, e->dependency_id, nullptr);
        PM_ASSERT(dep != nullptr); // "pe_dep != NULL"
        pm_set_pkg_dep_status(pkg, dep);
    }
    pe_destroy_pkg_list_entry_list(changed, nullptr);
}

// ---- placement passes

void pm_create_pkg_id_yo_list(yo *list, uint32_t package_id)
{
    yo *e = yo_map_create();
    yo_set_ubit32(e, "package_id", package_id);
    yo_list_append(list, e);
}

void pm_create_pkg_id_yo_list_from_yo(yo *entry, void *list)
{
    int err = yo_get_int(entry, "pkg_error");
    if (err == 1 || err == 2)
        return;
    uint32_t id = yo_get_ubit32(entry, "package_id");
    if (pm_find_pkg(id) == nullptr)
        return;
    pm_create_pkg_id_yo_list(static_cast<yo *>(list), id);
}

void print_reformation_msg(yo *element, void *reform_state)
{
    pm_package *pkg = element != nullptr ? pm_find_pkg(yo_get_ubit32(element, "package_id")) : nullptr;
    PKG_LOG(CL_LOG_ACTION, 2,
            "pm_place_all: Cluster reformation is in progress. Cannot place packages now. pkg=%s "
            "pm_reform_state=%d.\n",
            pkg != nullptr ? pm_pkg_name(pkg) : "NULL", (int)*static_cast<uint32_t *>(reform_state));
}

void pm_place_all(pm_package *pkg)
{
    yo *list = nullptr;
    if (pkg != nullptr) {
        list = yo_list_create();
        pm_create_pkg_id_yo_list(list, pkg->id);
    }
    pm_place_all_private(list);
}

void pm_place_all_yo(yo *list) { pm_place_all_private(list); }

void pm_place_all_private(yo *list)
{
    if (active_coordinator != 1) {
        free_list(list);
        return;
    }
    if (pm_config_state == PM_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 2, "Online configuration is in progress. Can't place packages now.\n");
        PM_ASSERT(pm_placement_busy == FALSE);
        free_list(list);
        return;
    }
    if (pm_reform_state != PM_NONE) {
        uint32_t state = pm_reform_state;
        if (list != nullptr)
            each_element(list, print_reformation_msg, &state);
        else
            print_reformation_msg(nullptr, &state);
        free_list(list);
        return;
    }
    if (pm_pe_handle == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1, "No placement model: packages are not placed until it is built again.\n");
        free_list(list);
        return;
    }
    if (pm_placement_busy == TRUE) {
        // A handler entered while the running pass queues its requests:
        // the pass owes one more iteration.
        PM_ASSERT(list != nullptr);
        pm_placement_pending = TRUE;
        free_list(list);
        return;
    }
    pm_placement_busy = TRUE;
    while (pm_placement_busy == TRUE) {
        bool narrow = pm_placement_pending == FALSE && list != nullptr;
        if (narrow) {
            each_element(list, pm_update_pe_handle_package_info_yo, nullptr);
            pm_update_package_dependency_status();
        } else {
            for (pm_package *pkg : cf_each<pm_package>(p_packages))
                pm_update_pe_handle_package_info(pkg, nullptr);
            pm_update_all_package_dependency_status();
        }
        pm_placement_pending = FALSE;
        free_list(list);
        pm_cancel_queued_start_requests();
        cl_list *actions = pe_eval_placement(pm_pe_handle, nullptr);
        if (actions == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 3, "Action list is empty.\n");
            pm_placement_busy = FALSE;
            return;
        }
        for (auto *a = reinterpret_cast<pe_pkg_action *>(actions->first); a != nullptr; a = a->next) {
            pm_package *pkg = pm_find_pkg((uint32_t)a->pkg_id);
            if (pkg == nullptr) {
                PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Can't find corresponding package in PM id %d .\n", (int)a->pkg_id);
                PM_ABORT("Cannot find package.\n");
            }
            pm_execute_pe_action(pkg, a);
        }
        pe_destroy_pkg_action_list(actions, nullptr);
        if (pm_placement_pending == FALSE)
            pm_placement_busy = FALSE;
    }
}

// ---- actions into requests

void pm_execute_pe_action(pm_package *pkg, const pe_pkg_action *action)
{
    for (int s : {PE_STARTING, PE_HALTING, PE_HALT_WAIT, PE_FAILING, PE_FAIL_WAIT})
        pm_execute_group_action(pkg, action, s);
    bool failover = type_of(pkg) == P_FAILOVER_TYPE;
    for (auto *i = reinterpret_cast<const pe_pkg_node *>(action->instance_actions.first); i != nullptr; i = i->next) {
        switch (i->next_state) {
        case PE_DOWN: {
            uint32_t node = failover && i->state == PE_RELOCATE_WAIT ? 0 : (uint32_t)i->node_id;
            queue_one(pkg, node, SET_STATE_REQ, 0, P_NOT_OWNED);
            break;
        }
        case PE_RESTART_NEEDED: queue_one(pkg, (uint32_t)i->node_id, NODE_FLAG_REQ, P_SET_P_NODE_RESTART, 0); break;
        case PE_STARTING:
        case PE_HALT_WAIT:
        case PE_HALTING:
        case PE_FAIL_WAIT:
        case PE_FAILING: break;
        case PE_NONE:
        case PE_RELOCATE_WAIT:
        case PE_START_WAIT:
        case PE_RUNNING:
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Illegal state %d received from placement engine.\n", i->next_state);
            PM_ABORT("Illegal state received from placement engine.\n");
        default: PM_ABORT("Unknown next package state from PE.\n");
        }
    }
}

void pm_execute_group_action(pm_package *pkg, const pe_pkg_action *action, int next_state)
{
    const char *name = pm_pkg_name(pkg);
    std::vector<uint32_t> by_reason[PM_HALT_REASON_MAX + 1];
    for (auto *i = reinterpret_cast<const pe_pkg_node *>(action->instance_actions.first); i != nullptr; i = i->next) {
        if (i->next_state != next_state)
            continue;
        p_node *pn = pm_find_node(pkg, (uint32_t)i->node_id);
        PM_ASSERT(pn != nullptr); // "pm_node_ptr != NULL"
        uint32_t s = p_state_of(pn);
        // Placement does not fail an instance in the middle of its
        // reconfiguration.
        if ((next_state == PE_FAIL_WAIT || next_state == PE_FAILING) &&
            (s == P_RECONFIGURING || s == P_RECONFIGURE_WAIT))
            continue;
        PKG_LOG(CL_LOG_ACTION, 5, "Current halt reason is %d, halter_id %d for nodeid %d in package %s.\n",
                pn->node_halt_reason, pn->halter_id, i->node_id, name);
        PKG_LOG(CL_LOG_ACTION, 5, "PE halt reason %d, halter_id %d\n", i->halt_reason, i->halter_id);
        if (pn->node_halt_reason == PM_HALT_NONE) {
            pn->node_halt_reason = pm_convert_pe_halt_reason(i->halt_reason);
            pn->halter_id = i->halter_id;
            PKG_LOG(CL_LOG_ACTION, 5, "Setting halt reason %d, halter_id %d for nodeid %d in package %s.\n",
                    pn->node_halt_reason, pn->halter_id, i->node_id, name);
        }
        PM_ASSERT(pn->node_halt_reason >= 0 && pn->node_halt_reason <= PM_HALT_REASON_MAX);
        by_reason[pn->node_halt_reason].push_back((uint32_t)i->node_id);
    }
    for (int reason = 0; reason <= PM_HALT_REASON_MAX; reason++) {
        std::vector<uint32_t> &ids = by_reason[reason];
        if (ids.empty())
            continue;
        PKG_LOG(CL_LOG_ACTION, 3, "Sending request for pkg %s, reason %d. num nodes %d \n", name, reason,
                (int)ids.size());
        int32_t type;
        switch (next_state) {
        case PE_STARTING: type = START_REQ; break;
        case PE_HALT_WAIT: type = HALT_WAIT_REQ; break;
        case PE_HALTING: type = HALT_REQ; break;
        case PE_FAIL_WAIT: type = FAIL_WAIT_REQ; break;
        case PE_FAILING: type = FAIL_REQ; break;
        default: PM_ABORT("Illegal next state.\n");
        }
        PKG_LOG(CL_LOG_ACTION, 3, "pm_execute_group_action: Adding req_type=%s for pkg %s\n",
                pkg_p_request_type_string((uint32_t)type), name);
        pm_add_and_send_coord_request(pkg, ids.data(), (uint32_t)ids.size(), type, 0, 0, 0);
    }
}
