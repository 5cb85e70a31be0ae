// Module versions: the protocol versions the whole cluster agrees on.
//
// Every node declares, per module, the version it supports; when all nodes
// are up, the coordinator asks every node (remote port 16) for its list and
// stores, per module, the lowest version reported ("A.0.0.0" for a module
// that some node lacks) as the module's configured version in the
// configuration database ("/module_versions/<id>", "/cluster/security"), in
// one transaction, retried every two seconds while it fails. Every node
// follows changes of those objects: registered queues receive a
// CL_MODULE_VERSION_EVENT, and clients without a queue make the node ask
// membership for a cluster reformation.
//
// Messages on remote port 16 (32-bit big-endian words):
//   query  20 bytes: type 3, version 2, minimum version 1, 2, 0
//   reply  20-byte header (type 4, version 2, minimum 2, data offset 20,
//          data length) and the text of a cl_map: "num_modules",
//          "module[i].module_id", "module[i].module_version"
//   old reply 56 bytes: 1, 1, 1, 0, "A.3.0.0" at byte 16, zeros
//   error reply 56 bytes: 1 and zeros
//
// What other subsystems supply (the daemon's auto transaction, reads and
// change callbacks of the node's configuration database, the reformation,
// the cluster status, remote port 16) is reached directly; each of them can
// be replaced through module_version_hooks. All events arrive on the
// low-priority queue "Module Version Module"; the replies of the auto
// transaction are its CL_AUTO_TRANS_EVENT (auto_trans.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct cl_event;
struct cl_event_queue;
struct cl_comm_msg_t;

#define MODULE_VERSION_REMOTE_PORT 16
#define MODULE_VERSION_QUERY_REQ 3
#define MODULE_VERSION_QUERY_REP 4
#define MODULE_VERSION_QUERY_LEN 20
#define MODULE_VERSION_REPLY_HEADER 20
#define MODULE_VERSION_OLD_REPLY_LEN 56
#define MODULE_VERSION_UNKNOWN "Unknown"
#define MODULE_VERSION_LOWEST "A.0.0.0"
#define MODULE_VERSION_SECURITY_ID "/cluster/security"
#define MODULE_VERSION_SECURITY_DEFAULT "A.3.0.0"
#define MODULE_VERSION_RETRY_USEC 2000000

// The data of a CL_MODULE_VERSION_EVENT.
struct module_version_event_data {
    char module_id[64];  // last path component, e.g. "security"
    char version[64];
};

typedef void (*module_version_trans_fn)(void *trans, const char *version);

// Every member may stay empty: the daemon's own service is used.
struct module_version_hooks_t {
    // The value at path in the node's committed database: 0 (value set),
    // ENOENT without object, another errno on failure (empty: the
    // in-daemon lookup).
    int (*db_get)(const char *path, std::string *value);
    // Change callbacks of the node's database on pattern and below,
    // delivered as CL_CONFIG_EVENT to queue. 0 or an errno (empty: the
    // in-daemon change callback).
    int (*db_watch)(const char *name, const char *pattern, cl_event_queue *queue);
    // Joins the daemon's auto transaction; the begin reply comes as a
    // CL_AUTO_TRANS_EVENT on queue. 0, or non-zero when refused at once
    // (empty: auto_trans_begin_trans_e).
    int (*trans_begin)(cl_event_queue *queue);
    // In the open transaction (the reply's handle): updates the object at
    // path, or creates it, with value (stored with its NUL). 0 or an errno
    // (empty: cl_config_update or cl_config_create on the handle).
    int (*trans_set)(void *trans, const char *path, const char *value);
    // This module is done with the auto transaction; the commit reply comes
    // as a CL_AUTO_TRANS_EVENT. 0, or non-zero when refused at once (empty:
    // auto_trans_commit_trans_e).
    int (*trans_commit)(void *trans, cl_event_queue *queue);
    // Asks membership for a cluster reformation now (empty:
    // cl_initiate_cluster_reformation).
    void (*initiate_reformation)(void);
    // Status callbacks on the local cluster status entry (empty: the status
    // store's). 0 or an errno.
    int (*status_watch)(cl_event_queue *queue);
    // Remote port 16 (empty: the remote communication layer's bind, send
    // with replies to queue, and reply).
    int (*comm_bind)(cl_event_queue *queue);
    int (*comm_query_all)(const void *data, uint32_t len, cl_event_queue *queue);
    int (*comm_reply)(const cl_comm_msg_t *msg, const void *data, uint32_t len);
};
extern module_version_hooks_t module_version_hooks;
// Delay of the transaction retry timer, microseconds.
extern uint32_t module_version_retry_usec;

// Module start-up: 0. Stops the daemon when a binding or a callback cannot
// be set up.
int module_version_init(void);
// Tears everything down (end of the daemon, tests).
void module_version_shutdown(void);

// Declares this node's supported version of a module (none: the built-in
// default; an id without one is an assertion).
void module_version_set_supported(const char *module_id, const char *version);
// The configured version ("Unknown" when the database has none), or none
// for a module never declared here.
const char *module_version_get_configured(const char *module_id);
void module_version_reg_callback(const char *module_id, cl_event_queue *queue);
void module_version_unreg_callback(const char *module_id, cl_event_queue *queue);
void module_version_reg_trans_callback(const char *module_id, module_version_trans_fn fn);
void module_version_unreg_trans_callback(const char *module_id);

// The handler of "Module Version Module".
void module_version_event_handler(cl_event *event);
cl_event_queue *module_version_queue(void);

// Codecs of the port-16 messages.
std::vector<uint8_t> module_version_build_query(void);
std::vector<uint8_t> module_version_build_reply(void);
std::vector<uint8_t> module_version_build_old_reply(void);
std::vector<uint8_t> module_version_build_error_reply(void);

// State, for tests and the log: 0 idle, 1 transaction open, 3 waiting to
// retry; the pending changes.
int module_version_trans_state(void);
std::vector<std::pair<std::string, std::string>> module_version_pending(void);
