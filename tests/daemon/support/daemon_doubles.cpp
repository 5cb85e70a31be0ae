#include <stddef.h>
#include <stdint.h>

#include "daemon/support/daemon_doubles.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"

#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace hmtest {

DaemonDoubles *DaemonDoubles::current;

namespace {

DaemonDoubles &d() { return *DaemonDoubles::current; }

// Every call is also logged, so that a test's forked child shows it.
void note(const std::string &text)
{
    d().calls.push_back(text);
    cl_clog(NULL, CL_LOG_ACTION, 0, CL_MOD_UTL, "double: %s\n", text.c_str());
}

#define RECORDING_LINK(fn, text)                                                                           \
    void fn(cl_chain *chain, cl_chain_link *link, void *)                                                  \
    {                                                                                                      \
        note(text);                                                                         \
        cl_chain_link_done(chain, link);                                                                   \
    }

RECORDING_LINK(lcomm_start, "link lcomm")
RECORDING_LINK(servsen_start, "link servsen start")
RECORDING_LINK(reattach_start, "link pm_re_attach_packages")
RECORDING_LINK(cm_start, "link cm start")
RECORDING_LINK(commsrv_shutdown, "link commsrv")
RECORDING_LINK(commsrv_cancel, "backward commsrv")
RECORDING_LINK(sbd_shutdown, "link sbd")
RECORDING_LINK(cs_shutdown, "link cmdsrv")
RECORDING_LINK(cm_shutdown, "link cm")
RECORDING_LINK(rcomm_shutdown, "link rcomm")

void servsen_shutdown(cl_chain *chain, cl_chain_link *link, void *data)
{
    const cld_shutdown_flags *f = static_cast<const cld_shutdown_flags *>(data);
    note(std::string("link servsen detach=") + std::to_string(f->detach));
    cl_chain_link_done(chain, link);
}

void pkg_step(int step, cl_event_queue *queue, cld_pkg_shutdown_data *record)
{
    note("pkg " + std::to_string(step));
    auto *r = static_cast<cld_pkg_shutdown_result *>(hm_alloc(sizeof(cld_pkg_shutdown_result)));
    auto it = d().pkg_status.find(step);
    r->status = it != d().pkg_status.end() ? it->second : 0;
    r->record = record;
    cl_enqueue_event(queue, cl_create_event(CLD_PKG_SHUTDOWN_EVENT, r, nullptr));
}

int is_detached() { return d().detached ? 1 : 0; }

int utd_start(const char *name, const char *command, cl_event_queue *queue, int)
{
    note(std::string("start ") + name + " " + command);
    if (d().not_installed.count(name) != 0)
        return CLD_UTD_NOT_INSTALLED;
    d().queues[name] = queue;
    if (d().auto_up)
        d().post_status(name, CL_UTD_STATUS_INITIALIZED);
    return 0;
}

int utd_send(const char *name, const char *type, yo *, const void *, size_t len, int, void (*release)(void *),
             void *release_arg)
{
    note(std::string("send ") + name + " " + type + (len > 0 ? " " + std::to_string(len) : ""));
    if (release != nullptr)
        release(release_arg);
    return d().accepting.count(name) != 0 ? 0 : -1;
}

int utd_shutdown(const char *name, int secs)
{
    note(std::string("shutdown ") + name + " " + std::to_string(secs));
    d().post_status(name, CL_UTD_STATUS_SHUT_DOWN);
    return 0;
}

} // namespace

void DaemonDoubles::post_status(const std::string &daemon, int kind)
{
    auto *s = new cl_utd_status_event{uint32_t(kind), 0, nullptr};
    cl_enqueue_event(queues.at(daemon), cl_create_event(CL_UTD_STATUS_EVENT, s, [](void *p) {
                         delete static_cast<cl_utd_status_event *>(p);
                     }));
}

void DaemonDoubles::post_reply(const std::string &daemon, const std::string &type, int status)
{
    auto *m = new cl_utd_reply_event{nullptr, uint32_t(status), cl_utd_reply_msg_create(type.c_str(), uint32_t(status))};
    cl_enqueue_event(queues.at(daemon), cl_create_event(CL_UTD_REPLY_EVENT, m, [](void *p) {
                         auto *r = static_cast<cl_utd_reply_event *>(p);
                         cl_utd_msg_free(&r->reply);
                         delete r;
                     }));
}

DaemonDoubles::DaemonDoubles()
{
    current = this;
    cld_hooks = cld_hooks_t{};
    cld_hooks.lcomm_start = lcomm_start;
    cld_hooks.servsen_start = servsen_start;
    cld_hooks.pm_reattach_start = reattach_start;
    cld_hooks.cm_start = cm_start;
    cld_hooks.commsrv_shutdown = commsrv_shutdown;
    cld_hooks.commsrv_cancel_shutdown = commsrv_cancel;
    cld_hooks.sbd_shutdown = sbd_shutdown;
    cld_hooks.cs_shutdown = cs_shutdown;
    cld_hooks.cm_shutdown = cm_shutdown;
    cld_hooks.servsen_shutdown = servsen_shutdown;
    cld_hooks.rcomm_shutdown = rcomm_shutdown;
    cld_hooks.pkg_step = pkg_step;
    cld_hooks.pm_is_node_detached = is_detached;
    cld_hooks.utd_srv_start = utd_start;
    cld_hooks.utd_srv_send = utd_send;
    cld_hooks.utd_srv_shutdown = utd_shutdown;
}

DaemonDoubles::~DaemonDoubles()
{
    cld_hooks = cld_hooks_t{};
    current = nullptr;
}

} // namespace hmtest
