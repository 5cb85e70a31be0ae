// Group messaging connection states: members, routes and the transport;
// new memberships, who connects, the identity exchange, closing and
// reconnecting routes, the ping round and the select-loop handlers.
//
// Between two members the lower id connects (one TCP connection per
// heartbeat address) and sends its identity; the higher id accepts, keeps
// the connection as a pending identity until the identity names the member
// whose address it came from, answers with its own identity, and the route
// is READY. A member is READY with one usable route; the transport is READY
// when every member of the current membership is. Routes that fail go to
// ERROR and are retried by timers; a member losing its last route makes the
// transport ERROR, which membership takes as a reason to re-form.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman.h"

namespace {

struct pending_extra {
    int fd;
    uint32_t member_id;    // the member whose address the connection came from
    uint32_t identified;   // sender of the identity already received, 0 = none
};
std::vector<pending_extra> pending_info;

void free_state(void *p)
{
    auto *s = static_cast<gmsg_state *>(p);
    cl_gmsg_delete_state(&s);
}

gmsg_state *snapshot()
{
    auto *st = static_cast<gmsg_state *>(hm_alloc(sizeof(gmsg_state)));
    st->incarnation = gmsg_incarnation;
    st->transport_state = gmsg_transport_state;
    st->num_members = 0;
    size_t n = gmsg_current_config ? gmsg_current_config->members.size() : 0;
    st->members = static_cast<uint32_t *>(hm_alloc(sizeof(uint32_t) * (n ? n : 1)));
    if (gmsg_current_config)
        for (auto &m : gmsg_current_config->members)
            if (m->s.state == GMSG_MEMBER_EXPECTED || m->s.state == GMSG_MEMBER_READY)
                st->members[st->num_members++] = m->id;
    return st;
}

// The local TCP route an outgoing connection to remote leaves from.
gmsg_route *matching_local_route(const gmsg_route *remote)
{
    for (auto &l : gmsg_local_member->routes) {
        if (l->type != GMSG_TCP)
            continue;
        if (remote->route_id != 0 && l->route_id == remote->route_id)
            return l.get();
        if (gmsg_route_addr(l.get())->sa_family == gmsg_route_addr(remote)->sa_family &&
            hm_same_subnet(gmsg_route_addr(remote), gmsg_route_addr(l.get()), reinterpret_cast<const sockaddr *>(&l->netmask)))
            return l.get();
    }
    return nullptr;
}

int send_identity(gmsg_route *route, cl_clogh *log)
{
    gmsg_header h;
    gmsg_setup_header(&h, IDENTITY_OP, 0, 0, 0, log);
    uint8_t hdr[GMSG_HEADER_LEN];
    gmsg_header_encode(&h, hdr);
    msghdr *msg = cl_msg_create(1);
    cl_msg_set_next_vector(msg, hdr, sizeof hdr);
    int rc = cl_msg_tcp_send2(route->s.fd, msg, log);
    int err = errno;
    cl_msg_delete(&msg);
    if (rc != 0 && err == EAGAIN)
        rc = 0; // queued whole by the transport
    errno = err;
    return rc;
}

void log_connected(gmsg_route *route, cl_clogh *log)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(route->s.fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "getsockname returned %s.\n", strerror(errno));
    else
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Connected to %s (local address:port %s)\n",
                gmsg_route_addr_text(route), gmsg_addr_text(reinterpret_cast<sockaddr *>(&local)).c_str());
}

void connected(gmsg_route *route, cl_clogh *log)
{
    cl_msg_set_read_ahead(route->s.fd, 1);
    gmsg_watch_read(route);
    log_connected(route, log);
    if (send_identity(route, log) != 0) {
        gmsg_close_route(route, errno, "identity send failed", log);
        return;
    }
    route->s.socket_state = GMSG_SOCKET_IDENTIFIED;
}

// Initiator side of one route.
void start_connect(gmsg_route *route, cl_clogh *log)
{
    gmsg_route *local = matching_local_route(route);
    if (!local) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_REM, "Unable to find matching local route for remote IP %s.\n",
                gmsg_route_addr_text(route));
        gmsg_dump_locked(log);
        CL_CABORT(CL_MOD_REM, "no matching local route");
    }
    sockaddr_storage from = local->address;
    if (from.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&from)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port = 0;
    int fd = -1;
    int rc = cl_msg_tcp_connect2(gmsg_route_addr(route), route->address_length, reinterpret_cast<sockaddr *>(&from),
                                 local->address_length, &fd, nullptr, log);
    int err = errno;
    if (fd >= 0) {
        route->s.fd = fd;
        route->s.socket_state = SOCKET_CONNECTING;
    }
    if (rc == 0) {
        connected(route, log);
        return;
    }
    if (err == EINPROGRESS && fd >= 0) {
        gmsg_watch_write(route);
        return;
    }
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM, "Unable to connect to IP route %s: %s\n",
            gmsg_route_addr_text(route), strerror(err));
    if (fd >= 0) {
        gmsg_close_route(route, err, "connect failed", log);
    } else {
        route->s.socket_state = GMSG_SOCKET_ERROR;
        gmsg_close_route(route, err, "connect failed", log);
    }
}

void member_connect(gmsg_member *m, cl_clogh *log)
{
    if (m == gmsg_local_member)
        return;
    if (m->s.state != GMSG_MEMBER_EXPECTED && m->s.state != GMSG_MEMBER_READY)
        return;
    for (auto &r : m->routes)
        if (r->type == GMSG_TCP && r->s.socket_state == GMSG_SOCKET_ERROR && r->s.fd < 0)
            r->s.socket_state = GMSG_SOCKET_UNUSED;
    for (auto &r : m->routes) {
        if (r->type != GMSG_TCP || r->s.socket_state != GMSG_SOCKET_UNUSED)
            continue;
        if (m->id < gmsg_local_member->id)
            r->s.socket_state = SOCKET_IDENTIFYING;
        else
            start_connect(r.get(), log);
    }
}

pending_extra *extra_of(int fd)
{
    for (auto &e : pending_info)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

// The remote member's TCP route a connection from peer belongs to: the
// route on that very address, else the one in its subnet.
gmsg_route *route_for_peer(gmsg_member *m, const sockaddr *peer, cl_clogh *log)
{
    for (auto &r : m->routes)
        if (r->type == GMSG_TCP && hm_same_ip(gmsg_route_addr(r.get()), peer))
            return r.get();
    for (auto &r : m->routes)
        if (r->type == GMSG_TCP && gmsg_route_addr(r.get())->sa_family == peer->sa_family &&
            hm_same_subnet(gmsg_route_addr(r.get()), peer, reinterpret_cast<const sockaddr *>(&r->netmask))) {
            cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_REM, "Found route matching %s\n", gmsg_ip_text(peer).c_str());
            return r.get();
        }
    return nullptr;
}

enum class take { handed, keep, refuse };

// Hands a pending identity to its route when the route waits for it.
take take_up_identity(const gmsg_pending_identity &p, const pending_extra &e, gmsg_route **route, cl_clogh *log)
{
    const sockaddr *peer = reinterpret_cast<const sockaddr *>(&p.peer);
    gmsg_member *m = gmsg_lookup_member(gmsg_current_config, e.identified);
    if (!m || m == gmsg_local_member) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Identity message from unknown member %d, discarding\n",
                int(e.identified));
        return take::refuse;
    }
    gmsg_route *r = route_for_peer(m, peer, log);
    if (!r) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM, "Identity message from non-heartbeat address %s, port %hu, discarding\n",
                gmsg_ip_text(peer).c_str(), ntohs(hm_sockaddr_port(peer)));
        return take::refuse;
    }
    cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_REM, "Route %s peername is %s\n", gmsg_route_addr_text(r),
            gmsg_addr_text(peer).c_str());
    // A route that holds a connection refuses a second one; a route of a
    // member in the membership without one waits for this one at once,
    // without a reconnect timer or a new membership.
    if (r->s.fd >= 0) {
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_REM, "Unexpected connection state, cannot connect on a usable route\n");
        return take::refuse;
    }
    if ((r->s.socket_state == GMSG_SOCKET_UNUSED || r->s.socket_state == GMSG_SOCKET_ERROR) && r->s.fd < 0 &&
        (m->s.state == GMSG_MEMBER_EXPECTED || m->s.state == GMSG_MEMBER_READY))
        r->s.socket_state = SOCKET_IDENTIFYING;
    if (r->s.socket_state != SOCKET_IDENTIFYING) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Pending identity message for %d\n", p.fd);
        return take::keep;
    }
    *route = r;
    return take::handed;
}

void establish_from_pending(gmsg_pending_identity p, gmsg_route *r, cl_clogh *log)
{
    cl_select_drop_read_fd(GMSG_SELECT_USER, p.fd);
    r->s.fd = p.fd;
    // Only now: a pending identity is read a frame at a time, so nothing
    // after the identity has been read yet.
    cl_msg_set_read_ahead(r->s.fd, 1);
    gmsg_watch_read(r);
    if (send_identity(r, log) != 0) {
        gmsg_close_route(r, errno, "identity send failed", log);
        return;
    }
    gmsg_route_established(r, log);
}

// Examines pending identity i; true when it was removed.
bool examine_pending(size_t i, cl_clogh *log)
{
    gmsg_pending_identity p = gmsg_pending_identities[i];
    pending_extra *e = extra_of(p.fd);
    if (!e || e->identified == 0)
        return false;
    gmsg_route *r = nullptr;
    switch (take_up_identity(p, *e, &r, log)) {
    case take::keep:
        return false;
    case take::refuse:
        gmsg_forget_pending_identity(p.fd, true);
        return true;
    case take::handed:
        break;
    }
    gmsg_forget_pending_identity(p.fd, false);
    establish_from_pending(p, r, log);
    return true;
}

void read_pending_identity(int fd, cl_clogh *log)
{
    auto it = std::find_if(gmsg_pending_identities.begin(), gmsg_pending_identities.end(),
                           [fd](const gmsg_pending_identity &p) { return p.fd == fd; });
    if (it == gmsg_pending_identities.end())
        return; // forgotten meanwhile
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
        if (errno == EAGAIN)
            return;
        gmsg_forget_pending_identity(fd, true);
        return;
    }
    pending_extra *e = extra_of(fd);
    gmsg_header h{};
    bool ok = len >= GMSG_HEADER_LEN;
    if (ok)
        gmsg_header_decode(static_cast<uint8_t *>(data), &h);
    cl_msg_free(&data);
    if (e->identified != 0) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM,
                "Second message on a pending identity from member %u on fd %d, closing\n", e->identified, fd);
        gmsg_forget_pending_identity(fd, true);
        return;
    }
    if (!ok || h.op != IDENTITY_OP) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Invalid identity message from unknown member %d, discarding\n",
                int(h.sender_id));
        gmsg_forget_pending_identity(fd, true);
        return;
    }
    if (!gmsg_lookup_member(gmsg_current_config, h.sender_id) || h.sender_id != e->member_id) {
        // The identity must name the member whose address the connection
        // came from; anything else is a peer posing as another member.
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Identity message from unknown member %d, discarding\n",
                int(h.sender_id));
        gmsg_forget_pending_identity(fd, true);
        return;
    }
    e->identified = h.sender_id;
    examine_pending(size_t(it - gmsg_pending_identities.begin()), log);
}

void accept_connection(gmsg_route *listen_route, cl_clogh *log)
{
    int fd = -1;
    if (cl_msg_tcp_accept(listen_route->s.fd, &fd, log) != 0) {
        int err = errno;
        switch (err) {
        case ENOBUFS: case ENOMEM: case EINVAL: case EAGAIN: case ENFILE: case ENOSR: case EMFILE:
        case ECONNABORTED:
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Unable to accept connection due to %s\n", strerror(err));
            return;
        default:
            // Nothing was accepted; the listener stays as it is.
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_REM, "Accept failed: %s\n", strerror(err));
            return;
        }
    }
    gmsg_pending_identity p{};
    p.fd = fd;
    p.peer_length = sizeof p.peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&p.peer), &p.peer_length) != 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Unable to retrieve peer socket address: %s\n", strerror(errno));
        cl_msg_close(fd);
        return;
    }
    const sockaddr *peer = reinterpret_cast<sockaddr *>(&p.peer);
    gmsg_member *from = nullptr;
    for (auto &m : gmsg_current_config->members)
        if (m.get() != gmsg_local_member && gmsg_member_has_address(m.get(), peer)) {
            from = m.get();
            break;
        }
    if (!from) {
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_REM, "Unexpected connection from a non-heartbeat address %s discarding\n",
                gmsg_ip_text(peer).c_str());
        cl_msg_close(fd);
        return;
    }
    if (from->id > gmsg_local_member->id) {
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_REM, "Unexpected member connecting to local member\n");
        cl_msg_close(fd);
        return;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Accepted connection from %s on fd %d\n", gmsg_addr_text(peer).c_str(), fd);
    if (cl_select_add_read_fd(GMSG_SELECT_USER, fd, nullptr) != 0) {
        cl_msg_close(fd);
        return;
    }
    gmsg_pending_identities.push_back(p);
    pending_info.push_back(pending_extra{fd, from->id, 0});
}

void read_datagram(gmsg_route *route, cl_clogh *log)
{
    void *data = nullptr;
    uint32_t len = 0;
    sockaddr_storage from{};
    if (cl_msg_udp_recv2(route->s.fd, &data, &len, reinterpret_cast<sockaddr *>(&from), nullptr, log) != 0) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM, "cl_msg_udp_recv2 failed on fd %d with errno %d\n", route->s.fd,
                errno);
        return;
    }
    gmsg_process_message(route, data, len, reinterpret_cast<sockaddr *>(&from), log);
}

// A datagram route is where the heartbeats of every member arrive, while a
// TCP route carries one member's messages; the loop calls each ready
// descriptor's handler once a turn. Reading one datagram a call would give
// all members' heartbeats together the share of one TCP route: after a
// formation every member sends at the same moment, and while the package
// manager's exchange keeps the TCP routes busy (a turn then reads a message
// from each of them), the last of such a burst waits a turn for every
// datagram ahead of it and is read after its sender's health time has run
// out. So the datagrams waiting when the route is served are read in one
// call, up to a bound that keeps a flood from holding the loop: about as
// many heartbeat-sized datagrams as the receive buffer holds.
constexpr int DATAGRAMS_PER_CALL = 256;

void read_datagrams(gmsg_route *route, cl_clogh *log)
{
    const gmsg_config *config = gmsg_current_config;
    for (int i = 0; i < DATAGRAMS_PER_CALL; i++) {
        read_datagram(route, log);
        // Handling a message may close the route or end the configuration.
        if (gmsg_shutdown_completed || gmsg_current_config != config || route->s.fd < 0)
            return;
        // The size of the next datagram; none waiting (or an empty one,
        // left for the next turn): done.
        int next = 0;
        if (ioctl(route->s.fd, FIONREAD, &next) != 0 || next <= 0)
            return;
    }
}

void read_identity_reply(gmsg_route *route, void *data, uint32_t len, cl_clogh *log)
{
    gmsg_header h{};
    bool ok = len >= GMSG_HEADER_LEN;
    if (ok)
        gmsg_header_decode(static_cast<uint8_t *>(data), &h);
    cl_msg_free(&data);
    if (!ok || h.op != IDENTITY_OP) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Invalid identity message from unknown member %d, discarding\n",
                int(h.sender_id));
        gmsg_close_route(route, EPROTO, "invalid identity", log);
        return;
    }
    if (h.sender_id != route->member->id) {
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Identity message from member %u on a route to member %u, closing\n",
                h.sender_id, route->member->id);
        gmsg_close_route(route, EPROTO, "identity of another member", log);
        return;
    }
    gmsg_route_established(route, log);
}

// A route's socket reads ahead: the messages a peer's batched sends put in
// one segment come out of one read. A call handles a few of them, in order,
// and leaves the rest where they are: a turn of the select loop then costs
// a few messages per busy route, as it did when each message was read on
// its own, and the heartbeats and timer pops the loop delivers between
// turns are not held up behind every message of every route. The bytes
// already read do not make the socket readable, so a route left holding a
// whole message asks the loop to call again on the next turn without
// waiting; the next read of the socket waits for the next wake-up.
constexpr int TCP_MESSAGES_PER_CALL = 4;

void read_tcp(gmsg_route *route, cl_clogh *log)
{
    const gmsg_config *config = gmsg_current_config;
    const int fd = route->s.fd;
    for (int i = 0; i < TCP_MESSAGES_PER_CALL; i++) {
        void *data = nullptr;
        uint32_t len = 0;
        if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
            int err = errno;
            if (err == EAGAIN)
                return;
            gmsg_close_route(route, err, strerror(err), log);
            gmsg_dump_locked(log);
            return;
        }
        if (route->s.socket_state == GMSG_SOCKET_IDENTIFIED)
            read_identity_reply(route, data, len, log);
        else if (route->s.socket_state == GMSG_SOCKET_READY || route->s.socket_state == GMSG_SOCKET_FULL)
            gmsg_process_message(route, data, len, nullptr, log);
        else
            cl_msg_free(&data);
        // A message may have closed the route or ended the configuration.
        if (gmsg_shutdown_completed || gmsg_current_config != config || route->s.fd != fd ||
            !cl_msg_tcp_recv_ready(fd))
            return;
    }
    cl_select_mark_read_ready(GMSG_SELECT_USER, fd);
}

} // namespace

// --- predicates ----------------------------------------------------------------

bool gmsg_route_is_usable(const gmsg_route *r)
{
    return (r->s.socket_state == GMSG_SOCKET_READY || r->s.socket_state == GMSG_SOCKET_FULL) && !r->paused;
}

bool gmsg_member_is_usable(const gmsg_member *m)
{
    return m->s.state == GMSG_MEMBER_READY;
}

bool gmsg_member_need_ready(const gmsg_member *m)
{
    return m->s.state != GMSG_MEMBER_UNUSED && m->s.state != GMSG_MEMBER_CONFIGURED;
}

bool gmsg_now(uint64_t *hi, uint64_t *low, cl_clogh *log)
{
    tsb now{};
    int rc = cl_kepd_query_current_time(&now);
    if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_REM, "Could not get time since boot: %s\n", strerror(rc));
        return false;
    }
    *hi = now.tsb_hi;
    *low = now.tsb_low;
    return true;
}

// --- transport state --------------------------------------------------------------

void gmsg_set_transport_state(int state, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Setting gmsg transport state to %s (from %s)\n",
            gmsg_transport_state_name(state), gmsg_transport_state_name(gmsg_transport_state));
    gmsg_transport_state = state;
    for (auto &s : gmsg_subscriptions)
        cl_enqueue_event(s.queue, cl_create_event(CL_GMSG_STATE_EVENT, snapshot(), free_state));
}

void gmsg_check_ready(cl_clogh *log)
{
    gmsg_dump_locked(log);
    if (gmsg_transport_state == GMSG_TRANSPORT_READY)
        return;
    for (auto &m : gmsg_current_config->members)
        if (gmsg_member_need_ready(m.get()) && m->s.state != GMSG_MEMBER_READY) {
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Member %s still isn't ready\n", m->name.c_str());
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM,
                    "One of the members are not ready! So not settingtransport state to READY\n");
            return;
        }
    gmsg_set_transport_state(GMSG_TRANSPORT_READY, log);
}

void gmsg_route_established(gmsg_route *route, cl_clogh *log)
{
    route->s.socket_state = GMSG_SOCKET_READY;
    gmsg_member *m = route->member;
    if (m->s.state == GMSG_MEMBER_EXPECTED || m->s.state == GMSG_MEMBER_ERROR)
        m->s.state = GMSG_MEMBER_READY;
    if (route->twin) {
        route->twin->route_atc = false;
        route->twin->seen_udp_traffic = false;
    }
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Route established on %s with fd %d to member %s\n",
            gmsg_route_addr_text(route), route->s.fd, m->name.c_str());
    gmsg_now(&route->last_receive_hi, &route->last_receive_low, log);
    gmsg_check_ready(log);
}

// --- closing --------------------------------------------------------------------------

void gmsg_close_route(gmsg_route *route, int error, const char *reason, cl_clogh *log)
{
    gmsg_member *m = route->member;
    if (route->s.fd >= 0) {
        CL_CASSERT(log, CL_MOD_REM, route->s.socket_state != GMSG_SOCKET_UNUSED);
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Closing route %s on fd %d to %s: %s\n",
                gmsg_route_addr_text(route), route->s.fd, m->name.c_str(), reason);
        gmsg_unwatch_read(route);
        gmsg_unwatch_write(route);
        cl_msg_close(route->s.fd);
        route->s.fd = -1;
    }
    if (route->twin) {
        route->twin->route_atc = true;
        route->twin->seen_udp_traffic = false;
    }
    m->member_atc = true;
    route->paused = false;
    route->pause_id = 0;
    route->last_receive_hi = route->last_receive_low = 0;
    // Gathered messages were for this connection only.
    route->gathered.clear();
    if (error != 0) {
        cl_timer2_start_secs_e("gmsg quick reconnect", gmsg_quick_reconnect_interval, gmsg_queue, nullptr);
        route->s.socket_state = GMSG_SOCKET_ERROR;
        cl_timer2_start_e("gmsg reconnect", error == ECONNREFUSED ? GMSG_RECONNECT_REFUSED_USEC : gmsg_reconnect_usec,
                          gmsg_queue, nullptr);
    } else {
        route->s.socket_state = GMSG_SOCKET_UNUSED;
    }
    if (m->s.state == GMSG_MEMBER_READY && m != gmsg_local_member &&
        std::none_of(m->routes.begin(), m->routes.end(),
                     [](const std::unique_ptr<gmsg_route> &r) { return gmsg_route_is_usable(r.get()); })) {
        m->s.state = GMSG_MEMBER_ERROR;
        gmsg_close_member(m, log);
        gmsg_set_transport_state(GMSG_TRANSPORT_ERROR, log);
    }
}

void gmsg_close_member(gmsg_member *m, cl_clogh *log)
{
    gmsg_close_pending_replies(m->id, log);
    m->tcp_received_id = 0;
    m->tcp_send_id = 1;
    for (auto &r : m->routes) {
        int st = r->s.socket_state;
        if (st != GMSG_SOCKET_UNUSED && st != GMSG_SOCKET_ERROR && st != SOCKET_IDENTIFYING && r->s.fd >= 0)
            gmsg_close_route(r.get(), 0, "closing member", log);
        if (r->s.fd >= 0) { // an ERROR route never keeps a socket; be safe
            gmsg_unwatch_read(r.get());
            gmsg_unwatch_write(r.get());
            cl_msg_close(r->s.fd);
            r->s.fd = -1;
        }
        r->s.socket_state = GMSG_SOCKET_UNUSED;
        r->paused = false;
    }
}

void gmsg_reset_members(cl_clogh *log)
{
    for (auto &m : gmsg_current_config->members) {
        if (m.get() == gmsg_local_member || m->s.state != GMSG_MEMBER_READY)
            continue;
        if (std::any_of(m->routes.begin(), m->routes.end(),
                        [](const std::unique_ptr<gmsg_route> &r) { return gmsg_route_is_usable(r.get()); }))
            continue;
        m->s.state = GMSG_MEMBER_ERROR;
        gmsg_close_member(m.get(), log);
        gmsg_set_transport_state(GMSG_TRANSPORT_ERROR, log);
    }
}

void gmsg_reconnect(cl_clogh *log)
{
    if (!gmsg_current_config || !gmsg_local_member)
        return;
    for (auto &m : gmsg_current_config->members)
        member_connect(m.get(), log);
}

void gmsg_quick_reconnect(cl_clogh *log)
{
    gmsg_dump_locked(log);
    for (auto &m : gmsg_current_config->members)
        if (m.get() != gmsg_local_member && gmsg_member_need_ready(m.get()) && m->revision <= 2)
            return;
    bool wanted = false, traffic = false;
    for (auto &m : gmsg_current_config->members) {
        if (m.get() == gmsg_local_member)
            continue;
        if (!gmsg_member_need_ready(m.get())) {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Member(%d) is not ready\n", int(m->id));
            continue;
        }
        bool member_wanted = false;
        for (auto &r : m->routes) {
            if (r->type != GMSG_UDP || !r->twin)
                continue;
            if (r->twin->s.socket_state == GMSG_SOCKET_READY)
                continue;
            if (m->id < gmsg_local_member->id && r->twin->s.socket_state == SOCKET_IDENTIFYING)
                continue;
            if (r->route_atc) {
                member_wanted = wanted = true;
                if (r->seen_udp_traffic)
                    traffic = true;
                m->member_atc = true;
            }
        }
        if (!member_wanted)
            m->member_atc = false;
    }
    if (traffic) {
        gmsg_reconnect(log);
        cl_timer2_start_secs_e("gmsg quick reconnect", gmsg_quick_reconnect_interval, gmsg_queue, nullptr);
    } else if (wanted) {
        cl_timer2_start_secs_e("gmsg quick reconnect", gmsg_quick_reconnect_interval, gmsg_queue, nullptr);
    }
}

void gmsg_ping_round(cl_clogh *log)
{
    bool any_reset = false;
    for (auto &m : gmsg_current_config->members) {
        if (m.get() == gmsg_local_member || m->revision < 3)
            continue;
        bool heartbeat = false, timed_out = false;
        for (auto &r : m->routes) {
            if (r->type == GMSG_UDP) {
                heartbeat = heartbeat || m->heartbeat_seen;
                m->heartbeat_seen = false;
                continue;
            }
            if (r->s.socket_state != GMSG_SOCKET_READY && r->s.socket_state != GMSG_SOCKET_FULL)
                continue;
            uint64_t hi = 0, low = 0;
            if (!gmsg_now(&hi, &low, log))
                continue;
            uint64_t ms = low > r->last_receive_low ? (low - r->last_receive_low) * 1000 / uint64_t(get_hz()) : 0;
            if (ms > gmsg_max_route_timeout_msecs) {
                cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM,
                        "Route timeout interval exceeded by %d milliseconds for route %s with route id %d of member %s\n",
                        int(ms), gmsg_route_addr_text(r.get()), int(r->route_id), m->name.c_str());
                timed_out = true;
            }
        }
        if (!timed_out)
            continue;
        if (heartbeat) {
            gmsg_send_member_reset(m.get(), log);
            bool was_ready = m->s.state == GMSG_MEMBER_READY;
            if (was_ready)
                m->s.state = GMSG_MEMBER_ERROR;
            gmsg_close_member(m.get(), log);
            if (was_ready)
                gmsg_set_transport_state(GMSG_TRANSPORT_ERROR, log);
            any_reset = true;
        } else {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Member reset op is not sent to member %swith id %u\n",
                    m->name.c_str(), m->id);
        }
    }
    gmsg_send_ping(log);
    if (any_reset)
        for (auto &m : gmsg_current_config->members)
            gmsg_close_pending_replies(m->id, log);
    cl_timer2_start_secs_e("gmsg ping", gmsg_ping_interval, gmsg_queue, nullptr);
}

// --- pending identities -------------------------------------------------------------

void gmsg_forget_pending_identity(int fd, bool close_it)
{
    auto it = std::find_if(gmsg_pending_identities.begin(), gmsg_pending_identities.end(),
                           [fd](const gmsg_pending_identity &p) { return p.fd == fd; });
    if (it == gmsg_pending_identities.end())
        return;
    gmsg_pending_identities.erase(it);
    pending_info.erase(std::remove_if(pending_info.begin(), pending_info.end(),
                                      [fd](const pending_extra &e) { return e.fd == fd; }),
                       pending_info.end());
    if (close_it) {
        cl_select_drop_read_fd(GMSG_SELECT_USER, fd);
        cl_msg_close(fd);
    }
}

void gmsg_examine_pending_identities(cl_clogh *log)
{
    for (size_t i = 0; i < gmsg_pending_identities.size();)
        if (!examine_pending(i, log))
            i++;
}

void gmsg_state_shutdown(void)
{
    while (!gmsg_pending_identities.empty())
        gmsg_forget_pending_identity(gmsg_pending_identities.front().fd, true);
    pending_info.clear();
    gmsg_subscriptions.clear();
}

// --- entry points ----------------------------------------------------------------------

void cl_gmsg_set_members(uint32_t incarnation, const uint32_t *ids, uint32_t count, cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_current_config)
        return;
    gmsg_incarnation = incarnation;
    gmsg_transport_state = GMSG_TRANSPORT_IN_PROGRESS;
    for (auto &m : gmsg_current_config->members) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Member state for %d is %s\n", int(m->id),
                gmsg_member_state_name(m->s.state));
        bool listed = std::find(ids, ids + count, m->id) != ids + count;
        int &st = m->s.state;
        CL_CASSERT(log, CL_MOD_REM, st != MEMBER_CLOSING);
        if (listed) {
            if (m.get() == gmsg_local_member)
                st = GMSG_MEMBER_READY;
            else if (st == GMSG_MEMBER_CONFIGURED || st == GMSG_MEMBER_ERROR)
                st = GMSG_MEMBER_EXPECTED;
        } else if (m.get() == gmsg_local_member) {
            // Left out itself: its listening and bound sockets stay, or it
            // could never be reached again before the next configuration.
            if (st == GMSG_MEMBER_READY)
                gmsg_close_pending_replies(m->id, log);
            st = GMSG_MEMBER_CONFIGURED;
        } else if (st == GMSG_MEMBER_READY || st == GMSG_MEMBER_EXPECTED || st == GMSG_MEMBER_ERROR) {
            st = MEMBER_CLOSING;
            gmsg_close_member(m.get(), log);
            st = GMSG_MEMBER_CONFIGURED;
        } else {
            st = GMSG_MEMBER_CONFIGURED;
        }
    }
    for (auto &m : gmsg_current_config->members)
        member_connect(m.get(), log);
    gmsg_check_ready(log);
    gmsg_examine_pending_identities(log);
}

void cl_gmsg_state_subscribe(cl_event_queue *queue, void *value, cl_clogh *)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed)
        return;
    gmsg_subscriptions.push_back(gmsg_subscription{queue, value});
}

void cl_gmsg_state_unsubscribe(cl_event_queue *queue, void *value, cl_clogh *)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    for (auto it = gmsg_subscriptions.begin(); it != gmsg_subscriptions.end(); ++it)
        if (it->queue == queue && it->value == value) {
            gmsg_subscriptions.erase(it);
            return;
        }
}

gmsg_state *cl_gmsg_get_state(cl_clogh *)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_initialized)
        return nullptr;
    return snapshot();
}

void cl_gmsg_delete_state(gmsg_state **state)
{
    if (!state || !*state)
        return;
    hm_free((*state)->members);
    hm_free(*state);
    *state = nullptr;
}

void cl_gmsg_state_to_string(const gmsg_state *state, cl_var_buf *buf)
{
    cl_append_to_var_buf(buf, "%s incarnation %d members ", gmsg_transport_state_name(state->transport_state),
                         int(state->incarnation));
    for (uint32_t i = 0; i < state->num_members; i++)
        cl_append_to_var_buf(buf, " %u", state->members[i]);
}

int cl_gmsg_get_remote_ready_members(void)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_current_config)
        return 0;
    int n = 0;
    for (auto &m : gmsg_current_config->members)
        if (m.get() != gmsg_local_member && m->s.state == GMSG_MEMBER_READY)
            n++;
    return n;
}

uint32_t cl_gmsg_local_member_id(void)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    return gmsg_current_config ? gmsg_current_config->local_member_id : 0;
}

int cl_gmsg_is_configured_member(uint32_t id)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (!gmsg_current_config)
        return 0;
    for (auto &m : gmsg_current_config->members)
        if (m->id == id)
            return 1;
    return 0;
}

void cl_gmsg_test_reconnect(cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_current_config || gmsg_current_config->members.size() < 2)
        return;
    gmsg_reconnect_usec = 100000;
    for (auto &m : gmsg_current_config->members) {
        if (m.get() == gmsg_local_member)
            continue;
        std::vector<gmsg_route *> usable;
        for (auto &r : m->routes)
            if (r->type == GMSG_TCP && gmsg_route_is_usable(r.get()))
                usable.push_back(r.get());
        if (usable.size() == 2)
            gmsg_close_route(usable[1], 67, "Simulating route failure", log);
    }
}

// --- select-loop handlers -----------------------------------------------------------------

void handle_read_socket(int fd, void *data)
{
    gmsg_run_guard g;
    if (gmsg_shutdown_completed || !gmsg_current_config)
        return;
    auto *route = static_cast<gmsg_route *>(data);
    if (!route) {
        read_pending_identity(fd, nullptr);
        gmsg_dump_locked(nullptr);
        return;
    }
    if (route->s.fd < 0)
        return;
    CL_CASSERT(nullptr, CL_MOD_REM, route->s.fd == fd);
    if (route->type == GMSG_UDP)
        read_datagrams(route, nullptr);
    else if (route->member == gmsg_local_member)
        accept_connection(route, nullptr);
    else
        read_tcp(route, nullptr);
}

void handle_write_socket(int fd, void *data)
{
    gmsg_run_guard g;
    if (gmsg_shutdown_completed || !gmsg_current_config)
        return;
    auto *route = static_cast<gmsg_route *>(data);
    if (!route || route->s.fd != fd)
        return;
    if (route->s.socket_state == SOCKET_CONNECTING) {
        if (cl_msg_tcp_connect2_continue(fd, nullptr) == 0) {
            gmsg_unwatch_write(route);
            connected(route, nullptr);
        } else if (errno != EINPROGRESS) {
            int err = errno;
            cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_REM, "Unable to connect to IP route %s: %s\n",
                    gmsg_route_addr_text(route), strerror(err));
            gmsg_unwatch_write(route);
            gmsg_close_route(route, err, "connect failed", nullptr);
        }
    } else if (route->s.socket_state == GMSG_SOCKET_FULL) {
        if (cl_msg_tcp_send_continue(fd, nullptr) == 0) {
            gmsg_unwatch_write(route);
            route->s.socket_state = GMSG_SOCKET_READY;
            cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_REM, "Normal flow restored to %d at %s on %d\n",
                    int(route->member->id), gmsg_route_addr_text(route), fd);
        } else if (errno != EAGAIN) {
            gmsg_close_route(route, errno, strerror(errno), nullptr);
        }
    } else {
        CL_CABORT(CL_MOD_REM, "Unexected socket state");
    }
    gmsg_dump_locked(nullptr);
}

void handle_error_socket(int fd, void *)
{
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_REM, "Error on fd %d\n", fd);
}
