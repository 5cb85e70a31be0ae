// Recognising a process by its start time and signalling process groups:
// shared by hxprocd (take-back, halts, exits) and hxprocd_sweep.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "servsen/hxprocd.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"
#include "utils/linux/hm_sys.h"

#define SRV(log, cat, level, ...) cl_clog((log), (cat), (level), CL_MOD_SRV, __VA_ARGS__)

int hxprocd_stat_start_time(const char *line, std::string *out)
{
    size_t at = 0, len = 0;
    if (!hm_proc_stat_field(line, strlen(line), 22, &at, &len))
        return -1;
    out->assign(line + at, len);
    return 0;
}

bool hxprocd_process_gone(pid_t pid)
{
    if (pid < 2 || (kill(pid, 0) != 0 && errno == ESRCH))
        return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return errno == ENOENT;
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    size_t at = 0, len = 0;
    return got && hm_proc_stat_field(line, strlen(line), 3, &at, &len) && len > 0 &&
           (line[at] == 'Z' || line[at] == 'X');
}

int hxprocd_read_start_time(pid_t pid, std::string *out, cl_clogh *log)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        SRV(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to open file /proc/%d/stat.\n", int(pid));
        return -1;
    }
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got || hxprocd_stat_start_time(line, out) != 0 || out->empty()) {
        SRV(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to read data from file /proc/%d/stat.\n", int(pid));
        return -1;
    }
    return 0;
}

int hxprocd_same_process(pid_t pid, const char *stored, const char *service_name, cl_clogh *log)
{
    if (hxprocd_process_gone(pid)) {
        SRV(log, CL_LOG_ACTION, 1, "Pid:%d does not exist. Service:%s exited while detached\n", int(pid),
            service_name);
        return 0;
    }
    std::string now;
    if (hxprocd_read_start_time(pid, &now, log) != 0) {
        SRV(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to get start time for service:%s with pid:%d\n", service_name,
            int(pid));
        return 0;
    }
    if (stored == nullptr || now != stored) {
        SRV(log, CL_LOG_ACTION, 1, "Service start time mismatch. Service:%s exited while detached\n", service_name);
        return 0;
    }
    return 1;
}

int hxprocd_signal_group(pid_t pid, int sig, cl_clogh *log, bool sweep, int (*kill_fn)(pid_t, int))
{
    if (kill_fn == nullptr)
        kill_fn = ::kill;
    const char *name = sig == SIGTERM ? "SIGTERM" : sig == SIGKILL ? "SIGKILL" : sig == 0 ? "SIGNULL" : "other";
    SRV(log, CL_LOG_ACTION, sweep ? 3 : 5, "Sending %s (%d) to process %d\n", name, sig, int(pid));
    if (pid < 2) {
        SRV(log, CL_LOG_INTERNAL_ERROR, 0, "Refusing to signal process group %d.\n", int(pid));
        return ESRCH;
    }
    if (kill_fn(-pid, sig) == 0)
        return 0;
    int err = errno;
    if (err == ESRCH) {
        if (sweep)
            SRV(log, CL_LOG_ACTION, 0, "ERROR: Processes associated with process group %d have terminated.\n",
                int(pid));
        else
            SRV(log, CL_LOG_ACTION, 1, "Processes associated with process group %d have terminated.\n", int(pid));
        return ESRCH;
    }
    if (sweep)
        SRV(log, CL_LOG_ACTION, 0, "ERROR: Failed to send signal %s (%d) to process %d (%s).\n", name, sig, int(pid),
            cl_strerror(err));
    else
        SRV(log, CL_LOG_EXTERNAL_ERROR, 1, "kill(-%d, %d) failed (%s).\n", int(pid), sig, cl_strerror(err));
    return err;
}

int hxprocd_lock_detach_file(cl_clogh *log)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(HXPROCD_DETACH_FILE ".lck", path, sizeof path) != 0) {
        SRV(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to find the detach file's directory.\n");
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SRV(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to open %s: %s\n", path, cl_strerror(errno));
        return -1;
    }
    // Bounded: 300 tries 100 ms apart.
    for (int i = 0; i < 300; i++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        usleep(100000);
    }
    SRV(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to lock %s: %s\n", path, cl_strerror(errno));
    close(fd);
    return -1;
}
