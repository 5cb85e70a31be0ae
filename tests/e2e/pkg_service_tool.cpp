// pkg_service: the service of the failover scenarios' packages, started on
// a node by the package's control script through hxsvcstart.
//
//   pkg_service --history FILE --package P --address A --port N [--data DIR]
//
// It answers on the package address: every TCP connection to A:N gets one
// line "<P> <node> <pid>\n" (node: the host name of the node it runs on)
// and is closed. With --data (a directory on the package's file system)
// the line is first appended to DIR/answers and synced, so that an answer
// the client has is on the package's disk. Its life goes into FILE, a history kept outside the
// nodes that every node's services append to, one write per line:
//   start <P> <node> <pid> <start ns>
//   stop <P> <node> <pid> <start ns> <stop ns>      (on SIGTERM or SIGINT)
//   overlap <P> <node> <pid> <holder pid> <ns>
// Times are CLOCK_REALTIME in nanoseconds. A service killed outright
// (SIGKILL, the node's reset) writes no stop line; what bounds its end is
// the package lock: every service of P holds a POSIX lock on
// FILE.<P>.lock for its whole life, which the kernel releases the moment
// the process ends however it ends. A service that finds the lock held
// when it starts writes the overlap line (two services of one package at
// once) and runs on without it. So a start line without an overlap line
// before it proves that every earlier service of P had ended.
//
// Exit status: 0 after a stop, 1 when the address cannot be served (the
// socket, the bind) or the history cannot be written, 2 on a usage error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// One line appended with one write (O_APPEND keeps lines of several
// writers whole); with sync, on the disk before it returns.
bool append(const std::string &path, const std::string &line, bool sync = false)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size()) && (!sync || fdatasync(fd) == 0);
    return close(fd) == 0 && ok;
}

int usage()
{
    fprintf(stderr, "usage: pkg_service --history FILE --package P --address A --port N [--data DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string history, pkg, address, data;
    long port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--history")
            history = v;
        else if (k == "--package")
            pkg = v;
        else if (k == "--address")
            address = v;
        else if (k == "--port")
            port = strtol(v.c_str(), nullptr, 10);
        else if (k == "--data")
            data = v;
        else
            return usage();
    }
    if (argc % 2 != 1 || history.empty() || pkg.empty() || pkg.find_first_of(" /\n") != std::string::npos ||
        address.empty() || port < 1 || port > 65535)
        return usage();
    in_addr ip{};
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1)
        return usage();
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::string me = pkg + " " + host + " " + std::to_string(getpid());

    // SIGTERM and SIGINT arrive through a descriptor the loop polls.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, nullptr);
    int sfd = signalfd(-1, &stop_set, SFD_CLOEXEC);
    if (sfd < 0)
        return 1;

    // The package lock, held until this process ends.
    const std::string lock_path = history + "." + pkg + ".lock";
    int lfd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd < 0)
        return 1;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(lfd, F_SETLK, &fl) != 0) {
        struct flock holder{};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        long long held_by = fcntl(lfd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : -1;
        if (!append(history, "overlap " + me + " " + std::to_string(held_by) + " " + std::to_string(now_ns()) +
                                 "\n"))
            return 1;
    }

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = ip;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 64) != 0) {
        fprintf(stderr, "pkg_service: cannot serve %s:%ld: %s\n", address.c_str(), port, strerror(errno));
        return 1;
    }
    const long long started = now_ns();
    if (!append(history, "start " + me + " " + std::to_string(started) + "\n"))
        return 1;

    const std::string answer = me + "\n";
    for (;;) {
        pollfd p[2] = {{s, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (p[1].revents & POLLIN)
            break;
        if (p[0].revents & POLLIN) {
            int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0 && !data.empty() && !append(data + "/answers", answer, true)) {
                close(c); // no answer that is not on the disk
                continue;
            }
            if (c >= 0) {
                // One short line into an empty send buffer: never blocks.
                ssize_t w = send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                (void)w;
                close(c);
            }
        }
    }
    if (!append(history, "stop " + me + " " + std::to_string(started) + " " + std::to_string(now_ns()) + "\n"))
        return 1;
    return 0;
}
