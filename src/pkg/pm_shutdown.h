// Node halt: the package manager's links of the daemon's shutdown chain.
//
// Five link functions (initial, SMP, detach, final, cancel) only queue a
// request (CL_SHUTDOWN_EVENT) on "Package manager Main"; the work runs on
// the event thread and each link is answered later, once, with
// pm_enqueue_shutdown_done_event {status, link data} on the link's queue.
//
// - initial (kind 0): refuses the halt (16) while a package is STARTING or
//   RECONFIGURING (with detach: while any package is neither RUNNING nor
//   NOT_OWNED); otherwise halts every running package but the system
//   multi-node ones (with detach: none) and answers after the last halt
//   script has ended.
// - SMP (kind 2): the pre-shutdown check of a running system multi-node
//   package of the storage stack: its script runs as a service (entry type
//   20); exit 2 refuses with 11, another non-zero exit with 24; a script
//   that cannot start, cannot be judged or does not answer within its
//   time-out lets the halt go on (0). The time-out kills the script only
//   while its process still has the start time read at its "up" entry.
// - final (kind 1): halts what still runs (with detach: only the system
//   multi-node and the legacy, non-modular packages).
// - cancel (kind 3): forgets the shutdown and replays the requests the
//   owner side postponed meanwhile.
// - detach (kind 4): handed to pm_detach_packages.
#pragma once

#include <stdint.h>

struct cl_event;
struct cl_event_queue;
struct cld_pkg_shutdown_data;

// Kinds of a shutdown request.
enum {
    PM_SHUTDOWN_INITIAL = 0,
    PM_SHUTDOWN_FINAL = 1,
    PM_SHUTDOWN_SMP = 2,
    PM_SHUTDOWN_CANCEL = 3,
};

// The link functions: queue the request of their kind and return.
void pkg_initial_shutdown(cl_event_queue *queue, void *link_data);
void pkg_final_shutdown(cl_event_queue *queue, void *link_data);
void pkg_smp_shutdown(cl_event_queue *queue, void *link_data);
void pkg_detach_shutdown(cl_event_queue *queue, void *link_data);
void pkg_cancel_shutdown(cl_event_queue *queue, void *link_data);
// The daemon's hook (cld_hooks.pkg_step): the chain's step number to its
// link function.
void pm_pkg_step(int step, cl_event_queue *queue, cld_pkg_shutdown_data *record);
// Queues the request {1, kind, queue, link data} on "Package manager Main".
void pkg_shutdown(uint32_t kind, cl_event_queue *queue, void *link_data);

// The work of kinds 0-3 (on the event thread).
void pm_shutdown_packages(uint32_t kind, cl_event_queue *queue, void *link_data);
// The detach flag of the halt: the second word of the link's user data
// (0 when the link data names no link).
int pm_shutdown_detach_flag(void *link_data);

// The pre-shutdown check and its queue's handler.
void smp_pre_shutdown_check(void);
void smp_event_handler(cl_event *event);
// The check's queue while a check runs (none otherwise); tests.
cl_event_queue *pm_smp_check_queue(void);

// Clears the shutdown in progress (in progress, halting count, links).
void pm_clear_shutdown_data(void);
// End of the daemon and tests: also ends a check in progress.
void pm_shutdown_reset(void);
