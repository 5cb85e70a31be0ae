// Internal helpers shared by the configuration-lock files (cf_lock.h):
// the bounded request/reply exchange and the unlock that runs with
// com_lock held. Not for other callers.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Time allowed for connecting to a daemon (and its token exchange).
timeval cf_lock_p_connect_timeout();

// Builds the request for op and path, sends it on fd and waits (bounded)
// for one reply, which comes back in *reply (freed with cl_msg_free) and
// *reply_len. 0; CF_LOCK_SEND_FAILED or CF_LOCK_NO_REPLY with errno.
int cf_lock_p_exchange(int fd, uint32_t op, const char *path, void **reply, uint32_t *reply_len,
                       cl_clogh *log);

// cf_unlock_node for callers that hold com_lock (handle clean-up, cluster
// changes): it opens no connection and sends the unlock on the node's open
// configuration-daemon connection, the one that holds the lock. When that
// connection is already closed the daemon has released the lock with it.
int cf_lock_p_unlock_node_held(cl_com_handle *nh, cl_clogh *log);
