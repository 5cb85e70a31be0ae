// Sending frames on stream sockets with flow control: a frame the kernel
// does not take whole is kept (its untaken rest copied, or referred to
// where the caller lends it) in the socket's pending queue, and later
// frames queue behind it so that frames never overtake each other.
// cl_msg_tcp_send_continue drains the queue when the caller's select loop
// reports the socket writable.
//
// A queue that grows beyond the platform variable
// CL_MSG_PENDING_MSG_ABORT_THRESHOLD means the peer has stopped reading:
// a core image of the peer is taken with gcore into $HMRUN and this
// process stops, so that both sides can be examined.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_table.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

namespace {

int abort_threshold = 0;
pid_t (*pid_lookup)(int fd) = nullptr;

// Runs "gcore -o $HMRUN/core <pid>" without a shell and waits for it.
void take_core_image(pid_t pid, cl_clogh *log)
{
    char dir[CL_MSG_PATH_BUF_SIZE];
    if (expand_platform_vars("$HMRUN/core", dir, sizeof(dir)) < 0) {
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to expand $HMRUN for the core image\n");
        return;
    }
    char pidtext[24];
    snprintf(pidtext, sizeof(pidtext), "%d", int(pid));
    char *argv[] = {const_cast<char *>("gcore"), const_cast<char *>("-o"), dir, pidtext,
                    nullptr};
    pid_t child = fork();
    if (child == 0) {
        execvp("gcore", argv);
        _exit(127);
    }
    if (child > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The caller's vectors of a frame from first on, queued by reference
// rather than copied, and how they are given back.
struct msg_lend {
    size_t first;
    void (*release)(void *);
    void *arg;
};

// Appends the untaken bytes of a frame (the vectors after `taken` bytes)
// to the queue, then applies the warning level and the abort threshold.
// With `lend`, the untaken parts of the lent vectors are referred to, not
// copied, and given back when the frame is out or dropped.
void queue_rest(msg_socket *s, const struct iovec *iov, size_t iovcnt, size_t taken,
                const msg_lend *lend, cl_clogh *log)
{
    if (s->pending.size() == CL_MSG_PENDING_WARN)
        MSG_LOG(log, CL_LOG_EVENT, 2,
                "The pending message queue for a socket on fd %d exceeds the threshold of %d\n",
                s->fd, CL_MSG_PENDING_WARN);
    msg_pending p;
    size_t copied = lend != nullptr ? lend->first : iovcnt;
    size_t total = 0;
    for (size_t i = 0; i < copied; i++)
        total += iov[i].iov_len;
    p.bytes.reserve(total > taken ? total - taken : 0);
    size_t skip = taken;
    for (size_t i = 0; i < iovcnt; i++) {
        const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
        size_t l = iov[i].iov_len;
        if (skip >= l) {
            skip -= l;
            continue;
        }
        if (i < copied) {
            p.bytes.insert(p.bytes.end(), b + skip, b + l);
        } else {
            p.lent.push_back({const_cast<uint8_t *>(b) + skip, l - skip});
            p.lent_len += l - skip;
        }
        skip = 0;
    }
    if (lend != nullptr) {
        p.release = lend->release;
        p.release_arg = lend->arg;
    }
    s->pending.push_back(std::move(p));

    if (abort_threshold < 1 || s->pending.size() <= size_t(abort_threshold))
        return;
    MSG_LOG(log, CL_LOG_ACTION, 0,
            "The pending message list of file descriptor %d has exceeded the typical number "
            "pending message.\n",
            s->fd);
    if (!pid_lookup) {
        MSG_LOG(log, CL_LOG_ACTION, 0, "Message queue exceeds limit, failed to find pid function.\n");
        return;
    }
    pid_t pid = pid_lookup(s->fd);
    CL_CASSERT(log, CL_MOD_MSG, pid != 0);
    MSG_LOG(log, CL_LOG_ACTION, 0, "Getting core image of the process %d\n", int(pid));
    take_core_image(pid, log);
    CL_CABORT(CL_MOD_MSG, "Pending message list exceeding typical usage");
}

// One sendmsg of the vectors; returns bytes taken (0 for "try again") or
// -1 with errno for a hard error.
ssize_t send_vectors(int fd, const struct iovec *iov, size_t iovcnt)
{
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = const_cast<struct iovec *>(iov);
    m.msg_iovlen = iovcnt;
    ssize_t n;
    do {
        n = hm_sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

msg_socket *ready_socket(int fd, cl_clogh *log)
{
    msg_socket *s = msgt::find(fd);
    if (!s) {
        MSG_LOG(log, CL_LOG_ACTION, 2, "No socket for %d\n", fd);
        errno = ENOTCONN;
        return nullptr;
    }
    if (s->state != SOCKET_READY) {
        MSG_LOG(log, CL_LOG_ACTION, 2, "Socket for %d is not ready\n", fd);
        errno = ENOTCONN;
        return nullptr;
    }
    return s;
}

// Sends one frame given as vectors (the header first). Lock held. With
// `lend`, see cl_msg_tcp_sendmsg_lent.
int send_frame(int fd, const struct iovec *iov, size_t iovcnt, const msg_lend *lend, cl_clogh *log)
{
    msg_socket *s = ready_socket(fd, log);
    if (!s)
        return -1;
    if (!s->pending.empty()) {
        queue_rest(s, iov, iovcnt, 0, lend, log);
        errno = EAGAIN;
        return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    MSG_LOG(log, CL_LOG_ACTION, 5, "Sending %u bytes (%lu byte message) to %s on fd %d\n",
            unsigned(total), (unsigned long)(total - MSG_HDR_LEN), s->name, fd);
    ssize_t n = send_vectors(fd, iov, iovcnt);
    if (n < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_ACTION, 2, "Unable to send %d bytes on fd %d (%s)\n", int(total), fd,
                strerror(err));
        s->state = SOCKET_ERROR;
        errno = err;
        return -1;
    }
    if (size_t(n) == total) {
        MSG_LOG(log, CL_LOG_ACTION, 5, "Sent %d bytes to %s on fd %d\n", int(n), s->name, fd);
        if (lend != nullptr)
            lend->release(lend->arg);
        return 0;
    }
    queue_rest(s, iov, iovcnt, size_t(n), lend, log);
    MSG_LOG(log, CL_LOG_ACTION, 2,
            "Flow control needed on fd %d, sent %d bytes, still have %d bytes to send\n", fd,
            int(n), int(total - size_t(n)));
    errno = EAGAIN;
    return -1;
}

// Sends the pending messages of s from the head. Lock held. 0 when the
// queue is empty; EAGAIN when the kernel again took only part; another
// error drops the message and puts the socket in ERROR.
int continue_locked(msg_socket *s, cl_clogh *log)
{
    int fd = s->fd;
    std::vector<struct iovec> iov;
    while (!s->pending.empty()) {
        msg_pending &p = s->pending.front();
        size_t left = p.size() - p.sent;
        iov.clear();
        if (p.sent < p.bytes.size())
            iov.push_back({p.bytes.data() + p.sent, p.bytes.size() - p.sent});
        size_t skip = p.sent > p.bytes.size() ? p.sent - p.bytes.size() : 0;
        for (const struct iovec &v : p.lent) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            iov.push_back({static_cast<uint8_t *>(v.iov_base) + skip, v.iov_len - skip});
            skip = 0;
        }
        size_t cnt = iov.size() < size_t(IOV_MAX) ? iov.size() : size_t(IOV_MAX);
        ssize_t n = send_vectors(fd, iov.data(), cnt);
        if (n < 0) {
            int err = errno;
            MSG_LOG(log, CL_LOG_ACTION, 2, "Unable to send %d bytes on fd %d (%s)\n", int(left),
                    fd, strerror(err));
            s->pending.pop_front();
            s->state = SOCKET_ERROR;
            errno = err;
            return -1;
        }
        if (size_t(n) < left) {
            p.sent += size_t(n);
            MSG_LOG(log, CL_LOG_ACTION, 2,
                    "Flow control needed on fd %d, sent %d bytes, still have %d bytes to send\n",
                    fd, int(n), int(left - size_t(n)));
            errno = EAGAIN;
            return -1;
        }
        MSG_LOG(log, CL_LOG_ACTION, 5, "Sent %d bytes to %s on fd %d\n", int(n), s->name, fd);
        s->pending.pop_front();
    }
    return 0;
}

// A send on a blocking socket returns only when its frame is out. The
// kernel is never asked to wait while the lock is held (a thread blocked
// in sendmsg would stop every other transport call, including the receive
// that would make room); the frame waits in the pending queue instead and
// this call drains the queue while poll waits with the lock released.
int finish_blocking(std::unique_lock<std::mutex> &lk, int fd, int rc, cl_clogh *log)
{
    if (rc == 0 || errno != EAGAIN)
        return rc;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_NONBLOCK)) {
        errno = EAGAIN;
        return -1;
    }
    for (;;) {
        if (msgt::wait_fd(lk, fd, 1, 0, -1, log) < 0)
            return -1;
        msg_socket *s = msgt::find(fd);
        if (!s || s->state != SOCKET_READY) {
            errno = ENOTCONN;
            return -1;
        }
        if (continue_locked(s, log) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
    }
}

} // namespace

namespace msgt {

void set_abort_threshold(int n)
{
    abort_threshold = n;
}

} // namespace msgt

void cl_msg_setup_pid_lookup_func(pid_t (*fn)(int fd))
{
    auto lk = msgt::lock();
    pid_lookup = fn;
}

int cl_msg_tcp_send(int fd, const void *data, size_t len, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, (data == nullptr) == (len == 0));
    CL_CASSERT(log, CL_MOD_MSG, len <= UINT32_MAX);
    uint8_t hdr[MSG_HDR_LEN];
    struct msg_header h;
    msg_header_init(&h, uint32_t(len));
    msg_header_encode(&h, hdr);
    struct iovec iov[2] = {{hdr, MSG_HDR_LEN}, {const_cast<void *>(data), len}};
    auto lk = msgt::lock();
    return finish_blocking(lk, fd, send_frame(fd, iov, len ? 2 : 1, nullptr, log), log);
}

int cl_msg_tcp_send2(int fd, struct msghdr *msg, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, msg != nullptr && msg->msg_iovlen >= 1);
    auto lk = msgt::lock();
    return finish_blocking(lk, fd, send_frame(fd, msg->msg_iov, msg->msg_iovlen, nullptr, log), log);
}

namespace {

int sendmsg_framed(int fd, const struct msghdr *msg, const msg_lend *lend, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, msg != nullptr && msg->msg_iovlen >= 1);
    size_t body = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        body += msg->msg_iov[i].iov_len;
    CL_CASSERT(log, CL_MOD_MSG, body <= UINT32_MAX);
    uint8_t hdr[MSG_HDR_LEN];
    struct msg_header h;
    msg_header_init(&h, uint32_t(body));
    msg_header_encode(&h, hdr);
    std::vector<struct iovec> iov(msg->msg_iovlen + 1);
    iov[0] = {hdr, MSG_HDR_LEN};
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        iov[i + 1] = msg->msg_iov[i];
    auto lk = msgt::lock();
    return finish_blocking(lk, fd, send_frame(fd, iov.data(), iov.size(), lend, log), log);
}

} // namespace

int cl_msg_tcp_sendmsg(int fd, const struct msghdr *msg, cl_clogh *log)
{
    return sendmsg_framed(fd, msg, nullptr, log);
}

int cl_msg_tcp_sendmsg_lent(int fd, const struct msghdr *msg, size_t first_lent, void (*release)(void *),
                            void *arg, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_MSG, release != nullptr && msg != nullptr && first_lent < msg->msg_iovlen);
    // Index in the frame's vectors, which begin with the transport's header.
    msg_lend lend{first_lent + 1, release, arg};
    return sendmsg_framed(fd, msg, &lend, log);
}

int cl_msg_tcp_send_continue(int fd, cl_clogh *log)
{
    auto lk = msgt::lock();
    msg_socket *s = ready_socket(fd, log);
    if (!s)
        return -1;
    MSG_LOG(log, CL_LOG_ACTION, 2, "Continuing pending sends on fd %d\n", fd);
    return continue_locked(s, log);
}

int cl_msg_tcp_send_finish(int fd, const struct timeval *timeout, cl_clogh *log)
{
    auto lk = msgt::lock();
    msg_socket *s = ready_socket(fd, log);
    if (!s)
        return -1;
    clock_t start;
    const long ticks = msgt::wait_ticks_from_now(timeout, &start, log);
    for (;;) {
        if (continue_locked(s, log) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
        int ready = msgt::wait_fd(lk, fd, 1, start, ticks, log);
        if (ready < 0)
            return -1;
        if (ready == 0) {
            MSG_LOG(log, CL_LOG_ACTION, 3, "Ran out of time sending on fd %d\n", fd);
            errno = ETIMEDOUT;
            return -1;
        }
        // The lock was released while waiting: another thread may have closed it.
        s = ready_socket(fd, log);
        if (!s)
            return -1;
    }
}
