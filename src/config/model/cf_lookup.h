// Lookups over the cluster record and its elements: the cf_lookup_ family
// and its iterators.
//
// Each walks one list from its head and returns the first element whose key
// matches (insertion order, first match wins), or null.  Results are
// borrowed: valid while the record is unchanged, never freed by the caller.
// Nothing here allocates, locks or logs, except the two host-name lookups,
// which call the name service (and may block on it).
//
// Byte order of keys: every id, subnet address and node id is passed in host
// byte order.  Words that are part of a stored value (node, package,
// resource, interface id, the subnet of an interface, a package entry's node
// id or subnet, a package resource id) are held in network order and
// converted before comparing; words of in-memory entries are held and
// compared in host order.  Two keys are passed in network order as stored,
// because they are copied from other entries and status records: the
// service id of cf_lookup_p_service and the address of cf_lookup_p_ip_addr.
// Texts compare exactly and case-sensitively; storage identifiers on their
// first 128 characters; IPv6 addresses as 16 raw bytes.
//
// Cost: linear scans (nested for the subnet-in-route, service-by-name and
// dependent searches); the lists hold at most the configured maximum of
// nodes and a few hundred packages.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_storage.h"

struct cl_clogh;
struct cl_list2;
struct hostent;

// ---- over the cluster record ----------------------------------------------
cf_node* cf_lookup_node(cl* c, uint32_t node_id);
cf_node* cf_lookup_node_by_name(cl* c, const char* name);
// The node named by a resolver host entry: its official name, then each
// alias, cut at the first '.', is looked up by name and verified by reverse
// lookups of the node's IPv4 addresses.  When no candidate verifies, the
// last node found by name is returned unverified (none when no name
// matched).  For names given by an administrator; code that identifies a
// peer uses cf_lookup_node_by_host_verified.
cf_node* cf_lookup_node_by_host(cl* c, const hostent* h);
// As cf_lookup_node_by_host without the unverified fallback.
cf_node* cf_lookup_node_by_host_verified(cl* c, const hostent* h);
// By node name, else (unless the local host is IPv6-only) by resolving the
// text: a dotted IPv4 address by reverse lookup (the result must verify,
// since an address identifies a peer), a host name by name.
cf_node* cf_lookup_node_by_addr(cl* c, const char* text);
// The node named like the local host (host name cut at the first '.').
cf_node* cf_lookup_local_node(cl* c);
cf_node* cf_lookup_local_node_by_flag(cl* c);
// Iterator over the nodes whose name is one of names[0..count); count 0
// selects every node.  Starts after prev (at the first node when null).
cf_node* cf_next_named_node(cl* c, cf_node* prev, const char* const* names, int count);
cf_node* cf_lookup_named_node(cl* c, const char* const* names, int count, uint32_t node_id);
cf_node* cf_lookup_named_node_by_name(cl* c, const char* const* names, int count,
                                      const char* name);
pkg* cf_lookup_package(cl* c, uint32_t pkg_id);
pkg* cf_lookup_package_by_name(cl* c, const char* name);
cf_resource* cf_lookup_resource(cl* c, uint32_t resource_id);
cf_resource* cf_lookup_resource_by_name(cl* c, const char* name);
cf_cl_vg* cf_lookup_cl_vg(cl* c, const char* vg_id);
cf_cl_vg* cf_lookup_cl_vg_by_name(cl* c, const char* name);
cf_cl_device* cf_lookup_cl_device(cl* c, const char* disk_id);
cf_cl_device* cf_lookup_cl_device_by_label(cl* c, const char* label);
cf_br_net* cf_lookup_br_net(cl* c, uint32_t br_net_id);
cf_routed_sub_net* cf_lookup_routed_sub_net(cl* c, uint32_t route_id);
cf_routed_sub_net* cf_lookup_routed_sub_net_by_subnet(cl* c, uint32_t subnet);
cf_sub_net* cf_lookup_sub_net(cl* c, uint32_t subnet);
// Compares the first word after the element's links, as held.
cf_sub_net* cf_lookup_sub_net_by_id(cl* c, uint32_t id);
cf_sub_net6* cf_lookup_sub_net6(cl* c, const unsigned char subnet[16]);
cf_gms_group* cf_lookup_gms_group_by_name(cl* c, const char* name);
// Sites live in the cluster's yo map: list "sites" of maps with "name" and
// "id"; each node's map in "members" (else "nodes") carries its "siteid".
yo* cf_lookup_site_by_name(cl* c, const char* name);
int cf_sites_configured(cl* c);
int cf_lookup_node_siteid(cl* c, const char* node_name);  // 0 when unknown
int cf_node_in_site_list(cl* c, cf_node* n, cl_list2* site_names);
// Multi-node packages: 1 when any node lies in any listed site.  Failover
// packages: starts at 1; per site and node entry, a node outside the site
// sets 0 and a node inside whose entry carries CF_P_NODE_SITE_ACTIVE ends
// with 1.  A node entry naming no node of the record is a broken record
// invariant: logged through log, answered 0.
int cf_package_in_site_list(cl* c, cl_list2* site_names, pkg* p, cl_clogh* log);
// Iterator over the packages that depend on p, in package-list order,
// starting after prev.
pkg* cf_next_dependent(cl* c, pkg* p, pkg* prev);

// ---- over elements of the cluster record -----------------------------------
cf_pv* cf_lookup_cl_vg_pv(cf_cl_vg* vg, const char* pv_id);
cf_noded* cf_lookup_cl_vg_node(cf_cl_vg* vg, uint32_t node_id);
cf_noded* cf_lookup_vg_node(cf_cl_vg* vg, uint32_t node_id);
cf_noded* cf_lookup_device_node(cf_cl_device* d, uint32_t node_id);
cf_netd* cf_lookup_br_netd(cf_br_net* b, uint32_t node_id, uint32_t if_id);
cf_sub_net* cf_lookup_sub_net_conn(cf_routed_sub_net* r, uint32_t subnet);
cf_netd* cf_lookup_sub_netd(cf_sub_net* s, uint32_t node_id, uint32_t if_id);
cf_netd* cf_lookup_sub_netd_by_node(cf_sub_net* s, uint32_t node_id);
cf_noded* cf_lookup_subnet_node(cf_sub_net* s, uint32_t node_id);
cf_polling_target* cf_lookup_polling_target(cf_sub_net* s, uint32_t addr);
cf_netd* cf_lookup_sub_net6_d(cf_sub_net6* s, uint32_t node_id, uint32_t if_id);
cf_netd* cf_lookup_sub_net6_d_by_node(cf_sub_net6* s, uint32_t node_id);
cf_noded* cf_lookup_subnet6_node(cf_sub_net6* s, uint32_t node_id);
cf_polling_target6* cf_lookup_polling_target6(cf_sub_net6* s, const unsigned char addr[16]);

// ---- over a node element ----------------------------------------------------
cf_net* cf_lookup_net(cf_node* n, uint32_t if_id);
cf_net* cf_lookup_net_by_if_name(cf_node* n, const char* if_name);
cf_net* cf_lookup_net_by_subnet(cf_node* n, uint32_t subnet);
cf_net* cf_lookup_net_by_subnet6(cf_node* n, const unsigned char subnet[16]);
cf_ip6* cf_lookup_ip6(cf_net* net, const unsigned char addr[16]);
cf_ip6* cf_lookup_ip6_by_subnet6(cf_net* net, const unsigned char subnet[16]);
cf_netd* cf_lookup_ip_conn(cf_net* net, uint32_t node_id, uint32_t if_id);
cf_netd* cf_lookup_dlpi_conn(cf_net* net, uint32_t node_id, uint32_t if_id);
cf_netd* cf_lookup_ip6_conn(cf_ip6* ip6, uint32_t node_id, uint32_t if_id);
cf_vg* cf_lookup_vg(cf_node* n, const char* vg_id);
cf_vg* cf_lookup_vg_by_name(cf_node* n, const char* name);
cf_pv* cf_lookup_pv(cf_vg* vg, const char* pv_id);
cf_pv* cf_lookup_pv_by_ssn(cf_node* n, cf_vg* vg, const char* ssn);
cf_lv* cf_lookup_lv(cf_vg* vg, const char* name);
cf_device* cf_lookup_device(cf_node* n, const char* disk_id);
cf_device* cf_lookup_device_by_ssn(cf_node* n, const char* ssn);
cf_device* cf_lookup_device_by_name(cf_node* n, const char* path);
cf_device_path* cf_lookup_device_path(cf_device* d, const char* path);

// ---- over a package record ----------------------------------------------------
cf_p_node* cf_lookup_p_node(pkg* p, uint32_t node_id);
// 1 when p has an entry for the node in neither the unknown (0x1) nor the
// down (0x2) state.
int cf_package_using_node(pkg* p, uint32_t node_id);
int cf_package_using_node2(cf_p_node* pn);
// 0 only when the entry exists, has 0x80 or 0x800, lacks switching (0x40)
// and has the halt-failed flag (0x8000); else 1.
int cf_package_node_clean(pkg* p, uint32_t node_id);
// The cluster node of the first package entry whose node has that name;
// entries naming no node of c are skipped.
cf_node* cf_lookup_node_in_pkg_by_name(cl* c, pkg* p, const char* name);
cf_p_subnet* cf_lookup_p_subnet(pkg* p, uint32_t subnet);
cf_p_subnet6* cf_lookup_p_subnet6(pkg* p, const unsigned char subnet[16]);
cf_p_ip_addr* cf_lookup_p_ip_addr(pkg* p, uint32_t addr_network_order);
cf_p_ip6_addr* cf_lookup_p_ip6_addr(pkg* p, const unsigned char addr[16]);
cf_p_resource* cf_lookup_p_resource(pkg* p, uint32_t resource_id);
cf_p_resource* cf_lookup_p_resource_by_name(pkg* p, const char* name);
cf_res_crit* cf_lookup_res_crit(cf_p_resource* r, signed char crit_id);
cf_res_crit* cf_lookup_res_crit_by_value(cf_p_resource* r, const bconfig_res_crit* value);
cf_noded* cf_lookup_p_res_node(cf_p_resource* r, uint32_t node_id);
cf_noded* cf_lookup_p_res_crit_node(cf_res_crit* rc, uint32_t node_id);
cf_p_stg_grp* cf_lookup_p_stg_grp(pkg* p, const char* name);
cf_p_lv* cf_lookup_p_lv(cf_p_stg_grp* g, const char* name);
cf_p_service* cf_lookup_p_service(pkg* p, uint32_t service_id_network_order);
cf_noded* cf_lookup_p_service_node(cf_p_service* s, uint32_t node_id);
// Searches the services of every package; *owner is set to the package of
// the result (null first).
cf_p_service* cf_find_p_service_by_name(cl* c, const char* name, pkg** owner);
cf_p_weight* cf_lookup_p_weight_by_name(pkg* p, const char* name);
cf_p_dep* cf_lookup_p_dep_by_name(pkg* p, const char* name);
cf_noded* cf_lookup_p_dep_node(cf_p_dep* d, uint32_t node_id);
// Iterator over the packages p depends on, in dependency order; after prev
// (the first when null).  A dependency naming no package of c is a broken
// record invariant and is skipped.
pkg* cf_next_dependee(cl* c, pkg* p, pkg* prev);
