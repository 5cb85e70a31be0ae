// The checks a run or halt command passes before it begins: the run and
// halt pre-checks of one package on one node (text form: the request's
// node; yo form: every node of every package element still unrefused),
// and the check that no related package (a run's predecessors, a halt's
// successors, as the placement model knows them) is busy.
//
// A failing check answers the command (status, detail or the yo's per-node
// results) and frees it; the caller's walk over the pending commands goes
// on with the next one.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "cm2/hxcored_cm2.h"
#include "pe/pe.h"
#include "pkg/pm_coord.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// The membership view (the configured nodes) for one check.
class view {
  public:
    view()
    {
        int rc = clm_get_cluster_info(nullptr, &c_, 0, nullptr);
        PM_ASSERT(rc == 0);
    }
    ~view() { clm_free_cluster(&c_); }
    view(const view &) = delete;
    view &operator=(const view &) = delete;
    bool has(uint32_t id) const { return id != 0 && clm_find_node_by_id(c_, id) != nullptr; }
    std::string name(uint32_t id) const
    {
        const char *n = clm_find_node_name_by_id(c_, id);
        return n != nullptr ? n : std::to_string(id);
    }

  private:
    clm_cluster *c_ = nullptr;
};

struct check_result {
    uint32_t status = 0;
    uint32_t detail = 0;
    bool ok() const { return status == 0; }
};

check_result fail(uint32_t status, uint32_t detail = 0) { return check_result{status, detail}; }

// pm_run_cmd_pre_check_private: may the package start on target, as asked
// by requester?
check_result run_check(pm_package *pkg, const view &v, uint32_t requester, uint32_t target)
{
    const char *name = pm_pkg_name(pkg);
    if (!v.has(requester) || !v.has(target)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Node id %d is no longer in configuration to complete start command on package %s.\n",
                (int)(v.has(requester) ? target : requester), name);
        return fail(ENOSYS);
    }
    p_node *t = pm_find_node(pkg, target);
    if (t == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s on unconfigured node %s\n", name,
                v.name(target).c_str());
        return fail(ENOSYS);
    }
    PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to start package %s on node %s.\n", v.name(requester).c_str(),
            name, v.name(target).c_str());
    if (!(pm_w(t->node_info[PN_LOCAL_FLAGS]) & P_NODE_ENABLED)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s. Node %s not enabled to run it.\n", name,
                v.name(target).c_str());
        return fail(ENOLINK);
    }
    uint32_t type = pm_global_flags(pkg) & P_TYPE_MASK;
    uint32_t state = pm_w(t->node_info[PN_STATE]);
    int32_t owner = (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
    PKG_LOG(CL_LOG_ACTION, 3, "NODE_ID = %d, PKG_TYPE_MULTI = %d, P_STATE = %d P_OWNER = %d\n", (int)target,
            type != P_FAILOVER_TYPE ? 1 : 0, (int)state, (int)owner);
    // A node that is down holds no state of the package either: asked like
    // a node the package does not run on.
    if (owner == -1 || (owner == 0 && (state == P_NOT_OWNED || state == P_NO_STATUS))) {
        uint32_t member = 0;
        if (pm_node_status(target, &member) != 0) {
            if (state != P_NO_STATUS) {
                PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s. Cannot determine active cluster members.\n",
                        name);
                return fail(EINVAL);
            }
            PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s. Node %s is not an active member in cluster.\n",
                    name, v.name(target).c_str());
            return fail(ENXIO);
        }
        if (member == 1) {
            if (t->owner_eval_status == 1)
                return check_result{};
            PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s. Node %s is not able to run it.\n", name,
                    v.name(target).c_str());
            return fail(EIO, PM_DETAIL_CANNOT_RUN);
        }
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s. Node %s is not an active cluster member.\n", name,
                v.name(target).c_str());
        return fail(ENXIO);
    }
    if (owner != 0 && (uint32_t)owner != target) {
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s already running on node %s.\n", name, v.name((uint32_t)owner).c_str());
        return fail(EACCES, (uint32_t)owner);
    }
    switch (state) {
    case P_RUNNING:
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s already running on node %s.\n", name, v.name(target).c_str());
        return fail(EACCES, target);
    case P_DETACHED:
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s is detached on node %s.\n", name, v.name(target).c_str());
        return fail(EIO, PM_DETAIL_DETACHED);
    case P_ABORT:
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s is halt_aborted on node %s.\n", name, v.name(target).c_str());
        return fail(EIO, PM_DETAIL_HALT_ABORTED);
    case P_NOT_OWNED:
    case P_STARTING:
    case P_HALTING:
    case P_RELOCATE_WAIT:
    case P_HALT_WAIT:
    case P_START_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING:
        // The owners' notifications move a node on while a command waits;
        // a node on the way is no place to start on.
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to start package %s on node %s: it is %s there.\n", name,
                v.name(target).c_str(), pkg_p_state_string(state));
        return fail(EIO, PM_DETAIL_IN_PROGRESS);
    default: PM_ABORT("Unknown package state");
    }
}

// pm_halt_cmd_pre_check_private: may the package be halted on target (0:
// everywhere, -1: it has no owner), as asked by requester?
check_result halt_check(pm_package *pkg, const view &v, uint32_t requester, int32_t target)
{
    const char *name = pm_pkg_name(pkg);
    if (!v.has(requester)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Node id %d is not found in cluster configuration to complete halt command on package %s.\n",
                (int)requester, name);
        return fail(ENOSYS);
    }
    if (target == 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to halt package %s.\n", v.name(requester).c_str(), name);
        return check_result{};
    }
    if (target == -1) {
        PKG_LOG(CL_LOG_ACTION, 1, "Package %s is already halted.\n", name);
        return fail(EACCES);
    }
    uint32_t t = (uint32_t)target;
    if (v.has(t) && pm_find_node(pkg, t) != nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1, "Request from node %s to halt package %s on node %s.\n", v.name(requester).c_str(),
                name, v.name(t).c_str());
        return check_result{};
    }
    if (v.has(t)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to halt package %s on unconfigured node %s.\n", name, v.name(t).c_str());
        return fail(ENOSYS);
    }
    PKG_LOG(CL_LOG_ACTION, 1, "Node id %d is not found in cluster configuration to complete halt command on package %s.\n",
            (int)t, name);
    return fail(ENOSYS);
}

// A text-form command that failed its check is answered.
int answer_text(pm_package *pkg, cl_event *event, const check_result &r)
{
    if (r.ok())
        return 1;
    pm_command *cmd = pm_cmd_of(event);
    cmd->status = r.status;
    if (r.detail != 0)
        cmd->detail = r.detail;
    pkg_complete_command(pkg, event, 0);
    return 0;
}

void set_node_result(yo *node, const check_result &r)
{
    pm_yo_put_int(node, "status", (int)r.status);
    if (r.detail != 0)
        pm_yo_put_int(node, "node_pkg_error", (int)r.detail);
}

uint32_t u32_of(yo *map, const char *key) { return yo_get_ubit32(map, key); }

template <class F> void each_child(yo *list, F f)
{
    if (list == nullptr || !yo_is_list(list))
        return;
    for (cl_list2_element *l = yo_get_list(list)->first; l != nullptr; l = l->next)
        f(static_cast<yo *>(cl_list2_element_get_data(l)));
}

// f(element, package) for each "packages" element of a yo command still
// unrefused whose package is known.
template <class F> void each_open_package(pm_command *cmd, F f)
{
    each_child(yo_map_get(cmd->yo_req, "packages"), [&](yo *e) {
        if (yo_get_int(e, "pkg_error") != PM_YO_PKG_NOT_FAILED)
            return;
        pm_package *p = pm_find_pkg(u32_of(e, "package_id"));
        if (p != nullptr)
            f(e, p);
    });
}

// The yo form's end when no node passed: the command is answered.
int yo_result(pm_package *pkg, cl_event *event, bool passed)
{
    if (passed)
        return 1;
    pkg_complete_command(pkg, event, 0);
    return 0;
}

} // namespace

int pm_node_in_view(uint32_t node_id)
{
    view v;
    return v.has(node_id) ? 1 : 0;
}

int pm_node_status(uint32_t node_id, uint32_t *state)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    if (st_get_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, &size, &value, &hsize, &history) != 0)
        return EINVAL;
    int rc = pm_cluster_status_node_state(value, size, node_id, state);
    st_free_status(&value, &history);
    return rc;
}

int32_t pm_halt_cmd_target_node(pm_package *pkg, pm_command *cmd)
{
    switch (pm_global_flags(pkg) & P_TYPE_MASK) {
    case P_MULTI_NODE: PM_ASSERT(cmd->reply_flag == 1); return (int32_t)pm_cmd_req(cmd).node_id;
    case P_SYSTEM_MULTI_NODE: PM_ASSERT(cmd->reply_flag == 1); return 0;
    default: return (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
    }
}

int pm_run_cmd_pre_check(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    view v;
    uint32_t requester = pm_cmd_sender(cmd);
    if (cmd->yo_flag == 0)
        return answer_text(pkg, event, run_check(pkg, v, requester, pm_cmd_req(cmd).node_id));
    bool passed = false;
    each_open_package(cmd, [&](yo *e, pm_package *p) {
        const char *pname = pm_pkg_name(p);
        bool maint = pm_is_node_maintenance_on(p) != 0;
        std::string deps;
        if (!maint && pm_check_pkg_dependencies_in_maintenance(p, &deps) > 0) {
            PKG_LOG(CL_LOG_ACTION, 1, "package %s dependencies:%s are in maintenance \n", pname, deps.c_str());
            pm_yo_put_int(e, "pkg_error", EINVAL);
            return;
        }
        each_child(yo_map_get(e, "nodes"), [&](yo *n) {
            uint32_t node = u32_of(n, "node_id");
            if ((pm_global_flags(p) & P_TYPE_MASK) == P_MULTI_NODE && pkg_node_in_transient_state(p, cmd, node, 1)) {
                std::string nn = v.name(node);
                PKG_LOG(CL_LOG_ACTION, 1,
                        "Unable to start package %s, on Node %s, an earlier command or operation on Node %s is in "
                        "progress. \n",
                        pname, nn.c_str(), nn.c_str());
                set_node_result(n, fail(EIO, PM_DETAIL_IN_PROGRESS));
                return;
            }
            check_result r = run_check(p, v, requester, node);
            if (!r.ok()) {
                set_node_result(n, r);
                return;
            }
            p_node *pn = pm_find_node(p, node);
            if (maint && !(pm_w(pn->node_info[PN_LOCAL_FLAGS]) & P_NODE_MAINTENANCE)) {
                PKG_LOG(CL_LOG_ACTION, 1,
                        "Unable to run package %s on node %d because it is not in maintenance mode on that node.\n",
                        pname, (int)node);
                set_node_result(n, fail(EFAULT));
                return;
            }
            const char *env = yo_get_string(e, "environment");
            if (env != nullptr && env[0] != '\0') {
                yo *map = yo_unserialize(env, strlen(env) + 1);
                if (map == nullptr || !yo_is_map(map)) {
                    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Unable to run package %s on node %d: its environment is no yo map.\n",
                            pname, (int)node);
                    if (map != nullptr)
                        yo_delete(&map);
                    set_node_result(n, fail(EINVAL));
                    return;
                }
                PKG_LOG(CL_LOG_ACTION, 3, "cmd_run: environment %s passed.\n", env);
                if (pn->node_env_yo != nullptr)
                    yo_delete(&pn->node_env_yo);
                pn->node_env_yo = map;
            }
            passed = true;
        });
    });
    return yo_result(pkg, event, passed);
}

int pm_halt_cmd_pre_check(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    view v;
    uint32_t requester = cmd->yo_flag == 0 && cmd->reply_flag == 1 ? pm_cmd_sender(cmd) : bc_local_node_id;
    if (cmd->yo_flag == 0)
        return answer_text(pkg, event, halt_check(pkg, v, requester, pm_halt_cmd_target_node(pkg, cmd)));
    bool passed = false;
    each_open_package(cmd, [&](yo *e, pm_package *p) {
        const char *pname = pm_pkg_name(p);
        uint32_t global = pm_w(p->p_coord_info[PC_STATE]);
        each_child(yo_map_get(e, "nodes"), [&](yo *n) {
            uint32_t node = u32_of(n, "node_id");
            if ((pm_global_flags(p) & P_TYPE_MASK) == P_MULTI_NODE && pkg_node_in_transient_state(p, cmd, node, 1)) {
                PKG_LOG(CL_LOG_ACTION, 1,
                        "Unable to halt package %s, on Node %s, an earlier command or operation is still in progress. \n",
                        pname, v.name(node).c_str());
                set_node_result(n, fail(EIO, PM_DETAIL_IN_PROGRESS));
                return;
            }
            if (global == P_RUNNING || global == P_DETACHED) {
                uint32_t s = pm_get_node_p_state(p, (int32_t)node);
                if (s == P_DETACHED) {
                    set_node_result(n, fail(EBUSY));
                    return;
                }
                // A node that is down, or in a state a halt cannot take it
                // from, is refused rather than trusted.
                p_node *pn = pm_find_node(p, node);
                if (pn != nullptr && pm_w(pn->node_info[PN_STATE]) == P_NO_STATUS) {
                    PKG_LOG(CL_LOG_ACTION, 1, "Unable to halt package %s on node %s: it is not an active cluster member.\n",
                            pname, v.name(node).c_str());
                    set_node_result(n, fail(ENXIO));
                    return;
                }
                if (s != P_NOT_OWNED && s != P_RUNNING) {
                    PKG_LOG(CL_LOG_ACTION, 1, "Unable to halt package %s on node %s: it is %s there.\n", pname,
                            v.name(node).c_str(), pkg_p_state_string(s));
                    set_node_result(n, fail(EACCES));
                    return;
                }
            }
            check_result r = halt_check(p, v, requester, (int32_t)node);
            if (!r.ok()) {
                set_node_result(n, r);
                return;
            }
            passed = true;
        });
    });
    return yo_result(pkg, event, passed);
}

int pm_cmd_mocking(pm_package *pkg, pm_command *cmd, cl_event *event)
{
    bool run = cmd->op == PM_CMD_RUN;
    if (run) {
        if (!pm_run_cmd_pre_check(pkg, event)) {
            PKG_LOG(CL_LOG_ACTION, 3, "Run command pre-check failed. \n");
            return 0;
        }
    } else if (cmd->op == PM_CMD_HALT) {
        if (!pm_halt_cmd_pre_check(pkg, event)) {
            PKG_LOG(CL_LOG_ACTION, 3, "Halt command pre-check failed. \n");
            return 0;
        }
    } else {
        return 1;
    }
    const char *what = run ? "run" : "halt";
    const char *name = pm_pkg_name(pkg);
    if (pm_pe_handle == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 1, "No placement model: the packages related to %s are not checked.\n", name);
        return 1;
    }
    cl_list one;
    cl_list_init(&one);
    pe_pkg_list_entry *entry = pe_create_pkg_list_entry(nullptr);
    entry->pkg_id = (int32_t)pkg->id;
    cl_list_enqueue(&one, entry);
    cl_list *related = pe_get_related_pkgs(pm_pe_handle, &one, run ? PE_GET_RELATED_FOR_RUN : PE_GET_RELATED_FOR_HALT,
                                           nullptr);
    pe_destroy_pkg_list_entry_list2(&one, 0, nullptr);
    bool busy = false;
    for (auto *e = reinterpret_cast<pe_pkg_list_entry *>(related->first); e != nullptr && !busy; e = e->next) {
        pm_package *rp = pm_find_pkg((uint32_t)e->pkg_id);
        if (rp == nullptr) {
            if (pm_config_state != PM_CONFIG_BUSY)
                PM_ABORT("Could not find related package");
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Command to %s package %s cannot be processed. An online operation is in progress for related "
                    "package %s\n",
                    what, name, e->pep != nullptr ? e->pep->name : "");
            busy = true;
            break;
        }
        const char *rname = pm_pkg_name(rp);
        if (rp->p_config_state != P_CONFIG_NONE || rp->online_inquiry == 1) {
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Command to %s package %s cannot be processed. An online operation is in progress for related "
                    "package %s\n",
                    what, name, rname);
            busy = true;
            break;
        }
        if (pm_state_is_transitional(pm_w(rp->p_coord_info[PC_STATE])) || rp->p_coord_state != P_COORD_NONE) {
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Command to %s package %s cannot be processed. Related package %s is in transition or there is "
                    "a coordinator activity in progress\n",
                    what, name, rname);
            busy = true;
        }
        int reqs = cl_event_queue_size(rp->p_coord_pending_reqs);
        if (reqs != 0) {
            PKG_LOG(CL_LOG_ACTION, 3, "p_coord_pending_reqs queue size = %d. \n", reqs);
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Command to %s package %s cannot be processed. There is a coordinator activity on related package "
                    "%s\n",
                    what, name, rname);
            busy = true;
        }
    }
    pe_destroy_pkg_list_entry_list(related, nullptr);
    if (!busy)
        return 1;
    cmd->status = EAGAIN;
    if (cmd->yo_flag == 1) {
        yo *e = yo_list_find_by_value(yo_map_get(cmd->yo_req, "packages"), "package_id",
                                      std::to_string(pkg->id).c_str());
        if (e != nullptr)
            pm_yo_put_int(e, "pkg_error", EAGAIN);
    }
    pkg_complete_command(pkg, event, 0);
    return 0;
}
