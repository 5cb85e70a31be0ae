// The package manager's outward calls in the daemon: remote port 2 of
// group messaging, negative acknowledgements, timers, the step barrier,
// kills, the service link, module versions, the status callback and the
// configuration-change callbacks.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "cdb/cld_config_daemon.h"
#include "cdb/cdb_tree.h"
#include "cm2/cm2.h"
#include "cm2/hxcored_cm2.h"
#include "daemon/cl_rlog.h"
#include "gmsg/gmsg.h"
#include "module_version/module_version.h"
#include "pkg/pm_private.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/core/cl_timer.h"

namespace {

int comm_bind(cl_event_queue *queue) { return cl_comm_bind_e(1, PM_REMOTE_PORT, queue); }

int comm_send(const uint32_t *nodes, uint32_t count, const void *data, uint32_t length, uint32_t flags, void *key,
              cl_event_queue *reply_queue)
{
    return cl_comm_send_e(1, PM_REMOTE_PORT, nodes, count, data, length, 0, flags, key, reply_queue);
}

int send_nack(const cl_comm_msg_t *msg, int reason) { return cl_send_nack(msg, reason, 0, nullptr, 0); }

void timer_start(const char *name, int32_t index, uint32_t secs, cl_event_queue *queue, void *data)
{
    cl_timer2_start_indexed_secs_e(name, index, secs, queue, data);
}

void timer_stop(const char *name, int32_t index) { cl_timer2_stop_indexed(name, index); }

int kill_node(uint32_t node_id, int reason, const char *text)
{
    cl_kill(node_id, reason, text);
    return 0;
}

int sync_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

int service_start(const char *service_name, uint32_t package_id, const char *path, const char *command,
                  const char *directory, char *const *env, int32_t restart_limit, uint32_t service_flags,
                  uint32_t sdb_type, void *cookie, cl_event_queue *queue, const char *pkg_op, const char *pkg_name)
{
    return ss_service_start_e(service_name, package_id, 0, path, command, directory, env, restart_limit,
                              service_flags, sdb_type, cookie, queue, pkg_op, pkg_name);
}

void declare_module_version(const char *module_id)
{
    module_version_set_supported(module_id, nullptr);
    module_version_reg_callback(module_id, nullptr);
}

int cluster_status_callback(cl_event_queue *queue)
{
    return st_set_callback_e(0, ST_CLUSTER, CLUSTER_STATUS_NAME, 50, nullptr, queue, 0);
}

int config_callback(const char *pattern, cl_event_queue *queue)
{
    return cl_config_create_callback_e(nullptr, "Package Manager CDB Callback", pattern, CDB_LOOKUP_SUBTREE, 1,
                                       nullptr, queue, nullptr);
}

int script_status_callback(cl_event_queue *queue)
{
    return st_set_callback_e(0, ST_PKG_SCRIPT, nullptr, 50, nullptr, queue, ST_CALLBACK_ALL_NAMES);
}

int service_status_callback(uint32_t type, cl_event_queue *queue)
{
    return st_set_callback_e(0, type, nullptr, 50, nullptr, queue, ST_CALLBACK_ALL_NAMES);
}

void rlog(int log_class, const char *text) { cl_rlog(log_class, CL_MOD_PKG, "%s", text); }

} // namespace

const pm_env pm_default_env = {
    comm_bind,
    comm_send,
    cl_comm_reply,
    send_nack,
    timer_start,
    timer_stop,
    cl_sync_e,
    kill_node,
    cl_kill_failfast,
    sync_file,
    service_start,
    ss_service_halt_e,
    ss_reset_restart_count_e,
    ss_service_maintenance_e,
    declare_module_version,
    cluster_status_callback,
    config_callback,
    rlog,
    script_status_callback,
    module_version_get_configured,
    service_status_callback,
    cl_comm_hold_sends,
    cl_comm_batch_sends,
};

const pm_env *pm_env_now = &pm_default_env;

void pm_set_env(const pm_env *env) { pm_env_now = env != nullptr ? env : &pm_default_env; }
