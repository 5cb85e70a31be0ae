// Log lines and dumps of the placement engine.
#include "pe/pe_log.h"

#include <stddef.h>

#include "pe/pe_internal.h"
#include "pe/pe_model.h"
#include "pe/pe_text.h"
#include "utils/core/cl_var_buf.h"

unsigned int pe_node_data_log_enabled = 0;
const char *pkg_node_blank_filler = "            ";

namespace {

// The dependency-status changes are reported in the configuration
// library's module.
constexpr int CNF_LOG_MODULE = CL_MOD_CNF;

const char *const action_filler = "                       "; // 23 blanks

const char *avail_text(int flag) { return flag == 1 ? "A" : "N"; }
const char *elig_text(int flag) { return flag == 1 ? "E" : "I"; }

} // namespace

extern "C" {

// ---- Actions ------------------------------------------------------------

void pe_log_instance_action(const char *prefix, const pe_pkg *pkg,
                            const pe_pkg_node *inst, int level, cl_clogh *log)
{
    int node_id = inst->node_id;
    if (pkg->type == PE_FAILOVER_PKG && inst->next_state == PE_DOWN)
        node_id = 0;
    const char *halter = " ";
    if (inst->halter_id != 0)
        halter = inst->halter_pkg_name ? inst->halter_pkg_name : "";
    cl_clog(log, CL_LOG_ACTION, level, PE_LOG_MODULE,
            "%s: pkg_name %s new_state=%s node_id=%d\n %s halt_reason=%s, "
            "halter_id=%d(%s) old_state %s\n",
            prefix, pkg->name, pe_pkg_state_to_str(inst->next_state, log),
            node_id, action_filler,
            pe_pkg_halt_reason_to_str(inst->halt_reason, log), inst->halter_id,
            halter, pe_pkg_state_to_str(inst->state, log));
}

void pe_log_pkg_action(const char *prefix, const pe_pkg *pkg,
                       const pe_pkg_action *action, int level, cl_clogh *log)
{
    if (!action)
        return;
    for (auto *i = pe_first<pe_pkg_node>(action->instance_actions); i; i = i->next)
        pe_log_instance_action(prefix, pkg, i, level, log);
}

void pe_log_action_list(const char *prefix, const pe_handle *handle,
                        const cl_list *actions, int level, cl_clogh *log)
{
    if (!actions)
        return;
    for (auto *a = pe_first<pe_pkg_action>(*actions); a; a = a->next) {
        const pe_pkg *pkg = pe_lookup_pkg(handle, a->pkg_id, log);
        PE_ASSERT(pkg != NULL, log);
        pe_log_pkg_action(prefix, pkg, a, level, log);
    }
}

// ---- The model ----------------------------------------------------------

void pe_log_pkgs_in_array(pe_pkg *const *pkgs, int size, int level,
                          cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, level, PE_LOG_MODULE,
            "pe_log_pkgs_in_array:  size=%d\n", size);
    for (int i = 0; i < size; i++)
        pe_log_package_info(pkgs[i], level, CL_LOG_ACTION, log);
}

void pe_dump_handle(const pe_handle *handle, int level, cl_clogh *log)
{
    pe_dump_handle2(handle, level, CL_LOG_ACTION, log);
}

void pe_dump_handle2(const pe_handle *handle, int level, int category,
                     cl_clogh *log)
{
    cl_clog(log, category, level, PE_LOG_MODULE, "All_packages:\n");
    cl_clog(log, category, level, PE_LOG_MODULE, "Load Balance: %s",
            handle->load_balancing == 1 ? "ON" : "OFF");
    pe_log_weight_default_list("", handle->weight_defaults, level, category, log);
    pe_log_all_cl_nodes("", handle, level, category, log);
    pe_log_pkg_list("", handle->pkgs, level, category, log);
}

void pe_log_weight_default_list(const char *prefix, cl_list2 *list, int level,
                                int category, cl_clogh *log)
{
    if (!list) {
        cl_clog(log, category, level, PE_LOG_MODULE,
                "%s: Weight_default_list: number of weight defaults = 0\n",
                prefix);
        return;
    }
    cl_clog(log, category, level, PE_LOG_MODULE,
            "%s: Weight_default_list: number of weight defaults = %d\n", prefix,
            cl_list2_size(list));
    pe_each2<pe_weight>(list, [&](pe_weight *w) {
        cl_clog(log, category, level, PE_LOG_MODULE,
                "    weight name=%s value=%f\n", w->name, double(w->value));
    });
}

void pe_log_cl_node_list(const char *prefix, cl_list2 *list, int level,
                         int category, cl_clogh *log)
{
    if (!list) {
        cl_clog(log, category, level, PE_LOG_MODULE,
                "%s: Node_capacity_list: number of cl nodes = 0\n", prefix);
        return;
    }
    cl_clog(log, category, level, PE_LOG_MODULE,
            "%s: Node_capacity_list: number of cl nodes = %d\n", prefix,
            cl_list2_size(list));
    pe_each2<pe_cl_node>(list, [&](pe_cl_node *n) {
        log_cl_node(n, level, category, log);
    });
}

void pe_log_all_cl_nodes(const char *prefix, const pe_handle *handle,
                         int level, int category, cl_clogh *log)
{
    pe_log_cl_node_list(prefix, handle->cl_nodes, level, category, log);
}

void log_cl_node(const pe_cl_node *clnp, int level, int category, cl_clogh *log)
{
    PE_ASSERT(clnp != NULL, log);
    cl_clog(log, category, level, PE_LOG_MODULE,
            "    Cl_node for node %s: id = %d  num_caps = %d\n", clnp->name,
            clnp->id, cl_list2_size(clnp->capacities));
    pe_each2<pe_capacity>(clnp->capacities, [&](pe_capacity *c) {
        cl_clog(log, category, level, PE_LOG_MODULE, "         capacity %s %f\n",
                c->name, double(c->value));
    });
}

void pe_log_pkg_list(const char *prefix, const cl_list *pkgs, int level,
                     int category, cl_clogh *log)
{
    cl_clog(log, category, level, PE_LOG_MODULE, "%s: Package_list:(%d)\n",
            prefix, pe_count(*pkgs));
    for (auto *p = pe_first<pe_pkg>(*pkgs); p; p = p->next)
        pe_log_package_info(p, level, category, log);
}

void pe_log_package_info(const pe_pkg *pkgp, int level, int category,
                         cl_clogh *log)
{
    PE_ASSERT(pkgp != NULL, log);
    cl_clog(log, category, level, PE_LOG_MODULE,
            "    Package info for %s: id = %d pri = %d type = %s "
            "failover_policy = %s failback = %s switching_flag = %s "
            "gstate = %s fop_owner=%d maintenance_flag = %s  detached_flag = %s\n",
            pkgp->name, pkgp->id, int(pkgp->priority),
            pe_pkg_type_to_str(pkgp->type, log),
            pe_failover_policy_to_str(pkgp->failover_policy, log),
            pe_failback_policy_to_str(pkgp->failback_policy, log),
            pe_pkg_switch_to_str(pkgp->switching_flag),
            pe_pkg_state_to_str(pkgp->global_state, log),
            pkgp->fop_owner ? int(pkgp->fop_owner->node_id) : 0,
            pe_pkg_maint_to_str(pkgp->maintenance_flag),
            pe_pkg_detached_to_str(pkgp->detached_flag));
    log_node_info(pkgp, level, category, log);
    log_pkg_weight(pkgp, level, category, log);
    log_pkg_dependees(pkgp, level, category, log);
    log_pkg_dependents(pkgp, level, category, log);
}

void log_node_info(const pe_pkg *pkg, int level, int category, cl_clogh *log)
{
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next)
        cl_clog(log, category, level, PE_LOG_MODULE,
                "        node %d avail=%s order=%d state=%s maint=%s "
                "detached_flag = %s\n",
                n->node_id, avail_text(n->available), int(n->order),
                pe_pkg_state_to_str(n->state, log),
                pe_pkg_maint_to_str(n->maintenance_flag),
                pe_pkg_detached_to_str(n->detached_flag));
}

void log_pkg_weight(const pe_pkg *pkg, int level, int category, cl_clogh *log)
{
    pe_each2<pe_weight>(pkg->weights, [&](pe_weight *w) {
        cl_clog(log, category, level, PE_LOG_MODULE,
                "        weight name=%s value=%f\n", w->name, double(w->value));
    });
}

void log_pkg_dependees(const pe_pkg *pkg, int level, int category, cl_clogh *log)
{
    cl_clog(log, category, level, PE_LOG_MODULE, "        %s dependees (%d):\n",
            pkg->name, pe_count(pkg->dependees));
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        pe_log_a_dependee(d, "", level, category, log);
}

void pe_log_a_dependee(const pe_dependee *dep, const char *prefix, int level,
                       int category, cl_clogh *log)
{
    cl_clog(log, category, level, PE_LOG_MODULE,
            "%s            dependency:%s dependee_id=%d dependee_name=%s "
            "status=%s loc=%s\n",
            prefix, dep->dependency_name, dep->dependee_id,
            dep->dependee_pep ? dep->dependee_pep->name : "NULL",
            pe_dep_condition_to_str(dep->dependee_cond, log),
            pe_dep_location_to_str(dep->location, log));
}

void log_pkg_dependents(const pe_pkg *pkg, int level, int category,
                        cl_clogh *log)
{
    if (!pkg->pe_private)
        return;
    const cl_list &dependents = pkg->pe_private->dependents;
    cl_clog(log, category, level, PE_LOG_MODULE, "        %s dependents (%d):\n",
            pkg->name, pe_count(dependents));
    for (auto *s = pe_first<pe_dependent>(dependents); s; s = s->next)
        cl_clog(log, category, level, PE_LOG_MODULE,
                "            pkg name %s dependency:%s dependent_id=%d "
                "status=%s loc=%s\n",
                s->succ_pkgp->name, s->depp->dependency_name, s->succ_pkgp->id,
                pe_dep_condition_to_str(s->depp->dependee_cond, log),
                pe_dep_location_to_str(s->depp->location, log));
}

// ---- Published dependency status ----------------------------------------

void pe_log_dep_node_status(const pe_dep_node_status *status, int level,
                            int category, cl_clogh *log)
{
    cl_clog(log, category, level, PE_LOG_MODULE, "node %d satisfied %s\n",
            status->node_id, status->satisfied == 1 ? "YES" : "NO");
}

void pe_log_dep_node_status_list(const cl_list *list, const pe_handle *handle,
                                 int level, cl_clogh *log)
{
    if (!list) {
        cl_clog(nullptr, CL_LOG_ACTION, 0, CNF_LOG_MODULE,
                "**** per node dependency status did not change\n");
        return;
    }
    for (auto *e = pe_first<pe_pkg_list_entry>(*list); e; e = e->next) {
        const pe_dependee *dep =
            pe_lookup_dependee(handle, e->pkg_id, e->dependency_id, log);
        PE_ASSERT(dep != NULL, log);
        cl_clog(nullptr, CL_LOG_ACTION, level, CNF_LOG_MODULE,
                "**** per node dependency status change:pkg=%s, dep_id=%s\n",
                pe_pkg_id_to_name(handle, e->pkg_id, log), dep->dependency_name);
        for (auto *s = pe_first<pe_dep_node_status>(dep->node_status); s;
             s = s->next)
            pe_log_dep_node_status(s, level, CL_LOG_ACTION, log);
    }
}

// ---- Evaluation data ----------------------------------------------------

void pe_log_pe_node_data2(const char *prefix, const pe_pkg *pkg, int level,
                          int category, int with_old_state, cl_clogh *log)
{
    const pe_private *priv = pkg->pe_private;
    PE_ASSERT(priv != NULL, log);
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    if (cl_append_to_var_buf(
            &vb,
            "%s:pnode_info:%p\n     pkg name=%s status=%s, next_gstate=%s nodes:\n",
            prefix, static_cast<const void *>(pkg), pkg->name,
            pe_placement_status_to_str(priv->pl_status, log),
            pe_pkg_state_to_str(priv->next_global_state, log)) != 0) {
        cl_clog(log, category, 0, PE_LOG_MODULE,
                "Could not print package nodes. Failed to allocate memory:\n");
        PE_FATAL("Could not dump pkg_nodes, failed to allocate memory");
    }
    for (auto *n = pe_first<pe_pkg_node>(pkg->node_list); n; n = n->next) {
        int rc;
        if (with_old_state == 1)
            rc = cl_append_to_var_buf(
                &vb,
                "%s node_id=%d elig=%s run_locked=%s n_state=%s "
                "(avail=%s o_state=%s)\n",
                pkg_node_blank_filler, n->node_id, elig_text(n->is_eligible),
                pe_node_eligible_lock_to_str(n->is_run_locked),
                pe_pkg_state_to_str(n->next_state, log),
                avail_text(n->available), pe_pkg_state_to_str(n->state, log));
        else
            rc = cl_append_to_var_buf(
                &vb,
                "%s node_id=%d elig=%s run_locked=%s n_state=%s trun_locked=%s\n",
                pkg_node_blank_filler, n->node_id, elig_text(n->is_eligible),
                pe_node_eligible_lock_to_str(n->is_run_locked),
                pe_pkg_state_to_str(n->next_state, log),
                pe_node_eligible_lock_to_str(n->pending_run_locked));
        if (rc != 0) {
            const char *sofar = cl_get_var_buf_str(&vb);
            cl_clog(log, category, 0, PE_LOG_MODULE,
                    "Could not print all of package nodes. Failed to allocate "
                    "memory. %s \n",
                    sofar ? sofar : "");
            PE_FATAL("Unable to allocate memory");
        }
    }
    cl_clog(log, category, level, PE_LOG_MODULE, ":%s\n", cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
}

void pe_log_handle_pe_node_data(const char *prefix, const pe_handle *handle,
                                int level, int category, cl_clogh *log)
{
    if (!pe_node_data_log_enabled)
        return;
    for (auto *p = pe_first<pe_pkg>(*handle->pkgs); p; p = p->next)
        pe_log_pe_node_data2(prefix, p, level, category, 1, log);
}

void pe_log_pe_node_data(const char *prefix, const pe_pkg *pkg, int level,
                         int category, cl_clogh *log)
{
    if (!pe_node_data_log_enabled)
        return;
    pe_log_pe_node_data2(prefix, pkg, level, category, 0, log);
}

void pe_log_all_pe_node_data2(const char *prefix, pe_pkg *const *pkgs,
                              int count, int level, int category, cl_clogh *log)
{
    for (int i = 0; i < count; i++)
        pe_log_pe_node_data2(prefix, pkgs[i], level, category, 0, log);
}

void pe_log_all_pe_node_data(const char *prefix, pe_pkg *const *pkgs, int count,
                             int level, int category, cl_clogh *log)
{
    if (!pe_node_data_log_enabled)
        return;
    pe_log_all_pe_node_data2(prefix, pkgs, count, level, category, log);
}

void pe_log_all_node_assigned_pkgs(const char *prefix, pe_pkg *const *pkgs,
                                   int count, int level, int category,
                                   cl_clogh *log)
{
    if (!pe_log_on(log, level, category))
        return;
    for (int i = 0; i < count; i++) {
        const pe_pkg *tmp_pkgp = pkgs[i];
        for (auto *n = pe_first<pe_pkg_node>(tmp_pkgp->node_list); n; n = n->next) {
            if (n->is_run_locked != 1)
                continue;
            if (n->detached_flag == 1) {
                cl_clog(log, category, level, PE_LOG_MODULE,
                        "%s:package %s is detached on node %d.\n", prefix,
                        tmp_pkgp->name, n->node_id);
                continue;
            }
            if (tmp_pkgp->type == PE_FAILOVER_PKG) {
                PE_ASSERT(tmp_pkgp->pe_private->pl_status != PE_PLACEMENT_STATUS_NONE,
                          log);
                PE_ASSERT(tmp_pkgp->pe_private->pl_status == PE_PLACEMENT_STATUS_OK,
                          log);
            }
            cl_clog(log, category, level, PE_LOG_MODULE,
                    "%s:package %s assigned to run on node %d. %s\n", prefix,
                    tmp_pkgp->name, n->node_id,
                    pe_placement_status_to_str(tmp_pkgp->pe_private->pl_status, log));
        }
    }
}

} // extern "C"
