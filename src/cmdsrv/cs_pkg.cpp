// Package requests of commands: each becomes one package-manager command
// sent on remote port 2 to the package coordinator, which answers when the
// operation has finished; its reply becomes the command's PKG_ACK. A send
// refused while the cluster reforms (26, 103, 107) is repeated 5 seconds
// later, at most five times.
#include <errno.h>
#include <string.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "cmdsrv/cs_private.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_wire.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"

namespace {

struct pkg_op_row {
    uint32_t op;
    uint32_t command;
    uint32_t sub_op;
    bool with_node;
    bool attach;
};

// Command-server op -> package-manager command. Op 33's sub-op is 1, or 2
// when the request's flag word is set.
const pkg_op_row pkg_ops[] = {
    {PKG_SW_ENABLE_REQ, PM_CMD_SWITCH_ENABLE, 1, false, false},
    {PKG_SW_DISABLE_REQ, PM_CMD_SWITCH_ENABLE, 2, false, false},
    {PKG_NODE_ENABLE_REQ, PM_CMD_NODE_ENABLE, 1, true, false},
    {PKG_NODE_DISABLE_REQ, PM_CMD_NODE_ENABLE, 2, true, false},
    {PKG_START_REQ, PM_CMD_RUN, 0, true, true},
    {PKG_HALT_REQ, PM_CMD_HALT, 0, true, true},
    {PKG_RESET_RC_REQ, PM_CMD_RESET_RC, 0, true, true},
    {PKG_RELOCATE_REQ, PM_CMD_HALT, 5, true, true},
    {PKG_MAINTENANCE_ON_REQ, PM_CMD_MAINTENANCE, 1, true, false},
    {PKG_MAINTENANCE_OFF_REQ, PM_CMD_MAINTENANCE, 2, false, false},
    {PKG_CLEAR_DETACHED_REQ, PM_CMD_CLEAR_DETACHED, 1, true, false},
};

const pkg_op_row yo_ops[] = {
    {PKG_PARALLEL_START_REQ, PM_CMD_RUN, 1, false, true},
    {PKG_PARALLEL_HALT_REQ, PM_CMD_HALT, 1, false, true},
    {PKG_PARALLEL_SW_ENABLE_REQ, PM_CMD_SWITCH_ENABLE, 1, false, true},
    {PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ, PM_CMD_RECONFIG_FAILED_CLEAR, 0, false, true},
};

template <size_t N> const pkg_op_row *find_row(const pkg_op_row (&t)[N], uint32_t op)
{
    for (const auto &r : t)
        if (r.op == op)
            return &r;
    return nullptr;
}

bool cs_chk_pkg_coord_value(void)
{
    return pkg_coordinator != -1;
}

// The 68-byte command, then the text and a NUL: always 69 + the text's
// length, the text attached only when the row says so.
std::vector<uint8_t> build_command(const pkg_op_row &row, uint32_t sub_op, uint32_t package_id, uint32_t node_id,
                                   const char *text, uint32_t yo_form)
{
    size_t tlen = text != nullptr ? strlen(text) : 0;
    std::vector<uint8_t> msg(PM_REQ_LEN + tlen + 1, 0);
    pm_build_request(msg.data(), row.command, sub_op, package_id);
    hm_put_be32(msg.data() + 32, row.with_node ? node_id : 0);
    if (row.attach && tlen > 0) {
        hm_put_be32(msg.data() + 36, uint32_t(tlen + 1));
        hm_put_be32(msg.data() + 40, PM_REQ_LEN);
        memcpy(msg.data() + PM_REQ_LEN, text, tlen);
    }
    hm_put_be32(msg.data() + 64, yo_form);
    return msg;
}

void cs_send_pkg_request(cmdsrv_key *key)
{
    CSV_LOG(CL_LOG_ACTION, 3, "Sending %s request to node_id (%d). cmd_id = %d.\n", cs_op_name(key->op),
            int(pkg_coordinator), int(key->cmd_id));
    key->sends++;
    int rc = cs_env_now->send(CS_PKG_REMOTE_PORT, uint32_t(pkg_coordinator), key->msg.data(),
                              uint32_t(key->msg.size()), CS_PKG_SEND_FLAGS, cs_key_handle(key));
    if (rc == 0)
        return;
    bool reforming = rc == ENOTCONN || rc == ECONNABORTED || rc == ETXTBSY;
    if (reforming && key->sends <= CS_PKG_RETRY_MAX) {
        CSV_LOG(CL_LOG_ACTION, 2, "Possible reconfiguration in progress.\n");
        CSV_LOG(CL_LOG_ACTION, 2, "Starting %d sec retry timer for sending %s request. cmd_id = %d.\n",
                CS_PKG_RETRY_SECS, cs_op_name(key->op), int(key->cmd_id));
        cs_env_now->timer_start(CS_PKG_RETRY_TIMER, int32_t(key->cmd_id), CS_PKG_RETRY_SECS, cs_key_handle(key));
        return;
    }
    CSV_LOG(CL_LOG_ACTION, 2, "Unable to send %s request (%s)\n", cs_op_name(key->op), strerror(rc));
    cs_handle_rcomm_send_error(rc);
    cs_local_ack_and_free(key->req, PKG_ACK, uint32_t(rc));
    destroy_cmdsrv_key(key);
}

void start_request(cs_request *&req, uint32_t op, std::vector<uint8_t> msg)
{
    if (!cs_chk_pkg_coord_value()) {
        CSV_LOG(CL_LOG_ACTION, 2, "The package coordinator value is not set. \n");
        CSV_LOG(CL_LOG_ACTION, 2, "Initial reconfiguration in progress. \n");
        CSV_LOG(CL_LOG_ACTION, 2, "The request cannot be executed at this time.\n");
        cs_local_ack_and_free(req, PKG_ACK, ENOTCONN);
        return;
    }
    cmdsrv_key *key = alloc_cmdsrv_key(CS_PKG_KEY, req, 0, op);
    req = nullptr;
    key->msg = std::move(msg);
    cs_send_pkg_request(key);
}

} // namespace

void cs_pkg_request(cs_request *&req, uint32_t node_id, uint32_t package_id, uint32_t op, uint32_t flag,
                    const char *text)
{
    const pkg_op_row *row = find_row(pkg_ops, op);
    if (row == nullptr) {
        cs_local_ack_and_free(req, BAD_OP_TYPE_ACK, 0);
        return;
    }
    uint32_t sub_op = row->sub_op;
    if (op == PKG_CLEAR_DETACHED_REQ && flag != 0)
        sub_op = 2;
    start_request(req, op, build_command(*row, sub_op, package_id, node_id, text, 0));
}

void cs_pkg_request_ver2(cs_request *&req, uint32_t op, const char *yo_text)
{
    const pkg_op_row *row = find_row(yo_ops, op);
    if (row == nullptr) {
        cs_local_ack_and_free(req, BAD_OP_TYPE_ACK, 0);
        return;
    }
    start_request(req, op, build_command(*row, row->sub_op, 0, 0, yo_text, 1));
}

void cs_pkg_timeout(cmdsrv_key *key)
{
    CSV_LOG(CL_LOG_ACTION, 3, "Timer popped for cmd_id %d.\n", int(key->cmd_id));
    cs_send_pkg_request(key);
}

std::vector<uint8_t> cs_get_pkg_reply(const void *reply, uint32_t len)
{
    std::vector<uint8_t> out(CS_HDR_LEN, 0);
    pm_reply r;
    if (pm_reply_decode(reply, len, &r) != 0) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "package manager reply of %u bytes is shorter than %d bytes\n", len,
                PM_REPLY_LEN);
        cs_build_hdr(out.data(), PKG_ACK, CS_CORRUPT, 0, 0, 0);
        return out;
    }
    if (r.version > 6 && r.yo_length != 0) {
        uint64_t end = uint64_t(r.yo_offset) + r.yo_length;
        if (r.yo_offset < PM_REPLY_LEN || end > len) {
            CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "package manager reply truncated: yo text of %u bytes at %u, got %u bytes\n", r.yo_length,
                    r.yo_offset, len);
            cs_build_hdr(out.data(), PKG_ACK, CS_CORRUPT, 0, 0, 0);
            return out;
        }
        out.resize(CS_HDR_LEN + r.yo_length + 1, 0);
        cs_build_hdr(out.data(), PKG_ACK, r.status, 0, CS_HDR_LEN, r.yo_length);
        cs_set_msg_style(out.data(), CS_STYLE_YO);
        memcpy(out.data() + CS_HDR_LEN, static_cast<const uint8_t *>(reply) + r.yo_offset, r.yo_length);
        return out;
    }
    if (r.status == EIO || r.status == EACCES) {
        out.resize(CS_HDR_LEN + 12, 0);
        uint32_t count = 0;
        if (int32_t(r.detail) != CS_PKG_ERROR_NONE) {
            uint32_t pos = 0;
            uint8_t v[4];
            hm_put_be32(v, r.detail);
            cs_add_to_msg(out.data() + CS_HDR_LEN, &pos, CS_PKG_ERROR, 4, v);
            count = 1;
        }
        cs_build_hdr(out.data(), PKG_ACK, r.status, count, CS_HDR_LEN, 12);
        return out;
    }
    cs_build_hdr(out.data(), PKG_ACK, r.status, 0, 0, 0);
    return out;
}

void cs_pkg_reply(cl_event *event)
{
    auto *r = static_cast<cl_comm_replies *>(cl_get_event(event));
    CL_CASSERT(nullptr, CL_MOD_CSV, cl_get_event_type(event) == CL_REMOTE_REPLY_EVENT);
    cmdsrv_key *key = cs_key_find(r->key);
    CL_CASSERT(nullptr, CL_MOD_CSV, key->type == CS_PKG_KEY);
    if (r->status != 0 || r->num_replies == 0 || r->replies[0].status != 0) {
        CSV_LOG(CL_LOG_ACTION, 2, "Retrying send of %s request\n", cs_op_name(key->op));
        cl_delete_event(event);
        cs_send_pkg_request(key);
        return;
    }
    std::vector<uint8_t> ack = cs_get_pkg_reply(r->replies[0].data, r->replies[0].data_length);
    cl_delete_event(event);
    CSV_LOG(CL_LOG_ACTION, 3, "Sending local reply for %s operation (result = %d)\n", cs_op_name(key->op),
            int(hm_get_be32(ack.data() + 20)));
    cs_answer_and_free(key->req, ack.data(), uint32_t(ack.size()));
    destroy_cmdsrv_key(key);
}
