// Requests of a cl_config_ handle to its database (see cl_config_request.h)
// and the online sender cdb_proxy_client_send_msg.
#include "cdb/cl_config_request.h"

#include <cerrno>
#include <cstring>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_offline.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

void ConfpReply::reset()
{
    hm_free(own_);
    own_ = nullptr;
    if (msg_)
        cl_local_cl_free(&msg_);
    msg_ = nullptr;
    data_ = nullptr;
    len_ = 0;
}

void ConfpReply::take_buffer(void *buf, size_t len)
{
    reset();
    own_ = buf;
    data_ = static_cast<const unsigned char *>(buf);
    len_ = len;
}

void ConfpReply::take_msg(lcomm_msg *msg)
{
    reset();
    msg_ = msg;
    data_ = static_cast<const unsigned char *>(msg->data);
    len_ = msg->data_length;
}

uint32_t ConfpReply::word(size_t off) const
{
    if (!data_ || off > len_ || len_ - off < 4)
        return 0;
    return confp_get32(data_, off);
}

ConfpRequest::~ConfpRequest()
{
    hm_free(msg);
}

int cdb_proxy_client_send_msg(void *req, size_t len, lcomm_msg **reply, cl_com_handle *node,
                              cl_clogh *log)
{
    *reply = nullptr;
    int fd = -1;
    if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, log) != 0) {
        int err = errno;
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Error while opening communication target.\n");
        errno = err;
        return -1;
    }
    if (cl_local_cl_send(fd, LCOMM_SERVICE_CDB, req, static_cast<uint32_t>(len),
                         LCOMM_OP_REQUEST, reply, nullptr, log) != 0) {
        int err = errno;
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Communication error with the hxcored(%s).\n",
            strerror(err));
        cl_com_close_target(node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = err;
        return -1;
    }
    cl_com_close_target(node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    return 0;
}

confp_result cl_config_p_request(cl_config_handle *h, cl_com_handle *via, void *req, size_t len,
                                 size_t min_len, ConfpReply *reply, cl_clogh *log)
{
    confp_result r{CONFP_REPLIED, 0, 0, 0};
    reply->reset();
    if (h->mode == CL_CONFIG_MODE_ONLINE) {
        lcomm_msg *msg = nullptr;
        if (cdb_proxy_client_send_msg(req, len, &msg, via, log) != 0) {
            r.outcome = CONFP_SEND_FAILED;
            r.err = errno;
            return r;
        }
        reply->take_msg(msg);
    } else {
        void *out = nullptr;
        size_t out_len = 0;
        int rc = cdb_external_access(req, len, &out, &out_len, h, log);
        if (rc != 0 || !out) {
            hm_free(out);
            r.outcome = CONFP_NOT_SERVED;
            r.err = rc ? rc : EPROTO;
            return r;
        }
        reply->take_buffer(out, out_len);
    }
    if (reply->length() < CONFP_OFF_MIN_VERSION + 4) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            "Configuration reply of %zu bytes to request type %u refused: too short\n",
            reply->length(), confp_get32(req, CONFP_OFF_TYPE));
        r.outcome = CONFP_SHORT_REPLY;
        r.err = EPROTO;
        return r;
    }
    r.version = reply->word(CONFP_OFF_VERSION);
    r.min_version = reply->word(CONFP_OFF_MIN_VERSION);
    if (!confp_version_ok(r.version, r.min_version)) {
        r.outcome = CONFP_BAD_VERSION;
        r.err = EPROTO;
        return r;
    }
    if (reply->length() < min_len) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            "Configuration reply type %u of %zu bytes to request type %u refused: at least %zu "
            "expected\n",
            reply->type(), reply->length(), confp_get32(req, CONFP_OFF_TYPE), min_len);
        r.outcome = CONFP_SHORT_REPLY;
        r.err = EPROTO;
    }
    return r;
}
