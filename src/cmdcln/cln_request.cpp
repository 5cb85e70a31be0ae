// Command-server requests (see cln_request.h). Every style-0 request runs
// the same steps: check the arguments, open the online target, fill a
// cs_data, size the message from the values given (8 bytes of item head
// for every item the request may carry, plus each given value with its
// NUL), build it in one allocation, send it as a request on service 1 and
// interpret the reply. The computed length may exceed what the items take
// (an absent optional text is counted by its head only); the surplus stays
// zero and readers stop after num_items items.
#include "cmdcln/cln_request.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "lcomm/cl_local.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo_text.h"

#define CSV CL_MOD_CSV
#define CMD CL_MOD_CMD

namespace {

cln_sleep_fn sleep_fn = nullptr;

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

bool too_long(const char *s, size_t max)
{
    return s != nullptr && strnlen(s, max + 1) > max;
}

uint32_t text_item(const char *s)
{
    return CS_ITEM_HEAD_LEN + (s != nullptr ? static_cast<uint32_t>(strlen(s) + 1) : 0);
}

void copy(char *field, size_t width, const char *s)
{
    if (s != nullptr)
        strncpy(field, s, width - 1);
}

// Serialises an attachment into the environment field: 0, or 36 when its
// text (with NUL) passes CLN_YO_TEXT_MAX. *text_len gets that length.
int put_env(cs_data *rec, const yo *env, uint32_t *text_len)
{
    *text_len = 0;
    if (env == nullptr)
        return 0;
    size_t len = 0;
    char *text = yo_serialize(env, &len);
    if (text == nullptr)
        return CLN_E_INVALID;
    int r = 0;
    if (len > CLN_YO_TEXT_MAX) {
        r = CLN_E_TOO_LONG;
    } else {
        memcpy(rec->environment, text, len);
        rec->environment[len > 0 ? len - 1 : 0] = '\0';
        *text_len = static_cast<uint32_t>(len);
    }
    hm_free(text);
    return r;
}

// Sends msg (len bytes) on the open target fd and interprets the reply.
int exchange(cl_com_handle *h, int fd, const void *msg, uint32_t len, int32_t *detail,
             cl_clogh *log)
{
    lcomm_msg *reply = nullptr;
    if (cl_local_cl_send(fd, LCOMM_SERVICE_CMDSRV, msg, len, LCOMM_OP_REQUEST, &reply, nullptr,
                         log) != 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV, "command server request %s failed: %s\n",
                cs_op_name(hm_get_be32(msg)), strerror(errno));
        cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        return CLN_E_SEND;
    }
    int r = cln_check_reply_msg(reply->data, reply->data_length, detail, nullptr, nullptr, log);
    cl_local_cl_free(&reply);
    cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    return r;
}

// The common tail of the style-0 requests: builds rec into a message of
// 40 + data_len bytes with op and flag, sends it on the target already
// opened as fd and frees it.
int send_items(cl_com_handle *h, int fd, uint32_t op, uint32_t flag, const cs_data &rec,
               uint32_t data_len, int32_t *detail, cl_clogh *log)
{
    uint32_t len = CS_HDR_LEN + data_len;
    void *msg = hm_alloc(len);
    cs_build_hdr(msg, op, flag, 0, CS_HDR_LEN, data_len);
    uint32_t count = 0;
    cs_build_msg(&rec, static_cast<uint8_t *>(msg) + CS_HDR_LEN, data_len, &count);
    cs_set_num_items(msg, count);
    int r = exchange(h, fd, msg, len, detail, log);
    cln_free_req_ptr(&msg);
    return r;
}

int open_target(cl_com_handle *h, int *fd, cl_clogh *log)
{
    if (cl_com_open_target(h, CL_COM_ONLINE_TARGET, 0, fd, nullptr, log) != 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV, "Unable to open the cluster daemon target: %s\n",
                strerror(errno));
        return CLN_E_NO_TARGET;
    }
    return 0;
}

// A package request with optional node and attachment: the shape of start,
// halt and relocate, and (without attachment) of the switching requests.
struct PkgRequest {
    uint32_t op;
    uint32_t flag;
    const char *node;
    const char *pkg;
    const char *service;
    const yo *env;
    const char *audit;
    std::initializer_list<const char *> counted; // texts the length counts
};

int pkg_request(cl_com_handle *h, const PkgRequest &q, int32_t *detail, cl_clogh *log)
{
    int fd = -1;
    int r = open_target(h, &fd, log);
    if (r != 0)
        return r;
    cs_data rec;
    cs_init_data(&rec);
    copy(rec.node_name, sizeof rec.node_name, q.node);
    copy(rec.pkg_name, sizeof rec.pkg_name, q.pkg);
    copy(rec.service_name, sizeof rec.service_name, q.service);
    copy(rec.audit_msg, sizeof rec.audit_msg, q.audit);
    uint32_t env_len = 0;
    r = put_env(&rec, q.env, &env_len);
    if (r != 0) {
        cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
        return r;
    }
    uint32_t data_len = 0;
    for (const char *s : q.counted)
        data_len += text_item(s);
    if (q.env != nullptr)
        data_len += env_len + CS_ITEM_HEAD_LEN;
    return send_items(h, fd, q.op, q.flag, rec, data_len, detail, log);
}

// Checks shared by the package requests: 22 for a required name missing,
// 36 for a name or audit text that does not fit.
int check_names(std::initializer_list<const char *> required, const char *node, const char *pkg,
                const char *audit)
{
    for (const char *s : required)
        if (empty(s))
            return CLN_E_INVALID;
    if (too_long(node, CLN_NAME_LEN_MAX) || too_long(audit, CLN_AUDIT_LEN_MAX) ||
        too_long(pkg, CLN_NAME_LEN_MAX))
        return CLN_E_TOO_LONG;
    return 0;
}

// check_names on the request's node, package and audit text, then the
// request.
int checked_request(cl_com_handle *h, std::initializer_list<const char *> required, const PkgRequest &q,
                    int32_t *detail, cl_clogh *log)
{
    int r = check_names(required, q.node, q.pkg, q.audit);
    if (r != 0)
        return r;
    return pkg_request(h, q, detail, log);
}

int yo_request(cl_com_handle *h, uint32_t op, const yo *request, yo **reply, cl_clogh *log)
{
    int fd = -1;
    int r = open_target(h, &fd, log);
    if (r != 0)
        return r;
    size_t text_len = 0;
    char *text = request != nullptr ? yo_serialize(request, &text_len) : nullptr;
    if (text == nullptr) {
        cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
        return CLN_E_INVALID;
    }
    uint32_t len = 0;
    void *msg = cln_build_yo_msg(op, text, static_cast<uint32_t>(text_len), &len);
    hm_free(text);
    lcomm_msg *answer = nullptr;
    if (cl_local_cl_send(fd, LCOMM_SERVICE_CMDSRV, msg, len, LCOMM_OP_REQUEST, &answer, nullptr,
                         log) != 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV, "command server request %s failed: %s\n",
                cs_op_name(op), strerror(errno));
        cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        cln_free_req_ptr(&msg);
        return CLN_E_SEND;
    }
    r = cln_check_reply_msg(answer->data, answer->data_length, nullptr, nullptr, nullptr, log);
    if (r == 0) {
        yo *tree = nullptr;
        r = cln_get_reply_yo_msg(answer->data, answer->data_length, &tree, log);
        if (r == 0)
            *reply = tree;
    }
    cl_local_cl_free(&answer);
    cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    cln_free_req_ptr(&msg);
    return r;
}

} // namespace

void cln_sleep(unsigned seconds)
{
    if (sleep_fn != nullptr)
        sleep_fn(seconds);
    else
        sleep(seconds);
}

void cln_set_sleep_for_test(cln_sleep_fn fn)
{
    sleep_fn = fn;
}

void cln_free_req_ptr(void **msg)
{
    cs_free_msg_ptr(msg);
}

void *cln_build_yo_msg(uint32_t op, const char *text, uint32_t text_len, uint32_t *len)
{
    *len = CS_HDR_LEN + text_len + 1;
    auto *msg = static_cast<uint8_t *>(hm_alloc(*len));
    cs_build_hdr(msg, op, 0, 0, CS_HDR_LEN, text_len);
    cs_set_msg_style(msg, CS_STYLE_YO);
    memcpy(msg + CS_HDR_LEN, text, text_len);
    return msg;
}

int cln_pkg_sw_enable(cl_com_handle *h, const char *pkg, int32_t *detail, const char *audit,
                      cl_clogh *log)
{
    return checked_request(h, {pkg},
                           {PKG_SW_ENABLE_REQ, 0, nullptr, pkg, nullptr, nullptr, audit, {pkg, audit}},
                           detail, log);
}

int cln_pkg_sw_disable(cl_com_handle *h, const char *pkg, int32_t *detail, const char *audit,
                       cl_clogh *log)
{
    return checked_request(h, {pkg},
                           {PKG_SW_DISABLE_REQ, 0, nullptr, pkg, nullptr, nullptr, audit, {pkg, audit}},
                           detail, log);
}

int cln_pkg_node_enable(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                        const char *audit, cl_clogh *log)
{
    return checked_request(h, {node, pkg},
                           {PKG_NODE_ENABLE_REQ, 0, node, pkg, nullptr, nullptr, audit, {node, pkg, audit}},
                           detail, log);
}

int cln_pkg_node_disable(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                         const char *audit, cl_clogh *log)
{
    return checked_request(h, {node, pkg},
                           {PKG_NODE_DISABLE_REQ, 0, node, pkg, nullptr, nullptr, audit, {node, pkg, audit}},
                           detail, log);
}

int cln_pkg_start(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                  const yo *env, const char *audit, cl_clogh *log)
{
    return checked_request(h, {node, pkg},
                           {PKG_START_REQ, 0, node, pkg, nullptr, env, audit, {node, pkg, audit}},
                           detail, log);
}

int cln_pkg_halt(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                 const yo *env, const char *audit, cl_clogh *log)
{
    return checked_request(h, {pkg},
                           {PKG_HALT_REQ, 0, node, pkg, nullptr, env, audit, {node, pkg, audit}},
                           detail, log);
}

int cln_relocate_pkg(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                     const yo *env, const char *audit, cl_clogh *log)
{
    return checked_request(h, {pkg},
                           {PKG_RELOCATE_REQ, 0, node, pkg, nullptr, env, audit, {node, pkg, audit}},
                           detail, log);
}

int cln_node_disable(cl_com_handle *h, const char *node, int mode, const char *audit,
                     cl_clogh *log)
{
    uint32_t op = mode == CLN_NODE_DISABLE_NORMAL  ? NODE_DISABLE_REQ
                  : mode == CLN_NODE_DISABLE_FORCE ? NODE_DISABLE_FORCE_REQ
                                                   : NODE_DISABLE_DETACH_REQ;
    return checked_request(h, {node}, {op, 0, node, nullptr, nullptr, nullptr, audit, {node, audit}},
                           nullptr, log);
}

int cln_pkg_reset_rs_count(cl_com_handle *h, const char *pkg, const char *service,
                           const char *node, cl_clogh *log)
{
    int r = check_names({pkg, service}, node, pkg, nullptr);
    if (r == 0 && too_long(service, CLN_NAME_LEN_MAX))
        r = CLN_E_TOO_LONG;
    if (r != 0)
        return r;
    r = pkg_request(h, {PKG_RESET_RC_REQ, 0, node, pkg, service, nullptr, nullptr,
                        {pkg, service, node}},
                    nullptr, log);
    // An unknown request: the owning node runs a release without the reset.
    return r == CLN_E_INVALID ? CLN_E_NOT_SUPPORTED : r;
}

int cln_log_audit_msg(cl_com_handle *h, const char *node, const char *audit, cl_clogh *log)
{
    if (node == nullptr)
        return CLN_E_INVALID;
    if (audit == nullptr)
        return 0;
    return checked_request(h, {},
                           {AUDIT_MSG_REQ, 0, node, nullptr, nullptr, nullptr, audit, {node, audit}},
                           nullptr, log);
}

int cln_fr_manual_dump(cl_com_handle *h, int32_t daemon_id, const char *path, cl_clogh *log)
{
    if (empty(path))
        return CLN_E_INVALID;
    // A cut path would name another file: refused instead.
    if (too_long(path, CLN_DUMP_PATH_MAX - 1))
        return CLN_E_TOO_LONG;
    int fd = -1;
    int r = open_target(h, &fd, log);
    if (r != 0)
        return r;
    cs_data rec;
    cs_init_data(&rec);
    rec.daemon_id = daemon_id;
    copy(rec.dump_file, sizeof rec.dump_file, path);
    uint32_t data_len = static_cast<uint32_t>(strlen(path)) + 1 + 8 + 12;
    return send_items(h, fd, FR_DUMP_REQ, 0, rec, data_len, nullptr, log);
}

int cln_pkg_maintenance(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                        const char *audit, int on, cl_clogh *log)
{
    // Off sends no node.
    if (on)
        return checked_request(h, {pkg, node},
                               {PKG_MAINTENANCE_ON_REQ, 0, node, pkg, nullptr, nullptr, audit,
                                {node, pkg, audit}},
                               detail, log);
    return checked_request(h, {pkg},
                           {PKG_MAINTENANCE_OFF_REQ, 0, nullptr, pkg, nullptr, nullptr, audit,
                            {pkg, audit}},
                           detail, log);
}

int cln_pkg_on_maintenance(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                           const char *audit, cl_clogh *log)
{
    return cln_pkg_maintenance(h, pkg, node, detail, audit, 1, log);
}

int cln_pkg_off_maintenance(cl_com_handle *h, const char *pkg, int32_t *detail,
                            const char *audit, cl_clogh *log)
{
    return cln_pkg_maintenance(h, pkg, nullptr, detail, audit, 0, log);
}

int cln_pkg_halt_clear_detached(cl_com_handle *h, const char *pkg, const char *node,
                                int halt_failed, int32_t *detail, const char *audit,
                                cl_clogh *log)
{
    int r = check_names({pkg}, node, pkg, audit);
    if (r != 0)
        return r;
    cl_clog(log, CL_LOG_ACTION, 5, CMD,
            halt_failed ? "cln_pkcldt: buildhdr: clear detach halt failed\n"
                        : "cln_pkcldt: buildhdr: clear detach halt ok\n");
    return pkg_request(h, {PKG_CLEAR_DETACHED_REQ, halt_failed ? 1u : 0u, node, pkg, nullptr,
                           nullptr, audit, {node, pkg, audit}},
                       detail, log);
}

int cln_get_health(cl_com_handle *h, const char *node, const char *status_name,
                   int32_t status_type, void **value, cl_clogh *log)
{
    return cln_get_health_private(h, node, status_name, status_type, value, nullptr, log);
}

int cln_get_health_size(cl_com_handle *h, const char *node, const char *status_name,
                        int32_t status_type, void **value, uint32_t *size, cl_clogh *log)
{
    return cln_get_health_private(h, node, status_name, status_type, value, size, log);
}

int cln_get_health_private(cl_com_handle *h, const char *node, const char *status_name,
                           int32_t status_type, void **value, uint32_t *size, cl_clogh *log)
{
    if (value != nullptr)
        *value = nullptr;
    if (empty(status_name) || status_type == 0)
        return CLN_E_INVALID;
    if (too_long(node, CLN_NAME_LEN_MAX) || too_long(status_name, CLN_NAME_LEN_MAX))
        return CLN_E_TOO_LONG;
    cs_data rec;
    cs_init_data(&rec);
    if (!empty(node))
        copy(rec.node_name, sizeof rec.node_name, node);
    copy(rec.status_name, sizeof rec.status_name, status_name);
    rec.status_type = status_type;
    uint32_t data_len = (empty(node) ? 0 : text_item(node)) + text_item(status_name) + 12;
    uint32_t len = CS_HDR_LEN + data_len;
    void *msg = hm_alloc(len);
    cs_build_hdr(msg, GET_HEALTH_REQ, 0, 0, CS_HDR_LEN, data_len);
    uint32_t count = 0;
    cs_build_msg(&rec, static_cast<uint8_t *>(msg) + CS_HDR_LEN, data_len, &count);
    cs_set_num_items(msg, count);

    int fd = -1;
    int r = open_target(h, &fd, log);
    if (r != 0) {
        cln_free_req_ptr(&msg);
        return r;
    }
    for (int attempt = 1;; attempt++) {
        lcomm_msg *reply = nullptr;
        if (cl_local_cl_send(fd, LCOMM_SERVICE_CMDSRV, msg, len, LCOMM_OP_REQUEST, &reply,
                             nullptr, log) == 0) {
            r = cln_check_reply_msg(reply->data, reply->data_length, nullptr, value, size, log);
            cl_local_cl_free(&reply);
            cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
            break;
        }
        if (errno != ENOENT) {
            r = CLN_E_SEND;
            cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
            break;
        }
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "The cluster daemon's command server is not there yet (attempt %d of %d)\n",
                attempt, CLN_HEALTH_TRIES);
        if (attempt == CLN_HEALTH_TRIES) {
            r = CLN_E_NO_SOCKET;
            cl_com_close_target(h, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
            break;
        }
        cln_sleep(CLN_HEALTH_RETRY_S);
    }
    cln_free_req_ptr(&msg);
    return r;
}

int cln_set_safety(int32_t state, cl_clogh *log)
{
    int fd = -1;
    if (cl_local_cl_connect(&fd, log) != 0)
        return CLN_E_NO_TARGET;
    cs_data rec;
    cs_init_data(&rec);
    rec.safety_state = state;
    uint32_t data_len = 12;
    uint32_t len = CS_HDR_LEN + data_len;
    void *msg = hm_alloc(len);
    cs_build_hdr(msg, SET_SAFETY_REQ, 0, 0, CS_HDR_LEN, data_len);
    uint32_t count = 0;
    cs_build_msg(&rec, static_cast<uint8_t *>(msg) + CS_HDR_LEN, data_len, &count);
    cs_set_num_items(msg, count);
    lcomm_msg *reply = nullptr;
    int r;
    if (cl_local_cl_send(fd, LCOMM_SERVICE_CMDSRV, msg, len, LCOMM_OP_REQUEST, &reply, nullptr,
                         log) != 0) {
        r = CLN_E_SEND;
    } else {
        r = cln_check_reply_msg(reply->data, reply->data_length, nullptr, nullptr, nullptr, log);
        cl_local_cl_free(&reply);
    }
    cl_local_cl_disconnect(fd, log);
    cln_free_req_ptr(&msg);
    return r;
}

int cln_pkg_parallel_start(cl_com_handle *h, const yo *request, yo **reply, cl_clogh *log)
{
    return yo_request(h, PKG_PARALLEL_START_REQ, request, reply, log);
}

int cln_pkg_parallel_halt(cl_com_handle *h, const yo *request, yo **reply, cl_clogh *log)
{
    return yo_request(h, PKG_PARALLEL_HALT_REQ, request, reply, log);
}

int cln_pkg_parallel_switch_enable(cl_com_handle *h, const yo *request, yo **reply,
                                   cl_clogh *log)
{
    return yo_request(h, PKG_PARALLEL_SW_ENABLE_REQ, request, reply, log);
}

int cln_pkg_reconfig_failed_clear(cl_com_handle *h, const yo *request, yo **reply,
                                  cl_clogh *log)
{
    return yo_request(h, PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ, request, reply, log);
}
