// The utility-daemon supervisor bound to the daemon's local IPC server,
// timers and process end.
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "cm2/cm2.h"
#include "daemon/hxcored.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "config/model/cf_globals.h"
#include "lcomm/cl_local_srv.h"
#include "utd/cld_utd_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/linux/hm_sys.h"

namespace {

int utd_send_e(uint32_t port, const void *data, size_t length, uint32_t flags, const struct timeval *timeout,
               void *key, cl_event_queue *queue)
{
    return cl_local_srv_send_e(port, CL_LOCAL_SVC_UTD, data, length, flags, timeout, key, queue);
}

int utd_send_lent_e(uint32_t port, const struct iovec *parts, size_t count, uint32_t flags,
                    const struct timeval *timeout, void *key, cl_event_queue *queue, void (*release)(void *),
                    void *release_arg)
{
    return cl_local_srv_send_lent_e(port, CL_LOCAL_SVC_UTD, parts, count, flags, timeout, key, queue, release,
                                    release_arg);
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

// The daemons run as services of the service monitor, which puts its start
// behind cld_hooks (set with its module, before the supervisor's).
int utd_service_start(const char *name, const char *command, const char *directory, char *const env[],
                      void *user_data, cl_event_queue *queue)
{
    if (cld_hooks.ss_utd_service_start == nullptr) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTD, "Utility daemon %s: the service monitor is not built\n",
                name);
        return ENOSYS;
    }
    return cld_hooks.ss_utd_service_start(name, command, directory, env, user_data, queue);
}

const cl_utd_srv_ops daemon_ops = {utd_service_start, cl_local_srv_reply, utd_send_e, cl_local_srv_free,
                                   utd_timer_start,  utd_timer_stop,     utd_exit,   utd_stop_node,
                                   utd_send_lent_e,  cl_local_srv_set_send_buffer};

// The daemon's modules reach the supervisor through cld_hooks.
int hook_start(const char *name, const char *command, cl_event_queue *queue, int flags)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(command, path, sizeof path) != 0 || access(path, X_OK) != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTD, "Utility daemon %s: %s is not installed\n", name,
                command);
        return CLD_UTD_NOT_INSTALLED;
    }
    if (utd_srv_daemon_state(name) != 0) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTD, "Utility daemon %s registered twice\n", name);
        return -1;
    }
    cl_utd_srv_start_e(name, command, queue, nullptr, flags != 0 ? CL_UTD_ON_DEMAND : 0);
    return 0;
}

void add_pair(yo *node, const char *name, void *arg)
{
    const char *v = yo_is_string(node) ? yo_string_get(node) : nullptr;
    if (v != nullptr)
        cl_utd_msg_set_str_value(static_cast<cl_utd_msg *>(arg), name, v);
}

int hook_send(const char *name, const char *type, yo *keys, const void *data, size_t len, int want_reply,
              void (*release)(void *), void *release_arg)
{
    if (utd_srv_daemon_state(name) != UTD_USER_RUNNING || len > UINT32_MAX) {
        if (release != nullptr)
            release(release_arg);
        return -1;
    }
    cl_utd_msg *m = cl_utd_request_msg_create(type);
    if (keys != nullptr)
        yo_map_each(keys, add_pair, m);
    // Lent, not copied. Bytes given up with release are sent from where
    // they lie; borrowed ones are encoded before the send below returns.
    if (release != nullptr)
        cl_utd_msg_lend_held_binary_value(m, data, uint32_t(len), release, release_arg);
    else if (data != nullptr && len > 0)
        cl_utd_msg_lend_binary_value(m, data, uint32_t(len));
    cl_utd_srv_send_e(name, m, want_reply ? CL_UTD_REPLY : CL_UTD_NO_REPLY, nullptr);
    return 0;
}

int hook_shutdown(const char *name, int seconds)
{
    if (utd_srv_daemon_state(name) == 0)
        return -1;
    cl_utd_srv_shutdown_e(name, seconds > 0 ? uint32_t(seconds) : 1);
    return 0;
}

} // namespace

void utd_srv_install_hooks(void)
{
    cld_hooks.utd_srv_start = hook_start;
    cld_hooks.utd_srv_send = hook_send;
    cld_hooks.utd_srv_shutdown = hook_shutdown;
}

void utd_srv_init(void)
{
    cl_event_queue *queue = cl_create_event_queue("Utility Daemons", utd_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(nullptr, CL_MOD_UTD, queue != nullptr);
    utd_srv_start(queue, &daemon_ops, static_cast<uint32_t>(getpid()));
    int rc = cl_local_srv_bind_e(CL_LOCAL_SVC_UTD, queue, CL_LOCAL_EVENT | CL_LOCAL_DEFAULT_SECURITY);
    CL_CASSERT(nullptr, CL_MOD_UTD, rc == 0);
}
