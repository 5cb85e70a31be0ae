// Thread wrappers (hm_thread_*) and scheduling priorities.
//
// Mutexes, condition variables ("events"), threads and thread-specific keys
// for the whole system. The layer runs in one of two modes, chosen by the
// program before its first thread-layer call:
//   - threaded (only the cluster daemon, and tests that need threads): the
//     32 POSIX thread functions are bound by name from the running program
//     at first use and every call goes to them;
//   - no-threads (every other program, the default): locks do nothing,
//     keys live in a small static array (31 of them), and creating a thread
//     aborts the process.
// Every failure of a bound thread function is fatal (logged, then the fatal
// stop of cl_log.h); no function here returns an error.
//
// Beside it, hm_sched_fns sets the calling process to one of three real-time
// priorities (SCHED_RR) or back to normal time sharing.
#pragma once

#include <pthread.h>
#include <sched.h>

typedef pthread_mutex_t hm_thread_mutex;
typedef pthread_cond_t hm_thread_event;
typedef pthread_t hm_thread_handle;
typedef pthread_t hm_thread_id;
typedef pthread_key_t hm_thread_key;
typedef pthread_once_t hm_thread_once_t;
#define HM_THREAD_ONCE_INIT PTHREAD_ONCE_INIT

// hm_thread_mutex_init flags: a value including 2 makes a recursive mutex.
#define HM_THREAD_MUTEX_RECURSIVE 2
// hm_thread_create flags: a value including 2 runs the thread at the
// maximum real-time priority, otherwise at the high one.
#define HM_THREAD_MAX_PRIO 2
// Stack size of every thread the layer creates.
#define HM_THREAD_STACK_SIZE 131072
// Keys available in no-threads mode (of which MAX_KEYS - 1 can be made).
#define HM_THREAD_NOTHREADS_MAX_KEYS 32

// Declares the mode of the program: non-zero = threaded. Must come before
// any other thread-layer call (also before hmMallocInit and logging set-ups
// that create mutexes); declaring another mode once the layer is bound is
// an assertion failure. Without a declaration the program runs in
// no-threads mode.
void hm_thread_set_threaded(int threaded);
// 1 when the layer runs (or will run) threaded, else 0.
int hm_thread_is_threaded(void);

void hm_thread_self(hm_thread_handle *handle, hm_thread_id *id);
int hm_thread_equal(hm_thread_handle a, hm_thread_handle b);
int hm_thread_is_current(hm_thread_handle handle, hm_thread_id id);

void hm_thread_mutex_init(hm_thread_mutex *m, int flags);
void hm_thread_mutex_destroy(hm_thread_mutex *m);
void hm_thread_mutex_lock(hm_thread_mutex *m);
void hm_thread_mutex_unlock(hm_thread_mutex *m);

void hm_thread_event_init(hm_thread_event *e, int flags);
void hm_thread_event_destroy(hm_thread_event *e);
void hm_thread_event_signal(hm_thread_event *e);
void hm_thread_event_broadcast(hm_thread_event *e);
void hm_thread_event_wait(hm_thread_event *e, hm_thread_mutex *m);
// Waits at most seconds whole seconds; stores 0 or ETIMEDOUT in *result
// (untouched in no-threads mode, which returns at once).
void hm_thread_timed_event_wait(hm_thread_event *e, hm_thread_mutex *m, int seconds, int *result);

// Starts start(arg) in a new thread with a 131072-byte stack under SCHED_RR
// (maximum priority with flag 2, else high). Where the kernel refuses
// real-time scheduling (no CAP_SYS_NICE) it logs once and creates a normal
// thread instead. Fills *handle and *id. Also sets SIGPIPE to be ignored in
// the process. Aborts the process in no-threads mode.
void hm_thread_create(hm_thread_handle *handle, int flags, void *(*start)(void *), void *arg,
                      hm_thread_id *id);
void hm_thread_join(hm_thread_handle handle, void **result);
void hm_thread_detach(hm_thread_handle handle);
void hm_thread_once(hm_thread_once_t *once, void (*fn)(void));
int hm_thread_kill(hm_thread_handle handle, int sig);
void hm_thread_exit(void *value);

// Keys. In no-threads mode keys 0..30 are handed out in order, a destructor
// or a 32nd key is an assertion failure.
void hm_thread_key_create(hm_thread_key *key, void (*destructor)(void *));
void hm_thread_key_delete(hm_thread_key key);
void *hm_thread_getspecific(hm_thread_key key);
void hm_thread_setspecific(hm_thread_key key, const void *value);

// Scheduling.
int get_realtime_policy_posix(void);
int get_timeshare_policy_posix(void);
void set_max_realtime_parms_posix(struct sched_param *p);
void set_high_realtime_parms_posix(struct sched_param *p);
void set_low_realtime_parms_posix(struct sched_param *p);
void set_timeshare_parms_posix(struct sched_param *p);
int set_max_realtime_prio_posix(void);
int set_high_realtime_prio_posix(void);
int set_low_realtime_prio_posix(void);
int set_normal_prio_posix(void);

// The four process scheduling functions: slot 0 maximum real time, 1 high
// real time, 2 low real time, 3 normal time sharing. Each returns the result
// of sched_setscheduler (0, or -1 with errno).
#define HM_SCHED_MAX_REALTIME 0
#define HM_SCHED_HIGH_REALTIME 1
#define HM_SCHED_LOW_REALTIME 2
#define HM_SCHED_NORMAL 3
extern int (*const hm_sched_fns[4])(void);
