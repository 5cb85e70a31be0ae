// IP-level monitoring of the network monitor (see hxlinkd_ipmon.h).
#include "netsen/hxlinkd_ipmon.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "config/model/cf_cluster.h"
#include "config/model/cf_cm1.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"

std::vector<std::unique_ptr<ipmon_subnet>> hxlinkd_ipmon_subnets;
uint32_t ipmon_polling_interval = 0;

using namespace hxlinkd_ip_detail;

namespace {

constexpr uint32_t DEFAULT_INTERVAL = 2000000;
constexpr uint32_t COUNT_LIMIT = 0xFFFFFFFEu;

int (*send_fn)(const char *, const char *, const void *, size_t) = hxlinkd_icmp_send;

uint32_t max_misses_for(const cf_net *net)
{
    uint32_t seconds = ntohl(net->net.type) == BCONFIG_LAN_TYPE_LONG_HW_ADDR ? 15 : 8;
    return cf_get_net_max_counter(seconds, ipmon_polling_interval);
}

template <class T> T *find_by_address(std::vector<std::unique_ptr<T>> &v, const std::string &a)
{
    for (auto &x : v)
        if (x->address == a)
            return x.get();
    return nullptr;
}

template <class T> void drop_expired(std::vector<std::unique_ptr<T>> &v)
{
    for (size_t i = 0; i < v.size();)
        if (v[i]->expired)
            v.erase(v.begin() + long(i));
        else
            i++;
}

ipmon_subnet *find_subnet(const std::string &text)
{
    for (auto &s : hxlinkd_ipmon_subnets)
        if (s->subnet == text)
            return s.get();
    return nullptr;
}

// One member of a cluster subnet: its node, network entry and address.
struct member {
    cf_node *node;
    cf_net *net;
    std::string address;
};

std::vector<member> members_of(cl *c, const cl_list &netds, const uint8_t *subnet6, const std::string &subnet)
{
    std::vector<member> out;
    for (cf_netd *d : cf_each<cf_netd>(netds)) {
        cf_node *n = cf_lookup_node(c, d->node_id);
        cf_net *net = n != nullptr ? cf_lookup_net(n, d->if_id) : nullptr;
        if (net == nullptr) {
            NET(0, "Subnet %s names node %u interface %u, which the configuration does not hold; skipped.\n",
                subnet.c_str(), d->node_id, d->if_id);
            continue;
        }
        if (subnet6 == nullptr) {
            if (net->net.ip_addr != 0)
                out.push_back({n, net, addr_text(AF_INET, &net->net.ip_addr)});
            continue;
        }
        static const uint8_t zero[16] = {};
        cf_ip6 *a = cf_lookup_ip6_by_subnet6(net, subnet6);
        if (a != nullptr && memcmp(a->addr, zero, 16) != 0)
            out.push_back({n, net, addr_text(AF_INET6, a->addr)});
    }
    return out;
}

void add_local(ipmon_subnet *s, const member &m)
{
    NET(3, "Adding ip address %s to subnet %s.\n", m.address.c_str(), s->subnet.c_str());
    auto ip = std::make_unique<ipmon_ip>();
    ip->address = m.address;
    ip->ipv6 = s->ipv6;
    ip->max_misses = max_misses_for(m.net);
    s->ips.push_back(std::move(ip));
}

void add_target(std::vector<std::unique_ptr<ipmon_target>> &v, const std::string &a, int peer, const std::string &subnet)
{
    if (peer)
        NET(3, "Adding new peer ip %s to subnet %s.\n", a.c_str(), subnet.c_str());
    else
        NET(3, "Adding new polling target %s to subnet %s.\n", a.c_str(), subnet.c_str());
    auto t = std::make_unique<ipmon_target>();
    t->address = a;
    t->peer = peer;
    v.push_back(std::move(t));
}

// Brings one cluster subnet's monitor record in line; a subnet without the
// local node stays expired.
void update_subnet(cf_node *local, const std::string &text, int ipv6, int monitored, const std::vector<member> &members,
                   const std::vector<std::string> &targets)
{
    bool has_local = false;
    for (const member &m : members)
        has_local = has_local || m.node == local;
    if (!has_local || local == nullptr)
        return;
    ipmon_subnet *s = find_subnet(text);
    if (s == nullptr) {
        if (ipv6)
            NET(5, "Adding subnet %s to hxlinkd list of subnets./n", text.c_str());
        NET(3, "Adding new subnet %s.\n", text.c_str());
        auto ns = std::make_unique<ipmon_subnet>();
        ns->subnet = text;
        ns->ipv6 = ipv6;
        hxlinkd_ipmon_subnets.push_back(std::move(ns));
        s = hxlinkd_ipmon_subnets.back().get();
        if (!ipv6)
            NET(3, "add_ips_and_peer_ips for subnet %s.local node is %s, %d.\n", text.c_str(),
                name_of(local->node.node_name, sizeof local->node.node_name).c_str(), int(ntohl(local->node.node_id)));
    }
    s->expired = 0;
    s->monitored = monitored;
    for (const member &m : members) {
        if (m.node == local) {
            ipmon_ip *ip = find_by_address(s->ips, m.address);
            if (ip == nullptr) {
                add_local(s, m);
            } else {
                ip->expired = 0;
                if (!ipv6) {
                    ip->max_misses = max_misses_for(m.net);
                    ip->stable_count = 0;
                    ip->reply_misses = 0;
                }
            }
        } else if (ipmon_target *p = find_by_address(s->peers, m.address)) {
            p->expired = 0;
        } else {
            add_target(s->peers, m.address, 1, text);
        }
    }
    for (const std::string &t : targets)
        if (ipmon_target *x = find_by_address(s->targets, t))
            x->expired = 0;
        else
            add_target(s->targets, t, 0, text);
    drop_expired(s->ips);
    drop_expired(s->peers);
    drop_expired(s->targets);
}

void ip_up(ipmon_subnet *s, ipmon_ip *ip)
{
    if (ip->flags & IP_UP)
        return;
    ip->stable_count = ip->max_misses;
    ip->flags |= IP_UP;
    ip->flags &= ~uint32_t(IP_UNKNOWN);
    NET_EVENT(0, "%s recovered.\n", ip->address.c_str());
    if (hxlinkd_ip_intf_is_ip_down(s->subnet.c_str()))
        hxlinkd_ip_intf_change_ip_status(s->subnet.c_str(), 1);
}

void ip_down(ipmon_subnet *s, ipmon_ip *ip)
{
    if (!(ip->flags & (IP_UP | IP_UNKNOWN)))
        return;
    ip->stable_count = 0;
    ip->flags &= ~uint32_t(IP_UP | IP_UNKNOWN);
    NET_EVENT(0, "%s failed.\n", ip->address.c_str());
    hxlinkd_ip_intf_change_ip_status(s->subnet.c_str(), 0);
}

void account(ipmon_subnet *s, ipmon_ip *ip)
{
    auto &list = s->peer_polling ? s->peers : s->targets;
    const char *kind = s->peer_polling ? "peer ip" : "polling target";
    for (auto &t : list) {
        if (t->sent == t->prev_sent) {
            if (t->send_failures > ip->max_misses) {
                NET_EVENT(1, "Failed to send polling messages from %s to its %s %s.\n", ip->address.c_str(), kind,
                          t->address.c_str());
            } else {
                NET(5, "Failed to send polling message from %s to its %s %s.\n", ip->address.c_str(), kind,
                    t->address.c_str());
                if (t->send_failures != 0xFFFFFFFFu)
                    t->send_failures++;
            }
        } else if (t->received == t->prev_received) {
            if (t->recv_failures > ip->max_misses) {
                NET_EVENT(1, "%s failed to recveive polling replies from its %s %s.\n", ip->address.c_str(), kind,
                          t->address.c_str());
            } else {
                NET(5, "%s failed to receive polling replies from its %s %s.\n", ip->address.c_str(), kind,
                    t->address.c_str());
                if (t->recv_failures != 0xFFFFFFFFu)
                    t->recv_failures++;
            }
        } else {
            t->send_failures = t->recv_failures = 0;
        }
    }
}

void check_ip(ipmon_subnet *s, ipmon_ip *ip)
{
    NET(5, "Checking ip %s\n", ip->address.c_str());
    NET(5, "IP_UP: %d, IP_UNKNOWN: %d, IP_SEND_UP: %d, IP_RECV_UP: %d\n", !!(ip->flags & IP_UP),
        !!(ip->flags & IP_UNKNOWN), !!(ip->flags & IP_SEND_UP), !!(ip->flags & IP_RECV_UP));
    const uint32_t good = IP_UP | IP_SEND_UP | IP_RECV_UP;
    if ((ip->flags & good) == good) {
        NET(5, "IP looks good: %s\n", ip->address.c_str());
        ip->flags &= ~uint32_t(IP_UNKNOWN | IP_SEND_MISSED | IP_RECV_MISSED);
        ip->send_misses = ip->reply_misses = 0;
        ip->stable_count = ip->max_misses;
        return;
    }
    if (hxlinkd_ip_intf_is_link_down(s->subnet.c_str()))
        return;
    uint32_t replies = ip->received - ip->prev_received;
    uint32_t requests = ip->sent - ip->prev_sent;
    NET(5, "IP polling failed; for ip %s, the incoming replies difference is %ld (%d, %d).\n", ip->address.c_str(),
        long(replies), int(ip->prev_received), int(ip->received));
    NET(5, "IP polling failed; for ip %s, the outgoing requests difference is %ld (%d, %d).\n", ip->address.c_str(),
        long(requests), int(ip->prev_sent), int(ip->sent));
    if (replies != 0) {
        ip->flags |= IP_RECV_UP | IP_SEND_UP;
        ip->flags &= ~uint32_t(IP_RECV_MISSED | IP_SEND_MISSED);
        ip->reply_misses = ip->send_misses = 0;
        if (ip->stable_count < COUNT_LIMIT)
            ip->stable_count++;
    } else if (requests != 0) {
        ip->flags |= IP_SEND_UP | IP_RECV_MISSED;
        ip->stable_count = 0;
        if (ip->reply_misses < COUNT_LIMIT)
            ip->reply_misses++;
        NET_EVENT(4, "IP %s missed %d reply packet(s), being marked doubtful.\n", ip->address.c_str(),
                  int(ip->reply_misses));
    } else {
        ip->flags |= IP_SEND_MISSED | IP_RECV_MISSED;
        ip->stable_count = 0;
        if (ip->send_misses < COUNT_LIMIT) {
            ip->send_misses++;
            ip->reply_misses++;
        }
        NET_EVENT(4, "IP %s missed %d send packet(s), being marked doubtful.\n", ip->address.c_str(),
                  int(ip->send_misses));
    }
    account(s, ip);
    const bool both = (ip->flags & (IP_SEND_UP | IP_RECV_UP)) == (IP_SEND_UP | IP_RECV_UP);
    if (ip->flags & (IP_UP | IP_UNKNOWN)) {
        if (!(ip->flags & IP_UNKNOWN) && both)
            return;
        if (ip->reply_misses >= ip->max_misses) {
            NET_EVENT(2, "IP address %s has max misses of polling replies %d.\n", ip->address.c_str(),
                      int(ip->reply_misses));
            ip->flags &= ~uint32_t(IP_RECV_MISSED | IP_SEND_MISSED | IP_RECV_UP | IP_SEND_UP);
            ip_down(s, ip);
        } else if (ip->reply_misses > 0) {
            NET_EVENT(5, "IP address %s has missed polling replies for %d times, being marked doubtful.\n",
                      ip->address.c_str(), int(ip->reply_misses));
        }
    }
    if ((!(ip->flags & IP_UP) || (ip->flags & IP_UNKNOWN)) && ip->reply_misses == 0 &&
        (ip->flags & (IP_SEND_UP | IP_RECV_UP)) == (IP_SEND_UP | IP_RECV_UP)) {
        if (ip->stable_count < ip->max_misses) {
            cl_clog(nullptr, CL_LOG_ACTION, hxlinkd_ip_intf_is_ip_down(s->subnet.c_str()) ? 1 : 3, CL_MOD_NET,
                    "IP address %s is trying to recover, will be marked UP when reaches stable state.\n",
                    ip->address.c_str());
        } else {
            ip->reply_misses = ip->send_misses = 0;
            ip->flags &= ~uint32_t(IP_RECV_MISSED | IP_SEND_MISSED);
            ip_up(s, ip);
        }
    }
}

} // namespace

void hxlinkd_ip_monitor_set_send(int (*send)(const char *, const char *, const void *, size_t))
{
    send_fn = send != nullptr ? send : hxlinkd_icmp_send;
}

void hxlinkd_ip_monitor_reset(void)
{
    hxlinkd_ipmon_subnets.clear();
    ipmon_polling_interval = 0;
}

void hxlinkd_ip_monitor_update_config(void)
{
    cl *c = sys.current_cluster();
    if (c == nullptr) {
        NET_EVENT(0, "No cluster configuration.\n");
        sys.no_cluster();
        return;
    }
    hxlinkd_ip_monitor_update_config_from(c);
}

void hxlinkd_ip_monitor_update_config_from(cl *c)
{
    ipmon_polling_interval = ntohl(c->cluster.network_polling_interval);
    if (ipmon_polling_interval == 0) {
        NET(0, "The network polling interval is 0; polling every %u microseconds.\n", DEFAULT_INTERVAL);
        ipmon_polling_interval = DEFAULT_INTERVAL;
    }
    cf_node *local = cf_lookup_local_node(c);
    if (local != nullptr)
        NET(5, "local node id is %d\n", int(ntohl(local->node.node_id)));
    for (auto &s : hxlinkd_ipmon_subnets) {
        s->expired = 1;
        for (auto &x : s->ips)
            x->expired = 1;
        for (auto &x : s->peers)
            x->expired = 1;
        for (auto &x : s->targets)
            x->expired = 1;
    }
    for (cf_sub_net *sn : cf_each<cf_sub_net>(c->sub_nets)) {
        uint32_t a = htonl(sn->subnet);
        std::string text = addr_text(AF_INET, &a);
        NET(5, "Checking if subnet %s should be added to hxlinkd list of subnets.\n", text.c_str());
        std::vector<std::string> targets;
        for (cf_polling_target *t : cf_each<cf_polling_target>(sn->polling_targets)) {
            uint32_t ta = htonl(t->addr);
            targets.push_back(addr_text(AF_INET, &ta));
        }
        update_subnet(local, text, 0, (sn->flags & CF_SUB_NET_IP_MONITOR) != 0, members_of(c, sn->members, nullptr, text),
                      targets);
    }
    for (cf_sub_net6 *sn : cf_each<cf_sub_net6>(c->sub_net6s)) {
        std::string text = addr_text(AF_INET6, sn->subnet);
        std::vector<std::string> targets;
        for (cf_polling_target6 *t : cf_each<cf_polling_target6>(sn->polling_targets))
            targets.push_back(addr_text(AF_INET6, t->addr));
        update_subnet(local, text, 1, (sn->flags & CF_SUB_NET_IP_MONITOR) != 0,
                      members_of(c, sn->members, sn->subnet, text), targets);
    }
    for (size_t i = 0; i < hxlinkd_ipmon_subnets.size();)
        if (hxlinkd_ipmon_subnets[i]->expired) {
            NET(3, "Deleting subnet %s.\n", hxlinkd_ipmon_subnets[i]->subnet.c_str());
            hxlinkd_ipmon_subnets.erase(hxlinkd_ipmon_subnets.begin() + long(i));
        } else {
            i++;
        }
    for (auto &s : hxlinkd_ipmon_subnets) {
        s->peer_polling = s->targets.empty();
        if (!s->ipv6)
            NET(5, s->peer_polling ? "Subnet %s is peer polling.\n" : "Subnet %s is target polling.\n",
                s->subnet.c_str());
    }
}

void hxlinkd_do_ip_monitor(void)
{
    NET(4, "The network polling interval is %d microseconds.\n", int(ipmon_polling_interval));
    uint8_t payload[HXLINKD_ICMP_PAYLOAD_LEN];
    hxlinkd_icmp_payload(payload);
    for (auto &s : hxlinkd_ipmon_subnets) {
        NET(5, "Checking subnet %s.\n", s->subnet.c_str());
        if (!s->monitored) {
            NET(5, "Subnet %s is not configured to be monitored, skipping it.\n", s->subnet.c_str());
            continue;
        }
        for (auto &ip : s->ips) {
            check_ip(s.get(), ip.get());
            ip->flags &= ~uint32_t(IP_SEND_UP | IP_RECV_UP);
            ip->prev_received = ip->received;
            ip->prev_sent = ip->sent;
            auto &to = s->peer_polling ? s->peers : s->targets;
            if (s->peer_polling)
                NET(3, "Subnet %s is peer polling, prepare to send msg to its peers.\n", s->subnet.c_str());
            else
                NET(3, "Subnet %s is target polling, prepare to send msg to its target.\n", s->subnet.c_str());
            for (auto &t : to) {
                if (send_fn(t->address.c_str(), ip->address.c_str(), payload, sizeof payload) > 0) {
                    t->prev_sent = t->sent++;
                    ip->prev_sent = ip->sent++;
                    NET(5, s->peer_polling ? "Sent poll msg from ip %s to its peer ip %s.\n"
                                           : "Sent poll msg from ip %s to its target %s.\n",
                        ip->address.c_str(), t->address.c_str());
                } else {
                    NET_EVENT(3, s->peer_polling ? "Failed to send poll msg from ip %s to its peer ip %s.\n"
                                                 : "Failed to send poll msg from ip %s to its target %s.\n",
                              ip->address.c_str(), t->address.c_str());
                }
            }
        }
    }
}

void hxlinkd_ip_monitor_msg_callback(const uint8_t *, int reply, const char *source, const char *local)
{
    if (hxlinkd_ipmon_subnets.empty()) {
        NET(5, "Subnet and ip %s may have been deleted from the cluster. Ignore the message.\n", local);
        return;
    }
    ipmon_subnet *s = nullptr;
    ipmon_ip *ip = nullptr;
    for (auto &x : hxlinkd_ipmon_subnets)
        if ((ip = find_by_address(x->ips, local)) != nullptr) {
            s = x.get();
            break;
        }
    if (s == nullptr) {
        NET(5, "IP address %s may have been deleted from the cluster. Ignore the message.\n", local);
        return;
    }
    NET(5, "Receiving message from %s to %s on subnet %s.\n", source, local, s->subnet.c_str());
    if (!reply) {
        NET(5, "Sending back polling reply to IP address %s from IP address %s.\n", source, local);
        return;
    }
    if (!s->monitored) {
        NET(5, "Subnet %s is not being monitored. Ignore polling reply from IP address %s to IP address %s.\n",
            s->subnet.c_str(), source, local);
        return;
    }
    ipmon_target *from = find_by_address(s->peer_polling ? s->peers : s->targets, source);
    if (from == nullptr) {
        NET(5,
            "Not accepting polling replies when dest ip subnet is peer polling but src ip is not a peer in this "
            "subnet\nor when dest ip subnet is polling with non peer targets but src ip is not a polling target.\n  "
            "Dest IP %s, src IP %s.\n",
            local, source);
        return;
    }
    ip->flags |= IP_SEND_UP | IP_RECV_UP;
    ip->prev_received = ip->received++;
    from->prev_received = from->received++;
}

void hxlinkd_ip_monitor_ip_status_unknown(const char *subnet)
{
    ipmon_subnet *s = subnet != nullptr ? find_subnet(subnet) : nullptr;
    if (s == nullptr)
        return;
    for (auto &ip : s->ips) {
        NET(3, "IP %s is being switched or recovered. Setting its status to UNKNOWN.\n", ip->address.c_str());
        ip->flags |= IP_UNKNOWN;
        ip->reply_misses = ip->send_misses = 0;
        ip->stable_count = (ip->flags & IP_UP) ? ip->max_misses : 0;
    }
}

ipmon_ip *hxlinkd_ip_monitor_lookup_ip(const char *local)
{
    for (auto &s : hxlinkd_ipmon_subnets)
        if (ipmon_ip *ip = find_by_address(s->ips, local))
            return ip;
    return nullptr;
}
