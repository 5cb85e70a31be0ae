// Standard-output listener (see sl_listener.h).
#include "cmdcln/sl_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"

namespace {

int sl_fd = -1;
int sl_saved_out = -1;
int sl_saved_err = -1;

struct stream_texts {
    FILE *stream;
    int fd;
    int *saved;
    const char *dup_fail, *set_fail, *redirected, *restoring, *restore_fail, *restored;
};

stream_texts out_texts()
{
    return {stdout, 1, &sl_saved_out, "Could not dup standard out fd: %s\n",
            "Could not set standard out to listener connection: %s\n",
            "Redirected stdout (now %d) to std listener connection %d\n",
            "Restoring stdout %d from std listener connection\n",
            "Could not restore standard out: %s\n", nullptr};
}

stream_texts err_texts()
{
    return {stderr, 2, &sl_saved_err, "Could not dup standard error fd: %s\n",
            "Could not set standard error to listener connection: %s\n",
            "Redirected stderr (now %d) to std listener connection %d\n",
            "Restoring stderr %d from std listener connection\n",
            "Could not restore standard error: %s\n",
            "Restored stdout from std listener connection\n"};
}

int redirect(const stream_texts &t, cl_clogh *log)
{
    fflush(t.stream);
    if (sl_fd < 0 || *t.saved >= 0)
        return 0;
    *t.saved = dup(t.fd);
    if (*t.saved < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, t.dup_fail, strerror(errno));
        return -1;
    }
    close(t.fd);
    if (dup2(sl_fd, t.fd) < 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, t.set_fail, strerror(e));
        // Give the descriptor back before forgetting the saved copy.
        dup2(*t.saved, t.fd);
        close(*t.saved);
        *t.saved = -1;
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_UNK, t.redirected, *t.saved, sl_fd);
    return 0;
}

int restore(const stream_texts &t, cl_clogh *log)
{
    fflush(t.stream);
    if (sl_fd < 0 || *t.saved < 0)
        return 0;
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_UNK, t.restoring, *t.saved);
    close(t.fd);
    if (dup2(*t.saved, t.fd) < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, t.restore_fail, strerror(errno));
        return -1;
    }
    close(*t.saved);
    *t.saved = -1;
    if (t.restored)
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_UNK, "%s", t.restored);
    return 0;
}

} // namespace

int sl_connection_fd(void)
{
    return sl_fd;
}

int sl_connect(const char *ipv4, unsigned port, cl_clogh *log)
{
    if (sl_fd >= 0) {
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "already connected to std listener\n");
        return 0;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int rc = inet_pton(AF_INET, ipv4, &sin.sin_addr);
    if (rc == 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "%s is not a valid ipv4 address\n", ipv4);
        return -1;
    }
    if (rc < 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "inet_pton failed: %s\n", strerror(errno));
        return -1;
    }
    sl_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (sl_fd < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                "Could not create socket AF_INET, SOCK_STREAM, 0: %s\n", strerror(errno));
        return -1;
    }
    if (hm_connect(&sl_fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Could not connect to %s: %s\n", ipv4,
                strerror(errno));
        sl_disconnect(log);
        return -1;
    }
    linger l{1, 1};
    if (setsockopt(sl_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                "Could not setsockopt(SO_LINGER) to %s: %s\n", ipv4, strerror(errno));
        sl_disconnect(log);
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_UNK, "Successfully connected to std listener at %s, %u\n",
            ipv4, port);
    return 0;
}

int sl_disconnect(cl_clogh *log)
{
    if (sl_fd < 0)
        return sl_fd;
    sl_restore_outerr(log);
    shutdown(sl_fd, SHUT_RDWR);
    int rc = close(sl_fd);
    sl_fd = -1;
    return rc;
}

int sl_redirect_stdout(cl_clogh *log)
{
    return redirect(out_texts(), log);
}

int sl_redirect_stderr(cl_clogh *log)
{
    return redirect(err_texts(), log);
}

int sl_restore_stdout(cl_clogh *log)
{
    return restore(out_texts(), log);
}

int sl_restore_stderr(cl_clogh *log)
{
    return restore(err_texts(), log);
}

int sl_redirect_outerr(cl_clogh *log)
{
    int rc = sl_redirect_stdout(log);
    if (rc != 0)
        return rc;
    rc = sl_redirect_stderr(log);
    if (rc != 0)
        sl_restore_stdout(log);
    return rc;
}

int sl_restore_outerr(cl_clogh *log)
{
    int rc = sl_restore_stdout(log);
    if (rc != 0)
        return rc;
    rc = sl_restore_stderr(log);
    if (rc != 0)
        sl_redirect_stdout(log);
    return rc;
}
