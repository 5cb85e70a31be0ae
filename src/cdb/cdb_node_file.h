// Files of the nodes a configuration handle reaches: the database file,
// its disk probe (written, emptied and removed) and the emptied file. Paths may hold platform variables
// ("$HMCONF/hxclconfig"); the node that reads or writes expands them.
//
// A null handle, and a node handle of this node, reach this node's file
// system directly (cf_file_local.h); files of other nodes are reached
// through their configuration daemons (utils/com/cf_file_transfer.h).
//
// Callers: the offline database (cdb_offline.cpp) and the client's online
// commit. Results: 0, or -1 with errno.
#pragma once

#include <cstddef>

#include "utils/core/cf_file_local.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Reads the whole file of `node` (a node handle, or null): a new buffer
// (null for an empty file) the caller frees with hm_free; attr (may be
// null) filled. A directory is refused with EISDIR.
int cdb_node_file_read(cl_com_handle *node, const char *path, void **buf, size_t *len,
                       cf_file_attr *attr, cl_clogh *log);

// Attributes of the file of `node` (a node handle, or null).
int cdb_node_file_attributes(cl_com_handle *node, const char *path, cf_file_attr *attr,
                             cl_clogh *log);

// Replaces the file with `len` bytes (none: an empty file) and the
// record's mode, owner and group on every node of `target`: each node of a
// cluster handle, the node of a node handle, this node for null. Every
// node is tried; errno is the first node's failure. The file is always a
// regular file: only the permission bits of the record's mode are used.
int cdb_node_file_write(cl_com_handle *target, const char *path, const void *buf, size_t len,
                        const cf_file_attr *attr, cl_clogh *log);

// Removes the file on every node of `target` (the nodes
// cdb_node_file_write reaches): this node's directly, another node's
// through its configuration daemon (/bin/rm -f on the path that node
// resolves it to). A file that is not there counts as removed. Every node
// is tried; 0, or -1 with the first node's errno.
int cdb_node_file_remove(cl_com_handle *target, const char *path, cl_clogh *log);

// Removes path, as the node `node` (by name) resolves it, on that node
// through its configuration daemon (/bin/rm -f). 0, or -1 with errno (EIO
// for a failing removal). Defined by the configuration model, which runs
// commands on nodes (config/model/cf_rexec.cpp).
int cdb_node_file_remote_remove(const char *node, const char *path, cl_clogh *log);

// Test seam: called before each node of a cluster handle is written, with
// the node's name and the path (null: none).
void cdb_set_node_file_write_hook_for_test(void (*hook)(const char *node, const char *path));
