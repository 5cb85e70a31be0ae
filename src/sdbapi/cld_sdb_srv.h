// The cluster daemon's status database server: local service 11.
//
// Programs of the node create, set, read and delete status entries, look up
// many at once and register callbacks through the SDBAPI messages of
// sdbapi_msg.h. Each local-communication port is one client. The server
// keeps three tables: the clients (by port), the entries clients created
// (with their access tokens and clean-up rules) and the callback records
// clients registered (one per type, name and priority). When a port closes
// its registrations go, transient values are emptied and transient entries
// deleted. Requests in the A.11.12 layout are converted in and their
// replies converted back. Status events reach the clients as op 13
// messages; clients with a time-out are served one at a time and the
// event's priority level stays open until the last has answered.
//
// Everything runs on the event queue "sdbapi" (the event thread), one event
// at a time, so the tables have no lock. What arrives from clients is outside
// input: every offset and length is checked against the bytes received.
//
// Runs inside hxcored only (hxcored_core). The server reaches the local IPC
// server and the node through srv_sdb_ops: srv_sdb_init installs the real
// calls; tests install recording ones with srv_sdb_start.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <vector>

struct cl_event;
struct cl_event_queue;
struct cl_local_msg;
struct st_request;

// Entry types that the daemon itself writes: a client may not create (and
// so get the token of) an existing entry of these.
bool srv_sdb_daemon_owned_type(uint32_t type);

// The calls the server makes outside itself.
struct srv_sdb_ops {
    int (*reply)(cl_local_msg *msg, const void *data, size_t length);
    // A message (flags 1) or a request (flags 2, answered by a
    // CL_LOCAL_REPLY_EVENT with key on queue) to a port on service 11.
    int (*send_e)(uint32_t port, const void *data, size_t length, uint32_t flags,
                  const struct timeval *timeout, void *key, cl_event_queue *queue);
    // Ask for a CL_LOCAL_COMM_EVENT on queue when the port closes.
    int (*port_bind_e)(uint32_t port, void *data, cl_event_queue *queue);
    int (*disconnect)(uint32_t port);
    void (*free_msg)(cl_local_msg **msg);
    // The kernel-verified pid of the port's peer, 0 when unknown.
    uint32_t (*peer_pid)(uint32_t port);
    // Halts this node; does not return in the daemon.
    void (*halt)(const char *reason);
};

// Binds service 11 to a new queue "sdbapi" with the real calls. Stops the
// daemon when the bind fails.
void srv_sdb_init(void);

// Starts the server with empty tables on queue (whose handler, or the test,
// passes each event to srv_sdb_event_handler). srv_sdb_stop forgets every
// table and unfinished synchronous notification (acknowledging its status
// request); for tests.
void srv_sdb_start(cl_event_queue *queue, const srv_sdb_ops *ops);
void srv_sdb_stop(void);
cl_event_queue *srv_sdb_queue(void);

// The handler of "sdbapi"; owns the event.
void srv_sdb_event_handler(cl_event *event);
// One client request; the message is freed here.
void srv_sdb_services_requests(cl_local_msg *msg);
// A client port closed.
void srv_sdb_handle_client_port_close(uint32_t port);
// One status event for the server's callbacks; st_done is called for it
// here, or at the end of the synchronous notification it starts.
void srv_sdb_process_callbacks(st_request *request);
// The answer (status 0), closed port (103) or time-out (110) of a
// synchronous notification; reply may be null and is freed here.
void srv_sdb_sync_reply(void *key, int status, cl_local_msg *reply);

// In-process create and delete for other threads of the daemon (never the
// event thread, which serves them): the same as a client's op 1 and op 3,
// answered with the raw result (0, 17 the server has the entry, 2 no such
// entry, 13 wrong token, or the status database's error). Entry flags 1
// permanent, 2 transient (kept until deleted: no port to close).
int srv_sdb_st_create(uint32_t client_id, uint32_t type, const char *name, uint32_t token_size,
                      const void *token, uint32_t flags);
int srv_sdb_st_delete(uint32_t type, const char *name, uint32_t token_size, const void *token);

// Logs the three tables at level 4.
void srv_sdb_print_info(void);

// ---- the A.11.12 layout

// The current-layout form of an old request of len bytes, or an empty
// vector (logged) when it cannot be converted: not the old mark, an op
// without an old form, or a body that does not fit what was received.
std::vector<uint8_t> srv_sdb_convert_1112_msg(const void *old, uint32_t len);
// The old-layout form of a current reply (ops 2, 4, 6, 8, 10, 12, 13, 14).
std::vector<uint8_t> srv_sdb_1112_reply(const void *reply, uint32_t len);
// Fills the 40-byte old reply header.
void init_1112_reply_msg(void *msg, uint32_t op, uint32_t status, uint32_t client_id,
                         uint32_t body_length);
