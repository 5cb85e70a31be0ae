// The cluster daemon's local IPC server (see cl_local_srv.h): sockets,
// ports, delivery to services, replies, requests to clients with their
// time-outs, pending sends and the connect-back.
//
// The select loop (main thread) watches the listening socket, the wake-up
// socket and one epoll descriptor that holds every port's socket, so the
// cost of a message does not grow with the number of ports.
//
// Threads: the select loop (main thread) runs the socket handlers; the
// "Lcomm server" queue's timer handler and most service calls run on the
// event thread.  Every module structure is guarded by cl_local_mutex, which
// the socket handlers release only around direct service functions and
// port-close functions.  Only the main thread closes descriptors: other
// threads mark a port "closing" and wake the main thread with a datagram.
#include "lcomm/cl_local_srv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "lcomm/cl_local.h"
#include "lcomm/lcomm_header.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/msg/hm_net.h"

#define LOC(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_LOC, __VA_ARGS__)

namespace {

enum srv_state { NONE = 0, INITIALIZED = 1, STARTED = 2 };

// Port flags.
constexpr uint32_t PORT_IN_PROGRESS = 1;
constexpr uint32_t PORT_OPEN = 2;
constexpr uint32_t PORT_CLOSING = 4;
constexpr uint32_t PORT_CONNECTED_BACK = 16;
constexpr uint32_t PORT_ACCEPTED = 32;
constexpr uint32_t PORT_PENDING_TIMER = 256;

constexpr const char *FD_USER = "lcomm";
constexpr const char *TIMER_REPLY = "lcomm msg timeout";
constexpr const char *TIMER_PENDING = "lcomm pending sends";
constexpr const char *TIMER_ACCEPT = "lcomm accept retry";
constexpr uint32_t PENDING_RETRY_USEC = 1000000;
constexpr uint32_t ACCEPT_RETRY_USEC = 1000000;
constexpr size_t PROGRAM_LEN = 1024;

struct Notify {
    cl_local_port_func fn;
    uint32_t flags;
    void *data;
    cl_event_queue *queue;
};

struct Port {
    uint32_t number = 0;
    uint32_t flags = 0;
    int fd = -1;
    std::vector<Notify> notifies;
    void *opaque = nullptr;
    int32_t privilege = 0;
    char user[CL_LOCAL_USER_LEN + 1] = {};
    char host[CL_LOCAL_HOST_LEN + 1] = {};
    std::string program;
    std::string client_id;
    uint32_t pid = 0;       // as the client last claimed it
    uint32_t peer_pid = 0;  // from the kernel, accepted ports only
    bool node_host = false; // connected back to a configured node's host
};

struct Service {
    uint32_t id;
    cl_local_srv_func fn;
    cl_event_queue *queue;
    uint32_t flags;
    bool default_security;
};

struct Req {
    uint32_t sequence;
    uint32_t port;
    void *key;
    cl_event_queue *queue;
    uint32_t flags; // bit 0: reply timer running
};

srv_state state = NONE;
hm_thread_mutex cl_local_mutex;
std::map<uint32_t, Service> services;
std::map<uint32_t, std::unique_ptr<Port>> ports;
Port *port_of_fd[CL_MSG_FD_LIMIT];
// Read by the transport's process-id lookup, which may run while another
// thread holds the transport's lock and waits for ours: no lock here.
std::atomic<uint32_t> pid_of_fd[CL_MSG_FD_LIMIT];
std::map<uint32_t, Req> reqs;
uint32_t local_sequence = 1;
uint32_t last_port_number = 0;
bool accepting = true;
bool accept_retry_running = false;
bool volgrpd_pid_updated = false;
int listen_fd = -1;
int wake_fd = -1;
int wake_send_fd = -1;
int epoll_fd = -1;
constexpr int EPOLL_BATCH = 64;
int wake_family = AF_INET;
sockaddr_storage wake_addr;
socklen_t wake_addr_len = 0;
cl_event_queue *server_queue = nullptr;
int (*node_host_check)(const char *host) = nullptr;

struct Locked {
    Locked() { hm_thread_mutex_lock(&cl_local_mutex); }
    ~Locked() { hm_thread_mutex_unlock(&cl_local_mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Released for the length of a scope inside a Locked one.
struct Unlocked {
    Unlocked() { hm_thread_mutex_unlock(&cl_local_mutex); }
    ~Unlocked() { hm_thread_mutex_lock(&cl_local_mutex); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
};

[[noreturn]] void fatal(const char *reason)
{
    LOC(CL_LOG_FATAL_ERROR, 0, "%s", reason);
    CL_CABORT(CL_MOD_LOC, reason);
}

size_t port_limit()
{
    int n = cl_comm_max_local_fds.load(std::memory_order_relaxed);
    return n > 0 ? (size_t)n : 0;
}

uint32_t next_sequence()
{
    uint32_t s = local_sequence++;
    if (local_sequence == 0)
        local_sequence = 1;
    return s;
}

Port *lookup_port(uint32_t number)
{
    auto it = ports.find(number);
    return it == ports.end() ? nullptr : it->second.get();
}

Port *lookup_port_by_fd(int fd)
{
    return fd >= 0 && fd < CL_MSG_FD_LIMIT ? port_of_fd[fd] : nullptr;
}

// The open port of that number, or NULL after the "Invalid port" line.
Port *open_port(uint32_t number)
{
    Port *p = lookup_port(number);
    if (p == nullptr || (p->flags & PORT_OPEN) == 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Invalid port %d\n", number);
        return nullptr;
    }
    return p;
}

// What a port's socket is watched for: the connect's end while it is in
// progress, else input, and room to write while sends are pending.
uint32_t port_events(const Port *p)
{
    if ((p->flags & PORT_IN_PROGRESS) != 0)
        return EPOLLOUT;
    return EPOLLIN | ((p->flags & PORT_PENDING_TIMER) != 0 ? EPOLLOUT : 0u);
}

void port_watch(const Port *p, int op)
{
    epoll_event ev{};
    ev.events = port_events(p);
    ev.data.fd = p->fd;
    if (epoll_ctl(epoll_fd, op, p->fd, &ev) != 0)
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Unable to watch port %d (fd %d): %s\n", p->number, p->fd, strerror(errno));
}

// The smallest number above the last one given that no open port uses.
uint32_t new_port_number()
{
    uint32_t n = last_port_number;
    do {
        ++n;
    } while (n == 0 || ports.count(n) != 0);
    last_port_number = n;
    return n;
}

Port *add_port(int fd, uint32_t flags)
{
    auto p = std::make_unique<Port>();
    p->number = new_port_number();
    p->flags = flags;
    p->fd = fd;
    Port *raw = p.get();
    ports[raw->number] = std::move(p);
    port_of_fd[fd] = raw;
    pid_of_fd[fd] = 0;
    return raw;
}

void copy_name(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// ---- events

void free_local_msg(cl_local_msg *m)
{
    if (m == nullptr)
        return;
    void *body = m->msg;
    cl_msg_free(&body);
    hm_free(m);
}

// The data of a CL_LOCAL_MSG_EVENT belongs to the service that takes it.
void keep_msg(void *) {}

void free_reply_event(void *data)
{
    auto *r = static_cast<cl_local_reply *>(data);
    free_local_msg(r->reply);
    hm_free(r);
}

cl_local_msg *make_msg(const Port *p, uint8_t *body, uint32_t len, const lcomm_header &h)
{
    auto *m = static_cast<cl_local_msg *>(hm_alloc(sizeof(cl_local_msg)));
    if (m == nullptr)
        return nullptr;
    memset(m, 0, sizeof *m);
    m->port = p->number;
    m->sequence = h.op == LCOMM_OP_REQUEST || h.op == LCOMM_OP_REPLY ? h.sequence : 0;
    m->service_id = h.service_id;
    m->msg = body;
    m->msg_length = len;
    m->data = body + h.data_offset;
    m->data_length = h.data_length;
    return m;
}

void post_reply(const Req &r, int32_t status, cl_local_msg *reply)
{
    auto *data = static_cast<cl_local_reply *>(hm_alloc(sizeof(cl_local_reply)));
    if (data == nullptr)
        fatal(status == 103 ? "Out of memory (Cleanup)\n" : "Out of memory (Reply timeout)\n");
    data->key = r.key;
    data->status = status;
    data->reply = reply;
    cl_enqueue_event(r.queue, cl_create_event(CL_LOCAL_REPLY_EVENT, data, free_reply_event));
}

// ---- sending

void start_pending_timer(Port *p);

// The header of a frame this node's daemon sends: our version, cluster and
// node, the data right after the header.
void encode_header(uint16_t op, uint32_t service_id, uint32_t sequence, uint32_t data_length,
                   uint8_t out[LCOMM_HDR_LEN])
{
    lcomm_header h{};
    h.version = LCOMM_VERSION;
    h.min_version = LCOMM_VERSION;
    h.op = op;
    h.cluster_id = bc_local_cluster_id;
    h.node_id = bc_local_node_id;
    h.service_id = service_id;
    h.sequence = sequence;
    h.data_offset = LCOMM_HDR_LEN;
    h.data_length = data_length;
    lcomm_header_encode(&h, out);
}

// The data is the concatenation of the parts. With release, the parts are
// lent to the transport (see cl_msg_tcp_sendmsg_lent).
int send_frame(Port *p, uint16_t op, uint32_t service_id, uint32_t sequence, const struct iovec *parts,
               size_t count, void (*release)(void *) = nullptr, void *release_arg = nullptr)
{
    size_t len = 0;
    for (size_t i = 0; i < count; i++)
        len += parts[i].iov_len;
    uint8_t hdr[LCOMM_HDR_LEN];
    encode_header(op, service_id, sequence, (uint32_t)len, hdr);
    std::vector<iovec> iov;
    iov.reserve(count + 1);
    iov.push_back({hdr, sizeof hdr});
    for (size_t i = 0; i < count; i++)
        if (parts[i].iov_len > 0)
            iov.push_back(parts[i]);
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    if (release != nullptr && len > 0)
        return cl_msg_tcp_sendmsg_lent(p->fd, &m, 1, release, release_arg, nullptr);
    int rc = cl_msg_tcp_sendmsg(p->fd, &m, nullptr);
    if (release != nullptr && (rc == 0 || errno == EAGAIN))
        release(release_arg);
    return rc;
}

int send_frame(Port *p, uint16_t op, uint32_t service_id, uint32_t sequence, const void *data, size_t len)
{
    iovec part = {const_cast<void *>(data), len};
    return send_frame(p, op, service_id, sequence, &part, 1);
}

// An acknowledgement (op 6 or 7) carrying the whole received message.
void send_ack(Port *p, uint16_t op, uint32_t code, const uint8_t *body, uint32_t len)
{
    std::vector<uint8_t> frame(LCOMM_HDR_LEN + len);
    encode_header(op, code, next_sequence(), len, frame.data());
    if (len > 0)
        memcpy(frame.data() + LCOMM_HDR_LEN, body, len);
    if (cl_msg_tcp_send(p->fd, frame.data(), frame.size(), nullptr) != 0 && errno == EAGAIN)
        start_pending_timer(p);
}

void wake_main_thread(uint32_t number)
{
    if (sendto(wake_send_fd, &number, sizeof number, 0, reinterpret_cast<sockaddr *>(&wake_addr),
               wake_addr_len) != (ssize_t)sizeof number)
        LOC(CL_LOG_INTERNAL_ERROR, 0, "sendto failed with %d\n", errno);
}

void cancel_pending_timer(Port *p)
{
    if ((p->flags & PORT_PENDING_TIMER) == 0)
        return;
    p->flags &= ~PORT_PENDING_TIMER;
    cl_timer2_stop_indexed(TIMER_PENDING, (int32_t)p->number);
    port_watch(p, EPOLL_CTL_MOD);
}

// Hands a port over to the main thread for closing (any thread, mutex held).
void cleanup_port(Port *p)
{
    if ((p->flags & PORT_CLOSING) != 0)
        return;
    LOC(CL_LOG_ACTION, 3, "clean up port %d\n", p->number);
    for (auto it = reqs.begin(); it != reqs.end();) {
        if (it->second.port == p->number) {
            post_reply(it->second, 103, nullptr);
            it = reqs.erase(it);
        } else {
            ++it;
        }
    }
    p->flags = (p->flags & ~(PORT_OPEN | PORT_IN_PROGRESS)) | PORT_CLOSING;
    cancel_pending_timer(p);
    wake_main_thread(p->number);
}

void start_pending_timer(Port *p)
{
    if ((p->flags & PORT_PENDING_TIMER) != 0) {
        LOC(CL_LOG_ACTION, 5, "Pending sends timer for port %d already running\n", p->number);
        return;
    }
    LOC(CL_LOG_ACTION, 3, "Starting pending sends timer for port %d, fd %d\n", p->number, p->fd);
    cl_timer2_start_indexed_e(TIMER_PENDING, (int32_t)p->number, PENDING_RETRY_USEC, server_queue, nullptr);
    p->flags |= PORT_PENDING_TIMER;
    port_watch(p, EPOLL_CTL_MOD);
}

void retry_pending(uint32_t number)
{
    LOC(CL_LOG_ACTION, 5, "Trying to send pending msgs for port %d\n", number);
    Port *p = lookup_port(number);
    if (p == nullptr) {
        LOC(CL_LOG_ACTION, 3, "Invalid port %d from pending sends timer\n", number);
        cl_timer2_stop_indexed(TIMER_PENDING, (int32_t)number);
        return;
    }
    if ((p->flags & PORT_OPEN) == 0) {
        LOC(CL_LOG_ACTION, 3, "pending sends port %d is no longer open\n", number);
        cancel_pending_timer(p);
        return;
    }
    LOC(CL_LOG_ACTION, 5, "Cancelling pending sends timer for port %d, fd %d\n", p->number, p->fd);
    cancel_pending_timer(p);
    if (cl_msg_tcp_send_continue(p->fd, nullptr) == 0)
        return;
    if (errno == EAGAIN) {
        start_pending_timer(p);
        return;
    }
    LOC(CL_LOG_EXTERNAL_ERROR, 1, "pending send on port %d failed: %d\n", p->number, errno);
    cleanup_port(p);
}

// Resumes accepting when there is room again (main or event thread).
void maybe_resume_accepting()
{
    if (accepting || state != STARTED || ports.size() >= port_limit())
        return;
    LOC(CL_LOG_ACTION, 1,
        "The number of local connections is now below the permissible limit. Ready to accept local "
        "connection requests.\n");
    accepting = true;
    cl_select_add_read_fd(FD_USER, listen_fd, nullptr);
}

// ---- the main thread's side of closing

void finish_port(Port *p)
{
    int fd = p->fd;
    uint32_t number = p->number;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if ((p->flags & PORT_PENDING_TIMER) != 0)
        cl_timer2_stop_indexed(TIMER_PENDING, (int32_t)number);
    cl_msg_close(fd);
    port_of_fd[fd] = nullptr;
    pid_of_fd[fd] = 0;
    std::vector<Notify> notifies = std::move(p->notifies);
    LOC(CL_LOG_ACTION, 3, "port %d closed, %d notifies\n", number, (int)notifies.size());
    ports.erase(number);
    for (const Notify &n : notifies) {
        if (n.queue != nullptr) {
            auto *c = static_cast<cl_local_comm *>(hm_alloc(sizeof(cl_local_comm)));
            if (c == nullptr)
                fatal("Ran out of memory\n");
            c->data = n.data;
            c->port = number;
            cl_enqueue_event(n.queue, cl_create_event(CL_LOCAL_COMM_EVENT, c, nullptr));
        } else if (n.fn != nullptr) {
            Unlocked u;
            n.fn(number);
        }
    }
}

void finish_closing_ports()
{
    std::vector<uint32_t> closing;
    for (const auto &kv : ports)
        if ((kv.second->flags & PORT_CLOSING) != 0)
            closing.push_back(kv.first);
    for (uint32_t n : closing) {
        Port *p = lookup_port(n);
        if (p != nullptr)
            finish_port(p);
    }
    maybe_resume_accepting();
}

// ---- accepting

void pause_accepting()
{
    accepting = false;
    cl_select_drop_read_fd(FD_USER, listen_fd);
}

void handle_accept()
{
    CL_CASSERT(nullptr, CL_MOD_LOC, accepting == true);
    int fd = -1;
    if (cl_msg_uds_accept(listen_fd, &fd, nullptr) != 0) {
        int err = errno;
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Accept failed with %d", err);
        if (err == EAGAIN) {
            LOC(CL_LOG_ACTION, 5, "Accept returned with no data\n");
        } else if (err == EMFILE || err == ENFILE) {
            // Out of descriptors: stop accepting for a while rather than
            // stopping the daemon; a closing port or the retry timer resumes.
            LOC(CL_LOG_EXTERNAL_ERROR, 0, "Too many open files for local server, accepting paused\n");
            pause_accepting();
            if (!accept_retry_running) {
                accept_retry_running = true;
                cl_timer2_start_e(TIMER_ACCEPT, ACCEPT_RETRY_USEC, server_queue, nullptr);
            }
        }
        return;
    }
    if (cl_msg_set_nonblock(fd, nullptr) != 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to set connection (%d) to non blocking (%s).\n", fd,
            strerror(errno));
        cl_msg_close(fd);
        return;
    }
    if (ports.size() >= port_limit() || fd >= CL_MSG_FD_LIMIT) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Too many file descriptors requested (local connection, %d, max %d)\n", fd,
            (int)port_limit());
        cl_msg_close(fd);
        return;
    }
    // The kernel tells who connected: only root may use the socket.
    struct ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to get the credentials of a local connection (fd %d): %s\n", fd,
            strerror(errno));
        cl_msg_close(fd);
        return;
    }
    if (cred.uid != 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0,
            "ERROR: Local connection from process %d of user id %d refused: only root may connect.\n",
            (int)cred.pid, (int)cred.uid);
        cl_msg_close(fd);
        return;
    }
    Port *p = add_port(fd, PORT_OPEN | PORT_ACCEPTED);
    p->privilege = 40;
    copy_name(p->user, sizeof p->user, "root");
    copy_name(p->host, sizeof p->host, "localhost");
    p->peer_pid = (uint32_t)cred.pid;
    port_watch(p, EPOLL_CTL_ADD);
    LOC(CL_LOG_ACTION, 3, "Added port %d (fd %d)\n", p->number, fd);
    if (ports.size() < port_limit()) {
        LOC(CL_LOG_ACTION, 5, "Continuing to accept additional local connections\n");
    } else {
        LOC(CL_LOG_ACTION, 1, "There are too many local connections, no longer accepting\n");
        pause_accepting();
    }
}

// ---- receiving

void deliver(Port *p, uint8_t *body, uint32_t len, const lcomm_header &h)
{
    auto it = services.find(h.service_id);
    if (it == services.end()) {
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "No such service bound %d\n", h.service_id);
        if (h.op == LCOMM_OP_REQUEST)
            send_ack(p, LCOMM_OP_ERROR_ACK, CL_LOCAL_ACK_NO_SERVICE, body, len);
        cl_msg_free(reinterpret_cast<void **>(&body));
        return;
    }
    const Service s = it->second;
    if (s.default_security) {
        LOC(CL_LOG_ACTION, 5,
            "Using Default Security for service_id %d.  Checking privilege for user %s on node %s\n", s.id,
            p->user, p->host);
        // Root is root only on this node's socket or on a connection back
        // to a node of the cluster.
        bool trusted_origin = (p->flags & PORT_ACCEPTED) != 0 || p->node_host;
        if (!trusted_origin || hm_sec_user_has_privilege(p->user, p->host, HM_PRIVILEGE_ROOT) != 1) {
            LOC(CL_LOG_EXTERNAL_ERROR, 0,
                "ERROR: User %s on node %s does not have root privileges on this cluster.  Denying Access.\n",
                p->user, p->host);
            if (h.op == LCOMM_OP_REQUEST)
                send_ack(p, LCOMM_OP_ERROR_ACK, CL_LOCAL_ACK_DENIED, body, len);
            cl_msg_free(reinterpret_cast<void **>(&body));
            return;
        }
        LOC(CL_LOG_ACTION, 5, "Access granted to user %s on node %s\n", p->user, p->host);
    }
    if (s.fn == nullptr && s.queue == nullptr) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Null message function pointer\n");
        if (h.op == LCOMM_OP_REQUEST)
            send_ack(p, LCOMM_OP_ERROR_ACK, CL_LOCAL_ACK_NO_HANDLER, body, len);
        cl_msg_free(reinterpret_cast<void **>(&body));
        return;
    }
    cl_local_msg *m = make_msg(p, body, len, h);
    if (m == nullptr)
        fatal("Ran out of memory\n");
    copy_name(m->user, sizeof m->user, p->user);
    copy_name(m->host, sizeof m->host, p->host);
    LOC(CL_LOG_ACTION, 5, "Received a message for %d\n", s.id);
    if ((s.flags & CL_LOCAL_EVENT) != 0 && s.queue != nullptr) {
        cl_enqueue_event(s.queue, cl_create_event(CL_LOCAL_MSG_EVENT, m, keep_msg));
    } else {
        Unlocked u;
        s.fn(m);
    }
}

void match_reply(Port *p, uint8_t *body, uint32_t len, const lcomm_header &h)
{
    auto it = reqs.find(h.sequence);
    // A reply counts only from the port the request went to.
    if (it == reqs.end() || it->second.port != p->number) {
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Request without reply %d\n", h.sequence);
        cl_msg_free(reinterpret_cast<void **>(&body));
        return;
    }
    Req r = it->second;
    reqs.erase(it);
    cl_local_msg *m = make_msg(p, body, len, h);
    if (m == nullptr) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Out of memory (Inbound Reply)\n");
        cl_msg_free(reinterpret_cast<void **>(&body));
        return;
    }
    m->service_id = 0;
    if ((r.flags & 1) != 0) {
        cl_timer2_stop_indexed(TIMER_REPLY, (int32_t)r.sequence);
        LOC(CL_LOG_ACTION, 5, "cl_local_srv_send - Timer deleted for lcomm request %d.\n", r.sequence);
    }
    post_reply(r, 0, m);
}

void store_client_id(Port *p, uint8_t *body, uint32_t len, const lcomm_header &h)
{
    const char *id = reinterpret_cast<const char *>(body + h.data_offset);
    const void *nul = memchr(id, 0, h.data_length);
    if (nul == nullptr) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Client identifier without terminator on port %d dropped\n", p->number);
        cl_msg_free(reinterpret_cast<void **>(&body));
        return;
    }
    p->client_id.assign(id, static_cast<const char *>(nul) - id);
    LOC(CL_LOG_ACTION, 3, "Received a client identifier for %s\n", p->client_id.c_str());
    send_ack(p, LCOMM_OP_CLIENT_ID_ACK, 0, body, len);
    cl_msg_free(reinterpret_cast<void **>(&body));
}

void handle_port_read(Port *p)
{
    LOC(CL_LOG_ACTION, 6, "Handling reading from local connection on fd %d.\n", p->fd);
    void *raw = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(p->fd, &raw, &len, nullptr, nullptr) != 0) {
        int err = errno;
        switch (err) {
        case EIO:
            LOC(CL_LOG_EXTERNAL_ERROR, 0, "Error during message read. Closing connection %d[%d].\n", p->number,
                p->fd);
            cleanup_port(p);
            break;
        case EAGAIN:
        case ENOMEM:
        case ETIMEDOUT:
            break;
        case EPIPE:
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
            LOC(CL_LOG_ACTION, 3, "Dropped port %d (fd %d): (%s)\n", p->number, p->fd, strerror(err));
            cleanup_port(p);
            break;
        default:
            LOC(CL_LOG_EXTERNAL_ERROR, 0, "Error %d during message read: %s\n", err, strerror(err));
            break;
        }
        return;
    }
    uint8_t *body = static_cast<uint8_t *>(raw);
    if (len < LCOMM_HDR_LEN) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Invalid message received (Message header truncated)\n");
        cl_msg_free(&raw);
        return;
    }
    lcomm_header h{};
    lcomm_header_decode(body, &h);
    if (h.min_version > LCOMM_VERSION) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Received undecipherable message (version %d, min cast %d).\n", h.version,
            h.min_version);
        send_ack(p, LCOMM_OP_ERROR_ACK, CL_LOCAL_ACK_UNDECIPHERABLE, body, len);
        cl_msg_free(&raw);
        return;
    }
    // The data a message claims must lie inside what arrived.
    bool uses_data = h.op >= LCOMM_OP_MESSAGE && h.op <= LCOMM_OP_CLIENT_ID;
    if (uses_data && (h.data_offset > len || h.data_length > len - h.data_offset)) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0,
            "Received undecipherable message on port %d (data offset %u, length %u, %u bytes received).\n",
            p->number, h.data_offset, h.data_length, len);
        if (h.op == LCOMM_OP_REQUEST)
            send_ack(p, LCOMM_OP_ERROR_ACK, CL_LOCAL_ACK_UNDECIPHERABLE, body, len);
        cl_msg_free(&raw);
        return;
    }
    if (h.pid != 0 && h.pid != p->pid) {
        bool volgrpd = p->program == "hxvolgrpd";
        if (!volgrpd || !volgrpd_pid_updated) {
            if (volgrpd)
                volgrpd_pid_updated = true;
            p->pid = h.pid;
            pid_of_fd[p->fd] = h.pid;
            LOC(CL_LOG_ACTION, 5, "Updating pid %u for port structure (%s) on fd %d\n", h.pid, p->program.c_str(),
                p->fd);
        }
    }
    switch (h.op) {
    case LCOMM_OP_MESSAGE:
    case LCOMM_OP_REQUEST:
        deliver(p, body, len, h);
        break;
    case LCOMM_OP_REPLY:
        match_reply(p, body, len, h);
        break;
    case LCOMM_OP_CLIENT_ID:
        store_client_id(p, body, len, h);
        break;
    case LCOMM_OP_PING:
        if (cl_msg_tcp_send(p->fd, body, len, nullptr) != 0 && errno == EAGAIN)
            start_pending_timer(p);
        cl_msg_free(&raw);
        break;
    case LCOMM_OP_ERROR_ACK:
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Error reply received on fd=%d\n", p->fd);
        cl_msg_free(&raw);
        break;
    default:
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Unknown op type %d\n", h.op);
        cl_msg_free(&raw);
        break;
    }
}

void handle_wakeup()
{
    LOC(CL_LOG_ACTION, 6, "Reselect notification received for local comm server\n");
    uint32_t number = 0;
    ssize_t n = recv(wake_fd, &number, sizeof number, 0);
    if (n != (ssize_t)sizeof number)
        LOC(CL_LOG_INTERNAL_ERROR, 1, "Reselect read for local comm server failed with %d\n", n < 0 ? errno : 0);
    finish_closing_ports();
}

// A port's socket can be written to (mutex held).
void port_writable(Port *p)
{
    int fd = p->fd;
    if ((p->flags & PORT_IN_PROGRESS) == 0) {
        if ((p->flags & PORT_PENDING_TIMER) != 0)
            retry_pending(p->number);
        return;
    }
    if (cl_msg_tcp_connect2_continue(fd, nullptr) == 0) {
        p->flags = (p->flags & ~PORT_IN_PROGRESS) | PORT_OPEN;
        port_watch(p, EPOLL_CTL_MOD);
        LOC(CL_LOG_ACTION, 3, "Connected port %d (fd %d) to prog %s\n", p->number, fd, p->program.c_str());
    } else if (errno != EINPROGRESS) {
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Failed to connect port %d to prog %s (%s).\n", p->number,
            p->program.c_str(), strerror(errno));
        p->flags = (p->flags & ~PORT_IN_PROGRESS) | PORT_CLOSING;
        port_watch(p, EPOLL_CTL_MOD);
    }
}

// A port's socket has input, or an error or hang-up (mutex held).
void port_readable(Port *p)
{
    if ((p->flags & PORT_IN_PROGRESS) != 0) {
        port_writable(p); // the connect ended, one way or the other
        return;
    }
    if ((p->flags & PORT_OPEN) == 0) {
        LOC(CL_LOG_ACTION, 5, "Read request for port being closed, fd %d .\n", p->fd);
        if ((p->flags & PORT_CLOSING) != 0) {
            finish_port(p);
            maybe_resume_accepting();
        }
        return;
    }
    handle_port_read(p);
}

// The ports whose sockets are ready, a batch at a time (level-triggered:
// what is left is reported again on the next turn).
void dispatch_ports()
{
    epoll_event evs[EPOLL_BATCH];
    int n = epoll_wait(epoll_fd, evs, EPOLL_BATCH, 0);
    for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        Port *p = lookup_port_by_fd(fd);
        if (p != nullptr && (evs[i].events & EPOLLOUT) != 0) {
            port_writable(p);
            p = lookup_port_by_fd(fd);
        }
        if (p != nullptr && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
            port_readable(p);
    }
}

// ---- select-loop handlers (main thread)

void read_handler(int fd, void *)
{
    Locked l;
    if (fd == epoll_fd)
        dispatch_ports();
    else if (fd == wake_fd)
        handle_wakeup();
    else if (fd == listen_fd && accepting)
        handle_accept();
}

void error_handler(int, void *) { fatal("Error on fd\n"); }

// ---- timers (event thread)

void timer_handler(cl_event *e)
{
    CL_CASSERT(nullptr, CL_MOD_LOC, cl_get_event_type(e) == CL_TIMER2_EVENT);
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(e));
    {
        Locked l;
        if (strcmp(t->name, TIMER_REPLY) == 0) {
            auto it = reqs.find((uint32_t)t->index);
            if (it != reqs.end()) {
                LOC(CL_LOG_ACTION, 3, "Send timed out waiting for reply to %u\n", it->second.sequence);
                Req r = it->second;
                reqs.erase(it);
                post_reply(r, 110, nullptr);
            }
        } else if (strcmp(t->name, TIMER_PENDING) == 0) {
            retry_pending((uint32_t)t->index);
        } else if (strcmp(t->name, TIMER_ACCEPT) == 0) {
            accept_retry_running = false;
            maybe_resume_accepting();
        } else {
            fatal("Unexpected event\n");
        }
    }
    cl_delete_event(e);
}

// ---- start-up helpers

int open_wakeup(int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a);
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *s4;
    } else {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        len = sizeof *s6;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        int err = errno;
        if (family == AF_INET)
            LOC(CL_LOG_ACTION, 1, "Bind failed for address: %x port: %d, %d\n", INADDR_LOOPBACK, 0, err);
        else
            LOC(CL_LOG_ACTION, 1, "Bind failed for address: %s port: %d, %d\n", "::1", 0, err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void open_sockets()
{
    if (cl_msg_uds_listen(&listen_fd, CL_LOCAL_SOCKET_PATH, 0600, nullptr) != 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to initialize local communications.\n");
        LOC(CL_LOG_ACTION, 0, "hxcored is already running on this node. Daemon exiting.\n");
        exit(1);
    }
    if (cl_msg_set_nonblock(listen_fd, nullptr) != 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to set listen socket to non-blocking: %s\n", strerror(errno));
        fatal("set socket to non-blocking failed\n");
    }
    wake_family = AF_INET;
    wake_fd = open_wakeup(AF_INET);
    if (wake_fd < 0) {
        wake_family = AF_INET6;
        wake_fd = open_wakeup(AF_INET6);
        if (wake_fd < 0) {
            LOC(CL_LOG_INTERNAL_ERROR, 0, "IPv6 socket create failed with %d\n", errno);
            fatal("socket failed\n");
        }
    }
    wake_addr_len = sizeof wake_addr;
    if (getsockname(wake_fd, reinterpret_cast<sockaddr *>(&wake_addr), &wake_addr_len) != 0) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Unable to get socket address (%d) \n", errno);
        fatal("getsockname failed\n");
    }
    char text[INET6_ADDRSTRLEN + 8] = "";
    const void *addr = wake_family == AF_INET
                           ? (const void *)&reinterpret_cast<sockaddr_in *>(&wake_addr)->sin_addr
                           : (const void *)&reinterpret_cast<sockaddr_in6 *>(&wake_addr)->sin6_addr;
    inet_ntop(wake_family, addr, text, sizeof text);
    LOC(CL_LOG_ACTION, 3, "UDP wake up bound to %s\n", text);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Unable to create the port watch (%d)\n", errno);
        fatal("epoll_create1 failed\n");
    }
    wake_send_fd = socket(wake_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (wake_send_fd < 0) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "socket failed with %d\n", errno);
        fatal("socket failed\n");
    }
}

// Whether a host named in a connect-back is a node of this cluster.
int configured_node_host(const char *host)
{
    if (host == nullptr || host[0] == 0)
        return 0;
    if (strcmp(host, "localhost") == 0)
        return 1;
    char me[256];
    if (hm_gethostname(me, sizeof me) == 0 && strcmp(me, host) == 0)
        return 1;
    clm_cluster *c = nullptr;
    if (clm_get_cluster_info(nullptr, &c, 0, nullptr) != 0 || c == nullptr)
        return 0;
    int found = clm_find_node_by_name(c, host) != nullptr ? 1 : 0;
    clm_free_cluster(&c);
    return found;
}

pid_t lookup_pid_for_transport(int fd) { return (pid_t)cl_local_lookup_pid_by_fd(fd); }

} // namespace

// ---- interfaces

int cl_local_srv_init(void)
{
    CL_CASSERT(nullptr, CL_MOD_LOC, NONE == state);
    services.clear();
    ports.clear();
    reqs.clear();
    LOC(CL_LOG_ACTION, 1,
        "The maximum # of concurrent local connections to the daemon that will be supported is %d.\n",
        cl_comm_max_local_fds.load());
    server_queue = cl_create_event_queue("Lcomm server", timer_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (server_queue == nullptr)
        fatal("Ran out of memory\n");
    cl_msg_setup_pid_lookup_func(lookup_pid_for_transport);
    hm_thread_mutex_init(&cl_local_mutex, 1);
    if (node_host_check == nullptr)
        node_host_check = configured_node_host;
    state = INITIALIZED;
    return 0;
}

void cl_local_srv_start(cl_chain *chain, cl_chain_link *link, void *)
{
    CL_CASSERT(nullptr, CL_MOD_LOC, INITIALIZED == state);
    open_sockets();
    cl_select_add_fd_user(FD_USER, read_handler, nullptr, error_handler);
    {
        Locked l;
        cl_select_add_read_fd(FD_USER, wake_fd, nullptr);
        cl_select_add_read_fd(FD_USER, epoll_fd, nullptr);
        cl_select_add_read_fd(FD_USER, listen_fd, nullptr);
        accepting = true;
        state = STARTED;
    }
    LOC(CL_LOG_ACTION, 1, "Local communication initialized\n");
    if (chain != nullptr)
        cl_chain_link_done(chain, link);
}

namespace {

int bind_service(uint32_t service_id, cl_local_srv_func func, cl_event_queue *queue, uint32_t flags)
{
    bool def = (flags & CL_LOCAL_DEFAULT_SECURITY) != 0, custom = (flags & CL_LOCAL_CUSTOM_SECURITY) != 0;
    if (def && custom)
        fatal("All callers must choose default OR custom security\n");
    if (!def && !custom)
        fatal("All callers must CHOOSE default or custom security\n");
    if (state == NONE) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "uninitialized (cl_local_srv_bind)\n");
        return ENOENT;
    }
    Locked l;
    if (services.count(service_id) != 0) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Already have a binding for service_id %d\n", service_id);
        return EEXIST;
    }
    services[service_id] = Service{service_id, func, queue, flags, def};
    LOC(CL_LOG_ACTION, 3, "Bound a %s callback to %d %s default security with flags %d\n",
        (flags & CL_LOCAL_EVENT) != 0 ? "CL_LOCAL_EVENT" : "CL_LOCAL_DIRECT", service_id, def ? "with" : "without",
        flags);
    return 0;
}

} // namespace

int cl_local_srv_bind(uint32_t service_id, cl_local_srv_func func, uint32_t flags)
{
    return bind_service(service_id, func, nullptr, flags & ~(uint32_t)CL_LOCAL_EVENT);
}

int cl_local_srv_bind_e(uint32_t service_id, cl_event_queue *queue, uint32_t flags)
{
    return bind_service(service_id, nullptr, queue, flags | CL_LOCAL_EVENT);
}

namespace {

int port_bind(uint32_t number, cl_local_port_func func, uint32_t flags, void *data, cl_event_queue *queue)
{
    if (state == NONE) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Uninitialized (cl_local_srv_port_bind)\n");
        return ENOENT;
    }
    Locked l;
    Port *p = open_port(number);
    if (p == nullptr)
        return ENOTCONN;
    for (const Notify &n : p->notifies) {
        if (n.fn == func && n.flags == flags && n.data == data && n.queue == queue) {
            LOC(CL_LOG_ACTION, 3, "Requested notification already exists for port %d.\n", number);
            return 0;
        }
    }
    p->notifies.push_back(Notify{func, flags, data, queue});
    LOC(CL_LOG_ACTION, 3, "Bound a %s port callback to %d\n",
        (flags & CL_LOCAL_EVENT) != 0 ? "CL_LOCAL_EVENT" : "CL_LOCAL_DIRECT", number);
    return 0;
}

} // namespace

int cl_local_srv_port_bind(uint32_t port, cl_local_port_func func, uint32_t flags)
{
    return port_bind(port, func, flags & ~(uint32_t)CL_LOCAL_EVENT, nullptr, nullptr);
}

int cl_local_srv_port_bind_e(uint32_t port, void *data, cl_event_queue *queue)
{
    CL_CASSERT(nullptr, CL_MOD_LOC, queue != NULL);
    return port_bind(port, nullptr, CL_LOCAL_EVENT, data, queue);
}

namespace {

int send_common(uint32_t port, uint32_t service_id, const struct iovec *parts, size_t count, uint32_t flags,
                const struct timeval *timeout, void *key, cl_event_queue *queue, void (*release)(void *),
                void *release_arg)
{
    size_t length = 0;
    for (size_t i = 0; i < count; i++)
        length += parts[i].iov_len;
    if (state != STARTED) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Uninitialized (cl_local_srv_send)\n");
        return ENOENT;
    }
    if (flags != CL_LOCAL_SEND_MSG && flags != CL_LOCAL_SEND_REQ) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Invalid flag for message send %d.\n", flags);
        return EINVAL;
    }
    uint32_t usec = 0;
    if (timeout != nullptr) {
        uint64_t us = (uint64_t)timeout->tv_sec * 1000000u + (uint64_t)timeout->tv_usec;
        usec = (uint32_t)us;
        if (usec == 0) {
            LOC(CL_LOG_INTERNAL_ERROR, 0, "Timeout value must be non-zero.\n");
            return EINVAL;
        }
    }
    if (flags == CL_LOCAL_SEND_REQ && queue == nullptr) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "A request needs a queue for its reply.\n");
        return EINVAL;
    }
    Locked l;
    Port *p = open_port(port);
    if (p == nullptr)
        return ENOTCONN;
    uint32_t seq = next_sequence();
    if (flags == CL_LOCAL_SEND_REQ)
        reqs[seq] = Req{seq, port, key, queue, 0};
    if (send_frame(p, flags == CL_LOCAL_SEND_REQ ? LCOMM_OP_REQUEST : LCOMM_OP_MESSAGE, service_id, seq, parts,
                   count, release, release_arg) != 0) {
        if (errno != EAGAIN) {
            LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send %ld bytes on port %d (%s).\n", (long)length, port,
                strerror(errno));
            reqs.erase(seq);
            cleanup_port(p);
            return ENOTCONN;
        }
        LOC(CL_LOG_ACTION, 3, "Retrying msg %u, %ld bytes on fd %d for client pid %d\n", seq, (long)length, p->fd,
            (int)p->pid);
        start_pending_timer(p);
    }
    LOC(CL_LOG_ACTION, 5, "Sent message %d from %d\n", seq, service_id);
    if (flags == CL_LOCAL_SEND_REQ && timeout != nullptr) {
        LOC(CL_LOG_ACTION, 5, "Timeout value for a reply to this message is %u micro-seconds.\n", usec);
        cl_timer2_start_indexed_e(TIMER_REPLY, (int32_t)seq, usec, server_queue, nullptr);
        reqs[seq].flags |= 1;
    }
    return 0;
}

} // namespace

int cl_local_srv_send_e(uint32_t port, uint32_t service_id, const void *data, size_t length, uint32_t flags,
                        const struct timeval *timeout, void *key, cl_event_queue *queue)
{
    iovec part = {const_cast<void *>(data), length};
    return send_common(port, service_id, &part, 1, flags, timeout, key, queue, nullptr, nullptr);
}

int cl_local_srv_send_lent_e(uint32_t port, uint32_t service_id, const struct iovec *parts, size_t count,
                             uint32_t flags, const struct timeval *timeout, void *key, cl_event_queue *queue,
                             void (*release)(void *), void *release_arg)
{
    CL_CASSERT(nullptr, CL_MOD_LOC, release != nullptr && (parts != nullptr || count == 0));
    return send_common(port, service_id, parts, count, flags, timeout, key, queue, release, release_arg);
}

int cl_local_srv_send(uint32_t port, uint32_t service_id, const void *data, size_t length, uint32_t flags,
                      cl_local_msg **reply, const struct timeval *timeout)
{
    if (reply != nullptr)
        *reply = nullptr;
    cl_event_queue *q = cl_create_event_queue("Lcomm temporary", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (q == nullptr)
        return ENOMEM;
    int rc = cl_local_srv_send_e(port, service_id, data, length, flags, timeout, nullptr, q);
    if (rc == 0 && flags == CL_LOCAL_SEND_REQ) {
        cl_event *e = cl_dequeue_event(q);
        CL_CASSERT(nullptr, CL_MOD_LOC, cl_get_event_type(e) == CL_LOCAL_REPLY_EVENT);
        LOC(CL_LOG_ACTION, 5, "cl_local_srv_send - received local reply event.\n");
        auto *r = static_cast<cl_local_reply *>(cl_get_event(e));
        rc = r->status;
        if (reply != nullptr) {
            *reply = r->reply;
            r->reply = nullptr;
        }
        cl_delete_event(e);
    }
    cl_delete_event_queue(q);
    return rc;
}

int cl_local_srv_reply(cl_local_msg *msg, const void *data, size_t length)
{
    if (state != STARTED) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Uninitialized (cl_local_srv_reply)\n");
        return ENOENT;
    }
    if (msg == nullptr || msg->sequence == 0) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "No reply expected for this message\n");
        return EINVAL;
    }
    Locked l;
    Port *p = lookup_port(msg->port);
    if (p == nullptr || (p->flags & (PORT_OPEN | PORT_IN_PROGRESS)) == 0) {
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "No such port to reply to %d\n", msg->port);
        return ENOTCONN;
    }
    if (send_frame(p, LCOMM_OP_REPLY, msg->service_id, msg->sequence, data, length) != 0) {
        if (errno != EAGAIN) {
            LOC(CL_LOG_EXTERNAL_ERROR, 0, "Unable to reply %ld bytes on port %d (%s)\n", (long)length, msg->port,
                strerror(errno));
            cleanup_port(p);
            return ENOTCONN;
        }
        LOC(CL_LOG_ACTION, 3, "Retrying msg %p, %ld bytes on fd %d\n", data, (long)length, p->fd);
        start_pending_timer(p);
    }
    LOC(CL_LOG_ACTION, 5, "Reply from %d\n", msg->service_id);
    return 0;
}

void cl_local_srv_free(cl_local_msg **msg)
{
    if (msg == nullptr)
        return;
    free_local_msg(*msg);
    *msg = nullptr;
}

int cl_local_srv_connect(uint32_t *port, uint32_t ipv4, const uint8_t ipv6[16], int family, uint16_t port_number,
                         void *opaque, int32_t privilege, const char *host, const char *user, const char *program)
{
    if (state != STARTED) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "uninitialized (cl_local_srv_connect)\n");
        return ENOENT;
    }
    // Only the access service asks; values it must never pass are refused.
    if ((family != PROTO_IPV4 && family != PROTO_IPV6) || privilege <= 0 || port == nullptr ||
        (family == PROTO_IPV6 && ipv6 == nullptr) || user == nullptr || host == nullptr) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Invalid connect request (family %d, privilege %d).\n", family, privilege);
        return EINVAL;
    }
    const char *prog = program != nullptr ? program : "";
    // Asked before taking the mutex: it may read the configuration.
    bool node_host = node_host_check != nullptr && node_host_check(host) != 0;
    char addr_text[INET6_ADDRSTRLEN] = "";
    if (family == PROTO_IPV4)
        inet_ntop(AF_INET, &ipv4, addr_text, sizeof addr_text);
    else
        inet_ntop(AF_INET6, ipv6, addr_text, sizeof addr_text);
    int hport = ntohs(port_number);

    Locked l;
    if (ports.size() >= port_limit()) {
        LOC(CL_LOG_EXTERNAL_ERROR, 0, "Too many concurrent connections to the daemon (%d).\n", (int)ports.size());
        return EBUSY;
    }
    LOC(CL_LOG_ACTION, 3, "Connecting to prog %s user %s %s:%d\n", prog, user, addr_text, hport);
    int fd = -1;
    uint32_t flags = PORT_CONNECTED_BACK;
    if (cl_msg_tcp_connect(&fd, port_number, nullptr, ipv4, ipv6, family, nullptr, nullptr) == 0) {
        flags |= PORT_OPEN;
    } else if (errno == EINPROGRESS) {
        flags |= PORT_IN_PROGRESS;
    } else {
        int err = errno;
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Failed to connect to %s:%d (%s).\n", addr_text, hport, strerror(err));
        if (fd >= 0)
            cl_msg_close(fd);
        return err != 0 ? err : ECONNREFUSED;
    }
    if (fd < 0 || fd >= CL_MSG_FD_LIMIT || cl_msg_set_nonblock(fd, nullptr) != 0) {
        int err = fd < 0 ? EBADF : fd >= CL_MSG_FD_LIMIT ? EMFILE : errno;
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Failed to connect to %s:%d (%s).\n", addr_text, hport, strerror(err));
        if (fd >= 0)
            cl_msg_close(fd);
        return err;
    }
    Port *p = add_port(fd, flags);
    p->opaque = opaque;
    p->privilege = privilege;
    copy_name(p->host, sizeof p->host, host);
    copy_name(p->user, sizeof p->user, user);
    p->program.assign(prog, strnlen(prog, PROGRAM_LEN));
    p->node_host = node_host;
    LOC(CL_LOG_ACTION, 3, "Adding port %d (fd %d) for prog %s user %s from %s with access privilege %d\n", p->number,
        fd, p->program.c_str(), p->user, p->host, privilege);
    port_watch(p, EPOLL_CTL_ADD);
    *port = p->number;
    return 0;
}

int cl_local_srv_disconnect(uint32_t port)
{
    if (state != STARTED) {
        LOC(CL_LOG_INTERNAL_ERROR, 0, "Uninitialized (cl_local_srv_disconnect)\n");
        return ENOENT;
    }
    Locked l;
    Port *p = open_port(port);
    if (p == nullptr)
        return ENOTCONN;
    LOC(CL_LOG_ACTION, 3, "Disconnect port %d\n", port);
    cleanup_port(p);
    return 0;
}

uint32_t cl_local_lookup_pid_by_fd(int fd)
{
    return fd >= 0 && fd < CL_MSG_FD_LIMIT ? pid_of_fd[fd].load() : 0;
}

int cl_local_srv_set_send_buffer(uint32_t port, int bytes)
{
    if (state != STARTED)
        return ENOTCONN;
    Locked l;
    Port *p = open_port(port);
    if (p == nullptr)
        return ENOTCONN;
    if (setsockopt(p->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        int err = errno;
        LOC(CL_LOG_EXTERNAL_ERROR, 1, "Unable to set the send buffer of port %d to %d bytes (%s)\n", port, bytes,
            strerror(err));
        return err;
    }
    return 0;
}

uint32_t cl_local_port_peer_pid(uint32_t port)
{
    if (state == NONE)
        return 0;
    Locked l;
    Port *p = lookup_port(port);
    return p != nullptr && (p->flags & PORT_ACCEPTED) != 0 ? p->peer_pid : 0;
}

size_t cl_local_srv_port_count(void)
{
    if (state == NONE)
        return 0;
    Locked l;
    return ports.size();
}

void cl_local_srv_set_node_host_check(int (*fn)(const char *host))
{
    node_host_check = fn != nullptr ? fn : configured_node_host;
}
