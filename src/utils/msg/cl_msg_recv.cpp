// Receiving whole frames on stream sockets. The partial frame lives in the
// socket's record (msg_rx), so a frame that arrives in pieces is resumed by
// the next wait (blocking mode) or the next call (non-blocking mode).
// Reads never block: every read is MSG_DONTWAIT and waiting happens in
// select with the lock released, so a time-out holds even when a peer
// stops in the middle of a frame. A socket in read-ahead mode also keeps
// the bytes its last read brought beyond the frame (msg_rx_ahead) and
// hands out the frames among them before it reads or waits again.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/times.h>

#include <chrono>

#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_table.h"
#include "utils/msg/hm_net.h"

namespace {

ssize_t read_socket(void *ctx, void *buf, size_t len)
{
    return hm_recv(*static_cast<int *>(ctx), buf, len, MSG_DONTWAIT);
}

void log_refused(msg_socket *s, const msg_rx_outcome &o, cl_clogh *log)
{
    static const char *const magic_line[] = {nullptr, "Invalid Magic1\n", "Invalid Magic2\n",
                                             "Invalid Magic3\n"};
    if (o.verdict >= MSG_HDR_BAD_MAGIC1 && o.verdict <= MSG_HDR_BAD_MAGIC3)
        MSG_LOG(nullptr, CL_LOG_EVENT, 3, "%s", magic_line[o.verdict]);
    struct sockaddr_storage peer;
    socklen_t plen = sizeof(peer);
    if (getpeername(s->fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0) {
        char text[160];
        msgt::addr_text(reinterpret_cast<struct sockaddr *>(&peer), plen, text, sizeof(text));
        MSG_LOG(log, CL_LOG_EVENT, 3, "Discarding invalid message from %s\n", text);
    } else {
        MSG_LOG(log, CL_LOG_EVENT, 3, "Discarding invalid message from unknown source\n");
    }
    MSG_LOG(log, CL_LOG_EVENT, 3,
            "Discarded message has magic1:%hu, magic2:%hhu, version:%hhu, magic3:%hu, "
            "offset:%hu, length:%u\n",
            o.bad.magic1, o.bad.magic2, o.bad.version, o.bad.magic3, o.bad.offset, o.bad.length);
    if (o.verdict == MSG_HDR_TOO_LONG)
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                "Refusing a frame of %u bytes on fd %d: the limit is %u bytes\n", o.bad.length,
                s->fd, CL_MSG_STREAM_BODY_MAX);
}

// One read-ahead buffer kept for the next socket that needs one (under the
// transport's lock): a socket holds a buffer only while bytes wait in it,
// so a daemon with many quiet connections does not keep a buffer for each.
uint8_t *spare_ahead_buf = nullptr;

void lend_ahead_buf(msg_socket *s)
{
    if (s->ahead.buf == nullptr && spare_ahead_buf != nullptr) {
        s->ahead.buf = spare_ahead_buf;
        spare_ahead_buf = nullptr;
    }
}

void park_ahead_buf(msg_socket *s)
{
    if (s->ahead.buf == nullptr || msg_rx_ahead_held(&s->ahead) != 0)
        return;
    if (spare_ahead_buf == nullptr)
        spare_ahead_buf = s->ahead.buf;
    else
        free(s->ahead.buf);
    s->ahead.buf = nullptr;
}

} // namespace

int cl_msg_set_read_ahead(int fd, int on)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        errno = ENOTCONN;
        return -1;
    }
    s->read_ahead = on != 0;
    return 0;
}

int cl_msg_tcp_recv_ready(int fd)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s || s->state != SOCKET_READY)
        return 0;
    return msg_rx_ahead_ready(&s->rx, &s->ahead, msgt::strict_magic(), s->large_rule);
}

int cl_msg_tcp_recv(int fd, void **data, uint32_t *len, const struct timeval *timeout,
                    cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, data != nullptr && len != nullptr);
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s || s->state != SOCKET_READY) {
        errno = ENOTCONN;
        return -1;
    }

    clock_t start;
    const long ticks = msgt::wait_ticks_from_now(timeout, &start, log);
    const bool blocking = msgt::blocking_allowed() != 0;

    // A socket in read-ahead mode (or one that still holds bytes read
    // ahead) tries its buffer and one read before it waits: a frame that is
    // already here is handed out at once, and a socket the caller knows to
    // be readable costs no wait.
    bool try_first = s->read_ahead || msg_rx_ahead_held(&s->ahead) != 0;
    for (;;) {
        const bool tried_first = try_first;
        if (!try_first) {
            if (msgt::wait_readable(lk, fd, start, ticks, log) < 0)
                return -1;
            // The lock was released in select: another thread may have closed it.
            s = msgt::find(fd);
            if (!s || s->state != SOCKET_READY) {
                errno = ENOTCONN;
                return -1;
            }
        }
        try_first = false;
        int rfd = fd;
        uint32_t taken = 0;
        msg_rx_outcome o;
        if (s->read_ahead || msg_rx_ahead_held(&s->ahead) != 0) {
            lend_ahead_buf(s);
            o = msg_rx_step_ahead(&s->rx, &s->ahead, read_socket, &rfd, msgt::strict_magic(), s->large_rule,
                                  &taken);
            park_ahead_buf(s);
        } else {
            o = msg_rx_step2(&s->rx, read_socket, &rfd, msgt::strict_magic(), s->large_rule);
        }
        switch (o.result) {
        case MSG_RX_DONE:
            *data = o.body;
            *len = o.length;
            return 0;
        case MSG_RX_AGAIN:
            // Nothing was there on the first try: wait as any receive does.
            if (blocking || (tried_first && taken == 0))
                continue;
            errno = EAGAIN;
            return -1;
        case MSG_RX_CLOSED:
            s->state = SOCKET_ERROR;
            errno = ECONNABORTED;
            return -1;
        case MSG_RX_ERROR:
            if (o.in_header)
                MSG_LOG(log, CL_LOG_ACTION, 3, "Failed to receive %d bytes; received: %d bytes %s\n",
                        int(o.wanted), int(o.got), strerror(o.err));
            else if (o.err == ENOMEM)
                MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "No memory for a frame on fd %d\n", fd);
            s->state = SOCKET_ERROR;
            errno = o.err;
            return -1;
        case MSG_RX_BAD_HDR:
            log_refused(s, o, log);
            // The stream cannot be brought back into step. The peer sees the
            // connection end at once; the descriptor stays registered (ERROR,
            // receives answer ENOTCONN) until its owner closes it, so that
            // the owner never closes a number that was reused meanwhile.
            shutdown(fd, SHUT_RDWR);
            s->state = SOCKET_ERROR;
            errno = EIO;
            return -1;
        }
    }
}

int cl_msg_tcp_recv_whole(int fd, void **data, uint32_t *len, const struct timeval *timeout,
                          cl_clogh *log)
{
    using clock = std::chrono::steady_clock;
    const auto end = timeout != nullptr ? clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                              std::chrono::microseconds(timeout->tv_usec)
                                        : clock::time_point::max();
    for (;;) {
        struct timeval left {};
        if (timeout != nullptr) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - clock::now()).count();
            if (us < 0)
                us = 0;
            left.tv_sec = time_t(us / 1000000);
            left.tv_usec = suseconds_t(us % 1000000);
        }
        if (cl_msg_tcp_recv(fd, data, len, timeout != nullptr ? &left : nullptr, log) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
        if (timeout != nullptr && clock::now() >= end) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

int cl_msg_allow_large_frames(int fd, const struct msg_rx_large_rule *rule)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        errno = ENOTCONN;
        return -1;
    }
    s->large_rule = rule;
    return 0;
}
