// Receiving package-manager messages on remote port 2: the checks every
// request and reply passes before it is read, the version check, routing
// of requests by op, incarnation check and dispatch of replies by the op
// of their key, and the judgement of transport results.
//
// What is checked before a field is read (a message is outside input):
// a request must hold its 68-byte header and an attachment must lie within
// the received bytes, starting at 68 or later (a text attachment, every
// one but UPDATE_SDB_REQ's status value, must hold its NUL); a reply must
// hold its 92 bytes and its yo text (with the NUL) within what came. A
// request that fails is answered 22 and dropped; a reply that fails counts as a failed reply of its node (EBADMSG), so
// that no reply handler reads it. Each refusal is logged with the sender
// and the lengths.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_private.h"
#include "pkg/pm_reform.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

// Drops a request that cannot be read, answering 22. Its sender waits for
// that answer whatever the received flags say (every package-manager
// request and notification is sent wanting a reply, and group messaging
// delivers every request with flags 0); an answer nobody waits for is
// dropped by the transport.
void refuse(cl_comm_msg_t *msg, const char *why)
{
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Package message of %u bytes from node %u refused: %s\n", msg->data_length,
            msg->node_id, why);
    pm_reply_status(msg, EINVAL);
    cl_comm_free(&msg, 1);
}

// Whether the attachment of a decoded request lies within len bytes (a
// text one holding its NUL); why gets the reason when not.
bool attachment_ok(const pm_req &r, const uint8_t *data, uint32_t len, const char **why)
{
    if (r.attach_length == 0)
        return true;
    uint64_t end = (uint64_t)r.attach_offset + r.attach_length;
    if (r.attach_offset < PM_REQ_ATTACH_OFFSET || end > len) {
        *why = "its attachment lies past the end of the message";
        return false;
    }
    if (r.op != UPDATE_SDB_REQ && memchr(data + r.attach_offset, 0, r.attach_length) == nullptr) {
        *why = "its text attachment has no terminating zero";
        return false;
    }
    return true;
}

bool owner_op(uint32_t op)
{
    return (op >= 1 && op <= 13) || op == 15 || (op >= 17 && op <= 20) || op == ABORT_REQ ||
           op == RECONFIG_FAILED_CLEAR_REQ;
}

bool coordinator_op(uint32_t op) { return (op >= 21 && op <= 36) || op == P_NOTIFY_RECONFIG_FAILED_CLEAR; }

bool command_op(uint32_t op) { return (op >= 41 && op <= 45) || (op >= 49 && op <= 51); }

// A reply that cannot be read gets the transport status EBADMSG.
void check_replies(cl_comm_replies *r)
{
    for (uint32_t i = 0; i < r->num_replies; i++) {
        cl_comm_msg_t &m = r->replies[i];
        if (m.status != 0)
            continue;
        const uint8_t *d = static_cast<const uint8_t *>(m.data);
        const char *why = nullptr;
        pm_reply rep{};
        if (d == nullptr || pm_reply_decode(d, m.data_length, &rep) != 0) {
            why = "shorter than 92 bytes";
        } else if (rep.version > 6 && rep.yo_length != 0) {
            uint64_t end = (uint64_t)rep.yo_offset + rep.yo_length;
            if (rep.yo_offset < PM_REPLY_YO_OFFSET || end >= m.data_length)
                why = "its yo text lies past the end of the reply";
            else if (memchr(d + rep.yo_offset, 0, rep.yo_length + 1) == nullptr)
                why = "its yo text has no terminating zero";
        }
        if (why != nullptr) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Package reply of %u bytes from node %u refused: %s\n", m.data_length,
                    m.node_id, why);
            m.status = EBADMSG;
        }
    }
}

void park(cl_event *event)
{
    cl_enqueue_event(pm_postponed_events, event);
}

} // namespace

int pm_sender_waits(const cl_comm_msg_t *msg) { return (msg->flags & 0x1) ? 1 : 0; }

int pm_reply_status(const cl_comm_msg_t *msg, uint32_t status)
{
    uint8_t reply[PM_REPLY_LEN];
    pm_build_reply(reply);
    hm_put_be32(reply, status);
    int rc = pm_env_now->comm_reply(msg, reply, PM_REPLY_LEN);
    pm_check_comm_reply(rc);
    return rc;
}

void pm_remote_msg_event(cl_event *event)
{
    auto *msg = static_cast<cl_comm_msg_t *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    const uint8_t *d = static_cast<const uint8_t *>(msg->data);
    uint32_t len = d != nullptr ? msg->data_length : 0;
    // A negative acknowledgement is shorter than a request.
    if (len >= 4 && hm_get_be32(d) == PM_NACK_OP) {
        cl_comm_free(&msg, 1);
        return;
    }
    pm_req r{};
    if (pm_req_decode(d, len, &r) != 0) {
        refuse(msg, "shorter than 68 bytes");
        return;
    }
    if (r.min_version >= PM_REQ_REFUSED_MIN_VERSION) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Wrong version %d for message op %d\n", (int)r.min_version, (int)r.op);
        pm_reply_status(msg, PM_STATUS_WRONG_VERSION);
        cl_comm_free(&msg, 1);
        return;
    }
    const char *why = nullptr;
    if (!attachment_ok(r, d, len, &why)) {
        refuse(msg, why);
        return;
    }
    pm_store_processed_msg(r.package_id, 0, 0, r.op, r.sub_op, msg->node_id);
    if (owner_op(r.op)) {
        coordinator_to_node_events_handler_ver2(msg);
    } else if (coordinator_op(r.op)) {
        node_to_coordinator_events_handler_ver2(msg);
    } else if (command_op(r.op)) {
        if (r.version >= 4 && r.attach_yo == 1)
            cmd_yo_msg_event_handler(msg);
        else
            cmd_msg_event_handler(msg);
    } else {
        if (pm_sender_waits(msg)) {
            PKG_LOG(CL_LOG_ACTION, 1, "Unknown message %d, send nack reply.\n", (int)r.op);
            pm_reply_status(msg, PM_STATUS_UNKNOWN_MSG);
        } else {
            PKG_LOG(CL_LOG_ACTION, 1, "Unknown message %d, send nack request.\n", (int)r.op);
            pm_check_comm_send(pm_env_now->send_nack(msg, 1));
        }
        cl_comm_free(&msg, 1);
    }
}

void pm_remote_reply_event(cl_event *event)
{
    auto *r = static_cast<cl_comm_replies *>(cl_get_event(event));
    auto *key = static_cast<pm_reply_key *>(r->key);
    PM_ASSERT(key != nullptr);
    if (key->incarnation != pkg_incarnation) {
        PKG_LOG(CL_LOG_ACTION, 2, "Discarding replies to request %d for a package, incarnation changed from %d to %d\n",
                (int)key->op, (int)key->incarnation, (int)pkg_incarnation);
        hm_free(key);
        r->key = nullptr;
        cl_delete_event(event);
        return;
    }
    pm_store_processed_msg(key->package_id, 0, 1, key->op, 0, 0);
    pm_package *pkg = pm_find_pkg(key->package_id);
    if (pkg != nullptr && pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Postponing remote message reply event until online configuration change completes for package %s.\n",
                pm_pkg_name(pkg));
        park(event);
        return;
    }
    if (pkg == nullptr) {
        if (pm_config_state == PM_CONFIG_BUSY) {
            PKG_LOG(CL_LOG_ACTION, 3,
                    "Postponing remote message reply event until online configuration change completes for package "
                    "%d.\n",
                    (int)key->package_id);
            park(event);
            return;
        }
        PKG_LOG(CL_LOG_ACTION, 2, "Ignoring reply event for package %d. Probably the package was deleted.\n",
                (int)key->package_id);
        hm_free(key);
        r->key = nullptr;
        cl_delete_event(event);
        return;
    }
    check_replies(r);
    pm_remote_reply_handler_ver2(pkg, r, key);
    hm_free(key);
    r->key = nullptr;
    cl_delete_event(event);
}

void pm_remote_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, pm_reply_key *key)
{
    PM_ASSERT(pkg != nullptr);
    if (pm_setting_reply_dispatch(pkg, replies, key))
        return;
    switch (key->op) {
    case START_REQ: start_reply_handler_ver2(pkg, replies, key->value); return;
    case HALT_REQ: halt_reply_handler_ver2(pkg, replies, key->value); return;
    case FAIL_REQ: fail_reply_handler_ver2(pkg, replies); return;
    case HALT_WAIT_REQ: halt_wait_reply_handler_ver2(pkg, replies, key->value); return;
    case FAIL_WAIT_REQ: fail_wait_reply_handler_ver2(pkg, replies); return;
    default: break;
    }
    if (coordinator_op(key->op)) {
        notify_reply_handler(pkg, replies);
        return;
    }
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown message request indicated for reply ver2: %d\n", (int)key->op);
    PM_ABORT("Good-bye");
}

// ---- transport results

void pm_check_comm_send(int rc)
{
    if (rc == 0)
        return;
    if (rc == ECONNABORTED || rc == ENOTCONN) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_send: Reconfig error of %d.\n", rc);
        return;
    }
    if (rc == ENOMEM)
        PM_ABORT("Out of memory.\n");
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Message send failed with error of %d.\n", rc);
    PM_ABORT("Message send failed.\n");
}

void pm_check_comm_reply(int rc)
{
    if (rc == 0)
        return;
    if (rc == ENOMSG) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_reply: Message reply failed due to request time out or abort.\n");
        return;
    }
    if (rc == ECONNABORTED || rc == ENOTCONN) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_reply: Reconfig error of %d.\n", rc);
        return;
    }
    if (rc == ENOMEM)
        PM_ABORT("Daemon out of memory.\n");
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Message reply failed with error of %d.\n", rc);
    PM_ABORT("Message reply failed.\n");
}

int pm_check_comm_send_and_reply(int rc)
{
    if (rc == 0)
        return 0;
    if (rc == ECONNABORTED || rc == ENOTCONN) {
        PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_send_and_reply: Reconfig error of %d.\n", rc);
        return ETXTBSY;
    }
    if (rc == ENOMEM)
        PM_ABORT("Daemon out of memory.\n");
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Message send and reply failed with error of %d.\n", rc);
    PM_ABORT("Message reply failed.\n");
}

int pm_check_comm_replies(uint32_t count, const cl_comm_msg_t *replies)
{
    for (uint32_t i = 0; i < count; i++) {
        const cl_comm_msg_t &m = replies[i];
        if (m.status == 0) {
            if (m.data != nullptr && m.data_length >= 4 && hm_get_be32(m.data) == ETXTBSY) {
                PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_replies: Node %d returned pm status of ETXTBSY.\n",
                        (int)m.node_id);
                return ETXTBSY;
            }
            continue;
        }
        if (m.status == ECONNABORTED || m.status == ENOTCONN) {
            PKG_LOG(CL_LOG_ACTION, 1, "pm_check_comm_replies: Node %d returned comm status of %d.\n", (int)m.node_id,
                    (int)m.status);
            return ETXTBSY;
        }
        char name[64];
        pm_get_node_name_by_id(m.node_id, name, sizeof name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Message reply status %d returned from node %s.\n", (int)m.status, name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Abort node %s.\n", name);
        char text[64];
        snprintf(text, sizeof text, "node returned message reply status %d", (int)m.status);
        if (pm_env_now->kill(m.node_id, 1, text) != 0)
            PM_ABORT("Daemon could not abort remote node.");
        return ETXTBSY;
    }
    return 0;
}
