#include "support/fork_gate.h"

#include <pthread.h>
#include <stdlib.h>

namespace hmtest {

namespace {

pthread_rwlock_t gate;

// Writers first: a scan that takes a pass every few milliseconds would
// otherwise keep a fork waiting for as long as it runs.
void init_gate()
{
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&gate, &a);
    pthread_rwlockattr_destroy(&a);
}

void before_fork() { pthread_rwlock_wrlock(&gate); }
void after_fork_parent() { pthread_rwlock_unlock(&gate); }
// The child has this one thread: a fresh gate, open.
void after_fork_child() { init_gate(); }

void install()
{
    init_gate();
    if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0)
        abort(); // no test could trust a fork beside the scan
}

} // namespace

ForkPass::ForkPass()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, install);
    pthread_rwlock_rdlock(&gate);
}

ForkPass::~ForkPass() { pthread_rwlock_unlock(&gate); }

} // namespace hmtest
