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
