// hxdiscover's template choices: which subnets carry heartbeats, which
// disk becomes the cluster lock and which volume groups become
// cluster-aware, marked on the record for the cluster file writer
// (HEARTBEAT_IP, STATIONARY_IP, FIRST_CLUSTER_LOCK_VG/PV, VOLUME_GROUP).
// A new cluster chooses from scratch; an existing cluster that nodes are
// added to carries its lock volume groups over to them and reports what
// they break. Heartbeat shortcomings are only reported (standard error);
// a lock volume group or disk a node lacks refuses the template.
//
// Marks read and set: subnet flags CF_SUB_NET_STATIONARY (configured),
// CF_SUB_NET_HB (heartbeat), CF_SUB_NET_NEW (hidden) and its word
// (1: heartbeat-eligible); routed subnets HXD_ROUTE_CHOSEN and
// HXD_ROUTE_HIDDEN with the same word; bridged networks HXD_BR_SELECTED
// (written) and HXD_BR_HIDDEN; the node flag CF_NODE_ADDED; the
// interface flag CF_NET_NEW (written commented out).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "cmd/cmd_init.h"
#include "cmd/hxdiscover.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_storage_query.h"
#include "config/model/genres_criteria.h"

namespace {

bool begins(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

cf_routed_sub_net *route_of(cl *c, const cf_sub_net *s)
{
    return cf_lookup_routed_sub_net_by_subnet(c, s->subnet);
}

// Every member interface of the subnet (its own member list) has a
// standby on its node.
bool members_have_standby(cl *c, const cl_list &members)
{
    for (cf_netd *d : cf_each<cf_netd>(members)) {
        cf_node *n = cf_lookup_node(c, d->node_id);
        cf_net *net = n != nullptr ? cf_lookup_net(n, d->if_id) : nullptr;
        if (net == nullptr)
            return false;
        bool standby = false;
        for (cf_net *cand : cf_each<cf_net>(n->nets))
            if (is_net2_standby(n, net, cand)) {
                standby = true;
                break;
            }
        if (!standby)
            return false;
    }
    return true;
}

bool route_has_standby(cl *c, cf_routed_sub_net *r)
{
    for (cf_sub_net *conn : cf_each<cf_sub_net>(r->conns))
        if (!members_have_standby(c, conn->members))
            return false;
    return true;
}

void choose_subnet(cl *c, cf_sub_net *s, hb_choice *hb)
{
    s->flags |= CF_SUB_NET_HB;
    if (cf_routed_sub_net *r = route_of(c, s))
        r->flags |= HXD_ROUTE_CHOSEN;
    hb->v4++;
}

void choose_route(cf_routed_sub_net *r, hb_choice *hb)
{
    r->flags |= HXD_ROUTE_CHOSEN;
    hb->v4++;
    if (r->conns.count > 1)
        hb->xsub_hb = true;
}

// The IPv6 subnet an address lies on.
cf_sub_net6 *subnet6_of(cl *c, const cf_ip6 *a)
{
    return cf_lookup_sub_net6(c, a->subnet);
}

cf_node *first_node(cl *c)
{
    return reinterpret_cast<cf_node *>(c->nodes.first);
}

void heartbeats(cl *c, const discover_opts &o, hb_choice *hb)
{
    // IPv4, first pass: the first eligible subnet with standbys everywhere.
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        s->flags |= CF_SUB_NET_STATIONARY;
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        if (s->word != 1)
            continue;
        if (members_have_standby(c, s->members)) {
            choose_subnet(c, s, hb);
            hb->v4_standby = true;
            break;
        }
        hb->v4_standby = false;
    }
    if (hb->v4 == 0)
        for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
            if (r->word == 1 && route_has_standby(c, r)) {
                choose_route(r, hb);
                hb->v4_standby = true;
                break;
            }
    // IPv6, first pass.
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        s->flags |= CF_SUB_NET_STATIONARY;
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s)) {
        if (s->word != 1)
            continue;
        if (members_have_standby(c, s->members)) {
            s->flags |= CF_SUB_NET_HB;
            hb->v6 = 1;
            hb->v6_standby = true;
            break;
        }
        hb->v6_standby = false;
    }
    // Without a protected IPv4 heartbeat: up to two of any kind.
    if (hb->v4 == 0) {
        for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
            if (s->word == 1 && hb->v4 < 2)
                choose_subnet(c, s, hb);
        for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
            if (r->word == 1 && r->conns.count > 1 && !(r->flags & HXD_ROUTE_CHOSEN) && hb->v4 < 2)
                choose_route(r, hb);
    }
    // One heartbeat on a cross-subnet route wants a second route.
    if (hb->v4 == 1) {
        bool cross_chosen = false;
        for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
            cross_chosen = cross_chosen || ((r->flags & HXD_ROUTE_CHOSEN) && r->conns.count > 1);
        if (cross_chosen)
            for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
                if (r->word == 1 && !(r->flags & HXD_ROUTE_CHOSEN) && hb->v4 < 2)
                    choose_route(r, hb);
    }
    // The subnets that carry no heartbeat: standbys and cross-subnet routes.
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        if (s->flags & CF_SUB_NET_HB)
            continue;
        cf_routed_sub_net *r = route_of(c, s);
        if (r == nullptr || (r->flags & HXD_ROUTE_CHOSEN))
            continue;
        if (hb->nonhb_standby)
            hb->nonhb_standby = cf_validate_subnets_have_standby(c, s) != 0;
        if (r->conns.count > 1)
            hb->xsub_nonhb = true;
    }
    // IPv6 without a protected choice: the first node's addresses, up to
    // two, on different interfaces.
    if (hb->v6 == 0 && first_node(c) != nullptr) {
        const cf_net *previous = nullptr;
        for (cf_net *net : cf_each<cf_net>(first_node(c)->nets))
            for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s)) {
                cf_sub_net6 *s = subnet6_of(c, a);
                if (s == nullptr || s->word != 1 || hb->v6 >= 2 || net == previous)
                    continue;
                if (!(s->flags & CF_SUB_NET_HB)) {
                    s->flags |= CF_SUB_NET_HB;
                    hb->v6++;
                    previous = net;
                }
            }
    }

    // The family filter.
    if (o.has_family && o.family == "ipv6") {
        if (hb->v6 > 0)
            unset_hb_flags(c, 2, &hb->v4, &hb->v6);
        else
            fputs("\nError: No possible IPv6 heartbeat networks found.\n", stderr);
    } else if (o.has_family && o.family == "ipv4") {
        if (hb->v4 > 0)
            unset_hb_flags(c, 1, &hb->v4, &hb->v6);
        else
            fputs("\nError: No possible IPv4 heartbeat networks found.\n", stderr);
    } else if ((hb->v4 == 1 && hb->v4_standby) || hb->v4 == 2) {
        unset_hb_flags(c, 1, &hb->v4, &hb->v6);
    } else if ((hb->v6 == 1 && hb->v6_standby) || hb->v6 == 2) {
        unset_hb_flags(c, 2, &hb->v4, &hb->v6);
    } else {
        hb->v4_standby = hb->v6_standby = false;
        cf_node *head = first_node(c);
        for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
            cf_routed_sub_net *r = route_of(c, s);
            if (!(s->flags & CF_SUB_NET_HB) && !(r != nullptr && (r->flags & HXD_ROUTE_CHOSEN)))
                continue;
            if (cf_net *net = head != nullptr ? cf_lookup_net_by_subnet(head, s->subnet) : nullptr)
                unset_subnet6_hb_flags_on_net(c, net, &hb->v6);
        }
    }

    // Warnings.
    if (hb->v4 <= 1 && hb->v6 <= 1 && c->nodes.count > 0 && o.format == 0) {
        if (hb->xsub_hb) {
            fputs("Warning: Failed to find a configuration that satisfies the minimum\ncross-subnet network "
                  "configuration requirements for heartbeat \nTwo or more heartbeat networks are required in the "
                  "cluster\nwhen a routed subnet is configured as heartbeat.\n",
                  stderr);
        } else if ((!hb->v4_standby && o.has_family && o.family == "ipv4") ||
                   (!hb->v6_standby && o.has_family && o.family == "ipv6") ||
                   (hb->v4 + hb->v6 <= 1 && !hb->v4_standby && !hb->v6_standby)) {
            fputs("Warning: Failed to find a configuration that satisfies the minimum network configuration "
                  "requirements.\nMinimum network configuration requirements are:\n - 2 or more heartbeat networks "
                  "OR\n - 1 heartbeat network with local switch (Quillux Only) OR\n - 1 heartbeat network using "
                  "Tethra with 2 trunk members (Quillux Only) OR\n - 1 heartbeat network using bonding (mode 1 or 4) "
                  "with 2 slaves (Linux Only)\n",
                  stderr);
        }
    }
    if (hb->xsub_nonhb && !hb->nonhb_standby)
        fputs("\nWarning: Failed to find a configuration that satisfies the\nminimum cross-subnet network "
              "configuration requirements for\nnon-heartbeat networks.\nAll non-heartbeat networks must be "
              "configured with\nlocal switch on all nodes in the cluster.\n",
              stderr);
}

// Whether every member of the list lies on an added node, or the
// interface of its first member on an existing node is left out.
bool belongs_to_added(cl *c, const cl_list &members)
{
    bool all_added = true;
    for (cf_netd *d : cf_each<cf_netd>(members)) {
        cf_node *n = cf_lookup_node(c, d->node_id);
        if (n == nullptr || (n->flags & CF_NODE_ADDED))
            continue;
        all_added = false;
        cf_net *net = cf_lookup_net(n, d->if_id);
        return net != nullptr && (net->flags & CF_NET_NEW);
    }
    return all_added;
}

cf_pv *pv_by_name(cf_vg *vg, const char *name, size_t size)
{
    for (cf_pv *p : cf_each<cf_pv>(vg->pvs))
        if (strncmp(p->name, name, size) == 0)
            return p;
    return nullptr;
}

cf_pv *pv_by_id(cf_vg *vg, const char *id)
{
    return cf_lookup_pv(vg, id);
}

// Carries one lock volume group of an existing cluster over to the added
// nodes. 0, or -1 after the message.
int carry_lock(cl *c, bool second)
{
    const char *vg_name = second ? c->cluster.second_cluster_lock_vg : c->cluster.first_cluster_lock_vg;
    std::string name(vg_name, strnlen(vg_name, 40));
    if (name.empty())
        return 0;
    cf_node *ref = cf_find<cf_node>(c->nodes, [](cf_node *n) { return !(n->flags & CF_NODE_ADDED); });
    if (ref == nullptr)
        return 0;
    cf_vg *ref_vg = cf_lookup_vg_by_name(ref, name.c_str());
    if (ref_vg == nullptr) {
        fprintf(stderr, "%s: Node %s does not have cluster lock volume group %s\n", Cmd_Name, ref->node.node_name,
                name.c_str());
        return -1;
    }
    const char *ref_pv = second ? ref->node.second_lock_pv : ref->node.first_lock_pv;
    cf_pv *disk = pv_by_name(ref_vg, ref_pv, sizeof ref->node.first_lock_pv);
    if (disk == nullptr) {
        // Without the reference node's disk there is nothing the added nodes
        // could share: the reference node is named.
        fprintf(stderr, "%s: Node %s does not have access to the cluster lock physical volume\n", Cmd_Name,
                ref->node.node_name);
        return -1;
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!(n->flags & CF_NODE_ADDED))
            continue;
        cf_vg *vg = cf_lookup_vg_by_name(n, name.c_str());
        if (vg == nullptr) {
            fprintf(stderr, "%s: Node %s does not have cluster lock volume group %s\n", Cmd_Name, n->node.node_name,
                    name.c_str());
            return -1;
        }
        cf_pv *mine = pv_by_id(vg, disk->pv_id);
        if (mine == nullptr) {
            fprintf(stderr, "%s: Node %s does not have access to the cluster lock physical volume\n", Cmd_Name,
                    n->node.node_name);
            return -1;
        }
        char *field = second ? n->node.second_lock_pv : n->node.first_lock_pv;
        char *type = second ? n->node.second_lock_pv_type : n->node.first_lock_pv_type;
        snprintf(field, sizeof n->node.first_lock_pv, "%.*s", int(sizeof n->node.first_lock_pv - 1), mine->name);
        snprintf(type, sizeof n->node.first_lock_pv_type, "%.*s", int(sizeof n->node.first_lock_pv_type - 1),
                 mine->intf_type);
    }
    return 0;
}

} // namespace

int is_net2_standby(const cf_node *node, const cf_net *hb, const cf_net *candidate)
{
    if (candidate->net.br_net_id != hb->net.br_net_id)
        return 0;
    if (candidate->net.ip_addr == 0 && candidate->ip6s.count == 0)
        return 1;
    const char *os = node->os_release;
    const uint32_t ports = cf_net_agg_ports(hb), mode = cf_net_trunk_mode(hb);
    if (begins(os, "Linux") && ports >= 2 && (mode == 1 || (mode >= 3 && mode <= 6)))
        return 1;
    if (os[0] != '\0' && !begins(os, "Windows") && !begins(os, "Linux") && ports >= 2)
        return 1;
    return 0;
}

void unset_hb_flags(cl *c, int keep, int *v4, int *v6)
{
    if (keep == 1) {
        for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
            if (s->flags & CF_SUB_NET_HB) {
                s->flags &= ~CF_SUB_NET_HB;
                (*v6)--;
            }
        return;
    }
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        const bool was_hb = (s->flags & CF_SUB_NET_HB) != 0;
        if (was_hb) {
            s->flags &= ~CF_SUB_NET_HB;
            (*v4)--;
        }
        cf_routed_sub_net *r = route_of(c, s);
        if (r != nullptr && (r->flags & HXD_ROUTE_CHOSEN)) {
            r->flags &= ~HXD_ROUTE_CHOSEN;
            if (r->conns.count > 1 && !was_hb)
                (*v4)--;
        }
    }
}

void unset_subnet6_hb_flags_on_net(cl *c, const cf_net *net, int *v6)
{
    for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s)) {
        cf_sub_net6 *s = subnet6_of(c, a);
        if (s != nullptr && (s->flags & CF_SUB_NET_HB)) {
            s->flags &= ~CF_SUB_NET_HB;
            (*v6)--;
        }
    }
}

cf_vg *choose_lock_device(cl *c, cl_clogh *log)
{
    if (c->nodes.count >= 5 || first_node(c) == nullptr)
        return nullptr;
    const uint32_t id = ntohl(c->cluster.cluster_id);
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        if (g->on_all_nodes != 1 || !(g->flags & CF_CL_VG_MULTI_NODE) || (g->cluster_id != id && g->cluster_id != 0))
            continue;
        cf_vg *vg = cf_lookup_vg(first_node(c), g->vg_id);
        if (vg == nullptr)
            continue;
        bool iscsi = false;
        for (cf_pv *p : cf_each<cf_pv>(vg->pvs))
            iscsi = iscsi || cf_is_device_interface_type_iSCSI(p->intf_type, log) == 1;
        if (!iscsi)
            return vg;
    }
    return nullptr;
}

int set_pv_as_cluster_lock(cl *c, const cf_pv *disk, const cf_vg *vg, cl_clogh *)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const cf_vg *found_vg = nullptr;
        const cf_pv *found = nullptr;
        for (cf_vg *v : cf_each<cf_vg>(n->vgs)) {
            if (vg != nullptr && strncmp(v->vg_id, vg->vg_id, CF_STORAGE_ID_LEN) != 0)
                continue;
            cf_pv *p = (v->lock_capable & 0x1) ? cf_lookup_pv(v, disk->pv_id) : nullptr;
            if (p == nullptr && vg != nullptr) {
                fputs("No disk found for specified volume group obtaining cluster lock information.", stderr);
                return -1;
            }
            if (p != nullptr) {
                found_vg = v;
                found = p;
                break;
            }
        }
        if (found == nullptr) {
            fputs("Internal error obtaining cluster lock information.", stderr);
            return -1;
        }
        snprintf(n->node.first_lock_pv, sizeof n->node.first_lock_pv, "%.*s", int(sizeof n->node.first_lock_pv - 1),
                 found->name);
        snprintf(n->node.first_lock_pv_type, sizeof n->node.first_lock_pv_type, "%.*s",
                 int(sizeof n->node.first_lock_pv_type - 1), found->intf_type);
        cf_cl_vg *g = cf_lookup_cl_vg(c, found_vg->vg_id);
        if (g == nullptr) {
            fprintf(stderr, "%s: Internal error in obtaining cluster lock information due to: %s.\n", Cmd_Name,
                    strerror(errno != 0 ? errno : ENOENT));
            return -1;
        }
        snprintf(c->cluster.first_cluster_lock_vg, sizeof c->cluster.first_cluster_lock_vg, "%.*s",
                 int(sizeof c->cluster.first_cluster_lock_vg - 1), g->name);
    }
    c->cluster.flags = htonl(ntohl(c->cluster.flags) | BCONFIG_CL_FIRST_LOCK_VG);
    return 0;
}

void mark_cluster_vg(cl *c, cf_cl_vg *vg)
{
    const uint32_t id = ntohl(c->cluster.cluster_id);
    if (vg->cluster_id == 0)
        vg->cluster_id = id;
    if (vg->cluster_id != id) {
        vg->flags &= ~(CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED);
        return;
    }
    if (vg->flags & (CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED))
        return;
    // A distributed lock manager makes the group shared; this platform has
    // none, so the mark is exclusive.
    if (hxdlm_check(nullptr) != 0) {
        vg->flags |= CF_CL_VG_SHARED;
        vg->flags &= ~CF_CL_VG_EXCLUSIVE;
    } else {
        vg->flags |= CF_CL_VG_EXCLUSIVE;
        vg->flags &= ~CF_CL_VG_SHARED;
    }
}

int hxdiscover_new_cluster_choices(cl *c, const discover_opts &o, hb_choice *hb, cl_clogh *log)
{
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets))
        b->flags |= HXD_BR_SELECTED;
    heartbeats(c, o, hb);
    if (!o.no_lock_disk && o.qs.empty() && o.lock_count == 0) {
        cf_vg *vg = choose_lock_device(c, log);
        if (vg != nullptr && vg->pvs.first != nullptr &&
            set_pv_as_cluster_lock(c, reinterpret_cast<cf_pv *>(vg->pvs.first), nullptr, log) != 0)
            return -1;
    }
    const bool every = o.lock_vg_form && o.nodes.size() == 1;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs))
        if (every || (g->flags & CF_CL_VG_MULTI_NODE))
            mark_cluster_vg(c, g);
    return 0;
}

int hxdiscover_existing_cluster_choices(cl *c, const discover_opts &o, cl_clogh *)
{
    // Each named lock volume group, the first, then the second.
    if (o.qs.empty() && o.lock_count == 0 && (carry_lock(c, false) != 0 || carry_lock(c, true) != 0))
        return -1;
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets)) {
        cf_routed_sub_net *r = route_of(c, s);
        if ((s->flags & CF_SUB_NET_HB) && s->word == 0 && !(r != nullptr && r->conns.count > 1)) {
            char t[INET_ADDRSTRLEN] = "";
            in_addr a{htonl(s->subnet)};
            inet_ntop(AF_INET, &a, t, sizeof t);
            fprintf(stderr, "Error: Heartbeat subnet %s is not available on all nodes.\n", t);
        }
    }
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        if ((r->flags & HXD_ROUTE_CHOSEN) && r->word == 0 && r->conns.count > 1)
            fprintf(stderr, "Error: Heartbeat Route %d is not available on all nodes.\n", int(r->route_id));
    for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets)) {
        if (b->flags & HXD_BR_HIDDEN)
            b->flags |= HXD_BR_SELECTED;
        else if (belongs_to_added(c, b->members))
            b->flags = HXD_BR_SELECTED;
    }
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        if ((s->flags & CF_SUB_NET_NEW) || belongs_to_added(c, s->members))
            s->flags |= CF_SUB_NET_STATIONARY;
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        if ((s->flags & CF_SUB_NET_NEW) || belongs_to_added(c, s->members))
            s->flags |= CF_SUB_NET_STATIONARY;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        int existing = 0;
        for (cf_noded *d : cf_each<cf_noded>(g->nodeds)) {
            cf_node *n = cf_lookup_node(c, d->node_id);
            if (n != nullptr && !(n->flags & CF_NODE_ADDED))
                existing++;
        }
        if (existing == 1 && (g->flags & CF_CL_VG_MULTI_NODE))
            mark_cluster_vg(c, g);
    }
    return 0;
}
