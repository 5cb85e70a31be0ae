// Yo views of the cluster configuration: defaults of the cluster yo map and
// the parameter map the membership calculator reads.
//
// Callers: the cluster file reader and discovery (defaults), the reformation
// time calculator (cf_cm2.h).  Maps returned belong to the caller
// (yo_delete); maps given are changed in place.
#pragma once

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
