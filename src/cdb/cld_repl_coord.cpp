// The coordinator: node table and reply validation, requests to the
// members and their replies, the client transactions of the home nodes,
// and the request timer.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"

#define CLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)
#define ALOG(level, ...) CLOG(CL_LOG_ACTION, (level), __VA_ARGS__)

cdb_coord_state coord_state;
int cdb_request_timer_running;
uint32_t cdb_timed_request_type;

namespace {

int default_send(const uint32_t *ids, uint32_t count, const void *data, uint32_t size, uint32_t flags, void *key,
                 cl_event_queue *reply_queue)
{
    return cl_comm_send_e(CL_CM2, CDB_REMOTE_SERVICE, ids, count, data, size, 0, flags, key, reply_queue);
}

struct id_text {
    char s[CDB_TRANS_ID_TEXT_SIZE];
    explicit id_text(const cdb_trans_id &id) { cdb_trans_id_string(&id, s, sizeof s); }
    operator const char *() const { return s; }
};

bool id_zero(const cdb_trans_id &id)
{
    return id.word[0] == 0;
}

bool same_id(const cdb_trans_id &a, const cdb_trans_id &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

void free_msg(cl_comm_msg_t *msg)
{
    cl_comm_free(&msg, 1);
}

const char *state_name(uint32_t s)
{
    return cdb_trans_state_to_string(s);
}

void set_coord_state(uint32_t s)
{
    coord_state.trans_state = s;
    ALOG(3, "(C) Transaction state is %s\n", cdb_coord_trans_state_to_string(s));
}

void set_node_state(cdb_node_state &n, uint32_t s)
{
    n.trans_state = s;
    ALOG(3, "(C) Node %d transaction state is %s\n", int(n.node_id), state_name(s));
}

// --- node selection -----------------------------------------------------------

enum outcome { SEND, CHECK, LEAVE, BAD };

bool in(uint32_t s, std::initializer_list<uint32_t> set)
{
    for (uint32_t x : set)
        if (s == x)
            return true;
    return false;
}

outcome select_node(uint32_t req, int mode, uint32_t s)
{
    bool required = mode == CDB_SEND_REQUIRED;
    switch (req) {
    case CDB_BEGIN_REQ:
        if (s == CDB_DB_NO_TRANS || (required && s == CDB_DB_TRANS_BEGINNING))
            return SEND;
        if (in(s, {CDB_DB_TRANS_BEGINNING, CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_PREPARING, CDB_DB_TRANS_PREPARE_FAILED,
                   CDB_DB_TRANS_PREPARED, CDB_DB_TRANS_BEGIN_FAILED}))
            return CHECK;
        return in(s, {CDB_DB_TRANS_COMMITTING, CDB_DB_TRANS_COMMITTED}) ? LEAVE : BAD;
    case CDB_PREPARE_REQ:
        if (in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_BEGINNING}) ||
            (required && s == CDB_DB_TRANS_PREPARING))
            return SEND;
        if (in(s, {CDB_DB_TRANS_PREPARING, CDB_DB_TRANS_PREPARE_FAILED, CDB_DB_TRANS_PREPARED}))
            return CHECK;
        return in(s, {CDB_DB_TRANS_COMMITTING, CDB_DB_TRANS_COMMITTED}) ? LEAVE : BAD;
    case CDB_COMMIT_REQ:
        if (in(s, {CDB_DB_TRANS_PREPARING, CDB_DB_TRANS_PREPARED}))
            return SEND;
        return in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_COMMITTING, CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_CLEARING,
                      CDB_DB_TRANS_CLEARED})
                   ? CHECK
                   : BAD;
    case CDB_ROLLBACK_REQ:
        if (in(s, {CDB_DB_TRANS_PREPARE_FAILED, CDB_DB_TRANS_PREPARED}))
            return SEND;
        return in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_ABORTING, CDB_DB_TRANS_ABORTED, CDB_DB_TRANS_CLEARING,
                      CDB_DB_TRANS_CLEARED, CDB_DB_TRANS_BEGIN_FAILED})
                   ? CHECK
                   : BAD;
    case CDB_CLEAR_REQ:
        if (in(s, {CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_ABORTED, CDB_DB_TRANS_BEGINNING,
                   CDB_DB_TRANS_BEGIN_FAILED}))
            return SEND;
        return in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_CLEARING, CDB_DB_TRANS_CLEARED}) ? CHECK : BAD;
    case CDB_INFLIGHT_REQ:
        return SEND;
    }
    ALOG(0, "Trying to build list of nodes to send message %d to\n", int(req));
    CL_CABORT(CL_MOD_CDB, "Invalid message state\n");
}

bool version_ok(uint32_t req, uint32_t V, uint32_t v)
{
    if (v == 0)
        return true;
    switch (req) {
    case CDB_BEGIN_REQ:
    case CDB_PREPARE_REQ:
        return v == V || v == V - 1;
    case CDB_COMMIT_REQ:
        return v >= V || v == V - 1;
    case CDB_ROLLBACK_REQ:
        return v == V;
    case CDB_CLEAR_REQ:
        return v == 1 || V == 1 || v == V - 1 || v == V || v == V + 1;
    }
    return true;
}

const char *verb_of(uint32_t req)
{
    switch (req) {
    case CDB_BEGIN_REQ:
        return "begin";
    case CDB_PREPARE_REQ:
        return "prepare";
    case CDB_COMMIT_REQ:
        return "commit";
    case CDB_ROLLBACK_REQ:
        return "abort";
    default:
        return "clear";
    }
}

uint32_t started_state(uint32_t req)
{
    switch (req) {
    case CDB_PREPARE_REQ:
        return CDB_DB_TRANS_PREPARING;
    case CDB_COMMIT_REQ:
        return CDB_DB_TRANS_COMMITTING;
    case CDB_ROLLBACK_REQ:
        return CDB_DB_TRANS_ABORTING;
    case CDB_CLEAR_REQ:
        return CDB_DB_TRANS_CLEARING;
    case CDB_BEGIN_REQ:
        return CDB_DB_TRANS_BEGINNING;
    }
    ALOG(0, "Trying to update node states for message type %d\n", int(req));
    CL_CABORT(CL_MOD_CDB, "Invalid message state\n");
}

// --- sending ------------------------------------------------------------------

std::vector<uint32_t> all_node_ids()
{
    std::vector<uint32_t> v;
    for (const cdb_node_state &n : coord_state.node_states)
        v.push_back(n.node_id);
    return v;
}

int send_error(int rc, const char *name)
{
    if (rc == ENOTCONN || rc == ECONNABORTED) {
        ALOG(2, "Send of %s request failed: %s \n", name, strerror(rc));
        return rc;
    }
    CLOG(CL_LOG_EVENT, 0, "Send of %s request failed: %s \n", name, strerror(rc));
    CL_CABORT(CL_MOD_CDB, "Send of CDB request failed.\n");
}

int cdb_send_coord_cdb_req(const std::vector<uint8_t> &msg, uint32_t type, const char *name, const char *text)
{
    ALOG(2, "Sending non-required %s for transaction %s\n", name, text);
    std::vector<uint32_t> ids = cdb_get_cdb_node_ids(type, CDB_SEND_ORDINARY);
    if (ids.empty()) {
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "No node to send %s to for transaction %s\n", name, text);
        return ENOTCONN;
    }
    int rc = cdb_comm_send(ids.data(), uint32_t(ids.size()), msg.data(), uint32_t(msg.size()),
                           CL_COMM_NO_REPLY | CL_COMM_INCLUDE_LOCAL, nullptr, nullptr);
    if (rc != 0)
        rc = send_error(rc, name);
    cdb_update_node_trans_states(type, ids);
    return rc;
}

// One required send: the ids it went to and where its completion goes.
struct required_send {
    cl_event_queue *queue; // "temp cdb_send_coord_cdb_req"
    cl_event_queue *caller_queue;
    void *context;
    uint32_t request_type;
    uint32_t expected_reply;
    std::vector<uint32_t> ids;
};

void required_reply_handler(cl_event *event)
{
    auto *set = static_cast<cl_comm_replies *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    auto *rs = static_cast<required_send *>(set ? set->key : nullptr);
    if (!rs) {
        cl_comm_free_replies(&set);
        return;
    }
    cdb_update_node_trans_states(rs->request_type, rs->ids);
    cdb_db_halt_req_timer();
    int result = int(set->status);
    if (result == 0)
        result = verify_required_replies(set, rs->expected_reply);
    auto *done = static_cast<cdb_required_done *>(hm_alloc(sizeof(cdb_required_done)));
    done->context = rs->context;
    done->result = result;
    cl_enqueue_event(rs->caller_queue, cl_create_event(CL_PRIVATE_EVENT, done, nullptr));
    cl_comm_free_replies(&set);
    cl_delete_event_queue(rs->queue);
    delete rs;
}

int cdb_send_coord_cdb_req_e(const std::vector<uint8_t> &msg, uint32_t type, uint32_t expected, const char *name,
                             const char *text, cl_event_queue *caller_queue, void *context)
{
    ALOG(2, "Sending required %s for transaction %s\n", name, text);
    std::vector<uint32_t> ids = cdb_get_cdb_node_ids(type, CDB_SEND_REQUIRED);
    if (ids.empty() || !caller_queue) {
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "No node to send %s to for transaction %s\n", name, text);
        return ENOTCONN;
    }
    auto *rs = new required_send{nullptr, caller_queue, context, type, expected, ids};
    rs->queue = cl_create_event_queue("temp cdb_send_coord_cdb_req", required_reply_handler,
                                      CL_EVENT_QUEUE_LOW_PRIORITY);
    int rc = cdb_comm_send(ids.data(), uint32_t(ids.size()), msg.data(), uint32_t(msg.size()),
                           CL_COMM_INCLUDE_LOCAL, rs, rs->queue);
    if (rc != 0) {
        rc = send_error(rc, name);
        cl_delete_event_queue(rs->queue);
        delete rs;
    }
    return rc;
}

// --- client answers -----------------------------------------------------------

const char *conf_reply_name(uint32_t type)
{
    switch (type) {
    case CONF_BEGIN_REP:
        return "CONF_BEGIN_REP";
    case CONF_COMMIT_REP:
        return "CONF_COMMIT_REP";
    case CONF_ABORT_REP:
        return "CONF_ABORT_REP";
    }
    return "unknown";
}

void send_conf_trans_reply(const cl_comm_msg_t *req, uint32_t incarnation, const cdb_trans_id &id, uint32_t type,
                           uint32_t status, const char *text)
{
    cdb_trans_reply_msg m{cdb_msg_header(type, incarnation), id, status, 0, text != nullptr, text ? text : ""};
    std::vector<uint8_t> out = cdb_encode_trans_reply(m);
    cdb_store_trans_reply(out.data(), uint32_t(out.size()));
    ALOG(2, "Sending %d (%s) for transaction %s\n", int(type), conf_reply_name(type), (const char *)id_text(id));
    int rc = cdb_comm_reply(req, out.data(), uint32_t(out.size()));
    if (rc == 0)
        return;
    if (rc == ENOTCONN || rc == ECONNABORTED) {
        ALOG(2, "Send of conf reply to proxy server failed: %s", strerror(rc));
        return;
    }
    CLOG(CL_LOG_EVENT, 0, "Send of CDB conf reply to proxy server failed: %s", strerror(rc));
    CL_CABORT(CL_MOD_CDB, "Send of CDB conf reply to proxy server failed.");
}

// The transaction id a client request names: at byte 20, or for a commit
// request the start of its descriptor. False for a request without one.
bool request_id(const cl_comm_msg_t *req, cdb_trans_id *id)
{
    cdb_msg_hdr h{};
    if (cdb_decode_header(req->data, req->data_length, &h) != 0)
        return false;
    if (h.msgtype == CONF_COMMIT_REQ) {
        cdb_commit_req_msg m;
        if (cdb_decode_commit_req(req->data, req->data_length, &m) != 0 || m.descriptor.size() < sizeof *id)
            return false;
        memcpy(id, m.descriptor.data(), sizeof *id);
        return true;
    }
    cdb_id_msg m;
    if (cdb_decode_id_msg(req->data, req->data_length, &m) != 0)
        return false;
    *id = m.id;
    return true;
}

void answer(const cl_comm_msg_t *req, uint32_t reply_type, uint32_t incarnation, uint32_t status, const char *text)
{
    cdb_trans_id id{};
    request_id(req, &id);
    send_conf_trans_reply(req, incarnation, id, reply_type, status, text);
}

uint32_t reply_type_of(const cl_comm_msg_t *req)
{
    cdb_msg_hdr h{};
    cdb_decode_header(req->data, req->data_length, &h);
    switch (h.msgtype) {
    case CONF_BEGIN_REQ:
        return CONF_BEGIN_REP;
    case CONF_ABORT_REQ:
        return CONF_ABORT_REP;
    default:
        return CONF_COMMIT_REP;
    }
}

void hold_request(cl_comm_msg_t *msg)
{
    if (coord_state.req_msg && coord_state.req_msg != msg)
        free_msg(coord_state.req_msg);
    coord_state.req_msg = msg;
}

const char *result_text()
{
    return coord_state.has_result_text ? coord_state.conf_result_text.c_str() : nullptr;
}

// A failed member reply's text, the first one of the transaction, goes
// back to the client with the result.
void keep_failure_text(const cdb_trans_reply_msg &m)
{
    if (m.status != 0 && m.has_text && !coord_state.has_result_text) {
        coord_state.has_result_text = true;
        coord_state.conf_result_text = m.text;
    }
}

void start_clear(uint32_t incarnation)
{
    id_text t(coord_state.trans_id);
    cdb_send_cdb_clear_req(incarnation, &coord_state.trans_id, t);
    set_coord_state(CDB_COORD_CLEARING);
}

// --- member replies -------------------------------------------------------------

const char *rep_line(uint32_t type)
{
    switch (type) {
    case CDB_BEGIN_REP:
        return "Received CDB_BEGIN_REP for transaction %s from node %d\n";
    case CDB_PREPARE_REP:
        return "Received CDB_PREPARE_REP for transaction %s from node %d\n";
    case CDB_COMMIT_REP:
        return "Received CDB_COMMIT_REP for transaction %s from node %d\n";
    case CDB_ROLLBACK_REP:
        return "Received CDB_ROLLBACK_REP for transaction %s for node %d\n";
    default:
        return "Received CDB_CLEAR_REP for transaction %s for node %d\n";
    }
}

uint32_t coord_state_for(uint32_t reply_type)
{
    switch (reply_type) {
    case CDB_BEGIN_REP:
        return CDB_COORD_BEGINNING;
    case CDB_PREPARE_REP:
        return CDB_COORD_PREPARING;
    case CDB_COMMIT_REP:
        return CDB_COORD_COMMITTING;
    case CDB_ROLLBACK_REP:
        return CDB_COORD_ABORTING;
    default:
        return CDB_COORD_CLEARING;
    }
}

uint32_t target_for(uint32_t reply_type, uint32_t status)
{
    switch (reply_type) {
    case CDB_BEGIN_REP:
        return status ? CDB_DB_TRANS_BEGIN_FAILED : CDB_DB_TRANS_BEGUN;
    case CDB_PREPARE_REP:
        return status ? CDB_DB_TRANS_PREPARE_FAILED : CDB_DB_TRANS_PREPARED;
    case CDB_COMMIT_REP:
        return CDB_DB_TRANS_COMMITTED;
    case CDB_ROLLBACK_REP:
        return CDB_DB_TRANS_ABORTED;
    default:
        return CDB_DB_TRANS_CLEARED;
    }
}

void all_begun(uint32_t incarnation, int result, const cdb_trans_reply_msg &m)
{
    coord_state.conf_result_status = uint32_t(result);
    if (result != 0) {
        keep_failure_text(m);
        start_clear(incarnation);
        return;
    }
    if (coord_state.req_msg) {
        send_conf_trans_reply(coord_state.req_msg, incarnation, coord_state.trans_id, CONF_BEGIN_REP, 0, nullptr);
        free_msg(coord_state.req_msg);
        coord_state.req_msg = nullptr;
    } else if (!cdb_coord_originating_node_alive()) {
        ALOG(3, "cdb_msg - The proxy server is no longer part of the cluster, proceed to CLEARING.\n");
        start_clear(incarnation);
        return;
    } else {
        ALOG(3, "cdb_msg - Begin Rep when req_msg == NULL.  Assuming that reconfig replied already.\n");
    }
    set_coord_state(CDB_COORD_BEGUN);
}

void all_cleared(uint32_t incarnation, int result)
{
    bool origin_alive = cdb_coord_originating_node_alive();
    if (coord_state.req_msg) {
        answer(coord_state.req_msg, reply_type_of(coord_state.req_msg), incarnation, uint32_t(result),
               result ? result_text() : nullptr);
        free_msg(coord_state.req_msg);
        coord_state.req_msg = nullptr;
    } else if (origin_alive) {
        ALOG(3, "cdb_msg - Clear Rep when req_msg == NULL.  Assuming that reconfig replied already.\n");
    } else {
        ALOG(3, "cdb_msg - The proxy server is no longer part of the cluster, proceed to COMPLETING.\n");
    }
    for (cdb_node_state &n : coord_state.node_states) {
        n.last_status = 0;
        set_node_state(n, CDB_DB_NO_TRANS);
    }
    set_coord_state(CDB_COORD_COMPLETING);
    if (!origin_alive)
        cdb_coord_conf_handle_completion();
}

void coord_member_reply(cl_comm_msg_t *msg, uint32_t incarnation)
{
    cdb_trans_reply_msg m;
    if (cdb_decode_trans_reply(msg->data, msg->data_length, &m) != 0) {
        CLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unreadable reply of %u bytes from node %u dropped\n", msg->data_length,
             msg->node_id);
        free_msg(msg);
        return;
    }
    uint32_t type = m.hdr.msgtype;
    ALOG(2, rep_line(type), (const char *)id_text(m.id), int(msg->node_id));
    if (type == CDB_BEGIN_REP && coord_state.trans_state == CDB_COORD_CLEARING) {
        ALOG(2, "Ignoring CDB_BEGIN_REP while clearing.\n");
        free_msg(msg);
        return;
    }
    if (coord_state.trans_state != coord_state_for(type) || !same_id(m.id, coord_state.trans_id)) {
        ALOG(0, "Reply %s from node %u does not fit the coordinator's transaction (%s): dropped\n",
             cdb_msg_type_name(type), msg->node_id, cdb_coord_trans_state_to_string(coord_state.trans_state));
        free_msg(msg);
        return;
    }
    int result = 0;
    if (!cdb_validate_cdb_reply(&result, msg->node_id, m.hdr.version, m.cdb_data_version, m.status,
                                target_for(type, m.status))) {
        free_msg(msg);
        return;
    }
    if (result == CDB_E_PENDING_REPLIES) {
        if (type == CDB_BEGIN_REP || type == CDB_PREPARE_REP)
            keep_failure_text(m);
        free_msg(msg);
        return;
    }
    cdb_db_halt_req_timer();
    id_text t(coord_state.trans_id);
    switch (type) {
    case CDB_BEGIN_REP:
        all_begun(incarnation, result, m);
        break;
    case CDB_PREPARE_REP:
        coord_state.conf_result_status = uint32_t(result);
        if (result == 0) {
            cdb_send_cdb_commit_req(incarnation, &coord_state.trans_id, t);
            set_coord_state(CDB_COORD_COMMITTING);
        } else {
            keep_failure_text(m);
            cdb_send_cdb_abort_req(incarnation, &coord_state.trans_id, t);
            set_coord_state(CDB_COORD_ABORTING);
        }
        break;
    case CDB_COMMIT_REP:
    case CDB_ROLLBACK_REP:
        start_clear(incarnation);
        break;
    case CDB_CLEAR_REP:
        all_cleared(incarnation, result);
        break;
    }
    free_msg(msg);
}

// --- client requests -------------------------------------------------------------

void conf_begin_req(cl_comm_msg_t *msg, uint32_t incarnation)
{
    cdb_id_msg m;
    cdb_decode_id_msg(msg->data, msg->data_length, &m);
    id_text t(m.id);
    ALOG(2, "Received CONF_BEGIN_REQ for transaction %s from node %d\n", (const char *)t, int(msg->node_id));
    bool too_old = false;
    for (const cdb_node_state &n : coord_state.node_states) {
        if (n.msg_version <= 2) {
            ALOG(0, "Node %d is too old to participate in a transaction (%d <= %d)\n", int(n.node_id),
                 int(n.msg_version), 2);
            too_old = true;
        }
    }
    if (too_old) {
        send_conf_trans_reply(msg, incarnation, m.id, CONF_BEGIN_REP, CDB_E_OLD_RELEASE,
                              "One or more nodes does not have a recent enough version of Hexmoor");
        free_msg(msg);
        return;
    }
    if (id_zero(coord_state.trans_id)) {
        coord_state.trans_id = m.id;
        for (cdb_node_state &n : coord_state.node_states)
            n.trans_id = m.id;
        hold_request(msg);
        coord_state.originating_node = msg->node_id;
        cdb_send_cdb_begin_req(incarnation, &m.id, t, msg->node_id);
        set_coord_state(CDB_COORD_BEGINNING);
        return;
    }
    if (!same_id(coord_state.trans_id, m.id)) {
        ALOG(2, "This online configuration request %s has failed - another transaction is already in progress.\n",
             (const char *)t);
        send_conf_trans_reply(msg, incarnation, m.id, CONF_BEGIN_REP, CDB_E_OTHER_TRANS,
                              "Another transaction is already in progress");
        free_msg(msg);
        return;
    }
    switch (coord_state.trans_state) {
    case CDB_COORD_BEGINNING:
    case CDB_COORD_CLEARING:
        hold_request(msg);
        return;
    case CDB_COORD_BEGUN:
        send_conf_trans_reply(msg, incarnation, m.id, CONF_BEGIN_REP, 0, nullptr);
        break;
    case CDB_COORD_COMPLETING:
        send_conf_trans_reply(msg, incarnation, m.id, CONF_BEGIN_REP, coord_state.conf_result_status,
                              result_text());
        break;
    default:
        // A repeated begin once the commit has started: the home node is
        // answered, this daemon goes on with the transaction.
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Attempt to begin transaction %s when in state %s\n", (const char *)t,
             cdb_coord_trans_state_to_string(coord_state.trans_state));
        send_conf_trans_reply(msg, incarnation, m.id, CONF_BEGIN_REP, EINVAL, "Invalid transaction state");
    }
    free_msg(msg);
}

void conf_commit_req(cl_comm_msg_t *msg, uint32_t incarnation)
{
    cdb_commit_req_msg m;
    cdb_decode_commit_req(msg->data, msg->data_length, &m);
    cdb_trans_id id{};
    if (m.descriptor.size() < sizeof id) {
        // The layer checked that the descriptor lies inside the message;
        // one too short to hold even the id has no meaning.
        CLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "CONF_COMMIT_REQ from node %u carries a descriptor of %zu bytes: refused, killing the node\n",
             msg->node_id, m.descriptor.size());
        cdb_kill(msg->node_id, 1, "Configuration commit request without a transaction");
        free_msg(msg);
        return;
    }
    memcpy(&id, m.descriptor.data(), sizeof id);
    id_text t(id);
    ALOG(2, "Received CONF_COMMIT_REQ for transaction %s from node %d\n", (const char *)t, int(msg->node_id));
    if (id_zero(coord_state.trans_id) || !same_id(id, coord_state.trans_id)) {
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d has attempted to commit transaction %s without beginning it.\n",
             int(msg->node_id), (const char *)t);
        send_conf_trans_reply(msg, incarnation, id, CONF_COMMIT_REP, EINVAL, "Commit without begin");
        free_msg(msg);
        return;
    }
    switch (coord_state.trans_state) {
    case CDB_COORD_PREPARING:
    case CDB_COORD_COMMITTING:
    case CDB_COORD_ABORTING:
    case CDB_COORD_CLEARING:
        hold_request(msg);
        return;
    case CDB_COORD_COMPLETING:
        send_conf_trans_reply(msg, incarnation, id, CONF_COMMIT_REP, coord_state.conf_result_status,
                              result_text());
        break;
    case CDB_COORD_BEGUN:
        hold_request(msg);
        cdb_send_cdb_prepare_req(incarnation, &id, t, m.descriptor);
        set_coord_state(CDB_COORD_PREPARING);
        return;
    default:
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d has attempted to commit transaction %s when transaction is %s.\n",
             int(msg->node_id), (const char *)t, cdb_coord_trans_state_to_string(coord_state.trans_state));
        send_conf_trans_reply(msg, incarnation, id, CONF_COMMIT_REP, EINVAL, "Invalid transaction state");
    }
    free_msg(msg);
}

void conf_abort_req(cl_comm_msg_t *msg, uint32_t incarnation)
{
    cdb_id_msg m;
    cdb_decode_id_msg(msg->data, msg->data_length, &m);
    id_text t(m.id);
    ALOG(2, "Received CONF_ABORT_REQ for transaction %s from node %d\n", (const char *)t, int(msg->node_id));
    if (id_zero(coord_state.trans_id) || !same_id(m.id, coord_state.trans_id)) {
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d has attempted to abort transaction %s without beginning it.\n",
             int(msg->node_id), (const char *)t);
        send_conf_trans_reply(msg, incarnation, m.id, CONF_ABORT_REP, EINVAL, "Abort without begin");
        free_msg(msg);
        return;
    }
    switch (coord_state.trans_state) {
    case CDB_COORD_ABORTING:
    case CDB_COORD_CLEARING:
        hold_request(msg);
        return;
    case CDB_COORD_COMPLETING:
        send_conf_trans_reply(msg, incarnation, m.id, CONF_ABORT_REP, coord_state.conf_result_status,
                              result_text());
        break;
    case CDB_COORD_BEGUN:
        hold_request(msg);
        start_clear(incarnation);
        return;
    default:
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d has attempted to abort transaction %s when transaction is %s.\n",
             int(msg->node_id), (const char *)t, cdb_coord_trans_state_to_string(coord_state.trans_state));
        send_conf_trans_reply(msg, incarnation, m.id, CONF_ABORT_REP, EINVAL, "Invalid transaction state");
    }
    free_msg(msg);
}

void conf_completion_ind(cl_comm_msg_t *msg)
{
    cdb_id_msg m;
    cdb_decode_id_msg(msg->data, msg->data_length, &m);
    ALOG(2, "Received CONF_COMPLETION_IND for transaction %s from node %d\n", (const char *)id_text(m.id),
         int(msg->node_id));
    if (!id_zero(coord_state.trans_id) && same_id(m.id, coord_state.trans_id))
        cdb_coord_conf_handle_completion();
    free_msg(msg);
}

} // namespace

cdb_send_fn cdb_comm_send = default_send;

// --- state ----------------------------------------------------------------------

void cdb_coord_state_reset(void)
{
    if (coord_state.req_msg)
        free_msg(coord_state.req_msg);
    coord_state = cdb_coord_state{};
    cdb_db_halt_req_timer();
}

void cdb_coord_set_nodes(const uint32_t *ids, uint32_t count, uint32_t msg_version)
{
    coord_state.node_states.clear();
    for (uint32_t i = 0; i < count; i++) {
        cdb_node_state n{};
        n.node_id = ids[i];
        n.trans_id = coord_state.trans_id;
        n.trans_state = NOT_INIT;
        n.msg_version = msg_version;
        coord_state.node_states.push_back(n);
    }
}

cdb_node_state *cdb_coord_find_node(uint32_t node_id)
{
    for (cdb_node_state &n : coord_state.node_states)
        if (n.node_id == node_id)
            return &n;
    return nullptr;
}

uint32_t num_nodes_at_state(uint32_t state)
{
    uint32_t c = 0;
    for (const cdb_node_state &n : coord_state.node_states)
        c += n.trans_state == state;
    return c;
}

bool cdb_coord_originating_node_alive(void)
{
    return cdb_coord_find_node(coord_state.originating_node) != nullptr;
}

// --- node table -------------------------------------------------------------------

std::vector<uint32_t> cdb_get_cdb_node_ids(uint32_t request_type, int mode)
{
    std::vector<uint32_t> ids;
    uint32_t V = cdb_data_version;
    for (const cdb_node_state &n : coord_state.node_states) {
        outcome o = select_node(request_type, mode, n.trans_state);
        if (o == BAD) {
            CLOG(CL_LOG_INTERNAL_ERROR, 0,
                 (std::string("Node %d is in transaction state %s when we are trying to ") + verb_of(request_type) +
                  " the transaction\n")
                     .c_str(),
                 int(n.node_id), state_name(n.trans_state));
            cdb_kill(n.node_id, 1, "Invalid transaction state detected");
            continue;
        }
        if (o == LEAVE)
            continue;
        if (o == SEND)
            ids.push_back(n.node_id);
        bool check = request_type != CDB_INFLIGHT_REQ &&
                     !(mode == CDB_SEND_REQUIRED &&
                       (request_type == CDB_BEGIN_REQ || request_type == CDB_PREPARE_REQ) && o == SEND);
        if (check && !version_ok(request_type, V, n.cdb_data_version)) {
            CLOG(CL_LOG_INTERNAL_ERROR, 0, "Incorrect CDB data version %d detected on node %d\n",
                 int(n.cdb_data_version), int(n.node_id));
            cdb_kill(n.node_id, 1, "Incorrect CDB data version detected");
        }
    }
    return ids;
}

void cdb_update_node_trans_states(uint32_t request_type, const std::vector<uint32_t> &ids)
{
    uint32_t s = started_state(request_type);
    for (uint32_t id : ids)
        if (cdb_node_state *n = cdb_coord_find_node(id))
            set_node_state(*n, s);
}

bool cdb_validate_cdb_reply(int *result, uint32_t node_id, uint32_t msg_version, uint32_t data_version,
                            uint32_t status, uint32_t target)
{
    cdb_node_state *from = cdb_coord_find_node(node_id);
    uint32_t required = 0;
    switch (target) {
    case CDB_DB_TRANS_BEGUN:
    case CDB_DB_TRANS_BEGIN_FAILED:
        required = CDB_DB_TRANS_BEGINNING;
        break;
    case CDB_DB_TRANS_PREPARED:
    case CDB_DB_TRANS_PREPARE_FAILED:
        required = CDB_DB_TRANS_PREPARING;
        break;
    case CDB_DB_TRANS_COMMITTED:
        required = CDB_DB_TRANS_COMMITTING;
        break;
    case CDB_DB_TRANS_ABORTED:
        required = CDB_DB_TRANS_ABORTING;
        break;
    case CDB_DB_TRANS_CLEARED:
        required = CDB_DB_TRANS_CLEARING;
        break;
    default:
        CL_CABORT(CL_MOD_CDB, "Invalid message state\n");
    }
    if (!from || from->trans_state != required) {
        // A reply the node table does not wait for: a peer's fault or a
        // late repeat; it changes nothing.
        ALOG(0, "Reply for state %s from node %u, recorded as %s, was not expected: dropped\n", state_name(target),
             node_id, from ? state_name(from->trans_state) : "not a member");
        return false;
    }
    int r = 0;
    uint32_t remembered = 0;
    bool pending = false;
    for (cdb_node_state &n : coord_state.node_states) {
        if (&n == from) {
            if (msg_version >= 2)
                n.cdb_data_version = data_version;
            switch (target) {
            case CDB_DB_TRANS_BEGUN:
                n.last_status = 0;
                break;
            case CDB_DB_TRANS_BEGIN_FAILED:
                n.last_status = status;
                ALOG(3, "(C) Node %d begin failed with %d\n", int(n.node_id), int(status));
                r = int(status);
                break;
            case CDB_DB_TRANS_PREPARE_FAILED:
                n.last_status = status;
                ALOG(3, "(C) Node %d prepare failed with %d\n", int(n.node_id), int(status));
                r = int(status);
                break;
            case CDB_DB_TRANS_COMMITTED:
            case CDB_DB_TRANS_ABORTED:
            case CDB_DB_TRANS_CLEARED:
                r = int(status);
                break;
            }
            set_node_state(n, target);
        } else {
            uint32_t s = n.trans_state;
            bool done = false, wait = false;
            switch (target) {
            case CDB_DB_TRANS_BEGUN:
            case CDB_DB_TRANS_BEGIN_FAILED:
                done = in(s, {CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_BEGIN_FAILED});
                wait = s == CDB_DB_TRANS_BEGINNING;
                break;
            case CDB_DB_TRANS_PREPARED:
            case CDB_DB_TRANS_PREPARE_FAILED:
                done = in(s, {CDB_DB_TRANS_PREPARE_FAILED, CDB_DB_TRANS_PREPARED});
                wait = in(s, {CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_PREPARING});
                break;
            case CDB_DB_TRANS_COMMITTED:
                done = in(s, {CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_CLEARED});
                wait = in(s, {CDB_DB_TRANS_PREPARED, CDB_DB_TRANS_COMMITTING});
                break;
            case CDB_DB_TRANS_ABORTED:
                done = in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_ABORTED, CDB_DB_TRANS_CLEARED});
                wait = in(s, {CDB_DB_TRANS_PREPARE_FAILED, CDB_DB_TRANS_PREPARED, CDB_DB_TRANS_ABORTING});
                break;
            case CDB_DB_TRANS_CLEARED:
                done = in(s, {CDB_DB_NO_TRANS, CDB_DB_TRANS_CLEARED});
                wait = in(s, {CDB_DB_TRANS_BEGUN, CDB_DB_TRANS_COMMITTED, CDB_DB_TRANS_ABORTED,
                              CDB_DB_TRANS_CLEARING, CDB_DB_TRANS_BEGIN_FAILED});
                break;
            }
            if (!done && !wait) {
                ALOG(0, "Invalid transaction state of %s for node id %d, (%s)\n", state_name(s), int(n.node_id),
                     state_name(target));
                CL_CABORT(CL_MOD_CDB, "Invalid transaction state\n");
            }
            pending = pending || wait;
        }
        if (remembered == 0 && n.last_status != 0)
            remembered = n.last_status;
    }
    if (pending) {
        ALOG(3, "cdb_validate_reply - Still waiting for outstanding replies.\n");
        *result = CDB_E_PENDING_REPLIES;
        return true;
    }
    *result = r != 0 ? r : int(remembered);
    ALOG(3, "All replies have been received. Returning status of %d \n", *result);
    return true;
}

// --- senders ------------------------------------------------------------------------

int cdb_send_cdb_begin_req(uint32_t incarnation, const cdb_trans_id *id, const char *text, uint32_t origin)
{
    cdb_begin_req_msg m{cdb_msg_header(CDB_BEGIN_REQ, incarnation), *id, origin, 0, all_node_ids()};
    cdb_db_start_req_timer(CDB_DB_TRANS_BEGINNING);
    int rc = cdb_send_coord_cdb_req(cdb_encode_begin_req(m), CDB_BEGIN_REQ, "CDB_BEGIN_REQ", text);
    if (rc != 0)
        cdb_db_halt_req_timer();
    return rc;
}

int cdb_send_cdb_prepare_req(uint32_t incarnation, const cdb_trans_id *, const char *text,
                             const std::vector<uint8_t> &descriptor)
{
    cdb_prepare_req_msg m{cdb_msg_header(CDB_PREPARE_REQ, incarnation), 0, descriptor, all_node_ids()};
    cdb_db_start_req_timer(CDB_DB_TRANS_PREPARING);
    int rc = cdb_send_coord_cdb_req(cdb_encode_prepare_req(m), CDB_PREPARE_REQ, "CDB_PREPARE_REQ", text);
    if (rc != 0)
        cdb_db_halt_req_timer();
    return rc;
}

namespace {

int send_id_request(uint32_t type, const char *name, uint32_t timed_state, uint32_t incarnation,
                    const cdb_trans_id *id, const char *text)
{
    int rc = cdb_send_coord_cdb_req(cdb_encode_id_msg(cdb_id_msg{cdb_msg_header(type, incarnation), *id}), type,
                                    name, text);
    if (rc == 0)
        cdb_db_start_req_timer(timed_state);
    return rc;
}

} // namespace

int cdb_send_cdb_commit_req(uint32_t incarnation, const cdb_trans_id *id, const char *text)
{
    return send_id_request(CDB_COMMIT_REQ, "CDB_COMMIT_REQ", CDB_DB_TRANS_COMMITTING, incarnation, id, text);
}

int cdb_send_cdb_abort_req(uint32_t incarnation, const cdb_trans_id *id, const char *text)
{
    return send_id_request(CDB_ROLLBACK_REQ, "CDB_ROLLBACK_REQ", CDB_DB_TRANS_ABORTING, incarnation, id, text);
}

int cdb_send_cdb_clear_req(uint32_t incarnation, const cdb_trans_id *id, const char *text)
{
    return send_id_request(CDB_CLEAR_REQ, "CDB_CLEAR_REQ", CDB_DB_TRANS_CLEARING, incarnation, id, text);
}

int cdb_send_cdb_begin_req_e(uint32_t incarnation, const cdb_trans_id *id, uint32_t origin,
                             cl_event_queue *caller_queue, void *context)
{
    cdb_begin_req_msg m{cdb_msg_header(CDB_BEGIN_REQ, incarnation), *id, origin, CDB_REQ_REQUIRED, all_node_ids()};
    cdb_db_start_req_timer(CDB_DB_TRANS_BEGINNING);
    int rc = cdb_send_coord_cdb_req_e(cdb_encode_begin_req(m), CDB_BEGIN_REQ, CDB_BEGIN_REP, "CDB_BEGIN_REQ",
                                      id_text(*id), caller_queue, context);
    if (rc != 0)
        cdb_db_halt_req_timer();
    return rc;
}

int cdb_send_cdb_prepare_req_e(uint32_t incarnation, const cdb_trans_id *id, const std::vector<uint8_t> &descriptor,
                               cl_event_queue *caller_queue, void *context)
{
    cdb_prepare_req_msg m{cdb_msg_header(CDB_PREPARE_REQ, incarnation), CDB_REQ_REQUIRED, descriptor,
                          all_node_ids()};
    int rc = cdb_send_coord_cdb_req_e(cdb_encode_prepare_req(m), CDB_PREPARE_REQ, CDB_PREPARE_REP,
                                      "CDB_PREPARE_REQ", id_text(*id), caller_queue, context);
    if (rc != 0)
        cdb_db_halt_req_timer();
    return rc;
}

int verify_required_replies(const cl_comm_replies *set, uint32_t expected)
{
    int result = 0;
    auto fail = [&](int r) {
        if (result == 0)
            result = r;
    };
    for (uint32_t i = 0; i < set->num_replies; i++) {
        const cl_comm_msg_t &rep = set->replies[i];
        uint32_t node = rep.node_id;
        if (rep.status == ENOTCONN || rep.status == ECONNABORTED) {
            fail(int(rep.status));
            continue;
        }
        if (rep.status != 0) {
            CLOG(CL_LOG_INTERNAL_ERROR, 0, "Bad required transaction reply status: %d from node %d\n",
                 int(rep.status), int(node));
            cdb_kill(node, 1, "Bad required transaction reply status");
            fail(ETXTBSY);
            continue;
        }
        cdb_msg_hdr h{};
        const char *why = nullptr;
        if (cdb_msg_check(rep.data, rep.data_length, &why) != 0 ||
            cdb_decode_header(rep.data, rep.data_length, &h) != 0) {
            CLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unreadable required reply from node %d: %s\n", int(node),
                 why ? why : "no header");
            cdb_kill(node, 1, "Returned invalid required reply message");
            fail(ETXTBSY);
            continue;
        }
        if (h.msgtype != expected) {
            if (h.msgtype == CDB_OLD_INCARNATION_REP) {
                ALOG(0, "required reply from node %d had later incarnation number\n", int(node));
            } else {
                CLOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid required reply type of %d (expected %d) from node %d \n",
                     int(h.msgtype), int(expected), int(node));
                cdb_kill(node, 1, "Returned invalid required reply message");
            }
            fail(ETXTBSY);
            continue;
        }
        cdb_trans_reply_msg m;
        cdb_decode_trans_reply(rep.data, rep.data_length, &m);
        if (m.status != 0) {
            CLOG(CL_LOG_EVENT, 0, "Node %d tried to deny a required operation. Status %d\n", int(node), int(m.status));
            cdb_kill(node, 0, "Denied required CDB transaction operation");
            fail(ETXTBSY);
            continue;
        }
        cdb_node_state *n = cdb_coord_find_node(node);
        uint32_t from = expected == CDB_PREPARE_REP ? CDB_DB_TRANS_PREPARING : CDB_DB_TRANS_BEGINNING;
        if (!n || n->trans_state != from) {
            ALOG(0, "Required reply from node %d does not fit its recorded state: dropped\n", int(node));
            continue;
        }
        if (expected == CDB_BEGIN_REP)
            n->last_status = 0;
        set_node_state(*n, expected == CDB_PREPARE_REP ? CDB_DB_TRANS_PREPARED : CDB_DB_TRANS_BEGUN);
    }
    return result;
}

// --- dispatcher -----------------------------------------------------------------------

void cdb_coord_msg(cl_comm_msg_t *msg)
{
    cdb_msg_hdr h{};
    cdb_decode_header(msg->data, msg->data_length, &h);
    uint32_t type = h.msgtype;
    bool client_request = type == CONF_COMMIT_REQ || type == CONF_BEGIN_REQ || type == CONF_ABORT_REQ;
    if (h.incarnation != config_incarnation) {
        ALOG(3, "Old message incarnation, %d != %d\n", int(h.incarnation), int(config_incarnation));
        if (client_request)
            cdb_simple_reply(msg, CDB_OLD_INCARNATION_REP, 0);
        free_msg(msg);
        return;
    }
    if (config_coordinator == 0 || config_coordinator != bc_local_node_id) {
        // A peer that takes this node for the coordinator of the current
        // incarnation: it is told to ask again under the next one.
        ALOG(0, "Message type %u from node %u reached node %u, which is not the coordinator: dropped\n", type,
             msg->node_id, bc_local_node_id);
        if (client_request)
            cdb_simple_reply(msg, CDB_OLD_INCARNATION_REP, 0);
        free_msg(msg);
        return;
    }
    if (coord_state.reform_recovering) {
        if (client_request)
            cdb_simple_reply(msg, CDB_OLD_INCARNATION_REP, 0);
        else if (type != CONF_COMPLETION_IND)
            ALOG(0, "Received message type %d from node %d while recovering from cluster reformation: dropped\n",
                 int(type), int(msg->node_id));
        free_msg(msg);
        return;
    }
    switch (type) {
    case CONF_COMMIT_REQ:
        conf_commit_req(msg, h.incarnation);
        break;
    case CONF_BEGIN_REQ:
        conf_begin_req(msg, h.incarnation);
        break;
    case CONF_ABORT_REQ:
        conf_abort_req(msg, h.incarnation);
        break;
    case CONF_COMPLETION_IND:
        conf_completion_ind(msg);
        break;
    case CDB_BEGIN_REP:
    case CDB_PREPARE_REP:
    case CDB_COMMIT_REP:
    case CDB_ROLLBACK_REP:
    case CDB_CLEAR_REP:
        coord_member_reply(msg, h.incarnation);
        break;
    default:
        ALOG(0, "Unknown CDB coordinator message: %d\n", int(type));
        cdb_simple_reply(msg, CDB_BAD_MSG_TYPE_REP, 0);
        free_msg(msg);
    }
}

void cdb_coord_conf_handle_completion(void)
{
    set_coord_state(CDB_COORD_NO_TRANS);
    coord_state.trans_id = cdb_trans_id{};
    coord_state.conf_result_status = 0;
    coord_state.has_result_text = false;
    coord_state.conf_result_text.clear();
    coord_state.originating_node = 0;
    for (cdb_node_state &n : coord_state.node_states)
        n.last_status = 0;
}

// --- request timer ------------------------------------------------------------------------

void cdb_db_start_req_timer(uint32_t state)
{
    cdb_db_halt_req_timer();
    cdb_timed_request_type = state;
    cl_timer2_start_secs_e(CDB_REQUEST_TIMER, CDB_REQUEST_TIMER_SECS, cdb_event_queue, nullptr);
    cdb_request_timer_running = 1;
}

void cdb_db_halt_req_timer(void)
{
    if (!cdb_request_timer_running)
        return;
    // A pop already queued would kill nodes that have answered since.
    if (cdb_event_queue)
        cl_timer2_stop_with_flush(cdb_event_queue, CDB_REQUEST_TIMER);
    else
        cl_timer2_stop(CDB_REQUEST_TIMER);
    cdb_request_timer_running = 0;
}

void cdb_db_abort_req(void)
{
    cdb_request_timer_running = 0;
    for (const cdb_node_state &n : coord_state.node_states) {
        if (n.trans_state != cdb_timed_request_type)
            continue;
        CLOG(CL_LOG_EVENT, 0, "Node id %d did not reply to CDB request message (state=%d). Killing the node.\n",
             int(n.node_id), int(n.trans_state));
        cdb_kill(n.node_id, 1, "This node did not reply to a CDB request message.");
    }
}
