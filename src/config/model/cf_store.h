// Writers of a cluster configuration into the configuration database: the
// whole cluster of a new or rewritten configuration, its node networks
// (subnets, polling targets, interfaces, addresses and the peer links
// between nodes), the yo-text objects ("/cluster_config",
// "/generic_resources", "/rehearsal") and the access-control policies.
//
// Every writer only adds operations to the transaction open on the handle
// (through cf_object_ops.h) and remembers the objects it creates in the
// record's elements; it stops at the first failure and undoes nothing: the
// caller rolls the transaction back.  Results are 0 or -1 unless said
// otherwise; messages go to the log handle given last, module CNF.  The
// previous configuration is the record of the same name in cdb_cache
// (cf_cache.h); the record's cluster log (cf_cluster_log.h), when set up,
// receives the summary lines.
#pragma once

#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CDB_CLUSTER_OBJECT_NAME "/cluster"
#define CDB_PKGS_OBJECT_NAME "/pkgs"

// ---- the cluster (create mode: create 1; rewrite mode: create 0)

// Stores the whole record.  0; -1; in rewrite mode the lookup result of
// "/cluster" (2 when it is missing); the result of the yo-text steps or of
// add_acps_in_config.
int cf_add_cl_in_config(cl* c, cl_config_handle* h, int create, cl_clogh* log);
int cf_add_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log);

// ---- the cluster, change mode (a running cluster; the previous
// configuration must be cached, else -1 before anything is queued).
// 0; -1; the "/cluster" lookup result; the result of the yo-text steps or
// of mod_acps_in_config.
int cf_mod_cl_in_config(cl* c, cl_config_handle* h, cl_clogh* log);
int cf_mod_cl_weight_defaults(cl* c, cl_config_handle* h, cl_clogh* log);
int cf_mod_cl_node_capacities(cf_node* n, cl_config_handle* h, cl_clogh* log);
int cf_update_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log);
// 0 when the previous configuration's node may be deleted: it does not run
// the cluster (after the refresh below) and no package of c names it.
int cf_pre_del_cl_node_check(cl* c, cf_node* n, cl_clogh* log);
// The refresh of the cached record's node states (CF_NODE_CLUSTER_RUNNING
// / CF_NODE_NO_CLUSTER) that the pre-deletion check needs: discovery's
// cf_refresh_cached_nodes (a test may set another).  Unset or failing: the
// check fails ("Unable to get cluster node information").  0 or -1.
extern int (*cf_pre_del_refresh_func)(cl* cached, cl_clogh* log);
int mod_acps_in_config(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_node_capacities(cf_node* n, cl_config_handle* h, cl_clogh* log);
int cf_add_a_node_capacity(cf_node* n, cf_weight* w, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_weight_defaults(cl* c, cl_config_handle* h, cl_clogh* log);
int cf_add_a_cl_weight_default(cl* c, cf_weight* w, cl_config_handle* h, cl_clogh* log);
int cf_add_a_cl_resource(cl* c, cf_resource* r, cl_config_handle* h, cl_clogh* log);
int cf_delete_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log);
int add_acps_in_config(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log);

// ---- networks

int cf_add_a_cl_sub_net(cf_sub_net* s, cl_config_handle* h, cl_clogh* log);
int cf_add_a_cl_sub_net6(cf_sub_net6* s, cl_config_handle* h, cl_clogh* log);
int cf_add_a_cl_polling_target(cf_sub_net* s, cf_polling_target* t, cl_config_handle* h, cl_clogh* log);
int cf_add_a_cl_polling_target6(cf_sub_net6* s, cf_polling_target6* t, cl_config_handle* h, cl_clogh* log);
// Deletes the subnets and polling targets that previous has and c lacks.
int cf_mod_network_objects(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_node_nets(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log);
int cf_mod_a_cl_node_net(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_node_subnet(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_node_subnet6(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
int cf_del_a_cl_node_net(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
// Links the node's interfaces and addresses to their peers; a link that
// exists already is logged and kept.  Run after every node has its objects.
int cf_node_network_peers_setup(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log);
// For other programs.
int cf_convert_cl_node_net(cl* c, cf_node* n, cf_net* old_net, cf_net* new_net, cl_config_handle* h,
                           cl_clogh* log);
int cf_del_net_for_node(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
int cf_add_subnet_for_node(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log);
int cf_add_cl_node_ipv6(cl* c, cf_node* n, cf_net* net, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log);
int cf_del_v6(cl* c, cf_node* n, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log);
// The interface-id word of the stored address (network order), or -1.
int cf_get_ip6_netid(cl* c, cf_node* n, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log);
// The stored values of an interface: its lan value, its IPv4 address and
// one of its IPv6 addresses.
std::vector<unsigned char> cf_lan_value(const cf_net* net);
std::vector<unsigned char> cf_ip_value(const cf_net* net);
std::vector<unsigned char> cf_ip6_value(const cf_net* net, const cf_ip6* a);
// The stored values of a subnet (IPv4, IPv6): its address, mask and flags.
std::vector<unsigned char> cf_sub_net_value(const cf_sub_net* s);
std::vector<unsigned char> cf_sub_net6_value(const cf_sub_net6* s);
int cf_srm_nodes_network_peers_setup(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log);

// ---- yo-text objects

// The rehearsal a command names (none: no rehearsal).
extern char* rehearsal_id;

enum : int {
  CF_GENRES_MAX = 100,
  CF_REHEARSAL_CHECK = 0x1,
  CF_REHEARSAL_STORE = 0x2,
  CF_REHEARSAL_REMOVE = 0x4,
};

int add_yaml_config(cl* c, cl_config_handle* h, cl_clogh* log);
int mod_yaml_config(cl* c, cl_config_handle* h, cl_clogh* log);
// 0; 1 for too many generic resources; -1 for mixed kinds or a database
// failure; else the failing step's result.
int cf_handle_yaml_genres(cl* c, cl_config_handle* h, cl_clogh* log);
int verify_yaml_genres(cl* c, cl_clogh* log);
// Stores (flag 2) or removes (flag 4) one rehearsal in "/rehearsal"; flag
// 1 or no id does nothing.  0 or 1.
int cf_handle_rehearsal_object(cl_config_handle* h, const char* id, int flags, cl_clogh* log);

// ---- access-control policies (object type "/cluster" or "/pkgs"; name:
// the cluster or package name)

int cf_add_a_acp(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                 cl_clogh* log);
int cf_add_a_acp_user(const char* path, cf_acp_user* u, cl_config_handle* h, cl_clogh* log);
int cf_mod_acp_users(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                     cl_clogh* log);
int cf_delete_acp_users(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                        cl_clogh* log);
int cf_delete_a_acp(const char* path, cl_config_handle* h, cl_clogh* log);

// ---- packages (command: 1 check, 2 apply, 4 delete; only the bit 2 is
// looked at).  Error records of a package go to its errors list
// (CF_PKG_ERRORS of pkg::lists) when the structured output is on.

// Adds the package when "/pkgs/<name>" is not stored yet; a stored package
// is changed object by object.  The second record is not used.
int cf_store_pkg_in_config(cl* c, cl* second, pkg* p, cl_config_handle* h, int command, cl_clogh* log);
int cf_add_pkg_in_config(cl* c, pkg* p, cl_config_handle* h, int command, cl_clogh* log);
int cf_add_a_pkg_vg(cl* c, pkg* p, cf_p_stg_grp* g, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_node(cl* c, pkg* p, cf_p_node* n, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_weight(cl* c, pkg* p, cf_p_weight* w, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_subnet(cl* c, pkg* p, cf_p_subnet* s, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_subnet6(cl* c, pkg* p, cf_p_subnet6* s, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_service(pkg* p, cf_p_service* s, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_resource(cl* c, pkg* p, cf_p_resource* r, cl_config_handle* h, cl_clogh* log);
// Gives the criteria the letters A-Z, a-z in list order and stores them
// below path; more than 52 criteria fail.
int cf_add_all_pkg_res_crit(cf_p_resource* r, const char* path, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_res_criteria(cf_res_crit* rc, const char* path, cl_config_handle* h, cl_clogh* log);
// The cluster handle the IPv4 subnet adder asks for the oldest release:
// cf_private_get_reachable_cluster_handle unless a program sets another opener (one
// that skips the node search).
extern cl_com_handle* (*cf_pkg_cluster_handle_func)(cl* c, int node_flags, cl_clogh* log);
// -1 when some node of the handle runs a release older than release.
int verify_hm_version_in_cluster(cl_com_handle* clh, const char* release, cl_clogh* log);

// ---- package dependencies (second pass, after every package is stored)

int cf_store_pkg_dependencies_in_config(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_add_pkg_dependencies(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_dependency(cl* c, pkg* p, cf_p_dep* d, cl_config_handle* h, cl_clogh* log);
int cf_add_a_pkg_dep_link(cl* c, pkg* p, cf_p_dep* d, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_dependencies(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
// Unlinks and deletes a stored dependency (released on success).
int cf_del_a_pkg_dependency(cl_config_object* dep, cl_config_handle* h, cl_clogh* log);
int cf_del_a_pkg_dep_link(cl_config_object* dep, cl_config_handle* h, cl_clogh* log);

// ---- deleting a package

int cf_delete_package_from_config(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
// Deletes the objects of the cluster resources that no package without the
// deleted mark uses.
int cf_check_and_remove_resources(cl* c, cl_config_handle* h, cl_clogh* log);
// Takes the package out of the record's generic-resource list (in memory).
void cf_check_and_remove_generic_resources(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);

// Changing a stored package (its record holds the stored package object;
// note the order of the first two arguments).
int cf_mod_pkg_in_config(pkg* p, cl* c, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_nodes(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_weight(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_vgs(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
// 0, -1, or the positive result of a failed container lookup or create.
int cf_mod_pkg_subnets(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
// The IPv6 container is never deleted here.
int cf_mod_pkg_subnet6s(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_services(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_resources(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
int cf_mod_pkg_acps(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log);
// Stored letters that stay are updated, surplus ones deleted, new ones
// created; more than 52 criteria fail.
int cf_mod_pkg_resource_crit(cl* c, pkg* p, cf_p_resource* r, cl_config_object* stored_res, cl_config_handle* h,
                             cl_clogh* log);
int cf_del_a_pkg_node(cl_config_object* child, cl_config_handle* h, cl_clogh* log);
int cf_del_a_pkg_resource(cl* c, pkg* p, cl_config_object* res, cl_config_handle* h, cl_clogh* log);
// Sets "environment", "script_log_file" and, for a modular package with an
// attribute map, "config" and "prefixes" below the package object.
int cf_set_pkg_texts(pkg* p, cl_config_handle* h, cl_clogh* log);
