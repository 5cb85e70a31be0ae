// Configuration files and text formats (libhmbase): what this folder offers.
//
// - The reader of the ASCII cluster configuration file (cf_read_cluster_file):
//   cluster-wide keywords, volume groups and devices, sites, node blocks,
//   interfaces with their heartbeat and stationary addresses, monitored
//   subnets with polling targets, the end-of-file checks on nodes and sites
//   cluster locks and quorum servers, node capacities, weight defaults and
//   load balancing, access-control policies (USER_NAME, USER_HOST and
//   USER_ROLE sets), and the defaults of the configuration map; read over
//   the stored configuration, names it knows keep their ids and objects.
// - The writer of the cluster file (cf_write_cluster_file).
// - Value checks and id allocators the configuration readers share: case
//   conversion, the length check, node / interface / service / dependency
//   ids, adding a package dependency and setting its condition.  The
//   character and host-name checks are in config/model/cf_verify_value.h, the
//   name check in config/model/cf_cache.h.
// - Script-path, resource-criterion, verbose-option and site-id services.
// - The status texts of the line format and the value tables its writer
//   and reader share.
// - Structured errors and warnings for machine readers (the `-z` option of
//   the configuration commands): the names of error types and subtypes, the
//   package types of module scripts and script messages, and the printer.
//   The switch `zoption`, the command lists and the populate functions are
//   in utils/core/cf_cmd_errors.h and config/model/cf_errors.h.
//
// Messages go through cl_clog on the caller's handle, module CNF, category
// External error at level 0 unless a function says otherwise.  A message
// about a line of a file carries "line %d"; with `zoption` set the reporter
// also records its structured wording (as a rule the same text without the
// line number) as a command error.
//
// Threads: none of these functions starts a thread or takes a lock.  The
// process-wide state they use (zoption and the command lists, hm_ipmode,
// which HOSTNAME_ADDRESS_FAMILY sets, the once-per-process MEMBER_TIMEOUT
// note) is unguarded: a process reads one configuration at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_var_buf.h"

struct cl_clogh;
struct cf_cl_vg;
struct cl_list2;

// ---- The cluster file reader ----------------------------------------------

// Modes of cf_read_cluster_file.
enum : int {
  CF_READ_ALL = 0,
  CF_READ_SKIP_ACPS = 1,  // USER_NAME, USER_HOST and USER_ROLE lines are skipped
};

// Reads the cluster file at path (NULL: standard input) into a new cluster
// record appended to `cls`.  *c is the existing configuration (the one
// stored for the cluster) or NULL.  The input is closed when the read
// ends, standard input too.
//
// With an existing configuration, names it knows keep what they had: the
// cluster its id and status (and, while it runs, its bridged networks and
// routed subnets), nodes, interfaces and sites their ids, nodes,
// interfaces, IPv6 addresses and policies copies of their database
// objects; new ones get the lowest free ids.  Whether that cluster runs is
// asked once per read through a cluster handle over its nodes.
//
// 0 with *c set to the new record, which the caller frees with
// cf_destroy_cluster; an existing record has handed its packages,
// resources and generic resources to it and is destroyed.  -1 at the first
// refused line or end-of-file rule (reported once, logged, and recorded
// with zoption set), nothing built left behind, *c and the existing record
// unchanged: errno EHOSTUNREACH when a host name did not resolve, EINVAL
// for any other refusal, or the error of opening the file.
// A HOSTNAME_ADDRESS_FAMILY line sets hm_ipmode at once, and it stays set
// when the read fails later.  The MEMBER_TIMEOUT notes go to standard
// output, at most once per process.  A USER_HOST line needs the nodes'
// answer whether duplicate roles are allowed: the reader builds a cluster
// handle over the nodes read so far (contacting them) and keeps the answer
// while no node is added.
int cf_read_cluster_file(const char* path, cl** c, int mode, cl_clogh* log);

// The limit of configured packages of a cluster file without
// MAX_CONFIGURED_PACKAGES.  The reader announces it but leaves the record's
// field at 0 and the map without the key; whoever builds a configuration
// from the record read puts it in with cf_default_max_configured_packages.
constexpr uint32_t CF_DEFAULT_MAX_CONFIGURED_PACKAGES = 300;

// A record read from a file without MAX_CONFIGURED_PACKAGES (its map has no
// "max_configured_packages") gets the default limit, in the record and in
// the map as the line would have given it; any other record, and one
// without a map, is left as it is.
void cf_default_max_configured_packages(cl* c);

// Test seams.  Turns the once-per-process MEMBER_TIMEOUT notes and the
// QS_ARBITRATION_WAIT warning on again.
void cf_clfile_reset_notes_for_test(void);

// Host-name resolution of the reader from a table in place of the name
// service: a name resolves to the addresses of its rows (numeric IPv4 or
// IPv6 texts) in the families hm_ipmode allows, in table order; a name
// whose rows all lie in an excluded family gives EAI_ADDRFAMILY, a name
// without rows EAI_NONAME.  The table must outlive its use; NULL (or count
// 0) restores hm_getaddrinfo.
struct cf_clfile_host {
  const char* name;
  const char* addr;
};
void cf_clfile_set_hosts_for_test(const cf_clfile_host* table, size_t count);

// The nodes' answer whether duplicate roles are allowed, given by fn in
// place of a cluster handle over the record's nodes: 1 or 0, or -1 as for a
// handle that could not be built.  For the fuzz target, which reaches no
// node; NULL restores the handle.
typedef int (*clf_dup_roles_fn)(cl* c);
void cf_clfile_set_dup_roles_for_test(clf_dup_roles_fn fn);
// Whether the nodes of c allow duplicate roles, asked through a cluster
// handle over them (or the seam above): 1 or 0, -1 without a handle.
int cf_private_dup_roles_allowed(cl* c, cl_clogh* log);
// The number of cluster handles the reader has built in this process
// (for benchmarks and tests: the duplicate-roles and running questions
// each cost one per read at most).
size_t cf_clfile_handles_built(void);

// Likewise whether the existing configuration's cluster runs: 1 or 0, or
// -1 as for a handle that could not be built.
typedef int (*clf_running_fn)(cl* old);
void cf_clfile_set_running_for_test(clf_running_fn fn);

// ---- The cluster file writer ---------------------------------------------

// Writes c as a cluster file, with the comment blocks that document each
// group of keywords, to path (NULL: standard output, left open).
// local_probe 1 words the interface notes for a network probed on the
// local node only.  A path is written to a temporary file renamed over it
// at the end, so a failure leaves an existing file unchanged; a path that
// is no regular file (a device) is written in place.  0, or -1 when the
// file cannot be opened, a write or the close fails, or a policy of the
// record is invalid (the policies end with an "Error: ..." line and, on
// standard output, the volume groups and devices still follow).  Times
// kept as seconds are written as microseconds rounded to the nearest one.
// A writer other than root writes only the policies of its host that name
// its user or ANY_USER; c is not changed.
int cf_write_cluster_file(const char* path, cl* c, int local_probe, cl_clogh* log);

// ---- Status texts of the line format -------------------------------------

// A row of a value table: a number and its text.  A table ends with a row
// without text.  Rows may repeat a value or a text.
struct cf_value_text {
  int value;
  const char* text;
};

// The tables the line writer and the line reader share.
extern const cf_value_text generic_status_map[], cluster_status_map[], cluster_state_map[], cluster_summary_map[],
    node_status_map[], node_state_map[], node_summary_map[], pkg_status_map[], pkg_halted_map[], pkg_ha_map[],
    pkg_summary_map[], pkg_node_status_map[], pkg_node_mnp_state_map[], pkg_node_switching_map[],
    pkg_node_available_map[], pkg_node_halt_failed_map[], dep_satisfied_map[], qs_state_map[], lock_status_map[],
    acp_role_map[], dependency_location_map[];

// The text of the first row with value (at most 100 rows are looked at),
// "?" when none has it.
const char* get_string_for_value(const cf_value_text* table, int value);
// The value of the first row whose text equals text, ignoring case: 0 with
// *value set, or -1.
int get_value_for_string(const cf_value_text* table, const char* text, int* value);
void cf_generic_status_to_string(int value, const char** text);

// The texts below are constant (the node owner is the node record's name),
// except a service's restart count and limit, which live in two buffers of
// this module until the next call: not reentrant.
struct cf_cl_texts {
  const char *status, *state, *network_failure_detection, *network_auto_failback, *failover_optimization, *summary;
};
void cf_cl_flags_to_strings(cl* c, cf_cl_texts* out);

// A node's summary bit 0x200000 is degraded (the cluster's is critical).
struct cf_node_texts {
  const char *os_status, *status, *state, *summary;
};
void cf_node_flags_to_strings(cl* c, cf_node* n, cf_node_texts* out);

// owner is null for a failover package whose owner id names no node;
// package_halted is null unless the cluster has sites and is up, the
// package is no system multi-node package and no entry runs or starts it.
struct cf_pkg_texts {
  const char *status, *state, *autorun, *initial_autorun, *local_lan_failover_allowed, *failfast, *type, *owner,
      *failover_policy, *failback_policy, *highly_available, *summary, *style, *package_halted;
};
void cf_pkg_flags_to_strings(cl* c, pkg* p, cf_pkg_texts* out);

// A package on one node; switching, last_halt_failed and state are "" where
// the node's state leaves them out.
struct cf_pkg_node_texts {
  const char *status, *state, *node_status, *switching, *type, *available, *last_halt_failed;
};
void cf_pkg_node_flags_to_strings(cl* c, pkg* p, cf_p_node* e, cf_pkg_node_texts* out);
const char* get_status_string_for_value(uint32_t word);
// n is the node of the entry (null: not known, taken as not down).
const char* get_state_string_for_value(uint32_t word, pkg* p, cf_node* n);

// satisfied is null without a node entry.
struct cf_dep_texts {
  const char *location, *satisfied, *condition;
};
void cf_pkg_dependency_flags_to_strings(cl* c, pkg* p, cf_p_dep* d, cf_noded* entry, cf_dep_texts* out);
// *status is left as it is without an entry or when the package does not
// run on the entry's node.
void cf_pkg_resource_flags_to_strings(cl* c, pkg* p, cf_p_resource* r, cf_noded* entry, const char** status,
                                      const char** start);
struct cf_service_texts {
  const char *status, *restart_count, *restart_limit, *failfast;
};
void cf_service_flags_to_strings(cl* c, pkg* p, cf_p_service* s, cf_noded* entry, cf_service_texts* out);
void cf_genres_flags_to_strings(cl* c, pkg* p, cf_noded* entry, const char** status);
void cf_cluster_lock_status_to_strings(cl* c, cf_node* n, const char** first, const char** second);

// ---- Cluster-level objects of the line format -----------------------------
// Each appends "<path>key=value\n" lines to out under prefix (NULL: none);
// names and values as stored, paths as long as the names make them.

// Option flags of the line writers.
enum : int {
  CF_LINES_BRIEF = 0x01,
  CF_LINES_CLUSTER_ONLY = 0x02,
  CF_LINES_NODE_DETAIL = 0x04,
  CF_LINES_PREFIX = 0x08,
  CF_LINES_STATUS = 0x10,
  CF_LINES_NO_PACKAGES = 0x20,
  CF_LINES_INTERNAL = 0x40,
};

// One quorum server: name, polling_interval, timeout_extension (not 0),
// smart_quorum, arbitration_wait (not 0), times in microseconds rounded
// from the map's seconds; with CF_LINES_STATUS a status and state per node
// (with several addresses: up/running when one address is up for it, else
// down/down when one is down, else unknown); then each address, with its
// per-node lines under CF_LINES_STATUS.
void quorum_server_to_lines(cl* c, cf_qs* qs, int flags, const char* prefix, cl_var_buf* out);
// The lock objects: first_cluster_lock| for either lock volume-group bit,
// second_cluster_lock| for the second, cluster_lock| for a lock LUN; per
// node its volume or LUN, status (CF_LINES_STATUS) and interface type.
void cluster_lock_to_lines(cl* c, int flags, const char* prefix, cl_var_buf* out);

// One site object per element of the configuration map's "sites" (only
// those named in site_names, a yo list of texts, when given): name, id.
void sites_to_lines(cl* c, yo* site_names, const char* prefix, cl_var_buf* out);
void weight_default_to_lines(cf_weight* w, const char* prefix, cl_var_buf* out);
// One object per element of the configuration map's "qvirt_volume_groups".
void qvirt_vgs_to_lines(cl* c, const char* prefix, cl_var_buf* out);
// One policy host with its users and their role names, as given: a
// caller that is not root prunes its policies (on a copy) first.
void acp_to_lines(cf_acp* a, const char* prefix, cl_var_buf* out);
// The default policy: ANY_USER on ANY_HEXMOOR_NODE, role "Monitor".
void cf_acp_monitor_to_lines(cl_var_buf* out);
// Device maps ({ssn, content, nodes: [{node_name, paths: [...]}]}).
void cf_device_yo_to_lines(yo* devices, cl_var_buf* out);
// One cluster volume group: id, name, cluster_id (not 0); per node its
// activation; the physical volumes with each node's device path and the
// logical volumes with their file system and mount directories, as the
// group's first node sees them.  A node or view the record lacks is
// passed over.
void volume_group_to_lines(cl* c, cf_cl_vg* vg, const char* prefix, cl_var_buf* out);
// The group-membership groups: group:<name>| with its members (number,
// pid) and the node each runs on ("unknown" for an id naming no node).
// flags is not consulted.
void cf_cl_gms_groups_to_lines(cl* c, int flags, cl_var_buf* out);

// ---- Cluster and node views ----------------------------------------------

// The cluster view: the cluster's keys, weight defaults and sites (the end
// with CF_LINES_CLUSTER_ONLY), every node (node:<name>|), then, unless
// CF_LINES_BRIEF, the quorum servers (none with a lock LUN), the cluster
// locks, the policies, the volume groups, the virtual-machine volume
// groups and, with CF_LINES_INTERNAL, the internal elements.  Everything
// carries cluster:<name>| with CF_LINES_PREFIX.  A caller that is not root
// sees only its own policies, pruned on a private copy: c keeps them all.
// With no node carrying an OS release text no other-OS key is written; a
// coordinator id naming no node writes no coordinator line.  Every
// package follows the nodes (package:<name>|) unless CF_LINES_NO_PACKAGES.
void cf_cl_to_lines(cl* c, int flags, cl_var_buf* out);
// One node, under node:<name>| after prefix with CF_LINES_PREFIX (else
// without any path): identity, status, release lines, then its
// interfaces, subnets and capacities unless brief.
void cf_node_to_lines(cl* c, cf_node* n, int flags, const char* prefix, cl_var_buf* out);
// One package, under package:<name>| after prefix with CF_LINES_PREFIX
// (else without any path): its keys and node entries, then, unless brief,
// its detail keys and child objects (environment, weights, dependencies,
// storage groups, subnets, resources, services, policies, addresses,
// generic resources, module attributes, safety latches).  site_names (a
// list of site name texts; null or empty: every node) restricts the node
// lines and the per-node lines of services and generic resources.
// os_release decides the other-OS keys.  A caller that is not root sees
// only its own policies, pruned on a private copy.
void cf_package_to_lines(cl* c, pkg* p, cl_list2* site_names, int flags, const char* prefix, cl_var_buf* out,
                         const char* os_release);
// One interface of n with its IPv4 and IPv6 address objects; prefix is the
// node's path.  A peer id naming no interface writes no local_switch_peer.
void network_to_lines(cl* c, cf_node* n, cf_net* net, int flags, const char* prefix, cl_var_buf* out);
// One IPv4 subnet the node is on (net: its interface there, or null) and
// one IPv6 subnet, with the node entry's status and the polling targets.
void node_subnet_to_lines(cf_sub_net* s, cf_net* net, cf_noded* entry, int flags, const char* prefix,
                          cl_var_buf* out);
void node_subnet6_to_lines(cf_sub_net6* s, cf_noded* entry, int flags, const char* prefix, cl_var_buf* out);
// The MAC type text of an interface by the OS release text: "Ethernet",
// "Token Ring", "FDDI", "InfiniBand" or "Unknown" (also for no release).
void cf_mac_type_to_string(cf_net* net, const char** text, const char* os_release);

// ---- Capacities in the line format ----------------------------------------

// A package's weight for a capacity: 0 for a system multi-node package,
// else its own weight of that name, else the cluster's default weight of
// that name, else 0.
float get_pkg_weight(cl* c, pkg* p, const char* capacity);
// The load on a node's capacity: the weights (single precision) of the
// packages whose entry on the node is up, starting, halt_wait, 0x800000
// or in maintenance; percent 100 for a limit of 0 (or no number), 0 for
// "-1", else the load in percent of the limit, truncated.
void cf_compute_capacity_used(cl* c, cf_node* n, cf_weight* cap, float* used, int* percent);
// The capacity object under prefix: name, limit ("infinite" for "-1"),
// used with three decimals and percent_used.
void capacity_to_lines(cl* c, cf_node* n, cf_weight* cap, int flags, const char* prefix, cl_var_buf* out);

// ---- Access-control policy records (shared with the package reader) -------

// Checks one user name of a policy set against the names already held
// (cf_private_check_user_name) and its length (at most 39 characters,
// label "user_name"), then copies it into names[*count] and increments
// *count.  0, or -1 after the message.  The caller keeps *count below the
// size of names.
int cf_private_process_user_name(char (*names)[CF_ACP_USER_NAME_SLOT], int* count, const char* name, int line,
                                 cl_clogh* log);
// Appends to acp one user entry per name (validity 1, group_id, the
// privilege of role: root 40, full_admin 30, package_admin 20, monitor 10,
// compared without case).  When old (the stored host policy) holds a user
// of that name with a database object, the entry gets a copy of it.  0, or
// -1 after the message: an unknown role (Internal error), a copy that
// failed ("Failed to duplicate acp user object for  %s.\n").
int cf_private_process_acp(cf_acp* old, cf_acp* acp, const char (*names)[CF_ACP_USER_NAME_SLOT], int count,
                           uint32_t group_id, const char* role, cl_clogh* log);
// The lowest group id not below id that no user entry of acp carries; id
// itself without a policy.
uint32_t cf_private_next_user_group_id(cf_acp* acp, uint32_t id);

// ---- Comment blocks of the written cluster file ---------------------------

// Two blocks of network parameters the cluster file writer does not write
// itself, for callers that write those parameters: how LAN card failures
// are detected (NETWORK_FAILURE_DETECTION) and whether a recovered primary
// interface takes over again (NETWORK_AUTO_FAILBACK).  Each writes its
// comment lines, between two newlines, to out.
void print_network_failure_header(FILE* out);
void print_network_auto_failback(FILE* out);

// ---- Value checks and id allocators ---------------------------------------

// Convert text in place with toupper / tolower; return text.
char* cf_private_convert_to_upper(char* text);
char* cf_private_convert_to_lower(char* text);

// 0 for a value shorter than limit characters; -1 for none or an empty one
// ("No value specified for %s at line %d") or one of limit characters or
// more (the message quotes limit - 1).
int cf_verify_length(const char* label, const char* value, int line, int limit, cl_clogh* log);

// The lowest id not below id that no element of the owner's list carries
// (ids compared in host order); with no owner, id itself.
uint32_t cf_private_next_node_id(cl* owner, uint32_t id);   // nodes
uint32_t cf_private_next_net_id(cf_node* owner, uint32_t id);  // interfaces (lan ids)
uint32_t cf_private_next_serv_id(pkg* owner, uint32_t id);     // services
uint32_t cf_private_next_dep_id(pkg* owner, uint32_t id);      // dependencies

// Appends the dependency `name` to p (validity 1 and its id in network
// order, the name copied) and returns it; NULL after a message for an empty
// or invalid name or a name p already has.  A second mention of the
// volume-manager package (pm_smnp_cvm_package_name) returns the first
// entry.  The id is the one old (the stored package, or NULL) gives that
// name, else cf_private_next_dep_id(old, *counter), and *counter moves past
// it; the stored dependency's database object is copied (NULL, nothing
// appended, when the copy fails).  c is not used.
cf_p_dep* cf_check_n_add_pkg_dependency(cl* c, pkg* p, const char* name, int line, pkg* old,
                                        uint32_t* counter, cl_clogh* log);

// Parses a DEPENDENCY_CONDITION text "<package> [=] up|down" (blanks and
// '=' between the two) into the dependency: the package name, the condition
// text "<package> = UP" or "<package> = DOWN", and for DOWN the flag
// BCONFIG_DEP_DOWN (network order).  0, or -1 after a message for a text
// without both parts, a part of 1,024 characters or more, or a state other
// than up or down (any case).  c and p are not used.
int cf_set_dependency_condition(cl* c, pkg* p, cf_p_dep* dep, const char* text, int line,
                                cl_clogh* log);

// ---- Script path, resource criterion, verbose option, site id ------------

// Whether a legacy run or halt script (label: the attribute) lies in an
// allowed place: a component named hxcluster with something below it, after
// ".", ".." and empty components are resolved.  A path with '$' is judged
// after its platform variables are expanded.  For a detached package whose
// path equals old_path the check only warns (category Event) and passes.
// 0 or -1; a path of 4,096 characters or more is -1 ("%s path is too
// long").
int cf_private_check_script_path(const char* label, const char* path, const char* old_path, pkg* p,
                                 cl_clogh* log);
// The check itself, reporting in category (External error: an error, Event:
// a warning, recorded as a command error or warning with zoption set).
int check_script_path_private(const char* label, const char* path, int category, cl_clogh* log);

// Splits a RESOURCE_UP_VALUE criterion in place: operator and limit, or
// operator, limit, conjunction, operator and upper limit, separated by
// blanks; a limit may be a double-quoted text (quotes dropped).  Outputs
// point into text; those the text does not reach are left unchanged.  0, or
// -1 after a message naming the line.
int cf_private_parse_resource_up_value(char* text, char** op, char** limit, char** conj,
                                       char** op2, char** upper, int line, cl_clogh* log);

// 1 when the first argument beginning with "-v" is a bare flag, 0 when it
// carries or takes a value or there is none.
int cf_check_verbose(int argc, char* const* argv);

// The smallest id not below id that no site of c's "sites" list uses; id
// itself without a record, map or list.
uint32_t cf_private_next_site_id(cl* c, uint32_t id);

// ---- Structured errors and warnings ----------------------------------------

// Names of error types and subtypes by kind of object; "" for a number
// outside the tables.  Node types 2 and 3 are swapped against the cluster's.
const char* get_cl_type_str(int type);        // 1-9
const char* get_cl_subtype_str(int subtype);  // 1-18
const char* get_node_type_str(int type);      // 1-6
const char* get_node_subtype_str(int subtype);  // 1-9, 11
const char* get_pkg_type_str(int type);       // 1-9
const char* get_pkg_subtype_str(int subtype);  // 1-26

// Package type and subtype of a module script named by its last directory
// and file ("hm/filesystem.sh"): the exact names of the table, then names
// holding "sap" (3/17), then "mssql" (3/25), else 9/26.
int get_pkg_type_from_scriptname(const char* name);
int get_pkg_subtype_from_scriptname(const char* name);
// Package type and subtype of a warning text of package script output, by
// the first module prefix found ("WARNING: Filesystem -" ...), else 9/26.
int get_pkg_type_from_message(const char* text);
int get_pkg_subtype_from_message(const char* text);

// Appends the structured output to out: the command errors and warnings
// (resource type Generic), then, with a cluster record, its errors and
// warnings, each node's and each package's in list order.  Records of one
// object are grouped by type and subtype in ascending order, numbered from
// 1 per pair; a record whose type or subtype has no name is shown under
// Miscellaneous (cluster 9/18, node 6/11, package 9/26).  The caller starts
// out with a line of 26 '+' characters.
void cf_print_errors_and_warnings_to_lines(cl* c, cl_var_buf* out);
