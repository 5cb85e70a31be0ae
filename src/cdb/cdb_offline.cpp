// The offline database (see cdb_offline.h): load, disk probe, in-process
// commit and emptying of the database file, plus the requests a handle
// serves in process. Callers: the cl_config_ client only.
#include "cdb/cdb_offline.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_config_lock.h"
#include "cdb/cdb_confp.h"
#include "cdb/cdb_proxy.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_errno.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_node_file.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_rwlock.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

const cf_file_attr db_file_attrs = {0, 0100600, 0, 0};

// A node handle opened here, closed when it goes out of scope.
struct OpenedNode {
    cl_com_handle *h = nullptr;
    bool mine = false;
    OpenedNode() = default;
    OpenedNode(const OpenedNode &) = delete;
    OpenedNode &operator=(const OpenedNode &) = delete;
    ~OpenedNode() { release(); }
    int release()
    {
        int rc = 0;
        if (mine && h)
            rc = cl_com_close_node(h);
        h = nullptr;
        mine = false;
        return rc;
    }
};

// The node whose file is the newest: for a node handle that node, for a
// cluster handle the one with the highest configuration version (the
// local node first, then the nodes in order; a tie keeps the earlier),
// for no handle this node (null). 0, or -1 after logging.
int newest_node(cl_com_handle *com, OpenedNode *out, const char *open_failed, cl_clogh *log)
{
    if (cl_com_is_cluster(com) != 1) {
        out->h = com;
        return 0;
    }
    OpenedNode cand;
    cand.h = cl_com_open_node(com, nullptr, nullptr, log);
    cand.mine = true;
    if (!cand.h) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0,
            "Unable to open local node to obtain config version information.\n");
        return -1;
    }
    uint32_t best = cl_com_see_cluster_config_version(cand.h);
    char name[CL_COM_NAME_MAX] = "";
    if (cl_com_get_next_node_name(com, name, sizeof name) != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to get name of first cluster node.\n");
        return -1;
    }
    while (name[0]) {
        cl_com_handle *n = cl_com_open_node(com, name, nullptr, log);
        if (!n) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, open_failed, name);
            return -1;
        }
        uint32_t v = cl_com_see_cluster_config_version(n);
        cl_com_handle *drop = n;
        if (v > best) {
            best = v;
            drop = cand.h;
            cand.h = n;
        }
        if (cl_com_close_node(drop) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to close node handle: %s.\n",
                strerror(errno));
            return -1;
        }
        if (cl_com_get_next_node_name(com, name, sizeof name) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to get next node name: %s.\n",
                strerror(errno));
            return -1;
        }
    }
    out->h = cand.h;
    out->mine = true;
    cand.h = nullptr;
    cand.mine = false;
    return 0;
}

// This node of h: the node handle itself, this node of a cluster handle
// (opened here), or null (no handle: this node's file system).
int local_node(cl_config_handle *h, OpenedNode *out)
{
    if (cl_com_is_cluster(h->com) != 1) {
        out->h = h->com;
        return 0;
    }
    out->h = cl_com_open_node(h->com, nullptr, nullptr, nullptr);
    out->mine = true;
    return out->h ? 0 : -1;
}

// The image the offline database was last loaded from or wrote (empty:
// none, as for a new database), so that a commit that would write the
// same objects again writes nothing.
std::vector<unsigned char> stored_image;

// Fresh empty database (the root only, data version 0).
void reset_tree()
{
    stored_image.clear();
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    cdb_data_version = 0;
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    else
        cdb_create_root(nullptr);
}

// Where a file for the whole cluster is written: the handle itself, or for
// a node handle that node's cluster, opened here (*opened true: the caller
// closes it with cl_com_close_cluster). 0, or -1 after logging when the
// cluster cannot be opened.
int cluster_target(cl_config_handle *h, cl_com_handle **target, bool *opened, cl_clogh *log)
{
    *target = h->com;
    *opened = false;
    if (cl_com_is_node(h->com) != 1)
        return 0;
    *target = cl_com_open_node_cluster(h->com, log);
    if (!*target) {
        const char *n = cl_com_see_node_name(h->com);
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to open a cluster for node %s.\n", n ? n : "");
        return -1;
    }
    *opened = true;
    return 0;
}

// Writes the image to the nodes of the commit type. 0 or 3002.
int write_image(cl_config_handle *h, const void *image, size_t len, cl_clogh *log)
{
    if (h->commit_type == CL_CONFIG_COMMIT_LOCAL) {
        OpenedNode self;
        if (local_node(h, &self) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to open the local node: %s\n",
                strerror(errno));
            return CDB_E_FILE_NOT_WRITTEN;
        }
        int rc = 0;
        if (cdb_node_file_write(self.h, h->file_name, image, len, &db_file_attrs, log) != 0) {
            LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
                "Unable to write configuration file %s to the local node.\n", h->file_name);
            rc = CDB_E_FILE_NOT_WRITTEN;
        }
        if (self.release() != 0)
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to close local node.\n");
        return rc;
    }
    cl_com_handle *target = nullptr;
    bool opened = false;
    if (cluster_target(h, &target, &opened, log) != 0)
        return CDB_E_FILE_NOT_WRITTEN;
    int rc = 0;
    if (cdb_node_file_write(target, h->file_name, image, len, &db_file_attrs, log) != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to write configuration file %s: %s\n",
            h->file_name, strerror(errno));
        rc = CDB_E_FILE_NOT_WRITTEN;
    }
    if (opened)
        cl_com_close_cluster(target);
    return rc;
}

// Whether every node the commit writes reports the configuration version
// of the stored image: only then does an image that changes nothing need
// no writing (a node that lost its file, or holds an older one, gets it).
bool nodes_hold(cl_config_handle *h, uint32_t version)
{
    if (h->com == nullptr)
        return true;
    auto holds = [version](cl_com_handle *n) { return n != nullptr && cl_com_see_cluster_config_version(n) == version; };
    if (h->commit_type == CL_CONFIG_COMMIT_LOCAL) {
        OpenedNode self;
        return local_node(h, &self) == 0 && holds(self.h);
    }
    if (cl_com_is_cluster(h->com) != 1)
        return holds(h->com);
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(h->com, name, sizeof name) == 0 && name[0]) {
        cl_com_handle *n = cl_com_open_node(h->com, name, nullptr, nullptr);
        const bool same = holds(n);
        if (n != nullptr)
            cl_com_close_node(n);
        if (!same)
            return false;
    }
    return true;
}

// After a successful in-memory commit: the new data version and the image
// written (or kept) by commit type. 0, 3002 or the flattening's error.
int store_committed(cl_config_handle *h, cl_clogh *log)
{
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    uint32_t v = ++cdb_data_version;
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    LOG(log, CL_LOG_ACTION, 3, "Configuration data version is now %d (offline change)\n",
        static_cast<int>(v));
    if (h->commit_type == CL_CONFIG_COMMIT_MEMORY)
        return 0;
    void *image = nullptr;
    size_t len = 0;
    int rc = cdb_db_mem_to_flat(&image, &len, log);
    if (rc != 0)
        return rc;
    if (h->commit_type == CL_CONFIG_COMMIT_OFFLINE_UPDATE) {
        hm_free(h->image);
        h->image = image;
        h->image_length = len;
        return 0;
    }
    // The count of applied configurations alone does not make a change:
    // an apply raises it every time.
    if (!stored_image.empty() &&
        cdb_images_equivalent(image, len, stored_image.data(), stored_image.size(), "/applied_configuration_version") &&
        nodes_hold(h, cdb_db_flat_cdb_data_version(stored_image.data()))) {
        // Nothing would change on disk: the files and the data version stay.
        hm_free(image);
        hm_thread_mutex_lock(&cdb_misc_info_lock);
        cdb_data_version = cdb_db_flat_cdb_data_version(stored_image.data());
        hm_thread_mutex_unlock(&cdb_misc_info_lock);
        LOG(log, CL_LOG_ACTION, 3, "The committed configuration equals the stored one; no file written.\n");
        return ENODATA;
    }
    rc = write_image(h, image, len, log);
    if (rc == 0) {
        auto *b = static_cast<unsigned char *>(image);
        stored_image.assign(b, b + len);
    }
    hm_free(image);
    return rc;
}

} // namespace

int cdb_external_load_cdb(cl_config_handle *h, cl_clogh *log)
{
    OpenedNode src;
    if (h->mode == CL_CONFIG_MODE_OFFLINE &&
        newest_node(h->com, &src, "Failed to open handle to node %s\n", log) != 0)
        return -1;
    void *buf = nullptr;
    size_t len = 0;
    // Inside the configuration daemon the file is this node's own.
    cl_com_handle *from = h->mode == CL_CONFIG_MODE_OFFLINE ? src.h : nullptr;
    int rc = cdb_node_file_read(from, h->file_name, &buf, &len, nullptr, log);
    int err = errno;
    std::string source = "local node";
    if (from) {
        const char *n = cl_com_see_node_name(from);
        source = n ? n : "";
    }
    src.release();
    reset_tree();
    if (rc == 0 && len == 0) {
        LOG(log, CL_LOG_ACTION, 3, "cdb_external_load_cdb - zero length CDB file\n");
        err = ENOENT;
        rc = -1;
    } else if (rc == 0) {
        rc = cdb_db_flat_to_mem(buf, len, h->file_name, source.c_str(), log);
        if (rc == 0) {
            auto *b = static_cast<unsigned char *>(buf);
            stored_image.assign(b, b + len);
        } else {
            // A refused image leaves nothing behind: an empty tree for
            // cl_config_connect_create.
            reset_tree();
            err = rc == CDB_E_BAD_IMAGE ? EILSEQ : rc;
        }
    }
    hm_free(buf);
    if (rc != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 3, "cdb_external_load_cdb - Error reading CDB file: %s\n",
            strerror(err));
        errno = err;
    }
    return rc;
}

int cl_config_newest_node_name(cl_com_handle *com, char *buf, size_t size, cl_clogh *log)
{
    OpenedNode src;
    if (size == 0 || newest_node(com, &src, "Failed to open handle to node %s\n", log) != 0)
        return -1;
    const char *n = src.h != nullptr ? cl_com_see_node_name(src.h) : nullptr;
    snprintf(buf, size, "%s", n != nullptr ? n : "");
    return 0;
}

int cdb_external_write_temp_cdb(cl_config_handle *h, cl_clogh *log)
{
    OpenedNode src;
    if (newest_node(h->com, &src, "Failed to open handle to node %s.\n", log) != 0)
        return -1;
    cf_file_attr attr{};
    size_t size = 20000;
    // Only a regular file lends its attributes: the probe is always one.
    if (cdb_node_file_attributes(src.h, h->file_name, &attr, log) == 0 && S_ISREG(attr.mode)) {
        if (attr.size != 0)
            size = 2 * static_cast<size_t>(attr.size);
    } else {
        attr = db_file_attrs;
    }
    src.release();
    bool every = h->commit_type == CL_CONFIG_COMMIT_NORMAL;
    OpenedNode self;
    cl_com_handle *target = h->com;
    if (!every) {
        if (local_node(h, &self) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to open local node: %s \n", strerror(errno));
            return -1;
        }
        target = self.h;
    }
    std::string probe = std::string(h->file_name) + ".tmp";
    void *zeros = hm_alloc(size);
    memset(zeros, 0, size);
    int rc = cdb_node_file_write(target, probe.c_str(), zeros, size, &attr, log);
    int err = errno;
    hm_free(zeros);
    if (rc != 0)
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            every ? "A temporary configuration file (%s) cannot be written to disk on one or "
                    "more nodes: %s\n"
                  : "A temporary configuration file (%s) cannot be written to disk on the local "
                    "node: %s\n",
            probe.c_str(), strerror(err));
    auto cannot_remove = [&](int e) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            every ? "A temporary configuration file (%s) cannot be removed from one or more "
                    "nodes: %s \n"
                  : "A temporary configuration file (%s) cannot be removed from the local node: "
                    "%s\n",
            probe.c_str(), strerror(e));
    };
    int rc2 = cdb_node_file_write(target, probe.c_str(), nullptr, 0, &attr, log);
    int err2 = errno;
    if (rc2 != 0)
        cannot_remove(err2);
    // Emptied, the probe has done its work: it goes, so that a completed
    // commit leaves nothing beside the database. (An empty probe a node
    // keeps when it cannot be removed is harmless; only logged.)
    if (rc2 == 0 && cdb_node_file_remove(target, probe.c_str(), log) != 0)
        cannot_remove(errno);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    errno = err2;
    return rc2;
}

void cdb_external_forget_stored_image(void) { stored_image.clear(); }

int cdb_external_delete_cdb(cl_config_handle *h, cl_clogh *log)
{
    stored_image.clear();
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid target for external CDB load: %d\n", h->mode);
        return EINVAL;
    }
    cl_com_handle *target = nullptr;
    bool opened = false;
    if (cluster_target(h, &target, &opened, log) != 0)
        return -1;
    int rc = 0;
    if (cdb_node_file_write(target, h->file_name, nullptr, 0, &db_file_attrs, log) != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Problem writing empty configuration file %s\n",
            h->file_name);
        rc = CDB_E_FILE_NOT_WRITTEN;
    }
    if (opened)
        cl_com_close_cluster(target);
    return rc;
}

namespace {

// The in-process commit of the handle's transaction with its commit type:
// 0 (committed and written or kept), 3002 (committed, a file not written),
// or the engine's refusal (nothing changed). *served is false when no
// commit was attempted (unknown transaction, begin or descriptor failure).
int offline_commit(cl_config_handle *h, bool *served, cl_clogh *log)
{
    *served = false;
    if (!cdb_lookup_trans(&transactions, &h->id)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to lookup transaction to commit the change.\n");
        return ENOENT;
    }
    cdb_add_data_version_op_to_trans(h);
    // The record may only be looked up after the version operation: that
    // goes through the client calls, which find it again by id.
    cdb_trans *req = cdb_lookup_trans(&transactions, &h->id);
    size_t size = cdb_trans_descriptor_size(req);
    void *desc = hm_alloc(size);
    cdb_trans_to_descriptor(req, desc);
    cdb_trans *et = nullptr;
    int rc = cdb_db_begin_transaction(&h->id, &et, log);
    if (rc != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 2, "cdb_external_access - begin failed.\n");
        hm_free(desc);
        // The client forgets the id: its record must not block every
        // later begin.
        cdb_destroy_trans(&transactions, req);
        return rc;
    }
    rc = cdb_descriptor_to_trans(desc, size, et, log);
    hm_free(desc);
    if (rc != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 2,
            "cdb_external_access - transaction descriptor conversion failed\n");
        cdb_destroy_trans(&db_transactions, et);
        cdb_destroy_trans(&transactions, req);
        return rc;
    }
    *served = true;
    bool reload = false;
    cl_rw_lock_write(cdb_db_lock);
    rc = cdb_db_prepare(et, CDB_DB_TRANS_PREPARING, log);
    if (rc != 0) {
        cdb_db_rollback(&h->id, log);
    } else if ((rc = cdb_db_commit(&h->id, log)) != 0) {
        reload = true;
    } else {
        rc = store_committed(h, log);
        int crc = cdb_db_clear(&h->id, log);
        if (rc == 0)
            rc = crc;
    }
    if ((et = cdb_lookup_trans(&db_transactions, &h->id)))
        cdb_destroy_trans(&db_transactions, et);
    if ((req = cdb_lookup_trans(&transactions, &h->id)))
        cdb_destroy_trans(&transactions, req);
    if (reload) {
        // Memory and file must agree: the stored image replaces whatever
        // the failed commit left, in an emptied tree.
        int saved = errno;
        cdb_external_load_cdb(h, log);
        errno = saved;
    }
    cl_rw_lock_unlock(cdb_db_lock);
    return rc;
}

} // namespace

int cdb_external_access(void *req, size_t len, void **reply, size_t *reply_len,
                        cl_config_handle *h, cl_clogh *log)
{
    *reply = nullptr;
    *reply_len = 0;
    if (len < CONFP_HEADER_SIZE || confp_get32(req, CONFP_OFF_TYPE) != CONFP_COMMIT_REQ)
        return cdb_proxy_internal(req, len, 0, reply, reply_len, log);
    cdb_trans_id id;
    memcpy(&id, static_cast<unsigned char *>(req) + CONFP_OFF_ID, sizeof id);
    if (memcmp(&id, &h->id, sizeof id) != 0) {
        // The commit serves the handle's transaction only.
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to lookup transaction to commit the change.\n");
        return ENOENT;
    }
    bool served = false;
    int status = offline_commit(h, &served, log);
    if (!served)
        return status ? status : EPROTO;
    cdb_alloc_msg(CONFP_HEADER_SIZE, CONFP_COMMIT_REP, reply);
    confp_put32(*reply, CONFP_OFF_F, static_cast<uint32_t>(status));
    if (status == 0)
        memcpy(static_cast<unsigned char *>(*reply) + CONFP_OFF_ID, &id, sizeof id);
    *reply_len = CONFP_HEADER_SIZE;
    return 0;
}

namespace {

// A node whose cluster is down and whose configuration daemon answers:
// its file is not kept by a cluster daemon.
bool offline_node(cl_com_handle *n)
{
    return cl_com_cluster_running(n) == 0 && cl_com_cluster_busy(n) == 0 &&
           cl_com_target_available(n, CL_COM_OFFLINE_TARGET) == 1;
}

bool any_offline_node(cl_com_handle *clh, cl_clogh *log)
{
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0]) {
        cl_com_handle *n = cl_com_open_node(clh, name, nullptr, log);
        if (!n)
            continue;
        bool off = offline_node(n);
        cl_com_close_node(n);
        if (off)
            return true;
    }
    return false;
}

int not_updated(void)
{
    errno = CDB_W_OFFLINE_NODES_NOT_UPDATED;
    return -1;
}

} // namespace

int cdb_external_update_offline_nodes(cl_config_handle *h, const void *image, size_t len,
                                      void *req, size_t req_len, cl_clogh *log)
{
    if (cl_com_is_cluster(h->com) != 1) {
        LOG(log, CL_LOG_ACTION, 3,
            "Don't update offline nodes when transaction is to a local node handle.\n");
        return 0;
    }
    if (!any_offline_node(h->com, log))
        return 0;
    reset_tree();
    int rc = cdb_db_flat_to_mem(const_cast<void *>(image), len, h->file_name, "local node", log);
    if (rc != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Error reading configuration file: %s\n", strerror(rc));
        return not_updated();
    }
    // Replay the client's copy of the transaction on the pre-commit image;
    // the handle stays offline on the result.
    h->commit_type = CL_CONFIG_COMMIT_OFFLINE_UPDATE;
    h->mode = CL_CONFIG_MODE_OFFLINE;
    memcpy(&h->id, static_cast<unsigned char *>(req) + CONFP_OFF_ID, sizeof h->id);
    void *reply = nullptr;
    size_t reply_len = 0;
    rc = cdb_external_access(req, req_len, &reply, &reply_len, h, log);
    memset(&h->id, 0, sizeof h->id);
    if (rc != 0) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0,
            "Can not access the offline configuration database due to error %d\n", rc);
        return not_updated();
    }
    uint32_t status = confp_get32(reply, CONFP_OFF_F);
    hm_free(reply);
    if (status != 0 || !h->image) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0,
            "The change could not be replayed for the offline nodes (status %d)\n",
            static_cast<int>(status));
        return not_updated();
    }
    bool failed = false;
    char name[CL_COM_NAME_MAX] = "";
    for (;;) {
        if (cl_com_get_next_node_name(h->com, name, sizeof name) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to get next node handle: %s.\n",
                strerror(errno));
            failed = true;
            break;
        }
        if (!name[0])
            break;
        cl_com_handle *n = cl_com_open_node(h->com, name, nullptr, log);
        if (!n)
            continue;
        if (offline_node(n)) {
            if (cdb_node_file_write(n, h->file_name, h->image, h->image_length, &db_file_attrs,
                                    log) == 0) {
                LOG(log, CL_LOG_ACTION, 3,
                    "Updated configuration file on offline node %s (length = %d)\n", name,
                    static_cast<int>(h->image_length));
            } else {
                LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Problem writing configuration file %s to node %s: %s\n",
                    h->file_name, name, strerror(errno));
                failed = true;
            }
        }
        cl_com_close_node(n);
    }
    hm_free(h->image);
    h->image = nullptr;
    h->image_length = 0;
    return failed ? not_updated() : 0;
}

int cl_config_p_lock(cl_config_handle *h, cl_clogh *log)
{
    if (!h->com)
        return 0; // this node's file only, outside any cluster
    if (cl_com_is_node(h->com) == 1) {
        if (cdb_config_lock_node(h->com, log) != 0) {
            LOG(log, CL_LOG_ACTION, 0, "Unable to lock node configuration lock.\n");
            return -1;
        }
        return 0;
    }
    if (cdb_config_lock_cluster(h->com, log) != 0) {
        LOG(log, CL_LOG_EVENT, 0, "Unable to lock cluster configuration lock.\n");
        LOG(log, CL_LOG_EVENT, 0,
            "Either another configuration operation is in progress or the cluster is reforming\n");
        return -1;
    }
    return 0;
}

void cl_config_p_unlock(cl_config_handle *h, cl_clogh *log)
{
    if (!h->com)
        return;
    if (cl_com_is_node(h->com) == 1)
        cdb_config_unlock_node(h->com, log);
    else
        cdb_config_unlock_cluster(h->com, log);
}
