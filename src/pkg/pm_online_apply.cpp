// The records of a transaction: operations and object paths classified,
// new packages made, live ones copied and destroyed, and one operation
// applied to one record.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config_callback.h"
#include "cdb/cdb_object.h"
#include "config/model/bc_cluster.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe_types.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_online.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"

namespace {

std::vector<std::string> created_services, deleted_services;

std::vector<std::string> components(const char *path)
{
    std::vector<std::string> out;
    const char *p = path;
    while (*p == '/') {
        const char *end = strchr(p + 1, '/');
        size_t len = end != nullptr ? (size_t)(end - p - 1) : strlen(p + 1);
        out.emplace_back(p + 1, len);
        p += 1 + len;
    }
    return out;
}

// The type of a path below /pkgs/<package>/ (c[2] on); 0 when unknown.
uint32_t pkg_child_type(const std::vector<std::string> &c)
{
    const std::string &k = c[2];
    size_t n = c.size();
    if (n == 3) {
        static const char *const containers[] = {"nodes", "resources", "storage_groups", "dependencies",
                                                 "services", "prefixes", "acps"};
        for (const char *name : containers)
            if (k == name)
                return PM_OBJ_ABSTRACT;
    }
    if (k == "script_log_file" && n == 3)
        return PM_OBJ_SCRIPT_LOG;
    if (k == "environment")
        return PM_OBJ_ENVIRONMENT;
    if (k == "config")
        return PM_OBJ_ATTRIBUTES;
    if (k == "prefixes")
        return PM_OBJ_PREFIXES;
    if (k == "nodes" && n == 4)
        return PM_OBJ_NODE;
    if (k == "subnets" && n <= 4)
        return PM_OBJ_SUBNET;
    if (k == "subnet6s" && n <= 4)
        return PM_OBJ_SUBNET6;
    if (k == "storage_groups")
        return PM_OBJ_STORAGE_GROUP;
    if (k == "dependencies")
        return n == 4 ? (uint32_t)PM_OBJ_DEPENDENCY : c[4] == "condition" ? (uint32_t)PM_OBJ_DEP_CONDITION : 0u;
    if (k == "weights")
        return PM_OBJ_WEIGHT;
    if (k == "services" && n == 4)
        return PM_OBJ_SERVICE;
    if (k == "resources") {
        if (n == 4)
            return PM_OBJ_RESOURCE;
        if (c[4] == "criteria")
            return n == 5 ? (uint32_t)PM_OBJ_ABSTRACT : n == 6 ? (uint32_t)PM_OBJ_CRITERIA : 0u;
        return 0;
    }
    if (k == "acps")
        return PM_OBJ_ACL;
    return 0;
}

const char *type_line(uint32_t type)
{
    switch (type) {
    case PM_OBJ_ABSTRACT: return "abstract";
    case PM_OBJ_PACKAGE: return "package";
    case PM_OBJ_SCRIPT_LOG: return "script log file";
    case PM_OBJ_ENVIRONMENT: return "environment";
    case PM_OBJ_ATTRIBUTES: return "attributes";
    case PM_OBJ_PREFIXES: return "prefixes";
    case PM_OBJ_NODE: return "node";
    case PM_OBJ_CAPACITY: return "node capacity";
    case PM_OBJ_WEIGHT_DEFAULT: return "weight default";
    case PM_OBJ_SUBNET: return "subnet";
    case PM_OBJ_SUBNET6: return "subnet6";
    case PM_OBJ_SERVICE: return "service";
    case PM_OBJ_RESOURCE: return "resource";
    case PM_OBJ_CRITERIA: return "criteria";
    case PM_OBJ_STORAGE_GROUP: return "storage group";
    case PM_OBJ_DEPENDENCY: return "package dependency";
    case PM_OBJ_DEP_CONDITION: return "package dependency condition";
    case PM_OBJ_WEIGHT: return "package weight";
    case PM_OBJ_ACL: return "acl";
    default: return "unknown";
    }
}

const char *name_of(const cl_config_object *obj)
{
    const char *n = obj != nullptr ? cl_config_get_name(obj) : nullptr;
    return n != nullptr ? n : "";
}

// The object's value when it holds at least need bytes; else null after
// the refusal's line.
const uint8_t *value_of(const cl_config_object *obj, uint32_t need, uint32_t *size = nullptr)
{
    int s = obj != nullptr ? cl_config_get_value_size(obj) : -1;
    const void *v = obj != nullptr ? cl_config_get_value(obj) : nullptr;
    if (v == nullptr || s < 0 || (uint32_t)s < need) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Value of object %s (%d bytes) is shorter than its layout (%u).\n",
                name_of(obj), s, need);
        return nullptr;
    }
    if (size != nullptr)
        *size = (uint32_t)s;
    return static_cast<const uint8_t *>(v);
}

std::string last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void free_p_node(p_node *n)
{
    if (n->node_env_yo != nullptr)
        yo_delete(&n->node_env_yo);
    hm_free(n);
}

template <class T>
void copy_list(cl_list &to, const cl_list &from)
{
    cl_list_delete_deep(&to);
    for (const T *item : cf_each<T>(from)) {
        auto *c = static_cast<T *>(cl_list_add(&to, sizeof(T)));
        cl_list_node keep = c->link;
        *c = *item;
        c->link = keep;
    }
}

bool is_interconnect(uint32_t flag) { return flag != 0; }

// A create whose item the record already holds (two objects with one id,
// or one object created twice) is refused: the record keeps one item per
// id, and its status entries one per name.
int duplicate(const char *what, const char *path)
{
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - The package already has the %s of object %s.\n", what, path);
    return 22;
}

// ---- package (3)

int package_create(pm_package *t, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_PKG_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    uint32_t flags = hm_get_be32(v + 56);
    uint32_t type = flags & P_TYPE_MASK;
    if (type != P_FAILOVER_TYPE && type != P_MULTI_NODE && type != P_SYSTEM_MULTI_NODE) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Package %s has an invalid package type %#x.\n", name_of(obj), type);
        return 22;
    }
    bconfig_pkg fresh{};
    decode_bconfig_pkg(&fresh, v, PM_PKG_VALUE_SIZE);
    char path_name[40];
    if (pm_config_get_pkg_name(name_of(obj), path_name) != 0 || strcmp(path_name, fresh.pkg_name) != 0 ||
        t->p_config->pkg.pkg_name[0] != '\0') {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Package value %s does not create package object %s.\n",
                fresh.pkg_name, name_of(obj));
        return 22;
    }
    t->p_config->pkg = fresh;
    t->id = hm_get_be32(v);
    t->priority = hm_get_be32(v + 2116);
    t->succ_halt_timeout = (int32_t)hm_get_be32(v + 2120);
    uint32_t global = type == P_MULTI_NODE ? flags : flags & ~P_SWITCHING_ENABLED;
    pm_set_w(t->p_coord_info[PC_GLOBAL_FLAGS], global);
    pm_set_w(t->p_owner_info[PO_GLOBAL_FLAGS], global);
    if (type != P_SYSTEM_MULTI_NODE) {
        pm_set_w(t->p_coord_info[PC_RUNTIME_FLAGS], pm_w(t->p_coord_info[PC_RUNTIME_FLAGS]) | 1u);
        pm_set_w(t->p_owner_info[PO_RUNTIME_FLAGS], pm_w(t->p_owner_info[PO_RUNTIME_FLAGS]) | 1u);
    }
    pm_set_w(t->p_coord_info[PC_STATUS_VERSION], pm_w(t->p_coord_info[PC_STATUS_VERSION]) + 1);
    pm_set_w(t->p_owner_info[PO_VERSION], pm_w(t->p_owner_info[PO_VERSION]) + 1);
    PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating Pkg %s with ID %d\n", pm_pkg_name(t), (int)t->id);
    return 0;
}

int package_update(pm_package *t, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_PKG_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    bconfig_pkg fresh{};
    decode_bconfig_pkg(&fresh, v, PM_PKG_VALUE_SIZE);
    uint32_t flags = ntohl(fresh.flags);
    uint32_t type = flags & P_TYPE_MASK;
    if (ntohl(fresh.pkg_id) != t->id || strcmp(fresh.pkg_name, t->p_config->pkg.pkg_name) != 0 ||
        (type != P_FAILOVER_TYPE && type != P_MULTI_NODE && type != P_SYSTEM_MULTI_NODE)) {
        PKG_LOG(CL_LOG_ACTION, 0, "Attempt to update protected configuration information for package %s\n",
                pm_pkg_name(t));
        return 22;
    }
    if (flags != ntohl(t->p_config->pkg.flags)) {
        uint32_t o = pm_w(t->p_owner_info[PO_GLOBAL_FLAGS]), c = pm_w(t->p_coord_info[PC_GLOBAL_FLAGS]);
        pm_set_w(t->p_owner_info[PO_GLOBAL_FLAGS], (flags & ~1u) | (o & 1u));
        pm_set_w(t->p_coord_info[PC_GLOBAL_FLAGS], (flags & ~1u) | (c & 1u));
    }
    t->p_config->pkg = fresh;
    t->priority = ntohl(fresh.priority);
    t->succ_halt_timeout = (int32_t)ntohl(fresh.successor_halt_timeout);
    PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_update: new pri=%d %x succ=%d %x\n", (int)t->priority, t->priority,
            (int)t->succ_halt_timeout, (unsigned)t->succ_halt_timeout);
    return 0;
}

// ---- package node (8)

bc_p_node *find_conf_node(pm_package *t, uint32_t node_id)
{
    for (bc_p_node *n : cf_each<bc_p_node>(t->p_config->nodes))
        if (ntohl(n->node.node_id) == node_id)
            return n;
    return nullptr;
}

int node_op(pm_package *t, uint32_t kind, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_NODE_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    uint32_t node_id = hm_get_be32(v);
    bool multi = (pm_global_flags(t) & P_TYPE_MASK) == P_MULTI_NODE;
    if (kind == PM_OP_CREATE && find_conf_node(t, node_id) != nullptr)
        return duplicate("node", name_of(obj));
    if (kind == PM_OP_CREATE) {
        auto *cn = static_cast<bc_p_node *>(cl_list_add(&t->p_config->nodes, sizeof(bc_p_node)));
        decode_bconfig_p_node(&cn->node, v, PM_NODE_VALUE_SIZE);
        cn->node.spare_4 = htonl(ntohl(cn->node.spare_4) | 0x1u | (multi ? 0x2u : 0u));
        auto *n = static_cast<p_node *>(cl_list_add(&t->p_nodes, sizeof(p_node)));
        pm_set_w(n->node_info[PN_NODE_ID], node_id);
        pm_set_w(n->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | (multi ? P_NODE_HALTED : 0u));
        pm_set_w(n->node_info[PN_STATE], P_NO_STATUS);
        pm_set_w(n->node_info[PN_SITE], (uint32_t)-1);
        n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
        n->order = hm_get_be32(v + 8);
        n->owner_eval_status = 0;
        n->succ_timer_expired = 1;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating Node with ID %d for Pkg %s\n", (int)node_id,
                pm_pkg_name(t));
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Searching for Node ID %d in pnode list for Package %s.\n", (int)node_id,
            pm_pkg_name(t));
    bc_p_node *cn = find_conf_node(t, node_id);
    if (kind == PM_OP_UPDATE) {
        if (cn == nullptr) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to update a bc_p_node that doesn't exist.\n");
            return 2;
        }
        uint32_t order = hm_get_be32(v + 8);
        PKG_LOG(CL_LOG_ACTION, 3, "Prepare - Changing p_node_order from %d to %d for Node ID %d\n",
                (int)ntohl(cn->node.order), (int)order, (int)node_id);
        cn->node.order = htonl(order);
        return 0;
    }
    if (cn == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to delete a p_node that doesn't exist.\n");
        return 2;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Searching for Node ID %d in bc_p_node list for Package %s.\n", (int)node_id,
            pm_pkg_name(t));
    p_node *n = pm_find_node(t, node_id);
    if (n == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to delete a bc_p_node that doesn't exist.\n");
        return 2;
    }
    cl_list_delete(&t->p_config->nodes, cn);
    cl_list_remove(&t->p_nodes, n);
    free_p_node(n);
    return 0;
}

// ---- subnets (11, 12)

int subnet_op(pm_package *t, pm_package *live, uint32_t kind, const cl_config_object *obj, bool v6)
{
    std::string last = last_component(name_of(obj));
    if (last == (v6 ? "subnet6s" : "subnets")) {
        PKG_LOG(CL_LOG_ACTION, 5, "abstract_name = %s. Skip this subnet object.\n", name_of(obj));
        return 0;
    }
    const uint8_t *v = value_of(obj, v6 ? PM_SUBNET6_VALUE_SIZE : PM_SUBNET_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    uint32_t ic = hm_get_be32(v + (v6 ? 24 : 4));
    bool owned = pm_config_get_p_state(live) != P_NOT_OWNED;
    if (kind == PM_OP_CREATE || kind == PM_OP_DELETE) {
        if (owned && is_interconnect(ic)) {
            PKG_LOG(CL_LOG_ACTION, 3, "package state: %d interconnect: %d\n", (int)pm_config_get_p_state(live), (int)ic);
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s cluster interconnect subnet is not allowed when the package %s is not down \n",
                    kind == PM_OP_CREATE ? "Adding" : "Deleting", pm_pkg_name(t));
            return 22;
        }
    }
    cl_list &list = v6 ? t->p_config->subnet6s : t->p_config->subnets;
    if (kind == PM_OP_CREATE) {
        if (v6) {
            auto *s = static_cast<bc_p_subnet6 *>(cl_list_add(&list, sizeof(bc_p_subnet6)));
            memcpy(s->subnet6.subnet, v, 16);
            s->subnet6.cluster_interconnect = htonl(ic);
        } else {
            auto *s = static_cast<bc_p_subnet *>(cl_list_add(&list, sizeof(bc_p_subnet)));
            s->subnet.subnet = htonl(hm_get_be32(v));
            s->subnet.cluster_interconnect = htonl(ic);
        }
        return 0;
    }
    void *hit = nullptr;
    if (v6) {
        for (bc_p_subnet6 *s : cf_each<bc_p_subnet6>(list))
            if (hit == nullptr && memcmp(s->subnet6.subnet, v, 16) == 0)
                hit = s;
    } else {
        for (bc_p_subnet *s : cf_each<bc_p_subnet>(list))
            if (hit == nullptr && ntohl(s->subnet.subnet) == hm_get_be32(v))
                hit = s;
    }
    if (kind == PM_OP_DELETE) {
        if (hit == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 0, v6 ? "Attempt to delete a p_subnet6 that doesn't exist.\n"
                                         : "Attempt to delete a p_subnet that doesn't exist.\n");
            return 22;
        }
        cl_list_delete(&list, hit);
        return 0;
    }
    // Update: a subnet the package does not have is refused (the lists
    // mirror the database; a mismatch is not applied blindly).
    PKG_LOG(CL_LOG_ACTION, 5, "pm_config_update_update - pkg state: %d \n", (int)pm_config_get_p_state(live));
    if (hit == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to update a subnet that package %s does not have.\n",
                pm_pkg_name(t));
        return 22;
    }
    if (v6) {
        auto *s = static_cast<bc_p_subnet6 *>(hit);
        if (owned && ntohl(s->subnet6.cluster_interconnect) != ic)
            goto refuse;
        s->subnet6.cluster_interconnect = htonl(ic);
        s->subnet6.access = htonl(hm_get_be32(v + 20));
    } else {
        auto *s = static_cast<bc_p_subnet *>(hit);
        if (owned && ntohl(s->subnet.cluster_interconnect) != ic)
            goto refuse;
        s->subnet.cluster_interconnect = htonl(ic);
        s->subnet.access = htonl(hm_get_be32(v + 12));
    }
    return 0;
refuse:
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
            "Modifying cluster interconnect parameter is not allowed when the package %s is not down \n", pm_pkg_name(t));
    return 22;
}

// ---- services (13)

int service_op(pm_package *t, uint32_t kind, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_SERVICE_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    bconfig_p_service fresh{};
    decode_bconfig_p_service(&fresh, v, PM_SERVICE_VALUE_SIZE);
    cl_list &list = t->p_config->services;
    bc_p_service *hit = nullptr;
    for (bc_p_service *s : cf_each<bc_p_service>(list))
        if (hit == nullptr && s->service.service_id == fresh.service_id)
            hit = s;
    if (kind == PM_OP_CREATE && hit != nullptr)
        return duplicate("service", name_of(obj));
    if (kind == PM_OP_CREATE) {
        auto *s = static_cast<bc_p_service *>(cl_list_add(&list, sizeof(bc_p_service)));
        s->service = fresh;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating Service %s for Pkg %s\n", fresh.service_name,
                pm_pkg_name(t));
        pm_config_note_service(1, fresh.service_name);
        return 0;
    }
    if (kind == PM_OP_DELETE) {
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Searching for Service %s in Package %s.\n", fresh.service_name,
                pm_pkg_name(t));
        if (hit == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Attempt to delete a service that doesn't exist.\n");
            return 22;
        }
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found Service %s in Package %s.\n", hit->service.service_name,
                pm_pkg_name(t));
        pm_config_note_service(0, hit->service.service_name);
        cl_list_delete(&list, hit);
        return 0;
    }
    if (hit == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Attempt to update a service that doesn't exist.\n");
        return 22;
    }
    if (strcmp(hit->service.service_name, fresh.service_name) != 0) {
        PKG_LOG(CL_LOG_ACTION, 0, "Attempt to update protected configuration information for service %s\n",
                hit->service.service_name);
        return 22;
    }
    hit->service = fresh;
    return 0;
}

// ---- resources (14) and criteria (15)

bc_p_resource *find_resource(pm_package *t, uint32_t id_be)
{
    for (bc_p_resource *r : cf_each<bc_p_resource>(t->p_config->resources))
        if (r->resource.resource_id == id_be)
            return r;
    return nullptr;
}

int resource_op(pm_package *t, uint32_t kind, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_RESOURCE_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    bconfig_p_resource fresh{};
    decode_bconfig_p_resource(&fresh, v, PM_RESOURCE_VALUE_SIZE);
    if (kind == PM_OP_CREATE && find_resource(t, fresh.resource_id) != nullptr)
        return duplicate("resource", name_of(obj));
    if (kind == PM_OP_CREATE) {
        auto *r = static_cast<bc_p_resource *>(cl_list_add(&t->p_config->resources, sizeof(bc_p_resource)));
        r->resource = fresh;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating Resource ID %d for Pkg %s\n",
                (int)ntohl(fresh.resource_id), pm_pkg_name(t));
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Searching for Resource ID %d in Package %s.\n", (int)ntohl(fresh.resource_id),
            pm_pkg_name(t));
    bc_p_resource *r = find_resource(t, fresh.resource_id);
    if (r == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 0, kind == PM_OP_DELETE ? "Prepare - Attempt to delete a resource that doesn't exist.\n"
                                                       : "Prepare - Attempt to update a resource that doesn't exist.\n");
        return 22;
    }
    if (kind == PM_OP_UPDATE) {
        r->resource.polling_interval = fresh.polling_interval;
        r->resource.flags = fresh.flags;
        return 0;
    }
    if (r->criteria.count != 0) {
        PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Attempt to delete a resource that still has criteria.\n");
        return 22;
    }
    cl_list_delete(&t->p_config->resources, r);
    return 0;
}

// The resource id of the resource object at path in the database (new
// objects of the open transaction included): true with *id.
bool resource_id_in_db(const std::string &path, uint32_t *id)
{
    cdbd::conn c;
    if (c.open(nullptr, nullptr) != 0)
        return false;
    cdbd::objset set;
    bool found = false;
    if (cdbd::lookup(c.h, path, 0x10000, set, nullptr) == 0) {
        const cl_config_object *o = set.first();
        const void *v = o != nullptr ? cl_config_get_value(o) : nullptr;
        if (v != nullptr && cl_config_get_value_size(o) >= 4) {
            *id = hm_get_be32(v);
            found = true;
        }
    }
    c.close(0);
    return found;
}

// The criteria id: the first byte of the value.
uint8_t criteria_id(const bconfig_res_crit &c) { return c.spare_0[0]; }

int find_criteria_resource(pm_package *t, const char *path, uint8_t crit_id, bc_p_resource **out)
{
    std::string p(path);
    size_t at = p.rfind("/criteria");
    if (at == std::string::npos || at == 0) {
        PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Criteria object name %s is invalid.\n", path);
        return 22;
    }
    std::string res_path = p.substr(0, at);
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Looking up resource object %s in CDB.\n", res_path.c_str());
    uint32_t id = 0;
    if (resource_id_in_db(res_path, &id)) {
        *out = find_resource(t, htonl(id));
        if (*out == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Prepare - Lookup of Resource ID %d failed.  Resource doesn't exist in package %s. Unable to "
                    "handle criteria config change\n",
                    (int)id, pm_pkg_name(t));
            return 2;
        }
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found resource ID %u under package %s.\n", id, pm_pkg_name(t));
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Resource object %s does not exist in CDB. Proceeding to search package itself.\n",
            res_path.c_str());
    for (bc_p_resource *r : cf_each<bc_p_resource>(t->p_config->resources))
        for (bc_res_crit *c : cf_each<bc_res_crit>(r->criteria))
            if (criteria_id(c->crit) == crit_id) {
                PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found Criteria ID %d under Resource ID %d.\n", (int)crit_id,
                        (int)ntohl(r->resource.resource_id));
                *out = r;
                return 0;
            }
    PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Lookup of Criteria ID %d failed.  Criteria doesn't exist in package %s\n",
            (int)crit_id, pm_pkg_name(t));
    return 2;
}

int criteria_op(pm_package *t, uint32_t kind, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_CRITERIA_VALUE_SIZE);
    if (v == nullptr)
        return 22;
    bconfig_res_crit fresh{};
    decode_bconfig_res_crit(&fresh, v, PM_CRITERIA_VALUE_SIZE);
    bc_p_resource *r = nullptr;
    if (int rc = find_criteria_resource(t, name_of(obj), criteria_id(fresh), &r); rc != 0)
        return rc;
    for (bc_res_crit *c : cf_each<bc_res_crit>(r->criteria))
        if (kind == PM_OP_CREATE && criteria_id(c->crit) == criteria_id(fresh))
            return duplicate("criteria", name_of(obj));
    if (kind == PM_OP_CREATE) {
        auto *c = static_cast<bc_res_crit *>(cl_list_add(&r->criteria, sizeof(bc_res_crit)));
        c->crit = fresh;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating Criteria ID %d for Pkg %s Resource ID %d\n",
                (int)criteria_id(fresh), pm_pkg_name(t), (int)ntohl(r->resource.resource_id));
        return 0;
    }
    for (bc_res_crit *c : cf_each<bc_res_crit>(r->criteria)) {
        if (criteria_id(c->crit) != criteria_id(fresh))
            continue;
        if (kind == PM_OP_DELETE)
            cl_list_delete(&r->criteria, c);
        else
            c->crit = fresh;
        return 0;
    }
    PKG_LOG(CL_LOG_ACTION, 0, kind == PM_OP_DELETE ? "Prepare - Attempt to delete a resource criteria that doesn't exist.\n"
                                                   : "Prepare - Attempt to update a resource criteria that doesn't exist.\n");
    return 22;
}

// ---- dependencies (17)

int dependency_op(pm_package *t, uint32_t kind, const cl_config_object *obj)
{
    std::string name = last_component(name_of(obj));
    if (kind == PM_OP_DELETE) {
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_delete - request to delete dep %s for pkg %s\n", name.c_str(),
                pm_pkg_name(t));
        pm_dependency *d = pm_lookup_dep(&t->dependencies, name.c_str());
        if (d == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 0, "pm_config_update_delete - unable to delele dep %s for %s. not found \n",
                    name.c_str(), pm_pkg_name(t));
            return 1;
        }
        cl_list_remove(&t->dependencies, d);
        pm_del_pkg_dep_elem(d);
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_delete - found and deleted dep %s for pkg %s. %s\n", name.c_str(),
                pm_pkg_name(t), name_of(obj));
        return 0;
    }
    int size = cl_config_get_value_size(obj);
    const void *v = cl_config_get_value(obj);
    bconfig_p_dep value{};
    if (v == nullptr || size <= 0 || decode_stored_p_dep(&value, v, (size_t)size) == 0) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Value of dependency %s (%d bytes) is shorter than its layout.\n",
                name_of(obj), size);
        return 22;
    }
    pm_dependency probe{};
    if (pm_set_dep_location(&probe, &value) != 0)
        return 22; // its line ("Illegal DEPENDENCY_LOCATION ...") is logged
    uint32_t dep_id = ntohl(value.spare_8), dependee = ntohl(value.pkg_id);
    uint32_t cond = (ntohl(value.flags) & BCONFIG_DEP_DOWN) ? PE_EXCLUSION_DEPENDENCY : PE_REQUIRED_DEPENDENCY;
    if (kind == PM_OP_CREATE && pm_lookup_dep(&t->dependencies, name.c_str()) != nullptr)
        return duplicate("dependency", name_of(obj));
    if (kind == PM_OP_CREATE) {
        PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_create - Creating dep for pkg %s. %s\n", pm_pkg_name(t),
                name_of(obj));
        pm_dependency *d = pm_add_dependency(t, dep_id, name.c_str(), probe.location, dependee, cond);
        d->status = 1;
        PKG_LOG(CL_LOG_ACTION, 3,
                "pm_config_update_create - for dep %s pkg %s  new: flags=%x dep id=%d dependee_id %d cond=%d loc=%d\n",
                name.c_str(), pm_pkg_name(t), ntohl(value.flags), (int)dep_id, (int)dependee, (int)cond,
                (int)probe.location);
        return 0;
    }
    pm_dependency *d = pm_lookup_dep(&t->dependencies, name.c_str());
    if (d == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "pm_config_update_update - no dep %s for pkg %s to update.\n", name.c_str(),
                pm_pkg_name(t));
        return 22;
    }
    PKG_LOG(CL_LOG_ACTION, 3, "pm_config_update_update - found dep %s for pkg %s. %s\n", name.c_str(), pm_pkg_name(t),
            name_of(obj));
    d->dependency_id = dep_id;
    d->dependee_id = dependee;
    d->condition = cond;
    d->location = probe.location;
    return 0;
}

int invalid(uint32_t kind)
{
    static const char *const words[] = {"create", "delete", "update", "link", "unlink"};
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "%sAttempt to %s an invalid subcomponent type.\n",
            kind == PM_OP_UNLINK ? "" : "Prepare - ", words[kind - PM_OP_CREATE]);
    return 22;
}

} // namespace

// ---- classification

int pm_config_get_op_type(const cdb_conf_op *op, pm_config_op *out)
{
    *out = pm_config_op{};
    switch (op->kind) {
    case CDB_CONF_OP_CREATE: out->kind = PM_OP_CREATE; break;
    case CDB_CONF_OP_DELETE: out->kind = PM_OP_DELETE; break;
    case CDB_CONF_OP_UPDATE: out->kind = PM_OP_UPDATE; break;
    case CDB_CONF_OP_LINK: out->kind = PM_OP_LINK; break;
    case CDB_CONF_OP_UNLINK: out->kind = PM_OP_UNLINK; break;
    default: PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Unknown Config operation type.\n"); return 22;
    }
    static const char *const words[] = {"create", "delete", "update", "link", "unlink"};
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Op type is %s.\n", words[out->kind - PM_OP_CREATE]);
    out->obj = op->obj;
    if (out->kind == PM_OP_LINK || out->kind == PM_OP_UNLINK) {
        out->source = op->obj2;
        // The operation concerns the package's own object: the writers
        // link a package's node object to the cluster's node object (and
        // its subnets to the cluster's subnets), so the package's object
        // is the source and the cluster's the target of such a link. The
        // other one is the linking object.
        auto below_pkgs = [](const cl_config_object *o) {
            const char *n = o != nullptr ? cl_config_get_name(o) : nullptr;
            return n != nullptr && strncmp(n, "/pkgs/", 6) == 0;
        };
        if (!below_pkgs(out->obj) && below_pkgs(out->source))
            std::swap(out->obj, out->source);
    }
    return 0;
}

int pm_config_get_object_type(const char *path, uint32_t *type)
{
    *type = 0;
    if (strchr(path, '/') == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "pm_config_get_object_type - Object %s does not have a slash in the name.\n",
                path);
        return 22;
    }
    std::vector<std::string> c = components(path);
    uint32_t t = 0;
    if (!c.empty() && path[0] == '/') {
        size_t n = c.size();
        if (c[0] == "pkgs")
            t = n == 1 ? (uint32_t)PM_OBJ_ABSTRACT : n == 2 ? (uint32_t)PM_OBJ_PACKAGE : pkg_child_type(c);
        else if (c[0] == "nodes")
            t = n == 1 ? (uint32_t)PM_OBJ_ABSTRACT : n >= 3 && c[2] == "capacities" ? (uint32_t)PM_OBJ_CAPACITY : 0u;
        else if (c[0] == "cluster" && n >= 2 && c[1] == "weight_defaults")
            t = PM_OBJ_WEIGHT_DEFAULT;
    }
    for (const std::string &s : c)
        if (s.empty())
            t = 0; // "//" or a trailing "/": no object of ours
    if (t == 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown Config object type.  Pathname = %s\n", path);
        return 22;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Object type of object %s is %s.\n", path, type_line(t));
    *type = t;
    return 0;
}

int pm_config_get_pkg_name(const char *path, char *name)
{
    name[0] = '\0';
    PKG_LOG(CL_LOG_ACTION, 5, "Extracting package name from object %s.\n", path);
    if (strncmp(path, "/pkgs/", 6) != 0)
        return 22;
    const char *start = path + 6;
    const char *end = strchr(start, '/');
    size_t len = end != nullptr ? (size_t)(end - start) : strlen(start);
    if (len >= 40) {
        PKG_LOG(CL_LOG_ACTION, 0, "Package name is too long.\n");
        return 22;
    }
    memcpy(name, start, len);
    name[len] = '\0';
    PKG_LOG(CL_LOG_ACTION, 5, "Extracted package name is %s.\n", name);
    return 0;
}

// ---- records

void pm_config_free_bc_pkg(bc_pkg *p)
{
    if (p == nullptr)
        return;
    hm_free(p->script_log_file);
    for (bc_p_resource *r : cf_each<bc_p_resource>(p->resources))
        cl_list_delete_deep(&r->criteria);
    for (cl_list *l : {&p->nodes, &p->subnets, &p->subnet6s, &p->services, &p->resources, &p->stg_grps, &p->deps,
                       &p->spare_list})
        cl_list_delete_deep(l);
    hm_free(p);
}

pm_package *pm_config_create_new_pkg(void)
{
    auto *pkg = static_cast<pm_package *>(hm_alloc(sizeof(pm_package)));
    auto *conf = static_cast<bc_pkg *>(hm_alloc(sizeof(bc_pkg)));
    for (cl_list *l : {&conf->nodes, &conf->subnets, &conf->subnet6s, &conf->services, &conf->resources,
                       &conf->stg_grps, &conf->deps, &conf->spare_list})
        cl_list_init(l);
    pkg->p_config = conf;
    cl_list_init(&pkg->p_nodes);
    cl_list_init(&pkg->dependencies);
    pm_init_entry(pkg);
    return pkg;
}

void pm_config_copy_dependency_info(const pm_package *source, pm_package *target)
{
    PKG_LOG(CL_LOG_ACTION, 5,
            "Prepare/Commit - Copying source priority and successor halt timeout for Pkg %s to target. %d %d\n ",
            pm_pkg_name(source), (int)source->priority, (int)source->succ_halt_timeout);
    target->priority = source->priority;
    target->succ_halt_timeout = source->succ_halt_timeout;
    while (auto *d = static_cast<pm_dependency *>(cl_list_dequeue(&target->dependencies)))
        pm_del_pkg_dep_elem(d);
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare/Commit - Copying source dependency list for Pkg %s to target.\n",
            pm_pkg_name(source));
    for (const pm_dependency *d : cf_each<pm_dependency>(source->dependencies)) {
        pm_dependency *c = pm_add_dependency(target, d->dependency_id, d->name, d->location, d->dependee_id,
                                             d->condition);
        c->status = d->status;
    }
}

int pm_config_copy_pkg(const pm_package *source, pm_package *target)
{
    target->id = source->id;
    target->p_owner_info[PO_GLOBAL_FLAGS] = source->p_owner_info[PO_GLOBAL_FLAGS];
    target->p_owner_info[PO_SITE] = source->p_owner_info[PO_SITE];
    target->p_coord_info[PC_GLOBAL_FLAGS] = source->p_coord_info[PC_GLOBAL_FLAGS];
    target->p_coord_info[PC_SITE] = source->p_coord_info[PC_SITE];
    while (auto *n = static_cast<p_node *>(cl_list_dequeue(&target->p_nodes)))
        free_p_node(n);
    for (const p_node *n : cf_each<p_node>(source->p_nodes)) {
        auto *c = static_cast<p_node *>(cl_list_add(&target->p_nodes, sizeof(p_node)));
        memcpy(c->node_info, n->node_info, sizeof c->node_info);
        c->order = n->order;
        c->owner_eval_status = n->owner_eval_status;
        c->interconnect_failed = n->interconnect_failed;
        c->succ_timer_expired = n->succ_timer_expired;
        c->node_halt_reason = n->node_halt_reason;
        c->halter_id = n->halter_id;
        c->start_pending = n->start_pending;
    }
    pm_config_copy_dependency_info(source, target);
    bc_pkg *to = target->p_config;
    const bc_pkg *from = source->p_config;
    to->pkg = from->pkg;
    hm_free(to->script_log_file);
    to->script_log_file = from->script_log_file != nullptr ? hm_strdup(from->script_log_file) : nullptr;
    copy_list<bc_p_node>(to->nodes, from->nodes);
    copy_list<bc_p_subnet>(to->subnets, from->subnets);
    copy_list<bc_p_subnet6>(to->subnet6s, from->subnet6s);
    copy_list<bc_p_service>(to->services, from->services);
    for (bc_p_resource *r : cf_each<bc_p_resource>(to->resources))
        cl_list_delete_deep(&r->criteria);
    cl_list_delete_deep(&to->resources);
    for (const bc_p_resource *r : cf_each<bc_p_resource>(from->resources)) {
        auto *c = static_cast<bc_p_resource *>(cl_list_add(&to->resources, sizeof(bc_p_resource)));
        c->resource = r->resource;
        cl_list_init(&c->criteria);
        copy_list<bc_res_crit>(c->criteria, r->criteria);
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Prepare/Commit - Copying source p_config for Pkg %s to target.\n", pm_pkg_name(source));
    return 0;
}

void pm_config_destroy_pkg(pm_package **pp)
{
    pm_package *pkg = *pp;
    if (pkg == nullptr)
        return;
    *pp = nullptr;
    cmd_flush_coord_cmds_queue(pkg, ENOENT); // running ones are answered 26
    pm_destroy_coord_pending_reqs(pkg);
    while (auto *n = static_cast<p_node *>(cl_list_dequeue(&pkg->p_nodes)))
        free_p_node(n);
    while (auto *d = static_cast<pm_dependency *>(cl_list_dequeue(&pkg->dependencies)))
        pm_del_pkg_dep_elem(d);
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
    hm_free(pkg->p_current_script);
    pm_config_free_bc_pkg(pkg->p_config);
    for (cl_event_queue *q : {pkg->p_coord_pending_cmds, pkg->p_coord_running_cmds, pkg->p_coord_pending_reqs,
                              pkg->p_owner_status_events})
        if (q != nullptr)
            cl_delete_event_queue(q);
    hm_free(pkg);
}

int pm_config_update_pkg(pm_package *t, pm_package *live, const pm_config_op *op)
{
    const char *path = name_of(op->obj);
    uint32_t type = 0;
    if (pm_config_get_object_type(path, &type) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to %s an unknown subcomponent type.\n",
                op->kind == PM_OP_CREATE   ? "create"
                : op->kind == PM_OP_DELETE ? "delete"
                : op->kind == PM_OP_UPDATE ? "update"
                                           : "link");
        return 22;
    }
    uint32_t k = op->kind;
    if (k < PM_OP_CREATE || k > PM_OP_UNLINK) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid Config operation type.\n");
        return 22;
    }
    bool link = k == PM_OP_LINK || k == PM_OP_UNLINK;
    switch (type) {
    case PM_OBJ_PACKAGE:
        if (k == PM_OP_CREATE)
            return package_create(t, op->obj);
        if (k == PM_OP_UPDATE)
            return package_update(t, op->obj);
        return invalid(k);
    case PM_OBJ_SCRIPT_LOG: {
        if (link)
            return invalid(k);
        if (k == PM_OP_DELETE) {
            hm_free(t->p_config->script_log_file);
            t->p_config->script_log_file = nullptr;
            return 0;
        }
        int size = cl_config_get_value_size(op->obj);
        const char *v = static_cast<const char *>(cl_config_get_value(op->obj));
        if (v == nullptr || size <= 0 || memchr(v, '\0', (size_t)size) == nullptr) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - Script log file of %s is no terminated path.\n", path);
            return 22;
        }
        hm_free(t->p_config->script_log_file);
        t->p_config->script_log_file = hm_strdup(v);
        return 0;
    }
    case PM_OBJ_ENVIRONMENT:
    case PM_OBJ_ATTRIBUTES:
    case PM_OBJ_PREFIXES:
    case PM_OBJ_ACL: return link ? invalid(k) : 0;
    case PM_OBJ_NODE: return link ? 0 : node_op(t, k, op->obj);
    case PM_OBJ_SUBNET:
    case PM_OBJ_SUBNET6: return link ? 0 : subnet_op(t, live, k, op->obj, type == PM_OBJ_SUBNET6);
    case PM_OBJ_SERVICE: return link ? invalid(k) : service_op(t, k, op->obj);
    case PM_OBJ_RESOURCE: return link ? 0 : resource_op(t, k, op->obj);
    case PM_OBJ_CRITERIA: return link ? invalid(k) : criteria_op(t, k, op->obj);
    case PM_OBJ_STORAGE_GROUP: return k == PM_OP_CREATE || k == PM_OP_DELETE ? 0 : invalid(k);
    case PM_OBJ_DEPENDENCY:
        if (link) {
            if (k == PM_OP_LINK)
                PKG_LOG(CL_LOG_ACTION, 5, "pm_config_update_link - did not update dep link for %s.\n", pm_pkg_name(t));
            return 0;
        }
        return dependency_op(t, k, op->obj);
    case PM_OBJ_DEP_CONDITION: return link ? invalid(k) : 0;
    case PM_OBJ_WEIGHT: return 0;
    default: return invalid(k);
    }
}

// ---- service names

void pm_config_note_service(int created, const char *name)
{
    (created ? created_services : deleted_services).emplace_back(name);
}

void pm_config_free_service_lists(void)
{
    for (const std::string &s : created_services)
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Deleting service %s from create_service_list\n", s.c_str());
    for (const std::string &s : deleted_services)
        PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Deleting service %s from delete_service_list\n", s.c_str());
    created_services.clear();
    deleted_services.clear();
}

int pm_config_verify_service(void)
{
    auto taken = [](const std::string &name) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Service %s already exists in a package. Cannot be created again.\n",
                name.c_str());
        return 17;
    };
    for (size_t i = 0; i < created_services.size(); i++)
        for (size_t j = i + 1; j < created_services.size(); j++)
            if (created_services[i] == created_services[j])
                return taken(created_services[i]);
    for (const std::string &name : created_services) {
        bool deleted = false;
        for (const std::string &d : deleted_services)
            deleted = deleted || d == name;
        if (deleted)
            continue;
        // The live records mirror the committed database: a service of
        // that name in any package is a taken name.
        for (pm_package *pkg : cf_each<pm_package>(p_packages))
            for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services))
                if (name == s->service.service_name) {
                    PKG_LOG(CL_LOG_ACTION, 5, "Prepare - Found the service %s in CDB.\n", name.c_str());
                    return taken(name);
                }
    }
    return 0;
}
