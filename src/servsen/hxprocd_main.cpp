// hxprocd: the service daemon of a node (see servsen/hxprocd.h), started
// by hxcored with its channel on descriptor 3. No arguments.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cl_rba_uds/cl_rba_uds.h"
#include "servsen/hxprocd_private.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_daemon.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

int main()
{
    cl_hmmalloc_init(nullptr);
    // Logging is not up yet: without its directory the services start in
    // "/".
    if (cl_daemon_enter_run_dir(HXPROCD_NAME) != 0 && chdir("/") != 0) {
    }
    cl_setup_signals_and_logging_sigsafe("HXPROCD_LOG_LEVEL", "HXPROCD_LOG_FILE", HXPROCD_NAME);
    SRV(CL_LOG_ACTION, 1, "Initializing\n");
    if (cl_open_pid_file(HXPROCD_NAME, nullptr) != 0) {
        int err = errno;
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open pid file %s (%d, %s)\n", HXPROCD_NAME, err, strerror(err));
        exit(1);
    }
    if (cl_daemon_apply_nofile_limit() != 0)
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to set the open-file limit to %s: %s\n",
            get_platform_var("HM_NOFILE_CURRENT_LIMIT"), strerror(errno));
    if (hm_sched_fns[HM_SCHED_HIGH_REALTIME]() != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Could not set realtime priority: %s\n", strerror(errno));
        exit(1);
    }
    cl_select_signal_init();
    hxprocd_channel_start();
    cl_com_am_local_online_root_client(HXPROCD_NAME, 0, nullptr);
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    cl_msg_init(1, nullptr);
    cl_timer2_init(6, 0);
    if (hxprocd_status_open() != 0) {
        SRV(CL_LOG_ACTION, 0, "Unable to open handle for local communication.\n");
        exit(1);
    }
    hxprocd_services_init();
    hxprocd_take_back();
    hxprocd_socket_start();
    hxprocd_sigchld_install();
    if (hxprocd_proxy_start() != 0)
        exit(1);
    SRV(CL_LOG_ACTION, 1, "Ready\n");
    if (!hxprocd_loop_done())
        cl_select_loop();
    cl_rba_uds_shutdown();
    hxprocd_proxy_stop();
    sleep(1);
    SRV(CL_LOG_ACTION, 1, "Service assistant daemon halted.\n");
    hxprocd_services_shutdown();
    cl_timer2_shutdown();
    cl_close_pid_file();
    cl_hmmalloc_exit(nullptr);
    exit(0);
}
