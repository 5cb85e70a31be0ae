// The cluster's IPv4 and IPv6 subnet records built from the interfaces,
// pruned, marked and checked for IP monitoring (see cf_network.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "config/model/cf_records.h"

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

void add_netd(cl_list &l, uint32_t node_id, uint32_t if_id)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = node_id;
    d->if_id = if_id;
}

} // namespace

int cf_private_add_to_sub_net(cl *c, cf_node *node, cf_net *net, cl_clogh *log)
{
    const uint32_t subnet = ntohl(net->net.subnet);
    if (subnet == 0)
        return 0;
    const uint32_t nid = ntohl(node->node.node_id), iid = ntohl(net->net.if_id);
    const std::string name = net_name(net), text = ip4_text(subnet);
    cf_sub_net *s = cf_lookup_sub_net(c, subnet);
    if (s == nullptr) {
        s = cf_append<cf_sub_net>(c->sub_nets);
        s->subnet = subnet;
        s->netmask = ntohl(net->net.netmask);
    }
    if (cf_lookup_sub_netd(s, nid, iid) == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding %s at %s to IP subnet %s\n", name.c_str(), node->node.node_name,
                text.c_str());
        add_netd(s->members, nid, iid);
    }
    if (cf_lookup_subnet_node(s, nid) == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding %s to IP subnet %s\n", node->node.node_name, text.c_str());
        cf_append<cf_noded>(s->nodeds)->node_id = nid;
    }
    if (s->netmask == 0)
        s->netmask = ntohl(net->net.netmask);
    if (s->netmask != ntohl(net->net.netmask)) {
        const bool is_new = net->flags & CF_NET_NEW;
        cl_clog(log, is_new ? CL_LOG_ACTION : CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "%sNetwork interface %s on %s has a mismatched netmask.\nSubnet %s has inconsistent netmask "
                "among the nodes in the cluster.\n",
                is_new ? "Warning: " : "", name.c_str(), node->node.node_name, text.c_str());
        if (!is_new) {
            errno = EHOSTUNREACH;
            return -1;
        }
    }
    return 0;
}

int cf_private_add_to_sub_net6(cl *c, cf_node *node, cf_net *net, cl_clogh *log)
{
    const uint32_t nid = ntohl(node->node.node_id), iid = ntohl(net->net.if_id);
    const std::string name = net_name(net);
    const bool is_new = net->flags & CF_NET_NEW;
    bool conflict = false;
    for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s)) {
        if (all_zero(a->subnet))
            continue;
        const std::string text = cf_yo_addr6(a->subnet);
        cf_sub_net6 *s = cf_lookup_sub_net6(c, a->subnet);
        if (s == nullptr) {
            s = cf_append<cf_sub_net6>(c->sub_net6s);
            memcpy(s->subnet, a->subnet, 16);
            memcpy(s->prefix_mask, a->prefix_mask, 16);
        }
        if (cf_lookup_sub_net6_d(s, nid, iid) == nullptr) {
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding %s at %s to IPv6 subnet %s\n", name.c_str(),
                    node->node.node_name, text.c_str());
            add_netd(s->members, nid, iid);
        }
        if (cf_lookup_subnet6_node(s, nid) == nullptr) {
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding %s to IPv6 subnet %s\n", node->node.node_name, text.c_str());
            cf_append<cf_noded>(s->nodeds)->node_id = nid;
        }
        if (all_zero(s->prefix_mask))
            memcpy(s->prefix_mask, a->prefix_mask, 16);
        if (memcmp(s->prefix_mask, a->prefix_mask, 16) != 0) {
            cl_clog(log, is_new ? CL_LOG_ACTION : CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "%sNetwork interface %s on %s has a mismatched IPv6 netmask.\nIPv6 Subnet %s has inconsistent "
                    "netmask among the nodes in the cluster.\n",
                    is_new ? "Warning: " : "", name.c_str(), node->node.node_name, text.c_str());
            if (!is_new)
                conflict = true;
        }
        if (a->flags & CF_NET_HAS_IP)
            s->flags |= CF_SUB_NET_STATIONARY;
    }
    if (conflict) {
        errno = EHOSTUNREACH;
        return -1;
    }
    return 0;
}

int cf_private_remove_unused_lans(cl *c, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Getting rid of snap ...\n");
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cl_list_node *e = n->nets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            auto *net = reinterpret_cast<cf_net *>(e);
            if (strncmp(net->net.if_name, "snap", 4) == 0)
                cf_private_remove_network_interface(c, n, net);
            e = next;
        }
    return 0;
}

namespace {

// Step 1 of both set-ups: deletes the entries gone_fn names; an emptied
// subnet goes with its polling targets.
template <class Sub, class Gone>
void prune(cl *c, cl_list &subs, Gone gone, int (*destroy)(cl *, Sub **))
{
    for (cl_list_node *se = subs.first; se != nullptr;) {
        cl_list_node *snext = se->next;
        auto *s = reinterpret_cast<Sub *>(se);
        bool emptied = false;
        for (cl_list_node *de = s->members.first; de != nullptr && !emptied;) {
            cl_list_node *dnext = de->next;
            auto *d = reinterpret_cast<cf_netd *>(de);
            cf_node *n = cf_lookup_node(c, d->node_id);
            cf_net *net = n != nullptr ? cf_lookup_net(n, d->if_id) : nullptr;
            if (net == nullptr || gone(s, net)) {
                cl_list_delete(&s->members, d);
                if (s->members.count == 0)
                    emptied = true;
            }
            de = dnext;
        }
        if (emptied)
            destroy(c, &s);
        se = snext;
    }
}

// Steps 2 and 3 of both set-ups.
template <class Sub, class Target, class NetOn>
void mark(cl *c, Sub *s, NetOn net_on, const char *new_line, const std::string &text, cl_clogh *log)
{
    s->word = 1;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        bool has = cf_find<cf_netd>(s->members, [&](cf_netd *d) {
                       if (d->node_id != ntohl(n->node.node_id))
                           return false;
                       cf_net *net = cf_lookup_net(n, d->if_id);
                       return net != nullptr && !(net->flags & CF_NET_NEW);
                   }) != nullptr;
        if (!has) {
            s->word = 0;
            break;
        }
    }
    cf_node *first = cf_find<cf_node>(c->nodes, [&](cf_node *n) {
        cf_net *net = net_on(n);
        return net != nullptr && !(net->flags & CF_NET_NEW);
    });
    if (first == nullptr) {
        s->flags |= CF_SUB_NET_NEW;
        cl_clog(log, CL_LOG_ACTION, 4, CNF, new_line, text.c_str());
    }
    // A target of a node the command added is no proposal of its own.
    bool not_proposed = false;
    for (cl_list_node *te = s->polling_targets.first; te != nullptr; te = te->next) {
        uint32_t &word = reinterpret_cast<Target *>(te)->word;
        if (first != nullptr && (first->flags & CF_NODE_ADDED))
            word = 0;
        else if (!(word & CF_PT_PROPOSED))
            not_proposed = true;
    }
    if (s->polling_targets.count > 0 && !not_proposed && (s->flags & CF_SUB_NET_NEW))
        s->flags |= CF_SUB_NET_IP_MONITOR;
}

} // namespace

int cf_private_setup_sub_nets(cl *c, cl_clogh *log)
{
    prune<cf_sub_net>(
        c, c->sub_nets, [](cf_sub_net *s, cf_net *net) { return ntohl(net->net.subnet) != s->subnet; },
        cf_destroy_sub_net);
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        mark<cf_sub_net, cf_polling_target>(
            c, s, [&](cf_node *n) { return cf_lookup_net_by_subnet(n, s->subnet); }, "Subnet %s is set as CF_SUB_NET_NEW.\n",
            ip4_text(s->subnet), log);
    return 0;
}

int cf_private_setup_sub_net6s(cl *c, cl_clogh *log)
{
    prune<cf_sub_net6>(
        c, c->sub_net6s, [](cf_sub_net6 *s, cf_net *net) { return cf_lookup_ip6_by_subnet6(net, s->subnet) == nullptr; },
        cf_destroy_sub_net6);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *net : cf_each<cf_net>(n->nets))
            for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s)) {
                if (all_zero(a->subnet))
                    continue;
                cf_sub_net6 *s = cf_lookup_sub_net6(c, a->subnet);
                if (s == nullptr)
                    continue;
                if (ntohl(a->addr_flags) & 0x1)
                    s->flags |= CF_SUB_NET_HB;
                else if (a->flags & CF_NET_HAS_IP)
                    s->flags |= CF_SUB_NET_STATIONARY;
            }
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        mark<cf_sub_net6, cf_polling_target6>(
            c, s, [&](cf_node *n) { return cf_lookup_net_by_subnet6(n, s->subnet); },
            "Subnet6 %s is set as CF_SUB_NET_NEW.\n", cf_yo_addr6(s->subnet), log);
    return 0;
}

int cf_private_evaluate_ip_mon_subnets(cl *c, cl_clogh *log)
{
    bool removed = false;
    auto report = [&](const std::string &text) {
        char msg[CF_ERR_TEXT_SIZE];
        snprintf(msg, sizeof msg,
                 "Subnet %s is not configured in the cluster and should not be specified with the SUBNET keyword.\n",
                 text.c_str());
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", msg);
        if (zoption)
            cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), CF_CL_ERR_NETWORK,
                                         CF_CL_ERR_SUB_SUBNET, msg);
        removed = true;
    };
    for (cl_list_node *e = c->sub_nets.first; e != nullptr;) {
        cl_list_node *next = e->next;
        auto *s = reinterpret_cast<cf_sub_net *>(e);
        if (s->members.count == 0 && s->nodeds.count == 0) {
            report(ip4_text(s->subnet));
            cf_destroy_sub_net(c, &s);
        }
        e = next;
    }
    for (cl_list_node *e = c->sub_net6s.first; e != nullptr;) {
        cl_list_node *next = e->next;
        auto *s = reinterpret_cast<cf_sub_net6 *>(e);
        if (s->members.count == 0 && s->nodeds.count == 0) {
            report(cf_yo_addr6(s->subnet));
            cf_destroy_sub_net6(c, &s);
        }
        e = next;
    }
    if (removed) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int cf_private_validate_ip_monitoring(cl *c, int flags, cl_clogh *log)
{
    bool reported = false;
    auto check = [&](uint32_t sflags, int targets, int members, const std::string &text) {
        if (!(sflags & CF_SUB_NET_IP_MONITOR) || targets != 0 || members != 1)
            return;
        char msg[CF_ERR_TEXT_SIZE];
        snprintf(msg, sizeof msg,
                 "IP_MONITOR is ON for subnet %s but no polling target is specified and the subnet only contains "
                 "one network interface. Subnet needs to have more than one network interface or at least a "
                 "configured polling target in order to be monitored at the IP level.\n",
                 text.c_str());
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", msg);
        if (zoption)
            cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), CF_CL_ERR_NETWORK,
                                         CF_CL_ERR_SUB_SUBNET, msg);
        reported = true;
    };
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        check(s->flags, s->polling_targets.count, s->members.count, ip4_text(s->subnet));
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        check(s->flags, s->polling_targets.count, s->members.count, cf_yo_addr6(s->subnet));
    return reported && (flags & CF_NQ_CHECK) ? -1 : 0;
}
