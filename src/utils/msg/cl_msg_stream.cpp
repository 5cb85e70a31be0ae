// Stream sockets of the framed transport: building an address from a host
// name or raw words, listening, accepting, adopting and connecting, over
// TCP (IPv4 and IPv6) and Unix-domain sockets. Sends are in
// cl_msg_send.cpp, receives in cl_msg_recv.cpp.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_table.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

namespace {

const uint8_t zero16[16] = {};

bool is_local_host_name(const char *name)
{
    char local[128];
    return hm_gethostname(local, sizeof(local)) == 0 && strcmp(local, name) == 0;
}

// Builds the address of (host or words, port) for family PROTO_IPV4 or
// PROTO_IPV6. -1 with EHOSTUNREACH when the name does not resolve.
int build_addr(struct sockaddr_storage *ss, socklen_t *len, in_port_t port, const char *host,
               in_addr_t ip4, const uint8_t *ip6, int family, cl_clogh *log)
{
    memset(ss, 0, sizeof(*ss));
    if (family == PROTO_IPV4) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(ss);
        in->sin_family = AF_INET;
        in->sin_port = port;
        *len = sizeof(*in);
        if (!host) {
            in->sin_addr.s_addr = ip4 ? ip4 : htonl(INADDR_ANY);
        } else if (!strcmp(host, "localhost") || !strcmp(host, "loopback")) {
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            struct addrinfo *res = nullptr;
            int rc = hm_getaddrinfo(host, nullptr, AF_INET, 0, SOCK_STREAM, &res);
            if (rc == 0 && res && res->ai_family == AF_INET) {
                in->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
                freeaddrinfo(res);
            } else {
                if (res)
                    freeaddrinfo(res);
                if (is_local_host_name(host)) {
                    in->sin_addr.s_addr = htonl(INADDR_ANY);
                } else {
                    MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
                            "Unable to determine an IP address for %s: %d.\n", host, rc);
                    errno = EHOSTUNREACH;
                    return -1;
                }
            }
        }
        return 0;
    }
    if (family == PROTO_IPV6) {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        *len = sizeof(*in6);
        if (!host) {
            if (ip6 && memcmp(ip6, zero16, 16) != 0)
                memcpy(&in6->sin6_addr, ip6, 16);
            else
                in6->sin6_addr = in6addr_any;
        } else if (!strcmp(host, "localhost") || !strcmp(host, "loopback") ||
                   !strcmp(host, "ipv6-localhost") || !strcmp(host, "ipv6-loopback")) {
            in6->sin6_addr = in6addr_loopback;
        } else {
            struct addrinfo *res = nullptr;
            int rc = hm_getaddrinfo(host, nullptr, AF_INET6, 0, SOCK_STREAM, &res);
            if (rc == 0 && res && res->ai_family == AF_INET6) {
                memcpy(&in6->sin6_addr,
                       &reinterpret_cast<struct sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
                freeaddrinfo(res);
            } else {
                int err = errno;
                if (res)
                    freeaddrinfo(res);
                if (is_local_host_name(host)) {
                    in6->sin6_addr = in6addr_any;
                } else {
                    MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to determine an IP address for %s: %s.\n",
                            host, rc == EAI_SYSTEM ? strerror(err) : gai_strerror(rc));
                    errno = EHOSTUNREACH;
                    return -1;
                }
            }
        }
        return 0;
    }
    MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unknown address family: %d.\n", family);
    CL_CABORT(CL_MOD_MSG, "Unknown address family.\n");
    return -1;
}

// Expands a Unix-domain path into an address; ENAMETOOLONG when the
// expansion does not fit the address, ENOENT when a variable is unknown.
int build_unix_addr(const char *path, struct sockaddr_un *un, char *expanded, cl_clogh *log)
{
    if (expand_platform_vars(path, expanded, CL_MSG_PATH_BUF_SIZE) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to expand the socket path %s\n", path);
        errno = err;
        return -1;
    }
    size_t n = strlen(expanded);
    if (n == 0 || n >= sizeof(un->sun_path)) {
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
                "Socket path %s is %zu characters long; at most %zu fit a socket address\n",
                expanded, n, sizeof(un->sun_path) - 1);
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    memset(un, 0, sizeof(*un));
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, expanded, n + 1);
    return 0;
}

// Descriptors made by accept or handed to us must fit the select loop too.
int check_fd_limit(int fd, cl_clogh *log)
{
    if (fd < CL_MSG_FD_LIMIT)
        return 0;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
            "Required file descriptor (%d) exceeds the maximum limit (%d) \n", fd,
            CL_MSG_FD_LIMIT);
    errno = EMFILE;
    return -1;
}

int accept_common(int lfd, int *fd, int opts, cl_clogh *log)
{
    union {
        struct sockaddr_storage ss;
        char raw[4096];
    } peer;
    socklen_t plen = sizeof(peer);
    int nfd = hm_accept(lfd, reinterpret_cast<struct sockaddr *>(&peer), &plen);
    if (nfd < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, err == ENOBUFS ? 2 : 0, "Unable to accept a connection: %s\n",
                strerror(err));
        errno = err;
        return -1;
    }
    if (check_fd_limit(nfd, log) < 0) {
        close(nfd);
        return -1;
    }
    if (plen > sizeof(peer.ss))
        plen = sizeof(peer.ss);
    char text[160];
    msgt::addr_text(reinterpret_cast<struct sockaddr *>(&peer.ss), plen, text, sizeof(text));
    MSG_LOG(log, CL_LOG_ACTION, 4, "Accepted from %s\n", text);
    if (peer.ss.ss_family == AF_UNIX && plen == sizeof(sa_family_t))
        plen = sizeof(sa_family_t) + 1;
    if (peer.ss.ss_family == AF_UNIX)
        opts &= ~MSG_OPT_NODELAY;
    if (msgt::setup(nfd, opts, 0, log) < 0)
        return -1;
    msgt::add(nfd, reinterpret_cast<struct sockaddr *>(&peer.ss), plen, SOCKET_READY, log);
    *fd = nfd;
    return 0;
}

// One connect step of a registered socket. Lock held. 0 connected; -1 with
// EINPROGRESS while pending; -1 with the error otherwise (socket ERROR).
// With `no_wait` a blocking socket is made non-blocking for the step, so
// that the step never waits in the kernel; its flags are restored after.
int connect_step(msg_socket *s, const struct sockaddr *addr, socklen_t len, int *fdp,
                 bool no_wait, cl_clogh *log)
{
    // A finished asynchronous connect reports its result through SO_ERROR;
    // connecting again after a failure would start a new attempt.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr != 0) {
        MSG_LOG(log, CL_LOG_EVENT, 3, "Unable to connect to %s: %s\n", s->name, strerror(soerr));
        s->state = SOCKET_ERROR;
        errno = soerr;
        return -1;
    }
    int fd = s->fd;
    int fl = no_wait ? fcntl(fd, F_GETFL) : -1;
    bool toggled = fl >= 0 && !(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
    int rc = hm_connect(&fd, addr, len);
    int err = errno;
    if (toggled)
        fcntl(fd, F_SETFL, fl);
    if (fd != s->fd) {
        // The wrapper replaced an interrupted socket by a new one.
        msgt::rekey(s->fd, fd);
        s = msgt::find(fd);
        if (fdp)
            *fdp = fd;
    }
    if (rc == 0 || err == EISCONN) {
        MSG_LOG(log, CL_LOG_ACTION, 4, "Connected to %s on fd %d (%p)\n", s->name, fd,
                static_cast<void *>(s));
        s->state = SOCKET_READY;
        return 0;
    }
    if (err == EINPROGRESS || err == EAGAIN || err == EALREADY) {
        MSG_LOG(log, CL_LOG_ACTION, 4, "Successfully initiated a connection to %s on fd %d (%p)\n",
                s->name, fd, static_cast<void *>(s));
        errno = EINPROGRESS;
        return -1;
    }
    MSG_LOG(log, CL_LOG_EVENT, 3, "Unable to connect to %s: %s\n", s->name, strerror(err));
    s->state = SOCKET_ERROR;
    errno = err;
    return -1;
}

} // namespace

int cl_msg_tcp_listen2(struct sockaddr *addr, socklen_t len, int *fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    int sfd = msgt::create(addr->sa_family, SOCK_STREAM, 0, 0, log);
    if (sfd < 0)
        return -1;
    char text[160];
    msgt::addr_text(addr, len, text, sizeof(text));
    auto fail = [&](const char *fmt) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, fmt, strerror(err));
        close(sfd);
        errno = err;
        return -1;
    };
    if (bind(sfd, addr, len) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to bind to %s: %s\n", text, strerror(err));
        close(sfd);
        errno = err;
        return -1;
    }
    socklen_t blen = len;
    if (getsockname(sfd, addr, &blen) < 0)
        return fail("getsockname failed: %s\n");
    msgt::addr_text(addr, blen, text, sizeof(text));
    MSG_LOG(log, CL_LOG_ACTION, 3, "Bound to %s\n", text);
    if (listen(sfd, CL_MSG_LISTEN_BACKLOG) < 0)
        return fail("Unable to listen on a socket: %s\n");
    msgt::add(sfd, addr, blen, SOCKET_LISTEN, log);
    *fd = sfd;
    return 0;
}

int cl_msg_tcp_listen(int *fd, in_port_t port, const char *host, in_addr_t ip4,
                      const uint8_t *ip6, int family, cl_clogh *log)
{
    struct sockaddr_storage ss;
    socklen_t len;
    if (build_addr(&ss, &len, port, host, ip4, ip6, family, log) < 0)
        return -1;
    return cl_msg_tcp_listen2(reinterpret_cast<struct sockaddr *>(&ss), len, fd, log);
}

int cl_msg_uds_listen(int *fd, const char *path, mode_t mode, cl_clogh *log)
{
    struct sockaddr_un un;
    char expanded[CL_MSG_PATH_BUF_SIZE];
    if (build_unix_addr(path, &un, expanded, log) < 0)
        return -1;
    MSG_LOG(log, CL_LOG_ACTION, 3, "Opening socket %s.\n", expanded);
    auto lk = msgt::lock();
    int sfd = msgt::create(AF_UNIX, SOCK_STREAM, 0, 0, log);
    if (sfd < 0)
        return -1;
    const struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&un);

    // The socket file appears with no access for anyone but the owner and
    // at most the asked mode, then gets exactly the asked mode below.
    auto bind_restricted = [&]() {
        mode_t old = umask(0077 | (~mode & 0777));
        int rc = bind(sfd, sa, sizeof(un));
        int err = errno;
        umask(old);
        errno = err;
        return rc;
    };

    if (bind_restricted() < 0) {
        int err = errno;
        struct stat st;
        bool is_socket = lstat(expanded, &st) == 0 && S_ISSOCK(st.st_mode);
        if (!is_socket || connect(sfd, sa, sizeof(un)) == 0) {
            // A listener is alive there, or the path is no socket of ours
            // to remove.
            MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Failed to bind to %s: %s\n", expanded, strerror(err));
            close(sfd);
            errno = err;
            return -1;
        }
        unlink(expanded);
        if (bind_restricted() < 0) {
            err = errno;
            MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Failed to bind to %s: %s\n", expanded, strerror(err));
            close(sfd);
            errno = err;
            return -1;
        }
    }
    auto fail_unlink = [&](const char *fmt) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, fmt, sfd, strerror(err));
        close(sfd);
        unlink(expanded);
        errno = err;
        return -1;
    };
    if (chmod(expanded, mode) < 0)
        return fail_unlink("Failed to chmod on fd %d: %s\n");
    if (listen(sfd, CL_MSG_LISTEN_BACKLOG) < 0)
        return fail_unlink("Failed to listen on fd %d: %s\n");
    msgt::add(sfd, sa, sizeof(un), SOCKET_LISTEN, log);
    *fd = sfd;
    return 0;
}

int cl_msg_tcp_accept(int lfd, int *fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    return accept_common(lfd, fd, MSG_OPT_KEEPALIVE | MSG_OPT_NODELAY, log);
}

int cl_msg_uds_accept(int lfd, int *fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    return accept_common(lfd, fd, MSG_OPT_KEEPALIVE, log);
}

int cl_msg_tcp_post_accept(int fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    if (check_fd_limit(fd, log) < 0)
        return -1;
    struct sockaddr_storage peer;
    socklen_t plen = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to retrieve peer socket address: %s\n",
                strerror(err));
        errno = err;
        return -1;
    }
    int opts = MSG_OPT_KEEPALIVE;
    if (peer.ss_family != AF_UNIX)
        opts |= MSG_OPT_NODELAY;
    if (msgt::setup(fd, opts, 0, log) < 0)
        return -1;
    msgt::add(fd, reinterpret_cast<struct sockaddr *>(&peer), plen, SOCKET_READY, log);
    return 0;
}

int cl_msg_tcp_connect2(const struct sockaddr *addr, socklen_t len,
                        const struct sockaddr *local, socklen_t local_len, int *fd,
                        const struct timeval *timeout, cl_clogh *log)
{
    *fd = -1;
    auto lk = msgt::lock();
    int opts = MSG_OPT_KEEPALIVE;
    if (addr->sa_family != AF_UNIX)
        opts |= MSG_OPT_NODELAY;
    int sfd = msgt::create(addr->sa_family, SOCK_STREAM, opts, 0, log);
    if (sfd < 0)
        return -1;
    if (local && bind(sfd, local, local_len) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to bind: %s\n", strerror(err));
        close(sfd);
        errno = err;
        return -1;
    }
    msg_socket *s = msgt::add(sfd, addr, len, SOCKET_IN_PROGRESS, log);
    *fd = sfd;

    // With a time-out the connect must not block in the kernel beyond it,
    // even in blocking mode: the steps then run without waiting and the
    // wait happens in poll with the lock released.
    const bool no_wait = timeout != nullptr;
    int rc = connect_step(s, addr, len, fd, no_wait, log);
    if (rc == 0 || errno != EINPROGRESS || !timeout)
        return rc;
    clock_t start;
    const long ticks = msgt::wait_ticks_from_now(timeout, &start, log);
    int ready = msgt::wait_fd(lk, *fd, 1, start, ticks, log);
    s = msgt::find(*fd);
    if (ready <= 0 || !s) {
        errno = EINPROGRESS;
        return -1;
    }
    return connect_step(s, addr, len, fd, no_wait, log);
}

int cl_msg_tcp_connect(int *fd, in_port_t port, const char *host, in_addr_t ip4,
                       const uint8_t *ip6, int family, const struct timeval *timeout,
                       cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, family == PROTO_IPV4 || family == PROTO_IPV6);
    *fd = -1;
    if (!host && ((family == PROTO_IPV4 && ip4 == 0) ||
                  (family == PROTO_IPV6 && (!ip6 || memcmp(ip6, zero16, 16) == 0)))) {
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "No hostname to connect.\n");
        errno = EHOSTUNREACH;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len;
    if (build_addr(&ss, &len, port, host, ip4, ip6, family, log) < 0)
        return -1;
    return cl_msg_tcp_connect2(reinterpret_cast<struct sockaddr *>(&ss), len, nullptr, 0, fd,
                               timeout, log);
}

int cl_msg_tcp_connect2_continue(int fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        errno = ENOTCONN;
        return -1;
    }
    if (s->state == SOCKET_READY)
        return 0;
    if (s->state != SOCKET_IN_PROGRESS) {
        errno = ENOTCONN;
        return -1;
    }
    struct sockaddr_storage addr = s->addr;
    return connect_step(s, reinterpret_cast<struct sockaddr *>(&addr), s->addr_len, nullptr, true,
                        log);
}

int cl_msg_uds_connect(int *fd, const char *path, cl_clogh *log)
{
    struct sockaddr_un un;
    char expanded[CL_MSG_PATH_BUF_SIZE];
    if (build_unix_addr(path, &un, expanded, log) < 0)
        return -1;
    MSG_LOG(log, CL_LOG_ACTION, 3, "Opening socket %s.\n", expanded);
    auto lk = msgt::lock();
    int sfd = msgt::create(AF_UNIX, SOCK_STREAM, MSG_OPT_KEEPALIVE, 0, log);
    if (sfd < 0)
        return -1;
    if (hm_connect(&sfd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 3, "Failed to connect to Unix Domain Socket %s: %d (%s).\n",
                expanded, err, strerror(err));
        close(sfd);
        errno = err;
        return -1;
    }
    MSG_LOG(log, CL_LOG_ACTION, 3, "Connected to %s\n", expanded);
    msgt::add(sfd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un), SOCKET_READY, log);
    *fd = sfd;
    return 0;
}

int cl_msg_set_nonblock(int fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    if (!msgt::find(fd)) {
        errno = ENOTCONN;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to set a socket to non-blocking: %s\n",
                strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}
