// The library's list of cluster records and small queries of the cluster
// record (see cf_cluster.h).
#include <arpa/inet.h>

#include "config/cf_cluster.h"

cl_list cls;

const char* cf_cluster_status_text(const cl* c) {
  if (c->flags & CF_CL_UP) return "up";
  if (c->flags & (CF_CL_STARTING | CF_CL_REFORMING)) return "starting";
  if (c->flags & CF_CL_DOWN) return "down";
  if (c->flags & (CF_CL_UNKNOWN | CF_CL_FROM_CDB)) return "unknown";
  return "?";
}

int cf_cluster_is_majority_quorum(const cl* c) {
  return (ntohl(c->cluster.flags) & BCONFIG_CL_LOCK_MASK) == 0 ? 1 : 0;
}
