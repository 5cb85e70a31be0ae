// Datagram side of the framed transport: binding, the receiver's header
// rules (swapped offset, extension, length limits, version), sending, and
// multicast inside a private network namespace.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/msg/cl_msg_udp.h"
#include "utils/support/log_capture.h"
#include "utils/support/msg_test_util.h"
#include "utils/support/netns.h"

namespace {

class MsgUdp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cl_msg_init(1, nullptr);
        in_port_t port = 0;
        ASSERT_EQ(0, cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &port, &fd, nullptr));
        port_ = port;
        raw = socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override
    {
        cl_msg_close(fd);
        close(raw);
        cl_msg_shutdown(nullptr);
    }
    void send_raw(const std::vector<uint8_t> &d, int from = -1)
    {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = port_;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(ssize_t(d.size()), sendto(from < 0 ? raw : from, d.data(), d.size(), 0,
                                            reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    }
    // One receive with a short time-out: 0 and the body, or -1 and errno.
    int recv(std::string *body, int *err, cl_clogh *log = nullptr)
    {
        void *data = nullptr;
        uint32_t len = 0;
        struct timeval tv = {2, 0};
        int rc = cl_msg_udp_recv2(fd, &data, &len, nullptr, &tv, log);
        *err = rc < 0 ? errno : 0;
        if (rc == 0) {
            *body = std::string(static_cast<char *>(data), len);
            cl_msg_free(&data);
        }
        return rc;
    }
    int fd = -1;
    int raw = -1;
    in_port_t port_ = 0;
};

std::vector<uint8_t> dgram(std::vector<uint8_t> hdr, const std::string &rest)
{
    hdr.insert(hdr.end(), rest.begin(), rest.end());
    return hdr;
}

} // namespace

TEST_F(MsgUdp, ReceiverHeaderRules)
{
    struct row {
        const char *what;
        std::vector<uint8_t> d;
        int rc, err;
        std::string body;
    } rows[] = {
        {"plain", frame_bytes("plain"), 0, 0, "plain"},
        {"offset written byte-swapped", dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 0x0C00, 4), "swap"),
         0, 0, "swap"},
        {"header extension dropped",
         dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 20, 3), "EXTENSIOabc"), 0, 0, "abc"},
        {"magic words ignored", dgram(frame_header(1, 2, 1, 3, 12, 2), "mg"), 0, 0, "mg"},
        {"empty body refused", frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 0), -1, ENOMSG, ""},
        {"body over 102400 refused", dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 102401), "x"),
         -1, ENOMSG, ""},
        {"offset below 12 refused", dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 8, 1), "x"), -1,
         ENOMSG, ""},
        {"short header refused", {0x9A, 0x72, 0x36}, -1, ENOMSG, ""},
        {"version 2", dgram(frame_header(0x9A72, 0x36, 2, 0xCB61, 12, 2), "v2"), -1, EIO, ""},
        {"shorter than announced", dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 10), "abc"), -1,
         ENOMSG, ""},
        {"longer than announced", dgram(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 3), "abcdef"), 0,
         0, "abc"},
    };
    for (const row &r : rows) {
        send_raw(r.d);
        // A good datagram behind every case shows the socket still works.
        send_raw(frame_bytes("after"));
        std::string body;
        int err = 0;
        log_capture log;
        EXPECT_EQ(recv(&body, &err, &log.h), r.rc) << r.what << log.all();
        EXPECT_EQ(err, r.err) << r.what;
        if (r.rc == 0) {
            EXPECT_EQ(body, r.body) << r.what;
        }
        EXPECT_EQ(recv(&body, &err), 0) << r.what << " (next)";
        EXPECT_EQ(body, "after") << r.what;
        EXPECT_EQ(cl_msg_get_state(fd), SOCKET_READY);
    }
}

TEST_F(MsgUdp, BadDatagramFromTheReservedPortIsPointedOut)
{
    // Port 5302 of a loopback of the test's own, the receiver made there
    // in place of the fixture's.
    hmtest::OwnLoopback own;
    ASSERT_TRUE(own.ok()) << strerror(errno);
    cl_msg_close(fd);
    in_port_t port = 0;
    ASSERT_EQ(0, cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &port, &fd, nullptr));
    port_ = port;
    int from = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5302);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(from, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) << strerror(errno);
    send_raw(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 0), from);
    log_capture log;
    std::string body;
    int err;
    EXPECT_EQ(-1, recv(&body, &err, &log.h));
    EXPECT_EQ(err, ENOMSG);
    EXPECT_EQ(log.count("Bad hdr peek from address 127.0.0.1:5302"), 1) << log.all();
    EXPECT_EQ(log.count("reserved port 5302"), 1);
    close(from);
}

TEST_F(MsgUdp, BindFlags)
{
    struct row {
        int flags;
        in_addr_t given;
        int rc;
        in_addr_t bound;
    } rows[] = {
        {CL_MSG_UDP_BIND_LOOPBACK, 0, 0, htonl(INADDR_LOOPBACK)},
        {6, 0, 0, htonl(INADDR_LOOPBACK)},   // loopback wins over the others
        {CL_MSG_UDP_BIND_GIVEN, htonl(INADDR_LOOPBACK), 0, htonl(INADDR_LOOPBACK)},
        {CL_MSG_UDP_BIND_ANY, 0, 0, htonl(INADDR_ANY)},
        {2, 0, -1, 0},
    };
    for (const row &r : rows) {
        in_port_t port = 0;
        int bfd = -1;
        errno = 0;
        EXPECT_EQ(cl_msg_udp_bind(r.flags, r.given, 65536, &port, &bfd, nullptr), r.rc) << r.flags;
        if (r.rc < 0) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        EXPECT_NE(port, 0) << "the chosen port comes back";
        struct sockaddr_in sa;
        socklen_t sl = sizeof(sa);
        getsockname(bfd, reinterpret_cast<sockaddr *>(&sa), &sl);
        EXPECT_EQ(sa.sin_port, port);
        EXPECT_EQ(sa.sin_addr.s_addr, r.bound) << r.flags;
        cl_msg_close(bfd);
    }
    in_port_t port = 0;
    int bfd = -1;
    EXPECT_EQ(-1, cl_msg_udp6_bind(2, nullptr, 0, &port, &bfd, nullptr));
    EXPECT_EQ(errno, EINVAL);
}

// Every heartbeat of every peer is received here: the line that names
// its sender is built only for an output that keeps it, and a refused
// datagram's line still names the sender whatever the output keeps.
TEST_F(MsgUdp, ReceivedLineIsBuiltOnlyWhenKeptAndRefusalsNameTheirSender)
{
    in_port_t sport = 0;
    int sfd = -1;
    ASSERT_EQ(0, cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &sport, &sfd, nullptr));
    const struct {
        const char *name;
        cl_clog_keeps_fn keeps;
        int received; // kept and written
    } cases[] = {
        {"an output that keeps levels up to 3", +[](int, int level, int) { return level <= 3; }, 0},
        {"an output that keeps level 4", +[](int, int level, int) { return level <= 4; }, 1},
        {"an output without a filter", nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hmtest::LogCapture cap;
        cap.keep_only(c.keeps);
        ASSERT_EQ(0, cl_msg_udp_send(sfd, port_, htonl(INADDR_LOOPBACK), "probe", 5, nullptr));
        std::string body;
        int err = 0;
        ASSERT_EQ(0, recv(&body, &err));
        EXPECT_EQ(body, "probe");
        EXPECT_EQ(c.received, cap.count("(5 byte message) from 127.0.0.1"));
        EXPECT_EQ(0, cap.dropped_count("byte message) from"));

        send_raw({1, 2, 3});
        EXPECT_EQ(-1, recv(&body, &err));
        EXPECT_EQ(1, cap.count("Bad hdr peek from address 127.0.0.1")) << "the refusal names its sender";
    }
    cl_msg_close(sfd);
}

TEST_F(MsgUdp, SendAndReceiveWithSenderAddress)
{
    in_port_t sport = 0;
    int sfd = -1;
    ASSERT_EQ(0, cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &sport, &sfd, nullptr));
    ASSERT_EQ(0, cl_msg_udp_send(sfd, port_, htonl(INADDR_LOOPBACK), "probe", 5, nullptr));
    void *data = nullptr;
    uint32_t len = 0;
    in_port_t from_port = 0;
    in_addr_t from_addr = 0;
    struct timeval tv = {2, 0};
    ASSERT_EQ(0, cl_msg_udp_recv(fd, &data, &len, &from_port, &from_addr, &tv, nullptr));
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "probe");
    EXPECT_EQ(from_port, sport);
    EXPECT_EQ(from_addr, htonl(INADDR_LOOPBACK));
    cl_msg_free(&data);

    // A message without a destination, unknown descriptors.
    struct msghdr *m = cl_msg_create(1);
    cl_msg_set_next_vector(m, "x", 1);
    EXPECT_EQ(-1, cl_msg_udp_send2(sfd, m, nullptr));
    EXPECT_EQ(errno, EINVAL);
    cl_msg_delete(&m);
    EXPECT_EQ(-1, cl_msg_udp_send(999, port_, htonl(INADDR_LOOPBACK), "x", 1, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_udp_recv(999, &data, &len, nullptr, nullptr, &tv, nullptr));
    EXPECT_EQ(errno, ENOENT);
    struct timeval short_tv = {0, 50000};
    EXPECT_EQ(-1, cl_msg_udp_recv(fd, &data, &len, nullptr, nullptr, &short_tv, nullptr));
    EXPECT_EQ(errno, ETIMEDOUT);
    cl_msg_close(sfd);
}

TEST_F(MsgUdp, Ipv6Loopback)
{
    in_port_t p6 = 0, s6 = 0;
    int r6 = -1, w6 = -1;
    if (cl_msg_udp6_bind(CL_MSG_UDP_BIND_LOOPBACK, nullptr, 0, &p6, &r6, nullptr) < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(0, cl_msg_udp6_bind(CL_MSG_UDP_BIND_LOOPBACK, nullptr, 0, &s6, &w6, nullptr));
    ASSERT_EQ(0, cl_msg_udp6_send(w6, p6, in6addr_loopback.s6_addr, "six", 3, nullptr));
    void *data = nullptr;
    uint32_t len = 0;
    in_port_t from_port = 0;
    uint8_t from[16] = {};
    struct timeval tv = {2, 0};
    ASSERT_EQ(0, cl_msg_udp6_recv(r6, &data, &len, &from_port, from, &tv, nullptr));
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "six");
    EXPECT_EQ(from_port, s6);
    EXPECT_EQ(0, memcmp(from, in6addr_loopback.s6_addr, 16));
    cl_msg_free(&data);
    cl_msg_close(r6);
    cl_msg_close(w6);
}

// Runs in a child inside a new network namespace of its own (gone when the
// child ends): exit status 0 when a datagram sent to the group arrives.
static int multicast_child()
{
    if (unshare(CLONE_NEWNET) < 0)
        return 10;
    if (system("ip link set lo up && ip link set lo multicast on && "
               "ip route add 224.0.0.0/4 dev lo") != 0)
        return 11;
    cl_msg_shutdown(nullptr);
    cl_msg_init(1, nullptr);
    struct sockaddr_in local = {}, group = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(5999);
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr("239.7.7.7");
    group.sin_port = htons(5999);
    int gfd = -1;
    if (cl_msg_udp_bind2(reinterpret_cast<sockaddr *>(&local), sizeof(local),
                         reinterpret_cast<sockaddr *>(&group), sizeof(group), 0, &gfd, nullptr) < 0)
        return 12;
    in_port_t sport = 0;
    int sfd = -1;
    if (cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, 0, 0, &sport, &sfd, nullptr) < 0)
        return 13;
    if (cl_msg_udp_send(sfd, group.sin_port, group.sin_addr.s_addr, "to the group", 12, nullptr) < 0)
        return 14;
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {3, 0};
    if (cl_msg_udp_recv(gfd, &data, &len, nullptr, nullptr, &tv, nullptr) < 0)
        return 15;
    bool ok = std::string(static_cast<char *>(data), len) == "to the group";
    cl_msg_free(&data);
    return ok ? 0 : 16;
}

TEST_F(MsgUdp, MulticastSendIsReceivedOnTheGroup)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(multicast_child());
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}
