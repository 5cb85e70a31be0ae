// The node-access cluster handle over a configuration record's nodes, and
// the file delivery that opens one for its caller.
//
// Callers: configuration library code that must reach every node of a
// record that is not (or not yet) the running cluster: file delivery,
// removing an old configuration, duplicate-policy checks.
#pragma once

#include <stdint.h>

#include "config/cf_cluster.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_log.h"

// Probes the record's nodes (a named search) and returns a temporary
// cluster handle holding each node that answered; nodes that did not are
// logged and left out. node_flags must be 0. NULL with errno: EINVAL for
// no record or other flags, ENOENT for a record without nodes, or the
// probe error of the last node when none could be added. Close with
// cl_com_close_cluster.
cl_com_handle *cf_private_get_cluster_handle(cl *c, int node_flags, cl_clogh *log);

// cf_private_deliver_file (config/cf_file_remote.h) over a handle opened
// for the record: 0, or -1 with errno (a handle that cannot be opened, or
// the delivery's error).
int cf_deliver_file(cl *c, const cf_node *src, const cf_node *dst, const char *path,
                    const char *dst_path, cl_clogh *log);
