// The object tree of the configuration database and its primitives.
//
// The database lives in memory as one tree of objects named by
// '/'-separated paths and rooted at "/" (the global `cdb`). Each object
// carries a configuration object (name, handle word, committed value), its
// children in creation order, and two link lists: the objects it links to
// (out_links) and those that link to it (in_links). The transaction engine
// and the image reader combine the primitives here.
//
// Nothing here locks: callers hold cdb_db_lock (readers for lookups,
// writers for changes). Results are 0 or an error number.
#pragma once

#include <cstdint>

#include "cdb/cdb_object.h"
#include "cdb/cdb_trans_id.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// Object states.
enum : uint32_t {
    CDB_IDLE = 1,
    CDB_PREPARING = 2,
    CDB_PREPARED = 3,
    CDB_DELETED = 4,     // deleted by the transaction being committed
    CDB_ROLLING_BACK = 6 // created by a transaction being rolled back
};

// Object flags.
#define CDBO_NEW 1      // created by a transaction not yet committed
#define CDBO_DELETING 2 // to be deleted by a prepared transaction

// Lookup flags of cdb_db_path_lookup (and the engine lookups).
#define CDB_LOOKUP_SUBTREE 1
#define CDB_LOOKUP_OUT_LINKS 2
#define CDB_LOOKUP_IN_LINKS 4
#define CDB_LOOKUP_NEW 0x10000 // engine lookups: show new objects too

struct cdbo {
    cdbo *next; // node of the parent's children list
    cdbo *prev;
    char *path;           // owned full path
    cl_config_object *co; // owned: handle word, path name, committed value
    cdbo *parent;         // null for the root
    cl_list children;     // of cdbo, creation order
    cl_list out_links;    // of cdbo_x: targets this object links to
    cl_list in_links;     // of cdbo_x: sources linking to this object
    int32_t new_out_count; // out-links / in-links once prepared work commits
    int32_t new_in_count;
    cl_config_object *staged; // new value of a prepared update, or null
    uint32_t state;
    uint32_t flags;
    cdb_trans_id trans_id; // transaction that last prepared a change here
};

// A reference to a tree object (link entries, lookup results, lists of
// created objects). Never owns its object.
struct cdbo_x {
    cdbo_x *next;
    cdbo_x *prev;
    cdbo *obj;
};

extern cdbo cdb; // the root
// Moves on with every change of the tree that its image shows (an object
// made or freed, a link made or removed, a value installed, the root made
// anew): an image kept with the count it was made at still shows the tree
// while the count is the same (cdb_image.h). Under cdb_db_lock like the tree.
extern uint64_t cdb_tree_generation;

// Makes sure the root exists ("/", idle, handle word 1); harmless when it
// does. Returns 0.
int cdb_create_root(cl_clogh *log);

// Creates `path` (with missing parents, which get no value and handle word
// 1) and appends references to every created object, parents first, to
// `created`. 0 and the new object; 17 and the existing object; 22 for a
// malformed path (not absolute, empty component, trailing '/', pattern
// characters), in which case nothing is created.
int cdb_db_create(const char *path, const void *value, int size, uint32_t handle_word,
                  cl_list *created, cdbo **out, cl_clogh *log);

// The last step of cdb_db_create for a caller that already holds the parent
// and knows it has no child of that path (the image reader, which indexes
// what it creates): appends the new object to the parent's children and,
// unless it is none, to `created`. The path must be a valid literal path
// below `parent`.
cdbo *cdb_db_create_child(cdbo *parent, const char *path, const void *value, int size,
                          uint32_t handle_word, cl_list *created, cl_clogh *log);

// Idle, or prepared-and-new, becomes idle without the new flag; else 18.
int cdb_db_create_commit(cdbo *o, cl_clogh *log);

// Frees one object: 0, or 16 while it has in-links, out-links or children.
int cdb_db_delete(cdbo *o, cl_clogh *log);

// Links source to target: 0 (also when already linked; *added tells which
// when given), or 12.
int cdb_db_link(cdbo *target, cdbo *source, cl_clogh *log, bool *added = nullptr);

// Removes the link: 0, or 22 when they are not linked.
int cdb_db_unlink(cdbo *target, cdbo *source, cl_clogh *log);

// Staged value handling of an update.
int cdb_db_update_prepare(cdbo *o, const void *value, int size, cl_clogh *log);
int cdb_db_update_commit(cdbo *o, cl_list *old_values);
int cdb_db_update_rollback(cdbo *o, cl_list *discarded);

// Pattern lookup: appends cdbo_x references of the matches to `result`.
// 0; 2 when nothing matches; 22 for bad arguments. The root matches only "/".
int cdb_db_path_lookup(const char *pattern, uint32_t flags, cl_list *result, cl_clogh *log);
// Whether cdb_db_path_lookup(pattern, flags) would list o, decided from o
// and its ancestors alone (no walk of the database): flags without the link
// flags (those lookups need the walk; false).
bool cdb_db_path_lookup_has(const char *pattern, uint32_t flags, const cdbo *o);

// Exact lookup, no pattern characters interpreted: 0 and the object, or 2.
int cdb_db_object_lookup(const char *path, cdbo **out, cl_clogh *log);

// The object named by a handle's path, matched literally (a name can never
// act as a pattern here): 0 and the object, or 2 (out cleared).
int cdb_db_handle_lookup(const char *path, cdbo **out, cl_clogh *log);

// Frees `o` and its subtree, children first, with their links. The root
// stays; with recreate 1 it is set up again as an empty root. 22 for null.
int cdb_db_delete_db(cdbo *o, int recreate, cl_clogh *log);

// Appends `o` and its whole subtree in pre-order (children in order).
void cdb_subtree_preorder(cdbo *o, cl_list *result);

// List helpers.
void cdb_cleanup_config_object_list(cl_list *list, int flags); // bit 0: keep names
void cdb_cleanup_cdb_object_x_list(cl_list *list);
int cdb_search_cdbo_x_list(const cdbo *o, const cl_list *list);
cdbo_x *cdb_append_x(cl_list *list, cdbo *o);
int cdb_dup_handle(const cdb_handle *src, cdb_handle *dst, cl_clogh *log);

// Iteration helpers over the intrusive lists.
inline cdbo *cdb_first_child(const cdbo *o)
{
    return cdb_first<cdbo>(&o->children);
}
inline cdbo_x *cdb_first_x(const cl_list *l)
{
    return cdb_first<cdbo_x>(l);
}
