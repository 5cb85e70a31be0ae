// The daemon's small worker pool: a fixed number of threads that run queued
// work items in order of arrival.
#include <stddef.h>

#include <atomic>
#include <deque>
#include <new>
#include <vector>

#include "daemon/hxcored.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

std::atomic<int> num_current_threads_working{0};
std::atomic<int> max_threads_working{0};

namespace {

struct work_item {
    void (*func)(void *);
    void *arg;
};

struct thread_rec {
    int state = CL_THREAD_AVAILABLE;
    work_item current{};
    hm_thread_handle handle{};
    hm_thread_id id{};
};

hm_thread_mutex thread_mutex;
hm_thread_event thread_cond;
std::vector<thread_rec *> *threads;
std::deque<work_item> *pending;
int thread_count;

void *cl_thread_start(void *arg)
{
    thread_rec *rec = static_cast<thread_rec *>(arg);
    for (;;) {
        hm_thread_mutex_lock(&thread_mutex);
        while (pending->empty())
            hm_thread_event_wait(&thread_cond, &thread_mutex);
        rec->current = pending->front();
        pending->pop_front();
        rec->state = CL_THREAD_BUSY;
        num_current_threads_working++;
        CL_CASSERT(NULL, CL_MOD_UTL, num_current_threads_working <= thread_count);
        if (num_current_threads_working > max_threads_working)
            max_threads_working = num_current_threads_working.load();
        hm_thread_mutex_unlock(&thread_mutex);

        cl_clog(NULL, CL_LOG_ACTION, 3, CL_MOD_UTL, "About to call worker func=%p, arg=%p\n",
                (void *)rec->current.func, rec->current.arg);
        rec->current.func(rec->current.arg);

        hm_thread_mutex_lock(&thread_mutex);
        rec->state = CL_THREAD_AVAILABLE;
        num_current_threads_working--;
        rec->current = work_item{};
        hm_thread_mutex_unlock(&thread_mutex);
    }
    return nullptr;
}

} // namespace

void cl_thread_init(int num_threads)
{
    CL_CASSERT(NULL, CL_MOD_UTL, num_threads > 0);
    if (threads != nullptr)
        CL_CABORT(CL_MOD_UTL, "Already have threads initialized\n");
    hm_thread_mutex_init(&thread_mutex, 0);
    hm_thread_event_init(&thread_cond, 0);
    threads = new std::vector<thread_rec *>();
    pending = new std::deque<work_item>();
    thread_count = num_threads;
    for (int i = 0; i < num_threads; i++) {
        thread_rec *rec = new (std::nothrow) thread_rec();
        if (rec == nullptr)
            CL_CABORT(CL_MOD_UTL, "No memory to allocate another thread\n");
        threads->push_back(rec);
        hm_thread_create(&rec->handle, 0, cl_thread_start, rec, &rec->id);
    }
}

int cl_thread_spawn(void (*func)(void *), void *arg)
{
    hm_thread_mutex_lock(&thread_mutex);
    try {
        pending->push_back(work_item{func, arg});
    } catch (...) {
        hm_thread_mutex_unlock(&thread_mutex);
        cl_clog(NULL, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Ran out of memory creating work for a thread\n");
        return 12;
    }
    cl_clog(NULL, CL_LOG_ACTION, 3, CL_MOD_UTL, "Adding a worker thread with func=%p, arg=%p\n", (void *)func,
            arg);
    if (num_current_threads_working >= thread_count)
        cl_clog(NULL, CL_LOG_ACTION, 1, CL_MOD_UTL, "No worker threads available, waiting\n");
    hm_thread_event_signal(&thread_cond);
    hm_thread_mutex_unlock(&thread_mutex);
    return 0;
}
