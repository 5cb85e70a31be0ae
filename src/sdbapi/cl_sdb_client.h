// The status database client: how a process other than the cluster daemon
// creates, sets, reads, deletes and looks up status entries and registers
// for change notifications, over local service 11 of the cluster daemon of
// the node a cl_com handle names (SDBAPI, sdbapi_msg.h). Nodes of release
// A.11.12 or older get their requests in the old layout (cl_sdb_1112.h).
//
// Each request opens the handle's online target, sends one message, checks
// the acknowledgement and gives the connection back (closed after a send
// failure so that the next request opens a new one). Notifications arrive
// on this process's bound service 11 and are delivered to the matching
// registrations, newest sequence only.
//
// Results: 0 or a code 6000-6032 (cl_sdb_error_string), 22 from argument
// checks of the callback registration, an errno from the transport.
// Process-wide state without a lock: use the client from one thread, the
// one that delivers local-communication callbacks. A client function may
// delete registrations, its own included (deferred until it returns).
#pragma once

#include <stdint.h>

#include "lcomm/cl_local.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// Caller flags of the callback registration.
#define CL_SDB_CB_INITIAL_VALUE 0x1
#define CL_SDB_CB_ALL_NAMES 0x2
#define CL_SDB_CB_OWN_CONNECTION 0x4

// Registration marks.
#define SDB_CB_RUNNING 0x1
#define SDB_CB_DELETED 0x2
#define SDB_CB_INITIAL_VALUE 0x4
#define SDB_CB_ALL_NAMES 0x8

#define CL_SDB_GENERIC_CLIENT "Generic SDB Client"
// Wait for the daemon's acknowledgement of one request.
#define CL_SDB_REPLY_TIMEOUT_S 60

// What a client function receives for one notification. Name and value
// are owned copies. An asynchronous record is freed when the function
// returns; a synchronous one belongs to the client until it passes it to
// cl_sdb_callback_done.
struct cl_sdb_callback {
    uint32_t type;
    char *name;
    uint32_t value_length;
    void *value;
    uint32_t node_id;
    void *key;
    uint32_t sdb_priority;
    uint32_t change_time;
    uint32_t initial_value;
    lcomm_msg *msg; // synchronous registrations only
};

typedef void (*cl_sdb_callback_fn)(cl_sdb_callback *cb);

// Per-name state of an all-names registration.
struct sdb_name_seen {
    cl_list_node link;
    char *name;
    uint32_t last_sequence;
    uint32_t want_initial;
};

// One registration, an element of cl_sdb_cb_info.
struct sdb_callback_info {
    cl_list_node link;
    uint32_t node_id;
    uint32_t type;
    char *name;
    cl_sdb_callback_fn func;
    int target_fd;
    uint32_t last_sequence;
    void *key;
    uint8_t flags;
    uint32_t sdb_priority;
    cl_list names; // all-names registrations: sdb_name_seen
    int sync_timeout;
};

extern cl_list cl_sdb_cb_info;

// 0; 6000 when started already; 6006 when binding service 11 fails.
int cl_sdb_init(void);

int cl_sdb_create_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t token_len,
                         const void *token, uint32_t flags);
int cl_sdb_delete_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t token_len,
                         const void *token);
int cl_sdb_set_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t value_len,
                      const void *value, uint32_t token_len, const void *token, uint32_t flags);
int cl_sdb_create_and_set_status(cl_com_handle *h, uint32_t type, const char *name,
                                 uint32_t value_len, const void *value, uint32_t token_len,
                                 const void *token, uint32_t flags);
int cl_sdb_set_status_private(cl_com_handle *h, uint32_t op, uint32_t type, const char *name,
                              uint32_t value_len, const void *value, uint32_t token_len,
                              const void *token, uint32_t flags);
// One entry's value: a new buffer in *value (free with cl_sdb_free_data).
int cl_sdb_get_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t *size,
                      void **value);
void cl_sdb_free_data(void **value);
// Looks all requests up at once on the handle's node and appends one
// result per entry found.
int cl_sdb_lookup(cl_com_handle *h, cl_list *requests, cl_list *results, cl_clogh *log);

int cl_sdb_set_callback(cl_com_handle *h, uint32_t type, const char *name, cl_sdb_callback_fn fn,
                        void *key, uint32_t priority, const char *client_name, int *target_fd,
                        uint32_t flags);
int cl_sdb_set_sync_callback(cl_com_handle *h, uint32_t type, const char *name,
                             cl_sdb_callback_fn fn, void *key, uint32_t priority,
                             uint32_t timeout_s, const char *client_name, uint32_t flags);
int cl_sdb_private_set_callback(cl_com_handle *h, uint32_t type, const char *name,
                                cl_sdb_callback_fn fn, void *key, uint32_t priority,
                                uint32_t timeout_s, const char *client_name, int *target_fd,
                                uint32_t flags);
int cl_sdb_delete_callback(cl_com_handle *h, uint32_t type, const char *name,
                           cl_sdb_callback_fn fn, uint32_t priority, int target_fd,
                           uint32_t flags);
int cl_sdb_delete_sync_callback(cl_com_handle *h, uint32_t type, const char *name,
                                cl_sdb_callback_fn fn, uint32_t priority, uint32_t flags);
int cl_sdb_delete_callback_local_only(cl_com_handle *h, uint32_t type, const char *name,
                                      cl_sdb_callback_fn fn, uint32_t priority, uint32_t flags);
int cl_sdb_private_delete_callback(cl_com_handle *h, uint32_t type, const char *name,
                                   cl_sdb_callback_fn fn, int local_only, uint32_t priority,
                                   int target_fd, uint32_t flags);
// Finishes a synchronous callback: CB_DONE to the daemon, frees the record
// and clears *cb.
void cl_sdb_callback_done(cl_sdb_callback **cb);
// The function bound to service 11; owns msg.
void cl_sdb_handle_notifications(lcomm_msg *msg);

// Registration list.
sdb_callback_info *cl_sdb_find_callbk_info(uint32_t node_id, uint32_t type, const char *name,
                                           cl_sdb_callback_fn fn, int target_fd,
                                           uint32_t priority);
int cl_sdb_find_inconsistency(uint32_t node_id, uint32_t type, const char *name,
                              uint32_t priority, uint32_t flags);
int cl_sdb_get_num_callbks(uint32_t node_id, uint32_t type, const char *name, uint32_t priority,
                           uint32_t flags);
void cl_sdb_delete_callbk_info(sdb_callback_info *info);

// Reads the entry through the command server's health request instead.
int cl_sdb_cln_get_health(cl_com_handle *h, uint32_t type, const char *name, uint32_t *size,
                          void **value);
// Where that request lives: (cluster handle, node name, entry name, type,
// value out, size out) -> 0 or an errno; the command server's health
// request (cln_get_health_size) unless a test replaces it. Unset, the
// fallback logs once and answers 6007.
typedef int (*cl_sdb_health_fn)(cl_com_handle *clh, const char *node, const char *name,
                                int type, void **value, uint32_t *size);
extern cl_sdb_health_fn cl_sdb_p_health_func;

// The hooks of the node access layer over a connection it opened,
// cl_sdb_cl_com_get_status and cl_sdb_cl_com_lookup_status, are declared
// with those hooks (cl_com_online.h).

// Tests: forget the client start and every registration.
void cl_sdb_p_reset_for_test(void);
