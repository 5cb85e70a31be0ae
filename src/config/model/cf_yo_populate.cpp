// Completing and checking the cluster yo map from the record before it is
// stored, and rebuilding its members for a pathgroup setup (see
// cf_yo_view.h).
//
// The map and the record must agree (the file reader builds both); where
// they do not, the check says in words what disagrees (the cluster-file
// keyword, node, interface or address concerned), logs it as an internal
// error and the call fails, leaving what it had already written.
// Values are written with yo_map_set, which replaces whatever the map held
// under the key, so a map of unexpected shape cannot stop the process.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg_findings.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_yo_text.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

#define YLOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

// what: a sentence saying what disagrees, with its full stop.
int broken(const std::string& what, cl_clogh* log) {
  YLOG(CL_LOG_INTERNAL_ERROR, 0, "Cluster configuration check failed: %s\n", what.c_str());
  return -1;
}

void put(yo* map, const char* key, const std::string& text) {
  yo_map_set(map, key, yo_string_create(text.c_str()));
}

void put_u(yo* map, const char* key, uint32_t value) { put(map, key, std::to_string(value)); }

// Bounded copy of a fixed text field.
template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// The map named `name` in the list under list_key of map, or null.
yo* named(yo* map, const char* list_key, const std::string& name) {
  yo* list = map ? yo_map_get(map, list_key) : nullptr;
  if (!list || !yo_is_list(list)) return nullptr;
  return yo_list_find_by_value(list, "name", name.c_str());
}

const char* text_of(yo* map, const char* key) {
  yo* v = yo_map_get(map, key);
  return v && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

bool slow_lock_interface(const std::string& type) {
  return type == "c720" || type == "c8xx" || type == "mpt";
}

const char* quorum_method_of(uint32_t flags) {
  if (flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)) return "lvm";
  if (flags & BCONFIG_CL_QS_LOCK) return "server";
  if (flags & BCONFIG_CL_LOCK_LUN) return "lun";
  return "majority";
}

// A quorum method in words; a value of no known method quoted, none as
// "none".
std::string quorum_method_words(const char* method) {
  if (!method) return "none";
  if (strcmp(method, "lvm") == 0) return "a lock volume group";
  if (strcmp(method, "server") == 0) return "a quorum server";
  if (strcmp(method, "lun") == 0) return "a lock LUN";
  if (strcmp(method, "majority") == 0) return "no cluster lock (node majority)";
  return std::string("\"") + method + "\"";
}

// A count of seconds as microseconds, or -1 when it is not a number in
// range.
int64_t seconds_to_us(yo* map, const char* key) {
  const char* t = text_of(map, key);
  if (!t) return -1;
  double d = strtod(t, nullptr);
  if (!(d >= 0) || d * 1e6 >= 4294967296.0) return -1;
  return std::llround(d * 1e6);
}

int verify_cluster_yo(cl* c, cl_clogh* log) {
  yo* cfg = c->cluster_config;
  if (!text_of(cfg, "cluster_name")) return broken("the configuration has no CLUSTER_NAME.", log);
  const char* want = quorum_method_of(ntohl(c->cluster.flags));
  const char* method = text_of(cfg, "quorum_method");
  if (!method || strcmp(method, want) != 0)
    return broken("the cluster uses " + quorum_method_words(want) + ", but the configuration's quorum method is " +
                      quorum_method_words(method) + ".",
                  log);
  const uint32_t cluster_id = ntohl(c->cluster.cluster_id);
  const char* id = text_of(cfg, "cluster_id");
  if (!id)
    return broken(cf_pkg_text("the configuration has no cluster id; the cluster's is %u.", cluster_id), log);
  if (strtoul(id, nullptr, 10) != cluster_id)
    return broken(cf_pkg_text("the configuration's cluster id %s differs from the cluster's, %u.", id, cluster_id),
                  log);
  // The extension is optional in a cluster file and 0 when left out (the
  // file writer leaves it out when it is 0): no key then means 0.
  const int64_t io = yo_map_get(cfg, "configured_io_timeout_extension") == nullptr
                         ? 0
                         : seconds_to_us(cfg, "configured_io_timeout_extension");
  const uint32_t io_us = ntohl(c->cluster.configured_io_timeout_extension);
  if (io != static_cast<int64_t>(io_us)) {
    const char* given = text_of(cfg, "configured_io_timeout_extension");
    if (yo_map_get(cfg, "configured_io_timeout_extension") == nullptr)
      return broken(cf_pkg_text("the configuration has no CONFIGURED_IO_TIMEOUT_EXTENSION; the cluster's is %u "
                                "microseconds.",
                                io_us),
                    log);
    return broken(given ? cf_pkg_text("CONFIGURED_IO_TIMEOUT_EXTENSION is %s seconds in the configuration but %u "
                                      "microseconds in the cluster.",
                                      given, io_us)
                        : cf_pkg_text("CONFIGURED_IO_TIMEOUT_EXTENSION is not a number of seconds in the "
                                      "configuration; the cluster's is %u microseconds.",
                                      io_us),
                  log);
  }
  const uint32_t max_packages = ntohl(c->cluster.max_configured_packages);
  const char* maxp = text_of(cfg, "max_configured_packages");
  if (!maxp)
    return broken(cf_pkg_text("the configuration has no MAX_CONFIGURED_PACKAGES; the cluster's limit is %u.",
                              max_packages),
                  log);
  if (strtoul(maxp, nullptr, 10) != max_packages)
    return broken(cf_pkg_text("MAX_CONFIGURED_PACKAGES is %s in the configuration but %u in the cluster.", maxp,
                              max_packages),
                  log);
  return 0;
}

// The address map named by addr in the member: its "ip_port" must agree
// with the heartbeat bit; then it is renamed to the address name.
int complete_address(yo* node_yo, const std::string& node, const std::string& addr, bool hb,
                     const std::string& name, cl_clogh* log, yo** out) {
  yo* ip_yo = named(node_yo, "ip_addresses", addr);
  if (!ip_yo)
    return broken("the configuration has no entry for address " + addr + " of node " + node + ".", log);
  bool port = text_of(ip_yo, "ip_port") != nullptr;
  if (hb && !port)
    return broken("address " + addr + " of node " + node +
                      " is a heartbeat address, but the configuration gives it no heartbeat port.",
                  log);
  if (!hb && port)
    return broken("address " + addr + " of node " + node +
                      " is not a heartbeat address, but the configuration gives it a heartbeat port.",
                  log);
  put(ip_yo, "name", name);
  *out = ip_yo;
  return 0;
}

int complete_lock_disk(cf_node* n, yo* node_yo, const std::string& pv, const char* vg,
                       int order, cl_clogh* log) {
  const std::string node = field(n->node.node_name);
  yo* disk_yo = named(node_yo, "quorum_disk_paths", pv);
  if (!disk_yo)
    return broken("the configuration has no entry for the cluster lock disk " + pv + " of node " + node + ".",
                  log);
  cf_device* dev = cf_lookup_device_by_name(n, pv.c_str());
  if (!dev) return broken("node " + node + " has no disk " + pv + ", which is its cluster lock disk.", log);
  put(disk_yo, "wwid", field(dev->disk_id));
  if (!vg) return 0;
  put(disk_yo, "vg_name", vg);
  put_u(disk_yo, "order", static_cast<uint32_t>(order));
  YLOG(CL_LOG_ACTION, 2, order == 1 ? "Found first lvm lock %s, with vg %s\n" : "Found second lvm lock %s, with vg %s\n",
       pv.c_str(), vg);
  return 0;
}

int populate_node_yo(cl* c, cl_clogh* log) {
  yo* cfg = c->cluster_config;
  uint32_t flags = ntohl(c->cluster.flags);
  std::string vg1 = field(c->cluster.first_cluster_lock_vg), vg2 = field(c->cluster.second_cluster_lock_vg);
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const std::string node = field(n->node.node_name);
    yo* node_yo = named(cfg, "members", node);
    if (!node_yo) return broken("the configuration has no entry for node " + node + ".", log);
    put_u(node_yo, "id", ntohl(n->node.node_id));
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      const std::string if_name = field(net->net.if_name);
      yo* net_yo = named(node_yo, "lans", if_name);
      if (!net_yo)
        return broken("the configuration has no entry for interface " + if_name + " of node " + node + ".", log);
      put_u(net_yo, "id", ntohl(net->net.if_id));
      put_u(net_yo, "type", ntohl(net->net.type));
      put_u(net_yo, "ppa", ntohl(net->net.ppa));
      if (net->net.br_net_id != 0) put_u(net_yo, "bridged_net", ntohl(net->net.br_net_id));
      put(net_yo, "standby", "true");
      put(net_yo, "mac_address",
          cf_yo_hw_text(net->net.hw_addr, sizeof net->net.hw_addr, net->net.mac_addr_length));
      put(net_yo, "hw_path", field(net->net.hw_path));
      if (net->net.subnet != 0) {
        yo* ip_yo = nullptr;
        if (complete_address(node_yo, node, cf_yo_dotted(net->net.ip_addr), net->flags & CF_NET_HB,
                             cf_yo_addr_name(net->net.ip_addr, net->net.netmask), log, &ip_yo))
          return -1;
        put_u(ip_yo, "route", ntohl(net->net.route_id));
      }
      for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
        yo* ip_yo = nullptr;
        if (complete_address(node_yo, node, cf_yo_addr6(a->addr), a->flags & CF_NET_HB,
                             cf_yo_addr6_name(a->addr, a->prefix_mask), log, &ip_yo))
          return -1;
      }
    }
    if (!(flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG | BCONFIG_CL_LOCK_LUN)))
      continue;
    bool vg = flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG);
    if (complete_lock_disk(n, node_yo, field(n->node.first_lock_pv), vg ? vg1.c_str() : nullptr, 1, log))
      return -1;
    if (slow_lock_interface(field(n->node.first_lock_pv_type))) put(cfg, "quorum_timeout_extension", "7");
    if (vg && (flags & BCONFIG_CL_SECOND_LOCK_VG) &&
        complete_lock_disk(n, node_yo, field(n->node.second_lock_pv), vg2.c_str(), 2, log))
      return -1;
  }
  return 0;
}

}  // namespace

int cf_populate_cluster_yo(cl* c, cl_clogh* log) {
  if (!c->cluster_config || !yo_is_map(c->cluster_config))
    return broken("the cluster has no configuration to check.", log);
  if (verify_cluster_yo(c, log) != 0 || populate_node_yo(c, log) != 0) return -1;
  yo_log(log, CL_LOG_ACTION, 4, CL_MOD_CNF, c->cluster_config);
  return 0;
}

int cf_populate_pathgroup_yo_from_cl(cl* c, cl_clogh* log) {
  yo* cfg = cf_create_cl_yo_map(c);
  put(cfg, "safety_time", "off");
  put_u(cfg, "member_timeout", 360);
  yo* members = nullptr;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    std::string name = field(n->node.node_name);
    uint32_t id = ntohl(n->node.node_id);
    YLOG(CL_LOG_EXTERNAL_ERROR, 3, "node is %s, id %d\n", name.c_str(), static_cast<int>(id));
    yo* m = cf_add_yo_list_member(cfg, &members, "members", "name", name.c_str(), "NODE_NAME", 0, log);
    if (!m) continue;  // a second node of that name; reported
    put_u(m, "id", id);
    yo *lans = nullptr, *ips = nullptr;
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      std::string if_name = field(net->net.if_name);
      YLOG(CL_LOG_EXTERNAL_ERROR, 3, "lan name is %s\n", if_name.c_str());
      cf_add_yo_list_member(m, &lans, "lans", "name", if_name.c_str(), "NETWORK_INTERFACE", 0, log);
      if (net->net.subnet != 0) {
        if (net->net.ip_addr == 0)
          return broken("interface " + if_name + " of node " + name + " has a subnet but no IPv4 address.", log);
        if (net->net.netmask == 0)
          return broken("interface " + if_name + " of node " + name + " has a subnet but no netmask.", log);
        std::string addr = cf_yo_dotted(net->net.ip_addr);
        YLOG(CL_LOG_EXTERNAL_ERROR, 3, "ip address is %s\n", addr.c_str());
        yo* a = cf_add_yo_list_member(m, &ips, "ip_addresses", "name", addr.c_str(), "HEARTBEAT_IP", 0, log);
        if (a) {
          put(a, "name", cf_yo_addr_name(net->net.ip_addr, net->net.netmask));
          put(a, "lan", if_name);
          put_u(a, "route", ntohl(net->net.route_id));
        }
        net->flags |= CF_NET_HB;
      }
      for (cf_ip6* ip6 : cf_each<cf_ip6>(net->ip6s)) {
        std::string addr = cf_yo_addr6(ip6->addr);
        YLOG(CL_LOG_EXTERNAL_ERROR, 3, "ip6 address is %s\n", addr.c_str());
        yo* a = cf_add_yo_list_member(m, &ips, "ip_addresses", "name", addr.c_str(), "HEARTBEAT_IP", 0, log);
        if (a) {
          put(a, "name", cf_yo_addr6_name(ip6->addr, ip6->prefix_mask));
          put(a, "lan", if_name);
        }
        ip6->flags |= CF_NET_HB;
      }
    }
  }
  return 0;
}
