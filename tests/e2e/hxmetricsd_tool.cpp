// Stand-in for the metrics daemon hxmetricsd (not part of this system),
// started by the metrics-daemon control as "$HMSBIN/hxmetricsd -p": it
// records its pid in $HMRUN/hxmetricsd.pid and, in $HMRUN/hxmetricsd.info,
// its arguments and what its descriptors 0-2 are; runs the status proxy in
// the metrics role, logging to $HMRUN/hxmetricsd.log; ends at once on
// SIGTERM, whatever it is doing (removing its pid file, with a last log
// line), as a daemon that must not outlive its stop request.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "cmdutils/hxp_proxy.h"
#include "e2e/support/proxy_log.h"
#include "utils/core/platform_vars.h"

namespace {

std::set<int> fds;

void add_fd(int fd) { fds.insert(fd); }
void remove_fd(int fd) { fds.erase(fd); }
char pid_path[4096];
int log_fd = -1;
void on_term(int)
{
    static const char line[] = "hxmetricsd ends on SIGTERM\n";
    unlink(pid_path);
    if (log_fd >= 0 && write(log_fd, line, sizeof line - 1) < 0)
        _exit(1);
    _exit(0);
}

std::string target(int fd)
{
    char buf[256];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "closed";
}

} // namespace

int main(int argc, char **argv)
{
    char run[PLATFORM_VAR_BUF_SIZE] = "";
    if (expand_platform_vars("$HMRUN", run, sizeof run) != 0)
        return 1;
    std::string dir = run;
    {
        std::ofstream info(dir + "/hxmetricsd.info", std::ios::trunc);
        info << "args:";
        for (int i = 1; i < argc; i++)
            info << " " << argv[i];
        info << "\nfds: " << target(0) << " " << target(1) << " " << target(2) << "\n";
    }
    std::ofstream(dir + "/hxmetricsd.pid", std::ios::trunc) << getpid() << "\n";
    FILE *log = fopen((dir + "/hxmetricsd.log").c_str(), "a");
    if (log == nullptr)
        return 1;
    hmtest::proxy_log_to(log);
    snprintf(pid_path, sizeof pid_path, "%s/hxmetricsd.pid", dir.c_str());
    setvbuf(log, nullptr, _IONBF, 0);
    log_fd = fileno(log);
    signal(SIGTERM, on_term);
    running_analytics_daemon = 1;
    hxp_callbacks cb{};
    cb.add_fd = add_fd;
    cb.remove_fd = remove_fd;
    if (hxp_init("hxmetricsd", &cb, 0, 0, 0, nullptr) != 0)
        return 1;
    fprintf(log, "hxmetricsd ready\n");
    fflush(log);
    for (;;) {
        struct pollfd p[4];
        int n = 0;
        for (int fd : fds)
            if (n < 4)
                p[n++] = {fd, POLLIN, 0};
        if (poll(p, nfds_t(n), 200) <= 0)
            continue;
        for (int i = 0; i < n; i++)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                hxp_fd_handler(p[i].fd);
    }
}
