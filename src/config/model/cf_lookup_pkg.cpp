// Lookups over a package record and its entries, and the dependency
// iterator (see cf_lookup.h).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_entry_find.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_text.h"

cf_p_node* cf_lookup_p_node(pkg* p, uint32_t node_id) {
  return cf_find<cf_p_node>(p->nodes, [&](cf_p_node* n) { return ntohl(n->node.node_id) == node_id; });
}

int cf_package_using_node2(cf_p_node* pn) {
  return pn != nullptr && (pn->flags & (CF_P_NODE_UNKNOWN | CF_P_NODE_DOWN)) == 0 ? 1 : 0;
}

int cf_package_using_node(pkg* p, uint32_t node_id) {
  return cf_package_using_node2(cf_lookup_p_node(p, node_id));
}

int cf_package_node_clean(pkg* p, uint32_t node_id) {
  cf_p_node* pn = cf_lookup_p_node(p, node_id);
  if (pn == nullptr) return 1;
  bool busy = (pn->flags & (0x80 | 0x800)) != 0;
  bool dirty = busy && !(pn->flags & CF_P_NODE_SWITCHING) && (pn->flags & CF_P_NODE_HALT_FAILED);
  return dirty ? 0 : 1;
}

cf_node* cf_lookup_node_in_pkg_by_name(cl* c, pkg* p, const char* name) {
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
    if (n != nullptr && cf_field_eq(n->node.node_name, name)) return n;
  }
  return nullptr;
}

cf_p_subnet* cf_lookup_p_subnet(pkg* p, uint32_t subnet) {
  return cf_find<cf_p_subnet>(p->subnets, [&](cf_p_subnet* s) { return ntohl(s->subnet.subnet) == subnet; });
}

cf_p_subnet6* cf_lookup_p_subnet6(pkg* p, const unsigned char subnet[16]) {
  return cf_find<cf_p_subnet6>(p->subnet6s, [&](cf_p_subnet6* s) { return memcmp(s->subnet, subnet, 16) == 0; });
}

cf_p_ip_addr* cf_lookup_p_ip_addr(pkg* p, uint32_t addr_network_order) {
  return cf_find<cf_p_ip_addr>(p->ip_addrs, [&](cf_p_ip_addr* a) { return a->addr == addr_network_order; });
}

cf_p_ip6_addr* cf_lookup_p_ip6_addr(pkg* p, const unsigned char addr[16]) {
  return cf_find<cf_p_ip6_addr>(p->ip6_addrs, [&](cf_p_ip6_addr* a) { return memcmp(a->addr, addr, 16) == 0; });
}

cf_p_resource* cf_lookup_p_resource(pkg* p, uint32_t resource_id) {
  return cf_find<cf_p_resource>(p->resources, [&](cf_p_resource* r) {
    return ntohl(r->res.resource_id) == resource_id;
  });
}

cf_p_resource* cf_lookup_p_resource_by_name(pkg* p, const char* name) {
  return cf_find<cf_p_resource>(p->resources, [&](cf_p_resource* r) {
    return r->name != nullptr && strcmp(r->name, name) == 0;
  });
}

cf_res_crit* cf_lookup_res_crit(cf_p_resource* r, signed char crit_id) {
  return cf_find<cf_res_crit>(r->crits, [&](cf_res_crit* rc) {
    return static_cast<signed char>(rc->crit.spare_0[0]) == crit_id;
  });
}

cf_res_crit* cf_lookup_res_crit_by_value(cf_p_resource* r, const bconfig_res_crit* v) {
  return cf_find<cf_res_crit>(r->crits, [&](cf_res_crit* rc) {
    return rc->crit.op1 == v->op1 && rc->crit.op2 == v->op2 &&
           strncmp(rc->crit.value1, v->value1, sizeof v->value1) == 0 &&
           strncmp(rc->crit.value2, v->value2, sizeof v->value2) == 0;
  });
}

cf_noded* cf_lookup_p_res_node(cf_p_resource* r, uint32_t node_id) { return cf_find_noded(r->nodeds, node_id); }
cf_noded* cf_lookup_p_res_crit_node(cf_res_crit* rc, uint32_t node_id) { return cf_find_noded(rc->nodeds, node_id); }

cf_p_stg_grp* cf_lookup_p_stg_grp(pkg* p, const char* name) {
  return cf_find<cf_p_stg_grp>(p->stg_grps, [&](cf_p_stg_grp* g) { return cf_field_eq(g->grp.name, name); });
}

cf_p_lv* cf_lookup_p_lv(cf_p_stg_grp* g, const char* name) {
  return cf_find<cf_p_lv>(g->lvs, [&](cf_p_lv* l) { return cf_field_eq(l->name, name); });
}

cf_p_service* cf_lookup_p_service(pkg* p, uint32_t service_id_network_order) {
  return cf_find<cf_p_service>(p->services, [&](cf_p_service* s) {
    return s->service.service_id == service_id_network_order;
  });
}

cf_noded* cf_lookup_p_service_node(cf_p_service* s, uint32_t node_id) { return cf_find_noded(s->nodeds, node_id); }

cf_p_service* cf_find_p_service_by_name(cl* c, const char* name, pkg** owner) {
  if (owner != nullptr) *owner = nullptr;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    cf_p_service* s = cf_find<cf_p_service>(p->services, [&](cf_p_service* e) {
      return cf_field_eq(e->service.service_name, name);
    });
    if (s != nullptr) {
      if (owner != nullptr) *owner = p;
      return s;
    }
  }
  return nullptr;
}

cf_p_weight* cf_lookup_p_weight_by_name(pkg* p, const char* name) {
  return cf_find<cf_p_weight>(p->weights, [&](cf_p_weight* w) { return w->name != nullptr && strcmp(w->name, name) == 0; });
}

cf_p_dep* cf_lookup_p_dep_by_name(pkg* p, const char* name) {
  return cf_find<cf_p_dep>(p->deps, [&](cf_p_dep* d) { return d->name != nullptr && strcmp(d->name, name) == 0; });
}

cf_noded* cf_lookup_p_dep_node(cf_p_dep* d, uint32_t node_id) { return cf_find_noded(d->nodeds, node_id); }

pkg* cf_next_dependee(cl* c, pkg* p, pkg* prev) {
  bool passed_prev = prev == nullptr;
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    pkg* q = cf_lookup_package(c, ntohl(d->dep.pkg_id));
    if (q == nullptr) continue;  // broken record: a dependency on no package of c
    if (passed_prev) return q;
    if (q == prev) passed_prev = true;
  }
  return nullptr;
}
