// Configuration-file agreement before nodes start: the nodes to be started
// must hold the latest configuration database file. The node with the
// latest file (the source) is found from the configuration versions the
// node search reports; older nodes of the source's release get a copy of
// its file, newer-release nodes fetch it themselves when started, and a
// node the latest configuration no longer lists has its old configuration
// deleted.
//
// Also here: the cluster-id consistency check over a cluster handle and the
// emptying of a cluster's configuration on its nodes (after which the
// configuration-change callout of cf_callout.h runs).
//
// Callers: the cluster and node start commands. Everything logs with
// module CNF to the log handle given.
#pragma once

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Nodes from this release on fetch the latest file through their own
// configuration daemon when they are started.
#define CF_CDB_SELF_FETCH_RELEASE "A.11.16.00"
// Nodes before this release are never checked or written.
#define CF_CDB_MIN_RELEASE "A.10.09"

// Brings the named nodes (names[0..count), count 0: every node of c) onto
// the latest configuration file. source_name (at least 40 bytes) receives
// the source node's name and *version its configuration version. With
// lock_nodes 1 the nodes' configuration locks are taken here (and released
// before returning); with 0 the caller holds a configuration transaction.
// 0, or -1 with errno (EINVAL for an inconsistent cluster id; the lock's
// error). Deleting the configuration of a node that left the configuration
// always gives -1.
int cf_check_cdb_file(cl *c, const char *const *names, int count, char *source_name,
                      uint32_t *version, int lock_nodes, cl_clogh *log);

// 1 (logged) when a reachable node of clh perceives another cluster id
// than the one nh reports; else 0.
int cf_inconsistent_cluster_id(cl_com_handle *clh, cl_com_handle *nh, cl_clogh *log);

// Empties the configuration database file on every node of clh, which must
// not be running (EACCES). 0 or -1 with errno.
int cf_private_unconfigure_cluster(cl_com_handle *clh, cl_clogh *log);
