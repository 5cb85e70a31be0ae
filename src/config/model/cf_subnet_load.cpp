// Loading /networks: the cluster's IPv4 subnets (/networks/ip/subnets/<a.b.c.d>)
// and IPv6 subnets (/networks/ip6/subnets/<address>) with their "ips"
// objects and polling targets (see cf_load.h for the conventions).
//
// A subnet comes before its children and is found again by the address
// its path names; a child of a subnet that was not loaded, a value shorter
// than the words read, or a target name too long for its field make the
// tree corrupt.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_lookup.h"

namespace {

constexpr size_t kSubnetMin = offsetof(bconfig_sub_net, flags);
constexpr size_t kSubnet6Min = offsetof(bconfig_sub_net6, flags);

// Children of one subnet: "ips" (5) and polling_targets/<target> (6).
// Target is the polling-target element type; read fills one from the value.
template <class Target, class Read>
int load_children(cl_config_object*& ips, cl_list& targets, size_t target_min, Read read,
                  const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 5 && cf_name_is(name, 4, "ips")) {
    cl_config_destroy_object(ips);
    ips = o;
    return 0;
  }
  if (!cf_name_is(name, 4, "polling_targets") || count > 6) return cf_load_unknown(o, log);
  if (count == 5) return cf_load_skip(o);
  cf_value v = cf_object_value(o);
  if (v.size < target_min) return cf_load_corrupt(o, "polling target value too short", log);
  const char* text = get_cdb_name_element(name, 5);
  if (strlen(text) >= sizeof Target::addr_text)
    return cf_load_corrupt(o, "polling target name too long", log);
  auto* t = cf_append<Target>(targets);
  memcpy(t->addr_text, text, strlen(text) + 1);
  read(t, v);
  t->object = o;
  return 0;
}

int load_ip4(cl* c, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 4) {
    cf_value v = cf_object_value(o);
    if (v.size < kSubnetMin) return cf_load_corrupt(o, "subnet value too short", log);
    bconfig_sub_net sn;
    decode_bconfig_sub_net(&sn, v.bytes, v.size);
    auto* s = cf_append<cf_sub_net>(c->sub_nets);
    s->subnet = ntohl(sn.subnet);
    s->netmask = ntohl(sn.netmask);
    s->flags = v.size >= sizeof(bconfig_sub_net) ? ntohl(sn.flags) : 1;
    s->subnet_object = o;
    return 0;
  }
  in_addr addr;
  if (inet_aton(get_cdb_name_element(name, 3), &addr) == 0)
    return cf_load_corrupt(o, "subnet name does not parse", log);
  cf_sub_net* s = cf_lookup_sub_net(c, ntohl(addr.s_addr));
  if (s == nullptr) return cf_load_corrupt(o, "child of a subnet that was not loaded", log);
  auto read = [](cf_polling_target* t, cf_value v) {
    bconfig_polling_target pt;
    decode_bconfig_polling_target(&pt, v.bytes, v.size);
    t->addr = ntohl(pt.addr);
  };
  return load_children<cf_polling_target>(s->ips_object, s->polling_targets,
                                           sizeof(bconfig_polling_target), read, name, count, o, log);
}

int load_ip6(cl* c, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 4) {
    cf_value v = cf_object_value(o);
    if (v.size < kSubnet6Min) return cf_load_corrupt(o, "IPv6 subnet value too short", log);
    bconfig_sub_net6 sn;
    decode_bconfig_sub_net6(&sn, v.bytes, v.size);
    auto* s = cf_append<cf_sub_net6>(c->sub_net6s);
    memcpy(s->subnet, sn.subnet, sizeof s->subnet);
    memcpy(s->prefix_mask, sn.prefix_mask, sizeof s->prefix_mask);
    s->flags = v.size >= sizeof(bconfig_sub_net6) ? ntohl(sn.flags) : 1;
    s->subnet6_object = o;
    return 0;
  }
  unsigned char addr[16];
  if (inet_pton(AF_INET6, get_cdb_name_element(name, 3), addr) != 1)
    return cf_load_corrupt(o, "IPv6 subnet name does not parse", log);
  cf_sub_net6* s = cf_lookup_sub_net6(c, addr);
  if (s == nullptr) return cf_load_corrupt(o, "child of an IPv6 subnet that was not loaded", log);
  auto read = [](cf_polling_target6* t, cf_value v) {
    bconfig_polling_target6 pt;
    decode_bconfig_polling_target6(&pt, v.bytes, v.size);
    memcpy(t->addr, pt.addr, sizeof t->addr);
  };
  return load_children<cf_polling_target6>(s->ip6s_object, s->polling_targets,
                                           sizeof(bconfig_polling_target6), read, name, count, o, log);
}

}  // namespace

int add_networks_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count <= 3) return cf_load_skip(o);
  if (!cf_name_is(name, 2, "subnets")) return cf_load_unknown(o, log);
  if (cf_name_is(name, 1, "ip")) return load_ip4(c, name, count, o, log);
  if (cf_name_is(name, 1, "ip6")) return load_ip6(c, name, count, o, log);
  return cf_load_unknown(o, log);
}
