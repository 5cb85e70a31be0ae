// Replication message layer: checks, ring of processed messages, and the
// answers that need no state.
#include "cdb/cld_repl_layer.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

#define CDB_LOG(level, ...) cl_clog(nullptr, CL_LOG_ACTION, (level), CL_MOD_CDB, __VA_ARGS__)

cdb_processed_msg cdb_processed_msg_queue[CDB_PROCESSED_MSGS];
uint32_t cdb_next_processed_msg;
uint32_t cdb_next_data_version;
cdb_reply_fn cdb_comm_reply = cl_comm_reply;

namespace {

// Clears the next record, fills the common fields and advances the index.
cdb_processed_msg *next_record()
{
    cdb_processed_msg *r = &cdb_processed_msg_queue[cdb_next_processed_msg];
    memset(r, 0, sizeof *r);
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(r->time, sizeof r->time, "%b %d %H:%M:%S", &tm) == 0)
        r->time[0] = 0;
    r->flags = member_state.completing ? CDB_INFLIGHT_COMPLETING : 0;
    r->data_version = cdb_data_version;
    r->next_data_version = cdb_next_data_version;
    cdb_next_processed_msg = (cdb_next_processed_msg + 1) % CDB_PROCESSED_MSGS;
    return r;
}

bool carries_id(uint32_t type)
{
    return type == CONF_BEGIN_REQ || type == CONF_ABORT_REQ || type == CONF_COMPLETION_IND ||
           (type >= CDB_PREPARE_REP && type <= CDB_BEGIN_REP);
}

bool carries_status(uint32_t type)
{
    return type == CDB_PREPARE_REP || type == CDB_COMMIT_REP || type == CDB_ROLLBACK_REP ||
           type == CDB_CLEAR_REP || type == CDB_BEGIN_REP;
}

void free_msg(cl_comm_msg_t *msg)
{
    cl_comm_free(&msg, 1);
}

} // namespace

void cdb_clear_processed_msgs(void)
{
    memset(cdb_processed_msg_queue, 0, sizeof cdb_processed_msg_queue);
    cdb_next_processed_msg = 0;
}

void cdb_comm_setup(cl_event_queue *queue)
{
    if (cl_comm_bind_e(CL_CM2, CDB_REMOTE_SERVICE, queue) != 0)
        CL_CABORT(CL_MOD_CDB, "Unable to bind to remote communication services.\n");
}

void cdb_remote_msg_handler(cl_event *event)
{
    auto *msg = static_cast<cl_comm_msg_t *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    cdb_msg(msg);
}

int cdb_simple_reply(const cl_comm_msg_t *msg, uint32_t reply_type, uint32_t status)
{
    std::vector<uint8_t> out =
        cdb_encode_simple_reply(cdb_simple_reply_msg{cdb_msg_header(reply_type, config_incarnation), status});
    return cdb_comm_reply(msg, out.data(), uint32_t(out.size()));
}

int version_reply(const cl_comm_msg_t *msg, uint32_t reply_type, uint32_t status)
{
    cdb_version_reply_msg m{cdb_msg_header(reply_type, config_incarnation), status, cdb_release_number(CDB_RELEASE),
                            CDB_RELEASE};
    std::vector<uint8_t> out = cdb_encode_version_reply(m);
    int rc = cdb_comm_reply(msg, out.data(), uint32_t(out.size()));
    if (rc != 0)
        CDB_LOG(0, "Send of current version reply failed: %s\n", strerror(rc));
    return rc;
}

void cdb_queue_processed_msg(const cl_comm_msg_t *msg)
{
    cdb_msg_hdr h{};
    if (cdb_decode_header(msg->data, msg->data_length, &h) != 0)
        return;
    cdb_processed_msg *r = next_record();
    r->sent = 0;
    r->msgtype = h.msgtype;
    r->incarnation = h.incarnation;
    r->node = msg->node_id;
    // The message was checked against its type's layout before.
    const auto *p = static_cast<const uint8_t *>(msg->data);
    if (carries_id(h.msgtype) && msg->data_length >= CDB_ID_MSG_LEN)
        memcpy(&r->id, p + 20, CDB_TRANS_ID_SIZE);
    if (carries_status(h.msgtype) && msg->data_length >= CDB_TRANS_REPLY_LEN)
        r->status = hm_get_be32(p + 68);
}

void cdb_store_trans_reply(const void *reply, uint32_t len)
{
    cdb_trans_reply_msg m;
    if (cdb_decode_trans_reply(reply, len, &m) != 0)
        return;
    cdb_processed_msg *r = next_record();
    r->sent = 1;
    r->msgtype = m.hdr.msgtype;
    r->incarnation = m.hdr.incarnation;
    r->node = bc_local_node_id;
    r->id = m.id;
    r->status = m.status;
}

void cdb_store_proxy_msg(uint32_t sent, uint32_t type, uint32_t incarnation, const cdb_trans_id *id,
                         uint32_t status, uint32_t state)
{
    cdb_processed_msg *r = next_record();
    r->sent = sent;
    r->msgtype = type;
    r->incarnation = incarnation;
    r->node = bc_local_node_id;
    r->id = *id;
    r->status = status;
    r->state = state;
}

void cdb_msg(cl_comm_msg_t *msg)
{
    cdb_msg_hdr h{};
    const char *why = nullptr;
    if (cdb_msg_check(msg->data, msg->data_length, &why) != 0) {
        if (cdb_decode_header(msg->data, msg->data_length, &h) == 0)
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CDB,
                    "Refused CDB message type %u of %u bytes from node %u: %s\n", h.msgtype, msg->data_length,
                    msg->node_id, why);
        else
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CDB,
                    "Refused CDB message of %u bytes from node %u: %s\n", msg->data_length, msg->node_id, why);
        cdb_simple_reply(msg, CDB_BAD_MSG_TYPE_REP, 0);
        // A transaction message whose parts leave it (a descriptor, a node
        // list, a reply text) comes from a daemon that must not take part.
        if (h.msgtype >= CONF_COMMIT_REQ && h.msgtype != CDB_CURRENT_VERSION_REQ &&
            h.msgtype != CDB_CURRENT_VERSION_REP)
            cdb_kill(msg->node_id, 1, "Sent a malformed configuration message");
        free_msg(msg);
        return;
    }
    cdb_decode_header(msg->data, msg->data_length, &h);
    CDB_LOG(2, "Received type: %d ver: %d mcv: %d incarn: %d\n", int(h.msgtype), int(h.version), int(h.mcv),
            int(h.incarnation));
    if (h.version != CDB_MSG_VERSION && h.mcv > CDB_MSG_VERSION) {
        if (h.msgtype == CDB_CURRENT_VERSION_REQ)
            version_reply(msg, CDB_BAD_VERSION_REP, 0);
        else
            cdb_simple_reply(msg, CDB_BAD_VERSION_REP, 0);
        CDB_LOG(2, "Invalid message version, %d %d\n", int(h.version), int(h.mcv));
        free_msg(msg);
        return;
    }
    if (h.msgtype != CDB_INFLIGHT_REQ && h.msgtype != CDB_CURRENT_VERSION_REQ)
        cdb_queue_processed_msg(msg);
    switch (h.msgtype) {
    case CONF_COMMIT_REQ:
    case CONF_BEGIN_REQ:
    case CONF_ABORT_REQ:
    case CONF_COMPLETION_IND:
    case CDB_PREPARE_REP:
    case CDB_COMMIT_REP:
    case CDB_ROLLBACK_REP:
    case CDB_CLEAR_REP:
    case CDB_BEGIN_REP:
        cdb_coord_msg(msg);
        return;
    case CDB_PREPARE_REQ:
    case CDB_COMMIT_REQ:
    case CDB_ROLLBACK_REQ:
    case CDB_CLEAR_REQ:
    case CDB_BEGIN_REQ:
    case CDB_INFLIGHT_REQ:
        cdb_member_msg(msg);
        return;
    case CDB_CURRENT_VERSION_REQ:
        CDB_LOG(2, "Received CDB_CURRENT_VERSION_REQ\n");
        version_reply(msg, CDB_CURRENT_VERSION_REP, 0);
        break;
    default:
        CDB_LOG(2, "Unknown CDB or CONF message: %d\n", int(h.msgtype));
        cdb_simple_reply(msg, CDB_BAD_MSG_TYPE_REP, 0);
    }
    free_msg(msg);
}
