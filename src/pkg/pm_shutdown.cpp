// Node halt: the package manager's links of the shutdown chain, the
// package halting of a node halt and the pre-shutdown check of a system
// multi-node package (pm_shutdown.h).
//
// The shutdown in progress is kept in the owner side's globals: the flag
// that makes it postpone coordinator requests (pm_node_shutdown_in_progress),
// the count of halt scripts the halting step waits for with the link to
// answer at 0 (num_pkg_halting, pm_halting_link_*, pm_halting.cpp), and
// here the link of the pre-shutdown check.
#include "pkg/pm_shutdown.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "config/model/cdb_direct.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "daemon/hxcored.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

// Where the pre-shutdown check is answered.
cl_event_queue *smp_link_queue = nullptr;
void *smp_link_data = nullptr;

const char SMP_TIMER[] = "smp pre shutdown timeout";
const char SMP_QUEUE[] = "pkg SMP pre shutdown";
// The global words of a service entry (as hxprocd writes them).
enum { SV_PID = 6, SV_STATUS = 7, SV_START_ERROR = 10, SV_WAIT_STATUS = 11 };

// The check in progress: its queue (none when idle), the package's row,
// whether its status callback is registered and the script's process as
// seen at its "up" entry (pid and /proc start time).
const bool TIMER_RUNNING = true, NO_TIMER = false;

struct smp_check_state {
    cl_event_queue *queue = nullptr;
    const pm_smnp_config *row = nullptr;
    bool callback = false;
    int32_t up_pid = 0;
    unsigned long long up_start = 0;
    bool up_seen = false;
} smp;

// The reason of the halt notification of a node halt.
const uint32_t NODE_HALT_NOTIFY_REASON = 4;

const char *const smp_rows[] = {"VxVM-CVM-pkg", "HM-CFS-pkg"};

uint32_t owner_state(const pm_package *pkg) { return pm_w(pkg->p_owner_info[PO_STATE]); }

bool is_system_multi_node(const pm_package *pkg)
{
    return (pm_global_flags(pkg) & P_TYPE_MASK) == P_SYSTEM_MULTI_NODE;
}

// Halts one package for the node halt and counts it.
void halt_for_shutdown(pm_package *pkg)
{
    num_pkg_halting++;
    PKG_LOG(CL_LOG_ACTION, 3, "pm_halt_package: num_pkg_halting is now %d.\n", (int)num_pkg_halting);
    pm_setup_notify_request(pkg, P_NOTIFY_HALT, NODE_HALT_NOTIFY_REASON);
}

// Kinds 0 and 1: the halting steps. Returns the result (0 or 16).
int halting_step(uint32_t kind, int detach)
{
    if (!detach) {
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            uint32_t st = owner_state(pkg);
            if (st == P_STARTING || st == P_RECONFIGURING) {
                PKG_LOG(CL_LOG_ACTION, 0,
                        "Cannot halt node because package \"%s\" is either still STARTING or RECONFIGURING.\n",
                        pm_pkg_name(pkg));
                return EBUSY;
            }
        }
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            uint32_t st = owner_state(pkg);
            if (st == P_HALTING || st == P_FAILING) {
                PKG_LOG(CL_LOG_ACTION, 0, "Package \"%s\" is still HALTING/FAILING.\n", pm_pkg_name(pkg));
                num_pkg_halting++;
                PKG_LOG(CL_LOG_ACTION, 3, "pkg_shutdown: num_pkg_halting is now %d.\n", (int)num_pkg_halting);
            } else if ((st == P_RUNNING || st == P_RECONFIGURE_WAIT) &&
                       (kind == PM_SHUTDOWN_FINAL || !is_system_multi_node(pkg))) {
                halt_for_shutdown(pkg);
            }
        }
        return 0;
    }
    if (kind == PM_SHUTDOWN_INITIAL) {
        for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
            uint32_t st = owner_state(pkg);
            if (st != P_RUNNING && st != P_NOT_OWNED) {
                PKG_LOG(CL_LOG_ACTION, 0, "Cannot halt node with detach because package \"%s\" is in transitory state %s.\n",
                        pm_pkg_name(pkg), pkg_p_state_string(st));
                return EBUSY;
            }
        }
        return 0;
    }
    // Modular failover and multi-node packages stay up: the detach link
    // leaves them running.
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        uint32_t st = owner_state(pkg);
        if ((st == P_RUNNING || st == P_RECONFIGURE_WAIT) &&
            (is_system_multi_node(pkg) || (pm_global_flags(pkg) & P_UPCC) == 0))
            halt_for_shutdown(pkg);
    }
    return 0;
}

void answer_smp(int status)
{
    cl_event_queue *q = smp_link_queue;
    void *data = smp_link_data;
    smp_link_queue = nullptr;
    smp_link_data = nullptr;
    if (status != 0)
        pm_clear_shutdown_data();
    if (q != nullptr)
        pm_enqueue_shutdown_done_event(q, data, status);
}

// The check's script could not be started: the halt goes on.
void start_failed(const pm_smnp_config *row, int error)
{
    PKG_LOG(CL_LOG_EVENT, 0, "Failed to start service (%s) to check whether %s can halt or not due to (%s).\n",
            row->pre_shutdown_service, row->name, cl_strerror(error));
    PKG_LOG(CL_LOG_EVENT, 0, "Will attempt to halt %s. If that fails then system might TOC.\n", row->name);
}

const pm_smnp_config *row_by_name(const char *name)
{
    return name != nullptr ? pm_smnp_lookup(name) : nullptr;
}

// Ends the check: its timer (while it runs), callback and queue go,
// and the link is answered from the exit code.
void end_check(int exit_code, bool timer_running)
{
    if (timer_running)
        pm_env_now->timer_stop(SMP_TIMER, 0);
    if (smp.callback)
        st_delete_callback_e(0, ST_SMP_CHECK, smp.row->pre_shutdown_service, smp.queue, 0);
    // Whatever still waits on the queue goes with it; status events are
    // handed back to the store first.
    while (cl_event *e = cl_first_event(smp.queue)) {
        cl_remove_event(smp.queue, e);
        if (cl_get_event_type(e) == CL_STATUS_EVENT) {
            auto *req = static_cast<st_request *>(cl_get_event(e));
            cl_set_event(e, nullptr, nullptr);
            if (req != nullptr)
                st_done(req);
        }
        cl_delete_event(e);
    }
    cl_delete_event_queue(smp.queue);
    smp = smp_check_state{};
    PKG_LOG(CL_LOG_ACTION, 3, "SMP pre shutdown is done.  Return value is %d\n", exit_code);
    answer_smp(exit_code == 0 ? 0 : exit_code == 2 ? EAGAIN : 24);
}

// The exit code of the script from its entry's start error and wait status.
int exit_code_of(uint32_t start_error, uint32_t wait_status)
{
    int ws = (int)wait_status;
    if (start_error == 0 && WIFEXITED(ws))
        return WEXITSTATUS(ws);
    PKG_LOG(CL_LOG_EVENT, 0,
            "Failed to to retrieve exit status of service (%s). Unable to perform pre-shutdown verification for "
            "package %s.\n",
            smp.row->pre_shutdown_service, smp.row->name);
    PKG_LOG(CL_LOG_EVENT, 0, "Will attempt to halt %s. If that fails then system might TOC.\n", smp.row->name);
    return 0;
}

void smp_service_event(cl_event *event)
{
    PKG_LOG(CL_LOG_ACTION, 5, "Dequeued event, start service completed.\n");
    auto *a = static_cast<ss_service_event *>(cl_get_event(event));
    const pm_smnp_config *row = a != nullptr ? row_by_name(static_cast<const char *>(a->cookie)) : nullptr;
    int32_t result = a != nullptr ? a->result : EINVAL;
    cl_delete_event(event);
    if (row == nullptr || row != smp.row) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Start of an unknown pre-shutdown check answered; ignored.\n");
        return;
    }
    if (result != 0) {
        start_failed(row, result);
        end_check(0, TIMER_RUNNING);
        return;
    }
    int rc = st_set_callback_e(0, ST_SMP_CHECK, row->pre_shutdown_service, 0, const_cast<char *>(row->name),
                               smp.queue, ST_CALLBACK_INITIAL_VALUE);
    if (rc != 0) {
        // No entry to follow: the check cannot be judged.
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not follow the status of service %s. Return= %d\n",
                row->pre_shutdown_service, rc);
        PKG_LOG(CL_LOG_EVENT, 0, "Will attempt to halt %s. If that fails then system might TOC.\n", row->name);
        end_check(0, TIMER_RUNNING);
        return;
    }
    smp.callback = true;
}

void smp_status_event(cl_event *event)
{
    PKG_LOG(CL_LOG_ACTION, 5, "Dequeued event, status event for smp_shutdown\n");
    auto *req = static_cast<st_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    if (req == nullptr)
        return;
    const pm_smnp_config *row = row_by_name(static_cast<const char *>(req->key));
    uint32_t w[12] = {};
    bool readable = pm_service_entry_words(req->value, req->value_size, w);
    if (row == nullptr || row != smp.row || !readable) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unreadable pre-shutdown check status for %s; ignored.\n",
                req->name != nullptr ? req->name : "");
        st_done(req);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "Service Status event with value: %d exit_status : %d and exit_value : %d \n",
            (int)w[SV_STATUS], (int)w[SV_START_ERROR], (int)w[SV_WAIT_STATUS]);
    st_done(req);
    if (w[SV_STATUS] == PM_SCRIPT_STATUS_UP && !smp.up_seen) {
        unsigned long long start = 0;
        if ((int32_t)w[SV_PID] > 0 && pm_proc_start_time((int32_t)w[SV_PID], &start) == 0) {
            smp.up_pid = (int32_t)w[SV_PID];
            smp.up_start = start;
            smp.up_seen = true;
        }
    } else if (w[SV_STATUS] == PM_SCRIPT_STATUS_DOWN) {
        end_check(exit_code_of(w[SV_START_ERROR], w[SV_WAIT_STATUS]), TIMER_RUNNING);
    }
}

void smp_timer_event(cl_event *event)
{
    PKG_LOG(CL_LOG_ACTION, 5, "Dequeued event, timer event in smp_shutdown\n");
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    const pm_smnp_config *row = t != nullptr ? row_by_name(static_cast<const char *>(t->user_data)) : nullptr;
    cl_delete_event(event);
    if (row == nullptr || row != smp.row) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Time-out of an unknown pre-shutdown check; ignored.\n");
        return;
    }
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int rc = st_get_status(0, ST_SMP_CHECK, row->pre_shutdown_service, &size, &value, &hsize, &history);
    uint32_t w[12] = {};
    bool readable = rc == 0 && pm_service_entry_words(value, size, w);
    st_free_status(&value, &history);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not get status for service %s. Return= %d\n",
                row->pre_shutdown_service, rc);
    } else {
        PKG_LOG(CL_LOG_EVENT, 0, "A service (%s) to check whether %s can halt or not failed to respond within timeout.\n",
                row->pre_shutdown_service, row->name);
        PKG_LOG(CL_LOG_EVENT, 0, "Will attempt to halt %s. If that fails then system might TOC.\n", row->name);
        // Only the process seen at "up", while it still has the start time
        // read then: a pid taken over by another process is left alone.
        int32_t pid = readable ? (int32_t)w[SV_PID] : 0;
        unsigned long long now = 0;
        if (pid <= 0 || !smp.up_seen || pid != smp.up_pid || pm_proc_start_time(pid, &now) != 0 ||
            now != smp.up_start) {
            PKG_LOG(CL_LOG_ACTION, 1, "Service %s has no process of its own left; nothing to kill.\n",
                    row->pre_shutdown_service);
        } else if (kill(pid, SIGKILL) != 0) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Kill SIGKILL for service name %s failed (%s).\n",
                    row->pre_shutdown_service, strerror(errno));
        }
    }
    end_check(0, NO_TIMER);
}

// Step 1 of the check: the row of the package to check, or none.
const pm_smnp_config *configured_row()
{
    for (const char *name : smp_rows) {
        const pm_smnp_config *row = pm_smnp_lookup(name);
        if (row == nullptr)
            continue;
        bconfig_pkg conf{};
        int rc = cdb_lookup_package_by_name(nullptr, row->name, &conf, nullptr);
        if (rc == 0)
            return row;
        if (rc == ENOENT)
            PKG_LOG(CL_LOG_ACTION, 3, "%s is not configured.\n", row->name);
        else
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look %s in cdb error : %d\n", row->name, rc);
    }
    return nullptr;
}

// Step 2: this node's state of the package from its status entry, or -1
// (logged) when it cannot be read.
int64_t local_state(const pm_smnp_config *row)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int rc = st_get_status(0, ST_PACKAGE, row->name, &size, &value, &hsize, &history);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not get status for package %s. Return= %d\n", row->name, rc);
        return -1;
    }
    if (value == nullptr || size < 8 || size < pt_get_size(value)) {
        st_free_status(&value, &history);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status for package %s has not been set.\n", row->name);
        return -1;
    }
    uint32_t items = pt_get_num_items(value);
    PKG_LOG(CL_LOG_EVENT, 5, "Num item are %d\n", (int)items);
    int64_t state = -1;
    for (uint32_t i = 0; i < items && state < 0; i++) {
        if (pt_get_item_size(value) < PM_STATUS_BLOCK)
            break;
        const uint8_t *item = static_cast<const uint8_t *>(pt_get_item(value, i));
        if (hm_get_be32(item + 4 * PN_NODE_ID) == bc_local_node_id)
            state = hm_get_be32(item + 4 * PN_STATE);
    }
    st_free_status(&value, &history);
    if (state < 0)
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to locate %s status for node_id %d\n", row->name,
                (int)bc_local_node_id);
    return state;
}

} // namespace

// ---- the links

void pkg_shutdown(uint32_t kind, cl_event_queue *queue, void *link_data)
{
    auto *s = static_cast<pm_shutdown_event *>(hm_alloc(sizeof(pm_shutdown_event)));
    s->one = 1;
    s->kind = kind;
    auto *rec = static_cast<cld_pkg_shutdown_data *>(link_data);
    if (rec != nullptr) {
        s->chain = rec->chain;
        s->link = rec->link;
    }
    s->notify_queue = queue;
    s->link_data = link_data;
    cl_event *e = cl_create_event(CL_SHUTDOWN_EVENT, s, [](void *p) { hm_free(p); });
    if (e == nullptr)
        PM_ABORT("Ran out of memory\n");
    cl_enqueue_event(pm_event_queue, e);
}

void pkg_initial_shutdown(cl_event_queue *queue, void *data) { pkg_shutdown(PM_SHUTDOWN_INITIAL, queue, data); }
void pkg_final_shutdown(cl_event_queue *queue, void *data) { pkg_shutdown(PM_SHUTDOWN_FINAL, queue, data); }
void pkg_smp_shutdown(cl_event_queue *queue, void *data) { pkg_shutdown(PM_SHUTDOWN_SMP, queue, data); }
void pkg_detach_shutdown(cl_event_queue *queue, void *data) { pkg_shutdown(PM_SHUTDOWN_DETACH, queue, data); }
void pkg_cancel_shutdown(cl_event_queue *queue, void *data) { pkg_shutdown(PM_SHUTDOWN_CANCEL, queue, data); }

void pm_pkg_step(int step, cl_event_queue *queue, cld_pkg_shutdown_data *record)
{
    switch (step) {
    case CLD_PKG_INITIAL: pkg_initial_shutdown(queue, record); break;
    case CLD_PKG_SMP: pkg_smp_shutdown(queue, record); break;
    case CLD_PKG_DETACH: pkg_detach_shutdown(queue, record); break;
    case CLD_PKG_FINAL: pkg_final_shutdown(queue, record); break;
    case CLD_PKG_CANCEL: pkg_cancel_shutdown(queue, record); break;
    default: PM_ABORT("Unknown package shutdown step\n");
    }
}

int pm_shutdown_detach_flag(void *link_data)
{
    auto *rec = static_cast<cld_pkg_shutdown_data *>(link_data);
    if (rec == nullptr || rec->link == nullptr)
        return 0;
    auto *flags = static_cast<const cld_shutdown_flags *>(cl_chain_link_get_data(rec->link));
    return flags != nullptr && flags->detach != 0 ? 1 : 0;
}

// ---- the work

void pm_clear_shutdown_data(void)
{
    pm_node_shutdown_in_progress = 0;
    num_pkg_halting = 0;
    pm_halting_link_queue = nullptr;
    pm_halting_link_data = nullptr;
    smp_link_queue = nullptr;
    smp_link_data = nullptr;
}

void pm_shutdown_packages(uint32_t kind, cl_event_queue *queue, void *link_data)
{
    int detach = pm_shutdown_detach_flag(link_data);
    PKG_LOG(CL_LOG_ACTION, 3, "pkg_shutdown: Detach flag %s.\n", detach ? "TRUE" : "FALSE");
    switch (kind) {
    case PM_SHUTDOWN_CANCEL:
        pm_clear_shutdown_data();
        pm_replay_parked_events(pm_postponed_events,
                                "Cancel shutdown - Dequeing the events in the pm_postponed_events queue.\n");
        pm_enqueue_shutdown_done_event(queue, link_data, 0);
        return;
    case PM_SHUTDOWN_SMP:
        smp_link_queue = queue;
        smp_link_data = link_data;
        smp_pre_shutdown_check();
        return;
    case PM_SHUTDOWN_INITIAL:
    case PM_SHUTDOWN_FINAL: break;
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown package shutdown kind %d; answered 22.\n", (int)kind);
        pm_enqueue_shutdown_done_event(queue, link_data, EINVAL);
        return;
    }
    pm_node_shutdown_in_progress = 1;
    // A halt that ends while the packages are still being halted must not
    // answer the link before every halt has been counted.
    pm_halting_link_queue = nullptr;
    pm_halting_link_data = nullptr;
    int result = halting_step(kind, detach);
    if (num_pkg_halting == 0) {
        if (result != 0)
            pm_clear_shutdown_data();
        pm_enqueue_shutdown_done_event(queue, link_data, result);
        return;
    }
    pm_halting_link_queue = queue;
    pm_halting_link_data = link_data;
}

// ---- the pre-shutdown check

cl_event_queue *pm_smp_check_queue(void) { return smp.queue; }

void smp_pre_shutdown_check(void)
{
    PM_ASSERT(smp.queue == nullptr);
    const pm_smnp_config *row = configured_row();
    if (row == nullptr) {
        answer_smp(0);
        return;
    }
    int64_t state = local_state(row);
    if (state < 0) {
        answer_smp(0);
        return;
    }
    switch (state) {
    case P_NO_STATUS:
    case P_NOT_OWNED: PKG_LOG(CL_LOG_ACTION, 5, "%s is not owned on this node.\n", row->name); break;
    case P_STARTING: PKG_LOG(CL_LOG_ACTION, 5, "%s is yet starting on this node.\n", row->name); break;
    case P_HALTING:
    case P_HALT_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING: PKG_LOG(CL_LOG_ACTION, 5, "%s is already halting on this node.\n", row->name); break;
    case P_RUNNING: break;
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown package state (%d) for %s while checking for pre shutdown check.\n",
                (int)state, row->name);
    }
    if (state != P_RUNNING) {
        answer_smp(0);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 5, "%s is running on this node.\n", row->name);
    smp.queue = cl_create_event_queue(SMP_QUEUE, smp_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    PM_ASSERT(smp.queue != nullptr);
    smp.row = row;
    int rc = pm_env_now->service_start(row->pre_shutdown_service, 0, row->pre_shutdown_script,
                                       row->pre_shutdown_script, nullptr, nullptr, 0, 2, ST_SMP_CHECK,
                                       const_cast<char *>(row->name), smp.queue, nullptr, nullptr);
    if (rc != 0) {
        start_failed(row, rc);
        end_check(0, NO_TIMER);
        return;
    }
    uint32_t secs = (row->pre_shutdown_timeout_us + 999999u) / 1000000u;
    pm_env_now->timer_start(SMP_TIMER, 0, secs, smp.queue, const_cast<char *>(row->name));
}

void smp_event_handler(cl_event *event)
{
    int type = cl_get_event_type(event);
    if (smp.queue == nullptr) {
        // A late event of a check that has ended.
        if (type == CL_STATUS_EVENT) {
            auto *req = static_cast<st_request *>(cl_get_event(event));
            cl_set_event(event, nullptr, nullptr);
            if (req != nullptr)
                st_done(req);
        }
        cl_delete_event(event);
        return;
    }
    switch (type) {
    case CL_SERVICE_EVENT: smp_service_event(event); break;
    case CL_STATUS_EVENT: smp_status_event(event); break;
    case CL_TIMER2_EVENT: smp_timer_event(event); break;
    default:
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown SMP event type: %d\n", type);
        PM_ABORT("Good bye\n");
    }
}

void pm_shutdown_reset(void)
{
    if (smp.queue != nullptr) {
        smp_link_queue = nullptr;
        end_check(0, TIMER_RUNNING);
    }
    pm_clear_shutdown_data();
}
