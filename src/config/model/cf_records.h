// The record services of the configuration model that the commands,
// discovery, verification and the status readers share (libhmbase):
//
// - Destructors: one function per element kind of the cluster record
//   (cf_cluster.h, cf_pkg.h, cf_storage.h).  Each releases what the element
//   owns (nested lists, database objects, texts) and frees it; the whole
//   record destructors are built from them, so every element has one way
//   to be freed.
// - Record copies and access policies: copying a host entry, the
//   cluster-wide limit of 200 policies, pruning to the policies of one user
//   on one host.
// - Ids: new package and cluster ids and generated packages and clusters.
// - Packages, nodes, clusters: the deep copy and the destructor of a
//   package record, the node limit, a node's heartbeat interface on a
//   bridged net, the summaries, the run-time state copy between two records
//   of one cluster.
// - Access roles (who may do what, from the policies) and the cluster's
//   resource list.
//
// Everything runs in the caller's thread without locks, on records the
// caller owns.  Logging goes to module 16 ("CNF").  The verification and
// apply services built on these: config/verify/cf_verify.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_storage.h"

struct cl_clogh;
struct cl_config_object;

// ---- Destructors --------------------------------------------------------
//
// Pointer form f(owner, &element): nothing when the address or the element
// is null; otherwise the element's parts are released, it is unlinked from
// the owner's list when an owner is given and the element is found there
// (an element on another list or on none is only freed), freed, and the
// caller's pointer is cleared.  Element form f(owner, element): nothing
// for a null element; the owner must be given (our own misuse otherwise);
// the element must be on the owner's list and is deleted from it.  All
// return 0: releasing never fails.

int cf_destroy_ascii_vg(cl* c, cf_ascii_vg** vg);
int cf_destroy_cl_vg(cl* c, cf_cl_vg** vg);
int cf_destroy_cl_device(cl* c, cf_cl_device** dev);
int cf_destroy_br_net(cl* c, cf_br_net** br);
// The subnet and the target are required (assertions).
int cf_destroy_polling_target(cf_sub_net* sub_net, cf_polling_target** polling_target);
int cf_destroy_polling_target6(cf_sub_net6* sub_net6, cf_polling_target6** polling_target6);
int cf_destroy_sub_net(cl* c, cf_sub_net** s);
int cf_destroy_sub_net6(cl* c, cf_sub_net6** s);
int cf_destroy_routed_sub_net(cl* c, cf_routed_sub_net** r);
int cf_destroy_cl_service(cl* c, cf_cl_service** s);
int cf_destroy_vg(cf_node* n, cf_vg** vg);
int cf_destroy_device(cf_node* n, cf_device** dev);
int cf_destroy_net(cf_node* n, cf_net** net);
// An aggregated interface (the node's agg_nets).
int cf_destroy_tethra_net(cf_node* n, cf_net** net);
// Releases the interface's address objects and connection lists, its IPv6
// addresses and aggregate members; the interface itself stays linked and
// allocated.
int cf_destroy_common_net_objects(cf_net* net);

int cf_destroy_p_node(pkg* p, cf_p_node* e);
int cf_destroy_p_subnet(pkg* p, cf_p_subnet* e);
int cf_destroy_p_subnet6(pkg* p, cf_p_subnet6* e);
int cf_destroy_p_service(pkg* p, cf_p_service* e);
int cf_destroy_p_resource(pkg* p, cf_p_resource* e);
int cf_destroy_p_stg_grp(pkg* p, cf_p_stg_grp* e);
int cf_destroy_p_dep(pkg* p, cf_p_dep* e);
int cf_destroy_p_weight(pkg* p, cf_p_weight* e);
int cf_destroy_capacity(cf_node* n, cf_weight* e);
int cf_destroy_acp_user(cf_acp* a, cf_acp_user* e);
// A host entry with its users, deleted from the owner's policy list (it
// must be there: link a copy before destroying it).  The caller's pointer
// is left as it was.
int cf_destroy_cl_acp(cl* c, cf_acp** a);
int cf_destroy_pkg_acp(pkg* p, cf_acp** a);

int cf_destroy_cl_error(cl* c, err_warn_entry** e);
int cf_destroy_cl_warning(cl* c, err_warn_entry** e);
int cf_destroy_node_error(cf_node* n, err_warn_entry** e);
int cf_destroy_node_warning(cf_node* n, err_warn_entry** e);
int cf_destroy_pkg_error(pkg* p, err_warn_entry** e);
int cf_destroy_pkg_warning(pkg* p, err_warn_entry** e);

// ---- Record copies -------------------------------------------------------

// Test seam: the copy of a database object that every record copy makes
// (cf_duplicate_cluster, cf_duplicate_package, the policy copies).  Null
// restores cl_config_duplicate_object; a replacement may return null to
// make that copy fail.
typedef cl_config_object* (*cf_object_copy_fn)(const cl_config_object* o, cl_clogh* log);
void cf_set_object_copy(cf_object_copy_fn fn);
// The copy in use; null with the failure logged by the copier.
cl_config_object* cf_copy_object(const cl_config_object* o, cl_clogh* log);

// ---- Access policies -----------------------------------------------------

enum { CF_MAX_ACPS = 200 };

// A deep copy of the host entry src (record, object, users with their
// objects, in order) in *out, on no list.  0, or -1 when an object cannot
// be copied (nothing is left).
int cf_duplicate_cl_acp(cl* c, cf_acp* src, cf_acp** out);
int cf_duplicate_pkg_acp(pkg* p, cf_acp* src, cf_acp** out);
// Counts the users of the cluster's and of every package's host entries.
// Below 200: 0 after an Action line with the room left; exactly 200: 0
// after an Event (and a command warning); above: -1 with EINVAL after an
// External error (and a command error).
int cf_verify_max_acps(cl* c, cl_clogh* log);
// Keeps, of p's policies (c's when p is null), only the users named user
// or ANY_USER (any case) of host entries that match host; entries left
// without users go.  0.
int cf_prune_acp_data(cl* c, pkg* p, const char* user, const char* host);
// For a writer that is not root: a package record of its own (only its
// policy list is used) holding copies of p's policies pruned to this
// process's user on this host, p left as it was.  Null when a copy failed
// or the user or host name is unknown: the writer then shows no policy
// rather than another user's.  Freed with cf_free_pruned_pkg_acps.
pkg* cf_pruned_pkg_acps(pkg* p);
void cf_free_pruned_pkg_acps(pkg** mine);

// ---- Ids ---------------------------------------------------------------

// Test seam: the clock of package ids, the random source of cluster ids
// and the host name new clusters are named after.  Null members (or a null
// table) mean time(), getrandom() and hm_gethostname().
struct cf_id_source {
  time_t (*now)(void);
  // Fills buf with len random bytes; len, or -1.
  ssize_t (*random)(void* buf, size_t len);
  // The host name cut at its first '.'; 0, or -1.
  int (*hostname)(char* buf, size_t size);
};
void cf_set_id_source(const cf_id_source* src);

enum : uint32_t {
  CF_PKG_NUMBER_MASK = 0x1ff,  // the package number in an id, 1 to 511
  CF_PKG_NUMBER_MAX = 511,
  CF_CLUSTER_ID_MIN = 2,
  CF_CLUSTER_ID_MAX = 0x80000001u,  // 2^31 + 1
};

// A package id for c (host order): the next number after the highest in
// use, the smallest free one past 511, plus (now mod 256) * 512.  The
// second argument is not used.
uint32_t cf_private_get_unique_pkg_id(cl* c, void* unused);
// A new package "pkg<id>" (or "pkg1", "pkg2", ... when that name is taken)
// appended to c's packages with auto run set and the control script
// "$HMCONF/<name>/control.sh" (unexpanded) as run and halt script.  0.
int cf_find_next_package(cl* c, pkg** out);

// A new cluster id (host order) between CF_CLUSTER_ID_MIN and
// CF_CLUSTER_ID_MAX whose low 16 bits differ from those of every record in
// cls and cdb_cache and of every cluster the last node search saw (their
// reservation keys would collide on shared storage).
uint32_t cf_private_get_unique_cluster_id(cl_clogh* log);
// A new record appended to cls, named after the local host ("<host>_cluster",
// then with 1-9 appended) and numbered with a new id, version word 4 and
// 300 packages at most.  0; -1 with EINVAL for a null out; -1 when the
// local host name is unknown or all ten names are taken (nothing made).
int cf_find_next_cluster(cl** out, cl_clogh* log);

// ---- Packages -----------------------------------------------------------

// A deep copy of src for the record dst in *out, on no list (append it to
// dst's packages).  0, or -1 (logged) with nothing left behind.
int cf_duplicate_package(cl* dst, pkg* src, pkg** out);
// Frees *p with its parts, takes it off c's packages when c is given and
// it is there, and clears *p.  0 (also for a null address or package).
int cf_destroy_package(cl* c, pkg** p);


// ---- Nodes ---------------------------------------------------------------

// The largest number of nodes of a cluster (64).
int cf_df_get_maxnodes(void);
// The node's first heartbeat interface on the same bridged net as net, or
// null.
cf_net* cf_get_hb_bridged_net(cf_node* n, cf_net* net);
// The summary bits of every node / of one node.
void cf_private_setup_nodes_summary_status(cl* c, cl_clogh* log);
void cf_private_setup_node_summary_status(cl* c, cf_node* n, cl_clogh* log);
// 1 when an address of the quorum server reports the node up, else 0.
int qs_node_summary_ok(cf_qs* qs, const char* node_name);

// ---- Clusters -----------------------------------------------------------

// Carries the run-time state of src into dst, element by element of the
// same id or address (the masks are in the record headers).
void cf_copy_cluster_state(cl* src, cl* dst, cl_clogh* log);
// Sets the summary bits of the nodes, the packages and the cluster.
void cf_private_setup_cluster_summary_status(cl* c, cl_clogh* log);
// The operating-system release of the first node that has one, or null.
const char* cf_get_os_release(cl* c);
// Kept for its callers; it checks nothing.  0.
int pr_validate_packages(cl* c);

// ---- Access roles and resources ------------------------------------------

// 1 when user (null: this process's user) on host (null: this host) holds
// role for p (null: the cluster), else 0 (with a message).  root and users
// of uid 0 are granted on this host only.
int cf_is_user_authorized(cl* c, const char* user, const char* host, uint32_t role, pkg* p,
                          cl_clogh* log);
// The decision from the policies alone.
int is_user_authorized(cl* c, const char* user, const char* host, uint32_t role, pkg* p,
                       cl_clogh* log);
// The resource named name in *out: the existing one, or a new one with the
// next id appended to c's resources.  0.
int cf_check_and_add_resource(cl* c, cf_resource** out, const char* name);
// Frees *r (its object too), unlinks it from c's resources when c is given
// and it is there, and clears *r.  0.
int cf_destroy_resource(cl* c, cf_resource** r);
