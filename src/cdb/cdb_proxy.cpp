// In-process configuration request server (see cdb_proxy.h).
#include "cdb/cdb_proxy.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "cdb/cdb_access.h"
#include "cdb/cdb_confp.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_tree.h"
#include "utils/core/cl_log_modules.h"

cdb_proxy_create_callback_fn cdb_proxy_server_create_callbackp;
cdb_proxy_delete_callback_fn cdb_proxy_server_delete_callbackp;

namespace {

struct ObjDeleter {
    void operator()(cl_config_object *co) const { cl_config_destroy_object(co); }
};
using ObjPtr = std::unique_ptr<cl_config_object, ObjDeleter>;

// A received request: every field read through here is checked against
// the received length first.
struct Request {
    unsigned char *b;
    size_t len;
    cl_clogh *log;

    uint32_t word(size_t off) const { return confp_get32(b, off); }

    int refuse(const char *what) const
    {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CDB,
                "cdb_proxy_internal - request type %u of %zu bytes refused: %s\n", word(0), len,
                what);
        return EPROTO;
    }

    // A path stored at `off` with `plen` bytes including its zero, which
    // must be its only zero.
    const char *sized_path(uint32_t off, uint32_t plen) const
    {
        if (off > len || plen == 0 || plen > len - off)
            return nullptr;
        const char *p = reinterpret_cast<const char *>(b + off);
        if (memchr(p, 0, plen) != p + plen - 1)
            return nullptr;
        return p;
    }

    // A path at `off` read up to its zero, which must lie inside the message.
    const char *open_path(uint32_t off) const
    {
        if (off >= len)
            return nullptr;
        const char *p = reinterpret_cast<const char *>(b + off);
        return memchr(p, 0, len - off) ? p : nullptr;
    }

    // Value bytes at `off`, `size` long (none when size is 0).
    bool value_ok(uint32_t off, uint32_t size) const
    {
        return size == 0 || (off <= len && size <= len - off && size <= INT32_MAX);
    }
    const void *value(uint32_t off, uint32_t size) const { return size ? b + off : nullptr; }

    cdb_trans_id id() const
    {
        cdb_trans_id id;
        memcpy(&id, b + CONFP_OFF_ID, sizeof id);
        return id;
    }
};

// The handle record for a request's object: a copy of the path with its
// length and the handle word. Null for a name no object can have.
ObjPtr handle_record(const char *path, uint32_t handle_word)
{
    ObjPtr co(cl_config_allocate_object());
    if (cl_config_set_name(co.get(), path) != 0)
        return nullptr;
    co->handle.handle_word = handle_word;
    return co;
}

void log_req(cl_clogh *log, int level, const char *name)
{
    cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CDB, "cdb_proxy_internal - %s\n", name);
}

// A 100-byte reply with status and the request's id.
void *status_reply(const Request &r, uint32_t type, int status, size_t extra, size_t *len)
{
    void *m = nullptr;
    *len = CONFP_HEADER_SIZE + extra;
    cdb_alloc_msg(*len, type, &m);
    memcpy(static_cast<unsigned char *>(m) + CONFP_OFF_ID, r.b + CONFP_OFF_ID, CDB_TRANS_ID_SIZE);
    confp_put32(m, CONFP_OFF_F, static_cast<uint32_t>(status));
    return m;
}

int serve_lookup(const Request &r, uint32_t type, void **reply, size_t *reply_len)
{
    const char *path = r.open_path(r.word(CONFP_OFF_B));
    if (path == nullptr)
        return r.refuse("path outside the message");
    cl_config_object_set set;
    cl_list_init(&set);
    int status;
    uint32_t rep = type + 1;
    if (type == CONFP_LOOKUP_REQ) {
        log_req(r.log, 5, "CONFP_LOOKUP_REQ");
        status = cdb_acc_lookup(path, r.word(CONFP_OFF_D), &set, r.log);
    } else if (type == CONFP_LOOKUP_KIDS_REQ) {
        log_req(r.log, 5, "CONFP_LOOKUP_KIDS_REQ");
        status = cdb_acc_lookup_kids(path, &set, r.log);
        if (status)
            cl_clog(r.log, CL_LOG_ACTION, 5, CL_MOD_CDB, "CONFP_LOOKUP_KIDS_REQ: status= %d\n", status);
    } else {
        log_req(r.log, 5, "CONFP_LOOKUP_LINKS_REQ");
        status = cdb_acc_lookup_links(path, &set, static_cast<int>(r.word(CONFP_OFF_A)), r.log);
        if (status)
            cl_clog(r.log, CL_LOG_ACTION, 4, CL_MOD_CDB, "CONFP_LOOKUP_LINKS_REQ: status= %d\n",
                    status);
    }
    if (status != 0) {
        cdb_cleanup_config_object_list(&set, 0);
        *reply = confp_build_lookup_failure(rep, static_cast<uint32_t>(status), reply_len);
        return 0;
    }
    *reply_len = CONFP_LOOKUP_HEADER;
    return cdb_build_lookup_reply(reply, reply_len, &set, rep, r.log);
}

int serve_callback(Request &r, uint32_t type, void **reply, size_t *reply_len, uint32_t port)
{
    bool create = type == CONFP_CREATE_CALLBACK_REQ;
    log_req(r.log, 3, create ? "CONFP_CREATE_CALLBACK_REQ" : "CONFP_DELETE_CALLBACK_REQ");
    if ((create && !cdb_proxy_server_create_callbackp) ||
        (!create && !cdb_proxy_server_delete_callbackp)) {
        cl_clog(r.log, CL_LOG_ACTION, 3, CL_MOD_CDB,
                "Callbacks are not available when Hexmoor is not running\n");
        return ENOSYS;
    }
    const char *path = r.open_path(r.word(CONFP_OFF_B));
    if (path == nullptr)
        return r.refuse("path outside the message");
    int status = create ? cdb_proxy_server_create_callbackp(
                              "External Callback", path, r.word(CONFP_OFF_D), r.word(CONFP_OFF_E),
                              port, r.word(CONFP_OFF_H), r.word(CONFP_OFF_A), r.log)
                        : cdb_proxy_server_delete_callbackp(path, r.word(CONFP_OFF_D),
                                                            r.word(CONFP_OFF_E), port, r.log);
    *reply = status_reply(r, type + 1, status, 0, reply_len);
    return 0;
}

} // namespace

int cdb_proxy_internal(void *req, size_t len, uint32_t port, void **reply, size_t *reply_len,
                       cl_clogh *log)
{
    *reply = nullptr;
    *reply_len = 0;
    Request r{static_cast<unsigned char *>(req), len, log};
    if (req == nullptr || len < CONFP_HEADER_SIZE) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CDB,
                "cdb_proxy_internal - request of %zu bytes refused: shorter than its header\n", len);
        return EPROTO;
    }
    if (!confp_version_ok(r.word(CONFP_OFF_VERSION), r.word(CONFP_OFF_MIN_VERSION)))
        return r.refuse("unsupported version");
    uint32_t type = r.word(CONFP_OFF_TYPE);
    bool long_header = type == CONFP_CREATE_REQ || type == CONFP_LOOKUP_REQ ||
                       type == CONFP_LOOKUP_KIDS_REQ || type == CONFP_LOOKUP_LINKS_REQ ||
                       type == CONFP_CREATE_CALLBACK_REQ || type == CONFP_DELETE_CALLBACK_REQ;
    if (long_header && len < CONFP_LONG_HEADER)
        return r.refuse("shorter than its header");
    cdb_trans_id id = r.id();
    int status;
    switch (type) {
    case CONFP_BEGIN_REQ: {
        log_req(log, 3, "CONFP_BEGIN_REQ");
        cdb_trans_id fresh{};
        status = cdb_acc_begin(&fresh, static_cast<int32_t>(port), log);
        *reply = status_reply(r, CONFP_BEGIN_REP, status, 0, reply_len);
        memcpy(static_cast<unsigned char *>(*reply) + CONFP_OFF_ID, &fresh, sizeof fresh);
        return 0;
    }
    case CONFP_ROLLBACK_REQ:
        log_req(log, 3, "CONFP_ROLLBACK_REQ");
        status = cdb_acc_rollback(&id, log);
        *reply = status_reply(r, CONFP_ROLLBACK_REP, status, 0, reply_len);
        return 0;
    case CONFP_DATA_VERSION_REQ:
        log_req(log, 5, "CONFP_DATA_VERSION_REQ");
        *reply = status_reply(r, CONFP_DATA_VERSION_REP, 0, 0, reply_len);
        confp_put32(*reply, CONFP_OFF_E, cdb_acc_get_data_version());
        return 0;
    case CONFP_CREATE_REQ: {
        log_req(log, 3, "CONFP_CREATE_REQ");
        const char *path = r.sized_path(r.word(CONFP_OFF_B), r.word(CONFP_OFF_C));
        uint32_t voff = r.word(CONFP_OFF_F), vsize = r.word(CONFP_OFF_G);
        if (path == nullptr || !r.value_ok(voff, vsize))
            return r.refuse("path or value outside the message");
        ObjPtr co = handle_record(path, 0);
        status = co ? cdb_acc_create(&id, co.get(), r.value(voff, vsize), static_cast<int>(vsize), log)
                    : EINVAL;
        *reply = status_reply(r, CONFP_CREATE_REP, status, 0, reply_len);
        return 0;
    }
    case CONFP_DELETE_REQ:
    case CONFP_DELETE_ALL_REQ: {
        bool all = type == CONFP_DELETE_ALL_REQ;
        log_req(log, 3, all ? "CONFP_DELETE_ALL_REQ" : "CONFP_DELETE_REQ");
        uint32_t plen = r.word(CONFP_OFF_B);
        const char *path = r.sized_path(r.word(CONFP_OFF_A), plen);
        if (path == nullptr)
            return r.refuse("path outside the message");
        ObjPtr co = handle_record(path, r.word(CONFP_OFF_E));
        status = !co ? EINVAL
                 : all ? cdb_acc_delete_all(&id, co.get(), log)
                       : cdb_acc_delete(&id, co.get(), log);
        *reply = status_reply(r, CONFP_DELETE_REP, status, plen, reply_len);
        return 0;
    }
    case CONFP_UPDATE_REQ: {
        log_req(log, 3, "CONFP_UPDATE_REQ");
        uint32_t plen = r.word(CONFP_OFF_B);
        const char *path = r.sized_path(r.word(CONFP_OFF_A), plen);
        uint32_t voff = r.word(CONFP_OFF_C), vsize = r.word(CONFP_OFF_D);
        if (path == nullptr || !r.value_ok(voff, vsize))
            return r.refuse("path or value outside the message");
        ObjPtr co = handle_record(path, r.word(CONFP_OFF_E));
        status = co ? cdb_acc_update(&id, co.get(), r.value(voff, vsize), static_cast<int>(vsize), log)
                    : EINVAL;
        *reply = status_reply(r, CONFP_UPDATE_REP, status, plen, reply_len);
        confp_put32(*reply, CONFP_OFF_A, CONFP_HEADER_SIZE);
        confp_put32(*reply, CONFP_OFF_B, plen);
        memcpy(static_cast<unsigned char *>(*reply) + CONFP_HEADER_SIZE, path, plen);
        return 0;
    }
    case CONFP_LINK_REQ:
    case CONFP_UNLINK_REQ: {
        bool link = type == CONFP_LINK_REQ;
        log_req(log, 3, link ? "CONFP_LINK_REQ" : "CONFP_UNLINK_REQ");
        uint32_t tlen = r.word(CONFP_OFF_B);
        // Read both words before the paths: the target path may cover them.
        uint32_t soff = r.word(CONFP_OFF_C), slen = r.word(CONFP_OFF_D);
        const char *target = r.sized_path(r.word(CONFP_OFF_A), tlen);
        const char *source = r.sized_path(soff, slen);
        if (target == nullptr || source == nullptr)
            return r.refuse("path outside the message");
        ObjPtr t = handle_record(target, 0), s = handle_record(source, 0);
        status = !(t && s) ? EINVAL
                 : link    ? cdb_acc_link(&id, t.get(), s.get(), log)
                           : cdb_acc_unlink(&id, t.get(), s.get(), log);
        *reply = status_reply(r, type + 1, status, tlen, reply_len);
        return 0;
    }
    case CONFP_LOOKUP_REQ:
    case CONFP_LOOKUP_KIDS_REQ:
    case CONFP_LOOKUP_LINKS_REQ:
        return serve_lookup(r, type, reply, reply_len);
    case CONFP_CREATE_CALLBACK_REQ:
    case CONFP_DELETE_CALLBACK_REQ:
        return serve_callback(r, type, reply, reply_len, port);
    case CONFP_REFRSH_REQ:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CDB, "CONFP_REFRSH_REQ - not supported\n");
        confp_put32(req, CONFP_OFF_TYPE, CONFP_REFRSH_REQ + 1);
        return ENOSYS;
    default:
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CDB, "Unknown CONFP message %d\n",
                static_cast<int>(type));
        confp_put32(req, CONFP_OFF_TYPE, 1);
        return ENOSYS;
    }
}
