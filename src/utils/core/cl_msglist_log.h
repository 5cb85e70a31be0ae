// Message-list log output: keeps messages as records on a cl_list instead of
// writing them, so that an operation's messages can be handed back to the
// command that asked (the configuration library binds log handles to
// message lists).
//
// Use: fill a cl_slog_handle with your own list (state CL_SLOG_CALLER_LIST)
// and a maximum level, bind it with cl_slog_clog_handle_setup, log through
// that handle, then read the records off your list.
#pragma once

#include <ctime>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

#define CL_SLOG_NONE 0
#define CL_SLOG_CALLER_LIST 1
#define CL_SLOG_OWN_LIST 2

#define CL_SLOG_TEXT_SIZE 4096

// Severities of a record.
#define CL_SLOG_SEV_INFO 8     // Action, Frequent Action, Trace, user message
#define CL_SLOG_SEV_INTERNAL 4 // Internal error, Fatal internal error
#define CL_SLOG_SEV_EXTERNAL 2 // External error
#define CL_SLOG_SEV_OTHER 1    // anything else (Event included)

struct cl_slog_handle {
    cl_list *list;
    int state; // CL_SLOG_NONE, CL_SLOG_CALLER_LIST, CL_SLOG_OWN_LIST
    int max_level;
};

struct cl_slog_record {
    cl_list_node links;
    time_t time;
    int category;
    int severity;
    int level;
    int module;
    char text[CL_SLOG_TEXT_SIZE];
};

extern cl_clog_output cl_slog_outh;

// Prepares the handle's list: a caller's list (state 1) stays in use;
// otherwise a list is allocated and the state becomes 2 (when memory runs
// out the handle keeps no list and its state is unchanged). A second init of
// a handle that owns its list aborts.
void cl_slog_handle_init(cl_slog_handle *sh);
// Deletes every record (a caller's list stays with the caller, empty); a
// list the handle created is freed and the state becomes 0. Destroying a
// handle in state 0 aborts.
void cl_slog_handle_destroy(cl_slog_handle *sh);
// Gives h the message list as its own output.
void cl_slog_clog_handle_setup(cl_clogh *h, cl_slog_handle *sh);
// Makes the message list the global output (it records only for handles
// bound with a message-list handle as global data).
void cl_slog_global_setup(void);
// Appends one record directly (dropped when memory runs out).
void cl_slog(cl_slog_handle *sh, int category, int level, int module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
