// Token exchange messages (cl_com_token.h).
#include "utils/com/cl_com_token.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "utils/core/cf_cmd_errors.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_wire.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

using namespace clw;

void cl_com_token_build_req(const char *host, const char *user, uint32_t pid, const char *program,
                            void **msg, uint32_t *len)
{
    CL_CASSERT(nullptr, CL_MOD_CNF,
               program != nullptr && program[0] != '\0' &&
                   strlen(program) < HM_MAX_PROGRAM_NAME_LENGTH);
    uint32_t plen = (uint32_t)strlen(program);
    uint32_t n = TOKEN_REQ_FIXED + names_room(host, user) + plen;
    char *m = static_cast<char *>(hm_alloc(n));
    uint32_t off = put_request_header(m, OP_TOKEN_REQ, TOKEN_REQ_FIXED, host, user);
    put16(m, 32, (uint16_t)(pid & 0xffff));
    put32(m, 36, off);
    put32(m, 40, plen);
    memcpy(m + off, program, plen);
    *msg = m;
    *len = n;
}

int cl_com_token_parse_ack(const void *msg, uint32_t len, uint32_t *status, const void **token,
                           uint32_t *token_len)
{
    *token = nullptr;
    *token_len = 0;
    if (len < TOKEN_REQ_FIXED) {
        errno = EPROTO;
        return -1;
    }
    *status = get32(msg, 32);
    if (*status != 0)
        return 0;
    uint32_t off = get32(msg, 36), n = get32(msg, 40);
    if (n == 0 || n > CL_COM_TOKEN_MAX || off < TOKEN_REQ_FIXED || !fits(len, off, n)) {
        errno = EPROTO;
        return -1;
    }
    *token = static_cast<const char *>(msg) + off;
    *token_len = n;
    return 0;
}

void cl_com_token_build_validate(const char *host, const char *user, const void *token,
                                 uint32_t token_len, void **msg, uint32_t *len)
{
    uint32_t n = TOKEN_VALIDATE_FIXED + names_room(host, user) + token_len;
    char *m = static_cast<char *>(hm_alloc(n));
    uint32_t off = put_request_header(m, OP_TOKEN_VALIDATE_REQ, TOKEN_VALIDATE_FIXED, host, user);
    put32(m, 32, off);
    put32(m, 36, token_len);
    memcpy(m + off, token, token_len);
    *msg = m;
    *len = n;
}

namespace {

constexpr uint32_t ERR_DOWNREV_ENOSYS = 38;
constexpr uint32_t ERR_DOWNREV_OLD = 251;

// A received reply, freed by the transport when it goes out of scope.
struct received {
    const cl_com_token_io *io;
    void *data = nullptr;
    uint32_t len = 0;
    explicit received(const cl_com_token_io *i) : io(i) {}
    ~received()
    {
        if (data)
            io->free(&data);
    }
    uint32_t op() const { return len >= HDR_LEN ? get32(data, HDR_OP) : 0; }
};

// Sends a message and wipes and frees it; the send's result.
int send_and_free(const cl_com_token_io *io, int fd, void *msg, uint32_t len, cl_clogh *log)
{
    int rc = io->send(fd, msg, len, log);
    int err = errno;
    memset(msg, 0, len);
    hm_free(msg);
    errno = err;
    return rc;
}

void log_receive_failure(int fd, int err, const struct timeval *timeout, cl_clogh *log)
{
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Error with getpeername (%s)\n",
                strerror(e));
        cf_cmd_misc_errorf("Error with getpeername (%s)\n", strerror(e));
        return;
    }
    char addr[HM_ADDR_TEXT_MIN] = "";
    hm_addr_ntop(reinterpret_cast<sockaddr *>(&ss), sl, addr, sizeof addr);
    int port = ntohs(hm_sockaddr_port(reinterpret_cast<sockaddr *>(&ss)));
    if (timeout)
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_UTL,
                "ERROR: Unable to receive a SECURITY TOKEN ACK (%s).  Remote TCP ID is (addr, "
                "port): %s, %d.  Timeout is %lu seconds\n",
                strerror(err), addr, port, (unsigned long)timeout->tv_sec);
    else
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_UTL,
                "ERROR: Unable to receive a SECURITY TOKEN ACK (%s).  Remote TCP ID is (addr, "
                "port): %s, %d.  ",
                strerror(err), addr, port);
    if (err != ETIMEDOUT)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Error %d (%s) performing security validation.  Please verify that identd is "
                "running properly.\n",
                err, strerror(err));
}

} // namespace

int cl_com_token_exchange_io(const struct cl_com_token_io *io, int fd,
                             const struct cl_com_token_sender *who,
                             const struct timeval *timeout, cl_clogh *log)
{
    void *msg;
    uint32_t len;
    cl_com_token_build_req(who->host, who->user, (uint32_t)getpid(), who->program, &msg, &len);
    if (send_and_free(io, fd, msg, len, log) != 0) {
        int err = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Error sending a SECURITY TOKEN REQ (%s)\n", strerror(err));
        cf_cmd_misc_errorf("Error sending a SECURITY TOKEN REQ (%s)\n", strerror(err));
        errno = err;
        return -1;
    }

    received ack(io);
    if (io->recv(fd, &ack.data, &ack.len, timeout, log) != 0) {
        int err = errno;
        log_receive_failure(fd, err, timeout, log);
        errno = err;
        return -1;
    }
    switch (ack.op()) {
    case OP_GENERIC_ACK: {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Received a generic_ack from the remote side.\n");
        uint32_t error = ack.len >= GENERIC_ACK_LEN ? get32(ack.data, 40) : EPROTO;
        if (error == ERR_DOWNREV_ENOSYS || error == ERR_DOWNREV_OLD) {
            cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
                    "The remote side did not understand the request.  It must be a down-rev "
                    "node, so a token exchange is not necessary.\n");
            return 0;
        }
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
                "Unknown error in generic_ack from remote config daemon during token exchange. "
                "Error: %s\n",
                strerror((int)error));
        errno = error != 0 ? (int)error : EPROTO;
        return -1;
    }
    case OP_TOKEN_ACK:
        break;
    case OP_VERSION_ACK:
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
                "Got a VERSION_ACK from the remote config daemon.  FD %d has been disconnected by "
                "the remote side.\n",
                fd);
        errno = EINVAL;
        return -2;
    default:
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
                "Unknown reply type to SECURITY_TOKEN_REQ from the remote config daemon.\n");
        errno = EINVAL;
        return -1;
    }

    uint32_t status = 0, token_len;
    const void *token;
    if (cl_com_token_parse_ack(ack.data, ack.len, &status, &token, &token_len) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Malformed security_token_ack: %u bytes, token outside the message\n", ack.len);
        errno = EPROTO;
        return -1;
    }
    if (status != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Improper status (%d) received in the security_token_ack\n", (int)status);
        errno = EPROTO;
        return -1;
    }
    cl_com_token_build_validate(who->host, who->user, token, token_len, &msg, &len);
    memset(ack.data, 0, ack.len); // the token lives on only in the request
    if (send_and_free(io, fd, msg, len, log) != 0) {
        int err = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Unable to send a SECURITY TOKEN VALIDATE REQ (%s)\n", strerror(err));
        errno = err;
        return -1;
    }

    received done(io);
    if (io->recv(fd, &done.data, &done.len, timeout, log) != 0) {
        int err = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to receive a Generic ACK (%s)\n",
                strerror(err));
        errno = err;
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
            "Successfully received the security token validate ack\n");
    if (cf_check_ack_msg(done.data, done.len, GENERIC_ACK, "", log) != 0) {
        int err = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to receive a Generic ACK (%s)\n",
                strerror(err));
        errno = err;
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
            "Successfully performed the SECURITY_TOKEN_VALIDATE_REQ\n");
    return 0;
}

static const cl_com_token_io msg_io = {cl_msg_tcp_send, cl_msg_tcp_recv_whole, cl_msg_free};

int cl_com_p_security_token_exchange(int fd, const struct timeval *timeout, cl_clogh *log)
{
    cl_com_token_sender who;
    who.host = cf_full_hostname_avail ? cf_full_hostname : cf_local_hostname;
    who.user = cf_local_username;
    who.program = cl_com_p_program_name;
    return cl_com_token_exchange_io(&msg_io, fd, &who, timeout, log);
}
