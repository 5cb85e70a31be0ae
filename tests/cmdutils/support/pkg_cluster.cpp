#include "cmdutils/support/pkg_cluster.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/msg/hm_net.h"

namespace hmtest {

std::string PkgCluster::local()
{
    char name[256] = "";
    hm_gethostname(name, sizeof name);
    return name;
}

PkgCluster::PkgCluster() : c_(fx::new_cluster(7, "c1"))
{
    const uint32_t flags[] = {CF_NODE_CLUSTER_RUNNING | CF_NODE_UP, CF_NODE_CLUSTER_RUNNING | CF_NODE_UP,
                              CF_NODE_NO_CLUSTER | CF_NODE_DOWN, CF_NODE_EXPIRED};
    const std::string names[] = {local(), "n2", "n3", "n4"};
    for (uint32_t i = 0; i < 4; i++) {
        cf_node *n = fx::add_node(c_, i + 1, names[i].c_str());
        n->flags = flags[i];
        snprintf(n->hm_version, sizeof n->hm_version, "A.12.20.00");
    }
}

PkgCluster::~PkgCluster()
{
    fx::free_cluster(c_);
}

cf_node *PkgCluster::node(uint32_t id)
{
    return cf_lookup_node(c_, id);
}

pkg *PkgCluster::add(uint32_t id, const char *name, Type type, uint32_t flags,
                     std::initializer_list<std::pair<uint32_t, uint32_t>> nodes)
{
    pkg *p = fx::add_pkg(c_, id, name, type);
    p->flags = flags;
    uint32_t order = 1;
    for (auto [nid, nflags] : nodes)
        fx::add_pkg_node(p, nid, order++, nflags);
    return p;
}

void PkgCluster::depend(pkg *p, uint32_t on_id, bool down)
{
    pkg *on = cf_lookup_package(c_, on_id);
    cf_p_dep *d = fx::add_dep(p, on != nullptr ? on->pkg.pkg_name : "?", on_id);
    d->dep.flags = htonl(BCONFIG_DEP_SAME_NODE | (down ? uint32_t{BCONFIG_DEP_DOWN} : 0u));
}

cf_p_node *PkgCluster::entry(pkg *p, uint32_t node_id)
{
    return cf_lookup_p_node(p, node_id);
}

} // namespace hmtest
