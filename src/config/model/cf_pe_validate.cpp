// Validation of apply, run, halt and maintenance by simulation: each check
// builds a private model of the record, changes it the way the command
// would and evaluates what the cluster would then do.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_pe_internal.h"
#include "config/model/genres_criteria.h"
#include "pe/pe.h"
#include "utils/core/cl_var_buf.h"

#define CNF CL_MOD_CNF

namespace {

constexpr uint32_t NODE_ACTIVE = 0x40 | 0x100 | 0x200;

template <typename T> T *first(const cl_list &l)
{
    return cf_pe_first<T>(l);
}

void warn(bool structured, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void warn(bool structured, const char *fmt, ...)
{
    if (!structured || !zoption)
        return;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cf_populate_cmd_misc_warning(text);
}

// A handle failure of the apply check as an error record of the proposed
// cluster (type 9, subtype 18) when the command produces structured output.
void record_apply_handle_error(cl *c, const char *text)
{
    if (!zoption)
        return;
    char buf[CF_ERR_TEXT_SIZE];
    snprintf(buf, sizeof buf, "%s", text);
    auto *e = static_cast<err_warn_entry *>(cl_list_add(&c->errors, sizeof(err_warn_entry)));
    cf_populate_cl_error_warning(e, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, buf);
}

void no_handle(cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to validate. Unable to setup PE handle\n");
}

// The set-up handle a start or halt check runs on (node availability
// taken first), dumped at level 3 under who's name; null after the
// message when it cannot be built.
pe_handle *handle_for_check(cl *c, const char *who, cl_clogh *log)
{
    setup_node_availability(c, 1, log);
    pe_handle *h = cf_pe_build_setup(c, log);
    if (h == nullptr) {
        no_handle(log);
        return nullptr;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s: dumping handle: before stable\n", who);
    pe_dump_handle(h, 3, log);
    return h;
}

const char *node_name(cl *c, int32_t id)
{
    cf_node *n = cf_lookup_node(c, static_cast<uint32_t>(id));
    return n != nullptr ? n->node.node_name : "?";
}

bool is_failing(int s)
{
    return s == PE_FAILING || s == PE_FAIL_WAIT;
}

void gen_res_check(cl *c, const char *pkg_name, const char *node, cl_clogh *log)
{
    if (c->genres != nullptr)
        genres_check_pkg_genres_availability_on_node(c->genres, pkg_name, node, 1, 0, log);
}

} // namespace

char *get_reason(const pe_pkg_node *inst, char *buf, size_t size, cl_clogh *)
{
    if (size == 0)
        return buf;
    if (inst->halter_id != 0 && inst->halter_pkg_name != nullptr) {
        if (inst->halt_reason == PE_HALT_REASON_DRAGGED_DOWN)
            snprintf(buf, size, " in order to accommodate the higher priority package %s.\n",
                     inst->halter_pkg_name);
        else
            snprintf(buf, size, ". Dependency on package %s is not met.\n", inst->halter_pkg_name);
    } else if (inst->halt_reason == PE_HALT_REASON_NODE_CAPACITY_LIMIT) {
        snprintf(buf, size, ". The package weight exceeds the node's currently available capacity.");
    } else if (inst->halt_reason == PE_HALT_REASON_FAILBACK) {
        snprintf(buf, size, ". It needs to failback to primary node.");
    } else if (inst->halt_reason == PE_HALT_REASON_OWNER_NOT_ELIGIBLE) {
        snprintf(buf, size, ". The node is not eligible");
    } else {
        snprintf(buf, size, "(%d)", inst->halt_reason);
    }
    return buf;
}

// ---- Apply ---------------------------------------------------------------------------

void private_make_handle_stable(pe_handle *cur, pe_handle *next, cl_clogh *log)
{
    for (auto *pp = first<pe_pkg>(*cur->pkgs); pp != nullptr; pp = pp->next) {
        pe_pkg *np = pe_lookup_pkg_by_name(next->pkgs, pp->name);
        for (auto *pn = first<pe_pkg_node>(pp->node_list); pn != nullptr; pn = pn->next) {
            if (pn->state != PE_STARTING)
                continue;
            pn->state = pn->next_state = PE_RUNNING;
            if (np == nullptr)
                break;
            pe_pkg_node *nn = pe_lookup_pkg_node(np, pn->node_id, log);
            if (nn != nullptr && nn->state == PE_STARTING)
                nn->state = nn->next_state = PE_RUNNING;
        }
        if (pp->global_state == PE_STARTING)
            pp->global_state = PE_RUNNING;
        if (np != nullptr && np->global_state == PE_STARTING)
            np->global_state = PE_RUNNING;
    }
    cl_list *actions = cf_pe_eval_once(cur, log);
    if (actions == nullptr)
        return;
    for (auto *a = first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
        pe_pkg *pp = pe_lookup_pkg(cur, a->pkg_id, log);
        pe_pkg *np = pp != nullptr ? pe_lookup_pkg_by_name(next->pkgs, pp->name) : nullptr;
        if (np == nullptr)
            continue;
        for (auto *i = first<pe_pkg_node>(a->instance_actions); i != nullptr; i = i->next) {
            pe_pkg_node *old = pe_lookup_pkg_node(pp, i->node_id, log);
            bool downs = is_failing(i->next_state) ||
                         (i->next_state == PE_DOWN && old != nullptr && old->state == PE_START_WAIT);
            pe_pkg_node *nn = downs ? pe_lookup_pkg_node(np, i->node_id, log) : nullptr;
            if (nn == nullptr)
                continue;
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "private_make_handle_stable: New_handle:Changing pkg %s from running to down on "
                    "node %d\n",
                    np->name, i->node_id);
            nn->state = nn->next_state = PE_DOWN;
            if (np->type == PE_FAILOVER_PKG) {
                np->fop_owner = nullptr;
                np->global_state = PE_DOWN;
            }
        }
    }
    pe_destroy_pkg_action_list(actions, log);
}

namespace {

void carry_status(cl *new_c, cl *cur_c, cl_clogh *log)
{
    for (pkg *np : cf_each<pkg>(new_c->pkgs)) {
        pkg *op = cf_lookup_package_by_name(cur_c, np->pkg.pkg_name);
        if (op == nullptr) {
            np->flags = (np->flags & ~0x008027ffu) | 0x2;
            np->current_owner = CF_PKG_NO_OWNER;
            for (cf_p_node *e : cf_each<cf_p_node>(np->nodes))
                e->flags = (e->flags & ~0x67fffu) | 0x2 | 0x40 | 0x1000;
            continue;
        }
        np->flags = (np->flags & ~0x008027ffu) | (op->flags & 0x088027ffu);
        np->current_owner = op->current_owner;
        for (cf_p_node *e : cf_each<cf_p_node>(np->nodes)) {
            uint32_t id = ntohl(e->node.node_id);
            e->flags &= ~0x67fffu;
            if (cf_p_node *oe = cf_lookup_p_node(op, id)) {
                e->flags |= oe->flags & 0x67fffu;
                cl_clog(log, CL_LOG_ACTION, 3, CNF,
                        "Setting node %d flags for package %s in new handle %x\n", id,
                        np->pkg.pkg_name, e->flags);
            } else {
                e->flags |= 0x2 | 0x40 | 0x1000;
                cl_clog(log, CL_LOG_ACTION, 3, CNF,
                        "Setting new node %d to available for package %s in new handle\n", id,
                        np->pkg.pkg_name);
            }
        }
    }
}

// Whether P and its predecessors can come up alone, the rest of the
// cluster down. The loop is bounded by the engine's settle bound.
void check_dependency_graph(pe_handle *h, cl *c, cl_clogh *log)
{
    std::vector<pe_pkg *> pkgs;
    for (auto *pp = first<pe_pkg>(*h->pkgs); pp != nullptr; pp = pp->next)
        pkgs.push_back(pp);
    for (pe_pkg *p : pkgs) {
        if (p->type == PE_SYSTEM_MULTI_NODE_PKG)
            continue;
        cl_list named;
        cl_list_init(&named);
        pe_pkg_list_entry *e = pe_create_pkg_list_entry(log);
        e->pkg_id = p->id;
        e->pep = p;
        cl_list_enqueue(&named, e);
        cl_list *related = pe_get_related_pkgs(h, &named, PE_GET_RELATED_FOR_RUN, log);
        pe_destroy_pkg_list_entry_list2(&named, 0, log);
        for (pe_pkg *q : pkgs) {
            q->global_state = PE_DOWN;
            q->fop_owner = nullptr;
            q->switching_flag = 0;
            for (auto *pn = first<pe_pkg_node>(q->node_list); pn != nullptr; pn = pn->next)
                pn->state = pn->next_state = PE_DOWN;
        }
        for (auto *r = first<pe_pkg_list_entry>(*related); r != nullptr; r = r->next) {
            r->pep->switching_flag = 1;
            for (auto *pn = first<pe_pkg_node>(r->pep->node_list); pn != nullptr; pn = pn->next)
                pn->available = 1;
        }
        pe_destroy_pkg_list_entry_list(related, log);
        cf_pe_settle(h, log, [&](cl_list *actions) { pe_apply_action_list(h, actions, log); });
        if (p->type == PE_MULTI_NODE_PKG) {
            for (auto *pn = first<pe_pkg_node>(p->node_list); pn != nullptr; pn = pn->next)
                if (pn->state != PE_RUNNING) {
                    const char *fmt = "Warning: Package %s may not be able to run on node %s with "
                                      "the configured dependency graph.\n";
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, p->name,
                            node_name(c, pn->node_id));
                    warn(true, fmt, p->name, node_name(c, pn->node_id));
                }
        } else if (p->global_state != PE_RUNNING && !p->maintenance_flag && !p->detached_flag) {
            const char *fmt = "Warning: Package %s may not be able to run with the current "
                              "configuration.\n";
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, p->name);
            warn(true, fmt, p->name);
        }
    }
}

} // namespace

int cf_pe_validate_applyconf(cl *new_c, cl *cur_c, cl_clogh *log)
{
    if (cur_c == nullptr)
        return 0;
    for (cf_node *n : cf_each<cf_node>(cur_c->nodes))
        if (cf_lookup_node_by_name(new_c, n->node.node_name) == nullptr &&
            (n->flags & NODE_ACTIVE)) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "Node %s is being removed from cluster while it is running in the cluster.\n",
                    n->node.node_name);
            return 2;
        }
    setup_node_availability(cur_c, 1, log);
    pe_handle *cur = cf_pe_build_setup(cur_c, log);
    if (cur == nullptr) {
        no_handle(log);
        record_apply_handle_error(new_c, "Unable to validate. Unable to setup PE handle\n");
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_pe_validate_applyconf: dumping current_handle:\n");
    pe_dump_handle(cur, 2, log);
    if (new_c != cur_c)
        carry_status(new_c, cur_c, log);
    pe_handle *next = cf_pe_build_setup(new_c, log);
    if (next == nullptr) {
        pe_destroy_handle(cur, log);
        no_handle(log);
        record_apply_handle_error(new_c, "Unable to validate. Unable to setup PE handle\n");
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF,
            "cf_pe_validate_applyconf: dumping new_handle: before check succ pri\n");
    pe_dump_handle(next, 2, log);
    if (pe_validate_succ_priority(next, 0, log) != 1) {
        pe_destroy_handle(cur, log);
        pe_destroy_handle(next, log);
        return -1;
    }
    private_make_handle_stable(cur, next, log);
    pe_destroy_handle(cur, log);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_pe_validate_applyconf: checking for package halts\n");
    int verdict = 0;
    if (cl_list *actions = cf_pe_eval_once(next, log)) {
        for (auto *a = first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
            pe_pkg *pp = pe_lookup_pkg(next, a->pkg_id, log);
            for (auto *i = first<pe_pkg_node>(a->instance_actions); i != nullptr; i = i->next) {
                if (!is_failing(i->next_state))
                    continue;
                char reason[256];
                get_reason(i, reason, sizeof reason, log);
                const char *fmt = "WARNING: command may halt package %s on node %s%s\n";
                const char *pn = pp != nullptr ? pp->name : "?";
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, pn, node_name(new_c, i->node_id),
                        reason);
                warn(true, fmt, pn, node_name(new_c, i->node_id), reason);
                verdict = 1;
            }
        }
        pe_destroy_pkg_action_list(actions, log);
    }
    check_dependency_graph(next, new_c, log);
    pe_destroy_handle(next, log);
    return verdict;
}

// ---- Run -----------------------------------------------------------------------------

namespace {

pe_pkg *named(pe_handle *h, const char *name)
{
    return pe_lookup_pkg_by_name(h->pkgs, name);
}

} // namespace

int validate_related_pkgs_for_run(pe_handle *h, const char *const *pkgs, int num_pkgs, int aflag,
                                  cl_list **related, cl_clogh *log)
{
    *related = nullptr;
    for (int i = 0; i < num_pkgs; i++) {
        pe_pkg *p = named(h, pkgs[i]);
        if (p == nullptr || p->type != PE_FAILOVER_PKG)
            continue;
        for (auto *d = first<pe_dependee>(p->dependees); d != nullptr; d = d->next) {
            pe_pkg *x = pe_lookup_pkg(h, d->dependee_id, log);
            if (x == nullptr || !cf_is_pkg_in_cmd_list(x->name, pkgs, num_pkgs, log))
                continue;
            if (d->location == PE_DEP_LOC_ALL_NODES) {
                if (x->id < p->id)
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                            "Unable to excecute command. Package %s has an all nodes exclusionary "
                            "dependency on package %s\n",
                            p->name, x->name);
                return -1;
            }
            if (aflag)
                continue;
            if (d->location == PE_DEP_LOC_DIFFERENT_NODE) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Unable to excecute command. Package %s has a different node dependency on "
                        "package %s\n",
                        p->name, x->name);
                return -1;
            }
            if (d->dependee_cond == PE_EXCLUSION_DEPENDENCY) {
                if (x->id < p->id)
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                            "Unable to excecute command. Package %s has a same node exclusionary "
                            "dependency on package %s\n",
                            p->name, x->name);
                return -1;
            }
        }
    }
    cl_list named_list;
    cl_list_init(&named_list);
    for (int i = 0; i < num_pkgs; i++)
        if (pe_pkg *p = named(h, pkgs[i])) {
            pe_pkg_list_entry *e = pe_create_pkg_list_entry(log);
            e->pkg_id = p->id;
            e->pep = p;
            cl_list_enqueue(&named_list, e);
        }
    cl_list *rel = pe_get_related_pkgs(h, &named_list, PE_GET_RELATED_FOR_RUN, log);
    pe_destroy_pkg_list_entry_list2(&named_list, 0, log);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_runpkg:num_related=%d\n", rel->count);
    int status = 0;
    for (auto *r = first<pe_pkg_list_entry>(*rel); r != nullptr; r = r->next) {
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_runpkg:checking related pkg %s: state=%d\n",
                r->pep->name, r->pep->global_state);
        if (r->pep->global_state != PE_DOWN && r->pep->global_state != PE_RUNNING) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to excecute command. Package %s is in transition.\n", r->pep->name);
            status = -1;
            break;
        }
    }
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "validate_related_pkgs_for_run:transition check status = %d\n",
            status);
    if (status != 0) {
        pe_destroy_pkg_list_entry_list(rel, log);
        return -1;
    }
    *related = rel;
    return 0;
}

namespace {

// The run check on a built handle; returns the verdict.
int run_check(pe_handle *h, cl *c, uint32_t default_node, const uint32_t *node_ids, int num_nodes,
              const char *const *pkgs, int num_pkgs, int aflag, cl_clogh *log)
{
    cl_list *related = nullptr;
    if (validate_related_pkgs_for_run(h, pkgs, num_pkgs, aflag, &related, log) != 0)
        return -1;
    pe_make_handle_stable(h, log);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_runpkg:made stable\n");
    for (auto *r = first<pe_pkg_list_entry>(*related); r != nullptr; r = r->next) {
        pe_pkg *q = r->pep;
        if (q->type == PE_FAILOVER_PKG && q->fop_owner != nullptr) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "cf_pe_validate_runpkg:clearing predecessor pkg %s switch  enable. "
                    "current_value=%d\n",
                    q->name, q->switching_flag);
            q->switching_flag = 0;
        }
    }
    pe_destroy_pkg_list_entry_list(related, log);

    int verdict = 0;
    for (int i = 0; i < num_pkgs && verdict == 0; i++) {
        pe_pkg *p = named(h, pkgs[i]);
        pkg *rec = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || rec == nullptr)
            continue;
        if (p->type == PE_FAILOVER_PKG && aflag) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    p->fop_owner == nullptr
                        ? "cf_pe_validate_runpkg:setting  pkg %s switch  enable. current_value=%d\n"
                        : "cf_pe_validate_runpkg:clearing pkg %s switch  enable. current_value=%d\n",
                    p->name, p->switching_flag);
            p->switching_flag = p->fop_owner == nullptr ? 1 : 0;
        } else if (p->type == PE_FAILOVER_PKG) {
            if (p->maintenance_flag || (p->fop_owner != nullptr &&
                                        (p->fop_owner->state == PE_RUNNING ||
                                         p->fop_owner->state == PE_STARTING ||
                                         p->fop_owner->state == PE_START_WAIT)))
                continue;
            uint32_t target = num_nodes > 0 ? node_ids[0] : default_node;
            pe_pkg_node *pn = pe_lookup_pkg_node(p, static_cast<int32_t>(target), log);
            if (pn == nullptr || pn->state != PE_DOWN || p->fop_owner != nullptr) {
                // The wrappers exclude this before calling; refused, not simulated.
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Unable to run package %s on node %s. Node is not eligible.\n", p->name,
                        node_name(c, static_cast<int32_t>(target)));
                verdict = -1;
                break;
            }
            if (pn->available) {
                cl_clog(log, CL_LOG_ACTION, 5, CNF,
                        "cf_pe_validate_runpkg:setting  pkg %s to start_wait on %d. current "
                        "state=%d avail=%d\n",
                        p->name, target, pn->state, pn->available);
                pn->state = pn->next_state = PE_START_WAIT;
                p->fop_owner = pn;
                p->global_state = PE_START_WAIT;
            } else {
                gen_res_check(c, p->name, node_name(c, static_cast<int32_t>(target)), log);
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Unable to run package %s on node %s. Node is not eligible.\n", p->name,
                        node_name(c, static_cast<int32_t>(target)));
                verdict = -1;
            }
        } else if (p->type == PE_SYSTEM_MULTI_NODE_PKG) {
            p->switching_flag = 1;
        } else {
            for (auto *pn = first<pe_pkg_node>(p->node_list); pn != nullptr; pn = pn->next) {
                if (pn->state == PE_RUNNING || pn->state != PE_DOWN)
                    continue;
                bool listed = false;
                for (int j = 0; j < num_nodes; j++)
                    listed = listed || node_ids[j] == static_cast<uint32_t>(pn->node_id);
                bool avail = cf_is_pkg_node_available(rec, static_cast<uint32_t>(pn->node_id), log);
                if (num_nodes == 0 || aflag) {
                    if (!avail) {
                        cl_clog(log, CL_LOG_ACTION, 2, CNF,
                                "Unable to run package %s on node %s. Node is not eligible.(2)\n",
                                p->name, node_name(c, pn->node_id));
                        continue;
                    }
                } else if (!listed) {
                    continue;
                } else if (!avail) {
                    gen_res_check(c, p->name, node_name(c, pn->node_id), log);
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                            "Unable to run package %s on node %s. Node is not eligible.\n", p->name,
                            node_name(c, pn->node_id));
                    verdict = -1;
                    break;
                }
                pn->available = 1;
                cl_clog(log, CL_LOG_ACTION, 5, CNF,
                        "cf_pe_validate_runpkg:setting  pkg %s to start_wait on %d. current "
                        "state=%d avail=%d\n",
                        p->name, pn->node_id, pn->state, pn->available);
                pn->state = pn->next_state = PE_START_WAIT;
            }
        }
    }
    if (verdict != 0)
        return verdict;

    if (cl_list *actions = cf_pe_eval_once(h, log)) {
        for (auto *a = first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
            pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
            if (pp == nullptr)
                continue;
            for (auto *i = first<pe_pkg_node>(a->instance_actions); i != nullptr; i = i->next) {
                char reason[256];
                const char *node = node_name(c, i->node_id);
                if (is_failing(i->next_state)) {
                    if (i->halt_reason == PE_HALT_REASON_FAILBACK) {
                        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                                "Package %s is halting for failback\n", pp->name);
                        continue;
                    }
                    get_reason(i, reason, sizeof reason, log);
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                            "Unable to execute command. It may halt package %s on node %s%s\n",
                            pp->name, node, reason);
                    if (verdict == 0)
                        verdict = cf_is_pkg_in_cmd_list(pp->name, pkgs, num_pkgs, log) ? -1 : 1;
                } else if (i->next_state == PE_DOWN) {
                    pe_pkg_node *cur = pe_lookup_pkg_node(pp, i->node_id, log);
                    if (cur != nullptr && cur->state == PE_START_WAIT &&
                        (pp->type != PE_MULTI_NODE_PKG || num_nodes > 0)) {
                        get_reason(i, reason, sizeof reason, log);
                        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                                "Unable to run package %s on node %s%s\n", pp->name, node, reason);
                        verdict = -1;
                    }
                }
            }
        }
        pe_destroy_pkg_action_list(actions, log);
    }

    if (aflag) {
        std::vector<bool> placed(static_cast<size_t>(num_pkgs), false);
        const bool settled = cf_pe_settle(h, log, [&](cl_list *actions) {
            for (auto *a = first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
                pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
                int k = -1;
                for (int j = 0; pp != nullptr && j < num_pkgs; j++)
                    if (strcmp(pkgs[j], pp->name) == 0)
                        k = j;
                if (k >= 0) {
                    pkg *rec = cf_lookup_package_by_name(c, pkgs[k]);
                    for (auto *i = first<pe_pkg_node>(a->instance_actions); i != nullptr;
                         i = i->next) {
                        if (pp->type == PE_MULTI_NODE_PKG || pp->type == PE_SYSTEM_MULTI_NODE_PKG) {
                            placed[k] = true;
                            rec->viable_node_id = 0;
                        } else if (i->next_state == PE_STARTING) {
                            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                                    "hxpkgstart -a can start pkg %s on node %d\n", pp->name,
                                    i->node_id);
                            rec->viable_node_id = static_cast<uint32_t>(i->node_id);
                            placed[k] = true;
                        } else {
                            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                                    "DUP WARNING:hxpkgstart may halt package %s on node %d reason "
                                    "%d halter_name=%s %s\n",
                                    pp->name, i->node_id, i->halt_reason,
                                    i->halter_pkg_name != nullptr ? i->halter_pkg_name : "",
                                    pe_pkg_state_to_str(i->next_state, log));
                        }
                    }
                }
                pe_apply_pkg_action(h, a, log);
            }
        });
        if (!settled)
            return -1;
        for (int k = 0; k < num_pkgs; k++) {
            pe_pkg *p = named(h, pkgs[k]);
            if (p == nullptr || p->type != PE_FAILOVER_PKG || placed[static_cast<size_t>(k)])
                continue;
            pkg *rec = cf_lookup_package_by_name(c, pkgs[k]);
            if (rec == nullptr || rec->current_owner != CF_PKG_NO_OWNER)
                continue;
            for (auto *pn = first<pe_pkg_node>(p->node_list); pn != nullptr; pn = pn->next)
                gen_res_check(c, p->name, node_name(c, pn->node_id), log);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to start package %s on any node\n",
                    p->name);
            verdict = -1;
        }
    }
    return verdict;
}

} // namespace

int cf_pe_validate_runpkg(cl *c, uint32_t default_node, const uint32_t *node_ids, int num_nodes,
                          const char *const *pkgs, int num_pkgs, int aflag, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_runpkg:aflag=%d num_nodes %d num_pkgs %d\n",
            aflag, num_nodes, num_pkgs);
    if (aflag) {
        num_nodes = 0;  // the any-node start names no node
        for (pkg *p : cf_each<pkg>(c->pkgs))
            p->viable_node_id = 0;
    }
    pe_handle *h = handle_for_check(c, "cf_pe_validate_runpkg", log);
    if (h == nullptr)
        return -1;
    int verdict = run_check(h, c, default_node, node_ids, num_nodes, pkgs, num_pkgs, aflag, log);
    pe_destroy_handle(h, log);
    return verdict;
}

// ---- Halt ----------------------------------------------------------------------------

int cf_pe_validate_haltpkg(cl *c, const uint32_t *node_ids, int num_nodes,
                           const char *const *pkgs, int num_pkgs, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_haltpkg:num_nodes %d num_pkgs %d\n",
            num_nodes, num_pkgs);
    pe_handle *h = handle_for_check(c, "cf_pe_validate_haltpkg", log);
    if (h == nullptr)
        return -1;
    pe_make_handle_stable(h, log);
    for (int i = 0; i < num_pkgs; i++) {
        pe_pkg *p = named(h, pkgs[i]);
        if (p == nullptr)
            continue;
        if (p->type == PE_FAILOVER_PKG) {
            p->switching_flag = 0;
            if (p->fop_owner != nullptr && p->fop_owner->state == PE_RUNNING) {
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_pe_validate_haltpkg:setting  pkg %s to halt_wait\n",
                        p->name);
                p->fop_owner->state = p->fop_owner->next_state = PE_HALT_WAIT;
                p->global_state = PE_HALT_WAIT;
            }
        } else if (p->type == PE_SYSTEM_MULTI_NODE_PKG) {
            p->switching_flag = 0;
        } else {
            for (auto *pn = first<pe_pkg_node>(p->node_list); pn != nullptr; pn = pn->next) {
                bool listed = num_nodes == 0;
                for (int j = 0; j < num_nodes; j++)
                    listed = listed || node_ids[j] == static_cast<uint32_t>(pn->node_id);
                if (!listed)
                    continue;
                pn->available = 0;
                if (pn->state == PE_RUNNING) {
                    cl_clog(log, CL_LOG_ACTION, 5, CNF,
                            num_nodes > 0
                                ? "cf_pe_validate_haltpkg:setting pkg %s to halt_wait on node %d. (2)\n"
                                : "cf_pe_validate_haltpkg:setting pkg %s to halt_wait on node %d.(1)\n",
                            p->name, pn->node_id);
                    pn->state = pn->next_state = PE_HALT_WAIT;
                }
            }
        }
    }
    int verdict = 0;
    std::string text;
    if (cl_list *actions = cf_pe_eval_once(h, log)) {
        for (auto *a = first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
            pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
            if (pp == nullptr || cf_is_pkg_in_cmd_list(pp->name, pkgs, num_pkgs, log))
                continue;
            for (auto *i = first<pe_pkg_node>(a->instance_actions); i != nullptr; i = i->next) {
                int s = i->next_state;
                if (!is_failing(s) && s != PE_HALTING && s != PE_HALT_WAIT)
                    continue;
                if (i->halt_reason == PE_HALT_REASON_FAILBACK) {
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Package %s is halting for failback\n",
                            pp->name);
                    continue;
                }
                char reason[256];
                get_reason(i, reason, sizeof reason, log);
                text += text.empty() ? "" : ", ";
                text += std::string(pp->name) + reason + " on node " + node_name(c, i->node_id);
                verdict = 1;
            }
        }
        pe_destroy_pkg_action_list(actions, log);
    }
    if (verdict == 1)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to execute command. It will halt the following packages to accommodate "
                "higher priority packages:\n%s\n",
                text.c_str());
    pe_destroy_handle(h, log);
    return verdict;
}

// ---- Maintenance -------------------------------------------------------------------------

int cf_pe_check_maintenance_halt(cl *c, pkg *p, const char *node, cl_clogh *log)
{
    setup_node_availability(c, 1, log);
    pe_handle *h = cf_create_pe_handle(c, log, log);
    if (h == nullptr || pe_setup_handle(h, log) != 0) {
        pe_destroy_handle(h, log);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Error: Unable to execute command. Inconsistent data\n");
        return 1;
    }
    pe_dump_handle(h, 4, log);
    cf_node *n = cf_lookup_node_by_name(c, node);
    if (n == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Node %s is not in the cluster.\n", node);
        pe_destroy_handle(h, log);
        return 1;
    }
    cl_var_buf buf;
    cl_init_var_buf(&buf, nullptr);
    int r = pe_check_for_maintenance_halt(h, static_cast<int32_t>(ntohl(p->pkg.pkg_id)),
                                          static_cast<int32_t>(ntohl(n->node.node_id)), 1, &buf,
                                          log);
    if (r != 0) {
        const char *list = cl_get_var_buf_str(&buf);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to turn on maintenance mode for package %s on node %s. It will cause the "
                "following packages to go down: %s\n",
                p->pkg.pkg_name, node, list != nullptr ? list : "");
    }
    cl_free_var_buf(&buf);
    pe_destroy_handle(h, log);
    return r != 0 ? 1 : 0;
}
