// Library start and the process-wide lists of cluster records: `cls` (the
// records the library made, cf_cluster.h), `cdb_cache` (copies of the
// configurations as stored, at most one per cluster name plus the
// pseudo-cluster "UNUSED" of nodes whose cluster was deleted) and
// `probe_cache` (copies of clusters built from node probes).  Also the
// small record operations that sit beside them: the name check, regular
// expressions, the unreachable-node text and the record lookups.
//
// The lists are plain globals without a lock: one thread runs the
// configuration library.  Records on the caches belong to the lists.
#pragma once

#include <cstdint>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

struct yo;

extern cl_list cdb_cache;
extern cl_list probe_cache;
extern char binary_cluster_file[4096];
// The sequence number of the last caching of an applied configuration.
extern int32_t cf_private_cache_sequence;

enum : int {
  CF_INIT_ONLINE_ROOT = 0x1,  // a root process takes the local online root role
  CF_INIT_CACHE_TARGETS = 0x2,
};

// Starts the library in a program: the node-access role (flag 1: the local
// online root client when running as root, else the generic client), the
// target cache (flag 2), the database client, empty lists, the platform
// file check and the binary file name.  0; the error number of the
// platform file check; -1 for any other failing step.
int cf_init2(int flags, const char* progname);
int cf_init(const char* progname);

// The last cached record of that name in the list, or none.
cl* cf_private_lookup_cache_cl(cl_list* cache, const char* name);
// Stores a copy of c stamped with seq (see the implementation for what an
// older copy loses).  0 or -1.
int cf_private_cache_cl(cl_list* cache, cl* c, int32_t seq, cl_clogh* log);
// Moves c's nodes out of every cached copy into the pseudo-cluster
// "UNUSED".  0 or -1.
int cf_private_cache_unconfigured_cl(cl_list* cache, cl* c, cl_clogh* log);
// Destroys every record of cls, cdb_cache and probe_cache and makes the
// node-access layer forget its probes.
void cf_clear_cache(void);

// 0 for a usable name (a name against the recommended form is accepted
// with a warning); -1 for an empty name or one with characters that
// database paths refuse.  line 0: no line in the messages.
int cf_private_check_valid_name(const char* name, const char* what, int line, cl_clogh* log);
// 0 when text matches the extended expression, non-zero when not, -1 for a
// pattern that does not compile.
int cf_private_match_regexp(const char* text, const char* pattern);
// *out: a new text of the names of the unreachable nodes, each followed by
// a blank, or none.  0.
int cf_check_reachable(cl* c, char** out);
cl* cf_lookup_cl(uint32_t cluster_id);
cl* cf_lookup_cl_by_name(const char* name);
// 1 when no element map of list has "name" equal to node, else 0.
int cf_validate_rd_monitor_exclude_node(const char* node, yo* list);

// Test seam: the user id cf_init2 sees (-1: the real one).
void cf_init_set_uid_for_test(int uid);
