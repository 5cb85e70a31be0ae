// Client change callbacks (cl_config_callback.h). Requests come from the
// cluster daemon as CONFP callback requests (type 254): a 36-byte header
// (descriptor offset at 20, length at 24, entry index at 28, phase at 32)
// and the transaction descriptor. Every offset and length is checked
// against the received size; a request naming a free or unknown entry is
// refused with EINVAL. The reply (type 255, 84 bytes, status at 68) goes
// back on the connection the request came on.
#include "cdb/cl_config_callback.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_wire.h"
#include "cdb/cl_config_request.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

cdb_client_callback cdb_client_callbacks[CDB_MAX_CALLBACKS];

namespace {

const uint32_t confp_callback_req = 254;
const uint32_t confp_callback_rep = 255;
const uint32_t confp_version = 5;
const uint32_t confp_min_version = 1;
const uint32_t callback_header = 36;
const uint32_t reply_length = 84;
const uint32_t reply_status_offset = 68;

bool entry_in_use(int index)
{
    return index >= 0 && index < CDB_MAX_CALLBACKS && cdb_client_callbacks[index].ref_count > 0;
}

uint32_t be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// An object from a handle argument (40-byte block, path after it): its
// handle word and path; or from a path argument.
cl_config_object *object_of(const cdb_argument *arg)
{
    if (!arg)
        return nullptr;
    cl_config_object *co = cl_config_allocate_object();
    const char *path = cdb_arg_path(arg);
    if (!path || cl_config_set_name(co, path) != 0) {
        cl_config_destroy_object(co);
        return nullptr;
    }
    if (arg->kind == CDB_ARG_HANDLE)
        co->handle.handle_word = cdb_arg_handle_word(arg);
    cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_CDB, "path name: %s size: %d\n", path,
            co->handle.path_length);
    return co;
}

void set_value_of(cl_config_object *co, const cdb_argument *arg)
{
    if (!co || !arg || arg->kind != CDB_ARG_VALUE || arg->length <= 0)
        return;
    cl_config_set_value(co, arg->data, arg->length);
    cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_CDB, "value size: %d\n", arg->length);
}

void free_ops(cl_list *ops)
{
    while (auto *op = static_cast<cdb_conf_op *>(cl_list_dequeue(ops))) {
        cl_config_destroy_object(op->obj);
        cl_config_destroy_object(op->obj2);
        hm_free(op);
    }
}

// Fills the event's operations from the transaction record. 0 or EINVAL.
int build_ops(const cdb_trans *t, cl_list *ops, cl_clogh *log)
{
    for (auto *o = cdb_first<cdb_operation>(&t->operations); o; o = o->next) {
        auto *op = static_cast<cdb_conf_op *>(cl_list_add(ops, sizeof(cdb_conf_op)));
        cdb_argument *a0 = cdb_op_arg(o, 0), *a1 = cdb_op_arg(o, 1);
        switch (o->kind) {
        case CDB_OP_CREATE:
            op->kind = CDB_CONF_OP_CREATE;
            op->obj = object_of(a0);
            if (op->obj)
                op->obj->handle.handle_word = 0;
            set_value_of(op->obj, a1);
            break;
        case CDB_OP_DELETE:
            op->kind = CDB_CONF_OP_DELETE;
            op->obj = object_of(a0);
            break;
        case CDB_OP_UPDATE:
            op->kind = CDB_CONF_OP_UPDATE;
            op->obj = object_of(a0);
            set_value_of(op->obj, a1);
            break;
        case CDB_OP_LINK:
        case CDB_OP_UNLINK:
            op->kind = o->kind == CDB_OP_LINK ? CDB_CONF_OP_LINK : CDB_CONF_OP_UNLINK;
            op->obj = object_of(a0);
            op->obj2 = object_of(a1);
            if (!op->obj2)
                return EINVAL;
            break;
        default:
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid operation type: %d\n", o->kind);
            return EINVAL;
        }
        if (!op->obj)
            return EINVAL;
    }
    return 0;
}

} // namespace

int cdb_add_callback_entry(cl_config_callback_func func, uint32_t flags)
{
    int free_index = -1;
    for (int i = 0; i < CDB_MAX_CALLBACKS; ++i) {
        if (cdb_client_callbacks[i].ref_count > 0 && cdb_client_callbacks[i].func == func) {
            ++cdb_client_callbacks[i].ref_count;
            return i;
        }
        if (cdb_client_callbacks[i].ref_count <= 0 && free_index < 0)
            free_index = i;
    }
    if (free_index < 0)
        return -1;
    cdb_client_callbacks[free_index] = {1, func, flags};
    return free_index;
}

cl_config_callback_func cdb_get_callback_entry(int index)
{
    return entry_in_use(index) ? cdb_client_callbacks[index].func : nullptr;
}

uint32_t cdb_get_callback_entry_flags(int index)
{
    return entry_in_use(index) ? cdb_client_callbacks[index].flags : 0;
}

int cdb_delete_callback_entry(int index)
{
    if (!entry_in_use(index))
        return -1;
    if (--cdb_client_callbacks[index].ref_count == 0)
        cdb_client_callbacks[index].func = nullptr;
    return 0;
}

int cdb_find_callback_entry(cl_config_callback_func func)
{
    for (int i = 0; i < CDB_MAX_CALLBACKS; ++i)
        if (cdb_client_callbacks[i].ref_count > 0 && cdb_client_callbacks[i].func == func)
            return i;
    return -1;
}

void cdb_clear_callback_entries(void)
{
    memset(cdb_client_callbacks, 0, sizeof cdb_client_callbacks);
}

namespace {

// Registration checks shared by both calls: 0, or -1 with errno.
int check_registration(cl_config_handle *h, void *key, const char *null_msg,
                       const char *remote_msg, const char *offline_msg, cl_clogh *log)
{
    if (key) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "key must be NULL for now\n");
        errno = EINVAL;
        return -1;
    }
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "%s", null_msg);
        errno = EINVAL;
        return -1;
    }
    // Only this node's cluster daemon delivers callbacks to this process
    // (an offline handle has no target node).
    if (!h->target || cl_com_is_local_node(h->target) != 1) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "%s", remote_msg);
        errno = EINVAL;
        return -1;
    }
    if (h->mode != CL_CONFIG_MODE_ONLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "%s", offline_msg);
        errno = ENODEV;
        return -1;
    }
    return 0;
}

// Sends a registration request and reads its reply: 0, or -1 with errno.
int registration_request(cl_config_handle *h, void *msg, size_t len, uint32_t reply_type,
                         const char *call, cl_clogh *log)
{
    ConfpReply rep;
    confp_result r = cl_config_p_request(h, h->target, msg, len, CONFP_HEADER_SIZE, &rep, log);
    switch (r.outcome) {
    case CONFP_REPLIED:
        break;
    case CONFP_SEND_FAILED:
    case CONFP_NOT_SERVED:
        errno = r.err;
        return -1;
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "%s - Version= %d, Min_Cast Version= %d\n", call,
            static_cast<int>(r.version), static_cast<int>(r.min_version));
        errno = EPROTO;
        return -1;
    case CONFP_SHORT_REPLY:
        errno = EPROTO;
        return -1;
    }
    if (rep.type() != reply_type) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "%s - Invalid reply type\n", call);
        errno = EPROTO;
        return -1;
    }
    if (uint32_t status = rep.word(CONFP_OFF_F)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "%s - Invalid reply status\n", call);
        errno = static_cast<int>(status);
        return -1;
    }
    return 0;
}

} // namespace

int cl_config_create_callback(cl_config_handle *h, const char *, const char *path,
                              uint32_t lookup_flags, cl_config_callback_func func, void *key,
                              uint32_t flags, cl_clogh *log)
{
    if (check_registration(h, key, "Invalid transaction to create callback (NULL).\n",
                           "Cannot create a configuration callback on a remote node\n",
                           "Cannot create configuration callbacks when Hexmoor is not running\n",
                           log) != 0)
        return -1;
    if (!path || !func) {
        errno = EINVAL;
        return -1;
    }
    int entry = cdb_add_callback_entry(func, flags);
    if (entry < 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0,
            "cl_config_create_callback - all %d callback entries are in use\n", CDB_MAX_CALLBACKS);
        errno = ENOSPC;
        return -1;
    }
    ConfpRequest req;
    req.msg = confp_build_create_callback(path, static_cast<uint32_t>(getpid()), lookup_flags,
                                          static_cast<uint32_t>(entry), flags, &req.len);
    // The entry keeps its reference whatever the daemon answers.
    return registration_request(h, req.msg, req.len, CONFP_CREATE_CALLBACK_REP,
                                "cl_config_create_callback", log);
}

int cl_config_delete_callback(cl_config_handle *h, const char *path, uint32_t lookup_flags,
                              cl_config_callback_func func, void *key, cl_clogh *log)
{
    if (check_registration(h, key, "Invalid transaction to delete callback (NULL).\n",
                           "Cannot delete a configuration callback on a remote node\n",
                           "Cannot delete configuration callbacks when Hexmoor is not running\n",
                           log) != 0)
        return -1;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int entry = cdb_find_callback_entry(func);
    if (entry < 0) {
        LOG(log, CL_LOG_ACTION, 2, "callback entry for %s not found.\n", path);
        LOG(log, CL_LOG_ACTION, 2, "Could not delete callback for entry.\n");
        errno = ENOENT;
        return -1;
    }
    ConfpRequest req;
    req.msg = confp_build_delete_callback(path, lookup_flags, static_cast<uint32_t>(entry),
                                          &req.len);
    if (registration_request(h, req.msg, req.len, CONFP_DELETE_CALLBACK_REP,
                             "cl_config_delete_callback", log) != 0)
        return -1;
    cdb_delete_callback_entry(entry);
    return 0;
}

void cdb_proxy_client_msg(lcomm_msg *msg)
{
    cl_clogh *log = nullptr;
    const auto *m = static_cast<const unsigned char *>(msg->data);
    uint32_t len = msg->data_length;
    uint32_t type = len >= 4 ? be32(m) : 0;
    if (type != confp_callback_req) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unknown message from proxy server, %d\n",
            static_cast<int>(type));
        cl_local_cl_free(&msg);
        return;
    }
    LOG(log, CL_LOG_ACTION, 3, "cdb_proxy_client_msg - CONFP_CALLBACK_REQ\n");
    bool answer = true;
    int status;
    if (len < callback_header) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Callback request of %u bytes refused.\n", len);
        status = EINVAL;
    } else {
        uint32_t off = be32(m + 20), dlen = be32(m + 24);
        int index = static_cast<int>(be32(m + 28));
        uint32_t phase = be32(m + 32);
        cl_config_callback_func func = cdb_get_callback_entry(index);
        if (func && (cdb_get_callback_entry_flags(index) & CDB_CALLBACK_NO_REPLY))
            answer = false;
        if (!func) {
            LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Callback request for unknown entry %d refused.\n",
                index);
            status = EINVAL;
        } else if (off < callback_header || off > len || dlen > len - off ||
                   dlen < CDB_TRANS_ID_SIZE) {
            LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
                "Callback request with descriptor at %u (%u bytes) of %u refused.\n", off, dlen,
                len);
            status = EINVAL;
        } else {
            cdb_callback_event_data data{};
            memcpy(&data.id, m + off, CDB_TRANS_ID_SIZE);
            data.phase = phase;
            cdb_trans t{};
            t.id = data.id;
            status = cdb_descriptor_to_trans(m + off, dlen, &t, log);
            if (status != 0) {
                LOG(log, CL_LOG_INTERNAL_ERROR, 0,
                    "cdb_proxy_client_msg - cdb_descriptor_to_tran failed (%s)\n", strerror(status));
            } else if ((status = build_ops(&t, &data.ops, log)) == 0) {
                cl_config_event ev{};
                ev.data = &data;
                status = func(nullptr, &ev);
            }
            free_ops(&data.ops);
            while (auto *o = cdb_first<cdb_operation>(&t.operations))
                cdb_destroy_operation(&t, o);
            cdb_trans_index_drop(&t);
        }
    }
    if (answer)
        cdb_proxy_client_reply_msg(msg, confp_callback_rep, status);
    cl_local_cl_free(&msg);
}

int cdb_proxy_client_reply_msg(lcomm_msg *msg, uint32_t type, int status)
{
    LOG(nullptr, CL_LOG_ACTION, 2, "cdb_proxy_client_reply_msg - status=%d\n", status);
    unsigned char reply[reply_length] = {};
    put_be32(reply, type);
    put_be32(reply + 4, confp_version);
    put_be32(reply + 8, confp_min_version);
    put_be32(reply + reply_status_offset, static_cast<uint32_t>(status));
    if (cl_local_cl_reply(msg->fd, msg, reply, reply_length, nullptr) != 0) {
        LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 0, "Failed to reply to config callback\n");
        return -1;
    }
    LOG(nullptr, CL_LOG_ACTION, 2, "Successfully send reply to %d\n", msg->fd);
    return 0;
}

void cl_config_trans_id(cl_config_event *ev, char *buf)
{
    cdb_trans_id_string(&ev->data->id, buf, CDB_TRANS_ID_TEXT_SIZE);
}

int cl_config_is_prepare(cl_config_event *ev) { return ev->data->phase == 1; }
int cl_config_is_commit(cl_config_event *ev) { return ev->data->phase == 2; }
int cl_config_is_rollback(cl_config_event *ev) { return ev->data->phase == 3; }
int cl_config_operation_count(cl_config_event *ev) { return ev->data->ops.count; }

cdb_conf_op *cl_config_first_operation(cl_config_event *ev)
{
    return cdb_first<cdb_conf_op>(&ev->data->ops);
}

cdb_conf_op *cl_config_next_operation(cdb_conf_op *op)
{
    return op ? op->next : nullptr;
}

int cl_config_get_object1(cdb_conf_op *op, cl_config_object **obj)
{
    *obj = op->obj;
    return 1;
}

namespace {
int is_kind(cdb_conf_op *op, uint32_t kind, cl_config_object **obj)
{
    if (op->kind != kind)
        return 0;
    *obj = op->obj;
    return 1;
}
int is_pair(cdb_conf_op *op, uint32_t kind, cl_config_object **t, cl_config_object **s)
{
    if (op->kind != kind)
        return 0;
    *t = op->obj;
    *s = op->obj2;
    return 1;
}
} // namespace

int cl_config_is_create(cdb_conf_op *op, cl_config_object **o) { return is_kind(op, CDB_CONF_OP_CREATE, o); }
int cl_config_is_delete(cdb_conf_op *op, cl_config_object **o) { return is_kind(op, CDB_CONF_OP_DELETE, o); }
int cl_config_is_update(cdb_conf_op *op, cl_config_object **o) { return is_kind(op, CDB_CONF_OP_UPDATE, o); }
int cl_config_is_link(cdb_conf_op *op, cl_config_object **t, cl_config_object **s)
{
    return is_pair(op, CDB_CONF_OP_LINK, t, s);
}
int cl_config_is_unlink(cdb_conf_op *op, cl_config_object **t, cl_config_object **s)
{
    return is_pair(op, CDB_CONF_OP_UNLINK, t, s);
}

int cdb_issue_callback_func(void)
{
    return -1;
}
