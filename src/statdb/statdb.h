// Status database: the cluster daemon's in-memory table of current status.
//
// Every cluster object whose state other components follow (the cluster and
// its membership, packages and their services, interfaces, subnets and
// addresses, quorum devices, generic resources, the assistants' services)
// has one entry keyed by node, type and name. Its value is an opaque byte
// string owned by the component that writes it; the store never looks
// inside. Nothing is kept on disk: the table starts empty with the daemon.
//
// Components register callbacks on one entry or on every entry of a type.
// A change of an entry's value reaches them as CL_STATUS_EVENTs carrying an
// st_request, served one priority level at a time: the lowest non-zero
// priority first, 0 last, and a level only when every consumer of the level
// before has handed its request back with st_done.
//
// Every function may be called from any thread. Lock order: st_lock, an
// entry's lock, the all-names list lock, an event chain's lock, a callback's
// lock. Lookup results hold their entries' locks until freed; a writer of
// such an entry waits. Node id 0 means the local node (bc_local_node_id).
// Results are errno values (0 = ST_SUCCESS).
#pragma once

#include <cstdint>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

struct cl_event;
struct cl_event_queue;

#define ST_SUCCESS 0

// Types. Create, set, delete and callbacks accept 0..ST_TYPE_LIMIT; gets,
// lookups and every client accept ST_MIN_TYPE..ST_MAX_TYPE.
#define ST_MIN_TYPE 1
#define ST_MAX_TYPE 26
#define ST_TYPE_LIMIT 26
enum {
    ST_INTERFACE = 1,
    ST_SERVICE = 2,
    ST_CLUSTER = 3,
    ST_SUBNET = 4,
    ST_PACKAGE = 5,
    ST_IP = 7,
    ST_RESOURCE = 8,
    ST_GMS = 10,
    ST_GROUP_DAEMON = 11,
    ST_QUORUM_SERVER = 12,
    ST_SUBNET6 = 13,
    ST_IP6 = 14,
    ST_LOCK_LUN = 15,
    ST_LOCK_DISK1 = 16,
    ST_LOCK_DISK2 = 17,
    ST_PKG_DEPENDENCY = 18,
    ST_PKG_SCRIPT = 19,
    ST_SMP_CHECK = 20,
    ST_UTD_SERVICE = 21,
    ST_GROUP_DAEMON_SERVICE = 22,
    ST_LOG_DAEMON_SERVICE = 23,
    ST_PR_SERVICE = 25,
    ST_GENERIC_RESOURCE = 26,
};

// Lookup request flags.
#define ST_LOOKUP_ANY_NAME 1
#define ST_LOOKUP_ANY_TYPE 2
#define ST_LOOKUP_ANY_NODE 4

// Callback flags.
#define ST_CALLBACK_INITIAL_VALUE 1
#define ST_CALLBACK_ALL_NAMES 2
#define ST_CALLBACK_DELETE_EVENTS 4

// Request flags: what a CL_STATUS_EVENT reports.
#define ST_REQUEST_CHANGE 0
#define ST_REQUEST_INITIAL_VALUE 1
#define ST_REQUEST_DELETE 2

struct st_callback;
struct st_event_chain;

// One status entry. Owned by the store; reached by callers only through
// lookup results, whose entry lock they hold.
struct st_entry {
    st_entry *next;
    st_entry *prev;
    uint32_t type;
    char *name;           // non-empty
    void *value;          // null when value_size is 0
    uint32_t value_size;
    void *history;        // beside the value, never compared
    uint32_t history_size;
    cl_list callbacks;    // st_callback, priority order
    hm_thread_mutex lock; // not recursive
    uint32_t sequence;    // 0 = never changed; wraps to 1
    uint32_t change_time; // seconds since 1970 of the last change, 0 before
};

// One element of a lookup request list (a cl_list).
struct st_lookup_request {
    st_lookup_request *next;
    st_lookup_request *prev;
    uint32_t node_id;
    uint32_t type;
    const char *name; // borrowed; may be null with ST_LOOKUP_ANY_NAME
    uint32_t flags;   // ST_LOOKUP_*
};

// One element of a lookup result list (a cl_list); holds entry->lock.
struct st_lookup_result {
    st_lookup_result *next;
    st_lookup_result *prev;
    uint32_t node_id;
    st_entry *entry;
};

// The data of a CL_STATUS_EVENT: a private copy of the entry. The event
// has no free function; the consumer owns the request until it passes it
// to st_done exactly once, and deletes the event after clearing its data.
struct st_request {
    uint32_t type;
    uint32_t node_id;
    char *name;
    void *value;
    uint32_t value_size;
    void *history;
    uint32_t history_size;
    uint32_t sequence;
    uint32_t change_time;
    void *key;               // the registrant's key
    uint32_t flags;          // ST_REQUEST_*
    st_event_chain *chain;   // change requests only
    uint32_t priority;       // of the callback it was delivered to
};

// ---- store -------------------------------------------------------------

// Creates the locks and the empty database. Once, before any other call
// (again only after st_shutdown).
void st_init(void);
// Frees every entry and callback. Callbacks still held by unacknowledged
// events are freed by those acknowledgements. Not for a running daemon;
// nothing may call in concurrently.
void st_shutdown(void);

// Creates an entry without value. 6 type outside 0..26; the summary
// reader's result when the membership summary cannot be read; 2 for a node
// that is not configured (no node record is made); 22 empty name; 17 when
// the entry exists (the existing one is kept).
int st_create(uint32_t node_id, uint32_t type, const char *name);
// Replaces value and history; when the value bytes differ (a history alone
// is never a change), advances the sequence and change time and delivers
// the change. 6, 22 (size without value), 2 no such entry.
int st_set_status(uint32_t node_id, uint32_t type, const char *name, uint32_t value_size,
                  const void *value, uint32_t history_size, const void *history);
// Copies of value and history in new buffers (none for size 0), freed with
// st_free_status. 22 invalid request (type 0, empty name), 2 not found.
int st_get_status(uint32_t node_id, uint32_t type, const char *name, uint32_t *value_size,
                  void **value, uint32_t *history_size, void **history);
// Frees what st_get_status returned; either pointer may be null; clears them.
void st_free_status(void **value, void **history);
// 1 when the entry exists, else 0. An invalid request is an assertion.
int st_status_exists(uint32_t node_id, uint32_t type, const char *name);
// Delivers delete events, then removes the entry. 6, 22, 2.
int st_delete(uint32_t node_id, uint32_t type, const char *name);
// The entry or null; the caller holds st_lock.
st_entry *st_find_entry(uint32_t node_id, uint32_t type, const char *name);

// Lookups. st_check_request: 0, or 22 for an invalid request (no name
// without ST_LOOKUP_ANY_NAME, type outside 1..26 without ST_LOOKUP_ANY_TYPE);
// replaces a node id 0 unless ST_LOOKUP_ANY_NODE.
int st_check_request(uint32_t type, uint32_t *node_id, const char *name, uint32_t flags);
// Checks and appends one request to `list` (which must exist). 0 or 22.
int st_add_lookup_request(uint32_t node_id, uint32_t type, const char *name, uint32_t flags,
                          cl_list *list);
// Fills the empty `results` with every matching entry, nodes in order,
// entries in creation order, each entry once; each result holds its entry's
// lock. 0, or 1 when memory ran out (no results).
int st_private_lookup(cl_list *requests, cl_list *results);
void st_free_lookup_results(cl_list *results);
void st_free_lookup_requests(cl_list *requests);
void st_log_lookup_request(int category, int level, st_lookup_request *request);
void st_log_lookup_requests(int category, int level, cl_list *requests);
void st_log_lookup_result(int category, int level, st_lookup_result *result);
void st_log_lookup_results(int category, int level, cl_list *results);

// ---- callbacks and event chains ---------------------------------------

// Registers a callback of `priority` on the entry, or with
// ST_CALLBACK_ALL_NAMES on every entry of the type on any node (the name is
// then unused). Registering again on the entry with the same queue and
// priority replaces the flags and keeps the key. ST_CALLBACK_INITIAL_VALUE
// sends the current value at once. 0, 2 node or entry not found, 6 type,
// or the summary reader's failure.
int st_set_callback_e(uint32_t node_id, uint32_t type, const char *name, uint32_t priority,
                      void *key, cl_event_queue *queue, uint32_t flags);
// Removes the first callback of `queue` on the entry (any priority), or
// with ST_CALLBACK_ALL_NAMES the newest all-names callback of that type and
// queue whatever its key (0 also when none matched). A callback whose
// events are unacknowledged is freed by the last of those acknowledgements
// and gets nothing more. 0, 2, 6, 22 (no name).
int st_delete_callback_e(uint32_t node_id, uint32_t type, const char *name,
                         cl_event_queue *queue, uint32_t flags);
// Hands a delivered request back and frees it; completes the level when it
// is the level's last.
void st_done(st_request *request);
// For a consumer that needs nothing more of a delivered CL_STATUS_EVENT:
// deletes the event and hands its request back with st_done.
void st_done_event(cl_event *event);

// Called by the store: the change chain of `entry` (entry lock held), and
// the delete events (st_lock and the entry lock held).
void st_build_and_run_event_chain(uint32_t node_id, st_entry *entry);
void st_deliver_delete_events(uint32_t node_id, st_entry *entry);
