// Applying interface, service, subnet, address, quorum-server, lock-volume,
// dependency and generic-resource status entries (see cf_status.h).
//
// Where the record keeps them: an interface's change time in status_copy
// (carried between records with its status), its local-switch peer as an
// interface id in host order; a dependency's id is the word the stored
// dependency value carries at byte 8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmdutils/cf_status.h"
#include "cmdutils/cf_status_value.h"
#include "cmdutils/status_readers.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/genres_criteria.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

const char* name_of(const cf_status_entry* e) { return e->name != nullptr ? e->name : ""; }

int unconfigured(int allow) { return allow ? 0 : 2; }

bool has_address(const cf_net* n) { return n->net.ip_addr != 0 || n->ip6s.count > 0; }

// A 16-byte interface name field as text.
std::string if_name(const uint8_t* field) {
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), 16));
}

uint32_t if_id(const cf_net* n) { return ntohl(n->net.if_id); }

}  // namespace

void update_local_switch_peers(cf_node* n, cf_net* net, const std::string& a_name, const std::string& b_name,
                               cl_clogh* log) {
  (void)net;
  cf_net* a = cf_lookup_net_by_if_name(n, a_name.c_str());
  cf_net* b = cf_lookup_net_by_if_name(n, b_name.c_str());
  if (a == nullptr || b == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Network interface %s may have been deleted from the configuration for node %s\n",
            a == nullptr ? a_name.c_str() : b_name.c_str(), n->node.node_name);
    return;
  }
  if (has_address(b)) {
    a->local_switch_peer_if_id = 0;
    b->local_switch_peer_if_id = 0;
    return;
  }
  if (a->local_switch_peer_if_id != 0 && a->local_switch_peer_if_id != if_id(b)) {
    cf_net* prior = cf_lookup_net(n, a->local_switch_peer_if_id);
    a->local_switch_peer_if_id = 0;
    // A prior peer that is no longer an interface of the node: only A's
    // peer goes.
    if (prior == nullptr) return;
    prior->local_switch_peer_if_id = if_id(b);
    b->local_switch_peer_if_id = if_id(prior);
    return;
  }
  a->local_switch_peer_if_id = if_id(b);
  b->local_switch_peer_if_id = if_id(a);
}

int update_network_interface_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_node* n = cf_lookup_node(c, e->node_id);
  cf_net* net = n != nullptr && e->name != nullptr ? cf_lookup_net_by_if_name(n, e->name) : nullptr;
  if (net == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected network interface status event for %s\n", name_of(e));
    return unconfigured(allow);
  }
  cf_status_value v(e);
  uint32_t version = v.gw(4), status = v.gw(32);
  const uint8_t* pair = v.gbytes(36, 32);
  uint32_t disabled = version >= 3 ? v.gw(72) : 0;
  uint32_t failure = version >= 4 ? v.gw(76) : 0;
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  net->status = uint16_t(status);
  net->status_copy = e->change_time;
  net->disabled = disabled;
  net->failure_type = failure;
  if (pair[0] != 0) update_local_switch_peers(n, net, if_name(pair), if_name(pair + 16), log);
  return 0;
}

int update_service_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_noded* d = nullptr;
  const char* name = name_of(e);
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
      if (strncmp(s->service.service_name, name, sizeof s->service.service_name) != 0) continue;
      if ((d = cf_lookup_p_service_node(s, e->node_id)) != nullptr) break;
    }
    if (d != nullptr) break;
  }
  if (d == nullptr) {
    size_t len = strlen(name);
    bool daemon = len >= 3 && strncmp(name, "hx", 2) == 0 && name[len - 1] == 'd';
    if (daemon || strncmp(name, "PKG*", 4) == 0) return 0;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected service status event for %s\n", name);
    return unconfigured(allow);
  }
  cf_status_value v(e);
  uint32_t version = v.gw(4), status = v.gw(28);
  uint32_t pid = 0, limit = 0, count = 0;
  if (version > 2) {
    pid = v.gw(24);
    limit = v.gw(32);
    count = v.gw(36);
  }
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  cl_clog(log, CL_LOG_ACTION, 2, CNF, "update_service_status: name: %s, node_id: %d, current status: %d, new status: %d\n",
          name, int(e->node_id), int(d->status), int(status));
  d->status = uint16_t(status);
  d->word1 = limit;
  d->word2 = count;
  d->word3 = pid;
  return 0;
}

namespace {

int apply_subnet(const cf_status_entry* e, int allow, cl_clogh* log, cf_noded* d, cl_list* members,
                 const char* what) {
  if (d == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected %s status event for %s\n", what, name_of(e));
    return unconfigured(allow);
  }
  cf_status_value v(e);
  uint32_t ifid = v.gw(16), status = v.gw(20);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  d->status = uint16_t(status);
  if (status == 2) {
    cf_netd* m = cf_find<cf_netd>(*members, [&](cf_netd* x) { return x->node_id == e->node_id; });
    if (m != nullptr) m->if_id = ifid;
  }
  return 0;
}

}  // namespace

int update_subnet_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  in_addr a{};
  cf_sub_net* s = nullptr;
  if (e->name != nullptr && inet_pton(AF_INET, e->name, &a) == 1) {
    uint32_t subnet = ntohl(a.s_addr);
    s = cf_find<cf_sub_net>(c->sub_nets, [&](cf_sub_net* x) {
      return x->subnet == subnet && cf_lookup_subnet_node(x, e->node_id) != nullptr;
    });
  }
  return apply_subnet(e, allow, log, s != nullptr ? cf_lookup_subnet_node(s, e->node_id) : nullptr,
                      s != nullptr ? &s->members : nullptr, "subnet");
}

int update_subnet6_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  in6_addr a{};
  cf_sub_net6* s = nullptr;
  if (e->name != nullptr && inet_pton(AF_INET6, e->name, &a) == 1)
    s = cf_find<cf_sub_net6>(c->sub_net6s, [&](cf_sub_net6* x) {
      return memcmp(x->subnet, &a, 16) == 0 && cf_lookup_subnet6_node(x, e->node_id) != nullptr;
    });
  return apply_subnet(e, allow, log, s != nullptr ? cf_lookup_subnet6_node(s, e->node_id) : nullptr,
                      s != nullptr ? &s->members : nullptr, "subnet6");
}

int update_ip_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  const uint8_t* addr = v.gbytes(32, 4);
  uint32_t pkg_id = v.gw(36), status = v.gw(40);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  pkg* p = cf_lookup_package(c, pkg_id);
  if (p == nullptr) return unconfigured(allow);
  uint32_t a;
  memcpy(&a, addr, 4);  // kept in network order
  cf_p_ip_addr* el = cf_lookup_p_ip_addr(p, a);
  if (status == 2) {
    if (el == nullptr) {
      el = cf_append<cf_p_ip_addr>(p->ip_addrs);
      el->addr = a;
    }
    el->status = 2;
  } else if (status == 1 && el != nullptr) {
    cl_list_delete(&p->ip_addrs, el);
  }
  return 0;
}

int update_ip6_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  const uint8_t* addr = v.gbytes(62, 16);
  uint32_t pkg_id = v.gw(80), status = v.gw(84);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  pkg* p = cf_lookup_package(c, pkg_id);
  if (p == nullptr) return unconfigured(allow);
  cf_p_ip6_addr* el = cf_lookup_p_ip6_addr(p, addr);
  if (status == 2) {
    if (el == nullptr) {
      el = cf_append<cf_p_ip6_addr>(p->ip6_addrs);
      memcpy(el->addr, addr, 16);
    }
    el->status = 2;
  } else if (status == 1 && el != nullptr) {
    cl_list_delete(&p->ip6_addrs, el);
  }
  return 0;
}

int update_qsip_node_status(qsip* a, const cf_status_entry* e, const char* status, const char* state) {
  if (a == nullptr || a->nodes == nullptr) return 2;
  yo* m = yo_list_find_by_unsigned_value(a->nodes, "id", e->node_id);
  if (m == nullptr) return 2;
  yo_set_string(m, "status", status);
  yo_set_string(m, "state", state);
  return 0;
}

int update_quorum_server_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  const void* g = v.global_size() != 0 ? v.gbytes(0, v.global_size()) : nullptr;
  const char* status = cf_qs_status(g, v.valid() ? v.global_size() : 0);
  const char* state = cf_qs_state(g, v.valid() ? v.global_size() : 0);
  const char* configured = c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "quorum_server") : nullptr;
  bool taken = false;
  for (cf_qs* q : cf_each<cf_qs>(c->qs)) {
    qsip* a = nullptr;
    if (configured != nullptr && e->name != nullptr && strcmp(configured, e->name) == 0)
      a = reinterpret_cast<qsip*>(q->addrs.first);
    else
      a = cf_find<qsip>(q->addrs,
                        [&](qsip* x) { return x->addr_text != nullptr && e->name != nullptr && strcmp(x->addr_text, e->name) == 0; });
    if (update_qsip_node_status(a, e, status, state) == 0) taken = true;
  }
  if (taken) return 0;
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected quorum server status event for %s\n", name_of(e));
  return unconfigured(allow);
}

namespace {

int lock_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log, bool second) {
  cf_node* n = cf_lookup_node(c, e->node_id);
  if (n == nullptr) return unconfigured(allow);
  cf_status_value v(e);
  uint32_t status = v.gw(16);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  (second ? n->second_lock_status : n->first_lock_status) = status;
  return 0;
}

}  // namespace

int update_primary_lvm_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  return lock_status(c, e, allow, log, false);
}

int update_secondary_lvm_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  return lock_status(c, e, allow, log, true);
}

int update_dependency_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  cf_status_value v(e);
  uint32_t min_version = v.gw(8), dep_id = v.gw(16);
  struct item {
    uint32_t min_version, node, status;
  };
  std::vector<item> items;
  for (uint32_t i = 0; i < v.num_items(); i++) {
    const uint8_t* it = v.item(i);
    items.push_back({v.iw(it, 8), v.iw(it, 16), v.iw(it, 20)});
  }
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  if (min_version >= 2) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unusable package dependent status event version (%d) for %s\n",
            int(min_version), name_of(e));
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "ERROR: Mismatched package dependent status version (%d) for %s\n",
            int(min_version), name_of(e));
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "sdb value: %s \n", name_of(e));
  std::string name = name_of(e);
  name = name.substr(0, name.find('|'));
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "package: %s read: %s \n", p->pkg.pkg_name, name.c_str());
    if (name != p->pkg.pkg_name) continue;
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      if (ntohl(d->dep.spare_8) != dep_id) continue;
      pkg* on = cf_lookup_package(c, ntohl(d->dep.pkg_id));
      if (!allow)
        for (const item& x : items)
          if (on == nullptr || cf_lookup_p_node(on, x.node) == nullptr) return 2;
      for (const item& x : items) {
        cf_noded* nd = x.min_version <= 1 ? cf_lookup_p_dep_node(d, x.node) : nullptr;
        if (nd == nullptr) continue;
        nd->status = x.status == 1 ? 2 : 1;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, x.status == 1 ? "dependent status on node :%d is up \n"
                                                          : "dependent status on node :%d is down \n",
                int(x.node));
      }
    }
  }
  return 0;
}

void update_dependent_packages(cl* c, pkg* p, cl_clogh* log) {
  uint32_t id = ntohl(p->pkg.pkg_id);
  for (pkg* q : cf_each<pkg>(c->pkgs)) {
    for (cf_p_dep* d : cf_each<cf_p_dep>(q->deps)) {
      if (ntohl(d->dep.pkg_id) != id) continue;
      for (cf_p_node* qn : cf_each<cf_p_node>(q->nodes)) {
        uint32_t node = ntohl(qn->node.node_id);
        cf_noded* nd = cf_lookup_p_dep_node(d, node);
        if (nd == nullptr) continue;
        cf_p_node* pn = cf_lookup_p_node(p, node);
        nd->status = pn != nullptr && (pn->flags & CF_PKG_UP) ? 2 : 1;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "for node id: %d, status: %d\n", int(node), int(nd->status));
      }
    }
  }
}

int update_generic_resource_status(cl* c, const cf_status_entry* e, int allow, cl_clogh* log) {
  if (c->genres == nullptr) return 0;
  yo* m = e->name != nullptr ? yo_list_find_by_value(c->genres, "genres_name", e->name) : nullptr;
  if (m == nullptr) {
    if (!allow) return 2;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unexpected generic resource status event for %s\n", name_of(e));
    return 0;
  }
  cf_node* n = cf_lookup_node(c, e->node_id);
  if (n == nullptr) return unconfigured(allow);
  cf_status_value v(e);
  bool simple = genres_get_genres_type_from_yo(m) == GENRES_TYPE_SIMPLE;
  uint32_t value = v.gw(simple ? 16 : 20);
  if (v.short_read()) return cf_status_value_short(e, allow, log);
  yo* list = yo_map_get(m, "per_node_status");
  if (list == nullptr || !yo_is_list(list)) list = yo_map_set(m, "per_node_status", yo_list_create());
  yo* pn = yo_list_find_by_value(list, "node_name", n->node.node_name);
  if (pn == nullptr) {
    pn = yo_map_create();
    yo_set_string(pn, "node_name", n->node.node_name);
    yo_list_append(list, pn);
  }
  yo_set_int(pn, "status_value", int(value));
  return 0;
}

int unused_status(cl*, const cf_status_entry* e, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unused status event for %s\n", name_of(e));
  return 0;
}
