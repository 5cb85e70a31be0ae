// Lookups over a node element: its interfaces, IPv6 addresses, per-node
// network entries and storage inventory (see cf_lookup.h).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_entry_find.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_text.h"

cf_net* cf_lookup_net(cf_node* n, uint32_t if_id) {
  return cf_find<cf_net>(n->nets, [&](cf_net* e) { return ntohl(e->net.if_id) == if_id; });
}

cf_net* cf_lookup_net_by_if_name(cf_node* n, const char* if_name) {
  return cf_find<cf_net>(n->nets, [&](cf_net* e) { return cf_field_eq(e->net.if_name, if_name); });
}

cf_net* cf_lookup_net_by_subnet(cf_node* n, uint32_t subnet) {
  return cf_find<cf_net>(n->nets, [&](cf_net* e) { return ntohl(e->net.subnet) == subnet; });
}

cf_net* cf_lookup_net_by_subnet6(cf_node* n, const unsigned char subnet[16]) {
  return cf_find<cf_net>(n->nets, [&](cf_net* e) { return cf_lookup_ip6_by_subnet6(e, subnet) != nullptr; });
}

cf_ip6* cf_lookup_ip6(cf_net* net, const unsigned char addr[16]) {
  return cf_find<cf_ip6>(net->ip6s, [&](cf_ip6* a) { return memcmp(a->addr, addr, 16) == 0; });
}

cf_ip6* cf_lookup_ip6_by_subnet6(cf_net* net, const unsigned char subnet[16]) {
  return cf_find<cf_ip6>(net->ip6s, [&](cf_ip6* a) { return memcmp(a->subnet, subnet, 16) == 0; });
}

cf_netd* cf_lookup_ip_conn(cf_net* net, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(net->sub_netds, node_id, if_id);
}

cf_netd* cf_lookup_dlpi_conn(cf_net* net, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(net->br_members, node_id, if_id);
}

cf_netd* cf_lookup_ip6_conn(cf_ip6* ip6, uint32_t node_id, uint32_t if_id) {
  return cf_find_netd(ip6->sub_netds, node_id, if_id);
}

cf_vg* cf_lookup_vg(cf_node* n, const char* vg_id) {
  return cf_find<cf_vg>(n->vgs, [&](cf_vg* v) { return cf_prefix_eq(v->vg_id, vg_id, CF_STORAGE_ID_LEN); });
}

cf_vg* cf_lookup_vg_by_name(cf_node* n, const char* name) {
  return cf_find<cf_vg>(n->vgs, [&](cf_vg* v) { return cf_field_eq(v->name, name); });
}

cf_pv* cf_lookup_pv(cf_vg* vg, const char* pv_id) {
  return cf_find<cf_pv>(vg->pvs, [&](cf_pv* p) { return cf_prefix_eq(p->pv_id, pv_id, CF_STORAGE_ID_LEN); });
}

cf_pv* cf_lookup_pv_by_ssn(cf_node* n, cf_vg* vg, const char* ssn) {
  cf_device* d = cf_lookup_device_by_ssn(n, ssn);
  if (d == nullptr) return nullptr;
  return cf_find<cf_pv>(vg->pvs, [&](cf_pv* p) { return strncmp(p->name, d->name, CF_STORAGE_ID_LEN) == 0; });
}

cf_lv* cf_lookup_lv(cf_vg* vg, const char* name) {
  return cf_find<cf_lv>(vg->lvs, [&](cf_lv* l) { return cf_field_eq(l->name, name); });
}

cf_device* cf_lookup_device(cf_node* n, const char* disk_id) {
  return cf_find<cf_device>(n->devices, [&](cf_device* d) {
    return cf_prefix_eq(d->disk_id, disk_id, CF_STORAGE_ID_LEN);
  });
}

cf_device* cf_lookup_device_by_ssn(cf_node* n, const char* ssn) {
  return cf_find<cf_device>(n->devices, [&](cf_device* d) { return cf_field_eq(d->ssn, ssn); });
}

cf_device* cf_lookup_device_by_name(cf_node* n, const char* path) {
  return cf_find<cf_device>(n->devices, [&](cf_device* d) { return cf_lookup_device_path(d, path) != nullptr; });
}

cf_device_path* cf_lookup_device_path(cf_device* d, const char* path) {
  return cf_find<cf_device_path>(d->paths, [&](cf_device_path* p) { return cf_field_eq(p->path, path); });
}
