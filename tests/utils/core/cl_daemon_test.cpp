// Daemon set-up: the single-instance pid and lock files, detaching, SIGHUP
// switching the log between syslog and the file named by the daemon's log
// variable, and the allocation tracker's start and exit reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "utils/core/cl_daemon.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"
#include "support/text.h"
#include "support/scratch_run.h"

namespace {

using hmtest::slurp;

using namespace std::chrono_literals;
using hmtest::wait_until;

// Threaded from the start: the signal-safe set-up runs a select loop thread.
const bool threaded = (hm_thread_set_threaded(1), true);

void spit(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A private run directory and platform-variable file for each test.
class Daemon : public ::testing::Test {
  protected:
    void SetUp() override
    {
        signal(SIGCHLD, SIG_DFL); // the set-up test ignores it; waitpid needs it
        ASSERT_TRUE(scratch.ok());
        write_conf("");
    }
    void TearDown() override { cl_close_pid_file(); }
    void write_conf(const std::string &extra) { scratch.platform("HMRUN=" + dir + "\n" + extra); }
    hmtest::ScratchRun scratch{"hm_daemon_"};
    const std::string dir = scratch.dir();
};

// A second instance is refused while the first holds the lock, and the first
// one's pid file stays as it was; after the first closes, it may start.
TEST_F(Daemon, SecondInstanceIsRefusedAndLeavesThePidFileAlone)
{
    std::string pid_path = dir + "/hxtestd.pid";
    spit(pid_path, "99999999 stale text from a crash");
    ASSERT_EQ(0, cl_open_pid_file("hxtestd", nullptr));
    EXPECT_EQ(pid_path, cl_get_pid_file_path());
    const std::string mine = std::to_string(getpid());
    EXPECT_EQ(mine, slurp(pid_path)); // stale text truncated, no newline
    struct stat st;
    ASSERT_EQ(0, stat((pid_path + ".lck").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07777);

    // A second instance: another process, logging to its own file.
    std::string child_log = dir + "/second.log";
    auto second = [&]() -> int {
        pid_t pid = fork();
        if (pid == 0) {
            cl_clogh h{};
            flogh rec{};
            cl_flog_clog_handle_setup(&h, &rec, child_log.c_str(), 0, 6);
            _exit(cl_open_pid_file("hxtestd", &h) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(1, second());
    EXPECT_EQ("Another process has locked " + pid_path + ".lck\n", slurp(child_log));
    EXPECT_EQ(mine, slurp(pid_path));

    // Closing removes the pid file but keeps the lock file; then a new
    // instance starts.
    EXPECT_EQ(0, cl_close_pid_file());
    EXPECT_NE(0, access(pid_path.c_str(), F_OK));
    EXPECT_EQ(0, access((pid_path + ".lck").c_str(), F_OK));
    EXPECT_EQ(-1, cl_close_pid_file());
    EXPECT_EQ(0, second());
}

// Whether another process holds a daemon's lock: as another process sees
// it while the daemon runs, after it released the lock, and for a daemon
// that never ran; the holder itself sees its own lock as free (and keeps
// it).
TEST_F(Daemon, AnotherProcessSeesTheLockHeldUntilItIsReleased)
{
    auto from_child = [&](const char *name) -> int {
        pid_t pid = fork();
        if (pid == 0)
            _exit(cl_pid_file_held(name) + 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) - 1 : -9;
    };
    EXPECT_EQ(0, from_child("hxtestd"));
    ASSERT_EQ(0, cl_open_pid_file("hxtestd", nullptr));
    EXPECT_EQ(1, from_child("hxtestd"));
    EXPECT_EQ(0, cl_pid_file_held("hxtestd"));
    EXPECT_EQ(1, from_child("hxtestd")) << "looking dropped our own lock";
    EXPECT_EQ(0, from_child("hxotherd"));
    EXPECT_EQ(0, cl_close_pid_file());
    EXPECT_EQ(0, from_child("hxtestd"));
}

TEST_F(Daemon, PidFileErrorsLeaveNothingOpen)
{
    hmtest::LogCapture log;
    struct row {
        const char *what;
        std::string conf, name;
        int err;
        const char *line;
    } rows[] = {
        {"no HMRUN", "", "hxtestd", ENOENT, "HMRUN is not set"},
        {"run dir missing", "HMRUN=" + dir + "/nowhere\n", "hxtestd", ENOENT, "Failed to open lock file"},
        {"name too long", "HMRUN=" + dir + "\n", std::string(5000, 'n'), ENAMETOOLONG, "too long"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scratch.platform(r.conf);
        errno = 0;
        EXPECT_EQ(-1, cl_open_pid_file(r.name.c_str(), nullptr));
        EXPECT_EQ(r.err, errno);
        EXPECT_EQ(1, log.count(r.line));
        EXPECT_EQ(-1, cl_close_pid_file()); // nothing was left open
    }
    // The good path still works afterwards.
    write_conf("");
    EXPECT_EQ(0, cl_open_pid_file("hxtestd", nullptr));
}

TEST_F(Daemon, DetachedChildHasNullStdioNewSessionAndSafeUmask)
{
    std::string report = dir + "/report";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (cl_daemonize(nullptr) != 0)
            _exit(3);
        // Grandchild: describe what it got.
        struct stat null_st, fd_st;
        stat("/dev/null", &null_st);
        bool null_stdio = true;
        for (int fd = 0; fd < 3; fd++)
            if (fstat(fd, &fd_st) != 0 || fd_st.st_rdev != null_st.st_rdev)
                null_stdio = false;
        mode_t old = umask(0);
        char text[128];
        snprintf(text, sizeof text, "umask=%03o leader=%d null=%d fd3=%d", (unsigned)old,
                 getsid(0) == getpid() ? 1 : 0, null_stdio ? 1 : 0, fcntl(3, F_GETFD) == -1 ? 0 : 1);
        int fd = open((report + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!write(fd, text, strlen(text));
            close(fd);
            rename((report + ".tmp").c_str(), report.c_str());
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0); // the parent side
    ASSERT_TRUE(wait_until(5s, [&] { return access(report.c_str(), F_OK) == 0; }));
    EXPECT_EQ("umask=022 leader=1 null=1 fd3=0", slurp(report));
}

// The syslog sink of the log front end, for these tests.
std::mutex sink_lock;
std::vector<std::string> syslog_lines;

void sink(const char *, int, const char *text)
{
    std::lock_guard<std::mutex> g(sink_lock);
    syslog_lines.push_back(text);
}

int syslog_count(const std::string &text)
{
    std::lock_guard<std::mutex> g(sink_lock);
    int n = 0;
    for (auto &l : syslog_lines)
        n += l.find(text) != std::string::npos;
    return n;
}

void deliver_sighup()
{
    // The set-up blocked SIGHUP: raise it, then let it through once.
    raise(SIGHUP);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

void log_line(const char *text) { cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "%s\n", text); }

// Runs with the plain variant and then the signal-safe one (through a select
// loop turn); each must move the log between syslog and the file.
TEST_F(Daemon, SighupMovesTheLogBetweenSyslogAndTheFile)
{
    {
        std::lock_guard<std::mutex> g(sink_lock);
        syslog_lines.clear();
    }
    cl_syslog_set_test_sink(sink);
    std::string file = dir + "/hxtestd.log";
    write_conf("HXTESTD_LOG_LEVEL=1\n");
    cl_setup_signals_and_logging("HXTESTD_LOG_LEVEL", "HXTESTD_LOG_FILE", "hxtestd");
    EXPECT_EQ(1, clog_global_max_level.load());
    struct sigaction sa;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGUSR1}) {
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(SIG_IGN, sa.sa_handler) << sig;
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGHUP));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));

    log_line("one: to syslog");
    cl_clog(nullptr, CL_LOG_EVENT, 2, CL_MOD_UTL, "above the level\n");
    EXPECT_EQ(1, syslog_count("one: to syslog"));
    EXPECT_EQ(0, syslog_count("above the level"));

    write_conf("HXTESTD_LOG_LEVEL=1\nHXTESTD_LOG_FILE=" + file + "\n");
    deliver_sighup();
    log_line("two: to the file");
    EXPECT_EQ(0, syslog_count("two"));
    EXPECT_NE(std::string::npos, slurp(file).find("two: to the file"));

    write_conf("HXTESTD_LOG_LEVEL=1\n");
    deliver_sighup();
    log_line("three: to syslog again");
    EXPECT_EQ(1, syslog_count("three: to syslog again"));
    EXPECT_EQ(std::string::npos, slurp(file).find("three"));

    // Signal-safe variant: the signal only flags; the loop re-reads before
    // its next select.
    cl_select_init_threadedness();
    cl_setup_signals_and_logging_sigsafe("HXTESTD_LOG_LEVEL", "HXTESTD_LOG_FILE", "hxtestd");
    std::thread loop(cl_select_loop);
    write_conf("HXTESTD_LOG_LEVEL=1\nHXTESTD_LOG_FILE=" + file + "\n");
    deliver_sighup();
    cl_select_wakeup();
    EXPECT_TRUE(wait_until(10s, [&] {
        log_line("four: to the file");
        return slurp(file).find("four") != std::string::npos;
    }));
    cl_select_stop(nullptr, nullptr);
    loop.join();
    cl_syslog_set_test_sink(nullptr);
}

TEST_F(Daemon, TrackerStaysOffWithoutTheVariable)
{
    hmtest::LogCapture log;
    cl_hmmalloc_init(nullptr);
    EXPECT_EQ(0, hmMallocEnabledFlag);
    cl_hmmalloc_exit(nullptr);
    EXPECT_EQ(0, log.count("HmMalloc"));
}

} // namespace

// An assistant daemon's first steps: its run directory (made, or used as it
// is) becomes the working directory; HM_NOFILE_CURRENT_LIMIT becomes the
// soft open-file limit, and a value that is not a number is refused.
TEST_F(Daemon, RunDirectoryAndOpenFileLimit)
{
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, cl_daemon_enter_run_dir("hxtestd")) << strerror(errno);
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        EXPECT_EQ(dir + "/hxtestd", cwd);
    }
    struct stat st{};
    ASSERT_EQ(0, stat((dir + "/hxtestd").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777); // 0777 under umask 022
    scratch.platform("HMRUN=\n");
    EXPECT_EQ(-1, cl_daemon_enter_run_dir("hxtestd"));
    ASSERT_EQ(0, chdir(here));

    struct rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    write_conf("");
    EXPECT_EQ(0, cl_daemon_apply_nofile_limit());
    write_conf("HM_NOFILE_CURRENT_LIMIT=200\n");
    EXPECT_EQ(0, cl_daemon_apply_nofile_limit());
    struct rlimit now{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
    EXPECT_EQ(rlim_t(200), now.rlim_cur);
    EXPECT_EQ(before.rlim_max, now.rlim_max);
    write_conf("HM_NOFILE_CURRENT_LIMIT=lots\n");
    EXPECT_EQ(-1, cl_daemon_apply_nofile_limit());
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &before));
}
