// The few words the package and node commands read from the cluster
// record everywhere: names, a node's id in host order, and whether a
// node's cluster daemon runs.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

namespace cf_rec {

inline const char *name_of(const pkg *p)
{
    return p->pkg.pkg_name;
}

// "" for none.
inline const char *name_of(const cf_node *n)
{
    return n != nullptr ? n->node.node_name : "";
}

inline uint32_t id_of(const cf_node *n)
{
    return ntohl(n->node.node_id);
}

inline bool node_up(const cf_node *n)
{
    return n != nullptr && (n->flags & CF_NODE_CLUSTER_RUNNING);
}

inline bool is_up(const pkg *p)
{
    return (p->flags & CF_PACKAGE_UP) != 0;
}

} // namespace cf_rec
