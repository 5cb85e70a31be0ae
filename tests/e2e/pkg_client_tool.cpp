// pkg_client: the client of the failover scenarios and the demonstration,
// run in a network namespace of its own on the package subnet (no member).
//
//   pkg_client ask ADDR PORT [TIMEOUT_MS]
//       asks the service at ADDR:PORT once: prints its answer line
//       ("<package> <node> <pid>") and exits 0, or prints "no answer from
//       ADDR:PORT: <reason>" and exits 1. TIMEOUT_MS (default 2000, at
//       most 60000) bounds the connection and the answer together.
//   pkg_client watch FILE SECONDS EVERY_MS ADDR:PORT...
//       asks every address in turn every EVERY_MS (10..10000) for SECONDS
//       (at most 7200) or until SIGTERM, each ask bounded by EVERY_MS, and
//       appends one line per ask to FILE: "<ns> <ADDR> <answer>" or
//       "<ns> <ADDR> -" (CLOCK_REALTIME nanoseconds at the ask's start);
//       when it ends (its time up or SIGTERM), a last line "<ns> end", so
//       that a watcher that died early shows it.
//
// Exit status 2 on a usage error.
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
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

long long now_ns(clockid_t clock = CLOCK_REALTIME)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Milliseconds left until deadline (CLOCK_MONOTONIC ns), at least 0.
int left_ms(long long deadline) { return int(std::max(0LL, (deadline - now_ns(CLOCK_MONOTONIC)) / 1000000)); }

// One ask: the answer line without its newline, or "" with *why set.
std::string ask(const std::string &addr, int port, int timeout_ms, std::string *why)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        *why = "not an IPv4 address";
        return "";
    }
    const long long deadline = now_ns(CLOCK_MONOTONIC) + timeout_ms * 1000000LL;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *why = strerror(errno);
        return "";
    }
    std::string out;
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        *why = strerror(errno);
        close(s);
        return "";
    }
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, left_ms(deadline)) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        *why = err != 0 ? strerror(err) : "timed out connecting";
        close(s);
        return "";
    }
    char buf[256];
    for (;;) {
        p = {s, POLLIN, 0};
        if (poll(&p, 1, left_ms(deadline)) != 1) {
            *why = "timed out waiting for the answer";
            out.clear();
            break;
        }
        ssize_t got = read(s, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (out.empty())
                *why = got == 0 ? "closed without an answer" : strerror(errno);
            break;
        }
        out.append(buf, size_t(got));
        if (out.size() > 200) {
            *why = "answer too long";
            out.clear();
            break;
        }
        if (out.find('\n') != std::string::npos)
            break;
    }
    close(s);
    size_t nl = out.find('\n');
    if (nl == std::string::npos) {
        if (!out.empty())
            *why = "answer without a line end";
        return "";
    }
    return out.substr(0, nl);
}

int usage()
{
    fprintf(stderr, "usage: pkg_client ask ADDR PORT [TIMEOUT_MS]\n"
                    "       pkg_client watch FILE SECONDS EVERY_MS ADDR:PORT...\n");
    return 2;
}

int cmd_ask(int argc, char **argv)
{
    if (argc < 4 || argc > 5)
        return usage();
    int port = atoi(argv[3]);
    int timeout = argc == 5 ? atoi(argv[4]) : 2000;
    if (port < 1 || port > 65535 || timeout < 1 || timeout > 60000)
        return usage();
    std::string why;
    std::string a = ask(argv[2], port, timeout, &why);
    if (a.empty()) {
        printf("no answer from %s:%d: %s\n", argv[2], port, why.c_str());
        return 1;
    }
    printf("%s\n", a.c_str());
    return 0;
}

int cmd_watch(int argc, char **argv)
{
    if (argc < 6)
        return usage();
    const std::string file = argv[2];
    int seconds = atoi(argv[3]), every = atoi(argv[4]);
    if (seconds < 1 || seconds > 7200 || every < 10 || every > 10000)
        return usage();
    std::vector<std::pair<std::string, int>> targets;
    for (int i = 5; i < argc; i++) {
        std::string t = argv[i];
        size_t colon = t.rfind(':');
        int port = colon == std::string::npos ? 0 : atoi(t.c_str() + colon + 1);
        if (port < 1 || port > 65535)
            return usage();
        targets.emplace_back(t.substr(0, colon), port);
    }
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const long long end = now_ns(CLOCK_MONOTONIC) + seconds * 1000000000LL;
    long long next = now_ns(CLOCK_MONOTONIC);
    while (!g_stop && now_ns(CLOCK_MONOTONIC) < end) {
        for (const auto &[addr, port] : targets) {
            long long at = now_ns();
            std::string why;
            std::string a = ask(addr, port, every, &why);
            std::string line = std::to_string(at) + " " + addr + " " + (a.empty() ? "-" : a) + "\n";
            if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
                close(fd);
                return 1;
            }
        }
        next += every * 1000000LL;
        int wait = left_ms(next);
        if (wait > 0)
            poll(nullptr, 0, wait);
        else
            next = now_ns(CLOCK_MONOTONIC);
    }
    const std::string last = std::to_string(now_ns()) + " end\n";
    const bool ok = write(fd, last.data(), last.size()) == ssize_t(last.size());
    close(fd);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "ask")
        return cmd_ask(argc, argv);
    if (cmd == "watch")
        return cmd_watch(argc, argv);
    return usage();
}
