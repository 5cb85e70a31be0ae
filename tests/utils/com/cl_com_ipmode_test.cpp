// The IP-mode query against a stand-in configuration daemon on the
// loopback: refused replies, replies from strangers, and silence (the
// 30-second wait shortened through the test seam). The modes the real
// daemon answers are tested on harness nodes (e2e/cfgd_ipmode_test.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/soft_deadman.h"

namespace {

int udp_socket(in_port_t port_host)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_host);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

in_port_t port_of(int s)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

std::vector<uint8_t> mode_reply(uint32_t op, uint32_t mode)
{
    std::vector<uint8_t> b(36, 0);
    msg_hdr h = {33, op, 0, 0, 0, 0, 5, 33};
    cf_msg_hdr_encode(&h, b.data());
    hm_put_be32(&b[32], mode);
    return hmtest::com_frame(b.data(), b.size());
}

// The stand-in daemon: takes one request, checks it, and answers per mode.
struct Daemon {
    enum How { ANSWER, SILENT, STRANGER_THEN_ANSWER };
    int sock = udp_socket(0);
    in_port_t port = port_of(sock);
    std::thread th;
    uint32_t got_op = 0;
    uint32_t got_len = 0;

    void start(How how, uint32_t op, uint32_t mode)
    {
        th = std::thread([=, this] {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return;
            uint8_t buf[512];
            sockaddr_in from = {};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 12 + 32)
                return;
            got_len = hm_get_be32(buf + 8);
            got_op = hm_get_be32(buf + 12 + 4);
            if (how == SILENT)
                return;
            std::vector<uint8_t> r = mode_reply(op, mode);
            if (how == STRANGER_THEN_ANSWER) {
                int stranger = udp_socket(0);
                std::vector<uint8_t> s = mode_reply(IP_MODE_ACK, 1);
                sendto(stranger, s.data(), s.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
                close(stranger);
            }
            sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
        });
    }
    ~Daemon()
    {
        if (th.joinable())
            th.join();
        close(sock);
    }
};

class IpMode : public ::testing::Test {
  protected:
    hmtest::SoftDeadman dm;
    void SetUp() override { cl_msg_init(1, nullptr); }
    void TearDown() override
    {
        cl_com_ip_mode_set_for_test(0, 0);
        hm_ipmode = IPMODE_BOTH;
    }
};

} // namespace

TEST_F(IpMode, OnlyAGoodReplyFromTheLocalDaemonSetsTheMode)
{
    struct Row {
        const char *what;
        Daemon::How how;
        uint32_t op;
        uint32_t mode;
        int result;
        int mode_after;
    } rows[] = {
        {"no node: refused, mode kept", Daemon::ANSWER, IP_MODE_ACK, 4, -1, IPMODE_BOTH},
        {"wrong op", Daemon::ANSWER, CL_QUERY_ACK, 2, -1, IPMODE_BOTH},
        {"a stranger's reply is ignored", Daemon::STRANGER_THEN_ANSWER, IP_MODE_ACK, 2, 0, 2},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        hm_ipmode = IPMODE_BOTH;
        Daemon d;
        ASSERT_GE(d.sock, 0);
        cl_com_ip_mode_set_for_test(d.port, 5000);
        d.start(r.how, r.op, r.mode);
        EXPECT_EQ(r.result, cl_com_ip_mode_check(nullptr));
        EXPECT_EQ(r.mode_after, hm_ipmode);
        d.th.join();
        EXPECT_EQ((uint32_t)IP_MODE_REQ, d.got_op);
        EXPECT_EQ((uint32_t)(32 + cf_local_hdr_length), d.got_len) << "header and the names only";
    }
}

TEST_F(IpMode, SilenceFailsAfterTheWait)
{
    Daemon d;
    ASSERT_GE(d.sock, 0);
    cl_com_ip_mode_set_for_test(d.port, 300);
    d.start(Daemon::SILENT, 0, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, cl_com_ip_mode_check(nullptr));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(IPMODE_BOTH, hm_ipmode);
}
