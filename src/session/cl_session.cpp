// Session server: listeners, sessions, receive, reply order and drop.
//
// Two select users: "CL_SESSION_LISTENER" (accept, or one datagram) and
// "CL_SESSION_SESSION" (read a frame, continue queued replies). A stream
// session reads one frame per readable event; the transport keeps a
// partial frame in the socket's record, so bytes arriving one at a time
// parse like one read. Replies go to the transport, which queues what the
// socket did not take, in order; the session then watches for writing
// until the queue is empty.
//
// A session is dropped at once (descriptors unregistered, memory freed);
// the loop ends the turn's handler calls after an unregistration, and no
// handler touches a session after a call that may drop it.
#include "session/cl_session.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

#define SES_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_SES, __VA_ARGS__)

namespace {

const char *const LISTENER_USER = "CL_SESSION_LISTENER";
const char *const SESSION_USER = "CL_SESSION_SESSION";
const char *const AUTH_TIMER = "CL_SESSION_AUTH";

bool initialized = false;
const msg_rx_large_rule *large_rule = nullptr;
int auth_timeout_s = CL_SESSION_AUTH_TIMEOUT_S;
bool single_session = false;
uint64_t next_id = 1;
std::vector<cl_session *> sessions;
std::vector<cl_session_listener *> listeners;

cl_session_listener *find_listener(int fd)
{
    for (auto *l : listeners)
        if (l->fd == fd)
            return l;
    return nullptr;
}

void fill_addr_text(cl_session *s)
{
    s->remote_addr_str[0] = s->local_addr_str[0] = '\0';
    if (s->remote_addr.ss_family == AF_UNIX)
        return;
    hm_sockaddr_to_string(reinterpret_cast<sockaddr *>(&s->remote_addr), s->remote_addr_str,
                          sizeof s->remote_addr_str);
    hm_sockaddr_to_string(reinterpret_cast<sockaddr *>(&s->local_addr), s->local_addr_str,
                          sizeof s->local_addr_str);
}

bool dgram_auth_type_ok(int auth_type)
{
    if (auth_type == CL_AUTH_NONE || auth_type == CL_AUTH_SELF)
        return true;
    SES_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid authentication type for UDP. (%d)\n", auth_type);
    return false;
}

// The peer and local addresses of a connection with their texts (mapped
// IPv4 addresses made plain): 0, or -1 when they cannot be read.
int read_addresses(cl_session *s)
{
    socklen_t rl = sizeof s->remote_addr, ll = sizeof s->local_addr;
    if (getpeername(s->fd, reinterpret_cast<sockaddr *>(&s->remote_addr), &rl) != 0 ||
        getsockname(s->fd, reinterpret_cast<sockaddr *>(&s->local_addr), &ll) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Cannot read the addresses of fd %d: %s\n", s->fd,
                strerror(errno));
        return -1;
    }
    fill_addr_text(s);
    replace_ipv4_mapped_ipv6_address(s);
    return 0;
}

cl_session *new_session(cl_session_listener *l, uint32_t type, int fd)
{
    auto *s = static_cast<cl_session *>(hm_alloc(sizeof(cl_session)));
    s->type = type;
    s->fd = fd;
    s->listener = l;
    s->id = next_id++;
    return s;
}

void auth_timer_pop(const char *, void *data)
{
    auto *s = static_cast<cl_session *>(data);
    if (s->authenticated)
        return;
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
            "Session from %s not authenticated within %d seconds. Dropping session.\n",
            s->remote_addr_str, auth_timeout_s);
    cl_session_drop_session(s);
}

// A stream session joins the list and the read set; an unauthenticated
// one gets its deadline.
int add_stream_session(cl_session *s)
{
    if (cl_select_add_read_fd(SESSION_USER, s->fd, s) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Cannot watch session fd %d: %s\n", s->fd,
                strerror(errno));
        cl_msg_close(s->fd);
        hm_free(s);
        return -1;
    }
    sessions.push_back(s);
    if (s->listener->auth_type != CL_AUTH_NONE)
        cl_timer2_start_secs((std::string(AUTH_TIMER) + " " + std::to_string(s->id)).c_str(),
                             (uint32_t)auth_timeout_s, auth_timer_pop, s);
    return 0;
}

cl_session_listener *add_listener(int kind, int fd, cl_session_msg_func handler, int auth_type,
                                  int protocol, bool watch)
{
    auto *l = static_cast<cl_session_listener *>(hm_alloc(sizeof(cl_session_listener)));
    l->kind = kind;
    l->fd = fd;
    l->auth_type = auth_type;
    l->protocol = protocol;
    l->msg_callback = handler;
    if (watch) {
        if (cl_msg_set_nonblock(fd, nullptr) != 0)
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "cl_msg_set_nonblock failed: %s\n", strerror(errno));
        if (cl_select_add_read_fd(LISTENER_USER, fd, l) != 0) {
            hm_free(l);
            return nullptr;
        }
    }
    listeners.push_back(l);
    return l;
}

int validate(cl_session *s, const void *msg, uint32_t len)
{
    if (s->listener->protocol == CL_PROTO_MAP)
        return cl_mproto_validate(s, msg, len);
    return cl_cproto_validate(s, msg, len);
}

// Accepts a connection of a stream listener into a new session (not yet
// added), or nullptr.
cl_session *accept_stream(cl_session_listener *l, int (*accept_fn)(int, int *, cl_clogh *))
{
    int fd = -1;
    if (accept_fn(l->fd, &fd, nullptr) != 0) {
        SES_LOG(CL_LOG_INTERNAL_ERROR, 2, "Failed to accept on fd %d: %s\n", l->fd,
                strerror(errno));
        return nullptr;
    }
    if (cl_msg_set_nonblock(fd, nullptr) != 0)
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "cl_msg_set_nonblock for session failed: %s\n",
                strerror(errno));
    return new_session(l, CL_SESSION_STREAM, fd);
}

void accept_ip_stream(cl_session_listener *l)
{
    cl_session *s = accept_stream(l, cl_msg_tcp_accept);
    if (s == nullptr)
        return;
    if (read_addresses(s) != 0) {
        cl_msg_close(s->fd);
        hm_free(s);
        return;
    }
    add_stream_session(s);
}

void accept_uds_stream(cl_session_listener *l)
{
    cl_session *s = accept_stream(l, cl_msg_uds_accept);
    if (s == nullptr)
        return;
    // A local session: its remote address is the Unix-domain marker with
    // the loopback address word, so that it counts as loopback.
    auto *sin = reinterpret_cast<sockaddr_in *>(&s->remote_addr);
    sin->sin_family = AF_UNIX;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->local_addr.ss_family = AF_UNIX;
    add_stream_session(s);
}

void accept_ip_dgram(cl_session_listener *l)
{
    sockaddr_storage local = {};
    socklen_t ll = sizeof local;
    if (getsockname(l->fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) {
        SES_LOG(CL_LOG_ACTION, 3, "getsockname failed: %s\n", strerror(errno));
        return;
    }
    cl_session *s = new_session(l, CL_SESSION_DGRAM, l->fd);
    s->local_addr = local;
    void *msg = nullptr;
    uint32_t len = 0;
    if (cl_msg_udp_recv2(l->fd, &msg, &len, reinterpret_cast<sockaddr *>(&s->remote_addr),
                         nullptr, nullptr) != 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
            SES_LOG(CL_LOG_ACTION, 4, "Failed to udp recv on fd %d. Try again later.\n", l->fd);
        else
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Failed to udp recv on fd %d: %s\n", l->fd,
                    strerror(errno));
        hm_free(s);
        return;
    }
    fill_addr_text(s);
    replace_ipv4_mapped_ipv6_address(s);
    if (validate(s, msg, len) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 4, "Message on fd %d failed validation\n", l->fd);
        cl_msg_free(&msg);
        hm_free(s);
        return;
    }
    if (l->auth_type == CL_AUTH_SELF) {
        if (cl_auth_udp_msg(s, msg, len) != 0) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "UDP request from %s failed to authenticate: %s.\n",
                    s->remote_addr_str, strerror(errno));
            cl_msg_free(&msg);
            hm_free(s);
            SES_LOG(CL_LOG_ACTION, 4, "UDP Session complete (error)\n");
            return;
        }
    }
    l->msg_callback(s, msg, len);
    SES_LOG(CL_LOG_ACTION, 4, "UDP Session handling complete\n");
}

void hndl_listener_read(int fd, void *)
{
    cl_session_listener *l = find_listener(fd);
    if (l == nullptr)
        CL_CABORT(CL_MOD_SES, "Listener not found");
    switch (l->kind) {
    case CL_SESSION_IP_STREAM:
        accept_ip_stream(l);
        break;
    case CL_SESSION_UDS_STREAM:
        accept_uds_stream(l);
        break;
    case CL_SESSION_IP_DGRAM:
        accept_ip_dgram(l);
        break;
    default:
        CL_CABORT(CL_MOD_SES, "Invalid type");
    }
}

void hndl_listener_error(int fd, void *)
{
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Received error from select on listener fd: %d\n", fd);
    CL_CABORT(CL_MOD_SES, "Error from cl_select");
}

void hndl_session_read(int fd, void *data)
{
    auto *s = static_cast<cl_session *>(data);
    void *msg = nullptr;
    uint32_t len = 0;
    // Never before the session is authenticated: an unknown peer keeps
    // the transport's cap.
    if (s->authenticated && !s->large_frames && large_rule != nullptr &&
        s->type == CL_SESSION_STREAM && s->listener->protocol == CL_PROTO_CONFIG) {
        cl_msg_allow_large_frames(fd, large_rule);
        s->large_frames = 1;
    }
    if (cl_msg_tcp_recv(fd, &msg, &len, nullptr, nullptr) != 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Failed to recv on fd %d: %s\n", fd, strerror(errno));
        cl_session_drop_session(s);
        return;
    }
    if (validate(s, msg, len) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 4, "Message on fd %d failed validation\n", fd);
        cl_msg_free(&msg);
        cl_session_drop_session(s);
        return;
    }
    if (!s->authenticated && s->listener->auth_type != CL_AUTH_NONE) {
        switch (s->listener->auth_type) {
        case CL_AUTH_IDENT:
        case CL_AUTH_TOKEN:
            SES_LOG(CL_LOG_ACTION, 2, "Calling CL_AUTH_IDENT msg recv callback for fd %d\n", fd);
            cl_auth_ident_msg(s, msg, len);
            return;
        case CL_AUTH_SELF:
            SES_LOG(CL_LOG_ACTION, 2, "Calling CL_AUTH_SELF msg recv callback for fd %d\n", fd);
            cl_auth_self_msg(s, msg, len);
            return;
        case CL_AUTH_SOCK:
            SES_LOG(CL_LOG_ACTION, 2, "Calling CL_AUTH_SOCK msg recv callback for fd %d\n", fd);
            cl_auth_sock_msg(s, msg, len);
            return;
        default:
            CL_CABORT(CL_MOD_SES, "Invalid auth_type");
        }
    }
    SES_LOG(CL_LOG_ACTION, 2, "Calling msg recv callback for fd %d\n", fd);
    s->listener->msg_callback(s, msg, len);
}

void hndl_session_write(int fd, void *data)
{
    auto *s = static_cast<cl_session *>(data);
    if (s->type != CL_SESSION_STREAM)
        CL_CABORT(CL_MOD_SES, "DGRAM sockets should never be in select for write");
    if (cl_msg_tcp_send_continue(fd, nullptr) == 0) {
        SES_LOG(CL_LOG_ACTION, 4, "Send on fd %d complete\n", fd);
        cl_select_drop_write_fd(SESSION_USER, fd);
        s->writing = 0;
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SES_LOG(CL_LOG_ACTION, 4, "Send on fd %d will continue later\n", fd);
        return;
    }
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Send on fd %d failed: %s\n", fd, strerror(errno));
    cl_session_drop_session(s);
}

void hndl_session_error(int fd, void *)
{
    SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Received error from select on session fd: %d\n", fd);
}

void free_session_stream(cl_session *s)
{
    cl_select_drop_read_fd(SESSION_USER, s->fd);
    if (s->writing)
        cl_select_drop_write_fd(SESSION_USER, s->fd);
    if (s->fd != 0)
        cl_msg_close(s->fd);
}

} // namespace

void cl_session_init(int flags)
{
    if (initialized)
        return;
    cl_auth_ident_init();
    cl_select_add_fd_user(LISTENER_USER, hndl_listener_read, nullptr, hndl_listener_error);
    cl_select_add_fd_user(SESSION_USER, hndl_session_read, hndl_session_write,
                          hndl_session_error);
    single_session = (flags & CL_SESSION_SINGLE) != 0;
    initialized = true;
}

void cl_session_shutdown(void)
{
    if (!initialized)
        return;
    cl_auth_ident_shutdown();
    for (cl_session *s : sessions) {
        cl_timer2_stop((std::string(AUTH_TIMER) + " " + std::to_string(s->id)).c_str());
        if (s->fd != 0)
            cl_msg_close(s->fd);
        hm_free(s);
    }
    sessions.clear();
    for (cl_session_listener *l : listeners) {
        if (l->fd != 0)
            cl_msg_close(l->fd);
        hm_free(l);
    }
    listeners.clear();
    cl_select_drop_fd_user(LISTENER_USER);
    cl_select_drop_fd_user(SESSION_USER);
    initialized = false;
}

int cl_session_ip_stream_listen(in_port_t port, cl_session_msg_func handler, int auth_type,
                                int protocol)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    int opened = 0;
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_any;
    int fd = -1;
    if (cl_msg_tcp_listen2(reinterpret_cast<sockaddr *>(&a6), sizeof a6, &fd, nullptr) != 0)
        SES_LOG(CL_LOG_ACTION, 3, "cl_msg_tcp_listen2 failed for IPv6: %s\n", strerror(errno));
    else if (add_listener(CL_SESSION_IP_STREAM, fd, handler, auth_type, protocol, true) == nullptr)
        SES_LOG(CL_LOG_ACTION, 3, "ip_stream_listen_fd_private failed for IPv6 address: %s\n",
                strerror(errno));
    else
        opened++;
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    fd = -1;
    if (cl_msg_tcp_listen2(reinterpret_cast<sockaddr *>(&a4), sizeof a4, &fd, nullptr) != 0)
        SES_LOG(CL_LOG_ACTION, 3, "cl_msg_tcp_listen2 failed for IPv4: %s\n", strerror(errno));
    else if (add_listener(CL_SESSION_IP_STREAM, fd, handler, auth_type, protocol, true) == nullptr)
        SES_LOG(CL_LOG_ACTION, 3, "ip_stream_listen_fd_private failed: %s\n", strerror(errno));
    else
        opened++;
    return opened > 0 ? 0 : -1;
}

int cl_session_ip_dgram_listen(in_port_t port, cl_session_msg_func handler, int auth_type,
                               int protocol)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    if (!dgram_auth_type_ok(auth_type))
        return -1;
    int opened = 0;
    in_port_t p = htons(port);
    int fd = -1;
    if (cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, 0, 0, &p, &fd, nullptr) != 0) {
        SES_LOG(CL_LOG_ACTION, 2, "cl_msg_udp_bind failed: %s\n", strerror(errno));
    } else if (add_listener(CL_SESSION_IP_DGRAM, fd, handler, auth_type, protocol, true) ==
               nullptr) {
        SES_LOG(CL_LOG_ACTION, 2, "ip_dgram_listen_fd_private failed: %s\n", strerror(errno));
        cl_msg_close(fd);
    } else {
        opened++;
    }
    p = htons(port);
    fd = -1;
    if (cl_msg_udp6_bind(CL_MSG_UDP_BIND_ANY, nullptr, 0, &p, &fd, nullptr) != 0) {
        SES_LOG(CL_LOG_ACTION, 2, "cl_msg_udp6_bind failed: %s\n", strerror(errno));
    } else if (add_listener(CL_SESSION_IP_DGRAM, fd, handler, auth_type, protocol, true) ==
               nullptr) {
        SES_LOG(CL_LOG_ACTION, 2, "ip_dgram_listen_fd_private failed for IPv6 address: %s\n",
                strerror(errno));
        cl_msg_close(fd);
    } else {
        opened++;
    }
    return opened > 0 ? 0 : -1;
}

int cl_session_ip_stream_post_accept_fd(int fd, cl_session_msg_func handler, int auth_type,
                                        int protocol)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    if (cl_msg_tcp_post_accept(fd, nullptr) != 0) {
        SES_LOG(CL_LOG_ACTION, 3, "cl_msg_tcp_post_accept failed: %s\n", strerror(errno));
        return -1;
    }
    if (cl_msg_set_nonblock(fd, nullptr) != 0)
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "cl_msg_set_nonblock for session failed: %s\n",
                strerror(errno));
    cl_session_listener *l =
        add_listener(CL_SESSION_IP_STREAM, 0, handler, auth_type, protocol, false);
    cl_session *s = new_session(l, CL_SESSION_STREAM, fd);
    if (read_addresses(s) != 0) {
        hm_free(s);
        return -1;
    }
    return add_stream_session(s);
}

int cl_session_ip_dgram_listen_fd(int fd, cl_session_msg_func handler, int auth_type,
                                  int protocol)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    if (!dgram_auth_type_ok(auth_type))
        return -1;
    if (cl_msg_udp_post_bind(fd, nullptr) != 0) {
        SES_LOG(CL_LOG_ACTION, 2, "cl_msg_udp_post_bind failed: %s\n", strerror(errno));
        return -1;
    }
    return add_listener(CL_SESSION_IP_DGRAM, fd, handler, auth_type, protocol, true) ? 0 : -1;
}

int cl_session_uds_stream_listen(const char *path, uid_t uid, gid_t gid, mode_t mode,
                                 cl_session_msg_func handler, int auth_type, int protocol)
{
    CL_CASSERT(nullptr, CL_MOD_SES, initialized);
    SES_LOG(CL_LOG_ACTION, 3, "Creating socket %s. Owner %d:%d Mode: %x\n", path, (int)uid,
            (int)gid, (unsigned)mode);
    int fd = -1;
    if (cl_msg_uds_listen(&fd, path, mode, nullptr) != 0) {
        SES_LOG(CL_LOG_ACTION, 3, "cl_msg_uds_listen failed: %s\n", strerror(errno));
        return -1;
    }
    if (chown(path, uid, gid) != 0) {
        SES_LOG(CL_LOG_ACTION, 3, "chown on %s failed with %s.\n", path, strerror(errno));
        cl_msg_close(fd);
        return -1;
    }
    if (add_listener(CL_SESSION_UDS_STREAM, fd, handler, auth_type, protocol, true) == nullptr) {
        cl_msg_close(fd);
        return -1;
    }
    return 0;
}

int cl_session_send(cl_session *s, const void *data, uint32_t len)
{
    if (s->type == CL_SESSION_DGRAM) {
        const sockaddr *to = reinterpret_cast<const sockaddr *>(&s->remote_addr);
        int rc;
        if (to->sa_family == AF_INET) {
            auto *a = reinterpret_cast<const sockaddr_in *>(to);
            rc = cl_msg_udp_send(s->fd, a->sin_port, a->sin_addr.s_addr, data, len, nullptr);
        } else if (to->sa_family == AF_INET6) {
            auto *a = reinterpret_cast<const sockaddr_in6 *>(to);
            rc = cl_msg_udp6_send(s->fd, a->sin6_port, a->sin6_addr.s6_addr, data, len, nullptr);
        } else {
            CL_CABORT(CL_MOD_SES, "Invalid address family");
        }
        if (rc != 0) {
            int e = errno;
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "UDP Send on fd %d failed: %s\n", s->fd,
                    strerror(e));
            errno = e;
        }
        return rc;
    }
    if (cl_msg_tcp_send(s->fd, data, len, nullptr) == 0)
        return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
    // Queued by the transport behind any earlier reply: finish it when the
    // socket can take more.
    if (!s->writing) {
        if (cl_select_add_write_fd(SESSION_USER, s->fd, s) != 0)
            return -1;
        s->writing = 1;
    }
    return 0;
}

void (*cl_session_drop_hook)(cl_session *session) = nullptr;

void cl_session_drop_session(cl_session *s)
{
    if (cl_session_drop_hook != nullptr)
        cl_session_drop_hook(s);
    if (s->listener->auth_type == CL_AUTH_IDENT || s->listener->auth_type == CL_AUTH_TOKEN)
        cl_auth_ident_done(s);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it != sessions.end()) {
        sessions.erase(it);
        cl_timer2_stop((std::string(AUTH_TIMER) + " " + std::to_string(s->id)).c_str());
    }
    if (s->listener->kind != CL_SESSION_IP_DGRAM)
        free_session_stream(s);
    hm_free(s);
    if (single_session)
        cl_select_stop(nullptr, nullptr);
}

size_t cl_session_count(void) { return sessions.size(); }

void cl_session_set_auth_timeout_for_test(int seconds) { auth_timeout_s = seconds; }

void cl_session_allow_large_frames(const struct msg_rx_large_rule *rule)
{
    large_rule = rule;
}
