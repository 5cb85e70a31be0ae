// Routed subnets from the IPv4 receptions, the host-route discard and the
// partition checks of IPv4 subnets, IPv6 subnets and routed subnets (see
// cf_network.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "config/model/cf_records.h"

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

constexpr int kSubSubnet = 3;

std::string ip4_of(uint32_t net_order) { return ip4_text(ntohl(net_order)); }

// Adds every IPv4 reception of net to r; 1 when net is to go, -1 to stop.
int add_receptions(cl *c, cf_node *n, cf_net *net, cf_routed_sub_net *r, int *err, int flags, cl_clogh *log)
{
    bool mark = false;
    for (cf_netd *d : cf_each<cf_netd>(net->sub_netds))
        if (!take(cf_private_add_to_routed_sub_net(c, n, net, r, d, log), net, &mark, err, flags))
            return -1;
    return mark ? 1 : 0;
}

cf_routed_sub_net *new_routed(cl *c, uint32_t id, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding route_id %d\n", static_cast<int>(id));
    auto *r = cf_append<cf_routed_sub_net>(c->routed_sub_nets);
    r->route_id = id;
    return r;
}

// The routed subnet of an interface's configured route id; null with
// *stop -1 (configured interface) or 1 (new one, to be removed).
cf_routed_sub_net *configured_route(cl *c, cf_net *net, int *stop, cl_clogh *log)
{
    const uint32_t id = ntohl(net->net.route_id);
    cf_routed_sub_net *r = cf_lookup_routed_sub_net(c, id);
    if (r != nullptr)
        return r;
    if (!is_new(net)) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid route id %d on network probe\n", static_cast<int>(id));
        *stop = -1;
    } else {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Warning:Invalid route id %d on network probe\n", static_cast<int>(id));
        *stop = 1;
    }
    return nullptr;
}

void mark_new_routed(cl *c, cl_clogh *log)
{
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
        bool configured = false;
        for (cf_sub_net *e : cf_each<cf_sub_net>(r->conns)) {
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Checking for ROUTED_SUB_NET_NEW for subnet %s route id  %d\n",
                    ip4_text(e->subnet).c_str(), static_cast<int>(r->route_id));
            cf_sub_net *s = cf_lookup_sub_net(c, e->subnet);
            if (s != nullptr && !(s->flags & CF_SUB_NET_NEW)) {
                configured = true;
                break;
            }
        }
        if (!configured) {
            r->flags |= CF_ROUTED_SUB_NET_NEW;
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Marking route id %d as CF_ROUTED_SUB_NET_NEW\n",
                    static_cast<int>(r->route_id));
        }
    }
}

} // namespace

uint32_t cf_next_route_id(cl *c)
{
    int32_t highest = 0;
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        if (static_cast<int32_t>(r->route_id) > highest)
            highest = static_cast<int32_t>(r->route_id);
    return static_cast<uint32_t>(highest) + 1;
}

int cf_private_add_to_routed_sub_net(cl *c, cf_node *node, cf_net *net, cf_routed_sub_net *r, const cf_netd *rcv,
                                     cl_clogh *log)
{
    Sender s = sender_of(c, rcv->node_id, rcv->if_id);
    if (s.node == nullptr)
        return invalid_node(log, rcv->node_id);
    if (s.net == nullptr)
        return 0;
    bool mismatch = false;
    const uint32_t theirs = ntohl(s.net->net.route_id), mine = ntohl(net->net.route_id);
    if (theirs != 0 && theirs != mine &&
        non_uniform_join(c, node, net, s, "route id", theirs, mine, &mismatch, log) != 0)
        return EHOSTUNREACH;
    if (theirs == 0) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Assigning Route Id %d to interface %s Subnet %s IP %s on %s (%d %d)\n",
                static_cast<int>(r->route_id), net_name(s.net).c_str(), ip4_of(s.net->net.subnet).c_str(),
                ip4_of(s.net->net.ip_addr).c_str(), s.node->node.node_name, static_cast<int>(rcv->node_id),
                static_cast<int>(rcv->if_id));
        s.net->net.route_id = htonl(r->route_id);
    }
    const uint32_t subnet = ntohl(s.net->net.subnet);
    cf_sub_net *e = cf_lookup_sub_net_conn(r, subnet);
    if (e == nullptr) {
        e = cf_append<cf_sub_net>(r->conns);
        e->subnet = subnet;
        e->netmask = ntohl(s.net->net.netmask);
    }
    if (cf_lookup_sub_netd(e, rcv->node_id, rcv->if_id) == nullptr) {
        auto *d = cf_append<cf_netd>(e->members);
        d->node_id = rcv->node_id;
        d->if_id = rcv->if_id;
    }
    return mismatch && is_new(net) ? EHOSTUNREACH : 0;
}

int cf_private_evaluate_existing_routed_net(cl *c, int, int *err, cl_clogh *log, int flags)
{
    int rc = each_reachable_net(c, [&](cf_node *n, cf_net *net) -> int {
        if (net->net.route_id == 0)
            return 0;
        int stop = 0;
        cf_routed_sub_net *r = configured_route(c, net, &stop, log);
        if (r == nullptr)
            return stop;
        return add_receptions(c, n, net, r, err, flags, log);
    });
    if (rc < 0)
        return -1;
    for (cl_list_node *e = c->routed_sub_nets.first; e != nullptr;) {
        cl_list_node *next = e->next;
        auto *r = reinterpret_cast<cf_routed_sub_net *>(e);
        if (r->conns.count == 0)
            cf_destroy_routed_sub_net(c, &r);
        e = next;
    }
    return 0;
}

int cf_private_evaluate_routed_networks(cl *c, int, int *err, cl_clogh *log, int flags)
{
    uint32_t next = cf_next_route_id(c);
    int rc = each_reachable_net(c, [&](cf_node *n, cf_net *net) -> int {
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Checking connections to interface %s on %s\n", net_name(net).c_str(),
                n->node.node_name);
        if (net->net.route_id != 0 || net->sub_netds.count == 0)
            return 0;
        cf_routed_sub_net *r = new_routed(c, next, log);
        next++;
        return add_receptions(c, n, net, r, err, flags, log);
    });
    if (rc < 0)
        return -1;
    mark_new_routed(c, log);
    return 0;
}

int cf_private_setup_routed_networks(cl *c, int, int *err, cl_clogh *log, int flags)
{
    int rc = each_reachable_net(c, [&](cf_node *n, cf_net *net) -> int {
        cf_routed_sub_net *r = nullptr;
        if (net->net.route_id != 0) {
            int stop = 0;
            r = configured_route(c, net, &stop, log);
            if (r == nullptr)
                return stop;
        } else if (net->net.subnet != 0) {
            r = cf_lookup_routed_sub_net_by_subnet(c, ntohl(net->net.subnet));
            if (r == nullptr && net->sub_netds.count > 0)
                r = new_routed(c, cf_next_route_id(c), log);
        }
        if (r == nullptr)
            return 0;
        return add_receptions(c, n, net, r, err, flags, log);
    });
    if (rc < 0)
        return -1;
    mark_new_routed(c, log);
    return 0;
}

int check_two_dest_for_same_src(cf_node *node, uint32_t iid, uint32_t snode, uint32_t sif, cl *c, cl_clogh *log)
{
    const uint32_t x = node_id(node);
    for (cf_net *k : cf_each<cf_net>(node->nets)) {
        if (if_id(k) == iid)
            continue;
        for (cf_netd *d : cf_each<cf_netd>(k->sub_netds)) {
            if (d->node_id == x)
                continue;
            Sender s = sender_of(c, d->node_id, d->if_id);
            if (s.net == nullptr)
                continue;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "Destination Node_id = %d net_id = %d sn: %s, ip: %s\n",
                    static_cast<int>(x), static_cast<int>(if_id(k)), ip4_of(k->net.subnet).c_str(),
                    ip4_of(k->net.ip_addr).c_str());
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "Source Node_id = %d net_id = %d sn: %s, ip: %s\n",
                    static_cast<int>(d->node_id), static_cast<int>(d->if_id), ip4_of(s.net->net.subnet).c_str(),
                    ip4_of(s.net->net.ip_addr).c_str());
            if (d->node_id == snode && d->if_id == sif && k->net.subnet == s.net->net.subnet)
                return 1;
        }
    }
    return 0;
}

void cf_private_evaluate_host_based_routes(cl *c, int, int *, cl_clogh *log, int)
{
    for (cf_node *x : cf_each<cf_node>(c->nodes)) {
        if (!reachable(x))
            continue;
        for (cf_net *i : cf_each<cf_net>(x->nets))
            for (cl_list_node *e = i->sub_netds.first; e != nullptr;) {
                cl_list_node *next = e->next;
                auto *d = reinterpret_cast<cf_netd *>(e);
                e = next;
                if (d->node_id == node_id(x))
                    continue;
                Sender s = sender_of(c, d->node_id, d->if_id);
                if (s.net == nullptr)
                    continue;
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "My Node_id = %d net_id = %d sn: %s, ip: %s\n",
                        static_cast<int>(node_id(x)), static_cast<int>(if_id(i)), ip4_of(i->net.subnet).c_str(),
                        ip4_of(i->net.ip_addr).c_str());
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "Other Node_id = %d net_id = %d sn: %s, ip: %s\n",
                        static_cast<int>(d->node_id), static_cast<int>(d->if_id), ip4_of(s.net->net.subnet).c_str(),
                        ip4_of(s.net->net.ip_addr).c_str());
                if (s.net->net.subnet == i->net.subnet ||
                    check_two_dest_for_same_src(x, if_id(i), d->node_id, d->if_id, c, log) != 1)
                    continue;
                cl_clog(log, CL_LOG_EVENT, 5, CNF,
                        "Discarding host-based route connection: \n %s %s %s successfully received from %s %s %s\n",
                        x->node.node_name, net_name(i).c_str(), ip4_of(i->net.ip_addr).c_str(),
                        s.node->node.node_name, net_name(s.net).c_str(), ip4_of(s.net->net.ip_addr).c_str());
                cl_list_delete(&i->sub_netds, d);
            }
    }
}

namespace {

inline uint64_t key(uint32_t node, uint32_t net) { return static_cast<uint64_t>(node) << 32 | net; }

// One partition of a subnet: its members in the order they joined.
struct Part {
    std::vector<cf_netd> members;
    std::unordered_set<uint64_t> set;
    bool has(uint32_t n, uint32_t i) const { return set.count(key(n, i)) != 0; }
    void add(uint32_t n, uint32_t i)
    {
        if (set.insert(key(n, i)).second)
            members.push_back(cf_netd{{}, n, i});
    }
};

// The first of parts that holds (has) the sender of any reception in rl,
// or null.
template <class P, class Has>
P *part_hearing(std::vector<P> &parts, const cl_list &rl, Has has)
{
    for (P &q : parts)
        for (cf_netd *r : cf_each<cf_netd>(rl))
            if (has(q, r->node_id, r->if_id))
                return &q;
    return nullptr;
}

// Splits the members of a subnet by who heard whom; receptions_of gives
// the reception list of a member (null: it contributes only itself).
template <class Receptions>
std::vector<Part> partitions(const cl_list &members, Receptions receptions_of)
{
    std::vector<Part> parts;
    for (cf_netd *e : cf_each<cf_netd>(members)) {
        const cl_list *rl = receptions_of(e);
        Part *p = nullptr;
        for (Part &q : parts)
            if (q.has(e->node_id, e->if_id)) {
                p = &q;
                break;
            }
        if (p == nullptr && rl != nullptr)
            p = part_hearing(parts, *rl, [](const Part &q, uint32_t n, uint32_t i) { return q.has(n, i); });
        if (p == nullptr) {
            parts.emplace_back();
            p = &parts.back();
        }
        p->add(e->node_id, e->if_id);
        if (rl != nullptr)
            for (cf_netd *r : cf_each<cf_netd>(*rl))
                p->add(r->node_id, r->if_id);
    }
    return parts;
}

// Reports a partitioned subnet and removes what the finding says; true
// when an interface was removed.
bool report_parts(cl *c, std::vector<Part> &parts, const std::string &subnet, bool v6, bool any_new, int *err,
                  cl_clogh *log, int flags)
{
    const char *kind = v6 ? "IPv6" : "IPv4";
    if (parts.size() == 1)
        return false;
    if (parts.empty()) {
        Finding f = choose_finding(c, flags | ((flags & CF_EV_LENIENT) ? CF_EV_NO_ERROR : 0), any_new, err);
        emit_finding(c, nullptr, log, f, kSubSubnet,
                     v6 ? text("%sDetected a partition of IPv6 subnet %s\n", f.prefix, subnet.c_str())
                        : text("%sDetected a partition of IPv4 subnet %s \n", f.prefix, subnet.c_str()));
        return false;
    }
    std::string list;
    int configured = 0;
    for (size_t k = 0; k < parts.size(); k++) {
        list += text("  Partition %d\n", static_cast<int>(k + 1));
        bool old = false;
        for (const cf_netd &m : parts[k].members) {
            Sender s = sender_of(c, m.node_id, m.if_id);
            list += text("    %s %s\n", s.node != nullptr ? s.node->node.node_name : "?",
                         s.net != nullptr ? net_name(s.net).c_str() : "?");
            if (s.net != nullptr && !is_new(s.net))
                old = true;
        }
        configured += old;
    }
    const bool warning = configured <= 1 || (flags & CF_EV_LENIENT);
    Finding f = choose_finding(c, flags | ((flags & CF_EV_LENIENT) ? CF_EV_NO_ERROR : 0), warning, err);
    emit_finding(c, nullptr, log, f, kSubSubnet,
                 text("%sDetected a partition of %s subnet %s\n%s", f.prefix, kind, subnet.c_str(), list.c_str()));
    if (!warning)
        return false;
    bool removed = false;
    for (Part &p : parts)
        for (const cf_netd &m : p.members) {
            Sender s = sender_of(c, m.node_id, m.if_id);
            if (s.net == nullptr || !(is_new(s.net) || (flags & CF_EV_LENIENT)))
                continue;
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Discarding bad network interface %s on node %s\n",
                    net_name(s.net).c_str(), s.node->node.node_name);
            cf_private_remove_network_interface(c, s.node, s.net);
            removed = true;
        }
    return removed;
}

} // namespace

int cf_private_evaluate_ip_partition(cl *c, int, int *err, cl_clogh *log, int flags)
{
    for (cl_list_node *e = c->sub_nets.first; e != nullptr;) {
        auto *s = reinterpret_cast<cf_sub_net *>(e);
        std::vector<Part> parts = partitions(s->members, [&](const cf_netd *m) -> const cl_list * {
            Sender x = sender_of(c, m->node_id, m->if_id);
            return x.net != nullptr ? &x.net->sub_netds : nullptr;
        });
        bool any_new = false;
        if (parts.empty())
            for (cf_node *n : cf_each<cf_node>(c->nodes))
                for (cf_net *i : cf_each<cf_net>(n->nets))
                    if (ntohl(i->net.subnet) == s->subnet && is_new(i))
                        any_new = true;
        cl_list_node *next = e->next;
        // Every removal takes at least one interface, so the restarts end.
        if (report_parts(c, parts, ip4_text(s->subnet), false, any_new, err, log, flags))
            next = c->sub_nets.first;
        e = next;
    }
    return 0;
}

int cf_private_evaluate_ip6_partition(cl *c, int, int *err, cl_clogh *log, int flags)
{
    for (cl_list_node *e = c->sub_net6s.first; e != nullptr;) {
        auto *s = reinterpret_cast<cf_sub_net6 *>(e);
        std::vector<Part> parts = partitions(s->members, [&](const cf_netd *m) -> const cl_list * {
            Sender x = sender_of(c, m->node_id, m->if_id);
            cf_ip6 *a = x.net != nullptr ? cf_lookup_ip6_by_subnet6(x.net, s->subnet) : nullptr;
            return a != nullptr ? &a->sub_netds : nullptr;
        });
        bool any_new = false;
        if (parts.empty())
            for (cf_node *n : cf_each<cf_node>(c->nodes))
                for (cf_net *i : cf_each<cf_net>(n->nets))
                    if (is_new(i) && cf_lookup_ip6_by_subnet6(i, s->subnet) != nullptr)
                        any_new = true;
        cl_list_node *next = e->next;
        if (report_parts(c, parts, cf_yo_addr6(s->subnet), true, any_new, err, log, flags))
            next = c->sub_net6s.first;
        e = next;
    }
    return 0;
}

namespace {

// A partition of a routed subnet: one member set per IPv4 subnet.
struct RoutePart {
    std::vector<std::pair<uint32_t, Part>> entries; // subnet (host order), members
    Part *entry(uint32_t subnet)
    {
        for (auto &e : entries)
            if (e.first == subnet)
                return &e.second;
        return nullptr;
    }
    bool has_anywhere(uint32_t n, uint32_t i) const
    {
        for (const auto &e : entries)
            if (e.second.has(n, i))
                return true;
        return false;
    }
    void add(uint32_t subnet, uint32_t n, uint32_t i)
    {
        Part *p = entry(subnet);
        if (p == nullptr) {
            entries.emplace_back(subnet, Part{});
            p = &entries.back().second;
        }
        p->add(n, i);
    }
};

} // namespace

int cf_private_evaluate_route_partition(cl *c, int, int *err, cl_clogh *log, int flags)
{
    std::vector<uint32_t> ids;
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        ids.push_back(r->route_id);
    for (uint32_t id : ids) {
        cf_routed_sub_net *r = cf_lookup_routed_sub_net(c, id);
        if (r == nullptr || r->conns.count < 2)
            continue;
        std::vector<RoutePart> parts;
        for (cf_sub_net *ent : cf_each<cf_sub_net>(r->conns))
            for (cf_netd *m : cf_each<cf_netd>(ent->members)) {
                Sender x = sender_of(c, m->node_id, m->if_id);
                if (x.net == nullptr)
                    continue;
                RoutePart *p = nullptr;
                for (RoutePart &q : parts) {
                    Part *qe = q.entry(ent->subnet);
                    if (qe != nullptr && qe->has(m->node_id, m->if_id)) {
                        p = &q;
                        break;
                    }
                }
                if (p == nullptr)
                    p = part_hearing(parts, x.net->sub_netds, [](const RoutePart &q, uint32_t n, uint32_t i) {
                        return q.has_anywhere(n, i);
                    });
                if (p == nullptr) {
                    parts.emplace_back();
                    p = &parts.back();
                }
                p->add(ntohl(x.net->net.subnet), m->node_id, m->if_id);
                for (cf_netd *d : cf_each<cf_netd>(x.net->sub_netds)) {
                    Sender y = sender_of(c, d->node_id, d->if_id);
                    if (y.net != nullptr)
                        p->add(ntohl(y.net->net.subnet), d->node_id, d->if_id);
                }
            }
        if (parts.size() < 2)
            continue;
        std::string list;
        int configured = 0;
        for (size_t k = 0; k < parts.size(); k++) {
            list += text("  Partition %d\n", static_cast<int>(k + 1));
            for (auto &ent : parts[k].entries) {
                bool old = false;
                for (const cf_netd &m : ent.second.members) {
                    Sender s = sender_of(c, m.node_id, m.if_id);
                    list += text("    %s %s %s\n", s.node != nullptr ? s.node->node.node_name : "?",
                                 s.net != nullptr ? net_name(s.net).c_str() : "?", ip4_text(ent.first).c_str());
                    if (s.net != nullptr && !is_new(s.net))
                        old = true;
                }
                configured += old;
            }
        }
        const bool warning = configured <= 1;
        Finding f = choose_finding(c, flags, warning, err);
        emit_finding(c, nullptr, log, f, kSubSubnet,
                     text("%sDetected a partition of IPv4 route id %d\n%s", f.prefix, static_cast<int>(id),
                          list.c_str()));
        if (!warning)
            continue;
        for (RoutePart &p : parts)
            for (auto &ent : p.entries)
                for (const cf_netd &m : ent.second.members) {
                    Sender s = sender_of(c, m.node_id, m.if_id);
                    if (s.net == nullptr || !is_new(s.net))
                        continue;
                    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Discarding bad network interface %s on node %s\n",
                            net_name(s.net).c_str(), s.node->node.node_name);
                    cf_private_remove_network_interface(c, s.node, s.net);
                }
    }
    return 0;
}
