// Halting nodes: the library operation behind the node and cluster halt
// commands. It checks which named nodes can be halted, refuses while
// packages or group members would be left in a bad state, disables the
// packages on the halting nodes, halts packages dependents first, enables
// again what it disabled, takes the configuration lock, asks each node's
// cluster daemon to halt (the node serving the handle's online target
// last) and waits for the nodes to be halted. A preview only prints the
// placement engine's evaluation.
//
// The package, node and group requests go through the client request
// table `cf_halt_ops`, which the client request library fills. A request
// whose entry is unset fails the way a refused audit does ("Unable to
// halt cluster services at this time.  Please try again later.\n").
//
// Only the status words of the caller's record change; nothing is written
// to the configuration database. Messages go to the log handle, module
// CNF; user notices use category value 6.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Package flags this operation sets in the record (host order).
enum : uint32_t {
  CF_PKG_HALT_DISABLED = 0x10000000,  // switching disabled by this halt
  CF_PKG_HALT_REENABLED = 0x20000000,  // already enabled again in this pass
  CF_PKG_HALT_DONE = 0x80000000,       // failover package already halted
};

// Package type word bits (the value's flags, network order).
enum : uint32_t {
  CF_PKG_TYPE_MIN_NODE = 0x10,
  CF_PKG_TYPE_MULTI_NODE = 0x80,
  CF_PKG_TYPE_SYSTEM_MULTI_NODE = 0x100,
  CF_PKG_TYPE_MODULAR = 0x1000,
};

// Client requests used by the halt. Results: 0 or a non-zero code.
struct cf_halt_ops {
  int (*log_audit_msg)(cl_com_handle* h, const char* node, const char* audit, cl_clogh* log);
  int (*disable_node)(cl_com_handle* h, cl* c, cf_node* n, pkg* p, cl_clogh* log);
  int (*disable_pkg)(cl_com_handle* h, cl* c, pkg* p, const char* audit, cl_clogh* log);
  int (*enable_pkg)(cl_com_handle* h, cl* c, pkg* p, const char* audit, cl_clogh* log);
  int (*enable_pkgs_yo)(cl_com_handle* h, cl* c, const char* const* names, int count, int verbose,
                        const char* audit, int preview, cl_clogh* log);
  // -1 when a dependent of p is still up on n, its names in buf.
  int (*check_dependents_down)(cl* c, pkg* p, cf_node* n, char* buf, size_t size, cl_clogh* log);
  // Adds p and, depth first, its running dependents on n to array[size]
  // (at the first free slots, none twice).
  void (*get_running_dependents_deep)(cl* c, pkg* top, pkg* p, cf_node* n, pkg** array, int size,
                                      cl_clogh* log);
  int (*halt_pkg)(cl_com_handle* h, cl* c, pkg* p, const char* const* nodes, int count, const char* audit,
                  int local_halt, cl_clogh* log);
  int (*private_halt_node)(cl_com_handle* h, cl* c, cf_node* n, int force, int detach, const char* audit,
                           cl_clogh* log);
  // 0 when every named node reached state (2: halted) within seconds.
  int (*wait_for_stable_nodes)(cl* c, const char* const* names, int count, int state, int seconds, int verbose,
                               cl_clogh* log);
  // Node ids (as held) of every group-membership member, at most max; the
  // number in *count. 0 or -1.
  int (*gms_member_node_ids)(cl_com_handle* h, uint32_t* ids, int max, int* count, cl_clogh* log);
  // The oldest product release among the cluster's nodes.
  const char* (*oldest_hm_version)(cl* c, cl_clogh* log);
};

// The table the halt uses; every entry null until the client request
// library sets it.
extern cf_halt_ops cf_halt_requests;
// Pause before the wait and the wait's limit (3000 ms, 60 s).
extern int cf_halt_settle_ms;
extern int cf_halt_wait_s;

// Halts the named nodes (count 0: every node). Results: 0 success, not
// running or preview; -1 a named node was unreachable; 1 refused; 16 the
// configuration lock could not be taken; otherwise the failing request's
// result.
int cf_halt_nodes(cl_com_handle* h, cl* c, const char* const* names, int count, int verbose, int force,
                  int detach, const char* audit, int preview, const char* command, int local_halt,
                  cl_clogh* log);
