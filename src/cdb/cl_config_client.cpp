// The cl_config_ client: library set-up, connecting and disconnecting,
// data version, begin, commit, abort, id text and the explanations of a
// failed commit. Requests go through cl_config_request.h: online to the
// target node's cluster daemon, offline to the in-process server.
#include "cdb/cl_config.h"
#include "cdb/cl_config_mode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_node_file.h"
#include "cdb/cdb_offline.h"
#include "cdb/cl_config_request.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "cdb/cl_config_callback.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_rwlock.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)
#define LOGCNF(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

namespace {

int cdb_initialized;
int connected;
int temp_file_error_logged;

const char default_file[] = "$HMCONF/hxclconfig";
const char old_default_file[] = "/etc/hxcluster/hxclconfig";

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

// The database file's name when the caller gives none: where the oldest
// release among the handle's nodes keeps it.
const char *default_file_name(cl_com_handle *com)
{
    if (!com)
        return default_file;
    const char *oldest = cl_com_see_oldest_hm_version(com);
    if (oldest && *oldest && version_compare(oldest, "A.11.13") < 0)
        return old_default_file;
    return default_file;
}

cl_config_handle *new_handle(cl_com_handle *com, const char *file, int mode)
{
    auto *h = static_cast<cl_config_handle *>(hm_alloc(sizeof(cl_config_handle)));
    memset(h, 0, sizeof *h);
    h->com = com;
    h->mode = mode;
    h->file_name = hm_strdup(file && *file ? file : default_file_name(com));
    return h;
}

void free_handle(cl_config_handle *h)
{
    hm_free(h->file_name);
    hm_free(h->image);
    hm_free(h);
}

const char *cluster_name(cl_com_handle *com)
{
    const char *n = cl_com_see_cluster_name(com);
    return n ? n : "";
}

// Loads h's database and hands h out, or frees it: ENOENT (no file or an
// empty one) and EILSEQ (an image that cannot be read) pass, other
// failures become ECOMM.
int load_into(cl_config_handle *h, cl_config_handle **result, cl_clogh *log)
{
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

// Forgets the client's copy of an online transaction that will not be
// replayed (aborted, or its commit failed or found no node to update), so
// that it does not refuse later transactions of the process.
void drop_local_copy(const cdb_trans_id *id)
{
    if (cdb_trans *t = cdb_lookup_trans(&transactions, id))
        cdb_destroy_trans(&transactions, t);
}

struct NodeFile {
    void *data = nullptr;
    size_t len = 0;
    NodeFile() = default;
    NodeFile(const NodeFile &) = delete;
    NodeFile &operator=(const NodeFile &) = delete;
    ~NodeFile() { hm_free(data); }
};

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

int cl_config_connect(cl_com_handle *com, cl_config_handle **result, int online_allowed,
                      const char *file, cl_clogh *log)
{
    if (cl_config_in_daemon)
        return cl_config_in_daemon->connect(com, result, log);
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
    cl_config_handle *h = new_handle(com, file, CL_CONFIG_MODE_OFFLINE);
    bool in_cfgd = cl_com_p_on_offline_target != 0;
    if (cl_com_cluster_busy(com) == 1 && !in_cfgd && online_allowed == 1) {
        LOG(log, CL_LOG_EVENT, 0,
            "Cluster is busy right now, please try your request again later.\n");
        free_handle(h);
        return fail(EBUSY);
    }
    if (online_allowed == 1 && cl_com_target_available(com, CL_COM_ONLINE_TARGET) == 1) {
        LOG(log, CL_LOG_ACTION, 2, "Obtain node_handle for %s online configuration database\n",
            cluster_name(com));
        if (cl_com_is_cluster(com) == 1) {
            const char *node = cl_com_see_target_name(com, CL_COM_ONLINE_TARGET);
            h->target = node ? cl_com_open_node(com, node, nullptr, log) : nullptr;
        } else {
            h->target = com;
        }
        if (!h->target) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 1, "Unable to open fd to online configuration database.\n");
            free_handle(h);
            return fail(ECOMM);
        }
        h->mode = CL_CONFIG_MODE_ONLINE;
        connected = 1;
        *result = h;
        return 0;
    }
    if (in_cfgd || cl_com_target_available(com, CL_COM_OFFLINE_TARGET) == 1) {
        if (in_cfgd) {
            h->mode = CL_CONFIG_MODE_DAEMON;
        } else {
            LOG(log, CL_LOG_ACTION, 2, "Connecting to %s offline configuration database\n",
                cluster_name(com));
            h->mode = CL_CONFIG_MODE_OFFLINE;
        }
        return load_into(h, result, log);
    }
    LOG(log, CL_LOG_INTERNAL_ERROR, 1, "Unable to communicate with configuration database.\n");
    free_handle(h);
    return fail(ECOMM);
}

int cl_config_connect_local(cl_config_handle **result, const char *file, cl_clogh *log)
{
    *result = nullptr;
    // Inside the cluster daemon this node's database is the daemon's own,
    // held in memory: loading a file would replace it and disconnecting
    // would empty it under the daemon.
    if (cl_config_in_daemon) {
        if (file) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0,
                "Unable to load %s: the daemon's configuration database is in use.\n", file);
            return fail(EBUSY);
        }
        return cl_config_in_daemon->connect(nullptr, result, log);
    }
    CL_CASSERT(log, CL_MOD_CDB, 0 == connected);
    if (!cdb_initialized && cl_config_init(log) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Unable to initialize CDB\n");
        return -1;
    }
    return load_into(new_handle(nullptr, file, CL_CONFIG_MODE_OFFLINE), result, log);
}

int cl_config_connect_create(cl_com_handle *com, cl_config_handle **result, int,
                             const char *file, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_CDB, 0 == connected);
    if (!cdb_initialized && cl_config_init(log) != 0)
        return -1;
    *result = new_handle(com, file, CL_CONFIG_MODE_OFFLINE);
    connected = 1;
    cdb_external_forget_stored_image();
    return 0;
}

cl_com_handle *cl_config_get_trans_com_handle(cl_config_handle *h)
{
    return h ? h->com : nullptr;
}

int cl_config_disconnect(cl_config_handle **hp, cl_clogh *log)
{
    if (hp && cl_config_daemon_handle(*hp) && *hp)
        return cl_config_in_daemon->disconnect(hp, log);
    CL_CASSERT(log, CL_MOD_CDB, 1 == connected);
    if (!hp || !*hp) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to disconnect (NULL).\n");
        return fail(EINVAL);
    }
    cl_config_handle *h = *hp;
    if (h->mode == CL_CONFIG_MODE_ONLINE) {
        if (h->target && h->target != h->com)
            cl_com_close_node(h->target);
    } else {
        cdb_external_forget_stored_image();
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
        // A handle that went offline after an online commit still holds
        // its target node.
        if (h->target && h->target != h->com)
            cl_com_close_node(h->target);
    }
    free_handle(h);
    *hp = nullptr;
    connected = 0;
    return 0;
}

int cl_config_destroy_cluster_cdb(cl_config_handle *h, cl_clogh *log)
{
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to destroy the CDB (NULL).\n");
        return fail(EINVAL);
    }
    LOG(log, CL_LOG_ACTION, 3, "Destroying the previous CDB if it exists\n");
    if (cl_com_target_available(h->com, CL_COM_ONLINE_TARGET) == 1 ||
        cl_com_target_available(h->com, CL_COM_OFFLINE_TARGET) != 1) {
        LOG(log, CL_LOG_ACTION, 2,
            "Cluster is currently up, so the configuration database cannot be destroyed.\n");
        return fail(EACCES);
    }
    if (cl_config_p_lock(h, log) != 0)
        return fail(EACCES);
    LOG(log, CL_LOG_ACTION, 3, "Delete the cdb file if it exists\n");
    int rc = cdb_external_delete_cdb(h, log);
    if (rc != 0) {
        int err = rc == -1 ? errno : rc;
        LOG(log, CL_LOG_ACTION, 2,
            "Unable to destroy the configuration database file due to error %d. \n", err);
        cl_config_p_unlock(h, log);
        return fail(err);
    }
    rc = cdb_db_delete_db(&cdb, 1, log);
    if (rc != 0) {
        LOG(log, CL_LOG_ACTION, 2,
            "Unable to delete the in-memory copy of the configuration database.\n");
        cl_config_p_unlock(h, log);
        return fail(rc);
    }
    while (auto *t = cdb_first<cdb_trans>(&transactions))
        cdb_destroy_trans(&transactions, t);
    clear_id(h);
    cl_config_p_unlock(h, log);
    return 0;
}

uint32_t cl_config_version(cl_config_handle *h, cl_clogh *log)
{
    if (cl_config_daemon_handle(h))
        return cl_config_in_daemon->version();
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to determine config version (NULL).\n");
        errno = EINVAL;
        return 0;
    }
    ConfpRequest req;
    req.msg = confp_build_plain(CONFP_DATA_VERSION_REQ, nullptr, &req.len);
    ConfpReply rep;
    confp_result r = cl_config_p_request(h, h->target, req.msg, req.len, CONFP_HEADER_SIZE, &rep, log);
    switch (r.outcome) {
    case CONFP_REPLIED:
        break;
    case CONFP_SEND_FAILED:
        errno = r.err;
        return 0xffffffffu;
    case CONFP_NOT_SERVED:
        LOG(log, CL_LOG_ACTION, 2, "Offline configuration database error of %d \n", r.err);
        errno = EPROTO;
        return 0;
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "Configuration request message version mismatch- Version= %d, Min_Cast Version= %d\n",
            static_cast<int>(r.version), static_cast<int>(r.min_version));
        errno = EPROTO;
        return 0;
    case CONFP_SHORT_REPLY:
        errno = EPROTO;
        return 0;
    }
    if (rep.type() != CONFP_DATA_VERSION_REP) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Invalid reply from the configuration database.\n");
        errno = EPROTO;
        return 0;
    }
    if (uint32_t status = rep.word(CONFP_OFF_F)) {
        LOG(log, CL_LOG_ACTION, 2, "Cannot get configuration database version due to error: %d \n",
            static_cast<int>(status));
        errno = EPROTO;
        return 0;
    }
    return rep.word(CONFP_OFF_E);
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
    if (h->mode != CL_CONFIG_MODE_OFFLINE && h->mode != CL_CONFIG_MODE_ONLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid target for CDB begin transaction: %d\n",
            h->mode);
        return fail(EINVAL);
    }
    ConfpRequest req;
    req.msg = confp_build_plain(CONFP_BEGIN_REQ, nullptr, &req.len);
    bool offline = h->mode == CL_CONFIG_MODE_OFFLINE;
    if (offline && cl_config_p_lock(h, log) != 0)
        return fail(EPROTO);
    ConfpReply rep;
    confp_result r = cl_config_p_request(h, h->target, req.msg, req.len, CONFP_HEADER_SIZE, &rep, log);
    int err = 0;
    switch (r.outcome) {
    case CONFP_REPLIED:
        break;
    case CONFP_NOT_SERVED:
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "Cannot access the offline configuration database due to error %d \n", r.err);
        err = EPROTO;
        break;
    case CONFP_SEND_FAILED:
        err = r.err;
        break;
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "Configuration message version mismatch - Version= %d, Min_Cast Version= %d\n",
            static_cast<int>(r.version), static_cast<int>(r.min_version));
        err = EPROTO;
        break;
    case CONFP_SHORT_REPLY:
        err = EPROTO;
        break;
    }
    if (!err && rep.type() != CONFP_BEGIN_REP) {
        LOG(log, CL_LOG_ACTION, 2, "Invalid reply to the configuration request.\n");
        err = EPROTO;
    }
    if (!err) {
        if (uint32_t status = rep.word(CONFP_OFF_F)) {
            LOG(log, CL_LOG_ACTION, 2, "Cannot start transaction due to error: %d \n",
                static_cast<int>(status));
            err = static_cast<int>(status);
        }
    }
    if (err) {
        if (offline)
            cl_config_p_unlock(h, log);
        return fail(err);
    }
    memcpy(&h->id, rep.data() + CONFP_OFF_ID, sizeof h->id);
    if (!has_trans(h)) {
        // A reply without an id would leave a transaction nobody can end.
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Configuration begin reply carries no transaction id\n");
        if (offline)
            cl_config_p_unlock(h, log);
        return fail(EPROTO);
    }
    if (!offline && cl_com_is_cluster(h->com) == 1) {
        // The client's own copy of the online transaction, replayed later
        // on the files of nodes whose cluster is down.
        if (cdb_lookup_trans(&transactions, &h->id) == nullptr)
            cdb_create_duplicate_trans(h->id);
    }
    return 0;
}

namespace {

// The reply of a commit or abort request, or -1 with errno set (and the
// id cleared) when none came. `what` names the call in version messages.
int commit_or_abort_request(cl_config_handle *h, uint32_t type, ConfpReply *rep, bool *logged,
                            cl_clogh *log)
{
    ConfpRequest req;
    req.msg = confp_build_plain(type, &h->id, &req.len);
    confp_result r = cl_config_p_request(h, h->target, req.msg, req.len, CONFP_HEADER_SIZE, rep, log);
    *logged = false;
    switch (r.outcome) {
    case CONFP_REPLIED:
        return 0;
    case CONFP_NOT_SERVED:
        clear_id(h);
        return fail(EPROTO);
    case CONFP_SEND_FAILED:
        if (type == CONFP_COMMIT_REQ) {
            const char *node = cl_com_see_node_name(h->target);
            LOG(log, CL_LOG_EVENT, 3, "Unable to send to proxy server at node %s: %s\n",
                node ? node : "", strerror(r.err));
            *logged = true;
        }
        clear_id(h);
        return fail(r.err);
    case CONFP_BAD_VERSION:
        LOG(log, CL_LOG_INTERNAL_ERROR, 2,
            "Configuration message version mismatch - Version= %d, Min_Cast Version= %d\n",
            static_cast<int>(r.version), static_cast<int>(r.min_version));
        clear_id(h);
        return fail(EPROTO);
    case CONFP_SHORT_REPLY:
        clear_id(h);
        return fail(EPROTO);
    }
    return fail(EPROTO);
}

} // namespace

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
        if (h->mode == CL_CONFIG_MODE_OFFLINE)
            cl_config_p_unlock(h, log);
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
    h->commit_type = type;
    struct DropCopy {
        cdb_trans_id id;
        bool on;
        ~DropCopy()
        {
            if (on)
                drop_local_copy(&id);
        }
    } drop{h->id, h->mode == CL_CONFIG_MODE_ONLINE};
    bool node_handle = cl_com_is_node(h->com) == 1;
    if (type != CL_CONFIG_COMMIT_MEMORY && !node_handle &&
        cdb_external_write_temp_cdb(h, log) != 0) {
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
    ConfpReply rep;
    bool logged = false;
    NodeFile before; // online: the file as it was before the commit
    if (h->mode == CL_CONFIG_MODE_OFFLINE) {
        int rc = commit_or_abort_request(h, CONFP_COMMIT_REQ, &rep, &logged, log);
        int err = errno;
        cl_config_p_unlock(h, log);
        if (rc != 0) {
            cdb_commit_error_msg(err, log);
            return fail(err);
        }
        // Offline, a file that could not be written means the change did
        // not reach that node.
        if (rep.word(CONFP_OFF_F) == CDB_E_FILE_NOT_WRITTEN)
            confp_put32(const_cast<unsigned char *>(rep.data()), CONFP_OFF_F, CDB_E_OFFLINE_WRITE);
    } else if (h->mode == CL_CONFIG_MODE_ONLINE) {
        if (type != CL_CONFIG_COMMIT_NORMAL) {
            cl_config_abort_transaction(h, log);
            LOG(log, CL_LOG_INTERNAL_ERROR, 0,
                type == CL_CONFIG_COMMIT_MEMORY
                    ? "Memory commit type invalid for online CDB commit transaction.\n"
                    : "Local commit type invalid for online CDB commit transaction.\n");
            cdb_commit_error_msg(EINVAL, log);
            return fail(EINVAL);
        }
        if (!node_handle) {
            if (cdb_node_file_read(h->target, h->file_name, &before.data, &before.len, nullptr,
                                   log) != 0 ||
                before.len == 0) {
                int err = before.len == 0 && errno == 0 ? ENOENT : errno;
                if (before.data == nullptr && err == 0)
                    err = ENOENT;
                const char *node = cl_com_see_node_name(h->target);
                LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to retrieve configuration file from node %s: %s\n",
                    node ? node : "", strerror(err));
                clear_id(h);
                return fail(err);
            }
        }
        if (commit_or_abort_request(h, CONFP_COMMIT_REQ, &rep, &logged, log) != 0) {
            int err = errno;
            if (!logged)
                cdb_commit_error_msg(err, log);
            return fail(err);
        }
    } else {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Invalid target for CDB commit transaction: %d\n",
            h->mode);
        clear_id(h);
        cdb_commit_error_msg(EINVAL, log);
        return fail(EINVAL);
    }
    cdb_trans_id id = h->id;
    clear_id(h);
    if (uint32_t status = rep.word(CONFP_OFF_F)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration  Commit failed with error %d \n",
            static_cast<int>(status));
        if (const char *why = confp_reply_text(rep.data(), rep.length()))
            LOGCNF(log, CL_LOG_EXTERNAL_ERROR, 0, "%s\n", why);
        cdb_commit_error_msg(static_cast<int>(status), log);
        return fail(static_cast<int>(status));
    }
    if (rep.type() != CONFP_COMMIT_REP || memcmp(rep.data() + CONFP_OFF_ID, &id, sizeof id) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration Commit failed\n");
        cdb_commit_error_msg(EPROTO, log);
        return fail(EPROTO);
    }
    if (h->mode == CL_CONFIG_MODE_ONLINE && !node_handle) {
        ConfpRequest again;
        again.msg = confp_build_plain(CONFP_COMMIT_REQ, &id, &again.len);
        int rc = cdb_external_update_offline_nodes(h, before.data, before.len, again.msg,
                                                   again.len, log);
        if (rc != 0) {
            int err = errno;
            cdb_commit_error_msg(err, log);
            return fail(err);
        }
    }
    return 0;
}

int cl_config_abort_transaction(cl_config_handle *h, cl_clogh *log)
{
    if (cl_config_daemon_handle(h) && h)
        return cl_config_in_daemon->abort(h, log);
    if (!h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 3, "Invalid transaction to abort (NULL).\n");
        return fail(EINVAL);
    }
    LOG(log, CL_LOG_ACTION, 3, "cl_config_abort_transaction - Attempting to abort transaction %s\n",
        id_text(h).c_str());
    bool offline = h->mode == CL_CONFIG_MODE_OFFLINE;
    if (!has_trans(h)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Configuration transaction to abort doesn't exist\n");
        clear_id(h);
        if (offline)
            cl_config_p_unlock(h, log);
        return fail(ENOENT);
    }
    if (!offline && h->mode != CL_CONFIG_MODE_ONLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "Invalid target for CDB abort transaction: %d\n", h->mode);
        clear_id(h);
        return fail(EINVAL);
    }
    ConfpReply rep;
    bool logged = false;
    int rc = commit_or_abort_request(h, CONFP_ROLLBACK_REQ, &rep, &logged, log);
    int err = errno;
    if (offline)
        cl_config_p_unlock(h, log);
    if (rc != 0)
        return fail(err);
    cdb_trans_id id = h->id;
    clear_id(h);
    if (!offline)
        drop_local_copy(&id);
    uint32_t status = rep.word(CONFP_OFF_F);
    if (rep.type() != CONFP_ROLLBACK_REP || memcmp(rep.data() + CONFP_OFF_ID, &id, sizeof id) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_abort_transaction - Abort failed\n");
        return fail(status ? static_cast<int>(status) : EPROTO);
    }
    if (status != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 2, "cl_config_abort_transaction - Abort failed status= %d \n",
            static_cast<int>(status));
        return fail(static_cast<int>(status));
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
    case CDB_W_OFFLINE_NODES_NOT_UPDATED:
        first = "Configuration change succeeded with a warning\n";
        second = "The configuration file of one or more nodes where the cluster is down was not "
                 "updated.\nCheck the syslog file(s) for additional information.\n";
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
