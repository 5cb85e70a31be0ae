// The status proxy's change detection: the previous and the current
// cluster record turned into numbered events for the caller's slots, as
// seen from the local node, from the status bits of the two records alone.
// A transition no rule explains is logged as an error only when the proxy
// listened for status both before and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "cmdutils/cf_status_value.h"
#include "cmdutils/hxp_private.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_log.h"

#define HXP CL_MOD_HXP

namespace {

uint32_t nid(const cf_node* n) { return ntohl(n->node.node_id); }

bool listening_both() {
  return hxp.previous_state == HXP_LISTENING_FOR_STATUS && hxp.current_state == HXP_LISTENING_FOR_STATUS;
}

// Initial values taken in without events, except after a cluster start.
bool quiet(int initial) { return initial && !hxp.received_cluster_start_notification; }

cf_node* local_node(cl* c) {
  if (c == nullptr) return nullptr;
  cf_node* n = cf_lookup_local_node_by_flag(c);
  return n != nullptr ? n : cf_lookup_local_node(c);
}

void cluster_event(int kind) {
  if (hxp.callbacks.cluster_event != nullptr) hxp.callbacks.cluster_event(kind, hxp.previous_cl, hxp.current_cl);
}

void node_event(int code, cf_node* o, cf_node* n) {
  if (hxp.callbacks.node_change != nullptr) hxp.callbacks.node_change(code, hxp.previous_cl, hxp.current_cl, o, n);
}

constexpr uint32_t N_UP = CF_NODE_UP, N_DOWN = CF_NODE_DOWN, N_REFORM = CF_NODE_REFORMING;

void compare_cluster_status_for_nodes(cf_node* o, cf_node* n) {
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Current local node %s has flags 0x%x\n", n->node.node_name, n->flags);
  if (o->flags == n->flags) return;
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Node status changed from 0x%x to 0x%x\n", o->flags, n->flags);
  bool metrics = running_analytics_daemon != 0;
  if (!(n->flags & (N_UP | N_DOWN))) {
    if (!(metrics && (n->flags & CF_NODE_FROM_CDB)))
      cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Error: Invalid flags for local node: 0x%x\n", n->flags);
    return;
  }
  if (!(o->flags & (N_UP | N_DOWN))) {
    if (!(metrics && (o->flags & CF_NODE_FROM_CDB)))
      cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Error: Invalid flags for previous local node: 0x%x\n", o->flags);
    return;
  }
  if ((o->flags & N_DOWN) && (n->flags & N_UP)) {
    node_event(HXP_NODE_UP, o, n);
    cluster_event(HXP_CLUSTER_UP);
  } else if ((o->flags & N_UP) && (n->flags & N_DOWN)) {
    node_event(HXP_NODE_DOWN, o, n);
    int up = 0;
    for (cf_node* x : cf_each<cf_node>(hxp.previous_cl->nodes)) {
      cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Node %s has flags 0x%x\n", x->node.node_name, x->flags);
      if (x->flags & N_UP) up++;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "previous up node count = %d\n", up);
    if ((o->flags & CF_NODE_HALTED) && up == 1) cluster_event(HXP_CLUSTER_DOWN);
  } else if ((o->flags & N_UP) && (o->flags & N_REFORM) && (n->flags & N_UP) && !(n->flags & N_REFORM)) {
    if (!(metrics && (n->flags & CF_NODE_FAILED))) {
      node_event(HXP_NODE_UP, o, n);
      cluster_event(HXP_CLUSTER_UP);
    }
  } else if ((o->flags & N_UP) && !(o->flags & N_REFORM) && (n->flags & N_UP) && (n->flags & N_REFORM)) {
    node_event(HXP_NODE_RECONFIGURING, o, n);
  }
}

// ---- packages

// One rule of the state tables: the old state has one of o_any (any state
// when 0; halt aborted counts with o_ha), or equals o_eq under the mask
// when o_eq is set; likewise the new one, which must also lack n_not.
struct rule {
  uint32_t o_any;
  bool o_ha;
  uint32_t n_any;
  bool n_ha;
  int result;  // 0: no event
  uint32_t o_eq = 0, n_eq = 0, n_not = 0;
};

enum : uint32_t {
  U = 0x1, D = 0x2, UP = 0x4, WRC = 0x8, H = 0x10, S = 0x20, WH = 0x40, WS = 0x80, WR = 0x100, F = 0x200,
  WF = 0x400, DET = 0x2000, RC = 0x800000,
};
constexpr uint32_t PKG_STATE_MASK = 0x8027ff;

const rule failover_rules[] = {
    {U | D, false, WS, false, HXP_PKG_WAIT_START},
    {WR | D | U | WS, false, S, false, HXP_PKG_STARTING},
    {S | D | U, false, UP, false, HXP_PKG_UP},
    {UP, false, WH, false, HXP_PKG_WAIT_HALT},
    {UP, false, WRC, false, HXP_PKG_WAIT_RECONFIGURE},
    {WRC, false, RC, false, HXP_PKG_RECONFIGURING},
    {RC, false, UP, false, 0},
    {UP | RC | DET | WRC, false, WF, false, HXP_PKG_WAIT_FAIL},
    {UP | H, true, 0, true, HXP_PKG_HALT_ABORTED},
    {UP, false, F, false, HXP_PKG_FAILING},
    {WH | UP, true, H, false, HXP_PKG_HALTING},
    {WF, false, F, false, HXP_PKG_FAILING},
    {UP | DET | WH | WF | S | H | F | WR | WS | D, false, WR, false, HXP_PKG_WAIT_RELOCATE},
    {WR, true, D, false, HXP_PKG_DOWN},
    {S | UP | H | DET, false, D, false, HXP_PKG_DOWN},
    {U, false, D | WH | H | WF | F | WR | UP, false, 0},
    {S | WS | UP | WH | H | WF | F | WR | D, false, U, false, 0},
    {UP, false, DET, false, HXP_PKG_DETACHED},
    {DET, false, UP, false, HXP_PKG_REATTACHED},
    {U | DET, false, DET, false, 0},
};

enum : uint32_t {
  PU = 0x1, PD = 0x2, PUP = 0x4, PWH = 0x8, PH = 0x10, PS = 0x20, PF = 0x100, PWF = 0x200, PWS = 0x400,
  PWRC = 0x2000, PRC = 0x4000, PDET = 0x20000,
};
constexpr uint32_t P_NODE_MASK = 0x66fbf;

const rule multi_node_rules[] = {
    {0, false, PWS, false, HXP_PKG_WAIT_START},
    {PD | PU | PWS, false, PS, false, HXP_PKG_STARTING},
    {PS | PU | PD, false, PUP, false, HXP_PKG_UP},
    {PUP, false, PWH, false, HXP_PKG_WAIT_HALT},
    {PUP, false, PWRC, false, HXP_PKG_WAIT_RECONFIGURE},
    {PWRC, false, PRC, false, HXP_PKG_RECONFIGURING},
    {PRC, false, PUP, false, 0},
    {PUP | PRC | PDET, false, PWF, false, HXP_PKG_WAIT_FAIL},
    {PWH | PUP, false, PH, false, HXP_PKG_HALTING},
    {PWF | PUP, false, PF, false, HXP_PKG_FAILING},
    {PF | PS | PWF | PWH | PWS | PUP | PH | PDET, false, PD | PU, false, HXP_PKG_DOWN, 0, 0, PDET},
    {PUP, false, PDET, false, HXP_PKG_DETACHED},
    {PDET, false, PUP, false, HXP_PKG_REATTACHED},
    {PU, false, PD, false, 0},
    {PD, false, PU, false, 0},
    {0, false, 0, false, 0, 0x2, 0x82},
    {0, false, 0, false, -1, 0x82, 0x2},  // -1: logged again, no event
    {0, false, 0, false, 0, 0x802, 0x82},
};

bool side(uint32_t any, bool ha, uint32_t eq, uint32_t flags, bool has_ha, uint32_t mask) {
  if (eq != 0) return (flags & mask) == eq;
  if (any == 0 && !ha) return true;
  return (flags & any) != 0 || (ha && has_ha);
}

const rule* first_rule(const rule* rules, size_t n, uint32_t o, bool o_ha, uint32_t nw, bool n_ha, uint32_t mask) {
  for (size_t i = 0; i < n; i++) {
    const rule& r = rules[i];
    if (side(r.o_any, r.o_ha, r.o_eq, o, o_ha, mask) && side(r.n_any, r.n_ha, r.n_eq, nw, n_ha, mask) &&
        !(nw & r.n_not))
      return &r;
  }
  return nullptr;
}

void pkg_event(int code, pkg* o, pkg* n) {
  if (code > 0 && hxp.callbacks.pkg_change != nullptr)
    hxp.callbacks.pkg_change(code, hxp.previous_cl, hxp.current_cl, o, n);
}

uint32_t pkg_kind(const pkg* p) {
  return ntohl(p->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE);
}

void failover_changed(pkg* o, pkg* n) {
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "pkg=%s old_pkg_flags=0x%x new_pkg_flags=0x%x old_pkg_owner=%d new_pkg_owner=%d\n",
          n->pkg.pkg_name, o->flags, n->flags, int(o->current_owner), int(n->current_owner));
  if (running_analytics_daemon) {
    bool was = o->flags & CF_PKG_MAINTENANCE, is = n->flags & CF_PKG_MAINTENANCE;
    if (is && !was) {
      pkg_event(HXP_PKG_MAINTENANCE_ON, o, n);
      cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "package %s state: MAINTENANCE_ON\n", n->pkg.pkg_name);
    } else if (was && !is) {
      pkg_event(HXP_PKG_MAINTENANCE_OFF, o, n);
      cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "package %s state: MAINTENANCE_OFF\n", n->pkg.pkg_name);
    }
  }
  bool o_ha = o->flags2 & 0x4, n_ha = n->flags2 & 0x4;
  if ((o->flags & PKG_STATE_MASK) == (n->flags & PKG_STATE_MASK) && o_ha == n_ha) return;
  const rule* r = first_rule(failover_rules, std::size(failover_rules), o->flags, o_ha, n->flags, n_ha, PKG_STATE_MASK);
  if (r != nullptr) {
    pkg_event(r->result, o, n);
  } else if ((o->flags & PKG_STATE_MASK) != (n->flags & PKG_STATE_MASK) && listening_both()) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Error: Invalid package state change for %s: 0x%x (0x%x) -> 0x%x (0x%x)\n",
            n->pkg.pkg_name, o->flags & PKG_STATE_MASK, o->flags, n->flags & PKG_STATE_MASK, n->flags);
  }
}

void multi_node_changed(pkg* o, pkg* n) {
  cf_node* ln = local_node(hxp.current_cl);
  if (ln == nullptr) return;
  cf_p_node* op = cf_lookup_p_node(o, nid(ln));
  cf_p_node* np = cf_lookup_p_node(n, nid(ln));
  if (op == nullptr || np == nullptr) return;
  int level = (pkg_kind(n) & BCONFIG_PKG_SYSTEM_MULTI_NODE) && hxp.name == "hxmibd" ? 1 : 2;
  cl_clog(nullptr, CL_LOG_ACTION, level, HXP, "pkg=%s old_p_node_flags=0x%x new_p_node_flags=0x%x\n", n->pkg.pkg_name,
          op->flags, np->flags);
  if ((op->flags & P_NODE_MASK) == (np->flags & P_NODE_MASK)) return;
  const rule* r = first_rule(multi_node_rules, std::size(multi_node_rules), op->flags, false, np->flags, false, P_NODE_MASK);
  if (r != nullptr) {
    if (r->result < 0)
      cl_clog(nullptr, CL_LOG_ACTION, 5, HXP, "pkg=%s old_p_node_flags=0x%x new_p_node_flags=0x%x\n", n->pkg.pkg_name,
              op->flags, np->flags);
    else
      pkg_event(r->result, o, n);
  } else if (listening_both()) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
            "Error: Invalid package node state change for %s: 0x%x (0x%x) -> 0x%x (0x%x)\n", n->pkg.pkg_name,
            op->flags & P_NODE_MASK, op->flags, np->flags & P_NODE_MASK, np->flags);
  }
}

// ---- interfaces, services, subnets, addresses

void compare_network_interface_status(int initial) {
  if (quiet(initial) || hxp.callbacks.if_change == nullptr) return;
  cf_node* o = local_node(hxp.previous_cl);
  cf_node* n = local_node(hxp.current_cl);
  if (o == nullptr || n == nullptr) return;
  for (cf_net* oi : cf_each<cf_net>(o->nets)) {
    if (!(oi->flags & (CF_NET_HAS_IP | CF_NET_HB))) continue;
    cf_net* ni = cf_lookup_net_by_if_name(n, oi->net.if_name);
    if (ni != nullptr && ni->local_switch_peer_if_id != oi->local_switch_peer_if_id)
      hxp.callbacks.if_change(HXP_IF_PEER_CHANGED, hxp.previous_cl, hxp.current_cl, o, n, oi, ni);
  }
}

void service_status_changed(const char* name, int initial) {
  if (quiet(initial) || hxp.callbacks.service_change == nullptr || name == nullptr) return;
  cf_node* ln = local_node(hxp.current_cl);
  if (ln == nullptr || hxp.previous_cl == nullptr) return;
  pkg* np = nullptr;
  cf_p_service* ns = cf_find_p_service_by_name(hxp.current_cl, name, &np);
  pkg* op = np != nullptr ? cf_lookup_package(hxp.previous_cl, ntohl(np->pkg.pkg_id)) : nullptr;
  cf_p_service* os = op != nullptr ? cf_lookup_p_service(op, ns->service.service_id) : nullptr;
  if (ns == nullptr || os == nullptr) {
    cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Ignoring service %s\n", name);
    return;
  }
  cf_noded* od = cf_lookup_p_service_node(os, nid(ln));
  cf_noded* nd = cf_lookup_p_service_node(ns, nid(ln));
  if (od == nullptr || nd == nullptr) return;
  int o = od->status, n = nd->status, code = 0;
  if (o == n || (o == 0 && (n == 1 || n == 2)) || (o == 1 && n == 0)) return;
  if (o == 1 && n == 2)
    code = HXP_SERVICE_UP;
  else if ((o == 2 || o == 5) && n == 1)
    code = HXP_SERVICE_DOWN;
  else if (o == 2 && n == 5)
    code = HXP_SERVICE_DETACHED;
  else if (o == 5 && n == 2)
    code = HXP_SERVICE_REATTACHED;
  if (code != 0)
    hxp.callbacks.service_change(code, hxp.previous_cl, hxp.current_cl, op, np, os, ns);
  else if (listening_both())
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Error: Invalid service state change for %s: 0x%x -> 0x%x\n", name,
            o, n);
}

template <class S>
void compare_subnet_pair(S* o, S* n, int initial, const char* text, bool v6) {
  cf_node* ln = local_node(hxp.current_cl);
  if (ln == nullptr) return;
  auto find_d = [&](S* s) { return cf_find<cf_noded>(s->nodeds, [&](cf_noded* d) { return d->node_id == nid(ln); }); };
  auto net_of = [&](S* s) {
    cf_netd* m = cf_find<cf_netd>(s->members, [&](cf_netd* d) { return d->node_id == nid(ln); });
    return m != nullptr ? m->if_id : 0u;
  };
  cf_noded* od = find_d(o);
  cf_noded* nd = find_d(n);
  if (od == nullptr || nd == nullptr) return;
  uint32_t onet = net_of(o), nnet = net_of(n);
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "subnet=%s old_noded=%d new_noded=%d old_net_id=%d new_net_id=%d\n", text,
          od->status, nd->status, int(onet), int(nnet));
  int code = 0;
  if (!initial && od->status == 1 && nd->status == 2)
    code = HXP_SUBNET_UP;
  else if (!initial && od->status == 2 && nd->status == 1)
    code = HXP_SUBNET_DOWN;
  else if (onet == nnet || quiet(initial)) {
    if (od->status != nd->status && !(od->status == 0 && (nd->status == 1 || nd->status == 2)) && listening_both())
      cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Error: Invalid subnet state change for %s: 0x%x -> 0x%x\n", text,
              od->status, nd->status);
    return;
  } else if (nd->status == 2) {
    code = HXP_SUBNET_UP;
  } else if (nd->status == 1) {
    code = HXP_SUBNET_DOWN;
  }
  if (code == 0) return;
  if constexpr (std::is_same_v<S, cf_sub_net>) {
    if (hxp.callbacks.subnet_change != nullptr) hxp.callbacks.subnet_change(code, hxp.previous_cl, hxp.current_cl, o, n);
  } else {
    if (hxp.callbacks.subnet6_change != nullptr)
      hxp.callbacks.subnet6_change(code, hxp.previous_cl, hxp.current_cl, o, n);
  }
  (void)v6;
}

void subnet_status_changed(const char* name, int initial) {
  if (hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  if (name != nullptr) {
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) != 1) return;
    cf_sub_net* o = cf_lookup_sub_net(hxp.previous_cl, ntohl(a.s_addr));
    cf_sub_net* n = cf_lookup_sub_net(hxp.current_cl, ntohl(a.s_addr));
    if (o != nullptr && n != nullptr) compare_subnet_pair(o, n, initial, name, false);
    return;
  }
  for (cf_sub_net* o : cf_each<cf_sub_net>(hxp.previous_cl->sub_nets)) {
    cf_sub_net* n = cf_lookup_sub_net(hxp.current_cl, o->subnet);
    if (n == nullptr) continue;
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{htonl(o->subnet)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    compare_subnet_pair(o, n, initial, text, false);
  }
}

void subnet6_status_changed(const char* name, int initial) {
  if (hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  if (name != nullptr) {
    in6_addr a{};
    if (inet_pton(AF_INET6, name, &a) != 1) return;
    cf_sub_net6* o = cf_lookup_sub_net6(hxp.previous_cl, a.s6_addr);
    cf_sub_net6* n = cf_lookup_sub_net6(hxp.current_cl, a.s6_addr);
    if (o != nullptr && n != nullptr) compare_subnet_pair(o, n, initial, name, true);
    return;
  }
  for (cf_sub_net6* o : cf_each<cf_sub_net6>(hxp.previous_cl->sub_net6s)) {
    cf_sub_net6* n = cf_lookup_sub_net6(hxp.current_cl, o->subnet);
    if (n == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, o->subnet, text, sizeof text);
    compare_subnet_pair(o, n, initial, text, true);
  }
}

void ip_status_changed(const cf_status_entry* e, bool v6) {
  if (quiet(e->initial_value) || hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  cf_status_value v(e);
  const uint8_t* addr = v6 ? v.gbytes(62, 16) : v.gbytes(32, 4);
  uint32_t pkg_id = v.gw(v6 ? 80 : 36);
  if (v.short_read()) return;
  pkg* op = cf_lookup_package(hxp.previous_cl, pkg_id);
  pkg* np = cf_lookup_package(hxp.current_cl, pkg_id);
  if (op == nullptr || np == nullptr) return;
  if (!v6) {
    uint32_t a;
    memcpy(&a, addr, 4);
    cf_p_ip_addr* oa = cf_lookup_p_ip_addr(op, a);
    cf_p_ip_addr* na = cf_lookup_p_ip_addr(np, a);
    if (oa == nullptr && na != nullptr) {
      if (hxp.callbacks.config_loaded != nullptr) hxp.callbacks.config_loaded(hxp.current_cl);
      if (hxp.callbacks.ip_change != nullptr)
        hxp.callbacks.ip_change(HXP_ADDRESS_ADDED, hxp.previous_cl, hxp.current_cl, op, np, nullptr, na);
    } else if (oa != nullptr && na == nullptr && hxp.callbacks.ip_change != nullptr) {
      hxp.callbacks.ip_change(HXP_ADDRESS_REMOVED, hxp.previous_cl, hxp.current_cl, op, np, oa, nullptr);
    }
    return;
  }
  cf_p_ip6_addr* oa = cf_lookup_p_ip6_addr(op, addr);
  cf_p_ip6_addr* na = cf_lookup_p_ip6_addr(np, addr);
  if (oa == nullptr && na != nullptr) {
    if (hxp.callbacks.config_loaded != nullptr) hxp.callbacks.config_loaded(hxp.current_cl);
    if (hxp.callbacks.ip6_change != nullptr)
      hxp.callbacks.ip6_change(HXP_ADDRESS_ADDED, hxp.previous_cl, hxp.current_cl, op, np, nullptr, na);
  } else if (oa != nullptr && na == nullptr && hxp.callbacks.ip6_change != nullptr) {
    hxp.callbacks.ip6_change(HXP_ADDRESS_REMOVED, hxp.previous_cl, hxp.current_cl, op, np, oa, nullptr);
  }
}

void every_package(int initial) {
  for (pkg* p : cf_each<pkg>(hxp.current_cl->pkgs)) package_status_changed(p->pkg.pkg_name, initial);
}

}  // namespace

void compare_cluster_status(int initial) {
  if (quiet(initial) || hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  if (!running_analytics_daemon) {
    cf_node* o = local_node(hxp.previous_cl);
    cf_node* n = local_node(hxp.current_cl);
    if (o != nullptr && n != nullptr && (hxp.callbacks.node_change != nullptr || hxp.callbacks.cluster_event != nullptr))
      compare_cluster_status_for_nodes(o, n);
    if (n != nullptr && hxp.previous_cl->coordinator_id != 0 && hxp.current_cl->coordinator_id != 0 &&
        nid(n) == hxp.current_cl->coordinator_id && hxp.previous_cl->coordinator_id != hxp.current_cl->coordinator_id)
      cluster_event(HXP_CLUSTER_NEW_COORDINATOR);
    return;
  }
  bool current_longer = hxp.previous_cl->nodes.count < hxp.current_cl->nodes.count;
  cl* walk = current_longer ? hxp.current_cl : hxp.previous_cl;
  cl* other = current_longer ? hxp.previous_cl : hxp.current_cl;
  for (cf_node* x : cf_each<cf_node>(walk->nodes)) {
    cf_node* y = cf_lookup_node(other, nid(x));
    if (y == nullptr) continue;
    if (current_longer)
      compare_cluster_status_for_nodes(y, x);
    else
      compare_cluster_status_for_nodes(x, y);
  }
}

void package_status_changed(const char* name, int initial) {
  if (quiet(initial) || hxp.callbacks.pkg_change == nullptr || name == nullptr) return;
  if (hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  pkg* o = cf_lookup_package_by_name(hxp.previous_cl, name);
  pkg* n = cf_lookup_package_by_name(hxp.current_cl, name);
  if (o == nullptr || n == nullptr) return;
  bool switching = ((o->flags ^ n->flags) & CF_PKG_SWITCHING) != 0;
  for (cf_p_node* op : cf_each<cf_p_node>(o->nodes)) {
    cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "old_p_node id=%d flags=0x%x\n", int(ntohl(op->node.node_id)), op->flags);
    cf_p_node* np = cf_lookup_p_node(n, ntohl(op->node.node_id));
    if (np != nullptr) {
      cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "new_p_node id=%d flags=0x%x\n", int(ntohl(np->node.node_id)), np->flags);
      if ((op->flags ^ np->flags) & CF_P_NODE_SWITCHING) switching = true;
    } else if (!(op->flags & CF_P_NODE_SWITCHING)) {
      switching = true;
    }
  }
  if (switching) pkg_event(HXP_PKG_SWITCHING_CHANGED, o, n);
  if (pkg_kind(o) == 0)
    failover_changed(o, n);
  else
    multi_node_changed(o, n);
}

void compare_status(const cf_status_entry* e) {
  if (!hxp.events_enabled) return;
  if (e != nullptr) {
    int initial = int(e->initial_value);
    switch (e->type) {
      case 1:
        compare_network_interface_status(initial);
        break;
      case 2:
        service_status_changed(e->name, initial);
        break;
      case 3:
        compare_cluster_status(initial);
        if (hxp.current_cl != nullptr) every_package(initial);
        break;
      case 4:
        subnet_status_changed(e->name, initial);
        break;
      case 5:
        package_status_changed(e->name, initial);
        break;
      case 7:
        ip_status_changed(e, false);
        break;
      case 13:
        subnet6_status_changed(e->name, initial);
        break;
      case 14:
        ip_status_changed(e, true);
        break;
      default:
        break;
    }
    return;
  }
  if (hxp.previous_cl == nullptr || hxp.current_cl == nullptr) return;
  compare_cluster_status(0);
  cf_node* ln = local_node(hxp.current_cl);
  if (ln == nullptr || !(hxp.current_state == HXP_LISTENING_FOR_STATUS || (ln->flags & CF_NODE_HALTED))) return;
  compare_network_interface_status(0);
  subnet_status_changed(nullptr, 0);
  subnet6_status_changed(nullptr, 0);
  every_package(0);
}
