// Lock disk and lock LUN quorum: the adapter over the lock-disk client.
#include "quorum/quorum_disklock.h"

#include <string>

#include "daemon/dl_client.h"
#include "daemon/hxcored.h"
#include "quorum/quorum_private.h"
#include "utils/core/cl_event.h"

namespace {

cl_event_queue *quorum_disklock_event_queue;
int disklock_started;
uint32_t disklock_local_member_id;
uint32_t disklock_resolve_sequence;
std::string disks_text;

bool require_started(cl_clogh *log, const char *what)
{
    if (disklock_started)
        return true;
    QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Lock disk %s while the lock-disk client is not started\n", what);
    return false;
}

} // namespace

void cl_quorum_disklock_init(cl_clogh *)
{
    if (quorum_disklock_event_queue)
        return;
    quorum_disklock_event_queue = cl_create_event_queue("quorum disklock", disklock_event_handler, 1);
    dl_client_init();
}

int cl_quorum_disklock_start(yo *local_member, cl_clogh *log)
{
    if (disklock_started)
        return 0;
    cl_quorum_disklock_init(log);
    if (dl_client_start(quorum_disklock_event_queue, local_member, log) != 0) {
        QLOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the disk lock daemon\n");
        return -1;
    }
    disklock_started = 1;
    return 0;
}

int cl_quorum_disklock_config(uint32_t local_id, yo *cluster_map, cl_clogh *log)
{
    if (!require_started(log, "configuration") || !cluster_map)
        return 0;
    dl_client_configure(local_id, cluster_map, log);
    disklock_local_member_id = local_id;
    disks_text.clear();
    yo *members = yo_get_yo(cluster_map, "members");
    yo *local = members && yo_is_list(members)
                    ? yo_list_find_by_unsigned_value(members, "id", local_id)
                    : nullptr;
    if (!local) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Lock disk configuration without local member %u\n", local_id);
        return 0;
    }
    yo *paths = yo_get_yo(local, "quorum_disk_paths");
    if (paths && yo_is_list(paths)) {
        for (cl_list2_element *e = cl_list2_first(yo_get_list(paths)); e; e = cl_list2_next(e)) {
            yo *p = static_cast<yo *>(cl_list2_element_get_data(e));
            const char *name = p ? yo_get_string(p, "name") : nullptr;
            if (!name)
                continue;
            if (!disks_text.empty())
                disks_text += ", ";
            disks_text += name;
        }
    }
    QLOG(log, CL_LOG_ACTION, 0, "Configured quorum disk(s) %s\n", disks_text.c_str());
    return 0;
}

void cl_quorum_disklock_unconfig(cl_clogh *log)
{
    if (!require_started(log, "unconfiguration"))
        return;
    dl_client_stop(log);
    disklock_started = 0;
    QLOG(log, CL_LOG_ACTION, 0, "Unconfigured quorum disk(s) %s\n", disks_text.c_str());
    disks_text.clear();
}

void cl_quorum_disklock_shutdown(cl_clogh *log)
{
    if (!quorum_disklock_event_queue)
        return;
    // The client's queue goes with the client; it is set up again at the
    // next start.
    dl_client_shutdown(log);
    disklock_started = 0;
    cl_delete_event_queue(quorum_disklock_event_queue);
    quorum_disklock_event_queue = nullptr;
    disks_text.clear();
}

uint32_t cl_quorum_disklock_resolve(uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    if (!require_started(log, "resolution"))
        return CL_QUORUM_FAILED;
    disklock_resolve_sequence = sequence;
    if (coordinator != disklock_local_member_id) {
        QLOG(log, CL_LOG_ACTION, 2, "Not getting lock: non-coordinator member\n");
        return CL_QUORUM_SATISFIED;
    }
    return dl_client_get(log) == 0 ? CL_QUORUM_IN_PROGRESS : CL_QUORUM_FAILED;
}

void cl_quorum_disklock_done(cl_clogh *log)
{
    if (require_started(log, "release"))
        dl_client_clear(log);
}

void cl_quorum_disklock_enable_mutex_clear(cl_clogh *log)
{
    QLOG(log, CL_LOG_ACTION, 3, "clqdl enable clear");
    if (require_started(log, "mutex clear"))
        dl_client_enable_mutex_clear(log);
}

void cl_quorum_disklock_disable_mutex_clear(cl_clogh *log)
{
    QLOG(log, CL_LOG_ACTION, 3, "clqdl disable clear");
    if (require_started(log, "mutex clear"))
        dl_client_disable_mutex_clear(log);
}

void disklock_event_handler(cl_event *event)
{
    cl_clogh *log = nullptr;
    switch (cl_get_event_type(event)) {
    case CL_DISKLOCK_RESULT_EVENT: {
        const char *text = static_cast<const char *>(cl_get_event(event));
        int result = text ? dl_string_to_result(text) : 0;
        QLOG(log, CL_LOG_ACTION, 1, "Disklock get resulted in %s\n", text ? text : "(none)");
        switch (result) {
        case DL_RESULT_CLEARED: break;
        case DL_RESULT_GRANTED:
            cl_quorum_notify(CL_QUORUM_SATISFIED, 0, nullptr, nullptr, disklock_resolve_sequence, log);
            break;
        case DL_RESULT_DENIED:
            cl_quorum_notify(CL_QUORUM_DENIED, 0, nullptr, nullptr, disklock_resolve_sequence, log);
            break;
        case DL_RESULT_ERROR:
            cl_quorum_notify(CL_QUORUM_FAILED, 0, nullptr, nullptr, disklock_resolve_sequence, log);
            break;
        default:
            // The client passes only the four results; anything else is dropped.
            QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unknown disklock result %s; dropped\n", text ? text : "(none)");
            break;
        }
        break;
    }
    case CL_DISKLOCK_STATUS_EVENT: {
        auto *s = static_cast<dl_status *>(cl_get_event(event));
        bool good = s->accessibility == DL_ACCESSIBLE;
        QLOG(log, CL_LOG_ACTION, 1, "Disklock %s status is %s\n", s->disk ? s->disk : "daemon", good ? "good" : "bad");
        if (s->disk) {
            cl_quorum_notify(good ? CL_QUORUM_USABLE : CL_QUORUM_UNUSABLE, 0, s->method, s->disk,
                             disklock_resolve_sequence, log);
        } else if (!good) {
            QLOG(log, CL_LOG_ACTION, 0, "Disk lock daemon died unexpectedly!!\n");
            cl_delete_event(event);
            cld_exit(1);
        }
        break;
    }
    default: break;
    }
    cl_delete_event(event);
}

namespace {

int dev_configure(uint32_t local_id, yo *map, yo *local_member, cl_clogh *log)
{
    if (cl_quorum_disklock_start(local_member, log) != 0)
        return 0;
    return cl_quorum_disklock_config(local_id, map, log);
}
uint32_t dev_resolve(cl_list2 *, uint32_t coordinator, uint32_t sequence, cl_clogh *log)
{
    return cl_quorum_disklock_resolve(coordinator, sequence, log);
}
// A majority renews nothing on a lock disk: the votes settle it.
uint32_t dev_reset(cl_list2 *, uint32_t, uint32_t, cl_clogh *) { return CL_QUORUM_SATISFIED; }
void dev_set(cl_clogh *) {}
void dev_mutex_clear(int enable, cl_clogh *log)
{
    if (enable)
        cl_quorum_disklock_enable_mutex_clear(log);
    else
        cl_quorum_disklock_disable_mutex_clear(log);
}

} // namespace

const cl_quorum_device cl_quorum_disklock_device = {
    "disklock", dev_configure,  cl_quorum_disklock_unconfig, dev_resolve,     dev_reset,
    cl_quorum_disklock_done, dev_set, cl_quorum_disklock_shutdown, dev_mutex_clear,
};
