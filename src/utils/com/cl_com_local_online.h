// The local node as the local cluster daemon sees it: in the configuration
// daemon and in root programs on a cluster node, the search reads the
// local node (and the other configured nodes) from the cluster daemon's
// status instead of probing the local configuration daemon.
//
// Caller: the node search, under com_lock.
#pragma once

#include "utils/core/cl_log.h"

#define CL_COM_LOCAL_RELEASE "A.12.20.00"
#define CL_COM_STATUS_ENTRY_TYPE 3
#define CL_COM_STATUS_ENTRY_NAME "CLUSTER_STATUS_NAME"
// Fields of the cluster status entry (a pass-through container).
#define CL_COM_CS_INCARNATION 12   // global part
#define CL_COM_CS_CLUSTER_ID 16    // global part
#define CL_COM_CS_CLUSTER_NAME 64  // global part, text
#define CL_COM_CS_NODE_ID 16       // item
#define CL_COM_CS_STATUS 20        // item; 1: the node's cluster daemon is up
#define CL_COM_CS_NODE_NAME 25     // item, text

#ifdef __cplusplus
extern "C" {
#endif

// Builds the local node's record from the local cluster daemon (through
// the process's online-connect and status hooks) and hands it, and one
// record per other configured node, to the probed-node table. The online
// target must be allowed in the process (assertion). A status entry that
// does not hold what it should is logged and ignored.
void check_local_online(cl_clogh *log);

#ifdef __cplusplus
}
#endif
