// Inside the package manager: the package and per-node records, the
// command and private-event records, the reply key, and the functions its
// files share.
//
// Words that are also carried in status entries or messages (p_coord_info,
// p_owner_info, node_info) are kept in network byte order in memory, except
// node_info word 11 (host order); every reader converts them with pm_w and
// pm_set_w. Everything else is in host order.
#pragma once

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include "config/model/bc_cluster.h"
#include "pkg/pkg.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

struct cl_chain;
struct cl_chain_link;

#define PKG_LOG(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_PKG, __VA_ARGS__)
// The module's fatal stop: "Aborting: %s %d (%s)\n", then the process ends.
#define PM_ABORT(reason) CL_CABORT(CL_MOD_PKG, (reason))
#define PM_ASSERT(expr) CL_CASSERT(NULL, CL_MOD_PKG, expr)

inline uint32_t pm_w(uint32_t word) { return ntohl(word); }
inline void pm_set_w(uint32_t &word, uint32_t value) { word = htonl(value); }

// p_coord_info words (also the global part of the package status entry).
enum {
    PC_KIND = 0,
    PC_VERSION = 1,
    PC_MIN_VERSION = 2,
    PC_INCARNATION = 3,
    PC_STATUS_VERSION = 4,
    PC_OWNER = 5,
    PC_STATE = 6,
    PC_GLOBAL_FLAGS = 7,
    PC_RUNTIME_FLAGS = 8,
    PC_SITE = 9,
    PC_RECONFIG_FAILED = 10,
    PC_LAST_RUN_NODE = 11,
};
// node_info words (one item of the status entry per node).
enum {
    PN_NODE_ID = 4,
    PN_LOCAL_FLAGS = 5,
    PN_STATE = 6,
    PN_START_TIME = 7,
    PN_HALT_TIME = 8,
    PN_SITE = 9,
    PN_RECONFIG_FAILED = 10,
    PN_MOD_SCRIPT_INDEX = 11, // host order
};
// p_owner_info words.
enum {
    PO_VERSION = 0,
    PO_OWNER = 1,
    PO_STATE = 2,
    PO_GLOBAL_FLAGS = 3,
    PO_RUNTIME_FLAGS = 4,
    PO_SITE = 5,
    PO_RECONFIG_FAILED = 6,
    PO_LAST_RUN_NODE = 7,
};
#define PM_STATUS_WORDS 12
#define PM_STATUS_BLOCK 48
#define PM_STATUS_VERSION 5
#define PM_STATUS_MIN_VERSION 1
#define P_HALTED 0x1u // runtime flag

// One configured node of a package.
struct p_node {
    cl_list_node link;
    uint32_t node_info[PM_STATUS_WORDS];
    uint32_t order;
    int32_t owner_eval_status;
    int32_t interconnect_failed;
    int32_t succ_timer_expired;
    int32_t node_halt_reason;
    int32_t halter_id;
    yo *node_env_yo;
    uint32_t start_pending;
};

// One configured package.
struct pm_package {
    cl_list_node link;
    uint32_t id;
    bc_pkg *p_config;           // element of pm_bc_cluster
    cl_list p_nodes;            // p_node, in node order
    int32_t succ_halt_timeout;
    uint32_t priority;
    uint32_t p_coord_state;
    uint32_t p_coord_inquiry_type;
    uint32_t set_node_flag_work;
    uint32_t p_coord_info[PM_STATUS_WORDS];
    uint32_t halt_reason;
    int32_t online_inquiry;
    cl_list dependencies;
    cl_event_queue *p_coord_pending_cmds;
    cl_event_queue *p_coord_running_cmds;
    uint32_t p_config_state;
    cl_event_queue *p_coord_pending_reqs;
    uint32_t p_owner_info[8];
    uint32_t p_local_flags;     // this node's own flags, host order
    uint32_t wait_for_disable;
    uint32_t script_state;
    uint32_t script_timeout;
    int32_t script_pid;
    uint32_t script_start_error;
    uint32_t script_wait_status;
    uint32_t start_time;
    uint32_t halt_time;
    uint32_t succ_timer_expired;
    uint32_t succ_halt_timer_set;
    uint32_t owner_notify_state;
    uint32_t genres_pending;
    uint32_t interconnect_failed;
    uint32_t owner_halt_reason;
    cl_event_queue *p_owner_status_events;
    void *p_current_script;     // char *, owned
    unsigned long long script_start_ticks; // /proc start time read at "up"
    char service_name[40];
    yo *env_yo;
};

// A package command on the coordinator (data of a CL_PRIVATE_EVENT on the
// package's command queues; pm_coord.h).
struct pm_cmd_share;
struct pm_command {
    uint32_t cmd_id;
    uint32_t op;
    cl_comm_msg_t *msg;         // the received request (held by share)
    uint32_t status;
    uint32_t detail;
    void *to_free;
    uint32_t reply_flag;        // 1: the sender waits for the answer
    uint32_t sub_op;
    yo *yo_req;                 // yo form: the request's yo (held by share)
    uint32_t yo_flag;           // 1: yo form
    uint32_t work[2];           // run and halt: nodes of a yo command, nodes done
    pm_cmd_share *share;        // request and yo, shared with the copies
};

// One dependency of a package (element of pm_package.dependencies, in the
// order of the database lookup; loaded with the package's dependencies).
struct pm_dependency {
    cl_list_node link;
    uint32_t dependency_id;
    char *name;                 // owned: the object's last path component
    uint32_t location;          // PE_DEP_LOC_*
    uint32_t status;
    uint32_t dependee_id;       // the package depended on
    uint32_t condition;         // PE_REQUIRED_DEPENDENCY or PE_EXCLUSION_DEPENDENCY
};

// Data of a CL_PRIVATE_EVENT on "Package manager Main".
struct pm_private_event {
    uint32_t kind;
    void *data[3];
};
#define PM_PRIVATE_SUBNET 0
#define PM_PRIVATE_SUBNET6 1
#define PM_PRIVATE_GENRES 4

// Kept by the sender of a request that wants replies, handed back with them.
struct pm_reply_key {
    uint32_t op;
    uint32_t package_id;
    uint32_t value;
    uint32_t incarnation;
};

// The payload of a CL_SHUTDOWN_EVENT for the package manager.
struct pm_shutdown_event {
    uint32_t one;               // must be 1
    uint32_t kind;              // 4: detach
    cl_chain *chain;
    cl_chain_link *link;
    cl_event_queue *notify_queue; // where the link's answer goes
    void *link_data;              // handed back with the answer
};
#define PM_SHUTDOWN_DETACH 4

// ---- globals
extern cl_list p_packages;             // pm_package, configuration order
extern bc_cluster *pm_bc_cluster;
extern const pm_env *pm_env_now;

// ---- records (pm_list.cpp)
pm_package *pm_find_pkg(uint32_t package_id);
// To be called after every change of p_packages (a package added, taken
// out, the list emptied): pm_find_pkg's index is built again.
void pm_packages_changed(void);
pm_package *pm_find_pkg_by_name(const char *name);
p_node *pm_find_node(pm_package *pkg, uint32_t node_id);
const char *pm_pkg_name(const pm_package *pkg);
uint32_t pm_global_flags(const pm_package *pkg);
void pm_reorder_pnodes(pm_package *pkg);
// A failover package is held on one node at most: pm_set_p_state asserts
// it. Peers' messages that would give it a second holder are checked with
// pm_other_holder first: the node other than node_id that holds pkg (in
// any state but no status and not owned) when pkg is a failover package
// and state would make node_id a holder too; else 0.
void pm_set_p_state(pm_package *pkg, uint32_t node_id, uint32_t p_state, int stamp);
uint32_t pm_other_holder(pm_package *pkg, uint32_t node_id, uint32_t state);
uint32_t pm_get_node_p_state(pm_package *pkg, int32_t node_id);
// A new array (hm_alloc) of the ids in that state, or none with count 0.
void pm_get_nodes_matching_state(pm_package *pkg, uint32_t **node_ids, uint32_t *count, uint32_t p_state);
void pm_init_p_state_ver2(pm_package *pkg);
// value: the cluster status entry's value of size bytes.
void pm_align_p_state(pm_package *pkg, const void *cluster_status, uint32_t size);
// The membership state (1: an active member) of node_id in a cluster
// status value (items with the node id in word 4, the state in word 5),
// read within its size bytes: 0 with *state, or EINVAL when the value
// cannot be read or has no item for the node.
int pm_cluster_status_node_state(void *value, uint32_t size, uint32_t node_id, uint32_t *state);
void pm_get_node_name_by_id(uint32_t node_id, char *buf, size_t size);
uint32_t pm_get_node_id_by_name(const char *name);
void pm_site_prefer_manual_flag_op(pm_package *pkg, int set);
// Appends one dependency record to the package's list (name copied).
pm_dependency *pm_add_dependency(pm_package *pkg, uint32_t dependency_id, const char *name, uint32_t location,
                                 uint32_t dependee_id, uint32_t condition);
// 1 when one of the package's nodes carries P_NODE_MAINTENANCE.
int pm_is_node_maintenance_on(const pm_package *pkg);
uint32_t pm_node_id_of(const p_node *node);

// ---- record model (pm_state.cpp)
const char *pm_state_string(const pm_package *pkg);
const char *pm_owner_state_string(const pm_package *pkg);
int pkg_owner_is_idle(const pm_package *pkg);

// ---- core (pm_core.cpp)
void pm_init_entry(pm_package *pkg);
// Appends the record of one configured package (an element of
// pm_bc_cluster) with its nodes, in node order.
pm_package *pm_add_package(bc_pkg *conf);
int pm_create_status(void);
void pm_set_status(pm_package *pkg, int local_only);
// Sends a status value to every other member as UPDATE_SDB_REQ with that
// sub-op (0 the package's entry, 1 a dependency's), no reply wanted; 11
// (nobody else to address) is not an error.
void pm_send_status_copy(pm_package *pkg, uint32_t sub_op, const void *value, uint32_t size);
void pm_timer_event(cl_event *event);
void pm_status_event(cl_event *event);
void pm_internal_private_event(cl_event *event);
void pm_internal_shutdown_event(cl_event *event);
int pm_check_and_deliver_owner_status_events(pm_package *pkg);

// ---- commands to the coordinator (pm_cmd.cpp; pm_coord.h): each takes
// the received command (ops 41-45, 49-51) and answers it, at once or when
// it ends.
void cmd_msg_event_handler(cl_comm_msg_t *msg);
void cmd_yo_msg_event_handler(cl_comm_msg_t *msg);

// ---- messages (pm_msg.cpp, pm_recv.cpp)
// Builds a request for the package (none: id 0) and a new key (hm_alloc)
// {op, id, caller value, pkg_incarnation}.
void pm_build_request_internal(uint8_t *msg, uint32_t op, uint32_t sub_op, pm_package *pkg, uint32_t value,
                               pm_reply_key **key);
// The command's yo serialised after a 92-byte reply header in a new buffer
// (*msg, hm_alloc) of 93 + text bytes; the command's yo is deleted. The
// total length, or 0 (nothing allocated) when the yo cannot be written.
uint32_t pm_build_reply_yo(uint8_t **msg, cl_event *command_event);
void pm_store_processed_msg(uint32_t package_id, uint32_t sent, uint32_t reply, uint32_t op, uint32_t sub_op,
                            uint32_t node_id);
void pm_remote_msg_event(cl_event *event);
// A coordinator's request on an owner, an owner's notification on the
// coordinator (pm_owner_req.cpp, pm_coord_notify.cpp).
void coordinator_to_node_events_handler_ver2(cl_comm_msg_t *msg);
void node_to_coordinator_events_handler_ver2(cl_comm_msg_t *msg);
void pm_remote_reply_event(cl_event *event);
void pm_remote_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, pm_reply_key *key);
void pm_check_comm_send(int rc);
void pm_check_comm_reply(int rc);
int pm_check_comm_send_and_reply(int rc);
int pm_check_comm_replies(uint32_t count, const cl_comm_msg_t *replies);
// 1 when the sender of a received request waits for a reply.
int pm_sender_waits(const cl_comm_msg_t *msg);
// Answers a received request with a bare 92-byte reply of that status.
// Returns the transport's result (0 or its error), which pm_check_comm_reply
// has seen.
int pm_reply_status(const cl_comm_msg_t *msg, uint32_t status);

