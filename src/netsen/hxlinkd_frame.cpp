// The network monitor daemon's frame (see hxlinkd.h).
#include "netsen/hxlinkd.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cmdutils/hxp_proxy.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ipmon.h"
#include "netsen/hxlinkd_link.h"
#include "netsen/hxlinkd_netset.h"
#include "netsen/hxlinkd_sdb.h"
#include "utd/cl_utd_ext.h"
#include "utd/cl_utd_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"

#define NET_LOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_NET, __VA_ARGS__)

namespace {

struct frame {
    int standalone = 0;
    int shutting_down = 0;
    cl_com_handle *node = nullptr;
    int configured_nodes = 0;
    int up_nodes = 0;
    uint32_t polling_interval = 0;
    cl *(*source)(void) = hxp_get_current_cluster;
};
frame g;

cl *current_cluster() { return g.source != nullptr ? g.source() : nullptr; }

void register_fd(int fd) { cl_select_add_read_fd(HXLINKD_FD_USER, fd, nullptr); }
void unregister_fd(int fd) { cl_select_drop_read_fd(HXLINKD_FD_USER, fd); }

// The local node left the cluster or hxcored ended.
void local_node_stop_event_handler(int)
{
    hxlinkd_sdb_hxcored_is_down();
    do_shutdown(0, 0);
    hxlinkd_handle_dead_hxcored();
}

void config_event_handler(int, cl *, cl *) { hxlinkd_handle_config_change(); }

void proxy_read(int fd, void *) { hxrelay_fd_handler(fd); }

[[noreturn]] void start_failed(const char *what)
{
    NET_LOG(CL_LOG_ACTION, 0, "%s", what);
    cl_utd_ext_exit(1);
}

} // namespace

hxlinkd_frame_state hxlinkd_frame_get_state(void)
{
    return {g.standalone, g.shutting_down, g.configured_nodes, g.up_nodes, g.polling_interval};
}

void hxlinkd_frame_set_cluster_source(cl *(*source)(void))
{
    g = frame{};
    g.source = source != nullptr ? source : hxp_get_current_cluster;
}

void hxlinkd_refresh_node_counts(void)
{
    cl *c = current_cluster();
    if (c == nullptr)
        return;
    int configured = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        (void)n;
        configured++;
    }
    // A one-node cluster has no other node to hand its addresses to: its
    // up count is never needed.
    int up = g.up_nodes;
    if (configured >= 2) {
        up = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            if (n->flags & CF_NODE_UP)
                up++;
    }
    if (configured != g.configured_nodes || up != g.up_nodes)
        NET_LOG(CL_LOG_ACTION, 3, "Nodes: %d configured, %d up.\n", configured, up);
    g.configured_nodes = configured;
    g.up_nodes = up;
}

void hxlinkd_handle_dead_hxcored(void)
{
    NET_LOG(CL_LOG_EVENT, 0, "The cluster daemon aborted our connection\n");
    cl_utd_ext_exit(1);
}

void set_polling_timer(void)
{
    cl *c = current_cluster();
    uint32_t interval = c != nullptr ? ntohl(c->cluster.network_polling_interval) : 0;
    if (interval == 0)
        interval = HXLINKD_DEFAULT_POLLING_INTERVAL;
    g.polling_interval = interval;
    cl_timer2_start(HXLINKD_POLLING_TIMER, interval, hxlinkd_polling_timer_pop_func, nullptr);
    NET_LOG(CL_LOG_ACTION, 4, "Set network polling timer to %u.\n", interval);
}

void hxlinkd_polling_timer_pop_func(const char *, void *)
{
    NET_LOG(CL_LOG_ACTION, 4, "Polling timer popped.\n");
    // Re-armed before the pass: a changed interval counts from this pop on.
    set_polling_timer();
    hxlinkd_monitor();
}

void hxlinkd_handle_config_change(void)
{
    hxlinkd_refresh_node_counts();
    if (g.shutting_down)
        return;
    hxlinkd_ip_update_config();
    hxlinkd_icmp_update_config();
    hxlinkd_ip_monitor_update_config();
}

void do_shutdown(int from_hxcored, int detach)
{
    g.shutting_down = 1;
    cl_timer2_stop(HXLINKD_POLLING_TIMER);
    if (from_hxcored || (g.configured_nodes > 1 && g.up_nodes > 1)) {
        NET_LOG(CL_LOG_ACTION, 1, detach ? "Shutting down; keeping the package addresses.\n"
                                         : "Shutting down; removing the package addresses.\n");
        hxlinkd_ip_shutdown(detach);
        return;
    }
    // The last node up (or a one-node cluster) losing its cluster daemon:
    // the packages' addresses have nowhere else to go.
    NET_LOG(CL_LOG_ACTION, 1, "Shutting down on the last node up; the package addresses stay.\n");
}

void hxrelay_fd_handler(int fd)
{
    hxp_fd_handler(fd);
    hxlinkd_refresh_node_counts();
}

cl_utd_msg *utd_message_handler(const cl_utd_msg *request)
{
    const char *type = cl_utd_msg_get_msg_type(request);
    if (type == nullptr)
        type = "";
    if (strcmp(type, HXLINKD_SHUTDOWN_REQ) == 0)
        do_shutdown(1, 0);
    else if (strcmp(type, HXLINKD_DETACH_SHUTDOWN_REQ) == 0)
        do_shutdown(1, 1);
    else {
        // A request this daemon does not know (another release of hxcored)
        // is not a reason to stop monitoring: logged, unanswered.
        NET_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown message type %s from hxcored; ignored\n", type);
        return nullptr;
    }
    return cl_utd_reply_msg_create(HXLINKD_SHUTDOWN_REPLY, 0);
}

void cl_create_external_utility_daemon(int argc, char **argv, char **envp)
{
    int fd = -1;
    cl_utd_ext_init(argc, argv, envp, HXLINKD_NAME, HXLINKD_LOG_PREFIX, utd_message_handler, 0,
                    CL_UTD_EXT_OWN_READ, &fd);

    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "S")) != -1) {
        if (opt == 'S') {
            g.standalone = 1;
            continue;
        }
        // Standard error is /dev/null by now (the frame's start-up): the
        // refusal goes to the log too.
        fprintf(stderr, "Unexpected argument: %c\n", optopt);
        NET_LOG(CL_LOG_EVENT, 0, "Unexpected argument: %c\n", optopt);
        cl_utd_ext_exit(1);
    }

    NET_LOG(CL_LOG_ACTION, 0, "Initializing\n");
    if (!g.standalone) {
        g.node = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
        if (g.node == nullptr)
            start_failed("Unable to open handle for local communication.\n");
        hxlinkd_sdb_set_handle(g.node);
    }

    cl_select_add_fd_user(HXLINKD_FD_USER, proxy_read, nullptr, nullptr);
    cl_msg_init(1, nullptr);

    hxlinkd_sdb_init(HXLINKD_NAME);
    hxlinkd_sdb_set_standalone(g.standalone);

    hxp_callbacks cb{};
    cb.add_fd = register_fd;
    cb.remove_fd = unregister_fd;
    cb.node_stopped = local_node_stop_event_handler;
    cb.config_event = config_event_handler;
    uint32_t scope = 0;
    hxp_add_to_status_scope_mask(&scope, 3);
    if (hxp_init(HXLINKD_NAME, &cb, g.standalone ? 0 : HXP_RUN_BY_HXCORED, scope, 25, nullptr) != 0)
        start_failed("Unable to start the status proxy.\n");
    hxlinkd_refresh_node_counts();

    if (hxlinkd_ip_init(HXLINKD_NAME) != 0)
        start_failed("Unable to start the IP layer.\n");
    if (hxlinkd_netset_start(hxp_get_current_cluster) != 0)
        start_failed("Unable to start the request server.\n");
    hxlinkd_monitor_init();

    set_polling_timer();
    hxlinkd_monitor();
    NET_LOG(CL_LOG_ACTION, 1, "Ready\n");
}
