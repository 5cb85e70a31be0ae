// The owner side of the package manager: control scripts (pm_script.cpp)
// and the owner's notifications to the coordinator (pm_notify.cpp).
//
// Control scripts. The run script ("start", "reconfigure") and the halt
// script ("stop") of a package are handed to the service link as the
// service "PKG*<id>" (type-19 status entry, flags 5) with a command line
// that appends their output to the package's log. Inserted paths are
// single-quoted and a path holding a control character is never run (as
// a script that could not be handed over). The environment is at most 21
// NAME=value texts in table order; a package's "env_vars" texts are taken
// only when NAME is a shell identifier that is not one the cluster sets,
// not LD_*, BASH_ENV, ENV or IFS; refused and dropped texts are logged by
// name, values never. The script's progress arrives as status events of
// its entry (up: pid and time-out armed; down: completion). The time-out
// kill signals the script's process group, then the process, only while
// the script is active and its pid still has the start time read at "up"
// (/proc/<pid>/stat field 22). A start that exits 18 is an ordinary
// failure ("failed: exit value 18", reason 3).
//
// Notifications: pm_setup_notify_request changes the owner view for the
// op, then sends the notification to pkg_coordinator, or holds it as a
// CL_NOTIFY_EVENT while the package manager re-forms.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkg/pm_private.h"

// Exit codes as the cluster reads them.
#define PM_SCRIPT_NOT_EXECUTABLE 13
#define PM_SCRIPT_MISSING 19
#define PM_SCRIPT_FAILED (-1)
#define PM_SCRIPT_TIMED_OUT (-2)

// script_state values.
#define PM_SCRIPT_LAUNCHED 0
#define PM_SCRIPT_ACTIVE 1
#define PM_SCRIPT_ENDED 2
#define PM_SCRIPT_KILLED 3

// Status values of a type-19 entry (global word 7).
#define PM_SCRIPT_STATUS_DOWN 1
#define PM_SCRIPT_STATUS_UP 2

#define PM_CMD_BUF 20540
#define PM_ENV_MAX 21
#define PM_SCRIPT_TIMEOUT_CAP 4294u

// ---- control scripts (pm_script.cpp)
void pm_run_package(pm_package *pkg, const char *script);
void pm_halt_package(pm_package *pkg, const char *script);
// Environment: env must hold PM_ENV_MAX + 1 entries (texts, then null).
int pm_set_environ(pm_package *pkg, const char *log_file, char **env);
int pm_add_env_var(char **env, int *count, const char *name, const char *value);
void pm_free_environ(char **env);
// The script's log file (configured, or script path + ".log") into buf.
void pm_script_log_file(pm_package *pkg, const char *script, char *buf, size_t size);
// Writes the command line: 0, or -1 (a path with a control character, or
// too long for the buffer).
int pm_format_script_command(char *buf, size_t size, const char *log_file, const char *log_dir, const char *script,
                             const char *action, int system_multi_node);
int pm_exec_shell_script(pm_package *pkg, const char *script, const char *log_file, uint32_t timeout, char **env,
                         const char *action);
void pm_script_status_event(cl_event *event);
void pm_service_event(cl_event *event);
void pm_pop_script_timeout_event(cl_event *event);
void pm_kill_script(uint32_t package_id);
void pm_exec_shell_script_completed(pm_package *pkg);
void pm_run_script_completed(pm_package *pkg, int code);
void pm_halt_script_completed(pm_package *pkg, int code);
void pm_disable_package_due_to_failure(pm_package *pkg, int reason);
int pm_validate_genres_for_pkg_run(pm_package *pkg);
void pm_handle_genres_start_failure(pm_package *pkg);
// The start time (field 22 of /proc/<pid>/stat) of a process: 0 with
// *start, or -1 when it cannot be read.
int pm_proc_start_time(int32_t pid, unsigned long long *start);
// Start time recorded at "up" (by package id); tests and the kill.
unsigned long long pm_script_start_time(const pm_package *pkg);
void pm_script_reset(void);

// ---- the successor-halt timer (pm_notify.cpp)
// Started, keyed by package id, for an owner that waits in halt_wait or
// fail_wait for a successor to halt; its pop is pm_succ_halt_timeout_event.
#define PM_SUCC_HALT_TIMER "pkg succ halt timeout"
// Starts the timer when the package's successor-halt timeout is a second or
// more (succ_halt_timer_set 1), else leaves it unset (0); either way the
// timer has not expired.
void pm_start_succ_halt_timer(pm_package *pkg);

// ---- notifications (pm_notify.cpp)
// The entry point (pm_parts' pm_setup_notify_request in the daemon).
void pm_owner_setup_notify_request(pm_package *pkg, uint32_t op, uint32_t reason);
void set_owner_state_and_notify(pm_package *pkg, uint32_t op, uint32_t reason);
void send_notify_to_coordinator(pm_package *pkg, uint32_t op, uint32_t reason);
void pm_notify_event(cl_event *event);
void notify_reply_handler(pm_package *pkg, cl_comm_replies *replies);

// ---- owner handling of coordinator requests (pm_owner_req.cpp)
// 1 while a node shutdown runs (the shutdown steps set it): only ops 1, 2, 10
// and 20 pass, the others wait in pm_postponed_events.
extern uint32_t pm_node_shutdown_in_progress;

// ---- coordinator requests to owners (pm_coord_send.cpp): the members of
// pm_parts for START_REQ, HALT_REQ/ABORT_REQ, FAIL_REQ, HALT_WAIT_REQ and
// FAIL_WAIT_REQ, and their reply handlers (cmd_id: the key's value).
struct cl_comm_msg_t;
struct yo;
int pm_start_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                          int32_t sub_op);
int pm_halt_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                         int32_t sub_op);
int pm_fail_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
int pm_halt_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
int pm_fail_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
void start_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void halt_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void fail_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void halt_wait_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void fail_wait_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void pm_get_nodes_from_reply(pm_package *pkg, const cl_comm_msg_t *replies, uint32_t num_replies, uint32_t p_state,
                             uint32_t **node_ids, uint32_t *count);
void set_abort_env_var(yo *entry);
void pm_process_succ_halt_timer_expired(pm_package *pkg);
void pm_process_interconnect_failure(pm_package *pkg);
void pm_process_package_reconfiguration(pm_package *pkg);
