// Retried socket, ioctl, select and connect calls, driven through the
// system-call table: interruptions and transient failures are injected, the
// real kernel is used where the result must be real (sockets, options).
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_net_sys.h"

#include "utils/core/cl_log.h"
#include "utils/linux/deadman.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

using hmtest::LogCapture;
using namespace std::chrono_literals;

namespace {

// Counts calls and fails the first `failures` of them with `error`.
struct script {
    int calls = 0;
    int failures = 0;
    int error = EINTR;
    bool fail_now()
    {
        if (calls++ < failures) {
            errno = error;
            return true;
        }
        return false;
    }
} plan;

ssize_t fake_recv(int, void *buf, size_t size, int)
{
    if (plan.fail_now())
        return -1;
    memset(buf, 'x', size < 5 ? size : 5);
    return 5;
}

ssize_t fake_recvfrom(int s, void *buf, size_t size, int flags, sockaddr *, socklen_t *)
{
    return fake_recv(s, buf, size, flags);
}

int fake_ioctl(int, unsigned long, void *) { return plan.fail_now() ? -1 : 0; }

class NetSys : public ::testing::Test {
  protected:
    void SetUp() override { plan = script{}; }
    void TearDown() override { hm_net_sys = hm_net_sys_default; }
};

TEST_F(NetSys, CheckRetryAnswers)
{
    LogCapture log;
    struct row {
        int retry;
        const char *name;
        int result;
        int error;
        int again;
    } rows[] = {
        {1, "recv", -1, EINTR, 1},      {10, "recv", -1, ENOBUFS, 1}, {3, "recv", -1, ENOSR, 1},
        {1, "recv", -1, EAGAIN, 0},     {1, "recv", 0, EINTR, 0},     {11, "select", -1, EINTR, 0},
        {11, "ioctl", -1, ENOMEM, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.retry));
        EXPECT_EQ(check_retry(r.retry, r.name, r.result, r.error), r.again);
    }
    EXPECT_EQ(log.count("Retrying because recv() call encountered temporary situation: "
                        "Interrupted system call.\n"),
              1);
    EXPECT_EQ(log.count("Retried the select call for at least 11 times \n"), 1);
    EXPECT_EQ(log.count("Retried the ioctl call for at least 11 times \n"), 1);
}

TEST_F(NetSys, RecvElevenInterruptionsThenData)
{
    LogCapture log;
    hm_net_sys.recv = fake_recv;
    plan.failures = 11;
    char buf[16];
    EXPECT_EQ(hm_recv(3, buf, sizeof buf, 0), 5);
    EXPECT_EQ(plan.calls, 12);
    EXPECT_EQ(log.count("Retrying because recv() call encountered temporary situation"), 10);
}

TEST_F(NetSys, RecvFirstFailureOtherThanEintrNotRetried)
{
    hm_net_sys.recv = fake_recv;
    plan.failures = 1;
    plan.error = ENOMEM;
    char buf[16];
    errno = 0;
    EXPECT_EQ(hm_recv(3, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(plan.calls, 1);
}

// Twelve interruptions of a stream call: the limit line, the kernel line
// and the fatal stop.
TEST_F(NetSys, RecvTwelveInterruptionsStopsTheProcess)
{
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            hm_net_sys.recv = fake_recv;
            plan.failures = 12;
            char buf[16];
            hm_recv(3, buf, sizeof buf, 0);
        },
        "Retried the recv call for at least 11 times \n"
        "recv failed due to a kernel problem \\(Interrupted system call\\)\\.\n"
        "Aborting: .*hm_net_retry.* \\(kernel ran into a problem");
}

// A datagram socket short of buffers returns the error; a stream socket
// in the same state stops the process.
TEST_F(NetSys, DatagramShortageReturnsStreamShortageStops)
{
    LogCapture log;
    hm_net_sys.recvfrom = fake_recvfrom;
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    for (int err : {ENOBUFS, ENOMEM}) {
        plan = script{};
        plan.failures = 100;
        // The loop is entered through EINTR, then the shortage persists.
        hm_net_sys.recvfrom = [](int s, void *b, size_t n, int f, sockaddr *a, socklen_t *l) {
            if (plan.calls == 0) {
                plan.calls++;
                errno = EINTR;
                return (ssize_t)-1;
            }
            return fake_recvfrom(s, b, n, f, a, l);
        };
        plan.error = err;
        char buf[16];
        EXPECT_EQ(hm_recvfrom(udp, buf, sizeof buf, 0, nullptr, nullptr), -1);
        EXPECT_EQ(errno, err);
        EXPECT_EQ(plan.calls, 12);
    }
    EXPECT_EQ(log.count("recvfrom failed on a datagram socket"), 2);
    close(udp);

    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            plan = script{};
            hm_net_sys.recvfrom = [](int, void *, size_t, int, sockaddr *, socklen_t *) {
                errno = plan.calls++ == 0 ? EINTR : ENOBUFS;
                return (ssize_t)-1;
            };
            int tcp = socket(AF_INET, SOCK_STREAM, 0);
            char buf[16];
            hm_recvfrom(tcp, buf, sizeof buf, 0, nullptr, nullptr);
        },
        "kernel ran into a problem");
}

TEST_F(NetSys, IoctlTransientFailuresPauseThenFail)
{
    LogCapture log;
    hm_net_sys.ioctl = fake_ioctl;
    plan.failures = 12;
    plan.error = ENOBUFS;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(hm_ioctl(3, 0, nullptr), -1);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(plan.calls, 12);
    EXPECT_EQ(log.count("Retrying ioctl() call due to transient error: No buffer space available.\n"),
              11);
    EXPECT_EQ(log.count("Retried the ioctl call for at least 11 times \n"), 1);
    EXPECT_GE(spent, 100ms); // eleven 10 ms pauses

    plan = script{};
    plan.failures = 3;
    plan.error = ENOMEM;
    EXPECT_EQ(hm_ioctl(3, 0, nullptr), 0);
    EXPECT_EQ(plan.calls, 4);

    plan = script{};
    plan.failures = 1;
    plan.error = EINVAL;
    EXPECT_EQ(hm_ioctl(3, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plan.calls, 1);
}

// The time-outs the fake select was called with, in microseconds.
std::vector<uint64_t> select_timeouts;

int select_interrupted_once(int, fd_set *, fd_set *, fd_set *, timeval *tv)
{
    select_timeouts.push_back(tv ? (uint64_t)tv->tv_sec * 1000000 + tv->tv_usec : 0);
    if (plan.calls++ == 0) {
        std::this_thread::sleep_for(200ms);
        tv->tv_sec = 0; // as if the kernel had left garbage behind
        tv->tv_usec = 1;
        errno = EINTR;
        return -1;
    }
    return 0;
}

TEST_F(NetSys, SelectResumesWithRemainingTimeOnDeviceClock)
{
    hmtest::SoftDeadman dev;
    select_timeouts.clear();
    hm_net_sys.select = select_interrupted_once;
    timeval tv = {5, 0};
    EXPECT_EQ(hm_select(0, nullptr, nullptr, nullptr, &tv), 0);
    ASSERT_EQ(select_timeouts.size(), 2u);
    EXPECT_EQ(select_timeouts[0], 5000000u);
    // 200 ms slept, measured in whole ticks of the device clock.
    EXPECT_LE(select_timeouts[1], 5000000u - 200000u + kepd_tick_usec());
    EXPECT_GE(select_timeouts[1], 4000000u);
}

TEST_F(NetSys, SelectElevenInterruptionsReturnEintr)
{
    hmtest::SoftDeadman dev;
    LogCapture log;
    hm_net_sys.select = [](int, fd_set *, fd_set *, fd_set *, timeval *) {
        plan.calls++;
        errno = EINTR;
        return -1;
    };
    timeval tv = {0, 1000};
    errno = 0;
    EXPECT_EQ(hm_select(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(plan.calls, 11);
    EXPECT_EQ(log.count("Retried the select call for at least 11 times \n"), 1);
    // Without a time-out too.
    plan = script{};
    EXPECT_EQ(hm_select(0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(plan.calls, 11);
}

int connect_interrupted_once(int s, const sockaddr *a, socklen_t l)
{
    if (plan.calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return connect(s, a, l);
}

ino_t socket_inode(int fd)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 ? sb.st_ino : 0;
}

TEST_F(NetSys, ConnectInterruptedRetriesOnNewSocketWithSameSettings)
{
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t alen = sizeof addr;
    ASSERT_EQ(getsockname(lsn, (sockaddr *)&addr, &alen), 0);
    ASSERT_EQ(listen(lsn, 4), 0);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    linger lg = {1, 7};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    ASSERT_EQ(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(s, F_SETFD, FD_CLOEXEC), 0);
    ino_t before = socket_inode(s);

    hm_net_sys.connect = connect_interrupted_once;
    int r = hm_connect(&s, (sockaddr *)&addr, sizeof addr);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    EXPECT_EQ(plan.calls, 2);
    EXPECT_NE(socket_inode(s), before);

    int v = 0;
    socklen_t vl = sizeof v;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &vl), 0);
    EXPECT_EQ(v, 1);
    linger got{};
    vl = sizeof got;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &got, &vl), 0);
    EXPECT_EQ(got.l_onoff, 1);
    EXPECT_EQ(got.l_linger, 7);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);

    pollfd pfd = {lsn, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    int acc = accept(lsn, nullptr, nullptr);
    EXPECT_GE(acc, 0);
    close(acc);
    close(s);
    close(lsn);
}

} // namespace
