// Standard-output listener: sends the process's standard output and
// standard error to a TCP server (IPv4 address and port) and gives them
// back later. Process-wide state (the connection and the saved copies of
// descriptors 1 and 2); one thread at a time. Every call takes a log
// handle (null: the global output) and answers 0 or -1.
#pragma once

#include <stdint.h>

#include "utils/core/cl_log.h"

int sl_connect(const char *ipv4, unsigned port, cl_clogh *log);
int sl_disconnect(cl_clogh *log);
int sl_redirect_stdout(cl_clogh *log);
int sl_redirect_stderr(cl_clogh *log);
int sl_restore_stdout(cl_clogh *log);
int sl_restore_stderr(cl_clogh *log);
int sl_redirect_outerr(cl_clogh *log);
int sl_restore_outerr(cl_clogh *log);
// The connection's descriptor, -1 when not connected (for tests).
int sl_connection_fd(void);
