// Sites, node blocks, interfaces and their addresses in the cluster file,
// and the end-of-file rules on nodes and sites (see cf_clfile_private.h).
//
// A NODE_NAME line opens a node block: node-scope lines apply to its node,
// HEARTBEAT_IP and STATIONARY_IP to the block's last NETWORK_INTERFACE.
// Every address also gets a map in the node's "ip_addresses" list, so one
// node cannot list an address twice, even on two interfaces.  An interface
// holds one IPv4 address and at most one site-local and one global IPv6
// address.
//
// Ids: nodes and sites count from 1 across the file, lan ids from 1 in each
// block, each skipping the ids the existing configuration uses; a name the
// existing configuration knows keeps its id (cf_clfile_existing.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_verify_value.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile_private.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

constexpr const char kHeartbeatPort[] = "5300";

int no_node(clf_read& r) {
  const char* k = r.keyword.c_str();
  return clf_refuse(r,
                    clf_fmt("Unable to find NODE_NAME entry for %s entry on, line %d\nSpecify NODE_NAME entry first.\n",
                            k, r.line),
                    clf_fmt("Unable to find NODE_NAME entry for %s entry.\nSpecify NODE_NAME entry first.\n", k));
}

int no_interface(clf_read& r) {
  const char* k = r.keyword.c_str();
  return clf_refuse(r,
                    clf_fmt("Unable to find NETWORK_INTERFACE entry for %s entry, line %d\nSpecify NETWORK_INTERFACE "
                            "entry first.\n",
                            k, r.line),
                    clf_fmt("Unable to find NETWORK_INTERFACE entry for %s entry\nSpecify NETWORK_INTERFACE entry first.\n",
                            k));
}

// The address map of a HEARTBEAT_IP or STATIONARY_IP line in the node's
// list; none after the duplicate message.
yo* add_address_map(clf_read& r, const std::string& name) {
  yo* m = cf_add_yo_list_member(r.node_map, &r.ip_addresses, "ip_addresses", "name", name.c_str(),
                                r.keyword.c_str(), r.line, r.log);
  if (m != nullptr) yo_set_string(m, "lan", r.net->net.if_name);
  return m;
}

bool ip6_refused_kind(const in6_addr& a) {
  if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) ||
      IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_V4MAPPED(&a))
    return true;
  // IPv4-compatible: the first 96 bits zero (:: and ::1 are caught above).
  static const unsigned char zero[12] = {};
  return memcmp(a.s6_addr, zero, sizeof zero) == 0;
}

// The IPv6 address rules of both address keywords.
int set_ipv6_flags(clf_read& r, const in6_addr& a, bool heartbeat) {
  const char* k = r.keyword.c_str();
  if (ip6_refused_kind(a))
    return clf_refuse(r,
                      clf_fmt("IPv6 address specfied at, line %d\nis not supported or is an invalid entry for %s.\nRemove "
                              "the entry.\n",
                              r.line, k),
                      clf_fmt("IPv6 address specfied \nis not supported or is an invalid entry for %s.\nRemove the "
                              "entry.\n",
                              k));
  bool site_local = IN6_IS_ADDR_SITELOCAL(&a);
  for (cf_ip6* held : cf_each<cf_ip6>(r.net->ip6s)) {
    const in6_addr* h = reinterpret_cast<const in6_addr*>(held->addr);
    if (memcmp(held->addr, a.s6_addr, sizeof held->addr) == 0)
      return clf_refuse(r, clf_fmt("Duplicate IPv6 address defined at line %d. \nRemove the duplicate entry.\n", r.line),
                        "Duplicate IPv6 address defined  \nRemove the duplicate entry.\n");
    bool held_site_local = IN6_IS_ADDR_SITELOCAL(h);
    if (site_local && held_site_local)
      return clf_refuse(r,
                        clf_fmt("Too many site-local %s entries for IPv6, line %d.\nRemove the appropriate site-local %s "
                                "entry.\n",
                                k, r.line, k),
                        clf_fmt("Too many site-local %s entries for IPv6\nRemove the appropriate site-local %s entry.\n",
                                k, k));
    if (!site_local && !held_site_local)
      return clf_refuse(r,
                        clf_fmt("Too many global %s entries for IPv6, line %d.\nRemove the appropriate global %s entry.\n",
                                k, r.line, k),
                        clf_fmt("Too many global %s entries for IPv6\nRemove the appropriate global %s entry.\n", k, k));
  }
  auto* e = cf_append<cf_ip6>(r.net->ip6s);
  memcpy(e->addr, a.s6_addr, sizeof e->addr);
  e->addr_flags = htonl(heartbeat ? uint32_t{BCONFIG_HB_NET} : 0u);
  e->flags = heartbeat ? CF_NET_HB : CF_NET_HAS_IP;
  return clf_old_ip6(r, e);
}

bool has_heartbeat(const cf_net* net) {
  if (net->flags & CF_NET_HB) return true;
  return cf_find<cf_ip6>(net->ip6s, [](cf_ip6* e) { return (e->flags & CF_NET_HB) != 0; }) != nullptr;
}

// inet_addr's reading of an IPv4 text; false for what it refuses (and for
// 255.255.255.255, which it cannot tell from a refusal).
bool ipv4_of(const std::string& text, in_addr_t* out) {
  in_addr_t a = inet_addr(text.c_str());
  if (a == INADDR_NONE) return false;
  *out = a;
  return true;
}

int count_maps_with(yo* list, const char* key) {
  int n = 0;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    if (yo_map_get(static_cast<yo*>(cl_list2_element_get_data(e)), key) != nullptr) n++;
  return n;
}

int refuse_same(clf_read& r, const std::string& text) { return clf_refuse(r, text, text); }

// The address of a HEARTBEAT_IP or STATIONARY_IP line: IPv6 when the text
// holds a colon (named by its canonical text), else IPv4 named as written.
struct line_address {
  bool v6 = false;
  in6_addr a6{};
  std::string name;
};

// False for a text with a colon that is no IPv6 address.
bool read_address(const std::string& value, line_address* out) {
  out->name = value;
  out->v6 = value.find(':') != std::string::npos;
  if (!out->v6) return true;
  if (inet_pton(AF_INET6, value.c_str(), &out->a6) != 1) return false;
  char text[INET6_ADDRSTRLEN];
  out->name = inet_ntop(AF_INET6, &out->a6, text, sizeof text);
  return true;
}

}  // namespace

int clf_site_name(clf_read& r) {
  const char* v = r.value.c_str();
  if (r.c->nodes.count != 0)
    return clf_refuse(r, clf_fmt("SITE_NAME (%s) specified on line %d\nmust be specified before NODE_NAME.\n", v, r.line),
                      clf_fmt("SITE_NAME (%s) must be specified before NODE_NAME.\n", v));
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (cf_lookup_site_by_name(r.c, v) != nullptr)
    return clf_refuse(r, clf_fmt("Duplicate SITE_NAME (%s) specified on line %d\n", v, r.line),
                      clf_fmt("Duplicate SITE_NAME (%s) specified. \n", v));
  uint32_t id = clf_old_site_id(r, v);
  if (id == 0) {
    id = cf_private_next_site_id(r.old, r.next_site_id);
    r.next_site_id = id + 1;
  }
  if (r.sites == nullptr) r.sites = yo_map_create_list(r.map, "sites");
  yo* site = yo_list_create_map(r.sites);
  yo_set_string(site, "name", v);
  yo_set_ubit32(site, "id", id);
  return 0;
}

int clf_node_name(clf_read& r) {
  const char* v = r.value.c_str();
  if (clf_length(r, CLF_NAME_LIMIT) != 0 || cf_verify_valid_hostname(r.keyword.c_str(), v, r.line, r.log) != 0)
    return -1;
  yo* m = cf_add_yo_list_member(r.map, &r.members, "members", "name", v, "NODE_NAME", r.line, r.log);
  if (m == nullptr) return -1;
  auto* n = cf_append<cf_node>(r.c->nodes);
  clf_copy_text(n->node.node_name, r.value);
  if (clf_old_node(r, n) != 0) return -1;
  if (r.old_node == nullptr) {
    uint32_t id = cf_private_next_node_id(r.old, r.next_node_id);
    r.next_node_id = id + 1;
    n->node.node_id = htonl(id);
  }
  yo_set_ubit32(m, "id", ntohl(n->node.node_id));
  // The new block: no interface, lists and lan ids from the start.
  r.node = n;
  r.node_map = m;
  r.lans = r.ip_addresses = r.quorum_disk_paths = nullptr;
  r.net = nullptr;
  r.old_net = nullptr;
  r.next_lan_id = 1;
  return 0;
}

int clf_site(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (r.node == nullptr) return no_node(r);
  yo* site = cf_lookup_site_by_name(r.c, r.value.c_str());
  if (site != nullptr && yo_map_get(r.node_map, "siteid") != nullptr) {
    // The site named on this line stands as the text already set.
    cf_verify_new_field(site, "name", "SITE", r.line, r.log);
    return -1;
  }
  if (site == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find SITE_NAME entry for SITE entry on, line %d\nSpecify SITE_NAME entry first.\n",
                              r.line),
                      "Unable to find SITE_NAME entry for SITE entry. \nSpecify SITE_NAME entry first.\n");
  const char* id = yo_get_string(site, "id");
  yo_set_string(r.node_map, "siteid", id != nullptr ? id : "0");
  return 0;
}

int clf_uuid(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (r.node == nullptr) return no_node(r);
  if (yo_map_get(r.node_map, "node_uuid") != nullptr)
    return clf_refuse(r,
                      clf_fmt("Too many UUID entries on, line %d for node %s\nRemove extra UUID entries.\n", r.line,
                              r.node->node.node_name),
                      clf_fmt("Too many UUID entries for node %s. \nRemove extra UUID entries.\n", r.node->node.node_name));
  yo_set_string(r.node_map, "node_uuid", r.value.c_str());
  return 0;
}

int clf_esx_host(clf_read& r) {
  if (r.vcenter_seen)
    return clf_refuse(r,
                      clf_fmt("ERROR: Invalid ESX_HOST entry on, line %d\nThe cluster has both ESX_HOST and "
                              "VCENTER_SERVER configured, which is not supported.\nPlease configure either ESX_HOST or "
                              "VCENTER_SERVER.\n",
                              r.line),
                      "ERROR: Invalid ESX_HOST entry. \nThe cluster has both ESX_HOST and VCENTER_SERVER configured, "
                      "which is not supported.\nPlease configure either ESX_HOST or VCENTER_SERVER.\n");
  if (r.node == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find NODE_NAME entry for ESX_HOST entry on, line %d\nSpecify NODE_NAME entry "
                              "first.\n",
                              r.line),
                      "Unable to find NODE_NAME entry for ESX_HOST entry. \nSpecify NODE_NAME entry first.\n");
  const char* node = r.node->node.node_name;
  if (yo_map_get(r.node_map, "esx_name") != nullptr)
    return clf_refuse(r,
                      clf_fmt("Too many ESX_HOST entries on, line %d for node %s\nRemove extra ESX_HOST entries.\n",
                              r.line, node),
                      clf_fmt("Too many ESX_HOST entries for node %s. \nRemove extra ESX_HOST entries.\n", node));
  if (clf_check_host_pattern(r) != 0) return -1;
  std::string addr;
  if (clf_resolve(r, clf_fmt("Invalid ESX_HOST Name/IP: Unable to determine IP address of ESX host %s.\n", r.value.c_str()),
                  &addr) != 0)
    return -1;
  yo_set_string(r.node_map, "esx_name", r.value.c_str());
  r.esx_seen = true;
  return 0;
}

int clf_network_interface(clf_read& r) {
  const char* v = r.value.c_str();
  if (clf_length(r, CLF_IF_NAME_LIMIT) != 0 || cf_verify_legal_cdb_chars(r.keyword.c_str(), v, r.line, r.log) != 0)
    return -1;
  if (r.node == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find NODE_NAME entry for NETWORK_INTERFACE entry on, line %d\nSpecify NODE_NAME "
                              "entry first.\n",
                              r.line),
                      "Unable to find NODE_NAME entry for NETWORK_INTERFACE entry.\nSpecify NODE_NAME entry first.\n");
  if (cf_add_yo_list_member(r.node_map, &r.lans, "lans", "name", v, "NETWORK_INTERFACE", r.line, r.log) == nullptr)
    return -1;
  auto* net = cf_append<cf_net>(r.node->nets);
  clf_copy_text(net->net.if_name, r.value);
  net->flags = CF_USER_SPECIFIED_NET;
  r.net = net;
  r.old_net = nullptr;
  bool kept = false;
  if (clf_old_interface(r, net, &kept) != 0) return -1;
  if (!kept) {
    uint32_t id = cf_private_next_net_id(r.old_node, r.next_lan_id);
    r.next_lan_id = id + 1;
    net->net.if_id = htonl(id);
  }
  return 0;
}

int clf_heartbeat_ip(clf_read& r) {
  if (r.net == nullptr) return no_interface(r);
  line_address addr;
  if (!read_address(r.value, &addr))
    return clf_refuse(r, clf_fmt("HEARTBEAT_IP %s entry not a valid NETWORK INTERFACE on line %d\n", r.value.c_str(), r.line),
                      clf_fmt("HEARTBEAT_IP %s entry not a valid NETWORK INTERFACE \n", r.value.c_str()));
  yo* m = add_address_map(r, addr.name);
  if (m == nullptr) return -1;
  const char* if_name = r.net->net.if_name;
  if (has_heartbeat(r.net))
    return clf_refuse(r, clf_fmt("Multiple HEARTBEAT_IP addresses on interface %s not supported, line %d.\n", if_name, r.line),
                      clf_fmt("Multiple HEARTBEAT_IP addresses on interface %s not supported.\n", if_name));
  yo_set_string(m, "ip_port", kHeartbeatPort);
  if (addr.v6) return set_ipv6_flags(r, addr.a6, true);
  // The interface keeps one IPv4 address: a heartbeat address after a
  // stationary one is refused, as the reverse is.
  if (r.net->net.ip_addr != 0)
    return clf_refuse(r, clf_fmt("Too many HEARTBEAT_IP entries for IPv4, line %d\nRemove extra HEARTBEAT_IP entry.\n", r.line),
                      "Too many HEARTBEAT_IP entries for IPv4\nRemove extra HEARTBEAT_IP entry.\n");
  in_addr_t a;
  if (!ipv4_of(r.value, &a))
    return clf_refuse(r, clf_fmt("IP address specified for HEARTBEAT_IP is invalid, line %d.\n", r.line),
                      "IP address specified for HEARTBEAT_IP is invalid.\n");
  r.net->net.ip_addr = a;
  r.net->net.ip_flags = htonl(ntohl(r.net->net.ip_flags) | BCONFIG_HB_NET);
  r.net->flags |= CF_NET_HB;
  return 0;
}

int clf_stationary_ip(clf_read& r) {
  if (r.net == nullptr) return no_interface(r);
  line_address addr;
  if (!read_address(r.value, &addr))
    return clf_refuse(r, clf_fmt("STATIONARY_IP %s entry is not a valid IP Address on line %d\n", r.value.c_str(), r.line),
                      clf_fmt("STATIONARY_IP %s entry is not a valid IP Address. ", r.value.c_str()));
  if (add_address_map(r, addr.name) == nullptr) return -1;
  if (addr.v6) {
    if (r.net->ip6s.count >= 2)
      return clf_refuse(r,
                        clf_fmt("Too many STATIONARY_IP entries for IPv6, line %d.\nRemove extra STATIONARY_IP entry.\n",
                                r.line),
                        "Too many STATIONARY_IP entries for IPv6 .\nRemove extra STATIONARY_IP entry.\n");
    return set_ipv6_flags(r, addr.a6, false);
  }
  if (r.net->net.ip_addr != 0)
    return clf_refuse(r, clf_fmt("Too many STATIONARY_IP entries for IPv4, line %d\nRemove extra STATIONARY_IP entry.\n", r.line),
                      "Too many STATIONARY_IP entries for IPv4\nRemove extra STATIONARY_IP entry.\n");
  in_addr_t a;
  if (!ipv4_of(r.value, &a))
    return clf_refuse(r, clf_fmt("IP Address specified for STATIONARY_IP is invalid, line %d.\n", r.line),
                      "IP Address specified for STATIONARY_IP is invalid.\n");
  r.net->net.ip_addr = a;
  r.net->flags |= CF_NET_HAS_IP;
  return 0;
}

int clf_end_nodes_and_sites(clf_read& r) {
  int nodes = r.members != nullptr ? yo_list_size(r.members) : 0;
  if (nodes == 0) return refuse_same(r, "Undefined variable NODE_NAME.\nThere must at least one node in the cluster.\n");
  int uuids = count_maps_with(r.members, "node_uuid");
  if (uuids != 0 && uuids != nodes)
    return refuse_same(r,
                       "The cluster cannot contain a mix of some nodes with UUID defined and some without.\nEither all "
                       "nodes must provide UUID value, or none should.\n");
  int sited = count_maps_with(r.members, "siteid");
  if (sited != 0 && sited != nodes)
    return refuse_same(r,
                       "The cluster cannot contain a mix of some nodes with SITE defined and some without.\nEither all "
                       "nodes must define a SITE, or none should.\n");
  bool empty_site = false;
  for (cl_list2_element* e = r.sites != nullptr ? cl_list2_first(yo_get_list(r.sites)) : nullptr; e != nullptr;
       e = cl_list2_next(e)) {
    yo* site = static_cast<yo*>(cl_list2_element_get_data(e));
    const char* id = yo_get_string(site, "id");
    if (id != nullptr && yo_list_find_by_value(r.members, "siteid", id) != nullptr) continue;
    cl_clog(r.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "SITE_NAME %s has no nodes configured. Remove this extra entry.\n",
            yo_get_string(site, "name"));
    empty_site = true;
  }
  return empty_site ? -1 : 0;
}

int clf_end_node_count(clf_read& r) {
  int nodes = yo_list_size(r.members);
  if (nodes <= cf_df_get_maxnodes()) return 0;
  return refuse_same(r, clf_fmt("Number of nodes specified %d exceeds maxmimum allowed of %d.\n", nodes, cf_df_get_maxnodes()));
}

int clf_end_interfaces(clf_read& r, cf_node* n) {
  if (n->nets.count == 0)
      return refuse_same(r, clf_fmt("Undefined variable NETWORK_INTERFACE for node %s.\nProvide at least one network "
                                    "interface entry.\n",
                                    n->node.node_name));
  return 0;
}

void clf_end_bridged_nets(clf_read& r) {
  // An interface kept from a running cluster stays on its bridged net; the
  // others are grouped by name across the nodes (eth0 of every node on one
  // net), numbered after the kept nets, until a network query finds the
  // real grouping.
  uint32_t next = 1;
  for (cf_br_net* b : cf_each<cf_br_net>(r.c->br_nets))
    if (b->br_net_id >= next) next = b->br_net_id + 1;
  std::vector<std::pair<std::string, uint32_t>> by_name;
  for (cf_node* n : cf_each<cf_node>(r.c->nodes))
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      cf_br_net* b = net->net.br_net_id != 0 ? cf_lookup_br_net(r.c, ntohl(net->net.br_net_id)) : nullptr;
      if (b == nullptr) {
        std::string name(net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name));
        uint32_t id = 0;
        for (const auto& e : by_name)
          if (e.first == name) id = e.second;
        if (id == 0) {
          id = next++;
          by_name.emplace_back(name, id);
          b = cf_append<cf_br_net>(r.c->br_nets);
          b->br_net_id = id;
        } else {
          b = cf_lookup_br_net(r.c, id);
        }
        net->net.br_net_id = htonl(id);
      }
      auto* m = cf_append<cf_netd>(b->members);
      m->node_id = ntohl(n->node.node_id);
      m->if_id = ntohl(net->net.if_id);
      if (net->flags & CF_USER_SPECIFIED_NET) b->flags |= CF_BR_NET_USER_SPECIFIED;
    }
}
