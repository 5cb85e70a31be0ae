// Events and event queues (see cl_event.h).
//
// Queues with a handler are guarded by cl_event_mutex (recursive, so that a
// handler path may re-enter); an independent queue by its own mutex and
// condition.  Events sit on their queue through a link inside the event, so
// enqueueing allocates nothing.
#include "utils/core/cl_event.h"

#include <atomic>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/rt_common.h"

// An event's place in its queue.
struct cl_event_link {
    cl_event_queue *queue;
    cl_event *prev;
    cl_event *next;
};

struct cl_event {
    int32_t type;
    void *data;
    cl_event_free_func free_func;
    cl_event_link *queue_list_element; // &link while queued, else NULL
    time_t time_stamp;
    cl_event_link link;
};

struct cl_event_protection {
    hm_thread_mutex mutex;
    hm_thread_event cond;
};

struct queue_list;

struct cl_event_queue {
    cl_event_queue *prev; // place in its queue list
    cl_event_queue *next;
    queue_list *list;     // NULL once the lists are forgotten
    cl_event *first;
    cl_event *last;
    int32_t count;
    const char *name;
    cl_event_handler handler;
    cl_event_protection *protection; // independent queues only
    int32_t largest_length;
    time_t last_enqueue_time;
    time_t last_dequeue_time;
};

// A list of queues with its round-robin position (NULL = the first queue).
struct queue_list {
    cl_event_queue *first;
    cl_event_queue *last;
    cl_event_queue *next_pos;
};

namespace {

const char *const type_name_table[CL_NUM_EVENT_TYPES + 1] = {
    "Undefined", "CL_TIMER_EVENT", "CL_TIMER2_EVENT", "CL_STATUS_EVENT", "CL_GMSG_STATE_EVENT",
    "CL_GMSG_REQUEST_EVENT", "CL_GMSG_REPLY_EVENT", "CL_CM_EVENT", nullptr, "CL_REMOTE_MSG_EVENT",
    "CL_REMOTE_REPLY_EVENT", "CL_LOCAL_MSG_EVENT", "CL_LOCAL_REPLY_EVENT", "CL_REMOTE_COMM_EVENT",
    "CL_LOCAL_COMM_EVENT", "CL_SYNC_EVENT", "CL_CONFIG_EVENT", "CL_QUORUM_EVENT", "CL_SERVICE_EVENT",
    "CL_OSTREL_EVENT", "CL_RESOURCE_EVENT", "CL_IP4_EVENT", "CL_IP6_EVENT", "CL_SHUTDOWN_EVENT",
    "CL_EVM_EVENT", "CL_NOTIFY_EVENT", "CL_UTD_MSG_EVENT", "CL_UTD_REPLY_EVENT", "CL_UTD_STATUS_EVENT",
    "CL_CONFIG_TRANSACTION_EVENT", "CL_AUTO_TRANS_EVENT", "CL_MODULE_VERSION_EVENT",
    "CL_DISKLOCK_RESULT_EVENT", "CL_DISKLOCK_STATUS_EVENT", nullptr, nullptr, "CL_PRIVATE_EVENT", nullptr,
};

bool initialized;
bool mutexes_made;
queue_list high_pri_queues, low_pri_queues, independent_queues;
hm_thread_mutex cl_event_mutex;              // recursive
hm_thread_mutex cl_event_mutex_destroy_lock; // plain
hm_thread_event cl_event_cv;
hm_thread_event cl_event_shutdown_cv;
hm_thread_handle event_thread;
hm_thread_id event_thread_id;
bool threaded;
bool keep_running = true;
bool thread_running;
bool waiting_for_event;
std::atomic<bool> event_queued;
std::atomic<int> current_event_count;
std::atomic<int> highwater_event_count;

// Name for log lines; types without a name show as "unnamed".
const char *log_name(const cl_event *event)
{
    if (event->type >= 0 && event->type <= CL_NUM_EVENT_TYPES && type_name_table[event->type])
        return type_name_table[event->type];
    return "unnamed";
}

const char *qname(const cl_event_queue *q) { return q->name ? q->name : "(null)"; }

void count_in(bool raise_highwater)
{
    int n = ++current_event_count;
    if (raise_highwater) {
        int h = highwater_event_count.load(std::memory_order_relaxed);
        while (n > h && !highwater_event_count.compare_exchange_weak(h, n, std::memory_order_relaxed)) {
        }
    }
}

void lock_queue(cl_event_queue *q)
{
    if (q->protection)
        hm_thread_mutex_lock(&q->protection->mutex);
    else
        hm_thread_mutex_lock(&cl_event_mutex);
}

// Releasing an independent queue's mutex never overlaps its destruction:
// the destroy lock is held around the release.
void unlock_queue(cl_event_queue *q, bool signal)
{
    if (!q->protection) {
        // Only the event thread's own queues wake it: a high-priority event
        // (every received heartbeat) would otherwise cost it a wake-up and a
        // context switch to find nothing to do.
        if (signal && waiting_for_event && q->list == &low_pri_queues)
            hm_thread_event_signal(&cl_event_cv);
        hm_thread_mutex_unlock(&cl_event_mutex);
        return;
    }
    if (signal)
        hm_thread_event_signal(&q->protection->cond);
    hm_thread_mutex_lock(&cl_event_mutex_destroy_lock);
    hm_thread_mutex_unlock(&q->protection->mutex);
    hm_thread_mutex_unlock(&cl_event_mutex_destroy_lock);
}

// Links event after mark (NULL = at the front).
void link_after(cl_event_queue *q, cl_event *mark, cl_event *event)
{
    cl_event_link &l = event->link;
    l.queue = q;
    l.prev = mark;
    l.next = mark ? mark->link.next : q->first;
    if (l.next)
        l.next->link.prev = event;
    else
        q->last = event;
    if (mark)
        mark->link.next = event;
    else
        q->first = event;
    q->count++;
    event->queue_list_element = &event->link;
}

void unlink_event(cl_event_queue *q, cl_event *event)
{
    cl_event_link &l = event->link;
    if (l.prev)
        l.prev->link.next = l.next;
    else
        q->first = l.next;
    if (l.next)
        l.next->link.prev = l.prev;
    else
        q->last = l.prev;
    q->count--;
    l = cl_event_link{};
    event->queue_list_element = NULL;
    current_event_count--;
}

// Takes the first event off a queue (lock held); NULL when empty.
cl_event *take_first(cl_event_queue *q)
{
    cl_event *event = q->first;
    if (!event)
        return NULL;
    UTL_ASSERT(&event->link == event->queue_list_element);
    unlink_event(q, event);
    time_t now = time(NULL);
    event->time_stamp = now;
    q->last_dequeue_time = now;
    return event;
}

cl_event *find_from(cl_event_queue *q, cl_event_test_func test, void *arg, cl_event *start)
{
    for (cl_event *e = start ? start : q->first; e; e = e->link.next)
        if (test(e, arg))
            return e;
    return NULL;
}

queue_list *list_for(cl_event_handler handler, int priority)
{
    if (!handler)
        return &independent_queues;
    return priority == CL_EVENT_QUEUE_HI_PRIORITY ? &high_pri_queues : &low_pri_queues;
}

void forget(queue_list &l)
{
    for (cl_event_queue *q = l.first; q;) {
        cl_event_queue *next = q->next;
        q->prev = q->next = NULL;
        q->list = NULL;
        q = next;
    }
    l = queue_list{};
}

// First queue holding events, from the round-robin position to the end,
// then from the first queue.
cl_event_queue *find_busy_queue(queue_list &l)
{
    cl_event_queue *start = l.next_pos ? l.next_pos : l.first;
    for (cl_event_queue *q = start; q; q = q->next)
        if (q->count > 0)
            return q;
    if (start != l.first)
        for (cl_event_queue *q = l.first; q && q != start; q = q->next)
            if (q->count > 0)
                return q;
    return NULL;
}

// One delivery pass over a list, cl_event_mutex held.  Returns whether a
// queue with events is left.
bool deliver_pass(queue_list &l, int limit)
{
    cl_event_queue *q = find_busy_queue(l);
    for (int steps = 0; q && steps < limit; steps++) {
        l.next_pos = q->next;
        UTL_ASSERT(NULL == q->protection);
        cl_event *event = take_first(q);
        UTL_ASSERT(NULL != event);
        cl_event_handler handler = q->handler;
        hm_thread_mutex_unlock(&cl_event_mutex);
        handler(event);
        hm_thread_mutex_lock(&cl_event_mutex);
        if (!keep_running)
            return true;
        q = find_busy_queue(l);
    }
    return q != NULL;
}

std::atomic<void (*)(void)> pass_end_hook{nullptr};

// The pass-end hook, cl_event_mutex held on entry and on return.
void end_pass_locked()
{
    if (void (*hook)(void) = pass_end_hook.load()) {
        hm_thread_mutex_unlock(&cl_event_mutex);
        hook();
        hm_thread_mutex_lock(&cl_event_mutex);
    }
}

void *event_thread_main(void *) { return reinterpret_cast<void *>(static_cast<intptr_t>(cl_event_loop())); }

} // namespace

void cl_event_init(void)
{
    UTL_ASSERT(!initialized || !keep_running);
    if (!mutexes_made) {
        hm_thread_mutex_init(&cl_event_mutex_destroy_lock, 0);
        hm_thread_mutex_init(&cl_event_mutex, HM_THREAD_MUTEX_RECURSIVE);
        hm_thread_event_init(&cl_event_cv, 0);
        hm_thread_event_init(&cl_event_shutdown_cv, 0);
        mutexes_made = true;
    }
    high_pri_queues = low_pri_queues = independent_queues = queue_list{};
    threaded = false;
    keep_running = true;
    waiting_for_event = false;
    event_queued = false;
    initialized = true;
}

void cl_event_thread_init(void)
{
    UTL_ASSERT(initialized);
    UTL_ASSERT(!threaded);
    threaded = true;
    thread_running = true;
    hm_thread_create(&event_thread, HM_THREAD_MAX_PRIO, event_thread_main, NULL, &event_thread_id);
}

int cl_event_loop(void)
{
    hm_thread_mutex_lock(&cl_event_mutex);
    UTL_ASSERT(true == threaded);
    while (keep_running) {
        const bool left = deliver_pass(low_pri_queues, CL_EVENT_THREAD_PASS_MAX);
        end_pass_locked();
        if (!left && keep_running && find_busy_queue(low_pri_queues) == NULL) {
            waiting_for_event = true;
            UTL_LOG(CL_LOG_ACTION, 5, "Waiting for events\n");
            hm_thread_event_wait(&cl_event_cv, &cl_event_mutex);
            waiting_for_event = false;
        }
    }
    thread_running = false;
    hm_thread_event_signal(&cl_event_shutdown_cv);
    hm_thread_mutex_unlock(&cl_event_mutex);
    return 0;
}

void cl_event_shutdown(void)
{
    UTL_ASSERT(initialized);
    hm_thread_mutex_lock(&cl_event_mutex);
    bool join = false;
    if (threaded) {
        UTL_ASSERT(true == keep_running);
        keep_running = false;
        if (waiting_for_event)
            hm_thread_event_signal(&cl_event_cv);
        while (thread_running)
            hm_thread_event_wait(&cl_event_shutdown_cv, &cl_event_mutex);
        join = true;
    }
    forget(high_pri_queues);
    forget(low_pri_queues);
    forget(independent_queues);
    hm_thread_mutex_unlock(&cl_event_mutex);
    // The thread has left its loop; reap it so that nothing of it remains.
    if (join)
        hm_thread_join(event_thread, NULL);
}

cl_event *cl_create_event(int type, void *data, cl_event_free_func free_func)
{
    cl_event *event = static_cast<cl_event *>(hm_alloc(sizeof *event));
    event->type = type;
    event->data = data;
    event->free_func = free_func;
    return event;
}

void cl_delete_event(cl_event *event)
{
    if (!event)
        return;
    if (event->free_func) {
        event->free_func(event->data);
        event->free_func = NULL;
    } else if (event->data) {
        hm_free(event->data);
    }
    hm_free(event);
}

void cl_set_event(cl_event *event, void *data, cl_event_free_func free_func)
{
    UTL_ASSERT(event != NULL);
    UTL_ASSERT(event->data == NULL || data == NULL);
    UTL_ASSERT(data != NULL || event->data != NULL);
    event->data = data;
    event->free_func = free_func;
}

void *cl_get_event(cl_event *event)
{
    UTL_ASSERT(event != NULL);
    return event->data;
}

int cl_get_event_type(cl_event *event)
{
    UTL_ASSERT(event != NULL);
    return event->type;
}

const char *cl_get_event_type_name(cl_event *event)
{
    UTL_ASSERT(event != NULL);
    UTL_ASSERT(event->type <= CL_NUM_EVENT_TYPES);
    if (event->type < 0)
        return NULL;
    return type_name_table[event->type];
}

cl_event_queue *cl_create_event_queue(const char *name, cl_event_handler handler, int priority)
{
    UTL_ASSERT((priority == CL_EVENT_QUEUE_HI_PRIORITY || priority == CL_EVENT_QUEUE_LOW_PRIORITY));
    UTL_ASSERT(initialized);
    cl_event_queue *q = static_cast<cl_event_queue *>(hm_alloc(sizeof *q));
    q->name = name;
    q->handler = handler;
    if (!handler) {
        q->protection = static_cast<cl_event_protection *>(hm_alloc(sizeof *q->protection));
        hm_thread_mutex_init(&q->protection->mutex, 0);
        hm_thread_event_init(&q->protection->cond, 0);
    }
    queue_list *l = list_for(handler, priority);
    hm_thread_mutex_lock(&cl_event_mutex);
    q->list = l;
    q->prev = l->last;
    if (l->last)
        l->last->next = q;
    else
        l->first = q;
    l->last = q;
    hm_thread_mutex_unlock(&cl_event_mutex);
    return q;
}

void cl_delete_event_queue(cl_event_queue *queue)
{
    UTL_ASSERT(queue != NULL);
    hm_thread_mutex_lock(&cl_event_mutex);
    if (queue_list *l = queue->list) {
        if (l->next_pos == queue)
            l->next_pos = queue->next;
        if (queue->prev)
            queue->prev->next = queue->next;
        else
            l->first = queue->next;
        if (queue->next)
            queue->next->prev = queue->prev;
        else
            l->last = queue->prev;
    }
    while (cl_event *event = queue->first) {
        unlink_event(queue, event);
        cl_delete_event(event);
    }
    if (cl_event_protection *p = queue->protection) {
        hm_thread_mutex_lock(&cl_event_mutex_destroy_lock);
        hm_thread_mutex_destroy(&p->mutex);
        hm_thread_mutex_unlock(&cl_event_mutex_destroy_lock);
        hm_thread_event_destroy(&p->cond);
        hm_free(p);
    }
    hm_free(queue);
    hm_thread_mutex_unlock(&cl_event_mutex);
}

const char *cl_get_event_queue_name(cl_event_queue *queue)
{
    UTL_ASSERT(queue != NULL);
    return queue->name;
}

int cl_enqueue_event(cl_event_queue *queue, cl_event *event)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(event != NULL);
    UTL_ASSERT(NULL == event->queue_list_element);
    UTL_LOG(CL_LOG_ACTION, 5, "Enqueueing %s event %p on %s queue %p\n", log_name(event), (void *)event,
            qname(queue), (void *)queue);
    lock_queue(queue);
    link_after(queue, queue->last, event);
    count_in(true);
    // Only a queue the select loop delivers wakes it: the event thread's
    // queues are signalled below, independent ones through their own
    // condition.
    if (queue->list == &high_pri_queues || (queue->list == &low_pri_queues && !threaded)) {
        event_queued = true;
        cl_select_wakeup();
    }
    time_t now = time(NULL);
    event->time_stamp = now;
    queue->last_enqueue_time = now;
    if (queue->count > queue->largest_length)
        queue->largest_length = queue->count;
    unlock_queue(queue, true);
    return 0;
}

void cl_insert_event(cl_event_queue *queue, cl_event *mark, cl_event *event)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(event != NULL);
    UTL_ASSERT(NULL == event->queue_list_element);
    lock_queue(queue);
    if (mark)
        UTL_ASSERT(NULL != mark->queue_list_element);
    link_after(queue, mark, event);
    count_in(false);
    time_t now = time(NULL);
    event->time_stamp = now;
    queue->last_enqueue_time = now;
    unlock_queue(queue, true);
}

cl_event *cl_dequeue_event(cl_event_queue *queue)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(queue->protection != NULL);
    hm_thread_mutex_lock(&queue->protection->mutex);
    while (queue->count == 0)
        hm_thread_event_wait(&queue->protection->cond, &queue->protection->mutex);
    cl_event *event = take_first(queue);
    unlock_queue(queue, false);
    UTL_LOG(CL_LOG_ACTION, 5, "Dequeueing %s event %p from %s queue %p\n", log_name(event), (void *)event,
            qname(queue), (void *)queue);
    return event;
}

cl_event *cl_lookup_event(cl_event_queue *queue, cl_event_test_func test, void *arg, cl_event *start)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(test != NULL);
    lock_queue(queue);
    if (start)
        UTL_ASSERT(NULL != start->queue_list_element);
    cl_event *found = find_from(queue, test, arg, start);
    unlock_queue(queue, false);
    return found;
}

namespace {
void remove_locked(cl_event_queue *queue, cl_event *event)
{
    unlink_event(queue, event);
    time_t now = time(NULL);
    event->time_stamp = now;
    queue->last_dequeue_time = now;
}
} // namespace

int cl_remove_event(cl_event_queue *queue, cl_event *event)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(event != NULL);
    UTL_ASSERT(NULL != event->queue_list_element);
    lock_queue(queue);
    UTL_ASSERT(event->link.queue == queue);
    remove_locked(queue, event);
    unlock_queue(queue, false);
    return 0;
}

int cl_remove_event_if(cl_event_queue *queue, cl_event_test_func test, void *arg)
{
    UTL_ASSERT(queue != NULL);
    UTL_ASSERT(test != NULL);
    lock_queue(queue);
    cl_event *found = find_from(queue, test, arg, NULL);
    if (found)
        remove_locked(queue, found);
    unlock_queue(queue, false);
    cl_delete_event(found);
    return 0;
}

cl_event *cl_first_event(cl_event_queue *queue)
{
    UTL_ASSERT(queue != NULL);
    return queue->first;
}

cl_event *cl_next_event(cl_event *event)
{
    UTL_ASSERT(event != NULL);
    return event->queue_list_element ? event->link.next : NULL;
}

void cl_event_set_pass_end_hook(void (*hook)(void)) { pass_end_hook.store(hook); }

int cl_event_queue_size(cl_event_queue *queue)
{
    UTL_ASSERT(queue != NULL);
    return queue->count;
}

int cl_deliver_events(void)
{
    if (!initialized)
        return 0;
    event_queued = false;
    hm_thread_mutex_lock(&cl_event_mutex);
    bool left = deliver_pass(high_pri_queues, CL_EVENT_HI_PASS_MAX);
    if (!threaded && deliver_pass(low_pri_queues, CL_EVENT_LOW_PASS_MAX))
        left = true;
    hm_thread_mutex_unlock(&cl_event_mutex);
    // With an event thread, passes are its own: this step delivered only
    // the high-priority list and ends none of them.
    if (void (*hook)(void) = pass_end_hook.load(); hook != nullptr && !threaded)
        hook();
    if (left)
        event_queued = true;
    return event_queued ? 1 : 0;
}

int cl_event_queued(void) { return event_queued ? 1 : 0; }
int cl_event_current_count(void) { return current_event_count; }
int cl_event_highwater_count(void) { return highwater_event_count; }
