// Package manager: the module of hxcored that runs packages.
//
// Shape. Every piece of the module's work arrives as an event on the
// low-priority queue "Package manager Main" and is handled on the daemon's
// event thread, one event at a time, so its globals and records take no
// lock. pm_init (module row 22) loads the configured packages into one
// record per package (pm_package, with one p_node per configured node; see
// pm_private.h), creates each package's status entry (type 5, named by
// the package) on this node, declares the module version
// "PACKAGE_MANAGER_MODULE_VERSION", binds remote port 2 and follows this
// node's cluster status entry.
//
// Messages on remote port 2 (group messaging): requests (pm_req_msg: 68
// bytes, seventeen big-endian words, then an optional attachment) from the
// coordinator to owners (ops 1-20, 37, 38), notifications from owners to
// the coordinator (21-36, 39) and commands from the command servers
// (41-51); answers are replies (pm_reply_msg: 92 bytes, twenty-three
// big-endian words, then an optional yo text). Before any field past word
// 0 is read, a received request must hold 68 bytes, a reply 92, and every
// attachment must lie inside what was received (a text one holding its
// NUL): anything else is dropped, or answered 22 when the sender waits,
// and logged. A command's sender always waits (received flags do not tell
// it): every command is answered. The command server builds its commands with
// pm_build_request and reads the replies with pm_reply_decode (pm_wire.h).
//
// Everything the module does outside itself except the status store and
// the configuration load (sends, replies, negative acknowledgements,
// timers, the step barrier, kills, the service link, module versions and
// the status callback) goes through one table, pm_env; the daemon uses
// the default table, tests install their own.
//
// The package coordinator (pm_coord.h): the command queue with its
// pre-checks, the live placement model and its passes, the queue of
// requests to owners with the checks in front of it, halt reasons and the
// owner evaluation. Its calls into the parts below go through the table
// pm_parts, whose unset members log once and take the caller's failure
// path.
//
// Starting, halting and failing a package (pm_owner.h): the coordinator's
// START_REQ, HALT_REQ (ABORT_REQ), FAIL_REQ, HALT_WAIT_REQ and
// FAIL_WAIT_REQ with their replies; the owner's handling of them; control
// scripts run through the service link as "PKG*<id>" and followed through
// their type-19 status entry; the owner's notifications and their handling
// on the coordinator.
//
// Reformation, inquiries and the setting requests on both sides
// (pm_reform.h): each cluster status change walks the members through the
// step barrier; the next coordinator rebuilds every package from the
// members' inquiry replies and takes over at step 1.
//
// Run and halt commands and package services (pm_run_halt.h): the begins
// and ends of run and halt on the coordinator, the services' status
// entries on the owner, resets of restart counts and service maintenance.
//
// Node halt (pm_shutdown.h): the package links of the daemon's shutdown
// chain, the halting of this node's packages and the pre-shutdown check
// of a running storage system multi-node package.
//
// Package subnets (pm_subnet.h): the network monitor's subnet entries
// turned into eligibility and failover, and the subnet part of the owner
// evaluation.
//
// Log lines use module 2 ("PKG").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkg/pm_wire.h"

struct cl_event;
struct cl_event_queue;
struct cl_comm_msg_t;
struct cl_comm_replies;
struct yo;

// This node's package incarnation (0 at start).
extern uint32_t pkg_incarnation;
// 1 while this node is the package coordinator.
extern int32_t active_coordinator;
// 1 (PM_NONE): no reformation in progress.
extern uint32_t pm_reform_state;
// PM_CONFIG_NONE, or PM_CONFIG_BUSY while an online change runs.
extern uint32_t pm_config_state;
// pm_init's first argument: 0 = an online change may not raise the number
// of packages above 300.
extern int32_t p_unlimited_config;

#define PM_NONE 1
#define PM_CONFIG_NONE 1
#define PM_CONFIG_BUSY 2
#define PM_REMOTE_PORT 2
#define PM_MODULE_VERSION_ID "PACKAGE_MANAGER_MODULE_VERSION"

// The module's queues.
extern cl_event_queue *pm_event_queue;            // "Package manager Main"
extern cl_event_queue *pm_postponed_events;       // "Package manager pending events q"
extern cl_event_queue *pm_postponed_owner_events; // "Package manager pending owner events q"

// ---- package states (per node, global and owner)
enum {
    P_NO_STATUS = 0,
    P_NOT_OWNED = 1,
    P_STARTING = 2,
    P_RUNNING = 3,
    P_HALTING = 4,
    P_RELOCATE_WAIT = 5,
    P_HALT_WAIT = 6,
    P_START_WAIT = 7,
    P_FAIL_WAIT = 8,
    P_FAILING = 9,
    P_RECONFIGURE_WAIT = 10,
    P_RECONFIGURING = 11,
    P_DETACHED = 12,
    P_ABORT = 13,
};
#define P_STATE_MAX P_ABORT

// Coordinator states.
enum {
    P_COORD_NONE = 1,
    P_COORD_INQUIRING = 2,
    P_COORD_STARTING = 3,
    P_COORD_RECONFIGURING = 4,
    P_COORD_HALTING = 5,
    P_COORD_UPDATING = 6,
    P_COORD_ENABLING = 7,
    P_COORD_NODE_ENABLING = 8,
    P_COORD_FAILING = 9,
    P_COORD_FAIL_WAITING = 10,
    P_COORD_HALT_WAITING = 11,
    P_COORD_NODE_FLAG_SETTING = 12,
    P_COORD_RUNTIME_FLAG_SETTING = 13,
    P_COORD_MAINTENANCING_ON = 14,
    P_COORD_MAINTENANCING_OFF = 15,
    P_COORD_CURRENT_SITE_ID_SETTING = 16,
};

// A package's configuration state.
#define P_CONFIG_NONE 1
#define P_CONFIG_BUSY 2

// p_global_flags: type bits and behaviours.
#define P_TYPE_MASK 0x380u
#define P_FAILOVER_TYPE 0x0u
#define P_MULTI_NODE 0x80u
#define P_SYSTEM_MULTI_NODE 0x100u
#define P_SWITCHING_ENABLED 0x1u
#define P_MIN_PACKAGE_NODE 0x10u
#define P_AUTO_FAILBACK 0x20u
#define P_SITE_PREFERRED 0x400u
#define P_SITE_PREFERRED_MANUAL 0x800u
#define P_UPCC 0x1000u
#define P_SITE_MANUAL_HOLD 0x2000u

// p_local_flags.
#define P_NODE_ENABLED 0x1u
#define P_NODE_HALTED 0x2u
#define P_NODE_RESTART 0x4u
#define P_NODE_FAILED 0x8u
#define P_NODE_HALT_FAILED 0x10u
#define P_NODE_MAINTENANCE 0x20u

// ---- ops of pm_req_msg
// Coordinator requests to owners.
enum {
    INQUIRY_REQ = 1,
    UPDATE_REQ = 2,
    START_REQ = 3,
    HALT_REQ = 4,
    SWITCH_ENABLED_REQ = 5,
    NODE_ENABLED_REQ = 6,
    RESET_RC_REQ = 7,
    START_RES_REQ = 8,
    STOP_RES_REQ = 9,
    UPDATE_SDB_REQ = 10,
    HALT_WAIT_REQ = 11,
    FAIL_WAIT_REQ = 12,
    FAIL_REQ = 13,
    SET_STATE_REQ = 14,
    NODE_FLAG_REQ = 15,
    INTERCONNECT_FAILED_REQ = 16,
    RUNTIME_FLAG_REQ = 17,
    MAINTENANCE_REQ = 18,
    RECONFIGURE_REQ = 19,
    CURRENT_SITE_ID_REQ = 20,
    ABORT_REQ = 37,
    RECONFIG_FAILED_CLEAR_REQ = 38,
};
// Owner notifications to the coordinator.
enum {
    P_NOTIFY_NOT_OWNER = 21,
    P_NOTIFY_HALT = 22,
    P_NOTIFY_SW_DISABLE = 23,
    P_NOTIFY_NODE_DISABLE = 24,
    P_NOTIFY_NODE_DISABLE_HALT = 25,
    P_NOTIFY_RUNNING = 26,
    P_NOTIFY_OWNERSHIP = 27,
    P_NOTIFY_NOT_ELIGIBLE = 28,
    P_NOTIFY_FAIL_WAIT = 29,
    P_NOTIFY_SUCC_TIMER_EXP = 30,
    P_NOTIFY_NODE_DISABLE_FAIL_WAIT = 31,
    P_NOTIFY_INTERCONNECT_FAILED = 32,
    P_NOTIFY_RECONFIGURE_WAIT = 33,
    P_NOTIFY_SW_DISABLE_FAIL_WAIT = 34,
    P_NOTIFY_DETACHED = 35,
    P_NOTIFY_ABORT = 36,
    P_NOTIFY_RECONFIG_FAILED_CLEAR = 39,
};

// Clears the 92 bytes at msg and writes version 8, 1, 4 and this node's id
// (word 6); status 0.
void pm_build_reply(uint8_t *msg);

// One entry of the ring of the last 100 requests built or received here;
// nothing reads it but a look at a core image (and tests).
#define PM_HISTORY_LEN 100
struct pm_processed_msg {
    char time[27];           // "%b %d %H:%M:%S", empty when not convertible
    uint32_t package_id;
    uint32_t sent;           // 1: built here
    uint32_t reply;          // 1: a reply arrived
    uint32_t op;
    uint32_t sub_op;
    uint32_t node_id;
};
extern pm_processed_msg pm_processed_msg_queue[PM_HISTORY_LEN];
extern uint32_t pm_next_processed_msg;

// ---- texts of states and ops

const char *pkg_p_state_string(uint32_t p_state);
const char *pkg_coord_state_string(uint32_t state);
const char *pkg_config_state_string(uint32_t state);
// Request ops 1-20, 37, 38; "<unknown>" for any other value.
const char *pkg_p_request_type_string(uint32_t op);
// Notification ops 21-36, 39; "<unknown>" for any other value.
const char *pkg_notify_string(uint32_t op);
// Configuration object types of package transactions.
const char *pm_obj_type_string(uint32_t type);

// ---- the module's outward calls

// The package manager's table of everything it asks of other modules and
// of the system (group messaging, timers, the step barrier, kills, the
// service link, module versions, the status callback). Results are those
// of the calls they stand for.
struct pm_env {
    // cl_comm_bind_e on remote port 2.
    int (*comm_bind)(cl_event_queue *queue);
    // cl_comm_send_e on remote port 2: node list (none = all members),
    // flags, key and reply queue as there. 0 or an errno.
    int (*comm_send)(const uint32_t *nodes, uint32_t count, const void *data, uint32_t length, uint32_t flags,
                     void *key, cl_event_queue *reply_queue);
    // cl_comm_reply: 0 or an errno.
    int (*comm_reply)(const cl_comm_msg_t *msg, const void *data, uint32_t length);
    // cl_send_nack: 0 or an errno.
    int (*send_nack)(const cl_comm_msg_t *msg, int reason);
    // One-shot timers (CL_TIMER2_EVENT on queue carrying data).
    void (*timer_start)(const char *name, int32_t index, uint32_t secs, cl_event_queue *queue, void *data);
    void (*timer_stop)(const char *name, int32_t index);
    // The step barrier: cl_sync_e.
    int (*sync)(uint32_t cluster_id, uint32_t incarnation, int32_t activity, int32_t step, void *value,
                cl_event_queue *queue);
    // cl_kill: node 0 = every node, then this daemon; 0, or the send's error.
    int (*kill)(uint32_t node_id, int reason, const char *text);
    // cl_kill_failfast: does not return in the daemon.
    void (*kill_failfast)(const char *text);
    // Opens path read-only and syncs it to disk (a script log that must
    // survive a reset): 0 or an errno.
    int (*sync_file)(const char *path);
    // The service link (cld_servsen.h).
    int (*service_start)(const char *service_name, uint32_t package_id, const char *path, const char *command,
                         const char *directory, char *const *env, int32_t restart_limit, uint32_t service_flags,
                         uint32_t sdb_type, void *cookie, cl_event_queue *queue, const char *pkg_op,
                         const char *pkg_name);
    int (*service_halt)(const char *service_name, void *cookie, cl_event_queue *queue);
    int (*reset_restart_count)(const char *service_name, void *cookie, cl_event_queue *queue);
    int (*service_maintenance)(yo *service_list, const char *service_name, cl_event_queue *queue, int kind);
    // Module versions: declare the supported version (none: the built-in
    // default) and register as a client without a queue.
    void (*declare_module_version)(const char *module_id);
    // The status callback on this node's entry of type 3 "CLUSTER_STATUS_NAME"
    // (st_set_callback_e, priority 50, no key, flags 0): 0 or an errno.
    int (*cluster_status_callback)(cl_event_queue *queue);
    // A configuration change callback "Package Manager CDB Callback" on
    // the pattern and below, delivered to queue: 0 or an errno.
    int (*config_callback)(const char *pattern, cl_event_queue *queue);
    // cl_rlog: the line logged here and on every other node (class as
    // there: category and level).
    void (*rlog)(int log_class, const char *text);
    // The status callback on every entry of type 19 (the control scripts'
    // progress; priority 50, every name): 0 or an errno.
    int (*script_status_callback)(cl_event_queue *queue);
    // The cluster's configured version of a module ("Unknown" when the
    // database has none). Unset: module_version_get_configured.
    const char *(*module_version_configured)(const char *module_id);
    // The status callback on every entry of one type (the package
    // services' 2 and 25, the generic resources' 26; priority 50, every
    // name): 0 or an errno.
    int (*service_status_callback)(uint32_t type, cl_event_queue *queue);
    // cl_comm_hold_sends: a burst of comm_send calls goes out in one write
    // a member (1 holds, 0 releases). Unset: every send goes at once.
    void (*comm_hold)(int hold);
    // cl_comm_batch_sends around each event: the messages of a run of
    // events to the same members leave together when the event thread's
    // pass ends. Unset: every send goes at once.
    void (*comm_batch)(int on);
};

// The daemon's table (the real calls).
extern const pm_env pm_default_env;
// Replaces the table (null: the default); tests only, before any event.
void pm_set_env(const pm_env *env);

// ---- the module

// Module start-up (row 22): unlimited_config 0, package_limit 300 (not
// consulted here). Returns 0; a failure of any step is a fatal stop after
// its line ("Package configuration failed." or "Package Manager
// initialization failed.").
int pm_init(int32_t unlimited_config, int32_t package_limit);
// The handler of "Package manager Main"; owns the event.
void pm_event_handler(cl_event *event);
// Loads the configured packages: 0, or -1 after its line.
int pm_config(void);
// Forgets every package record and queue and resets the globals (end of
// the daemon, tests).
void pm_reset(void);
// Number of package records.
int pm_package_count(void);

// Node failure in response to the package manager (no package) or to a
// crucial package's failure: kills this node, first the whole cluster for
// "HM-CFS-pkg" when CFS_SMNP_FAIL_KILL_CLUSTER is "true" in any case.
// Does not return in the daemon (the table's kills never do).
struct pm_package;
void pm_fail_node(pm_package *pkg);
