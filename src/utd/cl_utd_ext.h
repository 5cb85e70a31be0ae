// The utility-daemon frame (hxlinkd, hxfiled): the program's main, the
// common start-up, the start handshake with hxcored, the delivery of
// hxcored's requests (local service 19) to the daemon's request handler and
// of its replies back, sends to hxcored, the inactivity timer and the exit.
//
// Start-up (cl_utd_ext_init): descriptors closed but the safety timer's,
// /dev/null on 0-2, the pid file "$HMRUN/<program>.pid", the working
// directory "$HMRUN/<program>", logging from "<prefix>_LEVEL" and
// "<prefix>_FILE", HM_NOFILE_CURRENT_LIMIT as the soft open-file limit;
// unless stand-alone (argv[1] "-S") a local root client of hxcored bound to
// service 19 with the online target open. The handshake sends
// "CL_UTD_DAEMON_INIT_REQ" with the token of CL_UTD_INIT_MSG_TOKEN; a
// refused token ends the process with status 1 and its line. A missing
// token (a start by hand) is caught in the start-up before any connection
// to hxcored is tried: status 1, the "not intended" line, pid file released.
// "CL_UTD_DAEMON_SHUTDOWN_REQ" ends it with status 0 and no reply.
//
// libhmbase. One thread and one select loop; requests served in order.
#pragma once

#include <stdint.h>

struct cl_utd_msg;
struct lcomm_msg;

// cl_utd_ext_init flags.
#define CL_UTD_EXT_OWN_READ 1   // the daemon reads the connection itself
#define CL_UTD_EXT_NO_SDB 2     // local root client without status-database hooks
// cl_utd_ext_send flags.
#define CL_UTD_EXT_SEND_ONE_WAY 1
#define CL_UTD_EXT_SEND_REQUEST 2

#define CL_UTD_INACTIVITY_TIMER "UTD_INACTIVITY_TIMER"
#define CL_UTD_NOT_INTERACTIVE_MSG \
    "This program provides services for the Hexmoor product and is not intended to be run interactively.\n"
#define CL_UTD_EARLIER_INSTANCE_MSG \
    "We must have been started by an earlier instance of hxcored than what is currently running.\n"

// The daemon's request handler: the request (borrowed) to a reply message
// (taken by the frame) or none.
typedef cl_utd_msg *(*cl_utd_request_handler)(const cl_utd_msg *request);
// The daemon's start function (cl_create_external_utility_daemon).
typedef void (*cl_utd_create_fn)(int argc, char **argv, char **envp);

// The main shared by both daemons; returns the exit status (normally the
// process ends in cl_utd_ext_exit).
int cl_utd_main(int argc, char **argv, char **envp, cl_utd_create_fn create);

// Common start-up; returns only on success (else exit 1). ret_fd receives
// the connection with CL_UTD_EXT_OWN_READ (required then).
void cl_utd_ext_init(int argc, char **argv, char **envp, const char *identifier, const char *log_prefix,
                     cl_utd_request_handler handler, int dormant_timeout, int flags, int *ret_fd);
// Sends msg (borrowed) to hxcored: flags 1 one-way (returns none), 2 a
// request (returns the reply, owned by the caller, or none for a reply
// without data). Any other flags: fatal stop. Failures end the daemon (1).
cl_utd_msg *cl_utd_ext_send(const char *identifier, const cl_utd_msg *msg, int flags);
// Ends the daemon: pid file released, allocation report, exit(status).
[[noreturn]] void cl_utd_ext_exit(int status);
void cl_utd_start_inactivity_timer(void);
void cl_utd_cancel_inactivity_timer(void);
// Select-loop read handler (user "UTD") of the cluster-daemon connection.
void cl_utd_ext_check_read(int fd, void *data);
// The service-19 callback: a request from hxcored, handled and answered.
void cl_utd_ext_request(lcomm_msg *msg);

// State: stand-alone, initialized, the connection (-1 before), program name.
int cl_utd_ext_standalone(void);
int cl_utd_ext_initialized(void);
int cl_utd_ext_fd(void);
const char *cl_utd_ext_progname(void);
