// Network probing, messages and bookkeeping (see cf_net_probe.h).
#include "config/discovery/cf_net_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

const uint8_t INVALID_IP6_ADDRESS[16] = {0xFF, 0xFF, 0xFF, 0xFF};
cf_probe_timing cf_probe_defaults;
int require_self_probe = 0;

namespace {

using namespace cf_network_detail;

uint32_t raw(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

uint32_t get_net_probe_id(uint32_t low)
{
    return static_cast<uint32_t>(getpid()) << 16 | (low & 0xFFFF);
}

uint32_t cf_new_net_probe_id(void)
{
    uint16_t low = 0;
    for (int i = 0; i < 8 && low == 0; i++)
        if (getrandom(&low, sizeof low, 0) != static_cast<ssize_t>(sizeof low))
            low = 0;
    if (low == 0)
        low = static_cast<uint16_t>(time(nullptr) ^ getpid()) | 1;
    return get_net_probe_id(low);
}

uint32_t cf_net_probe_version(cl *c)
{
    uint32_t v = CF_NQ_VERSION;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (reachable(n) && n->config_message_version < v)
            v = n->config_message_version;
    return v;
}

int fill_out_probe_entry(cf_node *node, cf_net *net, cf_np_dst *dst, cf_np_src *src, int flags, cl_clogh *log)
{
    const std::string name = net_name(net);
    uint32_t ppa = ntohl(net->net.ppa);
    if (flags & CF_NP_BR_NET) {
        if (ppa > CF_NP_PPA_MASK) {
            cl_clog(log, CL_LOG_EVENT, 0, CNF,
                    "Warning: interface %s on %s has PPA %u, too large to probe within its bridged net; it is not "
                    "probed.\n",
                    name.c_str(), node->node.node_name, ppa);
            return -1;
        }
        ppa |= (ntohl(net->net.br_net_id) & 0xFF) << 24;
    }
    if (dst != nullptr) {
        *dst = cf_np_dst{};
        dst->node_id = node->node.node_id;
        dst->net_id = net->net.if_id;
        dst->ppa = ppa;
        dst->mac_len = std::min<uint32_t>(ntohl(net->net.mac_addr_length), sizeof dst->mac);
        memcpy(dst->mac, net->net.hw_addr, dst->mac_len);
        dst->ip = net->net.ip_addr;
        dst->netmask = net->net.netmask;
    }
    if (src != nullptr) {
        *src = cf_np_src{node->node.node_id, net->net.if_id, ppa, net->net.ip_addr, net->net.netmask};
    }
    const char *fmt = dst != nullptr && src != nullptr ? "Probing for interface %s on %s\n"
                      : dst != nullptr                 ? "Filling out destination probe array for interface %s on %s\n"
                                                       : "Filling out source probe array for interface %s on %s\n";
    cl_clog(log, CL_LOG_ACTION, 5, CNF, fmt, name.c_str(), node->node.node_name);
    return 0;
}

void fill_out_probe6_entry(cf_node *node, cf_net *net, cf_ip6 *a, cf_np_dst6 *dst, cf_np_src6 *src, cl_clogh *log)
{
    if (dst != nullptr) {
        *dst = cf_np_dst6{};
        dst->node_id = node->node.node_id;
        dst->net_id = net->net.if_id;
        memcpy(dst->ip, a->addr, 16);
        memcpy(dst->netmask, a->prefix_mask, 16);
    }
    if (src != nullptr) {
        *src = cf_np_src6{};
        src->node_id = node->node.node_id;
        src->net_id = net->net.if_id;
        memcpy(src->ip, a->addr, 16);
        memcpy(src->netmask, a->prefix_mask, 16);
    }
    const char *fmt = dst != nullptr && src != nullptr
                          ? "Probing for IPv6 address %s of interface %s on %s\n"
                      : dst != nullptr ? "Filling out destination probe array for IPv6 address %s of interface %s on %s\n"
                                       : "Filling out source probe array for IPv6 address %s of interface %s on %s\n";
    cl_clog(log, CL_LOG_ACTION, 5, CNF, fmt, cf_yo_addr6(a->addr).c_str(), net_name(net).c_str(),
            node->node.node_name);
}

int is_already_dst_probe_entry(uint32_t node_id, uint32_t net_id, const cf_probe_set *s)
{
    for (const cf_np_dst &d : s->dst)
        if (ntohl(d.node_id) == node_id && ntohl(d.net_id) == net_id)
            return 1;
    return 0;
}

int is_already_src_probe_entry(uint32_t node_id, uint32_t net_id, const cf_probe_set *s)
{
    for (const cf_np_src &d : s->src)
        if (ntohl(d.node_id) == node_id && ntohl(d.net_id) == net_id)
            return 1;
    return 0;
}

int is_already_dst_probe6_entry(uint32_t node_id, uint32_t net_id, const uint8_t addr[16], const cf_probe_set *s)
{
    for (const cf_np_dst6 &d : s->dst6)
        if (ntohl(d.node_id) == node_id && ntohl(d.net_id) == net_id && memcmp(d.ip, addr, 16) == 0)
            return 1;
    return 0;
}

int is_already_src_probe6_entry(uint32_t node_id, uint32_t net_id, const uint8_t addr[16], const cf_probe_set *s)
{
    for (const cf_np_src6 &d : s->src6)
        if (ntohl(d.node_id) == node_id && ntohl(d.net_id) == net_id && memcmp(d.ip, addr, 16) == 0)
            return 1;
    return 0;
}

int create_unique_probe_order(uint32_t node_id, cf_probe_set *s)
{
    auto rotate = [&](auto &v) {
        auto first = std::find_if(v.begin(), v.end(), [&](const auto &e) { return ntohl(e.node_id) == node_id; });
        if (first != v.end())
            std::rotate(v.begin(), first, v.end());
    };
    rotate(s->dst);
    rotate(s->dst6);
    return 0;
}

uint8_t *cf_build_net_probe_req(uint32_t op, cl *c, cf_node *node, const cf_probe_set *s, const cf_np_params *p,
                                uint32_t v, uint32_t *len)
{
    const bool old = v <= CF_NP_OLD_DST_VERSION;
    const uint32_t nd = uint32_t(s->dst.size()), ns = uint32_t(s->src.size()), nd6 = uint32_t(s->dst6.size()),
                   ns6 = uint32_t(s->src6.size());
    const uint32_t size = CF_NP_FIXED + uint32_t(cf_local_hdr_length) + nd * CF_NP_DST_LEN + ns * CF_NP_SRC_LEN +
                          nd6 * CF_NP_DST6_LEN + ns6 * CF_NP_SRC6_LEN;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    uint32_t at = CF_NP_FIXED;
    cf_build_msg_hdr(m, op, &at);
    hm_put_be32(m, v);
    memcpy(m + 32, &node->node.node_id, 4);
    hm_put_be32(m + 36, uint32_t(c->nodes.count));
    const uint32_t dlen = old ? CF_NP_DST_OLD_LEN : CF_NP_DST_LEN;
    const uint32_t dst_at = at, src_at = dst_at + nd * dlen, dst6_at = src_at + ns * CF_NP_SRC_LEN,
                   src6_at = dst6_at + nd6 * CF_NP_DST6_LEN;
    hm_put_be32(m + 40, dst_at);
    hm_put_be32(m + 44, nd);
    hm_put_be32(m + 48, src_at);
    hm_put_be32(m + 52, ns);
    if (op == NET_PROBE_REQ && p != nullptr) {
        hm_put_be32(m + 56, p->count);
        hm_put_be32(m + 60, p->duration_s);
        hm_put_be32(m + 64, p->max_msgs_per_sequence);
        hm_put_be32(m + 68, p->sequence_interval_s);
        hm_put_be32(m + 72, p->probe_id);
    }
    hm_put_be32(m + 76, dst6_at);
    hm_put_be32(m + 80, nd6);
    hm_put_be32(m + 84, src6_at);
    hm_put_be32(m + 88, ns6);
    uint8_t *q = m + dst_at;
    for (const cf_np_dst &d : s->dst) {
        const uint32_t mac_room = old ? CF_NP_DST_OLD_MAC : 32;
        memcpy(q + 0, &d.node_id, 4);
        memcpy(q + 4, &d.net_id, 4);
        hm_put_be32(q + 8, d.ppa);
        memcpy(q + 12, d.mac, std::min(d.mac_len, mac_room));
        const uint32_t after = 12 + mac_room;
        hm_put_be32(q + after, d.mac_len);
        memcpy(q + after + 4, &d.ip, 4);
        memcpy(q + after + 8, &d.netmask, 4);
        hm_put_be32(q + after + 12, d.port);
        q += dlen;
    }
    for (const cf_np_src &e : s->src) {
        memcpy(q + 0, &e.node_id, 4);
        memcpy(q + 4, &e.net_id, 4);
        hm_put_be32(q + 8, e.ppa);
        memcpy(q + 12, &e.ip, 4);
        memcpy(q + 16, &e.netmask, 4);
        q += CF_NP_SRC_LEN;
    }
    for (const cf_np_dst6 &d : s->dst6) {
        memcpy(q + 0, &d.node_id, 4);
        memcpy(q + 4, &d.net_id, 4);
        hm_put_be32(q + 8, d.port);
        memcpy(q + 12, d.ip, 16);
        memcpy(q + 28, d.netmask, 16);
        q += CF_NP_DST6_LEN;
    }
    for (const cf_np_src6 &e : s->src6) {
        memcpy(q + 0, &e.node_id, 4);
        memcpy(q + 4, &e.net_id, 4);
        memcpy(q + 8, e.ip, 16);
        memcpy(q + 24, e.netmask, 16);
        q += CF_NP_SRC6_LEN;
    }
    *len = size;
    return m;
}

namespace {

// count entries of size w at offset off lie inside len bytes.
bool inside(size_t len, uint32_t off, uint32_t count, uint32_t w)
{
    const uint64_t end = uint64_t(off) + uint64_t(count) * w;
    return off >= 32 && end <= len;
}

int lost(cl_clogh *log, const char *fmt, const char *node)
{
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, fmt, node);
    errno = EPROTO;
    return -1;
}

} // namespace

int cf_net_probe_setup_reply_read(const void *msg, size_t len, cf_probe_set *s, uint32_t v, const char *node_name,
                                  cl_clogh *log)
{
    const auto *m = static_cast<const uint8_t *>(msg);
    if (len < CF_NP_FIXED) {
        errno = EPROTO;
        return -1;
    }
    const uint32_t dst_at = hm_get_be32(m + 40), nd = hm_get_be32(m + 44), dst6_at = hm_get_be32(m + 76),
                   nd6 = hm_get_be32(m + 80);
    if (nd != s->dst.size() || nd6 != s->dst6.size())
        return lost(log, "Lost synchronization during network probing on node %s\n", node_name);
    const uint32_t dlen = v <= CF_NP_OLD_DST_VERSION ? CF_NP_DST_OLD_LEN : CF_NP_DST_LEN;
    if (!inside(len, dst_at, nd, dlen) || !inside(len, dst6_at, nd6, CF_NP_DST6_LEN)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Node %s sent a network probe set-up reply whose entries lie outside it (%zu bytes).\n", node_name,
                len);
        errno = EPROTO;
        return -1;
    }
    // Every id must match before any port is taken.
    for (uint32_t i = 0; i < nd; i++) {
        const uint8_t *q = m + dst_at + size_t(i) * dlen;
        if (raw(q) != s->dst[i].node_id || raw(q + 4) != s->dst[i].net_id)
            return lost(log, "Lost synchronization for network probing on node %s\n", node_name);
    }
    for (uint32_t i = 0; i < nd6; i++) {
        const uint8_t *q = m + dst6_at + size_t(i) * CF_NP_DST6_LEN;
        if (raw(q) != s->dst6[i].node_id || raw(q + 4) != s->dst6[i].net_id)
            return lost(log, "Lost synchronization for network probing on node %s\n", node_name);
    }
    const uint32_t port_at = dlen - 4;
    for (uint32_t i = 0; i < nd; i++) {
        uint32_t port = hm_get_be32(m + dst_at + size_t(i) * dlen + port_at);
        if (port != 0)
            s->dst[i].port = port;
    }
    for (uint32_t i = 0; i < nd6; i++) {
        uint32_t port = hm_get_be32(m + dst6_at + size_t(i) * CF_NP_DST6_LEN + 8);
        if (port != 0)
            s->dst6[i].port = port;
    }
    return 0;
}

int cf_net_probe_reply_read(const void *msg, size_t len, std::vector<cf_np_result> *out)
{
    out->clear();
    const auto *m = static_cast<const uint8_t *>(msg);
    if (len < CF_NP_REPLY_FIXED) {
        errno = EPROTO;
        return -1;
    }
    const uint32_t at = hm_get_be32(m + 32), count = hm_get_be32(m + 36);
    if (count == 0)
        return 0;
    if (count > CF_NP_RESULTS_MAX || !inside(len, at, 1, 4)) {
        errno = EPROTO;
        return -1;
    }
    const uint32_t format = hm_get_be32(m + at);
    const uint32_t w = format == 1 ? CF_NP_RESULT_V1_LEN : format == 2 ? CF_NP_RESULT_V2_LEN : CF_NP_RESULT_LEN;
    if (!inside(len, at, count, w)) {
        errno = EPROTO;
        return -1;
    }
    out->resize(count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *q = m + at + size_t(i) * w;
        cf_np_result &r = (*out)[i];
        r = cf_np_result{};
        uint32_t *words[] = {&r.format,      &r.kind,       &r.src_node_id, &r.src_net_id,
                             &r.src_ppa,     &r.src_ip,     &r.dst_node_id, &r.dst_net_id,
                             &r.dst_ppa,     &r.dst_ip};
        for (size_t k = 0; k < 10; k++)
            *words[k] = hm_get_be32(q + 4 * k);
        if (w >= CF_NP_RESULT_V2_LEN)
            r.probe_id = hm_get_be32(q + 40);
        if (w == CF_NP_RESULT_LEN) {
            memcpy(r.src_ip6, q + 44, 16);
            memcpy(r.dst_ip6, q + 60, 16);
            r.flags = hm_get_be32(q + 76);
        } else {
            memcpy(r.src_ip6, INVALID_IP6_ADDRESS, 16);
            memcpy(r.dst_ip6, INVALID_IP6_ADDRESS, 16);
        }
    }
    return 0;
}

namespace {

inline uint64_t key(uint32_t node, uint32_t net) { return uint64_t(node) << 32 | net; }

// Appends to a probe set, each interface once: looked up by key rather
// than by walking the arrays, which grow with the losses of a cycle.
struct Queue {
    cf_probe_set *s;
    int flags;
    cl_clogh *log;
    std::unordered_set<uint64_t> dst, src;
    Queue(cf_probe_set *set, int f, cl_clogh *l) : s(set), flags(f), log(l)
    {
        for (const cf_np_dst &d : s->dst)
            dst.insert(key(ntohl(d.node_id), ntohl(d.net_id)));
        for (const cf_np_src &d : s->src)
            src.insert(key(ntohl(d.node_id), ntohl(d.net_id)));
    }
    void add_dst(cf_node *n, cf_net *e)
    {
        if (!dst.insert(key(node_id(n), if_id(e))).second)
            return;
        cf_np_dst d;
        if (fill_out_probe_entry(n, e, &d, nullptr, flags, log) == 0)
            s->dst.push_back(d);
    }
    void add_src(cf_node *n, cf_net *e)
    {
        if (!src.insert(key(node_id(n), if_id(e))).second)
            return;
        cf_np_src d;
        if (fill_out_probe_entry(n, e, nullptr, &d, flags, log) == 0)
            s->src.push_back(d);
    }
    void add_dst6(cf_node *n, cf_net *e, cf_ip6 *a)
    {
        if (is_already_dst_probe6_entry(node_id(n), if_id(e), a->addr, s))
            return;
        cf_np_dst6 d;
        fill_out_probe6_entry(n, e, a, &d, nullptr, log);
        s->dst6.push_back(d);
    }
    void add_src6(cf_node *n, cf_net *e, cf_ip6 *a)
    {
        if (is_already_src_probe6_entry(node_id(n), if_id(e), a->addr, s))
            return;
        cf_np_src6 d;
        fill_out_probe6_entry(n, e, a, nullptr, &d, log);
        s->src6.push_back(d);
    }
};

// Whether rx holds a reception from {tx_node, tx_net}: through the index
// when there is one.
bool heard(const ReceptionIndex *idx, cl_list cf_net::*list, cf_net *rx, uint32_t rx_node, uint32_t tx_node,
           uint32_t tx_net)
{
    if (idx != nullptr)
        return idx->heard(rx, rx_node, tx_node, tx_net);
    for (cf_netd *d : cf_each<cf_netd>(rx->*list))
        if (d->node_id == tx_node && d->if_id == tx_net)
            return true;
    return false;
}

std::string ip4_of(const cf_net *e) { return ip4_text(ntohl(e->net.ip_addr)); }

} // namespace

namespace {

int check_self(cf_node *node, Queue &q, const ReceptionIndex *link, const ReceptionIndex *ip, cl_clogh *log)
{
    const uint32_t nid = node_id(node);
    const char *nn = node->node.node_name;
    for (cf_net *e : cf_each<cf_net>(node->nets)) {
        if (e->flags & CF_NET_LOOPED_LINK)
            continue;
        const uint32_t iid = if_id(e);
        const std::string name = net_name(e);
        if (e->net.ppa != 0 && !heard(link, &cf_net::br_members, e, nid, nid, iid)) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s did not receive DLPI probe from itself.\n", nn, name.c_str());
            if ((e->flags & CF_USER_SPECIFIED_NET) && require_self_probe) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s %s did not receive DLPI probe from itself.\n", nn,
                        name.c_str());
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s %s should not be included in configuration.\n", nn,
                        name.c_str());
                errno = EHOSTUNREACH;
                return -1;
            }
            q.add_dst(node, e);
            q.add_src(node, e);
        }
        if (e->net.ip_addr != 0 && e->net.subnet != 0 && !heard(ip, &cf_net::sub_netds, e, nid, nid, iid)) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s %s did not receive UDP probe from itself.\n", nn, name.c_str(),
                    ip4_of(e).c_str());
            q.add_dst(node, e);
            q.add_src(node, e);
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(e->ip6s)) {
            if (memcmp(a->addr, zero_ip6_addr, 16) == 0 || memcmp(a->subnet, zero_ip6_addr, 16) == 0 ||
                cf_lookup_ip6_conn(a, nid, iid) != nullptr)
                continue;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s %s did not receive UDP6 probe from itself.\n", nn,
                    name.c_str(), cf_yo_addr6(a->addr).c_str());
            q.add_dst6(node, e, a);
            q.add_src6(node, e, a);
        }
    }
    return 0;
}

int check_other(cl *c, cf_node *node, Queue &q, const ReceptionIndex *link, const ReceptionIndex *ip,
                cl_clogh *log)
{
    const uint32_t nid = node_id(node);
    const char *nn = node->node.node_name;
    // The sender of a reception and its place in the matrices (the
    // record does not change during a check).
    uint32_t at = 0;
    auto peer = [&](const cf_netd *d, cf_node **pn) -> cf_net * {
        cf_net *p = nullptr;
        if (link != nullptr) {
            const ReceptionIndex::Ref *r = link->find(d->node_id, d->if_id);
            *pn = r != nullptr ? r->node : nullptr;
            p = r != nullptr ? r->net : nullptr;
            at = r != nullptr ? r->dense : 0;
        } else {
            *pn = cf_lookup_node(c, d->node_id);
            p = *pn != nullptr ? cf_lookup_net(*pn, d->if_id) : nullptr;
        }
        return p != nullptr && !(p->flags & CF_NET_LOOPED_LINK) ? p : nullptr;
    };
    const bool dense = link != nullptr && ip != nullptr && link->has_matrix() && ip->has_matrix();
    for (cf_net *i : cf_each<cf_net>(node->nets)) {
        if (i->flags & CF_NET_LOOPED_LINK)
            continue;
        const uint32_t iid = if_id(i);
        const std::string iname = net_name(i);
        const ReceptionIndex::Ref *me = dense ? link->find(nid, iid) : nullptr;
        for (cf_netd *d : cf_each<cf_netd>(i->br_members)) {
            cf_node *pn;
            cf_net *p = peer(d, &pn);
            if (p == nullptr || (me != nullptr ? link->heard_at(at, me->dense)
                                               : heard(link, &cf_net::br_members, p, d->node_id, nid, iid)))
                continue;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s did not receive DLPI probe from %s %s.\n", pn->node.node_name,
                    net_name(p).c_str(), nn, iname.c_str());
            q.add_dst(pn, p);
            q.add_src(node, i);
        }
        for (cf_netd *d : cf_each<cf_netd>(i->sub_netds)) {
            cf_node *pn;
            cf_net *p = peer(d, &pn);
            if (p == nullptr || (me != nullptr ? ip->heard_at(at, me->dense)
                                               : heard(ip, &cf_net::sub_netds, p, d->node_id, nid, iid)))
                continue;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s %s did not receive UDP probe from %s %s %s.\n",
                    pn->node.node_name, net_name(p).c_str(), ip4_of(p).c_str(), nn, iname.c_str(), ip4_of(i).c_str());
            q.add_dst(pn, p);
            q.add_src(node, i);
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(i->ip6s))
            for (cf_netd *d : cf_each<cf_netd>(a->sub_netds)) {
                cf_node *pn;
                cf_net *p = peer(d, &pn);
                if (p == nullptr)
                    continue;
                cf_ip6 *b = cf_lookup_ip6_by_subnet6(p, a->subnet);
                if (b == nullptr || memcmp(b->addr, zero_ip6_addr, 16) == 0 || cf_lookup_ip6_conn(b, nid, iid) != nullptr)
                    continue;
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s %s %s did not receive UDP6 probe from %s %s %s.\n",
                        pn->node.node_name, net_name(p).c_str(), cf_yo_addr6(b->addr).c_str(), nn, iname.c_str(),
                        cf_yo_addr6(a->addr).c_str());
                q.add_dst6(pn, p, b);
                q.add_src6(node, i, a);
            }
    }
    return 0;
}

} // namespace

int check_self_net_probes(cf_node *node, cf_probe_set *s, int flags, cl_clogh *log)
{
    Queue q(s, flags, log);
    return check_self(node, q, nullptr, nullptr, log);
}

int check_other_net_probes(cl *c, cf_node *node, cf_probe_set *s, int flags, cl_clogh *log)
{
    Queue q(s, flags, log);
    return check_other(c, node, q, nullptr, nullptr, log);
}

void mark_nodes_not_probing(cf_node *node, const cf_probe_set *s, cl_clogh *log)
{
    node->flags &= ~CF_NODE_NOT_PROBING;
    const uint32_t id = node->node.node_id;
    auto named = [&](const auto &v) {
        return std::any_of(v.begin(), v.end(), [&](const auto &e) { return e.node_id == id; });
    };
    if (named(s->src) || named(s->dst) || named(s->src6) || named(s->dst6))
        return;
    node->flags |= CF_NODE_NOT_PROBING;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Node %s does not need to be probed.\n", node->node.node_name);
}

namespace {

void log_totals(cl_clogh *log, size_t d, size_t s, size_t d6, size_t s6)
{
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Total IPv4 destination interfaces: %d and total IPv4 source interfaces: %d\n",
            int(d), int(s));
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Total IPv6 destination interfaces: %d and total IPv6 source interfaces: %d\n",
            int(d6), int(s6));
}

} // namespace

int check_full_net_probes(cl *c, cf_probe_set *s, int flags, cl_clogh *log)
{
    s->clear();
    const ReceptionIndex link(c, &cf_net::br_members), ip(c, &cf_net::sub_netds);
    Queue q(s, flags, log);
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n))
            continue;
        int rc = check_self(n, q, &link, &ip, log);
        if (rc >= 0)
            rc = check_other(c, n, q, &link, &ip, log);
        if (rc < 0) {
            c->verify_counts[CF_NET_ERROR_COUNT]++;
            return rc;
        }
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (reachable(n))
            mark_nodes_not_probing(n, s, log);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Will send %d dest, %d src, %d dest6 %d src6 probes for node %s\n",
                int(s->dst.size()), int(s->src.size()), int(s->dst6.size()), int(s->src6.size()), n->node.node_name);
    log_totals(log, s->dst.size(), s->src.size(), s->dst6.size(), s->src6.size());
    return 0;
}

int check_local_net_probes(cl *c, std::vector<cf_probe_set> *sets, int flags, cl_clogh *log)
{
    sets->resize(size_t(c->nodes.count));
    for (cf_probe_set &s : *sets)
        s.clear();
    const ReceptionIndex link(c, &cf_net::br_members), ip(c, &cf_net::sub_netds);
    size_t td = 0, ts = 0, td6 = 0, ts6 = 0, k = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        cf_probe_set &s = (*sets)[k++];
        if (!reachable(n))
            continue;
        Queue q(&s, flags, log);
        int rc = check_self(n, q, &link, &ip, log);
        if (rc >= 0)
            rc = check_other(c, n, q, &link, &ip, log);
        if (rc < 0)
            return rc;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Will send %d dest, %d src, %d dest6 %d src6 probes for node %s\n",
                int(s.dst.size()), int(s.src.size()), int(s.dst6.size()), int(s.src6.size()), n->node.node_name);
        td += s.dst.size();
        ts += s.src.size();
        td6 += s.dst6.size();
        ts6 += s.src6.size();
    }
    k = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        cf_probe_set &s = (*sets)[k++];
        if (reachable(n))
            mark_nodes_not_probing(n, &s, log);
    }
    log_totals(log, td, ts, td6, ts6);
    return 0;
}

// ---- the exchange ---------------------------------------------------------

namespace {

int send_req(cl_com_handle *clh, cf_node *node, uint8_t *req, uint32_t len, cl_clogh *log)
{
    cl_com_handle *nh = nullptr;
    int fd = -1;
    int rc = -1, e = 0;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0) {
        e = errno;
        node->flags |= CF_NODE_EXPIRED;
    } else if (cl_msg_tcp_send(fd, req, len, log) != 0) {
        e = errno;
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        node->flags |= CF_NODE_EXPIRED;
    } else {
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        rc = 0;
    }
    hm_free(req);
    if (rc != 0)
        errno = e;
    return rc;
}

// Reads one reply within wait_s; 0 with *reply (cl_msg_free), or -1.
int recv_reply(cl_com_handle *clh, cf_node *node, uint32_t wait_s, uint32_t op, const char *what, void **reply,
               uint32_t *rlen, cl_clogh *log)
{
    const char *name = node->node.node_name;
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0) {
        int e = errno;
        if (what != nullptr)
            cl_clog(log, CL_LOG_ACTION, 2, CNF, "Failed to open node %s (%s, %d)\n", name, what, e);
        errno = e;
        return -1;
    }
    struct timeval wait = {time_t(wait_s), 0};
    if (cl_msg_tcp_recv(fd, reply, rlen, &wait, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Failed to recv message from node %s (%s, %d)\n", name,
                what != nullptr ? what : "receive net probe", e);
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    if (cf_check_ack_msg(*reply, *rlen, op, name, log) != 0) {
        int e = errno;
        if (what != nullptr)
            cl_clog(log, CL_LOG_ACTION, 2, CNF, "Failed to match ack message from node %s (%s)\n", name, what);
        cl_msg_free(reply);
        errno = e;
        return -1;
    }
    return 0;
}

} // namespace

int send_setup_net_probe(cl_com_handle *clh, cl *c, cf_node *node, const cf_probe_set *s, uint32_t v, cl_clogh *log)
{
    if (cl_com_has_remote_node(clh) == 1)
        cf_fullhostname_init(log);
    uint32_t len = 0;
    uint8_t *req = cf_build_net_probe_req(NET_PROBE_SETUP_REQ, c, node, s, nullptr, v, &len);
    return send_req(clh, node, req, len, log);
}

int recv_setup_net_probe(cl_com_handle *clh, cf_node *node, cf_probe_set *s, uint32_t v, cl_clogh *log)
{
    void *reply = nullptr;
    uint32_t rlen = 0;
    if (recv_reply(clh, node, 60, NET_PROBE_SETUP_ACK, "receive net probe setup", &reply, &rlen, log) != 0)
        return -1;
    int rc = cf_net_probe_setup_reply_read(reply, rlen, s, v, node->node.node_name, log);
    int e = errno;
    cl_msg_free(&reply);
    errno = e;
    return rc;
}

int setup_net_probe(cl_com_handle *clh, cl *c, cf_node *node, cf_probe_set *s, uint32_t v, cl_clogh *log)
{
    if (send_setup_net_probe(clh, c, node, s, v, log) != 0)
        return -1;
    return recv_setup_net_probe(clh, node, s, v, log);
}

int send_net_probes(cl_com_handle *clh, cl *c, cf_node *node, const cf_np_params *p, const cf_probe_set *s,
                    uint32_t v, cl_clogh *log)
{
    uint32_t len = 0;
    uint8_t *req = cf_build_net_probe_req(NET_PROBE_REQ, c, node, s, p, v, &len);
    return send_req(clh, node, req, len, log);
}

int recv_net_probe(cl_com_handle *clh, cf_node *node, uint32_t wait_s, std::vector<cf_np_result> *out, cl_clogh *log)
{
    out->clear();
    void *reply = nullptr;
    uint32_t rlen = 0;
    if (recv_reply(clh, node, wait_s, NET_PROBE_ACK, nullptr, &reply, &rlen, log) != 0)
        return -1;
    int rc = cf_net_probe_reply_read(reply, rlen, out);
    if (rc != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Node %s sent a malformed network probe reply (%u bytes); nothing of it is used.\n",
                node->node.node_name, rlen);
    cl_msg_free(&reply);
    if (rc != 0)
        errno = EPROTO;
    return rc;
}

void shutdown_connections(cl_com_handle *clh, cl *c, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        n->flags &= ~CF_NODE_NOT_PROBING;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n))
            continue;
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
            n->flags |= CF_NODE_EXPIRED;
            continue;
        }
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
    }
}
