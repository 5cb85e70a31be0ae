// Searches of the per-node entry lists (cf_noded, cf_netd) shared by the
// lookup files; ids in host order as held.
#pragma once

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"

inline cf_noded* cf_find_noded(const cl_list& l, uint32_t node_id) {
  return cf_find<cf_noded>(l, [&](cf_noded* d) { return d->node_id == node_id; });
}

inline cf_netd* cf_find_netd(const cl_list& l, uint32_t node_id, uint32_t if_id) {
  return cf_find<cf_netd>(l, [&](cf_netd* d) { return d->node_id == node_id && d->if_id == if_id; });
}

inline cf_netd* cf_find_netd_by_node(const cl_list& l, uint32_t node_id) {
  return cf_find<cf_netd>(l, [&](cf_netd* d) { return d->node_id == node_id; });
}
