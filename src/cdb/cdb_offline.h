// The offline database: the engine of this process serving a cl_config_
// handle in modes 0 and 1. Loading the image, the disk probe before a
// commit, the in-process commit that writes the new image, and emptying
// the database file. Called by the client (cl_config_client.cpp,
// cl_config_ops.cpp) only.
//
// Files: until node access reaches this library, the nodes of a handle are
// the local node, whose files are read and written directly (cdb_node_file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/cl_config.h"

// Loads the handle's database file into a fresh tree. 0; -1 with errno
// ENOENT (no file, or an empty one) or the reader's failure; 84 (errno
// EILSEQ) for an image the reader refuses.
int cdb_external_load_cdb(cl_config_handle *h, cl_clogh *log);

// Probe before a commit: "<file>.tmp" of twice the file's size (20000
// bytes when unknown) written, then emptied and removed (a removal that
// fails is only logged). 0, or -1 with errno.
int cdb_external_write_temp_cdb(cl_config_handle *h, cl_clogh *log);

// Empties the database file. 0, 22 (not mode 1) or 3002.
int cdb_external_delete_cdb(cl_config_handle *h, cl_clogh *log);

// Forgets the image the database was loaded from: the next commit writes
// whatever it holds (a new database, a handle closed).
void cdb_external_forget_stored_image(void);

// Serves the request `req` of `len` bytes for h in process: a commit (204)
// by the offline commit of h's transaction with h's commit type (see
// below), every other type by cdb_proxy_internal (requester port 0). 0 with
// a new reply (hm_alloc) in *reply, or an error number and no reply.
//
// The offline commit: the data-version operation is added (not for a local
// commit), the engine prepares and commits the transaction under the
// database lock, the data version rises by one, and the image goes to the
// nodes by commit type (normal: every node; local: this node; memory:
// none; offline-node update: kept in h). Reply 205 with status 0, 3002
// (committed, a file not written) or the engine's refusal (nothing
// changed); no reply (ENOENT, or the engine's number) when the
// transaction is unknown or cannot be opened in the engine.
int cdb_external_access(void *req, size_t len, void **reply, size_t *reply_len,
                        cl_config_handle *h, cl_clogh *log);

// After an online commit on a cluster handle: when some node's cluster is
// down (and its configuration daemon answers), replays the client's copy
// of the transaction (found by the id of the commit request `req`) on the
// pre-commit image and writes the result to each such node's file; the
// handle stays offline (mode 1) on that result. 0 when nothing needed
// updating or every such node was updated; -1 with errno
// CDB_W_OFFLINE_NODES_NOT_UPDATED when the replay or a node's write failed
// (the online commit stands either way).
int cdb_external_update_offline_nodes(cl_config_handle *h, const void *image, size_t len,
                                      void *req, size_t req_len, cl_clogh *log);

// Configuration locks of h's nodes around an offline transaction: a node
// handle's node, every node of a cluster handle (nodes whose daemon cannot
// be reached are skipped), none without a com handle. 0, or -1 after
// logging; unlocking releases what this process holds.
int cl_config_p_lock(cl_config_handle *h, cl_clogh *log);
void cl_config_p_unlock(cl_config_handle *h, cl_clogh *log);
