// Received local-communication messages as the daemon's local IPC server
// would hand them to a service, for stand-ins of that server: a copy of the
// bytes, the port, the request's sequence and the sender's user on host
// "n1". Freed with local_msg_free (also as an event's free function).
#pragma once

#include <stdint.h>

#include <vector>

#include "lcomm/cl_local_srv.h"

namespace lmtest {

cl_local_msg *local_msg_new(uint32_t port, uint32_t sequence, uint32_t service_id,
                            const std::vector<uint8_t> &data, const char *user = "root");
void local_msg_free(cl_local_msg **msg);
void local_msg_free_data(void *msg);
// Frees a cl_local_reply made with new and the message in it.
void local_reply_free_data(void *reply);

} // namespace lmtest
