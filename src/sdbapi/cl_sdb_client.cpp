// Status database client requests (see cl_sdb_client.h): the common
// pattern of open target, build, convert for old nodes, send, check and
// give back, and its variants for get, lookup and the node access hooks.
#include "sdbapi/cl_sdb_client.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "lcomm/cl_sdb_1112.h"
#include "sdbapi/cl_sdb_private.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"

namespace {
int health_by_command_server(cl_com_handle *clh, const char *node, const char *name, int type,
                             void **value, uint32_t *size)
{
    return cln_get_health_size(clh, node, name, type, value, size, nullptr);
}
} // namespace

cl_sdb_health_fn cl_sdb_p_health_func = health_by_command_server;

namespace {

bool started = false;
bool bound = false;
uint32_t client_id = 0;

std::string error_text(int code)
{
    char buf[64];
    cl_sdb_error_string(code, buf, sizeof buf);
    return buf;
}

bool name_ok(const char *name)
{
    return name != nullptr && name[0] != 0 && strlen(name) <= SDBAPI_NAME_MAX;
}

bool token_ok(uint32_t len, const void *token)
{
    return len <= SDBAPI_TOKEN_MAX && (len == 0 || token != nullptr);
}

bool type_ok(uint32_t type)
{
    return type >= ST_MIN_TYPE && type <= ST_MAX_TYPE;
}

struct Reply {
    lcomm_msg *msg = nullptr;
    ~Reply() { cl_local_cl_free(&msg); }
};

// The reply check of a lookup, which has no old form: an old-layout
// reply is refused.
int check_lookup_reply(const lcomm_msg *reply)
{
    void *conv = nullptr;
    uint32_t conv_len = 0;
    int rc = sdbapi_check_reply(reply->data, reply->data_length, &conv, &conv_len);
    bool old = conv != nullptr;
    hm_free(conv);
    return rc == 0 && old ? CL_SDB_E_OP : rc;
}

} // namespace

namespace sdbp {

uint32_t client(void)
{
    return client_id;
}

int ensure_init(void)
{
    if (started)
        return 0;
    return cl_sdb_init() == 0 ? 0 : CL_SDB_E_INIT;
}

bool old_node(cl_com_handle *h)
{
    const char *v = cl_com_see_hm_version(h);
    return v != nullptr && v[0] != 0 && version_compare(v, "A.11.12") <= 0;
}

int open_online(cl_com_handle *h, int flags, int *fd, cl_clogh *log)
{
    return cl_com_open_target(h, CL_COM_ONLINE_TARGET, flags, fd, nullptr, log);
}

void give_back(cl_com_handle *h, int fd, int how, cl_clogh *log)
{
    cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, how, log);
}

int send_on(cl_com_handle *h, int fd, const std::vector<uint8_t> &msg, lcomm_msg **reply,
            cl_clogh *log)
{
    const void *data = msg.data();
    uint32_t len = static_cast<uint32_t>(msg.size());
    void *old = nullptr;
    if (h != nullptr && old_node(h)) {
        int rc = cl_sdb_create_1112_msg(data, len, &old, &len);
        if (rc != 0) {
            give_back(h, fd, CL_COM_RELEASE_CLOSE, log);
            return rc;
        }
        data = old;
    }
    struct timeval tv = {CL_SDB_REPLY_TIMEOUT_S, 0};
    int rc = cl_local_cl_send(fd, LCOMM_SERVICE_SDB, data, len, LCOMM_OP_REQUEST, reply, &tv, log);
    hm_free(old);
    if (rc != 0) {
        if (h != nullptr)
            give_back(h, fd, CL_COM_RELEASE_CLOSE, log);
        return CL_SDB_E_SEND;
    }
    return 0;
}

int request(cl_com_handle *h, const std::vector<uint8_t> &msg, int open_flags, int *fd_out,
            cl_clogh *log)
{
    int fd = -1;
    if (open_online(h, open_flags, &fd, log) != 0)
        return CL_SDB_E_OPEN;
    Reply r;
    int rc = send_on(h, fd, msg, &r.msg, log);
    if (rc != 0)
        return rc;
    rc = sdbapi_check_reply(r.msg->data, r.msg->data_length, nullptr, nullptr);
    if (rc == 0 && fd_out != nullptr) {
        *fd_out = fd;
        return 0;
    }
    give_back(h, fd, CL_COM_RELEASE_KEEP, log);
    return rc;
}

} // namespace sdbp

using namespace sdbp;

int cl_sdb_init(void)
{
    if (started)
        return CL_SDB_E_ALREADY;
    if (!bound) {
        if (cl_local_cl_bind(LCOMM_SERVICE_SDB, cl_sdb_handle_notifications, CL_LOCAL_BIND_FLAGS,
                             nullptr) != 0)
            return CL_SDB_E_BIND;
        bound = true;
    }
    client_id = static_cast<uint32_t>(getpid());
    started = true;
    return 0;
}

void cl_sdb_p_reset_for_test(void)
{
    started = false;
    while (auto *i = reinterpret_cast<sdb_callback_info *>(cl_sdb_cb_info.first))
        cl_sdb_delete_callbk_info(i);
}

int cl_sdb_create_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t token_len,
                         const void *token, uint32_t flags)
{
    if (ensure_init() != 0)
        return CL_SDB_E_INIT;
    if (!type_ok(type) || !name_ok(name) || !token_ok(token_len, token) ||
        (flags != SDBAPI_FLAG_PERMANENT && flags != SDBAPI_FLAG_TRANSIENT))
        return CL_SDB_E_PARAM;
    return request(h, sdbapi_encode_token_req(SDBAPI_CREATE_REQ, client_id, flags, type, name, token,
                                              token_len),
                   0, nullptr, nullptr);
}

int cl_sdb_delete_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t token_len,
                         const void *token)
{
    if (ensure_init() != 0)
        return CL_SDB_E_INIT;
    if (!type_ok(type) || !name_ok(name) || !token_ok(token_len, token))
        return CL_SDB_E_PARAM;
    return request(h, sdbapi_encode_token_req(SDBAPI_DELETE_REQ, client_id, 0, type, name, token,
                                              token_len),
                   0, nullptr, nullptr);
}

int cl_sdb_set_status_private(cl_com_handle *h, uint32_t op, uint32_t type, const char *name,
                              uint32_t value_len, const void *value, uint32_t token_len,
                              const void *token, uint32_t flags)
{
    if (ensure_init() != 0)
        return CL_SDB_E_INIT;
    if (!type_ok(type) || !name_ok(name) || !token_ok(token_len, token) ||
        (flags != SDBAPI_FLAG_PERMANENT && flags != SDBAPI_FLAG_TRANSIENT) || value == nullptr ||
        value_len < 1 || value_len > SDBAPI_VALUE_MAX)
        return CL_SDB_E_PARAM;
    return request(h, sdbapi_encode_set_req(op, client_id, flags, type, name, token, token_len,
                                            value, value_len),
                   0, nullptr, nullptr);
}

int cl_sdb_set_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t value_len,
                      const void *value, uint32_t token_len, const void *token, uint32_t flags)
{
    return cl_sdb_set_status_private(h, SDBAPI_SET_REQ, type, name, value_len, value, token_len,
                                     token, flags);
}

int cl_sdb_create_and_set_status(cl_com_handle *h, uint32_t type, const char *name,
                                 uint32_t value_len, const void *value, uint32_t token_len,
                                 const void *token, uint32_t flags)
{
    return cl_sdb_set_status_private(h, SDBAPI_CREATE_AND_SET_REQ, type, name, value_len, value,
                                     token_len, token, flags);
}

void cl_sdb_free_data(void **value)
{
    if (value == nullptr)
        return;
    hm_free(*value);
    *value = nullptr;
}

namespace {

// The value of a current-layout get acknowledgement, checked against its
// length and, when check_entry, its type and name against the request.
int take_value(const void *m, uint32_t len, uint32_t type, const char *name, bool check_entry,
               uint32_t *size, void **value, bool *empty)
{
    const uint8_t *v;
    uint32_t vlen;
    if (len < SDBAPI_GET_ACK_LEN || !sdbapi_part(m, len, 36, 40, &v, &vlen)) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                "Refused a get reply of %u bytes: value outside the message\n", len);
        return CL_SDB_E_OP;
    }
    *empty = vlen == 0;
    if (vlen == 0)
        return 0;
    if (check_entry) {
        const char *rname;
        if (sdbapi_word(m, len, SDBAPI_OFF_TYPE) != type)
            return CL_SDB_E_WRONG_TYPE;
        if (!sdbapi_text(m, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &rname) ||
            rname == nullptr || strncmp(rname, name, 4096) != 0)
            return CL_SDB_E_WRONG_NAME;
    }
    *value = hm_alloc(vlen);
    memcpy(*value, v, vlen);
    *size = vlen;
    return 0;
}

} // namespace

int cl_sdb_get_status(cl_com_handle *h, uint32_t type, const char *name, uint32_t *size,
                      void **value)
{
    if (ensure_init() != 0)
        return CL_SDB_E_INIT;
    if (sdb_validate_request(name, static_cast<int>(type), 0) != 0 || size == nullptr ||
        value == nullptr)
        return CL_SDB_E_PARAM;
    *value = nullptr;
    *size = 0;
    int fd = -1;
    if (open_online(h, 0, &fd, nullptr) != 0)
        return errno == ENOSYS ? cl_sdb_cln_get_health(h, type, name, size, value) : CL_SDB_E_OPEN;
    Reply r;
    int rc = send_on(h, fd, sdbapi_encode_get_req(client_id, type, name), &r.msg, nullptr);
    if (rc != 0)
        return rc;
    void *conv = nullptr;
    uint32_t conv_len = 0;
    rc = sdbapi_check_reply(r.msg->data, r.msg->data_length, &conv, &conv_len);
    give_back(h, fd, CL_COM_RELEASE_KEEP, nullptr);
    if (rc != 0) {
        hm_free(conv);
        return rc;
    }
    bool empty = false;
    // A converted old reply carries neither type nor name.
    if (conv != nullptr)
        rc = take_value(conv, conv_len, type, name, false, size, value, &empty);
    else
        rc = take_value(r.msg->data, r.msg->data_length, type, name, !old_node(h), size, value,
                        &empty);
    hm_free(conv);
    if (rc == 0 && empty) {
        cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_STA, "get_ack->value_length = 0 for %s\n", name);
        return cl_sdb_cln_get_health(h, type, name, size, value);
    }
    return rc;
}

int cl_sdb_cln_get_health(cl_com_handle *h, uint32_t type, const char *name, uint32_t *size,
                          void **value)
{
    cl_com_handle *clh = cl_com_open_node_cluster(h, nullptr);
    if (clh == nullptr)
        return errno;
    const char *node = cl_com_see_node_name(h);
    int rc;
    if (node == nullptr || node[0] == 0) {
        rc = CL_SDB_E_PARAM;
    } else if (cl_sdb_p_health_func == nullptr) {
        static bool said = false;
        if (!said)
            cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_STA,
                    "The health request is not available in this build\n");
        said = true;
        rc = CL_SDB_E_RETRIEVE;
    } else {
        rc = cl_sdb_p_health_func(clh, node, name, static_cast<int>(type), value, size);
    }
    if (rc != 0 && rc != CL_SDB_E_PARAM)
        cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_STA, "Could not get status of %s, type %d from node %s\n",
                name, static_cast<int>(type), node ? node : "");
    cl_com_close_cluster(clh);
    return rc;
}

int cl_sdb_lookup(cl_com_handle *h, cl_list *requests, cl_list *results, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_STA, "sdb_lookup: handle %p, requests %p, results %p\n",
            static_cast<void *>(h), static_cast<void *>(requests), static_cast<void *>(results));
    if (requests == nullptr || results == nullptr || requests->count == 0)
        return CL_SDB_E_PARAM;
    if (ensure_init() != 0)
        return CL_SDB_E_INIT;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_STA, "sdb_private_lookup: handle %p, requests %p, results %p\n",
            static_cast<void *>(h), static_cast<void *>(requests), static_cast<void *>(results));
    uint32_t node_id = cl_com_see_node_id(h);
    const char *node = cl_com_see_node_name(h);
    // An old node has no lookup; it would refuse the current layout.
    if (old_node(h)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA,
                "Status lookups are not available on node %s of release %s\n", node ? node : "",
                cl_com_see_hm_version(h));
        return CL_SDB_E_OP;
    }
    uint32_t size = 0;
    void *req = cl_sdb_build_lookup_request_msg(requests, client_id, &size, log);
    int fd = -1;
    if (open_online(h, 0, &fd, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA, "Could not connect to hxcored on node %s: %s\n",
                node ? node : "", error_text(CL_SDB_E_OP).c_str());
        hm_free(req);
        return CL_SDB_E_OP;
    }
    Reply r;
    struct timeval tv = {CL_SDB_REPLY_TIMEOUT_S, 0};
    int rc = cl_local_cl_send(fd, LCOMM_SERVICE_SDB, req, size, LCOMM_OP_REQUEST, &r.msg, &tv, log);
    hm_free(req);
    if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA, "Could not send message to hxcored on node %s: %s\n",
                node ? node : "", strerror(errno));
        give_back(h, fd, CL_COM_RELEASE_CLOSE, log);
        return CL_SDB_E_SEND;
    }
    give_back(h, fd, CL_COM_RELEASE_KEEP, log);
    rc = check_lookup_reply(r.msg);
    if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA, "Bad reply from hxcored on node %s: %d\n",
                node ? node : "", rc);
        return rc;
    }
    return cl_sdb_parse_lookup_reply(r.msg->data, r.msg->data_length, node_id, results, log);
}

int cl_sdb_cl_com_get_status(int fd, int type, const char *name, uint32_t *size, void **value)
{
    *value = nullptr;
    *size = 0;
    Reply r;
    auto msg = sdbapi_encode_get_req(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(type), name);
    if (send_on(nullptr, fd, msg, &r.msg, nullptr) != 0)
        return CL_SDB_E_SEND;
    void *conv = nullptr;
    uint32_t conv_len = 0;
    int rc = sdbapi_check_reply(r.msg->data, r.msg->data_length, &conv, &conv_len);
    hm_free(conv);
    if (rc == 0 && conv != nullptr)
        rc = CL_SDB_E_VERSION;
    if (rc != 0)
        return rc;
    bool empty = false;
    return take_value(r.msg->data, r.msg->data_length, static_cast<uint32_t>(type), name, true,
                      size, value, &empty);
}

int cl_sdb_cl_com_lookup_status(int fd, cl_list *requests, cl_list *results, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_STA, requests != nullptr && requests->count > 0 && results != nullptr);
    uint32_t size = 0;
    void *req = cl_sdb_build_lookup_request_msg(requests, static_cast<uint32_t>(getpid()), &size, log);
    Reply r;
    struct timeval tv = {CL_SDB_REPLY_TIMEOUT_S, 0};
    int rc = cl_local_cl_send(fd, LCOMM_SERVICE_SDB, req, size, LCOMM_OP_REQUEST, &r.msg, &tv, log);
    hm_free(req);
    if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA, "Could not send message to local hxcored: %s\n",
                strerror(errno));
        return CL_SDB_E_SEND;
    }
    rc = check_lookup_reply(r.msg);
    if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_STA, "Bad reply from local hxcored: %d\n", rc);
        return rc;
    }
    return cl_sdb_parse_lookup_reply(r.msg->data, r.msg->data_length, 0, results, log);
}
