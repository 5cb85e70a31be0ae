// hxcfgd: the configuration daemon of every node. See cfgd.h for the run
// modes; this is the start-up sequence and the main loop.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

#include "cdb/cl_config.h"
#include "cdb/hm_sec_cdb.h"
#include "config/daemon/cfgd.h"
#include "lcomm/cl_local.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/linux/hm_sys.h"

#define CFGD_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

bool timers_started = false;

// Every exit, the start-up failures included, hands the sessions, the
// listeners and the select users back.
void release_at_exit()
{
    cl_session_shutdown();
    cl_auth_ident_shutdown();
    if (timers_started) {
        timers_started = false;
        cl_timer2_shutdown();
    }
}

} // namespace

int main(int argc, char **argv)
{
    umask(022);
    atexit(release_at_exit);
    cfgd.progname = argv[0];
    hm_setup_core_limit();
    int bad = setup_options(argc, argv);
    setup_fds_and_logging();
    if (bad) {
        printf("Doing usage\n");
        fflush(stdout);
        exit(usage());
    }
    if (cl_com_am_offline_target(nullptr) != 0) {
        CFGD_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to initialize communication\n");
        exit(1);
    }
    // Every socket of the daemon is non-blocking: the select loop waits.
    cl_msg_init(0, nullptr);
    cl_config_init(nullptr);
    if (cl_auth_get_local_hostname()[0] == '\0')
        CL_CABORT(0, "Unable to generate local hostname");
    setup_resource_limits();
    setup_signals();
    setup_test_switches();
    if (cfgd.iflag) {
        cfgd.use_identd_security = 0;
        cfgd.tcp_auth_type = CL_AUTH_TOKEN;
    }
    if (!cfgd.pflag && should_log_security())
        CFGD_LOG(CL_LOG_EVENT, 0,
                 cfgd.use_identd_security
                     ? "hxcfgd running with strong security (identd enabled)\n"
                     : "hxcfgd running with weak security (identd disabled)\n");
    // A local cluster daemon that does not answer delays the start by the
    // status query's budget, no more.
    const struct timeval hxcored_limit = {CFGD_HXCORED_WAIT_MS / 1000,
                                          (CFGD_HXCORED_WAIT_MS % 1000) * 1000};
    cl_local_cl_cap_waits(&hxcored_limit);
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    cl_local_cl_cap_waits(nullptr);
    if (cl_com_local_cluster_configured() && hm_sec_do_enhanced_security_with_retry() == 0) {
        cfgd.use_identd_security = 0;
        CFGD_LOG(CL_LOG_ACTION, 3,
                 "hxcfgd running with weak security (no cluster or not all cluster nodes have "
                 "the patch)\n");
    }
    load_known_commands();
    cl_timer2_init(60, 0);
    timers_started = true;
    cl_session_init(cfgd.cflag ? CL_SESSION_SINGLE : 0);
    // Authenticated peers may send and fetch files of up to the largest
    // file size, above the transport's usual cap.
    cl_session_allow_large_frames(&cf_file_frame_rule);
    cfgd_query_online_init();
    if (cl_auth_init() != 0) {
        CFGD_LOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to initialize hostnames.\n");
        exit(1);
    }
    int rc = cfgd.dflag   ? setup_daemon()
             : cfgd.cflag ? setup_inetd_tcp(cfgd.inetd_in_fd)
                          : setup_inetd_udp(cfgd.inetd_in_fd);
    if (rc != 0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed setting up daemon.\n");
        exit(1);
    }
    cl_select_loop();
    release_at_exit();
    closelog();
    return 0;
}
