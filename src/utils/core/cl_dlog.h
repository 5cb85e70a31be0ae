// The daemon log: the log output of the cluster daemon.
//
// It filters every message by a level mask per (module, category), writes
// each passed message as one line "time.ms:level:MOD:thread: Category - text"
// to the local log file (directly, or as a datagram to the logging daemon
// on the loopback), repeats levels 0 and 1 in syslog (not "Frequent
// Action"), and hands every message to the flight-recorder hook whatever
// the masks. cl_log_init installs it as the global output of the front end,
// so cl_clog reaches it; cl_log is its own entry point.
//
// The daemon sets the file name and cl_log_local_to_stderr, calls
// cl_log_mutex_init and cl_log_init, sets masks with cl_set_log, writes
// directly at first and switches to the logging daemon when that has
// registered (cl_set_local_log_flag(0), cl_set_syslog_func), back when it
// stops. Even then it writes some lines itself: those of level 0 in the
// error categories and "Event", and every line once a fatal stop has
// begun (cl_assfail, cl_abort), since a reset of the node right after them
// ends the logging daemon with what it has not written. Every message is written under log_mutex; settings other than the
// syslog function and buffer size change without it, from the daemon's
// main thread. Messages before cl_log_init stop the process.
#pragma once

#include <stdint.h>

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_hooks.h"
#include "utils/core/cl_thread.h"

#define CL_LOG_MASK_ROWS 38
#define CL_LOG_LINE_MAX 8191
#define CL_LOG_FILE_NAME_MAX 4096

// Level masks: bit n of [module][category index] lets level n through.
extern uint16_t cl_log_modules[CL_LOG_MASK_ROWS][CL_LOG_CATEGORY_COUNT];
extern char cl_log_local_file[CL_LOG_FILE_NAME_MAX]; // "" = no local lines
extern int cl_log_local_to_stderr; // 1 = the local log is standard error as started
extern int cl_log_use_syslog;      // 1 (default) = cl_log_init opens syslog
extern hm_thread_mutex log_mutex;
extern hm_thread_mutex cl_strerror_lock;
// The daemon log as an output of the front end (write only).
extern cl_clog_output cl_log_outh;

// Creates log_mutex; called before cl_log_init.
void cl_log_mutex_init(void);
// Starts the daemon log once: opens the local log (banner), the syslog
// buffer, syslog (when cl_log_use_syslog), and becomes the global output.
void cl_log_init(const char *program_path);
// One message: category = flags & 0x7f0000 (0 = Action), level = flags &
// 0x7f, module = the low 16 bits of module.
void cl_log(int flags, int module, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Sets the masks of module (0 = every module) for the categories in bits
// 16-22 of mask (bit 16 + index) to the levels in bits 0-6 (none = level 0
// only). 0, or 22 (EINVAL) for a module above 37.
int cl_set_log(int mask, int module);
// Closes the current local log (directly or by a close datagram) and names
// the next one (NULL clears it). 0, or 1 for a path of 4096 characters or
// more (nothing changes).
int cl_set_log_file(const char *path);
// 1 = write lines directly, 0 = send them to the logging daemon; going from
// 1 to 0 closes the local stream.
void cl_set_local_log_flag(int flag);
// Resizes the syslog message buffer: 22 for a negative size; 0 without
// change below 1024 or at the current size; 12 when memory runs out (old
// buffer kept); else 0.
int cl_log_setsize(int size);
// Installs the replacement for syslog (NULL restores syslog).
void cl_set_syslog_func(cl_log_syslog_fn fn);
// Installs the flight-recorder hook and dump function. -1 (logged, the old
// ones kept) when one is installed and the new one is NULL; else 0.
int cl_log_set_fr_func(cl_log_fr_hook_fn hook, cl_log_fr_dump_fn dump);
// Installs what the flight recorder keeps (NULL: a hook keeps everything).
void cl_log_set_fr_keeps(cl_log_fr_keeps_fn keeps);
// Whether the daemon log keeps a message: its masks let it through, or the
// flight-recorder hook would keep it. A message the write path reports or
// stops on (a category, level or module out of range, the log not
// started) counts as kept, so that asking first changes nothing of that.
// cl_clog_wanted asks this while the daemon log is the global output.
bool cl_log_keeps(int category, int level, int module);
// Records a flag that the logging paths do not consult.
void cl_set_log_to_kernel(int flag);
// closelog() when cl_log_init opened syslog.
void cl_log_shutdown(void);

// Stops of the daemon log: log (Fatal internal error level 0 and Trace
// level 2), sync and abort without forking.
[[noreturn]] void cl_assfail(int module, const char *expr, const char *file, int line);
[[noreturn]] void cl_abort(int module, const char *reason, const char *file, int line);
[[noreturn]] void cl_nomem_exit(int module, const char *file, int line);

// Error text: "Device has lost power" for 126, the C library's text where
// it has one, else the number in a buffer of the calling thread, valid
// until that thread's next such call (NULL when memory runs out).
const char *cl_strerror(int err);
// Does nothing: per-thread texts are made on demand.
void cl_init_strerror(void);
// Frees the calling thread's text buffer.
void cl_delete_strerror(void);

// Datagrams to the logging daemon on the loopback (hxjournald_state):
// a log line (type 7) and the close of a log file (type 8). Sent once,
// not checked.
void hxjournald_local_log(const char *file, const char *line);
void hxjournald_close_local_log(const char *file);
