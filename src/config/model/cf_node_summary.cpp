// Node limit, heartbeat interfaces on bridged nets and the node summaries
// (see cf_records.h).  The node removal itself is cf_destroy_node
// (cf_duplicate.cpp).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_records.h"
#include "config/model/genres_criteria.h"
#include "config/model/hxcore_info.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

// Key word of the lock manager's node-limit query (it has no lock manager
// on this platform; the word is shared with that side).
constexpr uint32_t HXDLM_MAX_NODES_KEY = 0x48584c31u;

}  // namespace

int cf_df_get_maxnodes(void) {
  int limit = HXCORE_MAX_NODES;
  if (hxcore_info(HXCORE_INFO_MAX_NODES_KEY, &limit) != 0) limit = HXCORE_MAX_NODES;
  uint32_t key = HXDLM_MAX_NODES_KEY;
  int dlm = 0;
  if (hxdlm_check(&key) != 0 && hxdlm_info(&key, &dlm) == 0 && dlm > 0 && dlm < limit) limit = dlm;
  return limit;
}

cf_net* cf_get_hb_bridged_net(cf_node* n, cf_net* net) {
  return cf_find<cf_net>(n->nets, [&](cf_net* e) {
    return (ntohl(e->net.ip_flags) & BCONFIG_HB_NET) && e->net.br_net_id == net->net.br_net_id;
  });
}

int qs_node_summary_ok(cf_qs* qs, const char* node_name) {
  for (qsip* a : cf_each<qsip>(qs->addrs)) {
    if (a->nodes == nullptr || !yo_is_list(a->nodes)) continue;
    yo* e = yo_list_find_by_value(a->nodes, "name", node_name);
    const char* status = e != nullptr ? yo_get_string(e, "status") : nullptr;
    if (status != nullptr && strcmp(status, "up") == 0) return 1;
  }
  return 0;
}

void cf_private_setup_node_summary_status(cl* c, cf_node* n, cl_clogh*) {
  n->flags &= ~CF_NODE_SUMMARY_MASK;
  if ((n->flags & CF_NODE_EXPIRED) && (c->flags & CF_CL_DOWN)) return;
  if (n->flags & CF_NODE_DOWN) {
    n->flags |= CF_NODE_CRITICAL;
    return;
  }
  bool degraded = cf_find<cf_net>(n->nets, [](cf_net* e) { return e->status != CF_NET_STATUS_UP; }) != nullptr;
  uint32_t locks = ntohl(c->cluster.flags);
  if (locks & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)) {
    if (n->first_lock_status != CF_LOCK_STATUS_UP) degraded = true;
    if ((locks & BCONFIG_CL_SECOND_LOCK_VG) && n->second_lock_status != CF_LOCK_STATUS_UP) degraded = true;
  }
  if ((locks & BCONFIG_CL_LOCK_LUN) && n->first_lock_status != CF_LOCK_STATUS_UP) degraded = true;
  if (degraded) {
    n->flags |= CF_NODE_DEGRADED;
    return;
  }
  // Whether a quorum server sees the node up does not change its summary.
  for (cf_qs* q : cf_each<cf_qs>(c->qs)) qs_node_summary_ok(q, n->node.node_name);
  n->flags |= CF_NODE_SUMMARY_OK;
}

void cf_private_setup_nodes_summary_status(cl* c, cl_clogh* log) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) cf_private_setup_node_summary_status(c, n, log);
}
