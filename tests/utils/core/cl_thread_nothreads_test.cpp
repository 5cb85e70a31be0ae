// Thread layer in no-threads mode (the default of every program but the
// cluster daemon): locks do nothing, keys are counted, threads abort.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

namespace {

void no_core_dumps()
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

int once_runs;
void count_once()
{
    once_runs++;
}

void *never_runs(void *)
{
    return nullptr;
}

} // namespace

TEST(ClThreadNoThreads, LocksDoNothingAndEveryThreadIsCurrent)
{
    EXPECT_EQ(hm_thread_is_threaded(), 0);
    hm_thread_handle a{}, b{};
    hm_thread_id id{};
    hm_thread_self(&a, &id); // stores nothing
    b = 12345;
    EXPECT_TRUE(hm_thread_equal(a, b));
    EXPECT_TRUE(hm_thread_is_current(b, id));
    EXPECT_EQ(hm_thread_kill(b, 0), 0);

    // A default mutex locked twice would deadlock if locking did anything.
    hm_thread_mutex m;
    hm_thread_mutex_init(&m, 0);
    hm_thread_mutex_lock(&m);
    hm_thread_mutex_lock(&m);
    hm_thread_mutex_unlock(&m);
    hm_thread_mutex_destroy(&m);

    hm_thread_event e;
    hm_thread_event_init(&e, 0);
    int result = 77;
    hm_thread_timed_event_wait(&e, &m, 30, &result); // returns at once
    EXPECT_EQ(result, 77);
    hm_thread_event_wait(&e, &m);
    hm_thread_event_destroy(&e);

    hm_thread_once_t once = HM_THREAD_ONCE_INIT;
    hm_thread_once(&once, count_once);
    hm_thread_once(&once, count_once);
    EXPECT_EQ(once_runs, 1);
    EXPECT_EQ(once, 1);
}

TEST(ClThreadNoThreadsDeathTest, KeysZeroToThirtyThenTheThirtySecondAborts)
{
    // Runs in a fresh process (the death test re-executes the binary), so
    // no key has been handed out before.
    EXPECT_DEATH(
        {
            no_core_dumps();
            cl_flog_global_setup_fp(stderr, 0, 6);
            for (unsigned i = 0; i <= 30; i++) {
                hm_thread_key k = 999;
                hm_thread_key_create(&k, nullptr);
                if (k != i)
                    _exit(3); // the death test then fails on the exit status
                hm_thread_setspecific(k, reinterpret_cast<void *>(static_cast<uintptr_t>(i + 100)));
            }
            for (unsigned i = 0; i <= 30; i++)
                if (hm_thread_getspecific(i) != reinterpret_cast<void *>(static_cast<uintptr_t>(i + 100)))
                    _exit(4);
            hm_thread_key k;
            hm_thread_key_create(&k, nullptr); // the 32nd
        },
        "Assertion failed: nothreads_key_index < \\(MAX_KEYS-1\\)");
}

TEST(ClThreadNoThreadsDeathTest, DestructorAndThreadCreationAbort)
{
    EXPECT_DEATH(
        {
            no_core_dumps();
            cl_flog_global_setup_fp(stderr, 0, 6);
            hm_thread_key k;
            hm_thread_key_create(&k, [](void *) {});
        },
        "Assertion failed: NULL == destructor");
    EXPECT_DEATH(
        {
            no_core_dumps();
            hm_thread_handle h;
            hm_thread_id id;
            hm_thread_create(&h, 0, never_runs, nullptr, &id);
        },
        "");
    // Declaring threads after the layer is bound is misuse.
    EXPECT_DEATH(
        {
            no_core_dumps();
            cl_flog_global_setup_fp(stderr, 0, 6);
            hm_thread_mutex m;
            hm_thread_mutex_lock(&m); // binds the layer
            hm_thread_set_threaded(1);
        },
        "Assertion failed: threaded_mode == declared_threaded");
}
