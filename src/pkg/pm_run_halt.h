// The run and halt commands on the package coordinator (pm_run_halt.cpp)
// and the package services on the owner (pm_service.cpp).
//
// Run and halt. A begin looks at the package's and the target nodes'
// states and flags and queues the coordinator requests that put the
// package on its way (outside maintenance a run only marks the node
// start_wait and lets placement decide; a halt asks for a halt-wait so that
// successors halt first), or answers the command at once. An end runs each
// time a reply or an owner's notification concerns the command and answers
// it only when the package has reached a final state: a run when the
// package runs (0) or is down again (5, detail the owner's halt reason), a
// halt when the package is down (0, or 5 when the owner's halt failed). A
// coordinator change answers 26. Both come in the plain form (one node in
// the request words) and the yo form (a node list; the answer waits for
// every listed node unless a command error was set).
//
// States that a run or halt could meet only through a
// fault elsewhere (a target in a transitional state, an unknown state) are
// logged as internal errors and answer the command 13 or 5; the daemon
// goes on.
//
// Services. Status callbacks follow the package services' entries (types
// 2 and 25) and the control scripts' (type 19). A service that goes down
// for good under a package running here fails the package on this node
// (or the node, with service_fail_fast_enabled); events of another process
// id are stale and ignored; events of a package that is starting or
// reconfiguring wait until the owner is idle; those of a package in
// maintenance here are ignored. Reset-restart-count requests are answered
// when hxprocd has done them (2 answered 13); service maintenance is asked
// of hxprocd when a package enters or leaves maintenance.
#pragma once

#include <stdint.h>

#include "pkg/pm_private.h"

struct cl_comm_msg_t;

// ---- run and halt (pm_run_halt.cpp; the pm_parts members)
void pm_cmd_run_begin(pm_package *pkg, cl_event *command);
void pm_cmd_halt_begin(pm_package *pkg, cl_event *command);
void pm_cmd_run_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);
void pm_cmd_halt_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);

// The halt sub-op of a relocation.
#define PM_HALT_RELOCATE 5

// ---- services (pm_service.cpp)
// Values of a service entry's status word.
#define PM_SERVICE_UNINITIALIZED 0
#define PM_SERVICE_DOWN 1
#define PM_SERVICE_UP 2
#define PM_SERVICE_DETACHED 5
// The service_fail_fast_enabled bit of a configured service's flags.
#define PM_SERVICE_FAIL_FAST 0x8u
#define PM_SERVICE_CB_PRIORITY 50

// Registers the callbacks on the entries of types 2, 19 and 25 (every
// name, this node): 0, or the first refusal.
int pm_create_service_callbacks(void);
void pm_service_init(void);
// Frees every outstanding reset request (tests, daemon end).
void pm_service_reset(void);
void pm_service_status_event(cl_event *event, uint32_t type);
// Outstanding resets of a restart count: the owner's RESET_RC_REQ handler
// records one (the request id is the cookie of its request to hxprocd,
// the message is taken over) and pm_service_reset_rc_event answers it.
uint32_t pm_service_allocate_reset_req(const char *service_name, uint32_t package_id, cl_comm_msg_t *msg,
                                       void **element);
void *pm_service_lookup_reset_req(uint32_t id);
uint32_t pm_service_reset_req_get_pkg_id(void *element);
const char *pm_service_reset_req_get_service_name(void *element);
cl_comm_msg_t *pm_service_reset_req_get_msg(void *element);
void pm_service_free_reset_req(void *element);
// Number of outstanding reset requests (tests).
uint32_t pm_service_reset_req_count(void);
void pm_service_reset_rc_event(cl_event *event);
// The owner's reset of a restart count: 0 when sent to the service daemon
// (the message is kept until it answers), else the status to answer now.
int pm_service_reset_restart_count(pm_package *pkg, const char *service_name, cl_comm_msg_t *msg);
// kind 1 starts, 2 stops the maintenance of the package's services: 1, or
// 0 when the package's configuration object cannot be read.
int pm_service_maintenance(pm_package *pkg, int kind);
void pm_set_reset_service_maintenance_flag_event(cl_event *event);
void pm_check_service_status(pm_package *pkg);
int pm_check_service_status_for_maintenance(pm_package *pkg);

// ---- node halts (pm_halting.cpp)
// The halting step of a node shutdown: the halt scripts it still waits for
// and where its answer goes (set by the shutdown steps).
extern uint32_t num_pkg_halting;
extern cl_event_queue *pm_halting_link_queue;
extern void *pm_halting_link_data;
// The twelve global words of a service entry's value of size bytes (as
// hxprocd writes it); false when the value does not hold them.
bool pm_service_entry_words(const void *value, uint32_t size, uint32_t w[12]);
// Queues the answer {status, link data} of a package-shutdown link on its
// notify queue.
void pm_enqueue_shutdown_done_event(cl_event_queue *queue, void *data, int status);
// A halt script ended: during a node shutdown the count goes down, and at
// 0 the halting link is answered 0.
void pm_shutdown_halt_completed(void);
// The nodes whose daemons halt with detach ("id" maps of a yo list; none
// while empty): a node is added once.
void pm_populate_detach_halting_nodes_list(uint32_t node_id);
// 1 when the node is in the list.
int pm_node_is_halting_with_detach(uint32_t node_id);
// Takes the node off the list (the list goes when it empties).
void pm_remove_detach_halting_node(uint32_t node_id);
void pm_destroy_detach_halting_nodes_list(void);
