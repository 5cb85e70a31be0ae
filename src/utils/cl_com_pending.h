// Calls of the node access layer into its node search and target
// connections, as the handles, start-up and roles use them.
//
// Those modules define these names. Until they are part of the library,
// cl_com_pending.cpp gives weak definitions that do the least (no search,
// no target table, no connections); the modules' own definitions replace
// them at link time, and this pair of files goes once they exist.
#pragma once

#include "utils/cl_com_handle.h"
#include "utils/cl_log.h"

// Search scopes.
#define CL_COM_SEARCH_LOCAL_NODE_ONLINE 0x1
#define CL_COM_SEARCH_LOCAL_NODE 0x2
#define CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE 0x4
#define CL_COM_SEARCH_LOCAL_CLUSTER 0x8
#define CL_COM_SEARCH_ALL 0x10

#ifdef __cplusplus
extern "C" {
#endif

extern int cl_com_p_search_count;
void cl_com_search(int scope, char **node_names, int node_count, char **cluster_names,
                   int cluster_count, cl_clogh *log);
int cl_com_p_target_init(int local_only, cl_clogh *log);
void cl_com_p_check_and_disconnect_handle(cl_com_handle *h, cl_clogh *log);
void cl_com_p_allow_offline_target(cl_clogh *log);
void cl_com_p_disallow_offline_target(cl_clogh *log);
void cl_com_p_allow_online_target(cl_clogh *log);
void cl_com_p_disallow_online_target(cl_clogh *log);
void cl_com_p_cache_targets(void);
int cl_com_target_available(cl_com_handle *h, int target);

#ifdef __cplusplus
}
#endif
