// The cl_config_ client: library set-up, connecting and disconnecting,
// data version, begin, commit, abort, id text and the explanations of a
// failed commit. Offline requests are served in process (cdb_offline.h).
//
// Limits: node access does not reach this library yet, so a handle is
// either opened on the local node's file (cl_config_connect_local, com
// handle null) or refused; configuration locks of nodes are not taken and
// online mode is not served.
#include "cdb/cl_config.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_offline.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "cdb/cl_config_callback.h"
#include "utils/cl_rwlock.h"
#include "utils/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)
#define LOGCNF(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

namespace {

int cdb_initialized;
int connected;
int temp_file_error_logged;

const char default_file[] = "$HMCONF/hxclconfig";

bool has_trans(const cl_config_handle *h)
{
    return h->id.word[0] != 0;
}

void clear_id(cl_config_handle *h)
{
    memset(&h->id, 0, sizeof h->id);
}

std::string id_text(const cl_config_handle *h)
{
    char buf[CDB_TRANS_ID_TEXT_SIZE];
    cdb_trans_id_string(&h->id, buf, sizeof buf);
    return buf;
}

int fail(int err)
{
    errno = err;
    return -1;
}

cl_config_handle *new_handle(cl_com_handle *com, const char *file, int mode)
{
    auto *h = static_cast<cl_config_handle *>(hm_alloc(sizeof(cl_config_handle)));
    memset(h, 0, sizeof *h);
    h->com = com;
    h->mode = mode;
    h->file_name = hm_strdup(file && *file ? file : default_file);
    return h;
}

void free_handle(cl_config_handle *h)
{
    hm_free(h->file_name);
    hm_free(h->image);
    hm_free(h);
}

} // namespace

int cl_config_init(cl_clogh *log)
{
    if (cdb_initialized) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Redundant initialization of CDB.\n");
        return fail(EBUSY);
    }
    while (auto *t = cdb_first<cdb_trans>(&db_transactions))
        cdb_destroy_trans(&db_transactions, t);
    while (auto *t = cdb_first<cdb_trans>(&transactions))
        cdb_destroy_trans(&transactions, t);
    if (!cdb_db_lock && cl_rw_lock_init(&cdb_db_lock, 0) != 0)
        return -1;
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, log);
    else
        cdb_create_root(log);
    config_incarnation = 0;
    if (cl_local_cl_bind(LCOMM_SERVICE_CDB, cdb_proxy_client_msg, CL_LOCAL_BIND_FLAGS, log) != 0) {
        LOG(log, CL_LOG_ACTION, 1, "Unable to bind with local comm\n");
        return -1;
    }
    cdb_clear_callback_entries();
    cdb_initialized = 1;
    return 0;
}

int cl_config_connect(cl_com_handle *com, cl_config_handle **result, int, const char *,
                      cl_clogh *log)
{
    *result = nullptr;
    CL_CASSERT(log, CL_MOD_CDB, 0 == connected);
    if (!cdb_initialized && cl_config_init(log) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Unable to initialize CDB\n");
        return -1;
    }
    if (!com) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Null cl_com handle passed to cl_config_connect.\n");
        return fail(EINVAL);
    }
    // No node access in this library yet: no target can be reached.
    LOG(log, CL_LOG_INTERNAL_ERROR, 1, "Unable to communicate with configuration database.\n");
    return fail(ECOMM);
}

int cl_config_connect_local(cl_config_handle **result, const char *file, cl_clogh *log)
{
    *result = nullptr;
    CL_CASSERT(log, CL_MOD_CDB, 0 == connected);
    if (!cdb_initialized && cl_config_init(log) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Unable to initialize CDB\n");
        return -1;
    }
    cl_config_handle *h = new_handle(nullptr, file, CL_CONFIG_MODE_OFFLINE);
    LOG(log, CL_LOG_ACTION, 3, "Loading disk CDB into memory.\n");
    if (cdb_external_load_cdb(h, log) != 0) {
        int err = errno;
        if (err != EILSEQ && err != ENOENT)
            err = ECOMM;
        free_handle(h);
        return fail(err);
    }
    connected = 1;
    *result = h;
    return 0;
}

int cl_config_connect_create(cl_com_handle *com, cl_config_handle **result, int,
                             const char *file, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_CDB, 0 == connected);
    if (!cdb_initialized && cl_config_init(log) != 0)
        return -1;
    *result = new_handle(com, file, CL_CONFIG_MODE_OFFLINE);
    connected = 1;
    return 0;
}

cl_com_handle *cl_config_get_trans_com_handle(cl_config_handle *h)
{
    return h ? h->com : nullptr;
}

int cl_config_disconnect(cl_config_handle **hp, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_CDB, 1 == connected);
    if (!hp || !*hp) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to disconnect (NULL).\n");
        return fail(EINVAL);
    }
    cl_config_handle *h = *hp;
    if (h->mode != CL_CONFIG_MODE_ONLINE) {
        int rc = cdb_db_delete_db(&cdb, 0, log);
        if (rc != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0,
                "Unable to delete memory used by the offline configuration database.\n");
            return fail(rc);
        }
        LOG(log, CL_LOG_ACTION, 3, "CDB unloaded from memory.\n");
        // The library stays initialised; the next connect loads into a
        // fresh root.
        cdb_create_root(log);
    }
    free_handle(h);
    *hp = nullptr;
    connected = 0;
    return 0;
}

uint32_t cl_config_version(cl_config_handle *h, cl_clogh *log)
{
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to determine config version (NULL).\n");
        errno = EINVAL;
        return 0;
    }
    if (h->mode == CL_CONFIG_MODE_ONLINE) {
        errno = ECOMM;
        return 0xffffffffu;
    }
    return cdb_offline_data_version();
}

int cl_config_begin_transaction(cl_config_handle *h, cl_clogh *log)
{
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to begin (NULL).\n");
        return fail(EINVAL);
    }
    if (has_trans(h)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "A configuration change transaction already exists for %s\n", id_text(h).c_str());
        return fail(EEXIST);
    }
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid target for CDB begin transaction: %d\n",
            h->mode);
        return fail(EINVAL);
    }
    cdb_trans_id id{};
    int status = cdb_offline_begin(&id, log);
    if (status != 0) {
        LOG(log, CL_LOG_ACTION, 2, "Cannot start transaction due to error: %d \n", status);
        return fail(status);
    }
    h->id = id;
    return 0;
}

int cl_config_commit_transaction(cl_config_handle *h, int type, cl_clogh *log)
{
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to commit (NULL).\n");
        return fail(EINVAL);
    }
    LOG(log, CL_LOG_ACTION, 3, "cl_config_commit_transaction - Attempting to commit transaction %s\n",
        id_text(h).c_str());
    if (!has_trans(h)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "Unable to commit transaction which doesn't exist\n");
        clear_id(h);
        cdb_commit_error_msg(ENOENT, log);
        return fail(ENOENT);
    }
    if (type < CL_CONFIG_COMMIT_NORMAL || type > CL_CONFIG_COMMIT_MEMORY) {
        cl_config_abort_transaction(h, log);
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration Commit type is invalid.\n");
        cdb_commit_error_msg(EINVAL, log);
        return fail(EINVAL);
    }
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Invalid target for CDB commit transaction: %d\n",
            h->mode);
        clear_id(h);
        cdb_commit_error_msg(EINVAL, log);
        return fail(EINVAL);
    }
    h->commit_type = type;
    if (type != CL_CONFIG_COMMIT_MEMORY && cdb_external_write_temp_cdb(h, log) != 0) {
        int err = errno;
        if (!temp_file_error_logged) {
            temp_file_error_logged = 1;
            LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to write out temporary configuration file.\n");
            LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
                "Check syslog on all nodes for possible file system issues.\n");
        }
        cl_config_abort_transaction(h, log);
        cdb_commit_error_msg(err, log);
        return fail(err);
    }
    bool served = false;
    int status = cdb_offline_commit(h, &served, log);
    clear_id(h);
    if (!served) {
        cdb_commit_error_msg(EPROTO, log);
        return fail(EPROTO);
    }
    if (status == CDB_E_FILE_NOT_WRITTEN)
        status = CDB_E_OFFLINE_WRITE;
    if (status != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration  Commit failed with error %d \n", status);
        cdb_commit_error_msg(status, log);
        return fail(status);
    }
    return 0;
}

int cl_config_abort_transaction(cl_config_handle *h, cl_clogh *log)
{
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to abort (NULL).\n");
        return fail(EINVAL);
    }
    LOG(log, CL_LOG_ACTION, 3, "cl_config_abort_transaction - Attempting to abort transaction %s\n",
        id_text(h).c_str());
    if (!has_trans(h)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration transaction to abort doesn't exist\n");
        clear_id(h);
        return fail(ENOENT);
    }
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Invalid target for CDB abort transaction: %d\n", h->mode);
        clear_id(h);
        return fail(EINVAL);
    }
    int status = cdb_offline_rollback(&h->id, log);
    clear_id(h);
    if (status != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_abort_transaction - Abort failed status= %d \n",
            status);
        return fail(status);
    }
    return 0;
}

int cl_config_transaction_id_string(cl_config_handle *h, char *buf, int *size)
{
    if (!h) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CDB,
                "Invalid transaction to get string id (NULL).\n");
        if (buf && size && *size > 0)
            memset(buf, 0, static_cast<size_t>(*size));
        return fail(EINVAL);
    }
    if (!has_trans(h)) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CDB, "Configuration transaction doesn't exist\n");
        return fail(ENOENT);
    }
    if (*size < CDB_TRANS_ID_TEXT_SIZE) {
        cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_CDB,
                "String buffer not big enough to hold transaction ID (%d < %d)\n", *size,
                CDB_TRANS_ID_TEXT_SIZE);
        *size = CDB_TRANS_ID_TEXT_SIZE;
        return fail(ENOSPC);
    }
    cdb_trans_id_string(&h->id, buf, *size);
    buf[*size - 1] = '\0';
    *size = static_cast<int>(strlen(buf)) + 1;
    return 0;
}

void cdb_commit_error_msg(int err, cl_clogh *log)
{
    const char *unable = "Unable to commit transaction\n";
    const char *unwritten = "Unable to write committed transaction to disk\n";
    const char *first = unable;
    const char *second = nullptr;
    switch (err) {
    case EIO:
        second = "Unable to apply the configuration change due to an I/O error. \nCheck the syslog "
                 "file(s) for additional information.\n";
        break;
    case ENOMEM:
        second = "Unable to apply the configuration change due to insufficient memory resources. "
                 "\nCheck the syslog file(s) for additional information.\n";
        break;
    case EBUSY:
        second = "Unable to currently apply the configuration change. \nConfiguration change may "
                 "succeed if retried. \nCheck the syslog file(s) for additional information.\n";
        break;
    case EXDEV:
        second = "Unable to apply the configuration change.\nCheck the syslog file(s) for "
                 "additional information.\n";
        break;
    case EINVAL:
        second = "Unable to apply the configuration change due to an invalid request.\nCheck the "
                 "syslog file(s) for additional information.\n";
        break;
    case EFBIG:
        second = "The configuration change is too large to process while the cluster is "
                 "running.\nSplit the configuration change into multiple requests or halt the "
                 "cluster.\n";
        break;
    case ENOSPC:
        second = "Unable to apply the configuration change due to insufficient disk space. \nCheck "
                 "the syslog file(s) for additional information.\n";
        break;
    case ENODATA:
        LOGCNF(log, CL_LOG_ACTION, 0, "There were no configuration changes to apply.\n");
        return;
    case CDB_E_FILE_NOT_WRITTEN:
        first = unwritten;
        second = "Configuration change succeeded, but the updated configuration file was not "
                 "written to disk on one or more nodes.\nCheck the syslog file(s) for additional "
                 "information.\n";
        break;
    case CDB_E_OFFLINE_WRITE:
        first = unwritten;
        second = "Unable to apply the configuration change on one or more nodes of the cluster :  "
                 "Failed to write the updated configuration file to disk.\nCheck the syslog "
                 "file(s) for additional information.\n";
        break;
    case 80000:
        second = "Online configuration is not supported. Please halt the cluster first and run the "
                 "command again.\n";
        break;
    case 80001:
        second = "Online configuration is not supported when Tolvan volumegroups are activated in "
                 "shared mode.Please deactivate all the Tolvan shared volume groups first and run "
                 "the command again.\n";
        break;
    case 90001:
        second = "The hxgroupd version the node is trying  to register is lower than the common "
                 "hxgroupd version. This node should upgrade to latest version to join the "
                 "cluster\n";
        break;
    default:
        LOGCNF(log, CL_LOG_EXTERNAL_ERROR, 3, "%s", first);
        LOGCNF(log, CL_LOG_EXTERNAL_ERROR, 0,
               "Unable to apply the configuration change: %s\n. Check the syslog file(s) for "
               "additional information.\n",
               strerror(err));
        return;
    }
    LOGCNF(log, CL_LOG_EXTERNAL_ERROR, 3, "%s", first);
    LOGCNF(log, CL_LOG_EXTERNAL_ERROR, 0, "%s", second);
}
