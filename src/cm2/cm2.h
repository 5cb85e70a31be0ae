// Membership protocol of the cluster daemon: heartbeats between the
// daemons of all configured nodes, one coordinator, alignment of the
// members' views, quorum through the quorum module, the safety sequence
// that keeps the safety-timer deadline moving, and leaving the cluster.
//
// The only message is the heartbeat: 84 bytes of big-endian words and two
// member masks of L bytes each (L from the largest configured id), sent as
// a datagram on group-messaging port 2 ("cm2"). The local buffer is the
// live record of the local node's view and is read and written in place.
// A received heartbeat is checked against its datagram (length, both masks
// inside it, sender equal to the member group messaging names) before any
// field is used; ids beyond a received mask read as not set.
//
// Threads: everything runs on the main thread from the "cm" queue and the
// daemon binding; cm2_lock guards every module global. Entry points marked
// "locks" take it for their whole run.
//
// Outside services go through cm2_env (group messaging, timers, the
// safety-timer clock and deadline, quorum, the exits); the daemon uses the
// defaults, tests install recording ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"
#include "utils/linux/deadman.h"

struct cl_event_queue;
struct cl_event;
struct cl_list2;
struct cl_var_buf;
struct gmsg_request;
typedef struct yo yo;

// ---- heartbeat wire layout ---------------------------------------------------

enum : uint32_t {
    CM2_HB_VERSION = 0,
    CM2_HB_SENDER = 4,
    CM2_HB_STATE = 8,
    CM2_HB_COORDINATOR = 12,
    CM2_HB_STATE_SEQUENCE = 16,
    CM2_HB_LOCK_SEQUENCE = 20,
    CM2_HB_INCARNATION = 24,
    CM2_HB_INITIAL_INCARNATION = 28,
    CM2_HB_SAFETY_SEQUENCE = 32,
    CM2_HB_REFORM_REQUEST = 36,
    CM2_HB_HEARTBEAT_INTERVAL = 40,
    CM2_HB_MEMBER_TIMEOUT = 44,
    CM2_HB_SAFETY_TIMEOUT = 48,
    CM2_HB_QUIESCENCE_TIMEOUT = 52,
    CM2_HB_AMT = 56,
    CM2_HB_AHB_INTERVAL = 60,
    CM2_HB_ACTIVE_MASK_OFFSET = 64,
    CM2_HB_ACTIVE_MASK_LENGTH = 68,
    CM2_HB_HEALTH_MASK_OFFSET = 72,
    CM2_HB_HEALTH_MASK_LENGTH = 76,
    CM2_HB_SITE_VALUE = 80,
    CM2_HB_HEADER_LEN = 84,
};
#define CM2_HB_WIRE_VERSION 1
#define CM2_GMSG_PORT 2

// Values of `site_value` (smart quorum; 0 until first set), and the
// generic resource that gives the local one.
#define CM2_SITE_ACTIVE 4u
#define CM2_SITE_PASSIVE 3u
#define CM2_SITE_UNKNOWN 1u
#define CM2_SITE_CONTROLLER_RESOURCE "sitecontroller_genres"
#define CM2_SITE_CONTROLLER_TYPE 26
// The site value a status entry value of the site-controller resource
// gives (size bytes from the status store, hxgresd's layout): its value
// word (byte 20 of the global part), CM2_SITE_ACTIVE or CM2_SITE_PASSIVE;
// anything else, or bytes that are no such entry, CM2_SITE_UNKNOWN.
uint32_t cm2_site_controller_value(const void *value, uint32_t size);

// Protocol states (cm2_state_strings).
enum : uint32_t {
    CM2_NA = 0,
    CM2_HALTING = 1,
    CM2_ALIGNING = 2,
    CM2_ALIGNED = 3,
    CM2_LOCKING = 4,
    CM2_LOCKED = 5,
    CM2_QUIESCING = 6,
    CM2_QUIESCED = 7,
    CM2_STABLE = 8,
};
extern const char *const cm2_state_strings[9];

// Align states and safety states of a member record.
enum : uint32_t { CM2_ALIGN_NA = 0, CM2_EXCLUDED = 1, CM2_IGNORING = 2, CM2_QUALIFYING = 3, CM2_INCLUDING = 4, CM2_INCLUDED = 5 };
enum : uint32_t { CM2_SAFETY_NA = 0, CM2_INACTIVE = 1, CM2_ACTIVE = 2, CM2_ISOLATING = 3 };
extern const char *const align_state_strings[6];
extern const char *const safety_state_strings[4];

enum : uint32_t { CM2_MODE_NONE = 0, CM2_AGGRESSIVE = 1, CM2_NORMAL = 2 };

// Membership states of an event (membership_state_strings).
enum : uint32_t { CL_CM2_NA = 0, CL_CM2_REFORMING = 1, CL_CM2_FORMED = 2, CL_CM2_HALTED = 3 };
extern const char *const membership_state_strings[4];

// Word access to a heartbeat (in place, big-endian).
uint32_t cm2_hb_get(const uint8_t *hb, uint32_t offset);
void cm2_hb_set(uint8_t *hb, uint32_t offset, uint32_t value);
// Mask length for a largest configured id: (id + 8) / 8.
uint32_t cm2_mask_length(uint32_t largest_id);
// Whether id is set in a heartbeat's active (or health) mask; an id beyond
// the mask reads as not set. The heartbeat must have passed cm2_check_datagram
// (or be the local buffer).
int cm2_is_member_in_heartbeat(const uint8_t *hb, uint32_t id);
int cm2_is_member_healthy(const uint8_t *hb, uint32_t id);
// Every member active in `second` is active in `first`.
int cm2_are_members_in_heartbeat(const uint8_t *first, const uint8_t *second);
// Checks a received datagram: at least 84 bytes, both masks inside it,
// sender word equal to `from`. 0, or -1 after logging why.
int cm2_check_datagram(const uint8_t *data, uint32_t len, uint32_t from, cl_clogh *log);

// ---- records ------------------------------------------------------------------

struct cm2_member {
    uint32_t id;
    std::string name;
    gmsg_request *latest_request;   // none for the local member
    const uint8_t *latest;          // latest heartbeat (local: the local buffer)
    gmsg_request *previous_request;
    const uint8_t *previous;
    uint32_t align_state;
    uint32_t safety_state;
    tsb current_hb_time;
    tsb current_base_safety_time;
    tsb next_base_safety_time;
    uint32_t unhealthy_sequence;
};

struct cm2_config {
    uint32_t local_member_id;
    std::vector<cm2_member *> members; // configuration order
    uint32_t heartbeat_interval, member_timeout, safety_timeout, quiescence_timeout, amt, ahb_interval;
};

// Data of CL_CM_EVENT; the receiver owns it (deleting the event frees it).
struct cl_cm2_membership_event {
    cl_list2 *active_member_ids;   // ids as pointers (CL_QUORUM_ID_PTR)
    cl_list2 *inactive_member_ids;
    uint32_t incarnation;
    uint32_t state;                // CL_CM2_*
    uint32_t coordinator;
    void *key;
};

// ---- outside services ------------------------------------------------------------

struct cm2_env {
    // Datagram to the ids (group-messaging port 2).
    int (*send)(const uint32_t *ids, uint32_t count, const void *data, uint32_t len, cl_clogh *log);
    void (*bind)(cl_event_queue *queue, cl_clogh *log);
    void (*unbind)(cl_clogh *log);
    // Named one-shot timers whose pops reach cm2_timer_pop (default: on "cm").
    void (*timer_start)(const char *name, int32_t index, uint32_t usec);
    void (*timer_stop)(const char *name, int32_t index, int flush);
    // The safety-timer device: clock, deadline, disarm, safety switch.
    void (*now)(tsb *t);
    int (*update_deadline)(uint64_t hi, uint64_t low, int *root_disk_ok);
    int (*disarm)(void);
    void (*root_disk_monitor_off)(void);
    // Quorum module.
    uint32_t (*quorum_resolve)(cl_list2 *ids, uint32_t coordinator, uint32_t sequence, int halt,
                               const char *site_value, cl_clogh *log);
    void (*quorum_set)(cl_clogh *log);
    void (*quorum_succeeded)(cl_clogh *log);
    void (*quorum_done)(cl_clogh *log);
    void (*quorum_member_halting)(uint32_t id, cl_clogh *log);
    // Exits: hm_exit(status) and the daemon's own exit with status 1.
    void (*halt)(int status);
    void (*exit_daemon)(int status);
    // The local node's site-controller generic resource for smart quorum:
    // CM2_SITE_ACTIVE, CM2_SITE_PASSIVE or CM2_SITE_UNKNOWN.
    uint32_t (*site_controller)(void);
};
// The daemon's services (group messaging, cl_timer2 on "cm", deadman.h,
// quorum.h, hm_exit, the status store's "sitecontroller_genres").
extern const cm2_env cm2_default_env;
// Installs env (copied); nullptr goes back to the defaults.
void cm2_set_env(const cm2_env *env);

// The kill module's entry points, set by the daemon when it has one.
struct cm2_kill_hooks {
    void (*kill)(uint32_t node_id, int reason, const char *text);
    void (*kill_failfast)(const char *text);
};
void cm2_set_kill_hooks(const cm2_kill_hooks *hooks);

// ---- module ---------------------------------------------------------------------

extern hm_thread_mutex cm2_lock;

// Creates the "cm" queue (priority 1), the lock and the subscription list;
// subscribes the queue to quorum events.
void cl_cm2_init(cl_clogh *log);
// Locks. Installs a configuration from the cluster map ("member_timeout",
// "members" with "name" and "id", the timing keys of cf_cm2.h). A refused
// map (no or zero member timeout, a members entry that is not a map, an id
// of 0 or not a number, no local member) is logged and the configuration in
// force stays: 0, or EINVAL.
int cl_cm2_configure(yo *map, uint32_t local_member_id, cl_clogh *log);
// Locks. Binds port 2 and starts the protocol.
void cl_cm2_start(cl_clogh *log);
// Locks. Asks for a reformation when STABLE: 0, else -1.
int cl_cm2_reset(cl_clogh *log);
// Locks.
void cl_cm2_set_incarnation(uint32_t incarnation, cl_clogh *log);
// Locks. Starts leaving the cluster.
void cl_cm2_start_shutdown(cl_clogh *log);
// Locks. Subscriptions (queue, key) receive CL_CM_EVENT.
void cl_cm2_subscribe(cl_event_queue *queue, void *key, cl_clogh *log);
void cl_cm2_unsubscribe(cl_event_queue *queue, void *key);
uint32_t cl_cm2_local_member_id(void);
uint32_t cl_cm2_get_initial_incarnation(uint32_t member_id, cl_clogh *log);
int cl_cm2_is_shutdown_completed(void);
int cl_cm2_is_cluster_stable(void);
int cl_cm2_is_member_active(const cl_cm2_membership_event *event, uint32_t id);
void cl_cm2_membership_event_to_string(const cl_cm2_membership_event *event, cl_var_buf *buf);
void cl_cm2_member_id_list_to_string(cl_list2 *ids, cl_var_buf *buf);
void cl_cm2_delete_membership_event(void *event);
// Frees everything (the queue too); the module may be initialised again.
void cl_cm2_cleanup(cl_clogh *log);

// Set by the daemon binding from platform variables.
extern int long_lived_node;
extern int smart_quorum_testing_in_progress;

// ---- entry points used by the queue handler (and tests); lock held by them ----

// Locks. A received request (owned from here on).
void cm2_receive(gmsg_request *req, cl_clogh *log);
// Locks. A quorum answer.
void cm2_quorum_event(uint32_t state, uint32_t sequence, cl_clogh *log);
// Locks. A timer pop.
void cm2_timer_pop(const char *name, int32_t index, cl_clogh *log);
// Locks. Sends the heartbeat (the heartbeat timer's pop).
void cm2_handler(cl_event *event);

// ---- the daemon's other entry points --------------------------------------------

int cl_safety_time_on(void);
int cl_safety_time_off(void);
void cl_kill(uint32_t node_id, int reason, const char *text);
void cl_kill_failfast(const char *text);

// ---- view alignment (also used by the benchmark) ----------------------------------

// One node of an alignment: its id, the mask bytes of its view and whether
// it is joining; score and took_part belong to the computation.
struct cm2_align_member {
    uint32_t id;
    std::vector<uint8_t> peer_members;
    bool joining;
    int32_t score;
    bool took_part;
};
// The removal loop: removes members (joiners first, then the worst scored)
// until every remaining view holds local_id's view. 1 when nothing was
// removed, else 0; the resulting view in *out. No lock, no module state.
int cm2_find_alignable_membership(uint32_t local_id, std::vector<cm2_align_member> &members,
                                  std::vector<uint8_t> *out, cl_clogh *log);

// ---- reading the module's state (tests, dumps); no lock ----------------------------

const uint8_t *cm2_local_heartbeat(uint32_t *length);
uint32_t cm2_local_state(void);
uint32_t cm2_protocol_mode(void);
cm2_member *cm2_lookup_member(uint32_t id);
const cm2_config *cm2_current_config(void);
// Direct calls into the state machine (lock held by the caller).
void cm2_set_state(uint32_t state, cl_clogh *log);
int cm2_handle_quorum_state(uint32_t state, uint32_t sequence, cl_clogh *log);
