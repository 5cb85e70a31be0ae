// Quorum-server client: connections and the resolve machine.
#include "quorum/qs_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorum/qs_protocol.h"
#include "quorum/quorum_private.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"

const char *const conn_state_strings[8] = {"INITIAL",       "CONNECTING",  "RECONNECTING", "RECONNECT_WAIT",
                                           "VERSIONING",    "IDENTIFYING", "READY",        "PINGING"};
const char *const resolve_state_strings[8] = {"IDLE",         "GETTING",       "SETTING",        "RESET_WAIT",
                                              "ALLOWING_GET", "VERIFYING_GET", "ALLOWING_SET", "VERIFYING_SET"};

uint32_t cl_quorum_ping_interval = 60000000;
uint32_t cl_quorum_ping_timeout = 3000000;
uint32_t cl_quorum_req_timeout = 3000000;
uint32_t qs_arbitration_time = 3000000;

namespace {

const char FD_USER[] = "quorum";
const char RESOLVE_TIMER[] = "qm_resolve";

struct qs_connection {
    uint32_t state = QS_INITIAL;
    uint32_t prev_state = QS_INITIAL;
    int fd = -1;
    std::string address;
    sockaddr_storage sa{};
    socklen_t salen = 0;
    bool address_ok = false;
    qs_reader reader;
    std::string timer_name;
    uint32_t pending_reply_num = 0;
    uint32_t notified_state = 0;
    uint32_t notified_reason = 0;
    bool write_fd_registered = false;
    bool read_fd_registered = false;
    uint32_t last_timer_usec = 0;
};

struct qs_resolve {
    uint32_t state = QS_IDLE;
    uint32_t prev_state = QS_IDLE;
    std::optional<qs_msg> pending_verify_map;
    uint32_t pending_reply_num = 0;
    int timer_active = 0;
    std::string verify_info;
    std::vector<uint32_t> active_member_ids;
    uint32_t coordinator = 0;
    uint32_t current_quorum_sequence = 0;
    int lock_state_known = 0;
    std::string op; // of the outstanding lock request
    qs_connection *request_conn = nullptr;
    uint32_t last_timer_usec = 0;
};

std::vector<std::unique_ptr<qs_connection>> connections;
bool initialized;
std::string lock_id;
uint32_t local_member_id;
std::string local_member_name;
long long cluster_start_time;
int device_ready;
uint32_t qs_msg_version_in_use = 2;
qs_numbering numbering;
qs_resolve resolve;
cl_event_queue *quorum_server_event_queue;

#define QSLOG QLOG

// ---- reporting ---------------------------------------------------------------

void notify_state(qs_connection *c, uint32_t state, uint32_t reason, cl_clogh *log)
{
    if (c->notified_state == state && c->notified_reason == reason)
        return;
    c->notified_state = state;
    c->notified_reason = reason;
    cl_quorum_notify(state, reason, "server", c->address.c_str(), resolve.current_quorum_sequence, log);
}

void report(uint32_t state, uint32_t reason, qs_connection *c, cl_clogh *log)
{
    cl_quorum_notify(state, reason, "server", c ? c->address.c_str() : nullptr, resolve.current_quorum_sequence,
                     log);
}

// ---- forward declarations ------------------------------------------------------

void set_conn_state(qs_connection *c, uint32_t state, cl_clogh *log);
void set_resolve_state(uint32_t state, qs_connection *c, cl_clogh *log);
void device_status_change_handler(qs_connection *c, cl_clogh *log);
void resolve_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log);

void conn_failed(qs_connection *c, cl_clogh *log)
{
    set_conn_state(c, QS_RECONNECTING, log);
    notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
}

void start_conn_timer(qs_connection *c, uint32_t usec)
{
    c->last_timer_usec = usec;
    cl_timer2_start_e(c->timer_name.c_str(), usec, quorum_server_event_queue, c);
}

void stop_conn_timer(qs_connection *c)
{
    cl_timer2_stop_with_flush(quorum_server_event_queue, c->timer_name.c_str());
}

// ---- sending -----------------------------------------------------------------

int send_text(qs_connection *c, const std::string &text, cl_clogh *log)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(c->fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A message is small; a socket that cannot take it is stuck.
            int err = n < 0 ? errno : EPIPE;
            QSLOG(log, CL_LOG_EVENT, 0, "Failed to write data to quorum server at %s: %s\n", c->address.c_str(),
                  strerror(err));
            conn_failed(c, log);
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

void log_sending(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    if (const std::string *n = msg.get("reqN"))
        QSLOG(log, CL_LOG_EVENT, 2, "Sending message %s(%s) to %s\n", n->c_str(), msg.op().c_str(),
              c->address.c_str());
    else
        QSLOG(log, CL_LOG_EVENT, 3, "Sending non-req message to %s\n", c->address.c_str());
    for (const auto &p : msg.pairs)
        QSLOG(log, CL_LOG_EVENT, 5, "  %s=%s\n", p.first.c_str(), p.second.c_str());
}

// One message on one connection; -1 when the connection failed.
int write_request(qs_connection *c, qs_msg msg, uint32_t *number, cl_clogh *log)
{
    uint32_t n = qs_take_request_number(&numbering, &msg);
    if (number)
        *number = n;
    std::string text;
    if (qs_format(msg, &text, log) != 0) {
        conn_failed(c, log);
        return -1;
    }
    log_sending(c, msg, log);
    return send_text(c, text, log);
}

bool conn_ready(const qs_connection *c) { return c->state == QS_READY || c->state == QS_PINGING; }

// One message with one number and the next lkMsgSeq on every ready
// connection. Returns the request number.
uint32_t write_lock_msg_on_all_conns(qs_msg msg, cl_clogh *log)
{
    const char *site = nullptr;
    if (quorum_smart_logic_enabled && quorum_smart_send_site_info)
        site = site_gen_value;
    uint32_t n = qs_prepare_for_all(&numbering, &msg, site, qs_arbitration_time);
    std::string text;
    if (qs_format(msg, &text, log) != 0)
        return n;
    for (size_t i = 0; i < connections.size(); i++) {
        qs_connection *c = connections[i].get();
        if (!conn_ready(c))
            continue;
        log_sending(c, msg, log);
        send_text(c, text, log);
    }
    return n;
}

// ---- readiness -----------------------------------------------------------------

int is_device_ready()
{
    for (const auto &c : connections)
        if (conn_ready(c.get()))
            return 1;
    return 0;
}

// ---- connection states ------------------------------------------------------------

void connection_cleanup(qs_connection *c)
{
    if (c->write_fd_registered) {
        cl_select_drop_write_fd(FD_USER, c->fd);
        c->write_fd_registered = false;
    }
    if (c->read_fd_registered) {
        cl_select_drop_read_fd(FD_USER, c->fd);
        c->read_fd_registered = false;
    }
    if (c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
    c->reader.buf.clear();
    c->pending_reply_num = 0;
}

void initial_entry(qs_connection *c, cl_clogh *log)
{
    if (!c->address_ok) {
        // Unconvertible address: logged at configuration, never connected.
        notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
        return;
    }
    int family = c->sa.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QSLOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to open a socket for quorum server %s: %s\n",
              c->address.c_str(), strerror(errno));
        notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
        set_conn_state(c, QS_RECONNECT_WAIT, log);
        return;
    }
    if (family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    c->fd = fd;
    c->write_fd_registered = false;
    set_conn_state(c, QS_CONNECTING, log);
}

void connecting_entry(qs_connection *c, cl_clogh *log)
{
    int rc = connect(c->fd, reinterpret_cast<sockaddr *>(&c->sa), c->salen);
    int err = rc == 0 ? 0 : errno;
    QSLOG(log, CL_LOG_ACTION, 3, "connect %s: %d, %d\n", c->address.c_str(), rc, err);
    if (rc == 0) {
        set_conn_state(c, QS_VERSIONING, log);
        return;
    }
    if (err == EINPROGRESS || err == EINTR) {
        if (cl_select_add_write_fd(FD_USER, c->fd, c) == 0) {
            c->write_fd_registered = true;
            return;
        }
        err = EMFILE;
    }
    QSLOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to connect to quorum server at %s: %s\n", c->address.c_str(),
          strerror(err));
    notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
    set_conn_state(c, QS_RECONNECT_WAIT, log);
}

void connecting_write_handler(qs_connection *c, cl_clogh *log)
{
    int rc = connect(c->fd, reinterpret_cast<sockaddr *>(&c->sa), c->salen);
    int err = rc == 0 ? 0 : errno;
    if (rc == 0 || err == EISCONN) {
        set_conn_state(c, QS_VERSIONING, log);
        return;
    }
    if (err == EINPROGRESS || err == EALREADY || err == EINTR)
        return;
    QSLOG(log, CL_LOG_EVENT, 0, "Unable to connect to %s: %s\n", c->address.c_str(), strerror(err));
    notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
    set_conn_state(c, QS_RECONNECT_WAIT, log);
}

void connecting_exit(qs_connection *c, cl_clogh *)
{
    if (c->write_fd_registered) {
        cl_select_drop_write_fd(FD_USER, c->fd);
        c->write_fd_registered = false;
    }
}

void reconnecting_entry(qs_connection *c, cl_clogh *log)
{
    stop_conn_timer(c);
    device_status_change_handler(c, log);
    connection_cleanup(c);
    set_conn_state(c, QS_INITIAL, log);
}

void reconnect_wait_entry(qs_connection *c, cl_clogh *log)
{
    device_status_change_handler(c, log);
    connection_cleanup(c);
    uint32_t wait = c->prev_state == QS_VERSIONING ? 60000000u : 10000000u;
    QSLOG(log, CL_LOG_ACTION, 3, "Waiting %u to connect to %s\n", wait, c->address.c_str());
    start_conn_timer(c, wait);
}

void versioning_entry(qs_connection *c, cl_clogh *log)
{
    if (cl_select_add_read_fd(FD_USER, c->fd, c) != 0) {
        conn_failed(c, log);
        return;
    }
    c->read_fd_registered = true;
    if (write_request(c, qs_version_msg(qs_msg_version_in_use, quorum_smart_logic_enabled != 0), nullptr, log) !=
        0)
        return;
    start_conn_timer(c, cl_quorum_ping_timeout);
}

// Server identity from a version reply (parallel addresses only).
void check_n_reset_conns_if_qs_died(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    const std::string *qsid = msg.get("qsid");
    if (qs_msg_version_in_use < QSM_PROTOCOL_PARALLEL_IP || !qsid)
        return;
    if (qs_note_qsid(&numbering, *qsid, log) != 1)
        return;
    for (size_t i = 0; i < connections.size(); i++) {
        qs_connection *o = connections[i].get();
        if (o == c || o->address == c->address || o->fd < 0)
            continue;
        QSLOG(log, CL_LOG_EVENT, 0, "Quorum server has restarted. Reconnecting to IP address %s\n",
              o->address.c_str());
        set_conn_state(o, QS_RECONNECTING, log);
        notify_state(o, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
    }
}

void versioning_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    stop_conn_timer(c);
    const std::string *stat = msg.get("stat");
    std::string s = stat ? *stat : "";
    if (s == "ok") {
        check_n_reset_conns_if_qs_died(c, msg, log);
        if (c->state == QS_VERSIONING)
            set_conn_state(c, QS_IDENTIFYING, log);
        return;
    }
    if (s == "unsupported_version" || s == "unsupported_version2") {
        QSLOG(log, CL_LOG_EXTERNAL_ERROR, 0,
              "Quorum server at %s does not support this version of Hexmoor. Please upgrade the quorum server.\n",
              c->address.c_str());
        notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_UNSUPPORTED_VERSION, log);
        set_conn_state(c, QS_RECONNECT_WAIT, log);
        return;
    }
    QSLOG(log, CL_LOG_EVENT, 0, "Failed to initialize communication with quorum server at %s: %s\n",
          c->address.c_str(), s.c_str());
    notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_VERSION, log);
    check_n_reset_conns_if_qs_died(c, msg, log);
    if (c->state == QS_VERSIONING)
        set_conn_state(c, QS_RECONNECT_WAIT, log);
}

void identifying_entry(qs_connection *c, cl_clogh *log)
{
    if (write_request(c,
                      qs_identify_msg(qs_msg_version_in_use, local_member_name.c_str(), local_member_id, lock_id,
                                      cluster_start_time),
                      nullptr, log) != 0)
        return;
    start_conn_timer(c, cl_quorum_ping_timeout);
}

void identifying_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    stop_conn_timer(c);
    const std::string *stat = msg.get("stat");
    if (stat && *stat == "ok") {
        set_conn_state(c, QS_READY, log);
        return;
    }
    QSLOG(log, CL_LOG_EVENT, 0, "Failed to identify with quorum server at %s: %s\n", c->address.c_str(),
          stat ? stat->c_str() : "");
    notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_IDENTIFY, log);
    set_conn_state(c, QS_RECONNECTING, log);
}

void ready_entry(qs_connection *c, cl_clogh *log)
{
    if (c->prev_state == QS_IDENTIFYING) {
        notify_state(c, CL_QUORUM_USABLE, QS_REASON_NONE, log);
        device_status_change_handler(c, log);
        if (c->state != QS_READY)
            return;
    }
    QSLOG(log, CL_LOG_ACTION, 3, "waiting %u usec to ping %s\n", cl_quorum_ping_interval, c->address.c_str());
    start_conn_timer(c, cl_quorum_ping_interval);
}

void pinging_entry(qs_connection *c, cl_clogh *log)
{
    QSLOG(log, CL_LOG_EVENT, 3, "Sending ping to %s, timeout in %u usec\n", c->address.c_str(),
          cl_quorum_ping_timeout);
    c->pending_reply_num = numbering.request_sequence;
    if (write_request(c, qs_ping_msg(), nullptr, log) != 0)
        return;
    start_conn_timer(c, cl_quorum_ping_timeout);
}

void pinging_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    const std::string op = msg.op();
    const std::string *repn = msg.get("repN");
    if (op != "rply") {
        const std::string *reqn = msg.get("reqN");
        QSLOG(log, CL_LOG_EVENT, 3, "Received message from QS while in PINGING. op=%s reqN=%s\n", op.c_str(),
              reqn ? reqn->c_str() : "");
        resolve_read_handler(c, msg, log);
        return;
    }
    QSLOG(log, CL_LOG_EVENT, 3, "Received reply message while in PINGING. repN=%s expecting=%d\n",
          repn ? repn->c_str() : "", static_cast<int>(c->pending_reply_num));
    uint32_t n = 0;
    if (!qs_msg_number(msg, "repN", &n) || n != c->pending_reply_num) {
        resolve_read_handler(c, msg, log);
        return;
    }
    stop_conn_timer(c);
    c->pending_reply_num = 0;
    const std::string *stat = msg.get("stat");
    if (stat && *stat == "ok") {
        set_conn_state(c, QS_READY, log);
        return;
    }
    QSLOG(log, CL_LOG_EVENT, 2, "Ping reply had status not ok at %s: %s\n", c->address.c_str(),
          stat ? stat->c_str() : "");
    conn_failed(c, log);
}

void ready_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log) { resolve_read_handler(c, msg, log); }

void pinging_timer_handler(qs_connection *c, cl_clogh *log)
{
    if (c->state == QS_PINGING)
        c->pending_reply_num = 0;
    conn_failed(c, log);
}

void conn_entry(qs_connection *c, cl_clogh *log)
{
    switch (c->state) {
    case QS_INITIAL: initial_entry(c, log); break;
    case QS_CONNECTING: connecting_entry(c, log); break;
    case QS_RECONNECTING: reconnecting_entry(c, log); break;
    case QS_RECONNECT_WAIT: reconnect_wait_entry(c, log); break;
    case QS_VERSIONING: versioning_entry(c, log); break;
    case QS_IDENTIFYING: identifying_entry(c, log); break;
    case QS_READY: ready_entry(c, log); break;
    case QS_PINGING: pinging_entry(c, log); break;
    }
}

void set_conn_state(qs_connection *c, uint32_t state, cl_clogh *log)
{
    QSLOG(log, CL_LOG_ACTION, 3, "Quorum server connection %s is %s on fd %d\n", c->address.c_str(),
          conn_state_strings[state], c->fd);
    if (c->state == QS_CONNECTING)
        connecting_exit(c, log);
    c->prev_state = c->state;
    c->state = state;
    conn_entry(c, log);
}

qs_phase phase_of(uint32_t state)
{
    if (state == QS_VERSIONING)
        return QS_PHASE_VERSION;
    if (state == QS_IDENTIFYING)
        return QS_PHASE_IDENTIFY;
    return QS_PHASE_READY;
}

bool reads_in(uint32_t state) { return state >= QS_VERSIONING; }

// A message for the connection's current state.
void conn_dispatch(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    switch (c->state) {
    case QS_VERSIONING: versioning_read_handler(c, msg, log); break;
    case QS_IDENTIFYING: identifying_read_handler(c, msg, log); break;
    case QS_READY: ready_read_handler(c, msg, log); break;
    case QS_PINGING: pinging_read_handler(c, msg, log); break;
    default: break;
    }
}

// ---- select loop and timers ---------------------------------------------------------

qs_connection *find_conn(void *data)
{
    for (const auto &c : connections)
        if (c.get() == data)
            return c.get();
    return nullptr;
}

void handle_read_socket(int fd, void *data)
{
    cl_clogh *log = nullptr;
    hm_thread_mutex_lock(&quorum_lock);
    qs_connection *c = find_conn(data);
    if (!c || c->fd != fd) {
        hm_thread_mutex_unlock(&quorum_lock);
        return;
    }
    if (!reads_in(c->state)) {
        QSLOG(log, CL_LOG_EVENT, 0, "No read handler while in %s for quorum server connection %s\n",
              conn_state_strings[c->state], c->address.c_str());
        set_conn_state(c, QS_RECONNECT_WAIT, log);
        notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
        hm_thread_mutex_unlock(&quorum_lock);
        return;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        hm_thread_mutex_unlock(&quorum_lock);
        return;
    }
    if (n <= 0) {
        QSLOG(log, CL_LOG_EVENT, 0, "Failed to read data from quorum server at %s: %s\n", c->address.c_str(),
              n == 0 ? "end of stream" : strerror(errno));
        conn_failed(c, log);
        hm_thread_mutex_unlock(&quorum_lock);
        return;
    }
    size_t off = 0;
    // Every complete message of the chunk, while the connection still reads
    // on the same socket.
    while (off < static_cast<size_t>(n) && c->fd == fd && reads_in(c->state)) {
        size_t used = 0;
        qs_msg msg;
        qs_feed_result rc =
            qs_reader_feed(&c->reader, buf + off, static_cast<size_t>(n) - off, &used, &msg, c->address.c_str(), log);
        off += used;
        if (rc == QS_FEED_MORE)
            break;
        if (rc == QS_FEED_REFUSED) {
            conn_failed(c, log);
            break;
        }
        std::string why;
        if (qs_check_message(msg, phase_of(c->state), qs_msg_version_in_use, &why) != 0) {
            QSLOG(log, CL_LOG_EVENT, 0, "Message from quorum server at %s outside the protocol in %s (%s); "
                                        "ending the connection\n",
                  c->address.c_str(), conn_state_strings[c->state], why.c_str());
            conn_failed(c, log);
            break;
        }
        conn_dispatch(c, msg, log);
    }
    hm_thread_mutex_unlock(&quorum_lock);
}

void handle_write_socket(int fd, void *data)
{
    cl_clogh *log = nullptr;
    hm_thread_mutex_lock(&quorum_lock);
    qs_connection *c = find_conn(data);
    if (c && c->fd == fd) {
        if (c->state == QS_CONNECTING) {
            connecting_write_handler(c, log);
        } else {
            QSLOG(log, CL_LOG_EVENT, 0, "No write handler while in %s for quorum server connection %s\n",
                  conn_state_strings[c->state], c->address.c_str());
            set_conn_state(c, QS_RECONNECT_WAIT, log);
            notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
        }
    }
    hm_thread_mutex_unlock(&quorum_lock);
}

void handle_error_socket(int fd, void *data)
{
    cl_clogh *log = nullptr;
    hm_thread_mutex_lock(&quorum_lock);
    qs_connection *c = find_conn(data);
    if (c && c->fd == fd) {
        set_conn_state(c, QS_RECONNECT_WAIT, log);
        notify_state(c, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
    }
    hm_thread_mutex_unlock(&quorum_lock);
}

void resolve_timer_handler(cl_clogh *log);

void connection_timer_handler(qs_connection *c, cl_clogh *log)
{
    switch (c->state) {
    case QS_RECONNECT_WAIT: set_conn_state(c, QS_INITIAL, log); break;
    case QS_VERSIONING:
    case QS_IDENTIFYING:
    case QS_PINGING: pinging_timer_handler(c, log); break;
    case QS_READY: set_conn_state(c, QS_PINGING, log); break;
    default:
        QSLOG(log, CL_LOG_ACTION, 2, "No timer to call for quorum server connection state %s\n",
              conn_state_strings[c->state]);
        break;
    }
}

void event_handler(cl_event *event)
{
    cl_clogh *log = nullptr;
    hm_thread_mutex_lock(&quorum_lock);
    if (cl_get_event_type(event) != CL_TIMER2_EVENT) {
        QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unexpected event %s on the quorum server client queue\n",
              cl_get_event_type_name(event));
    } else if (initialized) {
        auto *pop = static_cast<cl_timer2_event *>(cl_get_event(event));
        if (strcmp(pop->name, RESOLVE_TIMER) == 0) {
            resolve_timer_handler(log);
        } else if (qs_connection *c = find_conn(pop->user_data)) {
            connection_timer_handler(c, log);
        }
    }
    hm_thread_mutex_unlock(&quorum_lock);
    cl_delete_event(event);
}

// ---- resolve machine ---------------------------------------------------------------

std::string member_name(uint32_t id)
{
    cl_quorum_member *m = cl_quorum_lookup_member(id);
    return m && m->name ? m->name : std::to_string(id);
}

void stop_resolve_timer()
{
    cl_timer2_stop_with_flush(quorum_server_event_queue, RESOLVE_TIMER);
    resolve.timer_active = 0;
}

void start_resolve_timer(uint32_t usec)
{
    resolve.timer_active = 1;
    resolve.last_timer_usec = usec;
    cl_timer2_start_e(RESOLVE_TIMER, usec, quorum_server_event_queue, nullptr);
}

void send_verify_reply(const qs_msg &request, const char *stat, cl_clogh *log)
{
    const std::string *reqn = request.get("reqN");
    QSLOG(log, CL_LOG_EVENT, 3, "Sent reply to verify msg %s (%s)\n", reqn ? reqn->c_str() : "", stat);
    write_lock_msg_on_all_conns(qs_verify_reply_msg(request, stat), log);
}

uint32_t verify_sequence(const qs_msg &m)
{
    uint32_t seq = 0;
    const std::string *vinfo = m.get("vinfo");
    if (vinfo)
        get_verify_msg_quorum_sequence(*vinfo, &seq); // checked on arrival
    return seq;
}

void lock_request_entry(qs_connection *c, cl_clogh *log)
{
    const char *op = resolve.state == QS_GETTING ? "get" : "set";
    std::string names;
    std::vector<qs_member_ref> refs;
    for (uint32_t id : resolve.active_member_ids) {
        refs.push_back({id, member_name(id)});
        names += (names.empty() ? "" : ",") + refs.back().name;
    }
    QSLOG(log, CL_LOG_ACTION, 0, "Attempting to %s quorum server lock %s. Active members:%s\n", op, lock_id.c_str(),
          names.c_str());
    resolve.op = op;
    resolve.request_conn = c;
    resolve.pending_reply_num = numbering.request_sequence;
    uint32_t state = resolve.state;
    write_lock_msg_on_all_conns(qs_lock_request_msg(op, lock_id, local_member_name.c_str(), qs_appls(refs),
                                                    resolve.verify_info),
                                log);
    if (resolve.state == state && (state == QS_GETTING || state == QS_SETTING)) {
        QSLOG(log, CL_LOG_EVENT, 3, "Starting lock request timer %s\n", RESOLVE_TIMER);
        start_resolve_timer(cl_quorum_req_timeout);
    } else {
        QSLOG(log, CL_LOG_EVENT, 0, "Attempt to %s quorum server lock %s at %s failed. Unable to send.\n", op,
              lock_id.c_str(), c ? c->address.c_str() : "");
    }
}

void lock_request_exit(cl_clogh *log)
{
    QSLOG(log, CL_LOG_EVENT, 3, "Finished quorum server lock request while resolve is %s, timer_active=%d\n",
          resolve_state_strings[resolve.state], resolve.timer_active);
    stop_resolve_timer();
    resolve.pending_reply_num = 0;
}

void set_resolve_state(uint32_t state, qs_connection *c, cl_clogh *log)
{
    QSLOG(log, CL_LOG_ACTION, 3, "Quorum server resolve state is %s, was %s\n", resolve_state_strings[state],
          resolve_state_strings[resolve.state]);
    if (resolve.state == QS_GETTING || resolve.state == QS_SETTING || resolve.state == QS_RESET_WAIT)
        lock_request_exit(log);
    resolve.prev_state = resolve.state;
    resolve.state = state;
    switch (state) {
    case QS_GETTING:
    case QS_SETTING: lock_request_entry(c, log); break;
    case QS_RESET_WAIT:
        QSLOG(log, CL_LOG_EVENT, 3, "Starting reset timer\n");
        start_resolve_timer(10000000);
        break;
    default: break;
    }
}

void device_status_change_handler(qs_connection *c, cl_clogh *log)
{
    int ready = is_device_ready();
    if (ready == device_ready) {
        QSLOG(log, CL_LOG_EVENT, 3, "Device status is %d\n", ready);
        QSLOG(log, CL_LOG_ACTION, 3, "Device status did not change. No action needed\n");
        return;
    }
    device_ready = ready;
    QSLOG(log, CL_LOG_EVENT, 2, "Quorum server device status changed to %d while resolve is %s\n", ready,
          resolve_state_strings[resolve.state]);
    if (ready) {
        QSLOG(log, CL_LOG_ACTION, 0, "Quorum device is up\n");
        if (resolve.state == QS_IDLE && resolve.lock_state_known) {
            QSLOG(log, CL_LOG_EVENT, 3, "Device status is UP. Initiate reset\n");
            set_resolve_state(QS_SETTING, c, log);
        }
        return;
    }
    uint32_t s = resolve.state;
    if (s != QS_GETTING && s != QS_SETTING && s != QS_RESET_WAIT)
        return;
    QSLOG(log, CL_LOG_EVENT, 3, "Quorum server device status is down while resolve is %s\n",
          resolve_state_strings[s]);
    if (s == QS_GETTING) {
        QSLOG(log, CL_LOG_EVENT, 2, "Notifying cm2 the get operation failed for %s\n", c->address.c_str());
        resolve.lock_state_known = 0;
        report(CL_QUORUM_FAILED, 0, c, log);
    }
    set_resolve_state(QS_IDLE, c, log);
}

uint32_t get_or_set(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, uint32_t next, cl_clogh *log)
{
    resolve.active_member_ids.clear();
    for (cl_list2_element *e = cl_list2_first(member_ids); e; e = cl_list2_next(e))
        resolve.active_member_ids.push_back(CL_QUORUM_ID(cl_list2_element_get_data(e)));
    std::sort(resolve.active_member_ids.begin(), resolve.active_member_ids.end());
    QSLOG(log, CL_LOG_ACTION, 3, "Target quorum server resolve is %s\n", resolve_state_strings[next]);
    resolve.coordinator = coordinator;
    resolve.current_quorum_sequence = sequence;
    uint32_t result = CL_QUORUM_IN_PROGRESS;
    if (resolve.pending_verify_map && !device_ready) {
        // No path to the server: the held request cannot be answered.
        QSLOG(log, CL_LOG_EVENT, 1, "Dropping the held verify request: the quorum server is not ready\n");
        resolve.pending_verify_map.reset();
    }
    if (resolve.pending_verify_map) {
        uint32_t held = verify_sequence(*resolve.pending_verify_map);
        if (held == sequence && (next == QS_ALLOWING_GET || next == QS_ALLOWING_SET)) {
            send_verify_reply(*resolve.pending_verify_map, "ok", log);
            result = CL_QUORUM_SATISFIED;
            resolve.pending_verify_map.reset();
        } else if (held <= sequence) {
            // Behind this request (or the coordinator's own request for
            // that sequence): it can no longer be confirmed.
            send_verify_reply(*resolve.pending_verify_map, "verify_info_mismatch", log);
            resolve.pending_verify_map.reset();
        }
        // A request below the held verify keeps it held.
    }
    resolve.verify_info = qs_verify_info(sequence, coordinator, resolve.active_member_ids);
    QSLOG(log, CL_LOG_EVENT, 3, "Created verify info=%s\n", resolve.verify_info.c_str());
    qs_connection *first = connections.empty() ? nullptr : connections.front().get();
    if (device_ready) {
        if (resolve.pending_verify_map) {
            // Still held (a request below its sequence): stay verifying.
            return result;
        }
        set_resolve_state(next, first, log);
        return result;
    }
    if (resolve.state != QS_IDLE && resolve.state != QS_ALLOWING_GET && resolve.state != QS_ALLOWING_SET)
        set_resolve_state(QS_IDLE, first, log);
    if (resolve.timer_active)
        stop_resolve_timer();
    if (result != CL_QUORUM_SATISFIED) {
        result = CL_QUORUM_FAILED;
        QSLOG(log, CL_LOG_ACTION, 0, "Cannot resolve quorum, server is not ready\n");
    }
    QSLOG(log, CL_LOG_ACTION, 3, "Cannot resolve quorum while quorum server connection is %s\n",
          first ? conn_state_strings[first->state] : "absent");
    return result;
}

void resolve_timer_handler(cl_clogh *log)
{
    if (!resolve.timer_active) {
        QSLOG(log, CL_LOG_EVENT, 1, "Stale %s pop dropped\n", RESOLVE_TIMER);
        return;
    }
    QSLOG(log, CL_LOG_EVENT, 3, "%s timer popped while quorum server resolve is %s\n", RESOLVE_TIMER,
          resolve_state_strings[resolve.state]);
    resolve.timer_active = 0;
    switch (resolve.state) {
    case QS_GETTING:
    case QS_SETTING: {
        qs_connection *c = resolve.request_conn;
        QSLOG(log, CL_LOG_EVENT, 0, "Attempt to %s quorum server lock %s at %s timed out\n", resolve.op.c_str(),
              lock_id.c_str(), c ? c->address.c_str() : "");
        resolve.pending_reply_num = 0;
        if (resolve.state == QS_GETTING) {
            resolve.lock_state_known = 0;
            if (c) {
                c->notified_state = CL_QUORUM_FAILED;
                c->notified_reason = 1;
            }
            report(CL_QUORUM_FAILED, 1, c, log);
        }
        for (size_t i = 0; i < connections.size(); i++) {
            qs_connection *o = connections[i].get();
            if (o->fd < 0 && o->state != QS_RECONNECT_WAIT)
                continue;
            set_conn_state(o, QS_RECONNECTING, log);
            notify_state(o, CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION, log);
        }
        break;
    }
    case QS_RESET_WAIT:
        QSLOG(log, CL_LOG_EVENT, 3, "Reset timer popped\n");
        set_resolve_state(QS_SETTING, resolve.request_conn, log);
        break;
    default:
        QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "No timer to call for quorum server resolve %s\n",
              resolve_state_strings[resolve.state]);
        break;
    }
}

void lock_request_reply_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    uint32_t repn = 0;
    const std::string *stat = msg.get("stat");
    std::string s = stat ? *stat : "";
    bool numbered = qs_msg_number(msg, "repN", &repn);
    QSLOG(log, CL_LOG_EVENT, 3, "Lock request reply %u received. expecting %u, status=%s. timer_active=%d\n", repn,
          resolve.pending_reply_num, s.c_str(), resolve.timer_active);
    if (!numbered || resolve.pending_reply_num == 0 || repn > resolve.pending_reply_num) {
        QSLOG(log, CL_LOG_EVENT, 1, "Discard lock request reply %u: no such request outstanding\n", repn);
        return;
    }
    if (repn < resolve.pending_reply_num) {
        QSLOG(log, CL_LOG_EVENT, 3, "Discard lock request reply %u. Reply to old request\n", repn);
        return;
    }
    if (s == "lock_denied" && resolve.state == QS_SETTING) {
        QSLOG(log, CL_LOG_EVENT, 1, "Discard lock_denied reply %u to a set request\n", repn);
        return;
    }
    resolve.pending_reply_num = 0;
    stop_resolve_timer();
    const char *op = resolve.state == QS_GETTING ? "get" : "set";
    if (s == "granted") {
        QSLOG(log, CL_LOG_EVENT, 0, "Attempt to %s quorum server lock %s at %s succeeded\n", op, lock_id.c_str(),
              c->address.c_str());
        if (resolve.state == QS_GETTING) {
            resolve.lock_state_known = 1;
            report(CL_QUORUM_SATISFIED, 0, c, log);
        }
        set_resolve_state(QS_IDLE, c, log);
    } else if (s == "lock_denied") {
        QSLOG(log, CL_LOG_EVENT, 0, "Attempt to get quorum server lock %s at %s failed. Lock denied\n",
              lock_id.c_str(), c->address.c_str());
        resolve.lock_state_known = 0;
        report(CL_QUORUM_DENIED, 0, c, log);
        set_resolve_state(QS_IDLE, c, log);
    } else {
        QSLOG(log, CL_LOG_EVENT, 0, "Attempt to %s quorum server lock %s at %s failed. Reason:%s\n", op,
              lock_id.c_str(), c->address.c_str(), s.c_str());
        if (resolve.state == QS_GETTING) {
            resolve.lock_state_known = 0;
            report(CL_QUORUM_FAILED, 0, c, log);
        } else {
            set_resolve_state(QS_RESET_WAIT, c, log);
        }
    }
    if (conn_ready(c))
        notify_state(c, CL_QUORUM_USABLE, QS_REASON_NONE, log);
}

void verifying_verify_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    uint32_t held = verify_sequence(*resolve.pending_verify_map);
    uint32_t seq = verify_sequence(msg);
    if (seq == held) {
        QSLOG(log, CL_LOG_ACTION, 3, "Discarding verify with duplicate sequence %u from %s\n", seq,
              c->address.c_str());
        return;
    }
    if (held < seq) {
        send_verify_reply(*resolve.pending_verify_map, "verify_info_mismatch", log);
        resolve.pending_verify_map = msg;
        const std::string *op2 = msg.get("op-2");
        uint32_t next = op2 && *op2 == "set" ? QS_VERIFYING_SET : QS_VERIFYING_GET;
        if (next != resolve.state)
            set_resolve_state(next, c, log);
        return;
    }
    send_verify_reply(msg, "verify_info_mismatch", log);
}

void resolve_verify_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    const std::string *lid = msg.get("lid");
    if (!lid || *lid != lock_id) {
        QSLOG(log, CL_LOG_EVENT, 1, "Discarding verify request for lock %s from %s: not this cluster's lock\n",
              lid ? lid->c_str() : "", c->address.c_str());
        return;
    }
    if (resolve.state == QS_VERIFYING_GET || resolve.state == QS_VERIFYING_SET) {
        verifying_verify_handler(c, msg, log);
        return;
    }
    if (resolve.state == QS_GETTING || resolve.state == QS_SETTING) {
        // Our own lock request is outstanding: this node is a coordinator.
        QSLOG(log, CL_LOG_EVENT, 1, "Discarding verify request from %s while resolve is %s\n", c->address.c_str(),
              resolve_state_strings[resolve.state]);
        return;
    }
    uint32_t seq = verify_sequence(msg);
    const std::string &vinfo = *msg.get("vinfo");
    QSLOG(log, CL_LOG_EVENT, 3, "msg_incarnation=%d current_quorum_sequence=%d v1=%s v2=%s\n",
          static_cast<int>(seq), static_cast<int>(resolve.current_quorum_sequence), resolve.verify_info.c_str(),
          vinfo.c_str());
    if (seq == resolve.current_quorum_sequence) {
        if (vinfo != resolve.verify_info) {
            QSLOG(log, CL_LOG_EVENT, 0, "Unable to verify lock request for %s quorum sequence %u: %s differs from %s\n",
                  lock_id.c_str(), seq, vinfo.c_str(), resolve.verify_info.c_str());
            send_verify_reply(msg, "verify_info_mismatch", log);
            return;
        }
        QSLOG(log, CL_LOG_EVENT, 1, "Successfully verified lock request for %s quorum sequence %d\n",
              lock_id.c_str(), static_cast<int>(seq));
        send_verify_reply(msg, "ok", log);
        if (resolve.state == QS_ALLOWING_GET)
            report(CL_QUORUM_SATISFIED, 0, c, log);
        set_resolve_state(QS_IDLE, c, log);
        return;
    }
    if (seq < resolve.current_quorum_sequence) {
        QSLOG(log, CL_LOG_EVENT, 0,
              "Unable to verify lock request for %s. There was a reconfiguration. current quorum sequence=%d, "
              "message quorum sequence=%d, message=%s\n",
              resolve.verify_info.c_str(), static_cast<int>(resolve.current_quorum_sequence), static_cast<int>(seq),
              vinfo.c_str());
        send_verify_reply(msg, "verify_info_mismatch", log);
        return;
    }
    resolve.pending_verify_map = msg;
    const std::string *op2 = msg.get("op-2");
    set_resolve_state(op2 && *op2 == "set" ? QS_VERIFYING_SET : QS_VERIFYING_GET, c, log);
}

void resolve_read_handler(qs_connection *c, const qs_msg &msg, cl_clogh *log)
{
    const std::string op = msg.op();
    QSLOG(log, CL_LOG_EVENT, 3, "Received %s message from quorum server while resolve is %s.\n", op.c_str(),
          resolve_state_strings[resolve.state]);
    uint32_t seq;
    if (qs_msg_number(msg, "lkMsgSeq", &seq)) {
        QSLOG(log, CL_LOG_EVENT, 3, "lkMsgSeq is %d(%s) highest=%d. op=%s\n", static_cast<int>(seq),
              msg.get("lkMsgSeq")->c_str(), static_cast<int>(numbering.highest_lk_msg_seq), op.c_str());
        if (!qs_accept_lk_msg_seq(&numbering, seq)) {
            QSLOG(log, CL_LOG_EVENT, 1, "Discarding duplicate message %d (%d) from quorum server while resolve is %s\n",
                  static_cast<int>(seq), static_cast<int>(numbering.highest_lk_msg_seq),
                  resolve_state_strings[resolve.state]);
            return;
        }
    }
    if (op == "vrfy") {
        resolve_verify_handler(c, msg, log);
    } else if (op == "rply") {
        if (resolve.state == QS_GETTING || resolve.state == QS_SETTING) {
            lock_request_reply_handler(c, msg, log);
        } else {
            const std::string *repn = msg.get("repN");
            QSLOG(log, CL_LOG_EVENT, 1, "Discarding reply message %s from quorum server while resolve is %s\n",
                  repn ? repn->c_str() : "", resolve_state_strings[resolve.state]);
        }
    }
}

// ---- configuration -----------------------------------------------------------------

// Seconds (fractions allowed) of a map key as microseconds; 0 when absent,
// not a number, not above 0 or too large (logged).
uint32_t seconds_usec(yo *map, const char *key, bool truncate, cl_clogh *log)
{
    const char *text = yo_get_string(map, key);
    if (!text)
        return 0;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end || errno || !std::isfinite(v) || v <= 0 || v > 4294.0) {
        QSLOG(log, CL_LOG_EVENT, 0, "Ignoring %s \"%s\": not a time in seconds up to 4294\n", key, text);
        return 0;
    }
    if (truncate)
        v = std::floor(v);
    return static_cast<uint32_t>(std::llround(v * 1e6));
}

std::string timing_text()
{
    std::string a;
    for (const auto &c : connections)
        a += (a.empty() ? "" : ", ") + c->address;
    char buf[128];
    snprintf(buf, sizeof buf, " with polling interval %u and timeout %u\n", cl_quorum_ping_interval,
             cl_quorum_req_timeout);
    return a + buf;
}

void load_ip(const char *text, cl_clogh *log)
{
    for (const auto &c : connections)
        if (c->address == text)
            return;
    auto c = std::make_unique<qs_connection>();
    c->address = text;
    c->timer_name = "qm_conn_" + c->address;
    if (strchr(text, ':')) {
        auto *sa6 = reinterpret_cast<sockaddr_in6 *>(&c->sa);
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(QS_PORT);
        c->address_ok = hm_inet_pton(AF_INET6, text, &sa6->sin6_addr) > 0;
        if (!c->address_ok)
            QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "IPv6 address conversion failed for %s\n", text);
    } else {
        auto *sa4 = reinterpret_cast<sockaddr_in *>(&c->sa);
        sa4->sin_family = AF_INET;
        sa4->sin_port = htons(QS_PORT);
        c->address_ok = hm_inet_pton(AF_INET, text, &sa4->sin_addr) > 0;
        if (!c->address_ok)
            QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "IPv4 address conversion failed for %s\n", text);
    }
    c->salen = c->address_ok ? hm_sockaddr_len(reinterpret_cast<sockaddr *>(&c->sa)) : 0;
    connections.push_back(std::move(c));
}

} // namespace

uint32_t cl_quorum_server_config(uint32_t member_id, yo *map, cl_clogh *log)
{
    if (initialized) {
        QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server client configured twice\n");
        return CL_QUORUM_UNKNOWN;
    }
    const char *cluster = yo_get_string(map, "cluster_name");
    yo *addrs = yo_get_yo(map, "quorum_ip_addresses");
    if (!cluster || !*cluster || !addrs || !yo_is_list(addrs) || yo_list_size(addrs) == 0) {
        QSLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server configuration without cluster_name or address\n");
        return CL_QUORUM_UNKNOWN;
    }
    quorum_server_event_queue = cl_create_event_queue("qs client", event_handler, 1);
    cl_select_add_fd_user(FD_USER, handle_read_socket, handle_write_socket, handle_error_socket);
    initialized = true;
    resolve = qs_resolve();
    qs_numbering_configure(&numbering);
    device_ready = 0;
    cluster_start_time = static_cast<long long>(time(nullptr));
    lock_id = qs_lock_id(cluster);
    local_member_id = member_id;
    local_member_name = member_name(member_id);
    for (cl_list2_element *e = cl_list2_first(yo_get_list(addrs)); e; e = cl_list2_next(e)) {
        yo *node = static_cast<yo *>(cl_list2_element_get_data(e));
        const char *text = node && yo_is_string(node) ? yo_string_get(node) : nullptr;
        if (text)
            load_ip(text, log);
    }
    if (uint32_t v = seconds_usec(map, "quorum_polling_interval", false, log))
        cl_quorum_ping_interval = v;
    if (uint32_t v = seconds_usec(map, "quorum_timeout", false, log)) {
        cl_quorum_req_timeout = v;
        cl_quorum_ping_timeout = v;
    }
    if (quorum_smart_logic_enabled)
        qs_arbitration_time = seconds_usec(map, "quorum_arbitration_time", true, log);
    qs_msg_version_in_use = qs_msg_version(connections.size());
    QSLOG(log, CL_LOG_ACTION, 1, "Using quorum server messageverion %d\n", static_cast<int>(qs_msg_version_in_use));
    for (size_t i = 0; i < connections.size(); i++)
        conn_entry(connections[i].get(), log);
    QSLOG(log, CL_LOG_ACTION, 0, "Configured quorum server at address(es) %s", timing_text().c_str());
    return is_device_ready() ? CL_QUORUM_USABLE : CL_QUORUM_UNKNOWN;
}

void cl_quorum_server_shutdown(cl_clogh *)
{
    if (!initialized)
        return;
    initialized = false;
    stop_resolve_timer();
    resolve.pending_verify_map.reset();
    for (auto &c : connections) {
        stop_conn_timer(c.get());
        connection_cleanup(c.get());
    }
    connections.clear();
    cl_select_drop_fd_user(FD_USER);
    cl_delete_event_queue(quorum_server_event_queue);
    quorum_server_event_queue = nullptr;
    resolve = qs_resolve();
    lock_id.clear();
    local_member_name.clear();
    device_ready = 0;
}

void cl_quorum_server_unconfig(cl_clogh *log)
{
    std::string text = timing_text();
    cl_quorum_server_shutdown(log);
    QSLOG(log, CL_LOG_ACTION, 0, "Unconfigured quorum server at address(es) %s", text.c_str());
}

uint32_t cl_quorum_server_resolve(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    resolve.lock_state_known = 0;
    if (coordinator == local_member_id) {
        if (quorum_smart_logic_enabled && resolve.state == QS_ALLOWING_GET)
            return CL_QUORUM_DENIED;
        return get_or_set(member_ids, coordinator, sequence, QS_GETTING, log);
    }
    uint32_t result = get_or_set(member_ids, coordinator, sequence, QS_ALLOWING_GET, log);
    if (quorum_smart_logic_enabled && result == CL_QUORUM_SATISFIED && resolve.state == QS_ALLOWING_GET)
        set_resolve_state(QS_IDLE, nullptr, log);
    return result;
}

uint32_t cl_quorum_server_reset(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    if (coordinator == local_member_id) {
        resolve.lock_state_known = 1;
        if (quorum_smart_logic_enabled && resolve.state == QS_ALLOWING_GET)
            return CL_QUORUM_DENIED;
        get_or_set(member_ids, coordinator, sequence, QS_SETTING, log);
        return CL_QUORUM_SATISFIED;
    }
    resolve.lock_state_known = 0;
    get_or_set(member_ids, coordinator, sequence, QS_ALLOWING_SET, log);
    return CL_QUORUM_SATISFIED;
}

void cl_reset_resolve_state(cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    if (initialized && device_ready && (resolve.state == QS_VERIFYING_GET || resolve.state == QS_VERIFYING_SET)) {
        resolve.pending_verify_map.reset();
        set_resolve_state(QS_IDLE, nullptr, log);
    }
    hm_thread_mutex_unlock(&quorum_lock);
}

bool qs_client_connection(size_t index, qs_connection_view *out)
{
    if (index >= connections.size())
        return false;
    const qs_connection *c = connections[index].get();
    *out = {c->address, c->state, c->notified_state, c->notified_reason, c->last_timer_usec, c->fd};
    return true;
}

void qs_client_resolve_view(qs_resolve_view *out)
{
    *out = {resolve.state,          device_ready, resolve.lock_state_known, resolve.pending_verify_map ? 1 : 0,
            resolve.last_timer_usec, qs_msg_version_in_use, numbering.request_sequence};
}

namespace {

int dev_configure(uint32_t local_id, yo *map, yo *, cl_clogh *log)
{
    return static_cast<int>(cl_quorum_server_config(local_id, map, log));
}
uint32_t dev_resolve(cl_list2 *ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    return cl_quorum_server_resolve(ids, coordinator, sequence, log);
}
uint32_t dev_reset(cl_list2 *ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    return cl_quorum_server_reset(ids, coordinator, sequence, log);
}
void dev_done(cl_clogh *) {}

} // namespace

const cl_quorum_device cl_quorum_server_device = {
    "server",         dev_configure,  cl_quorum_server_unconfig, dev_resolve, dev_reset, dev_done,
    cl_reset_resolve_state, cl_quorum_server_shutdown, nullptr,
};
