// How a program becomes a client of the cluster daemon of its node: the
// once-only client mode (synchronous or signalled delivery of the daemon's
// requests), the node-access role that goes with it, the start of the
// status-database client, and the delivery of the daemon's requests that
// wait on the online connections of a cluster or node handle.
//
// Callers: the main of commands and of the assistant daemons (once, at
// start), then their loops (cl_wait_for_callbacks, cl_deliver_callbacks).
#pragma once

#include <sys/time.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Start-up flag: the program is a root client of its own node's cluster
// daemon (Unix socket, no configuration-daemon target).
#define CL_INIT_LOCAL_ONLINE_ROOT 0x2

#ifdef __cplusplus
extern "C" {
#endif

// Sets the client mode once per process: client type 1 with the client
// flags `flags` (CL_LOCAL_FLAG_DELIVER_WHILE_WAITING and the start-up flag
// CL_INIT_LOCAL_ONLINE_ROOT), then takes the role and starts the
// status-database client. 0; -1 with EALREADY when a mode was set already
// (logged, nothing changed); -1 with EEXIST when local service 11 could not
// be bound.
int cl_init_synchronous(int flags, const char *progname, cl_clogh *log);
// The same with the daemon's requests announced by signal `sig`; the
// client flags stay as they are and the role is the generic client's.
int cl_init_signaled(int sig, const char *progname, cl_clogh *log);

// Delivers, without blocking, the waiting requests of every online
// connection of h (NULL: the local node) to their bound callbacks, in
// ascending descriptor order. 0, or -1 with EINVAL (bad handle), ENOENT
// (online target not valid there), ENODEV (no local node known), ENOTCONN
// (no online connection open), or the error of the poll or the first
// failed delivery.
int cl_deliver_callbacks(cl_com_handle *h, cl_clogh *log);
// Waits until one of h's online connections is readable, at most *timeout
// (NULL: no limit; interruptions resume the wait). The number of readable
// connections, 0 on time-out, or -1 with errno as cl_deliver_callbacks.
int cl_wait_for_callbacks(cl_com_handle *h, const struct timeval *timeout, cl_clogh *log);

#ifdef __cplusplus
}
#endif
