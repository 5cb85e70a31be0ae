// inetd_stub: the internet service launcher's part that the configuration
// daemon relies on, for harness nodes.
//
//   inetd_stub --tcp PORT -- PROGRAM ARGS...   each accepted connection is
//       handed to a new PROGRAM as descriptor 0 ("nowait")
//   inetd_stub --udp PORT -- PROGRAM ARGS...   when a datagram waits, the
//       bound socket is handed to PROGRAM as descriptor 0 and the stub
//       waits for it to end before watching the socket again ("wait")
//
// Prints "start <pid>" and "exit <pid> <status> <monotonic ms>" lines
// (flushed). Serves at most 16 starts and ends by itself after 300 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

pid_t launch(int fd, char **prog)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        if (fd != 0)
            close(fd);
        execv(prog[0], prog);
        _exit(127);
    }
    printf("start %d\n", (int)pid);
    fflush(stdout);
    return pid;
}

void report(pid_t pid, int status)
{
    printf("exit %d %d %lld\n", (int)pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1, now_ms());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bool udp = false;
    int port = 0, i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if ((!strcmp(argv[i], "--tcp") || !strcmp(argv[i], "--udp")) && i + 1 < argc) {
            udp = !strcmp(argv[i], "--udp");
            port = atoi(argv[++i]);
        }
    }
    if (port <= 0 || i + 1 >= argc) {
        fprintf(stderr, "usage: inetd_stub --tcp|--udp PORT -- PROGRAM ARGS...\n");
        return 2;
    }
    char **prog = argv + i + 1;
    int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (!udp && listen(s, 16) != 0)) {
        perror("inetd_stub");
        return 1;
    }
    int starts = 0;
    long long end = now_ms() + 300000;
    while (now_ms() < end) {
        int status = 0;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0)
            report(done, status);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || starts >= 16)
            continue;
        starts++;
        if (udp) {
            pid_t pid = launch(s, prog);
            if (waitpid(pid, &status, 0) == pid)
                report(pid, status);
        } else {
            int c = accept(s, nullptr, nullptr);
            if (c >= 0) {
                launch(c, prog);
                close(c);
            }
        }
    }
    return 0;
}
