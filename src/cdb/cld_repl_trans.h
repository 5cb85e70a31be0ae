// Configuration transactions between the cluster daemons: the coordinator
// that drives one transaction at a time through every member's database,
// the member side that carries its requests out on this node's copy, the
// local prepare, commit and rollback chains with the delivery of change
// events, and the home node's requests to the coordinator with the request
// timer.
//
// Road of one transaction: the home node sends CONF_BEGIN_REQ to the
// coordinator, which sends CDB_BEGIN_REQ to the members; when every member
// has begun, the home node's CONF_COMMIT_REQ carries the operations, the
// coordinator sends CDB_PREPARE_REQ, then CDB_COMMIT_REQ when every member
// prepared (else CDB_ROLLBACK_REQ), then CDB_CLEAR_REQ, and answers the
// home node; the home node's CONF_COMPLETION_IND ends it.
//
// Everything here runs on the event thread (the "cdb" queue and the short
// queues made for one delivery or one reply set). Messages from peers are
// checked by the message layer against the bytes received before they
// reach these handlers; a request or reply that does not fit the recorded
// state is logged and dropped, never a reason to stop this daemon.
//
// Results are errno values (0 success) or the replication codes below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_trans.h"
#include "cdb/cdb_trans_id.h"

struct cl_comm_msg_t;
struct cl_comm_replies;
struct cl_event;
struct cl_event_queue;
struct cl_chain;
struct cl_chain_link;

// Replication result codes.
#define CDB_E_OLD_RELEASE 3004   // a member speaks message version 2 or lower
#define CDB_E_STALE_HANDLE 3005
#define CDB_E_PENDING_REPLIES 3006
#define CDB_E_OTHER_TRANS 3014

#define CDB_REQUEST_TIMER "cdb db request"
#define CDB_REQUEST_TIMER_SECS 300

// Home-node request states of a record (cdb_trans.cdb_proxy_state).
#define CDB_PROXY_NO_PENDING_REQ 0
#define CDB_PROXY_RECEIVED_BEGIN_REQ 1
#define CDB_PROXY_RECEIVED_COMMIT_REQ 2
#define CDB_PROXY_RECEIVED_ABORT_REQ 3

// Send modes of the node selection.
#define CDB_SEND_ORDINARY 1
#define CDB_SEND_REQUIRED 2

// One member as the coordinator sees it.
struct cdb_node_state {
    uint32_t node_id;
    cdb_trans_id trans_id;
    uint32_t trans_state;        // cdb_trans_state; NOT_INIT before a report
    uint32_t previous_msg_state;
    uint32_t last_status;
    uint32_t cdb_data_version;   // 0 when unknown
    uint32_t msg_version;
};

struct cdb_coord_state {
    cdb_trans_id trans_id;       // all zero: no transaction in hand
    uint32_t trans_state = 1;    // CDB_COORD_*
    uint32_t conf_result_status = 0;
    bool has_result_text = false;
    std::string conf_result_text;
    uint32_t originating_node = 0;
    std::vector<cdb_node_state> node_states;
    cl_comm_msg_t *req_msg = nullptr; // client request waiting for its answer
    int reform_recovering = 0;
    uint32_t min_msg_version = 0xFFFFFFFFu;
};

struct cdb_member_state {
    cdb_trans_id trans_id;
    uint32_t current_msg_state;
    int32_t last_status;
    uint32_t reported_msg_state;
    uint32_t previous_msg_state;
    cl_comm_msg_t *inflight_request;  // kept begin or prepare request
    int required;
    int inflight_is_prepare;
    uint32_t begin_originating_node;
    int reform_suspended;
    int coordinator_stale;
    int awaiting_first_reform;
    int completing;
};

extern cdb_coord_state coord_state;
extern cdb_member_state member_state;

// How messages leave (cl_comm_send_e on remote service 10, no time limit);
// replaceable, with cdb_comm_reply and cdb_kill_hook, by tests.
typedef int (*cdb_send_fn)(const uint32_t *ids, uint32_t count, const void *data, uint32_t size,
                           uint32_t flags, void *key, cl_event_queue *reply_queue);
extern cdb_send_fn cdb_comm_send;

// --- state ------------------------------------------------------------------

// Zeroes coord_state (freeing a waiting request) and halts the request timer.
void cdb_coord_state_reset(void);
// member_state as at daemon start: NO_TRANS, awaiting the first reformation.
void cdb_member_state_reset(void);
// Sets the node table: one entry per id, NOT_INIT, with the given message
// version (the reformation fills the rest from the in-flight replies).
void cdb_coord_set_nodes(const uint32_t *ids, uint32_t count, uint32_t msg_version);
cdb_node_state *cdb_coord_find_node(uint32_t node_id);
uint32_t num_nodes_at_state(uint32_t state);

// --- coordinator: node table and validation ---------------------------------

// Ids a request goes to (mode CDB_SEND_ORDINARY or _REQUIRED); kills the
// nodes found in an impossible state or at a wrong data version.
std::vector<uint32_t> cdb_get_cdb_node_ids(uint32_t request_type, int mode);
void cdb_update_node_trans_states(uint32_t request_type, const std::vector<uint32_t> &ids);
// Applies one reply (sender, its message version, data version, status)
// with the target state. False when the reply fits neither the sender's
// recorded state nor the table (logged; nothing changed). Else *result is
// 3006 while replies are outstanding, or, once every node has answered, the
// sender's result when non-zero, else the first non-zero last_status of
// the table, else 0.
bool cdb_validate_cdb_reply(int *result, uint32_t node_id, uint32_t msg_version, uint32_t data_version,
                            uint32_t status, uint32_t target_state);

// --- coordinator: requests to the members ------------------------------------

int cdb_send_cdb_begin_req(uint32_t incarnation, const cdb_trans_id *id, const char *id_text,
                           uint32_t originating_node);
int cdb_send_cdb_prepare_req(uint32_t incarnation, const cdb_trans_id *id, const char *id_text,
                             const std::vector<uint8_t> &descriptor);
int cdb_send_cdb_commit_req(uint32_t incarnation, const cdb_trans_id *id, const char *id_text);
int cdb_send_cdb_abort_req(uint32_t incarnation, const cdb_trans_id *id, const char *id_text);
int cdb_send_cdb_clear_req(uint32_t incarnation, const cdb_trans_id *id, const char *id_text);

// Required sends (direct replies collected): the completion reaches
// caller_queue as a CL_PRIVATE_EVENT whose data is a cdb_required_done.
struct cdb_required_done {
    void *context;
    int result; // 0, ENOTCONN, ECONNABORTED, ETIMEDOUT or 26
};
int cdb_send_cdb_begin_req_e(uint32_t incarnation, const cdb_trans_id *id, uint32_t originating_node,
                             cl_event_queue *caller_queue, void *context);
int cdb_send_cdb_prepare_req_e(uint32_t incarnation, const cdb_trans_id *id,
                               const std::vector<uint8_t> &descriptor, cl_event_queue *caller_queue,
                               void *context);
// The result of a required send's reply set (kills failing and denying nodes).
int verify_required_replies(const cl_comm_replies *set, uint32_t expected_type);

// The coordinator's dispatcher; owns msg.
void cdb_coord_msg(cl_comm_msg_t *msg);
bool cdb_coord_originating_node_alive(void);
void cdb_coord_conf_handle_completion(void);

// --- member -----------------------------------------------------------------

// The member's dispatcher; owns msg.
void cdb_member_msg(cl_comm_msg_t *msg);
// Re-sends the reply of the member's state after a reformation.
void cdb_member_resume(void);

// --- local chains ------------------------------------------------------------

// Sub-chains of a member step's link: prepare the engine transaction t,
// commit or roll back the transaction of id. The caller holds cdb_db_lock
// for writing; the parent link completes with the chain's result.
void cdb_db_prepare_e(cdb_trans *t, cl_chain *parent, cl_chain_link *parent_link);
void cdb_db_commit_e(const cdb_trans_id *id, cl_chain *parent, cl_chain_link *parent_link);
void cdb_db_rollback_e(const cdb_trans_id *id, cl_chain *parent, cl_chain_link *parent_link);

// --- home node's requests and the request timer --------------------------------

// Queue of the replies to the home node's requests ("CDB_PROXY").
extern cl_event_queue *cdb_proxy_event_queue;
void cdb_proxy_setup(void);
void cdb_proxy_event_handler(cl_event *event);

// Sends the in-daemon requests held back by a reformation (or cut off by
// one); called when the reformation has ended. A request that cannot be
// sent ends its transaction with the send's error.
void cdb_proxy_resume(void);

int cdb_proxy_begin(cdb_trans_id *id, uint32_t client_port);
void cdb_proxy_set_proxy_state(cdb_trans *t, uint32_t state);
int cdb_proxy_start_coord_begin(cdb_trans *t);
int cdb_proxy_start_coord_commit(cdb_trans *t);
int cdb_proxy_start_coord_abort(cdb_trans *t);
// Evaluate the coordinator's answer; free replies.
int cdb_proxy_finish_coord_begin(cdb_trans *t, cl_comm_replies *replies);
int cdb_proxy_finish_coord_commit(cdb_trans *t, cl_comm_replies *replies);
int cdb_proxy_finish_coord_abort(cdb_trans *t, cl_comm_replies *replies);
int cdb_check_conf_reply(const cl_comm_msg_t *reply, uint32_t incarnation, uint32_t expected_type);
void send_conf_completion_ind(cdb_trans *t);
// The member's reply: to the request when given, else to the coordinator.
void send_cdb_trans_reply(const cl_comm_msg_t *request, uint32_t reply_type, const cdb_trans_id *id,
                          int32_t result, const char *text, const char *reply_name, const char *id_text);

void cdb_db_start_req_timer(uint32_t state);
void cdb_db_halt_req_timer(void);
void cdb_db_abort_req(void);
extern int cdb_request_timer_running;
extern uint32_t cdb_timed_request_type;

// The in-daemon client's begin and commit (results as a
// CL_CONFIG_TRANSACTION_EVENT on queue, data cdb_trans_result).
struct cl_config_handle;
struct cdb_trans_result {
    uint32_t type;   // 0 begin finished, 1 transaction ended
    int32_t result;
    void *key;
};
int cl_config_begin_transaction_e(cl_config_handle *h, void *key, cl_event_queue *queue, cl_clogh *log);
int cl_config_commit_transaction_e(cl_config_handle *h, void *key, cl_event_queue *queue, cl_clogh *log);
