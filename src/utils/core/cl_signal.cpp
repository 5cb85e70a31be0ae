// Signal masks of the daemons and a select that resumes after EINTR.
#include "utils/core/cl_signal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

namespace {

const int daemon_signals[] = {SIGTERM, SIGCHLD, SIGHUP,    SIGINT,  SIGPIPE, SIGQUIT, SIGALRM,
                              SIGVTALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG};

void set_mask(int how, const sigset_t *set, cl_clogh *h, const char *what, int sig, const char *reason)
{
    int rc = pthread_sigmask(how, set, nullptr);
    if (rc == 0)
        return;
    char buf[256];
    const char *text = strerror_r(rc, buf, sizeof buf);
    if (sig == 0)
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Error %s signals (%s)\n", what, text);
    else
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Error %s signal %d (%s)\n", what, sig, text);
    cl_cabort(CL_MOD_UNK, reason, HM_FILE, __LINE__);
}

} // namespace

int cl_signal_block_all(cl_clogh *h)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : daemon_signals)
        sigaddset(&set, sig);
    set_mask(SIG_SETMASK, &set, h, "blocking", 0, "Error blocking signals\n");
    return 0;
}

int cl_signal_unblock_all(cl_clogh *h)
{
    sigset_t set;
    sigemptyset(&set);
    set_mask(SIG_SETMASK, &set, h, "unblocking", 0, "Error unblocking signals\n");
    return 0;
}

int cl_signal_block(int sig, cl_clogh *h)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    set_mask(SIG_BLOCK, &set, h, "blocking", sig, "Error blocking signals\n");
    return 0;
}

int cl_signal_unblock(int sig, cl_clogh *h)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    set_mask(SIG_UNBLOCK, &set, h, "unblocking", sig, "Error unblocking signals\n");
    return 0;
}

int cl_signal_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *timeout)
{
    int rc;
    do {
        rc = select(nfds, rd, wr, ex, timeout);
    } while (rc < 0 && errno == EINTR);
    return rc;
}
