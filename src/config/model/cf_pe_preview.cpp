// Command previews of the placement and the adjustment of a record to the
// simulated outcome.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_pe_internal.h"
#include "pe/pe.h"

#define CNF CL_MOD_CNF

pe_handle *cf_pe_build_setup(cl *c, cl_clogh *log)
{
    pe_handle *h = cf_create_pe_handle(c, log, log);
    if (h == nullptr)
        return nullptr;
    if (pe_setup_handle(h, log) != 0) {
        pe_destroy_handle(h, log);
        return nullptr;
    }
    return h;
}

cl_list *cf_pe_eval_once(pe_handle *h, cl_clogh *log)
{
    return pe_settle_eval_hook != nullptr ? pe_settle_eval_hook(h, log)
                                          : pe_eval_placement(h, log);
}

void cf_pe_not_settled(int limit, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Placement did not settle after %d evaluations.\n",
            limit);
}

void cf_view_placement_report(FILE *out, cl *c, pe_handle *h, const cl_list *actions,
                              cl_clogh *log)
{
    if (actions == nullptr)
        return;
    for (auto *a = cf_pe_first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
        pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
        for (auto *i = cf_pe_first<pe_pkg_node>(a->instance_actions); i != nullptr;
             i = i->next) {
            cf_node *n = cf_lookup_node(c, static_cast<uint32_t>(i->node_id));
            fprintf(out, "package:%s|node:%s|action=%s\n", pp != nullptr ? pp->name : "?",
                    n != nullptr ? n->node.node_name : "?",
                    pe_pkg_state_to_str(i->next_state, log));
        }
    }
}

namespace {

void no_handle(cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Error: Unable to execute command. Inconsistent data\n");
}

} // namespace

void cf_pe_eval(cl *c, FILE *out, cl_clogh *log)
{
    pe_handle *h = cf_pe_build_setup(c, log);
    if (h == nullptr)
        return no_handle(log);
    pe_dump_handle(h, 3, log);
    cf_pe_settle(h, log, [&](cl_list *actions) {
        cf_view_placement_report(out, c, h, actions, log);
        pe_apply_action_list(h, actions, log);
    });
    pe_destroy_handle(h, log);
}

void cf_pe_eval_nonverbose(cl *c, FILE *out, cl_clogh *log)
{
    pe_handle *h = cf_pe_build_setup(c, log);
    if (h == nullptr)
        return no_handle(log);
    pe_dump_handle(h, 3, log);
    cl_list merged;
    cl_list_init(&merged);
    cf_pe_settle(h, log, [&](cl_list *actions) {
        pe_apply_action_list(h, actions, log);
        while (auto *a = static_cast<pe_pkg_action *>(cl_list_dequeue(actions))) {
            for (auto *old = cf_pe_first<pe_pkg_action>(merged); old != nullptr;
                 old = old->next)
                if (old->pkg_id == a->pkg_id) {
                    cl_list_remove(&merged, old);
                    pe_destroy_pkg_action(old, log);
                    break;
                }
            cl_list_insert(&merged, nullptr, a);
        }
    });
    cf_view_placement_report(out, c, h, &merged, log);
    while (auto *a = static_cast<pe_pkg_action *>(cl_list_dequeue(&merged)))
        pe_destroy_pkg_action(a, log);
    pe_destroy_handle(h, log);
}

void cf_adjust_c_cl(cl *c, cl_clogh *log)
{
    pe_handle *h = cf_pe_build_setup(c, log);
    if (h == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to setup PE handle. Inconsistent data\n");
        return;
    }
    cf_pe_settle(h, log, [&](cl_list *actions) {
        for (auto *a = cf_pe_first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
            pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
            pkg *p = cf_lookup_package(c, static_cast<uint32_t>(a->pkg_id));
            if (pp == nullptr || p == nullptr)
                continue;
            for (auto *i = cf_pe_first<pe_pkg_node>(a->instance_actions); i != nullptr;
                 i = i->next)
                if (cf_p_node *e = cf_lookup_p_node(p, static_cast<uint32_t>(i->node_id)))
                    e->flags |= cf_pe_pkg_state_to_flag(i->next_state, log);
        }
        pe_apply_action_list(h, actions, log);
        for (auto *a = cf_pe_first<pe_pkg_action>(*actions); a != nullptr; a = a->next) {
            pe_pkg *pp = pe_lookup_pkg(h, a->pkg_id, log);
            pkg *p = cf_lookup_package(c, static_cast<uint32_t>(a->pkg_id));
            if (pp != nullptr && p != nullptr && pp->type == PE_FAILOVER_PKG &&
                pp->fop_owner != nullptr)
                p->current_owner = static_cast<uint32_t>(pp->fop_owner->node_id);
        }
    });
    pe_destroy_handle(h, log);
}
