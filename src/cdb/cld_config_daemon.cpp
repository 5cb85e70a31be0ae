// The in-daemon mode of the cl_config_ calls.
#include "cdb/cld_config_daemon.h"

#include <cerrno>
#include <cstring>

#include "cdb/cdb_access.h"
#include "cdb/cl_config_mode.h"
#include "config/model/cf_globals.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

int connect(cl_com_handle *com, cl_config_handle **result, cl_clogh *)
{
    auto *h = static_cast<cl_config_handle *>(hm_alloc(sizeof(cl_config_handle)));
    memset(h, 0, sizeof *h);
    h->com = com;
    h->target = com;
    h->mode = CL_CONFIG_MODE_IN_DAEMON;
    *result = h;
    return 0;
}

int disconnect(cl_config_handle **hp, cl_clogh *log)
{
    if (!hp || !*hp)
        return 0;
    cl_config_handle *h = *hp;
    CL_CASSERT(log, CL_MOD_CDB, h->file_name == nullptr);
    // A transaction never committed is dropped without a word.
    if (h->id.word[0] != 0)
        cdb_acc_rollback(&h->id, log);
    hm_free(h);
    *hp = nullptr;
    return 0;
}

cl_config_object_set *lookup(int kind, const char *pattern, uint32_t arg, cl_clogh *log)
{
    if (kind == 2)
        CL_CASSERT(log, CL_MOD_CDB, arg == 1 || arg == 2);
    cl_config_object_set *set = cl_config_allocate_object_set();
    if (!set) {
        errno = ENOMEM;
        return nullptr;
    }
    int rc = kind == 0   ? cdb_acc_lookup(pattern, arg, set, log)
             : kind == 1 ? cdb_acc_lookup_kids(pattern, set, log)
                         : cdb_acc_lookup_links(pattern, set, int(arg), log);
    if (rc != 0) {
        cl_config_destroy_object_set(set);
        errno = rc;
        return nullptr;
    }
    return set;
}

uint32_t version()
{
    return cdb_acc_get_data_version();
}

int abort_transaction(cl_config_handle *, cl_clogh *)
{
    CL_CABORT(CL_MOD_CDB, "Undefined\n");
}

uint32_t local_node_id()
{
    CL_CASSERT(nullptr, CL_MOD_CDB, bc_local_node_id != 0);
    return bc_local_node_id;
}

// The operation joins this node's transaction after the access layer's
// checks against the committed database and the queued operations.
int change(uint32_t kind, cl_config_handle *h, cl_config_object *co, cl_clogh *log)
{
    int size = co->value_size > 0 ? co->value_size : 0;
    int rc;
    switch (kind) {
    case CDB_OP_CREATE:
        rc = cdb_acc_create(&h->id, co, co->value, size, log);
        break;
    case CDB_OP_UPDATE:
        rc = cdb_acc_update(&h->id, co, co->value, size, log);
        break;
    case CDB_OP_DELETE:
        rc = cdb_acc_delete(&h->id, co, log);
        break;
    case CDB_OP_DELETE_ALL:
        rc = cdb_acc_delete_all(&h->id, co, log);
        break;
    default:
        rc = ENOSYS;
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// The caller's object is only compared with the database, never
// overwritten: a module that wants the current value looks it up.
int refresh(cl_config_handle *, cl_config_object *co, cl_clogh *log)
{
    if (!co || !co->handle.path_name) {
        errno = EINVAL;
        return -1;
    }
    cl_config_object *copy = nullptr;
    int rc = cdb_acc_get(co->handle.path_name, &copy, log);
    cl_config_destroy_object(copy);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

const cl_config_daemon_mode daemon_mode = {connect, disconnect, lookup, version, abort_transaction, change,
                                           refresh};

} // namespace

void cld_config_daemon_setup(void)
{
    cl_config_set_daemon_mode(&daemon_mode);
    cdb_set_id_source(local_node_id);
}

void cld_config_daemon_teardown(void)
{
    cl_config_set_daemon_mode(nullptr);
    cdb_set_id_source(nullptr);
}

int cl_config_create_callback_e(cl_config_handle *, const char *name, const char *pattern, uint32_t path_mode,
                                uint32_t flags, void *key, cl_event_queue *queue, cl_clogh *log)
{
    if (key != nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CDB, "Key must be NULL for now\n");
        return EINVAL;
    }
    return cdb_acc_create_callback(name, pattern, path_mode, flags, nullptr, nullptr, queue, 0, log);
}

void cl_config_set_private_context(cl_config_event *ev, void *context)
{
    ev->data->private_context = context;
}

void *cl_config_get_private_context(cl_config_event *ev)
{
    return ev->data->private_context;
}

int cl_config_delete_callback_e(cl_config_handle *, const char *pattern, uint32_t path_mode, uint32_t flags,
                                void *key, cl_event_queue *queue, cl_clogh *log)
{
    return cdb_acc_delete_callback(pattern, path_mode, flags, key, nullptr, queue, log);
}
