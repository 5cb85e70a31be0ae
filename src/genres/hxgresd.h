// hxgresd, the generic-resource daemon of a node: one list entry per
// resource of "/generic_resources", each published as a status entry of
// type 26 on the local cluster daemon, set and read by local root clients
// over the root socket (requests in genres/hxgres_client.h).
//
// The list is a yo list of maps: "genres_name", "genres_type" ("simple",
// else extended) and, once known, "status_value" (simple: 1 down, 2 up;
// extended: the value).
//
// Status entry value: genres/hxgres_status.h.
//
// A new status or value is stored in the list only when the status
// database took it, so a client that retries after a failure publishes it
// again.
//
// Detach file $HMRUN/.hxgresd.detached_generic_resources (yo text, 0600):
// written at "detached_shutdown", read back and removed at the next start.
// Every reader and writer (the daemon, hxgresd_sweep) holds the flock of
// "<file>.lck"; rewrites go by rename. A file that does not parse is set
// aside as "<file>.bad" and nothing is taken back from it.
//
// One thread: everything runs from the select loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "genres/hxgres_status.h"

struct cl_clogh;
struct yo;

#define HXGRESD_DETACH_FILE "$HMRUN/.hxgresd.detached_generic_resources"

// Where status entries go. Each returns 0 or the status database's error
// number; get fills status and value from the entry's global part.
struct hxgresd_sdb_ops {
    int (*create)(const char *name);
    int (*set)(const char *name, uint32_t status, uint32_t value);
    int (*remove)(const char *name);
    int (*get)(const char *name, uint32_t *status, uint32_t *value);
};
void hxgresd_set_sdb_ops(const hxgresd_sdb_ops *ops);


// The list (null before the first configuration and after its deletion).
yo *hxgresd_list(void);
void hxgresd_free_list(void);

// Applies a new configuration (the value of "/generic_resources", a yo
// list of maps): entries of names gone are deleted, new names added (and
// their status entries created), a changed type resets the entry to 0/0
// and forgets the value. 0, or -1 when the text is not such a list (the
// list then stays as it is).
int hxgresd_apply_config_text(const char *text, size_t len);
void hxgresd_compare_new_genres_yo(yo *list);
// "/generic_resources" deleted: every status entry goes, the list too.
void hxgresd_config_deleted(void);

// Serves one client request body (len bytes, a text with its NUL): the
// reply map, "result" set (22 for a body that is not a request).
yo *hxgresd_handle_request(const void *body, size_t len);

// Reads every resource's status entry back into the list.
void hxgresd_get_status_for_all_genres(void);

// The detach file: written from the list (nothing when it is empty; a
// failure is logged naming each resource whose value is lost) and the list
// freed; taken back at start; 0 or -1.
int hxgresd_write_detach_file(void);
void hxgresd_reattach_genres(void);
// Takes the detach file's lock: the lock descriptor (close to release), or
// -1 (logged) after about 30 s.
int hxgresd_lock_detach_file(cl_clogh *log);
// Removes one resource from the detach file under the lock (the sweep):
// 0 when there was no file or it was rewritten (removed when nothing
// remains), -1 when it could not be read or written.
int hxgresd_sweep_resource(const char *name, cl_clogh *log);
