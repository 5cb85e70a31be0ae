// The network query's messages: the message version of a query, the
// request to one node, and the reader of a node's reply (see
// cf_network.h). The reply is outside input: every offset, count, length
// and name is checked against what arrived before anything is read.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_network.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

uint32_t cf_nq_entry_len(uint32_t version)
{
    if (version >= CF_NQ_GATEWAY_VERSION)
        return CF_NQ_ENTRY_LEN;
    if (version >= CF_NQ_NEW_ENTRY_VERSION)
        return CF_NQ_ENTRY_NO_GW_LEN;
    return CF_NQ_ENTRY_OLD_LEN;
}

uint32_t cf_net_query_version(cl *c, cl_clogh *log)
{
    uint32_t v = CF_NQ_VERSION;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (n->flags & CF_NODE_EXPIRED)
            continue;
        if (n->config_message_version < CF_NQ_OLDEST_VERSION) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Node %s reports configuration message version %u, below the oldest that can be "
                    "queried (%d); treating it as unreachable.\n",
                    n->node.node_name, n->config_message_version, CF_NQ_OLDEST_VERSION);
            n->flags |= CF_NODE_EXPIRED;
            continue;
        }
        if (n->config_message_version < v) {
            v = n->config_message_version;
            cl_clog(log, CL_LOG_EVENT, 1, CNF,
                    "Detected node %s on revision %s that does not support newer network discovery. Will "
                    "revert to older network discovery.\n",
                    n->node.node_name, n->hm_version);
        }
    }
    return v;
}

uint8_t *cf_build_net_query_req(const cf_node *node, uint32_t v, int flags, uint32_t *len, cl_clogh *log)
{
    const uint32_t entry = cf_nq_entry_len(v);
    const uint32_t nets = node->nets.count > 0 ? uint32_t(node->nets.count) : 0;
    const uint32_t size = CF_NQ_FIXED + uint32_t(cf_local_hdr_length) + nets * entry;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    uint32_t at = CF_NQ_FIXED;
    cf_build_msg_hdr(m, NET_QUERY_REQ, &at);
    if (v >= CF_NQ_GATEWAY_VERSION) {
        // word 0 stays as the header builder wrote it
    } else if (v >= CF_NQ_NEW_ENTRY_VERSION) {
        hm_put_be32(m, v);
    } else {
        uint32_t own = node->config_message_version;
        hm_put_be32(m, own >= 5 && own <= 7 ? own : v);
    }
    if (!(flags & CF_NQ_REDISCOVER) && nets > 0) {
        hm_put_be32(m + 32, at);
        hm_put_be32(m + 36, nets);
        const uint32_t name_at = v >= CF_NQ_NEW_ENTRY_VERSION ? 88 : 68;
        uint8_t *p = m + at;
        for (cf_net *e : cf_each<cf_net>(node->nets)) {
            memcpy(p + 0, &node->node.node_id, 4); // both ids as stored, big-endian
            memcpy(p + 4, &e->net.if_id, 4);
            size_t nl = strnlen(e->net.if_name, sizeof e->net.if_name);
            memcpy(p + name_at, e->net.if_name, nl);
            char name[sizeof e->net.if_name + 1] = {};
            memcpy(name, e->net.if_name, nl);
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "sending for node %d net %d (%s)\n",
                    int(ntohl(node->node.node_id)), int(ntohl(e->net.if_id)), name);
            p += entry;
        }
    }
    *len = size;
    return m;
}

namespace {

// A name field of n bytes must hold its terminating NUL.
bool get_name(const uint8_t *in, size_t n, char *out)
{
    const void *z = memchr(in, 0, n);
    if (z == nullptr)
        return false;
    memcpy(out, in, static_cast<const uint8_t *>(z) - in + 1);
    return true;
}

bool get_entry(const uint8_t *in, uint32_t w, cf_nq_entry *e)
{
    *e = cf_nq_entry{};
    e->node_id = hm_get_be32(in + 0);
    e->if_id = hm_get_be32(in + 4);
    e->ppa = hm_get_be32(in + 8);
    e->type = hm_get_be32(in + 12);
    size_t mac_room, path_at, nmid_at, name_at, words_at;
    if (w >= CF_NQ_NEW_ENTRY_VERSION) {
        mac_room = 32;
        e->mac_len = hm_get_be32(in + 48);
        path_at = 52, nmid_at = 84, name_at = 88, words_at = 104;
    } else {
        mac_room = 12;
        e->mac_len = hm_get_be32(in + 28);
        path_at = 32, nmid_at = 64, name_at = 68, words_at = 84;
    }
    if (e->mac_len > mac_room)
        return false;
    memcpy(e->mac, in + 16, e->mac_len);
    // The hardware path is kept up to its first 30 characters.
    size_t pl = strnlen(reinterpret_cast<const char *>(in + path_at), CF_NQ_HW_PATH_MAX);
    memcpy(e->hw_path, in + path_at, pl);
    e->nmid = hm_get_be32(in + nmid_at);
    if (!get_name(in + name_at, CF_NQ_NAME_LEN, e->name))
        return false;
    e->subnet = hm_get_be32(in + words_at);
    e->netmask = hm_get_be32(in + words_at + 4);
    e->addr = hm_get_be32(in + words_at + 8);
    if (w >= CF_NQ_GATEWAY_VERSION)
        e->gateway = hm_get_be32(in + words_at + 12);
    return true;
}

bool get_ip6(const uint8_t *in, uint32_t w, cf_nq_ip6 *e)
{
    *e = cf_nq_ip6{};
    if (!get_name(in + 4, CF_NQ_NAME_LEN, e->name))
        return false;
    e->addr_word = hm_get_be32(in + 20);
    memcpy(e->prefix, in + 24, 16);
    memcpy(e->netmask, in + 40, 16);
    memcpy(e->addr, in + 56, 16);
    if (w >= CF_NQ_GATEWAY_VERSION)
        memcpy(e->gateway, in + 72, 16);
    return true;
}

int refuse(cf_nq_reply *out)
{
    cf_nq_reply_free(out);
    errno = EPROTO;
    return -1;
}

} // namespace

void cf_nq_reply_free(cf_nq_reply *r)
{
    if (r == nullptr)
        return;
    hm_free(r->entries);
    hm_free(r->ip6s);
    *r = cf_nq_reply{};
}

int cf_net_query_reply_decode(const void *msg, size_t len, cf_nq_reply *out)
{
    *out = cf_nq_reply{};
    if (msg == nullptr || len < CF_NQ_FIXED)
        return refuse(out);
    const auto *b = static_cast<const uint8_t *>(msg);
    const uint32_t w = hm_get_be32(b + 0);
    out->version = w;
    const uint64_t off = hm_get_be32(b + 32), n = hm_get_be32(b + 36);
    const uint64_t off6 = hm_get_be32(b + 40), n6 = hm_get_be32(b + 44);
    const uint64_t esize = cf_nq_entry_len(w);
    if (n > CF_NQ_ENTRIES_MAX || (n > 0 && (off < CF_NQ_FIXED || off > len || (len - off) / esize < n)))
        return refuse(out);
    out->entries = static_cast<cf_nq_entry *>(hm_alloc(sizeof(cf_nq_entry) * (n > 0 ? n : 1)));
    for (uint64_t i = 0; i < n; i++)
        if (!get_entry(b + off + i * esize, w, &out->entries[i]))
            return refuse(out);
    out->count = int(n);
    if (w < CF_NQ_IP6_VERSION || n6 == 0)
        return 0;
    const uint64_t size6 = w >= CF_NQ_GATEWAY_VERSION ? CF_NQ_IP6_LEN : CF_NQ_IP6_NO_GW_LEN;
    if (n6 > CF_NQ_ENTRIES_MAX)
        return refuse(out);
    out->ip6s = static_cast<cf_nq_ip6 *>(hm_alloc(sizeof(cf_nq_ip6) * n6));
    uint64_t at = off6;
    for (uint64_t i = 0; i < n6; i++) {
        if (at < CF_NQ_FIXED || at > len || len - at < size6)
            return refuse(out);
        if (!get_ip6(b + at, w, &out->ip6s[i]))
            return refuse(out);
        if (i + 1 < n6) {
            // The chain moves forward past the entry it leaves: it can
            // neither loop nor overlap.
            uint64_t next = hm_get_be32(b + at);
            if (next < at + size6)
                return refuse(out);
            at = next;
        }
    }
    out->ip6_count = int(n6);
    return 0;
}

int get_ppa_from_bond_name(const char *if_name)
{
    // "bond" and decimal digits only, nothing after them: a VLAN or an
    // alias on a bond ("bond0.100", "bond0:1") is not the bond.
    if (if_name == nullptr || strncmp(if_name, "bond", 4) != 0 || if_name[4] == '\0')
        return -1;
    int n = 0;
    for (const char *p = if_name + 4; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || n > 100000)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n + CF_NQ_BOND_PPA_BASE;
}
