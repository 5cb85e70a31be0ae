// Internal to the local-communication client (cl_local*.cpp): the
// connection records, the service table, the reading of one message and
// the frames the client writes. Not for other callers.
#ifndef HM_LCOMM_CL_LOCAL_CONN_H
#define HM_LCOMM_CL_LOCAL_CONN_H

#include <stdint.h>

#include <deque>
#include <vector>

#include "lcomm/cl_local.h"

struct cl_local_conn {
    int fd = -1;
    uint32_t next_seq = 1;
    std::deque<lcomm_msg *> queue;   // requests received, not yet delivered
    bool delivering = false;
    bool cache_flush = false;
    int saved_errno = 0;
    std::vector<void (*)(void)> loss_fns;
};

namespace lcl {

// Connection of fd, or NULL; the lookup takes local_lock briefly.
cl_local_conn *find(int fd);
cl_local_conn *add(int fd);

// find, logging the unknown-descriptor line that names operation `op`
// (ENOTCONN).
cl_local_conn *lookup(int fd, const char *op, cl_clogh *log);

// Callback bound to a service id, or NULL.
cl_local_callback service(uint32_t service_id);

int client_type();
int client_flags();

// Reads one message (the common read): NULL with errno on failure, the
// refused ones answered by an error acknowledgement where required.
lcomm_msg *read_one(cl_local_conn *c, const struct timeval *timeout, cl_clogh *log);

// Sends a frame of `op` with the given header words and data.
int send_frame(cl_local_conn *c, uint16_t op, uint32_t service_id, uint32_t sequence,
               const void *data, uint32_t len, cl_clogh *log);

// Sends an error acknowledgement carrying `data`.
int send_error_ack(cl_local_conn *c, uint32_t error, const void *data, uint32_t len,
                   cl_clogh *log);

// Delivers the queued requests of fd within the limit; -1 with ENOTCONN
// when a callback closed the connection.
int deliver_queued(int fd, int max, int *count, cl_clogh *log);

// Reply-time-out clock (the safety-timer clock): start and elapsed time.
struct deadline {
    bool limited = false;
    bool capped = false; // shortened by the thread's wait cap
    uint64_t start_ticks = 0;
    uint64_t timeout_us = 0;
};
int deadline_start(deadline *d, const struct timeval *timeout, cl_clogh *log);
// Remaining time into *tv; returns tv, or NULL when unlimited.
struct timeval *deadline_remaining(const deadline *d, struct timeval *tv, cl_clogh *log);

} // namespace lcl

#define LOC_LOG(h, cat, lvl, ...) cl_clog((h), (cat), (lvl), CL_MOD_LOC, __VA_ARGS__)

#endif
