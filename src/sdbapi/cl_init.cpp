// Client modes and callback delivery (see cl_init.h).
#include "sdbapi/cl_init.h"

#include <errno.h>
#include <sys/select.h>
#include <sys/time.h>

#include <atomic>

#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_signal.h"

namespace {

std::atomic<bool> mode_set{false};

// The role for the start-up flags, then the status-database client. The
// role's own result is not examined: a client without the layer still
// talks to its local daemon.
int start(int flags, const char *progname, cl_clogh *log)
{
    if (flags & CL_INIT_LOCAL_ONLINE_ROOT)
        cl_com_am_local_online_root_client(progname, 0, log);
    else
        cl_com_am_generic_client(progname, log);
    int r = cl_sdb_init();
    if (r == CL_SDB_E_BIND) {
        // The status change notifications would never arrive.
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_LOC,
                "Unable to start the status database client (%d).\n", r);
        errno = EEXIST;
        return -1;
    }
    return 0;
}

bool claim_mode(const char *caller, cl_clogh *log)
{
    if (!mode_set.exchange(true))
        return true;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_LOC, "Client type already initialized in %s.\n",
            caller);
    errno = EALREADY;
    return false;
}

// The online connections of h: 0 with the set, or -1 with errno.
int online_fds(cl_com_handle *h, fd_set *set, int *highest, cl_clogh *log)
{
    FD_ZERO(set);
    *highest = -1;
    if (cl_com_load_fd_set(h, CL_COM_ONLINE_TARGET, set, highest, log) != 0)
        return -1;
    if (*highest < 0) {
        errno = ENOTCONN;
        return -1;
    }
    return 0;
}

} // namespace

int cl_init_synchronous(int flags, const char *progname, cl_clogh *log)
{
    if (!claim_mode("cl_init_poll_client", log))
        return -1;
    cl_local_cl_set_client_type(CL_LOCAL_CLIENT_TYPE);
    cl_local_cl_set_client_flags(flags);
    return start(flags, progname, log);
}

int cl_init_signaled(int sig, const char *progname, cl_clogh *log)
{
    if (!claim_mode("cl_init_signal_client", log))
        return -1;
    cl_local_cl_set_client_type(CL_LOCAL_CLIENT_TYPE);
    cl_local_cl_set_client_signal(sig);
    return start(0, progname, log);
}

int cl_deliver_callbacks(cl_com_handle *h, cl_clogh *log)
{
    fd_set set;
    int highest;
    if (online_fds(h, &set, &highest, log) != 0)
        return -1;
    struct timeval zero = {0, 0};
    if (cl_signal_select(highest + 1, &set, nullptr, nullptr, &zero) < 0)
        return -1;
    for (int fd = 0; fd <= highest; ++fd)
        if (FD_ISSET(fd, &set) && cl_local_cl_deliver_callbacks(fd, 0, log) != 0)
            return -1;
    return 0;
}

int cl_wait_for_callbacks(cl_com_handle *h, const struct timeval *timeout, cl_clogh *log)
{
    fd_set set;
    int highest;
    if (online_fds(h, &set, &highest, log) != 0)
        return -1;
    struct timeval left;
    if (timeout != nullptr)
        left = *timeout;
    return cl_signal_select(highest + 1, &set, nullptr, nullptr,
                            timeout != nullptr ? &left : nullptr);
}
