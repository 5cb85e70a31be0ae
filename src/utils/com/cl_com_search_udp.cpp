// The UDP legs of a search pass (cl_com_search_pass.h): the interface
// probe (the query broadcast on every local interface: IPv4 broadcast
// address, IPv6 all-nodes group) and the named-node probe (the query sent
// to each name's addresses), and the receiving of answers.
//
// Only answers that come from the daemon's UDP port and from an address
// the pass asked are read: for the named probe, an address a query went
// to; for the interface probe, an address on the subnet of the interface
// the socket sent on. Anything else is logged and dropped before it is
// read, so a stray or forged datagram changes no pnode, and it does not
// restart the wait either: only an accepted answer does. Each wait is
// bounded by the pass's time-out.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"

#define CNF CL_MOD_CNF

namespace {

// An address of either family, as the probe compares them.
struct Addr {
    int family = AF_UNSPEC;
    uint8_t bytes[16] = {};
};

Addr addr_of(const sockaddr_storage &ss)
{
    Addr a;
    a.family = ss.ss_family;
    if (ss.ss_family == AF_INET)
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
    else if (ss.ss_family == AF_INET6)
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, 16);
    return a;
}

bool same_addr(const Addr &a, const Addr &b)
{
    return a.family == b.family && memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

// Room in a probe socket's receive queue for the answers of this many
// daemons: they all answer at once, each a datagram of a few kilobytes
// that the kernel charges at about twice its size, and the queue is read
// only once every query has gone out. The default queue holds some forty
// answers: the rest of a large cluster's would be dropped and their nodes
// seen as unreachable. As root the room is forced past the system's
// limit for sockets; otherwise it is what that limit allows.
constexpr int kAnswerRoom = 16384;
constexpr int kLargestCluster = 64;

void make_room_for_answers(int fd, int answers, cl_clogh *log)
{
    const int want = (answers + 1) * kAnswerRoom;
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have >= want)
        return;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0)
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unable to set the probe's receive queue to %d bytes: %s\n", want,
                strerror(errno));
}

// One probe socket and whom it may hear from.
struct ProbeSocket {
    int fd = -1;
    int family = AF_UNSPEC;
    bool failed = false;
    bool by_subnet = false;  // interface probe: accept the interface's subnet
    Addr subnet_addr, mask;  // with by_subnet
    std::vector<Addr> asked; // named probe: the addresses queried
    const char *if_name = "";

    bool accepts(const Addr &from) const
    {
        if (from.family != family)
            return false;
        if (by_subnet) {
            size_t n = family == AF_INET ? 4 : 16;
            for (size_t i = 0; i < n; i++)
                if ((from.bytes[i] & mask.bytes[i]) != (subnet_addr.bytes[i] & mask.bytes[i]))
                    return false;
            return true;
        }
        for (const Addr &a : asked)
            if (same_addr(a, from))
                return true;
        return false;
    }
};

struct Sockets {
    std::vector<ProbeSocket> list;
    ~Sockets()
    {
        for (ProbeSocket &s : list)
            if (s.fd >= 0)
                cl_msg_close(s.fd);
    }
};

const char *family_text(int family)
{
    return family == AF_INET ? "IPv4" : "IPv6";
}

bool is_local(const cl_com_pass *p)
{
    return (p->flags & CL_COM_SEARCH_LOCAL) != 0;
}

// Sends buf to one address of the socket's family at the daemon's port.
int send_to(ProbeSocket &s, const Addr &to, const void *buf, uint32_t len, cl_clogh *log)
{
    int r;
    if (s.family == AF_INET) {
        in_addr_t ip4;
        memcpy(&ip4, to.bytes, 4);
        r = cl_msg_udp_send(s.fd, offline_udp_port, ip4, buf, len, log);
    } else {
        r = cl_msg_udp6_send(s.fd, offline_udp_port, to.bytes, buf, len, log);
    }
    if (r == 0 && !s.by_subnet)
        s.asked.push_back(to);
    return r;
}

void log_send_error(const Addr &to, int e, const cl_com_pass *p)
{
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(to.family, to.bytes, text, sizeof text);
    cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                        "Unable to send a datagram to the configuration daemon (hxcfgd) at %s: %s\n",
                        text, strerror(e));
}

// Sends the query of the pass to one name on one socket: the loopback for
// the local host's names, the node's best address when it has one, else
// every address the name resolves to in the socket's family. A socket of
// the other family than a best address sends nothing (and does not fail).
// 0 when at least one datagram went out or none was due; -1 with errno.
int udp_search_send(ProbeSocket &s, const char *name, cl_com_pass *p)
{
    const void *buf = p->msgs.msg;
    uint32_t len = p->msgs.msg_len;
    Addr to;
    to.family = s.family;
    if (cl_com_p_is_loopback_name(name) || cl_com_p_is_local_host(name)) {
        if (s.family == AF_INET) {
            uint32_t lo = htonl(INADDR_LOOPBACK);
            memcpy(to.bytes, &lo, 4);
        } else {
            to.bytes[15] = 1;
        }
        if (send_to(s, to, buf, len, p->log) == 0)
            return 0;
        int e = errno;
        log_send_error(to, e, p);
        errno = e;
        return -1;
    }
    pnode *pn = cl_com_p_lookup_pnode(name);
    if (pn != nullptr && !cl_com_is_addr_not_set(pn->best_af, pn->best_addr) &&
        pn->best_af != PROTO_NONE) {
        int fam = pn->best_af == PROTO_IPV4 ? AF_INET : AF_INET6;
        if (fam != s.family)
            return 0;
        if (fam == AF_INET)
            cl_clog(p->log, CL_LOG_ACTION, 3, CNF, "using best addr: %x for node %s\n",
                    hm_get_be32(pn->best_addr), name);
        else
            cl_clog(p->log, CL_LOG_ACTION, 3, CNF, "using best6 addr: %x--%x for node %s\n",
                    hm_get_be32(pn->best_addr), hm_get_be32(pn->best_addr + 12), name);
        memcpy(to.bytes, pn->best_addr, fam == AF_INET ? 4 : 16);
        if (send_to(s, to, buf, len, p->log) == 0)
            return 0;
        int e = errno;
        log_send_error(to, e, p);
        errno = e;
        return -1;
    }
    addrinfo *res = nullptr;
    int g = hm_getaddrinfo(name, nullptr, s.family, AI_ADDRCONFIG, SOCK_DGRAM, &res);
    if (g != 0 || res == nullptr) {
        cl_clog(p->log, CL_LOG_EVENT, 3, CNF, "Unable to determine %s addresses for %s: %s.\n",
                family_text(s.family), name, gai_strerror(g != 0 ? g : EAI_NONAME));
        if (res != nullptr)
            freeaddrinfo(res);
        errno = EHOSTUNREACH;
        return -1;
    }
    int sent = 0, e = 0;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != s.family)
            continue;
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen <= sizeof ss ? ai->ai_addrlen : sizeof ss);
        Addr a = addr_of(ss);
        bool dup = false;
        for (const Addr &x : s.asked)
            dup = dup || same_addr(x, a);
        if (dup) {
            sent++;
            continue;
        }
        if (send_to(s, a, buf, len, p->log) == 0) {
            sent++;
        } else {
            e = errno;
            log_send_error(a, e, p);
        }
    }
    freeaddrinfo(res);
    if (sent > 0)
        return 0;
    errno = e != 0 ? e : EHOSTUNREACH;
    return -1;
}

// Answers a version acknowledgement of an old daemon (versions 5 to 7)
// with the down-rev query, from the same socket to the sender.
void resend_down_rev(ProbeSocket &s, const sockaddr_storage &from, const char *peer,
                     uint32_t version, cl_com_pass *p)
{
    if (version < 5 || version > 7 || p->msgs.downrev_msg == nullptr)
        return;
    cl_clog(p->log, CL_LOG_ACTION, 4, CNF, "Resending probe to %s with version %d\n", peer,
            (int)version);
    std::vector<uint8_t> m(static_cast<uint8_t *>(p->msgs.downrev_msg),
                           static_cast<uint8_t *>(p->msgs.downrev_msg) + p->msgs.downrev_len);
    hm_put_be32(m.data(), version);
    Addr to = addr_of(from);
    in_addr_t ip4;
    memcpy(&ip4, to.bytes, 4);
    int r = s.family == AF_INET
                ? cl_msg_udp_send(s.fd, offline_udp_port, ip4, m.data(), m.size(), p->log)
                : cl_msg_udp6_send(s.fd, offline_udp_port, to.bytes, m.data(), m.size(), p->log);
    if (r != 0)
        cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_WARNING,
                            "Unable to send down-rev datagram to the configuration  daemon "
                            "(hxcfgd) at %s: %s\n",
                            peer, strerror(errno));
}

// Datagram-level failures: one bad or vanished datagram, not a broken
// socket. They never end the pass (a stranger could otherwise end it).
bool datagram_error(int e)
{
    return e == ENOMSG || e == ECONNABORTED || e == EIO || e == ETIMEDOUT || e == EAGAIN ||
           e == ECONNREFUSED || e == EINTR;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum class Got { nothing, answer, stop };

// Reads one datagram of a readable socket and processes it when it comes
// from whom the socket asked. Got::stop with *result set ends the pass.
Got read_one(ProbeSocket &s, cl_com_pass *p, int *result)
{
    void *data = nullptr;
    uint32_t len = 0;
    sockaddr_storage from{};
    timeval none{0, 0};
    if (cl_msg_udp_recv2(s.fd, &data, &len, reinterpret_cast<sockaddr *>(&from), &none, p->log) !=
        0) {
        int e = errno;
        if (datagram_error(e))
            return Got::nothing;
        cl_com_p_search_log(
            p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
            "Unable to receive a datagram from the configuration daemon (hxcfgd): %s\n",
            strerror(e));
        *result = -1;
        errno = e;
        return Got::stop;
    }
    const sockaddr *sa = reinterpret_cast<sockaddr *>(&from);
    char peer[HM_ADDR_TEXT_MIN] = "?";
    hm_addr_ntop(sa, hm_sockaddr_len(sa), peer, sizeof peer);
    in_port_t port = hm_sockaddr_port(sa);
    if (port != offline_udp_port || !s.accepts(addr_of(from))) {
        cl_clog(p->log, CL_LOG_ACTION, 3, CNF,
                "Ignoring a datagram of %u bytes from %s port %d: not a probed daemon\n", len,
                peer, (int)ntohs(port));
        cl_msg_free(&data);
        return Got::nothing;
    }
    uint32_t version = 0;
    int r = process_query_response_message(data, len, reinterpret_cast<sockaddr *>(&from), peer,
                                           &version, p->level, p->log);
    int e = errno;
    cl_msg_free(&data);
    if (r != 0 && e == EACCES && is_local(p)) {
        *result = -1;
        errno = EACCES;
        return Got::stop;
    }
    if (r != 0 && e == EILSEQ)
        resend_down_rev(s, from, peer, version, p);
    return Got::answer;
}

// Waits for answers on the open sockets until the time-out passes without
// an accepted answer, or (with names) every name has answered.
int udp_search_receive(Sockets &socks, cl_com_pass *p)
{
    bool named = p->node_count > 0 || p->cluster_count > 0;
    int64_t deadline = now_ms() + (int64_t)p->timeout_s * 1000;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        int high = -1;
        for (ProbeSocket &s : socks.list)
            if (s.fd >= 0 && !s.failed && s.fd < FD_SETSIZE) {
                FD_SET(s.fd, &rd);
                high = s.fd > high ? s.fd : high;
            }
        if (high < 0)
            return 0;
        int64_t left = deadline - now_ms();
        if (left < 0)
            left = 0;
        timeval tv{(time_t)(left / 1000), (suseconds_t)((left % 1000) * 1000)};
        int n = hm_select(high + 1, &rd, nullptr, nullptr, &tv);
        if (n < 0) {
            int e = errno;
            cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                                "Select failed with: %s\n", strerror(e));
            errno = e;
            return -1;
        }
        if (n == 0) {
            cl_clog(p->log, CL_LOG_ACTION, 4, CNF, "Timed out waiting for udp responses\n");
            return 0;
        }
        bool answered = false;
        for (ProbeSocket &s : socks.list) {
            if (s.fd < 0 || s.failed || !FD_ISSET(s.fd, &rd))
                continue;
            int result = 0;
            Got g = read_one(s, p, &result);
            if (g == Got::stop)
                return result;
            answered = answered || g == Got::answer;
        }
        if (!answered)
            continue; // nothing accepted: the same deadline stands
        deadline = now_ms() + (int64_t)p->timeout_s * 1000;
        if (named && cl_com_p_pass_complete(p))
            return 0;
    }
}

} // namespace

int cl_com_p_udp_interface_probe(struct cl_com_pass *p)
{
    cl_intf *intfs = nullptr;
    int count = 0;
    if (cl_get_interfaces(&intfs, &count, PROTO_BOTH, p->log) != 0) {
        cl_com_p_search_log(p->log, CL_LOG_EXTERNAL_ERROR, 0, CL_COM_CMD_WARNING,
                            "Unable to get interface info for udp probing.\n");
        return 0;
    }
    std::vector<cl_intf> list(intfs, intfs + count);
    hm_free(intfs);
    cl_clog(p->log, CL_LOG_ACTION, 4, CNF, "Number of interfaces discovered: %d\n", count);

    if (sflag && hxquery_subnet_info != nullptr) {
        std::vector<cl_intf> chosen;
        for (const cl_intf &i : list) {
            char text[INET6_ADDRSTRLEN] = "";
            if (i.address_family == PROTO_IPV4) {
                uint32_t net = htonl(i.addr.ip4 & i.netmask.ip4);
                inet_ntop(AF_INET, &net, text, sizeof text);
            } else {
                uint8_t net[16];
                for (int b = 0; b < 16; b++)
                    net[b] = i.addr.ip6[b] & i.netmask.ip6[b];
                inet_ntop(AF_INET6, net, text, sizeof text);
            }
            if (strcmp(text, hxquery_subnet_info) == 0) {
                chosen.push_back(i);
                break;
            }
        }
        if (chosen.empty()) {
            cl_com_p_search_log(p->log, CL_LOG_EXTERNAL_ERROR, 0, CL_COM_CMD_ERROR,
                                "ERROR: Subnet %s is not configured on the current node.\n",
                                hxquery_subnet_info);
            return 0;
        }
        list = chosen;
    }

    Sockets socks;
    std::vector<Addr> dest;
    for (const cl_intf &i : list) {
        char text[INET6_ADDRSTRLEN] = "";
        ProbeSocket s;
        s.by_subnet = true;
        s.if_name = i.name;
        in_port_t port = 0;
        if (i.address_family == PROTO_IPV6) {
            inet_ntop(AF_INET6, i.addr.ip6, text, sizeof text);
            if (hm_ipmode == IPMODE_IPV4) {
                cl_clog(p->log, CL_LOG_ACTION, 4, CNF,
                        "Skipped address6: %s as hm is configured in V4ONLY mode\n", text);
                continue;
            }
            s.family = AF_INET6;
            memcpy(s.subnet_addr.bytes, i.addr.ip6, 16);
            memcpy(s.mask.bytes, i.netmask.ip6, 16);
            if (cl_msg_udp6_bind(CL_MSG_UDP_BIND_GIVEN, i.addr.ip6, 0, &port, &s.fd, p->log) != 0) {
                cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                                    "Unable to get IPv6 socket for %s: %s\n",
                                    cl_com_p_local_hostname, strerror(errno));
                continue;
            }
            // The all-nodes group is link-scoped: send on this interface.
            unsigned idx = if_nametoindex(i.name);
            if (idx != 0)
                setsockopt(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
            Addr d;
            d.family = AF_INET6;
            memcpy(d.bytes, i.broadcast.ip6, 16);
            dest.push_back(d);
        } else {
            uint32_t a = htonl(i.addr.ip4);
            inet_ntop(AF_INET, &a, text, sizeof text);
            if (hm_ipmode == IPMODE_IPV6) {
                cl_clog(p->log, CL_LOG_ACTION, 4, CNF,
                        "Skipped address4: %s as we are in V6ONLY mode\n", text);
                continue;
            }
            if (i.broadcast.ip4 == 0) {
                // No destination on this interface; the others go on.
                cl_clog(p->log, CL_LOG_ACTION, 4, CNF,
                        "Skipped address4: %s: the interface has no broadcast address\n", text);
                continue;
            }
            s.family = AF_INET;
            memcpy(s.subnet_addr.bytes, &a, 4);
            uint32_t m = htonl(i.netmask.ip4);
            memcpy(s.mask.bytes, &m, 4);
            if (cl_msg_udp_bind(CL_MSG_UDP_BIND_GIVEN, a, 0, &port, &s.fd, p->log) != 0) {
                cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                                    "Unable to get IPv4 socket for %s: %s\n",
                                    cl_com_p_local_hostname, strerror(errno));
                continue;
            }
            Addr d;
            d.family = AF_INET;
            uint32_t b = htonl(i.broadcast.ip4);
            memcpy(d.bytes, &b, 4);
            dest.push_back(d);
        }
        // Whoever is on the subnet answers: room for a whole cluster of
        // the largest size.
        make_room_for_answers(s.fd, kLargestCluster, p->log);
        socks.list.push_back(s);
    }
    if (socks.list.empty())
        return 0;
    int sent = 0;
    for (size_t k = 0; k < socks.list.size(); k++) {
        if (send_to(socks.list[k], dest[k], p->msgs.msg, p->msgs.msg_len, p->log) == 0) {
            sent++;
        } else {
            log_send_error(dest[k], errno, p);
            socks.list[k].failed = true;
        }
    }
    if (sent == 0)
        return 0;
    return udp_search_receive(socks, p);
}

int cl_com_p_udp_named_probe(struct cl_com_pass *p)
{
    Sockets socks;
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && hm_ipmode == IPMODE_IPV6)
            continue;
        if (family == AF_INET6 && (hm_ipmode == IPMODE_IPV4 || !ipv6_enabled()))
            continue;
        ProbeSocket s;
        s.family = family;
        in_port_t port = 0;
        int r = family == AF_INET
                    ? cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, 0, 0, &port, &s.fd, p->log)
                    : cl_msg_udp6_bind(CL_MSG_UDP_BIND_ANY, nullptr, 0, &port, &s.fd, p->log);
        if (r != 0) {
            cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                                "Unable to get %s socket for %s: %s\n", family_text(family),
                                cl_com_p_local_hostname, strerror(errno));
            cl_clog(p->log, CL_LOG_ACTION, 5, CNF, "udp send using %s failed\n",
                    family_text(family));
            continue;
        }
        make_room_for_answers(s.fd, p->node_count, p->log);
        socks.list.push_back(s);
    }
    if (socks.list.empty()) {
        cl_clog(p->log, CL_LOG_ACTION, 5, CNF, "udp send using both protocols failed\n");
        return 0;
    }
    for (int i = 0; i < p->node_count; i++) {
        bool any = false;
        for (ProbeSocket &s : socks.list) {
            if (s.failed)
                continue;
            if (udp_search_send(s, p->nodes[i], p) != 0 && errno != EHOSTUNREACH)
                s.failed = true;
            any = any || !s.failed;
        }
        if (!any) {
            cl_clog(p->log, CL_LOG_ACTION, 5, CNF, "udp send using both protocols failed\n");
            return 0;
        }
    }
    // Nothing went out (no name resolved): no answer can come.
    bool sent = false;
    for (const ProbeSocket &s : socks.list)
        sent = sent || !s.asked.empty();
    if (!sent) {
        cl_clog(p->log, CL_LOG_ACTION, 4, CNF, "No query went out; not waiting for answers\n");
        return 0;
    }
    return udp_search_receive(socks, p);
}
