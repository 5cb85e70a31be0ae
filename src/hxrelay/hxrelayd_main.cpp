// hxrelayd: the status relay daemon of a node (see hxrelay/hxrelayd.h).
// Started at boot by the init script "hxrelay" (and again by hxcfgd when a
// client finds no socket); -F keeps it in the foreground. It follows the
// cluster through a status proxy, which also starts and stops the metrics
// daemon with the cluster, and answers package environments to local
// clients over per-user sockets. SIGTERM ends it in every state, also
// while it still waits for the configuration daemon (hxp_init).
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "clanalytics/clanalytics.h"
#include "cmdutils/hxp_proxy.h"
#include "hxrelay/hxrelayd.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"

#define RLY(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RLY, __VA_ARGS__)

namespace {

const char *const kSelectUser = HXRELAYD_NAME;
volatile sig_atomic_t sigterm_received = 0;

void fd_handler(int fd, void *)
{
    hxp_fd_handler(fd);
    // A configuration change may have added or removed users.
    cl_rba_uds_setup_users();
}

void register_fd(int fd) { cl_select_add_read_fd(kSelectUser, fd, nullptr); }
void unregister_fd(int fd) { cl_select_drop_read_fd(kSelectUser, fd); }

void initialize_select() { cl_select_add_fd_user(kSelectUser, fd_handler, nullptr, nullptr); }

// SIGTERM stays blocked outside the loop's select (cl_setup_signals_...),
// so a SIGTERM that came while the proxy waits for the configuration
// daemon is still pending: that counts as a stop request too.
int stop_requested()
{
    sigset_t pending;
    return sigterm_received || (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1);
}

int initialize_proxy()
{
    hxp_callbacks cb{};
    cb.stop_requested = stop_requested;
    cb.add_fd = register_fd;
    cb.remove_fd = unregister_fd;
    cb.cluster_event = cluster_event_handler;
    cb.start_analytics = start_analytics_daemon_handler;
    cb.stop_analytics = stop_analytics_daemon_handler;
    cb.restart_analytics = restart_analytics_daemon_handler;
    return hxp_init(HXRELAYD_NAME, &cb, HXP_CONFIG_CALLBACK | HXP_NOTE_HXCORED_DIED, 0, 0, nullptr);
}

void sigterm_handler(int)
{
    sigterm_received = 1;
    cl_select_signal_wakeup();
}

void stop_on_sigterm()
{
    if (sigterm_received)
        cl_select_stop(nullptr, nullptr);
}

// Installed before the proxy starts: from then on a SIGTERM is kept (not
// ignored as the daemon set-up left it), whatever the daemon is doing.
void initialize_signals()
{
    cl_select_add_pre_select_function(stop_on_sigterm);
    struct sigaction sa{};
    sa.sa_handler = sigterm_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void handle_client_req(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    // 1: only part of the request has come; -1: the client was dropped.
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return;
    std::string reply = hxrelayd_reply(hxp_get_current_cluster(), data, len);
    cl_msg_free(&data);
    if (cl_msg_tcp_send(fd, reply.data(), reply.size(), nullptr) != 0) {
        RLY(CL_LOG_EVENT, 1, "Unable to send the reply to fd %d.\n", fd);
        cl_rba_uds_drop_fd(fd);
    }
}

void hxrelayd_srv_init()
{
    if (cl_rba_uds_init(HXRELAYD_NAME, CL_RBA_UDS_PER_USER, handle_client_req, HXRELAYD_CLIENT_THRESHOLD) != 0) {
        RLY(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the socket server: %s\n", strerror(errno));
        exit(1);
    }
    cl_rba_uds_set_read_timeout(HXRELAYD_READ_TIMEOUT_SECS);
}

void hxrelayd_srv_shutdown() { cl_rba_uds_shutdown(); }

} // namespace

int main(int argc, char **argv)
{
    bool foreground = false;
    opterr = 0;
    for (int ch; (ch = getopt(argc, argv, "F")) != -1;) {
        if (ch == 'F') {
            foreground = true;
        } else {
            fprintf(stderr, "Unexpected argument: %c\n", optopt);
            exit(1);
        }
    }
    cl_hmmalloc_init(nullptr);
    if (!foreground && cl_daemonize(nullptr) != 0)
        exit(1);
    cl_setup_signals_and_logging_sigsafe("HXRELAYD_LOG_LEVEL", "HXRELAYD_LOG_FILE", HXRELAYD_NAME);
    if (cl_open_pid_file(HXRELAYD_NAME, nullptr) != 0) {
        int err = errno;
        RLY(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open pid file %s (%d, %s)\n", HXRELAYD_NAME, err, strerror(err));
        exit(1);
    }
    hm_setup_core_limit();
    if (cl_daemon_enter_run_dir(HXRELAYD_NAME) != 0)
        exit(1);
    RLY(CL_LOG_ACTION, 0, "Initializing\n");
    if (hm_sched_fns[HM_SCHED_HIGH_REALTIME]() != 0) {
        RLY(CL_LOG_EXTERNAL_ERROR, 0, "Could not set realtime priority: %s\n", strerror(errno));
        exit(1);
    }
    hxp_clean_named_pipes(HXRELAYD_NAME);
    cl_select_signal_init();
    cl_msg_init(1, nullptr);
    // The socket server's per-client timers.
    cl_timer2_init(6, 0);
    initialize_select();
    initialize_signals();
    if (initialize_proxy() != 0) {
        if (stop_requested()) {
            // Asked to stop before hxcfgd answered: a normal end.
            cl_close_pid_file();
            RLY(CL_LOG_ACTION, 0, "Exiting\n");
            exit(0);
        }
        RLY(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the status proxy.\n");
        exit(1);
    }
    hxrelayd_srv_init();
    RLY(CL_LOG_ACTION, 0, "Ready\n");
    cl_select_loop();
    hxp_shutdown();
    hxrelayd_srv_shutdown();
    cl_close_pid_file();
    RLY(CL_LOG_ACTION, 0, "Exiting\n");
    destroy_platform_vars();
    cl_hmmalloc_exit(nullptr);
    return 0;
}
