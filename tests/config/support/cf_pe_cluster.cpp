// Cluster records for the placement simulation tests.
#include "config/support/cf_pe_cluster.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <string>

#include "config/support/cf_fixture.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/core/hm_alloc.h"

namespace hmtest {

namespace {

void add_weight(cl_list *list, const char *name, const char *value)
{
    auto *w = static_cast<cf_weight *>(cl_list_add(list, sizeof(cf_weight)));
    w->name = hm_strdup(name);
    w->value = hm_strdup(value);
    snprintf(w->weight.value, sizeof w->weight.value, "%s", value);
}

} // namespace

PeCluster::PeCluster() : c_(fx::new_cluster(7, "pe")) { c_->flags |= CF_CL_UP; }

PeCluster::~PeCluster() { fx::free_cluster(c_); }

cf_node *PeCluster::node(uint32_t id, bool up,
                         std::initializer_list<std::pair<const char *, const char *>> caps)
{
    std::string name = "n" + std::to_string(id);
    cf_node *n = fx::add_node(c_, id, name.c_str());
    if (up)
        n->flags |= CF_NODE_CLUSTER_RUNNING | CF_NODE_UP;
    for (auto [cap, value] : caps)
        add_weight(&n->capacities, cap, value);
    return n;
}

pkg *PeCluster::add(uint32_t id, const char *name, uint32_t cfg, uint32_t status,
                    uint32_t priority)
{
    pkg *p = fx::add_pkg(c_, id, name, cfg);
    p->flags = status;
    p->pkg.priority = htonl(priority);
    return p;
}

cf_p_node *PeCluster::entry(pkg *p, uint32_t node_id, uint32_t flags)
{
    cf_p_node *e = fx::add_pkg_node(p, node_id, uint32_t(p->nodes.count + 1), flags);
    if (flags & 0x4)
        p->current_owner = node_id;
    return e;
}

cf_p_node *PeCluster::find(pkg *p, uint32_t node_id) { return cf_lookup_p_node(p, node_id); }

void PeCluster::weight(pkg *p, const char *name, const char *value)
{
    add_weight(&p->weights, name, value);
}

void PeCluster::default_weight(const char *name, const char *value)
{
    add_weight(&c_->weight_defaults, name, value);
}

void PeCluster::depend(pkg *p, uint32_t on_id, uint32_t flags)
{
    cf_p_dep *d = fx::add_dep(p, "dep", on_id);
    d->dep.flags = htonl(flags);
}

} // namespace hmtest
