// Package tests shared by the wrappers (see cf_pkg_lookups.h).
#include "cmdutils/cf_pkg_lookups.h"

#include <arpa/inet.h>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_version.h"

cf_p_node *cf_lookup_maintenance_package_node(pkg *p)
{
    return cf_find<cf_p_node>(p->nodes, [](cf_p_node *pn) {
        return (pn->flags & CF_PACKAGE_NODE_MAINTENANCE) != 0;
    });
}

int is_package_in_maintenance(pkg *p)
{
    return cf_lookup_maintenance_package_node(p) != nullptr ? 1 : 0;
}

int cf_check_dependees_in_maintenance(cl *c, pkg *p)
{
    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
        pkg *dee = cf_lookup_package(c, ntohl(d->dep.pkg_id));
        if (dee != nullptr && (dee->flags & CF_PACKAGE_MAINTENANCE))
            return 1;
    }
    return 0;
}

int cf_pkg_is_detached(pkg *p, cl *c, const char *const *names, int count, cl_clogh *)
{
    if (p->flags & CF_PACKAGE_DETACHED)
        return 1;
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        if (count > 0 &&
            cf_lookup_named_node(c, names, count, ntohl(pn->node.node_id)) == nullptr)
            continue;
        if (pn->flags & CF_PACKAGE_NODE_DETACHED)
            return 1;
    }
    return 0;
}

int cf_pkg_is_detached_on_node(pkg *p, cf_node *node, cl_clogh *)
{
    if (cf_pkg_is_failover(p))
        return (p->flags & CF_PACKAGE_DETACHED) ? 1 : 0;
    if (cf_pkg_is_multi_node(p) && node != nullptr) {
        cf_p_node *pn = cf_lookup_p_node(p, ntohl(node->node.node_id));
        return pn != nullptr && (pn->flags & CF_PACKAGE_NODE_DETACHED) ? 1 : 0;
    }
    return 0;
}

const char *cf_get_oldest_hm_version(cl *c)
{
    // Every node's text counts: a node whose release is not known (empty)
    // makes the result empty, which is older than any release.
    const char *oldest = CL_COM_NO_VERSION;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!version_is_valid(n->hm_version, sizeof n->hm_version))
            continue;
        if (version_compare(n->hm_version, oldest) < 0)
            oldest = n->hm_version;
    }
    return oldest;
}
