// The status proxy hxprocd hosts: it keeps the cluster configuration the
// daemon reads (halt time-outs, restart limits, the services and packages
// of runs of types 2 and 25) and reloads it when the cluster daemon's
// applied configuration changes, so a run, halt or exit reads the proxy's
// record instead of loading one.
//
// The proxy runs as a process of the cluster daemon (no fifo; the change
// callback arrives on its connection to hxcored) without status
// callbacks. Its descriptor goes to the select loop under a user of its
// own, whose handler runs the proxy and then refreshes the role-based
// socket server's users from the new record. hxp_init runs before the loop
// and may wait (for the local node, the configuration, the daemon); the
// channel's "init" waits for the loop meanwhile.
#include "cl_rba_uds/cl_rba_uds.h"
#include "cmdutils/hxp_proxy.h"
#include "servsen/hxprocd_private.h"
#include "utils/core/cl_select_loop.h"

namespace {

const char kProxyUser[] = "hxprocd_proxy";
constexpr int kProxyPriority = 50;

void add_fd(int fd) { cl_select_add_read_fd(kProxyUser, fd, nullptr); }
void remove_fd(int fd) { cl_select_drop_read_fd(kProxyUser, fd); }

void proxy_readable(int fd, void *)
{
    const cl *before = hxp_get_current_cluster();
    hxp_fd_handler(fd);
    // A new record replaces the old one (which the proxy keeps as its
    // previous record meanwhile, so the two never share an address).
    const cl *now = hxp_get_current_cluster();
    if (now != nullptr && now != before)
        SRV(CL_LOG_ACTION, 3, "The cluster configuration was reloaded.\n");
    cl_rba_uds_setup_users();
}

} // namespace

int hxprocd_proxy_start(void)
{
    cl_select_add_fd_user(kProxyUser, proxy_readable, nullptr, nullptr);
    hxp_callbacks cb{};
    cb.add_fd = add_fd;
    cb.remove_fd = remove_fd;
    if (hxp_init(HXPROCD_NAME, &cb, HXP_RUN_BY_HXCORED | HXP_NO_STATUS, 0, kProxyPriority, nullptr) != 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Unable to start the status proxy.\n");
        return -1;
    }
    hxprocd_set_cluster_source(hxp_get_current_cluster);
    return 0;
}

void hxprocd_proxy_stop(void)
{
    hxprocd_set_cluster_source(nullptr);
    hxp_shutdown();
}
