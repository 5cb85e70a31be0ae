// The cluster yo map built from the binary values of an open configuration
// database (see cf_yo_view.h): cluster settings, quorum server, members
// with their lock disks, interfaces and addresses, the member timeout for a
// wanted quiescence, and the sites of the stored map.
//
// The values are outside input: a value shorter than its record, or an
// address on an interface the node does not have, is reported as corrupt
// and no map is returned.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_yo_text.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace cdbd;

namespace {

#define YLOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

struct yo_owner {
  yo* y;
  ~yo_owner() {
    if (y) yo_delete(&y);
  }
  yo* release() {
    yo* r = y;
    y = nullptr;
    return r;
  }
};

void put(yo* map, const char* key, const std::string& text) {
  yo_map_set(map, key, yo_string_create(text.c_str()));
}
void put_u(yo* map, const char* key, uint32_t value) { put(map, key, std::to_string(value)); }
void put_s(yo* map, const char* key, uint32_t stored_us) {
  yo_set_double(map, key, ntohl(stored_us) / 1e6);
}

template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

bool corrupt(const cl_config_object* o, const char* why, cl_clogh* log) {
  YLOG(CL_LOG_EXTERNAL_ERROR, 0, "Corrupt configuration object %s (%d bytes): %s.\n",
       name_of(o).c_str(), cl_config_get_value_size(o), why);
  return false;
}

template <class T>
bool value_of(const cl_config_object* o, T* rec, size_t (*dec)(T*, const void*, size_t), size_t need,
              cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < need) return corrupt(o, "shorter than its record", log);
  dec(rec, v.bytes, v.size);
  return true;
}

void add_disk(yo* disks, const std::string& vg, int order) {
  yo* m = yo_list_create_map(disks);
  put(m, "vg_name", vg);
  put_u(m, "order", static_cast<uint32_t>(order));
}

bool cluster_part(cl_config_handle* h, yo* map, cl_clogh* log) {
  objset s;
  if (int rc = lookup(h, "/cluster", 0, s, log)) {
    log_lookup_failure("/cluster", rc, log);
    return false;
  }
  bconfig_cluster c{};
  if (!value_of(s.first(), &c, decode_bconfig_cluster, sizeof c, log)) return false;
  put(map, "cluster_name", field(c.cluster_name));
  put_u(map, "cluster_id", ntohl(c.cluster_id));
  uint32_t flags = ntohl(c.flags);
  if (flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)) {
    put(map, "quorum_method", "lvm");
    yo* disks = yo_map_create_list(map, "quorum_disks");
    add_disk(disks, field(c.first_cluster_lock_vg), 1);
    if (flags & BCONFIG_CL_SECOND_LOCK_VG) add_disk(disks, field(c.second_cluster_lock_vg), 2);
  } else if (flags & BCONFIG_CL_LOCK_LUN) {
    put(map, "quorum_method", "lun");
  } else {
    put(map, "quorum_method", flags & BCONFIG_CL_QS_LOCK ? "server" : "majority");
  }
  put_s(map, "autostart_timeout", c.auto_start_timeout);
  put_u(map, "max_configured_packages", ntohl(c.max_configured_packages));
  put_s(map, "quiescence_timeout_extension", c.io_timeout_extension);
  put_s(map, "configured_io_timeout_extension", c.configured_io_timeout_extension);
  put(map, "network_inbound_failure_detection",
      flags & BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT ? "true" : "false");
  put_s(map, "network_polling_interval", c.network_polling_interval);
  yo_log(log, CL_LOG_ACTION, 3, CL_MOD_CNF, map);
  return true;
}

bool quorum_server(cl_config_handle* h, yo* map, cl_clogh* log) {
  objset servers;
  if (lookup(h, "/quorum_servers/*", 0, servers, log) != 0) return true;  // none
  cl_config_object* server = servers.first();
  bconfig_qs qs{};
  if (!value_of(server, &qs, decode_bconfig_qs, sizeof qs, log)) return false;
  objset addrs;
  bool have_addrs = lookup(h, name_of(server) + "/addresses/*", 0, addrs, log) == 0;
  put(map, "quorum_server", field(qs.server));
  put_s(map, "quorum_polling_interval", qs.polling_interval);
  put_s(map, "quorum_timeout_extension", qs.timeout_extension);
  put_s(map, "quorum_arbitration_time", qs.arbitration_time);
  yo* list = yo_map_create_list(map, "quorum_ip_addresses");
  if (!have_addrs) yo_list_append(list, yo_string_create(cf_yo_dotted(qs.addr).c_str()));
  for (cl_config_object* a : each(addrs)) yo_list_append(list, yo_string_create(last_element(a).c_str()));
  YLOG(CL_LOG_ACTION, 2, "quorum_server: %s\n", field(qs.server).c_str());
  yo_log(log, CL_LOG_ACTION, 2, CL_MOD_CNF, list);
  return true;
}

// The "quorum_disks" entry of that order, or null.
yo* quorum_disk(yo* map, int order) {
  yo* disks = yo_map_get(map, "quorum_disks");
  return disks && yo_is_list(disks) ? yo_list_find_by_unsigned_value(disks, "order", static_cast<uint32_t>(order))
                                    : nullptr;
}

void lock_disks(yo* map, yo* member, const bconfig_node& n) {
  yo* paths = yo_map_create_list(member, "quorum_disk_paths");
  yo* first = yo_list_create_map(paths);
  put(first, "name", field(n.first_lock_pv));
  if (yo* d = quorum_disk(map, 1)) {
    put(first, "vg_name", yo_get_string(d, "vg_name") ? yo_get_string(d, "vg_name") : "");
    put_u(first, "order", 1);
  }
  if (yo* d = quorum_disk(map, 2)) {
    yo* second = yo_list_create_map(paths);
    put(second, "name", field(n.second_lock_pv));
    put(second, "vg_name", yo_get_string(d, "vg_name") ? yo_get_string(d, "vg_name") : "");
    put_u(second, "order", 2);
  }
}

bool member_interfaces(cl_config_handle* h, const std::string& node_path, yo* member, cl_clogh* log) {
  std::string path = node_path + "/networks/lan/*";
  YLOG(CL_LOG_ACTION, 2, "Node lans lookup: %s\n", path.c_str());
  objset lans;
  lookup(h, path, 0, lans, log);
  yo* lan_list = yo_map_create_list(member, "lans");
  for (cl_config_object* o : each(lans)) {
    bconfig_lan lan{};
    cf_value v = cf_object_value(o);
    decode_bconfig_lan(&lan, v.bytes, v.size);
    yo* m = yo_list_create_map(lan_list);
    put(m, "name", field(lan.if_name));
    put_u(m, "id", ntohl(lan.if_id));
    put_u(m, "type", ntohl(lan.type));
    put_u(m, "ppa", ntohl(lan.ppa));
    if (lan.br_net_id != 0) put_u(m, "bridged_net", ntohl(lan.br_net_id));
    put(m, "standby", "true");
    bool long_hw = ntohl(lan.type) == BCONFIG_LAN_TYPE_LONG_HW_ADDR;
    put(m, "mac_address",
        long_hw ? cf_yo_hw_text(lan.long_hw_addr, sizeof lan.long_hw_addr, lan.mac_addr_length)
                : cf_yo_hw_text(lan.hw_addr, sizeof lan.hw_addr, lan.mac_addr_length));
    put(m, "hw_path", field(lan.hw_path));
  }
  yo* addr_list = yo_map_create_list(member, "ip_addresses");
  for (bool v6 : {false, true}) {
    std::string apath = node_path + (v6 ? "/networks/ip6/address/*" : "/networks/ip/address/*");
    YLOG(CL_LOG_ACTION, 2, "Looking up: %s\n", apath.c_str());
    objset addrs;
    lookup(h, apath, 0, addrs, log);
    for (cl_config_object* o : each(addrs)) {
      cf_value v = cf_object_value(o);
      uint32_t flags, if_id;
      std::string name;
      bconfig_ip ip{};
      if (v6) {
        bconfig_ip6 a{};
        decode_bconfig_ip6(&a, v.bytes, v.size);
        flags = ntohl(a.flags);
        if_id = ntohl(a.if_id);
        name = cf_yo_addr6_name(a.addr, a.prefix_mask);
      } else {
        decode_bconfig_ip(&ip, v.bytes, v.size);
        flags = ntohl(ip.flags);
        if_id = ntohl(ip.if_id);
        name = cf_yo_addr_name(ip.ip_addr, ip.netmask);
      }
      yo* lan = yo_list_find_by_unsigned_value(lan_list, "id", if_id);
      if (!lan) return corrupt(o, "address on an interface the node does not have", log);
      yo* m = yo_list_create_map(addr_list);
      put(m, "name", name);
      if (flags & BCONFIG_HB_NET) put(m, "ip_port", "5300");
      put(m, "lan", yo_get_string(lan, "name") ? yo_get_string(lan, "name") : "");
      if (!v6) put_u(m, "route", ntohl(ip.route_id));
    }
  }
  return true;
}

bool members(cl_config_handle* h, yo* map, cl_clogh* log) {
  objset nodes;
  lookup(h, "/nodes/*", 0, nodes, log);
  yo* list = yo_map_create_list(map, "members");
  const char* method = yo_get_string(map, "quorum_method");
  bool disks = method && (strcmp(method, "lvm") == 0 || strcmp(method, "lun") == 0);
  for (cl_config_object* o : each(nodes)) {
    bconfig_node n{};
    if (!value_of(o, &n, decode_bconfig_node, sizeof n, log)) return false;
    yo* m = yo_list_create_map(list);
    put(m, "name", field(n.node_name));
    put_u(m, "id", ntohl(n.node_id));
    yo_log(log, CL_LOG_ACTION, 2, CL_MOD_CNF, m);
    if (disks) lock_disks(map, m, n);
    if (!member_interfaces(h, name_of(o), m, log)) return false;
  }
  return true;
}

// "sites" of the stored map, and each member's "siteid" from its "nodes".
void sites(cl_config_handle* h, yo* map, cl_clogh* log) {
  yo_owner stored{cf_get_cluster_yo(h, log)};
  yo* s = stored.y ? yo_map_get(stored.y, "sites") : nullptr;
  if (!s) return;
  yo_map_set(map, "sites", yo_duplicate(s));
  yo* nodes = yo_map_get(stored.y, "nodes");
  yo* list = yo_map_get(map, "members");
  if (!nodes || !yo_is_list(nodes) || !list) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(nodes)); e; e = cl_list2_next(e)) {
    yo* entry = static_cast<yo*>(e->data);
    if (!yo_is_map(entry)) continue;
    yo* id = yo_map_get(entry, "id");
    yo* site = yo_map_get(entry, "siteid");
    if (!id || !yo_is_string(id) || !site || !yo_is_string(site)) continue;
    if (yo* m = yo_list_find_by_value(list, "id", yo_string_get(id)))
      put_u(m, "siteid", static_cast<uint32_t>(strtoul(yo_string_get(site), nullptr, 10)));
  }
}

}  // namespace

yo* cf_bconfig_to_cluster_yo(cl_config_handle* h, uint32_t quiescence_us, cl_clogh* log) {
  yo_owner map{yo_map_create()};
  if (!cluster_part(h, map.y, log) || !quorum_server(h, map.y, log) || !members(h, map.y, log))
    return nullptr;
  if (set_cm2_params_from_quiescence(map.y, quiescence_us, log) != 0) {
    YLOG(CL_LOG_INTERNAL_ERROR, 0, "No member timeout gives a quiescence timeout of %u us.\n",
         quiescence_us);
    return nullptr;
  }
  if (!yo_map_get(map.y, "hostname_address_family")) put(map.y, "hostname_address_family", "IPV4");
  sites(h, map.y, log);
  return map.release();
}
