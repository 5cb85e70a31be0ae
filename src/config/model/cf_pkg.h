// The in-memory package record `pkg` (an element of the cluster record's
// package list) and its entries: nodes, subnets, relocatable addresses,
// services, storage groups, dependencies, weights, resources with their
// up-criteria, and access-control policies.
//
// Conventions as in cf_cluster.h: links first, then the stored value in
// network byte order; members marked host order live only in memory; kept
// database objects and texts are owned by the element.
#pragma once

#include <cstdint>
#include <ctime>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_var_buf.h"

struct cf_p_node {
  cl_list_node link;
  bconfig_p_node node;
  uint32_t spare;
  cl_config_object* object;
  uint32_t flags;  // CF_P_NODE_* and the package state on the node
  time_t last_run;
  time_t last_halt;
  uint32_t online_mod_failed;
  uint32_t partial_start_module;  // index plus one
};

enum : uint32_t {
  CF_P_NODE_UNKNOWN = 0x1,
  CF_P_NODE_DOWN = 0x2,
  CF_P_NODE_SITE_ACTIVE = 0x4,
  CF_P_NODE_SWITCHING = 0x40,
  CF_P_NODE_AVAILABLE = 0x1000,
  CF_P_NODE_HALT_FAILED = 0x8000,
  CF_P_NODE_DETACHED = 0x20000,
  CF_P_NODE_LOADED = CF_P_NODE_UNKNOWN | CF_P_NODE_SWITCHING,  // 0x41
};

struct cf_p_service {
  cl_list_node link;
  bconfig_p_service service;
  cl_config_object* object;
  cl_list nodeds;  // cf_noded
};

struct cf_p_subnet {
  cl_list_node link;
  bconfig_p_subnet subnet;
  cl_config_object* object;  // linked cluster subnet (link form)
  uint32_t netmask;           // host order (link form)
};

struct cf_p_subnet6 {
  cl_list_node link;
  unsigned char subnet[16];
  uint32_t spare_16;
  uint32_t access;
  uint32_t cluster_interconnect;
  cl_config_object* object;
  unsigned char prefix_mask[16];
  cl_list spare_list;  // cf_netd per node
};

// Relocatable addresses of a package (filled by the package file readers).
struct cf_p_ip_addr {
  cl_list_node link;
  uint32_t addr;  // network order
  uint32_t subnet;
  uint32_t status;  // from the status readers (host order)
};

struct cf_p_ip6_addr {
  cl_list_node link;
  unsigned char addr[16];
  unsigned char subnet[16];
  uint32_t status;
};

struct cf_p_lv {
  cl_list_node link;
  char name[128];
};

struct cf_p_stg_grp {
  cl_list_node link;
  bconfig_p_stg_grp grp;
  cl_config_object* object;
  cl_list lvs;  // cf_p_lv
};

struct cf_p_dep {
  cl_list_node link;
  bconfig_p_dep dep;
  char* name;  // owned; last path element
  char* text;
  char* condition;  // owned
  cl_config_object* object;
  cl_list nodeds;
};

struct cf_res_crit {
  cl_list_node link;
  bconfig_res_crit crit;
  cl_config_object* object;
  cl_list nodeds;
};

struct cf_p_resource {
  cl_list_node link;
  bconfig_p_resource res;
  cl_config_object* object;
  char* name;  // owned; resource<n>
  cl_list crits;   // cf_res_crit
  cl_list nodeds;  // cf_noded
};

typedef cf_weight cf_p_weight;

struct pkg {
  cl_list_node link;
  bconfig_pkg pkg;
  cl_config_object* pkg_object;
  cl_list nodes;      // cf_p_node, ascending order
  cl_list subnets;    // cf_p_subnet
  cl_list subnet6s;   // cf_p_subnet6
  cl_list ip_addrs;   // cf_p_ip_addr
  cl_list ip6_addrs;  // cf_p_ip6_addr
  cl_list resources;  // cf_p_resource
  cl_list services;   // cf_p_service
  cl_list stg_grps;   // cf_p_stg_grp
  cl_list deps;       // cf_p_dep
  cl_list spare_list;
  cl_list weights;  // cf_p_weight
  uint32_t flags;   // CF_PKG_* (host order)
  uint32_t flags2;  // 0x4 halt aborted
  uint32_t spare_word;  // verification colours (0x1, 0x2)
  uint32_t current_owner;  // node id, host order; CF_PKG_NO_OWNER
  unsigned char area[8192];
  cl_list acps;  // cf_acp
  cl_var_buf env;
  yo* attributes;
  yo* prefixes;
  char* script_log_file;  // owned
  uint32_t viable_node_id;
  uint32_t words[3];  // 0 and 1: run-time words of the status readers
  uint32_t online_reconfig_failed;
  cl_list lists[2];  // CF_PKG_ERRORS, CF_PKG_WARNINGS: err_warn_entry
  // Findings of the volume-group evaluation on groups the package uses.
  int32_t error_count;
  int32_t warning_count;
};

enum : int { CF_PKG_ERRORS = 0, CF_PKG_WARNINGS = 1 };

enum : uint32_t {
  CF_PKG_FROM_CDB = 0x1,
  CF_PKG_UNKNOWN = 0x1,  // status not known (so is a package just loaded)
  CF_PKG_DOWN = 0x2,
  CF_PKG_UP = 0x4,
  CF_PKG_HALTED = 0x1000,  // when down: halted, else failed
  CF_PKG_DETACHED = 0x2000,
  CF_PKG_NODE_FAIL_FAST = 0x8000,
  CF_PKG_LOCAL_LAN_FAILOVER = 0x10000,
  CF_PKG_HA = 0x40000,
  CF_PKG_MAINTENANCE = 0x80000,
  CF_PKG_NEW = 0x1000000,
  CF_PKG_MODIFIED = 0x2000000,
  CF_PKG_DELETED = 0x4000000,
  CF_PKG_SWITCHING = 0x8000000,
  CF_PKG_SUMMARY_OK = 0x100000,
  CF_PKG_CRITICAL = 0x200000,
  CF_PKG_DEGRADED = 0x400000,
  CF_PKG_SUMMARY_MASK = CF_PKG_SUMMARY_OK | CF_PKG_CRITICAL | CF_PKG_DEGRADED,
  CF_PKG_NO_OWNER = 0xFFFFFFFFu,
};
