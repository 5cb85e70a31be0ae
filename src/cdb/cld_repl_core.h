// Configuration database replication inside the cluster daemon: the
// module's shared state, loading of the database at start, module set-up,
// the "cdb" queue's dispatch and node killing.
//
// Built here: the state and its texts, the load through the local
// configuration daemon, the queue and the remote service, the dispatch
// with the refusal of unknown timers and events, the dropping of results
// of older incarnations, the request timer's pop, and cdb_kill through the
// membership's kill hook. The coordinator and member sides are in
// cld_repl_trans.h.
// The dispatch hands cluster status events, the hang timer, barrier results
// and reformation replies to the reformation (cdb/cld_repl_reform.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/cdb_trans.h"
#include "sync/cl_sync.h" // the data of a CL_SYNC_EVENT (cl_sync_req)

struct cl_event;
struct cl_event_queue;
struct cl_com_handle;

// Per-node transaction states: cdb_trans_state (cdb/cdb_trans.h).

// Coordinator transaction states.
#define CDB_COORD_NO_TRANS 1
#define CDB_COORD_BEGINNING 2
#define CDB_COORD_BEGUN 3
#define CDB_COORD_PREPARING 4
#define CDB_COORD_COMMITTING 5
#define CDB_COORD_ABORTING 6
#define CDB_COORD_CLEARING 7
#define CDB_COORD_COMPLETING 8

// Reformation states.
#define CDB_REFORM_IDLE 1
#define CDB_REFORM_VERSION 2
#define CDB_REFORM_SYNC_0 3
#define CDB_REFORM_INFLIGHT 4
#define CDB_REFORM_SYNC_1 5

#define CDB_FILE_PATH_MAX 4096

struct cdb_reform_data {
    uint32_t state;
};

extern uint32_t config_coordinator;
extern cl_event_queue *cdb_event_queue;
extern char binary_cdb_file[CDB_FILE_PATH_MAX];
extern cl_com_handle *cdb_cluster_handle;
extern cl_com_handle *cdb_node_handle;
extern cdb_reform_data reform_data;

// Kills a node (cl_kill of membership): node 0 every other node and then
// this daemon, the local id this daemon, another id that node; want_core 1
// leaves a core image. Set to membership's kill (cld_kill) by the module
// table; while unset cdb_kill logs and returns ENOSYS.
typedef int (*cdb_kill_fn)(uint32_t node_id, int want_core, const char *reason);
extern cdb_kill_fn cdb_kill_hook;
int cdb_kill(uint32_t node_id, int want_core, const char *reason);

const char *cdb_trans_state_to_string(uint32_t state);
const char *cdb_coord_trans_state_to_string(uint32_t state);

// The database file of a node of the given release: "/etc/hxcluster/hxclconfig"
// below "A.11.13", else "$HMCONF/hxclconfig" expanded (empty when a
// variable is undefined). Writes into buf.
void cdb_database_path(const char *release, char *buf, size_t size);

// Loads the database through the local configuration daemon into memory.
// Returns only on success; every failure ends the process with status 1.
void cdb_init(void);

// Loads the image read by cdb_init again, once: the daemon's own start-up
// reads open the same file offline in this process, which replaces and
// then unloads the in-memory database.
void cdb_reload(void);

// Creates the queue "cdb" and binds remote service 10 to it.
void cdb_setup(void);

// Handler of the queue "cdb"; owns the event.
void cdb_event_handler(cl_event *event);
void cdb_remote_reply_handler(cl_event *event);
