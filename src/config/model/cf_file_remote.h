// A file copied between the nodes of a cluster record (or the local node),
// through each node's configuration daemon: the whole-file operations of
// utils/com/cf_file_transfer.h (included here) on the nodes a record names.
//
// Results are 0, or -1 with errno; messages go to the log handle given.
#pragma once

#include "config/model/cf_cluster.h"
#include "utils/com/cf_file_transfer.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Destination of cf_private_deliver_file: every node of the handle.
#define CF_DELIVER_ALL_NODES (reinterpret_cast<const cf_node *>(1))

// Copies path from src (a node of clh, or NULL: the local node) to
// dst_path (NULL: the same path) on dst (a node of clh, NULL: the local
// node, or CF_DELIVER_ALL_NODES: every node of clh), keeping the source's
// mode, uid and gid. No source and no destination: 0 for the same path,
// EINVAL otherwise. EINVAL for a handle that is not a cluster handle or
// CF_DELIVER_ALL_NODES as source.
int cf_private_deliver_file(cl_com_handle *clh, const cf_node *src, const cf_node *dst,
                            const char *path, const char *dst_path, cl_clogh *log);
