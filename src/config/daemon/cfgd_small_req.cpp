// The small requests the configuration daemon answers itself: a remote log
// request (LOG_REQ, op 15), the release query (RELEASE_REQ, op 38) and the
// security version query (op 66).
//
// A log request is a chain of records inside the message. The whole chain
// is checked before anything is done: every record and text must lie
// inside the message, each next record must lie after the current one (so
// the walk cannot loop), and category, level and module must be known
// values; otherwise the request is answered 22 and nothing is logged.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include <set>
#include <string>
#include <vector>

#include "cmdutils/hxp_notify.h"
#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_wire.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"

#define CFGD_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

void (*cfgd_notify_config_change_hook)(const char *text) = hxp_notify_config_change;
void (*cfgd_notify_log_req_metrics_hook)(const char *text) = hxp_notify_log_req_analyticsd;

namespace {

constexpr uint32_t LOG_REQ_FIRST_OFF = 36;
constexpr uint32_t LOG_FLAGS_KNOWN = LOG_REQ_LOCAL | LOG_REQ_NOTIFY_PROXIES | LOG_REQ_METRICS;

bool known_category(uint32_t c)
{
    return (c & 0xffff) == 0 && c >= CL_LOG_INTERNAL_ERROR && c <= CL_LOG_TRACE;
}

// The records of the chain, or false when it is malformed.
bool read_log_chain(const cl_req *r, std::vector<cfgd_log_record> *out)
{
    uint32_t off = 0;
    if (!cl_req_u32(r, LOG_REQ_FIRST_OFF, &off))
        return false;
    while (off != 0) {
        uint32_t next = 0, text_off = 0, n = 0;
        cfgd_log_record rec{};
        if (off < LOG_REQ_FIXED || !cl_req_fits(r, off, LOG_RECORD_MIN))
            return false;
        cl_req_u32(r, off, &next);
        cl_req_u32(r, off + 4, &rec.flags);
        cl_req_u32(r, off + 8, &rec.category);
        cl_req_u32(r, off + 12, &rec.level);
        cl_req_u32(r, off + 16, &rec.module);
        cl_req_u32(r, off + 20, &text_off);
        if (!cl_req_cstr(r, text_off, &rec.text, &n))
            return false;
        if ((rec.flags & ~LOG_FLAGS_KNOWN) != 0 || !known_category(rec.category) ||
            rec.level > CL_LOG_LEVEL_MAX || rec.module > CL_LOG_MODULE_MAX)
            return false;
        if (next != 0 && next <= off)
            return false;
        out->push_back(rec);
        off = next;
    }
    return true;
}

void call_hook(void (*hook)(const char *), const char *text, const char *what)
{
    static std::set<std::string> logged;
    if (hook) {
        hook(text);
        return;
    }
    if (logged.insert(what).second)
        CFGD_LOG(CL_LOG_EVENT, 0,
                 "%s is not built yet; remote log notifications of this kind are skipped.\n",
                 what);
}

void ack(cl_session *s, uint32_t op, uint32_t error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}

} // namespace

int cfgd_log_req_decode(const void *msg, uint32_t len, std::vector<cfgd_log_record> *records)
{
    records->clear();
    cl_req r = cl_req_of(msg, len);
    uint32_t first = 0;
    if (len < LOG_REQ_MIN || !cl_req_u32(&r, LOG_REQ_FIRST_OFF, &first))
        return EINVAL;
    if (first == 0)
        return ENODATA;
    if (!read_log_chain(&r, records)) {
        records->clear();
        return EINVAL;
    }
    return 0;
}

void remote_log(cl_session *s, void *msg, uint32_t len)
{
    CFGD_LOG(CL_LOG_ACTION, 2, "Logging remote log message for node %s\n", s->hostname);
    std::vector<cfgd_log_record> records;
    int rc = cfgd_log_req_decode(msg, len, &records);
    if (rc == ENODATA) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "No strings to log\n");
        ack(s, LOG_REQ, ENODATA);
        return;
    }
    if (rc != 0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                 "Malformed log request of %u bytes from %s: too short, or a record lies outside "
                 "it, loops or has unknown values.\n",
                 len, s->remote_addr_str);
        ack(s, LOG_REQ, EINVAL);
        return;
    }
    for (const cfgd_log_record &rec : records) {
        if (rec.flags & LOG_REQ_NOTIFY_PROXIES)
            call_hook(cfgd_notify_config_change_hook, rec.text, "The status-proxy notification");
        if (rec.flags & LOG_REQ_LOCAL)
            cl_clog(nullptr, (int)rec.category, (int)rec.level, (int)rec.module, "%s", rec.text);
        if (rec.flags & LOG_REQ_METRICS)
            call_hook(cfgd_notify_log_req_metrics_hook, rec.text, "The metrics-daemon notification");
    }
    ack(s, LOG_REQ, 0);
}

void query_release_info(cl_session *s, void *msg, uint32_t len)
{
    CFGD_LOG(CL_LOG_ACTION, 1, "Querying local release info for node %s\n", s->hostname);
    if (len < RELEASE_REQ_FIXED) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Release request of %u bytes from %s is too short.\n",
                 len, s->remote_addr_str);
        ack(s, RELEASE_REQ, EINVAL);
        return;
    }
    auto *m = static_cast<uint8_t *>(msg);
    hm_put_be32(m + 4, RELEASE_ACK);
    hm_put_be32(m + 16, 0);
    hm_put_be32(m + 20, 0);
    char *os = reinterpret_cast<char *>(m + 32);
    memset(os, 0, 40);
    struct utsname u;
    if (uname(&u) == 0)
        snprintf(os, 40, "Linux %.33s", u.release);
    else
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to obtain OS revision number: %s\n",
                 strerror(errno));
    float f = version_to_float(cfgd_release_text());
    uint32_t bits = 0;
    memcpy(&bits, &f, sizeof bits);
    hm_put_be32(m + 72, bits);
    if (cl_session_send(s, msg, len) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

void security_version_request(cl_session *s, void *, uint32_t)
{
    uint8_t reply[SECURITY_VERSION_REPLY_LEN] = {};
    clw::put_reply_header(reply, SECURITY_VERSION_CONFIG_ACK);
    hm_put_be32(reply + 36, 44);
    hm_put_be32(reply + 40, 7);
    memcpy(reply + 44, CFGD_SECURITY_VERSION, 7);
    if (cl_session_send(s, reply, sizeof reply) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}
