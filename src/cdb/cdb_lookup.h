// Engine lookups: readers never see the tree, only copies of the objects a
// lookup finds, appended to an object set the caller owns.
//
// Visibility: a lookup leaves out objects created by a transaction that is
// not committed (unless CDB_LOOKUP_NEW asks for them), objects being removed
// by the committing transaction, and objects being removed by a rollback.
// Objects marked for deletion by a prepared transaction stay visible, and an
// object with a staged value shows its committed value.
//
// Callers hold cdb_db_lock for reading. Results are 0 or an error number.
#pragma once

#include <cstdint>

#include "cdb/cdb_object.h"
#include "cdb/cdb_tree.h"

#define CDB_LINKS_OUT 1
#define CDB_LINKS_IN 2

// True when `o` is visible to a lookup with `flags`.
bool cdb_db_visible(const cdbo *o, uint32_t flags);

// A new configuration object copying the tree object's handle word, name
// and committed value. 0.
int cdb_db_build_co_from_cdbo(const cdbo *o, cl_config_object **out, cl_clogh *log);

// Frees a copy: 0, or 22 for null.
int cdb_db_delete_co(cl_config_object *co, cl_clogh *log);

// A copy of the object named by `path` (matched literally; nothing is
// hidden). 0, or 2.
int cdb_db_get(const char *path, cl_config_object **out, cl_clogh *log);

// Pattern lookup with flags (1 subtree, 2 out-link targets, 4 in-link
// sources, 0x10000 new objects too): copies of the visible objects found.
// 0; 2 when the set stays empty; or the pattern lookup's error.
int cdb_db_lookup(const char *pattern, uint32_t flags, cl_config_object_set *set, cl_clogh *log);

// Copies of the visible children of the first object (pre-order) whose path
// matches `pattern` under fnmatch without flags. 0; 2 no object; 3009 no
// visible child; 22 for a pattern without the leading '/'.
int cdb_db_lookup_kids(const char *pattern, cl_config_object_set *set, cl_clogh *log);

// Copies of the visible objects linked from (type 1) or to (type 2) that
// object. 0; 2 no object; 3008 none visible; 22 bad pattern or type.
int cdb_db_lookup_links(const char *pattern, cl_config_object_set *set, int type, cl_clogh *log);
