// Network probing between the configuration daemons of the nodes: which
// interfaces of which nodes hear each other over UDP.
//
// A command drives every node in two requests. NET_PROBE_SETUP_REQ (op
// 26) opens one listening socket per own IPv4 and IPv6 destination entry
// (the bound port goes back in the entry) and one sending socket per own
// source address (plus a wildcard-bound one for cross-subnet probes from
// message version 21). NET_PROBE_REQ (op 22) then sends, for probe_count
// rounds, a probe from each own source to every destination of every
// node on the same subnet, over IPv6, and (from version 21) across
// subnets (only where the route to the destination leaves from the
// source), and collects the probes arriving on its own listening sockets
// until every pair the request has the nodes send to them was heard or
// probe_duration seconds pass after the last accepted probe. The reply
// (npa) lists each pair (sender interface, receiver interface) heard, in
// the order first heard.
//
//   fixed part  0 msg_hdr | 32 node_id | 36 nodes | 40/44 destinations
//               48/52 sources | 56 probe_count | 60 probe_duration
//               64 batch size | 68 batch wait | 72 probe_id
//               76/80 IPv6 destinations | 84/88 IPv6 sources
//   probe       0 version | 4 lowest version | 8 source node, net, PPA,
//               IPv4 | 24 destination node, net, PPA, IPv4 | 40 probe_id
//               44 source IPv6 | 60 destination IPv6 | 76 reserved
//
// One probe at a time per daemon; the daemon serves nothing else while a
// probe runs (at most probe_count x probe_duration seconds of silence plus
// the batch waits). A setup whose probe never comes is undone after
// NET_PROBE_SETUP_LIFE_S. Received probes are judged before any field is
// used: shorter than their version's size, of another probing run, or an
// IPv4 probe whose source field is not its sender, they are discarded.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman.h"

#define PLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

constexpr const char *SETUP_TIMER = "net_probe_setup_life";
constexpr int FD_BOUND = 1, FD_FAILED = 2;

// One socket of the probing lists: its address (4 or 16 bytes), the
// socket (-1 when the bind failed) and its state.
struct ping_fd {
    uint32_t ip4 = 0;
    uint8_t ip6[16] = {};
    int fd = -1;
    int state = FD_FAILED;
};

// One pair heard: the last accepted probe for it, in its version's size.
struct probe_pair {
    net_probe_msg msg;
    bool ipv6 = false;
};

// A pair as the pair list tells pairs apart: IPv4 ones by the node and
// net ids of both ends, IPv6 ones by their addresses as well.
struct pair_key {
    bool ipv6 = false;
    uint32_t src_node = 0, src_net = 0, dst_node = 0, dst_net = 0;
    std::array<uint8_t, 16> src_ip6 = {}, dst_ip6 = {};
    auto operator<=>(const pair_key &) const = default;
};

struct probe_module {
    int probe_state = 0; // 0 idle, 1 set up
    std::vector<ping_fd> ip_in_fds, ip_out_fds, cross_subnet_ip_out_fds, ip6_in_fds, ip6_out_fds;
    std::vector<probe_pair> pairs;
    // The pairs of this probe request addressed to this node's listening
    // sockets that were not heard yet.
    std::set<pair_key> unheard;
    uint32_t setup_life_s = NET_PROBE_SETUP_LIFE_S;
    std::string setup_from;
};
probe_module pm;

const uint8_t invalid_ip6[16] = {0xff, 0xff, 0xff, 0xff};

bool zero6(const uint8_t *a) { return memcmp(a, zero_ip6_addr, 16) == 0; }

bool same_prefix6(const uint8_t *a, const uint8_t *amask, const uint8_t *b, const uint8_t *bmask)
{
    for (int i = 0; i < 16; i++)
        if ((a[i] & amask[i]) != (b[i] & bmask[i]))
            return false;
    return true;
}

void cleanup_ping_fds(std::vector<ping_fd> *list)
{
    for (ping_fd &p : *list)
        if (p.state == FD_BOUND && p.fd >= 0)
            cl_msg_close(p.fd);
    list->clear();
}

void cleanup_ping6_fds(std::vector<ping_fd> *list) { cleanup_ping_fds(list); }

const ping_fd *lookup_ping_fd(const std::vector<ping_fd> &list, uint32_t ip4)
{
    for (const ping_fd &p : list)
        if (p.ip4 == ip4 && p.state == FD_BOUND)
            return &p;
    return nullptr;
}

const ping_fd *lookup_ping6_fd(const std::vector<ping_fd> &list, const uint8_t *ip6)
{
    for (const ping_fd &p : list)
        if (memcmp(p.ip6, ip6, 16) == 0 && p.state == FD_BOUND)
            return &p;
    return nullptr;
}

probe_pair *lookup_net_probe(const net_probe_msg &m)
{
    for (probe_pair &p : pm.pairs)
        if (!p.ipv6 && p.msg.src_node_id == m.src_node_id && p.msg.src_net_id == m.src_net_id &&
            p.msg.dst_node_id == m.dst_node_id && p.msg.dst_net_id == m.dst_net_id)
            return &p;
    return nullptr;
}

probe_pair *lookup_net6_probe(const net_probe_msg &m)
{
    for (probe_pair &p : pm.pairs)
        if (p.ipv6 && p.msg.src_node_id == m.src_node_id && p.msg.src_net_id == m.src_net_id &&
            p.msg.dst_node_id == m.dst_node_id && p.msg.dst_net_id == m.dst_net_id &&
            memcmp(p.msg.src_ip6, m.src_ip6, 16) == 0 && memcmp(p.msg.dst_ip6, m.dst_ip6, 16) == 0)
            return &p;
    return nullptr;
}

pair_key key_of(bool ipv6, uint32_t src_node, uint32_t src_net, uint32_t dst_node, uint32_t dst_net,
                const uint8_t *src_ip6, const uint8_t *dst_ip6)
{
    pair_key k;
    k.ipv6 = ipv6;
    k.src_node = src_node;
    k.src_net = src_net;
    k.dst_node = dst_node;
    k.dst_net = dst_net;
    if (ipv6) {
        memcpy(k.src_ip6.data(), src_ip6, 16);
        memcpy(k.dst_ip6.data(), dst_ip6, 16);
    }
    return k;
}

// Microseconds since boot on the safety-timer clock: 0, or -1 logged.
int now_us(uint64_t *us)
{
    tsb t;
    int rc = cl_kepd_query_current_time(&t);
    if (rc != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time since boot: %s\n", strerror(rc));
        return -1;
    }
    *us = t.tsb_low * 1000000ULL / uint64_t(get_hz());
    return 0;
}

void setup_life_ended(const char *, void *)
{
    if (pm.probe_state != 1)
        return;
    PLOG(CL_LOG_EVENT, 0,
         "Network probe setup from %s was not followed by a probe within %u seconds; cleaning "
         "up\n",
         pm.setup_from.c_str(), pm.setup_life_s);
    probe_cleanup();
}

void ack(cl_session *s, uint32_t op, uint32_t error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}

// Takes a request of op into *req when probing is in state want; else
// logs out_of_turn, or that the request (what) is malformed, and answers
// EIO or EINVAL. False when the request was answered so.
bool take_request(cl_session *s, void *msg, uint32_t len, uint32_t op, int want, const char *out_of_turn,
                  const char *what, cfgd_net_probe_req *req)
{
    if (pm.probe_state != want) {
        PLOG(CL_LOG_ACTION, 0, "%s", out_of_turn);
        ack(s, op, EIO);
        return false;
    }
    if (cfgd_net_probe_req_read(msg, len, op, req) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed %s from %s (%u bytes): %s.\n", what, s->hostname, len, req->why);
        ack(s, op, EINVAL);
        return false;
    }
    return true;
}

// Opens one socket into list: the entry is kept with state 2 when the
// bind fails. bind_mode CL_MSG_UDP_BIND_GIVEN or _ANY. The bound port
// (host order), 0 when it failed.
uint32_t src_ping_fd_setup(int bind_mode, std::vector<ping_fd> *list, uint32_t ip4,
                           const uint8_t *ip6, int bufsize, const char *failure)
{
    ping_fd p;
    in_port_t port = 0;
    int rc;
    if (ip6 != nullptr) {
        memcpy(p.ip6, ip6, 16);
        rc = cl_msg_udp6_bind(bind_mode, ip6, bufsize, &port, &p.fd, nullptr);
    } else {
        p.ip4 = ip4;
        rc = cl_msg_udp_bind(bind_mode, htonl(ip4), bufsize, &port, &p.fd, nullptr);
    }
    if (rc == 0) {
        p.state = FD_BOUND;
    } else {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, failure,
             ip6 ? cfgd_ip6_text(ip6).c_str() : cfgd_ip4_text(ip4).c_str(), strerror(errno));
        p.fd = -1;
        p.state = FD_FAILED;
        port = 0;
    }
    list->push_back(p);
    return p.state == FD_BOUND ? ntohs(port) : 0;
}

// The sockets of a setup; the ports of the listening ones are written
// into reply at their entries.
void setup_sockets(const cfgd_net_probe_req &req, std::vector<uint8_t> *reply)
{
    PLOG(CL_LOG_ACTION, 3, "IPv4 probes setup\n");
    for (const net_probe_dest &d : req.dests) {
        if (d.node_id != req.node_id)
            continue;
        PLOG(CL_LOG_ACTION, 3, "Setting up to listen on %d at %s using PPA %lu (%d == %d)\n",
             (int)d.net_id, cfgd_ip4_text(d.ip).c_str(), (unsigned long)d.ppa, (int)d.node_id,
             (int)req.node_id);
        if (d.ip == 0)
            continue;
        uint32_t port = src_ping_fd_setup(CL_MSG_UDP_BIND_GIVEN, &pm.ip_in_fds, d.ip, nullptr,
                                          NET_PROBE_LISTEN_BUF, "Failed to bind %s : %s \n");
        hm_put_be32(reply->data() + d.port_off, port);
    }
    for (const net_probe_src &sr : req.srcs) {
        if (sr.node_id != req.node_id)
            continue;
        PLOG(CL_LOG_ACTION, 3, "Sending from %s using PPA %lu (%d, %d)\n", cfgd_ip4_text(sr.ip).c_str(),
             (unsigned long)sr.ppa, (int)sr.node_id, (int)sr.net_id);
        if (sr.ip == 0)
            continue;
        src_ping_fd_setup(CL_MSG_UDP_BIND_GIVEN, &pm.ip_out_fds, sr.ip, nullptr, 0,
                          "Failed to bind to %s : %s \n");
        if (req.version > 20) {
            // Kept under the source address; the kernel picks the address
            // the route to another subnet leaves from.
            size_t at = pm.cross_subnet_ip_out_fds.size();
            src_ping_fd_setup(CL_MSG_UDP_BIND_ANY, &pm.cross_subnet_ip_out_fds, 0, nullptr, 0,
                              "Failed to bind to %s : %s \n");
            pm.cross_subnet_ip_out_fds[at].ip4 = sr.ip;
        }
    }
    PLOG(CL_LOG_ACTION, 3, "IPv6 probes setup\n");
    for (const net_probe_dest6 &d : req.dests6) {
        if (d.node_id != req.node_id)
            continue;
        PLOG(CL_LOG_ACTION, 3, "Setting up to listen on %d at %s (%d == %d)\n", (int)d.net_id,
             cfgd_ip6_text(d.ip).c_str(), (int)d.node_id, (int)req.node_id);
        if (zero6(d.ip))
            continue;
        uint32_t port = src_ping_fd_setup(CL_MSG_UDP_BIND_GIVEN, &pm.ip6_in_fds, 0, d.ip,
                                          NET_PROBE_LISTEN_BUF, "Failed to bind %s : %s \n");
        hm_put_be32(reply->data() + d.port_off, port);
    }
    for (const net_probe_src6 &sr : req.srcs6) {
        if (sr.node_id != req.node_id)
            continue;
        PLOG(CL_LOG_ACTION, 3, "Sending from %s (%d, %d)\n", cfgd_ip6_text(sr.ip).c_str(),
             (int)sr.node_id, (int)sr.net_id);
        if (zero6(sr.ip))
            continue;
        src_ping_fd_setup(CL_MSG_UDP_BIND_GIVEN, &pm.ip6_out_fds, 0, sr.ip, 0,
                          "Failed to bind to %s : %s \n");
    }
}

// Sends one probe, repeating once after ECONNREFUSED.
void send_probe(int fd, const net_probe_msg &m, uint32_t size, uint32_t ip4, const uint8_t *ip6,
                uint32_t port)
{
    uint8_t body[NET_PROBE_MSG_LEN];
    net_probe_msg_encode(&m, body);
    for (int attempt = 0; attempt < 2; attempt++) {
        int rc = ip6 ? cl_msg_udp6_send(fd, htons(uint16_t(port)), ip6, body, size, nullptr)
                     : cl_msg_udp_send(fd, htons(uint16_t(port)), htonl(ip4), body, size, nullptr);
        if (rc == 0)
            return;
        if (errno != ECONNREFUSED || attempt == 1)
            break;
    }
    PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send to %s,%d: %s\n",
         ip6 ? cfgd_ip6_text(ip6).c_str() : cfgd_ip4_text(ip4).c_str(), (int)port, strerror(errno));
}

// Judges and records one received probe.
void take_probe(const void *body, uint32_t len, bool ipv6, uint32_t from_ip4, const uint8_t *from6,
                uint32_t probe_id, bool *accepted)
{
    net_probe_msg m;
    const uint8_t *b = static_cast<const uint8_t *>(body);
    int verdict = net_probe_judge(body, len, ipv6, from_ip4, probe_id, &m);
    const std::string from = ipv6 ? cfgd_ip6_text(from6) : cfgd_ip4_text(from_ip4);
    switch (verdict) {
    case NET_PROBE_SHORT:
        PLOG(CL_LOG_EVENT, 1, "Discarding short probe message of %u bytes from %s\n", len,
             from.c_str());
        return;
    case NET_PROBE_UNCASTABLE:
        PLOG(CL_LOG_EVENT, 1, "Discarding uncastable probe message (%d < %d||%d)\n",
             (int)hm_get_be32(b + 4), 4, (int)hm_get_be32(b));
        return;
    case NET_PROBE_OTHER_ID:
        PLOG(CL_LOG_EVENT, 1,
             "Discarding unmatched probe message expecting probe_id %d, instead received %d \n",
             (int)probe_id, (int)m.probe_id);
        return;
    case NET_PROBE_SPOOFED:
        PLOG(CL_LOG_ACTION, 1, "Discarding IP PING\n");
        return;
    default:
        break;
    }
    *accepted = true;
    const char *kind = ipv6 ? "IP6" : "IP";
    probe_pair *known = ipv6 ? lookup_net6_probe(m) : lookup_net_probe(m);
    if (known == nullptr) {
        pm.unheard.erase(key_of(ipv6, m.src_node_id, m.src_net_id, m.dst_node_id, m.dst_net_id, m.src_ip6,
                                m.dst_ip6));
        PLOG(CL_LOG_ACTION, 3, "New %s ping from %s on node %d for %s %d,%d %d,%d\n", kind,
             from.c_str(), (int)m.src_node_id, from.c_str(), (int)m.src_node_id,
             (int)m.src_net_id, (int)m.dst_node_id, (int)m.dst_net_id);
        pm.pairs.push_back(probe_pair{m, ipv6});
        return;
    }
    if (ipv6) {
        memcpy(known->msg.src_ip6, m.src_ip6, 16);
        memcpy(known->msg.dst_ip6, m.dst_ip6, 16);
    } else if (known->msg.src_ip != m.src_ip && known->msg.dst_ip != m.dst_ip) {
        known->msg.src_ip = m.src_ip;
        known->msg.dst_ip = m.dst_ip;
    }
    PLOG(CL_LOG_ACTION, 4, "%s ping from %s on node %d for %s %d,%d %d,%d\n", kind, from.c_str(),
         (int)m.src_node_id, from.c_str(), (int)m.src_node_id, (int)m.src_net_id,
         (int)m.dst_node_id, (int)m.dst_net_id);
}

// One collection on the bound sockets of the lists given: until
// timeout_s seconds pass after the arrival of the last accepted probe (or
// after the start, before the first), or, when until_all_heard, every
// expected pair was heard. 0, or -1 on a clock or wait failure (logged).
int net_get_pings(const std::vector<ping_fd> *in4, const std::vector<ping_fd> *in6,
                  uint32_t timeout_s, uint32_t probe_id, bool until_all_heard)
{
    PLOG(CL_LOG_ACTION, 3, "Start collecting pings sent to this node\n");
    const uint64_t timeout_us = uint64_t(timeout_s) * 1000000ULL;
    uint64_t start = 0, last = 0, longest = 0;
    if (now_us(&start) != 0)
        return -1;
    last = start;
    std::vector<pollfd> fds;
    std::vector<bool> is6;
    for (const std::vector<ping_fd> *list : {in4, in6}) {
        if (list == nullptr)
            continue;
        for (const ping_fd &p : *list)
            if (p.state == FD_BOUND) {
                fds.push_back(pollfd{p.fd, POLLIN, 0});
                is6.push_back(list == in6);
            }
    }
    for (;;) {
        if (until_all_heard && pm.unheard.empty()) {
            PLOG(CL_LOG_ACTION, 1,
                 "Every pair addressed to this node was heard (%d pairs heard), stop getting "
                 "probes.\n",
                 (int)pm.pairs.size());
            break;
        }
        uint64_t wait_start = 0;
        if (now_us(&wait_start) != 0)
            return -1;
        const uint64_t since = wait_start - last;
        if (since > longest)
            longest = since;
        const uint64_t wait = since < timeout_us ? timeout_us - since : 0;
        timespec ts = {time_t(wait / 1000000ULL), long(wait % 1000000ULL) * 1000};
        for (pollfd &p : fds)
            p.revents = 0;
        int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to wait for network probe messages: %s\n",
                 strerror(errno));
            PLOG(CL_LOG_ACTION, 2, "tv_sec: %lu, tv_usec: %lu\n", (unsigned long)ts.tv_sec,
                 (unsigned long)(ts.tv_nsec / 1000));
            return -1;
        }
        if (n == 0)
            break;
        // The silence is counted from here, where the probes arrived: a
        // probe arriving late in a wait must not leave only what remained
        // of that wait to the next one.
        uint64_t arrived = 0;
        if (now_us(&arrived) != 0)
            return -1;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLERR)))
                continue;
            void *body = nullptr;
            uint32_t len = 0;
            in_addr_t from4 = 0;
            uint8_t from6[16] = {};
            int rc = is6[i] ? cl_msg_udp6_recv(fds[i].fd, &body, &len, nullptr, from6, nullptr, nullptr)
                            : cl_msg_udp_recv(fds[i].fd, &body, &len, nullptr, &from4, nullptr, nullptr);
            if (rc != 0) {
                if (errno != EAGAIN)
                    PLOG(CL_LOG_ACTION, 1, "Unable to receive network probe message: %s\n",
                         strerror(errno));
                continue;
            }
            bool accepted = false;
            take_probe(body, len, is6[i], ntohl(from4), from6, probe_id, &accepted);
            cl_msg_free(&body);
            if (accepted)
                last = arrived;
        }
    }
    uint64_t end = 0;
    if (now_us(&end) != 0)
        return -1;
    const uint64_t took_ms = (end - start) / 1000;
    PLOG(CL_LOG_ACTION, 3,
         "Network probing took %d.%d seconds in this sequence (%lu second duration)\n",
         (int)(took_ms / 1000), (int)(took_ms % 1000), (unsigned long)timeout_s);
    PLOG(CL_LOG_ACTION, 3, "Longest delay between probe messages was %d.%d seconds\n",
         (int)(longest / 1000000), (int)(longest / 1000 % 1000));
    return 0;
}

// The npa reply: a record per pair heard, in the size the request reads.
std::vector<uint8_t> build_npa(const cfgd_net_probe_req &req)
{
    uint32_t size;
    if (req.version > 10 || req.sender_version > 10) {
        size = NET_PROBE_MSG_LEN;
        PLOG(CL_LOG_ACTION, 3, "11.15 or later client.  Creating npa of size %d.\n",
             (int)(NET_PROBE_NPA_FIXED + size * pm.pairs.size()));
    } else if (req.version >= 7) {
        size = NET_PROBE_MSG_V2_LEN;
        PLOG(CL_LOG_ACTION, 3, "11.12 or later client.  Creating npa of size %d.\n",
             (int)(NET_PROBE_NPA_FIXED + size * pm.pairs.size()));
    } else {
        size = NET_PROBE_MSG_V1_LEN;
        PLOG(CL_LOG_ACTION, 3, "Pre-11.12 client.  Creating npa of size %d.\n",
             (int)(NET_PROBE_NPA_FIXED + size * pm.pairs.size()));
    }
    std::vector<uint8_t> r(NET_PROBE_NPA_FIXED + size * pm.pairs.size(), 0);
    uint8_t *p = r.data();
    cfgd_net_reply_header(p, CL_CPROTO_VERSION, NET_PROBE_ACK);
    hm_put_be32(p + 32, NET_PROBE_NPA_FIXED);
    hm_put_be32(p + 36, uint32_t(pm.pairs.size()));
    for (size_t i = 0; i < pm.pairs.size(); i++) {
        net_probe_msg m = pm.pairs[i].msg;
        if (size == NET_PROBE_MSG_LEN && m.version <= 2) {
            m.version = 3;
            memcpy(m.src_ip6, invalid_ip6, 16);
            memcpy(m.dst_ip6, invalid_ip6, 16);
        }
        uint8_t rec[NET_PROBE_MSG_LEN];
        net_probe_msg_encode(&m, rec);
        memcpy(p + NET_PROBE_NPA_FIXED + i * size, rec, size);
    }
    return r;
}

uint32_t bridged_net(uint32_t ppa) { return ppa >> 24; }

// The address the kernel's route to dst (host order) leaves from, 0 when
// there is no route; remembered per destination for one probe request.
uint32_t route_source(uint32_t dst, std::map<uint32_t, uint32_t> *known)
{
    auto it = known->find(dst);
    if (it != known->end())
        return it->second;
    uint32_t src = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9); // connecting a datagram socket sends nothing
        to.sin_addr.s_addr = htonl(dst);
        sockaddr_in local = {};
        socklen_t len = sizeof local;
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0)
            src = ntohl(local.sin_addr.s_addr);
        close(fd);
    }
    (*known)[dst] = src;
    return src;
}

// Whether node has a source on the subnet of destination d.
bool source_on_subnet(const cfgd_net_probe_req &req, uint32_t node, const net_probe_dest &d)
{
    for (const net_probe_src &sr : req.srcs)
        if (sr.node_id == node && sr.ip != 0 && (sr.ip & sr.netmask) == (d.ip & d.netmask))
            return true;
    return false;
}

// Fills pm.unheard with the pairs the request has the nodes send to this
// node's bound listening sockets, by the rules each sender follows in
// run_rounds; this node's own sources only where their socket is bound.
// A cross-subnet probe goes only where the sender's route to the
// destination leaves from the source, which cannot be seen from here: it
// is expected unless the sender has a source on the destination's subnet
// (the route to it leaves from that one). What is expected and not sent
// costs the silence time-out, as a probe that was lost does.
void expect_pairs(const cfgd_net_probe_req &req)
{
    pm.unheard.clear();
    for (const net_probe_dest &d : req.dests) {
        if (d.node_id != req.node_id || d.ip == 0 || lookup_ping_fd(pm.ip_in_fds, d.ip) == nullptr)
            continue;
        for (const net_probe_src &sr : req.srcs) {
            if (sr.ip == 0)
                continue;
            const bool own = sr.node_id == req.node_id;
            bool sent;
            if ((sr.ip & sr.netmask) == (d.ip & d.netmask))
                sent = !(req.version > 10 && bridged_net(d.ppa) != 0 && bridged_net(sr.ppa) != 0 &&
                         bridged_net(d.ppa) != bridged_net(sr.ppa)) &&
                       (!own || lookup_ping_fd(pm.ip_out_fds, sr.ip) != nullptr);
            else
                sent = req.version > 20 && !own && !source_on_subnet(req, sr.node_id, d);
            if (sent)
                pm.unheard.insert(key_of(false, sr.node_id, sr.net_id, d.node_id, d.net_id, nullptr, nullptr));
        }
    }
    for (const net_probe_dest6 &d : req.dests6) {
        if (d.node_id != req.node_id || zero6(d.ip) || lookup_ping6_fd(pm.ip6_in_fds, d.ip) == nullptr)
            continue;
        for (const net_probe_src6 &sr : req.srcs6)
            if (!zero6(sr.ip) && same_prefix6(sr.ip, sr.netmask, d.ip, d.netmask) &&
                (sr.node_id != req.node_id || lookup_ping6_fd(pm.ip6_out_fds, sr.ip) != nullptr))
                pm.unheard.insert(key_of(true, sr.node_id, sr.net_id, d.node_id, d.net_id, sr.ip, d.ip));
    }
}

// The rounds of a probe request: 0, or -1 when the clock or a wait failed.
int run_rounds(const cfgd_net_probe_req &req)
{
    expect_pairs(req);
    net_probe_msg m;
    uint32_t size;
    if (req.version < 7) {
        m.version = 1;
        size = NET_PROBE_MSG_V1_LEN;
    } else if (req.version <= 10) {
        m.version = 2;
        size = NET_PROBE_MSG_V2_LEN;
    } else {
        m.version = 3;
        size = NET_PROBE_MSG_LEN;
    }
    m.min_version = 1;
    m.src_node_id = req.node_id;
    m.src_ppa = m.dst_ppa = NET_PROBE_PPA;
    m.src_ip = m.dst_ip = NET_PROBE_NO_IP4;
    memcpy(m.src_ip6, invalid_ip6, 16);
    memcpy(m.dst_ip6, invalid_ip6, 16);
    if (m.version >= 2)
        m.probe_id = req.probe_id;
    uint32_t batch = 0;
    // The batch rule: an intermediate collection every
    // max_msgs_per_probe_sequence pairs.
    auto count_pair = [&](const std::vector<ping_fd> *in4, const std::vector<ping_fd> *in6) {
        batch++;
        if (req.max_msgs_per_probe_sequence != 0 && batch == req.max_msgs_per_probe_sequence) {
            batch = 0;
            return net_get_pings(in4, in6, req.sequence_interval, req.probe_id, false);
        }
        return 0;
    };
    for (uint32_t round = 0; round < req.probe_count; round++) {
        batch = 0;
        for (const net_probe_dest &d : req.dests) {
            for (const net_probe_src &sr : req.srcs) {
                if (sr.node_id != req.node_id)
                    continue;
                if (req.version > 10 && bridged_net(d.ppa) != 0 && bridged_net(sr.ppa) != 0 &&
                    bridged_net(d.ppa) != bridged_net(sr.ppa)) {
                    PLOG(CL_LOG_ACTION, 3,
                         "Bridged net id %d on node id %d net id %d PPA %lu doesn't match bridged "
                         "net id %d on node id %d net id %d PPA %lu. Skipping.\n",
                         (int)bridged_net(sr.ppa), (int)sr.node_id, (int)sr.net_id,
                         (unsigned long)sr.ppa, (int)bridged_net(d.ppa), (int)d.node_id,
                         (int)d.net_id, (unsigned long)d.ppa);
                    continue;
                }
                m.dst_node_id = d.node_id;
                m.dst_net_id = d.net_id;
                m.src_net_id = sr.net_id;
                const ping_fd *out = lookup_ping_fd(pm.ip_out_fds, sr.ip);
                if (d.ip != 0 && sr.ip != 0 && (sr.ip & sr.netmask) == (d.ip & d.netmask) &&
                    out != nullptr) {
                    m.src_ip = sr.ip;
                    m.dst_ip = d.ip;
                    send_probe(out->fd, m, size, d.ip, nullptr, d.port);
                    m.src_ip = m.dst_ip = NET_PROBE_NO_IP4;
                }
                if (count_pair(&pm.ip_in_fds, nullptr) != 0)
                    return -1;
            }
        }
        if (req.version <= 10 && req.sender_version > 10) {
            m.version = 3;
            size = NET_PROBE_MSG_LEN;
            m.probe_id = req.probe_id;
        }
        for (const net_probe_dest6 &d : req.dests6) {
            for (const net_probe_src6 &sr : req.srcs6) {
                if (sr.node_id != req.node_id)
                    continue;
                m.dst_node_id = d.node_id;
                m.dst_net_id = d.net_id;
                m.src_net_id = sr.net_id;
                const ping_fd *out = lookup_ping6_fd(pm.ip6_out_fds, sr.ip);
                if (!zero6(d.ip) && !zero6(sr.ip) && same_prefix6(sr.ip, sr.netmask, d.ip, d.netmask) &&
                    out != nullptr) {
                    memcpy(m.src_ip6, sr.ip, 16);
                    memcpy(m.dst_ip6, d.ip, 16);
                    send_probe(out->fd, m, size, 0, d.ip, d.port);
                    memcpy(m.src_ip6, invalid_ip6, 16);
                    memcpy(m.dst_ip6, invalid_ip6, 16);
                }
                if (count_pair(nullptr, &pm.ip6_in_fds) != 0)
                    return -1;
            }
        }
        if (req.version > 20) {
            std::map<uint32_t, uint32_t> routes;
            for (const net_probe_dest &d : req.dests) {
                if (d.node_id == req.node_id)
                    continue;
                for (const net_probe_src &sr : req.srcs) {
                    if (sr.node_id != req.node_id)
                        continue;
                    m.src_ip = m.dst_ip = NET_PROBE_NO_IP4;
                    m.dst_node_id = d.node_id;
                    m.dst_net_id = d.net_id;
                    m.src_net_id = sr.net_id;
                    const ping_fd *out = lookup_ping_fd(pm.cross_subnet_ip_out_fds, sr.ip);
                    bool send = out != nullptr && d.ip != 0 && sr.ip != 0 &&
                                (sr.ip & sr.netmask) != (d.ip & d.netmask);
                    // A probe whose route leaves from another address would
                    // name a source it was not sent from: the receiver
                    // would discard it.
                    if (send && route_source(d.ip, &routes) != sr.ip) {
                        PLOG(CL_LOG_ACTION, 4, "Route to %s does not leave from %s; not probed\n",
                             cfgd_ip4_text(d.ip).c_str(), cfgd_ip4_text(sr.ip).c_str());
                        send = false;
                    }
                    if (send) {
                        PLOG(CL_LOG_ACTION, 4, "Sending TO node %d dst ip %s\n", (int)d.node_id,
                             cfgd_ip4_text(d.ip).c_str());
                        PLOG(CL_LOG_ACTION, 4, "Sending FROM node %d src ip %s\n",
                             (int)req.node_id, cfgd_ip4_text(sr.ip).c_str());
                        // The probe names the pair's addresses: the receiver
                        // accepts it when the route leaves from the source.
                        m.src_ip = sr.ip;
                        m.dst_ip = d.ip;
                        send_probe(out->fd, m, size, d.ip, nullptr, d.port);
                        m.src_ip = m.dst_ip = NET_PROBE_NO_IP4;
                    }
                    if (count_pair(&pm.ip_in_fds, nullptr) != 0)
                        return -1;
                }
            }
        }
        if (net_get_pings(&pm.ip_in_fds, &pm.ip6_in_fds, req.probe_duration, req.probe_id, true) != 0)
            return -1;
    }
    return 0;
}

// Reads the entry tables of a request into out.
bool read_tables(const cl_req *r, cfgd_net_probe_req *out)
{
    uint32_t off[4], count[4];
    static const uint32_t words[4][2] = {{40, 44}, {48, 52}, {76, 80}, {84, 88}};
    const int tables = out->ip6_tables ? 4 : 2;
    const uint32_t dest_len = out->version >= 17 ? NET_PROBE_DEST_LEN : NET_PROBE_DEST_OLD_LEN;
    const uint32_t sizes[4] = {dest_len, NET_PROBE_SRC_LEN, NET_PROBE_DEST6_LEN, NET_PROBE_SRC6_LEN};
    for (int t = 0; t < tables; t++) {
        if (!cl_req_u32(r, words[t][0], &off[t]) || !cl_req_u32(r, words[t][1], &count[t])) {
            out->why = "the fixed part is missing";
            return false;
        }
        if (count[t] == 0)
            continue;
        const uint8_t *p;
        if (count[t] > CFGD_NET_TABLE_MAX) {
            out->why = "a probe entry table holds more than 1024 entries";
            return false;
        }
        if (off[t] < CF_MSG_HDR_LEN || !cl_req_bytes(r, off[t], count[t] * sizes[t], &p)) {
            out->why = "a probe entry table leaves the message";
            return false;
        }
    }
    for (uint32_t i = 0; i < count[0]; i++) {
        const uint32_t at = off[0] + i * dest_len;
        const uint8_t *e = r->msg + at;
        net_probe_dest d;
        d.node_id = hm_get_be32(e);
        d.net_id = hm_get_be32(e + 4);
        d.ppa = hm_get_be32(e + 8);
        const uint32_t ip = dest_len == NET_PROBE_DEST_LEN ? 48 : 28;
        d.ip = hm_get_be32(e + ip);
        d.netmask = hm_get_be32(e + ip + 4);
        d.port = hm_get_be32(e + ip + 8);
        d.port_off = at + ip + 8;
        out->dests.push_back(d);
    }
    for (uint32_t i = 0; i < count[1]; i++) {
        const uint8_t *e = r->msg + off[1] + i * NET_PROBE_SRC_LEN;
        net_probe_src s;
        s.node_id = hm_get_be32(e);
        s.net_id = hm_get_be32(e + 4);
        s.ppa = hm_get_be32(e + 8);
        s.ip = hm_get_be32(e + 12);
        s.netmask = hm_get_be32(e + 16);
        out->srcs.push_back(s);
    }
    if (!out->ip6_tables)
        return true;
    for (uint32_t i = 0; i < count[2]; i++) {
        const uint32_t at = off[2] + i * NET_PROBE_DEST6_LEN;
        const uint8_t *e = r->msg + at;
        net_probe_dest6 d;
        d.node_id = hm_get_be32(e);
        d.net_id = hm_get_be32(e + 4);
        d.port = hm_get_be32(e + 8);
        d.port_off = at + 8;
        memcpy(d.ip, e + 12, 16);
        memcpy(d.netmask, e + 28, 16);
        out->dests6.push_back(d);
    }
    for (uint32_t i = 0; i < count[3]; i++) {
        const uint8_t *e = r->msg + off[3] + i * NET_PROBE_SRC6_LEN;
        net_probe_src6 s;
        s.node_id = hm_get_be32(e);
        s.net_id = hm_get_be32(e + 4);
        memcpy(s.ip, e + 8, 16);
        memcpy(s.netmask, e + 24, 16);
        out->srcs6.push_back(s);
    }
    return true;
}

} // namespace

uint32_t net_probe_msg_len(uint32_t version)
{
    return version == 1 ? NET_PROBE_MSG_V1_LEN
           : version == 2 ? NET_PROBE_MSG_V2_LEN
                          : NET_PROBE_MSG_LEN;
}

void net_probe_msg_encode(const net_probe_msg *m, uint8_t out[NET_PROBE_MSG_LEN])
{
    memset(out, 0, NET_PROBE_MSG_LEN);
    const uint32_t words[] = {m->version,     m->min_version, m->src_node_id, m->src_net_id,
                              m->src_ppa,     m->src_ip,      m->dst_node_id, m->dst_net_id,
                              m->dst_ppa,     m->dst_ip,      m->probe_id};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
        hm_put_be32(out + 4 * i, words[i]);
    memcpy(out + 44, m->src_ip6, 16);
    memcpy(out + 60, m->dst_ip6, 16);
}

int net_probe_judge(const void *body, uint32_t len, int ipv6, uint32_t from_ip4, uint32_t probe_id,
                    net_probe_msg *out)
{
    *out = net_probe_msg{};
    const uint8_t *b = static_cast<const uint8_t *>(body);
    if (len < 8)
        return NET_PROBE_SHORT;
    const uint32_t version = hm_get_be32(b);
    const uint32_t size = net_probe_msg_len(version);
    if (len < size)
        return NET_PROBE_SHORT;
    if (hm_get_be32(b + 4) >= 4)
        return NET_PROBE_UNCASTABLE;
    // The fields of its version; the rest stays zero.
    uint8_t full[NET_PROBE_MSG_LEN] = {};
    memcpy(full, b, size);
    uint32_t *words[] = {&out->version,     &out->min_version, &out->src_node_id, &out->src_net_id,
                         &out->src_ppa,     &out->src_ip,      &out->dst_node_id, &out->dst_net_id,
                         &out->dst_ppa,     &out->dst_ip,      &out->probe_id};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
        *words[i] = hm_get_be32(full + 4 * i);
    memcpy(out->src_ip6, full + 44, 16);
    memcpy(out->dst_ip6, full + 60, 16);
    if (version >= 2 && out->probe_id != probe_id)
        return NET_PROBE_OTHER_ID;
    if (!ipv6 && out->src_ip != from_ip4)
        return NET_PROBE_SPOOFED;
    return NET_PROBE_ACCEPT;
}

int cfgd_net_probe_req_read(const void *msg, uint32_t len, uint32_t op, cfgd_net_probe_req *out)
{
    *out = cfgd_net_probe_req{};
    cl_req r = cl_req_of(msg, len);
    if (!cl_req_u32(&r, 0, &out->version) || !cl_req_u32(&r, 28, &out->sender_version) ||
        !cl_req_u32(&r, 32, &out->node_id)) {
        out->why = "the fixed part is missing";
        return EINVAL;
    }
    out->ip6_tables = out->version > 10 || out->sender_version > 10;
    if (op == NET_PROBE_REQ) {
        bool ok = cl_req_u32(&r, 56, &out->probe_count) && cl_req_u32(&r, 60, &out->probe_duration);
        if (ok && out->version >= 6)
            ok = cl_req_u32(&r, 64, &out->max_msgs_per_probe_sequence) &&
                 cl_req_u32(&r, 68, &out->sequence_interval);
        if (ok && out->version >= 7)
            ok = cl_req_u32(&r, 72, &out->probe_id);
        if (!ok) {
            out->why = "the fixed part is missing";
            return EINVAL;
        }
        if (out->probe_count > NET_PROBE_COUNT_MAX) {
            out->why = "more than 10 probe rounds";
            return EINVAL;
        }
        if (out->probe_duration > NET_PROBE_WAIT_MAX_S ||
            out->sequence_interval > NET_PROBE_WAIT_MAX_S) {
            out->why = "a probe wait over 60 seconds";
            return EINVAL;
        }
    }
    if (!read_tables(&r, out))
        return EINVAL;
    return 0;
}

void probe_cleanup(void)
{
    PLOG(CL_LOG_ACTION, 3, "Cleanup all state associated with network probing\n");
    cl_timer2_stop(SETUP_TIMER);
    cleanup_ping_fds(&pm.ip_in_fds);
    cleanup_ping_fds(&pm.ip_out_fds);
    cleanup_ping_fds(&pm.cross_subnet_ip_out_fds);
    cleanup_ping6_fds(&pm.ip6_in_fds);
    cleanup_ping6_fds(&pm.ip6_out_fds);
    pm.unheard.clear();
    pm.probe_state = 0;
}

int net_probe_is_set_up(void) { return pm.probe_state == 1; }

void net_probe_set_setup_life_for_test(uint32_t seconds)
{
    pm.setup_life_s = seconds != 0 ? seconds : NET_PROBE_SETUP_LIFE_S;
}

void net_probe_setup(cl_session *s, void *msg, uint32_t len)
{
    PLOG(CL_LOG_ACTION, 1, "Initializing network probing for node %s\n", s->hostname);
    cfgd_net_probe_req req;
    if (!take_request(s, msg, len, NET_PROBE_SETUP_REQ, 0, "Redundant network probe setup\n",
                      "network probe setup", &req))
        return;
    pm.probe_state = 1;
    pm.setup_from = s->hostname;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    std::vector<uint8_t> reply(m, m + len);
    setup_sockets(req, &reply);
    cfgd_net_reply_header(reply.data(), CL_CPROTO_VERSION, NET_PROBE_SETUP_ACK);
    // A setup whose probe never comes must not block the next one.
    cl_timer2_stop(SETUP_TIMER);
    cl_timer2_start_secs(SETUP_TIMER, pm.setup_life_s, setup_life_ended, nullptr);
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send net probe setup reply message: %s",
             strerror(errno));
        cfgd_reply_failed(s, "cl_msg_tcp_send");
    }
}

void net_probe(cl_session *s, void *msg, uint32_t len)
{
    PLOG(CL_LOG_ACTION, 1, "Probing for network interfaces for node %s\n", s->hostname);
    cfgd_net_probe_req req;
    if (!take_request(s, msg, len, NET_PROBE_REQ, 1, "Trying to probe network without initializing\n",
                      "network probe", &req))
        return;
    cl_timer2_stop(SETUP_TIMER);
    pm.pairs.clear();
    int rc = run_rounds(req);
    probe_cleanup();
    if (rc != 0) {
        // The daemon goes on; the requester learns that this probe failed.
        pm.pairs.clear();
        ack(s, NET_PROBE_REQ, EIO);
        return;
    }
    PLOG(CL_LOG_ACTION, 3, "Responding with %d probes\n", (int)pm.pairs.size());
    std::vector<uint8_t> npa = build_npa(req);
    pm.pairs.clear();
    if (cl_session_send(s, npa.data(), uint32_t(npa.size())) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send net probe reply message: %s",
             strerror(errno));
        cfgd_reply_failed(s, "cl_msg_tcp_send");
    }
}
