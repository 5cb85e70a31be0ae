// Reconciliation of one node's network-query reply with its interface and
// IPv6 address records (see cf_network.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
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

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

// How findings on one interface record are reported.
struct Mode {
    int category;
    const char *prefix;
    int failure;    // 22, or 0 for a new interface
    int structured; // 0 none, 1 node error, 2 node warning
};

Mode mode_of(const cf_net *rec, int flags)
{
    if (rec->flags & CF_NET_NEW)
        return {CL_LOG_ACTION, "WARNING: ", 0, 2};
    if (flags & CF_NQ_STRUCTURED)
        return {CL_LOG_EXTERNAL_ERROR, "ERROR: ", 22, 1};
    return {CL_LOG_EXTERNAL_ERROR, "", 22, 0};
}

struct Ctx {
    cl *c;
    cf_node *node;
    cl_clogh *log;
    int result = 0;

    // Logs text in category and, with zoption, records it (1 error, 2
    // warning); a non-zero failure counts and becomes the result.
    void emit(int category, int structured, int subtype, int failure, const char *text)
    {
        cl_clog(log, category, 0, CNF, "%s", text);
        if (zoption && structured != 0) {
            char copy[CF_ERR_TEXT_SIZE];
            snprintf(copy, sizeof copy, "%s", text);
            cl_list &l = structured == 1 ? node->errors : node->warnings;
            cf_populate_node_error_warning(cf_append<err_warn_entry>(l), CF_NODE_ERR_NETWORK, subtype, copy);
        }
        if (failure != 0) {
            c->verify_counts[CF_NET_ERROR_COUNT]++;
            result = failure;
        }
    }
    void by_mode(const Mode &m, int subtype, const char *fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        char text[CF_ERR_TEXT_SIZE];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        emit(m.category, m.structured, subtype, m.failure, text);
    }
    // A configured-interface error: External error, node error, counted, 22.
    void error(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[CF_ERR_TEXT_SIZE];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        emit(CL_LOG_EXTERNAL_ERROR, 1, CF_NODE_ERR_SUB_INTERFACE, 22, text);
    }
};

cf_ip6 *new_ip6(cf_net *rec, const cf_nq_ip6 &e)
{
    auto *a = cf_append<cf_ip6>(rec->ip6s);
    memcpy(a->addr, e.addr, 16);
    memcpy(a->subnet, e.prefix, 16);
    memcpy(a->prefix_mask, e.netmask, 16);
    a->word2 = ntohl(rec->net.if_id);
    return a;
}

void log_layout(cf_node *node, cl_clogh *log)
{
    for (cf_net *n : cf_each<cf_net>(node->nets)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Updating node id %d net id %d with\n", int(ntohl(node->node.node_id)),
                int(ntohl(n->net.if_id)));
        std::string mac = cf_yo_hw_text(n->net.hw_addr, sizeof n->net.hw_addr, n->net.mac_addr_length);
        std::string path(n->net.hw_path, strnlen(n->net.hw_path, sizeof n->net.hw_path));
        cl_clog(log, CL_LOG_ACTION, 3, CNF, " PPA %d name %s MAC 0x%s HW path %s\n", int(ntohl(n->net.ppa)),
                net_name(n).c_str(), mac.c_str(), path.c_str());
        cl_clog(log, CL_LOG_ACTION, 3, CNF, " IP %s subnet %s netmask %s\n", ip4_text(ntohl(n->net.ip_addr)).c_str(),
                ip4_text(ntohl(n->net.subnet)).c_str(), ip4_text(ntohl(n->net.netmask)).c_str());
        for (cf_ip6 *a : cf_each<cf_ip6>(n->ip6s))
            cl_clog(log, CL_LOG_ACTION, 3, CNF, " IP6 %s subnet6 %s netmask6 %s\n", cf_yo_addr6(a->addr).c_str(),
                    cf_yo_addr6(a->subnet).c_str(), cf_yo_addr6(a->prefix_mask).c_str());
    }
}

} // namespace

int populate_net_query(cl *c, cf_node *node, cf_nq_entry *entries, int count, cf_nq_ip6 *ip6s, int ip6_count,
                       int flags, cl_clogh *log)
{
    Ctx x{c, node, log};
    const char *nname = node->node.node_name;
    const char *os = node->os_release;
    bool compare = (flags & CF_NQ_CHECK) != 0;
    for (cf_net *n : cf_each<cf_net>(node->nets))
        if (n->ip6s.count > 0)
            compare = true;

    // Interfaces.
    for (int i = 0; i < count; i++) {
        const cf_nq_entry &e = entries[i];
        if (e.name[0] == '\0' || (e.addr == 0 && e.netmask != 0) || e.netmask == CF_NQ_EMPTY_TRUNK)
            continue;
        cf_net *rec = e.node_id == ntohl(node->node.node_id) ? cf_lookup_net(node, e.if_id) : nullptr;
        if (rec == nullptr) {
            cl_clog(log, CL_LOG_ACTION, 1, CNF,
                    "Interface %s reported by node %s for interface id %u, which the node no longer holds; "
                    "skipping it\n",
                    e.name, nname, e.if_id);
            continue;
        }
        const Mode m = mode_of(rec, flags);
        const bool is_new = rec->flags & CF_NET_NEW;
        const std::string name = net_name(rec);

        uint32_t ppa = ntohl(rec->net.ppa);
        if (ppa == 0 || ppa == e.ppa) {
            rec->net.ppa = htonl(e.ppa);
        } else {
            x.by_mode(m, CF_NODE_ERR_SUB_MISC, "%sPhysical points of attachment (PPAs) don't match, (%d != %d) on %s\n",
                      m.prefix, int(ppa), int(e.ppa), nname);
            if (!is_new)
                return 22;
        }
        uint32_t type = ntohl(rec->net.type);
        if (type == 0 || type == e.type)
            rec->net.type = htonl(e.type);
        else
            x.by_mode(m, CF_NODE_ERR_SUB_INTERFACE, "%sLan TYPEs don't match for interface %s on %s\n", m.prefix,
                      name.c_str(), nname);

        if (e.mac_len == 0) {
            char text[CF_ERR_TEXT_SIZE];
            snprintf(text, sizeof text, "%sNetwork interface %s cannot be found on node %s\n", m.prefix, name.c_str(),
                     nname);
            x.emit(CL_LOG_EXTERNAL_ERROR, m.structured, CF_NODE_ERR_SUB_INTERFACE, m.failure, text);
        } else {
            memset(rec->net.hw_addr, 0, sizeof rec->net.hw_addr);
            memcpy(rec->net.hw_addr, e.mac, e.mac_len);
            rec->net.mac_addr_length = htonl(e.mac_len);
            memset(rec->net.hw_path, 0, sizeof rec->net.hw_path);
            memcpy(rec->net.hw_path, e.hw_path, strnlen(e.hw_path, sizeof rec->net.hw_path - 1));
        }

        const uint32_t addr = ntohl(rec->net.ip_addr);
        if (!compare) {
            rec->net.ip_addr = htonl(e.addr);
        } else if (addr != 0) {
            if (addr != e.addr && e.mac_len != 0) {
                char text[CF_ERR_TEXT_SIZE];
                if (e.addr == 0) {
                    bool plain = os[0] == '\0' || begins(os, "Windows") || begins(os, "Linux");
                    snprintf(text, sizeof text,
                             "%sNetwork interface %s on node %s does not have an IP address,\n but the "
                             "configuration file specified %s.\n This may be caused by changes in the network "
                             "configuration%s",
                             m.prefix, name.c_str(), nname, ip4_text(addr).c_str(),
                             plain ? ".\n" : ",\n  or by a local switch.\n");
                } else {
                    std::string both = ip4_text(e.addr) + " != " + ip4_text(addr);
                    snprintf(text, sizeof text, "%sNetwork interface %s on node %s has a different IP address (%s)\n",
                             m.prefix, name.c_str(), nname, both.c_str());
                }
                // Always an error record and a count; a failure unless new.
                x.emit(m.category, 1, CF_NODE_ERR_SUB_INTERFACE, 0, text);
                c->verify_counts[CF_NET_ERROR_COUNT]++;
                if (!is_new)
                    x.result = 22;
                rec->net.ip_addr = 0;
            }
        } else if (!name.empty() && e.addr != 0 && rec->ip6s.count == 0) {
            if (!is_new)
                x.error("%sInterface %s on %s has an IP address on it\n (%s), but the configuration file doesn't have "
                        "it.\n This may be caused by a local switch or changes in the network configuration.\n",
                        m.prefix, name.c_str(), nname, ip4_text(e.addr).c_str());
            else
                rec->net.ip_addr = htonl(e.addr);
        }

        rec->net.nmid = htonl(e.nmid);
        cl_clog(log, CL_LOG_ACTION, 6, CNF,
                "After splitting up the if_index:\norig_if_index = %d, if_index = %d, tethra_port_count = %d, "
                "trunking_mode = %d\n",
                int(e.nmid), int(cf_net_if_index(rec)), int(cf_net_agg_ports(rec)), int(cf_net_trunk_mode(rec)));

        if (strlen(e.name) <= CF_IF_NAME_MAX) {
            memset(rec->net.if_name, 0, sizeof rec->net.if_name);
            memcpy(rec->net.if_name, e.name, strlen(e.name));
        } else {
            x.by_mode(m, CF_NODE_ERR_SUB_INTERFACE, "%sInterface name %s is too long, its length should not exceed %d.\n",
                      m.prefix, e.name, CF_IF_NAME_MAX);
        }

        const uint32_t subnet = ntohl(rec->net.subnet);
        if (subnet == 0 || subnet == e.subnet) {
            if (rec->net.ip_addr != 0)
                rec->net.subnet = htonl(e.subnet);
        } else {
            x.by_mode(m, CF_NODE_ERR_SUB_INTERFACE, "%sIP subnets don't match, interface %s on %s\n", m.prefix,
                      name.c_str(), nname);
        }
        const uint32_t mask = ntohl(rec->net.netmask);
        if (mask == 0 || mask == e.netmask) {
            if (rec->net.ip_addr != 0)
                rec->net.netmask = htonl(e.netmask);
        } else {
            x.by_mode(m, CF_NODE_ERR_SUB_INTERFACE, "%sIP netmasks don't match, interface %s on %s\n", m.prefix,
                      name.c_str(), nname);
        }
        int r = cf_private_add_to_sub_net(c, node, rec, log);
        if (r != 0 && x.result == 0)
            x.result = r;
    }

    // IPv6 addresses.
    const char *prefix6 = (flags & CF_NQ_STRUCTURED) ? "ERROR: " : "";
    for (cf_net *rec : cf_each<cf_net>(node->nets)) {
        const std::string name = net_name(rec);
        auto matches = [&](const cf_nq_ip6 &e) { return e.name[0] != '\0' && name == e.name; };
        auto usable = [](const cf_nq_ip6 &e) { return (e.addr_word >> 30) != 1 && !all_zero(e.addr); };
        for (int j = 0; j < ip6_count; j++)
            if (matches(ip6s[j]) && (ip6s[j].addr_word >> 30) == 1)
                rec->flags |= CF_NET_LINK_LOCAL;
        if (!compare) {
            for (int j = 0; j < ip6_count; j++) {
                const cf_nq_ip6 &e = ip6s[j];
                if (!matches(e) || !usable(e))
                    continue;
                cf_ip6 *a = new_ip6(rec, e);
                a->word1 = e.addr_word & 0xff;
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding IP6 %s, subnet6 %s to intf %s at index %d.\n",
                        cf_yo_addr6(e.addr).c_str(), cf_yo_addr6(e.prefix).c_str(), name.c_str(), int(a->word1));
            }
        } else {
            const bool is_new = rec->flags & CF_NET_NEW;
            if (rec->ip6s.count == 0 && rec->net.ip_addr == 0 && !is_new) {
                bool found = false;
                for (int j = 0; j < ip6_count; j++) {
                    const cf_nq_ip6 &e = ip6s[j];
                    if (!matches(e) || !usable(e))
                        continue;
                    found = true;
                    x.error("%sInterface %s on %s has an IPv6 address on it\n (%s), but the configuration file doesn't "
                            "have it.\n This may be caused by a local switch or changes in the network configuration.\n",
                            prefix6, name.c_str(), nname, cf_yo_addr6(e.addr).c_str());
                }
                if (!found && (rec->flags & CF_NET_LINK_LOCAL))
                    x.error("%sInterface %s on %s cannot be configured in the cluster \n as it has a link-local IP "
                            "address on it.\n This may be caused by changes in the network configuration.\n",
                            prefix6, name.c_str(), nname);
            }
            for (cf_ip6 *a : cf_each<cf_ip6>(rec->ip6s)) {
                const cf_nq_ip6 *hit = nullptr;
                for (int j = 0; j < ip6_count && hit == nullptr; j++)
                    if (matches(ip6s[j]) && (ip6s[j].addr_word >> 30) != 1 && memcmp(ip6s[j].addr, a->addr, 16) == 0)
                        hit = &ip6s[j];
                if (hit == nullptr) {
                    x.error("%sNetwork interface %s on node %s does\n not have the IPv6 address %s,\n but the "
                            "configuration file specified it.\n This may be caused by changes in the network "
                            "configuration,\n or by local switch (Quillux only), or by specifying incorrect address.\n",
                            prefix6, name.c_str(), nname, cf_yo_addr6(a->addr).c_str());
                    memset(a->addr, 0, 16);
                    continue;
                }
                a->word2 = ntohl(rec->net.if_id);
                if (all_zero(a->subnet) || memcmp(a->subnet, hit->prefix, 16) == 0)
                    memcpy(a->subnet, hit->prefix, 16);
                else
                    x.error("%sIPv6 subnets don't match, interface %s on %s\n", prefix6, name.c_str(), nname);
                if (all_zero(a->prefix_mask) || memcmp(a->prefix_mask, hit->netmask, 16) == 0)
                    memcpy(a->prefix_mask, hit->netmask, 16);
                else
                    x.error("%sIPv6 netmasks don't match, interface %s on %s\n", prefix6, name.c_str(), nname);
            }
            if (is_new)
                for (int j = 0; j < ip6_count; j++) {
                    const cf_nq_ip6 &e = ip6s[j];
                    if (!matches(e) || !usable(e) || cf_lookup_ip6(rec, e.addr) != nullptr)
                        continue;
                    new_ip6(rec, e);
                    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding IP6 %s, subnet6 %s to intf %s.\n",
                            cf_yo_addr6(e.addr).c_str(), cf_yo_addr6(e.prefix).c_str(), name.c_str());
                }
        }
        int r = cf_private_add_to_sub_net6(c, node, rec, log);
        if (r != 0 && x.result == 0)
            x.result = r;
    }

    // Polling targets from the gateways.
    if (!(flags & CF_NQ_CHECK)) {
        for (int i = 0; i < count; i++) {
            const cf_nq_entry &e = entries[i];
            if (e.gateway == 0 || e.node_id != ntohl(node->node.node_id))
                continue;
            cf_net *rec = cf_lookup_net(node, e.if_id);
            cf_sub_net *s = rec != nullptr ? cf_lookup_sub_net(c, ntohl(rec->net.subnet)) : nullptr;
            if (s == nullptr || cf_lookup_polling_target(s, e.gateway) != nullptr)
                continue;
            auto *t = cf_append<cf_polling_target>(s->polling_targets);
            t->addr = e.gateway;
            snprintf(t->addr_text, sizeof t->addr_text, "%s", ip4_text(e.gateway).c_str());
            t->word = CF_PT_PROPOSED;
        }
        for (int j = 0; j < ip6_count; j++) {
            const cf_nq_ip6 &e = ip6s[j];
            if (all_zero(e.gateway))
                continue;
            cf_sub_net6 *s = cf_lookup_sub_net6(c, e.prefix);
            if (s == nullptr || cf_lookup_polling_target6(s, e.gateway) != nullptr)
                continue;
            auto *t = cf_append<cf_polling_target6>(s->polling_targets);
            memcpy(t->addr, e.gateway, 16);
            snprintf(t->addr_text, sizeof t->addr_text, "%s", cf_yo_addr6(e.gateway).c_str());
            t->word = CF_PT_PROPOSED;
        }
    }

    log_layout(node, log);
    return x.result;
}
