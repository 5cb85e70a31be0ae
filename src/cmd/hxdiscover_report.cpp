// hxdiscover's table report (display_cluster): the nodes, the bridged
// networks, the IPv4 and IPv6 subnets with their interfaces, the possible
// heartbeat addresses, the route connectivity, the possible IP-monitor
// subnets with their polling targets, and for nodes of another operating
// system than Linux and Windows the possible cluster lock devices with
// their failover times and the volume groups. Standard output.
//
// Members of a bridged network, subnet or volume group are listed in
// ascending node id (members of one node in list order); members whose
// interface is left out of the configuration (CF_NET_NEW) are not.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmd/hxdiscover.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

std::string text_of(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}
template <size_t N> std::string text_of(const char (&field)[N])
{
    return text_of(field, N);
}

std::string ip4(uint32_t network_order)
{
    char t[INET_ADDRSTRLEN] = "";
    in_addr a{network_order};
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}
std::string ip6(const unsigned char *addr)
{
    char t[INET6_ADDRSTRLEN] = "";
    hm_inet_ntop(AF_INET6, addr, t, sizeof t);
    return t;
}

bool other_os(const cf_node *n)
{
    const char *os = n->os_release;
    return os[0] != '\0' && strncmp(os, "Windows", 7) != 0 && strncmp(os, "Linux", 5) != 0;
}

// One member of a block: the node and its interface.
struct member {
    cf_node *node;
    cf_net *net;
};

// The members of a list of {node id, interface id} in ascending node id
// (stable), without members whose node or interface the record lacks or
// whose interface is left out; ids below 1 are never reached.
std::vector<member> by_node_id(cl *c, const cl_list &list)
{
    std::vector<std::pair<uint32_t, member>> all;
    for (cf_netd *d : cf_each<cf_netd>(list)) {
        if (d->node_id < 1)
            continue;
        cf_node *n = cf_lookup_node(c, d->node_id);
        cf_net *net = n != nullptr ? cf_lookup_net(n, d->if_id) : nullptr;
        if (net == nullptr || (net->flags & CF_NET_NEW))
            continue;
        all.push_back({d->node_id, {n, net}});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<member> out;
    for (auto &a : all)
        out.push_back(a.second);
    return out;
}

// The blank continuation in front of every member line but the first.
void continuation(bool first, int width)
{
    if (!first)
        printf("%*s", width, "");
}

std::string subnet4_text(const cf_sub_net *s, bool with_prefix)
{
    std::string t = ip4(htonl(s->subnet));
    if (with_prefix)
        t += "/" + std::to_string(hm_netmask_to_prefix(htonl(s->netmask)));
    return t;
}
std::string subnet6_text(const cf_sub_net6 *s)
{
    return ip6(s->subnet) + "/" + std::to_string(hm_netmask6_to_prefix(s->prefix_mask));
}

// The interface's address on an IPv6 subnet ("" when it has none there).
std::string addr6_on(const cf_net *net, const cf_sub_net6 *s)
{
    for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
        if (memcmp(a->subnet, s->subnet, 16) == 0)
            return ip6(a->addr);
    return "";
}

void heartbeat_block4(cl *c, const std::string &subnet, const cl_list &members)
{
    printf("\n");
    printf("%-19s", subnet.c_str());
    bool first = true;
    for (const member &m : by_node_id(c, members)) {
        continuation(first, 19);
        first = false;
        printf("%-15s%-19s (%s)\n", "", ip4(m.net->net.ip_addr).c_str(), text_of(m.node->node.node_name).c_str());
    }
}

void networks(cl *c, int flags, int addr_detail)
{
    const bool detail = addr_detail != 0;
    if (flags & HXD_REPORT_FULL_PROBE)
        printf("\nBridged networks (full probing performed):\n");
    else if (flags & HXD_REPORT_NO_PROBE)
        printf("\nBridged networks (no probing was peformed):\n");
    else
        printf("\nBridged networks (local node information only - full probing was not performed):\n");
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets)) {
        if (b->flags & HXD_BR_HIDDEN)
            continue;
        printf("\n");
        printf("%-4d", int(b->br_net_id));
        bool first = true;
        for (const member &m : by_node_id(c, b->members)) {
            continuation(first, 4);
            first = false;
            printf("%-4s%-15s(%s)\n", "", text_of(m.net->net.if_name).c_str(), text_of(m.node->node.node_name).c_str());
        }
    }

    printf("\nIP subnets:\n");
    printf("\nIPv4:\n");
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        if (s->flags & CF_SUB_NET_NEW)
            continue;
        printf("\n");
        printf("%-19s", subnet4_text(s, detail).c_str());
        bool first = true;
        for (const member &m : by_node_id(c, s->members)) {
            continuation(first, 19);
            first = false;
            printf("%-9s", text_of(m.net->net.if_name).c_str());
            if (detail)
                printf(" %-20s", ip4(m.net->net.ip_addr).c_str());
            printf(" (%s)\n", text_of(m.node->node.node_name).c_str());
        }
    }
    printf("\nIPv6:\n");
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        if (s->flags & CF_SUB_NET_NEW)
            continue;
        printf("\n");
        printf("%-47s", subnet6_text(s).c_str());
        bool first = true;
        for (const member &m : by_node_id(c, s->members)) {
            continuation(first, 47);
            first = false;
            printf("%-9s", text_of(m.net->net.if_name).c_str());
            if (detail)
                printf(" %-20s", addr6_on(m.net, s).c_str());
            printf(" (%s)\n", text_of(m.node->node.node_name).c_str());
        }
    }

    printf("\nPossible Heartbeat IPs:\n");
    printf("\nIPv4:\n");
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        if (s->word != 0 && !(s->flags & CF_SUB_NET_NEW))
            heartbeat_block4(c, subnet4_text(s, false), s->members);
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
        if (r->word == 0 || (r->flags & HXD_ROUTE_HIDDEN))
            continue;
        for (cf_sub_net *conn : cf_each<cf_sub_net>(r->conns)) {
            cf_sub_net *s = cf_lookup_sub_net(c, conn->subnet);
            if (s == nullptr || (s->word != 1 && !(s->flags & CF_SUB_NET_NEW)))
                heartbeat_block4(c, ip4(htonl(conn->subnet)), conn->members);
        }
    }
    printf("\nIPv6:\n");
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        if (s->word == 0 || (s->flags & CF_SUB_NET_NEW))
            continue;
        printf("\n");
        printf("%-19s", subnet6_text(s).c_str());
        bool first = true;
        for (const member &m : by_node_id(c, s->members)) {
            continuation(first, 19);
            first = false;
            printf("%-15s%-19s (%s)\n", "", addr6_on(m.net, s).c_str(), text_of(m.node->node.node_name).c_str());
        }
    }

    if (flags & HXD_REPORT_FULL_PROBE)
        printf("\nRoute Connectivity (full probing performed):\n");
    else if (flags & HXD_REPORT_NO_PROBE)
        printf("\nRoute Connectivity (no probing was performed):\n");
    else
        printf("\nRoute Connectivity (local node information only - full probing was not performed):\n");
    printf("\nIPv4:\n");
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
        if (r->flags & HXD_ROUTE_HIDDEN)
            continue;
        printf("\n");
        printf("%-4d", int(r->route_id));
        bool first = true;
        for (cf_sub_net *conn : cf_each<cf_sub_net>(r->conns)) {
            cf_sub_net *s = cf_lookup_sub_net(c, conn->subnet);
            if (s != nullptr && (s->flags & CF_SUB_NET_NEW))
                continue;
            continuation(first, 4);
            first = false;
            printf("%-19s\n", ip4(htonl(conn->subnet)).c_str());
        }
    }

    printf("\nPossible IP Monitor Subnets:\n");
    printf("\nIPv4:\n");
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        if ((s->flags & CF_SUB_NET_NEW) || s->polling_targets.count == 0)
            continue;
        printf("\n%-19s", subnet4_text(s, detail).c_str());
        bool first = true;
        for (cf_polling_target *t : cf_each<cf_polling_target>(s->polling_targets)) {
            continuation(first, 19);
            first = false;
            printf("Polling Target %-19s\n", ip4(htonl(t->addr)).c_str());
        }
    }
    printf("\nIPv6:\n");
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        if ((s->flags & CF_SUB_NET_NEW) || s->polling_targets.count == 0)
            continue;
        printf("\n%-47s", subnet6_text(s).c_str());
        bool first = true;
        for (cf_polling_target6 *t : cf_each<cf_polling_target6>(s->polling_targets)) {
            continuation(first, 47);
            first = false;
            printf("Polling Target %-47s\n", ip6(t->addr).c_str());
        }
    }
}

// The failover time of one lock kind: the record's flags word holds
// exactly that kind and "quorum_method" its word while the time is
// computed; both are put back before the caller prints.
int failover_time(cl *c, uint32_t kind, const char *method, cl_clogh *log)
{
    const uint32_t saved_flags = c->cluster.flags;
    yo *map = cf_create_cl_yo_map(c);
    const char *old = yo_get_string(map, "quorum_method");
    const bool had = old != nullptr;
    const std::string saved = had ? old : "";
    c->cluster.flags = htonl(kind);
    yo_set_string(map, "quorum_method", method);
    int seconds = int(cf_compute_cm_reformation_time(c, log));
    c->cluster.flags = saved_flags;
    if (had) {
        yo_set_string(map, "quorum_method", saved.c_str());
    } else if (yo *v = yo_map_get(map, "quorum_method")) {
        yo_delete(&v);
    }
    return seconds;
}

void no_lock_block(cl *c, cl_clogh *log)
{
    int t = failover_time(c, 0x1, "majority", log);
    printf("\n%-19s%-19s\t%d seconds\n", "NO CLUSTER LOCK:", "", t);
}

void lock_devices(cl *c, int lock_type, int lock_vg_form, cl_clogh *log)
{
    printf("\nPossible Cluster Lock Devices:\n");
    cf_node *local = cf_lookup_local_node(c);
    switch (lock_type) {
    case HXD_LOCKTYPE_QS:
        if (c->qs.count > 0) {
            const char *server = yo_get_string(cf_create_cl_yo_map(c), "quorum_server");
            std::string name = server != nullptr ? server : "";
            int t = failover_time(c, BCONFIG_CL_QS_LOCK, "server", log);
            printf("\n%-19s%-5s%-15s\t%d seconds\n", "Quorum Server:", "", name.c_str(), t);
        }
        break;
    case HXD_LOCKTYPE_LUN:
        if (local != nullptr) {
            int t = failover_time(c, BCONFIG_CL_LOCK_LUN, "lun", log);
            printf("\n%-19s%-5s%-15s\t%d seconds\n", "Cluster Lock LUN:", "", text_of(local->node.first_lock_pv).c_str(),
                   t);
        }
        break;
    case HXD_LOCKTYPE_VG: {
        const cf_pv *disk = nullptr;
        const cf_vg *vg = nullptr;
        if (lock_vg_form) {
            vg = local != nullptr ? cf_lookup_vg_by_name(local, c->cluster.first_cluster_lock_vg) : nullptr;
            if (vg != nullptr)
                for (cf_pv *p : cf_each<cf_pv>(vg->pvs))
                    if (strncmp(p->name, local->node.first_lock_pv, sizeof local->node.first_lock_pv) == 0) {
                        disk = p;
                        break;
                    }
        } else {
            vg = choose_lock_device(c, log);
            if (vg != nullptr && vg->pvs.first != nullptr)
                disk = reinterpret_cast<const cf_pv *>(vg->pvs.first);
        }
        if (disk == nullptr) {
            no_lock_block(c, log);
            break;
        }
        int t = failover_time(c, BCONFIG_CL_FIRST_LOCK_VG, "lvm", log);
        printf("\n%-19s%-19s\t%d seconds\n", text_of(disk->name).c_str(), text_of(vg->name).c_str(), t);
        printf("\n%s\n", "Note: all lock disks have the same failover time");
        break;
    }
    case HXD_LOCKTYPE_NO_LOCK:
        no_lock_block(c, log);
        break;
    default:
        break;
    }
}

void volume_groups(cl *c, int verbose)
{
    printf("\nLVM volume groups:\n");
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        printf("\n");
        printf("%-19s", text_of(g->name).c_str());
        std::vector<std::pair<uint32_t, cf_node *>> nodes;
        for (cf_noded *d : cf_each<cf_noded>(g->nodeds))
            if (cf_node *n = d->node_id >= 1 ? cf_lookup_node(c, d->node_id) : nullptr)
                nodes.push_back({d->node_id, n});
        std::stable_sort(nodes.begin(), nodes.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        bool first = true;
        for (auto &[id, n] : nodes) {
            continuation(first, 19);
            first = false;
            printf("%-5s%-15s\n", "", text_of(n->node.node_name).c_str());
        }
    }
    if (verbose == 0)
        return;
    printf("\nLVM physical volumes:\n");
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        printf("\n");
        printf("%-19s", text_of(g->name).c_str());
        for (cf_noded *d : cf_each<cf_noded>(g->nodeds)) {
            cf_node *n = cf_lookup_node(c, d->node_id);
            cf_vg *v = n != nullptr ? cf_lookup_vg(n, g->vg_id) : nullptr;
            if (v == nullptr)
                continue;
            printf("\n");
            for (cf_pv *p : cf_each<cf_pv>(v->pvs))
                printf("%-19s%-30s%-19s\n", text_of(p->name).c_str(), text_of(p->attr).c_str(),
                       text_of(n->node.node_name).c_str());
        }
    }
    printf("\nLVM logical volumes:\n");
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        printf("\nVolume groups on %s:\n", text_of(n->node.node_name).c_str());
        for (cf_vg *v : cf_each<cf_vg>(n->vgs))
            for (cf_lv *lv : cf_each<cf_lv>(v->lvs))
                printf("%-42s%s%s   %s\n", text_of(lv->name).c_str(), (lv->flags & CF_LV_FS) ? "FS " : "   ",
                       (lv->flags & CF_LV_MOUNTED) ? "MOUNTED" : "       ", text_of(lv->mount_dir).c_str());
    }
}

} // namespace

void display_cluster(cl *c, int report_flags, int verbose, int lock_type, int addr_detail, int lock_vg_form,
                     cl_clogh *log)
{
    bool first = true;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        printf("%-15s%-15s\n", first ? "Node Names: " : "", text_of(n->node.node_name).c_str());
        first = false;
    }
    if (report_flags & HXD_REPORT_NETWORKS)
        networks(c, report_flags, addr_detail);
    cf_node *head = reinterpret_cast<cf_node *>(c->nodes.first);
    if (head == nullptr || !other_os(head))
        return;
    lock_devices(c, lock_type, lock_vg_form, log);
    if (report_flags & HXD_REPORT_VGS)
        volume_groups(c, verbose);
    fflush(stdout);
}
