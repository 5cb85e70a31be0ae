// The placement engine's model: limits, enumerations and records.
//
// A pe_handle is a private what-if model of one cluster: its nodes with
// their capacities, its packages with their policies, node lists, weights
// and dependencies, and every package's state on every node. The package
// manager's placement driver builds one for live decisions, the
// configuration adapter builds them for command previews. A handle is used
// by one thread at a time and shares no record with any other handle.
//
// Lists: cl_list heads hold intrusive records (the record begins with its
// next and previous links); cl_list2 lists hold elements pointing to the
// records. Which kind each field is matters to the callers that build the
// model. Flags are ints that count as set only when they equal 1.
#pragma once

#include <stdint.h>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PE_MAX_NODE_NUM 128       // node ids are 1..128
#define PE_MAX_NUM_CAPACITIES 4   // distinct capacity names per cluster
#define PE_NO_DRAG_PRIORITY 0u    // a package without priority
#define PE_CAP_UNLIMITED (-1.0f)  // capacity value meaning "no limit"

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Log module of the engine (mnemonic "PLE").
#define PE_LOG_MODULE CL_MOD_PLE

typedef enum pe_pkg_state {
    PE_NONE = 0,
    PE_DOWN = 1,
    PE_RELOCATE_WAIT = 2,
    PE_START_WAIT = 3,
    PE_STARTING = 4,
    PE_RUNNING = 5,
    PE_HALT_WAIT = 6,
    PE_HALTING = 7,
    PE_FAIL_WAIT = 8,
    PE_FAILING = 9,
    PE_RESTART_NEEDED = 10,
    PE_UNKNOWN = 11,
    PE_START_PENDING = 12,
} pe_pkg_state;
#define PE_MAX_PKG_STATE PE_START_PENDING

typedef enum pe_pkg_type {
    PE_FAILOVER_PKG = 1,
    PE_SYSTEM_MULTI_NODE_PKG = 2,
    PE_MULTI_NODE_PKG = 3,
} pe_pkg_type;

typedef enum pe_failover_policy {
    PE_FAILOVER_NONE = 0,
    PE_CONFIGURED_NODE = 1,
    PE_MIN_PACKAGE_NODE = 2,
} pe_failover_policy;

typedef enum pe_failback_policy {
    PE_FAILBACK_NONE = 0,
    PE_FAILBACK_MANUAL = 1,
    PE_FAILBACK_AUTOMATIC = 2,
} pe_failback_policy;

typedef enum pe_dep_condition {
    PE_REQUIRED_DEPENDENCY = 1,
    PE_EXCLUSION_DEPENDENCY = 2,
} pe_dep_condition;

typedef enum pe_dep_location {
    PE_DEP_LOC_SAME_NODE = 1,
    PE_DEP_LOC_DIFFERENT_NODE = 2,
    PE_DEP_LOC_ANY_NODE = 3,
    PE_DEP_LOC_ALL_NODES = 4,
} pe_dep_location;

typedef enum pe_halt_reason {
    PE_HALT_REASON_NONE = 0,
    PE_HALT_REASON_FAILBACK = 1,
    PE_HALT_REASON_OWNER_NOT_ELIGIBLE = 2,
    PE_HALT_REASON_DEPENDENCY_NOT_MET = 3,
    PE_HALT_REASON_DRAGGED_DOWN = 4,
    PE_HALT_REASON_NODE_CAPACITY_LIMIT = 5,
} pe_halt_reason;

typedef enum pe_placement_status {
    PE_PLACEMENT_STATUS_NONE = 0,
    PE_PLACEMENT_STATUS_OK = 1,
    PE_PLACEMENT_STATUS_FAILED = 2,
} pe_placement_status;

typedef enum pe_summary_status {
    PE_SUMMARY_NONE = 0,
    PE_SUMMARY_OK = 1,
    PE_SUMMARY_CRITICAL = 2,
    PE_SUMMARY_DEGRADED = 3,
} pe_summary_status;

// Return status of the placement steps.
#define PE_RETURN_SUCCEEDED 0
#define PE_RETURN_FAILED 1

// Handle setup status.
#define PE_HANDLE_NONE 0
#define PE_HANDLE_SETUP_DONE 1

// Direction of pe_get_related_pkgs: 0 predecessors (run), 1 successors.
#define PE_GET_RELATED_FOR_RUN 0
#define PE_GET_RELATED_FOR_HALT 1

// Predecessor-sort visit states of pe_private.dfs_state.
#define PE_DFS_UNVISITED 1
#define PE_DFS_VISITING 2
#define PE_DFS_DONE 3

struct pe_pkg;
struct pe_dependee;

// A capacity of a cluster node.
typedef struct pe_capacity {
    char *name;
    float value;                 // configured limit; -1.0 is unlimited
    int32_t cap_id;              // index 0-3 in the handle's table (setup)
    float cap_remaining;         // limit minus weights placed (evaluation)
    float pending_cap_remaining; // trial copy while a package is tried
} pe_capacity;

// A weight of a package or a cluster default weight.
typedef struct pe_weight {
    char *name;
    float value;
    int32_t cap_id; // cap_id of the capacity of the same name (setup)
} pe_weight;

// A cluster node; kept through cl_list2 elements in pe_handle.cl_nodes.
typedef struct pe_cl_node {
    char *name;
    uint8_t id;                                  // 1..PE_MAX_NODE_NUM
    struct cl_list2 *capacities;                 // of pe_capacity
    pe_capacity *caps[PE_MAX_NUM_CAPACITIES];    // by cap_id (setup)
} pe_cl_node;

// The package on one node (intrusive, in pe_pkg.node_list). Copies of it
// form the instance actions of a pe_pkg_action.
typedef struct pe_pkg_node {
    struct pe_pkg_node *next;
    struct pe_pkg_node *prev;
    int32_t node_id;     // > 0
    uint32_t order;      // 1 = primary node
    int available;       // caller found the node able to run the package
    int state;           // pe_pkg_state given by the caller
    int next_state;      // pe_pkg_state decided by the evaluation
    int halt_reason;     // pe_halt_reason of a decided halt
    int32_t halter_id;   // package that caused the halt, 0 none
    char *halter_pkg_name; // owned copy, or NULL
    int is_eligible;
    int is_run_locked;
    int pending_run_locked;
    int maintenance_flag;
    int detached_flag;
    int32_t site_id;
} pe_pkg_node;

// A package that depends on this one (intrusive, in pe_private.dependents).
typedef struct pe_dependent {
    struct pe_dependent *next;
    struct pe_dependent *prev;
    struct pe_dependee *depp;     // the successor's dependency record
    struct pe_pkg *succ_pkgp;     // the successor
} pe_dependent;

// Published satisfaction of one dependency on one node (intrusive).
typedef struct pe_dep_node_status {
    struct pe_dep_node_status *next;
    struct pe_dep_node_status *prev;
    int32_t node_id;
    int satisfied;
} pe_dep_node_status;

// One dependency of a package (intrusive, in pe_pkg.dependees).
typedef struct pe_dependee {
    struct pe_dependee *next;
    struct pe_dependee *prev;
    int location;              // pe_dep_location
    int32_t dependency_id;
    char *dependency_name;
    int32_t dependee_id;       // package depended on
    int dependee_cond;         // pe_dep_condition
    cl_list node_status;       // of pe_dep_node_status
    struct pe_pkg *dependee_pep;  // set at setup
    struct pe_pkg *dependent_pep; // owner, set at setup
} pe_dependee;

// Evaluation data of a package, created at setup.
#define PE_TRIAL_MARKS_MAX 4
typedef struct pe_private {
    cl_list dependents;        // of pe_dependent
    int dfs_state;             // PE_DFS_*
    int time_slot;
    int next_global_state;     // pe_pkg_state
    int ha_check;
    int pl_status;             // pe_placement_status
    // The package's records by node id (slot id-1), rebuilt at the start of
    // every evaluation; node_index_count is the list size it was built
    // from, so a changed list falls back to the list walk. It has
    // node_index_slots slots: up to the highest node id of the list.
    struct pe_pkg_node **node_index;
    int node_index_count;
    int node_index_slots;
    // What-if series only: the records given a trial lock since the last
    // clearing (more than PE_TRIAL_MARKS_MAX: walk them all), so that
    // clearing touches those alone; -1 until the first clearing.
    struct pe_pkg_node *trial_marks[PE_TRIAL_MARKS_MAX];
    int trial_mark_count;
} pe_private;

// A package (intrusive, in pe_handle.pkgs).
typedef struct pe_pkg {
    struct pe_pkg *next;
    struct pe_pkg *prev;
    char *name;
    int32_t id;
    uint32_t priority;          // 0 none; lower is stronger
    int type;                   // pe_pkg_type
    int failover_policy;        // pe_failover_policy
    int failback_policy;        // pe_failback_policy
    cl_list dependees;          // of pe_dependee, configured order
    int switching_flag;
    int maintenance_flag;
    int detached_flag;
    cl_list node_list;          // of pe_pkg_node, node order
    int global_state;           // pe_pkg_state
    pe_pkg_node *fop_owner;     // owning node of a failover package
    struct cl_list2 *weights;   // of pe_weight; the first is primary
    int is_ha;
    pe_private *pe_private;
    int drag_flag;
    pe_pkg_node *drag_pnode;
} pe_pkg;

// Entry of the package lists the engine hands out (intrusive).
typedef struct pe_pkg_list_entry {
    struct pe_pkg_list_entry *next;
    struct pe_pkg_list_entry *prev;
    int32_t pkg_id;
    pe_pkg *pep;
    int32_t dependency_id;
} pe_pkg_list_entry;

// One package's decided changes (intrusive, in an action list).
typedef struct pe_pkg_action {
    struct pe_pkg_action *next;
    struct pe_pkg_action *prev;
    int32_t pkg_id;
    cl_list instance_actions;  // of pe_pkg_node copies
} pe_pkg_action;

// One model.
typedef struct pe_handle {
    struct cl_list2 *weight_defaults;  // of pe_weight
    struct cl_list2 *cl_nodes;         // of pe_cl_node
    cl_list *pkgs;                     // owned head of pe_pkg
    int setup_status;                  // PE_HANDLE_*
    pe_pkg **pri_sorted_pkgs;
    int pri_sorted_count;
    int num_priority_pkgs;
    pe_pkg **pred_sorted_pkgs;
    int pred_sorted_count;
    pe_pkg **place_pkgs;               // borrowed, by the evaluation
    int place_count;
    pe_pkg *current_pkg;               // borrowed, by the evaluation
    int init_placement;
    pe_cl_node *cl_node_ptrs[PE_MAX_NODE_NUM];
    int num_caps;
    int load_balancing;
    int lb_fallback_logged;  // the evaluation said once it fell back to node order
    // Largest package weight of each capacity id (evaluation): a node whose
    // remaining capacities all reach it cannot push a package out.
    float max_weight[PE_MAX_NUM_CAPACITIES];
    // Set while a series of evaluations runs on records that no one adds
    // or removes and whose input states were checked by a first
    // initialisation (the high-availability what-ifs): the node indexes
    // stay valid, the input states need no second check, and the trial
    // locks of a package are known clear once cleared.
    int what_if_series;
    // Records by node for the capacity walk of an evaluation (pe_place.h).
    struct pe_node_records *node_records;
    // The packages by id once the handle is set up (its package list no
    // longer changes then): pe_lookup_pkg without a walk of the list.
    struct pe_pkg_index *pkg_index;
} pe_handle;

#ifdef __cplusplus
}
#endif
