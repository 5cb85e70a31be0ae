// Local-communication client: connections, the service table, sending
// messages and requests, waiting for replies, the client identifier,
// pings and connect-back endpoints. The receive paths for the daemon's own
// requests are in cl_local_recv.cpp.
//
// Reply matching: a reply is op 3 with the service id and sequence of the
// request. While waiting, the daemon's requests are queued (or handed to
// their callback at once with client flag bit 0), pings and stray replies
// are dropped. When requests sit in the queue, exactly one ping is kept
// outstanding: its echo makes the socket readable for the application's
// select loop, which then takes the queued requests.
#include "lcomm/cl_local.h"

#include <algorithm>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lcomm/cl_local_conn.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman.h"

namespace {

struct service_entry {
    cl_local_callback cb;
    int flags;
};

struct local_state {
    std::mutex local_lock;
    std::unordered_map<int, std::unique_ptr<cl_local_conn>> conns;
    std::map<uint32_t, service_entry> services;
    int client_type = CL_LOCAL_CLIENT_TYPE;
    int client_signal = 0;
    int client_flags = 0;
    lcomm_msg **track = nullptr;
    int track_count = 0;
};

local_state &st()
{
    static local_state s;
    return s;
}

void free_queue(cl_local_conn *c)
{
    while (!c->queue.empty()) {
        lcomm_msg *m = c->queue.front();
        c->queue.pop_front();
        cl_local_cl_free(&m);
    }
}

void call_loss_fns(int fd)
{
    std::vector<void (*)(void)> fns;
    {
        std::lock_guard<std::mutex> lk(st().local_lock);
        auto it = st().conns.find(fd);
        if (it != st().conns.end())
            fns = it->second->loss_fns;
    }
    for (auto fn : fns)
        fn();
}

// Logs a failed frame read and runs the loss functions when the
// connection is gone. The client-identifier wait reports ENOMEM and
// ENOTCONN as plain errors.
void report_read_error(int fd, int err, bool client_id, cl_clogh *log)
{
    bool lost = false;
    switch (err) {
    case EIO:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "I/O error during message read.\n");
        return;
    case ETIMEDOUT:
        LOC_LOG(log, CL_LOG_ACTION, 2, "Message receive timed out.\n");
        return;
    case EAGAIN:
        if (!client_id)
            return;
        break;
    case EPIPE:
        LOC_LOG(log, CL_LOG_EVENT, 2, "Lost connection to the cluster daemon (%d).\n", err);
        lost = true;
        break;
    case ECONNABORTED:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "The cluster daemon aborted our connection (%d).\n", err);
        lost = true;
        break;
    case ECONNRESET:
        LOC_LOG(log, CL_LOG_ACTION, 2, "Connection to the cluster daemon was reset.\n");
        lost = true;
        break;
    case ENOTCONN:
        if (client_id)
            break;
        LOC_LOG(log, CL_LOG_ACTION, 2, "Connection to the cluster daemon has been lost.\n");
        lost = true;
        break;
    case ENOMEM:
        if (!client_id)
            break;
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Ran out of memory during message read.\n");
        return;
    }
    if (lost) {
        call_loss_fns(fd);
        return;
    }
    LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Error %d during message read (%s).\n", err, strerror(err));
}

// Sequence number of the header at the start of an error
// acknowledgement's data; false when the data is too short to hold it.
bool acked_sequence(const lcomm_msg *m, uint32_t *seq)
{
    if (m->data_length < LCOMM_SEQUENCE_OFFSET + 4)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(m->data) + LCOMM_SEQUENCE_OFFSET;
    *seq = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return true;
}

// Waits for the reply of (service_id, sequence); see the file comment.
int wait_reply(int fd, uint32_t service_id, uint32_t sequence, lcomm_msg **reply,
               const struct timeval *timeout, cl_clogh *log)
{
    LOC_LOG(log, CL_LOG_ACTION, 5, "Waiting for a reply to (service_id=%d, sequence=%d, pid=%d)\n",
            int(service_id), int(sequence), int(getpid()));
    lcl::deadline dl;
    if (lcl::deadline_start(&dl, timeout, log) < 0)
        return -1;
    cl_local_conn *c = lcl::find(fd);
    if (!c) {
        errno = ENOTCONN;
        return -1;
    }
    const bool had_queued = !c->queue.empty();
    bool ping_back = false;
    int rc = -1, err = 0;

    for (;;) {
        // A frame the kernel did not take at once (non-blocking mode) must
        // go out before its reply can come.
        struct timeval tv;
        if (cl_msg_pending_count(fd) > 0 &&
            cl_msg_tcp_send_finish(fd, lcl::deadline_remaining(&dl, &tv, log), log) != 0) {
            err = errno;
            break;
        }
        lcomm_msg *m = lcl::read_one(c, lcl::deadline_remaining(&dl, &tv, log), log);
        if (!m) {
            // Non-blocking mode: only part of a frame has come. The next
            // read waits for the rest within the time left.
            if (errno == EAGAIN)
                continue;
            err = errno;
            break;
        }
        if (m->op == LCOMM_OP_REPLY && m->service_id == service_id && m->sequence == sequence) {
            LOC_LOG(log, CL_LOG_ACTION, 5, "Successfully received reply\n");
            *reply = m;
            rc = 0;
            break;
        }
        if (m->op == LCOMM_OP_ERROR_ACK) {
            uint32_t seq;
            if (acked_sequence(m, &seq) && seq == sequence) {
                err = int(m->service_id);
                if (err == LCOMM_ERR_NO_SERVICE)
                    LOC_LOG(log, CL_LOG_ACTION, 3,
                            "The target module for this message is not yet available.\n");
                else
                    LOC_LOG(log, CL_LOG_ACTION, 2, "Got an error ack (%d) to our message.\n", err);
                cl_local_cl_free(&m);
                break;
            }
            LOC_LOG(log, CL_LOG_ACTION, 2,
                    "Received error ack (%s) for message sequence %d (ignored)\n",
                    strerror(int(m->service_id)), acked_sequence(m, &seq) ? int(seq) : -1);
            cl_local_cl_free(&m);
            continue;
        }
        if (m->op == LCOMM_OP_PING) {
            LOC_LOG(log, CL_LOG_ACTION, 5, "Received PING reply message (ignored).\n");
            ping_back = true;
            cl_local_cl_free(&m);
            continue;
        }
        if (m->op == LCOMM_OP_MESSAGE || m->op == LCOMM_OP_REQUEST) {
            cl_local_callback cb = lcl::service(m->service_id);
            if (cb && (lcl::client_flags() & CL_LOCAL_FLAG_DELIVER_WHILE_WAITING)) {
                cb(m);
                c = lcl::find(fd);
                if (!c) {
                    err = ENOTCONN;
                    break;
                }
            } else if (cb) {
                LOC_LOG(log, CL_LOG_ACTION, 5, "Received server side request (queued it).\n");
                c->queue.push_back(m);
            } else {
                LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping request message for unbound service_id %d.\n",
                        int(m->service_id));
                cl_local_cl_free(&m);
            }
            continue;
        }
        cl_local_cl_free(&m);
    }

    c = lcl::find(fd);
    if (c && lcl::client_type() == CL_LOCAL_CLIENT_TYPE && !c->queue.empty() &&
        (!had_queued || ping_back)) {
        LOC_LOG(log, CL_LOG_ACTION, 5, "Sending PING request on fd=%d\n", fd);
        cl_local_send_ping_req(fd, log);
    }
    if (rc < 0)
        errno = err;
    return rc;
}

} // namespace

namespace lcl {

cl_local_conn *find(int fd)
{
    std::lock_guard<std::mutex> lk(st().local_lock);
    auto it = st().conns.find(fd);
    return it == st().conns.end() ? nullptr : it->second.get();
}

cl_local_conn *lookup(int fd, const char *op, cl_clogh *log)
{
    cl_local_conn *c = find(fd);
    if (!c) {
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Invalid file descriptor passed to %s.\n", op);
        errno = ENOTCONN;
    }
    return c;
}

cl_local_conn *add(int fd)
{
    auto c = std::make_unique<cl_local_conn>();
    c->fd = fd;
    cl_local_conn *raw = c.get();
    std::lock_guard<std::mutex> lk(st().local_lock);
    st().conns[fd] = std::move(c);
    return raw;
}

cl_local_callback service(uint32_t service_id)
{
    std::lock_guard<std::mutex> lk(st().local_lock);
    auto it = st().services.find(service_id);
    return it == st().services.end() ? nullptr : it->second.cb;
}

int client_type()
{
    return st().client_type;
}

int client_flags()
{
    return st().client_flags;
}

int send_frame(cl_local_conn *c, uint16_t op, uint32_t service_id, uint32_t sequence,
               const void *data, uint32_t len, cl_clogh *)
{
    struct lcomm_header h;
    memset(&h, 0, sizeof(h));
    h.version = LCOMM_VERSION;
    h.min_version = LCOMM_VERSION;
    h.op = op;
    h.service_id = service_id;
    h.sequence = sequence;
    if (op != LCOMM_OP_PING) {
        h.data_offset = LCOMM_HDR_LEN;
        h.data_length = len;
        h.pid = uint32_t(getpid());
    }
    uint8_t hdr[LCOMM_HDR_LEN];
    lcomm_header_encode(&h, hdr);
    struct iovec iov[2] = {{hdr, LCOMM_HDR_LEN}, {const_cast<void *>(data), len}};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    int rc = cl_msg_tcp_sendmsg(c->fd, &m, nullptr);
    // EAGAIN: the frame is queued whole in the transport and goes out with
    // the next continue; it must not be sent twice.
    if (rc < 0 && errno == EAGAIN)
        return 0;
    return rc;
}

int send_error_ack(cl_local_conn *c, uint32_t error, const void *data, uint32_t len,
                   cl_clogh *log)
{
    return send_frame(c, LCOMM_OP_ERROR_ACK, error, c->next_seq++, data, len, log);
}

lcomm_msg *read_one(cl_local_conn *c, const struct timeval *timeout, cl_clogh *log)
{
    int fd = c->fd;
    void *body = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &body, &len, timeout, log) < 0) {
        int err = errno;
        report_read_error(fd, err, false, log);
        errno = err;
        return nullptr;
    }

    const uint8_t *b = static_cast<const uint8_t *>(body);
    struct lcomm_header h;
    memset(&h, 0, sizeof(h));
    enum lcomm_verdict v = lcomm_check_body(b, len, &h);
    int err = 0;
    switch (v) {
    case LCOMM_OK:
        break;
    case LCOMM_TRUNCATED:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Invalid message received (Message header truncated).\n");
        err = EINVAL;
        break;
    case LCOMM_MIN_VERSION:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                "Received undecipherable message (verion %d, min cast %d).\n", int(h.version),
                int(h.min_version));
        send_error_ack(c, LCOMM_ERR_VERSION, body, len, log);
        err = EILSEQ;
        break;
    case LCOMM_BAD_SERVICE:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Corrupted message received for service %d.\n",
                int(h.service_id));
        if (h.op == LCOMM_OP_REQUEST)
            send_error_ack(c, LCOMM_ERR_NO_SERVICE, body, len, log);
        err = EINVAL;
        break;
    case LCOMM_BAD_DATA:
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                "Refusing a message whose data (offset %u, length %u) lies outside its %u "
                "bytes\n",
                h.data_offset, h.data_length, len);
        err = EINVAL;
        break;
    }
    if (err) {
        cl_msg_free(&body);
        errno = err;
        return nullptr;
    }
    lcomm_msg *m = static_cast<lcomm_msg *>(hm_alloc(sizeof(lcomm_msg)));
    m->cluster_id = h.cluster_id;
    m->node_id = h.node_id;
    m->service_id = h.service_id;
    m->sequence = h.sequence;
    m->op = h.op;
    m->pid = h.pid;
    m->fd = fd;
    m->body = body;
    m->body_length = len;
    m->data = static_cast<uint8_t *>(body) + h.data_offset;
    m->data_length = h.data_length;
    return m;
}

int deliver_queued(int fd, int max, int *count, cl_clogh *log)
{
    for (;;) {
        if (max > 0 && *count >= max)
            return 0;
        cl_local_conn *c = find(fd);
        if (!c) {
            errno = ENOTCONN;
            return -1;
        }
        if (c->queue.empty())
            return 0;
        lcomm_msg *m = c->queue.front();
        cl_local_callback cb = service(m->service_id);
        if (!cb) {
            c->queue.pop_front();
            LOC_LOG(log, CL_LOG_ACTION, 2, "Dropping request message for unbound service_id %d.\n",
                    int(m->service_id));
            cl_local_cl_free(&m);
            continue;
        }
        c->delivering = true;
        c->queue.pop_front();
        LOC_LOG(log, CL_LOG_ACTION, 3, "Invoking queued callback for service_id %d.\n",
                int(m->service_id));
        cb(m);
        c = find(fd);
        if (!c) {
            errno = ENOTCONN;
            return -1;
        }
        (*count)++;
        c->delivering = false;
    }
}

// The calling thread's wait cap (cl_local_cl_cap_waits): its end on the
// monotonic clock in microseconds, 0 when none.
thread_local int64_t cap_end_us = 0;
thread_local bool cap_reached = false;

int64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int deadline_start(deadline *d, const struct timeval *timeout, cl_clogh *log)
{
    d->limited = timeout != nullptr;
    d->capped = false;
    struct timeval capped;
    if (cap_end_us != 0) {
        int64_t left = std::max<int64_t>(cap_end_us - monotonic_us(), 0);
        if (!timeout || int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec > left) {
            capped.tv_sec = time_t(left / 1000000);
            capped.tv_usec = suseconds_t(left % 1000000);
            timeout = &capped;
            d->limited = d->capped = true;
        }
    }
    if (!timeout)
        return 0;
    tsb now;
    int rc = cl_kepd_query_current_time(&now);
    if (rc != 0) {
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 2, "Could not get time since boot: %s\n", strerror(rc));
        errno = rc;
        return -1;
    }
    d->start_ticks = now.tsb_low;
    // Kept in 64 bits: a time-out of more than 4,294 seconds still counts.
    d->timeout_us = uint64_t(timeout->tv_sec) * 1000000u + uint64_t(timeout->tv_usec);
    return 0;
}

struct timeval *deadline_remaining(const deadline *d, struct timeval *tv, cl_clogh *log)
{
    if (!d->limited)
        return nullptr;
    tsb now;
    uint64_t elapsed_us = 0;
    if (cl_kepd_query_current_time(&now) == 0) {
        uint64_t ticks = now.tsb_low >= d->start_ticks ? now.tsb_low - d->start_ticks : 0;
        uint64_t hz = uint64_t(get_hz());
        CL_CASSERT(log, CL_MOD_LOC, hz > 0 && ticks <= UINT64_MAX / 1000000u);
        elapsed_us = ticks * 1000000u / hz;
    }
    uint64_t rem = elapsed_us >= d->timeout_us ? 0 : d->timeout_us - elapsed_us;
    if (rem == 0 && d->capped)
        cap_reached = true;
    tv->tv_sec = time_t(rem / 1000000u);
    tv->tv_usec = suseconds_t(rem % 1000000u);
    return tv;
}

} // namespace lcl

int cl_local_cl_connect_path(int *fd, const char *path, cl_clogh *log)
{
    int sfd = -1;
    for (int attempt = 1;; attempt++) {
        if (cl_msg_uds_connect(&sfd, path, log) == 0)
            break;
        if (errno != ETIMEDOUT || attempt >= CL_LOCAL_CONNECT_ATTEMPTS)
            return -1;
        sleep(1);
    }
    LOC_LOG(log, CL_LOG_ACTION, 3, "cl_msg_uds_connect succeeded on fd=%d\n", sfd);
    LOC_LOG(log, CL_LOG_ACTION, 3, "Local connection established on fd=%d\n", sfd);
    lcl::add(sfd);
    *fd = sfd;
    return 0;
}

int cl_local_cl_connect(int *fd, cl_clogh *log)
{
    return cl_local_cl_connect_path(fd, CL_LOCAL_SOCKET_PATH, log);
}

int cl_local_cl_disconnect(int fd, cl_clogh *log)
{
    std::unique_ptr<cl_local_conn> c;
    {
        std::lock_guard<std::mutex> lk(st().local_lock);
        auto it = st().conns.find(fd);
        if (it != st().conns.end()) {
            c = std::move(it->second);
            st().conns.erase(it);
        }
    }
    if (!c) {
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Invalid file descriptor passed to %s.\n",
                "cl_local_cl_disconnect");
        errno = ENOTCONN;
        return -1;
    }
    if (c->delivering)
        LOC_LOG(log, CL_LOG_INTERNAL_ERROR, 1,
                "Local connection for fd %d is being used to deliver callback. It should not be "
                "closed right now.\n",
                fd);
    LOC_LOG(log, CL_LOG_ACTION, 3, "Closing connection on fd=%d\n", fd);
    int rc = cl_msg_close(fd);
    int err = errno;
    free_queue(c.get());
    errno = err;
    return rc;
}

int cl_local_cl_send(int fd, uint16_t service_id, const void *data, uint32_t len, int type,
                     lcomm_msg **reply, const struct timeval *timeout, cl_clogh *log)
{
    if (type != LCOMM_OP_MESSAGE && type != LCOMM_OP_REQUEST) {
        errno = EINVAL;
        return -1;
    }
    CL_CASSERT(log, CL_MOD_LOC, type == LCOMM_OP_MESSAGE || reply != nullptr);
    cl_local_conn *c = lcl::lookup(fd, "cl_local_cl_send", log);
    if (!c)
        return -1;
    uint32_t seq = c->next_seq++;
    if (lcl::send_frame(c, uint16_t(type), service_id, seq, data, len, log) < 0) {
        int err = errno;
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to send %ld bytes (%s) (cl_local_cl_send fd %d).\n",
                long(len) + long(LCOMM_HDR_LEN), strerror(err), fd);
        errno = err;
        return -1;
    }
    LOC_LOG(log, CL_LOG_ACTION, 5, "Sent %ld bytes on fd=%d\n", long(len) + long(LCOMM_HDR_LEN),
            fd);
    if (type == LCOMM_OP_MESSAGE)
        return 0;
    return wait_reply(fd, service_id, seq, reply, timeout, log);
}

void cl_local_cl_cap_waits(const struct timeval *limit)
{
    if (!limit) {
        lcl::cap_end_us = 0;
        return;
    }
    int64_t end = lcl::monotonic_us() + int64_t(limit->tv_sec) * 1000000 + limit->tv_usec;
    if (lcl::cap_end_us == 0)
        lcl::cap_reached = false;
    if (lcl::cap_end_us == 0 || end < lcl::cap_end_us)
        lcl::cap_end_us = std::max<int64_t>(end, 1);
}

int cl_local_cl_cap_reached(void) { return lcl::cap_reached ? 1 : 0; }

int cl_local_cl_reply(int fd, const lcomm_msg *request, const void *data, uint32_t len,
                      cl_clogh *log)
{
    cl_local_conn *c = lcl::lookup(fd, "cl_local_cl_reply", log);
    if (!c)
        return -1;
    LOC_LOG(log, CL_LOG_ACTION, 5, "Sending reply message to (service_id=%d, sequence=%d)\n",
            int(request->service_id), int(request->sequence));
    if (lcl::send_frame(c, LCOMM_OP_REPLY, request->service_id, request->sequence, data, len,
                        log) < 0) {
        int err = errno;
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                "Unable to send %ld bytes (%s) (cl_local_cl_reply fd %d).\n",
                long(len) + long(LCOMM_HDR_LEN), strerror(err), fd);
        errno = err;
        return -1;
    }
    return 0;
}

int cl_local_cl_bind(uint16_t service_id, cl_local_callback cb, int flags, cl_clogh *log)
{
    if (flags != CL_LOCAL_BIND_FLAGS) {
        LOC_LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid value for flags %d.\n", flags);
        errno = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> lk(st().local_lock);
    if (st().services.count(service_id)) {
        lk.unlock();
        LOC_LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Already have a binding for service_id %d.\n",
                int(service_id));
        errno = EEXIST;
        return -1;
    }
    st().services[service_id] = {cb, flags};
    lk.unlock();
    LOC_LOG(log, CL_LOG_ACTION, 2, "Bound a callback to %d\n", int(service_id));
    return 0;
}

int cl_local_cl_port_bind(int fd, void (*fn)(void), cl_clogh *log)
{
    std::unique_lock<std::mutex> lk(st().local_lock);
    auto it = st().conns.find(fd);
    if (it == st().conns.end()) {
        lk.unlock();
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Invalid file descriptor passed to %s.\n",
                "cl_local_cl_port_bind");
        errno = ENOTCONN;
        return -1;
    }
    it->second->loss_fns.push_back(fn);
    return 0;
}

int cl_local_cl_listen(int *fd, const char *host, in_port_t *port, in_addr_t *ip4,
                       uint8_t *ip6, int family, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_LOC, family == PROTO_IPV4 || family == PROTO_IPV6);
    int lfd;
    if (cl_msg_tcp_listen(&lfd, *port, host, ip4 ? *ip4 : 0, ip6, family, log) < 0)
        return -1;
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(lfd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
        int err = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_SES, "getsockname returned %s.\n", strerror(err));
        cl_msg_close(lfd);
        errno = err;
        return -1;
    }
    char text[128];
    hm_sockaddr_to_string(reinterpret_cast<struct sockaddr *>(&ss), text, sizeof(text));
    LOC_LOG(log, CL_LOG_ACTION, 5, "Listening at: %s\n", text);
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&ss);
        *port = in->sin_port;
        if (ip4)
            *ip4 = in->sin_addr.s_addr;
    } else {
        const struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        *port = in6->sin6_port;
        if (ip6)
            memcpy(ip6, &in6->sin6_addr, 16);
    }
    *fd = lfd;
    return 0;
}

int cl_local_cl_close_listen(int fd, cl_clogh *)
{
    return cl_msg_close(fd);
}

int cl_local_cl_accept(int lfd, int *fd, cl_clogh *log)
{
    int nfd;
    if (cl_msg_tcp_accept(lfd, &nfd, log) < 0)
        return -1;
    lcl::add(nfd);
    *fd = nfd;
    return 0;
}

int cl_local_send_client_id(int fd, const char *id, cl_clogh *log)
{
    cl_local_conn *c = lcl::lookup(fd, "cl_local_send_client_id", log);
    if (!c)
        return -1;
    size_t n = strnlen(id, LCOMM_CLIENT_ID_LEN);
    if (n >= LCOMM_CLIENT_ID_LEN) {
        errno = EINVAL;
        return -1;
    }
    char field[LCOMM_CLIENT_ID_LEN] = {};
    memcpy(field, id, n);
    if (lcl::send_frame(c, LCOMM_OP_CLIENT_ID, 0, 0, field, LCOMM_CLIENT_ID_LEN, log) < 0) {
        int err = errno;
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to send client id (%s)", strerror(err));
        errno = err;
        return -1;
    }
    void *body = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &body, &len, nullptr, log) < 0) {
        int err = errno;
        report_read_error(fd, err, true, log);
        errno = err;
        return -1;
    }
    int rc = 0;
    struct lcomm_header h;
    if (len < LCOMM_HDR_LEN) {
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Invalid message received (Message header truncated).\n");
        errno = EINVAL;
        rc = -1;
    } else {
        lcomm_header_decode(static_cast<uint8_t *>(body), &h);
        if (h.min_version > LCOMM_VERSION) {
            LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                    "Received undecipherable message (verion %d, min cast %d).\n", int(h.version),
                    int(h.min_version));
            errno = EILSEQ;
            rc = -1;
        }
    }
    int err = errno;
    cl_msg_free(&body);
    errno = err;
    return rc;
}

int cl_local_send_ping_req(int fd, cl_clogh *log)
{
    cl_local_conn *c = lcl::lookup(fd, "cl_local_send_ping_req", log);
    if (!c)
        return -1;
    if (lcl::send_frame(c, LCOMM_OP_PING, 0, 0, nullptr, 0, log) < 0) {
        int err = errno;
        LOC_LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to send ping request (%s)", strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

void cl_local_cl_free(lcomm_msg **msg)
{
    if (!msg || !*msg)
        return;
    lcomm_msg *m = *msg;
    {
        std::lock_guard<std::mutex> lk(st().local_lock);
        for (int i = 0; i < st().track_count; i++)
            if (st().track[i] == m)
                st().track[i] = nullptr;
    }
    cl_msg_free(&m->body);
    if (hmMallocEnabledFlag)
        hm_malloc_remove(m);
    free(m);
    *msg = nullptr;
}

int cl_local_cl_free_track(lcomm_msg **array, int count)
{
    std::lock_guard<std::mutex> lk(st().local_lock);
    if (!array && count == 0) {
        st().track = nullptr;
        st().track_count = 0;
        return 0;
    }
    if (!array || count <= 0 || st().track)
        return -1;
    st().track = array;
    st().track_count = count;
    return 0;
}

int cl_local_has_conn(int fd)
{
    return lcl::find(fd) != nullptr;
}

int cl_local_cl_set_client_type(int type)
{
    return st().client_type = type;
}

int cl_local_cl_set_client_signal(int sig)
{
    return st().client_signal = sig;
}

int cl_local_cl_set_client_flags(int flags)
{
    return st().client_flags = flags;
}

int cl_local_cl_add_client_flags(int flags)
{
    return st().client_flags |= flags;
}

int cl_local_cl_clr_client_flags(int flags)
{
    return st().client_flags &= ~flags;
}
