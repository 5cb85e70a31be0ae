#include "lcomm/support/lcomm_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "utils/msg/cl_msg_frame.h"
#include "utils/core/hm_be.h"

namespace hmtest {

namespace {

bool read_full(int fd, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

void write_full(int fd, const std::string &bytes)
{
    const char *p = bytes.data();
    size_t len = bytes.size();
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= size_t(n);
    }
}

// Connects to addr; the socket or -1.
int connect_to(const sockaddr_storage &addr)
{
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A child process of another user connects to addr and holds the
// connection until the other side closes it (at most 10 s). Returns the
// pid once the child is connected (or gave up).
pid_t stranger_connects(const sockaddr_storage &addr)
{
    int ready[2];
    if (pipe(ready) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = connect_to(addr);
        char c = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) < 0)
            _exit(3);
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, fd >= 0 ? 1 : 0, 10000);
        _exit(0);
    }
    close(ready[1]);
    char c;
    struct pollfd p = {ready[0], POLLIN, 0};
    if (pid > 0 && poll(&p, 1, 5000) == 1 && read(ready[0], &c, 1) < 0) {
    }
    close(ready[0]);
    return pid;
}

} // namespace

LcommTestServer::LcommTestServer()
{
    if (!dir_.ok())
        abort();
    path_ = dir_.path(".hxcored_local_socket");
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path_.c_str());
    bind(lfd_, reinterpret_cast<sockaddr *>(&un), sizeof(un));
    listen(lfd_, 8);
    if (pipe(wake_) < 0)
        abort();
    thread_ = std::thread([this] { run(); });
}

LcommTestServer::~LcommTestServer()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    thread_.join();
    if (conn_ >= 0)
        close(conn_);
    close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
    for (int pid : strangers_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void LcommTestServer::play_access(const AccessPlay &p)
{
    std::lock_guard<std::mutex> lk(mu_);
    access_ = true;
    play_ = p;
}

int LcommTestServer::connect_backs()
{
    std::lock_guard<std::mutex> lk(mu_);
    return connect_backs_;
}

void LcommTestServer::handle_access(int fd, const LcommFrame &f)
{
    // Called with mu_ held.
    const std::string &d = f.data;
    if (d.size() < 64) {
        write_frame(fd, LCOMM_OP_ERROR_ACK, EINVAL, next_seq_++, f.body, 1);
        return;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data());
    sockaddr_storage to = {};
    uint32_t ip4 = hm_get_be32(p + 12);
    uint16_t port = (uint16_t)hm_get_be32(p + 16);
    if (ip4 != 0) {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(ip4);
        a->sin_port = htons(port);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, p + 48, 16);
        a->sin6_port = htons(port);
    }
    uint32_t error = play_.refuse_ipv4 && ip4 != 0 ? EACCES : play_.error;
    uint8_t reply[16];
    hm_put_be32(reply, play_.status);
    hm_put_be32(reply + 4, 3);
    hm_put_be32(reply + 8, 3);
    hm_put_be32(reply + 12, error);
    write_frame(fd, LCOMM_OP_REPLY, f.hdr.service_id, f.hdr.sequence,
                std::string(reinterpret_cast<char *>(reply), play_.short_reply ? 8 : 16), 1);
    if (play_.status != 4 || error != 0 || !play_.connect_back)
        return;
    if (play_.stranger_first) {
        pid_t pid = stranger_connects(to);
        if (pid > 0)
            strangers_.push_back(pid);
        connect_backs_++;
    }
    int back = connect_to(to);
    if (back < 0)
        return;
    connect_backs_++;
    // The Unix connection of the request is done; serve the new one.
    if (conn_ >= 0)
        close(conn_);
    conn_ = back;
}

void LcommTestServer::connect_back(in_port_t port_be)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = port_be;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (conn_ >= 0)
            close(conn_);
        conn_ = fd;
    }
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
}

void LcommTestServer::answer(uint32_t service, const LcommAnswer &a)
{
    std::lock_guard<std::mutex> lk(mu_);
    answers_.emplace_back(service, a);
}

void LcommTestServer::serve_with(uint32_t service,
                                 std::function<std::string(const std::string &)> fn)
{
    std::lock_guard<std::mutex> lk(mu_);
    servers_.emplace_back(service, std::move(fn));
}

void LcommTestServer::set_echo_pings(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    echo_pings_ = on;
}

void LcommTestServer::write_body(int fd, const std::string &body, int split_pause_ms)
{
    struct msg_header h;
    msg_header_init(&h, uint32_t(body.size()));
    uint8_t hdr[MSG_HDR_LEN];
    msg_header_encode(&h, hdr);
    std::string frame = std::string(reinterpret_cast<char *>(hdr), MSG_HDR_LEN) + body;
    if (split_pause_ms > 0) {
        write_full(fd, frame.substr(0, MSG_HDR_LEN));
        std::this_thread::sleep_for(std::chrono::milliseconds(split_pause_ms));
        frame.erase(0, MSG_HDR_LEN);
    }
    write_full(fd, frame);
}

void LcommTestServer::write_frame(int fd, uint16_t op, uint32_t service, uint32_t sequence,
                                  const std::string &data, uint16_t min_version, int split_pause_ms)
{
    struct lcomm_header h = {};
    h.version = 1;
    h.min_version = min_version;
    h.op = op;
    h.cluster_id = 7;
    h.node_id = 3;
    h.service_id = service;
    h.sequence = sequence;
    h.data_offset = LCOMM_HDR_LEN;
    h.data_length = uint32_t(data.size());
    h.pid = uint32_t(getpid());
    uint8_t hdr[LCOMM_HDR_LEN];
    lcomm_header_encode(&h, hdr);
    write_body(fd, std::string(reinterpret_cast<char *>(hdr), LCOMM_HDR_LEN) + data, split_pause_ms);
}

void LcommTestServer::send_frame(uint16_t op, uint32_t service, uint32_t sequence,
                                 const std::string &data, uint16_t min_version)
{
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return conn_ >= 0; });
    if (conn_ >= 0)
        write_frame(conn_, op, service, sequence, data, min_version);
}

void LcommTestServer::send_raw_body(const std::string &body)
{
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return conn_ >= 0; });
    if (conn_ >= 0)
        write_body(conn_, body);
}

void LcommTestServer::send_requests_and_close(int count, uint32_t service)
{
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return conn_ >= 0; });
    if (conn_ < 0)
        return;
    for (int i = 0; i < count; i++)
        write_frame(conn_, LCOMM_OP_REQUEST, service, next_seq_++, "queued " + std::to_string(i),
                    1);
    shutdown(conn_, SHUT_RDWR);
}

void LcommTestServer::close_connection()
{
    std::lock_guard<std::mutex> lk(mu_);
    if (conn_ >= 0)
        shutdown(conn_, SHUT_RDWR);
}

bool LcommTestServer::wait_for(const std::function<bool(const std::vector<LcommFrame> &)> &pred,
                               int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(frames_); });
}

std::vector<LcommFrame> LcommTestServer::frames()
{
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
}

int LcommTestServer::count_op(uint16_t op)
{
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto &f : frames_)
        n += f.hdr.op == op;
    return n;
}

void LcommTestServer::handle(int fd, const LcommFrame &f)
{
    // Called with mu_ held.
    switch (f.hdr.op) {
    case LCOMM_OP_CLIENT_ID:
        write_frame(fd, LCOMM_OP_CLIENT_ID_ACK, 0, 0, "", 1);
        return;
    case LCOMM_OP_PING:
        if (echo_pings_)
            write_frame(fd, LCOMM_OP_PING, 0, 0, "", 1);
        return;
    case LCOMM_OP_REQUEST:
        if (access_ && f.hdr.service_id == 9) {
            handle_access(fd, f);
            return;
        }
        break;
    default:
        return;
    }
    for (const auto &sv : servers_)
        if (sv.first == f.hdr.service_id) {
            write_frame(fd, LCOMM_OP_REPLY, f.hdr.service_id, f.hdr.sequence, sv.second(f.data), 1);
            return;
        }
    LcommAnswer a;
    for (const auto &sa : answers_)
        if (sa.first == f.hdr.service_id)
            a = sa.second;
    for (int i = 0; i < a.daemon_requests_first; i++)
        write_frame(fd, LCOMM_OP_REQUEST, a.daemon_service, next_seq_++,
                    "daemon request " + std::to_string(i), 1);
    if (a.stale_reply_first)
        write_frame(fd, LCOMM_OP_REPLY, f.hdr.service_id, f.hdr.sequence + 1000, "stale", 1);
    if (a.foreign_error_ack_first) {
        struct lcomm_header other = f.hdr;
        other.sequence += 1000;
        uint8_t hb[LCOMM_HDR_LEN];
        lcomm_header_encode(&other, hb);
        write_frame(fd, LCOMM_OP_ERROR_ACK, 5, next_seq_++,
                    std::string(reinterpret_cast<char *>(hb), LCOMM_HDR_LEN), 1);
    }
    switch (a.kind) {
    case LcommAnswer::REPLY:
        write_frame(fd, LCOMM_OP_REPLY, f.hdr.service_id, f.hdr.sequence, a.data, 1, a.split_pause_ms);
        break;
    case LcommAnswer::ERROR_ACK:
        // The data begins with the header of the message answered.
        write_frame(fd, LCOMM_OP_ERROR_ACK, a.error, next_seq_++, f.body, 1);
        break;
    case LcommAnswer::SILENT:
        break;
    case LcommAnswer::CLOSE:
        shutdown(fd, SHUT_RDWR);
        break;
    }
}

void LcommTestServer::serve(int fd)
{
    uint8_t fh[MSG_HDR_LEN];
    if (!read_full(fd, fh, sizeof(fh))) {
        std::lock_guard<std::mutex> lk(mu_);
        close(conn_);
        conn_ = -1;
        return;
    }
    struct msg_header h;
    msg_header_decode(fh, &h);
    std::string body(h.length, '\0');
    if (h.length > 1u << 20 || !read_full(fd, body.data(), body.size())) {
        std::lock_guard<std::mutex> lk(mu_);
        close(conn_);
        conn_ = -1;
        return;
    }
    LcommFrame f;
    if (body.size() < LCOMM_HDR_LEN)
        return;
    lcomm_header_decode(reinterpret_cast<const uint8_t *>(body.data()), &f.hdr);
    f.body = body;
    if (f.hdr.data_offset <= body.size() && f.hdr.data_length <= body.size() - f.hdr.data_offset)
        f.data = body.substr(f.hdr.data_offset, f.hdr.data_length);
    std::lock_guard<std::mutex> lk(mu_);
    frames_.push_back(f);
    handle(fd, f);
    cv_.notify_all();
}

void LcommTestServer::run()
{
    for (;;) {
        int conn;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_)
                return;
            conn = conn_;
        }
        struct pollfd p[3] = {{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(p, conn >= 0 ? 3 : 2, 1000) <= 0)
            continue;
        if (p[0].revents) {
            char c;
            if (read(wake_[0], &c, 1) < 0) {
            }
            continue;
        }
        if (p[1].revents) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lk(mu_);
            if (conn_ >= 0)
                close(conn_);
            conn_ = fd;
            cv_.notify_all();
            continue;
        }
        if (conn >= 0 && p[2].revents)
            serve(conn);
    }
}

} // namespace hmtest
