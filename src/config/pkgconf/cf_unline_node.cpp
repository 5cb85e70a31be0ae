// The line-format reader's node objects: node records with their
// capacities, interfaces and interface addresses, and the subnets the
// nodes name, which are the cluster's and shared by every node on them.
//
// Every fixed field is filled through a copy that stops at the field's
// end; a value that does not fit is reported as too large.  An address,
// netmask or subnet text that does not parse is an invalid property.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/pkgconf/cf_unline_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

namespace cfu {

namespace {

uint32_t node_id(const cf_node* n) { return ntohl(n->node.node_id); }

// The MAC type number of a text under the node's OS release text.
uint32_t string_to_mac_type(const char* text, const char* release) {
  if (release[0] == '\0' || strncmp(release, "Windows", 7) == 0) return 0;
  bool linux_os = strncmp(release, "Linux", 5) == 0;
  if (strcmp(text, "Token Ring") == 0) return linux_os ? 6 : 2;
  if (strcmp(text, "Ethernet") == 0) return linux_os ? 1 : 4;
  if (strcmp(text, "FDDI") == 0) return linux_os ? 774 : 8;
  if (strcmp(text, "InfiniBand") == 0) return linux_os ? 0 : 33;
  return 0;
}

// Colon-separated hexadecimal groups into at most 32 bytes; false when
// there are more groups.
bool string_to_mac(const char* text, unsigned char* bytes, size_t size, uint32_t* count) {
  *count = 0;
  if (text[0] == '\0') return true;
  const char* at = text;
  for (;;) {
    if (*count == size) return false;
    bytes[(*count)++] = static_cast<unsigned char>(strtol(at, nullptr, 16));
    const char* colon = strchr(at, ':');
    if (colon == nullptr) return true;
    at = colon + 1;
  }
}

bool parse4(context& x, const char* desc, cl_line_property* p, uint32_t* network_order) {
  in_addr a{};
  if (hm_inet_pton(AF_INET, value(p), &a) != 1) {
    invalid_property(x, desc, p);
    return false;
  }
  *network_order = a.s_addr;
  return true;
}

bool parse6(context& x, const char* desc, cl_line_property* p, unsigned char* addr) {
  unsigned char a[16];
  if (strlen(value(p)) >= INET6_ADDRSTRLEN || hm_inet_pton(AF_INET6, value(p), a) != 1) {
    invalid_property(x, desc, p);
    return false;
  }
  memcpy(addr, a, 16);
  return true;
}

void unline_capacity(context& x, cl_lines_object* o) {
  const char* desc = "capacity";
  auto* cap = cf_append<cf_weight>(x.node->capacities);
  cap->name = hm_strdup(cl_lines_object_name(o));
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    if (k == "limit") {
      free(cap->value);
      cap->value = hm_strdup(strcmp(value(p), "infinite") == 0 ? "-1" : value(p));
    } else if (k == "used" || k == "percent_used") {
    } else if (k == "name") {
      check_name(x, desc, o, p);
    } else {
      skipped_property(x, desc, p);
    }
  });
  cl_clog(x.log, CL_LOG_ACTION, 3, CL_MOD_CNF, "added capacity to node %s cap_name=%s val=%s\n",
          x.node->node.node_name, cap->name, cap->value != nullptr ? cap->value : "(null)");
}

void unline_ip(context& x, cl_lines_object* o) {
  const char* desc = "IP address";
  cf_net* net = x.net;
  const char* name = cl_lines_object_name(o);
  bool v6 = strchr(name, ':') != nullptr;
  cf_ip6* a6 = nullptr;
  if (v6) {
    a6 = cf_append<cf_ip6>(net->ip6s);
    a6->flags = CF_NET_LAN_LOADED | CF_NET_HAS_IP;
    if (strlen(name) >= INET6_ADDRSTRLEN || hm_inet_pton(AF_INET6, name, a6->addr) != 1) invalid_object(x, desc, o);
  }
  uint32_t* nflags = v6 ? &a6->addr_flags : &net->net.ip_flags;
  uint32_t* hflags = v6 ? &a6->flags : &net->flags;
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    if (k == "name" || k == "netmask" || k == "subnet") {
      if (v6) {
        parse6(x, desc, p, k == "name" ? a6->addr : k == "netmask" ? a6->prefix_mask : a6->subnet);
      } else {
        parse4(x, desc, p, k == "name" ? &net->net.ip_addr : k == "netmask" ? &net->net.netmask : &net->net.subnet);
      }
    } else if (k == "heartbeat") {
      uint32_t f = ntohl(*nflags);
      if (strcmp(value(p), "true") == 0) {
        *nflags = htonl(f | BCONFIG_HB_NET);
        *hflags = (*hflags & ~CF_NET_HAS_IP) | CF_NET_HB;
      } else {
        *nflags = htonl(f & ~BCONFIG_HB_NET);
        *hflags = (*hflags & ~CF_NET_HB) | CF_NET_HAS_IP;
      }
    } else if (k == "route_id") {
      net->net.route_id = a_to_n_ubit32(value(p));
    } else {
      skipped_property(x, desc, p);
    }
  });
}

void unline_net(context& x, cl_lines_object* o) {
  const char* desc = "network interface";
  cf_node* n = x.node;
  auto* net = cf_append<cf_net>(n->nets);
  set_from_object_name(x, desc, o, net->net.if_name, sizeof net->net.if_name);
  net->flags |= CF_USER_SPECIFIED_NET | CF_NET_HAS_IP;
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      check_name(x, desc, o, p);
    } else if (k == "id") {
      net->net.if_id = a_to_n_ubit32(v);
    } else if (k == "mac_address") {
      uint32_t count = 0;
      if (!string_to_mac(v, net->net.hw_addr, sizeof net->net.hw_addr, &count)) too_large(x, desc, p);
      net->net.mac_addr_length = htonl(count);
    } else if (k == "ppa") {
      net->net.ppa = a_to_n_ubit32(v);
    } else if (k == "bridged_net") {
      net->net.br_net_id = a_to_n_ubit32(v);
    } else if (k == "hardware_path") {
      set_from_property_value(x, desc, p, net->net.hw_path, sizeof net->net.hw_path);
    } else if (k == "nmid") {
      net->net.nmid = a_to_n_ubit32(v);
    } else if (k == "mac_type") {
      char release[sizeof n->os_release + 1] = {};
      memcpy(release, n->os_release, sizeof n->os_release);
      net->net.type = htonl(string_to_mac_type(v, release));
    } else if (k == "type") {
      uint32_t f = ntohl(net->net.ip_flags);
      if (strcmp(v, "primary") == 0)
        net->net.ip_flags = htonl(f | BCONFIG_IP_PRIMARY);
      else if (strcmp(v, "standby") == 0)
        net->net.ip_flags = htonl(f | BCONFIG_IP_STANDBY);
      else
        invalid_property(x, desc, p);
    } else if (k == "status") {
      net->status = static_cast<uint16_t>(table_value(x, generic_status_map, desc, p));
    } else if (k == "disabled") {
    } else if (k == "failure_type") {
      if (strcmp(v, "ip_only") == 0)
        net->failure_type = 1;
      else if (strcmp(v, "link+ip") == 0)
        net->failure_type = 2;
      else
        invalid_property(x, desc, p);
    } else {
      skipped_property(x, desc, p);
    }
  });
  x.net = net;
  each_child(o, "ip_address", [&](cl_lines_object* a) { unline_ip(x, a); });
  x.net = nullptr;
}

// One node's view of a subnet, established by the subnet's "name" line.
struct node_subnet {
  cf_sub_net* s4 = nullptr;
  cf_sub_net6* s6 = nullptr;
  cf_net* net = nullptr;
  cf_noded* entry = nullptr;
};

// The "name" line: the cluster's subnet (made when new) and this node's
// entries on it; false when the node has no interface there.
bool subnet_name(context& x, cl_line_property* p, node_subnet& ns) {
  const char* desc = "subnet";
  cl* c = x.c;
  cf_node* n = x.node;
  std::string text = value(p);
  cf_net* net = nullptr;
  cl_list* members = nullptr;
  cl_list* nodeds = nullptr;
  if (text.find(':') != std::string::npos) {
    size_t slash = text.find('/');
    std::string addr = text.substr(0, slash);
    unsigned char a[16];
    if (addr.size() >= INET6_ADDRSTRLEN || hm_inet_pton(AF_INET6, addr.c_str(), a) != 1) {
      invalid_property(x, desc, p);
      return false;
    }
    cf_sub_net6* s = cf_lookup_sub_net6(c, a);
    if (s == nullptr) {
      s = cf_append<cf_sub_net6>(c->sub_net6s);
      memcpy(s->subnet, a, 16);
      if (slash != std::string::npos) {
        int prefix = atoi(text.c_str() + slash + 1);
        if (prefix < 0 || prefix > 128) prefix = 0;
        hm_prefix_to_netmask6(prefix, s->prefix_mask);
      }
    }
    net = cf_lookup_net_by_subnet6(n, a);
    ns.s6 = s;
    members = &s->members;
    nodeds = &s->nodeds;
  } else {
    uint32_t a = 0;
    if (!parse4(x, desc, p, &a)) return false;
    cf_sub_net* s = cf_lookup_sub_net(c, ntohl(a));
    if (s == nullptr) {
      s = cf_append<cf_sub_net>(c->sub_nets);
      s->subnet = ntohl(a);
    }
    net = cf_lookup_net_by_subnet(n, ntohl(a));
    ns.s4 = s;
    members = &s->members;
    nodeds = &s->nodeds;
  }
  if (net == nullptr) {
    unable(x, desc);
    return false;
  }
  ns.net = net;
  auto* d = cf_append<cf_netd>(*members);
  d->node_id = node_id(n);
  d->if_id = ntohl(net->net.if_id);
  ns.entry = cf_append<cf_noded>(*nodeds);
  ns.entry->node_id = node_id(n);
  return true;
}

void polling_target(context& x, cl_line_property* p, node_subnet& ns) {
  const char* desc = "subnet";
  const char* v = value(p);
  if (strlen(v) >= sizeof(cf_polling_target6{}.addr_text)) {
    too_large(x, desc, p);
    return;
  }
  if (ns.s6 != nullptr) {
    unsigned char a[16];
    if (!parse6(x, desc, p, a) || cf_lookup_polling_target6(ns.s6, a) != nullptr) return;
    auto* t = cf_append<cf_polling_target6>(ns.s6->polling_targets);
    snprintf(t->addr_text, sizeof t->addr_text, "%s", v);
    memcpy(t->addr, a, 16);
  } else {
    uint32_t a = 0;
    if (!parse4(x, desc, p, &a) || cf_lookup_polling_target(ns.s4, ntohl(a)) != nullptr) return;
    auto* t = cf_append<cf_polling_target>(ns.s4->polling_targets);
    snprintf(t->addr_text, 17, "%s", v);
    t->addr = ntohl(a);
  }
}

void unline_subnet(context& x, cl_lines_object* o) {
  const char* desc = "subnet";
  node_subnet ns;
  // Stops at a name line for a subnet the node has no interface on.
  for (cl_line_property* p = cl_lines_object_first_property(o); p != nullptr; p = cl_line_property_next_property(p)) {
    const std::string k = key(p);
    bool known = ns.s4 != nullptr || ns.s6 != nullptr;
    if (k == "name") {
      check_name(x, desc, o, p);
      if (known) {
        invalid_property(x, desc, p);
        continue;
      }
      if (!subnet_name(x, p, ns)) return;
    } else if (k == "status") {
      if (ns.entry == nullptr) {
        invalid_property(x, desc, p);
        continue;
      }
      ns.entry->status = static_cast<uint16_t>(table_value(x, generic_status_map, desc, p));
    } else if (k == "route_id") {
      if (ns.s4 != nullptr) ns.net->net.route_id = a_to_n_ubit32(value(p));
    } else if (k == "ip_monitor") {
      uint32_t* flags = ns.s4 != nullptr ? &ns.s4->flags : ns.s6 != nullptr ? &ns.s6->flags : nullptr;
      if (flags == nullptr) continue;
      if (strcmp(value(p), "on") == 0) *flags |= CF_SUB_NET_IP_MONITOR;
      if (strcmp(value(p), "off") == 0) *flags &= ~CF_SUB_NET_IP_MONITOR;
    } else if (k == "polling_target") {
      if (known) polling_target(x, p, ns);
    } else {
      skipped_property(x, desc, p);
    }
  }
}

}  // namespace

void unline_node(context& x, cl_lines_object* o) {
  const char* desc = "node";
  cl* c = x.c;
  auto* n = cf_append<cf_node>(c->nodes);
  set_from_object_name(x, desc, o, n->node.node_name, sizeof n->node.node_name);
  n->flags |= CF_NODE_ID_FROM_FILE;
  snprintf(n->distribution, sizeof n->distribution, "NA");
  uint32_t siteid = 0;
  std::string esx, uuid;
  bool have_esx = false, have_uuid = false;
  auto text = [&](cl_line_property* p, char* field, size_t size) { set_from_property_value(x, desc, p, field, size); };
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    const char* v = value(p);
    if (k == "name") {
      check_name(x, desc, o, p);
    } else if (k == "id") {
      n->node.node_id = a_to_n_ubit32(v);
    } else if (k == "hm_version") {
      // The writer shows a node whose release is not known as "unknown".
      if (strcmp(v, "unknown") != 0) text(p, n->hm_version, sizeof n->hm_version);
    } else if (k == "hm_patch") {
      text(p, n->hm_patch, sizeof n->hm_patch);
    } else if (k == "dovrak_installed") {
      n->flags = strcmp(v, "yes") == 0 ? (n->flags | CF_NODE_DOVRAK) : (n->flags & ~CF_NODE_DOVRAK);
    } else if (k == "os_release") {
      text(p, n->os_release, sizeof n->os_release);
    } else if (k == "os_distribution") {
      text(p, n->distribution, sizeof n->distribution);
    } else if (k == "os_distribution_release") {
      text(p, n->distribution_release, sizeof n->distribution_release);
    } else if (k == "os_distribution_description") {
      text(p, n->distribution_description, sizeof n->distribution_description);
    } else if (k == "cpu_architecture") {
      text(p, n->arch, sizeof n->arch);
    } else if (k == "boot_timestamp") {
      n->boot_time = static_cast<time_t>(a_to_ubit32(v));
    } else if (k == "os_status") {
      if (strcmp(v, "unknown") == 0)
        n->flags |= 0x1;
      else if (strcmp(v, "up") == 0)
        n->flags &= ~0x1u;
      else
        invalid_property(x, desc, p);
    } else if (k == "status") {
      n->flags = (n->flags & ~0x76u) | static_cast<uint32_t>(table_value(x, node_status_map, desc, p));
      if (n->flags & CF_NODE_UP)
        n->flags |= 0x4;
      else if (n->flags & CF_NODE_DOWN)
        n->flags |= 0x2;
    } else if (k == "state") {
      n->flags = (n->flags & ~0xF00u) | static_cast<uint32_t>(table_value(x, node_state_map, desc, p));
    } else if (k == "summary") {
      n->flags = (n->flags & ~0x700000u) | static_cast<uint32_t>(table_value(x, node_summary_map, desc, p));
    } else if (k == "initial_incarnation") {
      n->initial_incarnation = a_to_ubit32(v);
    } else if (k == "siteid") {
      siteid = a_to_ubit32(v);
    } else if (k == "esx_name") {
      esx = v;
      have_esx = true;
    } else if (k == "uuid") {
      uuid = v;
      have_uuid = true;
    } else if (k == "node_pr_key") {
    } else if (k == "virt_tech") {
      if (strcmp(v, "none") != 0) {
        n->flags |= CF_NODE_VM;
        text(p, n->virtualization, sizeof n->virtualization);
      }
    } else if (k == "root_disk_monitor_exclude_nodes") {
      if (x.exclude == nullptr) x.exclude = yo_list_create();
      yo* m = yo_map_create();
      yo_list_append(x.exclude, m);
      map_text(m, "name", v);
    } else {
      skipped_property(x, desc, p);
    }
  });
  if (siteid != 0 || have_esx || have_uuid) {
    yo* m = map_list_new_entry(c->cluster_config, "nodes");
    std::string name(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name));
    map_text(m, "name", name.c_str());
    if (siteid != 0) {
      map_text(m, "id", std::to_string(node_id(n)).c_str());
      map_text(m, "siteid", std::to_string(siteid).c_str());
    }
    if (have_esx) map_text(m, "esx_name", esx.c_str());
    if (have_uuid) map_text(m, "node_uuid", uuid.c_str());
  }
  x.node = n;
  each_child(o, "capacity", [&](cl_lines_object* ch) { unline_capacity(x, ch); });
  each_child(o, "interface", [&](cl_lines_object* ch) { unline_net(x, ch); });
  each_child(o, "subnet", [&](cl_lines_object* ch) { unline_subnet(x, ch); });
  x.node = nullptr;
}

}  // namespace cfu
