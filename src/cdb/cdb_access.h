// Engine access layer: the front door through which configuration requests
// reach the engine. It opens the request-side transaction record (list
// `transactions`), queues operations on it after checking them against the
// committed tree and the operations already queued, drops it, runs lookups,
// registers change callbacks and completes change events.
//
// Callers: the in-process request server (cdb_proxy.h) and, in the cluster
// daemon, the database proxy and the daemon's own client functions. One
// thread at a time calls the layer; it takes cdb_db_lock for reading around
// tree checks and lookups and for writing around callback registration.
// When nobody has created cdb_db_lock yet the layer creates it (arrival
// order), so a single user of an offline database need not.
//
// Results are 0 or an engine error number (cdb_errno.h): 2 for a transaction
// id that is not in `transactions`.
#pragma once

#include <cstdint>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_trans_id.h"
#include "utils/core/cl_log.h"

uint32_t cdb_acc_get_data_version(void);
uint32_t cdb_acc_get_format_version(void);

// Opens a request-side transaction and writes its id into *id. 3014 while
// one exists (at most one per node).
int cdb_acc_begin(cdb_trans_id *id, int32_t requester, cl_clogh *log);

// Destroys the request-side record and its queued operations. 0 or 2.
int cdb_acc_rollback(const cdb_trans_id *id, cl_clogh *log);

// Queue a create of co's path with `size` bytes of value (none for 0).
// 17 when the path is committed; 3013/6 from the conflict rules.
int cdb_acc_create(const cdb_trans_id *id, const cl_config_object *co, const void *value,
                   int size, cl_clogh *log);
// Queue a delete / delete all of an existing object (2 when none).
int cdb_acc_delete(const cdb_trans_id *id, const cl_config_object *co, cl_clogh *log);
int cdb_acc_delete_all(const cdb_trans_id *id, const cl_config_object *co, cl_clogh *log);
// Queue a link of source -> target: 3010 when the committed tree has it.
int cdb_acc_link(const cdb_trans_id *id, const cl_config_object *target,
                 const cl_config_object *source, cl_clogh *log);
// Queue an unlink: 2 no such source, 3008 not linked.
int cdb_acc_unlink(const cdb_trans_id *id, const cl_config_object *target,
                   const cl_config_object *source, cl_clogh *log);
// Queue an update of an existing object (2 when none), even to the same value.
int cdb_acc_update(const cdb_trans_id *id, const cl_config_object *co, const void *value,
                   int size, cl_clogh *log);

// Lookups under a read hold; copies are appended to `set` (caller owns).
int cdb_acc_lookup(const char *pattern, uint32_t flags, cl_config_object_set *set, cl_clogh *log);
int cdb_acc_lookup_kids(const char *pattern, cl_config_object_set *set, cl_clogh *log);
int cdb_acc_lookup_links(const char *pattern, cl_config_object_set *set, int type, cl_clogh *log);
// A copy of the object named by `path` (*out, the caller frees it), under
// a read hold: 0, or 2 with *out null.
int cdb_acc_get(const char *path, cl_config_object **out, cl_clogh *log);

// Callback registration under a write hold; results as cdb_callback.h.
int cdb_acc_create_callback(const char *name, const char *pattern, uint32_t lookup_flags,
                            uint32_t callback_flags, void *key, cdb_callback_func func,
                            cl_event_queue *queue, uint32_t pid, cl_clogh *log);
int cdb_acc_delete_callback(const char *pattern, uint32_t lookup_flags, uint32_t delete_flags,
                            void *key, cdb_callback_func func, cl_event_queue *queue,
                            cl_clogh *log);

// Completes a change event. 0.
int cdb_acc_event_done(cl_config_event *ev);
