// Configuration locks for the offline database (see cdb_config_lock.h).
#include "cdb/cdb_config_lock.h"

#include <cerrno>

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

int unavailable(cl_clogh *log)
{
    LOG(log, CL_LOG_INTERNAL_ERROR, 1, "Configuration locks are not available in this library\n");
    errno = ENOSYS;
    return -1;
}

} // namespace

int cdb_config_lock_node(cl_com_handle *, cl_clogh *log)
{
    return unavailable(log);
}

int cdb_config_lock_cluster(cl_com_handle *, cl_clogh *log)
{
    return unavailable(log);
}

void cdb_config_unlock_node(cl_com_handle *, cl_clogh *) {}

void cdb_config_unlock_cluster(cl_com_handle *, cl_clogh *) {}
