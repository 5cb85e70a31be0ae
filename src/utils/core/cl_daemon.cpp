// Daemon set-up (see cl_daemon.h).
#include "utils/core/cl_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_signal.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

char pid_file_path[CL_DAEMON_PATH_MAX];
char lock_file_path[CL_DAEMON_PATH_MAX];
int pid_file_fd = -1;
int lock_file_fd = -1;
pid_t lock_pid = 0; // the process that took the lock (a fork child has none)

char cl_daemon_log_level_env_var[CL_DAEMON_PATH_MAX];
char cl_daemon_log_file_env_var[CL_DAEMON_PATH_MAX];
char cl_daemon_progname[CL_DAEMON_PATH_MAX];
volatile sig_atomic_t received_sighup;

// What cl_flog_setup_logging last applied.
int remembered_level;
std::string remembered_file;

// Entries of the tracker's expired list logged at exit, at most.
const int EXPIRED_REPORT_MAX = 100000;

void copy_name(char *dst, const char *src)
{
    snprintf(dst, CL_DAEMON_PATH_MAX, "%s", src ? src : "");
}

void close_pid_fd()
{
    if (pid_file_fd >= 0) {
        close(pid_file_fd);
        pid_file_fd = -1;
        unlink(pid_file_path);
    }
}

void close_all_descriptors()
{
    if (close_range(0, ~0U, 0) == 0)
        return;
    struct rlimit rl;
    rlim_t top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        top = rl.rlim_cur;
    for (rlim_t fd = 0; fd < top; fd++)
        close((int)fd);
}

// Forget the platform variables and apply the saved log settings again.
void reread()
{
    destroy_platform_vars();
    cl_flog_setup_logging(cl_daemon_log_level_env_var, cl_daemon_log_file_env_var, cl_daemon_progname);
}

void sighup_pre_select()
{
    if (received_sighup) {
        received_sighup = 0;
        reread();
    }
}

void setup(const char *level_var, const char *file_var, const char *progname, void (*hup)(int))
{
    copy_name(cl_daemon_log_level_env_var, level_var);
    copy_name(cl_daemon_log_file_env_var, file_var);
    copy_name(cl_daemon_progname, progname);
    cl_signal_block_all(NULL);

    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGQUIT, SIGINT, SIGPIPE, SIGCHLD, SIGTTOU, SIGTERM, SIGUSR1, SIGUSR2})
        sigaction(sig, &ign, NULL);
    struct sigaction act = ign;
    act.sa_handler = hup;
    sigaction(SIGHUP, &act, NULL);

    cl_syslog_global_setup(cl_daemon_progname, LOG_PID, LOG_DAEMON);
    cl_flog_setup_logging(cl_daemon_log_level_env_var, cl_daemon_log_file_env_var, cl_daemon_progname);
}

} // namespace

int cl_daemonize(cl_clogh *h)
{
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to fork, %s\n", strerror(err));
        errno = err;
        return -1;
    }
    if (pid > 0)
        _exit(0); // the caller's stdio buffers belong to the child now
    close_all_descriptors();
    if (open("/dev/null", O_RDWR) != 0)
        _exit(1);
    if (dup2(0, 1) != 1 || dup2(0, 2) != 2)
        _exit(1);
    // Not 0: files the daemon creates must not be writable by everybody.
    umask(022);
    setsid();
    return 0;
}

int cl_open_pid_file(const char *name, cl_clogh *h)
{
    const char *run = get_platform_var("HMRUN");
    if (!run || !*run || !name) {
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Cannot place the pid file of %s: HMRUN is not set\n",
                name ? name : "(null)");
        errno = ENOENT;
        return -1;
    }
    int n = snprintf(pid_file_path, sizeof pid_file_path, "%s/%s.pid", run, name);
    if (n < 0 || (size_t)n + 4 >= sizeof pid_file_path) {
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Pid file path of %s is too long\n", name);
        pid_file_path[0] = 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(lock_file_path, pid_file_path, (size_t)n);
    memcpy(lock_file_path + n, ".lck", 5); // fits: checked above

    lock_file_fd = open(lock_file_path, O_RDWR | O_CREAT | O_CLOEXEC, 0);
    if (lock_file_fd < 0) {
        int err = errno;
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to open lock file %s, %s\n", lock_file_path,
                strerror(err));
        errno = err;
        return -1;
    }
    int err = 0;
    if (lseek(lock_file_fd, 1, SEEK_SET) != 1) {
        err = errno;
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to seek to byte 1 in file %s. Error = %s.\n",
                lock_file_path, strerror(err));
    } else if (lockf(lock_file_fd, F_TLOCK, 1) != 0) {
        err = errno;
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Another process has locked %s\n", lock_file_path);
    }
    if (err) {
        close(lock_file_fd);
        lock_file_fd = -1;
        errno = err;
        return -1;
    }
    lock_pid = getpid();

    char text[32];
    int len = snprintf(text, sizeof text, "%u", (unsigned)getpid());
    const char *failure = NULL;
    pid_file_fd = open(pid_file_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (pid_file_fd < 0) {
        failure = "Failed to open pid file %s, %s\n";
    } else if (ftruncate(pid_file_fd, 0) != 0) {
        failure = "Failed to reset %s, %s\n";
    } else {
        cl_clog(h, CL_LOG_ACTION, 1, CL_MOD_UTL, "%s is process %u\n", name, (unsigned)getpid());
        errno = EIO; // a short write sets no errno
        if (write(pid_file_fd, text, len) != len)
            failure = "Failed to write to %s, %s\n";
    }
    if (failure) {
        err = errno;
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, failure, pid_file_path, strerror(err));
        // Leave nothing open: the lock goes too, so a retry starts clean.
        close_pid_fd();
        cl_close_pid_file();
        errno = err;
        return -1;
    }
    return 0;
}

const char *cl_get_pid_file_path(void) { return pid_file_path; }

int cl_pid_file_held(const char *name)
{
    const char *run = get_platform_var("HMRUN");
    if (!run || !*run || !name) {
        errno = ENOENT;
        return -1;
    }
    std::string path = std::string(run) + "/" + name + ".pid.lck";
    // Our own lock is never reported, and closing a descriptor of the file
    // would drop it: the name this process holds is not looked at.
    if (lock_file_fd >= 0 && lock_pid == getpid() && path == lock_file_path)
        return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    int r = fcntl(fd, F_GETLK, &fl);
    int err = errno;
    close(fd);
    errno = err;
    return r != 0 ? -1 : fl.l_type != F_UNLCK ? 1 : 0;
}

int cl_close_pid_file(void)
{
    close_pid_fd();
    if (lock_file_fd < 0)
        return -1;
    if (lseek(lock_file_fd, 1, SEEK_SET) == 1)
        lockf(lock_file_fd, F_ULOCK, 1);
    int ret = close(lock_file_fd);
    lock_file_fd = -1;
    return ret;
}

void cl_flog_setup_logging(const char *level_var, const char *file_var, const char *progname)
{
    const char *lv = level_var ? get_platform_var(level_var) : NULL;
    int level = (lv && *lv) ? atoi(lv) : 0;
    bool level_changed = false;
    if (level != remembered_level) {
        remembered_level = level;
        clog_global_max_level = level;
        level_changed = true;
    }

    const char *fv = file_var ? get_platform_var(file_var) : NULL;
    bool file_changed = false, first_file = false, removed = false;
    if (fv && *fv) {
        std::string file(fv, strnlen(fv, CL_DAEMON_PATH_MAX));
        if (remembered_file.empty()) {
            first_file = file_changed = true;
            remembered_file = file;
        } else if (remembered_file != file) {
            file_changed = true;
            remembered_file = file;
        }
    } else if (!remembered_file.empty()) {
        remembered_file.clear();
        file_changed = removed = true;
    }

    if (file_changed) {
        if (removed) {
            cl_flog_global_setup(NULL);
            cl_syslog_global_setup(progname, LOG_PID, LOG_DAEMON);
        } else {
            cl_flog_global_setup(remembered_file.c_str());
            if (first_file)
                cl_syslog_global_close();
        }
    } else if (level_changed) {
        if (remembered_file.empty())
            cl_syslog_global_setup(progname, LOG_PID, LOG_DAEMON);
        else
            cl_flog_global_setup(remembered_file.c_str());
    }
}

void cl_setup_signals_and_logging(const char *level_var, const char *file_var, const char *progname)
{
    setup(level_var, file_var, progname, cl_handle_sig_hup);
}

void cl_setup_signals_and_logging_sigsafe(const char *level_var, const char *file_var, const char *progname)
{
    setup(level_var, file_var, progname, cl_handle_sig_hup_sigsafe);
    cl_select_add_pre_select_function(sighup_pre_select);
}

void cl_handle_sig_hup(int) { reread(); }

void cl_handle_sig_hup_sigsafe(int) { received_sighup = 1; }

void cl_hmmalloc_init(cl_clogh *)
{
    char lib[CL_DAEMON_PATH_MAX];
    const char *v = get_platform_var("HM_TEST_LIB");
    copy_name(lib, v);
    destroy_platform_vars();
    if (!lib[0])
        return;
    hmMallocInit(lib, 0);
    if (hmMallocEnabledFlag)
        hmMallocSetIntervals(14400, 7200);
}

void cl_hmmalloc_exit(cl_clogh *h)
{
    if (!hmMallocEnabledFlag)
        return;
    char buf[200];
    buf[0] = 0;
    hmMallocInfo(buf, sizeof buf, 2);
    buf[sizeof buf - 1] = 0;
    cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "HmMalloc Exit Info ---  %s\n", buf);
    for (int i = 0; i < EXPIRED_REPORT_MAX; i++) {
        buf[0] = 0;
        if (hmMallocInfo(buf, sizeof buf, 3) == 0)
            break;
        buf[sizeof buf - 1] = 0;
        cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "HmMalloc Expired ---  %s\n", buf);
    }
}

void cl_log_malloc_info(void) {}

int cl_daemon_enter_run_dir(const char *name)
{
    char dir[PLATFORM_VAR_BUF_SIZE];
    umask(022);
    std::string path = std::string("$HMRUN/") + (name != nullptr ? name : "");
    if (name == nullptr || expand_platform_vars(path.c_str(), dir, sizeof dir) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
        return -1;
    return chdir(dir);
}

int cl_daemon_apply_nofile_limit(void)
{
    const char *v = get_platform_var("HM_NOFILE_CURRENT_LIMIT");
    if (v == nullptr || *v == '\0')
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0') {
        errno = EINVAL;
        return -1;
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    rl.rlim_cur = rlim_t(n);
    return setrlimit(RLIMIT_NOFILE, &rl);
}
