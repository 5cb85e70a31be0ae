// Direct configuration-database lookups: single questions answered straight
// from the stored values (a node's record, a package's record or script log
// file, the services, subnets and resources of a package, a node's
// interfaces and addresses, whether a subnet is configured on a node, the
// role a stored access-control policy gives a user).
//
// Each call takes a node-access handle first and opens its own database
// connection on it, asking for the online database; a null handle means
// this node's database file ($HMCONF/hxclconfig), read offline.  The
// connection is closed before the call returns, on every path.  A process
// holds one database connection at a time, so none of these may be called
// while the caller holds one (a transaction, the loader) - that is a
// programming error and stops the process.
//
// Results are 0 or an error number (positive), never -1, unless noted:
// ENOENT (2) is "not found", EINVAL (22) a name that is empty or could be
// read as a lookup pattern ('*', '?', '[', ']', '\\' or '/').  Stored values
// are outside input: every value is copied field by field, never beyond its
// stored size (missing bytes read as zero).  Ids are in host byte order
// unless marked "as stored".  Messages go to module CNF.
//
// Callers: commands, the configuration daemon, the cluster daemon, and the
// access-privilege code of the configuration daemon (hm_sec_priv.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/cdb_object.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;
struct cl_config_handle;

// Lookup flags of the database (cdb/cdb_tree.h): the objects a path links
// to, and the objects that link to it.
#define CDB_DIRECT_OUT_LINKS 2
#define CDB_DIRECT_IN_LINKS 4

// Name buffers of the list calls.
#define CDB_PKG_NAME_SIZE 44
#define CDB_SERVICE_NAME_SIZE 40
#define CDB_RESOURCE_NAME_SIZE 1040
#define CDB_SUBNET_TEXT_SIZE 16
#define CDB_SUBNET6_TEXT_SIZE 46

// Access-control policy targets.
#define CDB_ACP_TARGET_CLUSTER 1
#define CDB_ACP_TARGET_PACKAGE 2

// The error number of a failed retrieval that a retry may cure (another
// configuration change happened while the list was read).
#define CDB_E_LIST_CHANGED 16

// Wrapper of cl_config_lookup on an open connection: 0 with *out (freed by
// the caller, cl_config_destroy_object_set), or the lookup's error (ENOENT,
// 3008, 3009 ...) with *out null.
int cdb_config_lookup_with_return(cl_config_handle* h, const char* path, uint32_t flags,
                                  cl_clogh* log, cl_config_object_set** out);

// Number of objects matching path + "/*" (kids) or that path links to
// (links).  0 with *count; nothing found leaves *count unchanged and gives 0.
int cdb_num_kids(cl_com_handle* com, const char* path, int* count, cl_clogh* log);
int cdb_num_links(cl_com_handle* com, const char* path, int* count, cl_clogh* log);

// Node records.  *out is cleared first; ENOENT when no node matches.
int cdb_lookup_node(cl_com_handle* com, uint32_t node_id, bconfig_node* out, cl_clogh* log);
int cdb_lookup_node_by_name(cl_com_handle* com, const char* name, bconfig_node* out, cl_clogh* log);
// The node object (/nodes/<node>) that `path` lies below.
int cdb_lookup_node_by_path(cl_com_handle* com, const char* path, bconfig_node* out, cl_clogh* log);

// Object paths of a node: "/nodes/<node>" and that followed by
// "/networks/lan", "/networks/ip/address", "/networks/ip6/address",
// "/networks/ip/subnets" or "/networks/ip6/subnets".  The text is cut to
// size - 1 characters (size 0: nothing written).
int cdb_lookup_node_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size, cl_clogh* log);
int cdb_lookup_lan_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size, cl_clogh* log);
int cdb_lookup_ip_address_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                               cl_clogh* log);
int cdb_lookup_ip6_address_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                                cl_clogh* log);
int cdb_lookup_ip_subnets_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                               cl_clogh* log);
int cdb_lookup_ip6_subnets_path(cl_com_handle* com, uint32_t node_id, char* out, size_t size,
                                cl_clogh* log);

// Package records.  pkg_id is as stored.  *out is cleared first.
int cdb_lookup_package_by_id(cl_com_handle* com, uint32_t pkg_id, bconfig_pkg* out, cl_clogh* log);
int cdb_lookup_package_by_name(cl_com_handle* com, const char* name, bconfig_pkg* out, cl_clogh* log);
// *out becomes a new copy (hm_free) of the package's script log file path,
// or null when the package has none (still 0).
int cdb_lookup_package_script_log_file_by_name(cl_com_handle* com, const char* name, char** out,
                                               cl_clogh* log);

// Name lists.  names holds *count (or count) buffers of the _SIZE above.
// Package list: when the number of packages equals *count, the names in
// database order and 0; otherwise *count becomes that number and EINVAL.
// No package: ENOENT or 3009.
int cdb_get_package_list(cl_com_handle* com, int* count, char (*names)[CDB_PKG_NAME_SIZE],
                         cl_clogh* log);
// Services, subnets, IPv6 subnets (with their prefix lengths) and resources
// of a package: 0 with the list filled; none: 0; another number than count:
// CDB_E_LIST_CHANGED, logged.
int cdb_get_service_list(cl_com_handle* com, const char* pkg, int count,
                         char (*names)[CDB_SERVICE_NAME_SIZE], cl_clogh* log);
int cdb_get_package_subnet_list(cl_com_handle* com, const char* pkg, int count,
                                char (*subnets)[CDB_SUBNET_TEXT_SIZE], cl_clogh* log);
int cdb_get_package_subnet6_list(cl_com_handle* com, const char* pkg, int count,
                                 char (*subnets)[CDB_SUBNET6_TEXT_SIZE], int* prefix_lengths,
                                 cl_clogh* log);
int cdb_get_resource_list(cl_com_handle* com, const char* pkg, int count,
                          char (*names)[CDB_RESOURCE_NAME_SIZE], cl_clogh* log);

// Cluster resources by id or name; flags are lookup flags.
int cdb_lookup_resource(cl_com_handle* com, uint32_t resource_id, bconfig_resource* out,
                        uint32_t flags, cl_clogh* log);
int cdb_lookup_resource_by_name(cl_com_handle* com, const char* name, bconfig_resource* out,
                                uint32_t flags, cl_clogh* log);

// A node's interfaces and addresses.  *out is cleared first.
int cdb_lookup_lan(cl_com_handle* com, uint32_t node_id, uint32_t if_id, bconfig_lan* out,
                   cl_clogh* log);
int cdb_lookup_ip(cl_com_handle* com, uint32_t node_id, uint32_t if_id, bconfig_ip* out,
                  cl_clogh* log);
// subnet as stored.
int cdb_lookup_ip_by_subnet(cl_com_handle* com, uint32_t node_id, uint32_t subnet, bconfig_ip* out,
                            cl_clogh* log);
// *out becomes a new array (hm_free) of the IPv6 address values on the
// interface, in database order, *count their number; none: ENOENT, count 0.
int cdb_lookup_ip6_list(cl_com_handle* com, uint32_t node_id, uint32_t if_id, int* count,
                        bconfig_ip6** out, cl_clogh* log);
// The IPv4 address whose link holder links to the lan object at lan_path.
int cdb_lookup_ip_by_lan_path(cl_com_handle* com, const char* lan_path, bconfig_ip* out,
                              cl_clogh* log);
// 0 when one of the cluster subnets linked from the node holds subnet (as
// stored; 16 bytes for IPv6), else ENOENT.
int cdb_lookup_is_subnet_on_node(cl_com_handle* com, uint32_t node_id, uint32_t subnet,
                                 cl_clogh* log);
int cdb_lookup_is_subnet6_on_node(cl_com_handle* com, uint32_t node_id,
                                  const unsigned char subnet[16], cl_clogh* log);

// Heartbeat interfaces of a node (node_id as stored; 0 gives EINVAL):
// *local_switch 1 when a heartbeat interface has a standby (an interface
// without an IPv4 address on the same bridged network), *if_type the type of
// the best-ranked such interface (9 when none), *several 1 when more than
// one interface carries heartbeats.
int cdb_find_hb_interfaces(cl_com_handle* com, uint32_t node_id, int* local_switch,
                           uint32_t* if_type, int* several, cl_clogh* log);

// *member 1 when host is a node of the cluster (its name, or its name up to
// the first '.'), else 0.  0, or the error of the membership summary.
int config_is_host_in_cluster(cl_com_handle* com, const char* host, int* member, cl_clogh* log);

// The stored policy user entry for user on host with the highest role, for
// the cluster (target CDB_ACP_TARGET_CLUSTER) or a package (target
// CDB_ACP_TARGET_PACKAGE; pkg "*" means every package).  *out is cleared
// first.  0 with a match, ENOENT without, EINVAL for another target or a
// package name that is not a plain name, or the lookup's error.
int cdb_lookup_acp_user_by_name(cl_com_handle* com, const char* host, const char* user, int target,
                                const char* pkg, bconfig_acp_user* out, cl_clogh* log);

// The privilege of user on host from the stored policies: 40 for root on a
// cluster node, else the role of the package's policy (target
// CDB_ACP_TARGET_PACKAGE with a package), else of the cluster's, else 10
// when any package's policy matches, else 0.  0 with *priv, EINVAL for an
// empty user or host, or a lookup error other than "not found".
//
// "Root" is the user name "root" in a process that answers requests of
// other processes (the configuration and cluster daemons, whose transport
// proved the name), and the effective user id 0 in any other process.
int cdb_get_rolebased_privilege_with_return(cl_com_handle* com, const char* user, const char* host,
                                            const char* pkg, int target, int* priv, cl_clogh* log);
// The same, 0 on any failure.
int cdb_get_rolebased_privilege(cl_com_handle* com, const char* user, const char* host,
                                const char* pkg, int target, cl_clogh* log);

// Whether this process answers requests of other processes (see above).
// By default the programs hxcfgd and hxcored do (cl_com_p_program_name);
// a daemon or a test may say so explicitly: 1 yes, 0 no, -1 back to the
// default.
void cdb_rba_set_serving_peers(int serving);
int cdb_rba_serving_peers(void);
