// Whole files on other nodes, through each node's configuration daemon
// (node access, libhmbase): attributes (op 16), a read into memory (op 6),
// a write to one node or to every node of a cluster handle (op 4), and the
// copies built on them: a file of a node to the local node, and a file of
// one node to another.  The copy between the nodes of a cluster record is
// config/model/cf_file_remote.h.
//
// Callers: commands and library code that distribute configuration files
// (the database file of an offline cluster, package and module files).
// Each call opens the offline target of the handle's node(s) and gives it
// back after the reply (closed after a transport failure). A file travels
// whole in one request or reply, at most CF_FILE_SIZE_MAX bytes (the
// file requests and replies may exceed the transport's usual cap on
// authenticated connections, cf_file_frame_rule); larger writes are
// refused with EFBIG before anything is sent. Results are 0, or -1 with
// errno; messages go to the log handle given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cf_file_local.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Attributes of a remote file, with the path it resolves to on that node
// (empty when the daemon gave none).
struct cf_remote_file_attr {
    uint32_t size; // 0 for a directory
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    char path[CF_REMOTE_PATH_FIELD];
};

// Seconds to wait for a daemon's reply (0: no limit). A node that accepts
// the connection but never answers would otherwise hang the caller.
#define CF_FILE_REPLY_TIMEOUT_S 60
extern int cf_file_reply_timeout_s;

// Attributes of path on the node of h (a node handle). -1 with EINVAL (no
// record), the target's errno (no connection), the transport's errno,
// ETIMEDOUT (no reply in time), the check's errno (cf_check_ack_msg: the
// daemon's error, EPROTO), EPROTO (a damaged reply) or ENAMETOOLONG (the
// resolved path does not fit the record's field).
int cf_remote_file_attributes(cl_com_handle *h, const char *path, cf_remote_file_attr *attr,
                              cl_clogh *log);

// Reads the whole file (or the listing of a directory) of the node of h into
// a new hm_alloc buffer (NULL for an empty file) the caller frees; mode,
// uid and gid filled, size set to the length. Errors as above.
int cf_remote_file_to_mem(cl_com_handle *h, const char *path, void **data, size_t *len,
                          cf_file_attr *attr, cl_clogh *log);

// Writes len bytes as the whole file path, with attr's mode, uid and gid,
// on the node of a node handle or on every node of a cluster handle (one
// request sent to all, then the replies awaited together). 0 when every
// node acknowledged; else -1 with the last node's error (EIO for a refused
// acknowledgement, ETIMEDOUT, the transport's errno), EFBIG for a file too
// large to travel, EINVAL for missing arguments.
int cf_mem_to_remote_file(cl_com_handle *h, const char *path, const void *data, size_t len,
                          const cf_file_attr *attr, cl_clogh *log);

// Copies remote_path of the node of nh to local_path with the remote mode,
// uid and gid.
int cf_private_get_file(cl_com_handle *nh, const char *remote_path, const char *local_path,
                        cl_clogh *log);

// Copies src_path of the node of src (a node handle) to dst_path on the
// node of dst with the source's mode, uid and gid: read whole through the
// source's daemon, written whole through the destination's. 0, or -1 with
// errno as the read or the write left it (EINVAL for a missing argument).
int copy_file_from_src_to_dest(cl_com_handle *src, const char *src_path, cl_com_handle *dst,
                               const char *dst_path, cl_clogh *log);
