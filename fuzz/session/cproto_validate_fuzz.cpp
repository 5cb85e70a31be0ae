// Fuzzes the check every received request passes first, with the hint
// chain of a status query: any bytes must be accepted or refused, never
// read outside the message, spin on a looping chain or reach a fatal stop.
// The first input byte picks the listener kind (datagram reaches the
// hints) and forces op 2 and version 8 when set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/cl_session.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"

// The local names are found once per process, as in the daemon.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    clog_global_max_level = -1;
    cl_auth_init();
    atexit(cl_auth_ident_shutdown); // its select user goes with it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    cl_session_listener l = {(data[0] & 1) ? CL_SESSION_IP_DGRAM : CL_SESSION_IP_STREAM, 0,
                             CL_AUTH_NONE, CL_PROTO_CONFIG, nullptr};
    cl_session s = {};
    s.listener = &l;
    s.type = CL_SESSION_STREAM; // any acknowledgement goes to no socket
    s.fd = -1;
    std::vector<uint8_t> msg(data + 1, data + size);
    if ((data[0] & 2) && msg.size() >= 28) {
        hm_put_be32(msg.data(), 8);
        hm_put_be32(msg.data() + 4, 2);
        hm_put_be32(msg.data() + 24, 5);
    }
    cl_cproto_validate(&s, msg.data(), (uint32_t)msg.size());
    has_hints(msg.data(), (uint32_t)msg.size(), CL_HINT_NODE);
    hints_match(msg.data(), (uint32_t)msg.size(), CL_HINT_CLUSTER, "c1", CL_CPROTO_HINT_TEXT_MAX);
    cl_cproto_process_hostname(&s, msg.data(), (uint32_t)msg.size());
    cl_cproto_process_username(&s, msg.data(), (uint32_t)msg.size());
    return 0;
}
