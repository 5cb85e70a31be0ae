// Generic resources of packages on the owner side (pm_genres.h): the
// type-26 status callbacks, the evaluation of one change for each package
// that lists the resource, and the resource check of the owner evaluation
// and of a package start.
#include "pkg/pm_genres.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/model/cdb_direct_util.h"
#include "config/model/cf_globals.h"
#include "config/model/genres_criteria.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo_text.h"

namespace {

const char genres_path[] = "/generic_resources";

// Keys of the status event yo.
const char key_name[] = "genres_name";
const char key_state[] = "genres_status_event_state";
const char key_value[] = "genres_status_event_value";
const char key_pkg[] = "genres_status_event_pkg_id";

bool known_state(uint32_t state)
{
    return state == PM_GENRES_UNINITIALIZED || state == PM_GENRES_DOWN || state == PM_GENRES_UP ||
           state == PM_GENRES_DETACHED;
}

// State and value of an entry's value of size bytes; false when the
// container is not whole or its global part too short to hold them.
bool entry_state(const void *value, uint32_t size, uint32_t *state, uint32_t *number)
{
    if (value == nullptr || pt_check_received(value, size) != 0)
        return false;
    void *pt = const_cast<void *>(value);
    if (pt_get_global_size(pt) < PM_GENRES_VALUE_OFFSET + 4)
        return false;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(pt));
    if (g == nullptr)
        return false;
    *state = hm_get_be32(g + PM_GENRES_STATE_OFFSET);
    *number = hm_get_be32(g + PM_GENRES_VALUE_OFFSET);
    return true;
}

const char *str_or(yo *map, const char *key, const char *none = "")
{
    yo *s = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return s != nullptr && yo_is_string(s) ? yo_string_get(s) : none;
}

// The list's resource map named name, or null.
yo *find_resource(yo *list, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
        yo *r = static_cast<yo *>(cl_list2_element_get_data(e));
        if (yo_is_map(r) && strcmp(str_or(r, key_name), name) == 0)
            return r;
    }
    return nullptr;
}

// The elements of a resource's "pkgs" list, or none.
cl_list2 *pkgs_of(yo *resource)
{
    yo *pkgs = yo_map_get(resource, "pkgs");
    return pkgs != nullptr && yo_is_list(pkgs) ? yo_get_list(pkgs) : nullptr;
}

bool before_start(const char *eval_type) { return strcasecmp(eval_type, GENRES_EVAL_BEFORE) == 0; }

// The owner states in which a change waits on the package until it is idle.
bool transitional(uint32_t state)
{
    switch (state) {
    case P_STARTING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING:
    case P_HALTING:
    case P_FAILING:
    case P_HALT_WAIT:
    case P_FAIL_WAIT: return true;
    default: return false;
    }
}

void free_private(void *data)
{
    auto *p = static_cast<pm_private_event *>(data);
    if (p == nullptr)
        return;
    yo *y = static_cast<yo *>(p->data[0]);
    if (y != nullptr)
        yo_delete(&y);
    hm_free(p);
}

// A held form of the change for this package alone.
cl_event *held_change(yo *status_event, pm_package *pkg)
{
    yo *copy = yo_duplicate(status_event);
    yo_set_int(copy, key_pkg, (int)pkg->id);
    auto *p = static_cast<pm_private_event *>(hm_alloc(sizeof(pm_private_event)));
    p->kind = PM_PRIVATE_GENRES;
    p->data[0] = copy;
    return cl_create_event(CL_PRIVATE_EVENT, p, free_private);
}

// The resource's status for the package: its state (simple) or the
// verdict of the package's up_criteria (extended).
int package_status(int type, uint32_t state, uint32_t value, const char *up_criteria)
{
    if (type == GENRES_TYPE_SIMPLE)
        return (int)state;
    return genres_evaluate_genres_criteria((long)(int32_t)value, up_criteria, nullptr);
}

// One change of one resource for one entry of its "pkgs" list.
void check_package(yo *status_event, yo *resource, yo *entry)
{
    const char *res_name = str_or(resource, key_name);
    const char *pkg_name = str_or(entry, "pkg_name");
    const char *eval_type = str_or(entry, "eval_type");
    const char *up_criteria = str_or(entry, "up_criteria");
    const int type = genres_get_genres_type_from_yo(resource);
    const int target = yo_get_int(status_event, key_pkg);
    const uint32_t state = (uint32_t)yo_get_int(status_event, key_state);
    const uint32_t value = (uint32_t)yo_get_int(status_event, key_value);

    // 1. The package, and whether the change is for it.
    pm_package *pkg = pm_find_pkg_by_name(pkg_name);
    if (target != -1 && (pkg == nullptr || (int)pkg->id != target))
        return;
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Package %s not found for generic resource %s.\n", pkg_name, res_name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "generic resource %s failed. No action taken.\n", res_name);
        return;
    }
    // 2. A configuration change of the package is in progress.
    if (pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Postponing generic resource status event until online configuration change completes for package "
                "%s(%d).\n",
                pkg_name, (int)pkg->id);
        cl_enqueue_event(pm_postponed_events, held_change(status_event, pkg));
        return;
    }
    // 3. Maintenance: only a start in progress (or no owner here) listens.
    PKG_LOG(CL_LOG_ACTION, 4, "owner Global flags = x%x\n", pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]));
    const uint32_t ostate = pm_w(pkg->p_owner_info[PO_STATE]);
    if ((pkg->p_local_flags & P_NODE_MAINTENANCE) && ostate != P_STARTING && ostate != P_NOT_OWNED) {
        PKG_LOG(CL_LOG_ACTION, 2,
                "Since package %s is in maintenance mode, the status of generic resource %s will not impact the "
                "status of the package.\n",
                pkg_name, res_name);
        return;
    }
    // 4. Eligibility follows a resource needed before the start.
    const int status = package_status(type, state, value, up_criteria);
    const bool before = before_start(eval_type);
    if (before) {
        if (status == PM_GENRES_DOWN) {
            PKG_LOG(CL_LOG_ACTION, 3, "pm_genres_check: generic resource down, notify not eligible.\n");
            pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 15);
        } else if (status == PM_GENRES_UP) {
            if (ostate == P_NOT_OWNED) {
                if (pm_owner_eval(pkg) == 1) {
                    PKG_LOG(CL_LOG_ACTION, 3, "pm_genres_check: notify ownership.\n");
                    pm_setup_notify_request(pkg, P_NOTIFY_OWNERSHIP, 0);
                } else {
                    PKG_LOG(CL_LOG_ACTION, 3, "pm_genres_check: notify not eligible.\n");
                    pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 15);
                }
            }
        } else {
            // An up_criteria without a known operator (logged by its reader).
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0,
                    "Generic resource %s of package %s has no status to evaluate; the change is ignored.\n",
                    res_name, pkg_name);
            return;
        }
    }
    // 5. The rest is the owner's; a busy owner takes it when idle.
    if ((int32_t)pm_w(pkg->p_owner_info[PO_OWNER]) != (int32_t)bc_local_node_id)
        return;
    if (transitional(ostate)) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing generic resource status event for package: %s with generic resource: %s\n",
                pkg_name, res_name);
        cl_enqueue_event(pkg->p_owner_status_events, held_change(status_event, pkg));
        return;
    }
    // 6. Down under the running package: it fails here.
    if (status != PM_GENRES_DOWN)
        return;
    switch (ostate) {
    case P_NOT_OWNED:
    case P_ABORT: return;
    case P_RUNNING: break;
    default:
        // Not a state an owner keeps while idle: logged, the change ignored.
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid package state %s of package %s for a generic resource event.\n",
                pkg_p_state_string(ostate), pkg_name);
        return;
    }
    if (type == GENRES_TYPE_SIMPLE)
        PKG_LOG(CL_LOG_EVENT, 0, "Generic resource %s in package %s has gone down.\n", res_name, pkg_name);
    else
        PKG_LOG(CL_LOG_EVENT, 0, "Generic resource %s in package %s does not satisfy the 'up_criteria': %s.\n",
                res_name, pkg_name, up_criteria);
    if (pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]) & 0x2u) // node fail fast
        pm_fail_node(pkg);
    PKG_LOG(CL_LOG_ACTION, 1, "Halting package %s.\n", pkg_name);
    if (before) {
        pm_setup_notify_request(pkg, P_NOTIFY_FAIL_WAIT, 15);
        return;
    }
    char node[64];
    pm_get_node_name_by_id(bc_local_node_id, node, sizeof node);
    PKG_LOG(CL_LOG_EVENT, 0, "Disabled node %s from running package %s.\n", node, pkg_name);
    pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15);
}

} // namespace

int pm_create_genres_callbacks(void)
{
    return pm_env_now->service_status_callback(ST_GENERIC_RESOURCE, pm_event_queue);
}

yo *pm_get_genres_yo(void)
{
    cdbd::conn c;
    if (c.open(nullptr, nullptr) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to read %s: no configuration database.\n", genres_path);
        return nullptr;
    }
    cdbd::objset set;
    int rc = cdbd::lookup(c.h, genres_path, 0, set, nullptr);
    cl_config_object *o = rc == 0 ? set.first() : nullptr;
    if (o == nullptr) {
        if (rc != 0 && rc != ENOENT)
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to read %s: lookup failed (%d).\n", genres_path, rc);
        c.close(0);
        return nullptr;
    }
    int size = cl_config_get_value_size(o);
    const char *bytes = static_cast<const char *>(cl_config_get_value(o));
    // The stored text ends in its NUL; a value without one is read up to
    // its size only.
    std::string text = bytes != nullptr && size > 0 ? std::string(bytes, strnlen(bytes, (size_t)size)) : std::string();
    c.close(0);
    if (text.empty()) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "The value of %s is empty; no generic resources are used.\n", genres_path);
        return nullptr;
    }
    yo *list = yo_unserialize(text.c_str(), text.size() + 1);
    if (list == nullptr || !yo_is_list(list)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "The value of %s (%d bytes) is not a list of generic resources; ignored.\n",
                genres_path, size);
        if (list != nullptr)
            yo_delete(&list);
        return nullptr;
    }
    return list;
}

int pm_get_genres_status(const char *name, int type, const char *up_criteria, const char *eval_type,
                         const char *pkg_name, int *status, const char *prefix)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int rc = st_get_status(0, ST_GENERIC_RESOURCE, name, &size, &value, &hsize, &history);
    if (rc == 0 && value != nullptr && size > 0) {
        uint32_t state = 0, number = 0;
        bool ok = entry_state(value, size, &state, &number);
        st_free_status(&value, &history);
        if (!ok || !known_state(state)) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Status of generic resource %s cannot be read (%u bytes, state %u).\n",
                    name, size, ok ? state : 0u);
            return 0;
        }
        *status = package_status(type, state, number, up_criteria);
        if (*status == PM_GENRES_DOWN) {
            if (type == GENRES_TYPE_SIMPLE)
                PKG_LOG(CL_LOG_EVENT, 0, "%s: Generic resource: %s of type: %s, configured in package %s is DOWN.\n",
                        prefix, name, eval_type, pkg_name);
            else
                PKG_LOG(CL_LOG_EVENT, 0,
                        "%s: Generic resource: %s of type: %s, configured in package %s does not satisfy the "
                        "'up_criteria': %s.\n",
                        prefix, name, eval_type, pkg_name, up_criteria);
        }
        return 1;
    }
    st_free_status(&value, &history);
    if (rc == ENOENT || rc == 0) {
        if (before_start(eval_type))
            PKG_LOG(CL_LOG_ACTION, 0, "%s: Status for generic resource %s is not yet available.\n", prefix, name);
    } else {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to find status for generic resource %s, ret=%d.\n", name, rc);
    }
    return 0;
}

int pm_genres_check_package_here(pm_package *pkg, int skip_during_start, int severity)
{
    yo *list = pm_get_genres_yo();
    if (list == nullptr)
        return 1;
    const char *pkg_name = pm_pkg_name(pkg);
    const char *prefix = severity == 1 ? "Warning" : "ERROR";
    int result = 1;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
        yo *r = static_cast<yo *>(cl_list2_element_get_data(e));
        if (!yo_is_map(r))
            continue;
        cl_list2 *pkgs = pkgs_of(r);
        yo *entry = nullptr;
        for (cl_list2_element *p = cl_list2_first(pkgs); p != nullptr && entry == nullptr; p = cl_list2_next(p)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(p));
            if (yo_is_map(m) && strcmp(str_or(m, "pkg_name"), pkg_name) == 0)
                entry = m;
        }
        if (entry == nullptr)
            continue;
        const char *name = str_or(r, key_name);
        const char *eval_type = str_or(entry, "eval_type");
        if (skip_during_start && !before_start(eval_type)) {
            PKG_LOG(CL_LOG_ACTION, 2, "Ignoring status check for generic resource: %s of type: %s, in package %s.\n ",
                    name, eval_type, pkg_name);
            continue;
        }
        int status = 0;
        int read = pm_get_genres_status(name, genres_get_genres_type_from_yo(r), str_or(entry, "up_criteria"),
                                        eval_type, pkg_name, &status, prefix);
        if (before_start(eval_type)) {
            if (read != 1 || status != PM_GENRES_UP)
                result = 0;
        } else if (read == 1 && status == PM_GENRES_DOWN) {
            result = 0;
        }
    }
    if (result == 0 && !(pkg->p_local_flags & P_NODE_MAINTENANCE) && severity == 1) {
        char node[64];
        pm_get_node_name_by_id(bc_local_node_id, node, sizeof node);
        PKG_LOG(CL_LOG_ACTION, 0, "Node %s cannot own package %s\n.", node, pkg_name);
    }
    yo_delete(&list);
    return result;
}

void pm_genres_process_status_event(yo *status_event)
{
    const char *name = str_or(status_event, key_name, nullptr);
    if (name == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "A generic resource status event without a resource name; ignored.\n");
        return;
    }
    yo *list = pm_get_genres_yo();
    if (list == nullptr)
        return;
    yo *resource = find_resource(list, name);
    if (resource != nullptr) {
        const uint32_t state = (uint32_t)yo_get_int(status_event, key_state);
        const int32_t value = yo_get_int(status_event, key_value);
        const int type = genres_get_genres_type_from_yo(resource);
        bool ignored = state == PM_GENRES_DETACHED || (type == GENRES_TYPE_SIMPLE && state == PM_GENRES_UNINITIALIZED) ||
                       (type != GENRES_TYPE_SIMPLE && value == 0);
        if (!ignored)
            for (cl_list2_element *p = cl_list2_first(pkgs_of(resource)); p != nullptr; p = cl_list2_next(p)) {
                yo *m = static_cast<yo *>(cl_list2_element_get_data(p));
                if (yo_is_map(m))
                    check_package(status_event, resource, m);
            }
    }
    yo_delete(&list);
}

void pm_genres_status_event(cl_event *event)
{
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing generic resource status event until cluster reformation is completed. \n");
        cl_insert_event(pm_postponed_owner_events, nullptr, event);
        return;
    }
    auto *req = static_cast<st_request *>(cl_get_event(event));
    // Only this node's resources are ours; a deleted entry says nothing.
    if (req == nullptr || req->name == nullptr || (req->flags & ST_REQUEST_DELETE) ||
        (req->node_id != 0 && req->node_id != bc_local_node_id))
        return st_done_event(event);
    uint32_t state = 0, value = 0;
    if (!entry_state(req->value, req->value_size, &state, &value)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The status of generic resource %s cannot be read (%u bytes); ignored.\n",
                req->name, req->value_size);
        return st_done_event(event);
    }
    PKG_LOG(CL_LOG_ACTION, 2, "pm_genres_status_event: generic resource %s has been set to state: %d, value:%d\n",
            req->name, (int)state, (int)value);
    if (!known_state(state)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Generic resource %s has an unknown state %u; ignored.\n", req->name,
                state);
        return st_done_event(event);
    }
    yo *y = yo_map_create();
    yo_set_string(y, key_name, req->name);
    yo_set_int(y, key_state, (int)state);
    yo_set_int(y, key_value, (int)value);
    yo_set_int(y, key_pkg, -1);
    pm_genres_process_status_event(y);
    yo_delete(&y);
    st_done_event(event);
}

void pm_genres_private_event(cl_event *event)
{
    auto *p = static_cast<pm_private_event *>(cl_get_event(event));
    yo *y = p != nullptr ? static_cast<yo *>(p->data[0]) : nullptr;
    if (p != nullptr)
        p->data[0] = nullptr;
    if (y != nullptr) {
        pm_genres_process_status_event(y);
        yo_delete(&y);
    }
    cl_delete_event(event);
}
