// Sending one prepared configuration request to the configuration daemon
// of every node of a cluster (or of one node) and handing each reply, or
// each failure, to the caller's reply function.
//
// Callers: the commands that run, write or log on all nodes. Runs in the
// caller's thread; com_lock is taken only inside the handle and target
// calls, never around the reply function.
#pragma once

#include <stdint.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CF_MULTICAST_DOTS 0x2 // a '.' per silent second; time-out counted in them
#define CF_MULTICAST_MORE 0x7fffffff // reply function sent a further request
// Longest wait for the rest of a reply that has begun to arrive, when the
// call has no time-out.
#define CF_MULTICAST_FRAME_WAIT_S 30

// Reply function: ctx, node handle, error (0 for a reply), reply and its
// length (none and 0 on error; owned by the operation), log. Returns 0,
// -1 (this node failed) or CF_MULTICAST_MORE.
typedef int (*cf_multicast_reply_fn)(void *ctx, cl_com_handle *nh, int error, void *msg,
                                     uint32_t len, cl_clogh *log);

#ifdef __cplusplus
extern "C" {
#endif

// Sends req (len bytes) on the target connection of every node of h (a
// cluster or node handle) and waits for all replies together, at most
// timeout_s seconds without a reply (0: no limit; a reply that has begun
// is read, and a request the kernel did not take at once is sent, within
// timeout_s, or CF_MULTICAST_FRAME_WAIT_S without one, else it is a receive
// or send failure). 0 when every node was reached and answered and
// no reply function returned -1; else -1 (EINVAL for a handle of neither
// kind).
int cf_private_multicast(cl_com_handle *h, int target, const void *req, uint32_t len, void *ctx,
                         cf_multicast_reply_fn reply, int flags, int timeout_s, cl_clogh *log);
// The same for a request given in pieces (iov, iovcnt of them, sent as one
// frame), so that a large body is sent from where it lies.
struct iovec;
int cf_private_multicast_v(cl_com_handle *h, int target, const struct iovec *iov, int iovcnt,
                           void *ctx, cf_multicast_reply_fn reply, int flags, int timeout_s,
                           cl_clogh *log);

#ifdef __cplusplus
}
#endif
