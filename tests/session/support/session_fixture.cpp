// In-process fixture of the session server; see session_fixture.h.
#include "session/support/session_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

#include "utils/com/support/frame_io.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"

namespace hmtest {
namespace {

bool started = false;
std::function<bool()> pump_pred;
std::chrono::steady_clock::time_point pump_deadline;
bool pump_result = false;

void capture_write(void *, int, int, int, const char *format, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof buf, format, ap);
    captured_log() += buf;
    if (captured_log().empty() || captured_log().back() != '\n')
        captured_log() += '\n';
}

void pump_tick(const char *, void *)
{
    pump_result = pump_pred();
    if (pump_result || std::chrono::steady_clock::now() >= pump_deadline) {
        cl_select_stop(nullptr, nullptr);
        return;
    }
    cl_timer2_start("test pump", 2000, pump_tick, nullptr);
}

} // namespace

std::string &captured_log()
{
    static std::string text;
    return text;
}

void clear_log() { captured_log().clear(); }

void session_env_start()
{
    clear_log();
    if (started)
        return;
    started = true;
    signal(SIGPIPE, SIG_IGN);
    static cl_clog_output out;
    cl_clog_output_setup(&out, nullptr, nullptr, capture_write);
    cl_clog_set_global_output(&out);
    clog_global_max_level = CL_LOG_LEVEL_MAX;
    cl_msg_init(0, nullptr);
    cl_timer2_init(-1, 0);
    cl_session_init(0);
    cl_auth_init();
    // Sessions, listeners and select users go before the process ends.
    atexit([] {
        cl_session_shutdown();
        cl_timer2_shutdown();
    });
}

int session_connect(cl_session_msg_func handler, int auth_type, int protocol)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
        if (l >= 0)
            close(l);
        return -1;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(l);
        close(c);
        return -1;
    }
    int s = accept(l, nullptr, nullptr);
    close(l);
    if (s < 0 || cl_session_ip_stream_post_accept_fd(s, handler, auth_type, protocol) != 0) {
        close(c);
        return -1;
    }
    return c;
}

bool pump_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    if (pred())
        return true;
    pump_pred = pred;
    pump_deadline = std::chrono::steady_clock::now() + limit;
    pump_result = false;
    cl_timer2_start("test pump", 2000, pump_tick, nullptr);
    cl_select_loop();
    cl_timer2_stop("test pump");
    return pump_result;
}

bool client_send(int fd, const std::vector<uint8_t> &body)
{
    return frame_io.send(fd, body.data(), body.size(), nullptr) == 0;
}

bool client_recv(int fd, std::vector<uint8_t> *body, bool *closed, std::chrono::milliseconds limit)
{
    if (closed)
        *closed = false;
    pump_until(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        },
        limit);
    void *data = nullptr;
    uint32_t len = 0;
    timeval t{1, 0};
    if (frame_io.recv(fd, &data, &len, &t, nullptr) != 0) {
        if (closed)
            *closed = errno == ECONNABORTED || errno == ECONNRESET;
        return false;
    }
    body->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    frame_io.free(&data);
    return true;
}

uint32_t be32_at(const std::vector<uint8_t> &b, size_t off) { return hm_get_be32(b.data() + off); }

void put_be32_at(std::vector<uint8_t> &b, size_t off, uint32_t v) { hm_put_be32(b.data() + off, v); }

std::vector<uint8_t> make_request(uint32_t op, uint32_t fixed, const std::string &host,
                                  const std::string &user, uint32_t version, uint32_t min_version)
{
    auto pad = [](size_t n) { return (n + 3) & ~size_t(3); };
    std::vector<uint8_t> b(fixed + pad(host.size() + 1) + pad(user.size() + 1), 0);
    put_be32_at(b, 0, version);
    put_be32_at(b, 4, op);
    put_be32_at(b, 8, fixed);
    put_be32_at(b, 12, (uint32_t)host.size() + 1);
    memcpy(b.data() + fixed, host.c_str(), host.size() + 1);
    uint32_t uoff = fixed + (uint32_t)pad(host.size() + 1);
    put_be32_at(b, 16, uoff);
    put_be32_at(b, 20, (uint32_t)user.size() + 1);
    memcpy(b.data() + uoff, user.c_str(), user.size() + 1);
    put_be32_at(b, 24, min_version);
    put_be32_at(b, 28, version);
    return b;
}

} // namespace hmtest
