// Status-database client hooks of the node access layer (see
// cl_sdb_client.h).
#include "sdbapi/cl_sdb_client.h"

#include <string.h>
#include <unistd.h>

#include "lcomm/cl_local.h"
#include "utils/cl_log_modules.h"

namespace {

bool started = false;
pid_t client_id = 0;

// Change notifications are dropped until the status-database client
// keeps a view to apply them to.
void notification_handler(lcomm_msg *msg)
{
    cl_local_cl_free(&msg);
}

} // namespace

int cl_sdb_init(void)
{
    if (started)
        return CL_SDB_E_ALREADY;
    if (cl_local_cl_bind(LCOMM_SERVICE_SDB, notification_handler, CL_LOCAL_BIND_FLAGS, nullptr) != 0)
        return CL_SDB_E_BIND;
    client_id = getpid();
    started = true;
    return 0;
}

int cl_sdb_cl_com_lookup_status(int, cl_list2 *requests, cl_list2 *, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_SDB, requests != nullptr && cl_list2_size(requests) > 0);
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_SDB, "Could not send message to local hxcored: %s\n",
            "status requests are not available in this build");
    return CL_SDB_E_SEND;
}

int cl_sdb_cl_com_get_status(int, int type, const char *name, uint32_t *size, void **value)
{
    CL_CASSERT(nullptr, CL_MOD_SDB, type >= CL_SDB_TYPE_MIN && type <= CL_SDB_TYPE_MAX);
    CL_CASSERT(nullptr, CL_MOD_SDB, name != nullptr && name[0] != 0);
    CL_CASSERT(nullptr, CL_MOD_SDB, size != nullptr && value != nullptr);
    return CL_SDB_E_SEND;
}
