// Scheduling priorities: the three real-time priorities (SCHED_RR) and
// normal time sharing (SCHED_OTHER), computed once from the platform's
// ranges, and the table of the four process scheduling functions that the
// daemons call at start. On Linux: maximum 94, high 47, low 1, time sharing 0.
#include <sched.h>

#include <mutex>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

namespace {

const int realtime_policy = SCHED_RR;
const int timeshare_policy = SCHED_OTHER;
std::once_flag prios_initialized;
int max_realtime_prio, high_realtime_prio, low_realtime_prio, timeshare_prio;

void init_prios()
{
    timeshare_prio = sched_get_priority_max(timeshare_policy);
    max_realtime_prio = sched_get_priority_max(realtime_policy) - 5;
    low_realtime_prio = sched_get_priority_min(realtime_policy);
    high_realtime_prio = (max_realtime_prio - low_realtime_prio) / 2 + low_realtime_prio;
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Realtime prios: max %d, high %d, low %d\n",
            max_realtime_prio, high_realtime_prio, low_realtime_prio);
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Timeshare prios: max %d, min %d\n",
            timeshare_prio, sched_get_priority_min(timeshare_policy));
    CL_CASSERT(nullptr, CL_MOD_UTL,
               ((low_realtime_prio < high_realtime_prio) && (high_realtime_prio < max_realtime_prio)));
}

void set_parms(struct sched_param *p, const int &prio)
{
    std::call_once(prios_initialized, init_prios);
    *p = {};
    p->sched_priority = prio;
}

} // namespace

int get_realtime_policy_posix(void)
{
    return realtime_policy;
}

int get_timeshare_policy_posix(void)
{
    return timeshare_policy;
}

void set_max_realtime_parms_posix(struct sched_param *p)
{
    set_parms(p, max_realtime_prio);
}

void set_high_realtime_parms_posix(struct sched_param *p)
{
    set_parms(p, high_realtime_prio);
}

void set_low_realtime_parms_posix(struct sched_param *p)
{
    set_parms(p, low_realtime_prio);
}

void set_timeshare_parms_posix(struct sched_param *p)
{
    set_parms(p, timeshare_prio);
}

int set_max_realtime_prio_posix(void)
{
    struct sched_param p;
    set_max_realtime_parms_posix(&p);
    return sched_setscheduler(0, realtime_policy, &p);
}

int set_high_realtime_prio_posix(void)
{
    struct sched_param p;
    set_high_realtime_parms_posix(&p);
    return sched_setscheduler(0, realtime_policy, &p);
}

int set_low_realtime_prio_posix(void)
{
    struct sched_param p;
    set_low_realtime_parms_posix(&p);
    return sched_setscheduler(0, realtime_policy, &p);
}

int set_normal_prio_posix(void)
{
    struct sched_param p;
    set_timeshare_parms_posix(&p);
    return sched_setscheduler(0, timeshare_policy, &p);
}

int (*const hm_sched_fns[4])(void) = {
    set_max_realtime_prio_posix,
    set_high_realtime_prio_posix,
    set_low_realtime_prio_posix,
    set_normal_prio_posix,
};
