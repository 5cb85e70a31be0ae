// The views of a loaded cluster record that the database does not store:
// per-node entries of quorum-server addresses and package sub-objects
// (setup_nodeds), and the network views (setup_networks): each interface's
// primary or standby role, bridged networks, routed subnets, and the
// member lists of subnets, interfaces and IPv6 addresses.  Called by the
// loader after the walk, once, on a record no one else sees yet.
//
// Cost: member lists are complete graphs (every member of a subnet or
// bridged network lists every member), so a subnet of m interfaces costs
// m*m entries; lookups are linear over nodes, interfaces and subnets.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_entry_find.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "utils/core/cl_log.h"

namespace {

void add_noded(cl_list& l, uint32_t node_id) {
  auto* d = cf_append<cf_noded>(l);
  d->node_id = node_id;
  d->status = 0;
  d->word1 = CF_RESTART_UNKNOWN;
  d->word2 = 0;
}

void add_netd(cl_list& l, uint32_t node_id, uint32_t if_id) {
  auto* d = cf_append<cf_netd>(l);
  d->node_id = node_id;
  d->if_id = if_id;
}

// Appends to `to` an entry for every member of `members`.
void add_all(cl_list& to, const cl_list& members) {
  for (cf_netd* m : cf_each<cf_netd>(members)) add_netd(to, m->node_id, m->if_id);
}

int broken(cl_clogh* log, const char* what, uint32_t node_id, uint32_t if_id) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Corrupt configuration: %s (node %u, interface %u).\n", what, node_id, if_id);
  return -1;
}

cf_net* member_net(cl* c, const cf_netd* m) {
  cf_node* n = cf_lookup_node(c, m->node_id);
  return n != nullptr ? cf_lookup_net(n, m->if_id) : nullptr;
}

void set_role(cf_net* e) {
  uint32_t f = ntohl(e->net.ip_flags);
  if (f & (BCONFIG_IP_STANDBY | BCONFIG_IP_PRIMARY)) return;
  bool primary = e->net.ip_addr != 0 || e->ip6s.count > 0 || (e->status_word & CF_NET_STATUS_PRIMARY);
  e->net.ip_flags = htonl(f | (primary ? BCONFIG_IP_PRIMARY : BCONFIG_IP_STANDBY));
}

void add_to_br_net(cl* c, uint32_t node_id, uint32_t if_id, uint32_t br_net_id) {
  cf_br_net* b = cf_lookup_br_net(c, br_net_id);
  if (b == nullptr) {
    b = cf_append<cf_br_net>(c->br_nets);
    b->br_net_id = br_net_id;
    b->flags = CF_BR_NET_LOADED;
  }
  add_netd(b->members, node_id, if_id);
}

int add_to_sub_net(cl* c, uint32_t node_id, cf_net* e, cl_clogh* log) {
  uint32_t if_id = ntohl(e->net.if_id);
  uint32_t subnet = ntohl(e->net.subnet);
  cf_sub_net* s = cf_lookup_sub_net(c, subnet);
  if (s == nullptr) return broken(log, "interface on a subnet that was not loaded", node_id, if_id);
  add_noded(s->nodeds, node_id);
  add_netd(s->members, node_id, if_id);
  bool hb = ntohl(e->net.ip_flags) & BCONFIG_HB_NET;
  uint32_t route_id = ntohl(e->net.route_id);
  if (route_id == 0) {
    if (hb) s->flags |= CF_SUB_NET_HB;
    return 0;
  }
  cf_routed_sub_net* r = cf_lookup_routed_sub_net(c, route_id);
  if (r == nullptr) {
    r = cf_append<cf_routed_sub_net>(c->routed_sub_nets);
    r->route_id = route_id;
  }
  cf_sub_net* conn = cf_lookup_sub_net_conn(r, subnet);
  if (conn == nullptr) {
    conn = cf_append<cf_sub_net>(r->conns);
    conn->subnet = subnet;
  }
  if (cf_find_netd(conn->members, node_id, if_id) == nullptr) add_netd(conn->members, node_id, if_id);
  if (hb) r->flags |= 0x1;
  return 0;
}

int add_to_sub_net6s(cl* c, uint32_t node_id, cf_net* e, cl_clogh* log) {
  uint32_t if_id = ntohl(e->net.if_id);
  for (cf_ip6* a : cf_each<cf_ip6>(e->ip6s)) {
    cf_sub_net6* s = cf_lookup_sub_net6(c, a->subnet);
    if (s == nullptr) return broken(log, "IPv6 address on a subnet that was not loaded", node_id, if_id);
    add_noded(s->nodeds, node_id);
    add_netd(s->members, node_id, if_id);
    if (ntohl(a->addr_flags) & BCONFIG_HB_NET) s->flags |= CF_SUB_NET_HB;
  }
  return 0;
}

int fill_member_lists(cl* c, cl_clogh* log) {
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    cf_routed_sub_net* r = cf_lookup_routed_sub_net_by_subnet(c, s->subnet);
    if (r != nullptr && r->conns.count == 1 && (r->flags & 0x1)) s->flags |= CF_SUB_NET_HB;
    for (cf_netd* m : cf_each<cf_netd>(s->members)) {
      cf_net* e = member_net(c, m);
      if (e == nullptr) return broken(log, "subnet member not loaded", m->node_id, m->if_id);
      add_all(e->sub_netds, s->members);
    }
  }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    for (pkg* p : cf_each<pkg>(c->pkgs)) {
      if (cf_p_subnet6* ps = cf_lookup_p_subnet6(p, s->subnet))
        memcpy(ps->prefix_mask, s->prefix_mask, sizeof ps->prefix_mask);
    }
  }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    for (cf_netd* m : cf_each<cf_netd>(s->members)) {
      cf_net* e = member_net(c, m);
      cf_ip6* a = e != nullptr ? cf_lookup_ip6_by_subnet6(e, s->subnet) : nullptr;
      if (a == nullptr) return broken(log, "IPv6 subnet member not loaded", m->node_id, m->if_id);
      add_all(a->sub_netds, s->members);
    }
  }
  for (cf_br_net* b : cf_each<cf_br_net>(c->br_nets)) {
    for (cf_netd* m : cf_each<cf_netd>(b->members)) {
      cf_net* e = member_net(c, m);
      if (e == nullptr) return broken(log, "bridged network member not loaded", m->node_id, m->if_id);
      add_all(e->br_members, b->members);
    }
  }
  return 0;
}

}  // namespace

int setup_nodeds(cl* c, cl_clogh*) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    uint32_t node_id = ntohl(n->node.node_id);
    for (cf_qs* qs : cf_each<cf_qs>(c->qs)) cf_add_qsip_nodes(qs, node_id, n->node.node_name);
    for (pkg* p : cf_each<pkg>(c->pkgs)) {
      if (cf_lookup_p_node(p, node_id) == nullptr) continue;
      for (cf_p_service* s : cf_each<cf_p_service>(p->services)) add_noded(s->nodeds, node_id);
      for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) add_noded(d->nodeds, node_id);
      for (cf_p_resource* r : cf_each<cf_p_resource>(p->resources)) {
        add_noded(r->nodeds, node_id);
        for (cf_res_crit* rc : cf_each<cf_res_crit>(r->crits)) add_noded(rc->nodeds, node_id);
      }
    }
  }
  return 0;
}

int setup_networks(cl* c, cl_clogh* log) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    uint32_t node_id = ntohl(n->node.node_id);
    for (cf_net* e : cf_each<cf_net>(n->nets)) {
      set_role(e);
      add_to_br_net(c, node_id, ntohl(e->net.if_id), ntohl(e->net.br_net_id));
      if (e->net.subnet != 0 && add_to_sub_net(c, node_id, e, log) != 0) return -1;
      if (add_to_sub_net6s(c, node_id, e, log) != 0) return -1;
    }
  }
  return fill_member_lists(c, log);
}
