// Yo views of the cluster configuration: defaults of the cluster yo map,
// completing it from the record before it is stored, the parameter map the
// membership calculator reads, the map built from a database's binary
// values, a pathgroup setup's members and the bridged-network list.
//
// Callers: the cluster file reader and discovery (defaults), the writers of
// the cluster (completion), the reformation time calculator (cf_cm2.h),
// the cluster daemon (the map from the database).  Maps returned belong to
// the caller (yo_delete); maps given are changed in place.
#pragma once

#include <cstdint>

struct cl;
struct cl_clogh;
struct yo;

// Creates the record's yo map when it has none and sets, each only when
// absent: "member_timeout" "14", "quorum_method" "majority",
// "hostname_address_family" (cf_get_yo_string_from_ipmode) and
// "cfs_online_timeout_changes" "false".
void cf_initialize_default_cluster_yo(cl* c);
// "IPV6", "IPV4", or "ANY" (both families, only when the user asked for both)
// from the process's IP mode; another mode is a programming error.
const char* cf_get_yo_string_from_ipmode(void);
// The parameter map of the membership calculator for the record: member
// timeout, members, quorum method and disks, extensions, cfs flags.  May set
// "quorum_timeout_extension" 7 in the record's map for the lock interface
// types "c720", "c8xx" and "mpt".
yo* cf_cl_to_cm2_params_yo(cl* c, cl_clogh* log);

// List helpers of the cluster file reader.
// Appends a new empty map to list and returns it.
yo* yo_list_create_map(yo* list);
// Sets a new empty list under key (replacing what was there) and returns it.
yo* yo_map_create_list(yo* map, const char* key);
// When map already holds key: logs "Too many %s entries ..." with the line and
// returns the current text (owned by the map); otherwise NULL.
const char* cf_verify_new_field(yo* map, const char* key, const char* entry, int line, cl_clogh* log);
// Appends {key: value} to the list in *slot (created under list_key when
// *slot is NULL) and returns the new map; NULL with "%s %s is specified
// twice" logged when the list already has a map with that value.
yo* cf_add_yo_list_member(yo* map, yo** slot, const char* list_key, const char* key,
                          const char* value, const char* entry, int line, cl_clogh* log);
// Sets "access_control_policies" of the record's map from its policies;
// returns the list (owned by the map), or NULL when there are none.  A
// policy host without users is skipped and logged.
yo* cf_convert_c_acp_to_yo(cl* c, cl_clogh* log);
// "cluster_pr_mode" of map, or NULL.
const char* cf_get_pr_mode(yo* map);
// Sets "cluster_pr_mode" in the record's map (created when missing); 0.
int cf_set_pr_mode(cl* c, const char* mode);

struct cl_config_handle;
// The stored cluster map ("/cluster_config" as yo text) of an open database;
// NULL when there is no such object or its text does not parse (logged).
yo* cf_get_cluster_yo(cl_config_handle* h, cl_clogh* log);

// Checks the record's map against the record ("cluster_name" present,
// "quorum_method", "cluster_id", "configured_io_timeout_extension" and
// "max_configured_packages" agreeing with the record) and completes its
// members from the nodes: ids, the interfaces' ids, types, hardware
// addresses and bridged networks, address names with prefixes and route
// ids, lock disk WWIDs and volume groups.  0, or -1 when the map and the
// record disagree (the failed condition is logged as an internal error;
// what was written before stays).
int cf_populate_cluster_yo(cl* c, cl_clogh* log);
// Rebuilds "members" of the record's map from the nodes for a pathgroup
// setup ("safety_time" off, "member_timeout" 360) and marks every address
// as a heartbeat address in the record.  0, or -1 for an interface with a
// subnet but no address or netmask (logged).
int cf_populate_pathgroup_yo_from_cl(cl* c, cl_clogh* log);
// The bridged-network list of the record (nodes and interfaces per bridged
// network), or NULL when it has none.
yo* cf_generate_br_network_yo(cl* c);
// A complete cluster map from the binary values of an open database, with
// the member timeout that gives quiescence_us; NULL when "/cluster" cannot
// be read, a value is corrupt (logged) or no member timeout fits.
yo* cf_bconfig_to_cluster_yo(cl_config_handle* h, uint32_t quiescence_us, cl_clogh* log);
