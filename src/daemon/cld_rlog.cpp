// The remote log on remote port 7 and the negative acknowledgement.
#include "daemon/cl_rlog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

namespace {

cl_event_queue *rlog_queue;
uint8_t *remote_msg_outbuf;
std::mutex rlog_mutex;
bool rlog_started;
char local_name[64];

bool level_enabled(int category, int level, int module)
{
    int index = CL_LOG_CATEGORY_INDEX(category);
    return index >= 0 && index < CL_LOG_CATEGORY_COUNT && ((cl_log_modules[module][index] >> level) & 1);
}

void rlog_event_handler(cl_event *e)
{
    if (cl_get_event_type(e) != CL_REMOTE_MSG_EVENT)
        CL_CABORT(CL_MOD_UTL, "Unexpected event");
    auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
    const auto *p = static_cast<const uint8_t *>(m->data);
    if (p == nullptr || m->data_length < CL_RLOG_HEADER_LEN) {
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Discarding a remote log record of %u bytes\n",
                m->data_length);
        cl_delete_event(e);
        return;
    }
    uint32_t log_class = hm_get_be32(p), module = hm_get_be32(p + 4), off = hm_get_be32(p + 8),
             len = hm_get_be32(p + 12);
    int category = int(log_class & 0x7f0000), level = int(log_class & 0x7f);
    if (category == 0)
        category = CL_LOG_ACTION;
    if (uint64_t(off) + len > m->data_length || len == 0 || module >= CL_LOG_MASK_ROWS || level > CL_LOG_LEVEL_MAX ||
        CL_LOG_CATEGORY_INDEX(category) >= CL_LOG_CATEGORY_COUNT) {
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL,
                "Discarding a remote log record from node %u (text %u+%u of %u bytes)\n", m->node_id, off, len,
                m->data_length);
        cl_delete_event(e);
        return;
    }
    const char *text = reinterpret_cast<const char *>(p + off);
    cl_clog(nullptr, category, level, int(module), "%.*s", int(strnlen(text, len)), text);
    cl_delete_event(e);
}

} // namespace

void cl_rlog_init(cl_clogh *log)
{
    if (rlog_started)
        CL_CABORT(CL_MOD_UTL, "Remote logging initialized multiple times\n");
    if (rlog_queue == nullptr)
        rlog_queue = cl_create_event_queue("rlog", rlog_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(log, CL_MOD_UTL, NULL != rlog_queue);
    if (remote_msg_outbuf == nullptr)
        remote_msg_outbuf = static_cast<uint8_t *>(calloc(1, CL_RLOG_HEADER_LEN + CL_RLOG_TEXT_MAX));
    CL_CASSERT(log, CL_MOD_UTL, NULL != remote_msg_outbuf);
    int ret = cl_comm_bind_e(1, CL_RLOG_REMOTE_PORT, rlog_queue);
    CL_CASSERT(log, CL_MOD_UTL, 0 == ret);
    gethostname(local_name, sizeof local_name - 1);
    rlog_started = true;
    char when[32];
    time_t now = time(nullptr);
    struct tm tmv;
    strftime(when, sizeof when, "%b %d %H:%M:%S", localtime_r(&now, &tmv));
    cl_rlog(CL_LOG_ACTION | 1, CL_MOD_UTL, "Remote logging from %s initialized at %s\n", local_name, when);
}

void cl_rlog_reset_for_test(void)
{
    std::lock_guard<std::mutex> g(rlog_mutex);
    rlog_started = false;
    free(remote_msg_outbuf);
    remote_msg_outbuf = nullptr;
}

void cl_rlog(int log_class, int module, const char *format, ...)
{
    int level = log_class & 0x7f, category = log_class & 0x7f0000;
    CL_CASSERT(nullptr, CL_MOD_UTL,
               (module >= 0 && module < CL_LOG_MASK_ROWS && level <= CL_LOG_LEVEL_MAX &&
                (category >> 16) <= CL_LOG_CATEGORY_COUNT && level >= 0));
    if (category == 0)
        category = CL_LOG_ACTION;
    if (!level_enabled(category, level, module) || !rlog_started)
        return;
    std::lock_guard<std::mutex> g(rlog_mutex);
    char *text = reinterpret_cast<char *>(remote_msg_outbuf + CL_RLOG_HEADER_LEN);
    int prefix = snprintf(text, CL_RLOG_TEXT_MAX, "(%s) ", local_name);
    if (prefix < 0 || prefix >= CL_RLOG_TEXT_MAX)
        prefix = CL_RLOG_TEXT_MAX - 1;
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + prefix, size_t(CL_RLOG_TEXT_MAX - prefix), format, ap);
    va_end(ap);
    uint32_t len = uint32_t(strnlen(text, CL_RLOG_TEXT_MAX - 1) + 1);
    hm_put_be32(remote_msg_outbuf, uint32_t(log_class));
    hm_put_be32(remote_msg_outbuf + 4, uint32_t(module));
    hm_put_be32(remote_msg_outbuf + 8, CL_RLOG_HEADER_LEN);
    hm_put_be32(remote_msg_outbuf + 12, len);
    cl_clog(nullptr, category, level, module, "%s", text + prefix);
    if (cl_comm_send(1, CL_RLOG_REMOTE_PORT, nullptr, 0, remote_msg_outbuf, CL_RLOG_HEADER_LEN + len, CL_COMM_NO_REPLY,
                     nullptr) != 0)
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Failed to send remote log message\n");
}

std::vector<uint8_t> cl_build_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version,
                                   const void *data, uint32_t data_length)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, orig_msg != (cl_comm_msg_t *)0);
    CL_CASSERT(nullptr, CL_MOD_UTL, reason > 0 && reason <= CL_NACK_MAX_REASON);
    CL_CASSERT(nullptr, CL_MOD_UTL, reason != CL_NACK_WRONG_VERSION || expected_version > 0);
    uint32_t attached = data != nullptr ? data_length : 0;
    std::vector<uint8_t> r(size_t(attached) + 55, 0);
    hm_put_be32(r.data(), CL_NACK_MSG_TYPE);
    hm_put_be32(r.data() + 4, 1);
    hm_put_be32(r.data() + 8, 1);
    hm_put_be32(r.data() + 20, uint32_t(reason));
    hm_put_be32(r.data() + 24, reason == CL_NACK_WRONG_VERSION ? expected_version : 0);
    memcpy(r.data() + 28, &attached, 4); // host order, as the record has it
    if (orig_msg->data != nullptr)
        memcpy(r.data() + 32, orig_msg->data, orig_msg->data_length < CL_NACK_COPY_LEN ? orig_msg->data_length
                                                                                      : CL_NACK_COPY_LEN);
    if (attached > 0)
        memcpy(r.data() + CL_NACK_HEADER_LEN, data, attached);
    return r;
}

int cl_send_generic_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version, uint32_t service,
                         const void *data, uint32_t data_length)
{
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "> %s\n", __func__);
    CL_CASSERT(nullptr, CL_MOD_UTL, service > 0 && service <= CL_COMM_MAX_SERVICE);
    std::vector<uint8_t> r = cl_build_nack(orig_msg, reason, expected_version, data, data_length);
    uint32_t to = orig_msg->node_id;
    uint32_t flags = CL_COMM_NO_REPLY | ((orig_msg->flags & 0x4) ? CL_COMM_DATAGRAM : 0);
    int rc = cl_comm_send(service, orig_msg->port_id, &to, 1, r.data(), uint32_t(r.size()), flags, nullptr);
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "< %s\n", __func__);
    return rc;
}

int cl_send_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version, const void *data,
                 uint32_t data_length)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, orig_msg != (cl_comm_msg_t *)0);
    return cl_send_generic_nack(orig_msg, reason, expected_version, orig_msg->service, data, data_length);
}
