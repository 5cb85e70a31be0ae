// Small questions about one package record (libhmbase): its stored
// configuration word and status bits, the module predicates, the total
// weight, the type text and whether the package takes part in a
// disaster-recovery rehearsal (cf_pkg_predicates.cpp; the rehearsal record
// "/rehearsal" of the configuration database names the failed packages of
// each rehearsal).
//
// Runs in the caller's thread without locks, on records the caller owns.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_clogh;
struct yo;

// The stored configuration word (host order) and its tests.
inline uint32_t cf_pkg_cfg(const pkg* p) { return ntohl(p->pkg.flags); }
inline bool cf_pkg_failover(const pkg* p) { return (cf_pkg_cfg(p) & 0x180) == 0; }
inline bool cf_pkg_smnp(const pkg* p) { return (cf_pkg_cfg(p) & 0x100) != 0; }
inline bool cf_pkg_all_nodes(const pkg* p) { return (cf_pkg_cfg(p) & 0x40) != 0; }
inline bool cf_pkg_added_or_changed(const pkg* p) { return (p->flags & (CF_PKG_NEW | CF_PKG_MODIFIED)) != 0; }
inline bool cf_pkg_transitory(const pkg* p) { return (p->flags & 0x8007f8u) != 0; }
inline bool cf_pkg_is_down(const pkg* p) { return (p->flags & CF_PKG_DOWN) != 0; }

// 1 when the module map's "module_name" equals name / begins with prefix.
int cf_match_module_name_yo(yo* module, const char* name);
int match_module_name_pattern_yo(yo* module, const char* prefix);
// 1 when p's module list holds the module (0 without a list).
int cf_check_if_pkg_has_dts_module(pkg* p, cl_clogh* log);  // "dts/sv..."
int cf_check_if_pkg_has_lonreach_module(pkg* p, cl_clogh* log);
int cf_check_if_pkg_has_vmfs_module_n_attr(pkg* p, cl_clogh* log);  // and "vmdk_file_name"
int cf_check_if_pkg_has_mssql_server_module(pkg* p, cl_clogh* log);
int cf_check_if_pkg_has_mssql_aoai_module(pkg* p, cl_clogh* log);
int cf_check_if_pkg_has_mssql_write_intent_module(pkg* p, cl_clogh* log);
// The sum of p's weight values, added in double and rounded to single
// precision after each addition.
float cf_get_pkg_total_weight(pkg* p);
// 1 when b's total weight is greater than a's.
int cf_required_to_swap(pkg* a, pkg* b);
// "multi_node", "system_multi_node" or "failover" from the type bits 0x380.
const char* cf_package_type_to_str(pkg* p);
// 1 a rehearsal package itself (name "DRxR_..."), 2 the primary of one
// ("DRxR_<id>" exists), 3 (with ask_failed 1) named among the failed
// packages of a rehearsal, 0 none; -1 with errno when the rehearsal record
// cannot be read.
int cf_pkg_is_under_rehearsal(cl* c, pkg* p, cl_clogh* log, int ask_failed);
// 0 when the rehearsal record names the package among its failed packages,
// 1 when not, -1 with errno when the record cannot be read.
int pkg_is_failed_primary(const char* pkg_name, cl_clogh* log);
