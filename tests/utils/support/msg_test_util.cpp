#include "utils/support/msg_test_util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"

namespace {

void capture_write(void *data, int, int, int, const char *format, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof(buf), format, ap);
    static_cast<log_capture *>(data)->lines.emplace_back(buf);
}

} // namespace

log_capture::log_capture()
{
    static cl_clog_output out = {nullptr, nullptr, capture_write};
    cl_clogh_init(&h, nullptr, this, &out);
}

log_capture::~log_capture()
{
    cl_clogh_destroy(&h);
}

int log_capture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

std::string log_capture::all() const
{
    std::string s;
    for (const auto &l : lines)
        s += l;
    return s;
}

std::vector<uint8_t> frame_header(uint16_t magic1, uint8_t magic2, uint8_t version,
                                  uint16_t magic3, uint16_t offset, uint32_t length)
{
    return {uint8_t(magic1 >> 8), uint8_t(magic1), magic2, version,
            uint8_t(magic3 >> 8), uint8_t(magic3), uint8_t(offset >> 8), uint8_t(offset),
            uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

std::vector<uint8_t> frame_bytes(const std::string &body)
{
    std::vector<uint8_t> f = frame_header(0x9A72, 0x36, 1, 0xCB61, 12, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

bool write_all(int fd, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

nonblocking_mode::nonblocking_mode() { cl_msg_init(0, nullptr); }

nonblocking_mode::~nonblocking_mode() { cl_msg_init(1, nullptr); }

sock_pair::sock_pair(int type)
{
    int sv[2];
    if (socketpair(AF_UNIX, type == 1 ? SOCK_STREAM : SOCK_DGRAM, 0, sv) == 0) {
        a = sv[0];
        b = sv[1];
    }
}

sock_pair::~sock_pair()
{
    close_a();
    close_b();
}

void sock_pair::close_a()
{
    if (a >= 0)
        close(a);
    a = -1;
}

void sock_pair::close_b()
{
    if (b >= 0)
        close(b);
    b = -1;
}

std::string read_frame_body(int fd)
{
    uint8_t hdr[12];
    size_t got = 0;
    while (got < sizeof hdr) {
        ssize_t n = read(fd, hdr + got, sizeof hdr - got);
        if (n <= 0)
            return "";
        got += size_t(n);
    }
    std::string body(hm_get_be32(hdr + 8), '\0');
    got = 0;
    while (got < body.size()) {
        ssize_t n = read(fd, &body[got], body.size() - got);
        if (n <= 0)
            return "";
        got += size_t(n);
    }
    return body;
}
