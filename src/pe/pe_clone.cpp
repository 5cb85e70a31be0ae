// Copying a handle's packages into a new handle, for what-if evaluations
// that must not touch the original.
#include "pe/pe_model.h"

#include <stddef.h>

#include "pe/pe_internal.h"

namespace {

pe_dependee *clone_dependee(const pe_dependee *dep, const pe_pkg *pkg,
                            cl_clogh *log)
{
    PLOG(log, 5, "pe_clone_pkg: cloning dep %s for package %s\n",
            dep->dependency_name, pkg->name);
    pe_dependee *copy =
        pe_create_dependee(dep->dependency_id, dep->dependency_name, log);
    copy->location = dep->location;
    copy->dependee_id = dep->dependee_id;
    copy->dependee_cond = dep->dependee_cond;
    for (auto *s = pe_first<pe_dep_node_status>(dep->node_status); s; s = s->next) {
        pe_dep_node_status *ns = pe_create_dep_node_status(log);
        ns->node_id = s->node_id;
        ns->satisfied = s->satisfied;
        cl_list_enqueue(&copy->node_status, ns);
    }
    PLOG(log, 5, "pe_clone_pkg: cloned dep %s for package %s\n",
            dep->dependency_name, pkg->name);
    return copy;
}

pe_pkg *clone_pkg(const pe_pkg *pkgp, cl_clogh *log)
{
    pe_pkg *new_pkgp = pe_create_pkg(pkgp->id, pkgp->name, log);
    new_pkgp->priority = pkgp->priority;
    new_pkgp->type = pkgp->type;
    new_pkgp->failover_policy = pkgp->failover_policy;
    new_pkgp->failback_policy = pkgp->failback_policy;
    new_pkgp->switching_flag = pkgp->switching_flag;
    new_pkgp->maintenance_flag = pkgp->maintenance_flag;
    new_pkgp->global_state = pkgp->global_state;
    new_pkgp->is_ha = pkgp->is_ha;

    for (auto *d = pe_first<pe_dependee>(pkgp->dependees); d; d = d->next)
        cl_list_enqueue(&new_pkgp->dependees, clone_dependee(d, pkgp, log));
    PE_ASSERT(pe_count(pkgp->dependees) == pe_count(new_pkgp->dependees), log);

    for (auto *n = pe_first<pe_pkg_node>(pkgp->node_list); n; n = n->next)
        cl_list_enqueue(&new_pkgp->node_list, pe_clone_pkg_node(n, log));
    PE_ASSERT(pe_count(pkgp->node_list) == pe_count(new_pkgp->node_list), log);

    if (pkgp->fop_owner) {
        pe_pkg_node *new_owner =
            pe_lookup_pkg_node(new_pkgp, pkgp->fop_owner->node_id, log);
        PE_ASSERT(new_owner != NULL, log);
        new_pkgp->fop_owner = new_owner;
    }
    return new_pkgp;
}

} // namespace

extern "C" pe_handle *pe_clone_handle(const pe_handle *old_handle, cl_clogh *log)
{
    pe_handle *new_handle = pe_create_handle(log);
    for (auto *p = pe_first<pe_pkg>(*old_handle->pkgs); p; p = p->next) {
        PLOG(log, 5, "pe_clone_handle: cloning package %s\n", p->name);
        cl_list_enqueue(new_handle->pkgs, clone_pkg(p, log));
        PLOG(log, 5, "pe_clone_handle: cloned package %s\n", p->name);
    }
    PE_ASSERT(pe_count(*old_handle->pkgs) == pe_count(*new_handle->pkgs), log);
    return new_handle;
}
