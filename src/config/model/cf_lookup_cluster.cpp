// Lookups over the cluster record and the elements of its network views;
// see cf_lookup.h for the key conventions.  Linear scans by design: lists
// are bounded by the configured maximum of nodes and packages.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_entry_find.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_gms_records.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_text.h"

cf_node* cf_lookup_node(cl* c, uint32_t node_id) {
  return cf_find<cf_node>(c->nodes, [&](cf_node* n) { return ntohl(n->node.node_id) == node_id; });
}

cf_node* cf_lookup_node_by_name(cl* c, const char* name) {
  return cf_find<cf_node>(c->nodes, [&](cf_node* n) { return cf_field_eq(n->node.node_name, name); });
}

cf_node* cf_lookup_local_node_by_flag(cl* c) {
  return cf_find<cf_node>(c->nodes, [](cf_node* n) { return (n->flags & CF_NODE_LOCAL) != 0; });
}

static bool named(cf_node* n, const char* const* names, int count) {
  if (count == 0) return true;
  for (int i = 0; i < count; i++)
    if (cf_field_eq(n->node.node_name, names[i])) return true;
  return false;
}

cf_node* cf_next_named_node(cl* c, cf_node* prev, const char* const* names, int count) {
  cl_list_node* at = prev != nullptr ? prev->link.next : c->nodes.first;
  for (; at != nullptr; at = at->next) {
    cf_node* n = reinterpret_cast<cf_node*>(at);
    if (named(n, names, count)) return n;
  }
  return nullptr;
}

cf_node* cf_lookup_named_node(cl* c, const char* const* names, int count, uint32_t node_id) {
  for (cf_node* n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
       n = cf_next_named_node(c, n, names, count))
    if (ntohl(n->node.node_id) == node_id) return n;
  return nullptr;
}

cf_node* cf_lookup_named_node_by_name(cl* c, const char* const* names, int count,
                                      const char* name) {
  for (cf_node* n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
       n = cf_next_named_node(c, n, names, count))
    if (cf_field_eq(n->node.node_name, name)) return n;
  return nullptr;
}

pkg* cf_lookup_package(cl* c, uint32_t pkg_id) {
  return cf_find<pkg>(c->pkgs, [&](pkg* p) { return ntohl(p->pkg.pkg_id) == pkg_id; });
}

pkg* cf_lookup_package_by_name(cl* c, const char* name) {
  return cf_find<pkg>(c->pkgs, [&](pkg* p) { return cf_field_eq(p->pkg.pkg_name, name); });
}

cf_resource* cf_lookup_resource(cl* c, uint32_t resource_id) {
  return cf_find<cf_resource>(c->resources, [&](cf_resource* r) {
    return ntohl(r->resource.resource_id) == resource_id;
  });
}

cf_resource* cf_lookup_resource_by_name(cl* c, const char* name) {
  return cf_find<cf_resource>(c->resources,
                              [&](cf_resource* r) { return cf_field_eq(r->resource.name, name); });
}

cf_cl_vg* cf_lookup_cl_vg(cl* c, const char* vg_id) {
  return cf_find<cf_cl_vg>(c->cl_vgs, [&](cf_cl_vg* v) {
    return cf_prefix_eq(v->vg_id, vg_id, CF_STORAGE_ID_LEN);
  });
}

cf_cl_vg* cf_lookup_cl_vg_by_name(cl* c, const char* name) {
  return cf_find<cf_cl_vg>(c->cl_vgs, [&](cf_cl_vg* v) { return cf_field_eq(v->name, name); });
}

cf_cl_device* cf_lookup_cl_device(cl* c, const char* disk_id) {
  return cf_find<cf_cl_device>(c->cl_devices, [&](cf_cl_device* d) {
    return cf_prefix_eq(d->disk_id, disk_id, CF_STORAGE_ID_LEN);
  });
}

cf_cl_device* cf_lookup_cl_device_by_label(cl* c, const char* label) {
  return cf_find<cf_cl_device>(c->cl_devices,
                               [&](cf_cl_device* d) { return cf_field_eq(d->label, label); });
}

cf_br_net* cf_lookup_br_net(cl* c, uint32_t br_net_id) {
  return cf_find<cf_br_net>(c->br_nets, [&](cf_br_net* b) { return b->br_net_id == br_net_id; });
}

cf_routed_sub_net* cf_lookup_routed_sub_net(cl* c, uint32_t route_id) {
  return cf_find<cf_routed_sub_net>(c->routed_sub_nets,
                                    [&](cf_routed_sub_net* r) { return r->route_id == route_id; });
}

cf_routed_sub_net* cf_lookup_routed_sub_net_by_subnet(cl* c, uint32_t subnet) {
  return cf_find<cf_routed_sub_net>(c->routed_sub_nets, [&](cf_routed_sub_net* r) {
    return cf_lookup_sub_net_conn(r, subnet) != nullptr;
  });
}

cf_sub_net* cf_lookup_sub_net(cl* c, uint32_t subnet) {
  return cf_find<cf_sub_net>(c->sub_nets, [&](cf_sub_net* s) { return s->subnet == subnet; });
}

cf_sub_net* cf_lookup_sub_net_by_id(cl* c, uint32_t id) {
  return cf_find<cf_sub_net>(c->sub_nets, [&](cf_sub_net* s) {
    uint32_t first;
    memcpy(&first, s->area, sizeof first);
    return first == id;
  });
}

cf_sub_net6* cf_lookup_sub_net6(cl* c, const unsigned char subnet[16]) {
  return cf_find<cf_sub_net6>(c->sub_net6s,
                              [&](cf_sub_net6* s) { return memcmp(s->subnet, subnet, 16) == 0; });
}

cf_gms_group* cf_lookup_gms_group_by_name(cl* c, const char* name) {
  return cf_find<cf_gms_group>(c->gms_groups,
                               [&](cf_gms_group* g) {
                                 char group[CF_GMS_GROUP_VALUE_SIZE];
                                 cf_gms_group_name(g, group, sizeof group);
                                 return strcmp(group, name) == 0;
                               });
}

static bool depends_on(pkg* p, uint32_t held_pkg_id) {
  return cf_find<cf_p_dep>(p->deps, [&](cf_p_dep* d) { return d->dep.pkg_id == held_pkg_id; }) !=
         nullptr;
}

pkg* cf_next_dependent(cl* c, pkg* p, pkg* prev) {
  cl_list_node* at = prev != nullptr ? prev->link.next : c->pkgs.first;
  for (; at != nullptr; at = at->next) {
    pkg* q = reinterpret_cast<pkg*>(at);
    if (depends_on(q, p->pkg.pkg_id)) return q;
  }
  return nullptr;
}

// ---- elements of the cluster record ---------------------------------------

cf_pv* cf_lookup_cl_vg_pv(cf_cl_vg* vg, const char* pv_id) {
  return cf_find<cf_pv>(vg->pvs, [&](cf_pv* p) { return cf_prefix_eq(p->pv_id, pv_id, CF_STORAGE_ID_LEN); });
}

cf_noded* cf_lookup_cl_vg_node(cf_cl_vg* vg, uint32_t node_id) { return cf_find_noded(vg->nodeds, node_id); }
cf_noded* cf_lookup_vg_node(cf_cl_vg* vg, uint32_t node_id) { return cf_find_noded(vg->nodeds, node_id); }
cf_noded* cf_lookup_device_node(cf_cl_device* d, uint32_t node_id) { return cf_find_noded(d->nodeds, node_id); }

cf_netd* cf_lookup_br_netd(cf_br_net* b, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(b->members, node_id, if_id);
}

cf_sub_net* cf_lookup_sub_net_conn(cf_routed_sub_net* r, uint32_t subnet) {
  return cf_find<cf_sub_net>(r->conns, [&](cf_sub_net* s) { return s->subnet == subnet; });
}

cf_netd* cf_lookup_sub_netd(cf_sub_net* s, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(s->members, node_id, if_id);
}

cf_netd* cf_lookup_sub_netd_by_node(cf_sub_net* s, uint32_t node_id) {
  return cf_find_netd_by_node(s->members, node_id);
}

cf_noded* cf_lookup_subnet_node(cf_sub_net* s, uint32_t node_id) { return cf_find_noded(s->nodeds, node_id); }

cf_polling_target* cf_lookup_polling_target(cf_sub_net* s, uint32_t addr) {
  return cf_find<cf_polling_target>(s->polling_targets,
                                    [&](cf_polling_target* t) { return t->addr == addr; });
}

cf_netd* cf_lookup_sub_net6_d(cf_sub_net6* s, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(s->members, node_id, if_id);
}

cf_netd* cf_lookup_sub_net6_d_by_node(cf_sub_net6* s, uint32_t node_id) {
  return cf_find_netd_by_node(s->members, node_id);
}

cf_noded* cf_lookup_subnet6_node(cf_sub_net6* s, uint32_t node_id) { return cf_find_noded(s->nodeds, node_id); }

cf_polling_target6* cf_lookup_polling_target6(cf_sub_net6* s, const unsigned char addr[16]) {
  return cf_find<cf_polling_target6>(s->polling_targets, [&](cf_polling_target6* t) {
    return memcmp(t->addr, addr, 16) == 0;
  });
}
