// Change callbacks: the registry of path patterns whose changes a program
// wants to hear of, the per-transaction callback calls worked out at
// prepare, and the operation records an owner receives.
//
// Callbacks exist where the engine runs under the cluster daemon (its own
// modules, and local programs through the daemon's proxy); an offline
// database has none. The registry and the calls change under a write hold
// of cdb_db_lock. Results are 0 or an error number.
#pragma once

#include <cstdint>

#include "cdb/cdb_object.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "utils/core/cl_list.h"

struct cl_event_queue;

typedef void (*cdb_callback_func)(void *);

// Path states.
#define CDB_CALLBACK_PATH_IDLE 1
#define CDB_CALLBACK_PATH_IN_USE 2
#define CDB_CALLBACK_PATH_DELETE_WHEN_IDLE 1 // path flag bit 0

// Call states.
#define CDB_CALLBACK_CALL_IDLE 1
#define CDB_CALLBACK_CALL_PREPARE_SENT 2
#define CDB_CALLBACK_CALL_PREPARED 3
#define CDB_CALLBACK_CALL_COMMIT_SENT 4
#define CDB_CALLBACK_CALL_ROLLBACK_SENT 5

// Event phases.
#define CDB_PHASE_PREPARE 1
#define CDB_PHASE_COMMIT 2
#define CDB_PHASE_ROLLBACK 3

// Operation record kinds an owner receives.
#define CDB_CONF_OP_CREATE 0
#define CDB_CONF_OP_DELETE 1
#define CDB_CONF_OP_UPDATE 2
#define CDB_CONF_OP_LINK 3
#define CDB_CONF_OP_UNLINK 4

struct cdb_callback_path {
    cdb_callback_path *next;
    cdb_callback_path *prev;
    char *pattern;         // owned copy
    uint32_t lookup_flags; // as cdb_db_path_lookup
    uint32_t state;        // idle or in use
    int32_t use_count;     // transactions holding the path
    uint32_t flags;        // bit 0: delete when idle
};

struct cdb_callback {
    cdb_callback *next;
    cdb_callback *prev;
    const char *name; // kept as given
    cdb_callback_func func;
    cl_event_queue *queue;
    void *key;
    cl_list paths; // of cdb_callback_path
    uint32_t flags;
    uint32_t pid;
};

// One operation record. Both objects are the tree's own configuration
// objects, not copies:
//   create, delete: the object;        update: new (staged), old (current);
//   link, unlink:   target, source.
struct cdb_conf_op {
    cdb_conf_op *next;
    cdb_conf_op *prev;
    uint32_t kind;
    cl_config_object *obj;
    cl_config_object *obj2;
};

// What an owner reads.
struct cdb_callback_event_data {
    cdb_trans_id id;
    uint32_t phase;
    cl_list ops; // of cdb_conf_op
    // The owner's own pointer: inside the daemon the record is the same
    // from the prepare to the commit or rollback, so what the owner stores
    // while preparing is there again when the outcome arrives.
    void *private_context;
};

struct cdb_callback_matches; // private: the objects its link paths match

struct cdb_callback_call {
    cdb_callback_call *next;
    cdb_callback_call *prev;
    cdb_callback *callback;
    uint32_t state;
    cdb_callback_event_data data;
    cdb_trans *trans;      // set by the daemon's delivery
    void *callback_chain;  // ditto
    void *callback_link;   // ditto
    cdb_callback_matches *matches;
};

extern cl_list db_callbacks;

// Registers `pattern` with `lookup_flags` for the callback identified by
// (func, queue, key), creating the callback when new. 0; 17 when it already
// has this pattern with these flags.
int cdb_db_create_callback(const char *name, const char *pattern, uint32_t lookup_flags,
                           uint32_t callback_flags, void *key, cdb_callback_func func,
                           cl_event_queue *queue, uint32_t pid, cl_clogh *log);

// Deletes a registered path (and the callback with its last path). 0; 16
// while a transaction holds the path (with delete flag bit 0 it goes when
// idle); 2 when there is no such path.
int cdb_db_delete_callback(const char *pattern, uint32_t lookup_flags, uint32_t delete_flags,
                           void *key, cdb_callback_func func, cl_event_queue *queue, cl_clogh *log);

// Gives a prepared transaction one call per registered callback, holding
// its paths, with the objects its paths through links match in the tree as
// prepared (the other paths are matched change by change). 0.
int cdb_db_setup_callback_calls(cdb_trans *t, cl_clogh *log);

// Adds an operation record for one change (kind CDB_OP_*) to every call
// that matched `obj`. 0.
int cdb_db_check_callback_calls(cdb_trans *t, cdbo *obj, uint32_t kind, cdbo *obj2, cl_clogh *log);

// Frees the transaction's calls and releases the paths they hold.
void cdb_release_callback_calls(cdb_trans *t);
