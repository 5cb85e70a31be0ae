// Engine access layer (see cdb_access.h).
#include "cdb/cdb_access.h"

#include <pthread.h>

#include <cstring>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_lookup.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "utils/core/cl_log_modules.h"

namespace {

cl_rw_lock *db_lock()
{
    if (cdb_db_lock == nullptr)
        cl_rw_lock_init(&cdb_db_lock, CL_RW_LOCK_ARRIVAL_ORDER);
    return cdb_db_lock;
}

class ReadHold {
  public:
    ReadHold() : l_(db_lock()) { cl_rw_lock_read(l_); }
    ~ReadHold() { cl_rw_lock_unlock(l_); }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

  private:
    cl_rw_lock *l_;
};

class WriteHold {
  public:
    WriteHold() : l_(db_lock()) { cl_rw_lock_write(l_); }
    ~WriteHold() { cl_rw_lock_unlock(l_); }
    WriteHold(const WriteHold &) = delete;
    WriteHold &operator=(const WriteHold &) = delete;

  private:
    cl_rw_lock *l_;
};

// An object set on the stack that frees its copies.
struct LocalSet {
    cl_config_object_set set;
    LocalSet() { cl_list_init(&set); }
    ~LocalSet() { cdb_cleanup_config_object_list(&set, 0); }
};

// The request-side record for id, or null after logging `who`'s message.
cdb_trans *find_trans(const cdb_trans_id *id, const char *who, int level, cl_clogh *log)
{
    cdb_trans *t = cdb_lookup_trans(&transactions, id);
    if (t == nullptr) {
        char text[CDB_TRANS_ID_TEXT_SIZE];
        cdb_trans_id_string(id, text, sizeof text);
        cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CDB, "%s - transaction ID of %s doesn'texist\n",
                who, text);
    }
    return t;
}

const char *path_of(const cl_config_object *co)
{
    return co && co->handle.path_name ? co->handle.path_name : "";
}

// 0 when a single committed object has co's path, else 2 after the message.
int handle_exists(const cl_config_object *co, const char *msg, cl_clogh *log)
{
    cdbo *o = nullptr;
    int rc;
    {
        ReadHold hold;
        rc = cdb_db_handle_lookup(path_of(co), &o, log);
        if (rc == 0 && !cdb_db_visible(o, 0))
            rc = 2;
    }
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CDB, "%s", msg);
        return 2;
    }
    return 0;
}

// Out-link targets of source: the lookup result, with *linked set when
// one of them has target's path.
int out_link_check(const cl_config_object *target, const cl_config_object *source, bool *linked,
                   cl_clogh *log)
{
    LocalSet s;
    ReadHold hold;
    *linked = false;
    int rc = cdb_db_lookup_links(path_of(source), &s.set, CDB_LINKS_OUT, log);
    for (auto *co = cdb_first<cl_config_object>(&s.set); rc == 0 && co; co = co->next)
        if (co->handle.path_name && strcmp(co->handle.path_name, path_of(target)) == 0)
            *linked = true;
    return rc;
}

} // namespace

uint32_t cdb_acc_get_data_version(void)
{
    ReadHold hold;
    pthread_mutex_lock(&cdb_misc_info_lock);
    uint32_t v = cdb_data_version;
    pthread_mutex_unlock(&cdb_misc_info_lock);
    return v;
}

uint32_t cdb_acc_get_format_version(void)
{
    ReadHold hold;
    return cdb_format_version;
}

int cdb_acc_begin(cdb_trans_id *id, int32_t requester, cl_clogh *log)
{
    if (transactions.first != nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
                "(P) A transaction from the local node is already in-progess. Denying this "
                "transaction.\n");
        return 3014;
    }
    return cdb_create_trans(id, requester, log);
}

int cdb_acc_rollback(const cdb_trans_id *id, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_CDB, "cdb_acc_rollback - Rolling back the transaction.\n");
    cdb_trans *t = find_trans(id, "cdb_acc_rollback", 4, log);
    if (t == nullptr)
        return 2;
    cdb_destroy_trans(&transactions, t);
    return 0;
}

int cdb_acc_create(const cdb_trans_id *id, const cl_config_object *co, const void *value,
                   int size, cl_clogh *log)
{
    cdb_trans *t = find_trans(id, "cdb_acc_create", 3, log);
    if (t == nullptr)
        return 2;
    int rc;
    {
        LocalSet s;
        ReadHold hold;
        rc = cdb_db_lookup(path_of(co), 0, &s.set, log);
    }
    if (rc == 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_CDB, "Object %s already exists, cannot create\n",
                path_of(co));
        return 17;
    }
    if (rc != 2) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_CDB, "cdb_acc_create - Lookup of %s failed with %d\n",
                path_of(co), rc);
        return rc;
    }
    rc = cdb_validate_req(t, CDB_OP_CREATE, co, nullptr, log);
    if (rc != 0)
        return rc;
    return cdb_add_create(t, co, value, size, log);
}

namespace {

int queue_delete(const cdb_trans_id *id, const cl_config_object *co, uint32_t kind, cl_clogh *log)
{
    const char *who = kind == CDB_OP_DELETE ? "cdb_acc_delete" : "cdb_acc_delete_all";
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "%s\n",
            kind == CDB_OP_DELETE ? "cdb_acc_delete - Deleting the transaction."
                                  : "cdb_acc_delete_all - Deleting all transactions.");
    cdb_trans *t = find_trans(id, who, 3, log);
    if (t == nullptr)
        return 2;
    if (handle_exists(co, "cdb_acc_delete - handle doesn't exist\n", log) != 0)
        return 2;
    int rc = cdb_validate_req(t, kind, co, nullptr, log);
    if (rc != 0)
        return rc;
    return kind == CDB_OP_DELETE ? cdb_add_delete(t, co, log) : cdb_add_delete_all(t, co, log);
}

} // namespace

int cdb_acc_delete(const cdb_trans_id *id, const cl_config_object *co, cl_clogh *log)
{
    return queue_delete(id, co, CDB_OP_DELETE, log);
}

int cdb_acc_delete_all(const cdb_trans_id *id, const cl_config_object *co, cl_clogh *log)
{
    return queue_delete(id, co, CDB_OP_DELETE_ALL, log);
}

int cdb_acc_link(const cdb_trans_id *id, const cl_config_object *target,
                 const cl_config_object *source, cl_clogh *log)
{
    cdb_trans *t = find_trans(id, "cdb_acc_link", 3, log);
    if (t == nullptr)
        return 2;
    bool linked = false;
    int rc = out_link_check(target, source, &linked, log);
    if (rc == 0 && linked) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CDB, "cdb_acc_link - Link for %s to %s already exists.\n",
                path_of(source), path_of(target));
        return 3010;
    }
    if (rc != 0 && rc != 2 && rc != 3008)
        return rc;
    rc = cdb_validate_req(t, CDB_OP_LINK, target, source, log);
    if (rc != 0)
        return rc;
    return cdb_add_link(t, target, source, log);
}

int cdb_acc_unlink(const cdb_trans_id *id, const cl_config_object *target,
                   const cl_config_object *source, cl_clogh *log)
{
    cdb_trans *t = find_trans(id, "cdb_acc_unlink", 3, log);
    if (t == nullptr)
        return 2;
    bool linked = false;
    int rc = out_link_check(target, source, &linked, log);
    if (rc != 0)
        return rc;
    if (!linked)
        return 3008;
    rc = cdb_validate_req(t, CDB_OP_UNLINK, target, source, log);
    if (rc != 0)
        return rc;
    return cdb_add_unlink(t, target, source, log);
}

int cdb_acc_update(const cdb_trans_id *id, const cl_config_object *co, const void *value,
                   int size, cl_clogh *log)
{
    cdb_trans *t = find_trans(id, "cdb_acc_update", 3, log);
    if (t == nullptr)
        return 2;
    bool same = false;
    {
        cdbo *o = nullptr;
        ReadHold hold;
        int rc = cdb_db_handle_lookup(path_of(co), &o, log);
        if (rc != 0 || !cdb_db_visible(o, 0)) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CDB, "cdb_acc_update - handle doesn't exist\n");
            return 2;
        }
        const cl_config_object &cur = *o->co;
        same = cur.value_size == size &&
               (size <= 0 || (cur.value && value && memcmp(cur.value, value, size) == 0));
    }
    if (same)
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
                "Validating update for %s - value information is identical.\n", path_of(co));
    int rc = cdb_validate_req(t, CDB_OP_UPDATE, co, nullptr, log);
    if (rc != 0)
        return rc;
    return cdb_add_update(t, co, value, size, log);
}

int cdb_acc_lookup(const char *pattern, uint32_t flags, cl_config_object_set *set, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 6, CL_MOD_CDB, "cdb_acc_lookup - looking up %s\n",
            pattern ? pattern : "");
    ReadHold hold;
    return cdb_db_lookup(pattern, flags, set, log);
}

int cdb_acc_lookup_kids(const char *pattern, cl_config_object_set *set, cl_clogh *log)
{
    ReadHold hold;
    return cdb_db_lookup_kids(pattern, set, log);
}

int cdb_acc_get(const char *path, cl_config_object **out, cl_clogh *log)
{
    ReadHold hold;
    return cdb_db_get(path, out, log);
}

int cdb_acc_lookup_links(const char *pattern, cl_config_object_set *set, int type, cl_clogh *log)
{
    ReadHold hold;
    return cdb_db_lookup_links(pattern, set, type, log);
}

int cdb_acc_create_callback(const char *name, const char *pattern, uint32_t lookup_flags,
                            uint32_t callback_flags, void *key, cdb_callback_func func,
                            cl_event_queue *queue, uint32_t pid, cl_clogh *log)
{
    WriteHold hold;
    return cdb_db_create_callback(name, pattern, lookup_flags, callback_flags, key, func, queue, pid,
                                  log);
}

int cdb_acc_delete_callback(const char *pattern, uint32_t lookup_flags, uint32_t delete_flags,
                            void *key, cdb_callback_func func, cl_event_queue *queue,
                            cl_clogh *log)
{
    WriteHold hold;
    return cdb_db_delete_callback(pattern, lookup_flags, delete_flags, key, func, queue, log);
}

int cdb_acc_event_done(cl_config_event *ev)
{
    cdb_db_event_done(ev);
    return 0;
}
