// One-shot timers (see cl_timer.h).
//
// Running timers sit in two indexes under timer2_lock: `by_pop`, ordered by
// pop time and then by start order (so timers with equal pop times pop in
// the order they were started), and `by_id`, which finds a timer by name and
// index for restarts and stops.  Both are O(log n); the listing of every
// timer that each start logs is skipped unless some output keeps it.
#include "utils/core/cl_timer.h"

#include <map>
#include <string.h>
#include <sys/time.h>
#include <string>
#include <unordered_map>

#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/node_clock.h"
#include "utils/core/rt_common.h"

namespace {

struct pop_key {
    tsb pop;
    uint64_t seq; // start order
    bool operator<(const pop_key &o) const
    {
        int c = tsb_cmp(pop, o.pop);
        return c != 0 ? c < 0 : seq < o.seq;
    }
};

struct id_key {
    std::string name;
    int32_t index;
    bool operator==(const id_key &o) const { return index == o.index && name == o.name; }
};

struct id_hash {
    size_t operator()(const id_key &k) const { return std::hash<std::string>()(k.name) * 31u + (uint32_t)k.index; }
};

struct cl_timer2_timer;
typedef std::map<pop_key, cl_timer2_timer *> pop_index;

struct cl_timer2_timer {
    std::string name;
    int32_t index;
    tsb pop_time;
    cl_timer2_pop_func pop_func;
    cl_event_queue *event_queue;
    void *user_data;
    tsb start_time;
    pop_index::iterator where;
};

// Present between cl_timer2_init and cl_timer2_shutdown.
struct timer_list {
    pop_index by_pop;
    std::unordered_map<id_key, cl_timer2_timer *, id_hash> by_id;
    uint64_t next_seq = 0;
};

timer_list *cl_timers;
hm_thread_mutex timer2_lock;
bool lock_made;
tsb now_tsb;
// The earliest pop time the last check left the select loop waiting for;
// a timer started for later needs no wake-up (the loop checks again when
// it wakes, whatever woke it). Invalid when no timer was pending then.
tsb loop_wake_tsb;
bool loop_wake_valid;
int unable_to_run_secs;
uint32_t hang_threshhold_usec;
cl_event_queue *hang_queue;

// Level of the per-timer lines. The listing of every running timer that
// each start logs is built only when some output keeps such a line: the
// cluster daemon lets every level through to its log, whose masks drop
// them, and there a listing per start (a health timer restarted for each
// heartbeat received, one timer per peer running) would cost the square
// of the cluster's size for nothing.
const int TIMER_LOG_LEVEL = 4;

void log_timer(const char *what, const cl_timer2_timer *t)
{
    UTL_LOG(CL_LOG_ACTION, TIMER_LOG_LEVEL, "%s timer: name=%s, index:%d, pop_time=(%lu:%lu), start_time=(%lu:%lu)\n",
            what, t->name.c_str(), t->index, (unsigned long)t->pop_time.tsb_hi, (unsigned long)t->pop_time.tsb_low,
            (unsigned long)t->start_time.tsb_hi, (unsigned long)t->start_time.tsb_low);
}

void read_now()
{
    int ret = cl_kepd_query_current_time(&now_tsb);
    UTL_ASSERT(ret == 0);
    UTL_ASSERT((now_tsb.tsb_low != 0 || now_tsb.tsb_hi != 0));
}

void unlink_timer(cl_timer2_timer *t)
{
    cl_timers->by_pop.erase(t->where);
    cl_timers->by_id.erase(id_key{t->name, t->index});
}

void free_timer_event(void *data)
{
    cl_timer2_event *ev = static_cast<cl_timer2_event *>(data);
    if (!ev)
        return;
    hm_free(ev->name);
    hm_free(ev);
}

void enqueue_pop_event(cl_event_queue *queue, const cl_timer2_timer *t, uint32_t lateness)
{
    cl_timer2_event *ev = static_cast<cl_timer2_event *>(hm_alloc(sizeof *ev));
    ev->name = hm_strdup(t->name.c_str());
    ev->index = t->index;
    ev->lateness = lateness;
    ev->user_data = t->user_data;
    cl_enqueue_event(queue, cl_create_event(CL_TIMER2_EVENT, ev, free_timer_event));
}

int start_timer(const char *name, int32_t index, uint64_t delay_usec, cl_timer2_pop_func popfunc,
                cl_event_queue *event_queue, void *data)
{
    UTL_ASSERT(name != NULL);
    UTL_ASSERT(cl_timers != NULL);
    hm_thread_mutex_lock(&timer2_lock);
    UTL_ASSERT((popfunc != NULL || event_queue != NULL));
    read_now();
    tsb pop_tsb = tsb_add_ticks(now_tsb, tsb_usec_to_ticks(delay_usec));
    UTL_ASSERT((pop_tsb.tsb_low != 0 || pop_tsb.tsb_hi != 0));

    cl_timer2_timer *t;
    auto found = cl_timers->by_id.find(id_key{name, index});
    if (found != cl_timers->by_id.end()) {
        t = found->second;
        cl_timers->by_pop.erase(t->where);
    } else {
        t = new cl_timer2_timer;
        t->name = name;
        t->index = index;
        cl_timers->by_id.emplace(id_key{t->name, index}, t);
    }
    t->pop_time = pop_tsb;
    t->start_time = now_tsb;
    t->pop_func = popfunc;
    t->event_queue = event_queue;
    t->user_data = data;
    log_timer("Started", t);
    t->where = cl_timers->by_pop.emplace(pop_key{pop_tsb, cl_timers->next_seq++}, t).first;

    if (cl_clog_wanted(nullptr, CL_LOG_ACTION, TIMER_LOG_LEVEL, CL_MOD_UTL))
        for (auto &e : cl_timers->by_pop)
            log_timer("dumping", e.second);
    bool wake = !loop_wake_valid || tsb_cmp(pop_tsb, loop_wake_tsb) < 0;
    if (wake) {
        loop_wake_tsb = pop_tsb;
        loop_wake_valid = true;
    }
    hm_thread_mutex_unlock(&timer2_lock);
    if (wake)
        cl_select_wakeup();
    return 0;
}

int stop_timer(const char *name, int32_t index)
{
    UTL_ASSERT(name != NULL);
    if (!cl_timers)
        return 0;
    hm_thread_mutex_lock(&timer2_lock);
    auto found = cl_timers->by_id.find(id_key{name, index});
    if (found != cl_timers->by_id.end()) {
        cl_timer2_timer *t = found->second;
        log_timer("Stopped ", t);
        unlink_timer(t);
        delete t;
    }
    hm_thread_mutex_unlock(&timer2_lock);
    return 0;
}

struct flush_match {
    const char *name;
    int32_t index;
};

int is_pop_event_of(cl_event *event, void *arg)
{
    const flush_match *m = static_cast<const flush_match *>(arg);
    if (cl_get_event_type(event) != CL_TIMER2_EVENT)
        return 0;
    const cl_timer2_event *ev = static_cast<const cl_timer2_event *>(cl_get_event(event));
    return ev && ev->index == m->index && strcmp(ev->name, m->name) == 0;
}

// Microseconds in a tick count that must fit the asserted bound.
uint64_t span_usec(tsb span)
{
    UTL_ASSERT((span).tsb_hi == 0);
    UTL_ASSERT((span).tsb_low <= TICKS_PER_MAX_USEC);
    return tsb_ticks_to_usec(span.tsb_low);
}

} // namespace

void cl_timer2_init(int delay_warning_secs, int)
{
    UTL_ASSERT(cl_timers == NULL);
    unable_to_run_secs = delay_warning_secs;
    loop_wake_valid = false;
    cl_timers = new timer_list;
    UTL_ASSERT(cl_timers != NULL);
    if (!lock_made) {
        hm_thread_mutex_init(&timer2_lock, 0);
        lock_made = true;
    }
    cl_select_set_timer_check_func(cl_timer2_check);
}

void cl_timer2_shutdown(void)
{
    UTL_ASSERT(cl_timers != NULL);
    cl_select_set_timer_check_func(NULL);
    hm_thread_mutex_lock(&timer2_lock);
    for (auto &e : cl_timers->by_pop)
        delete e.second;
    delete cl_timers;
    cl_timers = NULL;
    hm_thread_mutex_unlock(&timer2_lock);
    UTL_ASSERT(cl_timers == NULL);
}

void cl_timer2_set_delay_warning_secs(int secs) { unable_to_run_secs = secs; }
void cl_timer2_set_hang_threshhold(uint32_t usec) { hang_threshhold_usec = usec; }

void cl_timer2_hang_subscribe(cl_event_queue *event_queue)
{
    UTL_ASSERT(NULL != event_queue);
    UTL_ASSERT(NULL == hang_queue);
    hang_queue = event_queue;
}

void cl_timer2_hang_unsubscribe(cl_event_queue *event_queue)
{
    UTL_ASSERT(event_queue == hang_queue);
    hang_queue = NULL;
}

int cl_timer2_start(const char *name, uint32_t delay_usec, cl_timer2_pop_func pop, void *data)
{
    return start_timer(name, 0, delay_usec, pop, NULL, data);
}

int cl_timer2_start_secs(const char *name, uint32_t delay_secs, cl_timer2_pop_func pop, void *data)
{
    return start_timer(name, 0, (uint64_t)delay_secs * 1000000u, pop, NULL, data);
}

int cl_timer2_start_e(const char *name, uint32_t delay_usec, cl_event_queue *queue, void *data)
{
    return start_timer(name, 0, delay_usec, NULL, queue, data);
}

int cl_timer2_start_secs_e(const char *name, uint32_t delay_secs, cl_event_queue *queue, void *data)
{
    return start_timer(name, 0, (uint64_t)delay_secs * 1000000u, NULL, queue, data);
}

int cl_timer2_start_indexed_e(const char *name, int32_t index, uint32_t delay_usec, cl_event_queue *queue,
                              void *data)
{
    return start_timer(name, index, delay_usec, NULL, queue, data);
}

int cl_timer2_start_indexed_secs_e(const char *name, int32_t index, uint32_t delay_secs, cl_event_queue *queue,
                                   void *data)
{
    return start_timer(name, index, (uint64_t)delay_secs * 1000000u, NULL, queue, data);
}

int cl_timer2_stop(const char *name) { return stop_timer(name, 0); }
int cl_timer2_stop_indexed(const char *name, int32_t index) { return stop_timer(name, index); }

int cl_timer2_stop_with_flush(cl_event_queue *queue, const char *name)
{
    return cl_timer2_stop_indexed_with_flush(queue, name, 0);
}

int cl_timer2_stop_indexed_with_flush(cl_event_queue *queue, const char *name, int32_t index)
{
    stop_timer(name, index);
    flush_match m{name, index};
    return cl_remove_event_if(queue, is_pop_event_of, &m);
}

int cl_timer2_check(struct timeval *timeout)
{
    UTL_ASSERT(cl_timers != NULL);
    hm_thread_mutex_lock(&timer2_lock);
    read_now();
    const tsb now = now_tsb; // starts from pop functions move now_tsb on
    // Timers started while this check runs (a pop function restarting its
    // own timer with delay 0, say) wait for the next check: a timer that
    // keeps restarting itself cannot hold the loop here.
    const uint64_t started_before = cl_timers->next_seq;
    bool first = true;
    while (cl_timers && !cl_timers->by_pop.empty()) {
        auto head = cl_timers->by_pop.begin();
        cl_timer2_timer *t = head->second;
        if (tsb_cmp(t->pop_time, now) > 0 || head->first.seq >= started_before)
            break;
        const uint64_t late_usec = span_usec(tsb_sub(now, t->pop_time));
        const uint32_t lateness = late_usec > UINT32_MAX ? UINT32_MAX : (uint32_t)late_usec;
        log_timer("Popping", t);
        if (first) {
            first = false;
            // 64-bit arithmetic: a long stall must not wrap into silence.
            if (unable_to_run_secs >= 0 && late_usec >= (uint64_t)unable_to_run_secs * 1000000u)
                UTL_LOG(CL_LOG_EVENT, 0, "Warning: process was unable to run for the last %u seconds\n",
                        (unsigned)(late_usec / 1000000u));
            if (hang_threshhold_usec != 0 && late_usec >= hang_threshhold_usec && hang_queue)
                enqueue_pop_event(hang_queue, t, lateness);
        }
        unlink_timer(t);
        if (t->pop_func) {
            hm_thread_mutex_unlock(&timer2_lock);
            t->pop_func(t->name.c_str(), t->user_data);
            hm_thread_mutex_lock(&timer2_lock);
        } else {
            enqueue_pop_event(t->event_queue, t, lateness);
        }
        delete t;
    }
    if (!cl_timers || cl_timers->by_pop.empty()) {
        loop_wake_valid = false;
        hm_thread_mutex_unlock(&timer2_lock);
        return 0;
    }
    const tsb next_pop = cl_timers->by_pop.begin()->second->pop_time;
    loop_wake_tsb = next_pop;
    loop_wake_valid = true;
    uint64_t wait_usec = 0; // one started during the check is due: poll
    if (tsb_cmp(next_pop, now) > 0) {
        tsb wakeup_tsb = tsb_sub(next_pop, now);
        UTL_ASSERT(wakeup_tsb.tsb_hi != 0 || wakeup_tsb.tsb_low != 0);
        wait_usec = span_usec(wakeup_tsb);
    }
    timeout->tv_sec = (time_t)(wait_usec / 1000000u);
    timeout->tv_usec = (suseconds_t)(wait_usec % 1000000u);
    hm_thread_mutex_unlock(&timer2_lock);
    return 1;
}

int cl_timer2_count(void)
{
    if (!cl_timers)
        return 0;
    hm_thread_mutex_lock(&timer2_lock);
    int n = (int)cl_timers->by_pop.size();
    hm_thread_mutex_unlock(&timer2_lock);
    return n;
}
