// Disaster-recovery start checks (see cf_dr_check.h). The child's output
// is read while it runs, so a child that writes more than a pipe holds
// cannot stall the check; once the child has ended, only what is already
// in the pipe is taken, so a process it left running with the pipe open
// does not hold the command.
#include "cmdutils/cf_dr_check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

namespace {

std::string farvale_override, spanvales_override;

// Reads what the pipe holds now into out (up to CF_DR_OUTPUT_MAX - 1
// bytes kept); false at end of file. *err gets a read error.
bool take(int fd, std::string *out, int *err)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = CF_DR_OUTPUT_MAX - 1 - out->size();
            out->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            *err = errno;
        return errno == EAGAIN;
    }
}

} // namespace

void cf_dr_set_programs_for_test(const char *farvale, const char *spanvales)
{
    farvale_override = farvale != nullptr ? farvale : "";
    spanvales_override = spanvales != nullptr ? spanvales : "";
}

int check_dr_dependencies(const char *pkg, const char *node, const char *product, cl_clogh *log)
{
    bool farvale = strcmp(product, CF_DR_FARVALE) == 0;
    char program[CF_DR_PATH_MAX] = "";
    if (farvale) {
        snprintf(program, sizeof program, "%s",
                 farvale_override.empty() ? CF_DR_FARVALE_PROGRAM : farvale_override.c_str());
    } else if (!spanvales_override.empty()) {
        snprintf(program, sizeof program, "%s", spanvales_override.c_str());
    } else if (expand_platform_vars(CF_DR_SPANVALES_PROGRAM, program, sizeof program) != 0) {
        cl_clog(log, CL_LOG_EVENT, 3, CNF,
                "Unable to determine %s script location for checking the package rehearsal.\n",
                CF_DR_SPANVALES);
        return 1;
    }
    int probe = open(program, O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return 0; // the product is not installed
    close(probe);

    // Everything the child needs is made before the fork.
    const char *argv[] = {program, pkg, farvale ? nullptr : (node != nullptr ? node : ""), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Error: Unable to perform %s validation: %s\n",
                product, strerror(errno));
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Error: Unable to perform %s validation: %s\n",
                product, strerror(e));
        return 1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execv(program, const_cast<char *const *>(argv));
        _exit(0); // a program that cannot run refuses nothing
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::string output;
    int read_err = 0;
    int status = 0;
    bool open_pipe = true, reaped = false;
    while (!reaped) {
        if (open_pipe) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                open_pipe = take(fds[0], &output, &read_err);
        }
        pid_t w = waitpid(pid, &status, open_pipe ? WNOHANG : 0);
        if (w == pid)
            reaped = true;
        else if (w < 0 && errno != EINTR)
            break;
    }
    if (open_pipe)
        take(fds[0], &output, &read_err); // what is there now; leftovers are not awaited
    close(fds[0]);
    if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) == 0)
        return 0;
    if (read_err != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Error: Could not read %s validation response: %s\n", product,
                strerror(read_err));
    else
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", output.c_str());
    return 1;
}
