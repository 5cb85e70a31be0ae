// Signal masks of the daemons: the one set of signals that every daemon
// keeps blocked in every thread (let through only while its select loop
// waits), helpers for single signals, and a select that resumes after
// interruptions. Mask calls act on the calling thread; a mask that cannot be
// set is logged on the given handle and ends the process (fatal stop).
#pragma once

#include <sys/select.h>

#include "utils/core/cl_log.h"

// Sets the calling thread's mask to exactly SIGTERM, SIGCHLD, SIGHUP,
// SIGINT, SIGPIPE, SIGQUIT, SIGALRM, SIGVTALRM, SIGUSR1, SIGUSR2, SIGTSTP,
// SIGTTIN, SIGTTOU and SIGURG. Returns 0.
int cl_signal_block_all(cl_clogh *h);
// Sets the mask to the empty set. Returns 0.
int cl_signal_unblock_all(cl_clogh *h);
// Adds sig to / removes it from the mask. Returns 0.
int cl_signal_block(int sig, cl_clogh *h);
int cl_signal_unblock(int sig, cl_clogh *h);
// select(2), repeated with the same time-out record while it fails with
// EINTR; returns select's result.
int cl_signal_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *timeout);
