// Calls of the node access layer into its node search, as the handles,
// start-up, roles and target connections use them.
//
// Those modules define these names. Until they are part of the library,
// cl_com_pending.cpp gives weak definitions that do the least (no search); the modules' own definitions replace
// them at link time, and this pair of files goes once they exist.
#pragma once

#include "utils/cl_com_handle.h"
#include "utils/cl_com_target.h"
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

#ifdef __cplusplus
}
#endif
