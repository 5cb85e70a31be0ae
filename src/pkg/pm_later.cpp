// The parts of the package manager that this build does not have yet: the
// coordinator's other replies, reformation, generic resources,
// dependencies, sites, detach and online configuration changes.
//
// Each is a named no-op that logs once that it is not built and releases
// what it is given: a message is freed (a sender that waits is answered
// "unknown message", so it never waits for ever), a status event is
// handed back to the store, a configuration event is accepted (a package
// change applies at the next start of the package manager), any other
// event is deleted with its data. (Control scripts, the owner's start,
// halt and fail handling, notifications and their handling on the
// coordinator are built: pm_owner.h.)
#include <mutex>
#include <set>
#include <string>

#include "cdb/cdb_event.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_private.h"
#include "statdb/statdb.h"
#include "utils/cl_event.h"

namespace {

std::mutex logged_lock;
std::set<std::string> logged;

void note_once(const char *what, const char *how)
{
    {
        std::lock_guard<std::mutex> g(logged_lock);
        if (!logged.insert(what).second)
            return;
    }
    PKG_LOG(CL_LOG_ACTION, 1, "%s is not built yet; %s\n", what, how);
}

} // namespace

void pm_later_reply(const char *handler, pm_package *, cl_comm_replies *)
{
    note_once(handler, "replies for it are dropped");
}

void pm_later_event(const char *handler, cl_event *event)
{
    if (cl_get_event_type(event) == CL_CONFIG_EVENT) {
        note_once(handler, "a package change applies at the next start of the package manager");
        auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
        if (ev != nullptr) {
            ev->result = 0;
            cdb_db_event_done(ev);
        }
    } else {
        note_once(handler, "its events are dropped");
    }
    cl_delete_event(event);
}

void pm_later_status_event(const char *handler, cl_event *event)
{
    note_once(handler, "its status changes are acknowledged and ignored");
    auto *req = static_cast<st_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    st_done(req);
    cl_delete_event(event);
}

void pm_later_step(const char *step) { note_once(step, "step skipped"); }

void pm_later_reset(void)
{
    std::lock_guard<std::mutex> g(logged_lock);
    logged.clear();
}
