// The network monitor link: hxlinkd started through the utility-daemon
// supervisor, and stopped by a two-step sub-chain (shutdown request, then
// the supervisor's shutdown of the daemon).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "utd/cl_utd_msg.h"
#include "utd/cl_utd_events.h"
#include "utils/core/cl_event.h"


#define NET(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_NET, __VA_ARGS__)

namespace {

cl_event_queue *ns_queue;
cl_chain *start_chain;
cl_chain_link *start_link;
bool shutting_down;
cl_chain *outer_chain;
cl_chain_link *outer_link;
cl_chain *sub_chain;
cl_chain *wait_chain;
cl_chain_link *wait_link;

void complete_wait() { cld_complete_link(wait_chain, wait_link); }

void ns_event_handler(cl_event *e)
{
    int type = cl_get_event_type(e);
    if (type == CL_UTD_STATUS_EVENT) {
        const auto *s = static_cast<const cl_utd_status_event *>(cl_get_event(e));
        uint32_t kind = s != nullptr ? s->kind : 0;
        if (kind == CL_UTD_STATUS_INITIALIZED && start_chain != nullptr) {
            NET(CL_LOG_ACTION, 0, "%s is now up.\n", "hxlinkd");
            cld_complete_link(start_chain, start_link);
        } else if (kind == CL_UTD_STATUS_SHUT_DOWN && shutting_down && wait_chain != nullptr) {
            complete_wait();
        } else {
            NET(CL_LOG_INTERNAL_ERROR, 0, "Unknown UTD Status Event.\n");
        }
    } else if (type == CL_UTD_REPLY_EVENT) {
        const auto *r = static_cast<const cl_utd_reply_event *>(cl_get_event(e));
        if (r != nullptr && r->reply != nullptr) {
            const char *t = cl_utd_msg_get_msg_type(r->reply);
            NET(CL_LOG_ACTION, 1, "%d value reply type %s\n", int(r->status), t);
            if (std::string(t) == "HXLINKD_SHUTDOWN_REPLY" && wait_chain != nullptr)
                complete_wait();
            else
                NET(CL_LOG_INTERNAL_ERROR, 0, "Unexpected reply type %s from hxlinkd; dropped\n", t);
        }
    } else if (type == CL_UTD_MSG_EVENT) {
        const auto *m = static_cast<const cl_utd_msg_event *>(cl_get_event(e));
        if (m != nullptr && m->msg != nullptr) {
            const char *t = cl_utd_msg_get_msg_type(m->msg);
            NET(CL_LOG_ACTION, 3, "Received UTD message type %s\n", t);
            if (std::string(t) != "NETCONF_FROM_HXLINKD")
                NET(CL_LOG_INTERNAL_ERROR, 0, "Unknown message type %s from hxlinkd; dropped\n", t);
        }
    }
    cl_delete_event(e);
}

void send_shutdown_request(cl_chain *chain, cl_chain_link *link, void *data)
{
    const cld_shutdown_flags *f = static_cast<const cld_shutdown_flags *>(data);
    wait_chain = chain;
    wait_link = link;
    bool detach = f != nullptr && f->detach == 1;
    NET(CL_LOG_ACTION, 1, detach ? "send detach shutdown to hxlinkd.\n" : "send regular shutdown to hxlinkd.\n");
    const char *type = detach ? "HXLINKD_DO_DETACH_SHUTDOWN_W_REPLY" : "HXLINKD_DO_SHUTDOWN_W_REPLY";
    if (cld_hooks.utd_srv_send == nullptr ||
        cld_hooks.utd_srv_send("hxlinkd", type, nullptr, nullptr, 0, 1, nullptr, nullptr) != 0)
        complete_wait();
}

void shutdown_daemon(cl_chain *chain, cl_chain_link *link, void *data)
{
    const cld_shutdown_flags *f = static_cast<const cld_shutdown_flags *>(data);
    wait_chain = chain;
    wait_link = link;
    bool detach = f != nullptr && f->detach == 1;
    NET(CL_LOG_ACTION, 1,
        detach ? "finish chain with detach shutdown timeout.\n" : "finish chain with regular shutdown timeout.\n");
    if (cld_hooks.utd_srv_shutdown == nullptr || cld_hooks.utd_srv_shutdown("hxlinkd", detach ? 40 : 20) != 0)
        complete_wait();
}

int sub_chain_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    sub_chain = nullptr;
    shutting_down = false;
    cld_complete_link(outer_chain, outer_link);
    return 0;
}

} // namespace

void ns_monitor_start(cl_chain *chain, cl_chain_link *link, void *)
{
    if (cld_hooks.utd_srv_start == nullptr) {
        cld_not_built_link("The utility-daemon supervisor (hxlinkd)", chain, link);
        return;
    }
    start_chain = chain;
    start_link = link;
    if (ns_queue == nullptr)
        ns_queue = cl_create_event_queue("Network Sensor", ns_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    NET(CL_LOG_ACTION, 1, "Netsen event_queue intialized\n");
    int rc = cld_hooks.utd_srv_start("hxlinkd", "$HMLBIN/hxlinkd", ns_queue, 0);
    if (rc == CLD_UTD_NOT_INSTALLED) {
        // A node whose $HMLBIN holds no hxlinkd runs without the network
        // monitor: the link is a no-op rather than a daemon that cannot
        // start (the supervisor has logged the missing program).
        start_chain = nullptr;
        start_link = nullptr;
        cl_delete_event_queue(ns_queue);
        ns_queue = nullptr;
        NET(CL_LOG_ACTION, 1, "The network monitor (hxlinkd) is not installed; link skipped\n");
        cl_chain_link_done(chain, link);
        return;
    }
    if (rc != 0) {
        NET(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start %s\n", "hxlinkd");
        start_chain = nullptr;
        start_link = nullptr;
        cl_chain_terminate(chain, link, 1);
    }
}

void ns_shutdown(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (shutting_down || outer_link != nullptr)
        CL_CABORT(CL_MOD_NET, "Network monitor shutdown requested twice");
    if (cld_hooks.utd_srv_start == nullptr) {
        cld_not_built_link("The utility-daemon supervisor (hxlinkd)", chain, link);
        return;
    }
    if (ns_queue == nullptr) {
        NET(CL_LOG_ACTION, 1, "The network monitor (hxlinkd) is not running; link skipped\n");
        cl_chain_link_done(chain, link);
        return;
    }
    outer_chain = chain;
    outer_link = link;
    shutting_down = true;
    sub_chain = cl_create_chain("netsen shutdown");
    cl_chain_add_link(sub_chain, "hxlinkd send shutdown request", send_shutdown_request, nullptr, data);
    cl_chain_add_link(sub_chain, "hxlinkd shutdown", shutdown_daemon, nullptr, data);
    cl_chain_start(sub_chain, sub_chain_done, nullptr);
}

void ns_reset(void)
{
    if (ns_queue != nullptr)
        cl_delete_event_queue(ns_queue);
    ns_queue = nullptr;
    start_chain = nullptr;
    start_link = nullptr;
    shutting_down = false;
    outer_chain = nullptr;
    outer_link = nullptr;
    wait_chain = nullptr;
    wait_link = nullptr;
}
