// The agent daemons' common start and answers on the assistant-daemon
// channel (utd/cl_utd2.h): hxgresd, hxdrilld and hxreservd start the same
// way and answer hxcored's "init" and "shutdown" the same way; only their
// names, lines and modules differ.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "utd/cl_utd2.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/cl_msg.h"

namespace {

const char *const kChannelUser = "hxcored_utd2";
bool channel_read = false;

} // namespace

void cl_utd2_agent_start(const cl_utd2_agent *a)
{
    cl_setup_signals_and_logging_sigsafe(a->level_var, a->file_var, a->name);
    cl_clog(nullptr, CL_LOG_ACTION, 0, a->module, "%s", a->initializing);
    if (cl_open_pid_file(a->name, nullptr) != 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, a->module, "Failed to open pid file %s (%d, %s)\n", a->name, err,
                strerror(err));
        exit(1);
    }
    if (cl_daemon_apply_nofile_limit() != 0)
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, a->module, "Unable to set resource limit on file descriptors: %s\n",
                strerror(errno));
    if (hm_sched_fns[HM_SCHED_HIGH_REALTIME]() != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, a->module, "Could not set realtime priority: %s\n",
                strerror(errno));
        exit(1);
    }
    cl_select_signal_init();
    cl_select_add_fd_user(kChannelUser, a->channel_handler, nullptr, nullptr);
    cl_select_add_read_fd(kChannelUser, cl_utd2_agent_fd(), nullptr);
    channel_read = true;
    if (a->local_client) {
        cl_com_am_local_online_root_client(a->name, 0, nullptr);
        cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    }
    cl_msg_init(1, nullptr);
    cl_timer2_init(6, 0);
}

void cl_utd2_agent_end_loop(void)
{
    if (channel_read) {
        channel_read = false;
        cl_select_drop_read_fd(kChannelUser, cl_utd2_agent_fd());
    }
    cl_select_stop(nullptr, nullptr);
}

void cl_utd2_agent_ack(int module, int level, const char *op)
{
    if (level >= 0)
        cl_clog(nullptr, CL_LOG_ACTION, level, module, "Sending %s acknowledgement.\n", op);
    yo *a = yo_map_create();
    yo_map_set(a, "op", yo_string_create(op));
    cl_utd2_send(cl_utd2_agent_fd(), a, nullptr);
    yo_delete(&a);
}
