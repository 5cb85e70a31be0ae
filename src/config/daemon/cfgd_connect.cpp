// The connect-back request (LCOMM_CONNECT_REQ, op 60): a program on
// another node, waiting on a TCP port, asks for a connection from this
// node's cluster daemon; the daemon is asked over local communication to
// connect out on behalf of the session's user with its privilege.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "config/daemon/cfgd.h"
#include "lcomm/cl_local_access.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"

#define CLOG_(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

void connect_ack(cl_session *s, int error)
{
    if (cl_cproto_generic_ack(s, LCOMM_CONNECT_REQ, uint32_t(error)) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

} // namespace

int cfgd_connect_req_read(const void *msg, uint32_t len, cfgd_connect_req *out)
{
    cl_req r = cl_req_of(msg, len);
    *out = cfgd_connect_req();
    uint32_t version = 0, port = 0;
    if (!cl_req_u32(&r, 0, &version) || !cl_req_u32(&r, 32, &out->ip4) || !cl_req_u32(&r, 36, &port))
        return EINVAL;
    if (version >= 25) {
        const uint8_t *six = nullptr;
        if (!cl_req_bytes(&r, 44, 16, &six))
            return EINVAL;
        if (out->ip4 == 0)
            memcpy(out->ip6, six, 16);
    }
    static const uint8_t none[16] = {};
    // A port that is none, or no address at all, cannot be connected to.
    if (port == 0 || port > 65535 || (out->ip4 == 0 && memcmp(out->ip6, none, 16) == 0))
        return EINVAL;
    out->port = uint16_t(port);
    return 0;
}

void lcomm_connect(cl_session *s, void *msg, uint32_t len)
{
    CLOG_(CL_LOG_ACTION, 1, "Received a lcomm connect request from node %s\n", s->hostname);
    cfgd_connect_req req;
    if (cfgd_connect_req_read(msg, len, &req) != 0) {
        CLOG_(CL_LOG_EXTERNAL_ERROR, 0, "Malformed LCOMM_CONNECT_REQ from %s.\n", s->hostname);
        connect_ack(s, EINVAL);
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (req.ip4 != 0) {
        in_addr a{htonl(req.ip4)};
        inet_ntop(AF_INET, &a, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, req.ip6, text, sizeof text);
    }
    CLOG_(CL_LOG_ACTION, 1, "Initializing local proxy connection for node %s using %s:%d\n", s->hostname, text,
          int(req.port));
    if (cl_local_request_access(req.ip4, req.ip6, req.port, s->hostname, s->username, s->program_name,
                                int(s->privilege)) != 0) {
        int err = errno != 0 ? errno : EIO;
        CLOG_(CL_LOG_EXTERNAL_ERROR, 0, "Failed to get main daemon to connect out\n");
        connect_ack(s, err);
        return;
    }
    connect_ack(s, 0);
}
