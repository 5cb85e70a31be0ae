// Test helpers of the node-access tests (frame_io.h).
#include "utils/com/support/frame_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "e2e/support/harness.h"
#include "utils/com/cl_com_wire.h"

namespace hmtest {

namespace {

int io_send(int fd, const void *data, size_t len, cl_clogh *)
{
    std::vector<uint8_t> f(12 + len);
    const uint8_t hdr[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};
    memcpy(f.data(), hdr, 8);
    clw::put32(f.data(), 8, (uint32_t)len);
    memcpy(f.data() + 12, data, len);
    size_t off = 0;
    while (off < f.size()) {
        ssize_t w = send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (w < 0)
            return -1;
        off += (size_t)w;
    }
    return 0;
}

// Reads n bytes, waiting at most until deadline_ms (-1: no limit).
int read_full(int fd, uint8_t *p, size_t n, int64_t deadline_ms)
{
    size_t got = 0;
    while (got < n) {
        int wait = -1;
        if (deadline_ms >= 0) {
            int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            wait = (int)std::max<int64_t>(0, deadline_ms - now);
        }
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, wait);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1;
        ssize_t k = read(fd, p + got, n - got);
        if (k == 0) {
            errno = ECONNABORTED;
            return -1;
        }
        if (k < 0)
            return -1;
        got += (size_t)k;
    }
    return 0;
}

int io_recv(int fd, void **data, uint32_t *len, const struct timeval *timeout, cl_clogh *)
{
    int64_t deadline = -1;
    if (timeout)
        deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count() +
                   timeout->tv_sec * 1000 + timeout->tv_usec / 1000;
    uint8_t hdr[12];
    if (read_full(fd, hdr, 12, deadline) != 0)
        return -1;
    uint32_t n = clw::get32(hdr, 8);
    if (n > (1u << 20)) {
        errno = EIO;
        return -1;
    }
    std::vector<uint8_t> body(n);
    if (n && read_full(fd, body.data(), n, deadline) != 0)
        return -1;
    received_bodies().push_back(body);
    *data = n ? malloc(n) : nullptr;
    if (n)
        memcpy(*data, body.data(), n);
    *len = n;
    return 0;
}

void io_free(void **data)
{
    free(*data);
    *data = nullptr;
}

} // namespace

const cl_com_token_io frame_io = {io_send, io_recv, io_free};

std::vector<std::vector<uint8_t>> &received_bodies()
{
    static std::vector<std::vector<uint8_t>> bodies;
    return bodies;
}

int connect_loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    bool ok = wait_until(
        std::chrono::seconds(2), [&] {
            s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return true;
            close(s);
            s = -1;
            return false;
        });
    return ok ? s : -1;
}

RefusingPort::RefusingPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) == 0)
        port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0)
        close(fd_);
}

namespace {
std::vector<std::string> with_port_0(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
} // namespace

CfgdProcess::CfgdProcess(const std::vector<std::string> &args)
    : process_("cfgd_test_server", with_port_0(args))
{
    ready_ = wait_ready_port(process_.pid(), [&] { return output(); }, std::chrono::seconds(5));
}

testing::AssertionResult CfgdProcess::ready() const
{
    if (ready_.ok)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "cfgd_test_server " << ready_.why;
}

} // namespace hmtest
