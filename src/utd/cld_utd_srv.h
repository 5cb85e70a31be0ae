// The utility-daemon supervisor of the cluster daemon (local service 19).
//
// A utility daemon is a separate program that the cluster daemon starts as
// a service of the process daemon, recognises by a start token (the cluster
// daemon's pid, handed over in the environment variable
// "CL_UTD_INIT_MSG_TOKEN" and returned in its "CL_UTD_DAEMON_INIT_REQ"),
// queues messages for until the handshake, and watches through its service
// status entry (type 21: process id at byte 24, service state at byte 28).
// Its messages, replies and the end of a start or shutdown reach the
// daemon's owner as CL_UTD_MSG_EVENT, CL_UTD_REPLY_EVENT and
// CL_UTD_STATUS_EVENT on the owner's queue.
//
// An ordinary daemon is essential: when it dies, or cannot be started in
// 60 seconds, the cluster daemon ends (exit status 1). A daemon registered
// on demand goes dormant instead and is started again when a message is
// sent to it.
//
// Everything runs on the queue "Utility Daemons" (the event thread); no
// locks. Messages from daemons are outside input: a message breaking the
// form's limits or naming no registered daemon is dropped and logged.
//
// hxcored only (hxcored_core). The supervisor reaches the process daemon,
// the local IPC server, the timers and the process end through
// cl_utd_srv_ops: utd_srv_init installs the real calls, tests their own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "utd/cl_utd_events.h"

struct cl_event;
struct cl_event_queue;
struct cl_local_msg;
struct cl_utd_msg;

// Registration flags.
#define CL_UTD_ON_DEMAND 1
// Send flags.
#define CL_UTD_NO_REPLY 1
#define CL_UTD_REPLY 2

#define CL_UTD_INIT_MSG_TOKEN "CL_UTD_INIT_MSG_TOKEN"
#define CL_UTD_DAEMON_INIT_REQ "CL_UTD_DAEMON_INIT_REQ"
#define CL_UTD_DAEMON_INIT_REP "CL_UTD_DAEMON_INIT_REP"
#define CL_UTD_DAEMON_SHUTDOWN_REQ "CL_UTD_DAEMON_SHUTDOWN_REQ"
#define CL_UTD_DAEMON_SHUTDOWN_REP "CL_UTD_DAEMON_SHUTDOWN_REP"

#define UTD_STARTUP_TIMER "utd startup timeout"
#define UTD_SHUTDOWN_TIMER "utd shutdown timeout"
#define UTD_STARTUP_SECONDS 60
// What a daemon's connection holds in the kernel once its handshake is
// done: a file to hxfiled goes in a few writes, not in one per default
// buffer of about 200 KB, each waiting for the daemon to read.
#define UTD_SEND_BUFFER_BYTES (4 * 1024 * 1024)

// Service states in the type-21 entry.
#define UTD_SERVICE_STATE_NONE 0
#define UTD_SERVICE_STATE_RUNNING 2

enum {
    UTD_USER_DORMANT = 1,
    UTD_USER_AWAITING_EXIT = 2,
    UTD_USER_INITIALIZING = 3,
    UTD_USER_RUNNING = 4,
    UTD_USER_HALTING = 5,
};

// Data of the CL_SERVICE_EVENT with which the process daemon answers a start.
struct utd_service_event {
    void *user_data;
    int error;
};

struct cl_utd_srv_ops {
    // Asks the process daemon to run the service: the service name, the
    // expanded command (path and arguments), its directory, the environment
    // (null-terminated), restart limit 0, service flags 2, status type 21;
    // the answer comes as a CL_SERVICE_EVENT with user_data on queue.
    int (*service_start)(const char *name, const char *command, const char *directory,
                         char *const env[], void *user_data, cl_event_queue *queue);
    int (*reply)(cl_local_msg *msg, const void *data, size_t length);
    int (*send_e)(uint32_t port, const void *data, size_t length, uint32_t flags,
                  const struct timeval *timeout, void *key, cl_event_queue *queue);
    void (*free_msg)(cl_local_msg **msg);
    void (*timer_start)(const char *name, int32_t index, uint32_t seconds, cl_event_queue *queue,
                        void *data);
    void (*timer_stop)(const char *name, int32_t index);
    // Ends the cluster daemon; does not return.
    void (*exit_daemon)(int status);
    // Stops this node; does not return in the daemon.
    void (*stop_node)(const char *reason);
    // send_e of the data in count parts without copying them
    // (cl_local_srv_send_lent_e); none: send_e is used.
    int (*send_lent_e)(uint32_t port, const struct iovec *parts, size_t count, uint32_t flags,
                       const struct timeval *timeout, void *key, cl_event_queue *queue, void (*release)(void *),
                       void *release_arg);
    // Widens the send buffer of a daemon's port
    // (cl_local_srv_set_send_buffer); none: left as it is.
    int (*set_send_buffer)(uint32_t port, int bytes);
};

// Creates the queue "Utility Daemons" and binds service 19 to it (default
// security); daemons are started as services of hxprocd through the
// service monitor.
void utd_srv_init(void);
// Puts the supervisor behind cld_hooks.utd_srv_start/_send/_shutdown: a
// start registers the daemon (flags non-zero: on demand) once its program
// is installed (else -1, logged, and the caller goes without it); a send
// to a daemon that is not running, or a shutdown of an unknown one, is -1.
void utd_srv_install_hooks(void);
// Starts the supervisor with no daemons on queue (whose handler, or the
// test, passes each event to utd_event_handler), with token as the start
// token. utd_srv_stop forgets everything; for tests.
void utd_srv_start(cl_event_queue *queue, const cl_utd_srv_ops *ops, uint32_t token);
void utd_srv_stop(void);

void utd_event_handler(cl_event *event);

// Registers a daemon (name and command are kept by pointer); a name
// registered twice is an assertion. Without CL_UTD_ON_DEMAND it is started
// now.
void cl_utd_srv_start_e(const char *name, const char *command, cl_event_queue *owner_queue,
                        void *owner_data, uint32_t flags);
// Sends msg (taken and freed) to a registered daemon with CL_UTD_NO_REPLY or
// CL_UTD_REPLY (anything else is a fatal stop); the reply comes as a
// CL_UTD_REPLY_EVENT with owner_data. A send to an ordinary daemon that is
// not running is a fatal stop (callers check utd_srv_daemon_state first);
// one the daemon's connection cannot take is dropped and logged, and a
// send waiting for a reply gets a reply event without one (the error).
void cl_utd_srv_send_e(const char *name, cl_utd_msg *msg, uint32_t flags, void *owner_data);
// Asks a registered daemon to end within seconds; the end is reported as a
// CL_UTD_STATUS_EVENT of kind 2. A daemon still running when the time is
// up is killed, and the end reported then with status ETIMEDOUT.
void cl_utd_srv_shutdown_e(const char *name, uint32_t seconds);

// The state of a registered daemon (0 for an unknown name), and how many
// sends are pending for it; for tests and dumps.
int utd_srv_daemon_state(const char *name);
int utd_srv_pending_count(const char *name);
