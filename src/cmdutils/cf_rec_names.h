// The few words the package and node commands read from the cluster
// record everywhere: names, a node's id in host order (also of a list of
// named nodes), and whether a node's cluster daemon runs.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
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

// The ids of the named nodes in their order, 0 for a name the record does
// not hold.
inline std::vector<uint32_t> ids_of(cl *c, const char *const *names, int count)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < count; i++) {
        cf_node *n = cf_lookup_node_by_name(c, names[i]);
        ids.push_back(n != nullptr ? id_of(n) : 0);
    }
    return ids;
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
