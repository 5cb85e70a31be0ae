// The offline database (see cdb_offline.h): load, disk probe, in-process
// commit and emptying of the database file, plus the requests a handle
// serves in process. Callers: the cl_config_ client only.
#include "cdb/cdb_offline.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_access.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_errno.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_node_file.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "utils/cl_rwlock.h"
#include "utils/cl_thread.h"
#include "utils/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

const cdb_file_attributes db_file_attrs = {0, 0100600, 0, 0};

// Fresh empty database (the root only, data version 0).
void reset_tree()
{
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    cdb_data_version = 0;
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    else
        cdb_create_root(nullptr);
}

// Writes the image to the nodes of the commit type. 0 or 3002.
int write_image(cl_config_handle *h, const void *image, size_t len, cl_clogh *log)
{
    if (cdb_node_file_write(h->file_name, image, len, &db_file_attrs) == 0)
        return 0;
    int err = errno;
    if (h->commit_type == CL_CONFIG_COMMIT_LOCAL)
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            "Unable to write configuration file %s to the local node.\n", h->file_name);
    else
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to write configuration file %s: %s\n",
            h->file_name, strerror(err));
    return CDB_E_FILE_NOT_WRITTEN;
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
    rc = write_image(h, image, len, log);
    hm_free(image);
    return rc;
}

} // namespace

int cdb_external_load_cdb(cl_config_handle *h, cl_clogh *log)
{
    void *buf = nullptr;
    size_t len = 0;
    int rc = cdb_node_file_read(h->file_name, &buf, &len);
    int err = errno;
    reset_tree();
    if (rc == 0 && len == 0) {
        LOG(log, CL_LOG_ACTION, 3, "cdb_external_load_cdb - zero length CDB file\n");
        err = ENOENT;
        rc = -1;
    } else if (rc == 0) {
        rc = cdb_db_flat_to_mem(buf, len, h->file_name, "local node", log);
        if (rc != 0) {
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

int cdb_external_write_temp_cdb(cl_config_handle *h, cl_clogh *log)
{
    cdb_file_attributes attr{};
    size_t size = 20000;
    if (cdb_node_file_attributes(h->file_name, &attr) == 0) {
        if (attr.size != 0)
            size = 2 * static_cast<size_t>(attr.size);
    } else {
        attr = db_file_attrs;
    }
    std::string probe = std::string(h->file_name) + ".tmp";
    bool every = h->commit_type == CL_CONFIG_COMMIT_NORMAL;
    void *zeros = hm_alloc(size);
    memset(zeros, 0, size);
    int rc = cdb_node_file_write(probe.c_str(), zeros, size, &attr);
    int err = errno;
    hm_free(zeros);
    if (rc != 0)
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            every ? "A temporary configuration file (%s) cannot be written to disk on one or "
                    "more nodes: %s\n"
                  : "A temporary configuration file (%s) cannot be written to disk on the local "
                    "node: %s\n",
            probe.c_str(), strerror(err));
    int rc2 = cdb_node_file_write(probe.c_str(), nullptr, 0, &attr);
    int err2 = errno;
    if (rc2 != 0)
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1,
            every ? "A temporary configuration file (%s) cannot be removed from one or more "
                    "nodes: %s \n"
                  : "A temporary configuration file (%s) cannot be removed from the local node: "
                    "%s\n",
            probe.c_str(), strerror(err2));
    if (rc != 0) {
        errno = err;
        return -1;
    }
    errno = err2;
    return rc2;
}

int cdb_external_delete_cdb(cl_config_handle *h, cl_clogh *log)
{
    if (h->mode != CL_CONFIG_MODE_OFFLINE) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid target for external CDB load: %d\n", h->mode);
        return EINVAL;
    }
    if (cdb_node_file_write(h->file_name, nullptr, 0, &db_file_attrs) != 0) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Problem writing empty configuration file %s\n",
            h->file_name);
        return CDB_E_FILE_NOT_WRITTEN;
    }
    return 0;
}

int cdb_offline_commit(cl_config_handle *h, bool *served, cl_clogh *log)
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

int cdb_offline_begin(cdb_trans_id *id, cl_clogh *log)
{
    return cdb_acc_begin(id, 0, log);
}

int cdb_offline_rollback(const cdb_trans_id *id, cl_clogh *log)
{
    return cdb_acc_rollback(id, log);
}

int cdb_offline_change(const cdb_trans_id *id, uint32_t kind, const cl_config_object *first,
                       const cl_config_object *second, cl_clogh *log)
{
    switch (kind) {
    case CDB_OP_CREATE:
        return cdb_acc_create(id, first, first->value, first->value_size, log);
    case CDB_OP_DELETE:
        return cdb_acc_delete(id, first, log);
    case CDB_OP_DELETE_ALL:
        return cdb_acc_delete_all(id, first, log);
    case CDB_OP_UPDATE:
        return cdb_acc_update(id, first, first->value, first->value_size, log);
    case CDB_OP_LINK:
        return cdb_acc_link(id, first, second, log);
    case CDB_OP_UNLINK:
        return cdb_acc_unlink(id, first, second, log);
    }
    return EINVAL;
}

int cdb_offline_lookup(int kind, const char *pattern, uint32_t flags, cl_config_object_set *set,
                       cl_clogh *log)
{
    if (kind == 0)
        return cdb_acc_lookup(pattern, flags, set, log);
    if (kind == 1)
        return cdb_acc_lookup_kids(pattern, set, log);
    return cdb_acc_lookup_links(pattern, set, static_cast<int>(flags), log);
}

uint32_t cdb_offline_data_version(void)
{
    return cdb_acc_get_data_version();
}
