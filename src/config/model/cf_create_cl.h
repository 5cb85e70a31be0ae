// Loading a whole cluster record from the configuration database: the
// cluster, its nodes, interfaces, subnets, quorum servers, resources,
// weights, policies, packages, version objects, yo configuration and
// detached packages, then the per-node and network views derived from
// them.  Every command and daemon reads its configuration through here.
//
// A process holds one database connection at a time: these functions open
// and close their own, so the caller must not hold one.  The record is
// private to the caller; only its insertion into `cls` (unlocked) touches
// shared state.  A damaged database never stops the process: the load
// fails with "Failed to load data from configuration database.\n".
#pragma once

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;

enum : int {
  CF_CDB_FROM_FILE = 0x2,  // read this node's database file, not the daemon
};

// A new record appended to `cls`, or null (logged) when the database
// cannot be opened or read.  handle: a cluster or node handle of the node
// access layer, or null for this node's file; with it, packages of a
// cluster whose oldest node runs a release before A.11.18.00 load without
// priority and successor halt time-out.  Without CF_CDB_FROM_FILE the
// cluster daemon of the handle is asked first; when it cannot be reached,
// or with the flag, this node's file "$HMCONF/hxclconfig" is read.
// The caller frees the record with cf_destroy_cluster.
cl* cf_create_cl_from_cdb(cl_com_handle* handle, int flags, cl_clogh* log);

// As cf_create_cl_from_cdb on the database file `file` (null: this node's
// file): for tools that read a saved copy.
cl* cf_create_cl_from_cdb_file(const char* file, cl_clogh* log);
