// Polling targets: the nodes' daemons ping every target of the subnets
// they are on (IP_MON_PROBE_REQ op 75 / 76), and targets some interface
// could not reach are reported and dropped (see cf_net_probe.h).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "config/model/cf_records.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

struct Totals {
    uint32_t v4 = 0, v6 = 0;
};
Totals totals(cl *c)
{
    Totals t;
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        t.v4 += uint32_t(s->polling_targets.count);
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        t.v6 += uint32_t(s->polling_targets.count);
    return t;
}

} // namespace

uint8_t *cf_build_ip_mon_req(cl *c, cf_node *node, uint32_t *len, uint32_t *targets)
{
    const Totals t = totals(c);
    const uint32_t size = CF_IPM_FIXED + uint32_t(cf_local_hdr_length) + t.v4 * CF_IPM_ENTRY_LEN + t.v6 * CF_IPM_ENTRY6_LEN;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    uint32_t at = CF_IPM_FIXED;
    cf_build_msg_hdr(m, IP_MON_PROBE_REQ, &at);
    const uint32_t at6 = at + t.v4 * CF_IPM_ENTRY_LEN;
    uint32_t n4 = t.v4, n6 = t.v6;
    uint8_t *q = m + at;
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        if (s->polling_targets.count == 0)
            continue;
        cf_net *e = cf_lookup_net_by_subnet(node, s->subnet);
        if (e == nullptr) {
            n4 -= uint32_t(s->polling_targets.count);
            continue;
        }
        for (cf_polling_target *pt : cf_each<cf_polling_target>(s->polling_targets)) {
            hm_put_be32(q, s->subnet);
            memcpy(q + 4, &e->net.ip_addr, 4);
            hm_put_be32(q + 8, pt->addr);
            q += CF_IPM_ENTRY_LEN;
        }
    }
    q = m + at6;
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        if (s->polling_targets.count == 0)
            continue;
        cf_net *e = cf_lookup_net_by_subnet6(node, s->subnet);
        cf_ip6 *a = e != nullptr ? cf_lookup_ip6_by_subnet6(e, s->subnet) : nullptr;
        if (a == nullptr) {
            n6 -= uint32_t(s->polling_targets.count);
            continue;
        }
        for (cf_polling_target6 *pt : cf_each<cf_polling_target6>(s->polling_targets)) {
            memcpy(q, s->subnet, 16);
            memcpy(q + 16, a->addr, 16);
            memcpy(q + 32, pt->addr, 16);
            q += CF_IPM_ENTRY6_LEN;
        }
    }
    hm_put_be32(m + 32, at);
    hm_put_be32(m + 36, n4);
    hm_put_be32(m + 40, at6);
    hm_put_be32(m + 44, n6);
    *len = size;
    if (targets != nullptr)
        *targets = n4 + n6;
    return m;
}

int cf_ip_mon_reply_read(cl *c, cf_node *node, const void *msg, size_t len, cl_clogh *log)
{
    const auto *m = static_cast<const uint8_t *>(msg);
    const uint32_t nid = node_id(node);
    auto refuse = [&](const char *why) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Node %s sent a malformed polling-target reply (%s); nothing of it is used.\n", node->node.node_name,
                why);
        errno = EPROTO;
        return -1;
    };
    if (len < CF_IPM_FIXED)
        return refuse("short");
    const uint32_t at = hm_get_be32(m + 32), n4 = hm_get_be32(m + 36), at6 = hm_get_be32(m + 40),
                   n6 = hm_get_be32(m + 44);
    auto inside = [&](uint32_t off, uint32_t n, uint32_t w) {
        return off >= CF_IPM_FIXED && uint64_t(off) + uint64_t(n) * w <= len;
    };
    if (!inside(at, n4, CF_IPM_ENTRY_LEN) || !inside(at6, n6, CF_IPM_ENTRY6_LEN))
        return refuse("entries outside the reply");
    struct Hit {
        cl_list *list;
        uint32_t if_id;
    };
    std::vector<Hit> hits;
    for (uint32_t i = 0; i < n4; i++) {
        const uint8_t *q = m + at + size_t(i) * CF_IPM_ENTRY_LEN;
        cf_sub_net *s = cf_lookup_sub_net(c, hm_get_be32(q));
        cf_polling_target *t = s != nullptr ? cf_lookup_polling_target(s, hm_get_be32(q + 8)) : nullptr;
        cf_net *e = s != nullptr ? cf_lookup_net_by_subnet(node, s->subnet) : nullptr;
        if (t == nullptr || e == nullptr)
            return refuse("an entry names no subnet, target or interface of the cluster");
        if (hm_get_be32(q + 12) & IPM_RESULT_REACHED)
            hits.push_back({&t->nodeds, if_id(e)});
    }
    for (uint32_t i = 0; i < n6; i++) {
        const uint8_t *q = m + at6 + size_t(i) * CF_IPM_ENTRY6_LEN;
        cf_sub_net6 *s = cf_lookup_sub_net6(c, q);
        cf_polling_target6 *t = s != nullptr ? cf_lookup_polling_target6(s, q + 32) : nullptr;
        cf_net *e = s != nullptr ? cf_lookup_net_by_subnet6(node, s->subnet) : nullptr;
        if (t == nullptr || e == nullptr)
            return refuse("an entry names no subnet, target or interface of the cluster");
        if (hm_get_be32(q + 48) & IPM_RESULT_REACHED)
            hits.push_back({&t->nodeds, if_id(e)});
    }
    for (const Hit &h : hits) {
        auto *d = cf_append<cf_netd>(*h.list);
        d->node_id = nid;
        d->if_id = h.if_id;
    }
    return 0;
}

int send_polling_target_probe(cl_com_handle *clh, cl *c, uint32_t, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n))
            continue;
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
            n->flags |= CF_NODE_EXPIRED;
            continue;
        }
        if (cl_com_has_remote_node(clh) == 1)
            cf_fullhostname_init(log);
        uint32_t len = 0;
        uint8_t *m = cf_build_ip_mon_req(c, n, &len, nullptr);
        if (cl_msg_tcp_send(fd, m, len, log) == 0) {
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        } else {
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            n->flags |= CF_NODE_EXPIRED;
        }
        hm_free(m);
    }
    return 0;
}

int recv_polling_target_probe(cl_com_handle *clh, cl *c, cf_node *node, cl_clogh *log)
{
    // The daemon tries each target up to 15 times a second apart.
    uint32_t targets = 0, len = 0;
    hm_free(cf_build_ip_mon_req(c, node, &len, &targets));
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0) {
        node->flags |= CF_NODE_EXPIRED;
        return -1;
    }
    void *reply = nullptr;
    uint32_t rlen = 0;
    struct timeval wait = {time_t(15) * targets + 30, 0};
    if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
        int e = errno;
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    int rc = cf_check_ack_msg(reply, rlen, IP_MON_PROBE_ACK, node->node.node_name, log);
    if (rc == 0)
        rc = cf_ip_mon_reply_read(c, node, reply, rlen, log);
    int e = errno;
    cl_msg_free(&reply);
    errno = e;
    return rc;
}

int cf_private_probe_polling_targets(cl *c, int, int flags, cl_clogh *log)
{
    uint32_t oldest = CF_NQ_VERSION;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n) || n->config_message_version >= oldest)
            continue;
        oldest = n->config_message_version;
        if (oldest <= 23) {
            cl_clog(log, CL_LOG_EVENT, 1, CNF,
                    "ERROR: Detected node %s on revision %s that does not support IP Monitoring. IP monitor probing "
                    "will be disabled.\n",
                    n->node.node_name, n->hm_version);
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    send_polling_target_probe(clh, c, oldest, log);
    if (flags & 0x1)
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Gathering polling target information\n");
    int result = 0, err = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n)) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_private_probe_polling_targets: skip validation on unreachable node %s",
                    n->node.node_name);
            continue;
        }
        if (recv_polling_target_probe(clh, c, n, log) != 0) {
            result = -1;
            err = errno;
        }
    }
    cl_com_close_cluster(clh);
    if (result != 0)
        errno = err;
    return result;
}

// ---- evaluation ----------------------------------------------------------

namespace {

constexpr int kSubPollingTarget = 3;

// Reports each interface of subnet s that target t did not answer; true
// when t is to go. addr_of gives the interface's address text.
template <class Sub, class Target, class AddrOf>
bool missed(cl *c, Sub *s, Target *t, const std::string &target, int flags, int *result, AddrOf addr_of,
            cl_clogh *log)
{
    bool gone = false;
    for (cf_netd *e : cf_each<cf_netd>(s->members)) {
        if (cf_find<cf_netd>(t->nodeds, [&](cf_netd *d) { return d->node_id == e->node_id && d->if_id == e->if_id; }))
            continue;
        cf_node *n = cf_lookup_node(c, e->node_id);
        cf_net *i = n != nullptr ? cf_lookup_net(n, e->if_id) : nullptr;
        Finding f{CL_LOG_EVENT, "Warning: ", 2};
        if (!(s->flags & CF_SUB_NET_NEW) && !(t->word & CF_PT_PROPOSED)) {
            *result = -1;
            f = {CL_LOG_EXTERNAL_ERROR, "", 0};
            if (flags & CF_NQ_STRUCTURED) {
                f = {CL_LOG_EXTERNAL_ERROR, "ERROR: ", 1};
                c->verify_counts[CF_NET_ERROR_COUNT]++;
            }
        }
        std::string t_text = text("%sNode %s did not receive an ICMP REPLY message on %s\nfrom the polling target %s\n",
                                  f.prefix, n != nullptr ? n->node.node_name : "?",
                                  i != nullptr ? addr_of(i).c_str() : "?", target.c_str());
        if (n != nullptr)
            emit_finding(c, n, log, f, kSubPollingTarget, t_text);
        else
            cl_clog(log, f.category, 0, CL_MOD_CNF, "%s", t_text.c_str());
        gone = true;
    }
    return gone;
}

} // namespace

int cf_private_evaluate_ip4_polling_targets(cl *c, int flags, cl_clogh *log)
{
    int result = 0;
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        bool removed = false;
        for (cl_list_node *e = s->polling_targets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            auto *t = reinterpret_cast<cf_polling_target *>(e);
            if (missed(c, s, t, ip4_text(t->addr), flags, &result,
                       [](cf_net *i) { return ip4_text(ntohl(i->net.ip_addr)); }, log))
            {
                cf_destroy_polling_target(s, &t);
                removed = true;
            }
            e = next;
        }
        // IP monitoring goes off with the last target, unless checking.
        if (removed && !(flags & CF_NQ_CHECK) && s->polling_targets.count == 0)
            s->flags &= ~CF_SUB_NET_IP_MONITOR;
    }
    return result;
}

int cf_private_evaluate_ip6_polling_targets(cl *c, int flags, cl_clogh *log)
{
    int result = 0;
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        bool removed = false;
        for (cl_list_node *e = s->polling_targets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            auto *t = reinterpret_cast<cf_polling_target6 *>(e);
            auto addr_of = [&](cf_net *i) {
                cf_ip6 *a = cf_lookup_ip6_by_subnet6(i, s->subnet);
                return a != nullptr ? cf_yo_addr6(a->addr) : std::string("(no address on the subnet)");
            };
            if (missed(c, s, t, cf_yo_addr6(t->addr), flags, &result, addr_of, log))
            {
                cf_destroy_polling_target6(s, &t);
                removed = true;
            }
            e = next;
        }
        // IP monitoring goes off with the last target, unless checking.
        if (removed && !(flags & CF_NQ_CHECK) && s->polling_targets.count == 0)
            s->flags &= ~CF_SUB_NET_IP_MONITOR;
    }
    return result;
}

int cf_private_evaluate_polling_targets(cl *c, int, int flags, cl_clogh *log)
{
    int r4 = cf_private_evaluate_ip4_polling_targets(c, flags, log);
    int r6 = cf_private_evaluate_ip6_polling_targets(c, flags, log);
    int r = r4 != 0 ? r4 : r6;
    return (flags & CF_NQ_CHECK) ? r : 0;
}
