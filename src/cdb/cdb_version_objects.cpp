// Version objects added to transactions: "/configuration_data_version"
// (the data version the transaction produces), "/applied_configuration_version"
// (count of applied cluster configurations) and the module versions. They
// work through the client calls, so any handle mode behaves alike.
// Values are 4-byte numbers in host order; module versions are texts with
// their terminating zero.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cdb/cdb_engine.h"
#include "cdb/cl_config.h"
#include "utils/core/cl_thread.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

const module_version_row module_version_map[] = {
    {"/cluster/security", "A.3.0.0", "/cluster/security", 0},
    {"PACKAGE_MANAGER_MODULE_VERSION", "A.02.00", "/module_versions/PACKAGE_MANAGER_MODULE_VERSION", 1},
    {"CM_RCOMM_MODULE_VERSION", "A.02.00", "/module_versions/CM_RCOMM_MODULE_VERSION", 1},
    {nullptr, nullptr, nullptr, 0},
};

namespace {

const char data_version_path[] = "/configuration_data_version";
const char applied_version_path[] = "/applied_configuration_version";

uint32_t value_word(const cl_config_object *co)
{
    uint32_t v = 0;
    if (cl_config_get_value_size(co) >= 4)
        memcpy(&v, cl_config_get_value(co), 4);
    return v;
}

// Create or update of a 4-byte object: `found` is the set of the lookup or
// null. 0, or -1 with errno when refused.
int put_word(cl_config_handle *h, cl_config_object_set *found, const char *path, uint32_t v,
             cl_clogh *log)
{
    int rc;
    if (found) {
        cl_config_object *co = cl_config_first_object(found);
        cl_config_set_value(co, &v, 4);
        rc = cl_config_update(h, co, log);
    } else {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        cl_config_set_value(co, &v, 4);
        rc = cl_config_create(h, co, log);
        cl_config_destroy_object(co);
    }
    return rc;
}

} // namespace

void cdb_add_data_version_op_to_trans(cl_config_handle *h)
{
    if (h->commit_type == CL_CONFIG_COMMIT_LOCAL)
        return;
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    uint32_t current = cdb_data_version;
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    cl_config_object_set *set = cl_config_lookup(h, data_version_path, 0, nullptr);
    if (set) {
        uint32_t stored = value_word(cl_config_first_object(set));
        if (stored != current) {
            LOG(nullptr, CL_LOG_ACTION, 0, "Configured Data Version %d does not match Global Data Version %d\n",
                static_cast<int>(stored), static_cast<int>(current));
            LOG(nullptr, CL_LOG_ACTION, 0,
                "This is expected when the cluster contains nodes with different Hexmoor revisions\n");
        }
    }
    // A refusal (the transaction already changes the object itself) leaves
    // the transaction as it is; the commit then carries the caller's value.
    if (put_word(h, set, data_version_path, current + 1, nullptr) != 0)
        LOG(nullptr, CL_LOG_INTERNAL_ERROR, 1,
            "Unable to add the data version to the transaction: %s\n", strerror(errno));
    if (set)
        cl_config_destroy_object_set(set);
}

int cdb_add_applied_version_op_to_trans(cl_config_handle *h, cl_clogh *log)
{
    cl_config_object_set *set = cl_config_lookup(h, applied_version_path, 0, log);
    uint32_t v = set ? value_word(cl_config_first_object(set)) + 1 : 1;
    int rc = put_word(h, set, applied_version_path, v, log);
    if (set)
        cl_config_destroy_object_set(set);
    return rc == 0 ? 0 : -1;
}

void module_version_add_versions_to_trans(cl_config_handle *h, cl_clogh *log)
{
    for (const module_version_row *r = module_version_map; r->module; ++r) {
        if (!r->in_transactions)
            continue;
        cl_config_object_set *set = cl_config_lookup(h, r->path, 0, log);
        if (set) {
            cl_config_destroy_object_set(set);
            continue;
        }
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, r->path);
        cl_config_set_value(co, r->version, static_cast<int>(strlen(r->version)) + 1);
        LOG(log, CL_LOG_ACTION, 3, "cf_create_object - Creating object %s.\n", r->path);
        if (cl_config_create(h, co, log) != 0)
            LOG(log, CL_LOG_ACTION, 1, "Failed to create config object due to error:%s.\n",
                strerror(errno));
        cl_config_destroy_object(co);
    }
}
