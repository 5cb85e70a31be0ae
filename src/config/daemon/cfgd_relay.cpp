// The relay-daemon check (RELAY_CHECK_REQ, op 74, a datagram from a
// program of this node): makes sure that hxrelayd accepts connections on
// its role-based socket, restarting it through its init script when it
// does not, and answers once it can be reached, or after 20 one-second
// attempts with ETIMEDOUT. Checks that arrive while a restart is awaited
// share that restart and are answered together, in arrival order.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <deque>

#include "cl_uds/cl_uds_client.h"
#include "config/daemon/cfgd.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_timer.h"

#define RLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)
#define RETRY_TIMER "hxrelayd_connect_retry_timer"

const char *cfgd_relay_init_script = "/etc/init.d/hxrelay";

namespace {

std::deque<cl_session *> outstanding_check_proxy_reqs;
int waiting_for_hxrelayd_restart = 0;
int hxrelayd_connect_retry_count = 0;

bool relay_reachable()
{
    int fd = -1;
    if (cl_rba_uds_client_connect(&fd, "hxrelayd") != 0 || fd < 0)
        return false;
    cl_msg_close(fd);
    return true;
}

void answer(cl_session *s, int error)
{
    cl_cproto_generic_ack(s, PROXY_RESTART_REQ, error);
    cl_session_drop_session(s);
}

void ack_and_cleanup(int error)
{
    while (!outstanding_check_proxy_reqs.empty()) {
        cl_session *s = outstanding_check_proxy_reqs.front();
        outstanding_check_proxy_reqs.pop_front();
        answer(s, error);
    }
    waiting_for_hxrelayd_restart = 0;
    hxrelayd_connect_retry_count = 0;
}

void retry_hxrelayd_connect(const char *, void *)
{
    hxrelayd_connect_retry_count++;
    RLOG(CL_LOG_EVENT, 1, "Retrying connect to hxrelayd (retry count = %d).\n",
         hxrelayd_connect_retry_count);
    if (relay_reachable()) {
        ack_and_cleanup(0);
        return;
    }
    if (hxrelayd_connect_retry_count < CFGD_RELAY_RETRIES) {
        cl_timer2_start_secs(RETRY_TIMER, 1, retry_hxrelayd_connect, nullptr);
        return;
    }
    ack_and_cleanup(ETIMEDOUT);
    RLOG(CL_LOG_EXTERNAL_ERROR, 0,
         "Unable to connect to Hexmoor command proxy daemon after 20 seconds.  Contact Quillon "
         "Support Representative.\n");
}

} // namespace

int hxrelayd_check_pending(void) { return waiting_for_hxrelayd_restart; }

void hxrelayd_check(cl_session *s)
{
    if (waiting_for_hxrelayd_restart) {
        outstanding_check_proxy_reqs.push_back(s);
        return;
    }
    if (relay_reachable()) {
        answer(s, 0);
        return;
    }
    RLOG(CL_LOG_EVENT, 0, "Restarting Hexmoor command proxy daemon\n");
    char script[256];
    snprintf(script, sizeof script, "%s", cfgd_relay_init_script);
    char restart[] = "restart";
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *argv[] = {script, restart, nullptr};
    char *envp[] = {path_env, nullptr};
    int status = 0;
    fork_cmd(script, argv, envp, nullptr, 1, &status, nullptr);
    if (relay_reachable()) {
        answer(s, 0);
        return;
    }
    outstanding_check_proxy_reqs.push_back(s);
    waiting_for_hxrelayd_restart = 1;
    cl_timer2_start_secs(RETRY_TIMER, 1, retry_hxrelayd_connect, nullptr);
}
