// Cluster records from the configuration database and the nodes:
// cf_get_cluster loads the stored configuration (and, on request, the
// status of every object) and completes every node with what the node
// search reported (releases, operating system, whether the cluster daemon
// runs, whether the node answered); cf_find_nodes / cf_setup_cl build one
// record per cluster the search found. Both share the synchronisation with
// a node-access handle (sync_cl_with_com, sync_node_with_com). The node
// refresh the configuration writers run before they delete a node from a
// running cluster is the default of cf_pre_del_refresh_func (cf_store.h).
//
// Everything runs in the caller's thread, one node after another. Messages
// go to the caller's log handle under module 16 ("CNF").
#pragma once

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// cf_get_cluster flags (every bit is also handed to the database loader).
#define CF_GET_LOCAL_ONLY 0x1        // the handle is a node handle: that node only
#define CF_GET_CACHE 0x40            // keep a copy in cdb_cache
#define CF_GET_NO_MEMBER_TIMEOUT 0x80 // accept a record without "member_timeout"
#define CF_GET_STATUS 0x40000        // load the status of every object
#define CF_GET_RESERVED_BITS 0xff000000u
// How the node's own daemons and tools load their node's configuration:
// that node only, every object kind, no status.
#define CF_GET_LOCAL_CONFIG 0x13FF01

// The placeholder of temporary handles and the pseudo-cluster of nodes in
// no cluster.
#define CF_UNUSED_CLUSTER "UNUSED"

// Loads the stored configuration into a new record (*cp must be NULL; the
// caller frees it with cf_destroy_cluster) and completes it from the node
// handle layer. 0, or -1 with errno: EINVAL (bad arguments or flags, a
// handle of the wrong kind, two different clusters), the database
// loader's or the status loader's error (CF_GET_STATUS: every flag is
// handed to cf_load_status); *cp stays NULL on every failure. Flags are
// checked before any node is contacted.
int cf_get_cluster(cl_com_handle *h, cl **cp, int flags, cl_clogh *log);

// Brings the record up to the cluster handle: flags, configuration version
// and releases of the cluster; every node of the handle added when
// missing and synchronised; nodes the handle no longer holds removed. 0,
// or -1 with errno (EINVAL for another cluster's handle).
int sync_cl_with_com(cl *c, cl_com_handle *clh, cl_clogh *log);
// Copies what the node handle reports into the node record (or, for a
// node that did not answer the last probe, empties it and sets 0x1).
void sync_node_with_com(cf_node *n, cl_com_handle *nh, cl_clogh *log);
// Adds the node to every quorum-server address entry of the record. 0.
int sync_add_nodeds(cl *c, uint32_t node_id, const char *node_name, cl_clogh *log);

// Searches the nodes (a named cluster only, or every node the local node
// can find for NULL) and builds their records (cf_setup_cl). unused must
// be NULL.
int cf_find_nodes(const char *cluster_name, void *unused, cl_clogh *log);
// Builds or refreshes a record in cls for every cluster the last search
// saw, caching a copy of each in cdb_cache, and sorts them. 0 when the
// named cluster (any for NULL) was seen; -1 with errno ENOENT when not,
// EXDEV for two clusters of one id with different names, or the error of
// a synchronisation or caching (the records made so far stay in cls).
int cf_setup_cl(const char *cluster_name, void *unused, cl_clogh *log);
// Orders cls by cluster name and every record's nodes by node name
// (byte order; equal names keep their order).
void sort_lists(cl_clogh *log);

// The writers' node refresh before a node is deleted from a running
// cluster (cf_pre_del_refresh_func): the cached record's nodes are
// synchronised with a fresh search of its cluster. 0 or -1.
int cf_refresh_cached_nodes(cl *cached, cl_clogh *log);
