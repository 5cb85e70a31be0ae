// Quorum module of the cluster daemon: does a proposed membership have
// quorum?
//
// The module compares the proposed members with the quorum basis (the
// members of the last membership that had quorum) and answers satisfied,
// denied or a tie. Votes count per node or, when the configuration is site
// aware, per site. A tie goes to the configured cluster lock device (quorum
// server, lock disk or lock LUN) through the device interface below;
// without a lock a tie is denied. The module keeps the basis up to date as
// memberships form, shrink gracefully and become stable, and reports every
// quorum state to its subscribers as CL_QUORUM_EVENT.
//
// Callers: membership (queue "cm") and its daemon binding ("hxcored_cm2"),
// both on the main thread, and the lock devices. quorum_lock guards every
// module global; the functions marked "locks" take it for their whole run.
//
// Outside input: the cluster map is read from the configuration database
// or proposed by a transaction. cl_quorum_check_config checks a whole map
// before anything is changed; a refused map is logged and the configuration
// in force stays. Votes ("quorum_votes", 1..65535) are summed in 64 bits.
//
// Id lists are cl_list2 lists whose data are member ids stored as pointers
// (CL_QUORUM_ID_PTR / CL_QUORUM_ID).
#pragma once

#include <cstdint>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"
#include "utils/core/yo.h"

struct cl_event_queue;

#define CL_QUORUM_ID_PTR(id) reinterpret_cast<void *>(static_cast<uintptr_t>(id))
#define CL_QUORUM_ID(data) static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))

// Quorum states (cl_quorum_state_strings). UNKNOWN also means a tie.
enum : uint32_t {
    CL_QUORUM_UNKNOWN = 0,
    CL_QUORUM_UNUSABLE = 1,
    CL_QUORUM_USABLE = 2,
    CL_QUORUM_SATISFIED = 3,
    CL_QUORUM_DENIED = 4,
    CL_QUORUM_FAILED = 5,
    CL_QUORUM_IN_PROGRESS = 6,
    CL_QUORUM_NEEDS_RESET = 7,
};
extern const char *const cl_quorum_state_strings[8];

// Quorum types (cl_quorum_type_strings: the texts of "quorum_method").
enum : uint32_t {
    CL_QUORUM_NEVER = 0,
    CL_QUORUM_ALWAYS = 1,
    CL_QUORUM_MAJORITY = 2,
    CL_QUORUM_SERVER = 3,
    CL_QUORUM_LVM = 4,
    CL_QUORUM_LUN = 5,
};
#define CL_QUORUM_TYPE_COUNT 6
extern const char *const cl_quorum_type_strings[CL_QUORUM_TYPE_COUNT];
extern const char *const quorum_model_strings[2]; // DYNAMIC, STATIC

#define CL_QUORUM_VOTE_NODE 1
#define CL_QUORUM_VOTE_SITE 2
#define CL_QUORUM_VOTES_MAX 65535

enum : uint32_t { CL_QUORUM_MODULE_INACTIVE = 0, CL_QUORUM_MODULE_STARTING = 1, CL_QUORUM_MODULE_ACTIVE = 2 };
enum : uint32_t { CL_QUORUM_USE_IDLE = 0, CL_QUORUM_USE_BUSY = 1 };
extern const char *const quorum_module_state_strings[3];
extern const char *const quorum_use_state_strings[2];

// One configured member.
struct cl_quorum_member {
    char *name;
    uint32_t id;      // never 0
    uint32_t site_id; // 0: no site
    uint32_t votes;   // 1..65535
};

// The configuration in force; replaced as a whole by each configuration.
struct cl_quorum_config {
    uint32_t type;
    uint32_t local_id;
    char *name;
    uint32_t model;
    uint32_t vote_entity; // CL_QUORUM_VOTE_*
    cl_list2 *members;    // of cl_quorum_member, in the map's order
    uint32_t smart;
};

// Data of CL_QUORUM_EVENT; the receiver owns it (deleting the event frees it).
struct cl_quorum_event {
    uint32_t state;
    uint32_t sequence;
    uint32_t reason;
    char *source; // "server", "lvm", "lun" or null
    char *device; // address or lock device, or null
    void *key;    // the subscriber's
};

// ---- lock devices ---------------------------------------------------------
//
// A lock device serves one or more of the types server, lvm and lun;
// cl_quorum_init registers the built-in ones (quorum-server client,
// lock-disk adapter) where none is registered yet. Without a device for a
// type, a configuration of that type is refused
// (logged); the module never answers for a device it lacks. Every function
// is called with quorum_lock held and must not call back into a locking
// entry point; a device reports later answers with cl_quorum_notify.
struct cl_quorum_device {
    const char *name;
    // Takes the map (and the local member's map within it). The result is
    // cl_quorum_configure's: a quorum state for the server, 0 for a disk.
    int (*configure)(uint32_t local_id, yo *map, yo *local_member, cl_clogh *log);
    // Online change: stops using the device until configured again.
    void (*unconfigure)(cl_clogh *log);
    // A tie: the device's answer (CL_QUORUM_IN_PROGRESS when it reports
    // later with that sequence).
    uint32_t (*resolve)(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log);
    // A majority that holds the lock renews it (server): the answer.
    uint32_t (*reset)(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log);
    // Membership stable: the lock may be released.
    void (*done)(cl_clogh *log);
    // Start of a resolution cycle.
    void (*set)(cl_clogh *log);
    // Module shutdown: frees everything.
    void (*shutdown)(cl_clogh *log);
    // Optional: mutex clearing on (1) or off (0) for lock disks.
    void (*mutex_clear)(int enable, cl_clogh *log);
};

// Registers `dev` for a type (server, lvm or lun); null unregisters. 0, or
// EINVAL for another type. Not while a configuration of that type is in
// force.
int cl_quorum_register_device(uint32_t type, const cl_quorum_device *dev);

// ---- module ----------------------------------------------------------------

extern hm_thread_mutex quorum_lock;
extern uint32_t quorum_module_state;
extern uint32_t quorum_use_state;
extern uint32_t quorum_state;
// Read by membership: set when a resolution's members differ from the last.
extern int log_quorum_message;
// Smart quorum, read by the quorum-server device under quorum_lock.
extern int quorum_smart_logic_enabled;
extern int quorum_smart_two_node_cluster;
extern int quorum_smart_send_site_info;
extern char site_gen_value[256];

void cl_quorum_init(cl_clogh *log);
// Locks. The module must be INACTIVE; it becomes STARTING with the initial
// node ids as basis (copied; none: empty).
void cl_quorum_start(cl_list2 *initial_ids, cl_clogh *log);

// Checks a whole cluster map: known "quorum_method" and "quorum_model",
// members that are maps with an id of 1..2^32-1, "quorum_votes" 1..65535,
// unsigned site ids and no site id 0 under site quorum, a usable
// "quorum_ip_addresses" and a "cluster_name" for the server, and a
// registered device for server, lvm and lun. 0, or EINVAL (ENODEV for a
// missing device) after logging why. Changes nothing.
int cl_quorum_check_config(yo *map, uint32_t local_id, cl_clogh *log);
// Locks. Installs the map's configuration. Returns the device's
// configuration result, 2 (usable) for never, always and majority; EINVAL
// or ENODEV when cl_quorum_check_config refuses the map (the configuration
// in force stays).
int cl_quorum_configure(yo *map, uint32_t local_id, cl_clogh *log);
// Locks. Prepare of an online change: 1 (refused) while quorum is in use
// or when the proposed map is refused by the check; else 0 after falling
// back to majority quorum (never while sites change).
int cl_quorum_unconfigure(yo *proposed, cl_clogh *log);
// Locks. Shuts every device down, frees configuration and subscriptions.
void cl_quorum_shutdown(cl_clogh *log);

// Locks. Subscriptions receive every report.
void cl_quorum_subscribe(cl_event_queue *queue, void *key, cl_clogh *log);
void cl_quorum_unsubscribe(cl_event_queue *queue, void *key, cl_clogh *log);
// Reports a state to every subscriber; sets quorum_state. Callers that
// hold quorum_lock (devices) may call it.
void cl_quorum_notify(uint32_t state, uint32_t reason, const char *source, const char *device,
                      uint32_t sequence, cl_clogh *log);

// Start of a resolution cycle (tells the server device).
void cl_quorum_set(cl_clogh *log);
// Locks. The quorum state of the proposed members (not empty). The site
// value text (none: "UNKNOWN") is passed to the quorum server with smart
// quorum. Use becomes BUSY.
uint32_t cl_quorum_resolve(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence,
                           int halt, const char *site_value, cl_clogh *log);
// Locks. Every member of the new membership is locked: the active ids
// become the basis; newcomers join without votes.
void cl_quorum_succeeded(cl_clogh *log);
// Locks. Membership stable: joiners count from now on; STARTING becomes
// ACTIVE; use becomes IDLE.
void cl_quorum_done(cl_clogh *log);
// Locks. A member announced its halt: it leaves the basis.
void cl_quorum_member_halting(uint32_t member_id, cl_clogh *log);

void cl_quorum_enable_mutex_clear(cl_clogh *log);
void cl_quorum_disable_mutex_clear(cl_clogh *log);
cl_quorum_member *cl_quorum_lookup_member(uint32_t member_id);
cl_quorum_config *cl_quorum_configuration(void);
int is_smart_quorum_configured(void);
