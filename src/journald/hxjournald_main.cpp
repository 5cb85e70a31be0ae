// hxjournald: the logging daemon of a node (see journald/journald.h),
// started by hxcored through hxprocd. No arguments.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "journald/journald.h"
#include "lcomm/cl_local.h"
#include "utils/core/cl_log_hooks.h"
#include "utils/core/cl_thread.h"

namespace {

// Levels of the daemon's own lines: 0 failures and refusals, 1 its start,
// registration and end, 2 each log file opened or closed. LOG_LEVEL (from
// hxcored's platform file) raises it.
int own_level = 1;
// openlog keeps the pointer: the ident lives here.
std::string ident;

void use_ident(const std::string &want, int options)
{
    if (ident == want)
        return;
    ident = want;
    closelog();
    openlog(ident.c_str(), options, LOG_DAEMON);
}

__attribute__((format(printf, 3, 4))) void say(int level, int priority, const char *fmt, ...)
{
    if (level > own_level)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    use_ident("hxjournald", LOG_PID);
    syslog(priority | LOG_DAEMON, "%s", text);
    fprintf(stderr, "hxjournald: %s\n", text);
}

uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

bool parse_u32(const char *s, uint32_t *out)
{
    if (s == nullptr || *s == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || s[0] == '-')
        return false;
    *out = (uint32_t)v;
    return true;
}

// The loopback socket: 127.0.0.1, else ::1; any port. Its buffer holds a
// burst of lines while the daemon is not scheduled.
int bind_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage a{};
    socklen_t alen;
    if (fd >= 0) {
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        alen = sizeof *in;
    } else {
        fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        alen = sizeof *in6;
    }
    int size = 8 << 20, on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), alen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    *port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    return fd;
}

struct refusal_count {
    uint64_t n = 0;
    void note(const char *what, const char *why)
    {
        if (n++ % JD_REFUSALS_LOGGED_EVERY == 0)
            say(0, LOG_WARNING, "Dropped a datagram %s: %s (%llu such so far)", what, why, (unsigned long long)n);
    }
};

struct daemon_state {
    int udp = -1;
    jd_files files;
    jd_senders senders;
    refusal_count refused_sender, refused_datagram;
    uint32_t dropped_seen = 0;  // the kernel's count of datagrams it dropped
    std::string failing_file;   // the file whose last write failed (logged once)
};

void handle(daemon_state &d, const uint8_t *buf, size_t len)
{
    jd_datagram m;
    const char *why = nullptr;
    if (jd_decode(buf, len, &m, &why) != 0) {
        d.refused_datagram.note("that is not a log line", why);
        return;
    }
    switch (m.type) {
    case HXJOURNALD_MSG_SYSLOG: {
        int priority = m.priority & (LOG_FACMASK | LOG_PRIMASK);
        if ((priority & LOG_FACMASK) == 0)
            priority |= LOG_DAEMON;
        use_ident(m.tag, 0);
        syslog(priority, "%s", m.text);
        break;
    }
    case HXJOURNALD_MSG_LOCAL_LOG: {
        int rc = jd_write_line(&d.files, m.file, m.text, m.text_len);
        if (rc != 0 && d.failing_file != m.file) {
            d.failing_file = m.file;
            say(0, LOG_ERR, "Unable to write log file %s: %s", m.file, strerror(rc));
        } else if (rc == 0 && d.failing_file == m.file) {
            d.failing_file.clear();
            say(0, LOG_NOTICE, "Writing log file %s again", m.file);
        }
        break;
    }
    case HXJOURNALD_MSG_CLOSE_LOG:
        say(2, LOG_INFO, "Closing log file %s", m.file);
        jd_close_file(&d.files, m.file);
        break;
    }
}

// Reads what the socket holds, at most `most` datagrams (0: until empty).
void drain(daemon_state &d, int most)
{
    static uint8_t buf[JD_DATAGRAM_MAX];
    for (int i = 0; most == 0 || i < most; i++) {
        sockaddr_storage from{};
        iovec iov = {buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(d.udp, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(4)) {
                uint32_t dropped;
                memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                if (dropped != d.dropped_seen) {
                    say(0, LOG_WARNING, "%u log lines were lost: the receive buffer was full",
                        dropped - d.dropped_seen);
                    d.dropped_seen = dropped;
                }
            }
        }
        if ((mh.msg_flags & MSG_TRUNC) != 0) {
            d.refused_datagram.note("that is not a log line", "longer than any line");
            continue;
        }
        const char *why = nullptr;
        if (!jd_sender_allowed(&d.senders, &from, mh.msg_namelen, now_ms(), &why)) {
            d.refused_sender.note("from an unknown sender", why);
            continue;
        }
        handle(d, buf, (size_t)n);
    }
}

// Registers the port with hxcored: the connection, or -1 (logged).
int register_with_daemon(uint16_t port, uint32_t token, uint32_t incarnation)
{
    int fd = -1;
    if (cl_local_cl_connect(&fd, nullptr) != 0) {
        say(0, LOG_ERR, "Unable to connect to hxcored: %s", strerror(errno));
        return -1;
    }
    uint8_t req[HXJOURNALD_REG_LEN];
    jd_encode_registration(req, port, token, incarnation);
    lcomm_msg *reply = nullptr;
    timeval limit = {30, 0};
    if (cl_local_cl_send(fd, 14, req, sizeof req, LCOMM_OP_REQUEST, &reply, &limit, nullptr) != 0) {
        say(0, LOG_ERR, "hxcored did not answer the registration: %s", strerror(errno));
        cl_local_cl_disconnect(fd, nullptr);
        return -1;
    }
    uint32_t answer = 0;
    int rc = jd_check_registration_reply(static_cast<const uint8_t *>(reply->data), reply->data_length, token,
                                         &answer);
    cl_local_cl_free(&reply);
    if (rc != 0) {
        say(0, LOG_ERR, "hxcored refused the registration (answer %u)", answer);
        cl_local_cl_disconnect(fd, nullptr);
        return -1;
    }
    return fd;
}

} // namespace

int main(int, char **)
{
    uint32_t token = 0;
    const char *level = getenv("LOG_LEVEL");
    uint32_t l = 0;
    if (parse_u32(level, &l))
        own_level = l > 9 ? 9 : (int)l;
    if (!parse_u32(getenv(HXJOURNALD_TOKEN_VAR), &token)) {
        say(0, LOG_ERR, "No token in %s: hxjournald is started by hxcored only", HXJOURNALD_TOKEN_VAR);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        say(0, LOG_ERR, "Unable to take signals: %s", strerror(errno));
        return 1;
    }
    // Above the time-shared processes, below the cluster daemon's own
    // threads: lines are taken while the node is busy.
    if (hm_sched_fns[HM_SCHED_LOW_REALTIME]() != 0)
        say(1, LOG_NOTICE, "Running without a real-time priority: %s", strerror(errno));

    daemon_state d;
    uint16_t port = 0;
    d.udp = bind_socket(&port);
    if (d.udp < 0) {
        say(0, LOG_ERR, "Unable to bind a loopback socket: %s", strerror(errno));
        return 1;
    }
    int werr = 0;
    uint32_t incarnation = jd_next_incarnation(JD_INCARNATION_FILE, token, &werr);
    if (werr != 0)
        say(0, LOG_WARNING, "Unable to keep the incarnation in %s: %s", JD_INCARNATION_FILE, strerror(werr));
    int lfd = register_with_daemon(port, token, incarnation);
    if (lfd < 0)
        return 1;
    say(1, LOG_INFO, "Registered with hxcored: port %u, incarnation %u", port, incarnation);

    const char *end = nullptr;
    while (end == nullptr) {
        pollfd p[3] = {{d.udp, POLLIN, 0}, {sfd, POLLIN, 0}, {lfd, POLLIN, 0}};
        int n = poll(p, 3, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            say(0, LOG_ERR, "poll failed: %s", strerror(errno));
            end = "poll failed";
            break;
        }
        if (p[0].revents != 0)
            drain(d, 256);
        if (p[1].revents != 0) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
                    end = "asked to stop";
                else if (si.ssi_signo == SIGHUP)
                    jd_close_all(&d.files); // reopened by the next line
            }
        }
        if ((p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            end = "hxcored closed its connection";
        } else if (p[2].revents != 0) {
            // hxcored sends nothing on this connection but pings; its end
            // means the daemon is gone.
            lcomm_msg *m = nullptr;
            timeval none = {0, 0};
            if (cl_local_cl_recv(lfd, &m, &none, nullptr) == 0)
                cl_local_cl_free(&m);
            else if (errno != EAGAIN && errno != ETIMEDOUT && errno != EINTR)
                end = "hxcored closed its connection";
        }
    }
    drain(d, 0);
    jd_close_all(&d.files);
    cl_local_cl_disconnect(lfd, nullptr);
    say(1, LOG_INFO, "Exiting: %s", end);
    return 0;
}
