// Shared inside the status database client: its start, the request
// pattern's steps and the client id. Not for other callers.
#pragma once

#include <stdint.h>

#include <vector>

#include "lcomm/cl_local.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

namespace sdbp {

// The client id (process id at start).
uint32_t client(void);
// Starts the client when needed: 0 or 6001.
int ensure_init(void);
// True when the handle's node runs release A.11.12 or older.
bool old_node(cl_com_handle *h);
// Opens the handle's online target: 0, or -1 with errno.
int open_online(cl_com_handle *h, int flags, int *fd, cl_clogh *log);
void give_back(cl_com_handle *h, int fd, int how, cl_clogh *log);
// Converts for old nodes and sends: 0 with the reply, or the conversion's
// code or 6004 (the target closed, how 2, when h is given).
int send_on(cl_com_handle *h, int fd, const std::vector<uint8_t> &msg, lcomm_msg **reply,
            cl_clogh *log);
// The whole pattern: 6027, a send failure, or the reply's code; the
// target is given back (how 1) unless fd_out takes it on success.
int request(cl_com_handle *h, const std::vector<uint8_t> &msg, int open_flags, int *fd_out,
            cl_clogh *log);

} // namespace sdbp
