// The network stage of the cluster verification (see cf_verify.h): the
// interfaces, subnets, routes and bridged nets of the new record against a
// copy of the same nodes that discovery built from what they report now,
// the count of heartbeat networks and the rules tied to it.
//
// Nothing here stops at an unknown node, interface or subnet: it is
// reported and the checks that need it are skipped.  Only the TWO_NODE and
// MEMBER_TIMEOUT rules end the verification.  The probed copy is only
// read; the new record gets the ppa, type and hardware address its
// configuration left open.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "config/model/cf_cm1.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_text.h"
#include "config/model/cf_yo_view.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

constexpr uint32_t kInfiniBand = 33;

std::string name_of(const cf_net* n) { return std::string(n->net.if_name, strnlen(n->net.if_name, sizeof n->net.if_name)); }
std::string v4(uint32_t host_order) { return cf_yo_dotted(htonl(host_order)); }
bool hb_interface(const cf_net* n) { return (ntohl(n->net.ip_flags) & BCONFIG_HB_NET) != 0; }
bool in_route(const cf_routed_sub_net* r) { return r != nullptr && r->conns.count > 1; }
bool hb_route(const cf_routed_sub_net* r) { return r != nullptr && (r->flags & 0x1) != 0; }

struct Stage {
  cl* c;
  cl_clogh* log;
  int pending;

  // An error of the stage: External error, level 0, the record's pending
  // result EINVAL, the network error count raised when counted.
  void error(cl_list* list, int type, int subtype, const std::string& text, bool counted = true) {
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, list, type, subtype, text);
    pending = EINVAL;
    if (counted) c->verify_counts[CF_NET_ERROR_COUNT]++;
  }
  void node_error(cf_node* n, int subtype, const std::string& text, bool counted = true) {
    error(&n->errors, CF_NODE_ERR_NETWORK, subtype, text, counted);
  }
  void cl_error(int type, int subtype, const std::string& text, bool counted = true) {
    error(&c->errors, type, subtype, text, counted);
  }
  void warning(int subtype, const std::string& text) {
    cf_pkg_finding(log, CL_LOG_EVENT, 0, &c->warnings, CF_CL_ERR_NETWORK, subtype, text);
  }
};

void check_ip6s(Stage& st, cf_node* n, cf_net* i, cf_net* pi) {
  const char* node = n->node.node_name;
  const int ppa = int(ntohl(i->net.ppa));
  for (cf_ip6* x : cf_each<cf_ip6>(i->ip6s)) {
    cf_ip6* y = cf_lookup_ip6(pi, x->addr);
    if (y == nullptr) {
      st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: Unable to find IPv6 address %s on node %s for network interface of NM_ID %d\n",
                                cf_yo_addr6(x->addr).c_str(), node, ppa));
      continue;
    }
    if (memcmp(x->subnet, y->subnet, sizeof x->subnet) != 0)
      st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: Invalid IPv6 subnet (%s) for network interface %s NM_ID %d \n",
                                cf_yo_addr6(x->subnet).c_str(), node, ppa));
    if (memcmp(x->prefix_mask, y->prefix_mask, sizeof x->prefix_mask) != 0)
      st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: Invalid IPv6 netmask (%s) for network interface %s NM_ID %d \n",
                                cf_yo_addr6(x->prefix_mask).c_str(), node, ppa));
  }
}

// One interface against its probed counterpart; the open values filled.
void check_interface(Stage& st, cf_node* n, cf_net* i, cf_net* pi) {
  const char* node = n->node.node_name;
  if (pi == nullptr) {
    st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                  cf_pkg_text("ERROR: Invalid network interface at %s NM_ID %d\n", node, int(ntohl(i->net.ppa))), false);
    return;
  }
  if (i->net.ppa == 0) i->net.ppa = pi->net.ppa;
  if (i->net.type == 0) i->net.type = pi->net.type;
  const int ppa = int(ntohl(i->net.ppa));
  if (i->net.ppa != pi->net.ppa || i->net.type != pi->net.type)
    st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                  cf_pkg_text("ERROR: Invalid network interface at %s NM_ID %d (%d != %d or %d != %d)\n", node, ppa, ppa,
                              int(ntohl(pi->net.ppa)), int(ntohl(i->net.type)), int(ntohl(pi->net.type))));
  if (i->net.subnet != 0 && i->net.subnet != pi->net.subnet)
    st.node_error(n, CF_NODE_ERR_SUB_SUBNET,
                  cf_pkg_text("ERROR: Invalid subnet (%s) for network interface at %s NM_ID %d\n",
                              cf_yo_dotted(i->net.subnet).c_str(), node, ppa));
  if (i->net.netmask != 0 && i->net.netmask != pi->net.netmask)
    st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                  cf_pkg_text("ERROR: Invalid netmask (%s) for network interface at %s NM_ID %d\n",
                              cf_yo_dotted(i->net.netmask).c_str(), node, ppa));
  if (i->net.ip_addr != 0 && i->net.ip_addr != pi->net.ip_addr)
    st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                  cf_pkg_text("ERROR: Invalid IP (%s) for network interface at %s NM_ID %d\n",
                              cf_yo_dotted(i->net.ip_addr).c_str(), node, ppa));
  // Hardware addresses: lengths are taken no further than the field holds.
  const size_t field = sizeof i->net.hw_addr;
  if (i->net.mac_addr_length == 0) {
    memcpy(i->net.hw_addr, pi->net.hw_addr, field);
    i->net.mac_addr_length = pi->net.mac_addr_length;
  } else {
    const size_t probed = std::min<size_t>(ntohl(pi->net.mac_addr_length), field);
    if (i->net.mac_addr_length != pi->net.mac_addr_length || memcmp(i->net.hw_addr, pi->net.hw_addr, probed) != 0)
      st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                    cf_pkg_text("Invalid MAC address (0x%s should be 0x%s) for network interface at %s NM_ID %d\n",
                                cf_yo_hw_text(i->net.hw_addr, field, i->net.mac_addr_length).c_str(),
                                cf_yo_hw_text(pi->net.hw_addr, field, pi->net.mac_addr_length).c_str(), node, ppa));
  }
  if (i->net.br_net_id == 0)
    st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                  cf_pkg_text("ERROR: No bridged net specified for NM_ID %d at %s\n", ppa, node));
  if (i->ip6s.count > 0) check_ip6s(st, n, i, pi);
}

// IPv4 step 5.7 / IPv6 step 3: other interfaces of the entry's node on the
// same subnet.
void same_node_check(Stage& st, const cl_list& members, const cf_netd* e, cf_node* n, cf_net* i,
                     const std::string& subnet) {
  for (cf_netd* o : cf_each<cf_netd>(members)) {
    if (o == e || o->node_id != e->node_id || o->if_id == e->if_id) continue;
    cf_net* other = cf_lookup_net(n, o->if_id);
    if (other == nullptr)
      st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET,
                  cf_pkg_text("ERROR: Invalid interface in subnet interface list for %s, %d\n", subnet.c_str(),
                              int(o->if_id)));
    else
      st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET,
                  cf_pkg_text("ERROR: Too many interfaces on %s for subnet %s, %s and %s\n", n->node.node_name,
                              subnet.c_str(), name_of(i).c_str(), name_of(other).c_str()));
  }
}

// The entry's node and interface, or null after the error.
bool member_of(Stage& st, const cf_netd* e, const std::string& subnet, cf_node** n, cf_net** i) {
  *n = cf_lookup_node(st.c, e->node_id);
  if (*n == nullptr) {
    st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET,
                cf_pkg_text("ERROR: Invalid node in subnet interface list for %s, %d\n", subnet.c_str(), int(e->node_id)));
    return false;
  }
  *i = cf_lookup_net(*n, e->if_id);
  if (*i == nullptr) {
    st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET,
                cf_pkg_text("ERROR: Invalid interface in subnet interface list for %s, %d\n", subnet.c_str(),
                            int(e->if_id)));
    return false;
  }
  return true;
}

std::string attribute_text(bool tagged, const std::string& subnet, const cf_net* i, const char* node) {
  return tagged ? cf_pkg_text("ERROR: Subnet %s is tagged for heartbeats but %s on %s is configured as stationary. "
                              "\nNetwork attribute of a subnet must be configured identically on all the specified nodes \n",
                              subnet.c_str(), name_of(i).c_str(), node)
                : cf_pkg_text("ERROR: Subnet %s isn't tagged for heartbeats but %s on %s is configured as heartbeat. "
                              "\nNetwork attribute of a subnet must be configured identically on all the specified nodes \n",
                              subnet.c_str(), name_of(i).c_str(), node);
}

}  // namespace

int cf_verify_network_consistency(cl* c, cl* probed, int pending, int* stop, cl_clogh* log) {
  Stage st{c, log, pending};
  *stop = 0;
  int all_redundant = 1;
  uint32_t hb_type = CF_HB_TYPE_NONE;
  int v4_count = 0, v6_count = 0;
  bool hb_route_mark = false, route_mark = false;
  int standby = 1;

  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    cf_node* pn = probed != nullptr ? cf_lookup_node(probed, ntohl(n->node.node_id)) : nullptr;
    if (n->nets.count == 0)
      st.node_error(n, CF_NODE_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: No network interfaces specified for node %s\n", n->node.node_name), false);
    for (cf_net* i : cf_each<cf_net>(n->nets))
      check_interface(st, n, i, pn != nullptr ? cf_lookup_net(pn, ntohl(i->net.if_id)) : nullptr);
    int redundancy = 0, several = 0;
    cf_find_hb_interfaces(n, &redundancy, &hb_type, &several, log);
    if (!redundancy) all_redundant = 0;
  }

  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    const std::string subnet = v4(s->subnet);
    cf_sub_net* ps = probed != nullptr ? cf_lookup_sub_net(probed, s->subnet) : nullptr;
    if (ps == nullptr)
      st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, cf_pkg_text("ERROR: Unable to find subnet %s\n", subnet.c_str()));
    cf_routed_sub_net* rg = cf_lookup_routed_sub_net_by_subnet(c, s->subnet);
    const bool routed = in_route(rg);
    if (routed) route_mark = true;
    const bool probed_routed = ps != nullptr && in_route(cf_lookup_routed_sub_net_by_subnet(probed, s->subnet));
    const bool hb_subnet = (s->flags & CF_SUB_NET_HB) != 0;
    if (hb_subnet && !routed) {
      if (ps != nullptr && ps->word != 1 && !probed_routed)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT,
                    cf_pkg_text("ERROR: Heartbeat subnet %s is not available on all nodes.\n", subnet.c_str()));
      v4_count++;
    }
    if (rg != nullptr) {
      cf_routed_sub_net* prg = ps != nullptr ? cf_lookup_routed_sub_net_by_subnet(probed, s->subnet) : nullptr;
      if (hb_route(rg) && routed && in_route(prg) && prg->word != 1)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT,
                    cf_pkg_text("ERROR: Heartbeat route %d is not available on all nodes.\n", int(rg->route_id)));
      if (!hb_route(rg) && !hb_subnet && standby == 1) standby = cf_validate_subnets_have_standby(c, s);
    }
    for (cf_netd* e : cf_each<cf_netd>(s->members)) {
      cf_node* n = nullptr;
      cf_net* i = nullptr;
      if (!member_of(st, e, subnet, &n, &i)) continue;
      const char* node = n->node.node_name;
      const bool hb_if = hb_interface(i);
      if (hb_if && !hb_subnet && !routed)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, attribute_text(false, subnet, i, node));
      else if (hb_if && routed && !hb_route(rg))
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT,
                    cf_pkg_text("ERROR: Route id %d isn't tagged for heartbeats but %s on %s is.\n", int(rg->route_id),
                                name_of(i).c_str(), node));
      else if (!hb_if && hb_subnet && !routed)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT, attribute_text(true, subnet, i, node));
      else if (!hb_if && routed && hb_route(rg))
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT,
                    cf_pkg_text("ERROR: Route id %d is tagged for heartbeats but %s on %s isn't.\n", int(rg->route_id),
                                name_of(i).c_str(), node));
      same_node_check(st, s->members, e, n, i, subnet);
    }
  }
  for (cf_routed_sub_net* r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
    if (!hb_route(r) || !in_route(r)) continue;
    v4_count++;
    hb_route_mark = true;
  }

  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    const std::string subnet = cf_yo_addr6(s->subnet);
    cf_sub_net6* ps = probed != nullptr ? cf_lookup_sub_net6(probed, s->subnet) : nullptr;
    if (ps == nullptr)
      st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, cf_pkg_text("ERROR: Unable to find subnet %s\n", subnet.c_str()));
    const bool hb_subnet = (s->flags & CF_SUB_NET_HB) != 0;
    if (hb_subnet) {
      if (ps != nullptr && ps->word != 1)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET,
                    cf_pkg_text("ERROR: Heartbeat subnet %s is not available on all nodes.\n", subnet.c_str()));
      v6_count++;
    }
    for (cf_netd* e : cf_each<cf_netd>(s->members)) {
      cf_node* n = nullptr;
      cf_net* i = nullptr;
      if (!member_of(st, e, subnet, &n, &i)) continue;
      if (cf_ip6* x = cf_lookup_ip6_by_subnet6(i, s->subnet)) {
        const bool hb_addr = (ntohl(x->addr_flags) & BCONFIG_HB_NET) != 0;
        if (hb_addr && !hb_subnet)
          st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT, attribute_text(false, subnet, i, n->node.node_name));
        else if (!hb_addr && hb_subnet)
          st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT, attribute_text(true, subnet, i, n->node.node_name));
      }
      same_node_check(st, s->members, e, n, i, subnet);
    }
  }

  const bool several_nodes = c->nodes.count > 1;
  if (v4_count == 0 && v6_count == 0 && several_nodes)
    st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT, "ERROR: No heartbeat network interfaces specified.\n", false);

  for (cf_br_net* b : cf_each<cf_br_net>(c->br_nets)) {
    for (cf_netd* e : cf_each<cf_netd>(b->members)) {
      cf_node* n = cf_lookup_node(c, e->node_id);
      if (n == nullptr) {
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: Invalid node ID in bridged net %d interface list, %d\n", int(b->br_net_id),
                                int(e->node_id)),
                    false);
        continue;
      }
      if (cf_lookup_net(n, e->if_id) == nullptr)
        st.cl_error(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_INTERFACE,
                    cf_pkg_text("ERROR: Invalid interface ID in bridged net %d interface list, %d\n", int(b->br_net_id),
                                int(e->if_id)));
    }
  }

  // The heartbeat rules; the first three end the verification.
  auto end_now = [&](int type, int subtype, const std::string& text) {
    st.cl_error(type, subtype, text, false);
    *stop = 1;
    return EINVAL;
  };
  const int hb_networks = v4_count + v6_count;
  if (ntohl(c->cluster.flags) & BCONFIG_CL_FAILOVER_2NODE) {
    if (cf_is_swiftel_installed(c, log) == 0)
      return end_now(CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC,
                     "ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but Swiftel is not installed on every node. "
                     "Change\nFAILOVER_OPTIMIZATION to NONE or install Swiftel on all cluster nodes.\n");
    if (hb_networks <= 1)
      return end_now(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_HEARTBEAT,
                     "ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but the cluster is configured\nwith single "
                     "heartbeat subnet. Change FAILOVER_OPTIMIZATION to NONE or\nconfigure more than one heartbeat "
                     "network.\n");
  }
  uint64_t member_timeout = 0;
  std::string written;
  const cf_seconds_read mt = cf_map_seconds_us(c->cluster_config, "member_timeout", true, &member_timeout, &written);
  if (mt == cf_seconds_read::invalid)
    return end_now(CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS,
                   cf_pkg_text("ERROR: MEMBER_TIMEOUT of %s is not supported\n", written.c_str()));
  if (member_timeout == 0)
    return end_now(CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS, "ERROR: MEMBER_TIMEOUT of 0 is not supported\n");
  const uint64_t lower =
      uint64_t(cf_compute_network_local_switch_time(hb_type, ntohl(c->cluster.network_polling_interval))) +
      CF_MEMBER_TIMEOUT_MARGIN_US;
  if (several_nodes && hb_networks <= 1 && member_timeout < lower)
    return end_now(CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS,
                   cf_pkg_text("ERROR: MEMBER_TIMEOUT of %llu is not supported in a cluster configured\nwith single "
                               "heartbeat subnet using %s network interfaces.\nChange MEMBER_TIMEOUT to at least %llu or "
                               "configure more than one heartbeat network.\n",
                               static_cast<unsigned long long>(member_timeout),
                               hb_type == kInfiniBand ? "InfiniBand" : "Ethernet", static_cast<unsigned long long>(lower)));

  // Membership ratios of this node's platform variables that leave the
  // survivors of a lost member no room for a software reset before their
  // own safety deadline: hxcored refuses to start with them.
  if (several_nodes && ntohl(c->cluster.membership_version) > 3) {
    initalize_cm2_ratios_from_env(log);
    yo* params = cf_cl_to_cm2_params_yo(c, log);
    cm2_parameters_configure(params, log);
    char room[512];
    if (cm2_check_reset_room(room, sizeof room) != 0)
      st.warning(CF_CL_ERR_SUB_PARAMETERS,
                 std::string("WARNING: ") + room + "hxcored refuses to start with these values.\n");
    cm2_parameters_unconfigure();
    yo_delete(&params);
  }

  if (v4_count < 2 && v6_count < 2 && several_nodes && !(v4_count == 1 && v6_count == 1)) {
    if (hb_route_mark)
      st.warning(CF_CL_ERR_SUB_HEARTBEAT,
                 "\nWARNING: Minimum cross-subnet configuration requirements for heartbeat\nhave not been met. \nTwo or "
                 "more heartbeat networks are required in the cluster\nwhen a routed subnet is configured as heartbeat.\n");
    else if (!all_redundant)
      st.warning(CF_CL_ERR_SUB_HEARTBEAT,
                 "WARNING: Minimum network configuration requirements for the cluster have \nnot been met. Minimum network "
                 "configuration requirements are:\n - 2 or more heartbeat networks OR\n - 1 heartbeat network with local "
                 "switch (Quillux Only) OR\n - 1 heartbeat network using Tethra with 2 trunk members (Quillux Only) OR\n - "
                 "1 heartbeat network using bonding (mode 1 or 4) with 2 slaves (Linux Only)\n");
  }
  if (route_mark && standby == 0)
    st.warning(CF_CL_ERR_SUB_STATIONARY,
               "\nWARNING: Minimum cross-subnet network configuration requirements\nfor non-heartbeat networks in the "
               "cluster have not been met. \nAll non-heartbeat networks must be configured with \nlocal switch on all "
               "nodes in the cluster.\n");
  return st.pending;
}
