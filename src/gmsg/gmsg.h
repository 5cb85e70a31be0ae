// Group messaging: the node-to-node transport of the cluster daemon, and
// the remote communication API ("rcomm", cl_comm_*) that the daemon's
// modules use on top of it.
//
// Every configured node is a member; every heartbeat address of a member is
// a route: a datagram route (UDP) and, unless the address is a multicast
// group, a TCP twin. Between two members the one with the lower id opens a
// TCP connection per heartbeat address and both exchange an identity
// message before the route carries requests, replies and pings; heartbeats,
// kill messages and member resets travel as datagrams over the same
// sockets. Numbered ports tie incoming requests to event queues.
//
// Calling order of the daemon (membership): cl_comm_set_version(2),
// cl_comm_init(2, 0), cl_gmsg_init, cl_gmsg_bind(3, ...),
// cl_gmsg_state_subscribe, cl_gmsg_configure; then cl_gmsg_set_members for
// every new membership. The transport reports READY for an incarnation (or
// ERROR) as CL_GMSG_STATE_EVENT on every subscribed queue.
//
// Threads: every entry point takes gmsg_lock for its whole run; the socket
// handlers run on the select loop's thread, the timers on the low-priority
// queue "gmsg". Events are posted under the lock, never handled under it.
//
// Results are 0, or -1 with errno, unless stated otherwise. The cl_comm_
// sends return an errno value directly.
#pragma once

#include <stdint.h>

#include <atomic>

#include "utils/core/cl_log.h"

struct cl_event_queue;
struct cl_var_buf;
struct cl_chain;
struct cl_chain_link;
typedef struct yo yo;

// --- the 56-byte message header ---------------------------------------------

#define GMSG_HEADER_LEN 56
#define GMSG_REVISION 3          // what we send in word 0
#define GMSG_VERSION 2           // what we send in word 1
#define GMSG_MAX_VERSION 3       // newest version a receiver takes

#define IDENTITY_OP 1
#define REQUEST_OP 2
#define REPLY_OP 3
#define PING_OP 4
#define MEMBER_RESET_OP 5

struct gmsg_header {
    uint32_t revision;
    uint32_t version;
    uint32_t op;
    uint32_t reserved;
    uint32_t sender_id;
    uint32_t instance;
    uint32_t request_id;
    uint32_t message_id;
    uint32_t port;
    uint32_t incarnation;
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t destination_ids_offset;
    uint32_t num_destination_ids;
};

// Field-by-field big-endian codec of the 56 bytes.
void gmsg_header_encode(const gmsg_header *h, uint8_t out[GMSG_HEADER_LEN]);
void gmsg_header_decode(const uint8_t in[GMSG_HEADER_LEN], gmsg_header *h);

// Name of an op for log lines ("IDENTITY_OP" .. "MEMBER_RESET_OP", "N/A").
const char *gmsg_op_name(uint32_t op);

// Clears h and fills it for a new message from this daemon: revision,
// version, op, sender, instance, request id (0 = the next of the counter),
// port, incarnation, data offset and length. Message id and destination
// words stay 0. Logs the "Sending ..." line at level 5.
void gmsg_setup_header(gmsg_header *h, uint32_t op, uint32_t port, uint32_t request_id,
                       uint32_t data_length, cl_clogh *log);

// --- ports, states and statuses --------------------------------------------

// Group-messaging ports in use.
#define GMSG_PORT_HEARTBEAT 2
#define GMSG_PORT_CM2 3
#define GMSG_PORT_KILL 14

// Member states.
#define GMSG_MEMBER_UNUSED 0
#define GMSG_MEMBER_CONFIGURED 1
#define GMSG_MEMBER_EXPECTED 2
#define GMSG_MEMBER_READY 3
#define MEMBER_CLOSING 4
#define GMSG_MEMBER_ERROR 5

// Route socket states (the transport's own SOCKET_* are another set).
#define GMSG_SOCKET_UNUSED 0
#define SOCKET_CONNECTING 1
#define SOCKET_IDENTIFYING 2
#define GMSG_SOCKET_IDENTIFIED 3
#define GMSG_SOCKET_READY 4
#define GMSG_SOCKET_FULL 5
#define GMSG_SOCKET_ERROR 6

// Transport states.
#define GMSG_TRANSPORT_UNUSED 0
#define GMSG_TRANSPORT_IN_PROGRESS 1
#define GMSG_TRANSPORT_READY 2
#define GMSG_TRANSPORT_ERROR 3

// Reply statuses (cl_gmsg_status_strings).
#define GMSG_REPLY_OK 0
#define GMSG_REPLY_PENDING 1
#define GMSG_REPLY_TIMED_OUT 2
#define GMSG_REPLY_CLOSED 3
extern const char *const cl_gmsg_status_strings[4];

#define CL_GMSG_SEND_INCLUDE_LOCAL 1
#define CL_GMSG_SEND_EXCLUDE_LOCAL 2
#define CL_GMSG_NO_REPLIES 1
#define CL_GMSG_WANT_REPLIES 2

const char *gmsg_member_state_name(int state);
const char *gmsg_socket_state_name(int state);
const char *gmsg_transport_state_name(int state);

// --- records handed to other modules ----------------------------------------

// Payload of CL_GMSG_STATE_EVENT and of cl_gmsg_get_state.
struct gmsg_state {
    uint32_t incarnation;
    uint32_t num_members;
    uint32_t *members;          // ids of the EXPECTED or READY members
    int transport_state;
};

// A received request (data of CL_GMSG_REQUEST_EVENT).
struct gmsg_request {
    uint32_t sender;
    uint32_t port;
    uint32_t incarnation;
    uint32_t request_id;
    cl_event_queue *user_queue;
    void *message;              // the whole received message, or none
    void *data;                 // inside message, or a private copy
    uint32_t data_length;
};

struct gmsg_reply {
    uint32_t member_id;
    uint32_t incarnation;
    int status;
    void *message;
    void *data;
    uint32_t data_length;
};

// A completed reply set (data of CL_GMSG_REPLY_EVENT).
struct gmsg_replies {
    uint32_t port;
    uint32_t request_id;
    cl_event_queue *reply_queue;
    void *key;
    int status;
    uint32_t num_replies;
    gmsg_reply **replies;       // one per destination, in destination order
};

// --- tunables and limits ----------------------------------------------------

extern uint32_t gmsg_quick_reconnect_interval; // seconds
extern uint32_t gmsg_max_route_timeout_msecs;
extern uint32_t gmsg_ping_interval;            // seconds
// Limit of local connections of the daemon's local communication server
// (atomic: a reconfiguration recomputes it while the server's thread
// reads it).
extern std::atomic<int> cl_comm_max_local_fds;
#define CL_COMM_MIN_LOCAL_FDS 32

// --- configuration, ports and shutdown ----------------------------------------

// Once, before any bind or configure. Binding the IPv4 datagram send socket
// fails: "Failed to bind to ..." and exit status 1 (address trouble) or an
// internal error.
void cl_gmsg_init(cl_clogh *log);

// Builds and installs a configuration from the cluster's yo view (a
// "members" list); reconfiguring keeps established connections and message
// ids. The local node is the member named like the host. Nothing after
// shutdown.
void cl_gmsg_configure(yo *config, uint32_t local_member_id, cl_clogh *log);

// Binds / unbinds a port. Binding a bound port or unbinding a free one is
// an internal error. Nothing after shutdown.
void cl_gmsg_bind(uint32_t port, const char *name, cl_event_queue *event_queue,
                  cl_event_queue *user_queue, cl_clogh *log);
void cl_gmsg_unbind(uint32_t port, cl_clogh *log);

// Stops timers, drops pending reply sets without events, closes every
// socket and forgets the configuration, ports and subscriptions.
void cl_gmsg_shutdown(cl_clogh *log);

// The state dump at level 3.
void gmsg_dump(cl_clogh *log);

// --- membership and state ---------------------------------------------------

void cl_gmsg_set_members(uint32_t incarnation, const uint32_t *ids, uint32_t count, cl_clogh *log);
void cl_gmsg_state_subscribe(cl_event_queue *queue, void *value, cl_clogh *log);
void cl_gmsg_state_unsubscribe(cl_event_queue *queue, void *value, cl_clogh *log);
// A snapshot (none after shutdown); freed with cl_gmsg_delete_state.
gmsg_state *cl_gmsg_get_state(cl_clogh *log);
void cl_gmsg_delete_state(gmsg_state **state);
void cl_gmsg_state_to_string(const gmsg_state *state, cl_var_buf *buf);
// READY members other than the local one; 0 after shutdown.
int cl_gmsg_get_remote_ready_members(void);
// The local member's id (0 while none is configured); 1 when id is a
// configured member, else 0.
uint32_t cl_gmsg_local_member_id(void);
int cl_gmsg_is_configured_member(uint32_t id);
// Test aid: closes the second of two usable routes of every remote member.
void cl_gmsg_test_reconnect(cl_clogh *log);

// --- sending ----------------------------------------------------------------

// ids none: every READY member (local one per local_mode). 0 or -1 with
// ENOTCONN (shut down, local member not READY, destination not configured
// or not READY, no route took it, port not bound locally) or ECONNABORTED
// (some destinations reached). With replies wanted, 0 and ECONNABORTED both
// promise one CL_GMSG_REPLY_EVENT on reply_queue carrying key; in the
// partial case the unreached destinations' replies are CLOSED.
int cl_gmsg_send_request(uint32_t port, const uint32_t *ids, uint32_t count, int local_mode,
                         int reply_mode, uint32_t timeout_usec, const void *data, uint32_t len,
                         cl_event_queue *reply_queue, void *key, cl_clogh *log);
int cl_gmsg_send_reply(const gmsg_request *req, const void *data, uint32_t len, cl_clogh *log);
// Datagrams, no replies. ids none: every configured member, local included.
int cl_gmsg_send_udp(uint32_t port, const uint32_t *ids, uint32_t count, const void *data,
                     uint32_t len, cl_clogh *log);
// Gathered sends. A route gathers the framed messages in a buffer of its
// own and sends them in one write: a burst crosses the network in a few
// large segments, not in a write and a segment each. A route's messages
// always leave in order: any send that does not gather on a route sends
// what the route gathered first; a route also sends once it gathered
// 256 KiB; what a route gathered is dropped with its connection.
//
// A burst of sends of the calling thread: while it holds, everything it
// sends on the members' TCP routes gathers; the release sends it. A caller
// holds only around a loop of sends of its own and releases before it
// returns to its events.
void cl_gmsg_hold_tcp_sends(bool hold, cl_clogh *log);
// Batched sends of the calling thread. Between cl_gmsg_batch_sends(true)
// and (false), the first message a TCP route takes in the current send
// pass leaves at once; the ones after it gather until the pass ends
// (cl_gmsg_end_send_pass), so that a run of events each answering or
// sending to the same members leaves in large segments. Another thread's
// send on a gathering route sends what gathered first: it never waits for
// the pass. The event thread ends a pass after each of its delivery
// passes.
void cl_gmsg_batch_sends(bool on);
void cl_gmsg_end_send_pass(void);

void cl_gmsg_delete_request(gmsg_request **req);
void cl_gmsg_delete_replies(gmsg_replies **set);
void cl_gmsg_delete_reply(gmsg_reply **reply);
gmsg_reply *cl_gmsg_lookup_reply(gmsg_replies *set, uint32_t member_id);

// --- remote communication API -------------------------------------------------

#define CL_CM2 2
#define CL_COMM_NO_REPLY 0x01
#define CL_COMM_INCLUDE_LOCAL 0x10
#define CL_COMM_DATAGRAM 0x40

struct cl_comm_msg_t {
    uint32_t node_id;
    uint32_t port_id;
    uint32_t service;
    uint32_t flags;
    uint32_t request_id;
    uint32_t status;
    void *data;
    uint32_t data_length;
    gmsg_request *gmsg_req;
    gmsg_reply *gmsg_rep;
};

struct cl_comm_replies {
    void *key;
    uint32_t status;
    cl_comm_msg_t *replies;
    uint32_t num_replies;
};

extern int rcomm_version;

// Group-messaging port of a remote port and back; -1 for one not in use.
int cl_comm_gmsg_port(uint32_t remote_port);
int cl_comm_remote_port(uint32_t gmsg_port);

void cl_comm_set_version(int version);
void cl_comm_init(int version, int unused);
int cl_comm_bind_e(uint32_t service, uint32_t remote_port, cl_event_queue *queue);
int cl_comm_send_e(uint32_t service, uint32_t remote_port, const uint32_t *node_ids, uint32_t count,
                   const void *data, uint32_t size, uint32_t timeout_usec, uint32_t flags, void *key,
                   cl_event_queue *reply_queue);
int cl_comm_send(uint32_t service, uint32_t remote_port, const uint32_t *node_ids, uint32_t count,
                 const void *data, uint32_t size, uint32_t flags, cl_comm_replies **replies);
int cl_comm_reply(const cl_comm_msg_t *msg, const void *data, uint32_t size);
// cl_gmsg_hold_tcp_sends for a burst of cl_comm_send_e calls.
void cl_comm_hold_sends(int hold);
// cl_gmsg_batch_sends for one event's sends and replies.
void cl_comm_batch_sends(int on);
void cl_comm_free(cl_comm_msg_t **msgs, uint32_t n);
// Frees a reply record and its array (what deleting the reply event does).
void cl_comm_free_replies(cl_comm_replies **replies);
// The shutdown-chain link "rcomm".
void cl_comm_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
