// Node lines of the line format (see cf_clfile.h): a node's identity,
// status and release lines, its interfaces with their address objects, the
// subnets it is on with their polling targets, and its capacities.
//
// cf_cl_to_lines calls cf_node_to_lines for every node; the commands call
// it for single nodes.  The cost per node is its interfaces plus a pass
// over the cluster's subnets and their node entries; the capacities add a
// pass over every package per capacity (cf_line_capacity.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

using cfl::decimal;
using cfl::ip4_text;
using cfl::ip6_text;
using cfl::field;
using cfl::other_os;
using cfl::put;
using cfl::start;

std::string node_name(const cf_node* n) { return field(n->node.node_name, sizeof n->node.node_name); }

// The node's element of the configuration map's "members" (else "nodes").
yo* member_entry(cl* c, const std::string& name) {
  yo* list = cfl::config_value(c, "members");
  if (list == nullptr) list = cfl::config_value(c, "nodes");
  return list != nullptr ? yo_list_find_by_value(list, "name", name.c_str()) : nullptr;
}

bool excluded_from_root_disk_monitor(cl* c, const std::string& name) {
  yo* list = cfl::config_value(c, "root_disk_monitor_exclude_nodes");
  return list != nullptr && yo_list_find_by_value(list, "name", name.c_str()) != nullptr;
}

std::string mac_text(const cf_net* net) {
  uint32_t len = ntohl(net->net.mac_addr_length);
  if (len > sizeof net->net.hw_addr) len = sizeof net->net.hw_addr;
  std::string s;
  char byte[4];
  for (uint32_t i = 0; i < len; i++) {
    snprintf(byte, sizeof byte, i == 0 ? "%02x" : ":%02x", net->net.hw_addr[i]);
    s += byte;
  }
  return s;
}

// Whether the interface's IPv4 address carries heartbeats: its own mark,
// its subnet's, or that of the routed subnet that holds its subnet.
bool ipv4_heartbeat(cl* c, const cf_net* net) {
  if (ntohl(net->net.ip_flags) & BCONFIG_HB_NET) return true;
  uint32_t subnet = ntohl(net->net.subnet);
  cf_sub_net* s = cf_lookup_sub_net(c, subnet);
  if (s != nullptr && (s->flags & CF_SUB_NET_HB)) return true;
  cf_routed_sub_net* r = cf_lookup_routed_sub_net_by_subnet(c, subnet);
  return r != nullptr && (r->flags & 0x1) != 0;
}

void polling_targets(const cl_list& targets, bool v6, const std::string& path, cl_var_buf* out) {
  if (v6) {
    for (cf_polling_target6* t : cf_each<cf_polling_target6>(targets))
      if (!(t->word & CF_PT_PROPOSED)) put(out, path, "polling_target", ip6_text(t->addr));
  } else {
    for (cf_polling_target* t : cf_each<cf_polling_target>(targets))
      if (!(t->word & CF_PT_PROPOSED)) put(out, path, "polling_target", ip4_text(htonl(t->addr)));
  }
}

// A subnet's lines after its name: the node entry's status, then the IP
// monitor with the polling targets the subnet keeps (not the proposed ones).
void subnet_tail(const cf_noded* entry, int flags, uint32_t subnet_flags, const cl_list& targets, bool v6,
                 const std::string& path, cl_var_buf* out) {
  if (flags & CF_LINES_STATUS) {
    const char* st = nullptr;
    cf_generic_status_to_string(entry->status, &st);
    put(out, path, "status", st);
  }
  bool monitored = (subnet_flags & CF_SUB_NET_IP_MONITOR) != 0;
  put(out, path, "ip_monitor", monitored ? "on" : "off");
  if (monitored) polling_targets(targets, v6, path, out);
}

}  // namespace

void cf_mac_type_to_string(cf_net* net, const char** text, const char* os_release) {
  *text = "Unknown";
  if (os_release == nullptr || os_release[0] == '\0' || strncmp(os_release, "Windows", 7) == 0) return;
  uint32_t type = ntohl(net->net.type);
  if (strncmp(os_release, "Linux", 5) == 0) {
    if (type == 1) *text = "Ethernet";
    else if (type == 6) *text = "Token Ring";
    else if (type == 774) *text = "FDDI";
    return;
  }
  if (type == 0 || type == 4) *text = "Ethernet";
  else if (type == 2) *text = "Token Ring";
  else if (type == 8) *text = "FDDI";
  else if (type == 33) *text = "InfiniBand";
}

void network_to_lines(cl* c, cf_node* n, cf_net* net, int flags, const char* prefix, cl_var_buf* out) {
  const char* release = cf_get_os_release(c);
  bool status = (flags & CF_LINES_STATUS) != 0;
  std::string name = field(net->net.if_name, sizeof net->net.if_name);
  std::string path = start(prefix) + "interface:" + name + "|";
  put(out, path, "name", name);
  put(out, path, "id", decimal(ntohl(net->net.if_id)));
  if (status && net->status != 0) {
    const char* s = nullptr;
    cf_generic_status_to_string(net->status, &s);
    put(out, path, "status", s);
    if (net->local_switch_peer_if_id != 0)
      if (cf_net* peer = cf_lookup_net(n, net->local_switch_peer_if_id))
        put(out, path, "local_switch_peer", field(peer->net.if_name, sizeof peer->net.if_name));
  }
  if (status) put(out, path, "disabled", net->disabled == 1 ? "true" : "false");
  if (status && net->failure_type != 0) {
    if (net->failure_type & 0x2)
      put(out, path, "failure_type", "link+ip");
    else if (net->failure_type & 0x1)
      put(out, path, "failure_type", "ip_only");
  }
  put(out, path, "mac_address", mac_text(net));
  put(out, path, "ppa", decimal(ntohl(net->net.ppa)));
  if (uint32_t br = ntohl(net->net.br_net_id)) put(out, path, "bridged_net", decimal(br));
  const char* mac_type = nullptr;
  cf_mac_type_to_string(net, &mac_type, release);
  put(out, path, "mac_type", mac_type);
  if (other_os(release)) {
    put(out, path, "hardware_path", field(net->net.hw_path, sizeof net->net.hw_path));
    put(out, path, "nmid", decimal(static_cast<int32_t>(ntohl(net->net.nmid))));
  }
  uint32_t type = ntohl(net->net.ip_flags);
  if (type & BCONFIG_IP_PRIMARY)
    put(out, path, "type", "primary");
  else if (type & BCONFIG_IP_STANDBY)
    put(out, path, "type", "standby");

  if (net->net.ip_addr != 0) {
    std::string addr = ip4_text(net->net.ip_addr);
    std::string apath = path + "ip_address:" + addr + "|";
    put(out, apath, "name", addr);
    put(out, apath, "netmask", ip4_text(net->net.netmask));
    put(out, apath, "subnet", ip4_text(net->net.subnet));
    if (int32_t route = static_cast<int32_t>(ntohl(net->net.route_id))) put(out, apath, "route_id", decimal(route));
    if (ipv4_heartbeat(c, net)) put(out, apath, "heartbeat", "true");
  }
  for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
    std::string addr = ip6_text(a->addr);
    std::string apath = path + "ip_address:" + addr + "|";
    put(out, apath, "name", addr);
    put(out, apath, "netmask", ip6_text(a->prefix_mask));
    put(out, apath, "subnet", ip6_text(a->subnet));
    cf_sub_net6* s = cf_lookup_sub_net6(c, a->subnet);
    if ((ntohl(a->addr_flags) & BCONFIG_HB_NET) || (s != nullptr && (s->flags & CF_SUB_NET_HB)))
      put(out, apath, "heartbeat", "true");
  }
}

void node_subnet_to_lines(cf_sub_net* s, cf_net* net, cf_noded* entry, int flags, const char* prefix,
                          cl_var_buf* out) {
  std::string name = ip4_text(htonl(s->subnet));
  std::string path = start(prefix) + "subnet:" + name + "|";
  put(out, path, "name", name);
  if (net != nullptr) put(out, path, "route_id", decimal(static_cast<int32_t>(ntohl(net->net.route_id))));
  subnet_tail(entry, flags, s->flags, s->polling_targets, false, path, out);
}

void node_subnet6_to_lines(cf_sub_net6* s, cf_noded* entry, int flags, const char* prefix, cl_var_buf* out) {
  std::string name = ip6_text(s->subnet) + "/" + decimal(hm_netmask6_to_prefix(s->prefix_mask));
  std::string path = start(prefix) + "subnet:" + name + "|";
  put(out, path, "name", name);
  subnet_tail(entry, flags, s->flags, s->polling_targets, true, path, out);
}

void cf_node_to_lines(cl* c, cf_node* n, int flags, const char* prefix, cl_var_buf* out) {
  cfl::node_to_lines(c, n, flags, prefix, nullptr, out);
}

void cfl::node_to_lines(cl* c, cf_node* n, int flags, const char* prefix, const capacity_loads* loads,
                        cl_var_buf* out) {
  bool status = (flags & CF_LINES_STATUS) != 0;
  bool brief = (flags & CF_LINES_BRIEF) != 0;
  std::string name = node_name(n);
  std::string path = (flags & CF_LINES_PREFIX) ? start(prefix) + "node:" + name + "|" : std::string();
  uint32_t node_id = ntohl(n->node.node_id);

  put(out, path, "name", name);
  if (status) {
    cf_node_texts t{};
    cf_node_flags_to_strings(c, n, &t);
    put(out, path, "status", t.status);
    put(out, path, "state", t.state);
    put(out, path, "initial_incarnation", decimal(static_cast<int32_t>(n->initial_incarnation)));
    if (!brief) {
      put(out, path, "os_status", t.os_status);
      put(out, path, "summary", t.summary);
    }
  }
  put(out, path, "id", decimal(node_id));
  char key[16];
  snprintf(key, sizeof key, "%x", cf_construct_node_pr_key(ntohl(c->cluster.cluster_id), node_id));
  put(out, path, "node_pr_key", key);
  if (int site = cf_lookup_node_siteid(c, name.c_str()))
    put(out, path, "siteid", decimal(static_cast<uint32_t>(site)));
  if (brief && !(flags & CF_LINES_NODE_DETAIL)) return;

  // The proposed cluster of a discovery (flags exactly 0x28) also gets the
  // record's own virtualisation line.
  if (status || (flags & CF_LINES_NODE_DETAIL) || flags == (CF_LINES_PREFIX | CF_LINES_NO_PACKAGES))
    put(out, path, "virt_tech",
        (n->flags & CF_NODE_VM) ? field(n->virtualization, sizeof n->virtualization) : std::string("none"));
  if (yo* m = member_entry(c, name)) {
    const char* vmtype = yo_get_string(m, "node_vmtype");
    if (!status && vmtype != nullptr) put(out, path, "virt_tech", vmtype);
    if (const char* uuid = yo_get_string(m, "node_uuid")) put(out, path, "uuid", uuid);
    if (const char* esx = yo_get_string(m, "esx_name")) put(out, path, "esx_name", esx);
  }
  std::string release = field(n->hm_version, sizeof n->hm_version);
  put(out, path, "hm_version", release.empty() ? "unknown" : release);
  if (!release.empty()) {
    std::string patch = field(n->hm_patch, sizeof n->hm_patch);
    if (!patch.empty()) put(out, path, "hm_patch", patch);
    if (n->flags & CF_NODE_DOVRAK) put(out, path, "dovrak_installed", "yes");
    put(out, path, "os_release", field(n->os_release, sizeof n->os_release));
    std::string dist = field(n->distribution, sizeof n->distribution);
    if (dist != "NA" && dist != "unknown") {
      put(out, path, "os_distribution", dist);
      put(out, path, "os_distribution_release", field(n->distribution_release, sizeof n->distribution_release));
      put(out, path, "os_distribution_description",
          field(n->distribution_description, sizeof n->distribution_description));
    }
    put(out, path, "cpu_architecture", field(n->arch, sizeof n->arch));
    put(out, path, "boot_timestamp", decimal(static_cast<long long>(n->boot_time)));
  }
  const char* rdm = cfl::config_text(c, "root_disk_monitor");
  if (rdm != nullptr && strcmp(rdm, "true") == 0)
    put(out, path, "root_disk_monitor", excluded_from_root_disk_monitor(c, name) ? "false" : "true");
  if (brief) return;

  for (cf_net* net : cf_each<cf_net>(n->nets)) network_to_lines(c, n, net, flags, path.c_str(), out);
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets))
    for (cf_noded* e : cf_each<cf_noded>(s->nodeds)) {
      if (e->node_id != node_id) continue;
      cf_net* net = cf_find<cf_net>(n->nets, [&](cf_net* x) {
        return x->net.ip_addr != 0 && ntohl(x->net.subnet) == s->subnet;
      });
      node_subnet_to_lines(s, net, e, flags, path.c_str(), out);
    }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s))
    for (cf_noded* e : cf_each<cf_noded>(s->nodeds))
      if (e->node_id == node_id) node_subnet6_to_lines(s, e, flags, path.c_str(), out);
  for (cf_weight* cap : cf_each<cf_weight>(n->capacities)) {
    if (loads == nullptr) {
      capacity_to_lines(c, n, cap, flags, path.c_str(), out);
      continue;
    }
    auto used = loads->used.find(cap);
    cfl::capacity_with_load_to_lines(cap, used != loads->used.end() ? used->second : 0.0f, path.c_str(), out);
  }
}
