// Evaluation of network probing: bridged nets, symmetry of receptions,
// standby interfaces, the link-level check and the order of the whole
// evaluation (see cf_network.h). Routed subnets and partitions are in
// cf_net_routes.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/model/cf_feature_checks.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"

#define CNF CL_MOD_CNF

namespace {
constexpr int kSubInterface = 4; // cluster records: an interface finding
} // namespace

namespace cf_network_detail {

std::string vtext(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vtext(fmt, ap);
    va_end(ap);
    return s;
}

Finding choose_finding(cl *c, int flags, bool warning, int *err)
{
    if (warning)
        return {CL_LOG_EVENT, "Warning:", 2};
    if (!(flags & CF_EV_NO_ERROR))
        *err = EHOSTUNREACH;
    if (flags & CF_NQ_STRUCTURED) {
        c->verify_counts[CF_NET_ERROR_COUNT]++;
        return {CL_LOG_EXTERNAL_ERROR, "ERROR: ", 1};
    }
    return {CL_LOG_EXTERNAL_ERROR, "", 0};
}

void emit_finding(cl *c, cf_node *node, cl_clogh *log, const Finding &f, int subtype, const std::string &t)
{
    cl_clog(log, f.category, 0, CNF, "%s", t.c_str());
    if (!zoption || f.kind == 0)
        return;
    char copy[CF_ERR_TEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", t.c_str());
    if (node != nullptr)
        cf_populate_node_error_warning(cf_append<err_warn_entry>(f.kind == 1 ? node->errors : node->warnings),
                                       CF_NODE_ERR_NETWORK, subtype, copy);
    else
        cf_populate_cl_error_warning(cf_append<err_warn_entry>(f.kind == 1 ? c->errors : c->warnings),
                                     CF_CL_ERR_NETWORK, subtype, copy);
}

int invalid_node(cl_clogh *log, uint32_t id)
{
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid node ID %d on network probe\n", static_cast<int>(id));
    return -1;
}

int non_uniform_join(cl *c, const cf_node *node, const cf_net *net, const Sender &s, const char *what,
                     uint32_t theirs, uint32_t mine, bool *mismatch, cl_clogh *log)
{
    const bool warning = is_new(s.net) || is_new(net);
    Finding f = warning ? Finding{CL_LOG_EVENT, "Warning:", 2} : Finding{CL_LOG_EXTERNAL_ERROR, "", 1};
    if (!warning)
        c->verify_counts[CF_NET_ERROR_COUNT]++;
    emit_finding(c, nullptr, log, f, kSubInterface,
                 text("%sNon-uniform connections detected:\n%s %s is assigned to %s %d\nbut it should be assigned to "
                      "%s %d\nto which %s %s belongs.\n",
                      f.prefix, s.node->node.node_name, net_name(s.net).c_str(), what, static_cast<int>(theirs),
                      what, static_cast<int>(mine), node->node.node_name, net_name(net).c_str()));
    if (!warning)
        return EHOSTUNREACH;
    *mismatch = true;
    return 0;
}

ReceptionIndex::ReceptionIndex(cl *c, cl_list cf_net::*list) : list_(list)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets))
            if (index_.emplace(id(node_id(n), if_id(e)), static_cast<uint32_t>(refs_.size())).second)
                refs_.push_back({n, e, static_cast<uint32_t>(refs_.size())});
    n_ = refs_.size();
    if (n_ > kMaxInterfaces)
        return;
    bits_.assign((n_ * n_ + 63) / 64, 0);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets))
            for (cf_netd *d : cf_each<cf_netd>(e->*list))
                mark(node_id(n), if_id(e), d->node_id, d->if_id);
}

const ReceptionIndex::Ref *ReceptionIndex::find(uint32_t node, uint32_t net) const
{
    auto it = index_.find(id(node, net));
    return it != index_.end() ? &refs_[it->second] : nullptr;
}

bool ReceptionIndex::bit(uint32_t rx_node, uint32_t rx_net, uint32_t tx_node, uint32_t tx_net, size_t *at) const
{
    if (bits_.empty())
        return false;
    auto r = index_.find(id(rx_node, rx_net)), t = index_.find(id(tx_node, tx_net));
    if (r == index_.end() || t == index_.end())
        return false;
    *at = size_t(r->second) * n_ + t->second;
    return true;
}

bool ReceptionIndex::heard(cf_net *rx, uint32_t rx_node, uint32_t tx_node, uint32_t tx_net) const
{
    size_t at;
    if (bit(rx_node, if_id(rx), tx_node, tx_net, &at))
        return (bits_[at / 64] >> (at % 64)) & 1;
    for (cf_netd *d : cf_each<cf_netd>(rx->*list_))
        if (d->node_id == tx_node && d->if_id == tx_net)
            return true;
    return false;
}

void ReceptionIndex::mark(uint32_t rx_node, uint32_t rx_net, uint32_t tx_node, uint32_t tx_net)
{
    size_t at;
    if (bit(rx_node, rx_net, tx_node, tx_net, &at))
        bits_[at / 64] |= uint64_t{1} << (at % 64);
}

} // namespace cf_network_detail

namespace {

using namespace cf_network_detail;

cf_br_net *new_br_net(cl *c, uint32_t num, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding bridged net %d\n", static_cast<int>(num));
    auto *b = cf_append<cf_br_net>(c->br_nets);
    b->br_net_id = num;
    return b;
}

} // namespace

int cf_private_add_to_bridged_net(cl *c, cf_node *node, cf_net *net, cf_br_net *b, const cf_netd *r,
                                  cl_clogh *log)
{
    Sender s = sender_of(c, r);
    if (s.node == nullptr)
        return invalid_node(log, r->node_id);
    if (s.net == nullptr)
        return 0;
    if (s.net->net.type != net->net.type)
        return 0;
    bool mismatch = false;
    const uint32_t theirs = ntohl(s.net->net.br_net_id), mine = ntohl(net->net.br_net_id);
    if (theirs != 0 && theirs != mine && non_uniform_join(c, node, net, s, "bridged net", theirs, mine, &mismatch,
                                                          log) != 0)
        return EHOSTUNREACH;
    if (theirs == 0) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Assigning BN %d to interface %s on %s (%d %d)\n",
                static_cast<int>(b->br_net_id), net_name(s.net).c_str(), s.node->node.node_name,
                static_cast<int>(r->node_id), static_cast<int>(r->if_id));
        auto *m = cf_append<cf_netd>(b->members);
        m->node_id = r->node_id;
        m->if_id = r->if_id;
        s.net->net.br_net_id = htonl(b->br_net_id);
        if (s.net->flags & CF_USER_SPECIFIED_NET)
            b->flags |= CF_BR_NET_USER;
    }
    return mismatch && is_new(net) ? EHOSTUNREACH : 0;
}

int cf_private_evaluate_existing_br_net(cl *c, int, int *err, cl_clogh *log, int flags)
{
    return each_reachable_net(c, [&](cf_node *n, cf_net *net) -> int {
        const uint32_t num = ntohl(net->net.br_net_id);
        if (num == 0)
            return 0;
        cf_br_net *b = cf_lookup_br_net(c, num);
        if (b == nullptr) {
            if (!is_new(net)) {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid bridged net number %d on network probe\n",
                        static_cast<int>(num));
                return -1;
            }
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Warning:Invalid bridged net number %d on network probe\n",
                    static_cast<int>(num));
            return 1;
        }
        bool mark = false;
        for (cf_netd *r : cf_each<cf_netd>(net->br_members))
            if (!take(cf_private_add_to_bridged_net(c, n, net, b, r, log), net, &mark, err, flags))
                return -1;
        for (cf_netd *r : cf_each<cf_netd>(net->sub_netds)) {
            Sender s = sender_of(c, r);
            if (s.net != nullptr && s.net->net.subnet != net->net.subnet)
                continue;
            if (!take(cf_private_add_to_bridged_net(c, n, net, b, r, log), net, &mark, err, flags))
                return -1;
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
            for (cf_netd *r : cf_each<cf_netd>(a->sub_netds))
                if (!take(cf_private_add_to_bridged_net(c, n, net, b, r, log), net, &mark, err, flags))
                    return -1;
        return mark ? 1 : 0;
    });
}

int cf_private_evaluate_network_peers(cl *c, int, int *err, cl_clogh *log, int flags)
{
    uint32_t next = cf_next_bridged_net_num(c);
    int rc = each_reachable_net(c, [&](cf_node *n, cf_net *net) -> int {
        const std::string name = net_name(net);
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Checking connections to interface %s on %s\n", name.c_str(),
                n->node.node_name);
        if (net->net.br_net_id != 0)
            return 0;
        cf_br_net *b = nullptr;
        bool mark = false;
        auto add = [&](const cf_netd *r) {
            if (b == nullptr)
                b = new_br_net(c, next, log);
            return take(cf_private_add_to_bridged_net(c, n, net, b, r, log), net, &mark, err, flags);
        };
        for (cf_netd *r : cf_each<cf_netd>(net->br_members))
            if (!add(r))
                return -1;
        for (cf_netd *r : cf_each<cf_netd>(net->sub_netds)) {
            Sender s = sender_of(c, r);
            if (s.node == nullptr)
                return invalid_node(log, r->node_id);
            if (s.net != nullptr && s.net->net.subnet != net->net.subnet)
                continue;
            if (!add(r))
                return -1;
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
            for (cf_netd *r : cf_each<cf_netd>(a->sub_netds))
                if (!add(r))
                    return -1;
        const uint32_t mine = ntohl(net->net.br_net_id);
        if (mine != next) {
            if (!(flags & CF_EV_QUIET_SELF)) {
                std::string t = text("Network interface %s on node %s couldn't talk to itself.\n", name.c_str(),
                                     n->node.node_name);
                emit_finding(c, n, log, {CL_LOG_EVENT, "", 2}, CF_NODE_ERR_SUB_INTERFACE, t);
            }
            if (is_new(net))
                mark = true;
            cl_clog(log, CL_LOG_EVENT, 4, CNF, "%d != %d\n", static_cast<int>(mine), static_cast<int>(next));
        }
        if (b != nullptr)
            next++;
        return mark ? 1 : 0;
    });
    if (rc < 0)
        return -1;
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets)) {
        bool configured = false;
        for (cf_netd *m : cf_each<cf_netd>(b->members)) {
            Sender s = sender_of(c, m);
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Checking for BR_NET_NEW net %s node %s bridged_net_num %d\n",
                    s.net != nullptr ? net_name(s.net).c_str() : "?", s.node != nullptr ? s.node->node.node_name : "?",
                    static_cast<int>(b->br_net_id));
            if (s.net != nullptr && !is_new(s.net))
                configured = true;
        }
        if (!configured) {
            b->flags |= CF_BR_NET_NEW;
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Marking br net %d as CF_BR_NET_NEW\n", static_cast<int>(b->br_net_id));
        }
    }
    return 0;
}

namespace {

std::string ip4_of(const cf_net *n) { return ip4_text(ntohl(n->net.ip_addr)); }


} // namespace

int cf_private_evaluate_network_symmetry(cl *c, int, int *err, cl_clogh *log, int flags)
{
    const ReceptionIndex link(c, &cf_net::br_members), ip(c, &cf_net::sub_netds);
    return each_reachable_net(c, [&](cf_node *n, cf_net *i) -> int {
        bool mark = false;
        const char *in = n->node.node_name;
        const std::string iname = net_name(i);
        // Link level.
        for (cf_netd *r : cf_each<cf_netd>(i->br_members)) {
            Sender s = sender_of(c, r);
            if (s.node == nullptr)
                return invalid_node(log, r->node_id);
            if (s.net == nullptr || link.heard(s.net, r->node_id, node_id(n), if_id(i)))
                continue;
            Finding f = choose_finding(c, flags, is_new(i) || is_new(s.net), err);
            const char *sn = s.node->node.node_name;
            const std::string jname = net_name(s.net);
            emit_finding(c, nullptr, log, f, kSubInterface,
                         text("%sNon-uniform connections detected,\n %s %s successfully received from %s %s\n but %s "
                              "%s did not receive from %s %s.\n This could be due to heavy network traffic, or heavy "
                              "load on %s.\n",
                              f.prefix, in, iname.c_str(), sn, jname.c_str(), sn, jname.c_str(), in, iname.c_str(),
                              in));
            if (is_new(i))
                mark = true;
        }
        // IPv4 and IPv6: with CF_EV_LENIENT an error is only a warning and
        // the receiver goes.
        auto lenient = [&](Finding f) {
            if (f.kind != 2 && (flags & CF_EV_LENIENT))
                return Finding{CL_LOG_EVENT, "Warning:", 2};
            return f;
        };
        auto choose = [&](bool warning) {
            int dummy = 0;
            Finding f = choose_finding(c, flags, warning, (flags & CF_EV_LENIENT) ? &dummy : err);
            return lenient(f);
        };
        for (cf_netd *r : cf_each<cf_netd>(i->sub_netds)) {
            Sender s = sender_of(c, r);
            if (s.node == nullptr)
                return invalid_node(log, r->node_id);
            if (s.net == nullptr || ip.heard(s.net, r->node_id, node_id(n), if_id(i)))
                continue;
            Finding f = choose(is_new(i) || is_new(s.net));
            const char *sn = s.node->node.node_name;
            const std::string jname = net_name(s.net), ia = ip4_of(i), ja = ip4_of(s.net);
            emit_finding(c, nullptr, log, f, kSubInterface,
                         text("%sNon-uniform connections detected,\n %s %s %s successfully received from %s %s %s\n "
                              "but %s %s %s did not receive from %s %s %s.\n This could be due to heavy network "
                              "traffic, or heavy load or routing configuration on %s.\n",
                              f.prefix, in, iname.c_str(), ia.c_str(), sn, jname.c_str(), ja.c_str(), sn,
                              jname.c_str(), ja.c_str(), in, iname.c_str(), ia.c_str(), in));
            if (is_new(i) || (flags & CF_EV_LENIENT))
                mark = true;
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(i->ip6s))
            for (cf_netd *r : cf_each<cf_netd>(a->sub_netds)) {
                Sender s = sender_of(c, r);
                if (s.node == nullptr)
                    return invalid_node(log, r->node_id);
                if (s.net == nullptr)
                    continue;
                cf_ip6 *b = cf_lookup_ip6_by_subnet6(s.net, a->subnet);
                if (b == nullptr || cf_lookup_ip6_conn(b, node_id(n), if_id(i)) != nullptr)
                    continue;
                Finding f = choose(is_new(i) || is_new(s.net));
                const char *sn = s.node->node.node_name;
                const std::string jname = net_name(s.net), ia = cf_yo_addr6(a->addr), ja = cf_yo_addr6(b->addr);
                emit_finding(c, nullptr, log, f, kSubInterface,
                             text("%sNon-uniform connections detected,\n %s %s %s successfully received from %s %s "
                                  "%s\n but %s %s %s did not receive from %s %s %s.\n This could be due to heavy "
                                  "network traffic, routing configurationor heavy load on %s.\n",
                                  f.prefix, in, iname.c_str(), ia.c_str(), sn, jname.c_str(), ja.c_str(), sn,
                                  jname.c_str(), ja.c_str(), in, iname.c_str(), ia.c_str(), in));
                if (is_new(i) || (flags & CF_EV_LENIENT))
                    mark = true;
            }
        return mark ? 1 : 0;
    });
}

void cf_private_evaluate_standby_lans(cl *c, int, int flags, int *err, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        for (cf_net *a : cf_each<cf_net>(n->nets)) {
            if (!has_addr(a))
                continue;
            a->net.ip_flags |= htonl(BCONFIG_IP_PRIMARY);
            cf_net *last = a; // the standby moved last behind a
            for (cl_list_node *e = n->nets.first; e != nullptr;) {
                cl_list_node *next = e->next;
                auto *s = reinterpret_cast<cf_net *>(e);
                e = next;
                if (s == a || s->net.br_net_id != a->net.br_net_id || has_addr(s) ||
                    (ntohl(s->net.ip_flags) & BCONFIG_IP_STANDBY) || (s->flags & CF_NET_LINK_LOCAL) ||
                    strncmp(s->net.if_name, a->net.if_name, 2) != 0)
                    continue;
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "%s is a standby interface for %s.\n", net_name(s).c_str(),
                        net_name(a).c_str());
                s->net.ip_flags |= htonl(BCONFIG_IP_STANDBY);
                if (s != last) {
                    cl_list_remove(&n->nets, s);
                    cl_list_insert(&n->nets, last, s);
                }
                last = s;
            }
        }
    }
    if (flags & CF_EV_KEEP_ADDRLESS)
        return;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cl_list_node *e = n->nets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            auto *net = reinterpret_cast<cf_net *>(e);
            e = next;
            if (has_addr(net) || (ntohl(net->net.ip_flags) & BCONFIG_IP_STANDBY))
                continue;
            const std::string name = net_name(net);
            const bool user = net->flags & CF_USER_SPECIFIED_NET, link_local = net->flags & CF_NET_LINK_LOCAL;
            if (!user || link_local) {
                if (link_local)
                    cl_clog(log, CL_LOG_ACTION, 5, CNF,
                            "%s on node %s cannot be in the  the cluster \n since it has a link-local IP address. "
                            "Deleted.\n",
                            name.c_str(), n->node.node_name);
                else
                    cl_clog(log, CL_LOG_ACTION, 5, CNF,
                            "%s on node %s does not have an IP address,\nand it is not a standby interface for any "
                            "lan. Deleted.\n",
                            name.c_str(), n->node.node_name);
            } else {
                emit_finding(c, n, log, {CL_LOG_EXTERNAL_ERROR, "", 1}, CF_NODE_ERR_SUB_INTERFACE,
                             text("%s on node %s cannot be configured in the cluster\n because it does not have an "
                                  "IP address, and it is not a standby lan for any other lan.\n",
                                  name.c_str(), n->node.node_name));
                *err = EHOSTUNREACH;
            }
            cf_private_remove_network_interface(c, n, net);
        }
}

int cf_private_evaluate_dlpi_connectivity(cl *c, int, int *err, cl_clogh *log, int flags)
{
    // Every error of this check sets the error result.
    const int f_flags = flags & ~CF_EV_NO_ERROR;
    return each_reachable_net(c, [&](cf_node *n, cf_net *i) -> int {
        bool reported = false;
        const char *in = n->node.node_name;
        const std::string iname = net_name(i);
        auto self_finding = [&](size_t members, const std::string &subnet) {
            if (members != 1)
                return;
            Finding f = choose_finding(c, f_flags, is_new(i), err);
            emit_finding(c, n, log, f, CF_NODE_ERR_SUB_INTERFACE,
                         text("%s%s %s can communicate to itself over subnet %s\non the IP level, but not on the DLPI "
                              "level.\nThere is possibly a bad network card or a cable disconnected from the card.\n",
                              f.prefix, in, iname.c_str(), subnet.c_str()));
            reported = true;
        };
        auto peer_finding = [&](const Sender &s, const std::string &subnet) {
            Finding f = choose_finding(c, f_flags, is_new(i) || is_new(s.net), err);
            emit_finding(c, n, log, f, CF_NODE_ERR_SUB_INTERFACE,
                         text("%s%s %s can communicate with %s %s over subnet %s\non the IP level, but not on the "
                              "DLPI level.\nThere is possibly a network component between the two interfaces\nthat "
                              "does not allow any data link level traffic through, which violates\na Hexmoor "
                              "requirement.\n",
                              f.prefix, in, iname.c_str(), s.node->node.node_name, net_name(s.net).c_str(),
                              subnet.c_str()));
            reported = true;
        };
        // Returns -1 for an unknown node or subnet record, else 0.
        auto missing_subnet = [&](const std::string &subnet) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "No subnet record for %s on network probe\n", subnet.c_str());
            return -1;
        };
        const std::string subnet = ip4_text(ntohl(i->net.subnet));
        for (cf_netd *r : cf_each<cf_netd>(i->sub_netds)) {
            if (cf_lookup_dlpi_conn(i, r->node_id, r->if_id) != nullptr)
                continue;
            if (r->node_id == node_id(n) && r->if_id == if_id(i)) {
                cf_sub_net *s = cf_lookup_sub_net(c, ntohl(i->net.subnet));
                if (s == nullptr)
                    return missing_subnet(subnet);
                self_finding(s->members.count, subnet);
                continue;
            }
            Sender s = sender_of(c, r);
            if (s.node == nullptr) {
                c->verify_counts[CF_NET_ERROR_COUNT]++;
                return invalid_node(log, r->node_id);
            }
            if (s.net == nullptr)
                continue;
            if (s.net->net.subnet != i->net.subnet) {
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "Skipping: %s %s  has cross-subnet connectivity  with %s %s\n",
                        in, iname.c_str(), s.node->node.node_name, net_name(s.net).c_str());
                continue;
            }
            peer_finding(s, subnet);
        }
        for (cf_ip6 *a : cf_each<cf_ip6>(i->ip6s)) {
            const std::string subnet6 = cf_yo_addr6(a->subnet);
            for (cf_netd *r : cf_each<cf_netd>(a->sub_netds)) {
                if (cf_lookup_dlpi_conn(i, r->node_id, r->if_id) != nullptr)
                    continue;
                if (r->node_id == node_id(n) && r->if_id == if_id(i)) {
                    cf_sub_net6 *s = cf_lookup_sub_net6(c, a->subnet);
                    if (s == nullptr)
                        return missing_subnet(subnet6);
                    self_finding(s->members.count, subnet6);
                    continue;
                }
                Sender s = sender_of(c, r);
                if (s.node == nullptr) {
                    c->verify_counts[CF_NET_ERROR_COUNT]++;
                    return invalid_node(log, r->node_id);
                }
                if (s.net == nullptr)
                    continue;
                peer_finding(s, subnet6);
            }
        }
        return reported && is_new(i) ? 1 : 0;
    });
}

int cf_private_evaluate_network_probing(cl *c, int steps, int flags, cl_clogh *log)
{
    int err = 0;
    bool linux_node = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (begins(n->os_release, "Linux"))
            linux_node = true;
    const bool full = steps & CF_EV_FULL_PROBE;
    const bool routes = cf_verify_config_message_version(c, 21) == 0;
    if (full)
        cf_private_evaluate_host_based_routes(c, steps, &err, log, flags);
    if (!linux_node && cf_private_evaluate_dlpi_connectivity(c, steps, &err, log, flags) < 0)
        return -1;
    if (cf_private_evaluate_existing_br_net(c, steps, &err, log, flags) < 0)
        return -1;
    if (full && routes && cf_private_evaluate_existing_routed_net(c, steps, &err, log, flags) < 0)
        return -1;
    if (cf_private_evaluate_network_symmetry(c, steps, &err, log, flags) < 0 ||
        cf_private_evaluate_network_peers(c, steps, &err, log, flags) < 0)
        return -1;
    if (routes) {
        int r = full ? cf_private_evaluate_routed_networks(c, steps, &err, log, flags)
                     : cf_private_setup_routed_networks(c, steps, &err, log, flags);
        if (r < 0)
            return -1;
    }
    cf_private_evaluate_standby_lans(c, steps, flags, &err, log);
    if (full && (cf_private_evaluate_ip_partition(c, steps, &err, log, flags) < 0 ||
                 cf_private_evaluate_ip6_partition(c, steps, &err, log, flags) < 0 ||
                 cf_private_evaluate_route_partition(c, steps, &err, log, flags) < 0))
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
