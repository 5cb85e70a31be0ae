// Stored values of a cluster's configuration-database objects: the cluster,
// its nodes, interfaces, addresses, subnets and polling targets, quorum
// servers, resources, weights and capacities, access-control policies and the
// group-membership settings.
//
// Each record is the byte image of the value: 32-bit words in network byte
// order (kept so in memory; convert with ntohl() where a field is used), texts
// in fixed zero-terminated arrays, stretches marked spare carried whole and
// never interpreted.  Sizes and offsets are checked at compile time in
// bconfig_cluster.cpp.  decode_<record> copies a stored value of any length
// into a record (missing bytes zero, extra bytes ignored) and returns the
// bytes used; encode_<record> writes the record's exact size.
//
// Users: the cluster record (cf_cluster.h), the loaders, the writers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/model/bconfig_codec.h"

// /cluster (256 bytes).  Member `cluster` of the cluster record.
struct bconfig_cluster {
  uint32_t cluster_id;  // 0: UNCONFIGURED_CLUSTER_ID
  uint32_t config_version;  // the configuration version the nodes report
  uint32_t membership_version;
  char cluster_name[40];
  uint32_t flags;  // BCONFIG_CL_* below
  uint32_t heartbeat_interval;  // microseconds
  unsigned char spare_60[20];
  uint32_t node_timeout;  // microseconds
  uint32_t configured_io_timeout_extension;
  uint32_t max_configured_packages;
  uint32_t spare_92;
  uint32_t io_timeout_extension;
  unsigned char spare_100[12];
  uint32_t quiescence_timeout;
  uint32_t auto_start_timeout;
  uint32_t spare_120;
  uint32_t spare_124;
  uint32_t network_polling_interval;
  char first_cluster_lock_vg[40];
  char second_cluster_lock_vg[40];
  uint32_t safety_time_interval;
  unsigned char spare_216[40];
};

enum : uint32_t {
  UNCONFIGURED_CLUSTER_ID = 0,
  BCONFIG_CL_FIRST_LOCK_VG = 0x2,
  BCONFIG_CL_SECOND_LOCK_VG = 0x4,
  BCONFIG_CL_APPLIED = 0x10,
  BCONFIG_CL_QS_LOCK = 0x20,
  BCONFIG_CL_LOCK_LUN = 0x40,
  BCONFIG_CL_FAILOVER_2NODE = 0x80,
  BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT = 0x100,
  BCONFIG_CL_NET_AUTO_FAILBACK_OFF = 0x200,
  // No lock bit set: majority quorum.
  BCONFIG_CL_LOCK_MASK = 0x2 | 0x4 | 0x20 | 0x40,
};

// /nodes/<node> (208 bytes).  Member `node` of cf_node.
struct bconfig_node {
  uint32_t node_id;  // 1 and up
  uint32_t spare_4;
  char node_name[40];
  char first_lock_pv[40];
  char first_lock_pv_type[40];
  char second_lock_pv[40];
  char second_lock_pv_type[40];
};

// /nodes/<node>/networks/lan/<interface> (128 bytes).
struct bconfig_lan {
  uint32_t spare_0;
  uint32_t if_id;
  uint32_t ppa;
  uint32_t type;  // ARP hardware type on Linux; 33 InfiniBand elsewhere
  unsigned char hw_addr[12];
  uint32_t mac_addr_length;
  char hw_path[30];
  char if_name[12];  // at most 11 characters
  unsigned char spare_74[6];
  uint32_t spare_80;
  uint32_t nmid;
  uint32_t lan_flags;
  uint32_t br_net_id;
  unsigned char long_hw_addr[32];  // hardware address of type 33
};

enum : uint32_t {
  BCONFIG_LAN_TYPE_LONG_HW_ADDR = 33,
  CF_IF_NAME_MAX = 11,
};

// /nodes/<node>/networks/ip/address/<address> (28 bytes; the 24-byte form
// has no route id).
struct bconfig_ip {
  uint32_t spare_0;
  uint32_t ip_addr;
  uint32_t netmask;
  uint32_t subnet;
  uint32_t flags;  // BCONFIG_HB_NET, BCONFIG_IP_STANDBY, BCONFIG_IP_PRIMARY
  uint32_t if_id;
  uint32_t route_id;
};

enum : uint32_t {
  BCONFIG_HB_NET = 0x1,
  BCONFIG_IP_STANDBY = 0x2,
  BCONFIG_IP_PRIMARY = 0x4,
  BCONFIG_IP_SIZE_NO_ROUTE = 24,
};

// /nodes/<node>/networks/ip6/address/<address> (60 bytes).
struct bconfig_ip6 {
  uint32_t spare_0;
  unsigned char addr[16];
  unsigned char prefix_mask[16];
  unsigned char subnet[16];
  uint32_t flags;  // 0 or with BCONFIG_HB_NET
  uint32_t if_id;
};

// /networks/ip/subnets/<a.b.c.d> (16 bytes; 12 without flags).
struct bconfig_sub_net {
  uint32_t spare_0;  // written as 0
  uint32_t subnet;
  uint32_t netmask;
  uint32_t flags;
};

// /networks/ip6/subnets/<address> (40 bytes; 36 without flags).
struct bconfig_sub_net6 {
  uint32_t spare_0;
  unsigned char subnet[16];
  unsigned char prefix_mask[16];
  uint32_t flags;
};

// .../polling_targets/<target> under an IPv4 subnet (8 bytes).  The first
// word is 1 in the writer's own byte order; readers ignore it.
struct bconfig_polling_target {
  uint32_t marker;
  uint32_t addr;
};

// .../polling_targets/<target> under an IPv6 subnet (20 bytes).
struct bconfig_polling_target6 {
  uint32_t marker;
  unsigned char addr[16];
};

// /quorum_servers/<server> (68 bytes).
struct bconfig_qs {
  unsigned char spare_0[8];
  uint32_t lock_time;  // microseconds
  uint32_t timeout_extension;
  uint32_t arbitration_time;
  uint32_t polling_interval;
  uint32_t addr;  // IPv4
  char server[40];
};

// /resources/resource<n> (1048 bytes).
struct bconfig_resource {
  uint32_t resource_id;
  uint32_t spare_4;
  char name[1040];
};

// /cluster/weight_defaults/<w>, /nodes/<n>/capacities/<c>,
// /pkgs/<p>/weights/<w> (24 bytes).  The name is the last path element.
struct bconfig_weight {
  uint32_t spare_0;
  char value[20];  // unsigned decimal, at most three decimals
};

// /acps/<host>, /pkgs/<p>/acps/<host> (68 bytes).
struct bconfig_acp {
  uint32_t spare_0;
  char host[64];  // a node name, CLUSTER_MEMBER_NODE or ANY_HEXMOOR_NODE
};

// /acps/<host>/<user>, /pkgs/<p>/acps/<host>/<user> (52 bytes).
struct bconfig_acp_user {
  uint32_t spare_0;
  char user_name[40];  // or ANY_USER
  uint32_t role;       // CF_ROLE_* (cf_acp.h)
  uint32_t group_id;   // number of the user block
};

// /cluster/gms (1040 bytes).
struct bconfig_gms {
  unsigned char spare_0[8];
  uint32_t enabled;
  uint32_t connect_timeout;  // microseconds; 30,000,000 when 0
  char location[1024];
};

enum : uint32_t { BCONFIG_GMS_DEFAULT_CONNECT_TIMEOUT = 30000000 };

BCONFIG_DECLARE(bconfig_cluster)
BCONFIG_DECLARE(bconfig_node)
BCONFIG_DECLARE(bconfig_lan)
BCONFIG_DECLARE(bconfig_ip)
BCONFIG_DECLARE(bconfig_ip6)
BCONFIG_DECLARE(bconfig_sub_net)
BCONFIG_DECLARE(bconfig_sub_net6)
BCONFIG_DECLARE(bconfig_polling_target)
BCONFIG_DECLARE(bconfig_polling_target6)
BCONFIG_DECLARE(bconfig_qs)
BCONFIG_DECLARE(bconfig_resource)
BCONFIG_DECLARE(bconfig_weight)
BCONFIG_DECLARE(bconfig_acp)
BCONFIG_DECLARE(bconfig_acp_user)
BCONFIG_DECLARE(bconfig_gms)
