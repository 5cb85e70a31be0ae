// Daemon signal masks and the select that resumes after EINTR.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "utils/core/cl_signal.h"

namespace {

std::vector<int> blocked_signals()
{
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    std::vector<int> out;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&cur, s) == 1)
            out.push_back(s);
    return out;
}

volatile sig_atomic_t alarms;
void on_alarm(int)
{
    alarms = alarms + 1;
}

} // namespace

TEST(ClSignal, BlockAllSetsExactlyTheDaemonSet)
{
    cl_signal_block(SIGSEGV, nullptr); // replaced, not added to
    EXPECT_EQ(cl_signal_block_all(nullptr), 0);
    std::vector<int> want = {SIGTERM, SIGCHLD, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT, SIGALRM,
                             SIGVTALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(blocked_signals(), want);
    EXPECT_EQ(want.size(), 14u);

    EXPECT_EQ(cl_signal_unblock(SIGHUP, nullptr), 0);
    std::vector<int> no_hup = want;
    no_hup.erase(std::find(no_hup.begin(), no_hup.end(), SIGHUP));
    EXPECT_EQ(blocked_signals(), no_hup);
    EXPECT_EQ(cl_signal_block(SIGHUP, nullptr), 0);
    EXPECT_EQ(blocked_signals(), want);

    EXPECT_EQ(cl_signal_unblock_all(nullptr), 0);
    EXPECT_TRUE(blocked_signals().empty());
}

TEST(ClSignal, SelectResumesAfterInterruption)
{
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: select fails with EINTR
    struct sigaction old;
    sigaction(SIGALRM, &sa, &old);
    cl_signal_unblock_all(nullptr);

    // Three alarms 20 ms apart interrupt a 300 ms wait on a pipe that
    // never becomes readable; the wait still ends by its time-out.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct itimerval it = {{0, 20000}, {0, 20000}};
    alarms = 0;
    setitimer(ITIMER_REAL, &it, nullptr);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    struct timeval tmo = {0, 300000};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int rc = cl_signal_select(fds[0] + 1, &rd, nullptr, nullptr, &tmo);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(rc, 0);
    EXPECT_GE(alarms, 2);
    double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    EXPECT_GE(ms, 250.0); // it waited out its time-out despite the signals
    close(fds[0]);
    close(fds[1]);
}
