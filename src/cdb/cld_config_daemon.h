// The cl_config_ calls inside the cluster daemon: lookups on the node's
// committed in-memory database, connection handles, the data version, ids
// of the local node, and change callbacks delivered to event queues.
// Registered with the library (cl_config_mode.h) at the daemon's set-up.
//
// Creates, updates and deletes join the handle's transaction through the
// access layer; begin and commit go to the coordinator (cld_repl_trans.h).
// Refresh only tells whether an object is still there. Link and unlink
// fail with ENOSYS, abort is a fatal stop.
#pragma once

#include <cstdint>

#include "cdb/cl_config.h"

struct cl_config_event;
struct cl_event_queue;

// Registers the in-daemon mode and the local node's id source.
void cld_config_daemon_setup(void);
// Test aid: back to the library's own modes.
void cld_config_daemon_teardown(void);

// Change callbacks of an in-daemon owner (pid 0). A key other than none
// is refused with 22; else the engine's result (0, 17, 12).
int cl_config_create_callback_e(cl_config_handle *h, const char *name, const char *pattern,
                                uint32_t path_mode, uint32_t flags, void *key, cl_event_queue *queue,
                                cl_clogh *log);
// The engine's result: 0; 16 while a delivery to the path runs (flag 1:
// removed once idle); 2 when no such registration exists.
int cl_config_delete_callback_e(cl_config_handle *h, const char *pattern, uint32_t path_mode,
                                uint32_t flags, void *key, cl_event_queue *queue, cl_clogh *log);

// One pointer of a callback owner kept in the change record of a change
// event: stored while preparing, it is returned again with the commit or
// rollback of the same transaction (null when never set). The owner keeps
// ownership of what it points to.
void cl_config_set_private_context(cl_config_event *ev, void *context);
void *cl_config_get_private_context(cl_config_event *ev);
