// The status database server bound to the daemon's local IPC server.
#include <stddef.h>
#include <stdint.h>

#include "cm2/cm2.h"
#include "config/model/cf_globals.h"
#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

int sdb_send_e(uint32_t port, const void *data, size_t length, uint32_t flags,
               const struct timeval *timeout, void *key, cl_event_queue *queue)
{
    return cl_local_srv_send_e(port, CL_LOCAL_SVC_SDB, data, length, flags, timeout, key, queue);
}

void sdb_halt(const char *reason)
{
    cl_kill(bc_local_node_id, 0, reason);
}

const srv_sdb_ops daemon_ops = {
    cl_local_srv_reply, sdb_send_e, cl_local_srv_port_bind_e, cl_local_srv_disconnect,
    cl_local_srv_free, cl_local_port_peer_pid, sdb_halt,
};

} // namespace

void srv_sdb_init(void)
{
    cl_event_queue *queue = cl_create_event_queue("sdbapi", srv_sdb_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    srv_sdb_start(queue, &daemon_ops);
    if (cl_local_srv_bind_e(CL_LOCAL_SVC_SDB, queue, CL_LOCAL_EVENT | CL_LOCAL_CUSTOM_SECURITY) != 0) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA, "SDBAPI local communication bind failed.\n");
        CL_CABORT(CL_MOD_STA, "SDBAPI local comm initialization failed.");
    }
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA, "Binding of srv_sdb_services_requests successful.\n");
}
