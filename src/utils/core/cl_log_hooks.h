// What the daemon log calls of the cluster daemon, filled in by the daemon
// when it runs its logging module and flight recorder; until then every
// hook is empty and the daemon log does without it.
//
// - The replacement syslog function (the daemon's forwarder to the logging
//   daemon), installed with cl_set_syslog_func: (tag "%s[%d]", priority OR
//   LOG_DAEMON, text).
// - The flight-recorder hook and its dump function, installed with
//   cl_log_set_fr_func: the hook sees every message under the daemon log's
//   mutex (it must not log) and returns non-zero to ask for a dump; the
//   dump function then runs after the mutex is released. With them, what
//   the recorder keeps (cl_log_set_fr_keeps), so that a message that
//   neither the masks nor the recorder keep need not be built at all.
// - hxjournald_state: the channel to the logging daemon, written by the
//   daemon's logging module and read by the daemon log when it sends lines.
//
// Datagrams to the logging daemon (every word 32-bit big-endian, texts
// NUL-terminated, lengths counting the NUL): a 20-byte head of type,
// version 1, minimum version 1 and two zero words, then per type
//   6 syslog line: tag offset 36, priority, text offset, sequence; tag, text
//   7 log line:    file offset 36, file length, line offset, line length;
//                  file name, line
//   8 close file:  file offset 28, file length; file name
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*cl_log_syslog_fn)(const char *tag, int priority, const char *text);
typedef int (*cl_log_fr_hook_fn)(int category, int level, int module, const char *format,
                                 va_list ap);
typedef int (*cl_log_fr_dump_fn)(void);
// Whether the flight recorder would keep such a message (under the daemon
// log's mutex, like the hook; it must not log).
typedef bool (*cl_log_fr_keeps_fn)(int category, int level, int module);

#define HXJOURNALD_MSG_SYSLOG 6
#define HXJOURNALD_MSG_LOCAL_LOG 7
#define HXJOURNALD_MSG_CLOSE_LOG 8
#define HXJOURNALD_VERSION 1

// The logging daemon's registration with the cluster daemon, a request on
// local service 14 (36 bytes, big-endian words): type 1, version 1,
// minimum version, 8 reserved bytes, the daemon's UDP port (16 bits) and 2
// reserved, the token it was started with, its incarnation (0 at its first
// start), 4 reserved. The reply (36 bytes, zero but for these): word 0 the
// answer below, words 4 and 8 = 1, at 20 the error 38 for an unknown type,
// at 24 the token when accepted, else the error (22 wrong version, 1 bad
// token).
#define HXJOURNALD_REG_LEN 36
#define HXJOURNALD_REG_REQUEST 1
#define HXJOURNALD_REPLY_ACCEPTED 2
#define HXJOURNALD_REPLY_BAD_TYPE 3
#define HXJOURNALD_REPLY_BAD_VERSION 4
#define HXJOURNALD_REPLY_BAD_TOKEN 5
// Its environment: the token in decimal, and the log level of its own lines.
#define HXJOURNALD_TOKEN_VAR "_HM_HXJOURNALD_TOKEN_"

struct hxjournald_state_t {
    void *queue;     // the daemon's event queue for the logging daemon (not used here)
    int sock;        // UDP socket
    int port;        // logging daemon's port, host order; 0 = none registered
    int incarnation; // of the logging daemon
    int seq;         // sequence counter of the syslog datagrams
    int family;      // AF_INET or AF_INET6
};

extern hxjournald_state_t hxjournald_state;
