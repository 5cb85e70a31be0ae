// The sample stored cluster; see cdb_sample_db.h.
#include "config/support/cdb_sample_db.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/model/bconfig_cluster.h"
#include "config/model/bconfig_pkg.h"

namespace fx {

namespace {

template <class T>
std::vector<unsigned char> enc(const T& rec, void (*e)(const T*, void*)) {
  std::vector<unsigned char> b(sizeof(T));
  e(&rec, b.data());
  return b;
}

uint32_t ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::vector<unsigned char> lan(uint32_t if_id, uint32_t type, uint32_t br, const char* name) {
  bconfig_lan l{};
  l.if_id = htonl(if_id);
  l.type = htonl(type);
  l.br_net_id = htonl(br);
  l.mac_addr_length = htonl(6);
  memcpy(l.hw_addr, "\x02\x00\x00\x00\x00\x01", 6);
  snprintf(l.if_name, sizeof l.if_name, "%s", name);
  return enc(l, encode_bconfig_lan);
}

std::vector<unsigned char> ip(uint32_t if_id, const char* addr, const char* subnet, uint32_t flags) {
  bconfig_ip a{};
  a.spare_0 = htonl(0x51);
  a.if_id = htonl(if_id);
  a.ip_addr = ip4(addr);
  a.netmask = ip4("255.255.255.0");
  a.subnet = ip4(subnet);
  a.flags = htonl(flags);
  a.route_id = htonl(9);
  return enc(a, encode_bconfig_ip);
}

std::vector<unsigned char> ip6(uint32_t if_id, const char* addr) {
  bconfig_ip6 a{};
  inet_pton(AF_INET6, addr, a.addr);
  a.if_id = htonl(if_id);
  return enc(a, encode_bconfig_ip6);
}

std::vector<unsigned char> node(uint32_t id, const char* name) {
  bconfig_node n{};
  n.node_id = htonl(id);
  snprintf(n.node_name, sizeof n.node_name, "%s", name);
  return enc(n, encode_bconfig_node);
}

std::vector<unsigned char> pkg(uint32_t id, const char* name) {
  bconfig_pkg p{};
  p.pkg_id = htonl(id);
  snprintf(p.pkg_name, sizeof p.pkg_name, "%s", name);
  return enc(p, encode_bconfig_pkg);
}

std::vector<unsigned char> pnode(uint32_t id, uint32_t order) {
  bconfig_p_node n{};
  n.node_id = htonl(id);
  n.order = htonl(order);
  return enc(n, encode_bconfig_p_node);
}

std::vector<unsigned char> service(uint32_t id, const char* name) {
  bconfig_p_service s{};
  s.service_id = htonl(id);
  snprintf(s.service_name, sizeof s.service_name, "%s", name);
  return enc(s, encode_bconfig_p_service);
}

std::vector<unsigned char> resource(uint32_t id, const char* name) {
  bconfig_resource r{};
  r.resource_id = htonl(id);
  snprintf(r.name, sizeof r.name, "%s", name);
  return enc(r, encode_bconfig_resource);
}

}  // namespace

std::vector<DbObject> sample_objects() {
  bconfig_cluster c{};
  c.cluster_id = htonl(7);
  snprintf(c.cluster_name, sizeof c.cluster_name, "clu");
  bconfig_sub_net sn{};
  sn.subnet = ip4("10.0.0.0");
  sn.netmask = ip4("255.255.255.0");
  sn.flags = htonl(2);
  bconfig_sub_net6 sn6{};
  inet_pton(AF_INET6, "fd00::", sn6.subnet);
  memset(sn6.prefix_mask, 0xff, 8);
  bconfig_p_resource pr{};
  pr.resource_id = htonl(1);
  pr.polling_interval = htonl(60);
  bconfig_res_crit crit{};
  snprintf(crit.value1, sizeof crit.value1, "up");
  bconfig_p_stg_grp sg{};
  snprintf(sg.name, sizeof sg.name, "vg01");
  sg.kind = htonl(1);
  bconfig_p_dep dep{};
  dep.pkg_id = htonl(12);
  dep.flags = htonl(BCONFIG_DEP_SAME_NODE);
  return {
      {"/cluster", enc(c, encode_bconfig_cluster)},
      {"/networks", {}},
      {"/networks/ip", {}},
      {"/networks/ip/subnets", {}},
      {"/networks/ip/subnets/10.0.0.0", enc(sn, encode_bconfig_sub_net)},
      {"/networks/ip6", {}},
      {"/networks/ip6/subnets", {}},
      {"/networks/ip6/subnets/fd00::", enc(sn6, encode_bconfig_sub_net6)},
      {"/nodes", {}},
      {"/nodes/n1", node(1, "n1")},
      {"/nodes/n1/networks", {}},
      {"/nodes/n1/networks/lan", {}},
      {"/nodes/n1/networks/lan/eth0", lan(1, 1, 5, "eth0")},
      {"/nodes/n1/networks/lan/eth1", lan(2, 1, 5, "eth1")},
      {"/nodes/n1/networks/ip", {}},
      {"/nodes/n1/networks/ip/address", {}},
      {"/nodes/n1/networks/ip/address/10.0.0.1", ip(1, "10.0.0.1", "10.0.0.0", BCONFIG_HB_NET)},
      {"/nodes/n1/networks/ip/address/10.0.0.1/lan", {}},
      {"/nodes/n1/networks/ip/subnets", {}},
      {"/nodes/n1/networks/ip6", {}},
      {"/nodes/n1/networks/ip6/address", {}},
      {"/nodes/n1/networks/ip6/address/fd00::1", ip6(1, "fd00::1")},
      {"/nodes/n1/networks/ip6/address/fd00::2", ip6(2, "fd00::2")},
      {"/nodes/n1/networks/ip6/subnets", {}},
      {"/nodes/n2", node(2, "n2")},
      {"/nodes/n2/networks", {}},
      {"/nodes/n2/networks/lan", {}},
      {"/nodes/n2/networks/lan/eth0", lan(1, 1, 6, "eth0")},
      {"/nodes/n2/networks/lan/eth1", lan(2, 1, 7, "eth1")},
      {"/nodes/n2/networks/ip", {}},
      {"/nodes/n2/networks/ip/address", {}},
      {"/nodes/n2/networks/ip/address/10.0.0.2", ip(1, "10.0.0.2", "10.0.0.0", BCONFIG_HB_NET)},
      {"/nodes/n2/networks/ip/address/10.1.0.2", ip(2, "10.1.0.2", "10.1.0.0", BCONFIG_HB_NET)},
      {"/resources", {}},
      {"/resources/resource1", resource(1, "/r/one")},
      {"/resources/resource2", resource(2, "/r/two")},
      {"/pkgs", {}},
      {"/pkgs/p1", pkg(11, "p1")},
      {"/pkgs/p1/script_log_file", text_value("/var/log/p1")},
      {"/pkgs/p1/nodes", {}},
      {"/pkgs/p1/nodes/n2", pnode(2, 2)},
      {"/pkgs/p1/nodes/n1", pnode(1, 1)},
      {"/pkgs/p1/nodes/n3", pnode(3, 3)},
      {"/pkgs/p1/services", {}},
      {"/pkgs/p1/services/s1", service(1, "s1")},
      {"/pkgs/p1/services/s2", service(2, "s2")},
      {"/pkgs/p1/subnets", {}},
      {"/pkgs/p1/subnet6s", {}},
      {"/pkgs/p1/resources", {}},
      {"/pkgs/p1/resources/resource1", enc(pr, encode_bconfig_p_resource)},
      {"/pkgs/p1/resources/resource1/criteria", {}},
      {"/pkgs/p1/resources/resource1/criteria/c1", enc(crit, encode_bconfig_res_crit)},
      {"/pkgs/p1/storage_groups", {}},
      {"/pkgs/p1/storage_groups/vg01", enc(sg, encode_bconfig_p_stg_grp)},
      {"/pkgs/p1/dependencies", {}},
      {"/pkgs/p1/dependencies/p2", enc(dep, encode_bconfig_p_dep)},
      {"/pkgs/p2", pkg(12, "p2")},
      {"/pkgs/p3", pkg(13, "p3")},
  };
}

std::vector<DbLink> sample_links() {
  return {
      {"/nodes/n1/networks/ip/address/10.0.0.1/lan", "/nodes/n1/networks/lan/eth0"},
      {"/nodes/n1/networks/ip/subnets", "/networks/ip/subnets/10.0.0.0"},
      {"/nodes/n1/networks/ip6/subnets", "/networks/ip6/subnets/fd00::"},
      {"/pkgs/p1/subnets", "/networks/ip/subnets/10.0.0.0"},
      {"/pkgs/p1/subnet6s", "/networks/ip6/subnets/fd00::"},
      {"/pkgs/p1/resources/resource1", "/resources/resource1"},
  };
}

}  // namespace fx
