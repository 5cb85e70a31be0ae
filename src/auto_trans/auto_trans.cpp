// Auto transactions (see auto_trans.h).
#include "auto_trans/auto_trans.h"

#include <cerrno>

#include "cdb/cl_config.h"
#include "cdb/cld_repl_trans.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define ALOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_ATN, __VA_ARGS__)

auto_trans_state_data auto_trans_data;
cl_event_queue *auto_trans_event_queue;

namespace {

void send_client_reply(cl_event_queue *client, uint32_t type, int result)
{
    auto *r = static_cast<auto_trans_reply *>(hm_alloc(sizeof(auto_trans_reply)));
    r->result = result;
    r->type = type;
    r->trans_info = auto_trans_data.trans_info;
    cl_event *e = cl_create_event(CL_AUTO_TRANS_EVENT, r, nullptr);
    CL_CASSERT(nullptr, CL_MOD_ATN, e != nullptr);
    ALOG(CL_LOG_ACTION, 3,
         "auto_trans_send_clinet_reply - Sending reply of type %d with result %d to event queue %s.\n", int(type),
         result, cl_get_event_queue_name(client));
    cl_enqueue_event(client, e);
}

void reply_all(uint32_t type, int result)
{
    for (cl_event_queue *q : auto_trans_data.clients)
        send_client_reply(q, type, result);
}

void remove_all_replies()
{
    auto_trans_data.clients.clear();
    auto_trans_data.client_count = 0;
    auto_trans_data.state = AUTO_TRANS_IDLE;
    if (auto_trans_data.trans_info)
        cl_config_disconnect(&auto_trans_data.trans_info, nullptr);
}

} // namespace

void auto_trans_setup(cl_com_handle *cluster_handle)
{
    auto_trans_data = auto_trans_state_data{};
    auto_trans_data.cluster_handle = cluster_handle;
    auto_trans_event_queue =
        cl_create_event_queue("auto_trans", auto_trans_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(nullptr, CL_MOD_ATN, auto_trans_event_queue != nullptr);
}

void auto_trans_init(void)
{
    cl_com_handle *h = cl_com_open_cluster(nullptr, nullptr, nullptr);
    CL_CASSERT(nullptr, CL_MOD_ATN, h != nullptr);
    auto_trans_setup(h);
}

void auto_trans_teardown(void)
{
    remove_all_replies();
    if (auto_trans_event_queue)
        cl_delete_event_queue(auto_trans_event_queue);
    auto_trans_event_queue = nullptr;
}

int auto_trans_begin_trans_e(cl_event_queue *client)
{
    switch (auto_trans_data.state) {
    case AUTO_TRANS_WAITING_ON_CDB_COMMIT:
        ALOG(CL_LOG_ACTION, 2, "AUTO_TRANS_WAITING_ON_CDB_COMMIT\n");
        errno = EBUSY;
        return -1;
    case AUTO_TRANS_WAITING_ON_CDB_BEGIN:
    case AUTO_TRANS_WAITING_ON_CLIENT_COMMIT:
        auto_trans_data.clients.push_back(client);
        auto_trans_data.client_count++;
        ALOG(CL_LOG_ACTION, 3, "auto_trans_begin_trans - client count is now %d\n", auto_trans_data.client_count);
        if (auto_trans_data.state == AUTO_TRANS_WAITING_ON_CLIENT_COMMIT)
            send_client_reply(client, AUTO_TRANS_BEGIN_REPLY, 0);
        return 0;
    }
    CL_CASSERT(nullptr, CL_MOD_ATN, AUTO_TRANS_IDLE == auto_trans_data.state);
    if (cl_config_connect(auto_trans_data.cluster_handle, &auto_trans_data.trans_info, 1, nullptr, nullptr) != 0)
        CL_CABORT(CL_MOD_ATN, "Unexpected error from cl_config_connect.");
    if (cl_config_begin_transaction_e(auto_trans_data.trans_info, nullptr, auto_trans_event_queue, nullptr) != 0) {
        int err = errno;
        ALOG(CL_LOG_EVENT, 2, "Unable to begin auto_trans CDB transaction. errno = %d.\n", err);
        cl_config_disconnect(&auto_trans_data.trans_info, nullptr);
        errno = err;
        return -1;
    }
    auto_trans_data.clients.push_back(client);
    auto_trans_data.client_count++;
    auto_trans_data.state = AUTO_TRANS_WAITING_ON_CDB_BEGIN;
    return 0;
}

void auto_trans_commit_trans_e(void)
{
    CL_CASSERT(nullptr, CL_MOD_ATN, AUTO_TRANS_WAITING_ON_CLIENT_COMMIT == auto_trans_data.state);
    CL_CASSERT(nullptr, CL_MOD_ATN, auto_trans_data.client_count > 0);
    auto_trans_data.client_count--;
    ALOG(CL_LOG_ACTION, 3, "auto_trans_commit_trans - client count is now %d\n", auto_trans_data.client_count);
    if (auto_trans_data.client_count > 0)
        return;
    if (cl_config_commit_transaction_e(auto_trans_data.trans_info, nullptr, auto_trans_event_queue, nullptr) != 0) {
        ALOG(CL_LOG_EVENT, 2, "Unable to commit auto_trans CDB transaction. errno = %d\n", errno);
        reply_all(AUTO_TRANS_COMMIT_REPLY, -1);
        remove_all_replies();
        return;
    }
    auto_trans_data.state = AUTO_TRANS_WAITING_ON_CDB_COMMIT;
}

int auto_trans_event_get_result(const void *reply)
{
    return static_cast<const auto_trans_reply *>(reply)->result;
}

uint32_t auto_trans_event_get_type(const void *reply)
{
    return static_cast<const auto_trans_reply *>(reply)->type;
}

cl_config_handle *auto_trans_event_get_trans_info(const void *reply)
{
    return static_cast<const auto_trans_reply *>(reply)->trans_info;
}

void auto_trans_event_handler(cl_event *event)
{
    if (cl_get_event_type(event) != CL_CONFIG_TRANSACTION_EVENT) {
        const char *name = cl_get_event_type_name(event);
        ALOG(CL_LOG_INTERNAL_ERROR, 0, "failed, unexpected event, %s %d\n", name ? name : "", cl_get_event_type(event));
        CL_CABORT(CL_MOD_ATN, "Unexpected event.\n");
    }
    auto *r = static_cast<cdb_trans_result *>(cl_get_event(event));
    const char *outcome = r->result == 0 ? "Successful" : "Unsuccessful";
    switch (r->type) {
    case 0:
        CL_CASSERT(nullptr, CL_MOD_ATN, AUTO_TRANS_WAITING_ON_CDB_BEGIN == auto_trans_data.state);
        ALOG(CL_LOG_EVENT, 2, "%s Transaction BEGIN completed event for auto_trans.\n", outcome);
        reply_all(AUTO_TRANS_BEGIN_REPLY, r->result);
        if (r->result != 0)
            remove_all_replies();
        else
            auto_trans_data.state = AUTO_TRANS_WAITING_ON_CLIENT_COMMIT;
        break;
    case 1:
        CL_CASSERT(nullptr, CL_MOD_ATN, AUTO_TRANS_WAITING_ON_CDB_COMMIT == auto_trans_data.state);
        ALOG(CL_LOG_EVENT, 2, "%s Transaction COMMIT completed event for auto_trans.\n", outcome);
        reply_all(AUTO_TRANS_COMMIT_REPLY, r->result);
        remove_all_replies();
        break;
    default:
        CL_CABORT(CL_MOD_ATN, "Unexpected event type.\n");
    }
    cl_delete_event(event);
}
