// Cluster records for the configuration writers' tests and benchmark, built
// the way the file reader builds them: n nodes with k interfaces each
// (interface i of node j: lan<i>, id i+1, address 10.<i>.0.<j> on subnet
// 10.<i>.0.0/24; lan0 carries heartbeats), one polling target per subnet,
// the bridged network 1 (IP-level peers allowed), full peer lists between
// the nodes' interfaces, and the cluster yo map that matches the record.
//
// Also the operations queued in the open transaction of an offline handle,
// read from the engine's record of it.
//
// Header-only and free of gtest, so that the benchmark can use it.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace storefx {

template <size_t N>
inline void put(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

inline yo* list_of(yo* map, const char* key) {
  yo* l = yo_map_get(map, key);
  if (l == nullptr) l = yo_map_set(map, key, yo_list_create());
  return l;
}

inline yo* append_map(yo* list) {
  yo* m = yo_map_create();
  yo_list_append(list, m);
  return m;
}

// A cluster record on no list (free with cf_destroy_cluster).
inline cl* new_cluster(const std::string& name, uint32_t id) {
  auto* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  c->cluster.cluster_id = htonl(id);
  put(c->cluster.cluster_name, name);
  c->cluster.membership_version = htonl(4);  // members listed under "members"
  c->gms.connect_timeout = htonl(30000000);
  yo* cfg = yo_map_create();
  yo_set_string(cfg, "cluster_name", name.c_str());
  yo_set_string(cfg, "quorum_method", "majority");
  yo_set_string(cfg, "cluster_id", std::to_string(id).c_str());
  yo_set_string(cfg, "configured_io_timeout_extension", "0");
  yo_set_string(cfg, "max_configured_packages", "0");
  c->cluster_config = cfg;
  return c;
}

inline cf_sub_net* subnet(cl* c, const std::string& addr, const std::string& mask = "255.255.255.0") {
  auto* s = cf_append<cf_sub_net>(c->sub_nets);
  in_addr a{}, m{};
  inet_aton(addr.c_str(), &a);
  inet_aton(mask.c_str(), &m);
  s->subnet = ntohl(a.s_addr);
  s->netmask = ntohl(m.s_addr);
  s->flags = 1;
  return s;
}

inline cf_polling_target* polling_target(cf_sub_net* s, const std::string& addr) {
  auto* t = cf_append<cf_polling_target>(s->polling_targets);
  in_addr a{};
  inet_aton(addr.c_str(), &a);
  t->addr = ntohl(a.s_addr);
  put(t->addr_text, addr);
  return t;
}

inline cf_br_net* br_net(cl* c, uint32_t id, uint32_t flags) {
  auto* b = cf_append<cf_br_net>(c->br_nets);
  b->br_net_id = id;
  b->flags = flags;
  return b;
}

inline yo* member_yo(cl* c, const std::string& node) {
  yo* members = list_of(c->cluster_config, "members");
  yo* m = yo_list_find_by_value(members, "name", node.c_str());
  if (m == nullptr) {
    m = append_map(members);
    yo_set_string(m, "name", node.c_str());
  }
  return m;
}

inline cf_node* node(cl* c, const std::string& name, uint32_t id) {
  auto* n = cf_append<cf_node>(c->nodes);
  n->node.node_id = htonl(id);
  put(n->node.node_name, name);
  member_yo(c, name);
  return n;
}

// An interface; addr "" for none.  hb: a heartbeat address.
inline cf_net* net(cl* c, cf_node* n, uint32_t if_id, const std::string& if_name, const std::string& addr, bool hb,
                   uint32_t br = 1, const std::string& mask = "255.255.255.0") {
  auto* e = cf_append<cf_net>(n->nets);
  e->net.if_id = htonl(if_id);
  e->net.type = htonl(1);
  e->net.mac_addr_length = htonl(6);
  const unsigned char mac[6] = {0x02, 0, 0, static_cast<unsigned char>(ntohl(n->node.node_id)),
                                static_cast<unsigned char>(if_id), 1};
  memcpy(e->net.hw_addr, mac, sizeof mac);
  put(e->net.if_name, if_name);
  e->net.br_net_id = htonl(br);
  e->flags = CF_NET_LAN_LOADED;
  yo* m = member_yo(c, n->node.node_name);
  yo* lan = append_map(list_of(m, "lans"));
  yo_set_string(lan, "name", if_name.c_str());
  if (!addr.empty()) {
    in_addr a{}, k{};
    inet_aton(addr.c_str(), &a);
    inet_aton(mask.c_str(), &k);
    e->net.ip_addr = a.s_addr;
    e->net.netmask = k.s_addr;
    e->net.subnet = a.s_addr & k.s_addr;
    // Each interface has one address: its primary one.
    e->net.ip_flags = htonl((hb ? static_cast<uint32_t>(BCONFIG_HB_NET) : 0u) | BCONFIG_IP_PRIMARY);
    e->flags |= hb ? static_cast<uint32_t>(CF_NET_HB) : static_cast<uint32_t>(CF_NET_HAS_IP);
    yo* ip = append_map(list_of(m, "ip_addresses"));
    yo_set_string(ip, "name", addr.c_str());
    if (hb) yo_set_string(ip, "ip_port", "5300");
  }
  return e;
}

inline void peer(cl_list& l, uint32_t node_id, uint32_t if_id) {
  auto* d = cf_append<cf_netd>(l);
  d->node_id = node_id;
  d->if_id = if_id;
}

// The cluster of the header comment.
inline cl* sample(const std::string& name, uint32_t id, int nodes, int ifs) {
  cl* c = new_cluster(name, id);
  br_net(c, 1, 1);
  for (int i = 0; i < ifs; i++) {
    std::string s = "10." + std::to_string(i) + ".0.0";
    cf_sub_net* sn = subnet(c, s);
    if (i == 0) sn->flags |= CF_SUB_NET_HB;  // the subnet of the heartbeat addresses
    polling_target(sn, "10." + std::to_string(i) + ".0.254");
  }
  for (int j = 1; j <= nodes; j++) {
    cf_node* n = node(c, "node" + std::to_string(j), j);
    for (int i = 0; i < ifs; i++)
      net(c, n, i + 1, "lan" + std::to_string(i), "10." + std::to_string(i) + ".0." + std::to_string(j), i == 0);
  }
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    for (cf_net* e : cf_each<cf_net>(n->nets)) {
      for (cf_node* o : cf_each<cf_node>(c->nodes)) {
        if (o == n) continue;
        peer(e->sub_netds, ntohl(o->node.node_id), ntohl(e->net.if_id));
        peer(e->br_members, ntohl(o->node.node_id), ntohl(e->net.if_id));
      }
    }
  }
  return c;
}

struct TransOp {
  uint32_t kind;
  std::string first, second;          // paths (second: a link's source)
  std::vector<unsigned char> value;  // of a create or update
  bool operator<(const TransOp& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (first != o.first) return first < o.first;
    if (second != o.second) return second < o.second;
    return value < o.value;
  }
  bool operator==(const TransOp& o) const {
    return kind == o.kind && first == o.first && second == o.second && value == o.value;
  }
};

// The operations queued in h's open transaction (offline handles: the
// engine's record of it).
inline std::vector<TransOp> queued_ops(cl_config_handle* h) {
  std::vector<TransOp> ops;
  cdb_trans* t = cdb_lookup_trans(&db_transactions, &h->id);
  if (t == nullptr) t = cdb_lookup_trans(&transactions, &h->id);
  if (t == nullptr) return ops;
  for (auto* op = reinterpret_cast<cdb_operation*>(t->operations.first); op != nullptr; op = op->next) {
    TransOp o{op->kind, cdb_arg_path(cdb_op_arg(op, 0)), "", {}};
    if (cdb_argument* a = cdb_op_arg(op, 1); a != nullptr) {
      if (a->kind != CDB_ARG_VALUE)
        o.second = cdb_arg_path(a);
      else if (a->data != nullptr)
        o.value.assign(static_cast<unsigned char*>(a->data), static_cast<unsigned char*>(a->data) + a->length);
    }
    ops.push_back(o);
  }
  return ops;
}

}  // namespace storefx
