// The utility-daemon supervisor bound to the daemon's local IPC server,
// timers and process end.
#include <errno.h>
#include <unistd.h>

#include "cm2/cm2.h"
#include "config/cf_globals.h"
#include "lcomm/cl_local_srv.h"
#include "servsen/cld_servsen.h"
#include "utd/cld_utd_srv.h"
#include "utils/cl_event.h"
#include "utils/cl_log.h"
#include "utils/cl_log_modules.h"
#include "utils/cl_timer.h"
#include "utils/linux/hm_sys.h"

namespace {

int utd_send_e(uint32_t port, const void *data, size_t length, uint32_t flags, const struct timeval *timeout,
               void *key, cl_event_queue *queue)
{
    return cl_local_srv_send_e(port, CL_LOCAL_SVC_UTD, data, length, flags, timeout, key, queue);
}

void utd_timer_start(const char *name, int32_t index, uint32_t seconds, cl_event_queue *queue, void *data)
{
    cl_timer2_start_indexed_secs_e(name, index, seconds, queue, data);
}

void utd_timer_stop(const char *name, int32_t index)
{
    cl_timer2_stop_indexed(name, index);
}

void utd_exit(int status)
{
    hm_exit(status);
}

void utd_stop_node(const char *reason)
{
    cl_kill(bc_local_node_id, 0, reason);
}

const cl_utd_srv_ops daemon_ops = {cld_ss_utd_service_start, cl_local_srv_reply, utd_send_e, cl_local_srv_free,
                                   utd_timer_start,  utd_timer_stop,     utd_exit,   utd_stop_node};

} // namespace

void utd_srv_init(void)
{
    cl_event_queue *queue = cl_create_event_queue("Utility Daemons", utd_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(nullptr, CL_MOD_UTD, queue != nullptr);
    utd_srv_start(queue, &daemon_ops, static_cast<uint32_t>(getpid()));
    int rc = cl_local_srv_bind_e(CL_LOCAL_SVC_UTD, queue, CL_LOCAL_EVENT | CL_LOCAL_DEFAULT_SECURITY);
    CL_CASSERT(nullptr, CL_MOD_UTD, rc == 0);
}
