// Rehearsal ids, paths, the tool runner and error lines (see drill/drill.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "drill/drill.h"
#include "utils/core/platform_vars.h"

namespace {

std::string expand(const std::string &path)
{
    char buf[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(path.c_str(), buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

// Reads fd until end of file (interrupted reads retried).
void read_all(int fd, std::string *out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

// The child side of drill_run_tool: never returns.
[[noreturn]] void exec_tool(char *const *av, char *const *ev, drill_io out, drill_io err, int pipe_w, int report_w)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGTTOU})
        signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    // "2>&1 > /dev/null": the error first takes the place of the output.
    if (err == DRILL_IO_TO_OUT)
        dup2(1, 2);
    else if (err == DRILL_IO_NULL && null >= 0)
        dup2(null, 2);
    if (out == DRILL_IO_NULL && null >= 0)
        dup2(null, 1);
    else if (out == DRILL_IO_CAPTURE)
        dup2(pipe_w, 1);
    if (null > 2)
        close(null);
    if (pipe_w > 2)
        close(pipe_w);
    if (ev != nullptr)
        execve(av[0], av, ev);
    else
        execv(av[0], av);
    int e = errno;
    if (write(report_w, &e, sizeof e) < 0) {
        // Nothing more can be told.
    }
    _exit(127);
}

} // namespace

const char *drill_pkg_state_text(uint32_t state)
{
    static const char *const names[] = {nullptr,           "P_NOT_OWNED",     "P_STARTING",         "P_RUNNING",
                                        "P_HALTING",       "P_RELOCATE_WAIT", "P_HALT_WAIT",        "P_START_WAIT",
                                        "P_FAIL_WAIT",     "P_FAILING",       "P_RECONFIGURE_WAIT", "P_RECONFIGURING",
                                        "P_DETACHED",      "P_ABORT"};
    return state >= 1 && state <= 13 ? names[state] : "DEFAULT";
}

uint32_t set_next_rh_status(uint32_t old, uint32_t from, uint32_t to) { return (old & ~from) | to; }

bool drill_id_valid(const char *id)
{
    if (id == nullptr || !isalnum(static_cast<unsigned char>(id[0])))
        return false;
    size_t n = strlen(id);
    if (n > DRILL_ID_MAX)
        return false;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!isalnum(c) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

std::string drill_dir() { return expand(DRILL_DIR); }

std::string drill_rh_dir(const char *id)
{
    std::string d = drill_dir();
    return d.empty() ? d : d + "/" + id;
}

std::string drill_rh_file(const char *id, const char *name)
{
    std::string d = drill_rh_dir(id);
    return d.empty() ? d : d + "/" + name;
}

std::string drill_tool_path(const char *var, const char *default_path)
{
    const char *v = get_platform_var(var);
    return expand(v != nullptr && *v != '\0' ? v : default_path);
}

std::string drill_sbin(const char *program) { return expand(std::string("$HMSBIN/") + program); }

int drill_run_tool(const std::vector<std::string> &argv, drill_io out, drill_io err, std::string *output,
                   int *status, const std::vector<std::string> *env)
{
    *status = -1;
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    int p[2] = {-1, -1}, r[2] = {-1, -1};
    if ((out == DRILL_IO_CAPTURE && pipe2(p, O_CLOEXEC) != 0) || pipe2(r, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {p[0], p[1], r[0], r[1]})
            if (fd >= 0)
                close(fd);
        errno = e;
        return -1;
    }
    // Built before the fork: the child only duplicates descriptors and
    // executes.
    std::vector<char *> av, ev;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    if (env != nullptr) {
        for (const auto &e : *env)
            ev.push_back(const_cast<char *>(e.c_str()));
        ev.push_back(nullptr);
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_tool(av.data(), env != nullptr ? ev.data() : nullptr, out, err, p[1], r[1]);
    int fork_err = errno;
    close(r[1]);
    if (p[1] >= 0)
        close(p[1]);
    if (pid < 0) {
        close(r[0]);
        if (p[0] >= 0)
            close(p[0]);
        errno = fork_err;
        return -1;
    }
    if (p[0] >= 0) {
        std::string text;
        read_all(p[0], &text);
        close(p[0]);
        if (output != nullptr)
            *output += text;
    }
    int exec_err = 0;
    ssize_t got;
    do
        got = read(r[0], &exec_err, sizeof exec_err);
    while (got < 0 && errno == EINTR);
    close(r[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            st = -1;
            break;
        }
    }
    if (got == ssize_t(sizeof exec_err)) {
        errno = exec_err != 0 ? exec_err : ENOENT;
        return -1;
    }
    *status = st;
    return 0;
}

int drill_exit_code(int status)
{
    if (status == -1)
        return 255;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return 255;
}

std::vector<drill_error_line> drill_split_error_lines(const std::string &text)
{
    std::vector<drill_error_line> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t a = line.find('|');
        size_t b = a == std::string::npos ? a : line.find('|', a + 1);
        if (b == std::string::npos)
            continue;
        out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

bool check_for_warn_err(const char *message) { return message != nullptr && strncmp(message, "ERROR:", 6) == 0; }
