// The cluster-wide lock of a running cluster taken by holding its only
// configuration transaction (opened, never written, always rolled back),
// the roll-back used by every writer's caller, and the release of the
// database objects that cluster and package records keep.
#pragma once

#include "cdb/cl_config.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

#define CF_TRANS_LOCK_MIN_RELEASE "A.11.12"

// When c's cluster runs (and is not starting) and every node runs release
// A.11.12 or later: opens an online transaction (*not_locked 0, *h the
// handle; its cluster handle stays open).  Otherwise *not_locked 1 and
// nothing stays open.  0, or -1 with errno (3014: another transaction is
// open).
int cf_lock_cluster_if_online(cl* c, int* not_locked, cl_config_handle** h, cl_clogh* log);
// With not_locked 0: rolls back, disconnects and closes the cluster
// handle; with 1 nothing.
void cf_unlock_cluster_if_online(int not_locked, cl_config_handle** h, cl_clogh* log);
// Aborts the handle's transaction and disconnects it.  0 or -1.
int cf_transaction_rollback(cl_config_handle** h, cl_clogh* log);

// Release every kept database object (and set each pointer to none).
// cf_free_object_space_in_cl: -1 with EINVAL when c holds no "/cluster"
// object (nothing is released then).
int cf_free_object_space_in_cl(cl* c, cl_clogh* log);
int cf_free_object_space_in_pkg(pkg* p, cl_clogh* log);
int cf_free_object_space_in_acp(cf_acp* a, cl_clogh* log);

// Give c's subnets (and their polling targets) duplicates of the objects
// of the same subnets in the previous configuration (cdb_cache).  0 or -1.
int cf_update_subnet_ip_obj_ptr(cl* c, cl_config_handle* h, cl_clogh* log);
int cf_update_subnet6_ip6_obj_ptr(cl* c, cl_config_handle* h, cl_clogh* log);
