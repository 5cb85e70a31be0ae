// Connection authentication by ident and token.
//
// Per session being authenticated one ident record: state 0 (nothing
// asked), 1 (ident query out; with the token type the state in which the
// token is made), 2 (token sent, its echo awaited). The ident query is a
// non-blocking connect to port 113 of the client host, from the address
// the client connected to; the connect and the answer together have
// CL_AUTH_IDENT_TIMEOUT_S, and a repeated query waits for a timer, so the
// select loop never waits on an ident service. At most three queries per
// session.
//
// The token: 64 letters and digits from the kernel's random source. It
// lives only in the record and on the wire, is wiped when the record goes,
// and is never logged.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <map>
#include <string>

#include "session/cl_req.h"
#include "session/cl_session.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_token.h"
#include "utils/com/cl_com_wire.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

#define SES_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_SES, __VA_ARGS__)

namespace {

const char *const IDENT_USER = "CL_AUTH_IDENT";
const char *const IDENT_TIMER = "CL_AUTH_IDENT";
const char *const RETRY_TIMER = "CL_AUTH_IDENT_RETRY";
constexpr int IDENT_QUERIES_MAX = 3;
constexpr size_t IDENT_REPLY_MAX = 1023;

enum { ST_IDLE = 0, ST_QUERY = 1, ST_TOKEN_SENT = 2 };

struct ident_session {
    cl_session *session = nullptr;
    int auth_sock = -1;
    bool connecting = false;
    char token[CL_AUTH_TOKEN_LEN + 1] = {};
    int state = ST_IDLE;
    int count = 0;
};

int initialized = 0;
std::map<cl_session *, ident_session> ident_sessions;

std::string timer_name(const char *base, const cl_session *s)
{
    return std::string(base) + " " + std::to_string(s->id);
}

void close_ident_sock(ident_session *is)
{
    if (is->auth_sock < 0)
        return;
    if (is->connecting)
        cl_select_drop_write_fd(IDENT_USER, is->auth_sock);
    else
        cl_select_drop_read_fd(IDENT_USER, is->auth_sock);
    close(is->auth_sock);
    is->auth_sock = -1;
    is->connecting = false;
    cl_timer2_stop(timer_name(IDENT_TIMER, is->session).c_str());
}

void delete_ident(cl_session *s)
{
    auto it = ident_sessions.find(s);
    if (it == ident_sessions.end())
        return;
    close_ident_sock(&it->second);
    cl_timer2_stop(timer_name(RETRY_TIMER, s).c_str());
    explicit_bzero(it->second.token, sizeof it->second.token);
    ident_sessions.erase(it);
}

ident_session *find_by_fd(int fd)
{
    for (auto &[s, is] : ident_sessions)
        if (is.auth_sock == fd)
            return &is;
    return nullptr;
}

// Acknowledgement of an authentication step in the session's protocol.
void auth_ack(cl_session *s, uint32_t op, uint32_t error)
{
    if (s->listener->protocol == CL_PROTO_MAP)
        cl_mproto_generic_ack(s, op, error);
    else
        cl_cproto_generic_ack(s, op, error);
}

uint32_t token_req_op(const cl_session *s)
{
    return s->listener->protocol == CL_PROTO_MAP ? 0 : SECURITY_TOKEN_REQ;
}

// The ident check refused the session: one line saying who and why
// (hm_sec_log_refusal), the refusal sent, the session dropped.
void refuse_and_drop(ident_session *is, uint32_t error, int check, const std::string &detail)
{
    cl_session *s = is->session;
    hm_sec_log_refusal(check, s->username, s->hostname, s->remote_addr_str, 0, 0, detail.c_str());
    auth_ack(s, token_req_op(s), error);
    cl_session_drop_session(s);
}

void ident_timeout_pop(const char *, void *data);
void retry_pop(const char *, void *data);
int start_ident(ident_session *is);

// Sends the token; drops the session itself on failure. 0 or -1.
int ident_token_exchange(ident_session *is)
{
    cl_session *s = is->session;
    if (cl_auth_fill_random_array(is->token, CL_AUTH_TOKEN_LEN) != CL_AUTH_TOKEN_LEN) {
        SES_LOG(CL_LOG_EVENT, 0, "Failed to generate %d from prng.\n", CL_AUTH_TOKEN_LEN);
        SES_LOG(CL_LOG_INTERNAL_ERROR, 2, "Failed to generate token for client (%s).\n",
                s->remote_addr_str);
        cl_session_drop_session(s);
        return -1;
    }
    SES_LOG(CL_LOG_EVENT, 3, "Sending a session token to user %s on %s.\n", s->username,
            s->remote_addr_str);
    int rc;
    if (s->listener->protocol == CL_PROTO_MAP) {
        cl_map *m = cl_map_create();
        if (m) {
            cl_map_set_uint_value(m, "result", 0);
            cl_map_set_value(m, "auth_token", is->token);
        }
        rc = cl_mproto_send_map(s, m);
    } else {
        uint8_t ack[TOKEN_ACK_LEN] = {};
        clw::put_reply_header(ack, SECURITY_TOKEN_ACK);
        hm_put_be32(ack + 36, 44);
        hm_put_be32(ack + 40, CL_AUTH_TOKEN_LEN);
        memcpy(ack + 44, is->token, CL_AUTH_TOKEN_LEN);
        rc = cl_session_send(s, ack, sizeof ack);
        explicit_bzero(ack, sizeof ack);
    }
    if (rc != 0) {
        // One client never ends the daemon: only this session goes (a
        // daemon serving a single connection then ends with it).
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "cl_msg_tcp_send: %s\n", strerror(errno));
        cl_session_drop_session(s);
        return -1;
    }
    is->state = ST_TOKEN_SENT;
    return 0;
}

// Answer of the query: 0 when it went on (token sent or query repeated),
// -1 when the session was dropped.
int ident_outcome(ident_session *is, bool matched, bool empty, const std::string &answer)
{
    if (matched)
        return ident_token_exchange(is);
    if (is->count >= IDENT_QUERIES_MAX - 1) {
        if (empty)
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "Error %d with recv() when communicating with identd on %s: %s\n", 0,
                    is->session->remote_addr_str, "no data");
        refuse_and_drop(is, EACCES, empty ? HM_SEC_CHECK_IDENT_MISSING : HM_SEC_CHECK_IDENT_DENIED,
                        empty ? "the service closed the connection without an answer, " +
                                    std::to_string(IDENT_QUERIES_MAX) + " times"
                              : answer);
        return -1;
    }
    if (empty)
        SES_LOG(CL_LOG_ACTION, 3, "Retrying connection to identd on %s.\n",
                is->session->remote_addr_str);
    is->state = ST_IDLE;
    cl_timer2_start_secs(timer_name(RETRY_TIMER, is->session).c_str(), CL_AUTH_IDENT_RETRY_S,
                         retry_pop, is->session);
    return 0;
}

void send_query(ident_session *is)
{
    cl_session *s = is->session;
    char q[64];
    snprintf(q, sizeof q, "%d, %d\r\n",
             ntohs(hm_sockaddr_port(reinterpret_cast<sockaddr *>(&s->remote_addr))),
             ntohs(hm_sockaddr_port(reinterpret_cast<sockaddr *>(&s->local_addr))));
    ssize_t n = send(is->auth_sock, q, strlen(q), MSG_NOSIGNAL);
    if (n != (ssize_t)strlen(q)) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Error sending message \"%.*s\" to server %s (%s).\n",
                (int)strlen(q) - 2, q, s->remote_addr_str, strerror(errno));
        close_ident_sock(is);
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Unable to properly gather the remote user for fd %d.  Please make sure the "
                "remote node is running identd.\n",
                s->fd);
        refuse_and_drop(is, EACCES, HM_SEC_CHECK_IDENT_MISSING, std::string("query not sent: ") + strerror(errno));
        return;
    }
    SES_LOG(CL_LOG_ACTION, 3, "Sending message \"%.*s\" to server %s .\n", (int)strlen(q) - 2, q,
            s->remote_addr_str);
    cl_select_add_read_fd(IDENT_USER, is->auth_sock, nullptr);
}

// The connect finished (writable): check it, then ask.
void hndl_ident_write(int fd, void *)
{
    ident_session *is = find_by_fd(fd);
    if (is == nullptr) {
        cl_select_drop_write_fd(IDENT_USER, fd);
        return;
    }
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    cl_select_drop_write_fd(IDENT_USER, fd);
    is->connecting = false;
    if (err != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to connect to server %s (%s).\n",
                is->session->remote_addr_str, strerror(err));
        close(fd);
        is->auth_sock = -1;
        cl_timer2_stop(timer_name(IDENT_TIMER, is->session).c_str());
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Unable to properly gather the remote user for fd %d.  Please make sure the "
                "remote node is running identd.\n",
                is->session->fd);
        refuse_and_drop(is, EACCES, HM_SEC_CHECK_IDENT_MISSING, std::string("connect: ") + strerror(err));
        return;
    }
    send_query(is);
}

void hndl_ident_read(int fd, void *)
{
    ident_session *is = find_by_fd(fd);
    if (is == nullptr) {
        cl_select_drop_read_fd(IDENT_USER, fd);
        return;
    }
    cl_session *s = is->session;
    if (is->state != ST_QUERY) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Client (%s) is in state %d, not %d. Dropping client.\n",
                s->remote_addr_str, is->state, ST_QUERY);
        cl_session_drop_session(s);
        return;
    }
    char buf[IDENT_REPLY_MAX + 1] = {};
    ssize_t n = recv(fd, buf, IDENT_REPLY_MAX, MSG_DONTWAIT);
    int e = errno;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR))
        return;
    close_ident_sock(is);
    if (n < 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Error %d with recv() when communicating with identd on %s: %s\n", e,
                s->remote_addr_str, strerror(e));
        refuse_and_drop(is, EACCES, HM_SEC_CHECK_IDENT_MISSING, std::string("receive: ") + strerror(e));
        return;
    }
    if (n == 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Received %d bytes from identd on %s.\n", 0,
                s->remote_addr_str);
        ident_outcome(is, false, true, "");
        return;
    }
    std::string error;
    int matched = cl_auth_ident_reply_matches(buf, s->username, &error);
    if (!error.empty())
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Error \"%s\" from identd on node %s\n", error.c_str(),
                s->remote_addr_str);
    else if (matched)
        SES_LOG(CL_LOG_ACTION, 3, "Successfully matched user '%s' on %s\n", s->username,
                s->remote_addr_str);
    // The answer as the service gave it, for the refusal's line.
    std::string answer = error.empty() ? std::string(buf, strcspn(buf, "\r\n")) : "error " + error;
    if (answer.size() > 200)
        answer.resize(200);
    ident_outcome(is, matched == 1, false, "answer \"" + answer + "\"");
}

void hndl_ident_error(int fd, void *)
{
    ident_session *is = find_by_fd(fd);
    if (is == nullptr)
        return;
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 2,
            "Error communicating with identd daemon. Error returned from select.\n");
    close_ident_sock(is);
    refuse_and_drop(is, EIO, HM_SEC_CHECK_IDENT_MISSING, "error on the connection");
}

void ident_timeout_pop(const char *, void *data)
{
    auto it = ident_sessions.find(static_cast<cl_session *>(data));
    if (it == ident_sessions.end())
        return;
    ident_session *is = &it->second;
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "No answer from identd on %s within %d seconds.\n",
            is->session->remote_addr_str, CL_AUTH_IDENT_TIMEOUT_S);
    close_ident_sock(is);
    refuse_and_drop(is, EACCES, HM_SEC_CHECK_IDENT_LATE,
                    "none within " + std::to_string(CL_AUTH_IDENT_TIMEOUT_S) + " seconds");
}

void retry_pop(const char *, void *data)
{
    auto it = ident_sessions.find(static_cast<cl_session *>(data));
    if (it == ident_sessions.end())
        return;
    ident_session *is = &it->second;
    is->count++;
    if (start_ident(is) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Unable to properly gather the remote user for fd %d.  Please make sure the "
                "remote node is running identd.\n",
                is->session->fd);
        refuse_and_drop(is, EACCES, HM_SEC_CHECK_IDENT_MISSING, "no connection to it");
    }
}

// Opens the ident connection (non-blocking). 0 when it is under way.
int start_ident(ident_session *is)
{
    cl_session *s = is->session;
    if (is->state != ST_IDLE) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Client (%s) is in state %d, not %d.\n",
                s->remote_addr_str, is->state, ST_IDLE);
        return -1;
    }
    replace_ipv4_mapped_ipv6_address(s);
    int family = s->remote_addr.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid IP Address family.\n");
        return -1;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to open a stream socket (%s).\n",
                strerror(errno));
        return -1;
    }
    sockaddr_storage local = s->local_addr, remote = s->remote_addr;
    socklen_t alen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
        reinterpret_cast<sockaddr_in *>(&remote)->sin_port = htons(CL_AUTH_IDENT_PORT);
    } else {
        reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
        reinterpret_cast<sockaddr_in6 *>(&remote)->sin6_port = htons(CL_AUTH_IDENT_PORT);
    }
    SES_LOG(CL_LOG_ACTION, 5, "Client will bind to actual address: %s\n", s->local_addr_str);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), alen) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to bind a stream socket (%s).\n",
                strerror(errno));
        close(fd);
        return -1;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&remote), alen);
    if (rc != 0 && errno != EINPROGRESS) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to connect to server %s (%s).\n",
                s->remote_addr_str, strerror(errno));
        close(fd);
        return -1;
    }
    is->auth_sock = fd;
    is->state = ST_QUERY;
    cl_timer2_start_secs(timer_name(IDENT_TIMER, s).c_str(), CL_AUTH_IDENT_TIMEOUT_S,
                         ident_timeout_pop, s);
    if (rc == 0) {
        send_query(is);
        return 0;
    }
    is->connecting = true;
    if (cl_select_add_write_fd(IDENT_USER, fd, nullptr) != 0) {
        close_ident_sock(is);
        return -1;
    }
    return 0;
}

// The token request (op 63, or the map's "authenticate"). 0 or -1.
int ident_auth(ident_session *is)
{
    cl_session *s = is->session;
    if (s->listener->auth_type == CL_AUTH_IDENT) {
        if (start_ident(is) != 0) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "Unable to properly gather the remote user for fd %d.  Please make sure the "
                    "remote node is running identd.\n",
                    s->fd);
            hm_sec_log_refusal(HM_SEC_CHECK_IDENT_MISSING, s->username, s->hostname, s->remote_addr_str, 0, 0,
                               "no connection to it");
            auth_ack(s, token_req_op(s), EACCES);
            return -1;
        }
        return 0;
    }
    if (is->state != ST_IDLE) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Client (%s) is in state %d, not %d.\n",
                s->remote_addr_str, is->state, ST_IDLE);
        return -1;
    }
    is->state = ST_QUERY;
    ident_token_exchange(is);
    return 1; // the exchange dropped the session itself when it failed
}

// 0 authenticated, -1 refused (any reply sent).
int ident_token_validate(ident_session *is, const char *token, size_t token_len)
{
    cl_session *s = is->session;
    if (is->state != ST_TOKEN_SENT) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Client (%s) is in state %d, not %d. Dropping client.\n",
                s->remote_addr_str, is->state, ST_TOKEN_SENT);
        return -1;
    }
    uint32_t op = s->listener->protocol == CL_PROTO_MAP ? 65 : SECURITY_TOKEN_VALIDATE_REQ;
    // Constant-time over the 64 characters; a shorter text fails.
    unsigned diff = token_len < CL_AUTH_TOKEN_LEN ? 1u : 0u;
    for (size_t i = 0; i < CL_AUTH_TOKEN_LEN; i++)
        diff |= (unsigned)(uint8_t)(i < token_len ? token[i] : 0) ^ (uint8_t)is->token[i];
    if (diff != 0) {
        SES_LOG(CL_LOG_EVENT, 2, "Session authentication failed.\n");
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Client (%s) provided an incorrect token.\n",
                s->remote_addr_str);
        auth_ack(s, op, EINVAL);
        return -1;
    }
    s->authenticated = 1;
    SES_LOG(CL_LOG_ACTION, 4, "Session authenticated.\n");
    SES_LOG(CL_LOG_ACTION, 4, "Client (%s) successfully passed token.\n", s->remote_addr_str);
    auth_ack(s, op, 0);
    delete_ident(s);
    return 0;
}

// Configuration protocol: 0 handled, -1 drop the session, 1 the session
// has already been dropped.
int config_proto_ident_msg(ident_session *is, const void *msg, uint32_t len)
{
    cl_session *s = is->session;
    if (s->hostname[0] == '\0')
        cl_cproto_process_hostname(s, msg, len);
    if (s->username[0] == '\0')
        cl_cproto_process_username(s, msg, len);
    if (cl_auth_validate_source(s) != 0) {
        cl_cproto_generic_ack(s, 0, EINVAL);
        return -1;
    }
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    if (op == SECURITY_TOKEN_REQ) {
        if (cl_auth_read_token_req(msg, len, s->program_name, sizeof s->program_name) != 0) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "Malformed token request of %u bytes from %s: its program name does not lie "
                    "inside it or is too long.\n",
                    len, s->remote_addr_str);
            cl_cproto_generic_ack(s, SECURITY_TOKEN_REQ, EINVAL);
            return -1;
        }
        return ident_auth(is);
    }
    if (op == SECURITY_TOKEN_VALIDATE_REQ) {
        char token[CL_AUTH_TOKEN_LEN + 1] = {};
        if (cl_auth_read_token_validate(msg, len, token) != 0) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "Token of the %u-byte validation request from %s lies outside it.\n", len,
                    s->remote_addr_str);
            cl_cproto_generic_ack(s, SECURITY_TOKEN_VALIDATE_REQ, EINVAL);
            return -1;
        }
        int rc = ident_token_validate(is, token, strlen(token));
        explicit_bzero(token, sizeof token);
        return rc;
    }
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Error: Invalid operation %u for authentication from node %s\n",
            op, s->hostname);
    return -1;
}

int map_proto_ident_msg(ident_session *is, const void *msg, uint32_t len)
{
    cl_session *s = is->session;
    cl_req r = cl_req_of(msg, len);
    const char *text = nullptr;
    uint32_t n = 0;
    if (!cl_req_cstr(&r, 0, &text, &n))
        return -1;
    cl_map *m = cl_map_unserialize(text, n);
    if (m == nullptr)
        return -1;
    const char *op = cl_map_get_value(m, "op");
    SES_LOG(CL_LOG_ACTION, 4, "Op: %s\n", op ? op : "");
    int rc = -1;
    if (op && strcmp(op, "authenticate") == 0) {
        const char *type = cl_map_get_value(m, "auth_type");
        const char *version = cl_map_get_value(m, "auth_version");
        bool ok = type && strcmp(type, "ident") == 0 && version &&
                  strcmp(version, CL_AUTH_VERSION) == 0;
        if (ok) {
            const char *user = cl_map_get_value(m, "auth_username");
            const char *host = cl_map_get_value(m, "auth_hostname");
            ok = user && host;
            if (ok) {
                snprintf(s->username, sizeof s->username, "%s", user);
                snprintf(s->hostname, sizeof s->hostname, "%s", host);
                ok = cl_auth_validate_source(s) == 0;
            }
        }
        if (!ok)
            cl_mproto_generic_ack(s, 0, EINVAL);
        else
            rc = ident_auth(is);
    } else if (op && strcmp(op, "auth_token_validate") == 0) {
        const char *token = cl_map_get_value(m, "auth_token");
        if (token == nullptr) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 2,
                    "Client (%s) failed to provide auth_token in request. Dropping client.\n",
                    s->remote_addr_str);
            cl_mproto_generic_ack(s, 0, EINVAL);
        } else {
            rc = ident_token_validate(is, token, strlen(token));
        }
    }
    cl_map_delete(&m);
    return rc;
}

} // namespace

void cl_auth_ident_init(void)
{
    if (initialized)
        return;
    cl_select_add_fd_user(IDENT_USER, hndl_ident_read, hndl_ident_write, hndl_ident_error);
    initialized = 1;
}

void cl_auth_ident_shutdown(void)
{
    if (!initialized)
        return;
    initialized = 0;
    while (!ident_sessions.empty())
        delete_ident(ident_sessions.begin()->first);
    cl_select_drop_fd_user(IDENT_USER);
}

void cl_auth_ident_done(cl_session *s) { delete_ident(s); }

int cl_auth_ident_msg(cl_session *s, void *msg, uint32_t len)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    if (len == 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "0 length data. Dropping session.");
        cl_msg_free(&msg);
        cl_session_drop_session(s);
        return -1;
    }
    ident_session &is = ident_sessions[s];
    is.session = s;
    int rc = s->listener->protocol == CL_PROTO_MAP ? map_proto_ident_msg(&is, msg, len)
                                                    : config_proto_ident_msg(&is, msg, len);
    cl_msg_free(&msg);
    if (rc < 0) {
        SES_LOG(CL_LOG_ACTION, 4, "Operation failed, dropping session.");
        cl_session_drop_session(s);
        return -1;
    }
    return 0;
}

int cl_auth_fill_random_array(char *buf, int len)
{
    int have = 0;
    buf[0] = '\0';
    // Bounded: each round keeps about 62 of 128 possible 7-bit values.
    for (int round = 0; round < 64 && have < len; round++) {
        unsigned char block[256];
        ssize_t n = getrandom(block, sizeof block, 0);
        if (n != (ssize_t)sizeof block) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read %ld bytes from the kernel: %s.\n",
                    (long)sizeof block, strerror(errno));
            explicit_bzero(block, sizeof block);
            buf[0] = '\0';
            return 0;
        }
        for (size_t i = 0; i < sizeof block && have < len; i++) {
            unsigned char c = block[i];
            if (c > 0 && c < 128 &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                buf[have++] = (char)c;
        }
        explicit_bzero(block, sizeof block);
    }
    buf[have] = '\0';
    return have;
}

int cl_auth_read_token_req(const void *msg, uint32_t len, char *program, size_t size)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t off = 0, n = 0;
    program[0] = '\0';
    if (!cl_req_u32(&r, 36, &off) || !cl_req_u32(&r, 40, &n))
        return -1;
    if (n == 0)
        return 0;
    const uint8_t *p = nullptr;
    if (n >= size || !cl_req_bytes(&r, off, n, &p))
        return -1;
    size_t k = strnlen(reinterpret_cast<const char *>(p), n);
    memcpy(program, p, k);
    program[k] = '\0';
    return 0;
}

int cl_auth_read_token_validate(const void *msg, uint32_t len, char *token)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t off = 0, n = 0;
    const uint8_t *p = nullptr;
    token[0] = '\0';
    if (!cl_req_u32(&r, 32, &off) || !cl_req_u32(&r, 36, &n) || !cl_req_bytes(&r, off, n, &p))
        return -1;
    size_t k = strnlen(reinterpret_cast<const char *>(p), n < CL_AUTH_TOKEN_LEN ? n : CL_AUTH_TOKEN_LEN);
    memcpy(token, p, k);
    token[k] = '\0';
    return 0;
}

int cl_auth_ident_reply_matches(const char *reply, const char *user, std::string *error)
{
    error->clear();
    std::string text;
    for (const char *p = reply; *p; p++)
        if (!isspace((unsigned char)*p))
            text += *p;
    // Split at ':' as strtok does: empty fields vanish.
    std::string fields[4];
    int nf = 0;
    size_t i = 0;
    while (i < text.size() && nf < 4) {
        size_t j = text.find(':', i);
        if (j == std::string::npos)
            j = text.size();
        if (j > i)
            fields[nf++] = text.substr(i, j - i);
        i = j + 1;
    }
    if (nf < 2)
        return 0;
    if (strcasecmp(fields[1].c_str(), "error") == 0) {
        *error = nf > 2 ? fields[2] : std::string("(none)");
        return 0;
    }
    if (nf < 4)
        return 0;
    return strncmp(fields[3].c_str(), user, CL_SESSION_USERNAME_MAX) == 0 &&
                   fields[3].size() <= CL_SESSION_USERNAME_MAX
               ? 1
               : 0;
}
