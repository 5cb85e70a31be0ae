// Common start-up of the daemons: detaching into the background, the
// single-instance pid file with its lock file, the standard signal
// dispositions with SIGHUP re-reading the platform variables and the log
// settings, and the allocation tracker at start and exit.
//
// Called by the assistant and utility daemons at start, in this order:
// cl_hmmalloc_init, cl_setup_signals_and_logging(_sigsafe), cl_open_pid_file
// (a second instance fails and exits), then the timer service and the select
// loop; at exit cl_close_pid_file and cl_hmmalloc_exit.
//
// Files: "$HMRUN/<name>.pid" (mode 0644, the process id in decimal without a
// newline, removed at close) and "$HMRUN/<name>.pid.lck" (created with no
// permission bits, never removed); the daemon holds an exclusive lock on its
// byte 1 for its whole life, so a crashed daemon never blocks its successor.
#pragma once

#include "utils/core/cl_log.h"

// Longest pid or lock file path, and longest saved variable or program name.
#define CL_DAEMON_PATH_MAX 4096

// Forks; the parent exits with status 0.  The child closes every descriptor,
// puts /dev/null on 0, 1 and 2 (exiting with status 1 when it cannot), sets
// the file-creation mask to 022 and starts a new session.  Returns 0 in the
// child, -1 with errno when fork fails (logged on h).
int cl_daemonize(cl_clogh *h);

// Takes the single-instance lock of daemon name and writes its pid file.
// Returns 0, or -1 (logged on h, nothing left open): HMRUN unset (ENOENT),
// path too long (ENAMETOOLONG), lock file not openable, another process
// holds the lock ("Another process has locked %s\n"), pid file not writable.
int cl_open_pid_file(const char *name, cl_clogh *h);
// Whether another process holds the single-instance lock of daemon name
// (the one cl_open_pid_file takes): 1 held, 0 free or never taken, -1 with
// errno (HMRUN unset: ENOENT). The name this process holds itself counts as
// free.
int cl_pid_file_held(const char *name);
// Path of the pid file (empty before cl_open_pid_file).
const char *cl_get_pid_file_path(void);
// Closes and removes the pid file, releases and closes the lock file.
// Returns the result of closing the lock file, or -1 when it was not open.
int cl_close_pid_file(void);

// The first steps of an assistant daemon. "$HMRUN/<name>", made when it is
// missing (mode 0777 under umask 022; an existing one is used as it is),
// becomes the working directory: 0, or -1 with errno.
int cl_daemon_enter_run_dir(const char *name);
// The platform variable HM_NOFILE_CURRENT_LIMIT, when set, becomes the soft
// limit of open files (the hard limit stays): 0, also when it is not set,
// or -1 with errno.
int cl_daemon_apply_nofile_limit(void);

// Daemon set-up: blocks the daemon signal set, ignores SIGQUIT, SIGINT,
// SIGPIPE, SIGCHLD, SIGTTOU, SIGTERM, SIGUSR1 and SIGUSR2, installs the
// SIGHUP handler, opens syslog as the global log output and applies the log
// level and file named by the two platform variables.  The names are copied.
// The plain variant re-reads on SIGHUP inside the signal handler (for
// single-threaded programs whose signals are unblocked only around select);
// the signal-safe variant only flags the signal and re-reads on the select
// loop's thread before its next wait.
void cl_setup_signals_and_logging(const char *level_var, const char *file_var, const char *progname);
void cl_setup_signals_and_logging_sigsafe(const char *level_var, const char *file_var, const char *progname);
void cl_handle_sig_hup(int sig);
void cl_handle_sig_hup_sigsafe(int sig);

// (Re)applies a daemon's log variables: the level variable (decimal, unset or
// empty = 0) sets clog_global_max_level; the file variable, when set and not
// empty, makes that file the global output (syslog is closed the first
// time); when it is removed, syslog becomes the global output again.
void cl_flog_setup_logging(const char *level_var, const char *file_var, const char *progname);

// Allocation tracker: switched on at start when the platform variable
// HM_TEST_LIB names a tracking library; its reports are logged at exit.
void cl_hmmalloc_init(cl_clogh *h);
void cl_hmmalloc_exit(cl_clogh *h);
// Does nothing.
void cl_log_malloc_info(void);
