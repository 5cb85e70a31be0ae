// The database proxy for local programs: local service 10 of the daemon's
// local IPC server. Each caller's privilege is checked; lookups and the
// single changes of an open transaction are answered by the engine from
// this node's copy; begin, commit and rollback go to the configuration
// coordinator and are answered when it has answered (sent again after a
// lost coordinator, held back during a reformation). Change callbacks that
// programs register are delivered to their ports; a program that lets its
// begun transaction sit for 300 s, or whose port closes, has it aborted.
//
// Everything runs on the event thread, from the queue "CDB_PROXY".
#pragma once

#include <cstdint>

struct cl_event;
struct cl_local_msg;
struct cdb_trans;
struct cl_comm_replies;

#define CDB_PROXY_BEGIN_TIMER "cdb proxy begin"
#define CDB_PROXY_BEGIN_TIMEOUT_SECS 300
#define CDB_PROXY_CALLBACK_TIMEOUT_SECS 150
#define CDB_PROXY_REPLY_LEN 100
// Callback flag: told of the commit only, without waiting for the program.
#define CDB_PROXY_CALLBACK_ASYNC 2

extern int cdb_proxy_suspended;
// Seconds a program may keep a begun transaction without commit or
// rollback, and seconds it has to answer a callback message.
extern uint32_t cdb_proxy_begin_timeout;
extern uint32_t cdb_proxy_callback_timeout;
extern uint32_t next_available_cdb_proxy_callback_id;

// Binds local service 10 to the proxy's queue and installs the engine's
// callback hooks. A failed bind stops the daemon.
void cdb_proxy_init(void);
void cdb_proxy_suspend(void);
// The local programs' held-back work, taken up again (called by
// cdb_proxy_resume).
void cdb_proxy_resume_clients(void);

// Events of the "CDB_PROXY" queue that concern local programs; false when
// the event is none of theirs (the caller handles it).
bool cdb_proxy_client_event(cl_event *event);
// The coordinator's answer for a local program's transaction; owns replies.
void cdb_proxy_coord_reply(cdb_trans *t, cl_comm_replies *replies);

// Privilege of a user on a node for the cluster (10 monitor, 40 root);
// replaceable by tests.
typedef int (*cdb_proxy_privilege_fn)(const char *user, const char *node);
extern cdb_proxy_privilege_fn cdb_proxy_privilege;

// Callbacks registered by local programs (for tests and diagnostics).
uint32_t cdb_proxy_callback_count(void);
