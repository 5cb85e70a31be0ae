// Auto transactions: the cluster daemon's one shared configuration
// transaction for its modules' small writes (module versions, records of
// detached nodes). A node runs one configuration transaction at a time, so
// modules do not open their own: the first to join opens the shared one,
// later ones join while it is open, each adds its operations through the
// shared handle and declares itself done, and when the last one is done
// the transaction is committed once for all of them.
//
// Calling order of a client: auto_trans_begin_trans_e with its own queue;
// wait for CL_AUTO_TRANS_EVENT of type AUTO_TRANS_BEGIN_REPLY; on result 0
// add operations through the reply's handle (cl_config_create, _update,
// _delete_all) and call auto_trans_commit_trans_e; wait for the reply of
// type AUTO_TRANS_COMMIT_REPLY with the commit's outcome. A client whose
// begin reply carries a failure does not commit. The reply data is the
// receiver's to free (deleting the event does).
//
// Everything runs on the event thread: the queue "auto_trans" and the
// clients' queues are low-priority queues.
#pragma once

#include <cstdint>
#include <vector>

struct cl_event;
struct cl_event_queue;
struct cl_com_handle;
struct cl_config_handle;

enum : uint32_t {
    AUTO_TRANS_IDLE = 0,
    AUTO_TRANS_WAITING_ON_CDB_BEGIN = 1,
    AUTO_TRANS_WAITING_ON_CLIENT_COMMIT = 2,
    AUTO_TRANS_WAITING_ON_CDB_COMMIT = 3,
};

#define AUTO_TRANS_BEGIN_REPLY 1
#define AUTO_TRANS_COMMIT_REPLY 2

// Data of a CL_AUTO_TRANS_EVENT (16 bytes).
struct auto_trans_reply {
    int32_t result;                // 0, an errno value, or -1
    uint32_t type;                 // AUTO_TRANS_BEGIN_REPLY or _COMMIT_REPLY
    cl_config_handle *trans_info;  // the shared handle
};

struct auto_trans_state_data {
    uint32_t state = AUTO_TRANS_IDLE;
    int client_count = 0;
    std::vector<cl_event_queue *> clients; // one entry per join, in join order
    cl_config_handle *trans_info = nullptr;
    cl_com_handle *cluster_handle = nullptr;
};

extern auto_trans_state_data auto_trans_data;
extern cl_event_queue *auto_trans_event_queue;

// Start-up in the daemon: opens the local cluster handle, then as
// auto_trans_setup.
void auto_trans_init(void);
// Creates the queue "auto_trans" and empties the state; the cluster
// handle is the one the shared connections are opened on.
void auto_trans_setup(cl_com_handle *cluster_handle);
// Test aid: drops the shared transaction and deletes the queue.
void auto_trans_teardown(void);

// Joins the shared transaction: 0, or -1 with errno (EBUSY while the
// commit is under way; the begin's error when it cannot be started).
int auto_trans_begin_trans_e(cl_event_queue *client);
// The calling client is done adding operations.
void auto_trans_commit_trans_e(void);

int auto_trans_event_get_result(const void *reply);
uint32_t auto_trans_event_get_type(const void *reply);
cl_config_handle *auto_trans_event_get_trans_info(const void *reply);

void auto_trans_event_handler(cl_event *event);
