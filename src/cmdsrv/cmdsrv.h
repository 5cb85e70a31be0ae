// The command server of hxcored: carries out the administrative requests
// of commands (package operations through the package coordinator, node
// halts, status queries, the safety timer, audit texts, flight-recorder
// dumps) and serves the command servers of the other members on remote
// port 3.
//
// Shape. A command's request reaches the server as a cs_request: the
// received bytes and where they came from (the user and host names of a
// local port, and how to answer it). cs_local_request() judges it (length,
// version, privilege, node and package) and either answers at once or
// hands it to a handler that answers later, from a remote reply, a timer
// or a status event. Every request is answered exactly once through its
// origin's reply function and then freed. Requests of other command
// servers arrive as CL_REMOTE_MSG_EVENT of remote port 3 and are answered
// with cl_comm_reply. Everything runs on the event thread in the handler of
// the low-priority queue "Command server", one event at a time, so the
// module's state needs no lock.
//
// Everything the server does outside itself (sends, timers, lookups in the
// configuration and status databases, the safety timer, the daemon's
// shutdown) goes through one table of functions, cs_env; the daemon uses
// the default table, tests put their own in its place.
//
// Log lines use module 9 ("CSV").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmdcln/cs_msg.h"

struct cl_event;
struct cl_event_queue;
struct cl_chain;
struct cl_chain_link;
struct cl_comm_msg_t;
struct st_request;

// Privileges of users (role-based access).
#define CS_PRIV_MONITOR 10
#define CS_PRIV_PKG_ADMIN 20
#define CS_PRIV_FULL_ADMIN 30
#define CS_PRIV_ROOT 40

// Key types of requests that wait for something.
#define CS_PKG_KEY 1
#define CS_HALT_KEY 2
#define CS_STATUS_KEY 3
#define CS_AUDIT_KEY 7
#define CS_FR_DUMP_KEY 8

#define CS_REMOTE_PORT 3
#define CS_PKG_REMOTE_PORT 2
#define CS_SEND_FLAGS 18         // include the local node, reply wanted
#define CS_PKG_SEND_FLAGS 146
#define CS_PKG_RETRY_SECS 5
#define CS_PKG_RETRY_MAX 5       // timers; the command is sent at most six times
#define CS_HALT_WAIT_SECS 500
#define CS_HALT_REPLY_DELAY_SECS 3
#define CS_HOST_MAX 40

#define CS_PKG_RETRY_TIMER "cmdsrv pkg retry timeout"
#define CS_HALT_TIMER "cmdsrv halt timeout"
#define CS_HALT_DELAY_TIMER "cmdsrv halt reply delay"

// Daemon id of the cluster daemon in a dump request.
#define CS_DAEMON_HXCORED 1

// A command's request, owned by the server from cs_local_request() until
// it is answered. The origin's reply function sends the reply bytes and
// gives 0, 107 when the command's port has gone, or another errno; the
// release function frees what the origin holds. Both are called once.
struct cs_request {
    const uint8_t *data;          // the request bytes (the origin's)
    uint32_t length;              // bytes received
    char user[65];
    char host[CS_HOST_MAX + 1];   // "localhost" for a Unix-socket port
    void *origin;
    int (*reply)(void *origin, const void *data, uint32_t length);
    void (*release)(void *origin);
};

// The server's outward calls. A null member is a fatal misuse.
struct cs_env {
    // cl_comm_send_e on remote port `port` to the one node, with a reply
    // wanted, no time-out, the flags and the key; the reply comes as a
    // CL_REMOTE_REPLY_EVENT on the server's queue. 0 or an errno.
    int (*send)(uint32_t port, uint32_t node, const void *data, uint32_t length, uint32_t flags, void *key);
    int (*reply)(const cl_comm_msg_t *msg, const void *data, uint32_t length);
    // One-shot timers on the server's queue (CL_TIMER2_EVENT, user data key).
    void (*timer_start)(const char *name, int32_t index, uint32_t secs, void *key);
    void (*timer_stop)(const char *name, int32_t index);
    // Role privilege of user on host for the package ("" none): 0, 10-40.
    int (*privilege)(const char *user, const char *host, const char *pkg);
    // This node's name: 0 or an errno.
    int (*hostname)(char *buf, size_t size);
    // A node's id by name: 0, 2 unknown, or another value when the
    // membership summary could not be read.
    int (*node_id)(const char *name, uint32_t *id);
    // A package's id by name: 0, or 2 when there is none.
    int (*package_id)(const char *name, uint32_t *id);
    // The cluster status value (CLUSTER_STATUS_NAME): 0 with a copy the
    // caller frees with free_status, or an errno.
    int (*cluster_status)(void **value, uint32_t *size);
    void (*free_status)(void **value);
    // One status entry of the local store (node 0 = this node).
    int (*get_status)(uint32_t node, uint32_t type, const char *name, void **value, uint32_t *size);
    // Priority-0 callback on this node's cluster status entry.
    int (*status_callback_set)(void *key);
    void (*status_callback_delete)(void);
    void (*status_done)(st_request *req);
    int (*safety_on)(void);
    int (*safety_off)(void);
    int (*set_reboot)(void);
    int (*set_panic)(void);
    // cld_shutdown(complete, force, detach).
    void (*shutdown)(void (*complete)(int status), int force, int detach);
    void (*link_done)(cl_chain *chain, cl_chain_link *link);
    uint32_t (*local_node_id)(void);
};

// The daemon's table (the real calls).
extern const cs_env cs_default_env;
// Replaces the table (null: the default); tests only, before requests run.
void cs_set_env(const cs_env *env);

// The flight recorder's manual dump, set when the recorder is linked into
// the daemon: starts a dump of the whole ring to path and later calls
// cs_fr_manual_dump_completed(key, result) exactly once; 0, or an errno
// when no dump was started. Null: no recorder, dump requests get 13.
extern int (*cs_fr_manual_dump_hook)(const char *path, void *key);

// Start: creates the queue "Command server" and binds remote port 3.
// 0, or 1 when the queue cannot be made. The local service is bound by
// cl_cmdsrv_init() beside it.
int cs_start(void);
// The daemon's start of the server: cs_start, local service 1 (custom
// security) and the flight recorder's manual dumps. 0, or what failed.
int cl_cmdsrv_init(void);
// The queue alone (tests that drive the server without remote ports).
int cs_create_queue(void);
// Deletes the queue and forgets every request in flight (tests, end).
void cs_stop(void);
cl_event_queue *cs_queue(void);

// The queue's handler.
void cmdsrv_event_handler(cl_event *event);
// Where CL_LOCAL_MSG_EVENTs go: set by the local binding.
extern void (*cs_local_event_fn)(cl_event *event);

// A command's request (see cs_request). Takes ownership.
void cs_local_request(cs_request *req);
// A request of another command server (the event's cl_comm_msg_t; taken).
void cs_remote_msg(cl_comm_msg_t *msg);

// The "cmdsrv" link of the daemon's shutdown chain.
void cs_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
// The recorder's answer to a dump started through cs_fr_manual_dump_hook.
void cs_fr_manual_dump_completed(void *key, int result);

// Names for log lines.
const char *cs_key_type_name(int type);
const char *cs_get_priv_name(uint32_t op);
// 1 when a user of privilege priv may run op (first match as logged).
int cs_user_has_privilege(uint32_t op, int priv);

// Builds the 40-byte reply header: op, 4, 1, 4, 4, result, 0, 0, 0, style.
void cs_build_reply(uint8_t out[CS_HDR_LEN], uint32_t op, uint32_t result, uint32_t style);

// Copies text into out (out_size bytes with the NUL), with every control
// character and backslash written as a backslash escape (\n, \t, \\,
// \xHH), cut at a whole escape.
void cs_escape_text(const char *text, char *out, size_t out_size);

// Module state for tests: halts waiting, keys alive, command id.
size_t cs_halt_list_length(void);
size_t cs_keys_alive(void);
uint32_t cs_cmd_id_value(void);
