// Receive paths of the local-communication client for the daemon's own
// requests: delivery to bound callbacks (cl_local_cl_deliver_callbacks)
// and the polled receives for applications that take requests from their
// own select loop (cl_local_cl_recv, cl_local_cl_recv_sigsafe).
//
// Cache-flush mode: when the connection fails while requests are still
// queued, /dev/null is put in place of the connection's descriptor, so the
// descriptor stays valid and always reads as readable; the application's
// loop keeps calling, gets the queued requests one by one, and then the
// saved error.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "lcomm/cl_local.h"
#include "lcomm/cl_local_conn.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_signal.h"

namespace {

// 1 readable, 0 not, -1 poll failed.
int poll_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : rc > 0;
}

lcomm_msg *pop_first(cl_local_conn *c)
{
    lcomm_msg *m = c->queue.front();
    c->queue.pop_front();
    return m;
}

// Reads messages with the time-out until one that is neither a ping nor an
// error acknowledgement arrives, and hands it out whatever its op.
int read_next(cl_local_conn *c, lcomm_msg **out, const struct timeval *timeout, cl_clogh *log)
{
    lcl::deadline dl;
    if (lcl::deadline_start(&dl, timeout, log) < 0)
        return -1;
    for (;;) {
        struct timeval tv;
        lcomm_msg *m = lcl::read_one(c, lcl::deadline_remaining(&dl, &tv, log), log);
        if (!m)
            return -1;
        if (m->op == LCOMM_OP_PING) {
            LOC_LOG(log, CL_LOG_ACTION, 3, "Received PING reply message (ignored).\n");
            cl_local_cl_free(&m);
            continue;
        }
        if (m->op == LCOMM_OP_ERROR_ACK) {
            LOC_LOG(log, CL_LOG_ACTION, 2, "Received error ack reply message (ignored).\n");
            cl_local_cl_free(&m);
            continue;
        }
        LOC_LOG(log, CL_LOG_ACTION, 5, "Message received (service_id=%d, sequence=%d)\n",
                int(m->service_id), int(m->sequence));
        *out = m;
        return 0;
    }
}

// Enters cache-flush mode after a failed read with requests queued, then
// hands out the first of them.
int enter_cache_flush(cl_local_conn *c, int err, lcomm_msg **out, cl_clogh *log)
{
    LOC_LOG(log, CL_LOG_ACTION, 4,
            "Putting fd %d into cache-flush mode.%d cached messages, errno %d\n", c->fd,
            int(c->queue.size()), err);
    c->saved_errno = err;
    c->cache_flush = true;
    int nfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nfd < 0) {
        LOC_LOG(log, CL_LOG_INTERNAL_ERROR, 4,
                "Unable to put fd %d into cache-flush mode because /dev/null could not be "
                "opened: %s\n",
                c->fd, strerror(errno));
        errno = err;
        return -1;
    }
    if (dup2(nfd, c->fd) < 0) {
        LOC_LOG(log, CL_LOG_INTERNAL_ERROR, 4,
                "Unable to put fd %d into cache-flush mode because /dev/null fd %d could not be "
                "duped: %s\n",
                c->fd, nfd, strerror(errno));
        close(nfd);
        errno = err;
        return -1;
    }
    close(nfd);
    *out = pop_first(c);
    return 0;
}

} // namespace

int cl_local_cl_deliver_callbacks(int fd, int max, cl_clogh *log)
{
    if (!lcl::lookup(fd, "cl_local_cl_deliver_callbacks", log))
        return -1;
    int count = 0;
    if (lcl::deliver_queued(fd, max, &count, log) < 0)
        return -1;
    for (;;) {
        if (max > 0 && count >= max)
            return 0;
        int r = poll_readable(fd);
        if (r < 0) {
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Error returned from select: %s\n", strerror(errno));
            return -1;
        }
        if (r == 0)
            return 0;
        cl_local_conn *c = lcl::find(fd);
        if (!c) {
            errno = ENOTCONN;
            return -1;
        }
        lcomm_msg *m = lcl::read_one(c, nullptr, log);
        if (!m) {
            // Non-blocking mode: a partial frame stays for the next call.
            if (errno == EAGAIN)
                return 0;
            return -1;
        }
        if (m->op == LCOMM_OP_MESSAGE || m->op == LCOMM_OP_REQUEST) {
            cl_local_callback cb = lcl::service(m->service_id);
            if (cb) {
                c->delivering = true;
                LOC_LOG(log, CL_LOG_ACTION, 3, "Invoking incomming callback for service_id %d.\n",
                        int(m->service_id));
                cb(m);
                c = lcl::find(fd);
                if (!c) {
                    errno = ENOTCONN;
                    return -1;
                }
                c->delivering = false;
                count++;
            } else {
                LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping request message for unbound service_id %d.\n",
                        int(m->service_id));
                if (m->op == LCOMM_OP_REQUEST)
                    lcl::send_error_ack(c, LCOMM_ERR_NO_SERVICE, m->data, m->data_length, log);
                cl_local_cl_free(&m);
            }
        } else {
            if (m->op == LCOMM_OP_PING)
                LOC_LOG(log, CL_LOG_ACTION, 3, "Received PING message (ignored)\n");
            else if (m->op == LCOMM_OP_ERROR_ACK)
                LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping error ack message for service id %d\n",
                        int(m->service_id));
            else if (m->op == LCOMM_OP_REPLY)
                LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping reply message for service id %d (pid = %d)\n",
                        int(m->service_id), int(getpid()));
            else
                LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping unknown message type %d for service id %d\n",
                        int(m->op), int(m->service_id));
            cl_local_cl_free(&m);
        }
        if (lcl::deliver_queued(fd, max, &count, log) < 0)
            return -1;
    }
}

int cl_local_cl_recv_reader(int fd, lcomm_msg **out, const struct timeval *timeout,
                            cl_clogh *log, struct cl_local_conn *c, int ready)
{
    LOC_LOG(log, CL_LOG_ACTION, 4, "Receiving message on fd %d.\n", fd);
    if (c->cache_flush) {
        if (!c->queue.empty()) {
            *out = pop_first(c);
            return 0;
        }
        errno = c->saved_errno;
        return -1;
    }
    const bool had_queued = !c->queue.empty();
    bool ping_back = false;
    while (ready > 0) {
        lcomm_msg *m = lcl::read_one(c, nullptr, log);
        if (!m) {
            int err = errno;
            if (err == EAGAIN)
                break;
            if (!c->queue.empty())
                return enter_cache_flush(c, err, out, log);
            errno = err;
            return -1;
        }
        switch (m->op) {
        case LCOMM_OP_MESSAGE:
        case LCOMM_OP_REQUEST:
            c->queue.push_back(m);
            break;
        case LCOMM_OP_PING:
            LOC_LOG(log, CL_LOG_ACTION, 3, "Received PING message (ignored).\n");
            ping_back = true;
            cl_local_cl_free(&m);
            break;
        case LCOMM_OP_ERROR_ACK:
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Dropping error ack message for service %d.\n",
                    int(m->service_id));
            cl_local_cl_free(&m);
            break;
        case LCOMM_OP_REPLY:
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Dropping reply message for service %d.\n",
                    int(m->service_id));
            cl_local_cl_free(&m);
            break;
        default:
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Dropping unknown message type %d for service %d.\n",
                    int(m->op), int(m->service_id));
            cl_local_cl_free(&m);
        }
        ready = poll_readable(fd);
        if (ready < 0)
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Error returned from select (%s).\n", strerror(errno));
    }
    if (!c->queue.empty()) {
        *out = pop_first(c);
        if (!c->queue.empty() && (!had_queued || ping_back)) {
            LOC_LOG(log, CL_LOG_ACTION, 3, "%d messages remain in the queue. Sending ping request.\n",
                    int(c->queue.size()));
            cl_local_send_ping_req(fd, log);
        }
        return 0;
    }
    LOC_LOG(log, CL_LOG_ACTION, 3, "No pre-read messages. Calling cl_local_cl_recv_msg.\n");
    return read_next(c, out, timeout, log);
}

int cl_local_cl_recv(int fd, lcomm_msg **msg, const struct timeval *timeout, cl_clogh *log)
{
    cl_local_conn *c = lcl::lookup(fd, "cl_local_cl_recv", log);
    if (!c)
        return -1;
    int ready = poll_readable(fd);
    return cl_local_cl_recv_reader(fd, msg, timeout, log, c, ready);
}

int cl_local_cl_recv_sigsafe(int fd, lcomm_msg **msg, const struct timeval *timeout,
                             cl_clogh *log)
{
    cl_local_conn *c = lcl::lookup(fd, "cl_local_cl_recv", log);
    if (!c)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv, *tvp = nullptr;
    if (timeout) {
        tv = *timeout;
        tvp = &tv;
    }
    // Signals come through only during the wait; afterwards the caller's
    // own mask is back (in a daemon, the daemon signal set).
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    cl_signal_unblock_all(log);
    int ready = cl_signal_select(fd + 1, &set, nullptr, nullptr, tvp);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (ready == 0) {
        LOC_LOG(log, CL_LOG_ACTION, 2, "Timed out in select\n");
        errno = ETIMEDOUT;
        return -1;
    }
    if (ready < 0) {
        errno = err;
        return -1;
    }
    return cl_local_cl_recv_reader(fd, msg, timeout, log, c, ready);
}
