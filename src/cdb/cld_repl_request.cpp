// The home node's requests to the coordinator, the member's transaction
// replies, and the in-daemon client's begin and commit.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdb/cdb_access.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cld_cdb_proxy.h"
#include "cdb/cl_config.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define CLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)
#define ALOG(level, ...) CLOG(CL_LOG_ACTION, (level), __VA_ARGS__)

cl_event_queue *cdb_proxy_event_queue;

namespace {

bool same_id(const cdb_trans_id &a, const cdb_trans_id &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

bool transient(int rc)
{
    return rc == ENOTCONN || rc == ECONNABORTED || rc == ETXTBSY;
}

void set_state(cdb_trans *t, uint32_t s, const char *line)
{
    t->state = s;
    ALOG(3, line, t->id_text);
}

int send_request(cdb_trans *t, uint32_t type, const std::vector<uint8_t> &msg)
{
    t->request_incarnation = config_incarnation;
    uint32_t to = config_coordinator;
    int rc = cdb_comm_send(&to, 1, msg.data(), uint32_t(msg.size()), CL_COMM_INCLUDE_LOCAL, t, cdb_proxy_event_queue);
    if (rc == 0)
        cdb_store_proxy_msg(1, type, config_incarnation, &t->id, 0, t->state);
    return rc;
}

std::vector<uint8_t> id_message(uint32_t type, const cdb_trans_id &id)
{
    return cdb_encode_id_msg(cdb_id_msg{cdb_msg_header(type, config_incarnation), id});
}

// The overall status of a reply set, else the check of its first reply.
int reply_result(const cl_comm_replies *replies, uint32_t incarnation, uint32_t expected)
{
    if (replies->status != 0)
        return int(replies->status);
    if (replies->num_replies == 0)
        return EIO;
    return cdb_check_conf_reply(&replies->replies[0], incarnation, expected);
}

// The explanation a failed commit's reply carries, kept with the
// transaction for its client.
void keep_result_text(cdb_trans *t, const cl_comm_replies *replies)
{
    cdb_trans_reply_msg m;
    if (replies->num_replies == 0 ||
        cdb_decode_trans_reply(replies->replies[0].data, replies->replies[0].data_length, &m) != 0 || !m.has_text)
        return;
    hm_free(t->result_text);
    t->result_text = hm_strdup(m.text.c_str());
}

bool in_transactions(const cdb_trans *t)
{
    for (auto *x = cdb_first<cdb_trans>(&transactions); x; x = x->next)
        if (x == t)
            return true;
    return false;
}

void post_result(cdb_trans *t, uint32_t type, int result)
{
    if (!t->client_queue)
        return;
    auto *r = static_cast<cdb_trans_result *>(hm_alloc(sizeof(cdb_trans_result)));
    r->type = type;
    r->result = result;
    r->key = t->client_key;
    cl_enqueue_event(t->client_queue, cl_create_event(CL_CONFIG_TRANSACTION_EVENT, r, nullptr));
}

bool reformation_running()
{
    return reform_data.state != CDB_REFORM_IDLE;
}

} // namespace

void cdb_proxy_setup(void)
{
    if (!cdb_proxy_event_queue)
        cdb_proxy_event_queue = cl_create_event_queue("CDB_PROXY", cdb_proxy_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
}

int cdb_proxy_begin(cdb_trans_id *id, uint32_t client_port)
{
    int rc = cdb_acc_begin(id, int32_t(client_port), nullptr);
    if (rc != 0)
        return rc;
    cdb_trans *t = cdb_lookup_trans(&transactions, id);
    t->cdb_proxy_state = CDB_PROXY_RECEIVED_BEGIN_REQ;
    t->proxy_client = client_port != 0;
    return 0;
}

void cdb_proxy_set_proxy_state(cdb_trans *t, uint32_t state)
{
    if (t->cdb_proxy_state > CDB_PROXY_RECEIVED_ABORT_REQ)
        CL_CABORT(CL_MOD_CDB, "Invalid cdb proxy state\n");
    if (t->cdb_proxy_state != CDB_PROXY_NO_PENDING_REQ)
        CL_CASSERT(nullptr, CL_MOD_CDB, state == CDB_PROXY_NO_PENDING_REQ);
    else
        CL_CASSERT(nullptr, CL_MOD_CDB, state != CDB_PROXY_RECEIVED_BEGIN_REQ);
    t->cdb_proxy_state = state;
}

int cdb_proxy_start_coord_begin(cdb_trans *t)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, t->state == CDB_DB_TRANS_BEGINNING && transactions.count == 1);
    cdb_proxy_set_proxy_state(t, CDB_PROXY_NO_PENDING_REQ);
    if (config_coordinator == 0 || config_incarnation == 0) {
        ALOG(2, "Can't process CONF_BEGIN_REQ for tran %s until a successful reconfig occurs\n", t->id_text);
        return ENOTCONN;
    }
    if (same_id(member_state.trans_id, t->id)) {
        member_state.completing = 1;
        ALOG(3, "(P) setting member_state.completing\n");
    }
    ALOG(3, "Sending CONF_BEGIN_REQ for tran %s to coordinator %d\n", t->id_text, int(config_coordinator));
    return send_request(t, CONF_BEGIN_REQ, id_message(CONF_BEGIN_REQ, t->id));
}

int cdb_proxy_finish_coord_begin(cdb_trans *t, cl_comm_replies *replies)
{
    int rc = reply_result(replies, t->request_incarnation, CONF_BEGIN_REP);
    if (rc != 0)
        set_state(t, CDB_DB_TRANS_BEGIN_FAILED, "(P) Transaction state is BEGIN_FAILED %s\n");
    else
        set_state(t, CDB_DB_TRANS_BEGUN, "(P) Transaction state is BEGUN %s\n");
    cl_comm_free_replies(&replies);
    if (transient(rc))
        return rc;
    if (same_id(member_state.trans_id, t->id)) {
        member_state.completing = 0;
        ALOG(3, "(P) Clearing member_state.completing\n");
    } else {
        char text[CDB_TRANS_ID_TEXT_SIZE];
        cdb_trans_id_string(&member_state.trans_id, text, sizeof text);
        ALOG(3, "(P) Not clearing member_state.completing because trans->id does not match member_state.trans_id (%s)\n",
             text);
    }
    if (rc != 0)
        send_conf_completion_ind(t);
    return rc;
}

int cdb_proxy_start_coord_commit(cdb_trans *t)
{
    cdb_proxy_set_proxy_state(t, CDB_PROXY_NO_PENDING_REQ);
    if (t->operations.count == 0) {
        ALOG(2, "No configuration changes in the transaction.\n");
        t->coord_status = ENODATA;
        return ENODATA;
    }
    size_t dlen = cdb_trans_descriptor_size(t);
    cdb_commit_req_msg m{cdb_msg_header(CONF_COMMIT_REQ, config_incarnation), std::vector<uint8_t>(dlen)};
    cdb_trans_to_descriptor(t, m.descriptor.data());
    CL_CASSERT(nullptr, CL_MOD_CDB,
               (t->state == CDB_DB_TRANS_BEGUN && !member_state.completing) ||
                   (t->state == CDB_DB_TRANS_COMMITTING && member_state.completing));
    if (t->state == CDB_DB_TRANS_BEGUN) {
        t->state = CDB_DB_TRANS_COMMITTING;
        member_state.completing = 1;
        ALOG(3, "(P) Transaction state is COMMITTING %s (setting member_state.completing)\n", t->id_text);
    }
    CL_CASSERT(nullptr, CL_MOD_CDB, same_id(member_state.trans_id, t->id));
    ALOG(3, "Sending CONF_COMMIT_REQ for tran %s to coordinator %d\n", t->id_text, int(config_coordinator));
    return send_request(t, CONF_COMMIT_REQ, cdb_encode_commit_req(m));
}

int cdb_proxy_finish_coord_commit(cdb_trans *t, cl_comm_replies *replies)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, t->state == CDB_DB_TRANS_COMMITTING);
    int rc = reply_result(replies, t->request_incarnation, CONF_COMMIT_REP);
    if (replies->status == 0)
        t->coord_status = rc;
    if (rc != 0 && !transient(rc))
        keep_result_text(t, replies);
    if (rc == 0 && replies->num_replies == 1) {
        ALOG(3, "Commit req for tran %s got reply status %d.\n", t->id_text, rc);
        ALOG(3, "Committed transaction %s\n", t->id_text);
    }
    cl_comm_free_replies(&replies);
    if (transient(rc))
        return rc;
    member_state.completing = 0;
    set_state(t, CDB_DB_TRANS_COMMITTED, "(P) Transaction state is COMMITTED %s (clearing member_state.completing)\n");
    send_conf_completion_ind(t);
    return rc;
}

int cdb_proxy_start_coord_abort(cdb_trans *t)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, t->state == CDB_DB_TRANS_ABORTING || t->state == CDB_DB_TRANS_BEGUN);
    if (t->state == CDB_DB_TRANS_BEGUN) {
        t->state = CDB_DB_TRANS_ABORTING;
        member_state.completing = 1;
        ALOG(3, "(P) Transaction state is ABORTING %s (setting member_state.completing)\n", t->id_text);
    }
    cdb_proxy_set_proxy_state(t, CDB_PROXY_NO_PENDING_REQ);
    CL_CASSERT(nullptr, CL_MOD_CDB, same_id(member_state.trans_id, t->id));
    ALOG(3, "Sending CONF_ABORT_REQ for transaction %s to coordinator %d\n", t->id_text, int(config_coordinator));
    return send_request(t, CONF_ABORT_REQ, id_message(CONF_ABORT_REQ, t->id));
}

int cdb_proxy_finish_coord_abort(cdb_trans *t, cl_comm_replies *replies)
{
    int rc = reply_result(replies, t->request_incarnation, CONF_ABORT_REP);
    if (rc == 0)
        set_state(t, CDB_DB_TRANS_ABORTED, "(P) Transaction state is ABORTED %s\n");
    cl_comm_free_replies(&replies);
    if (transient(rc))
        return rc;
    if (rc != 0) {
        // The coordinator refused the abort: the home node's client gets
        // the refusal; this daemon goes on.
        CLOG(CL_LOG_INTERNAL_ERROR, 3, "cdb_proxy_finish_coord_abort - Failed (%s) for transaction %s\n",
             strerror(rc), t->id_text);
        return rc;
    }
    member_state.completing = 0;
    ALOG(3, "(P) Clearing member_state.completing\n");
    send_conf_completion_ind(t);
    return 0;
}

int cdb_check_conf_reply(const cl_comm_msg_t *reply, uint32_t incarnation, uint32_t expected)
{
    uint32_t node = reply->node_id;
    if (reply->status != 0) {
        ALOG(2, "Reply from node %d failed with %d\n", int(node), int(reply->status));
        return int(reply->status);
    }
    cdb_msg_hdr h{};
    const char *why = nullptr;
    if (cdb_msg_check(reply->data, reply->data_length, &why) != 0 ||
        cdb_decode_header(reply->data, reply->data_length, &h) != 0) {
        CLOG(CL_LOG_EXTERNAL_ERROR, 0, "Refused reply of %u bytes from node %u: %s\n", reply->data_length, node,
             why ? why : "no header");
        cdb_kill(node, 1, "Unreadable configuration reply");
        return EIO;
    }
    if (h.msgtype == CDB_OLD_INCARNATION_REP || h.incarnation != incarnation) {
        ALOG(2, "Reply from node %d failed with old incarnation\n", int(node));
        return ENOTCONN;
    }
    if (h.msgtype == CDB_RECONFIG_REP) {
        ALOG(2, "Reply from node %d failed due to reconfiguration\n", int(node));
        return ETXTBSY;
    }
    if (h.msgtype != expected) {
        ALOG(2, "Reply from node %d didn't match expected op %d != %d\n", int(node), int(h.msgtype), int(expected));
        return EIO;
    }
    cdb_trans_reply_msg m;
    cdb_decode_trans_reply(reply->data, reply->data_length, &m);
    cdb_store_proxy_msg(0, h.msgtype, h.incarnation, &m.id, m.status, 0);
    if (m.status == 0)
        return 0;
    ALOG(2, "Reply from node %d had bad status, %d\n", int(node), int(m.status));
    if (m.has_text)
        ALOG(2, "%s\n", m.text.c_str());
    return int(m.status);
}

void send_conf_completion_ind(cdb_trans *t)
{
    ALOG(3, "Sending CONF_COMPLETION_IND for transaction %s to coordinator %d\n", t->id_text,
         int(config_coordinator));
    std::vector<uint8_t> msg = id_message(CONF_COMPLETION_IND, t->id);
    uint32_t to = config_coordinator;
    int rc = cdb_comm_send(&to, 1, msg.data(), uint32_t(msg.size()), CL_COMM_NO_REPLY | CL_COMM_INCLUDE_LOCAL,
                           nullptr, nullptr);
    if (rc != 0)
        ALOG(3, "Unable to deliver completion indication for transaction %s (%d)\n", t->id_text, rc);
    else
        cdb_store_proxy_msg(1, CONF_COMPLETION_IND, config_incarnation, &t->id, 0, t->state);
}

void send_cdb_trans_reply(const cl_comm_msg_t *request, uint32_t reply_type, const cdb_trans_id *id, int32_t result,
                          const char *text, const char *reply_name, const char *id_text)
{
    cdb_trans_reply_msg m{cdb_msg_header(reply_type, config_incarnation), *id, uint32_t(result), cdb_data_version,
                          text != nullptr, text ? text : ""};
    std::vector<uint8_t> out = cdb_encode_trans_reply(m);
    cdb_store_trans_reply(out.data(), uint32_t(out.size()));
    ALOG(2, "Sending %s (%d) for transaction %s\n", reply_name, int(result), id_text);
    int rc;
    uint32_t to = config_coordinator;
    if (request) {
        to = request->node_id;
        rc = cdb_comm_reply(request, out.data(), uint32_t(out.size()));
    } else {
        rc = cdb_comm_send(&to, 1, out.data(), uint32_t(out.size()), CL_COMM_NO_REPLY | CL_COMM_INCLUDE_LOCAL,
                           nullptr, nullptr);
    }
    if (rc == 0)
        return;
    if (rc == ENOTCONN || rc == ECONNABORTED) {
        ALOG(2, "Send of transaction reply to node %d failed: %s", int(to), strerror(rc));
        return;
    }
    CLOG(CL_LOG_EVENT, 0, "Send of transaction reply to node %d failed: %s", int(to), strerror(rc));
    CL_CABORT(CL_MOD_CDB, "Send of transaction reply failed.");
}

// --- replies to the home node's requests -------------------------------------------

void cdb_proxy_event_handler(cl_event *event)
{
    if (cl_get_event_type(event) != CL_REMOTE_REPLY_EVENT) {
        if (cdb_proxy_client_event(event))
            return;
        ALOG(0, "Unexpected event %d on the CDB_PROXY queue\n", cl_get_event_type(event));
        cl_delete_event(event);
        return;
    }
    auto *replies = static_cast<cl_comm_replies *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    auto *t = static_cast<cdb_trans *>(replies ? replies->key : nullptr);
    if (!t || !in_transactions(t)) {
        ALOG(2, "Reply for a transaction this node no longer holds: dropped\n");
        cl_comm_free_replies(&replies);
        return;
    }
    if (t->proxy_client) {
        cdb_proxy_coord_reply(t, replies);
        return;
    }
    int rc;
    switch (t->state) {
    case CDB_DB_TRANS_BEGINNING:
        rc = cdb_proxy_finish_coord_begin(t, replies);
        if (transient(rc)) {
            t->state = CDB_DB_TRANS_BEGINNING;
            t->cdb_proxy_state = CDB_PROXY_RECEIVED_BEGIN_REQ;
            t->resume_pending = 1;
            return;
        }
        post_result(t, 0, rc);
        if (rc != 0)
            cdb_acc_rollback(&t->id, nullptr);
        return;
    case CDB_DB_TRANS_COMMITTING:
        rc = cdb_proxy_finish_coord_commit(t, replies);
        if (transient(rc)) {
            t->cdb_proxy_state = CDB_PROXY_RECEIVED_COMMIT_REQ;
            t->resume_pending = 1;
            return;
        }
        post_result(t, 1, rc);
        cdb_acc_rollback(&t->id, nullptr);
        return;
    case CDB_DB_TRANS_ABORTING:
        rc = cdb_proxy_finish_coord_abort(t, replies);
        if (transient(rc)) {
            t->cdb_proxy_state = CDB_PROXY_RECEIVED_ABORT_REQ;
            t->resume_pending = 1;
            return;
        }
        post_result(t, 1, rc);
        cdb_acc_rollback(&t->id, nullptr);
        return;
    default:
        ALOG(0, "Reply for transaction %s in state %s: dropped\n", t->id_text, cdb_trans_state_to_string(t->state));
        cl_comm_free_replies(&replies);
    }
}

void cdb_proxy_resume(void)
{
    cdb_proxy_resume_clients();
    cdb_trans *t = cdb_first<cdb_trans>(&transactions);
    if (!t || !t->resume_pending || t->proxy_client)
        return;
    t->resume_pending = 0;
    int rc;
    uint32_t type = 1;
    switch (t->state) {
    case CDB_DB_TRANS_BEGINNING:
        type = 0;
        rc = cdb_proxy_start_coord_begin(t);
        break;
    case CDB_DB_TRANS_BEGUN:
    case CDB_DB_TRANS_COMMITTING:
        rc = cdb_proxy_start_coord_commit(t);
        break;
    case CDB_DB_TRANS_ABORTING:
        rc = cdb_proxy_start_coord_abort(t);
        break;
    default:
        return;
    }
    if (rc == 0)
        return;
    ALOG(2, "Held request of transaction %s could not be sent: %d (%s)\n", t->id_text, rc, strerror(rc));
    post_result(t, type, rc);
    cdb_acc_rollback(&t->id, nullptr);
}

// --- in-daemon client ------------------------------------------------------------------

int cl_config_begin_transaction_e(cl_config_handle *h, void *key, cl_event_queue *queue, cl_clogh *log)
{
    if (h->id.word[0] != 0) {
        char text[CDB_TRANS_ID_TEXT_SIZE];
        cdb_trans_id_string(&h->id, text, sizeof text);
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_CDB, "A configuration change transaction already exists for %s\n",
                text);
        errno = EEXIST;
        return -1;
    }
    cdb_trans_id id{};
    int rc = cdb_proxy_begin(&id, 0);
    if (rc != 0) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CDB, "Error calling cdb_proxy_begin: %d (%s)\n", rc, strerror(rc));
        errno = rc;
        return -1;
    }
    h->id = id;
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    CL_CASSERT(log, CL_MOD_CDB, t->client_msg == nullptr);
    t->client_queue = queue;
    t->client_key = key;
    if (reformation_running()) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "Suspending internal begin for %s\n", t->id_text);
        t->resume_pending = 1;
        return 0;
    }
    rc = cdb_proxy_start_coord_begin(t);
    if (rc != 0) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CDB, "Error calling cdb_proxy_start_coord_begin: %d (%s)\n", rc,
                strerror(rc));
        cdb_acc_rollback(&id, log);
        errno = rc;
        return -1;
    }
    return 0;
}

int cl_config_commit_transaction_e(cl_config_handle *h, void *key, cl_event_queue *queue, cl_clogh *log)
{
    char text[CDB_TRANS_ID_TEXT_SIZE];
    cdb_trans_id_string(&h->id, text, sizeof text);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "About to start committing transaction %s\n", text);
    cdb_trans *t = cdb_lookup_trans(&transactions, &h->id);
    if (!t || t->state != CDB_DB_TRANS_BEGUN) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_CDB, "No begun transaction %s to commit\n", text);
        errno = ENOENT;
        return -1;
    }
    cdb_add_data_version_op_to_trans(h);
    CL_CASSERT(log, CL_MOD_CDB, t->client_msg == nullptr);
    t->client_queue = queue;
    t->client_key = key;
    cdb_proxy_set_proxy_state(t, CDB_PROXY_RECEIVED_COMMIT_REQ);
    if (reformation_running()) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "Suspending internal commit for %s\n", t->id_text);
        t->resume_pending = 1;
        return 0;
    }
    int rc = cdb_proxy_start_coord_commit(t);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
