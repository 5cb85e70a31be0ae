// Package tests the wrappers share: maintenance mode (of a package, of its
// dependees), detached state and the oldest product release of the
// cluster's nodes. Borrowed results, no allocation, no logging.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

// The first package-node entry in maintenance mode (0x10000), or null.
cf_p_node *cf_lookup_maintenance_package_node(pkg *p);
// 1 when some entry of p is in maintenance mode, else 0.
int is_package_in_maintenance(pkg *p);
// 1 when a dependee of p, whatever the dependency's condition, has the
// package maintenance flag (0x80000); 0 without dependencies.
int cf_check_dependees_in_maintenance(cl *c, pkg *p);

// 1 when p is detached as a whole (0x2000), or an entry whose node is one
// of names (any entry when count is 0) is detached (0x20000); else 0.
int cf_pkg_is_detached(pkg *p, cl *c, const char *const *names, int count, cl_clogh *log);
// 1 for a detached failover package, or a multi-node package detached on
// node (its entry must exist); 0 otherwise (system multi-node included).
int cf_pkg_is_detached_on_node(pkg *p, cf_node *node, cl_clogh *log);

// The lowest product release among the nodes of c, starting from "A.9999":
// a node whose release is empty (not known) makes the result empty; no
// nodes give "A.9999". Borrowed from the record (or a constant).
const char *cf_get_oldest_hm_version(cl *c);
