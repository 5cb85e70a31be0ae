// Logging front end (cl_clog), log handles, the global output, the file,
// syslog and thread-prefix syslog outputs, the assertion stop cl_cassfail
// and the fatal stop cl_cabort.
//
// A message carries a category, a level (0 most important .. 6), a module
// number (cl_log_modules.h) and a printf format. cl_clog hands it to the
// output bound to the caller's handle (its own output, filtered only by that
// output's maximum) and to the one global output of the process (filtered by
// clog_global_max_level and clog_global_specific_module). Logging never
// fails towards its caller and never changes errno.
//
// Set-up, close, suspend and resume change process-wide state: call them
// at start-up, from the main loop, or from the one thread that owns the
// output. cl_clog itself may be called from any thread, also meanwhile: the
// global output's function and its filters are atomic, and the file
// output's global record has a lock (cl_flog.cpp).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

// Categories: bits 16-22 hold 1..7.
#define CL_LOG_INTERNAL_ERROR 0x10000
#define CL_LOG_EXTERNAL_ERROR 0x20000
#define CL_LOG_FATAL_ERROR 0x30000
#define CL_LOG_ACTION 0x40000
#define CL_LOG_EVENT 0x50000
#define CL_LOG_FREQUENT_ACTION 0x60000
#define CL_LOG_TRACE 0x70000
// The plain value the configuration library passes for progress messages
// meant for the user of a command ("Halt operation complete.\n").
#define CL_LOG_USER_MSG 6
#define CL_LOG_CATEGORY_COUNT 7
// Row index of a category in cl_log_categories (0..6).
#define CL_LOG_CATEGORY_INDEX(cat) ((((cat) >> 16) & 0x7f) - 1)

#define CL_LOG_LEVEL_MAX 6

struct cl_log_category {
    const char *name;
    char short_name[8];
};
// One row per category in value order: row i is category (i + 1) << 16.
extern const cl_log_category cl_log_categories[CL_LOG_CATEGORY_COUNT];

typedef void (*cl_clog_init_fn)(void *data);
typedef void (*cl_clog_destroy_fn)(void *data);
typedef void (*cl_clog_write_fn)(void *data, int category, int level, int module,
                                 const char *format, va_list ap);

// A log output: three functions, any of which may be absent.
struct cl_clog_output {
    cl_clog_init_fn init;
    cl_clog_destroy_fn destroy;
    cl_clog_write_fn write;
};

// Log handle, owned by the caller. All fields empty = no own output.
struct cl_clogh {
    void *global_data;          // passed to the global output's functions
    void *own_data;             // passed to the own output's functions
    cl_clog_init_fn init;       // own output, copied at set-up
    cl_clog_destroy_fn destroy;
    cl_clog_write_fn write;
};

// Process-wide outputs.
extern cl_clog_output cl_flog_outh;      // file
extern cl_clog_output cl_syslog_outh;    // syslog
extern cl_clog_output cl_cxxsyslog_outh; // syslog with thread prefix (write only)
// The message-list output cl_slog_outh is in cl_msglist_log.h; the daemon
// log's output belongs to the daemon log.

// Maximum level of the global output; set-ups raise it to their own maximum.
// (Atomic: a daemon's main loop changes it while its other threads log.)
extern std::atomic<int> clog_global_max_level;
// When not 0, only messages of this module reach the global output.
extern std::atomic<int> clog_global_specific_module;

// Front end.
void cl_clog(cl_clogh *h, int category, int level, int module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void cl_vclog(cl_clogh *h, int category, int level, int module, const char *format, va_list ap)
    __attribute__((format(printf, 5, 0)));
// Binds output to h: calls the global output's init with global_data, then
// output's init with own_data, and records both and output's functions.
// Nothing for a null h.
void cl_clogh_init(cl_clogh *h, void *global_data, void *own_data, const cl_clog_output *output);
// Calls the own destroy, then the global destroy, and clears h. Accepts NULL.
void cl_clogh_destroy(cl_clogh *h);
void cl_clog_output_setup(cl_clog_output *output, cl_clog_init_fn init, cl_clog_destroy_fn destroy,
                          cl_clog_write_fn write);
// Makes output the global output (its functions are copied). Nothing for NULL.
void cl_clog_set_global_output(const cl_clog_output *output);
// Keeps the global output aside (one saved copy) / puts it back.
void cl_clog_suspend_global_output(void);
void cl_clog_resume_global_output(void);

// Whether cl_clog with these values would leave a trace anywhere: true
// when h has an own output (that output filters for itself), or when the
// message passes the global output's filters above and that output keeps
// it (the filter registered for its write function; an output without one
// keeps everything). A caller whose arguments cost something to build
// (address texts, masks, listings of many records) asks first and skips
// the message when nobody keeps it; what is written when somebody does is
// the same. Any thread.
typedef bool (*cl_clog_keeps_fn)(int category, int level, int module);
bool cl_clog_wanted(const cl_clogh *h, int category, int level, int module);
// Registers keeps as what the output with the write function write keeps
// (one registration per process; the last wins; a null keeps removes it).
void cl_clog_set_output_filter(cl_clog_write_fn write, cl_clog_keeps_fn keeps);

// Assertion stop: logs "Assertion failed: %s, file: %s, line: %d\n" as
// Fatal internal error level 0 and as Trace level 2 on h and module, then
// forks: the parent aborts (core file), the child sleeps one second, syncs
// and exits 0 at once. Only for misuse by our own code, never for input.
[[noreturn]] void cl_cassfail(cl_clogh *h, int module, const char *expr, const char *file, int line);
// The fatal stop on an impossible state: logs "Aborting: %s %d (%s)\n"
// (file, line, reason) with no handle, Action level 0, module, then forks as
// cl_cassfail does.
[[noreturn]] void cl_cabort(int module, const char *reason, const char *file, int line);

#define CL_CASSERT(h, module, expr)                                          \
    do {                                                                     \
        if (!(expr))                                                         \
            cl_cassfail((h), (module), #expr, HM_FILE, __LINE__);            \
    } while (0)
#define CL_CABORT(module, reason) cl_cabort((module), (reason), HM_FILE, __LINE__)

// File output record. flags: CL_FLOG_SETUP, CL_FLOG_OPEN.
#define CL_FLOG_SETUP 1
#define CL_FLOG_OPEN 2
struct flogh {
    int flags;
    char *path;  // owned copy, or NULL
    FILE *fp;    // opened from path, given by the caller, or stdout
    int prefix;  // not 0: each message is preceded by time and pid
    int max_level;
};
extern flogh global_flogh;

// Makes the file at path the global output (prefix on, maximum level =
// clog_global_max_level).
void cl_flog_global_setup(const char *path);
// Makes the open stream fp the global output.
void cl_flog_global_setup_fp(FILE *fp, int prefix, int max_level);
// Gives h its own file output on rec, opened (for appending) at once.
// A path and a stream together are an assertion failure.
void cl_flog_clog_handle_setup(cl_clogh *h, flogh *rec, const char *path, int prefix, int max_level);
// The same with a stream (NULL = standard output).
void cl_flog_clog_handle_setup_fp(cl_clogh *h, flogh *rec, FILE *fp, int prefix, int max_level);
// Closes the global file record.
void cl_flog_close(void);
// Writes one message to rec (NULL = the global record).
void cl_flog(flogh *rec, int category, int level, int module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Syslog output. Priorities: Internal/External error LOG_ERR, Fatal internal
// error LOG_EMERG, Action and Trace LOG_INFO, Event LOG_NOTICE; Frequent
// Action and any other value are not sent.
void cl_syslog_global_setup(const char *program_path, int options, int facility);
void cl_syslog_global_close(void);
void cl_syslog_local_setup(cl_clogh *h, const char *program_path, int options, int facility);
void cl_syslog_local_no_ol(cl_clogh *h, int facility);
void cl_syslog(void *ignored, int category, int level, int module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Thread-prefix syslog output.
void cl_cxxsyslog_global_setup(const char *program_path, int max_level, int options, int facility);
void cl_cxxsyslog_local_setup(cl_clogh *h, int *cell, const char *program_path, int max_level,
                              int options, int facility);
void cl_cxxsyslog(int *cell, int category, int level, int module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void cl_vcxxsyslog(int *cell, int category, int level, int module, const char *format, va_list ap)
    __attribute__((format(printf, 5, 0)));
extern int global_cxxsyslogh;
int use_openlog(int on);
int use_threadid(int on);

// Test seam: when set, tap is handed every message of level 2 or below
// that cl_clog or the daemon log (cl_dlog.h) is given, whatever the
// outputs keep, on the logging thread (tests keep the last lines to show
// when the code under test ends the process). The tap must not log. NULL
// removes it. Returns the tap it replaces. Not for product code.
typedef void (*cl_clog_tap_fn)(int category, int level, int module, const char *format, va_list ap);
cl_clog_tap_fn cl_clog_set_tap(cl_clog_tap_fn tap);
// Hands the message to the tap when one is set and the level is 2 or
// below (cl_vclog and the daemon log call it).
void cl_clog_to_tap(int category, int level, int module, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Test seam: when set, the syslog outputs hand each message (identity,
// priority with facility, text) to sink instead of syslog(3), and openlog/
// closelog are not called. NULL restores syslog. Not for product code.
typedef void (*cl_syslog_sink_fn)(const char *ident, int priority, const char *text);
void cl_syslog_set_test_sink(cl_syslog_sink_fn sink);
