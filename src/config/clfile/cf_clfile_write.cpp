// The cluster file writer: a cluster record as an ASCII cluster
// configuration file, keyword groups in the reader's order, each after the
// comment block that documents it (cf_clfile_blocks.cpp).
//
// A path is written to a temporary file beside it and renamed over it only
// when everything was written, so a failed write leaves an old file as it
// was.  A path that names something other than a regular file (a device, a
// pipe) is written in place.  Standard output stays open.
//
// Times kept in the configuration map as seconds are written as
// microseconds rounded to the nearest one: "2.010000000" is 2010000, where
// truncating the product would give 2009999 and a file the reader refuses.
//
// A writer that is not root writes only the policies of its own host that
// name its user or ANY_USER, from a private copy: the caller's record is
// not changed.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_out_file.h"
#include "config/model/cf_storage.h"
#include "config/clfile/cf_clfile_private.h"
#include "config/clfile/cf_line_private.h"
#include "config/discovery/cf_discovery.h"
#include "config/model/cf_records.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

constexpr size_t kIfListMax = 512;  // bytes of an interface list, separators and terminator included
constexpr uint32_t kRdmDefault = 30000000;
// The lines that end the policies at an invalid one.
constexpr const char kInvalidUser[] = "Error: Invalid access policy user specification.\n";
constexpr const char kInvalidRole[] = "Error: Invalid role specification.\n";
// Defaults the reader applies to a file that leaves the keyword out.
constexpr uint32_t kAutoStartDefault = 600000000;
constexpr uint32_t kNetworkPollingDefault = 2000000;

struct writer {
  cl* c;
  FILE* out;
  bool local_probe;
  yo* map;
  bool post_cm2;
  bool first_other_unix;
  int nodes;
};

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// An other-Unix node: an OS release that is neither empty, Windows nor Linux.
bool other_unix(const cf_node* n) {
  const char* os = n->os_release;
  return os[0] != '\0' && !starts_with(os, "Windows") && !starts_with(os, "Linux");
}

cf_node* first_node(cl* c) { return c->nodes.first != nullptr ? reinterpret_cast<cf_node*>(c->nodes.first) : nullptr; }

uint32_t cl_flags(const cl* c) { return ntohl(c->cluster.flags); }

const char* map_text(const writer& w, const char* key) {
  return w.map != nullptr ? yo_get_string(w.map, key) : nullptr;
}

// Seconds of the map as microseconds, rounded; 0 when absent or not a number.
long long micros(const writer& w, const char* key) {
  const char* text = map_text(w, key);
  if (text == nullptr) return 0;
  char* end = nullptr;
  double s = strtod(text, &end);
  if (end == text || !std::isfinite(s) || s <= 0 || s > 4.0e9) return 0;
  return std::llround(s * 1000000.0);
}

// Walks the maps of a list of the configuration map.
template <class Fn>
void each_map(yo* list, Fn fn) {
  if (list == nullptr) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    fn(static_cast<yo*>(cl_list2_element_get_data(e)));
}

yo* map_list(const writer& w, const char* key) { return w.map != nullptr ? yo_map_get(w.map, key) : nullptr; }

std::string ip4_text(uint32_t network_order) {
  char text[INET_ADDRSTRLEN];
  in_addr a{network_order};
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

std::string ip6_text(const unsigned char (&a)[16]) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, text, sizeof text);
}

// ---- addresses and their subnets -------------------------------------------

// The IPv4 subnet of an interface's address, when the record has it.
cf_sub_net* subnet_of(cl* c, const cf_net* net) {
  if (net->net.ip_addr == 0 || net->net.subnet == 0) return nullptr;
  return cf_lookup_sub_net(c, ntohl(net->net.subnet));
}

// The IPv6 subnet of an address (address and prefix mask), when known.
cf_sub_net6* subnet6_of(cl* c, const cf_ip6* a) {
  unsigned char s[16];
  bool masked = false;
  for (int i = 0; i < 16; i++) {
    s[i] = a->addr[i] & a->prefix_mask[i];
    masked = masked || a->prefix_mask[i] != 0;
  }
  return masked ? cf_lookup_sub_net6(c, s) : nullptr;
}

enum class role { none, heartbeat, stationary };

bool routed_heartbeat(cl* c, const cf_net* net) {
  uint32_t route = ntohl(net->net.route_id);
  if (route == 0) return false;
  cf_routed_sub_net* r =
      cf_find<cf_routed_sub_net>(c->routed_sub_nets, [&](cf_routed_sub_net* x) { return x->route_id == route; });
  return r != nullptr && (r->flags & 0x1) != 0;
}

// The role of an interface's IPv4 address.  An address whose subnet the
// record does not hold (a record read from a file, before any network
// query) is judged by its own marks: heartbeat, or an address of the node.
role ipv4_role(cl* c, const cf_net* net) {
  if (net->net.ip_addr == 0) return role::none;
  cf_sub_net* s = subnet_of(c, net);
  if ((ntohl(net->net.ip_flags) & BCONFIG_HB_NET) || (s != nullptr && (s->flags & CF_SUB_NET_HB)) ||
      routed_heartbeat(c, net))
    return role::heartbeat;
  if (s != nullptr) return (s->flags & CF_SUB_NET_STATIONARY) ? role::stationary : role::none;
  return (net->flags & CF_NET_HAS_IP) ? role::stationary : role::none;
}

// The role of an IPv6 address, likewise.
role ipv6_role(cl* c, const cf_ip6* a) {
  cf_sub_net6* s = subnet6_of(c, a);
  bool hb = (ntohl(a->addr_flags) & BCONFIG_HB_NET) || (a->flags & CF_NET_HB);
  if (s == nullptr) {
    if (hb) return role::heartbeat;
    return (a->flags & CF_NET_HAS_IP) ? role::stationary : role::none;
  }
  if (hb || (s->flags & CF_SUB_NET_HB)) return role::heartbeat;
  return (s->flags & CF_SUB_NET_STATIONARY) ? role::stationary : role::none;
}

constexpr uint32_t kBrNetUserSpecified = CF_BR_NET_USER_SPECIFIED;

// A configured interface: not new, on a bridged net that holds an
// interface named by the user.
bool configured(cl* c, const cf_net* net) {
  if (net->flags & CF_NET_NEW) return false;
  cf_br_net* b = cf_lookup_br_net(c, ntohl(net->net.br_net_id));
  return b != nullptr && (b->flags & kBrNetUserSpecified) != 0;
}

bool qualifies(cl* c, const cf_net* net) {
  if (net->net.ip_addr == 0 && net->ip6s.count == 0) return true;  // a standby
  if (ipv4_role(c, net) != role::none) return true;
  for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s))
    if (subnet6_of(c, a) != nullptr || (a->flags & (CF_NET_HB | CF_NET_HAS_IP)))
      if (ipv6_role(c, a) != role::none) return true;
  return false;
}

// ---- the steps ---------------------------------------------------------------

void header(writer& w) {
  clf_block_banner(w.out);
  fputs("\n# Enter a name for this cluster.  This name will be used to identify the\n"
        "# cluster when viewing or manipulating it.\n\n",
        w.out);
  // A record without a name (a file that gave none) gets the keyword as a
  // comment: an empty value is refused on reading.
  if (w.c->cluster.cluster_name[0] != '\0')
    fprintf(w.out, "CLUSTER_NAME\t\t%.*s\n\n\n\n", 40, w.c->cluster.cluster_name);
  else
    fputs("# CLUSTER_NAME\t\t\n\n\n\n", w.out);
}

void sites(writer& w) {
  fputs("# Definition of cluster sites.\n#\n"
        "# SITE_NAME entries define a site to which a NODE_NAME may be subsequently\n"
        "# assigned using the SITE attribute.\n\n"
        "# SITE_NAME\t\t\n\n",
        w.out);
  each_map(map_list(w, "sites"), [&](yo* site) {
    const char* name = yo_get_string(site, "name");
    if (name != nullptr) fprintf(w.out, "%s\t\t%s\n", "SITE_NAME", name);
  });
}

void host_family(writer& w) {
  clf_block_hostname_family(w.out);
  const char* family = map_text(w, "hostname_address_family");
  // A record without the key writes the default as a comment, which reads
  // back to a record without it.
  if (family != nullptr)
    fprintf(w.out, "HOSTNAME_ADDRESS_FAMILY\t\t%s\n", family);
  else
    fputs("# HOSTNAME_ADDRESS_FAMILY\t\tIPV4\n", w.out);
}

void locks(writer& w) {
  cl* c = w.c;
  uint32_t f = cl_flags(c);
  clf_block_cluster_lock(w.out, w.post_cm2, w.first_other_unix);
  if ((f & BCONFIG_CL_QS_LOCK) && c->qs.count != 0) {
    const char* host = map_text(w, "quorum_server");
    fprintf(w.out, "QS_HOST\t\t\t%s\n", host != nullptr ? host : "");
    auto* qs = reinterpret_cast<cf_qs*>(c->qs.first);
    bool first = true;
    for (qsip* q : cf_each<qsip>(qs->addrs)) {
      if (!first) fprintf(w.out, "QS_ADDR\t\t\t%s\n", q->addr_text != nullptr ? q->addr_text : "");
      first = false;
    }
    fprintf(w.out, "QS_POLLING_INTERVAL\t%lld\n", micros(w, "quorum_polling_interval"));
    long long ext = micros(w, "quorum_timeout_extension");
    if (ext > 0) fprintf(w.out, "QS_TIMEOUT_EXTENSION\t%lld\n", ext);
    if (const char* smart = map_text(w, "smart_quorum"))
      fputs(strcmp(smart, "true") == 0 ? "QS_SMART_QUORUM\t\tON\n" : "QS_SMART_QUORUM\t\tOFF\n", w.out);
    long long wait = micros(w, "quorum_arbitration_time");
    if (wait > 0) fprintf(w.out, "QS_ARBITRATION_WAIT\t%lld\n", wait);
  }
  if (c->cluster.first_cluster_lock_vg[0] != '\0')
    fprintf(w.out, "FIRST_CLUSTER_LOCK_VG\t\t%.*s\n", 40, c->cluster.first_cluster_lock_vg);
  if (c->cluster.second_cluster_lock_vg[0] != '\0')
    fprintf(w.out, "SECOND_CLUSTER_LOCK_VG\t\t%.*s\n", 40, c->cluster.second_cluster_lock_vg);
  if (w.nodes == 2 && c->cluster.first_cluster_lock_vg[0] == '\0' && !(f & (BCONFIG_CL_QS_LOCK | BCONFIG_CL_LOCK_LUN))) {
    if (w.first_other_unix)
      fputs("\n# Warning: Either no volume groups were found on all nodes and no\n"
            "# Quorum Server specified,\n"
            "# or all shared volume groups belong to an existing cluster.\n"
            "# Use hxpurge to delete existing configuration.\n"
            "# A Quorum Server or a cluster lock volume group\n"
            "# is required for clusters of only two nodes.\n"
            "FIRST_CLUSTER_LOCK_VG\t\t\n",
            w.out);
    else
      fputs("\n# Warning: Neither a quorum server nor a lock lun was specified.\n"
            "# A Quorum Server or a lock lun is required for clusters of only two nodes.\n"
            "QS_HOST\t\t\n",
            w.out);
  }
}

void vcenter(writer& w) {
  clf_block_vcenter(w.out);
  if (const char* v = map_text(w, "vcenter_name")) fprintf(w.out, "VCENTER_SERVER\t\t%s\n", v);
  fputs("\n", w.out);
}

void node_intro(writer& w) {
  clf_block_nodes(w.out);
  bool v6 = false, v4 = false;
  for (cf_node* n : cf_each<cf_node>(w.c->nodes))
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      if (net->flags & CF_NET_NEW) continue;
      v6 = v6 || net->ip6s.count != 0;
      v4 = v4 || net->net.ip_addr != 0;
    }
  if (v6) clf_block_ipv6_note(w.out);
  if (v4) clf_block_ipv4_note(w.out);
  clf_block_capacity(w.out);
}

void interfaces(writer& w, cf_node* n) {
  cl* c = w.c;
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    if (!configured(c, net) || !qualifies(c, net)) continue;
    fprintf(w.out, "  NETWORK_INTERFACE\t%.*s\n", 12, net->net.if_name);
    if (net->net.ip_addr != 0) {
      role r4 = ipv4_role(c, net);
      if (r4 == role::heartbeat)
        fprintf(w.out, "    HEARTBEAT_IP\t%s", ip4_text(net->net.ip_addr).c_str());
      else if (r4 == role::stationary)
        fprintf(w.out, "    STATIONARY_IP\t%s", ip4_text(net->net.ip_addr).c_str());
      fputs("\n", w.out);
    }
    for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
      role r6 = ipv6_role(c, a);
      if (r6 == role::heartbeat)
        fprintf(w.out, "    HEARTBEAT_IP\t%s\n", ip6_text(a->addr).c_str());
      else if (r6 == role::stationary)
        fprintf(w.out, "    STATIONARY_IP\t%s\n", ip6_text(a->addr).c_str());
    }
  }
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    if (!(net->flags & CF_NET_NEW)) continue;
    fprintf(w.out, "#  NETWORK_INTERFACE\t%.*s\n", 12, net->net.if_name);
    if (net->net.ip_addr != 0) {
      cf_sub_net* s = subnet_of(c, net);
      if (s != nullptr && (s->flags & CF_SUB_NET_STATIONARY))
        fprintf(w.out, "#    STATIONARY_IP\t%s", ip4_text(net->net.ip_addr).c_str());
      fputs("\n", w.out);
    }
    for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
      cf_sub_net6* s = subnet6_of(c, a);
      if (s != nullptr && (s->flags & CF_SUB_NET_STATIONARY))
        fprintf(w.out, "#   STATIONARY_IP\t%s\n", ip6_text(a->addr).c_str());
    }
  }
}

// Appends name and a comma when it fits in the list's 512 bytes.
void add_name(std::string& list, const std::string& name) {
  if (list.size() + name.size() + 1 + 1 <= kIfListMax) list += name + ",";
}

void commentary(writer& w, cf_node* n) {
  uint32_t node_id = ntohl(n->node.node_id);
  bool unix_node = other_unix(n);
  bool linux_node = starts_with(n->os_release, "Linux");
  for (cf_br_net* b : cf_each<cf_br_net>(w.c->br_nets)) {
    if (!(b->flags & kBrNetUserSpecified)) continue;
    std::string primary, standby;
    for (cf_netd* m : cf_each<cf_netd>(b->members)) {
      if (m->node_id != node_id) continue;
      cf_net* net = cf_lookup_net(n, m->if_id);
      if (net == nullptr) continue;
      std::string name(net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name));
      if (net->copies.count != 0) {
        std::string ports;
        for (cf_net* p : cf_each<cf_net>(net->copies)) {
          if (!ports.empty()) ports += ",";
          ports.append(p->net.if_name, strnlen(p->net.if_name, sizeof p->net.if_name));
        }
        if (unix_node)
          fprintf(w.out, "# Link Aggregate %s contains the following port(s): %s\n", name.c_str(), ports.c_str());
        else if (linux_node) {
          fprintf(w.out, "# Channel Bond  %s contains the following port(s): %s\n", name.c_str(), ports.c_str());
          if (net->copies.count > 1) add_name(standby, ports);
        }
      }
      if (net->net.ip_addr != 0 || net->ip6s.count != 0)
        add_name(primary, name);
      else
        add_name(standby, name);
    }
    if (!primary.empty()) primary.pop_back();
    if (!standby.empty()) standby.pop_back();
    const char* p = primary.c_str();
    const char* s = standby.c_str();
    int id = static_cast<int>(b->br_net_id);
    if (primary.empty() && standby.empty()) continue;
    if (w.local_probe) {
      if (!primary.empty() && !standby.empty()) {
        if (unix_node) fprintf(w.out, "# Possible standby Network Interfaces for %s: %s.\n", p, s);
      } else if (!primary.empty()) {
        fprintf(w.out, "# Warning: There are no standby network interfaces for %s.\n", p);
      } else {
        fprintf(w.out, "# There are no primary network interfaces for %s.\n", s);
        if (unix_node) fprintf(w.out, "#   Possible standby Network Interfaces: %s.\n", s);
      }
    } else if (!primary.empty() && !standby.empty()) {
      fprintf(w.out, "# Primary Network Interfaces on Bridged Net %d: %s.\n", id, p);
      if (unix_node) fprintf(w.out, "#   Possible standby Network Interfaces on Bridged Net %d: %s.\n", id, s);
    } else if (!primary.empty()) {
      fprintf(w.out, "# Primary Network Interfaces on Bridged Net %d: %s.\n", id, p);
      fprintf(w.out, "#   Warning: There are no standby network interfaces on bridged net %d.\n", id);
    } else {
      fprintf(w.out, "# There are no primary network interfaces on bridged net %d.\n", id);
      if (unix_node) fprintf(w.out, "#   Possible standby Network Interfaces on Bridged Net %d: %s.\n", id, s);
    }
  }
}

void node_block(writer& w, cf_node* n) {
  cl* c = w.c;
  uint32_t f = cl_flags(c);
  const char* name = n->node.node_name;
  fprintf(w.out, "\nNODE_NAME\t\t%.*s\n", 40, name);
  int site_id = cf_lookup_node_siteid(c, name);
  if (site_id != 0)
    each_map(map_list(w, "sites"), [&](yo* site) {
      const char* id = yo_get_string(site, "id");
      const char* site_name = yo_get_string(site, "name");
      if (id != nullptr && site_name != nullptr && strtol(id, nullptr, 10) == site_id)
        fprintf(w.out, "%s\t\t%s\n", "  SITE\t", site_name);
    });
  each_map(map_list(w, "members"), [&](yo* m) {
    const char* member = yo_get_string(m, "name");
    const char* esx = yo_get_string(m, "esx_name");
    if (member != nullptr && esx != nullptr && strcmp(member, name) == 0) fprintf(w.out, "ESX_HOST\t\t%s\n", esx);
  });
  for (cf_weight* cap : cf_each<cf_weight>(n->capacities)) {
    const char* value = cap->value != nullptr ? cap->value : "";
    fprintf(w.out, "  CAPACITY_NAME \t%s\n", cap->name != nullptr ? cap->name : "");
    fprintf(w.out, "  CAPACITY_VALUE \t%s\n", strcmp(value, "-1") == 0 ? "infinite" : value);
  }
  interfaces(w, n);
  if ((f & BCONFIG_CL_LOCK_LUN) && n->node.first_lock_pv[0] != '\0')
    fprintf(w.out, "  CLUSTER_LOCK_LUN\t%.*s\n", 40, n->node.first_lock_pv);
  else
    fputs("#  CLUSTER_LOCK_LUN\t\n", w.out);
  // A node of unknown release (a record read from a file) keeps the lock
  // volumes the file gave it: without them the file would not read again.
  bool lock_pvs = other_unix(n) || n->os_release[0] == '\0';
  if (lock_pvs && (f & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG))) {
    if (n->node.first_lock_pv[0] != '\0')
      fprintf(w.out, "  FIRST_CLUSTER_LOCK_PV\t%.*s\n", 40, n->node.first_lock_pv);
    else if (w.nodes == 2)
      fputs("\n# Warning: No volume groups were found on all nodes.\n"
            "# A cluster lock device is required for clusters of only two nodes.\n"
            "  FIRST_CLUSTER_LOCK_PV\t\t\n",
            w.out);
    if (n->node.second_lock_pv[0] != '\0')
      fprintf(w.out, "  SECOND_CLUSTER_LOCK_PV\t%.*s\n", 40, n->node.second_lock_pv);
  }
  bool routes = false;
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    uint32_t route = ntohl(net->net.route_id);
    if (route == 0) continue;
    if (!routes) fputs("\n\n# Route information\n", w.out);
    routes = true;
    fprintf(w.out, "# route id %d: %s\n", static_cast<int>(route), ip4_text(net->net.ip_addr).c_str());
  }
  if (n->capacities.count == 0) fputs("#  CAPACITY_NAME\n#  CAPACITY_VALUE\n", w.out);
  fputs("\n", w.out);
  commentary(w, n);
}

void timing(writer& w, cl_clogh* log) {
  cl* c = w.c;
  if (w.post_cm2) {
    clf_block_member_timeout(w.out);
    long long t = micros(w, "member_timeout");
    // A record without a member timeout leaves the reader's default.
    if (t > 0)
      fprintf(w.out, "MEMBER_TIMEOUT \t\t%u\n", static_cast<unsigned>(t));
    else
      fputs("# MEMBER_TIMEOUT \t\t14000000\n", w.out);
  } else {
    clf_block_node_timeout(w.out);
    fprintf(w.out, "HEARTBEAT_INTERVAL\t\t%u\n", ntohl(c->cluster.heartbeat_interval));
    fprintf(w.out, "NODE_TIMEOUT\t\t%u\n", ntohl(c->cluster.node_timeout));
    if (w.first_other_unix && cf_is_swiftel_installed(c, log) == 1) {
      clf_block_failover(w.out);
      fputs("FAILOVER_OPTIMIZATION\t", w.out);
      fputs((cl_flags(c) & BCONFIG_CL_FAILOVER_2NODE) ? "TWO_NODE\n" : "NONE\n", w.out);
    }
  }
  fputs("\n\n# Configuration/Reconfiguration Timing Parameters (microseconds).\n\n", w.out);
  // A value the record does not hold (0: a file that left it out) is
  // written as its default in a comment, which reads back the same; 0
  // itself is refused by the reader.
  uint32_t auto_start = ntohl(c->cluster.auto_start_timeout);
  uint32_t polling = ntohl(c->cluster.network_polling_interval);
  if (auto_start != 0)
    fprintf(w.out, "AUTO_START_TIMEOUT\t%u\n", auto_start);
  else
    fprintf(w.out, "# AUTO_START_TIMEOUT\t%u\n", kAutoStartDefault);
  if (polling != 0)
    fprintf(w.out, "NETWORK_POLLING_INTERVAL\t%u\n", polling);
  else
    fprintf(w.out, "# NETWORK_POLLING_INTERVAL\t%u\n", kNetworkPollingDefault);
  clf_block_io_timeout(w.out);
  fputs("# CONFIGURED_IO_TIMEOUT_EXTENSION\t\t0\n", w.out);
  uint32_t io = ntohl(c->cluster.configured_io_timeout_extension);
  if (io != 0) fprintf(w.out, "CONFIGURED_IO_TIMEOUT_EXTENSION\t%u\n", io);
}

template <class Sub, class Target, class Text>
void subnet_pass(writer& w, const cl_list& list, bool want_new, Text text_of) {
  const char* mark = want_new ? "#" : "";
  for (Sub* s : cf_each<Sub>(list)) {
    if (((s->flags & CF_SUB_NET_NEW) != 0) != want_new) continue;
    bool on = (s->flags & CF_SUB_NET_IP_MONITOR) != 0;
    fprintf(w.out, "%sSUBNET %s\n", mark, text_of(s->subnet).c_str());
    fprintf(w.out, "%s  IP_MONITOR %s\n", mark, on ? "ON" : "OFF");
    for (Target* t : cf_each<Target>(s->polling_targets)) {
      bool commented = want_new || !on || (t->word & CF_PT_PROPOSED);
      fprintf(w.out, "%s  POLLING_TARGET %s\n", commented ? "#" : "", text_of(t->addr).c_str());
    }
    fputs("\n", w.out);
  }
}

std::string host_ip4(uint32_t host_order) { return ip4_text(htonl(host_order)); }
std::string any_ip6(const unsigned char (&a)[16]) { return ip6_text(a); }

void ip_monitor(writer& w) {
  clf_block_ip_monitor(w.out);
  for (bool want_new : {false, true}) {
    subnet_pass<cf_sub_net, cf_polling_target>(w, w.c->sub_nets, want_new, [](uint32_t a) { return host_ip4(a); });
    subnet_pass<cf_sub_net6, cf_polling_target6>(w, w.c->sub_net6s, want_new,
                                                 [](const unsigned char(&a)[16]) { return any_ip6(a); });
  }
  fputs("\n\n", w.out);
}

void packages_and_balancing(writer& w) {
  fputs("# Package Configuration Parameters.\n"
        "# Enter the maximum number of packages which will be configured in the cluster.\n"
        "# You can not add packages beyond this limit.\n"
        "# This parameter is required.\n",
        w.out);
  uint32_t max = ntohl(w.c->cluster.max_configured_packages);
  if (max != 0 || map_text(w, "max_configured_packages") != nullptr)
    fprintf(w.out, "MAX_CONFIGURED_PACKAGES\t\t%u\n\n", max);
  else
    fprintf(w.out, "# MAX_CONFIGURED_PACKAGES\t\t%u\n\n", CF_DEFAULT_MAX_CONFIGURED_PACKAGES);
  clf_block_load_balancing(w.out);
  const char* lb = map_text(w, "load_balancing");
  if (lb == nullptr)
    fputs("#LOAD_BALANCING\t\tOFF", w.out);
  else
    fputs(strcmp(lb, "true") == 0 ? "LOAD_BALANCING\t\tON" : "LOAD_BALANCING\t\tOFF", w.out);
  fputs("\n", w.out);
}

void root_disk(writer& w) {
  clf_block_root_disk(w.out);
  const char* rdm = map_text(w, "root_disk_monitor");
  if (rdm != nullptr && strcmp(rdm, "true") == 0) {
    fputs("ROOT_DISK_MONITOR\t\tON\n", w.out);
    long long t = micros(w, "root_disk_monitor_interval");
    fprintf(w.out, "ROOT_DISK_MONITOR_INTERVAL\t%lld\n", t > 0 ? t : static_cast<long long>(kRdmDefault));
    yo* excluded = map_list(w, "root_disk_monitor_exclude_nodes");
    if (excluded != nullptr) {
      fputs("ROOT_DISK_MONITOR_EXCLUDE_NODES\t", w.out);
      for (cl_list2_element* e = cl_list2_first(yo_get_list(excluded)); e != nullptr; e = cl_list2_next(e)) {
        const char* name = yo_string_get(static_cast<yo*>(cl_list2_element_get_data(e)));
        if (name != nullptr) fprintf(w.out, "%s ", name);
      }
      fputs("\n", w.out);
    } else {
      fputs("#ROOT_DISK_MONITOR_EXCLUDE_NODES\n", w.out);
    }
  } else {
    fprintf(w.out, "ROOT_DISK_MONITOR\t\tOFF\n#ROOT_DISK_MONITOR_INTERVAL\t%d\n#ROOT_DISK_MONITOR_EXCLUDE_NODES\n",
            static_cast<int>(kRdmDefault));
  }
  fputs("\n\n", w.out);
}

void weight_defaults(writer& w) {
  clf_block_weight_default(w.out);
  fputs("\n", w.out);
  for (cf_weight* d : cf_each<cf_weight>(w.c->weight_defaults)) {
    const char* name = d->name != nullptr ? d->name : "";
    if (strcmp(name, "package_limit") == 0) break;  // the reader adds it itself
    fprintf(w.out, "WEIGHT_NAME \t%s\n", name);
    fprintf(w.out, "WEIGHT_DEFAULT \t%s\n", d->value != nullptr ? d->value : "");
  }
  fputs("\n", w.out);
}

// The policies of acps; false after an invalid one was met (written into
// the output at that point).
bool policy_sets(writer& w, const cl_list& acps) {
  for (cf_acp* a : cf_each<cf_acp>(acps)) {
    if (a->users.count == 0) {
      fputs(kInvalidUser, w.out);
      return false;
    }
    uint32_t lo = cf_find_min_user_group_id(a), hi = cf_find_max_user_group_id(a);
    for (uint64_t g = lo; g <= hi; g++) {
      uint32_t role = 0;
      bool any = false;
      for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
        if (ntohl(u->user.group_id) != g) continue;
        if (!any) fputs("USER_NAME\t\t", w.out);
        any = true;
        fprintf(w.out, "%.*s ", 40, u->user.user_name);
        role = ntohl(u->user.role);
      }
      if (!any) continue;
      fputs("\n", w.out);
      fprintf(w.out, "USER_HOST\t\t%.*s\n", 64, a->acp.host);
      if (role != CF_ROLE_MONITOR && role != CF_ROLE_PACKAGE_ADMIN && role != CF_ROLE_FULL_ADMIN) {
        fputs(kInvalidRole, w.out);
        return false;
      }
      fprintf(w.out, "USER_ROLE\t\t%s\n\n", cf_acp_role_name(role));
    }
  }
  return true;
}

// The policy step; false when an invalid policy ended it.
bool policies(writer& w) {
  cl* c = w.c;
  if (version_compare(c->hm_version, "A.11.16.00") < 0) return true;
  clf_block_access_policy(w.out);
  bool ok = true;
  if (geteuid() != 0) {
    // A private copy, pruned to this host and user; nothing is written
    // rather than another user's policies.
    cl* mine = cf_private_pruned_acps(c);
    ok = mine != nullptr && policy_sets(w, mine->acps);
    if (mine != nullptr) cf_destroy_cluster(&mine);
  } else {
    ok = policy_sets(w, c->acps);
  }
  if (!ok) return false;
  if (version_compare(c->hm_version, "A.11.19.00") >= 0 && !cl_com_local_cluster_configured()) {
    std::string role = cf_acp_role_name(CF_ROLE_MONITOR);
    for (char& ch : role) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    fprintf(w.out, "USER_NAME\t%s\nUSER_HOST\t%s\nUSER_ROLE\t%s\n\n", "ANY_USER", "ANY_HEXMOOR_NODE", role.c_str());
  }
  return true;
}

void volume_groups_and_devices(writer& w) {
  cl* c = w.c;
  cf_node* first = first_node(c);
  if (w.first_other_unix) {
    clf_block_volume_groups(w.out);
    uint32_t id = ntohl(c->cluster.cluster_id);
    for (cf_cl_vg* vg : cf_each<cf_cl_vg>(c->cl_vgs))
      // A group the file named belongs to no cluster until it is applied.
      if ((vg->flags & CF_VG_VOLUME_GROUP) && (vg->cluster_id == id || vg->cluster_id == 0))
        fprintf(w.out, "VOLUME_GROUP\t\t%.*s\n", static_cast<int>(sizeof vg->name), vg->name);
    yo* qvirt = map_list(w, "qvirt_volume_groups");
    if (qvirt != nullptr) {
      clf_block_qvirt_volume_groups(w.out);
      each_map(qvirt, [&](yo* m) {
        const char* name = yo_get_string(m, "name");
        if (name != nullptr) fprintf(w.out, "%s\t\t%s\n", "QVIRT_VOLUME_GROUP", name);
      });
    }
  }
  if (first != nullptr && starts_with(first->os_release, "Windows")) {
    fputs("\n# List of cluster aware Devices. These devices can be\n"
          "# used by packages and will be restricted otherwise.\n"
          "# For example: # DEVICE_LABEL\t\tAppDev1\n",
          w.out);
    for (cf_cl_device* d : cf_each<cf_cl_device>(c->cl_devices))
      if (d->flags & CF_CL_DEVICE_FROM_FILE)
        fprintf(w.out, "DEVICE_LABEL\t\t%.*s\n", static_cast<int>(sizeof d->label), d->label);
  }
}

}  // namespace

int clf_write_stream(FILE* out, cl* c, int local_probe, cl_clogh* log) {
  cf_node* first = first_node(c);
  writer w{c,
           out,
           local_probe != 0,
           c->cluster_config,
           c->cluster_config != nullptr && ntohl(c->cluster.membership_version) > 3,
           first != nullptr && other_unix(first),
           static_cast<int>(c->nodes.count)};
  header(w);
  sites(w);
  host_family(w);
  locks(w);
  vcenter(w);
  node_intro(w);
  for (cf_node* n : cf_each<cf_node>(c->nodes)) node_block(w, n);
  timing(w, log);
  ip_monitor(w);
  packages_and_balancing(w);
  root_disk(w);
  weight_defaults(w);
  bool ok = policies(w);
  // A file ends at an invalid policy; standard output goes on.
  if (ok || out == stdout) volume_groups_and_devices(w);
  return ok ? 0 : -1;
}

int cf_write_cluster_file(const char* path, cl* c, int local_probe, cl_clogh* log) {
  if (path != nullptr)
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_write_cluster_file to %s:\n", path);
  else
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_write_cluster_file to stdout:\n");
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  cf_out_file t;
  if (cf_out_file_begin(&t, path) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to open %s for writing: %s\n", path, strerror(errno));
    return -1;
  }
  int rc = clf_write_stream(t.f, c, local_probe, log);
  return cf_out_file_end(&t, rc == 0, log);
}
