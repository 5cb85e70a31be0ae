// The bridged-network list of a cluster record (see cf_yo_view.h): for
// every bridged network its nodes and, per node, its interfaces with their
// IPv4 and IPv6 addresses.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_text.h"
#include "config/model/cf_yo_view.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

void put(yo* map, const char* key, const std::string& text) {
  yo_map_set(map, key, yo_string_create(text.c_str()));
}

void put_u(yo* map, const char* key, uint32_t value) { put(map, key, std::to_string(value)); }

yo* node_map(yo* node_list, cf_node* n) {
  uint32_t id = ntohl(n->node.node_id);
  if (yo* m = yo_list_find_by_unsigned_value(node_list, "node_id", id)) return m;
  yo* m = yo_list_create_map(node_list);
  put(m, "node_name", std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name)));
  put_u(m, "node_id", id);
  yo_map_create_list(m, "intf_list");
  return m;
}

void add_interface(yo* intf_list, cf_net* net) {
  yo* m = yo_list_create_map(intf_list);
  put(m, "intf_name", std::string(net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name)));
  if (net->net.ip_addr != 0) {
    put(m, "ip_addr", cf_yo_dotted(net->net.ip_addr));
    put(m, "netmask", cf_yo_dotted(net->net.netmask));
  }
  for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
    std::string text = cf_yo_addr6(a->addr);
    std::string prefix = std::to_string(hm_netmask6_to_prefix(a->prefix_mask));
    // The interface index of an address entry is its second word.
    uint32_t index = a->word1;
    if (hm_is_address_site_local(text.c_str())) {
      put(m, "ip6_site_addr", text);
      put(m, "ip6_site_prefixlen", prefix);
      put_u(m, "ip6_site_if_index", index);
    } else if (hm_is_address_link_local(text.c_str())) {
      put(m, "ip6_link_addr", text);
    } else {
      put(m, "ip6_global_addr", text);
      put(m, "ip6_global_prefixlen", prefix);
      put_u(m, "ip6_global_if_index", index);
    }
  }
}

}  // namespace

yo* cf_generate_br_network_yo(cl* c) {
  if (c->br_nets.count == 0) return nullptr;
  yo* list = yo_list_create();
  for (cf_br_net* br : cf_each<cf_br_net>(c->br_nets)) {
    yo* bm = yo_list_create_map(list);
    put_u(bm, "connected_lan", br->br_net_id);
    yo* node_list = yo_map_create_list(bm, "node_list");
    for (cf_netd* d : cf_each<cf_netd>(br->members)) {
      cf_node* n = cf_lookup_node(c, d->node_id);
      if (!n) continue;
      yo* nm = node_map(node_list, n);
      if (cf_net* net = cf_lookup_net(n, d->if_id)) add_interface(yo_map_get(nm, "intf_list"), net);
    }
  }
  return list;
}
