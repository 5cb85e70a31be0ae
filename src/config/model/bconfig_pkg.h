// Stored values of a package's configuration-database objects: the package
// itself (/pkgs/<package>) and its node, service, subnet, storage-group,
// dependency, resource and up-criterion entries.  Weights and access-control
// policies of a package share the cluster's records (bconfig_cluster.h).
//
// Conventions as in bconfig_cluster.h: network-order words kept as stored,
// fixed zero-terminated texts, spare stretches carried whole; layouts checked
// at compile time in bconfig_pkg.cpp; decode_/encode_ per record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/model/bconfig_codec.h"

// /pkgs/<package> (2124 bytes): the package record's bytes after its links.
struct bconfig_pkg {
  uint32_t pkg_id;
  uint32_t spare_4;
  uint32_t spare_8;  // 2 in packages read from package files
  char pkg_name[44];
  uint32_t flags;  // BCONFIG_PKG_* below
  char run_script[1024];
  uint32_t run_script_timeout;  // seconds, 0 none
  char halt_script[1024];
  uint32_t halt_script_timeout;
  uint32_t priority;                // 0 none
  uint32_t successor_halt_timeout;  // seconds, 0xFFFFFFFF none
};

enum : uint32_t {
  BCONFIG_PKG_AUTO_RUN = 0x1,
  BCONFIG_PKG_NODE_FAIL_FAST = 0x2,
  BCONFIG_PKG_LOCAL_LAN_FAILOVER = 0x4,
  BCONFIG_PKG_MIN_PACKAGE_NODE = 0x10,
  BCONFIG_PKG_FAILBACK_AUTOMATIC = 0x20,
  BCONFIG_PKG_ALL_NODES = 0x40,
  BCONFIG_PKG_MULTI_NODE = 0x80,
  BCONFIG_PKG_SYSTEM_MULTI_NODE = 0x100,
  BCONFIG_PKG_SITE_PREFERRED = 0x400,
  BCONFIG_PKG_SITE_PREFERRED_MANUAL = 0x800,
  BCONFIG_PKG_MODULAR = 0x1000,
  BCONFIG_PKG_NO_PRIORITY = 0,
  BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT = 0xFFFFFFFFu,
};

// nodes/<node> (12 bytes).
struct bconfig_p_node {
  uint32_t node_id;
  uint32_t spare_4;
  uint32_t order;  // 1 primary, then 2, 3, ...
};

// services/<service> (56 bytes).
struct bconfig_p_service {
  uint32_t service_id;
  char service_name[40];
  uint32_t flags;  // 0x8 fail fast
  uint32_t halt_timeout;
  uint32_t spare_52;
};

// subnets/<subnet> (16 bytes, child form).
struct bconfig_p_subnet {
  uint32_t subnet;
  uint32_t cluster_interconnect;
  uint32_t spare_8;
  uint32_t access;  // 1 full, 2 partial
};

// subnet6s/<subnet> (28 bytes, child form).
struct bconfig_p_subnet6 {
  unsigned char subnet[16];
  uint32_t spare_16;
  uint32_t access;
  uint32_t cluster_interconnect;
};

// storage_groups/<group> (44 bytes).
struct bconfig_p_stg_grp {
  char name[40];
  uint32_t kind;  // 1 storage_group
};

// dependencies/<dependency> (16 bytes).
struct bconfig_p_dep {
  uint32_t pkg_id;  // the package depended on
  uint32_t spare_4;
  uint32_t spare_8;
  uint32_t flags;  // BCONFIG_DEP_* below
};

enum : uint32_t {
  BCONFIG_DEP_SAME_NODE = 0x1,
  BCONFIG_DEP_ANY_NODE = 0x2,
  BCONFIG_DEP_DIFFERENT_NODE = 0x4,
  BCONFIG_DEP_ALL_NODES = 0x8,
  BCONFIG_DEP_DOWN = 0x10,
};

// resources/resource<n> (12 bytes).
struct bconfig_p_resource {
  uint32_t resource_id;
  uint32_t polling_interval;
  uint32_t flags;  // 0x2 deferred start
};

// resources/resource<n>/criteria/<criterion> (296 bytes): two conditions,
// each an operator word and a value text.  The first byte is the
// criterion's id.
struct bconfig_res_crit {
  unsigned char spare_0[8];
  char value1[136];
  uint32_t op1;
  char value2[140];
  uint32_t op2;
  uint32_t spare_292;
};

BCONFIG_DECLARE(bconfig_pkg)
BCONFIG_DECLARE(bconfig_p_node)
BCONFIG_DECLARE(bconfig_p_service)
BCONFIG_DECLARE(bconfig_p_subnet)
BCONFIG_DECLARE(bconfig_p_subnet6)
BCONFIG_DECLARE(bconfig_p_stg_grp)
BCONFIG_DECLARE(bconfig_p_dep)
BCONFIG_DECLARE(bconfig_p_resource)
BCONFIG_DECLARE(bconfig_res_crit)

// A stored dependency value: older releases wrote 12 bytes (package id and
// the two carried words), which reads as a same_node dependency. Every
// reader of the database goes through this one rule. Returns the bytes
// read, or 0 when the value is too short to hold the package id and the
// carried words (corrupt); the record is then left zeroed.
constexpr size_t BCONFIG_P_DEP_MIN_SIZE = 12;
size_t decode_stored_p_dep(bconfig_p_dep* dep, const void* bytes, size_t size);
