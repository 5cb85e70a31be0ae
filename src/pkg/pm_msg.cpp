// The package manager's two message formats, field by field, their
// builders, and the history ring of processed requests.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "config/model/cf_globals.h"
#include "pkg/pm_private.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

int32_t pkg_coordinator = -1;
uint32_t pkg_incarnation = 0;
pm_processed_msg pm_processed_msg_queue[PM_HISTORY_LEN];
uint32_t pm_next_processed_msg = 0;

void pm_store_processed_msg(uint32_t package_id, uint32_t sent, uint32_t reply, uint32_t op, uint32_t sub_op,
                            uint32_t node_id)
{
    pm_processed_msg &e = pm_processed_msg_queue[pm_next_processed_msg];
    e = pm_processed_msg{};
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(e.time, sizeof e.time, "%b %d %H:%M:%S", &tm) == 0)
        e.time[0] = '\0';
    e.package_id = package_id;
    e.sent = sent;
    e.reply = reply;
    e.op = op;
    e.sub_op = sub_op;
    e.node_id = node_id;
    pm_next_processed_msg = (pm_next_processed_msg + 1) % PM_HISTORY_LEN;
}

void pm_build_request(uint8_t *msg, uint32_t op, uint32_t sub_op, uint32_t package_id)
{
    CL_CASSERT(nullptr, CL_MOD_PKG, msg != nullptr);
    pm_req r{};
    r.op = op;
    r.version = PM_REQ_VERSION;
    r.min_version = PM_REQ_MIN_VERSION;
    r.word3 = 8;
    r.incarnation = pkg_incarnation;
    r.sub_op = sub_op;
    r.package_id = package_id;
    r.sender = bc_local_node_id;
    pm_req_encode(&r, msg);
    pm_store_processed_msg(package_id, 1, 0, op, sub_op, bc_local_node_id);
}

void pm_build_reply(uint8_t *msg)
{
    CL_CASSERT(nullptr, CL_MOD_PKG, msg != nullptr);
    pm_reply r{};
    r.version = PM_REPLY_VERSION;
    r.min_version = PM_REPLY_MIN_VERSION;
    r.word3 = 4;
    r.node_id = bc_local_node_id;
    pm_reply_encode(&r, msg);
}

void pm_build_request_internal(uint8_t *msg, uint32_t op, uint32_t sub_op, pm_package *pkg, uint32_t value,
                               pm_reply_key **key)
{
    CL_CASSERT(nullptr, CL_MOD_PKG, msg != nullptr);
    CL_CASSERT(nullptr, CL_MOD_PKG, key != nullptr);
    uint32_t id = pkg != nullptr ? pkg->id : 0;
    pm_build_request(msg, op, sub_op, id);
    *key = static_cast<pm_reply_key *>(hm_alloc(sizeof(pm_reply_key)));
    **key = pm_reply_key{op, id, value, pkg_incarnation};
}

uint32_t pm_build_reply_yo(uint8_t **msg, cl_event *command_event)
{
    *msg = nullptr;
    auto *cmd = static_cast<pm_command *>(cl_get_event(command_event));
    CL_CASSERT(nullptr, CL_MOD_PKG, cmd != nullptr && cmd->yo_req != nullptr);
    size_t len = 0; // with the NUL
    char *text = yo_serialize(cmd->yo_req, &len);
    yo_delete(&cmd->yo_req);
    if (text == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to write the reply of command %u\n", cmd->cmd_id);
        return 0;
    }
    uint32_t text_len = (uint32_t)(len - 1);
    auto *out = static_cast<uint8_t *>(hm_alloc(PM_REPLY_LEN + 1 + text_len));
    pm_build_reply(out);
    hm_put_be32(out + 84, text_len);
    hm_put_be32(out + 88, PM_REPLY_YO_OFFSET);
    memcpy(out + PM_REPLY_YO_OFFSET, text, text_len);
    hm_free(text);
    *msg = out;
    return text_len + PM_REPLY_LEN + 1;
}
