// Loading run-time status into a cluster record, and applying one status
// database entry to it.
//
// cf_load_status reads the status databases of the cluster daemons that a
// node-access handle reaches (a cluster handle: every node; a node handle:
// that node only) and applies every entry; afterwards it derives what no
// daemon reported: a cluster that no daemon answers is down, down nodes
// take their packages, services, interfaces and subnets with them, and
// packages without an entry are unknown. cf_update_status applies one
// entry: the load, the status proxy (hxp_proxy.h) and the package status
// refresh use it.
//
// Entry values come from other processes: every word read is checked to
// lie inside its part or item first. A value too short for what its
// version promises changes nothing: it is logged ("Status value of ...
// is too short") and skipped, 22 with allow_unconfigured 0, 0 with 1.
//
// Logging: module CNF, category Action unless said otherwise. No locks:
// the record is the caller's.
#pragma once

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;

// Load flags of cf_load_status.
enum : uint32_t {
  CF_LOAD_QS_LOCKS = 0x200,        // quorum server, lock volumes (12, 15, 16, 17)
  CF_LOAD_NETWORKS = 0x400,        // interfaces and subnets (1, 4, 13)
  CF_LOAD_NONE_800 = 0x800,        // no entries of its own
  CF_LOAD_PACKAGES = 0x1000,       // packages and dependencies (5, 18)
  CF_LOAD_ADDRESSES = 0x2000,      // relocatable addresses (7, 14)
  CF_LOAD_SERVICES = 0x4000,       // services (2)
  CF_LOAD_RESOURCES = 0x8000,      // configured resources (8)
  CF_LOAD_NONE_20000 = 0x20000,    // no entries of its own
  CF_LOAD_SUMMARY = 0x80000,       // compute the summary status afterwards
  CF_LOAD_GENRES = 0x100000,       // generic resources (26)
  // Any of these reads every running node, not only the coordinator.
  CF_LOAD_EVERY_NODE = 0x12ee00,
};

// Status entry types.
enum : uint32_t {
  ST_INTERFACE = 1,
  ST_SERVICE = 2,
  ST_CLUSTER = 3,
  ST_SUBNET = 4,
  ST_PACKAGE = 5,
  ST_IP_ADDRESS = 7,
  ST_RESOURCE = 8,
  ST_QUORUM_SERVER = 12,
  ST_SUBNET6 = 13,
  ST_IP6_ADDRESS = 14,
  ST_LOCK_VOL_15 = 15,
  ST_LOCK_VOL_16 = 16,
  ST_LOCK_VOL_2 = 17,
  ST_PKG_DEPENDENCY = 18,
  ST_GENRES = 26,
};

// Cluster entry names.
#define CM_STATUS_NAME "CM_STATUS_NAME"

// Package flag bits this file sets beyond cf_pkg.h.
enum : uint32_t {
  CF_PKG_FROM_SDB = 0x20000,      // the status came from an entry in this load
  CF_PKG_STATE_BITS = 0x008027ff,  // 0x1-0x400, detached, reconfiguring
  CF_PKG_STATE_CLEAR = 0x00802fff & ~0x1000u,  // what "clear the state bits" clears
  CF_PKG2_HALT_ABORTED = 0x4,
  CF_P_NODE_STATE_BITS = 0x66fbf,
  CF_CL_NO_PKG_ENTRY = 0x20000,   // some package had no entry
};

// 0, 2 (the entry names an object the record does not configure and
// allow_unconfigured is 0), 22 (an unexpected cluster entry name, or a
// value too short, with allow_unconfigured 0), -1 (a dependency entry of
// an unusable version).
int cf_update_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);

// 0, or the code of the failed lookup or apply (the record keeps what was
// applied until then).
int cf_load_status(cl_com_handle* h, cl* c, uint32_t flags, cl_clogh* log);

// ---- the appliers, one per entry type (record, entry, allow, log)
int update_cluster_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_package_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_network_interface_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_service_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_subnet_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_subnet6_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_ip_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_ip6_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_quorum_server_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_primary_lvm_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_secondary_lvm_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_dependency_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int update_generic_resource_status(cl* c, const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);
int unused_status(cl* c, const cf_status_entry* e, cl_clogh* log);
// Dependencies of other packages on p, for clusters older than A.11.18.00.
void update_dependent_packages(cl* c, pkg* p, cl_clogh* log);

// Test seam: the oldest release of the local cluster, which decides the
// dependency handling (null: open the local cluster handle and ask it).
// The function returns a static or long-lived text, or null when unknown.
typedef const char* (*cf_oldest_release_fn)(cl_clogh* log);
void cf_status_set_oldest_release(cf_oldest_release_fn fn);
