// The cl_config_ change operations (added to the handle's open
// transaction) and lookups. Offline they are served in process
// (cdb_offline.h); a handle inside the configuration daemon only reads.
#include <cerrno>
#include <cstring>

#include "cdb/cdb_offline.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

struct change_texts {
    uint32_t kind;
    const char *null_msg;
    const char *no_trans;
    const char *target;
    const char *status;
};

const change_texts create_texts = {CDB_OP_CREATE, "Invalid transaction to create (NULL).\n",
                                   "Configuration transaction currently doesn't exist\n",
                                   "Invalid target for CDB create: %d\n",
                                   "Creation of configuration database object failed due to error: %d \n"};
const change_texts delete_texts = {CDB_OP_DELETE, "Invalid transaction to delete (NULL).\n",
                                   "Configuration transaction currently doesn't exist\n",
                                   "Invalid target for CDB delete: %d\n",
                                   "Configuration Database delete request Failed with status: %d \n"};
const change_texts delete_all_texts = {CDB_OP_DELETE_ALL, "Invalid transaction to delete all (NULL).\n",
                                       "Configuration transaction doesn't exist\n",
                                       "Invalid target for CDB delete all: %d\n",
                                       "Delete Request Failed with status: %d \n"};
const change_texts update_texts = {CDB_OP_UPDATE, "Invalid transaction to update (NULL).\n",
                                   "Configuration Transaction doesn't exist\n",
                                   "Invalid target for CDB update transaction: %d\n",
                                   "Configuration Update request failed with status %d \n"};
const change_texts link_texts = {CDB_OP_LINK, "Invalid transaction to link (NULL).\n",
                                 "Configuration Transaction doesn't exist\n",
                                 "Invalid target for CDB link: %d\n",
                                 "Configuration Link request failed with status %d \n"};
const change_texts unlink_texts = {CDB_OP_UNLINK, "Invalid transaction to unlink (NULL).\n",
                                   "Configuration Transaction doesn't exist\n",
                                   "Invalid target for CDB unlink: %d\n",
                                   "Configuration Link Request Failed with status: %d \n"};

int fail(int err)
{
    errno = err;
    return -1;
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
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, t.kind == CDB_OP_UNLINK ? 0 : 2, t.target, h->mode);
        return fail(EINVAL);
    }
    int status = cdb_offline_change(&h->id, t.kind, first, second, log);
    if (status != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, t.status, status);
        return fail(status);
    }
    return 0;
}

const char *const lookup_null[] = {"Invalid transaction to lookup (NULL).\n",
                                   "Invalid transaction to lookup kids (NULL).\n",
                                   "Invalid transaction to lookup links (NULL).\n"};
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
    if (h->mode == CL_CONFIG_MODE_ONLINE) {
        errno = ECOMM;
        return nullptr;
    }
    cl_config_object_set *set = cl_config_allocate_object_set();
    int status = cdb_offline_lookup(kind, pattern, flags, set, log);
    if (status == 0 && cl_config_object_count(set) == 0)
        status = ENOENT; // a lookup never returns an empty set
    if (status != 0) {
        cl_config_destroy_object_set(set);
        LOG(log, CL_LOG_ACTION, 3, lookup_status[kind], status);
        errno = status;
        return nullptr;
    }
    return set;
}

} // namespace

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

int cl_config_link(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                   cl_clogh *log)
{
    return change(link_texts, h, target, source, log);
}

int cl_config_unlink(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                     cl_clogh *log)
{
    return change(unlink_texts, h, target, source, log);
}

cl_config_object_set *cl_config_lookup(cl_config_handle *h, const char *pattern, uint32_t flags,
                                       cl_clogh *log)
{
    return lookup(0, h, pattern, flags, log);
}

cl_config_object_set *cl_config_justkids_lookup(cl_config_handle *h, const char *pattern,
                                                cl_clogh *log)
{
    return lookup(1, h, pattern, 0, log);
}

cl_config_object_set *cl_config_lookup_links(cl_config_handle *h, const char *pattern, int type,
                                             cl_clogh *log)
{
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

int cl_config_refresh(cl_config_handle *, cl_clogh *log)
{
    LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_refresh - Function not implemented\n");
    return fail(ENOSYS);
}
