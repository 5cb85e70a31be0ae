// The seven small writers on which every configuration writer stands:
// create, update, set (create, update or delete as needed), exact lookup,
// unlink, delete and delete with the subtree.  Each logs what it does in
// module CNF and reduces the database client's error numbers to a few
// results, so that the writers above can be plain sequences of steps that
// stop at the first failure.
//
// Changes only join the transaction open on the handle; lookups read the
// committed database (an object that only the open transaction creates is
// not found).  Nothing here rolls back: the caller aborts the transaction.
//
// Ownership: cf_create_object and cf_config_lookup hand their object to the
// caller; cf_delete_object and cf_delete_all_object release theirs once the
// delete is queued (on failure the caller keeps it); cf_set_object and
// cf_config_unlink keep no object.
#pragma once

#include "cdb/cl_config.h"
#include "utils/core/cl_log.h"

// Creates the object at path with value (none: a container; a size of 0
// with a value is refused by the client).  0 and *out; -1 with errno EEXIST
// when the database or the open transaction holds the path already, else
// -1 with the client's errno.
int cf_create_object(const char* path, const void* value, int size, cl_config_object** out,
                     cl_config_handle* h, cl_clogh* log);
// Gives co the new value and queues its update.  0 or -1.
int cf_update_object(const void* value, int size, cl_config_object* co, cl_config_handle* h,
                     cl_clogh* log);
// Makes the object at path hold exactly value, or (value null) makes it
// absent.  An equal value, or no value on a missing path, queues nothing.
// 0 or -1.
int cf_set_object(const char* path, const void* value, int size, cl_config_handle* h,
                  cl_clogh* log);
// The object of exactly this path: 0 and *out (null when the lookup matched
// only other paths); ENOENT (2, logging nothing) when it is not in the
// database; -1 on other failures.
int cf_config_lookup(const char* path, cl_config_handle* h, cl_config_object** out, cl_clogh* log);
// Queues the removal of the link from source to the object at path.  0 or -1.
int cf_config_unlink(const char* path, cl_config_object* source, cl_config_handle* h, cl_clogh* log);
// Queue the deletion of co alone, respectively of co with its subtree.
int cf_delete_object(cl_config_object* co, cl_config_handle* h, cl_clogh* log);
int cf_delete_all_object(cl_config_object* co, cl_config_handle* h, cl_clogh* log);

// Queues the deletion, with its subtree, of every object the path (a
// pattern) names.  A path naming nothing succeeds with errno ENOENT.  0 or
// -1.
int cf_config_delete_all(cl_config_handle* h, const char* path, cl_clogh* log);
