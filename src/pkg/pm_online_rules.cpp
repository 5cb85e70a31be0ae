// Which change a live package takes in which state: the configuration-check
// state and the allow/refuse table by object type and operation, with the
// rules for package updates, interconnect attributes, node deletion and
// unlinking, and dependencies.
#include <stdint.h>
#include <string.h>

#include "cdb/cdb_object.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_online.h"
#include "utils/core/hm_be.h"

namespace {

uint32_t owner_state(const pm_package *pkg) { return pm_w(pkg->p_owner_info[PO_STATE]); }

bool down(const pm_package *pkg)
{
    return pm_config_get_p_state(pkg) == P_NOT_OWNED && pkg->p_coord_state == P_COORD_NONE &&
           owner_state(pkg) == P_NOT_OWNED;
}

bool down_or_running(const pm_package *pkg)
{
    uint32_t c = pm_config_get_p_state(pkg), o = owner_state(pkg);
    return (c == P_NOT_OWNED || c == P_RUNNING) && pkg->p_coord_state == P_COORD_NONE &&
           (o == P_NOT_OWNED || o == P_RUNNING);
}

void state_line(const pm_package *pkg)
{
    PKG_LOG(CL_LOG_ACTION, 5, "Package state info: Coordinator state = %s, Owner state = %s Coord activity state = %d \n",
            pm_state_string(pkg), pm_owner_state_string(pkg), (int)pkg->p_coord_state);
}

const char *rule_prefix(int rule)
{
    switch (rule) {
    case 1: case 2: case 3: case 6: case 9: case 12: return "Prepare Create - ";
    case 4: return "Prepare Delete- ";
    case 7: return "Prepare Update - ";
    default: return "Prepare - ";
    }
}

int refuse(const pm_package *pkg, int rule, uint32_t type)
{
    state_line(pkg);
    PKG_LOG(CL_LOG_ACTION, 0, "%sCannot change %s configuration for package %s while it's %s. (%d)\n",
            rule_prefix(rule), pm_obj_type_string(type), pm_pkg_name(pkg), pm_state_string(pkg), rule);
    return 16;
}

// The rule kinds of the table.
enum rule_kind : uint8_t { ALLOW, WRONG, DOR, UPCC, SPECIAL };
struct rule {
    rule_kind kind;
    uint8_t number; // the refusal's rule number for DOR and UPCC
};
constexpr rule A{ALLOW, 0}, W{WRONG, 0}, S{SPECIAL, 0};
constexpr rule D(int n) { return rule{DOR, (uint8_t)n}; }
constexpr rule U(int n) { return rule{UPCC, (uint8_t)n}; }

// Rows by object type, columns create, delete, update, link, unlink.
struct row {
    uint32_t type;
    rule r[5];
};
constexpr row table[] = {
    {PM_OBJ_PACKAGE, {W, D(4), S, W, W}},
    {PM_OBJ_SCRIPT_LOG, {D(2), D(4), D(7), W, W}},
    {PM_OBJ_ENVIRONMENT, {W, A, A, W, W}},
    {PM_OBJ_ATTRIBUTES, {D(2), A, D(6), W, W}},
    {PM_OBJ_PREFIXES, {W, A, A, W, W}},
    {PM_OBJ_NODE, {A, S, S, A, S}},
    {PM_OBJ_SUBNET, {D(2), D(4), S, D(10), D(13)}},
    {PM_OBJ_SUBNET6, {D(2), D(4), D(7), D(10), D(13)}},
    {PM_OBJ_SERVICE, {U(1), U(3), D(7), W, W}},
    {PM_OBJ_RESOURCE, {D(2), D(4), D(6), D(9), D(12)}},
    {PM_OBJ_CRITERIA, {D(2), D(4), D(6), W, W}},
    {PM_OBJ_STORAGE_GROUP, {A, A, W, W, W}},
    {PM_OBJ_DEPENDENCY, {S, A, S, S, A}},
    {PM_OBJ_DEP_CONDITION, {A, A, A, W, W}},
    {PM_OBJ_WEIGHT, {A, A, A, A, A}},
    {PM_OBJ_ACL, {A, A, A, W, W}},
};

const char *const op_word[] = {"create", "delete", "update", "link", "unlink"};

// The value of an object when it holds at least need bytes, else null.
const uint8_t *value_of(const cl_config_object *obj, uint32_t need)
{
    if (obj == nullptr)
        return nullptr;
    int size = cl_config_get_value_size(obj);
    const void *v = cl_config_get_value(obj);
    if (v == nullptr || size < 0 || (uint32_t)size < need)
        return nullptr;
    return static_cast<const uint8_t *>(v);
}

int short_value(const cl_config_object *obj, const char *what)
{
    const char *name = obj != nullptr ? cl_config_get_name(obj) : nullptr;
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Prepare - The %s value of object %s is shorter than its layout.\n", what,
            name != nullptr ? name : "(none)");
    return 22;
}

int package_update(pm_package *pkg, const cl_config_object *obj)
{
    if (down_or_running(pkg))
        return 0;
    const uint8_t *v = value_of(obj, PM_PKG_VALUE_SIZE);
    if (v == nullptr)
        return short_value(obj, "package");
    const bconfig_pkg &cur = pkg->p_config->pkg;
    if (strncmp((const char *)v + 60, cur.run_script, sizeof cur.run_script) != 0 ||
        strncmp((const char *)v + 1088, cur.halt_script, sizeof cur.halt_script) != 0) {
        state_line(pkg);
        PKG_LOG(CL_LOG_ACTION, 0, "Package %s not in proper state to change run or halt script.\n", pm_pkg_name(pkg));
        return 16;
    }
    if ((hm_get_be32(v + 56) & P_TYPE_MASK) != (pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]) & P_TYPE_MASK)) {
        state_line(pkg);
        PKG_LOG(CL_LOG_ACTION, 0, "Package %s not in proper state to change package type.\n", pm_pkg_name(pkg));
        return 16;
    }
    int32_t owner = (int32_t)pm_w(pkg->p_owner_info[PO_OWNER]);
    if ((pm_config_get_p_state(pkg) == P_RUNNING || !active_coordinator || pkg->p_coord_state == P_COORD_NONE) &&
        (owner_state(pkg) == P_RUNNING || owner != (int32_t)bc_local_node_id))
        return 0;
    PKG_LOG(CL_LOG_ACTION, 5,
            "Package state info: Coordinator state = %s, Owner state = %s Coord activity state = %d Owner =  %d, "
            "Active coordinator = %d.\n",
            pm_state_string(pkg), pm_owner_state_string(pkg), (int)pkg->p_coord_state, owner, (int)active_coordinator);
    return refuse(pkg, 5, PM_OBJ_PACKAGE);
}

int subnet_update(pm_package *pkg, const cl_config_object *obj)
{
    if (!down(pkg)) {
        const uint8_t *v = value_of(obj, PM_SUBNET_VALUE_SIZE);
        if (v == nullptr)
            return short_value(obj, "subnet");
        for (bc_p_subnet *s : cf_each<bc_p_subnet>(pkg->p_config->subnets)) {
            if (hm_get_be32((const uint8_t *)&s->subnet.subnet) == hm_get_be32(v) &&
                hm_get_be32((const uint8_t *)&s->subnet.cluster_interconnect) != hm_get_be32(v + 4)) {
                PKG_LOG(CL_LOG_ACTION, 0, "Package %s not in proper state to change interconnect attribute.\n",
                        pm_pkg_name(pkg));
                return 16;
            }
        }
    }
    return down_or_running(pkg) ? 0 : refuse(pkg, 7, PM_OBJ_SUBNET);
}

int node_delete(pm_package *pkg, const cl_config_object *obj)
{
    const uint8_t *v = value_of(obj, PM_NODE_VALUE_SIZE);
    if (v == nullptr)
        return short_value(obj, "node");
    if (pkg->p_coord_state == P_COORD_NONE && hm_get_be32(v) != pm_w(pkg->p_owner_info[PO_OWNER]))
        return 0;
    PKG_LOG(CL_LOG_ACTION, 0,
            "Prepare - Package %s not in proper state for configuration to remove the node from the package.\n",
            pm_pkg_name(pkg));
    return 16;
}

int node_unlink(pm_package *pkg, const cl_config_object *source)
{
    const uint8_t *v = value_of(source, 4);
    if (v == nullptr)
        return short_value(source, "linking node");
    if (hm_get_be32(v) != pm_w(pkg->p_owner_info[PO_OWNER]) || down(pkg))
        return 0;
    return refuse(pkg, 11, PM_OBJ_NODE);
}

int node_update(pm_package *pkg)
{
    uint32_t c = pm_config_get_p_state(pkg), o = owner_state(pkg);
    if ((c == P_NOT_OWNED || c == P_RUNNING) && (o == P_NOT_OWNED || o == P_RUNNING))
        return 0;
    return refuse(pkg, 8, PM_OBJ_NODE);
}

int dependency_rule(pm_package *pkg, const cl_config_object *obj)
{
    if (pkg->p_coord_state != P_COORD_NONE) {
        state_line(pkg);
        PKG_LOG(CL_LOG_ACTION, 0, "Prepare - Cannot change dependencies configuration for package %s while it's %s. (1)\n",
                pm_pkg_name(pkg), pm_state_string(pkg));
        return 16;
    }
    if (!active_coordinator || (pm_global_flags(pkg) & P_TYPE_MASK) != P_FAILOVER_TYPE ||
        (pm_config_get_p_state(pkg) == P_NOT_OWNED &&
         (pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) == 0))
        return 0;
    const uint8_t *v = value_of(obj, 4);
    if (v == nullptr)
        return short_value(obj, "dependency");
    pm_package *dependee = pm_find_pkg(hm_get_be32(v));
    if (dependee == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 3, "Prepare - Allowing dependency from package %s to a new package\n",
                pm_pkg_name(pkg));
        return 0;
    }
    if (pm_is_node_maintenance_on(dependee)) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Prepare - Cannot make package %s which is not down and disabled depend on package %s which is on "
                "maintenance mode\n",
                pm_pkg_name(pkg), pm_pkg_name(dependee));
        return 16;
    }
    return 0;
}

} // namespace

uint32_t pm_config_get_p_state(const pm_package *pkg)
{
    if (!active_coordinator)
        return P_NOT_OWNED;
    uint32_t global = pm_w(pkg->p_coord_info[PC_STATE]);
    switch (pm_global_flags(pkg) & P_TYPE_MASK) {
    case P_FAILOVER_TYPE:
    case P_SYSTEM_MULTI_NODE: return global;
    case P_MULTI_NODE:
        if (global == P_NOT_OWNED || global == P_STARTING || global == P_HALTING ||
            (global >= P_HALT_WAIT && global <= P_RECONFIGURING))
            return global;
        if (global == P_RUNNING) {
            for (const p_node *n : cf_each<p_node>(pkg->p_nodes)) {
                uint32_t s = pm_w(n->node_info[PN_STATE]);
                if (s != P_NO_STATUS && s != P_NOT_OWNED && s != P_RUNNING)
                    return s;
            }
            return P_RUNNING;
        }
        PM_ABORT("Unknown package state");
    default: PM_ABORT("Invalid PKG_TYPE.\n");
    }
    return P_NOT_OWNED;
}

int pm_config_validate_op(pm_package *pkg, const pm_config_op *op)
{
    if (op->kind < PM_OP_CREATE || op->kind > PM_OP_UNLINK) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Invalid Config operation type.\n");
        return 809;
    }
    const char *path = op->obj != nullptr ? cl_config_get_name(op->obj) : nullptr;
    uint32_t type = 0;
    if (path == nullptr || pm_config_get_object_type(path, &type) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Attempt to validate an unknown subcomponent type.\n");
        return 22;
    }
    int col = (int)op->kind - PM_OP_CREATE;
    const row *found = nullptr;
    for (const row &r : table)
        if (r.type == type)
            found = &r;
    rule r = found != nullptr ? found->r[col] : W;
    switch (r.kind) {
    case ALLOW: return 0;
    case WRONG:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Prepare - Invalid attempt to %s an object of the wrong type.\n", op_word[col]);
        return 22;
    case DOR: return down_or_running(pkg) ? 0 : refuse(pkg, r.number, type);
    case UPCC:
        if (pm_global_flags(pkg) & P_UPCC)
            return down_or_running(pkg) ? 0 : refuse(pkg, r.number, type);
        return down(pkg) ? 0 : refuse(pkg, r.number, type);
    case SPECIAL: break;
    }
    switch (type) {
    case PM_OBJ_PACKAGE: return package_update(pkg, op->obj);
    case PM_OBJ_SUBNET: return subnet_update(pkg, op->obj);
    case PM_OBJ_NODE:
        if (op->kind == PM_OP_DELETE)
            return node_delete(pkg, op->obj);
        if (op->kind == PM_OP_UNLINK)
            return node_unlink(pkg, op->source);
        return node_update(pkg);
    default: return dependency_rule(pkg, op->obj);
    }
}
