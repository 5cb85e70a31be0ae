#include "lcomm/support/lcomm_raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "utils/msg/cl_msg_frame.h"

namespace hmtest {

namespace {

using clock_type = std::chrono::steady_clock;

} // namespace

std::string LcommBody::encode() const
{
    lcomm_header h{};
    h.version = 1;
    h.min_version = min_version;
    h.op = op;
    h.service_id = service;
    h.sequence = sequence;
    h.data_offset = data_offset < 0 ? LCOMM_HDR_LEN : uint32_t(data_offset);
    h.data_length = data_length < 0 ? uint32_t(data.size()) : uint32_t(data_length);
    h.pid = pid;
    uint8_t hdr[LCOMM_HDR_LEN];
    lcomm_header_encode(&h, hdr);
    return std::string(reinterpret_cast<char *>(hdr), sizeof hdr) + data;
}

LcommRawClient LcommRawClient::unix_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return LcommRawClient(fd);
}

LcommRawClient &LcommRawClient::operator=(LcommRawClient &&o) noexcept
{
    if (this != &o) {
        close_now();
        fd_ = o.fd_;
        in_ = std::move(o.in_);
        o.fd_ = -1;
    }
    return *this;
}

LcommRawClient::~LcommRawClient() { close_now(); }

void LcommRawClient::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    in_.clear();
}

bool LcommRawClient::send_body(const std::string &body)
{
    msg_header h;
    msg_header_init(&h, uint32_t(body.size()));
    uint8_t fh[MSG_HDR_LEN];
    msg_header_encode(&h, fh);
    std::string bytes = std::string(reinterpret_cast<char *>(fh), sizeof fh) + body;
    const char *p = bytes.data();
    size_t len = bytes.size();
    while (len > 0) {
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool LcommRawClient::recv(LcommFrame *f, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (in_.size() >= MSG_HDR_LEN) {
            msg_header h;
            msg_header_decode(reinterpret_cast<const uint8_t *>(in_.data()), &h);
            if (h.length > (1u << 20))
                return false;
            if (in_.size() - MSG_HDR_LEN >= h.length) {
                std::string body = in_.substr(MSG_HDR_LEN, h.length);
                in_.erase(0, MSG_HDR_LEN + size_t(h.length));
                *f = LcommFrame{};
                f->body = body;
                if (body.size() >= LCOMM_HDR_LEN) {
                    lcomm_header_decode(reinterpret_cast<const uint8_t *>(body.data()), &f->hdr);
                    if (f->hdr.data_offset <= body.size() && f->hdr.data_length <= body.size() - f->hdr.data_offset)
                        f->data = body.substr(f->hdr.data_offset, f->hdr.data_length);
                }
                return true;
            }
        }
        if (fd_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left < 0)
            return false;
        pollfd pf = {fd_, POLLIN, 0};
        int r = poll(&pf, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        in_.append(buf, size_t(n));
    }
}

bool LcommRawClient::closed_by_peer(int timeout_ms)
{
    if (!in_.empty())
        return false; // a frame (or part of one) came first
    pollfd pf = {fd_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) != 1)
        return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    // A close with our data unread reaches us as a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

LcommBackListener::LcommBackListener()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = a.sin_port;
}

LcommBackListener::~LcommBackListener()
{
    if (fd_ >= 0)
        close(fd_);
}

LcommRawClient LcommBackListener::accept_one(int timeout_ms)
{
    pollfd pf = {fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&pf, 1, timeout_ms) != 1)
        return LcommRawClient(-1);
    return LcommRawClient(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace hmtest
