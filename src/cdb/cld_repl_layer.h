// The replication message layer: the entry of every replication message
// that reaches this daemon on remote service 10. It checks each message
// against the bytes received and its version, records it in the ring of
// processed messages, answers the release query (150) itself and refuses
// what it cannot handle with a simple reply of type 1.
//
// Runs on the event thread (queue "cdb"); the ring needs no lock.
#pragma once

#include <cstdint>

#include "cdb/cdb_trans_id.h"
#include "cdb/cld_repl_msg.h"

struct cl_comm_msg_t;
struct cl_event;
struct cl_event_queue;

#define CDB_REMOTE_SERVICE 10
#define CDB_PROCESSED_MSGS 100

// One record of the ring; read only from a core image or a live process.
struct cdb_processed_msg {
    char time[28];              // "%b %d %H:%M:%S", empty when unknown
    uint32_t sent;              // 1 sent by this node, 0 received
    uint32_t msgtype;
    uint32_t incarnation;
    uint32_t node;
    cdb_trans_id id;
    uint32_t status;
    uint32_t state;
    uint32_t flags;
    uint32_t data_version;
    uint32_t next_data_version;
};

extern cdb_processed_msg cdb_processed_msg_queue[CDB_PROCESSED_MSGS];
extern uint32_t cdb_next_processed_msg;   // written next, 0 to 99
extern uint32_t cdb_next_data_version;    // data version the open commit will give

// How a direct reply leaves (cl_comm_reply); replaceable by tests.
typedef int (*cdb_reply_fn)(const cl_comm_msg_t *msg, const void *data, uint32_t size);
extern cdb_reply_fn cdb_comm_reply;

// Clears every ring record and the index.
void cdb_clear_processed_msgs(void);

// Binds remote service 10 to queue; a failure stops the daemon with
// "Unable to bind to remote communication services.\n".
void cdb_comm_setup(cl_event_queue *queue);

// For a CL_REMOTE_MSG_EVENT of the "cdb" queue: takes the record, deletes
// the event and hands the record to cdb_msg.
void cdb_remote_msg_handler(cl_event *event);

// Checks, records and dispatches one received message; owns msg.
void cdb_msg(cl_comm_msg_t *msg);

// The 84-byte simple reply (types 1 to 3) as the direct reply to msg;
// returns what the send returned.
int cdb_simple_reply(const cl_comm_msg_t *msg, uint32_t reply_type, uint32_t status);

// The 68-byte version reply (151, or 2 refusing a 150) with this daemon's
// release; a failed send is logged.
int version_reply(const cl_comm_msg_t *msg, uint32_t reply_type, uint32_t status);

// Ring writers: a received message (checked before), and a transaction
// reply this node sends (the encoded reply).
void cdb_queue_processed_msg(const cl_comm_msg_t *msg);
void cdb_store_trans_reply(const void *reply, uint32_t len);
// A home-node request this node sent (sent 1) or the coordinator's answer
// to one (sent 0).
void cdb_store_proxy_msg(uint32_t sent, uint32_t type, uint32_t incarnation, const cdb_trans_id *id,
                         uint32_t status, uint32_t state);
