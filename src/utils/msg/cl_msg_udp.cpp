// Datagram sockets of the framed transport; see cl_msg_udp.h.
//
// Receive: peek the 12-byte header with the sender's address, check it,
// then read the whole datagram with one recvmsg into a header area of
// `offset` bytes and a body of `length` bytes. An unacceptable datagram is
// read and dropped so that the next one can be received.
#include "utils/msg/cl_msg_udp.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/times.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "utils/msg/cl_msg_table.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

namespace {

const in_port_t RESERVED_PORT = 5302;

void reserved_port_hint(const struct sockaddr_storage &from, cl_clogh *log)
{
    in_port_t port = 0;
    if (from.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(&from)->sin_port);
    else if (from.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&from)->sin6_port);
    else
        return;
    if (port == RESERVED_PORT)
        MSG_LOG(log, CL_LOG_ACTION, 2,
                "Somebody appears to be using Hexmoor reserved port 5302 in the same subnet\n");
}

// Binds a created datagram socket; the common tail of the three binds.
int bind_common(int sfd, struct sockaddr *local, socklen_t len, const struct sockaddr *group,
                socklen_t glen, int *fd, cl_clogh *log)
{
    char text[160];
    int one = 1;
    auto opt_fail = [&](const char *fmt) {
        int err = errno;
        MSG_LOG(log, CL_LOG_ACTION, 2, fmt, strerror(err));
        close(sfd);
        errno = err;
        return -1;
    };
    const struct sockaddr *bind_to = local;
    socklen_t bind_len = len;
    if (group) {
        bind_to = group;
        bind_len = glen;
        if (group->sa_family == AF_INET) {
            unsigned char loop = 1;
            if (setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0)
                return opt_fail("setsockopt for multicast loop failed: %s\n");
            struct ip_mreq mreq;
            mreq.imr_multiaddr = reinterpret_cast<const struct sockaddr_in *>(group)->sin_addr;
            mreq.imr_interface = reinterpret_cast<const struct sockaddr_in *>(local)->sin_addr;
            if (setsockopt(sfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
                return opt_fail("setsockopt for multicast failed: %s\n");
            msgt::addr_text(local, len, text, sizeof(text));
            MSG_LOG(log, CL_LOG_ACTION, 3, "Bound multicast address to %s\n", text);
        } else {
            int loop = 1, hops = 1;
            if (setsockopt(sfd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) < 0)
                return opt_fail("setsockopt for multicast loop failed: %s\n");
            if (setsockopt(sfd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) < 0)
                return opt_fail("setsockopt for multicast hops failed: %s\n");
            struct ipv6_mreq mreq;
            mreq.ipv6mr_multiaddr =
                reinterpret_cast<const struct sockaddr_in6 *>(group)->sin6_addr;
            mreq.ipv6mr_interface = 0;
            if (setsockopt(sfd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) < 0)
                return opt_fail("setsockopt for multicast failed: %s\n");
            MSG_LOG(log, CL_LOG_ACTION, 3, "Bound multicast address to %d\n", 0);
        }
    } else if (setsockopt(sfd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0) {
        int err = errno;
        close(sfd);
        errno = err;
        return -1;
    }
    if (bind(sfd, bind_to, bind_len) < 0) {
        int err = errno;
        msgt::addr_text(bind_to, bind_len, text, sizeof(text));
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Failed to bind to %s on fd %d: %s\n", text, sfd,
                strerror(err));
        close(sfd);
        errno = err;
        return -1;
    }
    socklen_t blen = len;
    if (getsockname(sfd, local, &blen) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "getsockname failed: %s\n", strerror(err));
        close(sfd);
        errno = err;
        return -1;
    }
    msgt::addr_text(local, blen, text, sizeof(text));
    MSG_LOG(log, CL_LOG_ACTION, 3, "Bound to %s\n", text);
    msgt::add(sfd, local, blen, SOCKET_READY, log);
    *fd = sfd;
    return 0;
}

int send_locked_lookup(int fd, cl_clogh *log, char *name, size_t size)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        MSG_LOG(log, CL_LOG_ACTION, 2, "No socket for %d\n", fd);
        errno = ENOTCONN;
        return -1;
    }
    if (s->state != SOCKET_READY) {
        MSG_LOG(log, CL_LOG_ACTION, 2, "Socket for %d is not ready\n", fd);
        errno = ENOTCONN;
        return -1;
    }
    snprintf(name, size, "%s", s->name);
    return 0;
}

int send_datagram(int fd, struct msghdr *msg, cl_clogh *log)
{
    if (!msg->msg_name || msg->msg_namelen == 0) {
        MSG_LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Missing address to send to\n");
        errno = EINVAL;
        return -1;
    }
    char name[160];
    if (send_locked_lookup(fd, log, name, sizeof(name)) < 0)
        return -1;
    struct msg_header h;
    msg_header_decode(static_cast<uint8_t *>(msg->msg_iov[0].iov_base), &h);
    size_t want = MSG_HDR_LEN + size_t(h.length);
    // The destination's text is built only for an output that keeps these
    // lines: every heartbeat is a datagram to each peer.
    const bool sending_line = cl_clog_wanted(log, CL_LOG_ACTION, 4, CL_MOD_MSG);
    const bool vector_lines = cl_clog_wanted(log, CL_LOG_ACTION, 5, CL_MOD_MSG);
    if (sending_line || vector_lines) {
        char dest[160];
        msgt::addr_text(static_cast<struct sockaddr *>(msg->msg_name), msg->msg_namelen, dest,
                        sizeof(dest));
        if (sending_line)
            MSG_LOG(log, CL_LOG_ACTION, 4, "Sending %u bytes (%u byte message) to %s on fd %d\n",
                    unsigned(want), unsigned(h.length), dest, fd);
        if (vector_lines) {
            MSG_LOG(log, CL_LOG_ACTION, 5, "msg (%p) for %s has %u vectors (%p)\n",
                    static_cast<void *>(msg), dest, unsigned(msg->msg_iovlen),
                    static_cast<void *>(msg->msg_iov));
            for (size_t i = 0; i < msg->msg_iovlen; i++)
                MSG_LOG(log, CL_LOG_ACTION, 5, "msg (%p) vector %d is %lu bytes at %p\n",
                        static_cast<void *>(msg), int(i), (unsigned long)msg->msg_iov[i].iov_len,
                        msg->msg_iov[i].iov_base);
        }
    }
    ssize_t n = hm_sendmsg(fd, msg, MSG_NOSIGNAL);
    if (n < 0 || size_t(n) != want) {
        int err = n < 0 ? errno : 0;
        MSG_LOG(log, CL_LOG_ACTION, 2, "sendmsg failed with %d (%s)\n", err, strerror(err));
        errno = EIO;
        return -1;
    }
    return 0;
}

int send_one(int fd, const struct sockaddr *dest, socklen_t dlen, const void *data, size_t len,
             cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, (data == nullptr) == (len == 0));
    struct msghdr *msg = cl_msg_create(1);
    cl_msg_set_next_vector(msg, data, len);
    cl_msg_set_address(msg, dest, dlen);
    int rc = send_datagram(fd, msg, log);
    int err = errno;
    cl_msg_delete(&msg);
    errno = err;
    return rc;
}

// One datagram receive; see the file comment. Lock held on entry.
int recv_one(std::unique_lock<std::mutex> &lk, int fd, void **data, uint32_t *len,
             struct sockaddr_storage *from, const struct timeval *timeout, cl_clogh *log)
{
    if (!msgt::find(fd)) {
        errno = ENOENT;
        return -1;
    }
    if (timeout || msgt::blocking_allowed()) {
        clock_t start;
        const long ticks = msgt::wait_ticks_from_now(timeout, &start, log);
        if (msgt::wait_readable(lk, fd, start, ticks, log) < 0)
            return -1;
        if (!msgt::find(fd)) {
            errno = ENOENT;
            return -1;
        }
    }

    uint8_t peek[MSG_HDR_LEN];
    socklen_t flen = sizeof(*from);
    memset(from, 0, sizeof(*from));
    ssize_t got = hm_recvfrom(fd, peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT,
                              reinterpret_cast<struct sockaddr *>(from), &flen);
    if (got < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_ACTION, 2, "Failed to examine message header: %s\n", strerror(err));
        errno = err;
        return -1;
    }
    // The sender's text is built only for a line that is written: every
    // heartbeat of every peer arrives here.
    char text[160] = "";
    auto from_text = [&]() -> const char * {
        if (text[0] == '\0')
            msgt::addr_text(reinterpret_cast<struct sockaddr *>(from), flen, text, sizeof(text));
        return text;
    };
    struct msg_header h;
    memset(&h, 0, sizeof(h));
    if (got == MSG_HDR_LEN)
        msg_header_decode(peek, &h);
    uint32_t offset = 0;
    if (got != MSG_HDR_LEN || msg_header_check_datagram(&h, &offset) != MSG_HDR_OK) {
        MSG_LOG(log, CL_LOG_ACTION, 2,
                "Bad hdr peek from address %s, recvd=%d, offset=%d, length=%d, size=%u\n", from_text(),
                int(got), int(h.offset), int(h.length), MSG_HDR_LEN);
        reserved_port_hint(*from, log);
        uint8_t drop;
        hm_recv(fd, &drop, sizeof(drop), MSG_DONTWAIT);
        errno = ENOMSG;
        return -1;
    }

    std::vector<uint8_t> hdr(offset);
    uint8_t *body = static_cast<uint8_t *>(hm_alloc(h.length));
    struct iovec iov[2] = {{hdr.data(), offset}, {body, h.length}};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ssize_t n;
    do {
        n = recvmsg(fd, &m, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    void *bodyp = body;
    if (n == ssize_t(offset) + ssize_t(h.length)) {
        if (cl_clog_wanted(log, CL_LOG_ACTION, 4, CL_MOD_MSG))
            MSG_LOG(log, CL_LOG_ACTION, 4, "Received %u bytes (%u byte message) from %s\n",
                    unsigned(n), unsigned(h.length), from_text());
        if (hdr[3] == MSG_VERSION) {
            *data = body;
            *len = h.length;
            return 0;
        }
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 2, "Unknown message version: %d\n", int(hdr[3]));
        cl_msg_free(&bodyp);
        errno = EIO;
        return -1;
    }
    MSG_LOG(log, CL_LOG_ACTION, 2,
            "Bad recvmsg from address %s: recvd=%d, length=%d, offset=%d, errno=%d, "
            "hdr.offset=%d\n",
            from_text(), int(n), int(h.length), int(offset), n < 0 ? err : 0, int(h.offset));
    reserved_port_hint(*from, log);
    cl_msg_free(&bodyp);
    errno = n == 0 ? ECONNABORTED : n < 0 ? err : ENOMSG;
    return -1;
}

// One receive, taking the lock, for the calls that give back the sender's
// port and address.
int recv_with_sender(int fd, void **data, uint32_t *len, struct sockaddr_storage *from,
                     const struct timeval *timeout, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, data != nullptr && len != nullptr);
    auto lk = msgt::lock();
    return recv_one(lk, fd, data, len, from, timeout, log);
}

int bind_flags(int family, int flags, const void *given, int bufsize, in_port_t *port, int *fd,
               cl_clogh *log)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (family == AF_INET) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = *port;
        len = sizeof(*in);
        if (flags & CL_MSG_UDP_BIND_LOOPBACK)
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else if (flags & CL_MSG_UDP_BIND_GIVEN)
            in->sin_addr.s_addr = *static_cast<const in_addr_t *>(given);
        else if (flags & CL_MSG_UDP_BIND_ANY)
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        else {
            MSG_LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unknown flags to : %d\n", flags);
            errno = EINVAL;
            return -1;
        }
    } else {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = *port;
        len = sizeof(*in6);
        if (flags & CL_MSG_UDP_BIND_LOOPBACK)
            in6->sin6_addr = in6addr_loopback;
        else if (flags & CL_MSG_UDP_BIND_GIVEN)
            memcpy(&in6->sin6_addr, given, 16);
        else if (flags & CL_MSG_UDP_BIND_ANY)
            in6->sin6_addr = in6addr_any;
        else {
            MSG_LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unknown flags : %d\n", flags);
            errno = EINVAL;
            return -1;
        }
    }
    if (cl_msg_udp_bind2(reinterpret_cast<struct sockaddr *>(&ss), len, nullptr, 0, bufsize, fd,
                         log) < 0)
        return -1;
    *port = family == AF_INET ? reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port
                              : reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port;
    return 0;
}

} // namespace

int cl_msg_udp_bind2(struct sockaddr *local, socklen_t len, const struct sockaddr *group,
                     socklen_t group_len, int bufsize, int *fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    int sfd = msgt::create(local->sa_family, SOCK_DGRAM, 0, bufsize, log);
    if (sfd < 0)
        return -1;
    return bind_common(sfd, local, len, group, group_len, fd, log);
}

int cl_msg_udp_bind(int flags, in_addr_t ip4, int bufsize, in_port_t *port, int *fd,
                    cl_clogh *log)
{
    return bind_flags(AF_INET, flags, &ip4, bufsize, port, fd, log);
}

int cl_msg_udp6_bind(int flags, const uint8_t *ip6, int bufsize, in_port_t *port, int *fd,
                     cl_clogh *log)
{
    static const uint8_t zero[16] = {};
    return bind_flags(AF_INET6, flags, ip6 ? ip6 : zero, bufsize, port, fd, log);
}

int cl_msg_udp_post_bind(int fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    if (fd >= CL_MSG_FD_LIMIT) {
        errno = EMFILE;
        return -1;
    }
    if (msgt::setup(fd, 0, 0, log) < 0) {
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "failed to initialize socket: %s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "getsockname failed: %s\n", strerror(err));
        errno = err;
        return -1;
    }
    msgt::add(fd, reinterpret_cast<struct sockaddr *>(&ss), len, SOCKET_READY, log);
    return 0;
}

int cl_msg_udp_send(int fd, in_port_t port, in_addr_t ip4, const void *data, size_t len,
                    cl_clogh *log)
{
    struct sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = port;
    in.sin_addr.s_addr = ip4;
    return send_one(fd, reinterpret_cast<struct sockaddr *>(&in), sizeof(in), data, len, log);
}

int cl_msg_udp6_send(int fd, in_port_t port, const uint8_t *ip6, const void *data, size_t len,
                     cl_clogh *log)
{
    struct sockaddr_in6 in6;
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    in6.sin6_port = port;
    memcpy(&in6.sin6_addr, ip6, 16);
    return send_one(fd, reinterpret_cast<struct sockaddr *>(&in6), sizeof(in6), data, len, log);
}

int cl_msg_udp_send2(int fd, struct msghdr *msg, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, msg != nullptr && msg->msg_iovlen >= 1);
    return send_datagram(fd, msg, log);
}

int cl_msg_udp_recv2(int fd, void **data, uint32_t *len, struct sockaddr *from,
                     const struct timeval *timeout, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, data != nullptr && len != nullptr);
    auto lk = msgt::lock();
    struct sockaddr_storage ss;
    int rc;
    do {
        rc = recv_one(lk, fd, data, len, &ss, timeout, log);
    } while (rc < 0 && errno == EAGAIN && msgt::blocking_allowed());
    if (rc == 0 && from)
        memcpy(from, &ss, sizeof(ss));
    return rc;
}

int cl_msg_udp_recv(int fd, void **data, uint32_t *len, in_port_t *port, in_addr_t *ip4,
                    const struct timeval *timeout, cl_clogh *log)
{
    struct sockaddr_storage ss;
    if (recv_with_sender(fd, data, len, &ss, timeout, log) < 0)
        return -1;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&ss);
    if (port)
        *port = ss.ss_family == AF_INET ? in->sin_port : 0;
    if (ip4)
        *ip4 = ss.ss_family == AF_INET ? in->sin_addr.s_addr : 0;
    return 0;
}

int cl_msg_udp6_recv(int fd, void **data, uint32_t *len, in_port_t *port, uint8_t *ip6,
                     const struct timeval *timeout, cl_clogh *log)
{
    struct sockaddr_storage ss;
    if (recv_with_sender(fd, data, len, &ss, timeout, log) < 0)
        return -1;
    const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    if (port)
        *port = ss.ss_family == AF_INET6 ? in6->sin6_port : 0;
    if (ip6) {
        if (ss.ss_family == AF_INET6)
            memcpy(ip6, &in6->sin6_addr, 16);
        else
            memset(ip6, 0, 16);
    }
    return 0;
}
