// Local service 9: a root process of this node asks the daemon to connect
// back to a program's listening TCP port on behalf of a user, host and
// privilege; the program then holds a local port that carries those names.
//
// Request data (u32 big-endian): op (3 connect), version, minimum version,
// IPv4 address, TCP port, privilege, then offset and length of the host,
// user and program names, a 16-byte IPv6 address at 48 and the names from
// 64 on, without terminators.  Reply: result (4 accepted, 2 version
// refused, 1 refused), version 3, minimum version 3, errno 0.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "lcomm/cl_local_srv.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"

#define LOC(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_LOC, __VA_ARGS__)

namespace {

constexpr uint32_t ACCESS_VERSION = 3;
constexpr uint32_t ACCESS_MIN_ACCEPTED_VERSION = 2;
constexpr uint32_t ACCESS_FIXED_LEN = 64;
constexpr uint32_t OP_CONNECT = 3;
constexpr uint32_t RESULT_REFUSED = 1;
constexpr uint32_t RESULT_VERSION = 2;
constexpr uint32_t RESULT_ACCEPTED = 4;
constexpr uint32_t PROGRAM_MAX = 1024;

void reply(cl_local_msg *msg, uint32_t result)
{
    uint8_t r[16];
    hm_put_be32(r, result);
    hm_put_be32(r + 4, ACCESS_VERSION);
    hm_put_be32(r + 8, ACCESS_VERSION);
    hm_put_be32(r + 12, 0);
    int rc = cl_local_srv_reply(msg, r, sizeof r);
    if (rc != 0)
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Unable to send connection reply, %s\n", strerror(rc));
}

// Name i (0 host, 1 user, 2 program) out of the request, checked against
// the data received and the bound; false when it does not fit.
bool take_name(const uint8_t *d, uint32_t len, int i, size_t bound, std::string *out)
{
    uint32_t off = hm_get_be32(d + 24 + 8 * i), n = hm_get_be32(d + 28 + 8 * i);
    if (n > bound || off > len || n > len - off)
        return false;
    out->assign(reinterpret_cast<const char *>(d + off), n);
    // A name with a terminator inside would be cut short unseen.
    return out->find('\0') == std::string::npos;
}

void handle(cl_local_msg *msg)
{
    const uint8_t *d = msg->data;
    uint32_t len = msg->data_length;
    if (len < ACCESS_FIXED_LEN) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Access request of %u bytes refused: too short.\n", len);
        reply(msg, RESULT_REFUSED);
        return;
    }
    uint32_t op = hm_get_be32(d), version = hm_get_be32(d + 4), min_version = hm_get_be32(d + 8);
    if (min_version > ACCESS_VERSION) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Invalid message version, expected %d, received %d.\n", ACCESS_VERSION,
            min_version);
        reply(msg, RESULT_VERSION);
        return;
    }
    if (version < ACCESS_MIN_ACCEPTED_VERSION) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0,
            "Received message version %d.  For security reasons we only accept lcomm_access_request messages "
            "version %d and above\n.",
            version, ACCESS_MIN_ACCEPTED_VERSION);
        reply(msg, RESULT_VERSION);
        return;
    }
    if (op != OP_CONNECT) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message operation, %d\n", op);
        reply(msg, RESULT_REFUSED);
        return;
    }
    uint32_t ip4 = htonl(hm_get_be32(d + 12));
    uint8_t ip6[16];
    memcpy(ip6, d + 48, sizeof ip6);
    static const uint8_t zero[16] = {};
    bool has6 = version >= 3 && memcmp(ip6, zero, sizeof zero) != 0;
    bool has4 = ip4 != 0;
    uint32_t tcp_port = hm_get_be32(d + 16);
    int32_t privilege = (int32_t)hm_get_be32(d + 20);
    std::string host, user, program;
    const char *why = nullptr;
    if (has4 == has6)
        why = has4 ? "both an IPv4 and an IPv6 address" : "no address";
    else if (privilege <= 0)
        why = "no privilege";
    else if (tcp_port == 0 || tcp_port > 65535)
        why = "an invalid port";
    else if (!take_name(d, len, 0, CL_LOCAL_HOST_LEN, &host) || !take_name(d, len, 1, CL_LOCAL_USER_LEN, &user) ||
             !take_name(d, len, 2, PROGRAM_MAX, &program))
        why = "a name outside the request or too long";
    else if (user.empty())
        why = "no user";
    if (why != nullptr) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Access request with %s refused.\n", why);
        reply(msg, RESULT_REFUSED);
        return;
    }
    LOC(CL_LOG_ACTION, 3, "Handling LCOMM Access attempt by %s\n.", user.c_str());
    // The requester hears first; the connection comes after.
    reply(msg, RESULT_ACCEPTED);
    int family = has4 ? PROTO_IPV4 : PROTO_IPV6;
    uint32_t port = 0;
    int rc = cl_local_srv_connect(&port, ip4, ip6, family, htons((uint16_t)tcp_port), nullptr, privilege,
                                  host.c_str(), user.c_str(), program.c_str());
    if (rc != 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (has4)
            inet_ntop(AF_INET, &ip4, text, sizeof text);
        else
            inet_ntop(AF_INET6, ip6, text, sizeof text);
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Unable to connect to program \"%s\" at %s(%d), %s\n", program.c_str(), text,
            (int)tcp_port, strerror(rc));
    }
}

} // namespace

void lcomm_access_msg_func(cl_local_msg *msg)
{
    if (msg == nullptr)
        return;
    handle(msg);
    cl_local_srv_free(&msg);
}

void lcomm_access_init(void)
{
    int rc = cl_local_srv_bind(CL_LOCAL_SVC_ACCESS, lcomm_access_msg_func,
                               CL_LOCAL_DIRECT | CL_LOCAL_DEFAULT_SECURITY);
    if (rc != 0) {
        LOC(CL_LOG_FATAL_ERROR, 0, "Unable to bind using %d, %s\n", CL_LOCAL_SVC_ACCESS, strerror(rc));
        CL_CABORT(CL_MOD_LOC, "cl_local_srv_bind failed\n");
    }
}
