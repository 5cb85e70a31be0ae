// The in-memory cluster record `cl` and the elements that hang from it:
// nodes, interfaces, IPv6 addresses, subnets, polling targets, bridged
// networks, routed subnets, per-node entries, resources, weights and
// capacities, quorum servers, access-control policies, group-membership
// groups and module versions.  Package records are in cf_pkg.h, the storage
// inventory in cf_storage.h.
//
// Every element is allocated zero-filled by cl_list_add and starts with its
// list links; the stored value (bconfig_*.h), when the element has one,
// follows at once and keeps network byte order.  Members marked "host order"
// exist only in memory.  A database object kept by an element is owned by it.
// Lookups over these records are in cf_lookup.h.
#pragma once

#include <cstdint>
#include <ctime>

#include "config/model/bconfig_cluster.h"
#include "utils/core/cl_list.h"

struct cl_config_object;
struct cl_slog_handle;
struct cl_clogh;
struct yo;

// Per-node entries (host order).
struct cf_netd {
  cl_list_node link;
  uint32_t node_id;
  uint32_t if_id;
};

struct cf_noded {
  cl_list_node link;
  uint32_t node_id;
  uint16_t status;
  uint32_t word1;  // package services: restart limit (-1 unlimited, -2 unknown)
  uint32_t word2;  // restart count
  uint32_t word3;  // process id
};

enum : uint32_t {
  CF_RESTART_UNLIMITED = 0xFFFFFFFFu,
  CF_RESTART_UNKNOWN = 0xFFFFFFFEu,
};

// In-memory interface record: the lan value merged with the node's IPv4
// address on that interface.  Words in network order as copied; never stored.
struct bconfig_net {
  uint32_t if_id;
  uint32_t light_word;  // light view: address value offset 0
  uint32_t ppa;
  uint32_t type;
  unsigned char hw_addr[32];
  uint32_t mac_addr_length;
  char hw_path[32];
  uint32_t nmid;
  char if_name[12];
  uint32_t lan_spare_80;
  uint32_t subnet;
  uint32_t netmask;
  uint32_t ip_addr;
  uint32_t route_id;
  uint32_t ip_flags;
  uint32_t br_net_id;
};

struct cf_ip6;

// One network interface of a node.
struct cf_net {
  cl_list_node link;
  bconfig_net net;
  cl_config_object* lan_object;
  cl_config_object* lan_peer_object;
  uint32_t word1;
  uint32_t word2;
  cl_list copies;      // cf_net: the members of this aggregate (net.netmask: its PPA)
  cl_list br_members;  // cf_netd of the other members of its bridged network
  cl_config_object* ip_object;
  cl_config_object* ip_peer_object;
  uint32_t flags;      // CF_NET_* (host order)
  cl_list sub_netds;   // cf_netd of all interfaces on the same IPv4 subnet
  cl_list ip6s;        // cf_ip6
  uint32_t status_word;  // bit 0x8 read by the loader
  uint16_t status;
  uint32_t disabled;
  uint32_t failure_type;  // 0x2 link and IP, 0x1 IP only
  uint32_t status_copy;
  uint32_t local_switch_peer_if_id;
};

enum : uint32_t {
  CF_NET_LAN_LOADED = 0x1,
  CF_USER_SPECIFIED_NET = 0x1,  // the same bit: named by a NETWORK_INTERFACE line
  CF_NET_HAS_IP = 0x2,
  CF_NET_HB = 0x4,
  CF_NET_NEW = 0x20,  // found by a rediscovery on a node configured before
  CF_NET_LINK_LOCAL = 0x40,  // the node reports an IPv6 link-local address on it
  CF_NET_STATUS_PRIMARY = 0x8,  // in status_word
};

struct cf_ip6 {
  cl_list_node link;
  uint32_t word0;
  unsigned char addr[16];
  unsigned char prefix_mask[16];
  unsigned char subnet[16];
  uint32_t addr_flags;  // network order, from the value
  uint32_t word1;       // address index (the interface's address slot)
  uint32_t word2;       // interface id (host order), set by the network query
  cl_config_object* ip6_object;
  cl_config_object* ip6_peer_object;
  uint32_t flags;  // host order: CF_NET_HAS_IP, CF_NET_HB
  cl_list sub_netds;
  uint32_t spare;
};

struct cf_node {
  cl_list_node link;
  bconfig_node node;
  cl_config_object* node_object;
  cl_config_object* ip_subnets_object;
  cl_config_object* ip6_subnets_object;
  cl_list nets;      // cf_net
  cl_list agg_nets;  // cf_net: the ports of empty trunks
  cl_list vgs;       // cf_vg (cf_storage.h)
  cl_list devices;   // cf_device
  cl_list services;  // cf_node_service: a Windows node's services
  cl_list capacities;  // cf_weight
  uint32_t flags;      // CF_NODE_* (host order)
  // Status and inventory, from the node-access layer and the status readers.
  uint32_t status_word;
  char cluster_name[40];  // "UNUSED" in the unused pseudo-cluster
  uint32_t cluster_id;
  uint32_t cluster_config_version;
  char hm_version[40];
  char hm_patch[40];
  char os_release[40];
  char distribution[40];
  char distribution_release[40];
  char distribution_description[256];
  char arch[40];
  time_t cache_stamp;  // sequence number of the caching call (cdb_cache)
  uint32_t config_message_version;
  uint32_t initial_incarnation;
  time_t boot_time;
  char virtualization[40];
  cl_list errors;
  cl_list warnings;
  uint32_t first_lock_status;   // CF_LOCK_STATUS_*
  uint32_t second_lock_status;
};

// Status of a node's cluster-lock devices.
enum : uint32_t { CF_LOCK_STATUS_UNKNOWN = 0, CF_LOCK_STATUS_UP = 1, CF_LOCK_STATUS_DOWN = 2 };

// Interface status (cf_net.status).
enum : uint16_t { CF_NET_STATUS_UNKNOWN = 0, CF_NET_STATUS_DOWN = 1, CF_NET_STATUS_UP = 2 };

enum : uint32_t {
  CF_NODE_EXPIRED = 0x1,
  CF_NODE_NO_CLUSTER = 0x2,
  CF_NODE_CLUSTER_RUNNING = 0x4,
  CF_NODE_LOCAL = 0x8,
  CF_NODE_FROM_CDB = 0x10,
  CF_NODE_DOWN = 0x20,
  CF_NODE_UP = 0x40,
  CF_NODE_STARTING = 0x100,
  CF_NODE_REFORMING = 0x200,
  CF_NODE_FAILED = 0x400,
  CF_NODE_HALTED = 0x800,
  CF_NODE_ADDED = 0x1000,  // added to the record by the running command
  CF_NODE_ID_FROM_FILE = 0x2000,
  CF_NODE_DOVRAK = 0x10000,
  CF_NODE_VM = 0x20000,
  CF_NODE_SUMMARY_OK = 0x100000,
  CF_NODE_DEGRADED = 0x200000,
  CF_NODE_CRITICAL = 0x400000,
  // The run-time state bits that status loading sets (all of 0x1-0x800
  // but 0x80).
  CF_NODE_STATE_MASK = 0xf7f,
  CF_NODE_SUMMARY_MASK = CF_NODE_SUMMARY_OK | CF_NODE_DEGRADED | CF_NODE_CRITICAL,
};

struct cf_polling_target {
  cl_list_node link;
  char addr_text[40];
  uint32_t addr;  // host order
  uint32_t word;  // CF_PT_PROPOSED
  cl_config_object* object;
  cl_list nodeds;
};

struct cf_polling_target6 {
  cl_list_node link;
  char addr_text[46];
  unsigned char addr[16];
  uint32_t word;  // CF_PT_PROPOSED
  cl_config_object* object;
  cl_list nodeds;
};

// A polling target proposed by a node's network query (a gateway).
enum : uint32_t { CF_PT_PROPOSED = 0x1 };

// IPv4 subnet of the cluster; also the layout of a routed subnet's
// connections.  A subnet read from the cluster file keeps its text, as
// written, in area.
struct cf_sub_net {
  cl_list_node link;
  unsigned char area[44];
  uint32_t subnet;   // host order
  uint32_t netmask;  // host order
  uint32_t word;   // 1: available on all nodes (set by the subnet set-up)
  uint32_t flags;  // CF_SUB_NET_*
  cl_config_object* subnet_object;
  cl_config_object* ips_object;
  cl_list members;  // cf_netd
  cl_list nodeds;   // cf_noded
  cl_list polling_targets;
};

enum : uint32_t {
  CF_SUB_NET_STATIONARY = 0x1,
  CF_SUB_NET_HB = 0x2,
  CF_SUB_NET_NEW = 0x4,         // never stored
  CF_SUB_NET_IP_MONITOR = 0x8,  // IP_MONITOR ON (IPv6 subnets too)
};

// IPv6 subnet; one read from the cluster file keeps its canonical text in
// area.
struct cf_sub_net6 {
  cl_list_node link;
  unsigned char area[46];
  unsigned char subnet[16];
  unsigned char prefix_mask[16];
  uint32_t word;   // 1: available on all nodes
  uint32_t flags;  // CF_SUB_NET_*
  cl_config_object* subnet6_object;
  cl_config_object* ip6s_object;
  cl_list members;
  cl_list nodeds;
  cl_list polling_targets;  // cf_polling_target6
};

struct cf_br_net {
  cl_list_node link;
  uint32_t br_net_id;  // host order
  unsigned char area[40];
  uint32_t flags;  // CF_BR_NET_* (host order)
  cl_list members;  // cf_netd
};

// A bridged network is written to a cluster file when it holds a
// configured interface: one the database holds (the loader's), one a
// NETWORK_INTERFACE line names (the reader's) or one discovery selected
// (its user bit, config/discovery/cf_network.h): one bit for all three.
enum : uint32_t {
  CF_BR_NET_LOADED = 0x1,          // made by the loader
  CF_BR_NET_USER_SPECIFIED = 0x1,  // holds a configured interface
};

struct cf_routed_sub_net {
  cl_list_node link;
  uint32_t route_id;  // host order
  uint32_t flags;     // 0x1 one of its subnets carries heartbeats
  uint32_t word;
  cl_list conns;  // cf_sub_net layout: subnet address and own cf_netd list
};

// A service of the cluster with its per-node entries (cl.services).
struct cf_cl_service {
  cl_list_node link;
  char name[40];
  cl_list nodeds;  // cf_noded
  uint32_t id;     // host order, from 1
};

// A service a Windows node reports (cf_node.services): its id once the
// services are numbered (0 before), name and the value the node reports.
struct cf_node_service {
  cl_list_node link;
  uint32_t id;
  char name[40];
  uint32_t value;
};

struct cf_resource {
  cl_list_node link;
  bconfig_resource resource;
  cl_config_object* object;
};

// Weight default, node capacity or package weight.
struct cf_weight {
  cl_list_node link;
  bconfig_weight weight;
  char* name;   // owned; last path element
  char* value;  // owned copy of the value text
  cl_config_object* object;
};

// An address of a quorum server with the per-node state maps.
struct qsip {
  cl_list_node link;
  char* addr_text;  // owned, shorter than 46 characters
  yo* nodes;        // yo list of {id, name, status, state}
};

struct cf_qs {
  cl_list_node link;
  cl_list addrs;  // qsip
};

struct cf_acp_user {
  cl_list_node link;
  bconfig_acp_user user;
  cl_config_object* object;
};

struct cf_acp {
  cl_list_node link;
  bconfig_acp acp;
  cl_config_object* object;
  cl_list users;  // cf_acp_user
};

// A group-membership group: its stored value, kept whole (the group name
// begins at byte CF_GMS_GROUP_NAME_OFFSET), and its primaries.
struct cf_gms_group {
  cl_list_node link;
  void* spare[2];  // zero
  unsigned char value[48];
  cl_list primaries;  // cf_gms_primary
};

// A primary of a group-membership group: its stored value, kept whole (its
// fourth big-endian word is the primary id, its sixth the node the member
// runs on).
struct cf_gms_primary {
  cl_list_node link;
  int32_t first;   // 1
  int32_t second;  // 0
  unsigned char value[712];
};

enum : uint32_t {
  CF_GMS_GROUP_VALUE_SIZE = 48,
  CF_GMS_GROUP_NAME_OFFSET = 16,
  CF_GMS_PRIMARY_VALUE_SIZE = 712,
};

struct cf_module_version {
  cl_list_node link;
  char* name;     // owned
  char* version;  // owned
};

// The cluster record.
struct cl {
  cl_list_node link;  // element of the library's list of records
  bconfig_cluster cluster;
  cl_config_object* cluster_object;
  yo* cluster_config;
  cl_config_object* cluster_config_object;
  cl_list nodes;  // cf_node; count = configured nodes
  cl_list pkgs;   // pkg (cf_pkg.h)
  cl_list weight_defaults;
  cl_list cl_vgs;      // cf_cl_vg (cf_storage.h)
  cl_list cl_devices;  // cf_cl_device
  cl_list br_nets;
  cl_list sub_nets;
  cl_list sub_net6s;
  cl_list resources;
  cl_list services;
  cl_list routed_sub_nets;
  uint32_t related_cluster_id;  // host order
  char hm_version[40];  // the cluster's product release
  char os_release[40];  // the cluster's operating-system release
  // Run-time status.
  uint32_t coordinator_id;
  uint32_t incarnation;
  uint32_t config_data_version;  // host order, as stored
  uint32_t applied_config_version;  // /applied_configuration_version, as stored
  cl_slog_handle* log;          // cluster log (cf_cluster_log.h), or none
  char* log_suffix;             // the cluster log's id text
  cl_slog_handle* metrics_log;  // lines for the metrics daemon, or none
  uint32_t cached_id;           // cluster id (host order) once cached
  uint32_t flags;  // CF_CL_*
  uint32_t spare_word;
  time_t formation_time;
  bconfig_gms gms;
  cl_config_object* gms_object;
  cl_list gms_groups;  // cf_gms_group
  cl_list qs;          // cf_qs
  cl_list acps;        // cf_acp
  cl_list module_versions;  // name and value text pairs
  yo* genres;
  cl_config_object* genres_object;
  cl_list vm_vgs;  // cf_pkg_vg: the volume groups packages name, per node
  uint32_t verify_counts[4];
  cl_list ascii_vgs;  // cf_ascii_vg: the volume groups of the cluster file
  cl_list errors;
  cl_list warnings;
};

enum : uint32_t {
  CF_CL_FROM_CDB = 0x1,
  CF_CL_DOWN = 0x2,
  CF_CL_UP = 0x4,
  CF_CL_UNKNOWN = 0x8,  // also: some node is unreachable
  CF_CL_STARTING = 0x10,
  CF_CL_REFORMING = 0x20,
  // The run-time state bits that status loading sets.
  CF_CL_STATE_MASK = CF_CL_FROM_CDB | CF_CL_DOWN | CF_CL_UP | CF_CL_UNKNOWN | CF_CL_STARTING | CF_CL_REFORMING,
  CF_SWIFTEL_INSTALLED = 0x4000,  // the faster-failover extension is installed
  CF_CL_ENHANCED_SECURITY = 0x8000,  // every node supports enhanced security
  CF_CL_NO_ACPS = 0x10000,  // the record carries no access-control policies
  CF_CL_VM = 0x40000,       // the nodes run in virtual machines
  CF_CL_SUMMARY_OK = 0x100000,
  CF_CL_CRITICAL = 0x200000,
  CF_CL_DEGRADED = 0x400000,
  CF_CL_SUMMARY_MASK = CF_CL_SUMMARY_OK | CF_CL_CRITICAL | CF_CL_DEGRADED,
};

// The cluster's status text from its flags: "up", "starting", "down",
// "unknown" or "?".  A static text.
const char* cf_cluster_status_text(const cl* c);

// 1 when the cluster uses majority quorum (no lock bit in its flags).
int cf_cluster_is_majority_quorum(const cl* c);

// The library's list of cluster records (loaders append theirs).
extern cl_list cls;

// Frees *c with every element, kept database object, text and yo it holds,
// takes it out of cls when it is there, and sets *c to null.  0, or -1 with
// EINVAL when c or *c is null.
int cf_destroy_cluster(cl** c);

// A deep copy of src in *out (on no list), or -1 (logged; no partial copy
// is left).
int cf_duplicate_cluster(cl* src, cl** out, cl_clogh* log);
// Removes the node of that name from *cp and every reference to it: its
// member entries in the yo configuration, volume groups, devices, bridged
// and routed networks, subnets (a subnet left without interfaces goes with
// its objects), packages (a package left without nodes goes), quorum-server
// node maps and the peer lists of other nodes.  0, or -1 with EINVAL for an
// unknown name.
int cf_destroy_node(cl** cp, const char* name, cl_clogh* log);

// Merges a lan value into an interface record: id, ppa, type, the word at
// lan offset 80, mac_addr_length, nmid, hardware path, interface name and
// bridged network id, as stored; the hardware address from the long field
// for type 33, else from the short one, at most mac_addr_length bytes and
// never more than the field holds.
void cf_net_copy_lan(bconfig_net* net, const bconfig_lan* lan);
// Merges an IPv4 address value: address, netmask, subnet and route id as
// stored; the address flags are ORed in.
void cf_net_copy_ip(bconfig_net* net, const bconfig_ip* ip);
