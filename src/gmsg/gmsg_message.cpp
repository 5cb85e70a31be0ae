// Sending and delivering group messages: requests, replies and datagrams,
// pending reply sets with their time-outs, and the receive pipeline.
//
// Send: the local member (when a destination) gets its copy first, posted
// on its port's queue; then every remote destination in list order over
// each of its usable TCP routes (reliable), or one datagram per datagram
// route (unreliable; one multicast copy with a destination list when the
// local member has multicast routes).
//
// Receive: the header checks (gmsg_header.cpp), then the sender and source
// checks, all before any state is touched, so a forged message changes
// nothing; then the per-member sequence rules (restarted sender,
// duplicates, order with pausing of a route) and delivery to the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

namespace {

// A pending reply set and, for a send that reached only some destinations,
// which ones it did not reach: those end CLOSED once the others answered.
struct pending_set {
    gmsg_replies *set;
    std::vector<bool> unreached;
};
std::vector<pending_set> pending_replies;
uint32_t udp_message_counter = 1;

// Gathered sends: whether this thread batches or holds now, the current
// send pass and how many routes began to gather in it (gmsg_lock).
thread_local bool batching = false;
thread_local bool holding = false;
uint32_t send_pass = 1;
uint32_t routes_gathering = 0;

// What a route gathers leaves at the latest when it holds this much.
constexpr size_t kGatherMax = 256 * 1024;

// Whether a send on r now gathers in r's buffer: every send of a holding
// thread; a batched one after the route's first of this pass.
bool gathers(gmsg_route *r)
{
    if (holding)
        return true;
    if (!batching)
        return false;
    if (r->batch_pass != send_pass) {
        r->batch_pass = send_pass;
        return false;
    }
    return true;
}

// One write of framed bytes on r's socket. 0 when the transport took them
// (a part it could not send yet waits in its queue, and the route waits
// for the socket to take more); -1 with errno, the route closed.
int route_write(gmsg_route *r, const iovec *v, size_t count, cl_clogh *log)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(v);
    m.msg_iovlen = count;
    if (cl_msg_tcp_send2(r->s.fd, &m, log) == 0)
        return 0;
    const int err = errno;
    if (err == EAGAIN) {
        if (r->s.socket_state != GMSG_SOCKET_FULL) {
            r->s.socket_state = GMSG_SOCKET_FULL;
            gmsg_watch_write(r);
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Flow control needed to %d at %s on %d\n", int(r->member->id),
                    gmsg_route_addr_text(r), r->s.fd);
        }
        return 0;
    }
    gmsg_close_route(r, err, strerror(err), log);
    errno = err;
    return -1;
}

// Sends what gathered on r, in one write.
int send_gathered(gmsg_route *r, cl_clogh *log)
{
    if (r->gathered.empty())
        return 0;
    std::vector<uint8_t> bytes;
    bytes.swap(r->gathered);
    const iovec v{bytes.data(), bytes.size()};
    return route_write(r, &v, 1, log);
}

void send_all_gathered(cl_clogh *log)
{
    for (auto &m : gmsg_current_config->members)
        for (auto &r : m->routes)
            send_gathered(r.get(), log);
}

void free_request(void *p)
{
    auto *r = static_cast<gmsg_request *>(p);
    cl_gmsg_delete_request(&r);
}

void free_replies(void *p)
{
    auto *s = static_cast<gmsg_replies *>(p);
    cl_gmsg_delete_replies(&s);
}

pending_set *find_set(uint32_t request_id)
{
    for (auto &p : pending_replies)
        if (p.set->request_id == request_id)
            return &p;
    return nullptr;
}

// Walks a set; hands it to its queue when it is complete.
void check_set(uint32_t request_id, cl_clogh *log)
{
    pending_set *p = find_set(request_id);
    if (!p)
        return;
    gmsg_replies *set = p->set;
    int overall = GMSG_REPLY_OK;
    bool pending = false, unreached = false;
    for (uint32_t i = 0; i < set->num_replies; i++) {
        if (p->unreached[i]) {
            unreached = true;
            continue;
        }
        int st = set->replies[i]->status;
        if (st == GMSG_REPLY_PENDING)
            pending = true;
        else if (st == GMSG_REPLY_TIMED_OUT || st == GMSG_REPLY_CLOSED) {
            overall = st;
            pending = false;
            break;
        }
    }
    if (pending)
        return;
    if (overall == GMSG_REPLY_OK && unreached)
        overall = GMSG_REPLY_CLOSED;
    for (uint32_t i = 0; i < set->num_replies; i++)
        if (p->unreached[i])
            set->replies[i]->status = GMSG_REPLY_CLOSED;
    set->status = overall;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "gmsg overall status for replies is %s\n",
            cl_gmsg_status_strings[overall]);
    pending_replies.erase(pending_replies.begin() + (p - pending_replies.data()));
    cl_timer2_stop_indexed("gmsg replies", int32_t(set->request_id));
    gmsg_post(set->reply_queue, cl_create_event(CL_GMSG_REPLY_EVENT, set, free_replies));
}

// Delivers a message that passed every check (or a local copy). msg is the
// received buffer (none for a local copy, whose data is then owned here).
// 0, or -1 with errno; on failure the caller still owns msg / data.
int deliver(const gmsg_header &h, void *msg, void *data, uint32_t len, cl_clogh *log)
{
    if (h.op == REQUEST_OP) {
        gmsg_port *port = gmsg_lookup_port(h.port);
        if (!port) {
            cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM, "No binding to port %d for message from member %d\n",
                    int(h.port), int(h.sender_id));
            errno = ENOTCONN;
            return -1;
        }
        auto *req = static_cast<gmsg_request *>(hm_alloc(sizeof(gmsg_request)));
        *req = gmsg_request{h.sender_id, h.port, h.incarnation, h.request_id, port->user_queue, msg, data, len};
        gmsg_post(port->event_queue, cl_create_event(CL_GMSG_REQUEST_EVENT, req, free_request));
        return 0;
    }
    if (h.op == REPLY_OP) {
        pending_set *p = find_set(h.request_id);
        if (!p) {
            cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM, "Not waiting for replies to request %d for port %d\n",
                    int(h.request_id), int(h.port));
            errno = ECONNABORTED;
            return -1;
        }
        gmsg_reply *r = cl_gmsg_lookup_reply(p->set, h.sender_id);
        if (!r) {
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "lookup reply failed for request %d for port %d from sender %d\n",
                    int(h.request_id), int(h.port), int(h.sender_id));
            errno = ENOENT;
            return -1;
        }
        if (r->message || r->data || r->status == GMSG_REPLY_OK) {
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Discarding duplicate reply for request %d for port %d\n",
                    int(h.request_id), int(h.port));
            errno = EEXIST;
            return -1;
        }
        r->incarnation = h.incarnation;
        r->status = GMSG_REPLY_OK;
        r->message = msg;
        r->data = data;
        r->data_length = len;
        check_set(h.request_id, log);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int deliver_local(gmsg_header *h, const void *data, uint32_t len, bool reliable, cl_clogh *log)
{
    void *copy = nullptr;
    if (len) {
        copy = hm_alloc(len);
        memcpy(copy, data, len);
    }
    if (reliable) {
        h->message_id = gmsg_local_member->tcp_send_id++;
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Updating tcp send message id to %u for local member %d\n",
                gmsg_local_member->tcp_send_id, int(gmsg_local_member->id));
    }
    if (deliver(*h, nullptr, copy, len, log) != 0) {
        int err = errno;
        hm_free(copy);
        errno = err;
        return -1;
    }
    return 0;
}

// Sends one framed message on every usable TCP route of m. True when some
// route took it.
bool send_to_member(gmsg_member *m, const uint8_t *hdr, const void *data, uint32_t len, cl_clogh *log)
{
    bool sent = false;
    for (auto &r : m->routes) {
        if (r->type != GMSG_TCP || !gmsg_route_is_usable(r.get()))
            continue;
        if (gmsg_tcp_send_on_route(r.get(), hdr, data, len, log) == 0)
            sent = true;
    }
    return sent;
}

// TCP send in list order, stopping at the first failing destination;
// *failed_at receives its index (count when none failed).
int tcp_send(gmsg_header *h, const void *data, uint32_t len, const std::vector<uint32_t> &dests, size_t *failed_at,
             cl_clogh *log)
{
    bool reached_any = false;
    *failed_at = dests.size();
    for (size_t i = 0; i < dests.size(); i++) {
        if (dests[i] == gmsg_local_member->id) {
            reached_any = true; // delivered locally before
            continue;
        }
        gmsg_member *m = gmsg_lookup_member(gmsg_current_config, dests[i]);
        bool ok = false;
        if (!m) {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Node %u is not configured\n", dests[i]);
        } else if (m->s.state != GMSG_MEMBER_READY) {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Cannot send a message to member %u, it is %s\n", m->id,
                    gmsg_member_state_name(m->s.state));
        } else {
            h->message_id = m->tcp_send_id++;
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Updating tcp send message id to %u for remote member %d\n",
                    m->tcp_send_id, int(m->id));
            uint8_t hdr[GMSG_HEADER_LEN];
            gmsg_header_encode(h, hdr);
            ok = send_to_member(m, hdr, data, len, log);
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, ok ? "Successfully sent to member %s\n" : "Failed to send to member %s\n",
                    m->name.c_str());
        }
        if (!ok) {
            *failed_at = i;
            errno = reached_any ? ECONNABORTED : ENOTCONN;
            return -1;
        }
        reached_any = true;
    }
    return 0;
}

gmsg_route *local_udp_route_for(const gmsg_route *remote)
{
    for (auto &l : gmsg_local_member->routes) {
        if (l->type != GMSG_UDP || l->has_group)
            continue;
        if (gmsg_route_addr(l.get())->sa_family != gmsg_route_addr(remote)->sa_family)
            continue;
        if ((remote->route_id != 0 && l->route_id == remote->route_id) ||
            hm_same_subnet(gmsg_route_addr(remote), gmsg_route_addr(l.get()), reinterpret_cast<const sockaddr *>(&l->netmask)))
            return l.get();
    }
    return nullptr;
}

int udp_send(gmsg_header *h, const void *data, uint32_t len, const std::vector<uint32_t> &dests, cl_clogh *log)
{
    if (!gmsg_local_member) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM, "No local socket to send from\n");
        errno = ENOTCONN;
        return -1;
    }
    std::vector<gmsg_route *> mroutes;
    for (auto &l : gmsg_local_member->routes)
        if (l->type == GMSG_UDP && l->has_group && l->s.fd >= 0)
            mroutes.push_back(l.get());
    if (!mroutes.empty()) {
        gmsg_header mh = *h;
        mh.destination_ids_offset = GMSG_HEADER_LEN + len;
        mh.num_destination_ids = uint32_t(dests.size());
        uint8_t hdr[GMSG_HEADER_LEN];
        gmsg_header_encode(&mh, hdr);
        std::vector<uint8_t> ids(4 * dests.size());
        for (size_t i = 0; i < dests.size(); i++)
            hm_put_be32(&ids[4 * i], dests[i]);
        for (gmsg_route *l : mroutes) {
            msghdr *msg = cl_msg_create(3);
            cl_msg_set_next_vector(msg, hdr, sizeof hdr);
            cl_msg_set_next_vector(msg, data, len);
            cl_msg_set_next_vector(msg, ids.data(), ids.size());
            cl_msg_set_address(msg, reinterpret_cast<sockaddr *>(&l->group_address), l->group_address_length);
            if (cl_msg_udp_send2(l->s.fd, msg, log) != 0)
                cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Unable to send multicast message: %s\n", strerror(errno));
            cl_msg_delete(&msg);
        }
        return 0;
    }
    uint8_t hdr[GMSG_HEADER_LEN];
    gmsg_header_encode(h, hdr);
    int result = 0;
    // The lines about each route name its address, a text to build for
    // every route of every destination (each heartbeat goes to every peer):
    // built only when some output keeps them.
    const bool route_lines = cl_clog_wanted(log, CL_LOG_ACTION, 5, CL_MOD_REM);
    for (uint32_t id : dests) {
        if (id == gmsg_local_member->id)
            continue;
        gmsg_member *m = gmsg_lookup_member(gmsg_current_config, id);
        if (!m) {
            cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "No route to member %u\n", id);
            result = -1;
            continue;
        }
        for (auto &r : m->routes) {
            if (route_lines)
                cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "%s is a %s unicast route\n",
                        gmsg_route_addr_text(r.get()), r->type == GMSG_TCP ? "tcp" : "udp");
            if (r->type == GMSG_TCP || r->has_group) {
                if (route_lines)
                    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "skipping this route\n");
                continue;
            }
            int fd = gmsg_udp4_send_fd;
            if (gmsg_route_addr(r.get())->sa_family == AF_INET6) {
                gmsg_route *l = local_udp_route_for(r.get());
                if (!l) {
                    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_REM,
                            "Unable to find matching local IPv6 route for remote IP %s.\n",
                            gmsg_route_addr_text(r.get()));
                    gmsg_dump_locked(log);
                    CL_CABORT(CL_MOD_REM, "no matching local IPv6 route");
                }
                fd = l->s.fd;
            }
            msghdr *msg = cl_msg_create(2);
            cl_msg_set_next_vector(msg, hdr, sizeof hdr);
            cl_msg_set_next_vector(msg, data, len);
            cl_msg_set_address(msg, gmsg_route_addr(r.get()), r->address_length);
            if (cl_msg_udp_send2(fd, msg, log) != 0)
                cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Unable to send udp message to %s: %s\n",
                        gmsg_route_addr_text(r.get()), strerror(errno));
            cl_msg_delete(&msg);
        }
    }
    if (result != 0)
        errno = ENOTCONN;
    return result;
}

// The common send step. *failed_at as in tcp_send (reliable only).
int send_common(gmsg_header *h, const void *data, uint32_t len, const std::vector<uint32_t> &dests, bool reliable,
                size_t *failed_at, cl_clogh *log)
{
    *failed_at = dests.size();
    bool local = std::find(dests.begin(), dests.end(), gmsg_local_member->id) != dests.end();
    if (local) {
        if (deliver_local(h, data, len, reliable, log) != 0) {
            *failed_at = 0;
            return -1;
        }
        if (dests.size() == 1)
            return 0;
    }
    return reliable ? tcp_send(h, data, len, dests, failed_at, log) : udp_send(h, data, len, dests, log);
}

void log_out_of_order(gmsg_route *route, const gmsg_header &h, uint32_t l, cl_clogh *log)
{
    gmsg_member *m = route->member;
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Out of order message (%u > %u) from member %u\n", h.message_id, l + 1,
            m->id);
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Received msg op %u req %u from member %u for port %d\n", h.op,
            h.message_id, m->id, int(h.port));
    bool other = std::any_of(m->routes.begin(), m->routes.end(), [route](const std::unique_ptr<gmsg_route> &r) {
        return r.get() != route && r->type == GMSG_TCP && gmsg_route_is_usable(r.get());
    });
    const std::string where = gmsg_route_addr_text(route);
    if (other) {
        if (!route->paused) {
            route->paused = true;
            route->pause_id = h.message_id;
            cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Pausing connection on route %s\n", where.c_str());
        }
    } else {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM,
                "Unable to process out-of-order message, closing connection on only route %s to member %u\n",
                where.c_str(), m->id);
        gmsg_close_route(route, 0, "Out of order message", log);
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Discarding out of order message (%u) on route %s from member %u\n",
            h.message_id, where.c_str(), m->id);
}

bool avoid_localhost_scan(cl_clogh *log)
{
    const char *v = get_platform_var("DFCT7742093385_AVOID_LOCALHOST_UDP_IP_SCAN");
    if (!v || strcasecmp(v, "true") != 0)
        return false;
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM,
            "DFCT7742093385_AVOID_LOCALHOST_UDP_IP_SCAN is set: datagram source addresses are not checked\n");
    return true;
}

} // namespace

uint32_t gmsg_next_udp_message_id(void)
{
    return udp_message_counter++;
}

int gmsg_tcp_send_on_route(gmsg_route *r, const uint8_t *hdr, const void *data, uint32_t len, cl_clogh *log)
{
    uint8_t frame[MSG_HDR_LEN];
    msg_header f;
    msg_header_init(&f, GMSG_HEADER_LEN + len);
    msg_header_encode(&f, frame);
    const auto *body = static_cast<const uint8_t *>(data);
    // A message as large as a whole gathering is not copied: it goes at
    // once, after what gathered.
    if (gathers(r) && size_t(MSG_HDR_LEN) + GMSG_HEADER_LEN + len < kGatherMax) {
        if (r->gathered.empty())
            routes_gathering++;
        r->gathered.insert(r->gathered.end(), frame, frame + MSG_HDR_LEN);
        r->gathered.insert(r->gathered.end(), hdr, hdr + GMSG_HEADER_LEN);
        if (len > 0)
            r->gathered.insert(r->gathered.end(), body, body + len);
        if (r->gathered.size() >= kGatherMax && send_gathered(r, log) != 0)
            return -1;
    } else {
        // What gathered goes first: the route's messages stay in order.
        if (send_gathered(r, log) != 0)
            return -1;
        const iovec v[3] = {{frame, MSG_HDR_LEN}, {const_cast<uint8_t *>(hdr), GMSG_HEADER_LEN},
                            {const_cast<uint8_t *>(body), len}};
        if (route_write(r, v, len > 0 ? 3 : 2, log) != 0)
            return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Sent to member %d on route %s with id %d\n", int(r->member->id),
            gmsg_route_addr_text(r), r->s.fd);
    return 0;
}

void gmsg_process_message(gmsg_route *route, void *msg, uint32_t len, const sockaddr *from, cl_clogh *log)
{
    bool datagram = route->type == GMSG_UDP;
    gmsg_header h;
    if (gmsg_check_message(static_cast<uint8_t *>(msg), len, datagram, &h, log) != 0) {
        cl_msg_free(&msg);
        return;
    }
    // Sender and source checks: nothing has changed yet.
    gmsg_member *m = nullptr;
    if (datagram) {
        m = gmsg_lookup_member(gmsg_current_config, h.sender_id);
        if (!from || (!gmsg_member_has_address(m, from) && !avoid_localhost_scan(log))) {
            char buf[64] = "?";
            if (from)
                hm_sockaddr_to_string_without_port(from, buf, sizeof buf);
            cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Unexpected HB from a non-cluster member %s discarding! \n", buf);
            cl_msg_free(&msg);
            return;
        }
        if (h.op == IDENTITY_OP) {
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Identity message in a datagram from member %u, discarding\n",
                    h.sender_id);
            cl_msg_free(&msg);
            return;
        }
    } else {
        m = route->member;
        if (h.sender_id != m->id) {
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM, "Message from member %u on the route of member %u, closing\n",
                    h.sender_id, m->id);
            cl_msg_free(&msg);
            gmsg_close_route(route, EPROTO, "message from another member", log);
            return;
        }
        if (h.op == IDENTITY_OP) {
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_REM, "Identity message on the established route %s of member %u, discarding\n",
                    gmsg_route_addr_text(route), m->id);
            cl_msg_free(&msg);
            return;
        }
    }

    if (h.instance != m->instance) {
        m->instance = h.instance;
        m->udp_received_id = 0;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "New instance (%u) of member %u\n", h.instance, m->id);
    }
    uint32_t l = datagram ? m->udp_received_id : m->tcp_received_id;
    if (!datagram)
        gmsg_now(&route->last_receive_hi, &route->last_receive_low, log);
    m->revision = h.revision;
    if (datagram && m->member_atc && gmsg_member_need_ready(m)) {
        gmsg_route *ur = gmsg_lookup_udp_route(m, route);
        if (ur && ur->route_atc)
            ur->seen_udp_traffic = true;
    }
    if (h.port == GMSG_PORT_HEARTBEAT) {
        char buf[64] = "?";
        if (from)
            hm_sockaddr_to_string_without_port(from, buf, sizeof buf);
        int seq = h.data_length >= 36 ? int(hm_get_be32(static_cast<uint8_t *>(msg) + GMSG_HEADER_LEN + 32)) : -1;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "HB from %s, #%d\n", buf, seq);
        if (gmsg_member_need_ready(m))
            m->heartbeat_seen = true;
    }
    if (gmsg_is_duplicate(h.message_id, l)) {
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Discarding old message (%u vs. %u) from member %u\n", h.message_id,
                l, m->id);
        cl_msg_free(&msg);
        return;
    }
    if (datagram) {
        m->udp_received_id = h.message_id;
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Advancing udp received message id to %u for member %u\n",
                h.message_id, m->id);
    } else {
        if (h.message_id > l + 1) {
            log_out_of_order(route, h, l, log);
            cl_msg_free(&msg);
            return;
        }
        for (auto &r : m->routes)
            if (r->paused && r->pause_id == h.message_id &&
                (r->s.socket_state == GMSG_SOCKET_READY || r->s.socket_state == GMSG_SOCKET_FULL)) {
                r->paused = false;
                cl_clog(log, CL_LOG_ACTION, 6, CL_MOD_REM, "Un-pausing connection on route %s\n",
                        gmsg_route_addr_text(r.get()));
            }
        m->tcp_received_id = h.message_id;
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Advancing tcp received message id to %u for member %u\n",
                h.message_id, m->id);
    }
    switch (h.op) {
    case PING_OP:
        cl_msg_free(&msg);
        return;
    case MEMBER_RESET_OP:
        cl_msg_free(&msg);
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Received member reset op for member id %d\n", int(m->id));
        for (auto &cm : gmsg_current_config->members)
            gmsg_close_pending_replies(cm->id, log);
        gmsg_close_member(m, log);
        return;
    default:
        if (deliver(h, msg, static_cast<uint8_t *>(msg) + GMSG_HEADER_LEN, h.data_length, log) != 0)
            cl_msg_free(&msg);
    }
}

void gmsg_send_ping(cl_clogh *log)
{
    std::vector<uint32_t> dests;
    for (auto &m : gmsg_current_config->members)
        if (m.get() != gmsg_local_member && m->s.state == GMSG_MEMBER_READY)
            dests.push_back(m->id);
    if (dests.empty() || !gmsg_local_member)
        return;
    gmsg_header h;
    gmsg_setup_header(&h, PING_OP, 0, 0, 0, log);
    size_t failed_at;
    if (tcp_send(&h, nullptr, 0, dests, &failed_at, log) != 0)
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_REM, "Failed to send message\n");
}

void gmsg_send_member_reset(gmsg_member *m, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Sending member reset op to %d\n", int(m->id));
    gmsg_header h;
    gmsg_setup_header(&h, MEMBER_RESET_OP, 0, 0, 0, log);
    h.message_id = gmsg_next_udp_message_id();
    udp_send(&h, nullptr, 0, {m->id}, log);
}

void gmsg_close_pending_replies(uint32_t member_id, cl_clogh *log)
{
    std::vector<uint32_t> ids;
    for (auto &p : pending_replies)
        for (uint32_t i = 0; i < p.set->num_replies; i++)
            if (p.set->replies[i]->member_id == member_id) {
                p.set->replies[i]->status = GMSG_REPLY_CLOSED;
                p.unreached[i] = false;
                cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Setting reply with connection closed for member %d.\n",
                        int(member_id));
            }
    for (auto &p : pending_replies)
        ids.push_back(p.set->request_id);
    for (uint32_t id : ids)
        check_set(id, log);
}

void gmsg_reply_timeout(uint32_t request_id, cl_clogh *log)
{
    pending_set *p = find_set(request_id);
    if (!p) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM, "Unexpected message timeout for %d\n", int(request_id));
        return;
    }
    p->set->status = GMSG_REPLY_TIMED_OUT;
    for (uint32_t i = 0; i < p->set->num_replies; i++)
        if (p->set->replies[i]->status == GMSG_REPLY_PENDING && !p->unreached[i]) {
            p->set->replies[i]->status = GMSG_REPLY_TIMED_OUT;
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Timed out reply to request %d from member %d\n",
                    int(request_id), int(p->set->replies[i]->member_id));
        }
    check_set(request_id, log);
}

void gmsg_message_dump(cl_clogh *log)
{
    for (auto &p : pending_replies) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Replies to request %d at port %u are %s\n", int(p.set->request_id),
                p.set->port, cl_gmsg_status_strings[p.set->status & 3]);
        for (uint32_t i = 0; i < p.set->num_replies; i++)
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Reply from member %d is %s\n",
                    int(p.set->replies[i]->member_id), cl_gmsg_status_strings[p.set->replies[i]->status & 3]);
    }
}

void gmsg_message_shutdown(void)
{
    for (auto &p : pending_replies) {
        gmsg_replies *s = p.set;
        gmsg_free_dropped_key(s->reply_queue, s->key);
        cl_gmsg_delete_replies(&s);
    }
    pending_replies.clear();
}

// --- entry points --------------------------------------------------------------------

int cl_gmsg_send_request(uint32_t port, const uint32_t *ids, uint32_t count, int local_mode, int reply_mode,
                         uint32_t timeout_usec, const void *data, uint32_t len, cl_event_queue *reply_queue, void *key,
                         cl_clogh *log)
{
    bool nobody;
    return gmsg_send_request(port, ids, count, local_mode, reply_mode, timeout_usec, data, len, reply_queue, key,
                             &nobody, log);
}

int gmsg_send_request(uint32_t port, const uint32_t *ids, uint32_t count, int local_mode, int reply_mode,
                      uint32_t timeout_usec, const void *data, uint32_t len, cl_event_queue *reply_queue, void *key,
                      bool *nobody, cl_clogh *log)
{
    *nobody = false;
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_local_member) {
        errno = ENOTCONN;
        return -1;
    }
    CL_CASSERT(log, CL_MOD_REM, ids == nullptr || count > 0);
    gmsg_header h;
    gmsg_setup_header(&h, REQUEST_OP, port, 0, len, log);
    if (gmsg_local_member->s.state != GMSG_MEMBER_READY) {
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Sending request to nobody\n");
        errno = ENOTCONN;
        return -1;
    }
    std::vector<uint32_t> dests;
    if (ids) {
        dests.assign(ids, ids + count);
    } else {
        for (auto &m : gmsg_current_config->members)
            if (m->s.state == GMSG_MEMBER_READY &&
                (m.get() != gmsg_local_member || local_mode == CL_GMSG_SEND_INCLUDE_LOCAL))
                dests.push_back(m->id);
        if (dests.empty()) {
            cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "All-nodes message excluding local node. Sending request to nobody\n");
            hm_free(key);
            *nobody = true;
            return 0;
        }
    }
    size_t failed_at = dests.size();
    int rc = send_common(&h, data, len, dests, true, &failed_at, log);
    int err = errno;
    bool partial = rc != 0 && err == ECONNABORTED;
    if ((rc == 0 || partial) && reply_mode == CL_GMSG_WANT_REPLIES) {
        auto *set = static_cast<gmsg_replies *>(hm_alloc(sizeof(gmsg_replies)));
        set->port = port;
        set->request_id = h.request_id;
        set->reply_queue = reply_queue;
        set->key = key;
        set->status = GMSG_REPLY_PENDING;
        set->num_replies = uint32_t(dests.size());
        set->replies = static_cast<gmsg_reply **>(hm_alloc(sizeof(gmsg_reply *) * dests.size()));
        pending_set p{set, std::vector<bool>(dests.size(), false)};
        for (size_t i = 0; i < dests.size(); i++) {
            auto *r = static_cast<gmsg_reply *>(hm_alloc(sizeof(gmsg_reply)));
            *r = gmsg_reply{dests[i], 0, GMSG_REPLY_PENDING, nullptr, nullptr, 0};
            set->replies[i] = r;
            // Destinations from the failing one on got nothing; they can
            // never answer, so the set must not wait for them.
            p.unreached[i] = partial && i >= failed_at && dests[i] != gmsg_local_member->id;
        }
        pending_replies.push_back(std::move(p));
        if (timeout_usec)
            cl_timer2_start_indexed_e("gmsg replies", int32_t(h.request_id), timeout_usec, gmsg_queue, nullptr);
        check_set(h.request_id, log); // completes at once when every reached one was local and answered
    }
    errno = err;
    return rc;
}

int cl_gmsg_send_reply(const gmsg_request *req, const void *data, uint32_t len, cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_local_member) {
        errno = ENOTCONN;
        return -1;
    }
    gmsg_header h;
    gmsg_setup_header(&h, REPLY_OP, req->port, req->request_id, len, log);
    size_t failed_at;
    return send_common(&h, data, len, {req->sender}, true, &failed_at, log);
}

void cl_gmsg_hold_tcp_sends(bool hold, cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    holding = hold;
    if (hold || gmsg_shutdown_completed || !gmsg_current_config)
        return;
    send_all_gathered(log);
}

void cl_gmsg_batch_sends(bool on) { batching = on; }

void cl_gmsg_end_send_pass(void)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    send_pass++;
    if (routes_gathering == 0 || gmsg_shutdown_completed || !gmsg_current_config)
        return;
    routes_gathering = 0;
    send_all_gathered(nullptr);
}

int cl_gmsg_send_udp(uint32_t port, const uint32_t *ids, uint32_t count, const void *data, uint32_t len,
                     cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_current_config)
        return 0;
    std::vector<uint32_t> dests;
    if (ids)
        dests.assign(ids, ids + count);
    else
        for (auto &m : gmsg_current_config->members)
            dests.push_back(m->id);
    if (dests.empty()) {
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Sending request to nobody\n");
        return 0;
    }
    if (!gmsg_local_member) {
        errno = ENOTCONN;
        return -1;
    }
    for (uint32_t id : dests)
        if (!gmsg_lookup_member(gmsg_current_config, id)) {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Node %u is not configured\n", id);
            errno = ENOTCONN;
            return -1;
        }
    gmsg_header h;
    gmsg_setup_header(&h, REQUEST_OP, port, 0, len, log);
    h.message_id = gmsg_next_udp_message_id();
    size_t failed_at;
    return send_common(&h, data, len, dests, false, &failed_at, log);
}

void cl_gmsg_delete_request(gmsg_request **req)
{
    if (!req || !*req)
        return;
    if ((*req)->message)
        cl_msg_free(&(*req)->message);
    else
        hm_free((*req)->data);
    hm_free(*req);
    *req = nullptr;
}

void cl_gmsg_delete_reply(gmsg_reply **reply)
{
    if (!reply || !*reply)
        return;
    if ((*reply)->message)
        cl_msg_free(&(*reply)->message);
    else
        hm_free((*reply)->data);
    hm_free(*reply);
    *reply = nullptr;
}

void cl_gmsg_delete_replies(gmsg_replies **set)
{
    if (!set || !*set)
        return;
    cl_timer2_stop_indexed("gmsg replies", int32_t((*set)->request_id));
    for (uint32_t i = 0; i < (*set)->num_replies; i++)
        cl_gmsg_delete_reply(&(*set)->replies[i]);
    hm_free((*set)->replies);
    hm_free(*set);
    *set = nullptr;
}

gmsg_reply *cl_gmsg_lookup_reply(gmsg_replies *set, uint32_t member_id)
{
    for (uint32_t i = 0; i < set->num_replies; i++)
        if (set->replies[i] && set->replies[i]->member_id == member_id)
            return set->replies[i];
    return nullptr;
}
