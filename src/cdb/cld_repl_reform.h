// Reformation of the configuration replication after a membership change,
// and the recovery of a transaction the change interrupted.
//
// Every new incarnation published in the cluster status starts one
// reformation on every node: VERSION (every member must answer a version
// request), SYNC_0 (step barrier 0), INFLIGHT (the coordinator collects
// every node's transaction state and data version, kills nodes with stale
// data and recovers the interrupted transaction through one resume chain),
// SYNC_1 (step barrier 1), then the member side and the proxy run again.
//
// The in-flight check and the recovery decision are plain functions over
// the reported replies (cdb_inflight_evaluate, cdb_recovery_decide): they
// return the node table, the kills and the chain to run, and the driver
// carries them out. In-flight replies are peer input: a reply that cannot
// be decoded, a second transaction id, `completing` from a second node, a
// zero data version, an unknown state or a state combination no recovery
// covers gets its reporter killed with a core image and ends the
// reformation; the coordinator itself never stops on them.
//
// The transaction side (coordinator requests, request timer, member and
// proxy) is reached through cdb_reform_trans_hooks; outside services
// (remote sends, the step barrier, timers, the status database) through
// cdb_reform_env, which tests replace. Everything runs on the event thread
// (queue "cdb" and the resume chains' temporary queues).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_trans.h"
#include "cdb/cdb_trans_id.h"

struct cl_event;
struct cl_event_queue;
struct cl_comm_replies;
struct cl_comm_msg_t;
struct st_request;

#define CDB_REFORM_REPLY_TIMEOUT_USEC 270000000u
#define CDB_REFORM_HUNG_SECS 540
#define CDB_REFORM_HUNG_TIMER "cdb reform hung"
#define CDB_SYNC_ACTIVITY 3

// ---- node table and recovery record --------------------------------------

// One member as the coordinator sees it during recovery.
struct cdb_reform_node {
    uint32_t node_id;
    cdb_trans_id trans_id;       // the transaction the node last reported
    uint32_t trans_state;        // per-node state (cdb_trans_state)
    uint32_t previous_msg_state;
    uint32_t last_status;        // errno of its last begin or prepare
    uint32_t cdb_data_version;
    uint32_t msg_version;        // of its in-flight reply
};

// The coordinator's state as recovery builds it (the transaction side
// takes it over through cdb_reform_trans_hooks::adopt).
struct cdb_reform_coord {
    cdb_trans_id trans_id;        // all zero: no transaction
    uint32_t trans_state;         // CDB_COORD_*
    uint32_t conf_result_status;
    uint32_t originating_node;
    uint32_t min_msg_version;     // lowest reply version, from 0xFFFFFFFF
    bool reform_recovering;
    std::vector<cdb_reform_node> nodes;
};

// One recovery.
struct reconfig_recovery {
    bool completing;              // a node's proxy still completes it
    bool committed_somewhere;
    uint32_t latest_data_version;
    cdb_trans_id trans_id;
    std::string trans_id_text;
    bool has_inflight_reply;      // a reply was chosen as the source
    uint32_t inflight_reply_node;
    std::vector<uint8_t> trans_d; // descriptor of the chosen reply (copy)
};

// A node to kill; core 1 leaves a core image.
struct cdb_reform_kill {
    uint32_t node_id;
    int core;
    std::string reason;
};

// One member's answer to the in-flight request, in node-table order.
struct cdb_reported_reply {
    uint32_t node_id;
    uint32_t status;              // transport status
    std::vector<uint8_t> data;    // the reply's bytes
};

// What the in-flight check concluded.
enum cdb_inflight_verdict {
    CDB_INFLIGHT_RECOVER = 0,     // go on to the recovery decision
    CDB_INFLIGHT_END = 1,         // end the reformation (kills below, if any)
};

struct cdb_inflight_result {
    cdb_inflight_verdict verdict;
    cdb_reform_coord coord;
    reconfig_recovery recovery;
    std::vector<cdb_reform_kill> kills;
};

// The in-flight check over every member's reply: processing of each reply,
// the data-version check and the per-node recovery. `nodes` gives the node
// table (ids in cluster-status order); `replies` must hold one reply per
// node (matched by id; a missing one ends the reformation).
cdb_inflight_result cdb_inflight_evaluate(const std::vector<uint32_t> &nodes,
                                          const std::vector<cdb_reported_reply> &replies);

// The resume chains.
enum cdb_resume_kind {
    CDB_RESUME_NONE = 0,
    CDB_RESUME_COMPLETING,
    CDB_RESUME_CLEARING,
    CDB_RESUME_ABORTING,
    CDB_RESUME_BEGINNING,
    CDB_RESUME_BEGUN,
    CDB_RESUME_COMMITTING,
    CDB_RESUME_PREPARING,
};
const char *cdb_resume_name(cdb_resume_kind kind); // "cdb_resume_committing", ...

struct cdb_recovery_decision {
    int result;                   // -1 killed, 1 nothing to recover, 0 chain to run
    cdb_resume_kind chain;
    uint32_t coord_state;         // CDB_COORD_* to enter
    std::vector<cdb_reform_kill> kills;
    cdb_reform_coord coord;       // the node table as the decision leaves it
};

// The recovery decision. A state combination outside the decision table
// kills one reporter with a core image (result -1).
cdb_recovery_decision cdb_recovery_decide(const cdb_reform_coord &coord, const reconfig_recovery &recovery);

// The first node with stale data after recovery: 0 when none (every node
// must be NO_TRANS, CLEARED or CLEARING; others are skipped).
uint32_t cdb_stale_node(const cdb_reform_coord &coord, const reconfig_recovery &recovery);

// The 84-byte answer to a CONF request the old coordinator had not
// answered (10 -> 11, 12 -> 13, 14 -> 15) with ECONNABORTED and the new
// incarnation; empty for any other request or a request that cannot be read.
std::vector<uint8_t> cdb_conf_reconfig_reply(const void *req, uint32_t len, uint32_t incarnation);

// ---- outside services ---------------------------------------------------

struct cdb_reform_env {
    // cl_comm_send_e on remote service 10.
    int (*send_e)(const uint32_t *ids, uint32_t count, const void *data, uint32_t size, uint32_t timeout_usec,
                  void *key, cl_event_queue *reply_queue);
    // cl_sync_e: 0 an event follows, 1 aborted.
    int (*sync_e)(uint32_t cluster_id, uint32_t incarnation, int32_t activity, int32_t step, cl_event_queue *queue);
    // The hang timer on the queue "cdb".
    void (*timer_start)(const char *name, uint32_t secs, cl_event_queue *queue);
    void (*timer_stop)(const char *name);
    // Hands a held cluster status back (st_done).
    void (*status_done)(st_request *request);
    uint32_t (*local_node_id)(void);
};
extern const cdb_reform_env cdb_reform_default_env;
void cdb_reform_set_env(const cdb_reform_env *env); // nullptr: defaults

// What the reformation needs of the transaction side. Unset entries are
// logged and, for senders, fail with ENOSYS (the recovery then fails and
// the reformation ends without resuming).
struct cdb_reform_trans_hooks {
    // Request timer (cdb_request_timer): halt, and start for a node state.
    void (*halt_request_timer)(void);
    void (*start_request_timer)(uint32_t node_state);
    // The old coordinator's unanswered CONF request, handed over (the
    // caller frees it), and the drop of its node table and result text.
    cl_comm_msg_t *(*take_pending_request)(void);
    void (*drop_coordinator)(void);
    // The recovered coordinator state, after the decision and after every
    // change a resume chain makes.
    void (*adopt)(const cdb_reform_coord *coord);
    // Senders for the interrupted transaction. They send to the nodes the
    // request is for and move those nodes in `coord` to the state the
    // request starts (BEGINNING, PREPARING, COMMITTING, ABORTING, CLEARING).
    // The required forms (wait_queue set) post, when every reply is in, a
    // CL_PRIVATE_EVENT carrying a cdb_resume_completion with wait_context
    // to wait_queue, and move the nodes on as their replies say.
    int (*send_begin)(cdb_reform_coord *coord, const reconfig_recovery *rec, cl_event_queue *wait_queue,
                      void *wait_context);
    int (*send_prepare)(cdb_reform_coord *coord, const reconfig_recovery *rec, const std::vector<uint8_t> *trans_d,
                        cl_event_queue *wait_queue, void *wait_context);
    int (*send_commit)(cdb_reform_coord *coord, const reconfig_recovery *rec);
    int (*send_rollback)(cdb_reform_coord *coord, const reconfig_recovery *rec);
    int (*send_clear)(cdb_reform_coord *coord, const reconfig_recovery *rec);
    // Member side and proxy: hold back at the start; at the end of a
    // completed reformation, let run again (the member resumes when its
    // coordinator went stale, and stops waiting for its first reformation).
    void (*member_suspend)(void);
    void (*member_resume)(void);
    void (*proxy_suspend)(void);
    void (*proxy_resume)(void);
};
extern cdb_reform_trans_hooks cdb_reform_hooks;
void cdb_reform_set_trans_hooks(const cdb_reform_trans_hooks *hooks); // nullptr: none
// Sets the hooks to this daemon's coordinator, member and proxy.
void cdb_reform_join_trans(void);

// Data of the CL_PRIVATE_EVENT that ends a required send.
struct cdb_resume_completion {
    void *context;
    int result;
};

// ---- the reformation ------------------------------------------------------

// The coordinator state of the running recovery; the transaction side's
// node table after adopt.
extern cdb_reform_coord cdb_recovery_coord;
// The temporary queue of the resume link that waits, or none.
extern cl_event_queue *cdb_active_resume_event_queue;

// Start with a new cluster status (owns the request until the end).
void cdb_reform(st_request *request);
// Replies of the version step and of the in-flight check (own them).
void cdb_reform_version_done(cl_comm_replies *replies);
void inflight_check_done(cl_comm_replies *replies);
// Barrier steps reached (result CL_OK or CL_STEPABORTED).
void cdb_reform_sync_0_done(int result);
void cdb_reform_sync_1_done(int result);
// "cdb reform hung" popped: fatal stop.
void cdb_reform_is_hung(void);
// End of the recovery (the decision and the resume chains call it).
void sync_config_change_done(int result);
// Ends the reformation in every case.
void cdb_reform_finished(void);

// Starts the resume chain of the given kind over cdb_recovery_coord;
// complete is called once with the chain's status (not at all when the
// chain waited for replies and its reformation ended meanwhile).
void cdb_resume_start(cdb_resume_kind kind, reconfig_recovery *recovery, void (*complete)(int));
// Handler of a waiting resume link's temporary queue (CL_PRIVATE_EVENT
// with a cdb_resume_completion); owns the event.
void cdb_resume_event_handler(cl_event *event);

// The recovery decision over cdb_recovery_coord and the running recovery
// record, its kills carried out: -1, 1, or 0 with a chain started.
int sync_config_change(reconfig_recovery *recovery);
