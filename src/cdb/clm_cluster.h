// Membership summary: a light view of a cluster read from the
// configuration database - its id and name, each node's id and name, and
// optionally each node's heartbeat IPv4 addresses as "a.b.c.d/prefix".
// Used by the configuration daemon, commands and the cluster model's
// globals to translate between node names and ids. Owned by the caller,
// freed with clm_free_cluster.
#pragma once

#include <cstdint>

#include "cdb/cl_config.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

#define CLM_GET_IP_ADDRESSES 1

struct clm_address {
    clm_address *next;
    clm_address *prev;
    char *text; // owned: "10.0.0.1/24"
};

struct clm_node {
    clm_node *next;
    clm_node *prev;
    uint32_t id;     // host order
    char *name;      // owned
    cl_list addresses; // of clm_address, only with CLM_GET_IP_ADDRESSES
};

struct clm_cluster {
    uint32_t id; // host order
    char *name;  // owned
    cl_list nodes; // of clm_node, in the database's order
};

// Builds a summary from an open configuration handle; flag
// CLM_GET_IP_ADDRESSES also reads the heartbeat addresses (a node whose
// addresses cannot be read is left out). 0; otherwise -1 or errno's value
// with *out null. A null out logs "Invalid memory" and gives -1.
//
// Without a handle the summary is this node's own: through
// clm_local_summary_hook when the cluster daemon has set it (its database
// in memory), else from this node's database file, opened offline for the
// read and closed again (calls serialised; the process must hold no other
// configuration connection meanwhile).
int clm_get_cluster_info(cl_config_handle *h, clm_cluster **out, int flags, cl_clogh *log);

// Reader of this node's summary for calls without a handle; same contract
// as clm_get_cluster_info. Null (the default): the database file.
typedef int (*clm_local_summary_fn)(clm_cluster **out, int flags, cl_clogh *log);
extern clm_local_summary_fn clm_local_summary_hook;

// Frees the summary; *c becomes null. Nothing for null.
void clm_free_cluster(clm_cluster **c);

// Connects to the database of `com` (online unless the cluster is starting
// or busy; the file "$HMCONF/hxclconfig"), reads the summary as
// clm_get_cluster_info does, and disconnects. 0, or -1 (also for a null
// `out`) or the connect's result, with errno.
struct cl_com_handle;
int clm_connect_and_get_cluster_info(cl_com_handle *com, clm_cluster **out, int flags,
                                     cl_clogh *log);

clm_node *clm_find_node_by_name(clm_cluster *c, const char *name);
clm_node *clm_find_node_by_id(clm_cluster *c, uint32_t id);
// 0 for an unknown name.
uint32_t clm_find_node_id_by_name(clm_cluster *c, const char *name);
// Null for an unknown id.
const char *clm_find_node_name_by_id(clm_cluster *c, uint32_t id);
