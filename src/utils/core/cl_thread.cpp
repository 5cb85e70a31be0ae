// Thread layer: binds the POSIX thread functions by name at first use in a
// threaded program, or runs the no-threads mode (see cl_thread.h).
//
// The binding table is filled once and never changed, so calls read it
// without a lock. Scheduling priorities are computed once, on first use.
#include "utils/core/cl_thread.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "utils/core/cl_log.h"

namespace {

// The 32 bound functions, in binding order.
struct thread_functions {
    pthread_t (*self)(void);
    int (*equal)(pthread_t, pthread_t);
    int (*mutex_init)(pthread_mutex_t *, const pthread_mutexattr_t *);
    int (*mutex_destroy)(pthread_mutex_t *);
    int (*mutex_lock)(pthread_mutex_t *);
    int (*mutex_trylock)(pthread_mutex_t *);
    int (*mutex_unlock)(pthread_mutex_t *);
    int (*mutexattr_init)(pthread_mutexattr_t *);
    int (*mutexattr_destroy)(pthread_mutexattr_t *);
    int (*mutexattr_settype)(pthread_mutexattr_t *, int);
    int (*cond_init)(pthread_cond_t *, const pthread_condattr_t *);
    int (*cond_destroy)(pthread_cond_t *);
    int (*cond_signal)(pthread_cond_t *);
    int (*cond_broadcast)(pthread_cond_t *);
    int (*cond_wait)(pthread_cond_t *, pthread_mutex_t *);
    int (*cond_timedwait)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    int (*attr_init)(pthread_attr_t *);
    int (*attr_destroy)(pthread_attr_t *);
    int (*attr_setstacksize)(pthread_attr_t *, size_t);
    int (*attr_setinheritsched)(pthread_attr_t *, int);
    int (*attr_setschedpolicy)(pthread_attr_t *, int);
    int (*attr_setschedparam)(pthread_attr_t *, const struct sched_param *);
    int (*create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*join)(pthread_t, void **);
    int (*detach)(pthread_t);
    int (*once)(pthread_once_t *, void (*)(void));
    int (*kill)(pthread_t, int);
    void (*exit)(void *);
    int (*key_create)(pthread_key_t *, void (*)(void *));
    int (*key_delete)(pthread_key_t);
    int (*setspecific)(pthread_key_t, const void *);
    void *(*getspecific)(pthread_key_t);
};

const char *const function_names[] = {
    "pthread_self", "pthread_equal", "pthread_mutex_init", "pthread_mutex_destroy",
    "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_unlock",
    "pthread_mutexattr_init", "pthread_mutexattr_destroy", "pthread_mutexattr_settype",
    "pthread_cond_init", "pthread_cond_destroy", "pthread_cond_signal",
    "pthread_cond_broadcast", "pthread_cond_wait", "pthread_cond_timedwait",
    "pthread_attr_init", "pthread_attr_destroy", "pthread_attr_setstacksize",
    "pthread_attr_setinheritsched", "pthread_attr_setschedpolicy",
    "pthread_attr_setschedparam", "pthread_create", "pthread_join", "pthread_detach",
    "pthread_once", "pthread_kill", "pthread_exit", "pthread_key_create",
    "pthread_key_delete", "pthread_setspecific", "pthread_getspecific",
};
static_assert(sizeof(function_names) / sizeof(function_names[0]) ==
              sizeof(thread_functions) / sizeof(void (*)(void)));

thread_functions fns;
std::atomic<bool> layer_bound{false};
constexpr bool FALSE = false;
constexpr unsigned MAX_KEYS = HM_THREAD_NOTHREADS_MAX_KEYS;
bool dont_have_threads = true;
int declared_threaded = 0;
std::once_flag bind_once;

void *nothreads_keys[MAX_KEYS];
unsigned nothreads_key_index = 0;

void bind_functions()
{
    // The assertion texts name the layer's state as its messages always have.
    const bool initialized = layer_bound.load();
    CL_CASSERT(nullptr, CL_MOD_UTL, FALSE == initialized);
    void *handle = dlopen(nullptr, RTLD_LAZY);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != handle);
    dont_have_threads = true;
    if (declared_threaded && dlsym(handle, "pthread_create") != nullptr) {
        // The table is a run of function pointers in the order of the names.
        void (**slot)(void) = reinterpret_cast<void (**)(void)>(&fns);
        for (const char *name : function_names) {
            *slot = reinterpret_cast<void (*)(void)>(dlsym(handle, name));
            CL_CASSERT(nullptr, CL_MOD_UTL, *slot != nullptr);
            slot++;
        }
        dont_have_threads = false;
    }
    dlclose(handle);
    layer_bound = true;
}

// Makes sure the layer is bound; true when threaded.
inline bool threaded()
{
    if (!layer_bound.load(std::memory_order_acquire))
        std::call_once(bind_once, bind_functions);
    return !dont_have_threads;
}

[[noreturn]] void fail(int rc, const char *reason)
{
    char buf[256];
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "%s\n", strerror_r(rc, buf, sizeof buf));
    cl_cabort(CL_MOD_UTL, reason, HM_FILE, __LINE__);
}

inline void check(int rc, const char *reason)
{
    if (rc != 0)
        fail(rc, reason);
}

} // namespace

void hm_thread_set_threaded(int threaded_mode)
{
    threaded_mode = threaded_mode ? 1 : 0;
    if (layer_bound.load()) {
        CL_CASSERT(nullptr, CL_MOD_UTL, threaded_mode == declared_threaded);
        return;
    }
    declared_threaded = threaded_mode;
}

int hm_thread_is_threaded(void)
{
    return layer_bound.load() ? !dont_have_threads : declared_threaded;
}

void hm_thread_self(hm_thread_handle *handle, hm_thread_id *id)
{
    if (!threaded())
        return;
    pthread_t t = fns.self();
    if (handle)
        *handle = t;
    if (id)
        *id = t;
}

int hm_thread_equal(hm_thread_handle a, hm_thread_handle b)
{
    return threaded() ? fns.equal(a, b) != 0 : 1;
}

int hm_thread_is_current(hm_thread_handle handle, hm_thread_id)
{
    return threaded() ? fns.equal(handle, fns.self()) != 0 : 1;
}

void hm_thread_mutex_init(hm_thread_mutex *m, int flags)
{
    if (!threaded())
        return;
    if (flags & HM_THREAD_MUTEX_RECURSIVE) {
        pthread_mutexattr_t attr;
        check(fns.mutexattr_init(&attr), "Create mutex attributes failed");
        check(fns.mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "Set mutex attributes failed");
        check(fns.mutex_init(m, &attr), "Mutex init failed");
        fns.mutexattr_destroy(&attr);
    } else {
        check(fns.mutex_init(m, nullptr), "Mutex init failed");
    }
}

void hm_thread_mutex_destroy(hm_thread_mutex *m)
{
    if (threaded())
        check(fns.mutex_destroy(m), "Mutex destroy failed");
}

void hm_thread_mutex_lock(hm_thread_mutex *m)
{
    if (threaded())
        check(fns.mutex_lock(m), "Mutex lock failed");
}

void hm_thread_mutex_unlock(hm_thread_mutex *m)
{
    if (threaded())
        check(fns.mutex_unlock(m), "Mutex unlock failed");
}

void hm_thread_event_init(hm_thread_event *e, int)
{
    if (threaded())
        check(fns.cond_init(e, nullptr), "Conditional variable init failed");
}

void hm_thread_event_destroy(hm_thread_event *e)
{
    if (threaded())
        check(fns.cond_destroy(e), "Conditional variable destroy failed");
}

void hm_thread_event_signal(hm_thread_event *e)
{
    if (threaded())
        check(fns.cond_signal(e), "Conditional variable signal failed");
}

void hm_thread_event_broadcast(hm_thread_event *e)
{
    if (threaded())
        check(fns.cond_broadcast(e), "Conditional variable broadcast failed");
}

void hm_thread_event_wait(hm_thread_event *e, hm_thread_mutex *m)
{
    if (threaded())
        check(fns.cond_wait(e, m), "Conditional variable wait failed");
}

void hm_thread_timed_event_wait(hm_thread_event *e, hm_thread_mutex *m, int seconds, int *result)
{
    if (!threaded())
        return;
    // The condition uses the default (real-time) clock, so the deadline is
    // the time of day.
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + seconds;
    deadline.tv_nsec = now.tv_usec * 1000L;
    int rc = fns.cond_timedwait(e, m, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) {
        char buf[256];
        cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "Timed event wait failed: %s\n",
                strerror_r(rc, buf, sizeof buf));
        cl_cabort(CL_MOD_UTL, "Timed event wait failed\n", HM_FILE, __LINE__);
    }
    if (result)
        *result = rc;
}

void hm_thread_create(hm_thread_handle *handle, int flags, void *(*start)(void *), void *arg,
                      hm_thread_id *thread_idp)
{
    if (!threaded())
        abort();
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Using thread stacksize: %d\n", HM_THREAD_STACK_SIZE);

    pthread_attr_t attr;
    check(fns.attr_init(&attr), "Create thread attributes failed");
    check(fns.attr_setstacksize(&attr, HM_THREAD_STACK_SIZE), "Set attribute thread stack sizes failed");
    check(fns.attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED), "Set thread inherit failed");
    check(fns.attr_setschedpolicy(&attr, SCHED_RR), "Set thread scheduling policy failed");
    CL_CASSERT(nullptr, CL_MOD_UTL, thread_idp != NULL);
    struct sched_param param;
    if (flags & HM_THREAD_MAX_PRIO)
        set_max_realtime_parms_posix(&param);
    else
        set_high_realtime_parms_posix(&param);
    check(fns.attr_setschedparam(&attr, &param), "Set thread scheduling priority failed");

    pthread_t t;
    int rc = fns.create(&t, &attr, start, arg);
    if (rc == EPERM) {
        // No CAP_SYS_NICE: run the thread under normal time sharing rather
        // than leave the daemon without it.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL,
                    "Real-time thread scheduling refused (%s); threads run with normal priority\n",
                    strerror(rc));
        check(fns.attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED), "Set thread inherit failed");
        rc = fns.create(&t, &attr, start, arg);
    }
    check(rc, "Thread create failed");
    if (handle)
        *handle = t;
    *thread_idp = t;
    fns.attr_destroy(&attr);

    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "Unable to establishsignal handler: %s\n",
                strerror(errno));
        _exit(1);
    }
}

void hm_thread_join(hm_thread_handle handle, void **result)
{
    if (threaded())
        check(fns.join(handle, result), "Thread join failed\n");
}

void hm_thread_detach(hm_thread_handle handle)
{
    if (threaded())
        check(fns.detach(handle), "Thread detach failed\n");
}

void hm_thread_once(hm_thread_once_t *once, void (*fn)(void))
{
    if (threaded()) {
        fns.once(once, fn);
        return;
    }
    if (*once == 0) {
        *once = 1;
        fn();
    }
}

int hm_thread_kill(hm_thread_handle handle, int sig)
{
    return threaded() ? fns.kill(handle, sig) : 0;
}

void hm_thread_exit(void *value)
{
    if (threaded()) {
        fns.exit(value);
        // pthread_exit does not return; reaching here is the failure.
        cl_cabort(CL_MOD_UTL, "Thread exit failed\n", HM_FILE, __LINE__);
    }
}

void hm_thread_key_create(hm_thread_key *key, void (*destructor)(void *))
{
    if (threaded()) {
        check(fns.key_create(key, destructor), "Key create failed");
        return;
    }
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL == destructor);
    CL_CASSERT(nullptr, CL_MOD_UTL, nothreads_key_index < (MAX_KEYS-1));
    *key = nothreads_key_index++;
}

void hm_thread_key_delete(hm_thread_key key)
{
    if (threaded()) {
        check(fns.key_delete(key), "Key delete failed");
        return;
    }
    CL_CASSERT(nullptr, CL_MOD_UTL, nothreads_key_index < MAX_KEYS);
    (void)key;
}

void *hm_thread_getspecific(hm_thread_key key)
{
    if (threaded())
        return fns.getspecific(key);
    CL_CASSERT(nullptr, CL_MOD_UTL, nothreads_key_index < MAX_KEYS);
    CL_CASSERT(nullptr, CL_MOD_UTL, key < MAX_KEYS);
    return nothreads_keys[key];
}

void hm_thread_setspecific(hm_thread_key key, const void *value)
{
    if (threaded()) {
        check(fns.setspecific(key, value), "Set specific failed");
        return;
    }
    CL_CASSERT(nullptr, CL_MOD_UTL, nothreads_key_index < MAX_KEYS);
    CL_CASSERT(nullptr, CL_MOD_UTL, key < MAX_KEYS);
    nothreads_keys[key] = const_cast<void *>(value);
}
