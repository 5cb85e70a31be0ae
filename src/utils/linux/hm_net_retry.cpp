// Retried socket, ioctl, select and connect calls (hm_net_retry.h).
//
// A socket call that fails with EINTR is made again at once, up to eleven
// more times; inside that loop ENOMEM, ENOBUFS and ENOSR count as transient
// too. The twelfth transient failure of a stream call ends the process (a
// kernel that keeps failing socket calls leaves the daemon unable to work,
// and the safety timer then resets the node); the same failure of a
// datagram call is returned, since a full buffer or a short memory spell
// on a datagram socket is survivable. ioctl pauses 10 ms between tries and
// returns its failure; select returns EINTR after eleven interruptions.
#include "utils/linux/hm_net_retry.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/linux/hm_net_sys.h"
#include "utils/linux/deadman.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int sys_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

bool transient(int err)
{
    return err == EINTR || err == ENOMEM || err == ENOBUFS || err == ENOSR;
}

// A resource shortage on a datagram socket past the retry limit is
// returned to the caller instead of stopping the process.
bool datagram_shortage(int s, int err)
{
    if (err != ENOMEM && err != ENOBUFS && err != ENOSR)
        return false;
    int type = 0;
    socklen_t len = sizeof type;
    int saved = errno;
    bool dgram = getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
    errno = saved;
    return dgram;
}

// The retry loop shared by the socket wrappers: the first call has failed
// with EINTR; call again until check_retry says stop.
template <typename Call> long socket_retry(int s, const char *name, Call call)
{
    long r;
    for (int n = 1;; n++) {
        r = call();
        int err = errno;
        if (n > HM_RETRY_LIMIT && r == -1 && datagram_shortage(s, err)) {
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Retried the %s call for at least %d times \n", name, n);
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "%s failed on a datagram socket (%s); returning the error.\n", name,
                    strerror(err));
            errno = err;
            return r;
        }
        if (!check_retry(n, name, (int)(r < 0 ? -1 : 0), err)) {
            errno = err;
            return r;
        }
    }
}

} // namespace

const hm_net_sys_ops hm_net_sys_default = {
    accept, sendmsg, recv, sendto, recvfrom, sys_ioctl, select, connect,
};
hm_net_sys_ops hm_net_sys = hm_net_sys_default;

struct hm_sock_opt sock_opts[] = {
    {SOL_SOCKET, SO_BROADCAST, {0}, sizeof(int)},
    {SOL_SOCKET, SO_KEEPALIVE, {0}, sizeof(int)},
    {SOL_SOCKET, SO_RCVBUF, {0}, sizeof(int)},
    {SOL_SOCKET, SO_SNDBUF, {0}, sizeof(int)},
    {SOL_SOCKET, SO_REUSEADDR, {0}, sizeof(int)},
    {SOL_SOCKET, SO_LINGER, {0}, sizeof(struct linger)},
    {0, 0, {0}, 0},
};

int check_retry(int retry, const char *call_name, int result, int error)
{
    if (result != -1 || !transient(error))
        return 0;
    if (retry <= HM_RETRY_LIMIT) {
        cl_clog(nullptr, CL_LOG_EVENT, 2, CL_MOD_UTL,
                "Retrying because %s() call encountered temporary situation: %s.\n", call_name,
                strerror(error));
        return 1;
    }
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
            "Retried the %s call for at least %d times \n", call_name, retry);
    if (strcmp(call_name, "select") == 0 || strcmp(call_name, "ioctl") == 0)
        return 0;
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
            "%s failed due to a kernel problem (%s).\n", call_name, strerror(error));
    CL_CABORT(CL_MOD_UTL, "kernel ran into a problem\n");
}

int hm_accept(int s, struct sockaddr *addr, socklen_t *len)
{
    int r = hm_net_sys.accept(s, addr, len);
    if (r == -1 && errno == EINTR)
        r = (int)socket_retry(s, "accept", [&] { return (long)hm_net_sys.accept(s, addr, len); });
    return r;
}

ssize_t hm_sendmsg(int s, const struct msghdr *msg, int flags)
{
    ssize_t r = hm_net_sys.sendmsg(s, msg, flags);
    if (r == -1 && errno == EINTR)
        r = socket_retry(s, "sendmsg", [&] { return (long)hm_net_sys.sendmsg(s, msg, flags); });
    return r;
}

ssize_t hm_recv(int s, void *buf, size_t size, int flags)
{
    ssize_t r = hm_net_sys.recv(s, buf, size, flags);
    if (r == -1 && errno == EINTR)
        r = socket_retry(s, "recv", [&] { return (long)hm_net_sys.recv(s, buf, size, flags); });
    return r;
}

ssize_t hm_sendto(int s, const void *data, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen)
{
    ssize_t r = hm_net_sys.sendto(s, data, len, flags, to, tolen);
    if (r == -1 && errno == EINTR)
        r = socket_retry(s, "sendto", [&] {
            return (long)hm_net_sys.sendto(s, data, len, flags, to, tolen);
        });
    return r;
}

ssize_t hm_recvfrom(int s, void *buf, size_t size, int flags, struct sockaddr *from,
                    socklen_t *fromlen)
{
    ssize_t r = hm_net_sys.recvfrom(s, buf, size, flags, from, fromlen);
    if (r == -1 && errno == EINTR)
        r = socket_retry(s, "recvfrom", [&] {
            return (long)hm_net_sys.recvfrom(s, buf, size, flags, from, fromlen);
        });
    return r;
}

int hm_ioctl(int fd, unsigned long request, void *arg)
{
    int r = hm_net_sys.ioctl(fd, request, arg);
    if (r != -1 || !transient(errno))
        return r;
    for (int n = 1;; n++) {
        cl_clog(nullptr, CL_LOG_EVENT, 1, CL_MOD_UTL,
                "Retrying %s() call due to transient error: %s.\n", "ioctl", strerror(errno));
        usleep(HM_IOCTL_RETRY_PAUSE_US);
        r = hm_net_sys.ioctl(fd, request, arg);
        int err = errno;
        if (!check_retry(n, "ioctl", r, err)) {
            errno = err;
            return r;
        }
    }
}

int hm_select(int n, fd_set *rs, fd_set *ws, fd_set *es, struct timeval *timeout)
{
    uint64_t total = 0;
    uint32_t remaining = 0;
    if (timeout) {
        total = (uint64_t)timeout->tv_sec * 1000000u + (uint64_t)timeout->tv_usec;
        remaining = total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
    }
    for (int retry = 1;; retry++) {
        tsb before = {0, 0};
        int clock_err = timeout ? cl_kepd_query_current_time(&before) : 0;
        int r = hm_net_sys.select(n, rs, ws, es, timeout);
        int err = errno;
        if (r != -1 || err != EINTR || !check_retry(retry, "select", r, err)) {
            errno = err;
            return r;
        }
        if (!timeout)
            continue;
        tsb after = {0, 0};
        if (!clock_err)
            clock_err = cl_kepd_query_current_time(&after);
        if (clock_err) {
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_UTL,
                    "Could not get time since boot: %s\n", strerror(clock_err));
        } else {
            tsb elapsed = {0, 0};
            if (tsb_cmp(after, before) > 0) // backwards counts as zero
                elapsed = tsb_sub(after, before);
            CL_CASSERT(nullptr, CL_MOD_UTL, (elapsed).tsb_hi == 0);
            CL_CASSERT(nullptr, CL_MOD_UTL, (elapsed).tsb_low <= TICKS_PER_MAX_USEC);
            uint64_t used = tsb_ticks_to_usec(elapsed.tsb_low);
            remaining = used >= remaining ? 0 : remaining - (uint32_t)used;
        }
        timeout->tv_sec = remaining / 1000000u;
        timeout->tv_usec = remaining % 1000000u;
        errno = err;
    }
}

int hm_connect(int *s, const struct sockaddr *addr, socklen_t len)
{
    int fl = fcntl(*s, F_GETFL);
    if (fl < 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "fcntl(F_GETFL) failed with %s\n",
                strerror(errno));
        return -1;
    }
    int fd_flags = fcntl(*s, F_GETFD);
    if (fd_flags < 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "fcntl(F_GETFD) failed with %s\n",
                strerror(errno));
        return -1;
    }
    for (hm_sock_opt *o = sock_opts; o->level; o++) {
        socklen_t l = o->option == SO_LINGER ? sizeof(struct linger) : sizeof(int);
        memset(&o->value, 0, sizeof o->value);
        if (getsockopt(*s, o->level, o->option, &o->value, &l) < 0)
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UTL,
                    "getsockopt failed for level %x option %x: %s\n", o->level, o->option,
                    strerror(errno));
        o->len = l;
    }

    int r = hm_net_sys.connect(*s, addr, len);
    if (r != -1 || errno != EINTR)
        return r;
    int connect_err = errno;
    for (int n = 1;; n++) {
        close(*s);
        *s = socket(addr->sa_family, SOCK_STREAM, 0);
        if (*s < 0) {
            int e = errno;
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "connect: Unable to open stream socket, %d:%s\n", e, strerror(e));
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Error occurred while retrying connect callwhich got error, %d:%s\n",
                    connect_err, strerror(connect_err));
            errno = e;
            return -1;
        }
        for (hm_sock_opt *o = sock_opts; o->level; o++) {
            bool linger = o->option == SO_LINGER;
            if (setsockopt(*s, o->level, o->option, &o->value,
                           linger ? sizeof(struct linger) : sizeof(int)) < 0)
                cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UTL,
                        linger ? "setsockopt failed for level %x option%x: %s\n"
                               : "setsockopt failed for level %x option %x: %s\n",
                        o->level, o->option, strerror(errno));
        }
        // The status flags first, then the descriptor flags; each with its
        // own two lines when it cannot be set.
        const struct {
            int cmd, value;
            const char *failed_line, *retry_line;
        } restore[] = {
            {F_SETFL, fl, "fcntl(F_SETFL) failed with %s\n",
             "Error occurred while retrying connect callwhich got error, %d: %s\n"},
            {F_SETFD, fd_flags, "fcntl(F_SETFD) failed with %s\n",
             "Error occurred while retrying connect callwhich got error, %d:%s\n"},
        };
        for (const auto &f : restore) {
            if (fcntl(*s, f.cmd, f.value) < 0) {
                int e = errno;
                cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, f.failed_line, strerror(e));
                cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, f.retry_line, connect_err,
                        strerror(connect_err));
                errno = e;
                return -1;
            }
        }
        r = hm_net_sys.connect(*s, addr, len);
        connect_err = errno;
        if (!check_retry(n, "connect", r, connect_err)) {
            errno = connect_err;
            return r;
        }
    }
}

int hm_get_socket_buf_size(int s, int option, uint64_t *size)
{
    uint64_t v = 0;
    socklen_t len = sizeof v;
    int r = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        r = getsockopt(s, SOL_SOCKET, option, &v, &len);
        if (r == 0 || errno != EINTR)
            break;
    }
    if (r != 0) {
        *size = 0;
        return errno;
    }
    // The kernel writes an int; the zeroed upper half keeps the value.
    if (len == sizeof(int)) {
        int iv;
        memcpy(&iv, &v, sizeof iv);
        v = (uint64_t)(unsigned)iv;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_UTL, "getsockopt for fd %d buf %d - ret = %d sz = %lu.\n",
            s, option, r, (unsigned long)v);
    *size = v;
    return 0;
}

int hm_set_socket_buf_size(int s, int option, uint64_t *size)
{
    uint64_t current = 0;
    int err = hm_get_socket_buf_size(s, option, &current);
    if (err) {
        *size = 0;
        return err;
    }
    if (current == *size)
        return 0;
    // The kernel doubles what it is given.
    int half = (int)(*size / 2);
    int set_err = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        int r = setsockopt(s, SOL_SOCKET, option, &half, sizeof half);
        set_err = r == 0 ? 0 : errno;
        cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_UTL,
                "setsockopt for fd %d buf %d - ret = %d sz = %lu.\n", s, option, r,
                (unsigned long)half);
        if (r == 0 || set_err != EINTR)
            break;
    }
    uint64_t now = 0;
    err = hm_get_socket_buf_size(s, option, &now);
    *size = err ? 0 : now;
    return err ? err : set_err;
}
