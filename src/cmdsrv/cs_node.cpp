// The command server's requests that are not package requests: node halt,
// status query, safety timer, audit text and flight-recorder dump; and the
// receiving side of remote port 3, where the command servers of the
// members ask each other for halts, status entries and audit lines.
//
// Node halt. The node where the command runs forwards the halt to the node
// to halt over remote port 3 (also when that is itself) and watches this
// node's cluster status entry with a priority-0 callback. Halts queue in
// halt_list; only the first is in progress. The halted node answers when
// its shutdown chain reaches the "cmdsrv" link (its packages are down) and
// goes on 3 seconds later, so the answer can leave the node. For another
// node the command is answered when the cluster status shows that node out
// of the membership, or after 500 seconds. Replies and status events that
// come for an entry already answered are dropped.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cmdsrv/cs_private.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_wire.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

std::deque<cmdsrv_key *> halt_list;
int shutting_down = 0;
cl_comm_msg_t *shutdown_msg = nullptr;
cl_chain *halt_chain = nullptr;
cl_chain_link *halt_link = nullptr;
bool link_pending = false;

// Items of the cluster status value: node id at 16, state at 20.
#define CS_STATUS_ITEM_MIN 24

// The state of node in a cluster status value: 1, 0, -1; -2 when the value
// is malformed or has no item for the node.
int node_state_in(void *value, uint32_t size, uint32_t node)
{
    if (value == nullptr || pt_check_received(value, size) != 0 || pt_get_item_size(value) < CS_STATUS_ITEM_MIN)
        return -2;
    uint32_t n = pt_get_num_items(value);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *item = static_cast<const uint8_t *>(pt_get_item(value, i));
        if (item != nullptr && hm_get_be32(item + 16) == node)
            return int32_t(hm_get_be32(item + 20));
    }
    return -2;
}

bool is_member(uint32_t node)
{
    void *value = nullptr;
    uint32_t size = 0;
    if (cs_env_now->cluster_status(&value, &size) != 0)
        return false;
    int state = node_state_in(value, size, node);
    cs_env_now->free_status(&value);
    return state == 1;
}

// A request to another command server: header and the encoded items of d
// in a region of region_len bytes (the computed data length).
std::vector<uint8_t> build_remote_request(uint32_t op, const cs_data &d, uint32_t region_len)
{
    std::vector<uint8_t> msg(CS_HDR_LEN + region_len, 0);
    uint32_t count = 0;
    cs_build_msg(&d, msg.data() + CS_HDR_LEN, region_len, &count);
    cs_build_hdr(msg.data(), op, 0, count, CS_HDR_LEN, region_len);
    return msg;
}

// The first reply of a reply event: 0 with its bytes, or the failure.
int first_reply(cl_event *event, const uint8_t **data, uint32_t *len)
{
    auto *r = static_cast<cl_comm_replies *>(cl_get_event(event));
    if (r->status != 0)
        return int(r->status);
    if (r->num_replies == 0)
        return ECONNABORTED;
    if (r->replies[0].status != 0)
        return int(r->replies[0].status);
    *data = static_cast<const uint8_t *>(r->replies[0].data);
    *len = r->replies[0].data_length;
    return 0;
}

// first_reply, with a failure logged against the key's operation.
int first_reply_logged(cl_event *event, const cmdsrv_key *key, const uint8_t **data, uint32_t *len)
{
    int rc = first_reply(event, data, len);
    if (rc != 0)
        CSV_LOG(CL_LOG_ACTION, 2, "Error returned from %s operation request (%s)\n", cs_op_name(key->op),
                strerror(rc));
    return rc;
}

// Passes another command server's reply on to the command: its op, result,
// count and data region (at offset 40); 7 when the reply is malformed.
void pass_reply_on(cs_request *&req, uint32_t ack_op, const uint8_t *data, uint32_t len)
{
    cs_hdr h;
    if (cs_read_hdr(data, len, &h) != 0) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server remote reply of %u bytes is malformed\n", len);
        cs_local_ack_and_free(req, ack_op, CS_CORRUPT);
        return;
    }
    uint32_t region = h.data_offset != 0 ? h.data_length : 0;
    std::vector<uint8_t> out(CS_HDR_LEN + region, 0);
    cs_build_hdr(out.data(), h.op, h.result, h.num_items, region != 0 ? CS_HDR_LEN : h.data_offset,
                 h.data_length);
    if (region != 0)
        memcpy(out.data() + CS_HDR_LEN, data + h.data_offset, region);
    cs_answer_and_free(req, out.data(), uint32_t(out.size()));
}

// ---- node halt on the requesting node

void cs_daemon_halt_send(void);

void finish_first_halt(uint32_t op, uint32_t result)
{
    cmdsrv_key *key = halt_list.front();
    halt_list.pop_front();
    cs_env_now->status_callback_delete();
    cs_env_now->timer_stop(CS_HALT_TIMER, 0);
    cs_local_ack_and_free(key->req, op, result);
    destroy_cmdsrv_key(key);
}

void cs_daemon_halt_send(void)
{
    while (!halt_list.empty()) {
        cmdsrv_key *key = halt_list.front();
        if (key->node_id != cs_env_now->local_node_id())
            key->flags |= CS_KEY_OTHER_NODE;
        cs_data d;
        cs_init_data(&d);
        d.node_id = int32_t(key->node_id);
        std::vector<uint8_t> msg = build_remote_request(key->op, d, 12);
        if (cs_env_now->status_callback_set(cs_key_handle(key)) != 0) {
            CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to setup cluster status event delivery for halt\n");
            halt_list.pop_front();
            cs_local_ack_and_free(key->req, NODE_ACK, ENOMEM);
            destroy_cmdsrv_key(key);
            continue;
        }
        CSV_LOG(CL_LOG_ACTION, 2, "Forwarding halt request to node %d\n", int(key->node_id));
        int rc = cs_env_now->send(CS_REMOTE_PORT, key->node_id, msg.data(), uint32_t(msg.size()), CS_SEND_FLAGS,
                                  cs_key_handle(key));
        if (rc == 0)
            return;
        cs_handle_rcomm_send_error(rc);
        finish_first_halt(NODE_ACK, uint32_t(rc));
    }
}

// ---- receiving side

void cs_remote_ack(cl_comm_msg_t *&msg, uint32_t op, uint32_t result, bool empty_region)
{
    uint8_t out[CS_HDR_LEN];
    cs_build_hdr(out, op, result, 0, empty_region ? CS_HDR_LEN : 0, 0);
    int rc = cs_env_now->reply(msg, out, CS_HDR_LEN);
    if (rc != 0)
        cs_handle_rcomm_reply_error(rc);
    cl_comm_free(&msg, 1);
}

void cs_get_sdb_info(cl_comm_msg_t *&msg, const cs_data &d)
{
    uint32_t node = d.status_type == ST_PACKAGE ? 0 : uint32_t(d.node_id);
    void *value = nullptr;
    uint32_t size = 0;
    int rc = cs_env_now->get_status(node, uint32_t(d.status_type), d.status_name, &value, &size);
    if (rc != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Unable to get status information for %s (type %d)\n", d.status_name,
                int(d.status_type));
        cs_remote_ack(msg, GET_HEALTH_ACK, uint32_t(rc), false);
        return;
    }
    uint32_t name_len = uint32_t(strlen(d.status_name));
    uint32_t object_at = name_len + 45;           // from the data region's start
    uint32_t region = object_at + CS_ITEM_HEAD_LEN + size;
    std::vector<uint8_t> out(CS_HDR_LEN + region, 0);
    uint8_t *r = out.data() + CS_HDR_LEN;
    uint32_t pos = 0, count = 0;
    uint8_t v[4];
    cs_add_to_msg(r, &pos, CS_STATUS_NAME, name_len + 1, d.status_name);
    count++;
    hm_put_be32(v, uint32_t(d.status_type));
    cs_add_to_msg(r, &pos, CS_STATUS_TYPE, 4, v);
    count++;
    hm_put_be32(v, CS_HDR_LEN + object_at);
    cs_add_to_msg(r, &pos, CS_OBJECT_OFFSET, 4, v);
    count++;
    if (size != 0) {
        hm_put_be32(v, size);
        cs_add_to_msg(r, &pos, CS_OBJECT_LEN, 4, v);
        count++;
    }
    cs_append_data_msg(value, size, CS_OBJECT, r + object_at);
    cs_build_hdr(out.data(), GET_HEALTH_ACK, 0, count, CS_HDR_LEN, region);
    cs_env_now->free_status(&value);
    rc = cs_env_now->reply(msg, out.data(), uint32_t(out.size()));
    if (rc != 0)
        cs_handle_rcomm_reply_error(rc);
    cl_comm_free(&msg, 1);
}

void cs_log_audit_msg(cl_comm_msg_t *&msg, const cs_data &d)
{
    if (d.audit_msg[0] != '\0')
        cs_log_audit_text(d.audit_msg);
    cs_remote_ack(msg, GENERAL_ACK, 0, true);
}

void shutdown_complete(int status)
{
    if (shutdown_msg == nullptr)
        return;
    CSV_LOG(CL_LOG_ACTION, 1, "We must have had a problem shutting down (status = %d).\n", status);
    cs_remote_ack(shutdown_msg, NODE_ACK, uint32_t(status), false);
    shutting_down = 0;
}

void cs_remote_halt(cl_comm_msg_t *&msg, uint32_t op)
{
    if (shutting_down) {
        cs_remote_ack(msg, NODE_ACK, EEXIST, false);
        return;
    }
    shutting_down = 1;
    shutdown_msg = msg;
    msg = nullptr;
    cs_env_now->shutdown(shutdown_complete, op == NODE_DISABLE_FORCE_REQ ? 1 : 0,
                         op == NODE_DISABLE_DETACH_REQ ? 1 : 0);
}

// What a dump path must be: absolute, without "..", in an existing
// directory, and either absent or a regular file (a symlink is never
// followed: the daemon writes as root).
bool dump_path_ok(const char *path)
{
    if (path[0] != '/')
        return false;
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    size_t last = p.rfind('/');
    std::string base = p.substr(last + 1);
    if (base.empty() || base == ".")
        return false;
    std::string dir = last == 0 ? "/" : p.substr(0, last);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

} // namespace

void cs_node_reset(void)
{
    halt_list.clear();
    if (shutdown_msg != nullptr)
        cl_comm_free(&shutdown_msg, 1);
    shutting_down = 0;
    halt_chain = nullptr;
    halt_link = nullptr;
    link_pending = false;
}

size_t cs_halt_list_length(void) { return halt_list.size(); }

void cs_daemon_halt(cs_request *&req, uint32_t node_id, uint32_t op)
{
    for (cmdsrv_key *k : halt_list) {
        if (k->node_id == node_id) {
            CSV_LOG(CL_LOG_ACTION, 1,
                    "Received a request to halt a node that is already in the process of halting.\n");
            cs_local_ack_and_free(req, NODE_ACK, EEXIST);
            return;
        }
    }
    cmdsrv_key *key = alloc_cmdsrv_key(CS_HALT_KEY, req, node_id, op);
    req = nullptr;
    halt_list.push_back(key);
    if (halt_list.size() == 1)
        cs_daemon_halt_send();
}

void cs_daemon_halt_reply(cl_event *event, cmdsrv_key *key)
{
    if (halt_list.empty() || halt_list.front() != key) {
        CSV_LOG(CL_LOG_ACTION, 2, "Dropping a halt reply for node %d, which is not the halt in progress.\n",
                int(key->node_id));
        cl_delete_event(event);
        return;
    }
    CSV_LOG(CL_LOG_ACTION, 3, "Received reply to halt request for node %d\n", int(key->node_id));
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    int rc = first_reply_logged(event, key, &data, &len);
    if (rc != 0) {
        cl_delete_event(event);
        finish_first_halt(NODE_ACK, uint32_t(rc));
        cs_daemon_halt_send();
        return;
    }
    cs_hdr h;
    int bad = cs_read_hdr(data, len, &h);
    cl_delete_event(event);
    if (bad != 0) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server remote reply of %u bytes is malformed\n", len);
        finish_first_halt(NODE_ACK, CS_CORRUPT);
    } else if (h.op == WRONG_VERSION_ACK) {
        CSV_LOG(CL_LOG_ACTION, 0,
                "Attempt to shutdown remote node failed because the wrong message version was sent.\n");
        finish_first_halt(NODE_ACK, ENOSYS);
    } else if ((key->flags & CS_KEY_OTHER_NODE) && h.result == 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Waiting up to %d seconds for node %d to halt.\n", CS_HALT_WAIT_SECS,
                int(key->node_id));
        cs_env_now->timer_start(CS_HALT_TIMER, 0, CS_HALT_WAIT_SECS, cs_key_handle(key));
        return;
    } else {
        CSV_LOG(CL_LOG_ACTION, 2, "Not waiting for node to halt. %s operation completed (status = %d)\n",
                cs_op_name(key->op), int(h.result));
        finish_first_halt(h.op, h.result);
    }
    cs_daemon_halt_send();
}

void cs_daemon_halt_status(cl_event *event)
{
    auto *req = static_cast<st_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    if (req == nullptr)
        return;
    cmdsrv_key *key = cs_key_find(req->key);
    if (key == nullptr || halt_list.empty() || halt_list.front() != key) {
        CSV_LOG(CL_LOG_ACTION, 5, "Status event for a halt that was answered already; ignored.\n");
        cs_env_now->status_done(req);
        return;
    }
    int state = node_state_in(req->value, req->value_size, key->node_id);
    cs_env_now->status_done(req);
    if (state != 0)
        return;
    CSV_LOG(CL_LOG_ACTION, 2, "Node %d has finally halted.\n", int(key->node_id));
    finish_first_halt(NODE_ACK, 0);
    cs_daemon_halt_send();
}

void cs_daemon_halt_timeout(cmdsrv_key *key)
{
    if (halt_list.empty() || halt_list.front() != key)
        return;
    finish_first_halt(NODE_ACK, ETIMEDOUT);
    cs_daemon_halt_send();
}

// ---- the halted node's shutdown

void cs_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    if (shutdown_msg == nullptr) {
        cs_env_now->link_done(chain, link);
        return;
    }
    halt_chain = chain;
    halt_link = link;
    link_pending = true;
    CSV_LOG(CL_LOG_ACTION, 0, "Answering the halt request of node %d; the shutdown goes on in %d seconds.\n",
            int(shutdown_msg->node_id), CS_HALT_REPLY_DELAY_SECS);
    cs_remote_ack(shutdown_msg, NODE_ACK, 0, false);
    cs_env_now->timer_start(CS_HALT_DELAY_TIMER, 0, CS_HALT_REPLY_DELAY_SECS, nullptr);
}

void cs_shutdown_complete(void)
{
    if (!link_pending)
        return;
    cl_chain *c = halt_chain;
    cl_chain_link *l = halt_link;
    halt_chain = nullptr;
    halt_link = nullptr;
    link_pending = false;
    cs_env_now->link_done(c, l);
}

// ---- status query

void cs_get_health(cs_request *&req, uint32_t node_id, const char *name, int32_t type)
{
    uint32_t target = node_id;
    if (type == ST_PACKAGE) {
        if (pkg_coordinator == -1) {
            CSV_LOG(CL_LOG_ACTION, 2, "The package coordinator value is not set. \n");
            CSV_LOG(CL_LOG_ACTION, 2, "Initial reconfiguration in progress. \n");
            CSV_LOG(CL_LOG_ACTION, 2, "The request cannot be executed at this time.\n");
            cs_local_ack_and_free(req, GET_HEALTH_ACK, ETXTBSY);
            return;
        }
        target = uint32_t(pkg_coordinator);
    }
    cs_data d;
    cs_init_data(&d);
    d.node_id = int32_t(node_id);
    snprintf(d.status_name, sizeof d.status_name, "%s", name);
    d.status_type = type;
    std::vector<uint8_t> msg = build_remote_request(GET_HEALTH_REQ, d, uint32_t(strlen(d.status_name)) + 33);
    cmdsrv_key *key = alloc_cmdsrv_key(CS_STATUS_KEY, req, node_id, GET_HEALTH_REQ);
    req = nullptr;
    CSV_LOG(CL_LOG_ACTION, 5, "Send request message to the status database on node_id (%d).\n", int(target));
    int rc = cs_env_now->send(CS_REMOTE_PORT, target, msg.data(), uint32_t(msg.size()), CS_SEND_FLAGS,
                              cs_key_handle(key));
    if (rc != 0) {
        cs_handle_rcomm_send_error(rc);
        cs_local_ack_and_free(key->req, GET_HEALTH_ACK, uint32_t(rc));
        destroy_cmdsrv_key(key);
    }
}

void cs_get_health_reply(cl_event *event, cmdsrv_key *key)
{
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    int rc = first_reply(event, &data, &len);
    if (rc != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Unable to complete status request (result = %d)\n", rc);
        cs_local_ack_and_free(key->req, GET_HEALTH_ACK, uint32_t(rc));
    } else if (len >= CS_HDR_LEN && hm_get_be32(data) == WRONG_VERSION_ACK) {
        CSV_LOG(CL_LOG_ACTION, 2,
                "Attempt to get status from a remote node failed because the wrong message version was sent.\n");
        cs_local_ack_and_free(key->req, GET_HEALTH_ACK, ENOSYS);
    } else {
        pass_reply_on(key->req, GET_HEALTH_ACK, data, len);
    }
    cl_delete_event(event);
    destroy_cmdsrv_key(key);
}

// ---- safety timer

void cs_safety_time_cmd(cs_request *&req, int32_t value)
{
    int rc;
    if (value == 0) {
        rc = cs_env_now->safety_off();
        if (rc != 0)
            CSV_LOG(CL_LOG_ACTION, 2, "Changing the safety time state to %s failed (%s)\n", "OFF", strerror(rc));
    } else {
        if (value == 2 && (rc = cs_env_now->set_reboot()) != 0)
            CSV_LOG(CL_LOG_ACTION, 0, "Changing the safety time state to %s failed (%s)\n", "ON_REBOOT",
                    strerror(rc));
        if (value == 3 && (rc = cs_env_now->set_panic()) != 0)
            CSV_LOG(CL_LOG_ACTION, 0, "Changing the safety time state to %s failed (%s)\n", "ON_PANIC",
                    strerror(rc));
        rc = cs_env_now->safety_on();
        if (rc != 0)
            CSV_LOG(CL_LOG_ACTION, 2, "Changing the safety time state to %s failed (%s)\n", "ON", strerror(rc));
    }
    cs_local_ack_and_free(req, GENERAL_ACK, uint32_t(rc));
}

// ---- audit text

void cs_audit_msg_req(cs_request *&req, uint32_t node_id, uint32_t op)
{
    cs_data d;
    cs_init_data(&d);
    d.node_id = int32_t(node_id);
    if (req->length >= CS_HDR_LEN && hm_get_be32(req->data + 4) >= 2) {
        auto full = std::make_unique<cs_data>();
        if (cs_unpack_msg(req->data, req->length, full.get(), nullptr) != 0) {
            CSV_LOG(CL_LOG_ACTION, 2, "Unable to retrieve audit message from the request.\n");
        } else {
            memcpy(d.audit_msg, full->audit_msg, sizeof d.audit_msg);
            char shown[4 * CS_AUDIT_MAX];
            cs_escape_text(d.audit_msg, shown, sizeof shown);
            CSV_LOG(CL_LOG_ACTION, 5, "Retrieved audit message %s\n", shown);
        }
    }
    uint32_t text_len = d.audit_msg[0] != '\0' ? uint32_t(strlen(d.audit_msg)) + 1 : 0;
    std::vector<uint8_t> msg = build_remote_request(AUDIT_MSG_REQ, d, text_len + 28);
    cmdsrv_key *key = alloc_cmdsrv_key(CS_AUDIT_KEY, req, node_id, op);
    req = nullptr;
    CSV_LOG(CL_LOG_ACTION, 2, "Forwarding log audit message request to node_id %d\n", int(node_id));
    int rc = cs_env_now->send(CS_REMOTE_PORT, node_id, msg.data(), uint32_t(msg.size()), CS_SEND_FLAGS,
                              cs_key_handle(key));
    if (rc != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Unable to send %s request (%s)\n", cs_op_name(op), strerror(rc));
        cs_handle_rcomm_send_error(rc);
        cs_local_ack_and_free(key->req, NODE_ACK, uint32_t(rc));
        destroy_cmdsrv_key(key);
    }
}

void cs_reply_audit_msg(cl_event *event, cmdsrv_key *key)
{
    CSV_LOG(CL_LOG_ACTION, 3, "Received reply to log audit message request for node %d\n", int(key->node_id));
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    int rc = first_reply_logged(event, key, &data, &len);
    if (rc != 0) {
        cs_local_ack_and_free(key->req, NODE_ACK, uint32_t(rc));
    } else if (len >= CS_HDR_LEN && hm_get_be32(data) == WRONG_VERSION_ACK) {
        CSV_LOG(CL_LOG_ACTION, 2,
                "Attempt to log audit message to remote node failed because the wrong message version was sent.\n");
        cs_local_ack_and_free(key->req, NODE_ACK, ENOSYS);
    } else {
        CSV_LOG(CL_LOG_ACTION, 3, "%s operation completed (status = %d)\n", cs_op_name(key->op),
                len >= CS_HDR_LEN ? int(hm_get_be32(data + 20)) : -1);
        pass_reply_on(key->req, NODE_ACK, data, len);
    }
    cl_delete_event(event);
    destroy_cmdsrv_key(key);
}

// ---- flight-recorder dump

void cs_fr_manual_dump(cs_request *&req, int32_t daemon_id, const char *path)
{
    if (daemon_id != CS_DAEMON_HXCORED) {
        CSV_LOG(CL_LOG_ACTION, 2, "Invalid daemon id %d to start manual dump.\n", int(daemon_id));
        cs_local_ack_and_free(req, GENERAL_ACK, EINVAL);
        return;
    }
    if (!dump_path_ok(path)) {
        CSV_LOG(CL_LOG_ACTION, 2,
                "Refusing to dump to %s: not an absolute path without \"..\" to a regular file or a new file in "
                "an existing directory.\n",
                path);
        cs_local_ack_and_free(req, GENERAL_ACK, EINVAL);
        return;
    }
    if (cs_fr_manual_dump_hook == nullptr) {
        CSV_LOG(CL_LOG_ACTION, 2, "Failed to start manual dump (%s).\n", "the flight recorder is off");
        cs_local_ack_and_free(req, GENERAL_ACK, EACCES);
        return;
    }
    cmdsrv_key *key = alloc_cmdsrv_key(CS_FR_DUMP_KEY, req, 0, FR_DUMP_REQ);
    req = nullptr;
    int rc = cs_fr_manual_dump_hook(path, cs_key_handle(key));
    if (rc != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Failed to start manual dump (%s).\n", strerror(rc));
        cs_local_ack_and_free(key->req, GENERAL_ACK, uint32_t(rc));
        destroy_cmdsrv_key(key);
    }
}

void cs_fr_manual_dump_completed(void *handle, int result)
{
    cmdsrv_key *key = cs_key_find(handle);
    if (key == nullptr || key->type != CS_FR_DUMP_KEY) {
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Completion of a dump nobody waits for (result = %d)\n", result);
        return;
    }
    if (result != 0)
        CSV_LOG(CL_LOG_ACTION, 2, "%s operation was not successful (result = %d)\n", cs_op_name(FR_DUMP_REQ),
                result);
    else
        CSV_LOG(CL_LOG_ACTION, 3, "%s operation completed successfully\n", cs_op_name(FR_DUMP_REQ));
    cs_local_ack_and_free(key->req, GENERAL_ACK, uint32_t(result));
    destroy_cmdsrv_key(key);
}

// ---- remote port 3

void cs_handle_rcomm_send_error(int result)
{
    if (result == ECONNABORTED || result == ENOTCONN)
        CSV_LOG(CL_LOG_ACTION, 2,
                "Possible reconfiguration in progress. The request cannot be executed at this time.\n");
    else
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 2, "Unable to send remote request message.\n");
}

void cs_handle_rcomm_reply_error(int result)
{
    if (result == EEXIST)
        CSV_LOG(CL_LOG_ACTION, 2, "Multiple remote reply messages were sent.\n");
    else if (result == ECONNABORTED || result == ENOTCONN)
        CSV_LOG(CL_LOG_ACTION, 2,
                "Possible reconfiguration in progress. The remote reply message cannot be sent at this time.\n");
    else
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 2, "Unable to send remote reply message.\n");
}

void cs_remote_ack_and_free(cl_comm_msg_t *&msg, uint32_t op, uint32_t result)
{
    cs_remote_ack(msg, op, result, false);
}

void cs_remote_msg(cl_comm_msg_t *msg)
{
    const uint8_t *data = static_cast<const uint8_t *>(msg->data);
    uint32_t len = msg->data_length;
    if (!is_member(msg->node_id)) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server request from node %d, which is not a member, refused\n",
                int(msg->node_id));
        cs_remote_ack(msg, GENERAL_ACK, 1, false);
        return;
    }
    if (data == nullptr || len < CS_HDR_LEN) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "command server remote request of %u bytes is shorter than its %d-byte header\n", len, CS_HDR_LEN);
        cs_remote_ack(msg, GENERAL_ACK, CS_CORRUPT, false);
        return;
    }
    uint32_t op = hm_get_be32(data);
    if (hm_get_be32(data + 8) > CS_VERSION) {
        cs_remote_ack(msg, WRONG_VERSION_ACK, 0, false);
        return;
    }
    cs_hdr h;
    if (cs_read_hdr(data, len, &h) != 0 || (h.data_length != 0 && h.data_offset < CS_HDR_LEN)) {
        uint64_t need = uint64_t(hm_get_be32(data + 28)) + hm_get_be32(data + 32);
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server remote request truncated, got %d out of %llu bytes\n",
                int(len), (unsigned long long)need);
        cs_remote_ack(msg, GENERAL_ACK, CS_CORRUPT, false);
        return;
    }
    auto d = std::make_unique<cs_data>();
    int rc = cs_unpack_msg(data, len, d.get(), nullptr);
    if (rc != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Unable to read remote request message.\n");
        cs_remote_ack(msg, GENERAL_ACK, uint32_t(rc), false);
        return;
    }
    CSV_LOG(CL_LOG_ACTION, 5, "Unpacked remote request message.\n");
    switch (op) {
    case NODE_DISABLE_REQ:
    case NODE_DISABLE_FORCE_REQ:
    case NODE_DISABLE_DETACH_REQ: cs_remote_halt(msg, op); break;
    case GET_HEALTH_REQ: cs_get_sdb_info(msg, *d); break;
    case AUDIT_MSG_REQ:
        CSV_LOG(CL_LOG_ACTION, 5, "Received CS_LOG_AUDIT_MSG_REQ.\n");
        cs_log_audit_msg(msg, *d);
        break;
    default:
        CSV_LOG(CL_LOG_ACTION, 2, "(%d) is an invalid type of request message.\n", int(op));
        cs_remote_ack(msg, BAD_OP_TYPE_ACK, 0, false);
    }
}
