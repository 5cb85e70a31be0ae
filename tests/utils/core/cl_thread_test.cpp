// Thread layer in threaded mode: real mutexes, conditions, keys, and
// threads under SCHED_RR at the layer's priorities with a 131072-byte stack.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

namespace {

// This program declares threads before anything else runs.
const int declared = (hm_thread_set_threaded(1), 0);

struct seen {
    int policy = -1;
    int priority = -1;
    size_t stack = 0;
    bool current = false;
};

void *report(void *arg)
{
    seen *s = static_cast<seen *>(arg);
    struct sched_param p;
    pthread_getschedparam(pthread_self(), &s->policy, &p);
    s->priority = p.sched_priority;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_destroy(&attr);
    hm_thread_handle self;
    hm_thread_self(&self, nullptr);
    s->current = hm_thread_is_current(self, self);
    return arg;
}

seen run_thread(int flags)
{
    seen s;
    hm_thread_handle h;
    hm_thread_id id;
    hm_thread_create(&h, flags, report, &s, &id);
    EXPECT_TRUE(pthread_equal(h, id));
    void *result = nullptr;
    hm_thread_join(h, &result);
    EXPECT_EQ(result, &s);
    return s;
}

// Removes CAP_SYS_NICE from this process's effective set.
bool drop_sys_nice()
{
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

// In a death-test child: threads made without CAP_SYS_NICE; exits 0 when
// both ran under normal scheduling with the layer's stack.
[[noreturn]] void create_without_sys_nice()
{
    FILE *log = tmpfile();
    cl_flog_global_setup_fp(log, 0, 6);
    if (!drop_sys_nice())
        _exit(2);
    struct rlimit no_rt = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &no_rt);
    seen a = run_thread(HM_THREAD_MAX_PRIO);
    seen b = run_thread(0);
    if (a.policy != SCHED_OTHER || b.policy != SCHED_OTHER || a.stack != HM_THREAD_STACK_SIZE)
        _exit(3);
    // The refusal is logged once, however many threads follow.
    rewind(log);
    char line[512];
    int refusals = 0;
    while (fgets(line, sizeof line, log) != nullptr) {
        if (strstr(line, "Real-time thread scheduling refused") != nullptr) {
            refusals++;
            fputs(line, stderr);
        }
    }
    _exit(refusals == 1 ? 0 : 4);
}

} // namespace

TEST(ClThread, PrioritiesOnLinux)
{
    EXPECT_EQ(declared, 0);
    EXPECT_EQ(hm_thread_is_threaded(), 1);
    struct sched_param p;
    set_max_realtime_parms_posix(&p);
    EXPECT_EQ(p.sched_priority, 94);
    set_high_realtime_parms_posix(&p);
    EXPECT_EQ(p.sched_priority, 47);
    set_low_realtime_parms_posix(&p);
    EXPECT_EQ(p.sched_priority, 1);
    set_timeshare_parms_posix(&p);
    EXPECT_EQ(p.sched_priority, 0);
    EXPECT_EQ(get_realtime_policy_posix(), SCHED_RR);
    EXPECT_EQ(get_timeshare_policy_posix(), SCHED_OTHER);
}

TEST(ClThread, ThreadsRunRoundRobinAtTheirPriorityWithTheirStack)
{
    struct {
        int flags;
        int priority;
    } cases[] = {{HM_THREAD_MAX_PRIO, 94}, {0, 47}, {3, 94}, {1, 47}};
    for (const auto &c : cases) {
        seen s = run_thread(c.flags);
        if (s.policy == SCHED_OTHER) {
            GTEST_SKIP() << "real-time scheduling refused here; the fallback test covers this";
        }
        EXPECT_EQ(s.policy, SCHED_RR) << c.flags;
        EXPECT_EQ(s.priority, c.priority) << c.flags;
        EXPECT_EQ(s.stack, static_cast<size_t>(HM_THREAD_STACK_SIZE));
        EXPECT_TRUE(s.current);
    }
    // Creating a thread leaves SIGPIPE ignored in the process.
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(ClThreadDeathTest, WithoutSysNiceThreadsFallBackToNormalAndLogOnce)
{
    EXPECT_EXIT(create_without_sys_nice(),
        ::testing::ExitedWithCode(0),
        "Real-time thread scheduling refused \\(Operation not permitted\\); threads run with normal "
        "priority");
}

TEST(ClThread, RecursiveMutexOnlyWithFlagTwo)
{
    for (int flags : {2, 3}) {
        hm_thread_mutex m;
        hm_thread_mutex_init(&m, flags);
        hm_thread_mutex_lock(&m);
        hm_thread_mutex_lock(&m); // would deadlock if not recursive
        hm_thread_mutex_unlock(&m);
        hm_thread_mutex_unlock(&m);
        hm_thread_mutex_destroy(&m);
    }
    for (int flags : {0, 1}) {
        hm_thread_mutex m;
        hm_thread_mutex_init(&m, flags);
        hm_thread_mutex_lock(&m);
        EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY) << flags; // default: not re-entrant
        hm_thread_mutex_unlock(&m);
        hm_thread_mutex_destroy(&m);
    }
}

TEST(ClThread, TimedWaitTimesOutAndSignalWakes)
{
    hm_thread_mutex m;
    hm_thread_event e;
    hm_thread_mutex_init(&m, 0);
    hm_thread_event_init(&e, 0);

    hm_thread_mutex_lock(&m);
    int result = -1;
    hm_thread_timed_event_wait(&e, &m, 1, &result);
    EXPECT_EQ(result, ETIMEDOUT);
    hm_thread_mutex_unlock(&m);

    // A waiter woken by a signal from another thread.
    struct shared {
        hm_thread_mutex *m;
        hm_thread_event *e;
        bool ready = false;
    } s{&m, &e};
    auto signaller = [](void *arg) -> void * {
        shared *x = static_cast<shared *>(arg);
        hm_thread_mutex_lock(x->m);
        x->ready = true;
        hm_thread_event_signal(x->e);
        hm_thread_mutex_unlock(x->m);
        return nullptr;
    };
    hm_thread_handle h;
    hm_thread_id id;
    hm_thread_mutex_lock(&m);
    hm_thread_create(&h, 0, signaller, &s, &id);
    result = -1;
    while (!s.ready)
        hm_thread_timed_event_wait(&e, &m, 10, &result);
    hm_thread_mutex_unlock(&m);
    hm_thread_join(h, nullptr);
    EXPECT_TRUE(s.ready);

    hm_thread_event_destroy(&e);
    hm_thread_mutex_destroy(&m);
}

TEST(ClThread, KeysAreSeparatePerThreadAndOnceRunsOnce)
{
    hm_thread_key k;
    hm_thread_key_create(&k, nullptr);
    hm_thread_setspecific(k, reinterpret_cast<void *>(1));
    auto other = [](void *arg) -> void * {
        hm_thread_key key = *static_cast<hm_thread_key *>(arg);
        void *before = hm_thread_getspecific(key);
        hm_thread_setspecific(key, reinterpret_cast<void *>(2));
        return before;
    };
    hm_thread_handle h;
    hm_thread_id id;
    hm_thread_create(&h, 0, other, &k, &id);
    void *before = reinterpret_cast<void *>(9);
    hm_thread_join(h, &before);
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(hm_thread_getspecific(k), reinterpret_cast<void *>(1));
    hm_thread_key_delete(k);

    static std::atomic<int> runs{0};
    static hm_thread_once_t once = HM_THREAD_ONCE_INIT;
    auto run_once = [](void *) -> void * {
        hm_thread_once(&once, [] { runs++; });
        return nullptr;
    };
    hm_thread_handle hs[4];
    for (auto &x : hs)
        hm_thread_create(&x, 0, run_once, nullptr, &id);
    for (auto &x : hs)
        hm_thread_join(x, nullptr);
    EXPECT_EQ(runs.load(), 1);

    hm_thread_handle me, other_h = hs[0];
    hm_thread_self(&me, nullptr);
    EXPECT_FALSE(hm_thread_equal(me, other_h));
    EXPECT_FALSE(hm_thread_is_current(other_h, other_h));
}
