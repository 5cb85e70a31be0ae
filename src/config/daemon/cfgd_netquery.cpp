// The network interface query (NET_QUERY_REQ, op 20, reply op 21): this
// node's interfaces as the cluster configuration sees them, one record
// per IPv4 interface and one entry per usable IPv6 address (gathered by
// cfgd_netinfo.cpp), in the item form of the request's message version:
//
//   request  0 msg_hdr | 32 item offset | 36 item count (0: every interface)
//   reply    0 msg_hdr | 32 48 | 36 k | 40 first IPv6 entry or 0 | 44 m
//            48 k items, packed | 48 + 120k the IPv6 entries, chained
//
// Items are 120 bytes from message version 24, 116 (no gateway) from 17,
// 96 below; IPv6 entries 88 bytes from 24, else their first 72. A reply
// built anew is always 48 + 120k + 88m bytes. A requester's list without
// any IPv6 entry is answered with the request itself, its items filled.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

#define QLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

void put_bytes(uint8_t *out, const void *src, size_t n) { memcpy(out, src, n); }

void put_mac(uint8_t *out, const neti *n, size_t room)
{
    size_t len = n->mac_addr_length < room ? n->mac_addr_length : room;
    memcpy(out, n->mac_addr, len);
}

} // namespace

void cfgd_net_reply_header(uint8_t *out, uint32_t version, uint32_t op)
{
    hm_put_be32(out + 0, version);
    hm_put_be32(out + 4, op);
    hm_put_be32(out + 24, CL_CPROTO_OLDEST);
    hm_put_be32(out + 28, CL_CPROTO_VERSION);
}

std::string cfgd_ip4_text(uint32_t host_order)
{
    in_addr a;
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN];
    return hm_inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

std::string cfgd_ip6_text(const uint8_t *addr)
{
    char buf[INET6_ADDRSTRLEN];
    return hm_inet_ntop(AF_INET6, addr, buf, sizeof buf) ? buf : "?";
}

uint32_t neti_item_len(uint32_t version)
{
    if (version >= NET_QUERY_GATEWAY_VERSION)
        return NETI_LEN;
    if (version >= NET_QUERY_NEW_ITEM_VERSION)
        return NETI_NO_GATEWAY_LEN;
    return NETI_OLD_LEN;
}

void neti_encode(const neti *n, uint32_t version, uint8_t *out)
{
    memset(out, 0, neti_item_len(version));
    hm_put_be32(out + 0, n->node_id);
    hm_put_be32(out + 4, n->net_id);
    hm_put_be32(out + 8, n->ppa);
    hm_put_be32(out + 12, n->type);
    if (version < NET_QUERY_NEW_ITEM_VERSION) {
        put_mac(out + 16, n, 12);
        hm_put_be32(out + 28, n->mac_addr_length);
        put_bytes(out + 32, n->hw_path, NETI_HW_PATH_LEN);
        hm_put_be32(out + 64, n->if_index);
        put_bytes(out + 68, n->name, NETI_NAME_LEN);
        hm_put_be32(out + 84, n->subnet);
        hm_put_be32(out + 88, n->netmask);
        hm_put_be32(out + 92, n->ip_address);
        return;
    }
    if (version >= NET_QUERY_GATEWAY_VERSION)
        put_bytes(out + 16, n->mac_addr, NETI_MAC_LEN);
    else
        put_mac(out + 16, n, NETI_MAC_LEN);
    hm_put_be32(out + 48, n->mac_addr_length);
    put_bytes(out + 52, n->hw_path, NETI_HW_PATH_LEN);
    hm_put_be32(out + 84, n->if_index);
    put_bytes(out + 88, n->name, NETI_NAME_LEN);
    hm_put_be32(out + 104, n->subnet);
    hm_put_be32(out + 108, n->netmask);
    hm_put_be32(out + 112, n->ip_address);
    if (version >= NET_QUERY_GATEWAY_VERSION)
        hm_put_be32(out + 116, n->gateway);
}

void neti_decode(const uint8_t *in, uint32_t version, neti *out)
{
    *out = neti{};
    out->node_id = hm_get_be32(in + 0);
    out->net_id = hm_get_be32(in + 4);
    out->ppa = hm_get_be32(in + 8);
    out->type = hm_get_be32(in + 12);
    if (version < NET_QUERY_NEW_ITEM_VERSION) {
        memcpy(out->mac_addr, in + 16, 12);
        out->mac_addr_length = hm_get_be32(in + 28);
        memcpy(out->hw_path, in + 32, NETI_HW_PATH_LEN);
        out->if_index = hm_get_be32(in + 64);
        memcpy(out->name, in + 68, NETI_NAME_LEN);
        out->subnet = hm_get_be32(in + 84);
        out->netmask = hm_get_be32(in + 88);
        out->ip_address = hm_get_be32(in + 92);
        return;
    }
    memcpy(out->mac_addr, in + 16, NETI_MAC_LEN);
    out->mac_addr_length = hm_get_be32(in + 48);
    memcpy(out->hw_path, in + 52, NETI_HW_PATH_LEN);
    out->if_index = hm_get_be32(in + 84);
    memcpy(out->name, in + 88, NETI_NAME_LEN);
    out->subnet = hm_get_be32(in + 104);
    out->netmask = hm_get_be32(in + 108);
    out->ip_address = hm_get_be32(in + 112);
    if (version >= NET_QUERY_GATEWAY_VERSION)
        out->gateway = hm_get_be32(in + 116);
}

void ip6_neti_encode(const ip6_neti *e, uint32_t next, uint8_t out[IP6_NETI_LEN])
{
    hm_put_be32(out + 0, next);
    memcpy(out + 4, e->name, NETI_NAME_LEN);
    hm_put_be32(out + 20, e->flags);
    memcpy(out + 24, e->prefix, 16);
    memcpy(out + 40, e->netmask, 16);
    memcpy(out + 56, e->address, 16);
    memcpy(out + 72, e->gateway, 16);
}

int cfgd_net_query_req_read(const void *msg, uint32_t len, cfgd_net_query_req *out)
{
    *out = cfgd_net_query_req{};
    cl_req r = cl_req_of(msg, len);
    uint32_t count = 0;
    if (!cl_req_u32(&r, 0, &out->version) || !cl_req_u32(&r, 32, &out->items_off) ||
        !cl_req_u32(&r, 36, &count)) {
        out->why = "the fixed part is missing";
        return EINVAL;
    }
    if (count == 0)
        return 0;
    if (count > CFGD_NET_TABLE_MAX) {
        out->why = "more than 1024 interface items";
        return EINVAL;
    }
    const uint32_t item = neti_item_len(out->version);
    const uint8_t *p = nullptr;
    if (out->items_off < NET_QUERY_REQ_FIXED) {
        out->why = "the interface items overlap the fixed part";
        return EINVAL;
    }
    if (!cl_req_bytes(&r, out->items_off, count * item, &p)) {
        out->why = "the interface items leave the message";
        return EINVAL;
    }
    out->items.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        neti n;
        neti_decode(p + size_t(i) * item, out->version, &n);
        if (out->version >= NET_QUERY_GATEWAY_VERSION) {
            out->items[i] = n;
        } else {
            // Of the older forms only the requester's ids and the name count.
            out->items[i].node_id = n.node_id;
            out->items[i].net_id = n.net_id;
            memcpy(out->items[i].name, n.name, NETI_NAME_LEN);
        }
    }
    return 0;
}

std::vector<uint8_t> cfgd_net_query_reply(const void *msg, uint32_t len,
                                          const cfgd_net_query_req &req,
                                          const std::vector<neti> &records,
                                          const std::vector<ip6_neti> &ip6)
{
    const uint32_t item = neti_item_len(req.version);
    std::vector<uint8_t> r;
    if (!ip6.empty() || req.items.empty()) {
        const size_t k = records.size(), m = ip6.size();
        r.assign(NET_QUERY_REPLY_FIXED + NETI_LEN * k + IP6_NETI_LEN * m, 0);
        uint8_t *p = r.data();
        hm_put_be32(p + 32, NET_QUERY_REPLY_FIXED);
        hm_put_be32(p + 36, uint32_t(k));
        for (size_t i = 0; i < k; i++)
            neti_encode(&records[i], req.version, p + NET_QUERY_REPLY_FIXED + i * item);
        const size_t first = NET_QUERY_REPLY_FIXED + NETI_LEN * k;
        if (m > 0)
            hm_put_be32(p + 40, uint32_t(first));
        hm_put_be32(p + 44, uint32_t(m));
        for (size_t j = 0; j < m; j++) {
            const size_t at = first + IP6_NETI_LEN * j;
            const uint32_t next = j + 1 < m ? uint32_t(at + IP6_NETI_LEN) : 0;
            uint8_t e[IP6_NETI_LEN];
            ip6_neti_encode(&ip6[j], next, e);
            memcpy(p + at, e,
                   req.version >= NET_QUERY_GATEWAY_VERSION ? IP6_NETI_LEN : IP6_NETI_NO_GATEWAY_LEN);
        }
    } else {
        // The request itself carries the answer: its items filled, its
        // length and table words as received, no user name.
        const uint8_t *m = static_cast<const uint8_t *>(msg);
        r.assign(m, m + len);
        for (size_t i = 0; i < records.size() && i < req.items.size(); i++)
            neti_encode(&records[i], req.version, r.data() + req.items_off + i * item);
        uint8_t *p = r.data();
        hm_put_be32(p + 16, 0);
        hm_put_be32(p + 20, 0);
    }
    cfgd_net_reply_header(r.data(), req.version, NET_QUERY_ACK);
    return r;
}

void net_query(cl_session *s, void *msg, uint32_t len)
{
    cfgd_net_query_req req;
    if (cfgd_net_query_req_read(msg, len, &req) != 0) {
        QLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed network interface query from %s (%u bytes): %s.\n",
             s->hostname, len, req.why);
        if (cl_cproto_generic_ack(s, NET_QUERY_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_msg_tcp_send");
        return;
    }
    QLOG(CL_LOG_ACTION, 1, "Querying local network interfaces for node %s\n", s->hostname);
    std::vector<neti> records = req.items;
    std::vector<ip6_neti> ip6;
    // The reply goes out whatever the gathering reports: records never
    // filled keep mac_addr_length 0 (not on this node).
    net_info_query(&records, &ip6, req.version);
    std::vector<uint8_t> reply = cfgd_net_query_reply(msg, len, req, records, ip6);
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}
