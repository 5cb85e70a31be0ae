// Group messaging configuration: members, routes and ports; start-up,
// configure and online reconfiguration, local sockets, shutdown and the
// state dump.
//
// A reconfiguration builds a whole new member list and then carries over
// from the old one what must survive: member states and message ids, and
// the connection of every route whose address did not change (so that
// established TCP connections outlive a configuration change). The old
// records are then deleted, closing the sockets nobody took over.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

void gmsg_mutex::lock()
{
    if (cl_select_on_loop_thread()) {
        if (loop_run) { // `turn` is the loop's already
            data.lock();
            return;
        }
        std::lock_guard<std::mutex> t(turn);
        data.lock();
        return;
    }
    others.lock();
    {
        std::lock_guard<std::mutex> t(turn);
        data.lock();
    }
    others_held = true;
}

void gmsg_mutex::unlock()
{
    const bool release_others = others_held;
    others_held = false;
    data.unlock();
    if (release_others)
        others.unlock();
}

void gmsg_mutex::lock_in_run()
{
    if (!cl_select_on_loop_thread()) {
        lock();
        return;
    }
    if (!loop_run) {
        turn.lock();
        loop_run = true;
    }
    data.lock();
}

void gmsg_mutex::end_run()
{
    if (loop_run && cl_select_on_loop_thread()) {
        loop_run = false;
        turn.unlock();
    }
}

gmsg_mutex gmsg_lock;

void gmsg_end_loop_run(void) { gmsg_lock.end_run(); }

gmsg_run_guard::gmsg_run_guard() { gmsg_lock.lock_in_run(); }
gmsg_run_guard::~gmsg_run_guard() { gmsg_lock.unlock(); }
gmsg_config *gmsg_current_config = nullptr;
gmsg_member *gmsg_local_member = nullptr;
std::vector<gmsg_port> gmsg_ports;
bool gmsg_initialized = false;
bool gmsg_shutdown_completed = false;
uint32_t gmsg_incarnation = 0;
int gmsg_transport_state = GMSG_TRANSPORT_UNUSED;
uint32_t gmsg_instance = 0;
cl_event_queue *gmsg_queue = nullptr;
int gmsg_udp4_send_fd = -1;
std::vector<gmsg_pending_identity> gmsg_pending_identities;
std::vector<gmsg_subscription> gmsg_subscriptions;
uint32_t gmsg_reconnect_usec = GMSG_RECONNECT_USEC;

uint32_t gmsg_quick_reconnect_interval = 1;
uint32_t gmsg_max_route_timeout_msecs = 120000;
uint32_t gmsg_ping_interval = 60;

#define GMSG_ASSERT(log, expr) CL_CASSERT((log), CL_MOD_REM, expr)

namespace {

void timer_handler(cl_event *event);

// --- lookups -----------------------------------------------------------------

size_t addr_cmp_len(const sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool same_ip_any_port(const sockaddr *a, const sockaddr *b)
{
    return hm_same_ip(a, b) != 0;
}

} // namespace

std::string gmsg_addr_text(const sockaddr *sa)
{
    char buf[64];
    hm_sockaddr_to_string(sa, buf, sizeof buf);
    return buf;
}

const char *gmsg_route_addr_text(const gmsg_route *r)
{
    const sockaddr *sa = gmsg_route_addr(r);
    const size_t n = addr_cmp_len(sa);
    if (r->text[0] == '\0' || memcmp(&r->text_of, sa, n) != 0) {
        memcpy(&r->text_of, sa, n);
        hm_sockaddr_to_string(sa, r->text, sizeof r->text);
    }
    return r->text;
}

std::string gmsg_ip_text(const sockaddr *sa)
{
    char buf[64];
    hm_sockaddr_to_string_without_port(sa, buf, sizeof buf);
    return buf;
}

bool gmsg_same_address(const sockaddr *a, socklen_t, const sockaddr *b, socklen_t)
{
    if (a->sa_family != b->sa_family)
        return false;
    return memcmp(a, b, addr_cmp_len(a)) == 0;
}

gmsg_member *gmsg_lookup_member(gmsg_config *config, uint32_t id)
{
    if (!config)
        return nullptr;
    for (auto &m : config->members)
        if (m->id == id)
            return m.get();
    return nullptr;
}

gmsg_route *gmsg_lookup_route(gmsg_member *member, const gmsg_route *route)
{
    for (auto &r : member->routes) {
        if (r->type != route->type || r->has_group != route->has_group)
            continue;
        if (gmsg_same_address(reinterpret_cast<const sockaddr *>(&r->address), r->address_length,
                              reinterpret_cast<const sockaddr *>(&route->address), route->address_length) &&
            (!r->has_group ||
             gmsg_same_address(reinterpret_cast<const sockaddr *>(&r->group_address), r->group_address_length,
                               reinterpret_cast<const sockaddr *>(&route->group_address),
                               route->group_address_length)))
            return r.get();
    }
    return nullptr;
}

gmsg_route *gmsg_lookup_udp_route(gmsg_member *member, const gmsg_route *local_route)
{
    const sockaddr *laddr = reinterpret_cast<const sockaddr *>(&local_route->address);
    const sockaddr *mask = reinterpret_cast<const sockaddr *>(&local_route->netmask);
    for (auto &r : member->routes) {
        if (r->type == GMSG_TCP)
            continue;
        if (local_route->route_id != 0 && r->route_id == local_route->route_id)
            return r.get();
        const sockaddr *raddr = reinterpret_cast<const sockaddr *>(&r->address);
        if (raddr->sa_family == laddr->sa_family && hm_same_subnet(raddr, laddr, mask))
            return r.get();
    }
    return nullptr;
}

gmsg_port *gmsg_lookup_port(uint32_t port)
{
    for (auto &p : gmsg_ports)
        if (p.port == port)
            return &p;
    return nullptr;
}

bool gmsg_member_has_address(const gmsg_member *member, const sockaddr *addr)
{
    for (auto &r : member->routes) {
        const sockaddr *a = reinterpret_cast<const sockaddr *>(r->has_group ? &r->group_address : &r->address);
        if (same_ip_any_port(a, addr))
            return true;
    }
    return false;
}

// --- watches -----------------------------------------------------------------

void gmsg_watch_read(gmsg_route *route)
{
    if (route->read_watch || route->s.fd < 0)
        return;
    if (cl_select_add_read_fd(GMSG_SELECT_USER, route->s.fd, route) == 0)
        route->read_watch = true;
}

void gmsg_watch_write(gmsg_route *route)
{
    if (route->write_watch || route->s.fd < 0)
        return;
    if (cl_select_add_write_fd(GMSG_SELECT_USER, route->s.fd, route) == 0)
        route->write_watch = true;
}

void gmsg_unwatch_read(gmsg_route *route)
{
    if (!route->read_watch)
        return;
    cl_select_drop_read_fd(GMSG_SELECT_USER, route->s.fd);
    route->read_watch = false;
}

void gmsg_unwatch_write(gmsg_route *route)
{
    if (!route->write_watch)
        return;
    cl_select_drop_write_fd(GMSG_SELECT_USER, route->s.fd);
    route->write_watch = false;
}

namespace {

// Closes a route's socket and its watches without any state logic (old
// configurations, shutdown).
void drop_route_socket(gmsg_route *r)
{
    if (r->s.fd < 0)
        return;
    gmsg_unwatch_read(r);
    gmsg_unwatch_write(r);
    cl_msg_close(r->s.fd);
    r->s.fd = -1;
}

void delete_config(gmsg_config *config)
{
    if (!config)
        return;
    for (auto &m : config->members)
        for (auto &r : m->routes)
            drop_route_socket(r.get());
    delete config;
}

// --- dump ---------------------------------------------------------------------

void dump_config(gmsg_config *config, cl_clogh *log)
{
    if (!config)
        return;
    for (auto &m : config->members) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Member %u %s is %s, received up to %u|%u, has member_atc %s\n",
                m->id, m->name.c_str(), gmsg_member_state_name(m->s.state), m->udp_received_id,
                m->tcp_received_id, m->member_atc ? "TRUE" : "FALSE");
        for (auto &r : m->routes) {
            const sockaddr *a = reinterpret_cast<const sockaddr *>(r->has_group ? &r->group_address : &r->address);
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM,
                    "Member %d has route %s id %d fd %d (%s %s %s:%d) with route_atc %s and seen_udp_traffic %s\n",
                    int(m->id), gmsg_addr_text(a).c_str(), int(r->route_id), r->s.fd, r->type == GMSG_TCP ? "TCP" : "UDP",
                    gmsg_socket_state_name(r->s.socket_state), r->paused ? "paused" : "unpaused", int(r->pause_id),
                    r->route_atc ? "TRUE" : "FALSE", r->seen_udp_traffic ? "TRUE" : "FALSE");
        }
    }
}

// --- loading -------------------------------------------------------------------

struct load_ctx {
    gmsg_config *config;
    cl_clogh *log;
};

bool is_true(const char *s)
{
    return s && strcasecmp(s, "true") == 0;
}

void load_address(yo *addr, void *arg)
{
    auto *member = static_cast<gmsg_member *>(arg);
    if (!yo_is_map(addr))
        return;
    const char *port_text = yo_get_string(addr, "ip_port");
    const char *name = yo_get_string(addr, "name");
    if (!port_text || !*port_text || !name)
        return;
    // The stored configuration came from outside (an applied cluster
    // file): an address that is not "address/prefix" is refused, logged,
    // and the member goes on without that route.
    char *end = nullptr;
    unsigned long port_value = strtoul(port_text, &end, 10);
    if (hm_check_ip_addr_text(name) != 0 || *end != '\0' || port_value > 65535) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_REM,
                "Ignoring address \"%s\" port \"%s\" of member %s: not an address with its prefix length and a port\n",
                name, port_text, member->name.c_str());
        return;
    }
    in_port_t port = htons(in_port_t(port_value));
    socklen_t len = 0;
    int prefix = 0;
    sockaddr *sa = hm_parse_ip_addr(name, port, &len, &prefix);
    bool multicast = is_true(yo_get_string(addr, "multicast"));
    uint32_t route_id = 0;
    if (yo_map_get(addr, "route"))
        route_id = uint32_t(yo_get_int(addr, "route"));

    auto udp = std::make_unique<gmsg_route>();
    udp->type = GMSG_UDP;
    udp->member = member;
    sockaddr *mask = hm_new_netmask(sa, prefix);
    memcpy(&udp->netmask, mask, addr_cmp_len(mask));
    hm_free(mask);
    if (multicast && sa->sa_family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = port;
        memcpy(&udp->address, &any, sizeof any);
        udp->address_length = sizeof any;
        memcpy(&udp->group_address, sa, len);
        udp->group_address_length = len;
        udp->has_group = true;
    } else {
        memcpy(&udp->address, sa, len);
        udp->address_length = len;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_REM, "Loading route %s for member %s\n", name, member->name.c_str());
    gmsg_route *udp_raw = udp.get();
    member->routes.push_back(std::move(udp));
    if (!multicast) {
        auto tcp = std::make_unique<gmsg_route>();
        tcp->type = GMSG_TCP;
        tcp->member = member;
        tcp->route_id = route_id;
        udp_raw->route_id = route_id;
        memcpy(&tcp->address, sa, len);
        tcp->address_length = len;
        tcp->netmask = udp_raw->netmask;
        tcp->twin = udp_raw;
        udp_raw->twin = tcp.get();
        member->routes.push_back(std::move(tcp));
    }
    hm_free(sa);
}

void load_member(yo *m, void *arg)
{
    auto *ctx = static_cast<load_ctx *>(arg);
    if (!yo_is_map(m))
        return;
    auto member = std::make_unique<gmsg_member>();
    const char *name = yo_get_string(m, "name");
    member->name = name ? name : "";
    member->id = yo_get_ubit32(m, "id");
    CL_CASSERT(ctx->log, CL_MOD_REM, 0 != member->id);
    cl_clog(ctx->log, CL_LOG_ACTION, 3, CL_MOD_REM, "Loading member %s with id %d\n", member->name.c_str(),
            int(member->id));
    if (yo *addrs = yo_map_get(m, "ip_addresses"); addrs && yo_is_list(addrs))
        yo_list_each(addrs, load_address, member.get());
    ctx->config->members.push_back(std::move(member));
}

int count_heartbeat_addresses(yo *m)
{
    int n = 0;
    yo *addrs = yo_map_get(m, "ip_addresses");
    if (!addrs || !yo_is_list(addrs))
        return 0;
    yo_list_each(
        addrs,
        [](yo *a, void *arg) {
            const char *p = yo_is_map(a) ? yo_get_string(a, "ip_port") : nullptr;
            if (p && *p)
                ++*static_cast<int *>(arg);
        },
        &n);
    return n;
}

void recompute_local_fds(yo *members, cl_clogh *log)
{
    char host[256] = "";
    hm_gethostname(host, sizeof host);
    yo *local = yo_list_find_by_value(members, "name", host);
    CL_CASSERT(log, CL_MOD_REM, NULL != local);
    long n = yo_list_size(members);
    long limit = GMSG_LOCAL_FDS_BASE - (n - 1) * long(count_heartbeat_addresses(local));
    if (limit < CL_COMM_MIN_LOCAL_FDS) {
        // Big clusters would leave the local server no room at all.
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM,
                "The computed cl_comm_max_local_fds %ld is below %d, using %d\n", limit, CL_COMM_MIN_LOCAL_FDS,
                CL_COMM_MIN_LOCAL_FDS);
        limit = CL_COMM_MIN_LOCAL_FDS;
    }
    cl_comm_max_local_fds = int(limit);
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "The cl_comm_max_local_fds is reset to %d", cl_comm_max_local_fds.load());
}

// Takes over what survives a reconfiguration from old into new.
void align(gmsg_config *old_config, gmsg_config *new_config, cl_clogh *log)
{
    for (auto &nm : new_config->members) {
        gmsg_member *om = gmsg_lookup_member(old_config, nm->id);
        if (!om)
            continue;
        nm->s.state = om->s.state;
        nm->instance = om->instance;
        nm->udp_received_id = om->udp_received_id;
        nm->tcp_received_id = om->tcp_received_id;
        nm->tcp_send_id = om->tcp_send_id;
        nm->member_atc = om->member_atc;
        nm->revision = om->revision;
        nm->heartbeat_seen = om->heartbeat_seen;
        for (auto &nr : nm->routes) {
            gmsg_route *orr = gmsg_lookup_route(om, nr.get());
            if (!orr) {
                if (nm->id == new_config->local_member_id && nr->type == GMSG_TCP)
                    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Online Config - Successfully added IP route %s\n",
                            gmsg_addr_text(reinterpret_cast<sockaddr *>(&nr->address)).c_str());
                continue;
            }
            bool had_read = orr->read_watch, had_write = orr->write_watch;
            gmsg_unwatch_read(orr);
            gmsg_unwatch_write(orr);
            nr->s = orr->s;
            nr->paused = orr->paused;
            nr->pause_id = orr->pause_id;
            nr->route_atc = orr->route_atc;
            nr->seen_udp_traffic = orr->seen_udp_traffic;
            nr->last_receive_hi = orr->last_receive_hi;
            nr->last_receive_low = orr->last_receive_low;
            nr->batch_pass = orr->batch_pass;
            nr->gathered = std::move(orr->gathered);
            orr->s.fd = -1;
            if (had_read)
                gmsg_watch_read(nr.get());
            if (had_write)
                gmsg_watch_write(nr.get());
            if (nr->route_atc)
                nm->member_atc = true;
        }
    }
    if (gmsg_member *olocal = gmsg_lookup_member(old_config, old_config->local_member_id)) {
        gmsg_member *nlocal = gmsg_lookup_member(new_config, new_config->local_member_id);
        for (auto &orr : olocal->routes)
            if (orr->type == GMSG_TCP && (!nlocal || !gmsg_lookup_route(nlocal, orr.get())))
                cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Online Config - Successfully deleted IP route %s\n",
                        gmsg_addr_text(reinterpret_cast<sockaddr *>(&orr->address)).c_str());
    }
}

// Members dropped by a reconfiguration lose their pending replies first.
void close_removed_members(gmsg_config *old_config, gmsg_config *new_config, cl_clogh *log)
{
    for (auto &om : old_config->members)
        if (!gmsg_lookup_member(new_config, om->id)) {
            gmsg_close_pending_replies(om->id, log);
            for (auto &r : om->routes)
                if (r->s.fd >= 0)
                    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_REM, "Closing route %s on fd %d to %s: %s\n",
                            gmsg_addr_text(reinterpret_cast<sockaddr *>(&r->address)).c_str(), r->s.fd,
                            om->name.c_str(), "member removed from the configuration");
        }
}

[[noreturn]] void socket_trouble(const char *what, const gmsg_route *r, int err, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM, what,
            gmsg_addr_text(reinterpret_cast<const sockaddr *>(r->has_group ? &r->group_address : &r->address)).c_str(),
            strerror(err));
    hm_exit(1);
}

void open_local_sockets(cl_clogh *log)
{
    for (auto &r : gmsg_local_member->routes) {
        if (r->s.socket_state != GMSG_SOCKET_UNUSED)
            continue;
        int fd = -1;
        // The transport writes the bound address back; the route keeps the
        // configured one, which reconfiguration compares.
        sockaddr_storage bound = r->address;
        if (r->type == GMSG_UDP) {
            int rc = cl_msg_udp_bind2(reinterpret_cast<sockaddr *>(&bound), r->address_length,
                                      r->has_group ? reinterpret_cast<sockaddr *>(&r->group_address) : nullptr,
                                      r->has_group ? r->group_address_length : 0, GMSG_UDP_RCVBUF, &fd, log);
            if (rc != 0) {
                int err = errno;
                if (err == EADDRINUSE || err == EADDRNOTAVAIL || err == ENOBUFS)
                    socket_trouble("Failed to bind to %s: %s\n", r.get(), err, log);
                CL_CABORT(CL_MOD_REM, "bind failed\n");
            }
        } else {
            int rc = cl_msg_tcp_listen2(reinterpret_cast<sockaddr *>(&bound), r->address_length, &fd, log);
            if (rc != 0) {
                int err = errno;
                if (err == EADDRINUSE || err == EADDRNOTAVAIL || err == ENOBUFS)
                    socket_trouble("Failed to listen on %s: %s\n", r.get(), err, log);
                CL_CABORT(CL_MOD_REM, "listen failed\n");
            }
        }
        r->s.fd = fd;
        r->s.socket_state = GMSG_SOCKET_READY;
        gmsg_watch_read(r.get());
    }
}

void read_tunables()
{
    auto read = [](const char *name, uint32_t *value, uint32_t scale) {
        const char *v = get_platform_var(name);
        if (v && *v)
            *value = uint32_t(strtoul(v, nullptr, 10)) * scale;
    };
    read("GMSG_QUICK_RECONNECT_INTERVAL", &gmsg_quick_reconnect_interval, 1);
    read("GMSG_MAX_ROUTE_TIMEOUT_INTERVAL", &gmsg_max_route_timeout_msecs, 1000);
    read("GMSG_PING_INTERVAL", &gmsg_ping_interval, 1);
}

void timer_handler(cl_event *event)
{
    int type = cl_get_event_type(event);
    if (type != CL_TIMER2_EVENT) {
        cl_delete_event(event);
        CL_CABORT(CL_MOD_REM, "Unexpected event type");
    }
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    std::string name = t->name;
    int32_t index = t->index;
    cl_delete_event(event);
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed)
        return;
    if (name == "gmsg ping")
        gmsg_ping_round(nullptr);
    else if (name == "gmsg reconnect")
        gmsg_reconnect(nullptr);
    else if (name == "gmsg quick reconnect")
        gmsg_quick_reconnect(nullptr);
    else if (name == "gmsg replies")
        gmsg_reply_timeout(uint32_t(index), nullptr);
    else
        CL_CABORT(CL_MOD_REM, "Unexpected timer event type");
}

} // namespace

void gmsg_dump_locked(cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Transport state is %s\n",
            gmsg_transport_state_name(gmsg_transport_state));
    dump_config(gmsg_current_config, log);
    gmsg_message_dump(log);
}

void gmsg_dump(cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    gmsg_dump_locked(log);
}

void cl_gmsg_init(cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    gmsg_ports.clear();
    gmsg_pending_identities.clear();
    gmsg_subscriptions.clear();
    gmsg_shutdown_completed = false;
    gmsg_incarnation = 0;
    gmsg_transport_state = GMSG_TRANSPORT_UNUSED;
    gmsg_reconnect_usec = GMSG_RECONNECT_USEC;
    cl_select_add_fd_user(GMSG_SELECT_USER, handle_read_socket, handle_write_socket, handle_error_socket);
    cl_select_set_fd_user_run_end_func(GMSG_SELECT_USER, gmsg_end_loop_run);
    gmsg_instance = uint32_t(time(nullptr));
    gmsg_queue = cl_create_event_queue("gmsg", timer_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(log, CL_MOD_REM, gmsg_queue != nullptr);
    in_port_t port = 0;
    if (cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, 0, 0, &port, &gmsg_udp4_send_fd, log) != 0) {
        int err = errno;
        if (err == EADDRINUSE || err == EADDRNOTAVAIL || err == ENOBUFS) {
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM, "Failed to bind to %s: %s\n", "0.0.0.0:0", strerror(err));
            hm_exit(1);
        }
        CL_CABORT(CL_MOD_REM, "IPv4 udp bind failed\n");
    }
    cl_event_set_pass_end_hook(cl_gmsg_end_send_pass);
    gmsg_initialized = true;
}

void cl_gmsg_configure(yo *config, uint32_t local_member_id, cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_initialized)
        return;
    yo *members = yo_map_get(config, "members");
    CL_CASSERT(log, CL_MOD_REM, members != nullptr && yo_is_list(members));
    auto *nc = new gmsg_config;
    nc->local_member_id = local_member_id;
    recompute_local_fds(members, log);
    load_ctx ctx{nc, log};
    yo_list_each(members, load_member, &ctx);

    bool first = gmsg_current_config == nullptr;
    if (first) {
        gmsg_current_config = nc;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Dumping new configuration\n");
        dump_config(nc, log);
    } else {
        gmsg_config *oc = gmsg_current_config;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Dumping old configuration\n");
        dump_config(oc, log);
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Dumping new configuration\n");
        dump_config(nc, log);
        CL_CASSERT(log, CL_MOD_REM, oc->local_member_id == local_member_id);
        align(oc, nc, log);
        close_removed_members(oc, nc, log);
        gmsg_local_member = nullptr;
        gmsg_current_config = nc;
        delete_config(oc);
        gmsg_reset_members(log);
    }
    gmsg_local_member = gmsg_lookup_member(nc, local_member_id);
    CL_CASSERT(log, CL_MOD_REM, NULL != gmsg_local_member);
    open_local_sockets(log);
    gmsg_dump_locked(log);
    read_tunables();
    gmsg_reconnect(log);
    if (first)
        cl_timer2_start_secs_e("gmsg ping", gmsg_ping_interval, gmsg_queue, nullptr);
}

void cl_gmsg_bind(uint32_t id, const char *name, cl_event_queue *event_queue, cl_event_queue *user_queue,
                  cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed)
        return;
    CL_CASSERT(log, CL_MOD_REM, NULL == gmsg_lookup_port(id));
    gmsg_ports.push_back(gmsg_port{id, name ? name : "", event_queue, user_queue});
}

void cl_gmsg_unbind(uint32_t port, cl_clogh *log)
{
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed)
        return;
    CL_CASSERT(log, CL_MOD_REM, NULL != gmsg_lookup_port(port));
    for (auto it = gmsg_ports.begin(); it != gmsg_ports.end(); ++it)
        if (it->port == port) {
            gmsg_ports.erase(it);
            break;
        }
}

void cl_gmsg_shutdown(cl_clogh *log)
{
    (void)log;
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    if (gmsg_shutdown_completed || !gmsg_initialized)
        return;
    for (const char *t : {"gmsg quick reconnect", "gmsg reconnect", "gmsg ping"})
        cl_timer2_stop_with_flush(gmsg_queue, t);
    gmsg_message_shutdown(); // stops the reply timers, drops the sets
    cl_delete_event_queue(gmsg_queue);
    gmsg_queue = nullptr;
    if (gmsg_udp4_send_fd >= 0)
        cl_msg_close(gmsg_udp4_send_fd);
    gmsg_udp4_send_fd = -1;
    gmsg_state_shutdown(); // pending identities and subscriptions
    delete_config(gmsg_current_config);
    gmsg_current_config = nullptr;
    gmsg_local_member = nullptr;
    gmsg_ports.clear();
    cl_select_drop_fd_user(GMSG_SELECT_USER);
    gmsg_initialized = false;
    gmsg_shutdown_completed = true;
}
