// Verification and apply: the services that the commands and the status
// readers share (libhmbase), on the record services of the configuration
// model (config/model/cf_records.h, included here):
//
// - The cluster start (cf_start.cpp).
// - Package, module, virtual-machine host and cluster verification.
//
// Included here for the callers of this header, and declared where they
// are built: a dependency's condition against its location
// (config/model/cf_dep_check.h), the version, feature and quorum predicates
// (config/model/cf_feature_checks.h), the package and module predicates
// (config/model/cf_pkg_predicates.h), the configuration-change callout
// (config/model/cf_callout.h), a package's status refresh
// (cmdutils/cf_pkg_status.h) and the progress bar of the storage discovery
// (config/discovery/cf_progress_bar.h).
//
// Declared elsewhere and built in their own files: cf_duplicate_cluster and
// cf_destroy_node (cf_duplicate.cpp), cf_destroy_cluster (cf_cluster_free.cpp),
// all in cf_cluster.h; cf_has_pkg_failed (cf_pe.h).
//
// Everything runs in the caller's thread without locks, on records the
// caller owns.  Logging goes to module 16 ("CNF").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "cmdutils/cf_pkg_status.h"
#include "config/discovery/cf_progress_bar.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_callout.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_dep_check.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_records.h"
#include "config/pkgconf/cf_pkg_cross_checks.h"

struct cl_clogh;
struct cl_com_handle;
struct cl_config_handle;
struct cl_config_object;
struct yo;

// ---- Cluster start ----------------------------------------------------------

#define CF_START_NEW_PATH_RELEASE "A.11.16.00"  // from here on: NODE_START_REQ
#define CF_START_OLD_PATH_RELEASE "A.11.13"     // before: /usr/lbin/hxcored
#define CF_START_ENV_MAX 256
#define CF_START_REPLY_WAIT_S 120
#define CF_START_JOIN_WAIT_MIN_S 60
#define CF_AUDIT_MSG_MAX 1024  // MAX_AUDIT_MSG_LENGTH, with the NUL
#define CF_NODE_START_FIXED 80
#define CF_NODE_NAME_TEXT_MAX 40

// Starts hxcored on the named nodes (count 0: every node) and waits until
// they joined (or, with the record showing the cluster down, until the
// cluster formed).  form 1: the nodes form a new cluster (-m), else they
// join (-j).  *lock_state and *h: the configuration lock of a running
// cluster while the start runs; given back before the call returns.  0, or
// -1 with errno: EINVAL (an audit text of CF_AUDIT_MSG_MAX bytes or more,
// bad arguments), EBUSY (another configuration operation holds the lock),
// EHOSTUNREACH (a chosen node is unreachable; nothing is started),
// ETIMEDOUT (the wait), or the failing step's error.
int cf_start_cluster(void* unused, cl* c, const char* const* names, int count, int trace, const char* log_file,
                     int wait_flags, int t_count, const char* const* t_values, int p_count,
                     const char* const* p_names, int form, int* lock_state, cl_config_handle** h,
                     const char* audit, cl_clogh* log);
// The old path: "$HMLBIN/hxcored" (or /usr/lbin/hxcored) run detached
// on old_nodes with TZ and LANG.  Gives the lock back first.  0 or -1.
int cf_start_pre_rba_nodes(cl* c, const std::vector<cf_node*>& old_nodes, const char* const* names, int count,
                           int trace, const char* log_file, int wait_flags, int t_count, const char* const* t_values,
                           int p_count, const char* const* p_names, int form, int* lock_state,
                           cl_config_handle** h, const char* audit, cl_clogh* log);
// NODE_START_REQ to new_nodes, each answer a successful GENERIC_ACK within
// CF_START_REPLY_WAIT_S.  0 or -1.
int cf_start_post_rba_nodes(cl* c, const std::vector<cf_node*>& new_nodes, const char* const* names, int count,
                            int trace, const char* log_file, int wait_flags, int p_count, const char* const* p_names,
                            int form, const char* source, uint32_t version, const char* audit, cl_clogh* log);
// The request (a new buffer of *len bytes, hm_free); nodes: the forming
// node list (none when joining).
uint8_t* cf_build_node_start_req(uint32_t version, const char* source, uint32_t trace, const char* log_file,
                                 const char* const* nodes, int node_count, const char* const* partition,
                                 int partition_count, const char* audit, uint32_t* len);
int node_start_req_reply_func(void* ctx, cl_com_handle* nh, int error, void* msg, uint32_t len, cl_clogh* log);
// The wait after the start: the auto-start time-out in mode 3 for a record
// showing the cluster down, else the reformation time times count (at
// least 60 s) in mode 1.  Seconds; the mode in *mode.
int cf_start_wait_seconds(cl* c, int count, int* mode, cl_clogh* log);
// The re-attach lines of detached packages on the named nodes are written
// now; the matching success lines are saved for after the wait.
void display_reattach_messages(cl* c, const char* const* names, int count, std::vector<std::string>* saved,
                               cl_clogh* log);
void print_reattached_msg(const char* text, cl_clogh* log);

// ---- Package verification (cf_verify_pkg*.cpp) ------------------------------
//
// May a proposed set of packages (the new record) be stored over the applied
// one (the old record, null when none)?  The checks read the records, the
// nodes (script attributes, the live status of subnets, the software
// inventory) and report every finding (module CNF; with zoption also as
// structured records of the package, node or cluster concerned).  They
// change only the records given: all-nodes node lists are rebuilt,
// verification marks and colours are set and cleared, records appended.

struct bconfig_ip;
struct bconfig_ip6;
struct cmd_output;

// Flag bits of cf_verify_all_packages (the whole word goes down to the
// storage checks and to cf_verify_max_pkgs).
enum : int {
  CF_VERIFY_PKG_VERBOSE = 0x1,            // dots while the inventory runs
  CF_VERIFY_PKG_NO_SIMULATION = 0x400,    // skip the placement simulation
  CF_VERIFY_PKG_REPORT = 0x8000,          // report mode
  CF_VERIFY_PKG_NO_SMART_QUORUM = 0x400000,
};
// Modes (wording of the summary line only).
enum : int { CF_VERIFY_PKG_MODE_VERIFY = 0x1, CF_VERIFY_PKG_MODE_CONFIGURE = 0x2 };

enum : uint32_t {
  // pkg::flags: a duplicate priority of this package was reported already.
  CF_PKG_DUP_PRIORITY_REPORTED = 0x40000000u,
  // pkg::spare_word: the colours of the dependency-cycle search (0 not
  // visited, 1 on the current path, 2 finished).
  CF_PKG_CYCLE_COLOURS = 0x3,
  CF_PKG_MAX_WEIGHTS = 4,
  CF_PKG_WEIGHT_MAX = 1000000,
  CF_CLUSTER_RESOURCES_MAX = 60,
  CF_SMNP_NODES_MAX = 16,
  CF_SMNP_HB_INTERFACES_MAX = 8,
  CF_SMNP_MEMBER_TIMEOUT_MIN_US = 8000000,
  CF_SMNP_INVENTORY_WAIT_S = 60,
};
#define CF_SMNP_INVENTORY "/usr/sbin/pkgenum"

// 0, or -1 with errno (EINVAL for findings, else the failing step's).
int cf_verify_all_packages(cl* new_c, cl* old_c, int mode, int flags, const char* const* names, int count,
                           cl_clogh* log);
// -1 (EINVAL) when a check failed, 1 when only a duplicate policy was found,
// else 0.
struct cf_dep_cycle_buffer;
int cf_verify_package(cl* new_c, cl* old_c, pkg* p, pkg* old_p, int flags, int check_scripts,
                      cf_dep_cycle_buffer* buf, cl_clogh* log);
// max_configured_packages against the package count: 0, or -1 (EINVAL).
int cf_verify_max_pkgs(cl* c, int flags, cl_clogh* log);
// 0, or 1 when a package policy repeats a cluster policy (a warning).
int cf_private_new_pkg_acps(cl* c, pkg* p, cl_clogh* log);
// The per-package checks of cf_verify_package, in its order; 0 or -1.
int verify_name_and_id(cl* c, pkg* p, cl_clogh* log);
int verify_timeouts(cl* c, pkg* p, cl_clogh* log);
int verify_nodes(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log);
int verify_scripts(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log);
int verify_script(cl_com_handle* nh, const char* path, const char* label, const char* pkg_name, cl_clogh* log);
int verify_state(cl* c, pkg* p, cl_clogh* log);
int verify_system_multinode(cl* c, pkg* p, int wait_flags, cl_clogh* log);
int verify_v4subnets(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log);
int verify_v6subnets(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log);
int verify_services(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log);
int verify_ip_subnet_nodes(cl* c, pkg* p, cl_clogh* log);

// Dependencies: names to ids once per run, the per-package rules, the
// search for cycles of UP dependencies and the uniqueness of priorities.
struct cf_dep_edge {
  pkg* from;
  pkg* to;
  cf_p_dep* dep;
};
struct cf_dep_cycle_buffer {
  int count;
  int capacity;
  int step;  // growth: the package count when set up
  cf_dep_edge* entries;
};
int setup_dependency_linkages(cl* c, cl_clogh* log);
void setup_dep_cycle_buffer(cl* c, cf_dep_cycle_buffer* buf, cl_clogh* log);
void free_dep_cycle_buffer(cf_dep_cycle_buffer* buf);
void push_dependency(cf_dep_cycle_buffer* buf, pkg* from, pkg* to, cf_p_dep* dep, cl_clogh* log);
void report_cycle(cf_dep_cycle_buffer* buf, cl_clogh* log);
int check_for_dependency_cycle(cl* c, pkg* p, cf_dep_cycle_buffer* buf, cl_clogh* log);
int check_for_priority_uniqueness_in_cl(cl* c, pkg* p, cl_clogh* log);
// The first dependency of p on the package of that id (host order), or null.
cf_p_dep* cf_lookup_p_dep(pkg* p, uint32_t pkg_id);
int verify_dependencies(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cf_dep_cycle_buffer* buf, cl_clogh* log);
// Colours and duplicate-priority marks of every package cleared.
void cf_clear_pkg_verify_marks(cl* c);

// Weights, sites, load balancing and the module checks: 0 or -1 (EINVAL).
int verify_weights(cl* new_c, cl* old_c, cl_clogh* log);
int verify_weight_defaults(cl* c, cl_clogh* log);
int verify_load_balancing(cl* c, cl_clogh* log);
int verify_site_failover(cl* c, cl_clogh* log);
int verify_generic_res_for_qs(cl* c, cl_clogh* log);
// The name of the first node with a capacity, or null.
const char* is_node_capacity_defined(cl* c, cl_clogh* log);
// A warning when every node of p lies on one site; -1 (logged) when a node
// of p has no member entry.
int check_site_pkg_configured_nodes(cl* c, pkg* p, const char* policy, cl_clogh* log);
int verify_site_controller(cl* c, pkg* p, cl_clogh* log);
int verify_write_intent_dependencies(cl* c, pkg* p, cl_clogh* log);
int verify_aoai_pkg(cl* c, pkg* p, cl_clogh* log);
// 1 when p is a workload package of a site controller of c, else 0.
int check_if_workload_pkg_in_sc(cl* c, pkg* p, cl_clogh* log);

// The cross-package checks and module validators of the package
// configuration code (config/pkgconf/cf_pkg_cross_checks.h, installed from
// the start).  Test seam: the checks run in their place; null puts the
// package configuration's own back.
void cf_set_pkg_cross_checks(const cf_pkg_cross_checks* checks);

// Test seam: the live reads of the subnet checks (a node's status entry,
// a node's address records through a cluster handle).  Null (or a null
// member) restores cl_sdb_get_status, cdb_lookup_ip and cdb_lookup_ip6_list.
struct cf_pkg_live_ops {
  int (*get_status)(cl_com_handle* nh, uint32_t type, const char* name, uint32_t* size, void** value);
  int (*lookup_ip)(cl_com_handle* clh, uint32_t node_id, uint32_t if_id, bconfig_ip* out, cl_clogh* log);
  int (*lookup_ip6_list)(cl_com_handle* clh, uint32_t node_id, uint32_t if_id, int* count, bconfig_ip6** out,
                         cl_clogh* log);
};
void cf_set_pkg_live_ops(const cf_pkg_live_ops* ops);
// Bytes of a subnet status entry's global part (big-endian): the
// interface serving the subnet on the node and the status (1 down).
enum : uint32_t { CF_SUBNET_ENTRY_NET_ID = 16, CF_SUBNET_ENTRY_STATUS = 20 };

// ---- Virtual-machine hosts (cf_verify_pkg_vmhost.cpp) ----------------------

// The credential-store file names are those of cf_apply.h (CF_VMFS_*).
enum : int { CF_NODE_IDENTITY_WAIT_S = 60, CF_NODE_IDENTITY_FIELD_MAX = 128 };
// The identity line a node prints: "#uuid#type#smbios#".
struct cf_node_identity {
  int fields;  // 2 or 3
  char uuid[CF_NODE_IDENTITY_FIELD_MAX];
  char type[CF_NODE_IDENTITY_FIELD_MAX];
  char smbios[CF_NODE_IDENTITY_FIELD_MAX];
};
// 0, or -1 for output (len bytes, no NUL needed) that does not begin with
// '#', holds fewer than two fields, an empty field, a field of
// CF_NODE_IDENTITY_FIELD_MAX characters or more, or a byte in a field that
// is not a printable, non-blank character.
int cf_parse_node_identity(const char* out, size_t len, cf_node_identity* id);
// The shell text the identity is printed by.
const char* cf_node_identity_script(void);
// Each node's member entry gets its "node_uuid" (unless the cluster file
// gave one) and "node_vmtype".  0, or -1 after a message on standard error.
int cf_get_uuid_vmtype_on_cluster_nodes(cl* c, cl_clogh* log);
// Every node validates the vCenter or ESX hosts (op 82).  0; -1 with EIO
// when a node's validation failed (each reported), -1 with the reason when
// the check could not be prepared.
int cf_verify_esx_details_on_cluster_nodes(cl* c, cl* old_c, cl_clogh* log);
// The first three groups of a UUID text get their byte pairs reversed
// (SMBIOS 2.6 and later), the fourth and fifth are kept, empty groups and
// any further ones dropped: the same buffer, rewritten, never longer.
char* cf_transpose_uuid(char* text);
char* toggle_uuid(char* group);
// The string of map's "esx_ip_address" list equal to name, or null.
yo* cf_lookup_esx_host(yo* map, const char* name);
// Copies the local file path to every node of c that old_c (null: none)
// does not hold: only a regular local file owned by root with mode 0600,
// written 0600 root:root.  0 or -1.
int transfer_file_in_cluster(cl* c, cl* old_c, const char* path, const char* local_host, cl_clogh* log);
// The credential store is removed from nodes by cf_remove_vmfs_conf_file
// (cf_apply.h).

// ---- Cluster verification ----------------------------------------------------
//
// May a new cluster configuration (the new record, read from the cluster
// file) be applied over the one the nodes hold?  The cluster checks compare
// it with the configuration cached from the database (cdb_cache) while the
// cluster runs, with what the nodes report now (a probed copy built by
// discovery and kept on probe_cache), and hand the remaining areas to their
// own checkers; then the packages are verified (cf_verify_all_packages).
// Findings are reported (module CNF; with zoption also as structured
// records) and collected: only a few end the verification at once.

// Flag bits of the cluster verification (the whole word goes down to the
// checkers it calls).
enum : int {
  CF_VERIFY_VERBOSE = 0x1,
  CF_VERIFY_REPORT = 0x8000,            // collect every failure, write the section lines
  CF_VERIFY_CLUSTER_ONLY = 0x1000000,   // skip the package checks
  CF_VERIFY_PACKAGES_ONLY = 0x2000000,  // skip the cluster checks (also 0x4000000)
  CF_VERIFY_PACKAGES_ONLY2 = 0x4000000,
  CF_VERIFY_NO_PROGRESS_BITS = 0x200 | 0x400,  // the bits that do not turn progress on
};
enum : uint32_t {
  CF_CL_VERIFIED_OUTSIDE_REPORT = 0x800000,  // cl::flags: verified outside report mode
};
enum : int {
  CF_MAX_LAN_INTERFACES = 30,
  CF_LOCK_DISK_MAX_NODES = 4,
  // The member timeout's margin over the local switch time, microseconds.
  CF_MEMBER_TIMEOUT_MARGIN_US = 4000000,
};
// The step mask of the discovery run that builds the probed copy.
#define CF_PROBED_COPY_STEPS 0x1cf
// The probed copy of c before discovery: a new record on no list, named
// like c, id the current time, membership version 4, with c's nodes (ids,
// names, releases, message versions).  Freed with cf_destroy_cluster.
cl* cf_new_probed_copy(cl* c);

// 0, or -1 with errno.  existing: the applied configuration (null when the
// cluster is not configured); mode (1 check, 2 apply), names and count go to
// cf_verify_all_packages; clh: the cluster's node-access handle, released
// by the cluster checks.
int cf_verify_cluster(cl* fresh, cl* existing, int flags, int mode, cl_com_handle* clh, const char* const* names,
                      int count, cl_clogh* log);
// The cluster checks: -1 fatal (errno set), 0 clean, EEXIST when only the
// node verification reported an existing cluster, EINVAL when findings were
// reported, or the errno of the last delegated checker that failed.
int verify_cluster(cl* fresh, cl* existing, int flags, cl_com_handle* clh, cl_clogh* log);
// The lock-disk rules: node limit with a lock volume group, SCSI with two,
// the lock groups present, cluster aware and not another cluster's.  0 or -1.
int cf_check_some_more_for_consistency(cl* c, cl_clogh* log);
// 1 when a node's first or second cluster-lock device sits behind one of
// the SCSI drivers "c720", "c8xx", "mpt" (its interface-type text).
int lock_has_scsi_interface(cl* c, cl_clogh* log);
// "pr_enabled" unless the mode is "pr_forced_disabled".
int configure_cluster_pr_mode(cl* c);

// Online changes of a running cluster (against the cdb_cache copy of the
// same name).  0 when every change is permitted, -1 (EINVAL) when one is
// refused (all reported) or the record cannot be compared.
int cf_check_cl_consistency(cl* fresh, cl_clogh* log);
// Lock method, quorum server and lock volume groups.  0, or 1 when a change
// is refused; "online_quorum_changes" of the new map becomes "true" when a
// lock change was accepted.
int verify_quorum_changes(yo* cached, yo* fresh, int allowed, cl_clogh* log);
int verify_qs_changes(yo* cached, yo* fresh, int allowed, int* changed, cl_clogh* log);
int verify_lvm_lock_changes(yo* cached, yo* fresh, int allowed, int* changed, cl_clogh* log);
// The note of one "quorum_disks" entry added with a lock change (a
// yo_list_each callback; arg is the log handle).
void log_online_lvm_add(yo* disk, void* log);
// 1 when the node count of a cluster with the file-system package running
// changes across 16 nodes (refused), else 0.
int check_cfs_node_limits(cl* fresh, cl* cached, cl_clogh* log);
// One node of a running cluster against the applied node of its id: site,
// lock devices (noted; "online_quorum_changes" set), interfaces added,
// changed and deleted, one unchanged heartbeat.  0, or -1 (EINVAL) after
// every refusal is reported.
int cf_check_cl_node_consistency(cl* fresh, cf_node* n, cl_clogh* log);

// The network stage: every node's interfaces against the probed copy
// (ppa, type and hardware address filled in where the configuration left
// them 0), subnets, routes and bridged nets, the heartbeat count, the
// TWO_NODE and MEMBER_TIMEOUT rules and the minimum-network warnings.
// Returns the pending result (EINVAL after any error, else pending);
// *stop is set to 1 when a heartbeat rule ends the verification at once
// (the result is then EINVAL).
int cf_verify_network_consistency(cl* fresh, cl* probed, int pending, int* stop, cl_clogh* log);
// Longest hardware address the mismatch text shows (the record's field).
enum : int { CF_MAC_TEXT_BYTES = 32 };

// Virtual-machine settings.
#define CF_GUESTPROBE "$HMSBIN/hxguestprobe"
enum : int {
  CF_GUESTPROBE_WAIT_S = 60,
  CF_GUESTPROBE_FIELD = 12,  // of a colon-separated line
};
enum : uint32_t { CF_HOST_IO_TIMEOUT_DEFAULT_US = 70000000 };
// Test seam: the limit of one guest probe run in seconds (0 restores
// CF_GUESTPROBE_WAIT_S).
void cf_set_guestprobe_wait_for_test(int seconds);
// Without CF_CL_VM nothing changes; otherwise the stored extension becomes
// the configured I/O extension plus the largest host I/O time-out of the
// virtual-machine nodes, and "quiescence_timeout_extension" the same in
// seconds.  0, or -1 when a node's value could not be had.
int cf_set_quiescence_timeout_ext(cl* c, int flags, cl_clogh* log);
// The node's host I/O time-out in microseconds (CF_HOST_IO_TIMEOUT_DEFAULT_US
// with a warning when the tool fails or gives no usable value).
int64_t get_VM_quiescence_timeout_ext(cl* c, const char* node, int flags, cl_clogh* log);
// The fields of the tool's output lines are read with getToken
// (utils/core/get_token.h).
// The value the tool's output (len bytes, read up to a NUL) holds: the
// first non-empty line without ':', or field CF_GUESTPROBE_FIELD of the
// first line with ':' that has it.  A new copy (hm_free), or null.
char* cf_guestprobe_value(const char* output, size_t len);
// The ESX_HOST and VCENTER_SERVER entries against the nodes' types.  0, or
// -1 with EINVAL at the first inconsistency.
int verify_vmfs_configuration(cl* c, cl_clogh* log);
// -1 when the record names no VMware host while a package uses VMFS disks.
int verify_vmfs_changes(cl* c, cl_clogh* log);
// After a failed verification: the credential files this verification may
// have placed on the nodes are removed again (the new cluster's nodes but
// the local one, or the nodes the configuration adds).
void cf_check_and_remove_vmfs_conf_files(cl* fresh, cl* existing, cl_clogh* log);
// Kept for its callers; does nothing.
void cl_update_quiesence(void);

// Group membership.  0, or -1 with errno (ENOENT, ENOEXEC, EINVAL) at the
// first node that fails; the nodes after it are not asked.
int cf_private_verify_gms(cl* c, int progress, cl_clogh* log);
int private_check_gms_file_attributes(cl* c, const char* path, cl_clogh* log);
int check_gms_log_attributes(cl* c, const char* path, cl_clogh* log);
// As private_check_gms_file_attributes, the messages (level 0) onto the
// caller's message list when one is given.
int check_gms_file_attributes(cl* c, const char* path, cl_list* messages);
// Reports nodes that disagree on the Dovrak extension; always 0.
int cf_verify_dovrak_homogeneity(cl* c, cl_clogh* log);
void cf_log_dovrak_mismatch_message(cl* c, cl_clogh* log);
