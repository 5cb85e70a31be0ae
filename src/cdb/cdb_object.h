// Configuration objects and object sets.
//
// A configuration object is one entry of the configuration database as a
// program sees it: a path name ("/cluster", "/nodes/n1/..."), a 32-bit handle
// word and an opaque value. The engine keeps one inside every tree object,
// lookups hand out copies in object sets, and callers build them to create or
// change objects. An object set is a cl_list of objects that owns them.
//
// No locking: an object or set belongs to one thread at a time. All memory
// comes from hm_alloc, so allocation never fails. Refusals return -1 (or
// null) with errno EINVAL and are logged (Internal error, level 3, module 15).
#pragma once

#include <cstdint>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// The part of an object that identifies it inside the database.
struct cdb_handle {
    uint32_t handle_word; // set by the engine; compared on delete and update
    char *path_name;      // owned, NUL-terminated; null until set
    int32_t path_length;  // strlen(path_name) + 1; 0 while unset
};

struct cl_config_object {
    cl_config_object *next; // list links: the object is a node of a set
    cl_config_object *prev;
    cdb_handle handle;
    void *value;        // owned; null when the object has no value
    int32_t value_size; // 0 when there is none
};

// First and last record of an intrusive list whose records begin with the
// two link fields (next, prev) of a cl_list_node.
template <class T>
inline T *cdb_first(const cl_list *l)
{
    return reinterpret_cast<T *>(l->first);
}
template <class T>
inline T *cdb_last(const cl_list *l)
{
    return reinterpret_cast<T *>(l->last);
}

// A set of objects: a cl_list head that owns its members.
typedef cl_list cl_config_object_set;

// True when `name` may name an object: it is not empty and holds none of the
// characters that the engine's pattern lookups would read as a pattern
// ('*', '?', '[', ']', '\\').
bool cdb_name_is_literal(const char *name);

// A new zero-filled object (no name, no value, handle word 0). Never null.
cl_config_object *cl_config_allocate_object(void);

// A new empty object set. Never null; free with cl_config_destroy_object_set.
cl_config_object_set *cl_config_allocate_object_set(void);

// Deep copy (handle word, name, value). Null with EINVAL for a null object or
// one without a name; logged to `log`.
cl_config_object *cl_config_duplicate_object(const cl_config_object *co, cl_clogh *log);

// Frees value, name and object. Null is ignored.
void cl_config_destroy_object(cl_config_object *co);

// Destroys every member, then the set head. Null is ignored.
void cl_config_destroy_object_set(cl_config_object_set *set);

// Names an unnamed object with a copy of `name`. 0, or -1/EINVAL for a null
// object, an empty name or a name with pattern characters (the object stays
// unnamed). Naming an object twice is a programming error (assertion).
int cl_config_set_name(cl_config_object *co, const char *name);

// Replaces the value by a copy of `size` bytes. 0, or -1/EINVAL for a null
// object or size <= 0 (the old value stays).
int cl_config_set_value(cl_config_object *co, const void *value, int size);

int cl_config_object_count(const cl_config_object_set *set);

// First member or null for an empty set; null/EINVAL for a null set.
cl_config_object *cl_config_first_object(cl_config_object_set *set);

// The member after `co`, or null after the last; null/EINVAL for null.
cl_config_object *cl_config_next_object(cl_config_object *co);

// Unlinks `co` from `set` without freeing it (the caller owns it now).
int cl_config_remove_object(cl_config_object_set *set, cl_config_object *co);

// Path length including the terminating zero; -1/EINVAL for null.
int cl_config_get_name_size(const cl_config_object *co);

// The name (null when unset; errno untouched), or null/EINVAL for null.
char *cl_config_get_name(const cl_config_object *co);

// The value size; -1/EINVAL for null.
int cl_config_get_value_size(const cl_config_object *co);

// The value bytes (null when none; errno untouched), or null/EINVAL for null.
void *cl_config_get_value(const cl_config_object *co);
