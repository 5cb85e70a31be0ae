// The merge of a node's network-query reply into its interface records
// (see cf_network.h).
#include <arpa/inet.h>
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

bool aggregate_member(const cf_nq_entry &e)
{
    return (e.netmask != 0 && e.addr == 0) || e.netmask == CF_NQ_EMPTY_TRUNK;
}

// Names kept in records must fit their field with its NUL; a longer one
// is refused and the record keeps an empty name.
void put_name(cl *c, cf_node *node, cf_net *rec, const char *name, bool structured, cl_clogh *log)
{
    if (strlen(name) <= CF_IF_NAME_MAX) {
        memcpy(rec->net.if_name, name, strlen(name));
        return;
    }
    char text[CF_ERR_TEXT_SIZE];
    snprintf(text, sizeof text, "Interface name %s is too long, its length should not exceed %d.\n", name,
             CF_IF_NAME_MAX);
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
    if (zoption && structured)
        cf_populate_node_error_warning(cf_append<err_warn_entry>(node->errors), CF_NODE_ERR_NETWORK,
                                       CF_NODE_ERR_SUB_INTERFACE, text);
    c->verify_counts[CF_ERROR_COUNT]++;
}

uint32_t highest_id(const cf_node *node)
{
    uint32_t h = 0;
    for (cf_net *n : cf_each<cf_net>(node->nets))
        if (ntohl(n->net.if_id) > h)
            h = ntohl(n->net.if_id);
    return h;
}

// A port or member record from its entry: PPA, type, MAC address and
// hardware path (when the MAC length is not 0), interface index, name.
cf_net *port_record(cl *c, cf_node *node, cl_list &list, uint32_t id, const cf_nq_entry &e, bool structured,
                    cl_clogh *log)
{
    cf_net *r = cf_append<cf_net>(list);
    r->net.if_id = htonl(id);
    r->net.ppa = htonl(e.ppa);
    r->net.type = htonl(e.type);
    if (e.mac_len != 0) {
        memcpy(r->net.hw_addr, e.mac, e.mac_len);
        r->net.mac_addr_length = htonl(e.mac_len);
        memcpy(r->net.hw_path, e.hw_path, strnlen(e.hw_path, sizeof r->net.hw_path - 1));
    }
    r->net.nmid = htonl(e.nmid);
    put_name(c, node, r, e.name, structured, log);
    return r;
}

} // namespace

int cf_net_query_merge(cl *c, cf_node *node, cf_nq_entry *entries, int count, int flags, cl_clogh *log)
{
    const uint32_t node_id = ntohl(node->node.node_id);
    const char *node_name = node->node.node_name;
    if (node->nets.count == 0 || (flags & CF_NQ_REDISCOVER)) {
        uint32_t next = 1;
        for (int i = 0; i < count; i++) {
            cf_nq_entry &e = entries[i];
            if (e.name[0] == '\0')
                continue;
            if (aggregate_member(e)) {
                cl_clog(log, CL_LOG_ACTION, 2, CNF, "Interface %s is a member of a trunk, so skipping\n", e.name);
                continue;
            }
            cf_net *rec = cf_find<cf_net>(node->nets, [&](cf_net *n) { return net_name(n) == e.name; });
            if (rec != nullptr) {
                cl_clog(log, CL_LOG_ACTION, 2, CNF, "Interface %s on node %s already exists in configuration\n",
                        e.name, node_name);
                e.node_id = node_id;
                e.if_id = ntohl(rec->net.if_id);
                continue;
            }
            const uint32_t highest = highest_id(node);
            rec = cf_append<cf_net>(node->nets);
            if ((flags & CF_NQ_REDISCOVER) && !(node->flags & CF_NODE_ADDED)) {
                cl_clog(log, CL_LOG_ACTION, 3, CNF, "Marking Interface %s on node %s as CF_NET_NEW\n", e.name,
                        node_name);
                rec->flags |= CF_NET_NEW;
                if (next <= highest)
                    next = highest + 1;
            }
            rec->net.if_id = htonl(next);
            rec->net.ppa = htonl(e.ppa);
            put_name(c, node, rec, e.name, true, log);
            e.node_id = node_id;
            e.if_id = next;
            cl_clog(log, CL_LOG_ACTION, 2, CNF, "Interface %s has been added to node %s\n", e.name, node_name);
            next++;
        }
    }

    const char *os = node->os_release;
    const bool linux_like = os[0] == '\0' || begins(os, "Windows") || begins(os, "Linux");
    uint32_t next_port = CF_NQ_EMPTY_TRUNK_FIRST_ID;
    for (int i = 0; i < count; i++) {
        cf_nq_entry &e = entries[i];
        if (e.name[0] == '\0' || (e.netmask != 0) == (e.addr != 0))
            continue;
        if (e.netmask == CF_NQ_EMPTY_TRUNK) {
            if (!begins(e.name, "lan"))
                continue;
            port_record(c, node, node->agg_nets, next_port, e, false, log);
            e.node_id = node_id;
            e.if_id = next_port;
            cl_clog(nullptr, CL_LOG_ACTION, 2, CNF, "Interface %s has been added to the empty Tethra trunk list on node %s\n",
                    e.name, node_name);
            next_port++;
            continue;
        }
        if (e.netmask == 0)
            continue; // an address without a netmask: not a member
        if (flags & CF_NQ_CHECK) {
            char text[CF_ERR_TEXT_SIZE];
            snprintf(text, sizeof text,
                     "%s is a slave device which you are not allowed to reference directly from a Hexmoor "
                     "configuration.\n",
                     e.name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
            if (zoption)
                cf_populate_node_error_warning(cf_append<err_warn_entry>(node->errors), CF_NODE_ERR_NETWORK,
                                               CF_NODE_ERR_SUB_INTERFACE, text);
            c->verify_counts[CF_NET_ERROR_COUNT]++;
            return 22;
        }
        if (!linux_like && !begins(e.name, "lan"))
            continue;
        cf_net *agg = nullptr;
        if (os[0] != '\0' && !begins(os, "Windows") && !begins(os, "Linux"))
            agg = cf_find<cf_net>(node->nets, [&](cf_net *n) { return ntohl(n->net.ppa) == e.netmask; });
        else if (begins(os, "Linux"))
            agg = cf_find<cf_net>(node->nets, [&](cf_net *n) {
                return get_ppa_from_bond_name(net_name(n).c_str()) == int(e.netmask);
            });
        if (agg == nullptr)
            continue;
        const uint32_t id = ntohl(agg->net.if_id) * 100 + e.ppa;
        cf_net *m = port_record(c, node, agg->copies, id, e, true, log);
        m->net.netmask = htonl(e.netmask);
        e.node_id = node_id;
        e.if_id = id;
        cl_clog(nullptr, CL_LOG_ACTION, 2, CNF, "Interface %s has been added to its Tethra trunk %s on node %s\n",
                e.name, net_name(agg).c_str(), node_name);
    }
    return 0;
}
