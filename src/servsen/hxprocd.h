// hxprocd, the service daemon of a node: it runs the processes the
// cluster asks for (package services, package control scripts, the
// cluster daemon's own daemons), restarts them within limits, halts them
// on request and publishes each one's state in the status database of the
// local cluster daemon.
//
// Who talks to it:
//  - hxcored starts it as an agent on the assistant-daemon channel
//    (descriptor 3, utd/cl_utd2.h): "init" -> {op "init_ack"};
//    "shutdown" -> {op "shutdown_ack"}, the loop ends, services untouched;
//    "detached_shutdown" -> every service published detached (5), the
//    service list written to $HMRUN/.hxprocd.detached_services (0600),
//    {op "shutdown_ack"}; any other op is a service request (below). A
//    closed channel ends the loop and leaves the services running.
//  - local commands (hxsvcstart, hxsvcstop) and scripts through its root
//    socket $HMRUN/.hxprocd.root.socket (cl_rba_uds/cl_rba_uds.h, user
//    mode 1, at most 100 clients), one framed yo text per request. A
//    request must arrive whole within 10 s of the connect (or of its first
//    bytes): a stalled or partial frame drops that client and never holds
//    the loop.
//
// Service requests and their answers: servsen/svc_requests.h.
//
// Services: a yo list of yo maps (the keys of the detach file); each runs
// "/bin/bash" named "sh" with "-c" and "exec <command>" (the command
// unchanged with bit 0 of service_flags) in a session of its own, with
// umask 022, normal time-sharing scheduling and exactly the environment
// TZ, LANG, PATH, RESTART_COUNT, HM_RESTART_COUNT, SHELL and the request's
// env_vars. An ended service is restarted while its restart count is
// below its limit (the configured one when the package configures it,
// negative = unlimited); more than 30 restarts within 299 s suspend it for
// 300 s (pid -1, timer "<name>-Restart-Suspend"). Status entry: type
// sdb_type, name service_name, a passthru with a 48-byte global part of
// twelve big-endian words [0, 3, 1, 0, service id, package id, pid,
// status (1 down, 2 up, 5 detached), restart limit, restart count, 0, wait
// status].
//
// Environment values are never logged, only their names.
//
// Everything runs on one thread, on the select loop; SIGCHLD only writes a
// byte to a pipe of the loop. Outward calls (status database, process
// creation, signals, the cluster configuration, replies, the clock) go
// through hxprocd_env, which tests and the fuzz targets replace.
//
// hxprocd only (static library hxprocd_core, shared with hxprocd_sweep
// for the process recognition). Log lines use module 4 (SRV).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "servsen/svc_requests.h"
#include "utils/core/hm_restart_limit.h"

struct cl;
struct cl_clogh;
struct yo;

#define HXPROCD_DETACH_FILE "$HMRUN/.hxprocd.detached_services"
#define HXPROCD_SOCKET_THRESHOLD 100
#define HXPROCD_READ_TIMEOUT_S 10
#define HXPROCD_POLL_USEC 3000000
#define HXPROCD_DEFAULT_HALT_TIMEOUT_S 5
// The restart limit every program the cluster restarts shares.
#define HXPROCD_SUSPEND_S HM_RESTART_SUSPEND_S
#define HXPROCD_RESTART_BURST HM_RESTART_BURST // restarts allowed in the window
#define HXPROCD_RESTART_WINDOW_S HM_RESTART_WINDOW_S
#define HXPROCD_ENV_MAX 64         // environment entries, the terminating null included
#define HXPROCD_FORK_TRIES 4
#define HXPROCD_CHILD_FAILED 118   // exit status of a child that cannot exec
// The channel to hxcored as a reply channel.
#define HXPROCD_REPLY_HXCORED 0
// A reply channel whose client has gone: its answer is dropped.
#define HXPROCD_REPLY_GONE (-1)

// Service flag bit 0: the command unchanged, and never SIGKILL on a halt.
#define HXPROCD_FLAG_RAW 0x1

// Status values of a service entry.
#define HXPROCD_DOWN 1
#define HXPROCD_UP 2
#define HXPROCD_DETACHED 5

// What the child of a service start needs, built before the fork.
struct hxprocd_child {
    const char *service_name;
    const char *directory; // null: stay in hxprocd's directory
    const char *line;      // the command line given to the shell
    char *const *envp;     // null-terminated
};

// The daemon's outward calls. Every entry is set; hxprocd_env_default()
// holds the real ones.
struct hxprocd_env {
    // Status database of the local cluster daemon: 0 or its error code.
    int (*sdb_create)(uint32_t type, const char *name);
    int (*sdb_set)(uint32_t type, const char *name, const void *value, uint32_t len);
    int (*sdb_delete)(uint32_t type, const char *name);
    // Forks the service's child (which never returns here); its pid, or
    // -1 with errno.
    pid_t (*fork_child)(const hxprocd_child *child);
    // The start time of pid (field 22 of /proc/<pid>/stat) into *out: 0,
    // or -1 (logged) when it cannot be read.
    int (*start_time)(pid_t pid, std::string *out);
    int (*kill)(pid_t pid, int sig);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
    // The current cluster configuration, or null when there is none.
    cl *(*current_cluster)(void);
    // Replies: to hxcored on the channel, or to a client connection.
    void (*send_hxcored)(yo *map);
    void (*send_client)(int fd, yo *map);
    // Seconds since boot of the safety-timer clock: 0, or -1 with errno.
    int (*seconds_since_boot)(uint32_t *secs);
    // Ends the process; does not return in the daemon.
    void (*exit)(int status);
};

const hxprocd_env *hxprocd_env_default(void);
// Installs env (copied); null restores the default.
void hxprocd_set_env(const hxprocd_env *env);

// ---- the daemon's parts, in the order main calls them

// Opens the local node's handle for the status database: 0, or -1.
int hxprocd_status_open(void);
struct cl_com_handle;
cl_com_handle *hxprocd_status_handle(void);
// Where the current cluster configuration comes from (the status proxy
// the daemon hosts); null: none.
void hxprocd_set_cluster_source(cl *(*source)(void));

// Creates the empty service list and the SIGCHLD pipe (its reader under
// the descriptor user "hxprocd_sigchld"), reads the suspension length
// (300 s, or the platform variable HXPROCD_TEST_SUSPEND_SECONDS in tests).
void hxprocd_services_init(void);
// Takes back the services of the detach file (a file that does not parse
// is renamed "<file>.bad" and skipped) and starts polling them.
void hxprocd_take_back(void);
// Starts the root socket (threshold 100, 10 s read time-out).
int hxprocd_socket_start(void);
// Installs the SIGCHLD handler.
void hxprocd_sigchld_install(void);
// Starts and stops the status proxy (hxp_init "hxprocd", run by hxcored,
// no status callbacks, priority 50), whose record is the current cluster
// configuration from then on: 0, or -1 (the daemon then exits 1).
int hxprocd_proxy_start(void);
void hxprocd_proxy_stop(void);
// Registers descriptor 3 with the select loop ("hxcored_utd2").
void hxprocd_channel_start(void);
// Frees the service list, the pipe and the timers (after the loop).
void hxprocd_services_shutdown(void);

// ---- entry points for the loop, tests and fuzz targets

// One message from hxcored (the map is the caller's).
void hxprocd_channel_message(yo *map);
// One service request (taken: kept as the service entry or deleted) with
// its reply channel (HXPROCD_REPLY_HXCORED or a client descriptor).
void hxprocd_request(yo *request, int reply_fd);
// The exit check that SIGCHLD triggers.
void hxprocd_sigchld_sweep(void);
// Whether the loop should end (after a shutdown or a lost channel).
bool hxprocd_loop_done(void);

// The service list (tests, dumps), and its entry of a name (or null).
yo *hxprocd_services(void);
yo *hxprocd_find_service(const char *name);

// "st", "nd", "rd" or "th" for n (1st, 2nd, 3rd, 4th, 11th, 12th, 13th,
// 21st, ...).
const char *hxprocd_ordinal(int n);

// ---- process recognition and the detach file's lock, shared with
// hxprocd_sweep

// Takes the exclusive lock of the detach file (an flock on
// "<detach file>.lck", waiting up to 30 s): the open lock descriptor, or
// -1 (logged on log). The file itself is only ever replaced by rename, so
// it cannot carry the lock. Closing the descriptor releases it.
int hxprocd_lock_detach_file(cl_clogh *log);

// Field 22, the start time, of a /proc/<pid>/stat line (counted after
// the command name, an empty field between two blanks counting): 0, or -1
// when there is none.
int hxprocd_stat_start_time(const char *line, std::string *out);
// Whether no process pid runs any more: none has that id, or it has ended
// and waits for a parent to collect it (a zombie).
bool hxprocd_process_gone(pid_t pid);
// Reads the start time of pid from /proc: 0, or -1 after its log lines
// ("Unable to open file /proc/%d/stat." and the like) on log.
int hxprocd_read_start_time(pid_t pid, std::string *out, cl_clogh *log);
// The start-time check of a taken-back or swept service: 1 the same
// process, 0 gone or another process (logged with the service's name).
int hxprocd_same_process(pid_t pid, const char *stored_start_time, const char *service_name, cl_clogh *log);
// Signals the process group pid with sig, logging the signal's name
// ("SIGTERM", "SIGKILL", "SIGNULL" for 0, "other"): 0, ESRCH when the
// group is gone, or another errno. A pid below 2 is refused (ESRCH): a
// group id read from a file never becomes "every process". sweep: the
// clean-up tool's texts and levels. kill_fn: kill(2) when null.
int hxprocd_signal_group(pid_t pid, int sig, cl_clogh *log, bool sweep, int (*kill_fn)(pid_t, int) = nullptr);
