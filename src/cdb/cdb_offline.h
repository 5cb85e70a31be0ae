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
// bytes when unknown) written, then emptied. 0, or -1 with errno.
int cdb_external_write_temp_cdb(cl_config_handle *h, cl_clogh *log);

// Empties the database file. 0, 22 (not mode 1) or 3002.
int cdb_external_delete_cdb(cl_config_handle *h, cl_clogh *log);

// The in-process commit of the handle's transaction with its commit type:
// 0 (committed and written), 3002 (committed, a file not written), or the
// refusal of the engine (nothing changed). *served is false when no commit
// was attempted (unknown transaction, begin or descriptor failure).
int cdb_offline_commit(cl_config_handle *h, bool *served, cl_clogh *log);

// In-process requests other than commit, served by the access layer. Each
// returns 0 or an engine error number.
int cdb_offline_begin(cdb_trans_id *id, cl_clogh *log);
int cdb_offline_rollback(const cdb_trans_id *id, cl_clogh *log);
int cdb_offline_change(const cdb_trans_id *id, uint32_t kind, const cl_config_object *first,
                       const cl_config_object *second, cl_clogh *log);
// kind 0 lookup (flags), 1 kids, 2 links (flags = type).
int cdb_offline_lookup(int kind, const char *pattern, uint32_t flags,
                       cl_config_object_set *set, cl_clogh *log);
uint32_t cdb_offline_data_version(void);
