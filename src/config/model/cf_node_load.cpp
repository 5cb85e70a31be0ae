// Loading /nodes/<node> and the objects below it: the node value, its
// interfaces (the lan value, the IPv4 and IPv6 address values, their peers
// objects) and its capacities (see cf_load.h for the conventions).
//
// The stored tree keeps each node before its children; an interface is
// found by the id its values carry and made by whichever of its values
// comes first.  Values shorter than the fields the loader reads, IPv6
// address flags other than 0 or the heartbeat bit, a second value for one
// interface and peers objects of unknown interfaces or addresses make the
// tree corrupt: the object is refused and the load fails.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_log.h"

namespace {

// The lan value up to its bridged network id; the long hardware address
// that follows is read only for type 33.
constexpr size_t kLanMin = offsetof(bconfig_lan, long_hw_addr);
constexpr size_t kIpMin = BCONFIG_IP_SIZE_NO_ROUTE;

cf_net* net_by_id(cf_node* n, uint32_t held_if_id) {
  cf_net* e = cf_find<cf_net>(n->nets, [&](cf_net* x) { return x->net.if_id == held_if_id; });
  if (e == nullptr) {
    e = cf_append<cf_net>(n->nets);
    e->net.if_id = held_if_id;
  }
  return e;
}

// Keeps a peers object in *slot, or frees it when one is kept already.
int keep_peers(cl_config_object*& slot, cl_config_object* o) {
  if (slot != nullptr) return cf_load_skip(o);
  slot = o;
  return 0;
}

int load_lan(cf_node* n, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 4) return cf_load_skip(o);
  if (count > 5) {
    if (!cf_name_is(name, 5, "peers")) return cf_load_unknown(o, log);
    cf_net* e = cf_lookup_net_by_if_name(n, get_cdb_name_element(name, 4));
    if (e == nullptr) return cf_load_corrupt(o, "peers of an interface that was not loaded", log);
    return keep_peers(e->lan_peer_object, o);
  }
  cf_value v = cf_object_value(o);
  if (v.size < kLanMin) return cf_load_corrupt(o, "interface value too short", log);
  bconfig_lan lan;
  decode_bconfig_lan(&lan, v.bytes, v.size);
  if (ntohl(lan.type) == BCONFIG_LAN_TYPE_LONG_HW_ADDR && v.size < sizeof(bconfig_lan))
    return cf_load_corrupt(o, "interface value too short for its hardware address", log);
  constexpr size_t at = offsetof(bconfig_lan, if_name);
  if (bconfig_text_overlong(v.bytes, v.size, at, sizeof lan.if_name)) {
    const char* text = static_cast<const char*>(v.bytes) + at;
    std::string shown(text, strnlen(text, v.size - at));
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "NETWORK_INTERFACE name %s is too long, its length should not exceed %d characters.\n",
            shown.c_str(), static_cast<int>(CF_IF_NAME_MAX));
    cl_config_destroy_object(o);
    return -1;
  }
  cf_net* e = net_by_id(n, lan.if_id);
  if (e->lan_object != nullptr) return cf_load_corrupt(o, "second interface value for one id", log);
  cf_net_copy_lan(&e->net, &lan);
  e->flags |= ntohl(lan.lan_flags) | CF_NET_LAN_LOADED;
  e->lan_object = o;
  return 0;
}

int load_ip_address(cf_node* n, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < kIpMin) return cf_load_corrupt(o, "IPv4 address value too short", log);
  bconfig_ip ip;
  decode_bconfig_ip(&ip, v.bytes, v.size);  // a 24-byte value has route id 0
  cf_net* e = net_by_id(n, ip.if_id);
  if (e->ip_object != nullptr) return cf_load_corrupt(o, "second IPv4 address for one interface", log);
  cf_net_copy_ip(&e->net, &ip);
  if (ntohl(ip.flags) & BCONFIG_HB_NET)
    e->flags |= CF_NET_HB;
  else if (ip.ip_addr != 0)
    e->flags |= CF_NET_HAS_IP;
  e->ip_object = o;
  return 0;
}

int load_ip6_address(cf_node* n, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < sizeof(bconfig_ip6)) return cf_load_corrupt(o, "IPv6 address value too short", log);
  bconfig_ip6 ip6;
  decode_bconfig_ip6(&ip6, v.bytes, v.size);
  uint32_t flags = ntohl(ip6.flags);
  if (flags != 0 && !(flags & BCONFIG_HB_NET))
    return cf_load_corrupt(o, "IPv6 address flags neither 0 nor heartbeat", log);
  cf_net* e = net_by_id(n, ip6.if_id);
  auto* a = cf_append<cf_ip6>(e->ip6s);
  memcpy(a->addr, ip6.addr, sizeof a->addr);
  memcpy(a->prefix_mask, ip6.prefix_mask, sizeof a->prefix_mask);
  memcpy(a->subnet, ip6.subnet, sizeof a->subnet);
  a->addr_flags |= ip6.flags;
  static const unsigned char zero[16] = {};
  if (flags & BCONFIG_HB_NET)
    a->flags |= CF_NET_HB;
  else if (memcmp(a->addr, zero, sizeof zero) != 0)
    a->flags |= CF_NET_HAS_IP;
  a->ip6_object = o;
  return 0;
}

int load_ip4_peers(cf_node* n, const char* addr_text, cl_config_object* o, cl_clogh* log) {
  in_addr addr;
  if (inet_aton(addr_text, &addr) == 0) return cf_load_corrupt(o, "peers of an address that does not parse", log);
  cf_net* e = cf_find<cf_net>(n->nets, [&](cf_net* x) { return x->net.ip_addr == addr.s_addr; });
  if (e == nullptr) return cf_load_corrupt(o, "peers of an address that was not loaded", log);
  return keep_peers(e->ip_peer_object, o);
}

int load_ip6_peers(cf_node* n, const char* addr_text, cl_config_object* o, cl_clogh* log) {
  unsigned char addr[16];
  if (inet_pton(AF_INET6, addr_text, addr) != 1)
    return cf_load_corrupt(o, "peers of an address that does not parse", log);
  for (cf_net* e : cf_each<cf_net>(n->nets)) {
    if (cf_ip6* a = cf_lookup_ip6(e, addr)) return keep_peers(a->ip6_peer_object, o);
  }
  return cf_load_corrupt(o, "peers of an address that was not loaded", log);
}

// ip and ip6 share their shape: address/<a> (6), address/<a>/peers (7),
// address/<a>/subnet or lan (7, not read), subnets (5, not read).
int load_ip(cf_node* n, bool v6, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 4) return cf_load_skip(o);
  if (cf_name_is(name, 4, "subnets") && count == 5) return cf_load_skip(o);
  if (!cf_name_is(name, 4, "address")) return cf_load_unknown(o, log);
  if (count == 5) return cf_load_skip(o);
  if (count == 6) return v6 ? load_ip6_address(n, o, log) : load_ip_address(n, o, log);
  if (count == 7 && cf_name_is(name, 6, "peers")) {
    const char* addr = get_cdb_name_element(name, 5);
    return v6 ? load_ip6_peers(n, addr, o, log) : load_ip4_peers(n, addr, o, log);
  }
  if (count == 7 && (cf_name_is(name, 6, "subnet") || cf_name_is(name, 6, "lan"))) return cf_load_skip(o);
  return cf_load_unknown(o, log);
}

int load_node(cl* c, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < sizeof(bconfig_node)) return cf_load_corrupt(o, "node value too short", log);
  auto* n = cf_append<cf_node>(c->nodes);
  decode_bconfig_node(&n->node, v.bytes, v.size);
  n->node_object = o;
  n->flags |= CF_NODE_FROM_CDB;
  return 0;
}

}  // namespace

int add_nodes_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count <= 1) return cf_load_skip(o);
  if (count == 2) return load_node(c, o, log);
  cf_node* n = cf_lookup_node_by_name(c, get_cdb_name_element(name, 1));
  if (n == nullptr) return cf_load_corrupt(o, "child of a node that was not loaded", log);
  if (cf_name_is(name, 2, "capacities")) return add_node_capacity_object(n, name, o, log);
  if (!cf_name_is(name, 2, "networks")) return cf_load_unknown(o, log);
  if (count == 3) return cf_load_skip(o);
  if (cf_name_is(name, 3, "lan")) return load_lan(n, name, count, o, log);
  if (cf_name_is(name, 3, "ip")) return load_ip(n, false, name, count, o, log);
  if (cf_name_is(name, 3, "ip6")) return load_ip(n, true, name, count, o, log);
  return cf_load_unknown(o, log);
}
