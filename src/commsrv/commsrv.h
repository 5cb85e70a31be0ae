// The command relay of the cluster daemon: a local process binds a relay id
// at its node's relay (local service 2); another local process, on any
// node, sends a request for that relay id to some or all nodes and gets
// back one answer that holds every node's status and reply.
//
// Local processes talk to the relay through the local IPC server; relays
// talk to each other on remote port 5. Every word of every relay message is
// a big-endian 32-bit integer and the first word is the op. Everything runs
// on the event thread through the low-priority queue "Commsrv".
//
// What arrives is checked before use: a relay request shorter than 32 bytes
// (36 with a reply time-out), or whose destination list or payload lies
// outside the message, is refused (status 1 to a local client, the 20-byte
// delivery reply of status 2 to a peer); a reply payload outside its
// message is never copied.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

struct cl_event_queue;
struct cl_chain;
struct cl_chain_link;
struct cl_local_msg;

#define CL_COMMSRV_REMOTE_PORT 5
#define CL_COMMSRV_LOCAL_SERVICE 2

// Ops.
#define CL_COMMSRV_BIND 1
#define CL_COMMSRV_BIND_ACK 2
#define CL_COMMSRV_REQUEST 3
#define CL_COMMSRV_DELIVERY 4
#define CL_COMMSRV_DELIVERY_REPLY 5
#define CL_COMMSRV_ANSWER 6

// Bind flag: the acknowledgement is the reply to the bind request.
#define CL_COMMSRV_BIND_REPLY 0x1

// Request flags.
#define CL_COMMSRV_ONE_WAY 0x01
#define CL_COMMSRV_ANSWER_AS_REPLY 0x10
#define CL_COMMSRV_INCLUDE_LOCAL 0x20
#define CL_COMMSRV_TIMEOUT 0x40

// Relay request fields (offsets).
#define CL_COMMSRV_REQ_ID 4
#define CL_COMMSRV_REQ_FLAGS 8
#define CL_COMMSRV_REQ_TAG 12
#define CL_COMMSRV_REQ_DEST_OFF 16
#define CL_COMMSRV_REQ_DEST_LEN 20
#define CL_COMMSRV_REQ_DATA_OFF 24
#define CL_COMMSRV_REQ_DATA_LEN 28
#define CL_COMMSRV_REQ_TIMEOUT 32
#define CL_COMMSRV_REQ_MIN_LEN 32

#define CL_COMMSRV_BIND_LEN 12
#define CL_COMMSRV_DELIVERY_HDR_LEN 24
#define CL_COMMSRV_REPLY_HDR_LEN 20
#define CL_COMMSRV_ANSWER_HDR_LEN 24
#define CL_COMMSRV_ENTRY_LEN 16

// Delivery-reply statuses.
#define CL_COMMSRV_REPLIED 0
#define CL_COMMSRV_OTHER_OP 1
#define CL_COMMSRV_NOT_DELIVERED 2
// Answer and node-entry statuses.
#define CL_COMMSRV_ALL_ANSWERED 0
#define CL_COMMSRV_FAILED 1
#define CL_COMMSRV_UNREACHABLE 3
#define CL_COMMSRV_LOST 4
#define CL_COMMSRV_TIMED_OUT 5

// The local IPC server calls the relay makes (the server's functions of the
// same names, with the same results). The daemon fills them; while they are
// empty the relay cannot start.
struct cl_commsrv_local_ops {
    int (*bind_e)(uint32_t service_id, cl_event_queue *queue, uint32_t flags);
    int (*port_bind_e)(uint32_t port, void *data, cl_event_queue *queue);
    int (*send_e)(uint32_t port, uint32_t service_id, const void *data, size_t length, uint32_t flags,
                  const struct timeval *timeout, void *key, cl_event_queue *queue);
    int (*reply)(cl_local_msg *msg, const void *data, size_t length);
    void (*free_msg)(cl_local_msg **msg);
};
extern cl_commsrv_local_ops cl_commsrv_local;

// Creates "Commsrv", binds remote port 5 and local service 2 and watches
// the local "CLUSTER_STATUS_NAME"; a failure stops the daemon. Once.
void cl_commsrv_init(void);
// The "commsrv" link of the shutdown chain and its backward function.
void cl_commsrv_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
void cl_commsrv_cancel_shutdown(cl_chain *chain, cl_chain_link *link, void *data);

// The relay's queue (none before cl_commsrv_init).
cl_event_queue *cl_commsrv_queue(void);
// Number of relay ids bound, and the port holding relay id (0 when none).
size_t cl_commsrv_bound_count(void);
uint32_t cl_commsrv_bound_port(int32_t relay_id);
