// Client change callbacks: the process's table of callback functions, the
// registration calls (online handles on this node only), the receiver of
// callback requests from the cluster daemon (local service 10), and the
// accessors of the event record a callback function receives.
//
// The event given to a function is a cl_config_event whose data is a
// cdb_callback_event_data, as inside the cluster daemon, so the accessors
// serve both. It lives only during the call.
#pragma once

#include <cstdint>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_event.h"
#include "cdb/cl_config.h"
#include "lcomm/cl_local.h"

#define CDB_MAX_CALLBACKS 10
#define CDB_CALLBACK_NO_REPLY 2

typedef int (*cl_config_callback_func)(cl_config_handle *h, cl_config_event *ev);

struct cdb_client_callback {
    int32_t ref_count; // 0: free
    cl_config_callback_func func;
    uint32_t flags;
};
extern cdb_client_callback cdb_client_callbacks[CDB_MAX_CALLBACKS];

// Registration: 0 or -1 with errno (EINVAL key not null, no handle, not
// this node's online handle; ENODEV not online).
int cl_config_create_callback(cl_config_handle *h, const char *name, const char *path,
                              uint32_t lookup_flags, cl_config_callback_func func, void *key,
                              uint32_t flags, cl_clogh *log);
int cl_config_delete_callback(cl_config_handle *h, const char *path, uint32_t lookup_flags,
                              cl_config_callback_func func, void *key, cl_clogh *log);

// Table: the index of func's entry (taking a reference), or -1 when all
// entries are used by other functions.
int cdb_add_callback_entry(cl_config_callback_func func, uint32_t flags);
// Null / 0 for an index out of range or a free entry.
cl_config_callback_func cdb_get_callback_entry(int index);
uint32_t cdb_get_callback_entry_flags(int index);
// Drops a reference: 0, or -1 for an index out of range or a free entry.
int cdb_delete_callback_entry(int index);
int cdb_find_callback_entry(cl_config_callback_func func);
// Empties the table (library set-up).
void cdb_clear_callback_entries(void);

// Receiver of service 10 (bound by cl_config_init): serves a callback
// request and frees msg.
void cdb_proxy_client_msg(lcomm_msg *msg);
// Sends the 84-byte callback reply with `status` on the request's
// connection. 0 or -1.
int cdb_proxy_client_reply_msg(lcomm_msg *msg, uint32_t type, int status);

// Event accessors.
void cl_config_trans_id(cl_config_event *ev, char *buf);
int cl_config_is_prepare(cl_config_event *ev);
int cl_config_is_commit(cl_config_event *ev);
int cl_config_is_rollback(cl_config_event *ev);
int cl_config_operation_count(cl_config_event *ev);
cdb_conf_op *cl_config_first_operation(cl_config_event *ev);
cdb_conf_op *cl_config_next_operation(cdb_conf_op *op);
int cl_config_get_object1(cdb_conf_op *op, cl_config_object **obj);
int cl_config_is_create(cdb_conf_op *op, cl_config_object **obj);
int cl_config_is_delete(cdb_conf_op *op, cl_config_object **obj);
int cl_config_is_update(cdb_conf_op *op, cl_config_object **obj);
int cl_config_is_link(cdb_conf_op *op, cl_config_object **target, cl_config_object **source);
int cl_config_is_unlink(cdb_conf_op *op, cl_config_object **target, cl_config_object **source);
int cdb_issue_callback_func(void);
