// Node-access cluster handles over a configuration record's nodes, and the
// file delivery that opens one for its caller.
//
// Two kinds of handle:
// - cf_private_get_cluster_handle2 / cf_private_get_cluster_handle: the
//   handle of exactly the chosen nodes of the record, every one of them
//   probed and held. A node the probe knows stays in the handle even when
//   it did not answer the last probe (expired): the caller decides what a
//   silent node means (the record loaders mark it unreachable, remote
//   execution refuses it). A node the probe cannot name at all, or that
//   refuses this host, fails the call.
// - cf_private_get_reachable_cluster_handle: the lenient handle of the
//   record's nodes that answered; silent nodes are logged and left out.
//   For code that does what it can on the nodes it reaches (old
//   configuration removal, the package writer's release question, file
//   delivery).
//
// Callers: every library part that talks to the configuration daemons of a
// record's nodes. Handles are reference counted (cl_com_handle.h); close
// them with cl_com_close_cluster.
#pragma once

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// cf_private_get_cluster_handle2 flags.
#define CF_HANDLE_RECORD_NAME 0x1 // the record's own cluster name
#define CF_HANDLE_KEEP_OTHERS 0x2 // keep nodes that were not chosen

// The placeholder name of handles made for a record without flag 0x1.
#define CF_TEMPORARY_CLUSTER "TeMpOrArY"

// A cluster handle holding the chosen nodes of the record (count <= 0 or
// no names: every node; a name the record lacks is not chosen), probed
// first by a named search. With CF_HANDLE_RECORD_NAME the handle of the
// record's cluster is opened, or created with the record's name and id
// when no probed node claims it; without it a handle named "TeMpOrArY" with
// the record's id is created, or opened when one exists. Each chosen node
// is opened in the handle or added to it; unless CF_HANDLE_KEEP_OTHERS,
// nodes of the handle that were not chosen are removed. NULL with errno:
// EINVAL (no record), ENOENT (nothing chosen), the error of a node that
// cannot be added (EACCES: it refuses this host; both logged, also as
// command errors) or of the handle's set-up.
cl_com_handle *cf_private_get_cluster_handle2(cl *c, const char *const *names, int count,
                                              int flags, cl_clogh *log);
// cf_private_get_cluster_handle2 over every node of the record.
cl_com_handle *cf_private_get_cluster_handle(cl *c, int flags, cl_clogh *log);

// Probes the record's nodes (a named search) and returns a temporary
// cluster handle holding each node that answered; nodes that did not are
// logged and left out. node_flags must be 0. NULL with errno: EINVAL for
// no record or other flags, ENOENT for a record without nodes, or the
// probe error of the last node when none could be added.
cl_com_handle *cf_private_get_reachable_cluster_handle(cl *c, int node_flags, cl_clogh *log);

// Logs (and records as a command error) why node could not be brought
// into a handle: the long text for EACCES (it refuses this host), "Unable
// to establish communication to node %s: %s\n" otherwise.
void cf_report_node_unreachable(const char *node, int error, cl_clogh *log);

// cf_private_deliver_file (config/model/cf_file_remote.h) over a lenient handle
// opened for the record: 0, or -1 with errno (a handle that cannot be
// opened, or the delivery's error).
int cf_deliver_file(cl *c, const cf_node *src, const cf_node *dst, const char *path,
                    const char *dst_path, cl_clogh *log);
