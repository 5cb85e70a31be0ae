// Local-cluster globals; see cf_globals.h.
#include "config/model/cf_globals.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "cdb/cl_config.h"

#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "cdb/clm_cluster.h"
#include "utils/msg/hm_net.h"

uint32_t bc_local_cluster_id;
char* bc_local_cluster_name;
uint32_t bc_local_node_id;
char* bc_local_node_name;

int cf_init_globals_from_summary(uint32_t cluster_id, const char* cluster_name,
                                 const cf_globals_node* nodes, int count) {
  bc_local_cluster_id = cluster_id;
  CL_CASSERT(nullptr, CL_MOD_CNF, bc_local_cluster_name == NULL);
  bc_local_cluster_name = hm_strdup(cluster_name != nullptr ? cluster_name : "");

  char host[40];
  if (hm_gethostname(host, sizeof host) != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "gethostname failed with %d\n", errno);
    return -1;
  }
  const cf_globals_node* me = nullptr;
  for (int i = 0; i < count && me == nullptr; i++)
    if (nodes[i].name != nullptr && strcmp(nodes[i].name, host) == 0) me = &nodes[i];
  if (me == nullptr) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
            "Local Node %s not in Configuration Database!\n", host);
    return -1;
  }
  if (me->id == 0) {
    bc_local_node_id = 0;
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
            "The local host (%s) found in the configuration but has illegal node id 0.\n", host);
    return -1;
  }
  bc_local_node_id = me->id;
  CL_CASSERT(nullptr, CL_MOD_CNF, bc_local_node_name == NULL);
  bc_local_node_name = hm_strdup(me->name);
  return 0;
}

int cf_init_globals(void) {
  cl_config_handle* h = nullptr;
  clm_cluster* summary = nullptr;
  int rc = cl_config_connect_local(&h, nullptr, nullptr);
  if (rc == 0) rc = clm_get_cluster_info(h, &summary, 0, nullptr);
  if (h != nullptr) cl_config_disconnect(&h, nullptr);
  if (rc != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get cluster info.\n");
    return -1;
  }
  std::vector<cf_globals_node> nodes;
  for (auto* n = reinterpret_cast<clm_node*>(summary->nodes.first); n != nullptr; n = n->next)
    nodes.push_back({n->id, n->name});
  rc = cf_init_globals_from_summary(summary->id, summary->name, nodes.data(),
                                    static_cast<int>(nodes.size()));
  clm_free_cluster(&summary);
  return rc;
}
