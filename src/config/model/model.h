// The cluster configuration model: the records of a cluster's
// configuration and their life between the configuration database and the
// commands, daemons and tools built on it (config/clfile/, config/pkgconf/,
// config/discovery/, config/verify/, config/daemon/).
//
// Offers: the cluster record with its nodes, networks, quorum servers,
// resources, weights and policies, the package record with its entries and
// the storage inventory (cf_cluster.h, cf_pkg.h, cf_storage.h, cf_acp.h);
// the process-wide lists of records and the library start (cf_cache.h);
// the local-cluster globals (cf_globals.h); the records loaded from the
// database object by object and written back (cf_load.h, cf_store.h), the
// stored values of each object (bconfig_cluster.h) and direct single
// lookups of stored values (cdb_direct.h); lookups by name and id
// (cf_lookup.h); destructors, deep copies, new ids and summaries
// (cf_records.h); the membership timing parameters (cf_cm1.h, cf_cm2.h);
// yo views of the configuration (cf_yo_view.h); the placement engine's
// model of a cluster record (cf_pe.h); the cluster-wide transaction lock
// (cf_trans_lock.h); the structured error and warning records (cf_errors.h); the generic
// resources' criteria and status texts (genres_criteria.h,
// genres_status.h); the special multi-node package table (pm_smnp.h); the
// module questions of a modular package (cf_pkg_modules.h); the
// control-script environment (cf_pkg_env.h) and the package's environment
// file on its nodes with the node operations of package scripts
// (cf_pkg_env_file.h).
//
// Threads: one thread runs the configuration library; everything runs in
// the caller's thread without locks, on records the caller owns. The
// cluster daemon sets the local-cluster globals once at start, before any
// module reads them.
//
// Seams: the user id the library start sees (cf_cache.h), the database
// object copy and the id sources of the records (cf_records.h), the node
// operations of package scripts (cf_pkg_env_file.h).
#pragma once

#include "config/model/bconfig_cluster.h"
#include "config/model/cdb_direct.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_env.h"
#include "config/model/cf_pkg_env_file.h"
#include "config/model/cf_pkg_modules.h"
#include "config/model/cf_records.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_store.h"
#include "config/model/cf_yo_view.h"
#include "config/model/pm_smnp.h"
