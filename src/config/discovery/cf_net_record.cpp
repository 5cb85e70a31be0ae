// Network record helpers: see cf_network.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_var_buf.h"

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

// Deletes every entry of l naming {node_id, if_id}.
void drop_netds(cl_list &l, uint32_t node_id, uint32_t if_id)
{
    cl_list_node *e = l.first;
    while (e != nullptr) {
        cl_list_node *next = e->next;
        auto *d = reinterpret_cast<cf_netd *>(e);
        if (d->node_id == node_id && d->if_id == if_id)
            cl_list_delete(&l, d);
        e = next;
    }
}

bool has_node_netd(const cl_list &l, uint32_t node_id)
{
    return cf_find<cf_netd>(l, [&](cf_netd *d) { return d->node_id == node_id; }) != nullptr;
}

void drop_noded(cl_list &l, uint32_t node_id)
{
    cl_list_node *e = l.first;
    while (e != nullptr) {
        cl_list_node *next = e->next;
        if (reinterpret_cast<cf_noded *>(e)->node_id == node_id)
            cl_list_delete(&l, e);
        e = next;
    }
}

void add_netd(cl_list &l, uint32_t node_id, uint32_t if_id)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = node_id;
    d->if_id = if_id;
}

} // namespace

void cf_find_hb_interfaces(cf_node *node, int *redundancy, uint32_t *hb_type, int *several, cl_clogh *)
{
    *redundancy = 0;
    *hb_type = CF_HB_TYPE_NONE;
    *several = 0;
    int count = 0;
    const char *os = node->os_release;
    for (cf_net *n : cf_each<cf_net>(node->nets)) {
        bool hb = false;
        if (ntohl(n->net.ip_flags) & BCONFIG_HB_NET) {
            hb = true;
            count++;
        } else {
            for (cf_ip6 *a : cf_each<cf_ip6>(n->ip6s))
                if (ntohl(a->addr_flags) & 0x1) {
                    hb = true;
                    count++;
                }
        }
        if (!hb)
            continue;
        for (cf_net *s : cf_each<cf_net>(node->nets))
            if (s->net.br_net_id == n->net.br_net_id && (ntohl(s->net.ip_flags) & BCONFIG_IP_STANDBY)) {
                *redundancy = 1;
                *hb_type = ntohl(n->net.type);
            }
        uint32_t ports = cf_net_agg_ports(n);
        if (begins(os, "Linux") && ports > 1) {
            uint32_t mode = cf_net_trunk_mode(n);
            if (mode == 1 || (mode >= 3 && mode <= 6))
                *redundancy = 1;
        } else if (os[0] != '\0' && !begins(os, "Windows") && !begins(os, "Linux") && ports > 1) {
            *redundancy = 1;
        }
    }
    if (count > 1)
        *several = 1;
}

int cf_validate_subnets_have_standby(cl *c, cf_sub_net *subnet)
{
    for (cf_netd *d : cf_each<cf_netd>(subnet->members)) {
        cf_node *node = cf_lookup_node(c, d->node_id);
        if (node == nullptr)
            continue;
        cf_net *net = cf_lookup_net(node, d->if_id);
        if (net == nullptr)
            continue;
        if (begins(node->os_release, "Linux"))
            return 1;
        cf_net *standby = cf_find<cf_net>(node->nets, [&](cf_net *e) {
            return e->net.br_net_id == net->net.br_net_id && e->net.subnet == 0 && e->net.ip_addr == 0;
        });
        if (standby == nullptr)
            return 0;
    }
    return 1;
}

void cf_private_remove_network_interface(cl *c, cf_node *node, cf_net *net)
{
    const uint32_t nid = ntohl(node->node.node_id);
    const uint32_t iid = ntohl(net->net.if_id);

    // 1. Routed subnets.
    for (cl_list_node *re = c->routed_sub_nets.first; re != nullptr;) {
        cl_list_node *rnext = re->next;
        auto *r = reinterpret_cast<cf_routed_sub_net *>(re);
        if (r->conns.count > 0) {
            for (cl_list_node *se = r->conns.first; se != nullptr;) {
                cl_list_node *snext = se->next;
                auto *s = reinterpret_cast<cf_sub_net *>(se);
                drop_netds(s->members, nid, iid);
                if (s->members.count == 0) {
                    cl_list_remove(&r->conns, s);
                    cf_destroy_sub_net(nullptr, &s);
                }
                se = snext;
            }
            if (r->conns.count == 0)
                cf_destroy_routed_sub_net(c, &r);
        }
        re = rnext;
    }
    // 2. IPv4 subnets.
    for (cl_list_node *se = c->sub_nets.first; se != nullptr;) {
        cl_list_node *next = se->next;
        auto *s = reinterpret_cast<cf_sub_net *>(se);
        drop_netds(s->members, nid, iid);
        if (cf_lookup_subnet_node(s, nid) != nullptr && !has_node_netd(s->members, nid))
            drop_noded(s->nodeds, nid);
        if (s->members.count == 0 && s->nodeds.count == 0)
            cf_destroy_sub_net(c, &s);
        se = next;
    }
    // 3. IPv6 subnets.
    for (cl_list_node *se = c->sub_net6s.first; se != nullptr;) {
        cl_list_node *next = se->next;
        auto *s = reinterpret_cast<cf_sub_net6 *>(se);
        drop_netds(s->members, nid, iid);
        if (cf_lookup_subnet6_node(s, nid) != nullptr && !has_node_netd(s->members, nid))
            drop_noded(s->nodeds, nid);
        if (s->members.count == 0 && s->nodeds.count == 0)
            cf_destroy_sub_net6(c, &s);
        se = next;
    }
    // 4. Bridged nets.
    for (cl_list_node *be = c->br_nets.first; be != nullptr;) {
        cl_list_node *next = be->next;
        auto *b = reinterpret_cast<cf_br_net *>(be);
        drop_netds(b->members, nid, iid);
        if (b->members.count == 0)
            cf_destroy_br_net(c, &b);
        be = next;
    }
    // 5. Receptions.
    const bool had_ip6 = net->ip6s.count > 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            drop_netds(e->br_members, nid, iid);
            drop_netds(e->sub_netds, nid, iid);
            if (had_ip6)
                for (cf_ip6 *a : cf_each<cf_ip6>(e->ip6s))
                    drop_netds(a->sub_netds, nid, iid);
        }
    // 6. The interface itself.
    cf_destroy_net(node, &net);
}

void cf_private_remove_network_probe_data(cl *c, cl_clogh *)
{
    while (c->br_nets.first != nullptr) {
        auto *b = reinterpret_cast<cf_br_net *>(c->br_nets.first);
        cf_destroy_br_net(c, &b);
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            e->net.br_net_id = 0;
            cl_list_delete_deep(&e->br_members);
            cl_list_delete_deep(&e->sub_netds);
        }
}

int cf_gather_network_peers(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *i : cf_each<cf_net>(n->nets))
            for (cf_node *m : cf_each<cf_node>(c->nodes))
                for (cf_net *j : cf_each<cf_net>(m->nets)) {
                    if (j->net.br_net_id == i->net.br_net_id)
                        add_netd(i->br_members, ntohl(m->node.node_id), ntohl(j->net.if_id));
                    if (i->net.subnet != 0 && j->net.subnet == i->net.subnet)
                        add_netd(i->sub_netds, ntohl(m->node.node_id), ntohl(j->net.if_id));
                }
    return 0;
}

namespace {

void append_netds(cl_var_buf *vb, const cl_list &l)
{
    for (cf_netd *d : cf_each<cf_netd>(l))
        cl_append_to_var_buf(vb, " (%d,%d)", static_cast<int>(d->node_id), static_cast<int>(d->if_id));
}

void put_line(cl_clogh *log, cl_var_buf *vb)
{
    const char *s = cl_get_var_buf_str(vb);
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s\n", s != nullptr ? s : "");
    cl_free_var_buf(vb);
}

} // namespace

void cf_private_dump_network(cl *c, cl_clogh *log)
{
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "%12s (%2d) %6s (%2d):\n", n->node.node_name,
                    static_cast<int>(ntohl(n->node.node_id)), net_name(e).c_str(), static_cast<int>(ntohl(e->net.if_id)));
            cl_append_to_var_buf(&vb, " dlpi_conns: ");
            append_netds(&vb, e->br_members);
            put_line(log, &vb);
            cl_append_to_var_buf(&vb, " ip_conns: ");
            append_netds(&vb, e->sub_netds);
            put_line(log, &vb);
        }
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets)) {
        cl_append_to_var_buf(&vb, "BN %2d: ", static_cast<int>(b->br_net_id));
        append_netds(&vb, b->members);
        put_line(log, &vb);
    }
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        cl_append_to_var_buf(&vb, "SN %s: ", ip4_text(s->subnet).c_str());
        append_netds(&vb, s->members);
        put_line(log, &vb);
    }
}

uint32_t cf_next_bridged_net_num(cl *c)
{
    int32_t highest = 0;
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets))
        if (static_cast<int32_t>(b->br_net_id) > highest)
            highest = static_cast<int32_t>(b->br_net_id);
    return static_cast<uint32_t>(highest) + 1;
}
