// The cl_config_ change operations (added to the handle's open
// transaction) and lookups, each one CONFP request (cl_config_request.h).
// Online, an accepted change on a cluster handle is also appended to the
// client's copy of the transaction. A handle inside the configuration
// daemon only reads.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_mode.h"
#include "cdb/cl_config_request.h"
#include "utils/com/cl_com_handle.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

struct change_texts {
    uint32_t kind;
    const char *null_msg;
    const char *no_trans;
    const char *target;
    const char *status;
    uint32_t request, reply;
    const char *version;
    const char *failure;
};

const change_texts create_texts = {CDB_OP_CREATE, "Invalid transaction to create (NULL).\n",
                                   "Configuration transaction currently doesn't exist\n",
                                   "Invalid target for CDB create: %d\n",
                                   "Creation of configuration database object failed due to error: %d \n",
    CONFP_CREATE_REQ, CONFP_CREATE_REP, "cl_config_create - Version= %d, Min_Cast Version= %d\n",
    "Creation of configuration database object failed\n"};
const change_texts delete_texts = {CDB_OP_DELETE, "Invalid transaction to delete (NULL).\n",
                                   "Configuration transaction currently doesn't exist\n",
                                   "Invalid target for CDB delete: %d\n",
                                   "Configuration Database delete request Failed with status: %d \n",
    CONFP_DELETE_REQ, CONFP_DELETE_REP, "cl_config_delete - Version= %d, Min_Cast Version= %d\n",
    "Configuration Database Delete Request Failed\n"};
const change_texts delete_all_texts = {CDB_OP_DELETE_ALL, "Invalid transaction to delete all (NULL).\n",
                                       "Configuration transaction doesn't exist\n",
                                       "Invalid target for CDB delete all: %d\n",
                                       "Delete Request Failed with status: %d \n",
    CONFP_DELETE_ALL_REQ, CONFP_DELETE_REP, "cl_config_delete_all - Version= %d, Min_Cast Version= %d\n",
    "Delete Request Failed\n"};
const change_texts update_texts = {CDB_OP_UPDATE, "Invalid transaction to update (NULL).\n",
                                   "Configuration Transaction doesn't exist\n",
                                   "Invalid target for CDB update transaction: %d\n",
                                   "Configuration Update request failed with status %d \n",
    CONFP_UPDATE_REQ, CONFP_UPDATE_REP, "cl_config_update - Version= %d, Min_Cast Version= %d\n",
    "Configuration Update request failed\n"};
const change_texts link_texts = {CDB_OP_LINK, "Invalid transaction to link (NULL).\n",
                                 "Configuration Transaction doesn't exist\n",
                                 "Invalid target for CDB link: %d\n",
                                 "Configuration Link request failed with status %d \n",
    CONFP_LINK_REQ, CONFP_LINK_REP, "cl_config_link - Version= %d, Min_Cast Version= %d\n",
    "Configuration Link request failed\n"};
const change_texts unlink_texts = {CDB_OP_UNLINK, "Invalid transaction to unlink (NULL).\n",
                                   "Configuration Transaction doesn't exist\n",
                                   "Invalid target for CDB unlink: %d\n",
                                   "Configuration Link Request Failed with status: %d \n",
    CONFP_UNLINK_REQ, CONFP_UNLINK_REP, "cl_config_unlink - Version= %d, Min_Cast Version= %d\n",
    "Configuration Link Request Failed\n"};

int fail(int err)
{
    errno = err;
    return -1;
}

// Online on a cluster handle: the accepted change joins the client's own
// copy of the transaction (made at begin).
void append_local_copy(uint32_t kind, cl_config_handle *h, const cl_config_object *first,
                       const cl_config_object *second, cl_clogh *log)
{
    cdb_trans *trans = cdb_lookup_trans(&transactions, &h->id);
    CL_CASSERT(log, CL_MOD_CDB, trans != NULL);
    int ret = 0;
    switch (kind) {
    case CDB_OP_CREATE:
        ret = cdb_add_create(trans, first, first->value, first->value_size, log);
        break;
    case CDB_OP_DELETE:
        ret = cdb_add_delete(trans, first, log);
        break;
    case CDB_OP_DELETE_ALL:
        ret = cdb_add_delete_all(trans, first, log);
        break;
    case CDB_OP_UPDATE:
        ret = cdb_add_update(trans, first, first->value, first->value_size, log);
        break;
    case CDB_OP_LINK:
        ret = cdb_add_link(trans, first, second, log);
        break;
    default:
        ret = cdb_add_unlink(trans, first, second, log);
        break;
    }
    CL_CASSERT(log, CL_MOD_CDB, 0 == ret);
}

int change(const change_texts &t, cl_config_handle *h, cl_config_object *first,
           cl_config_object *second, cl_clogh *log)
{
    bool two = t.kind == CDB_OP_LINK || t.kind == CDB_OP_UNLINK;
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "%s", t.null_msg);
        return fail(EINVAL);
    }
    if (two && (!first || !second)) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
            "target object (to = %p) or source object (so = %p) is NULL.\n",
            static_cast<void *>(first), static_cast<void *>(second));
        return fail(EINVAL);
    }
    if (!first || !first->handle.path_name) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "%s",
            t.kind == CDB_OP_CREATE ? "cl_config_create - Invalid path name size\n" : t.null_msg);
        return fail(EINVAL);
    }
    if (h->id.word[0] == 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, t.kind == CDB_OP_UNLINK ? 1 : 2, "%s", t.no_trans);
        return fail(ENOENT);
    }
    if (t.kind == CDB_OP_CREATE && first->handle.path_length <= 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_create - Invalid path name size\n");
        return fail(EINVAL);
    }
    if (two && !second->handle.path_name)
        return fail(EINVAL);
    if (h->mode == CL_CONFIG_MODE_IN_DAEMON && cl_config_in_daemon && cl_config_in_daemon->change && !two)
        return cl_config_in_daemon->change(t.kind, h, first, log);
    if (h->mode != CL_CONFIG_MODE_OFFLINE && h->mode != CL_CONFIG_MODE_ONLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, t.kind == CDB_OP_UNLINK ? 0 : 2, t.target, h->mode);
        return fail(EINVAL);
    }
    ConfpRequest req;
    const char *path = first->handle.path_name;
    uint32_t vsize = first->value_size > 0 ? static_cast<uint32_t>(first->value_size) : 0;
    switch (t.kind) {
    case CDB_OP_CREATE:
        req.msg = confp_build_create(&h->id, path, first->value, vsize, &req.len);
        break;
    case CDB_OP_DELETE:
    case CDB_OP_DELETE_ALL:
        req.msg = confp_build_delete(t.request, &h->id, path, first->handle.handle_word, &req.len);
        break;
    case CDB_OP_UPDATE:
        req.msg = confp_build_update(&h->id, path, first->handle.handle_word, first->value, vsize,
                                     &req.len);
        break;
    default:
        req.msg = confp_build_link(t.request, &h->id, path, second->handle.path_name, &req.len);
        break;
    }
    ConfpReply rep;
    confp_result r = cl_config_p_request(h, h->target, req.msg, req.len, CONFP_HEADER_SIZE, &rep, log);
    switch (r.outcome) {
    case CONFP_REPLIED:
        break;
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, t.kind == CDB_OP_UNLINK ? 1 : 2, t.version,
            static_cast<int>(r.version), static_cast<int>(r.min_version));
        return fail(EPROTO);
    case CONFP_SHORT_REPLY:
        return fail(EPROTO);
    case CONFP_SEND_FAILED:
    case CONFP_NOT_SERVED:
        return fail(r.err);
    }
    if (uint32_t status = rep.word(CONFP_OFF_F)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, t.status, static_cast<int>(status));
        return fail(static_cast<int>(status));
    }
    if (rep.type() != t.reply || memcmp(rep.data() + CONFP_OFF_ID, &h->id, sizeof h->id) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "%s", t.failure);
        return fail(EPROTO);
    }
    if (h->mode == CL_CONFIG_MODE_ONLINE && cl_com_is_node(h->com) != 1)
        append_local_copy(t.kind, h, first, second, log);
    return 0;
}

const char *const lookup_null[] = {"Invalid transaction to lookup (NULL).\n",
                                   "Invalid transaction to lookup kids (NULL).\n",
                                   "Invalid transaction to lookup links (NULL).\n"};
const char *const lookup_type[] = {"Invalid reply type of %d for CONFP_LOOKUP_REQ.\n",
                                   "Invalid reply type of %d for CONFP_LOOKUP_KIDS_REQ.\n",
                                   "Invalid reply type of %d for CONFP_LOOKUP_LINKS_REP.\n"};
const char *const lookup_status[] = {"Invalid reply status of %d for CONFP_LOOKUP_REQ.\n",
                                     "Invalid status for CONFP_LOOKUP_KIDS_REQ.\n",
                                     "Invalid status of %d for CONFP_LOOKUP_LINKS_REP.\n"};

cl_config_object_set *lookup(int kind, cl_config_handle *h, const char *pattern, uint32_t flags,
                             cl_clogh *log)
{
    if (!h || !pattern) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "%s", lookup_null[kind]);
        errno = EINVAL;
        return nullptr;
    }
    static const uint32_t types[] = {CONFP_LOOKUP_REQ, CONFP_LOOKUP_KIDS_REQ,
                                     CONFP_LOOKUP_LINKS_REQ};
    ConfpRequest req;
    req.msg = confp_build_lookup(types[kind], pattern, flags, &req.len);
    ConfpReply rep;
    confp_result r = cl_config_p_request(h, h->target, req.msg, req.len, CONFP_LOOKUP_HEADER, &rep, log);
    if (r.outcome == CONFP_SEND_FAILED && h->com && h->com != h->target)
        r = cl_config_p_request(h, h->com, req.msg, req.len, CONFP_LOOKUP_HEADER, &rep, log);
    switch (r.outcome) {
    case CONFP_REPLIED:
        break;
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, kind == 0 ? 2 : 1,
            "cl_config_lookup - Version= %d, Min_Cast Version= %d\n", static_cast<int>(r.version),
            static_cast<int>(r.min_version));
        errno = EPROTO;
        return nullptr;
    case CONFP_SHORT_REPLY:
        errno = EPROTO;
        return nullptr;
    case CONFP_SEND_FAILED:
    case CONFP_NOT_SERVED:
        errno = r.err;
        return nullptr;
    }
    if (rep.type() != types[kind] + 1) {
        LOG(log, CL_LOG_ACTION, 2, lookup_type[kind], static_cast<int>(rep.type()));
        errno = EPROTO;
        return nullptr;
    }
    if (uint32_t status = rep.word(CONFP_OFF_ID)) {
        LOG(log, CL_LOG_ACTION, 3, lookup_status[kind], static_cast<int>(status));
        errno = static_cast<int>(status);
        return nullptr;
    }
    cl_config_object_set *set = nullptr;
    if (build_lookup(rep.data(), rep.length(), &set, log) != 0)
        return nullptr;
    return set;
}

} // namespace

int build_lookup(const void *reply, size_t len, cl_config_object_set **result, cl_clogh *log)
{
    *result = nullptr;
    cl_config_object_set *set = cl_config_allocate_object_set();
    int status = confp_parse_lookup_reply(reply, len, set, log);
    if (status == 0 && cl_config_object_count(set) == 0)
        status = ENOENT; // a lookup never returns an empty set
    if (status != 0) {
        cl_config_destroy_object_set(set);
        errno = status;
        return -1;
    }
    *result = set;
    return 0;
}

int cl_config_create(cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    return change(create_texts, h, co, nullptr, log);
}

int cl_config_delete(cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    return change(delete_texts, h, co, nullptr, log);
}

int cl_config_delete_all(cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    return change(delete_all_texts, h, co, nullptr, log);
}

int cl_config_update(cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    return change(update_texts, h, co, nullptr, log);
}

const cl_config_daemon_mode *cl_config_in_daemon;

void cl_config_set_daemon_mode(const cl_config_daemon_mode *mode)
{
    cl_config_in_daemon = mode;
}

int cl_config_link(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                   cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return fail(ENOSYS);
    return change(link_texts, h, target, source, log);
}

int cl_config_unlink(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                     cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return fail(ENOSYS);
    return change(unlink_texts, h, target, source, log);
}

cl_config_object_set *cl_config_lookup(cl_config_handle *h, const char *pattern, uint32_t flags,
                                       cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return cl_config_in_daemon->lookup(0, pattern, flags, log);
    return lookup(0, h, pattern, flags, log);
}

cl_config_object_set *cl_config_justkids_lookup(cl_config_handle *h, const char *pattern,
                                                cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return cl_config_in_daemon->lookup(1, pattern, 0, log);
    return lookup(1, h, pattern, 0, log);
}

cl_config_object_set *cl_config_lookup_links(cl_config_handle *h, const char *pattern, int type,
                                             cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return cl_config_in_daemon->lookup(2, pattern, static_cast<uint32_t>(type), log);
    if (h && pattern && type != 1 && type != 2) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cl_config_lookup_links - Invalid link type.\n");
        errno = EINVAL;
        return nullptr;
    }
    return lookup(2, h, pattern, static_cast<uint32_t>(type), log);
}

int cl_config_lookup_and_copy(cl_config_handle *h, const char *path, uint32_t flags, void *buf,
                              int size, cl_clogh *log)
{
    cl_config_object_set *set = cl_config_lookup(h, path, flags, log);
    if (!set)
        return fail(ENOENT);
    int rc = 0;
    if (cl_config_object_count(set) > 1) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "cl_config_lookup_and_copy - More than one object returned for path: %s \n", path);
        rc = fail(ERANGE);
    } else {
        cl_config_object *co = cl_config_first_object(set);
        if (cl_config_get_value_size(co) != size || !buf) {
            // A record of another size (another release wrote it) is one
            // the caller cannot read: refused, never copied short or long.
            LOG(log, CL_LOG_INTERNAL_ERROR, 2,
                "cl_config_lookup_and_copy - Object %s holds %d bytes, expected %d.\n", path,
                cl_config_get_value_size(co), size);
            rc = fail(EMSGSIZE);
        } else if (size > 0) {
            memcpy(buf, cl_config_get_value(co), static_cast<size_t>(size));
        }
    }
    cl_config_destroy_object_set(set);
    return rc;
}

int cl_config_refresh(cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return cl_config_in_daemon->refresh(h, co, log);
    LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_refresh - Function not implemented\n");
    return fail(ENOSYS);
}
