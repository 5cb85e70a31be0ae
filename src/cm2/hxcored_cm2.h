// Membership inside the cluster daemon: the binding of the membership
// protocol, the quorum module and group messaging into hxcored.
//
// The binding owns the high-priority queue "hxcored_cm2". It loads the
// membership, quorum, group-messaging and root-disk-monitor settings from
// the cluster map at start and after every change of "/cluster_config",
// vets proposed changes in their prepare phase, keeps the configured nodes
// with their shutdown state and initial incarnation, runs the start
// time-out, starts membership as the "cm" link of the start chain and stops
// it as the membership link of the shutdown chain.
//
// It publishes the cluster and node status in the status store:
// CLUSTER_STATUS_NAME (type 3; a container with a 104-byte global part and
// one 72-byte item per configured node) and CM_STATUS_NAME (type 3; one
// 24-byte item per node), and the status of quorum devices (types 12, 15,
// 16, 17). A membership is published only once group messaging is ready
// for its incarnation and only with an incarnation above the stored one.
//
// Outside services the binding calls go through hxcored_cm2_env; the
// daemon uses the defaults, tests install recording ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cm2/cm2.h"
#include "sdbapi/cm_status.h"
#include "utils/core/cl_chain.h"

struct gmsg_request;
struct kepd_root_disk_status;
struct cl_quorum_event;
struct cl_config_event;

// ---- status values: sdbapi/cm_status.h ---------------------------------------

// Shutdown states of a configured node.
enum : uint32_t { CM2_NODE_UNSEEN = 0, CM2_NODE_RUNNING = 1, CM2_NODE_HALTING = 2, CM2_NODE_FAILED = 3 };

#define QS_STATUS_SIZE 20
#define DL_STATUS_SIZE 20
extern const char *const cl_quorum_status_names[8];
extern const char *const cl_quorum_server_fail_reason_strings[5];

// ---- node message on group-messaging port 3 -----------------------------------

#define HXCORED_CM2_MSG_LEN 16
#define HXCORED_CM2_MSG_SHUTDOWN 1
#define HXCORED_CM2_MSG_SHUTDOWN_ACK 2
#define HXCORED_CM2_MSG_ROOT_DISK 3

// ---- module state (read by tests) ------------------------------------------

struct hxcored_cm2_node {
    uint32_t id;
    std::string name;
    uint32_t shutdown_state;
    uint32_t initial_incarnation;
};

struct hxcored_cm2_lock_device {
    std::string name;
    uint32_t order; // atoi of "order" with a "vg_name", else 0
    bool vg;        // the entry has a "vg_name"
};

struct hxcored_cm2_quorum_config {
    std::string method;
    std::string server;
    std::vector<std::string> addresses;
    std::vector<hxcored_cm2_lock_device> devices;
};

extern std::vector<hxcored_cm2_node> hxcored_cm2_nodes;
extern cl_event_queue *hxcored_cm2_events;
extern std::string hxcored_cm2_cluster_name;
extern uint32_t hxcored_cm2_cluster_id;
extern uint32_t hxcored_cm2_member_timeout;
extern uint32_t hxcored_cm2_auto_start_timeout;
extern uint32_t hxcored_cm2_start_timeout;
extern const char *hxcored_cm2_start_timer_name;
extern std::vector<uint32_t> hxcored_cm2_initial_nodes;
extern int hxcored_cm2_started;
extern int start_from_running_cluster;
extern int node_shutting_down;
extern int rd_monitor_prepare;
extern int incarnation_validated;
extern int num_active_members;
// Present from the first configuration on (nullptr between a prepare that
// dropped it and the next configuration).
extern hxcored_cm2_quorum_config *quorum_config;
extern cl_cm2_membership_event *current_membership;
extern std::vector<cl_cm2_membership_event *> pending_memberships;

// ---- outside services ---------------------------------------------------------

struct hxcored_cm2_env {
    // Group messaging.
    void (*gmsg_set_members)(uint32_t incarnation, const uint32_t *ids, uint32_t count);
    int (*gmsg_send_request)(const uint32_t *ids, uint32_t count, int want_replies, const void *data,
                             uint32_t len, cl_event_queue *reply_queue);
    int (*gmsg_send_reply)(const gmsg_request *req, const void *data, uint32_t len);
    // Membership.
    int (*cm2_reset)(void);
    void (*cm2_set_incarnation)(uint32_t incarnation);
    void (*cm2_start_shutdown)(void);
    uint32_t (*cm2_initial_incarnation)(uint32_t id);
    // Quorum.
    void (*quorum_mutex_clear)(int enable);
    int (*quorum_unconfigure)(yo *proposed);
    // The safety-timer device's root-disk monitor.
    int (*rd_query)(kepd_root_disk_status *st);
    int (*rd_enable)(uint32_t secs);
    int (*rd_update)(uint32_t secs);
    int (*rd_disable)(void);
    // The daemon: start record, reduced shutdown, exits.
    void (*record_daemon_start)(void);
    void (*shutdown_services)(void);
    void (*exit_process)(int status);
    // Timers of the binding on its queue.
    void (*timer_start)(const char *name, uint32_t usec);
    void (*timer_stop)(const char *name);
};
extern const hxcored_cm2_env hxcored_cm2_default_env;
// Installs env (copied); nullptr goes back to the defaults.
void hxcored_cm2_set_env(const hxcored_cm2_env *env);

// ---- entry points of the daemon ------------------------------------------------

// The module whose version the start link declares (the version is the
// built-in one, "A.02.00"); changes of the agreed version reach the queue
// "cm version events".
#define CM_RCOMM_MODULE_ID "CM_RCOMM_MODULE_VERSION"

// Membership start-up from the module table (form flag, -n node names).
void cl_cm_init(int form, char **nodes, int node_count, int safety_time, int skip_quiescence);
uint32_t cl_cm_version(void);
void cl_cm_start(cl_chain *chain, cl_chain_link *link, void *data);
void cl_cm_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
int cl_initiate_cluster_reformation(void);

void hxcored_cm2_init(char **nodes, int count, int safety_time, int configure_flag, cl_clogh *log);
void hxcored_cm2_start(cl_chain *chain, cl_chain_link *link, void *data);
void hxcored_cm2_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
int hxcored_cm2_reform(void);
void cl_cm2_set_long_lived_node(void);
void cl_cm2_set_smart_quorum_test_flag(void);

// ---- the parts (also driven by tests) ------------------------------------------

// The two test switches of the platform: SBTEST_LONG_LIVED_NODES,
// SMART_QUORUM_TESTING (each logged at level 0 when set).
void hxcored_cm2_test_switches(const char *local_name, cl_clogh *log);
// Loads a cluster map (borrowed): quorum device bookkeeping and entries,
// the node list, names, ids and times. The part of `configure` that
// belongs to the binding itself.
void hxcored_cm2_load_map(yo *map, uint32_t local_id, cl_clogh *log);
// The start set-up for the -n names (count 0: every configured node).
void initialize_for_start(char **names, int count, cl_clogh *log);
// 0 accepts, 1 refuses a proposed cluster map.
int prepare_configure(yo *proposed, cl_clogh *log);
// The root-disk monitor for a map: 0 success, non-zero failure.
int cl_root_disk_monitor_configure(yo *map, uint32_t local_id, cl_clogh *log);
// Answers a configuration change event (prepare, commit, rollback); owns it.
void hxcored_cm2_config_event(cl_config_event *ev, cl_clogh *log);

// Status values.
void create_and_init_status(cl_clogh *log);
void set_cluster_status(const cl_cm2_membership_event *m, cl_clogh *log);
void set_cm_status(const cl_cm2_membership_event *m, cl_clogh *log);
int set_qs_status(const cl_quorum_event *q, cl_clogh *log);
void set_dl_status(const cl_quorum_event *q, cl_clogh *log);

// Change handling.
void new_membership(cl_cm2_membership_event *m, cl_clogh *log);
void gmsg_ready(uint32_t incarnation, cl_clogh *log);
void gmsg_error(uint32_t incarnation, cl_clogh *log);
void log_membership_change(const cl_cm2_membership_event *m, cl_clogh *log);
uint32_t get_sdb_incarnation(cl_clogh *log);
int is_incarnation_validated(uint32_t incarnation, cl_clogh *log);
int send_shutdown(cl_clogh *log);
void send_root_disk_health(cl_clogh *log, int healthy);
// A node message received on port 3 (owned).
void hxcored_cm2_node_message(gmsg_request *req, cl_clogh *log);
void handle_timer_event(const char *name, uint32_t lateness, cl_clogh *log);
void hxcored_cm2_quorum_event(const cl_quorum_event *q, cl_clogh *log);
// The queue's dispatcher.
void hxcored_cm2_event_handler(cl_event *event);

// The initial incarnation membership reports for a node (through the env).
uint32_t hxcored_cm2_env_initial_incarnation(uint32_t id);

// Forgets every state of the binding (tests): nodes, memberships, flags.
void hxcored_cm2_reset_for_test(void);
