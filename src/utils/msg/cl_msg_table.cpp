// The process-wide socket table of the framed transport, its lock and
// settings, and socket creation and option set-up (shared by the stream
// and datagram sides). Callers: cl_msg.cpp, cl_msg_stream.cpp,
// cl_msg_send.cpp, cl_msg_udp.cpp.
#include "utils/msg/cl_msg_table.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

int is_command_run = 0;

namespace {

struct table_state {
    std::mutex mutex;
    bool ready = false;
    int blocking_allowed = 1;
    int strict_magic = 0;
    long hz = 100;
    std::unordered_map<int, std::unique_ptr<msg_socket>> sockets;
};

table_state &state()
{
    static table_state s;
    return s;
}

void ensure_ready(table_state &s)
{
    if (s.ready)
        return;
    long hz = sysconf(_SC_CLK_TCK);
    s.hz = hz > 0 ? hz : 100;
    s.ready = true;
}

} // namespace

namespace msgt {

std::unique_lock<std::mutex> lock()
{
    table_state &s = state();
    std::unique_lock<std::mutex> lk(s.mutex);
    ensure_ready(s);
    return lk;
}

int blocking_allowed()
{
    return state().blocking_allowed;
}

int strict_magic()
{
    return state().strict_magic;
}

long ticks_per_sec()
{
    return state().hz;
}

msg_socket *find(int fd)
{
    auto &m = state().sockets;
    auto it = m.find(fd);
    return it == m.end() ? nullptr : it->second.get();
}

void addr_text(const struct sockaddr *sa, socklen_t len, char *buf, size_t size)
{
    if (size == 0)
        return;
    buf[0] = 0;
    if (sa == nullptr || len < sizeof(sa_family_t)) {
        snprintf(buf, size, "<unknown>");
        return;
    }
    char tmp[128];
    switch (sa->sa_family) {
    case AF_INET:
    case AF_INET6:
        hm_sockaddr_to_string(sa, tmp, sizeof(tmp));
        snprintf(buf, size, "%s", tmp);
        return;
    case AF_UNIX: {
        const struct sockaddr_un *un = reinterpret_cast<const struct sockaddr_un *>(sa);
        size_t max = len > offsetof(struct sockaddr_un, sun_path)
                         ? len - offsetof(struct sockaddr_un, sun_path) : 0;
        if (max > sizeof(un->sun_path))
            max = sizeof(un->sun_path);
        size_t n = strnlen(un->sun_path, max);
        if (n == 0)
            snprintf(buf, size, "<unknown>");
        else
            snprintf(buf, size, "%.*s", int(n), un->sun_path);
        return;
    }
    default:
        snprintf(buf, size, "<family %d>", sa->sa_family);
    }
}

msg_socket *add(int fd, const struct sockaddr *addr, socklen_t len, int st, cl_clogh *log)
{
    auto rec = std::make_unique<msg_socket>();
    rec->fd = fd;
    if (addr && len > 0) {
        if (len > sizeof(rec->addr))
            len = sizeof(rec->addr);
        memcpy(&rec->addr, addr, len);
        rec->addr_len = len;
    }
    rec->state = st;
    addr_text(reinterpret_cast<struct sockaddr *>(&rec->addr), rec->addr_len, rec->name,
              sizeof(rec->name));
    MSG_LOG(log, CL_LOG_ACTION, 4, "%s is using descriptor %d and is %s\n", rec->name, fd,
            cl_msg_state_name(st));
    msg_socket *raw = rec.get();
    auto &m = state().sockets;
    auto old = m.find(fd);
    if (old != m.end()) {
        // A descriptor number comes back after close(2) outside the
        // transport; the stale record must not keep its partial frame.
        msg_rx_reset(&old->second->rx);
        m.erase(old);
    }
    m.emplace(fd, std::move(rec));
    return raw;
}

void rekey(int old_fd, int new_fd)
{
    auto &m = state().sockets;
    auto it = m.find(old_fd);
    if (it == m.end())
        return;
    std::unique_ptr<msg_socket> rec = std::move(it->second);
    m.erase(it);
    rec->fd = new_fd;
    m[new_fd] = std::move(rec);
}

void remove(int fd)
{
    auto &m = state().sockets;
    auto it = m.find(fd);
    if (it == m.end())
        return;
    msg_rx_reset(&it->second->rx);
    m.erase(it);
}

int setup(int fd, int opts, int bufsize, cl_clogh *log)
{
    int one = 1;
    auto fail = [&](const char *fmt) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, fmt, strerror(err));
        close(fd);
        errno = err;
        return -1;
    };

    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags < 0 || fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) < 0)
        return fail("fcntl(2) failed with %s\n");
    if ((opts & MSG_OPT_NONBLOCK) || !state().blocking_allowed) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
            return fail("Unable to set a socket to non-blocking: %s\n");
    }
    if (opts & MSG_OPT_KEEPALIVE) {
        int rc;
        do {
            rc = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
            return fail("Unable to setup a connection (activation of keep alive option on "
                        "socket failed): %s\n");
    }
    if ((opts & MSG_OPT_V6ONLY) &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0)
        return fail("Unable to setup a connection (activation of IPV6_V6ONLY on socket "
                    "failed): %s\n");
    if ((opts & MSG_OPT_NODELAY) &&
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
        return fail("Unable to setup a connection (disabling the nagle algorithm on socket "
                    "failed): %s\n");
    if (bufsize > 0) {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize)) < 0)
            MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                    "Failed to set socket receive buffer size to %d bytes: %s\n", bufsize,
                    strerror(errno));
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize)) < 0)
            MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                    "Failed to set socket send buffer size to %d bytes: %s\n", bufsize,
                    strerror(errno));
    }
    return 0;
}

int create(int family, int type, int opts, int bufsize, cl_clogh *log)
{
    int fd = socket(family, type, 0);
    if (fd < 0) {
        int err = errno;
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to allocate a socket: %s\n", strerror(err));
        errno = err;
        return -1;
    }
    if (fd >= CL_MSG_FD_LIMIT) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Required file descriptor (%d) exceeds the maximum limit (%d) \n", fd,
                CL_MSG_FD_LIMIT);
        close(fd);
        errno = EMFILE;
        return -1;
    }
    if (!is_command_run) {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            int err = errno;
            close(fd);
            MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to reuse socket address: %s\n",
                    strerror(err));
            errno = err;
            return -1;
        }
    }
    if (family == AF_INET6)
        opts |= MSG_OPT_V6ONLY;
    if (setup(fd, opts, bufsize, log) < 0)
        return -1;
    return fd;
}

long timeout_ticks(const struct timeval *tv)
{
    long hz = state().hz;
    long usec_per_tick = 1000000 / hz;
    long ticks = long(tv->tv_sec) * hz;
    if (tv->tv_usec > 0)
        ticks += (long(tv->tv_usec) + usec_per_tick - 1) / usec_per_tick;
    return ticks;
}

long wait_ticks_from_now(const struct timeval *timeout, clock_t *start, cl_clogh *log)
{
    *start = 0;
    if (!timeout)
        return -1;
    struct tms t;
    *start = times(&t);
    if (*start == clock_t(-1))
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Could not get ticks from system clock using times().\n");
    return timeout_ticks(timeout);
}

int wait_fd(std::unique_lock<std::mutex> &lk, int fd, int write, clock_t start, long ticks,
            cl_clogh *log)
{
    long hz = state().hz;
    long usec_per_tick = 1000000 / hz;
    for (;;) {
        struct timeval tv, *tvp = nullptr;
        if (ticks >= 0) {
            struct tms t;
            clock_t now = times(&t);
            long remaining;
            if (now < start)
                remaining = ticks + long(start - now) + 1;
            else
                remaining = long(start) + ticks - long(now);
            if (remaining < 0)
                remaining = 0;
            long usec = remaining * usec_per_tick;
            tv.tv_sec = usec / 1000000;
            tv.tv_usec = usec % 1000000;
            tvp = &tv;
        }
        // poll, not select: a descriptor above the fd_set size must not
        // write outside the set.
        struct pollfd pfd = {fd, short(write ? POLLOUT : POLLIN), 0};
        int ms = -1;
        if (tvp)
            ms = int(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
        lk.unlock();
        int rc = poll(&pfd, 1, ms);
        int err = errno;
        lk.lock();
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (err == EINTR) {
            MSG_LOG(log, CL_LOG_ACTION, 1, "Interrupted during select. Retrying.\n");
            continue;
        }
        MSG_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Failed to select: %s\n", strerror(err));
        errno = err;
        return -1;
    }
}

int wait_readable(std::unique_lock<std::mutex> &lk, int fd, clock_t start, long ticks, cl_clogh *log)
{
    int ready = wait_fd(lk, fd, 0, start, ticks, log);
    if (ready == 0) {
        MSG_LOG(log, CL_LOG_ACTION, 3, "Ran out of time\n");
        errno = ETIMEDOUT;
    }
    return ready > 0 ? 1 : -1;
}

} // namespace msgt

int cl_msg_init(int blocking_allowed, cl_clogh *log)
{
    auto lk = msgt::lock();
    table_state &s = state();
    s.blocking_allowed = blocking_allowed;
    const char *v = get_platform_var("CL_MSG_PENDING_MSG_ABORT_THRESHOLD");
    int threshold = 0;
    if (v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end != v && n > 0 && n <= INT32_MAX)
            threshold = int(n);
    }
    msgt::set_abort_threshold(threshold);
    if (threshold > 0)
        MSG_LOG(log, CL_LOG_ACTION, 0, "Changed pending msg abort threshold to %d\n", threshold);
    return 0;
}

void cl_msg_shutdown(cl_clogh *)
{
    table_state &s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    for (auto &kv : s.sockets)
        msg_rx_reset(&kv.second->rx);
    s.sockets.clear();
    s.ready = false;
    s.blocking_allowed = 1;
    s.strict_magic = 0;
}

void cl_msg_only_accept_magic(void)
{
    auto lk = msgt::lock();
    state().strict_magic = 1;
}

const char *cl_msg_state_name(int st)
{
    switch (st) {
    case SOCKET_UNUSED: return "UNUSED";
    case SOCKET_LISTEN: return "LISTEN";
    case SOCKET_IN_PROGRESS: return "IN PROGRESS";
    case SOCKET_READY: return "READY";
    case SOCKET_ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

int cl_msg_get_state(int fd)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    return s->state;
}

int cl_msg_pending_count(int fd)
{
    auto lk = msgt::lock();
    msg_socket *s = msgt::find(fd);
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    return int(s->pending.size());
}

int cl_msg_close(int fd)
{
    if (fd == -1) {
        errno = EINVAL;
        return -1;
    }
    auto lk = msgt::lock();
    if (!msgt::find(fd)) {
        errno = ENOENT;
        return -1;
    }
    MSG_LOG(nullptr, CL_LOG_ACTION, 4, "Closing fd %d\n", fd);
    close(fd);
    msgt::remove(fd);
    return 0;
}

void cl_msg_free(void **data)
{
    if (!data || !*data)
        return;
    if (hmMallocEnabledFlag)
        hm_malloc_remove(*data);
    free(*data);
    *data = nullptr;
}
