// The package list and each package's state per node: lookups of packages
// and nodes, the one place where a package's state on a node changes (with
// its time stamps and the global state derived from all nodes by package
// type), the reordering of a package's nodes, and the two resets used by
// reformation and online configuration changes.
//
// Costs: a package by id comes from an index of the list (built again
// after the list changed, in one walk); a package by name and a node of a
// package walk their lists (at most 300 packages, 64 nodes each); a state
// change walks the package's nodes once.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <unordered_map>

#include "config/model/cf_list_walk.h"
#include "pkg/pm_private.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/passthru.h"

namespace {

uint32_t node_id_of(const p_node *n) { return pm_node_id_of(n); }

// The packages by id, as the list was when it was built: every message of
// a peer names its package by id, and a reformation brings a few of them
// per package and member. The list's own shape (its ends and length) is
// kept with it, so that a change made without pm_packages_changed() (a
// test's own list) still builds it again.
struct package_index {
    std::unordered_map<uint32_t, pm_package *> by_id;
    const void *first = nullptr, *last = nullptr;
    int count = -1;
    bool stale = true;
};
package_index pkg_index;

void build_package_index()
{
    pkg_index.by_id.clear();
    for (pm_package *p : cf_each<pm_package>(p_packages))
        pkg_index.by_id.emplace(p->id, p); // the first of equal ids, as a walk finds it
    pkg_index.first = p_packages.first;
    pkg_index.last = p_packages.last;
    pkg_index.count = p_packages.count;
    pkg_index.stale = false;
}

// Highest rank first, for multi-node packages.
const uint32_t multi_rank[] = {P_RUNNING,  P_RECONFIGURE_WAIT, P_RECONFIGURING, P_DETACHED, P_STARTING,
                               P_FAILING,  P_FAIL_WAIT,        P_HALTING,       P_HALT_WAIT, P_START_WAIT};

uint32_t derive_multi(pm_package *pkg)
{
    bool present[P_STATE_MAX + 1] = {};
    uint32_t first = P_NO_STATUS;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = pm_w(n->node_info[PN_STATE]);
        if (s == P_NO_STATUS)
            continue;
        present[s] = true;
        if (first == P_NO_STATUS)
            first = s;
    }
    for (uint32_t s : multi_rank)
        if (present[s])
            return s;
    return first;
}

uint32_t derive_system_multi(pm_package *pkg)
{
    uint32_t common = P_NO_STATUS;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = pm_w(n->node_info[PN_STATE]);
        if (s == P_NO_STATUS)
            continue;
        if (common == P_NO_STATUS)
            common = s;
        else if (s != common)
            return (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) ? P_STARTING : P_HALTING;
    }
    return common;
}

uint32_t derive_failover(pm_package *pkg)
{
    uint32_t result = P_NO_STATUS;
    bool owned = false;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = pm_w(n->node_info[PN_STATE]);
        if (s == P_NO_STATUS)
            continue;
        if (s == P_NOT_OWNED) {
            if (!owned)
                result = P_NOT_OWNED;
            continue;
        }
        if (owned) {
            for (p_node *m : cf_each<p_node>(pkg->p_nodes))
                PKG_LOG(CL_LOG_ACTION, 0, "pm_set_p_state: State for Failover Pkg %s on node %d is %s.\n",
                        pm_pkg_name(pkg), (int)node_id_of(m), pkg_p_state_string(pm_w(m->node_info[PN_STATE])));
            PM_ASSERT(!owned);
        }
        owned = true;
        result = s;
    }
    return result;
}

bool in_maintenance_somewhere(pm_package *pkg) { return pm_is_node_maintenance_on(pkg) != 0; }

} // namespace

uint32_t pm_node_id_of(const p_node *node) { return pm_w(node->node_info[PN_NODE_ID]); }

pm_dependency *pm_add_dependency(pm_package *pkg, uint32_t dependency_id, const char *name, uint32_t location,
                                 uint32_t dependee_id, uint32_t condition)
{
    auto *d = static_cast<pm_dependency *>(hm_alloc(sizeof(pm_dependency)));
    d->dependency_id = dependency_id;
    d->name = hm_strdup(name);
    d->location = location;
    d->status = 1;
    d->dependee_id = dependee_id;
    d->condition = condition;
    cl_list_enqueue(&pkg->dependencies, d);
    return d;
}

int pm_is_node_maintenance_on(const pm_package *pkg)
{
    for (const p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (pm_w(n->node_info[PN_LOCAL_FLAGS]) & P_NODE_MAINTENANCE)
            return 1;
    return 0;
}

const char *pm_pkg_name(const pm_package *pkg)
{
    return pkg->p_config != nullptr ? pkg->p_config->pkg.pkg_name : "";
}

uint32_t pm_global_flags(const pm_package *pkg)
{
    return pkg->p_config != nullptr ? ntohl(pkg->p_config->pkg.flags) : 0;
}

void pm_packages_changed(void) { pkg_index.stale = true; }

pm_package *pm_find_pkg(uint32_t package_id)
{
    if (pkg_index.stale || pkg_index.first != p_packages.first || pkg_index.last != p_packages.last ||
        pkg_index.count != p_packages.count)
        build_package_index();
    auto it = pkg_index.by_id.find(package_id);
    if (it != pkg_index.by_id.end() && it->second->id == package_id)
        return it->second;
    // Not indexed, or a package's id changed in place: the list decides.
    for (pm_package *p : cf_each<pm_package>(p_packages))
        if (p->id == package_id) {
            pkg_index.stale = true;
            return p;
        }
    return nullptr;
}

pm_package *pm_find_pkg_by_name(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (pm_package *p : cf_each<pm_package>(p_packages))
        if (strncmp(pm_pkg_name(p), name, sizeof p->p_config->pkg.pkg_name) == 0)
            return p;
    return nullptr;
}

p_node *pm_find_node(pm_package *pkg, uint32_t node_id)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (node_id_of(n) == node_id)
            return n;
    return nullptr;
}

void pm_reorder_pnodes(pm_package *pkg)
{
    if (pkg->p_nodes.count < 2 || pkg->p_config == nullptr)
        return;
    cl_list &conf = pkg->p_config->nodes;
    PM_ASSERT(conf.count == pkg->p_nodes.count);
    cl_list pn_sorted, conf_sorted;
    cl_list_init(&pn_sorted);
    cl_list_init(&conf_sorted);
    int place = 1;
    while (conf.count > 0) {
        // The smallest order; of equal orders the earlier one.
        bc_p_node *pick = nullptr;
        p_node *pick_pn = nullptr;
        p_node *pn = reinterpret_cast<p_node *>(pkg->p_nodes.first);
        for (bc_p_node *c : cf_each<bc_p_node>(conf)) {
            if (pick == nullptr || ntohl(c->node.order) < ntohl(pick->node.order)) {
                pick = c;
                pick_pn = pn;
            }
            pn = reinterpret_cast<p_node *>(pn->link.next);
        }
        PKG_LOG(CL_LOG_ACTION, 3, "reorder_pnodes - Node id %d will take place # %d in p_node list.\n",
                (int)ntohl(pick->node.node_id), place++);
        cl_list_remove(&conf, pick);
        cl_list_enqueue(&conf_sorted, pick);
        cl_list_remove(&pkg->p_nodes, pick_pn);
        cl_list_enqueue(&pn_sorted, pick_pn);
    }
    conf = conf_sorted;
    pkg->p_nodes = pn_sorted;
}

void pm_set_p_state(pm_package *pkg, uint32_t node_id, uint32_t p_state, int stamp)
{
    PM_ASSERT(p_state <= P_STATE_MAX);
    PKG_LOG(CL_LOG_ACTION, 3, "pm_set_p_state: State for Pkg %s on node %d is %s.\n", pm_pkg_name(pkg), (int)node_id,
            pkg_p_state_string(p_state));
    p_node *node = pm_find_node(pkg, node_id);
    PM_ASSERT(node != nullptr);
    uint32_t old = pm_w(node->node_info[PN_STATE]);
    if (stamp == 1) {
        uint32_t now = (uint32_t)time(nullptr);
        if (p_state == P_RUNNING)
            pm_set_w(node->node_info[PN_START_TIME], now);
        else if (p_state == P_NOT_OWNED && (old == P_HALTING || old == P_FAILING))
            pm_set_w(node->node_info[PN_HALT_TIME], now);
    }
    pm_set_w(node->node_info[PN_STATE], p_state);

    uint32_t global;
    uint32_t type = pm_global_flags(pkg) & P_TYPE_MASK;
    if (type == P_MULTI_NODE)
        global = derive_multi(pkg);
    else if (type == P_SYSTEM_MULTI_NODE)
        global = derive_system_multi(pkg);
    else if (type == P_FAILOVER_TYPE)
        global = derive_failover(pkg);
    else
        PM_ABORT("Invalid package type.\n");
    PM_ASSERT(global != P_NO_STATUS);
    if (type == P_FAILOVER_TYPE && global == P_NOT_OWNED) {
        pm_set_w(pkg->p_coord_info[PC_STATE], in_maintenance_somewhere(pkg) ? P_NOT_OWNED : P_RELOCATE_WAIT);
        pm_set_w(pkg->p_coord_info[PC_OWNER], (uint32_t)-1);
    } else {
        pm_set_w(pkg->p_coord_info[PC_STATE], global);
    }
    PKG_LOG(CL_LOG_ACTION, 3, "pm_set_p_state: Global state for Pkg %s is %s.\n", pm_pkg_name(pkg),
            pkg_p_state_string(pm_w(pkg->p_coord_info[PC_STATE])));
}

uint32_t pm_other_holder(pm_package *pkg, uint32_t node_id, uint32_t state)
{
    if ((pm_global_flags(pkg) & P_TYPE_MASK) != P_FAILOVER_TYPE || state == P_NO_STATUS || state == P_NOT_OWNED)
        return 0;
    for (p_node *m : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = pm_w(m->node_info[PN_STATE]);
        if (node_id_of(m) != node_id && s != P_NO_STATUS && s != P_NOT_OWNED)
            return node_id_of(m);
    }
    return 0;
}

uint32_t pm_get_node_p_state(pm_package *pkg, int32_t node_id)
{
    uint32_t s = P_NOT_OWNED;
    if (node_id != -1) {
        p_node *n = pm_find_node(pkg, (uint32_t)node_id);
        if (n != nullptr && pm_w(n->node_info[PN_STATE]) != P_NO_STATUS)
            s = pm_w(n->node_info[PN_STATE]);
    }
    PKG_LOG(CL_LOG_ACTION, 5, "pm_get_node_p_state: State for Pkg %s on node %d is %s.\n", pm_pkg_name(pkg),
            (int)node_id, pkg_p_state_string(s));
    return s;
}

void pm_get_nodes_matching_state(pm_package *pkg, uint32_t **node_ids, uint32_t *count, uint32_t p_state)
{
    *count = 0;
    *node_ids = static_cast<uint32_t *>(hm_alloc(sizeof(uint32_t) * (size_t)(pkg->p_nodes.count + 1)));
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t s = pm_w(n->node_info[PN_STATE]);
        PKG_LOG(CL_LOG_ACTION, 5, "%s: state for package %s on node %d is %s\n", "pm_get_nodes_matching_state",
                pm_pkg_name(pkg), (int)node_id_of(n), pkg_p_state_string(s));
        if (s == p_state)
            (*node_ids)[(*count)++] = node_id_of(n);
    }
    if (*count == 0) {
        hm_free(*node_ids);
        *node_ids = nullptr;
    }
}

void pm_init_p_state_ver2(pm_package *pkg)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t flags = pm_w(n->node_info[PN_LOCAL_FLAGS]);
        flags = (flags | P_NODE_ENABLED) &
                ~(P_NODE_HALTED | P_NODE_RESTART | P_NODE_FAILED | P_NODE_HALT_FAILED | P_NODE_MAINTENANCE);
        pm_set_w(n->node_info[PN_LOCAL_FLAGS], flags);
        pm_set_w(n->node_info[PN_STATE], P_NO_STATUS);
        n->node_info[PN_RECONFIG_FAILED] = 0;
        n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_init_p_state_ver2: State for Pkg %s on node %d is  P_NO_STATUS.\n",
                pm_pkg_name(pkg), (int)node_id_of(n));
    }
    pkg->p_coord_info[PC_RECONFIG_FAILED] = 0;
    uint32_t type = pm_global_flags(pkg) & P_TYPE_MASK;
    pm_set_w(pkg->p_coord_info[PC_STATE], type == P_FAILOVER_TYPE ? P_RELOCATE_WAIT : P_NOT_OWNED);
}

int pm_cluster_status_node_state(void *value, uint32_t size, uint32_t node_id, uint32_t *state)
{
    if (value == nullptr || size < PASSTHRU_HEADER_SIZE || pt_check_received(value, size) != 0 ||
        pt_get_item_size(value) < 24)
        return EINVAL;
    for (uint32_t i = 0; i < pt_get_num_items(value); i++) {
        const uint8_t *item = static_cast<const uint8_t *>(pt_get_item(value, i));
        if (item == nullptr)
            continue;
        uint32_t id, st;
        memcpy(&id, item + 16, 4);
        memcpy(&st, item + 20, 4);
        if (ntohl(id) == node_id) {
            *state = ntohl(st);
            return 0;
        }
    }
    return EINVAL;
}

void pm_align_p_state(pm_package *pkg, const void *cluster_status, uint32_t size)
{
    // The status value is the daemon's own entry; it is still read within
    // what it holds.
    void *copy = nullptr;
    if (cluster_status != nullptr && size > 0) {
        copy = hm_alloc(size);
        memcpy(copy, cluster_status, size);
    }
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t state = 0;
        bool member = pm_cluster_status_node_state(copy, size, node_id_of(n), &state) == 0 && state == 1;
        if (member) {
            if (pm_w(n->node_info[PN_STATE]) == P_NO_STATUS)
                pm_set_w(n->node_info[PN_STATE], P_NOT_OWNED);
        } else {
            uint32_t flags = pm_w(n->node_info[PN_LOCAL_FLAGS]);
            flags = (flags | P_NODE_ENABLED) & ~(P_NODE_HALTED | P_NODE_FAILED | P_NODE_MAINTENANCE);
            pm_set_w(n->node_info[PN_LOCAL_FLAGS], flags);
            pm_set_w(n->node_info[PN_STATE], P_NO_STATUS);
        }
    }
    hm_free(copy);
}

void pm_get_node_name_by_id(uint32_t node_id, char *buf, size_t size)
{
    clm_cluster *view = nullptr;
    int rc = clm_get_cluster_info(nullptr, &view, 0, nullptr);
    PM_ASSERT(rc == 0);
    const char *name = clm_find_node_name_by_id(view, node_id);
    if (name != nullptr) {
        PM_ASSERT(strlen(name) < size);
        snprintf(buf, size, "%s", name);
    } else {
        snprintf(buf, size, "%u", node_id);
    }
    clm_free_cluster(&view);
}

uint32_t pm_get_node_id_by_name(const char *name)
{
    clm_cluster *view = nullptr;
    int rc = clm_get_cluster_info(nullptr, &view, 0, nullptr);
    PM_ASSERT(rc == 0);
    uint32_t id = clm_find_node_id_by_name(view, name);
    clm_free_cluster(&view);
    return id;
}

void pm_site_prefer_manual_flag_op(pm_package *pkg, int set)
{
    if (pkg->p_config == nullptr)
        return;
    uint32_t flags = ntohl(pkg->p_config->pkg.flags);
    if (!(flags & P_SITE_PREFERRED_MANUAL))
        return;
    flags = set ? (flags | P_SITE_MANUAL_HOLD) : (flags & ~P_SITE_MANUAL_HOLD);
    pkg->p_config->pkg.flags = htonl(flags);
}
