// Direct lookups of nodes, their object paths, interfaces, addresses and
// subnets; see cdb_direct.h.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_load_util.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

using namespace cdbd;

namespace {

#define NLOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

bool not_found(int rc, int none) { return rc == ENOENT || rc == none; }

// Node objects of the open database: 0 with the set, or the lookup's
// error, logged as the node lookups log it.
int node_set(cl_config_handle* h, objset& s, cl_clogh* log) {
  int rc = lookup(h, "/nodes/*", 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS))
    NLOG(CL_LOG_INTERNAL_ERROR, 3, "No node has been configured in CDB.\n");
  else if (rc != 0)
    log_lookup_failure("/nodes/*", rc, log);
  return rc;
}

// The node whose id (host order) is node_id: 0 with its path (and value),
// ENOENT, or the lookup's error.
int find_node(cl_config_handle* h, uint32_t node_id, std::string* path, bconfig_node* rec,
              cl_clogh* log) {
  objset s;
  if (int rc = node_set(h, s, log)) return rc;
  for (cl_config_object* o : each(s)) {
    bconfig_node n{};
    cf_value v = cf_object_value(o);
    decode_bconfig_node(&n, v.bytes, v.size);
    if (ntohl(n.node_id) != node_id) continue;
    if (path) *path = name_of(o);
    if (rec) *rec = n;
    return 0;
  }
  return ENOENT;
}

int node_path_with(cl_com_handle* com, uint32_t node_id, const char* suffix, char* out,
                   size_t size, cl_clogh* log) {
  if (size > 0) out[0] = '\0';
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string path;
  int rc = find_node(c.h, node_id, &path, nullptr, log);
  if (rc == 0 && size > 0) snprintf(out, size, "%s%s", path.c_str(), suffix);
  return c.close(rc);
}

// The first IPv4 address value of the node accepted by pick, on an open
// connection.  0 with *out, ENOENT, or the lookup's error.
template <class Pick>
int find_ip(cl_config_handle* h, const std::string& node_path, uint32_t node_id, Pick pick,
            bconfig_ip* out, cl_clogh* log) {
  std::string path = node_path + "/networks/ip/address/*";
  objset s;
  int rc = lookup(h, path, 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    NLOG(CL_LOG_INTERNAL_ERROR, 3, "No IP interface has been configured for node %d.\n",
         static_cast<int>(node_id));
    return rc;
  }
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return rc;
  }
  for (cl_config_object* o : each(s)) {
    bconfig_ip ip{};
    cf_value v = cf_object_value(o);
    decode_bconfig_ip(&ip, v.bytes, v.size);
    if (!pick(ip)) continue;
    *out = ip;
    return 0;
  }
  return ENOENT;
}

template <class Pick>
int lookup_ip(cl_com_handle* com, uint32_t node_id, Pick pick, bconfig_ip* out, cl_clogh* log) {
  *out = bconfig_ip{};
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string node_path;
  int rc = find_node(c.h, node_id, &node_path, nullptr, log);
  if (rc == 0) rc = find_ip(c.h, node_path, node_id, pick, out, log);
  return c.close(rc);
}

// The lan values of a node on an open connection.
int lan_set(cl_config_handle* h, const std::string& node_path, objset& s, cl_clogh* log) {
  return lookup(h, node_path + "/networks/lan/*", 0, s, log);
}

// Whether a cluster subnet linked from the node's subnet holder matches.
template <class Match>
int subnet_on_node(cl_com_handle* com, uint32_t node_id, const char* holder, const char* db_word,
                   const char* none_msg, Match match, cl_clogh* log) {
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string node_path;
  int rc = find_node(c.h, node_id, &node_path, nullptr, log);
  if (rc != 0) return c.close(rc);
  std::string path = node_path + holder;
  NLOG(CL_LOG_ACTION, 3, "Looking up the path %s in %s.\n", path.c_str(), db_word);
  objset s;
  rc = lookup(c.h, path, CDB_DIRECT_OUT_LINKS, s, log);
  if (not_found(rc, CDB_E_NO_LINK)) {
    NLOG(CL_LOG_INTERNAL_ERROR, 3, none_msg, static_cast<int>(node_id));
    return c.close(rc);
  }
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return c.close(rc);
  }
  for (cl_config_object* o : each(s)) {
    std::string text;
    if (match(cf_object_value(o), &text)) {
      NLOG(CL_LOG_ACTION, 3, "Found a match for subnet %s.\n", text.c_str());
      return c.close(0);
    }
  }
  return c.close(ENOENT);
}

}  // namespace

int cdb_lookup_node(cl_com_handle* com, uint32_t node_id, bconfig_node* out, cl_clogh* log) {
  *out = bconfig_node{};
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  return c.close(find_node(c.h, node_id, nullptr, out, log));
}

int cdb_lookup_node_by_name(cl_com_handle* com, const char* name, bconfig_node* out, cl_clogh* log) {
  *out = bconfig_node{};
  if (!name || !*name) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = node_set(c.h, s, log);
  if (rc != 0) return c.close(rc);
  for (cl_config_object* o : each(s)) {
    bconfig_node n{};
    cf_value v = cf_object_value(o);
    decode_bconfig_node(&n, v.bytes, v.size);
    if (strcmp(n.node_name, name) == 0) {
      *out = n;
      return c.close(0);
    }
  }
  return c.close(ENOENT);
}

int cdb_lookup_node_by_path(cl_com_handle* com, const char* path, bconfig_node* out, cl_clogh* log) {
  *out = bconfig_node{};
  static const char prefix[] = "/nodes/";
  if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0) return EINVAL;
  const char* name = path + sizeof prefix - 1;
  std::string node(name, strcspn(name, "/"));
  if (!plain_name(node.c_str())) return EINVAL;
  std::string node_path = prefix + node;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = lookup(c.h, node_path, 0, s, log);
  if (rc == 0) {
    cf_value v = cf_object_value(s.first());
    decode_bconfig_node(out, v.bytes, v.size);
  } else if (rc != ENOENT) {
    log_lookup_failure(node_path, rc, log);
  }
  return c.close(rc);
}

int cdb_lookup_node_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size, cl_clogh* log) {
  return node_path_with(com, node_id, "", out, size, log);
}

int cdb_lookup_lan_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size, cl_clogh* log) {
  return node_path_with(com, node_id, "/networks/lan", out, size, log);
}

int cdb_lookup_ip_address_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                               cl_clogh* log) {
  return node_path_with(com, node_id, "/networks/ip/address", out, size, log);
}

int cdb_lookup_ip6_address_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                                cl_clogh* log) {
  return node_path_with(com, node_id, "/networks/ip6/address", out, size, log);
}

int cdb_lookup_ip_subnets_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                               cl_clogh* log) {
  return node_path_with(com, node_id, "/networks/ip/subnets", out, size, log);
}

int cdb_lookup_ip6_subnets_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                                cl_clogh* log) {
  return node_path_with(com, node_id, "/networks/ip6/subnets", out, size, log);
}

int cdb_lookup_lan(cl_com_handle* com, uint32_t node_id, uint32_t if_id, bconfig_lan* out,
                   cl_clogh* log) {
  *out = bconfig_lan{};
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string node_path;
  int rc = find_node(c.h, node_id, &node_path, nullptr, log);
  if (rc != 0) return c.close(rc);
  objset s;
  rc = lan_set(c.h, node_path, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    NLOG(CL_LOG_INTERNAL_ERROR, 3, "No Lan interface has been configured in CDB.\n");
    return c.close(rc);
  }
  if (rc != 0) {
    NLOG(CL_LOG_ACTION, 3, "Failed to lookup object %s information in CDB. ReturnCode = 0x%x\n",
         (node_path + "/networks/lan/*").c_str(), rc);
    return c.close(rc);
  }
  for (cl_config_object* o : each(s)) {
    bconfig_lan lan{};
    cf_value v = cf_object_value(o);
    decode_bconfig_lan(&lan, v.bytes, v.size);
    if (ntohl(lan.if_id) == if_id) {
      *out = lan;
      return c.close(0);
    }
  }
  return c.close(ENOENT);
}

int cdb_lookup_ip(cl_com_handle* com, uint32_t node_id, uint32_t if_id, bconfig_ip* out,
                  cl_clogh* log) {
  return lookup_ip(com, node_id, [&](const bconfig_ip& ip) { return ntohl(ip.if_id) == if_id; },
                   out, log);
}

int cdb_lookup_ip_by_subnet(cl_com_handle* com, uint32_t node_id, uint32_t subnet, bconfig_ip* out,
                            cl_clogh* log) {
  return lookup_ip(com, node_id, [&](const bconfig_ip& ip) { return ip.subnet == subnet; }, out,
                   log);
}

int cdb_lookup_ip6_list(cl_com_handle* com, uint32_t node_id, uint32_t if_id, int* count,
                        bconfig_ip6** out, cl_clogh* log) {
  *count = 0;
  *out = nullptr;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string node_path;
  int rc = find_node(c.h, node_id, &node_path, nullptr, log);
  if (rc != 0) return c.close(rc);
  std::string path = node_path + "/networks/ip6/address/*";
  objset s;
  rc = lookup(c.h, path, 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    NLOG(CL_LOG_INTERNAL_ERROR, 3, "No IPv6 interface has been configured for node %d.\n",
         static_cast<int>(node_id));
    return c.close(rc);
  }
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return c.close(rc);
  }
  std::vector<bconfig_ip6> found;
  for (cl_config_object* o : each(s)) {
    bconfig_ip6 ip6{};
    cf_value v = cf_object_value(o);
    decode_bconfig_ip6(&ip6, v.bytes, v.size);
    if (ntohl(ip6.if_id) == if_id) found.push_back(ip6);
  }
  if (found.empty()) return c.close(ENOENT);
  *out = static_cast<bconfig_ip6*>(hm_alloc(found.size() * sizeof(bconfig_ip6)));
  memcpy(*out, found.data(), found.size() * sizeof(bconfig_ip6));
  *count = static_cast<int>(found.size());
  return c.close(0);
}

int cdb_lookup_ip_by_lan_path(cl_com_handle* com, const char* lan_path, bconfig_ip* out,
                              cl_clogh* log) {
  *out = bconfig_ip{};
  if (!lan_path || lan_path[0] != '/' || !cdb_name_is_literal(lan_path)) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset holders;
  int rc = lookup(c.h, lan_path, CDB_DIRECT_IN_LINKS, holders, log);
  if (rc != 0) {
    if (!not_found(rc, CDB_E_NO_LINK)) log_lookup_failure(lan_path, rc, log);
    return c.close(not_found(rc, CDB_E_NO_LINK) ? ENOENT : rc);
  }
  for (cl_config_object* o : each(holders)) {
    std::string holder = name_of(o);
    size_t slash = holder.rfind('/');
    if (holder.find("/networks/ip/address") == std::string::npos || slash == std::string::npos ||
        slash == 0)
      continue;
    std::string addr_path = holder.substr(0, slash);
    objset addr;
    rc = lookup(c.h, addr_path, 0, addr, log);
    if (rc != 0) {
      if (rc != ENOENT) log_lookup_failure(addr_path, rc, log);
      return c.close(rc);
    }
    cf_value v = cf_object_value(addr.first());
    decode_bconfig_ip(out, v.bytes, v.size);
    return c.close(0);
  }
  return c.close(ENOENT);
}

int cdb_lookup_is_subnet_on_node(cl_com_handle* com, uint32_t node_id, uint32_t subnet,
                                 cl_clogh* log) {
  return subnet_on_node(
      com, node_id, "/networks/ip/subnets", "configuration database",
      "No subnets has been configured for node %d.\n",
      [&](cf_value v, std::string* text) {
        bconfig_sub_net sn{};
        decode_bconfig_sub_net(&sn, v.bytes, v.size);
        if (v.size < offsetof(bconfig_sub_net, netmask) || sn.subnet != subnet) return false;
        char buf[INET_ADDRSTRLEN] = "";
        hm_inet_ntop(AF_INET, &sn.subnet, buf, sizeof buf);
        *text = buf;
        return true;
      },
      log);
}

int cdb_lookup_is_subnet6_on_node(cl_com_handle* com, uint32_t node_id,
                                  const unsigned char subnet[16], cl_clogh* log) {
  return subnet_on_node(
      com, node_id, "/networks/ip6/subnets", "CDB",
      "No ipV6 subnets has been configured for node %d.\n",
      [&](cf_value v, std::string* text) {
        bconfig_sub_net6 sn{};
        decode_bconfig_sub_net6(&sn, v.bytes, v.size);
        if (v.size < offsetof(bconfig_sub_net6, prefix_mask) || memcmp(sn.subnet, subnet, 16) != 0)
          return false;
        char buf[INET6_ADDRSTRLEN] = "";
        hm_inet_ntop(AF_INET6, sn.subnet, buf, sizeof buf);
        *text = buf;
        return true;
      },
      log);
}

int cdb_find_hb_interfaces(cl_com_handle* com, uint32_t node_id, int* local_switch,
                           uint32_t* if_type, int* several, cl_clogh* log) {
  *local_switch = 0;
  *if_type = 9;
  *several = 0;
  if (node_id == 0) return EINVAL;
  uint32_t id = ntohl(node_id);
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::string node_path;
  int rc = find_node(c.h, id, &node_path, nullptr, log);
  if (rc != 0) return c.close(rc);
  objset s;
  rc = lan_set(c.h, node_path, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    NLOG(CL_LOG_INTERNAL_ERROR, 3, "No LAN interface has been configured for node %d.\n",
         static_cast<int>(id));
    return c.close(rc);
  }
  if (rc != 0) {
    NLOG(CL_LOG_ACTION, 3, "Failed to lookup any node information in CDB. ReturnCode = 0x%x\n", rc);
    return c.close(rc);
  }
  struct lan_ip {
    bconfig_lan lan;
    bool has_ip;
    bool hb;
  };
  std::vector<lan_ip> lans;
  for (cl_config_object* o : each(s)) {
    lan_ip l{};
    cf_value v = cf_object_value(o);
    decode_bconfig_lan(&l.lan, v.bytes, v.size);
    bconfig_ip ip{};
    uint32_t lan_if = ntohl(l.lan.if_id);
    rc = find_ip(c.h, node_path, id, [&](const bconfig_ip& a) { return ntohl(a.if_id) == lan_if; },
                 &ip, log);
    if (rc != 0 && rc != ENOENT && rc != CDB_E_NO_KIDS) return c.close(rc);
    l.has_ip = rc == 0;
    l.hb = l.has_ip && (ntohl(ip.flags) & BCONFIG_HB_NET);
    lans.push_back(l);
  }
  int hb_count = 0, best = 0;
  for (const lan_ip& a : lans) {
    if (!a.hb) continue;
    hb_count++;
    for (const lan_ip& b : lans) {
      if (b.has_ip || b.lan.br_net_id != a.lan.br_net_id) continue;
      *local_switch = 1;
      uint32_t type = ntohl(a.lan.type);
      int rank = type == 8 ? 2 : type == BCONFIG_LAN_TYPE_LONG_HW_ADDR ? 15 : 8;
      if (rank > best) {
        best = rank;
        *if_type = type;
      }
    }
  }
  *several = hb_count > 1;
  return c.close(0);
}
