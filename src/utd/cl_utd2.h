// The assistant-daemon channel: one stream socket pair between hxcored and
// each of its agent daemons, carrying yo maps as frames (a 4-byte length in
// host byte order counting the text with its NUL, then the yo text).
//
// Both ends send and receive frames (libhmbase). The starting side - start
// an agent, deliver what arrives as events on the agent's queue, forget a
// channel - belongs to the cluster daemon (cld_utd2.cpp, hxcored_core).
//
// What arrives is outside input: a length of 10000 or more, a short frame,
// a text without its NUL or that is not a yo map is logged and counts as a
// lost channel, never a stop of the process.
#pragma once

#include <sys/types.h>

#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

struct cl_event_queue;

#define UTD2_MAX_MESSAGE_SIZE 10000
#define UTD2_AGENT_FD 3
#define UTD2_SOCKET_BUFFER 5242880

// Writes one frame on the stream socket fd. 0, or -1 (logged) for a map
// that cannot be written or whose frame would be 10000 bytes or more, or a
// failed write; a peer that has gone is such a failure (EPIPE), never a
// SIGPIPE.
int cl_utd2_send(int fd, yo *map, cl_clogh *log);
// Reads one frame: a new map owned by the caller, or NULL when the
// connection is gone or the frame is not acceptable (logged).
yo *cl_utd2_receive(int fd, cl_clogh *log);
// The agent's end: always descriptor 3.
int cl_utd2_agent_fd(void);

// ---- the agent's start and its answers (the agent daemons' mains)

// What an agent daemon starts with, before its own modules.
struct cl_utd2_agent {
    const char *name;          // its program name: run directory, pid file, client name
    int module;                // the log module of its lines
    const char *level_var;     // platform variables of its log level and file
    const char *file_var;
    const char *initializing;  // its first line (Action, level 0)
    void (*channel_handler)(int fd, void *data); // reads what hxcored sends
    int local_client;          // 1: it asks the local cluster daemon (online root client, node search)
};
// Logging from the agent's variables, the first line, the pid file, the
// open-file limit, real-time priority, the select loop's signals, the
// channel read by channel_handler, the local client when asked for, the
// transport and the timers. Exits 1, after its line, when the pid file or
// the priority cannot be had; a lower open-file limit is only logged.
void cl_utd2_agent_start(const cl_utd2_agent *agent);
// Stops the loop; the channel is read no more.
void cl_utd2_agent_end_loop(void);
// Sends {op} to hxcored; with level >= 0 after "Sending %s
// acknowledgement." (Action, that level, the agent's module).
void cl_utd2_agent_ack(int module, int level, const char *op);

// ---- the starting side (hxcored only)

// Starts path (platform variables expanded) with argv on a new channel
// whose messages (CL_UTD_MSG_EVENT, data: the map) and loss
// (CL_UTD_STATUS_EVENT, data: a copy of the path) go to queue. Returns the
// starter's descriptor, or -1 (logged) when the program is missing or not
// executable or the channel cannot be made.
int cl_utd2_start(const char *path, char *const argv[], cl_event_queue *queue, cl_clogh *log);
// The agent's pid on that descriptor, or -1 for an unknown descriptor.
pid_t cl_utd2_get_pid(int fd);
// Forgets a channel: unless keep_select, drops fd from the select loop;
// with kill 1 sends SIGKILL to the agent. The descriptor is not closed.
// Returns the number of channels left.
int cl_utd2_close(int fd, int kill, int keep_select, cl_clogh *log);
