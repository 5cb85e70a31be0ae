// Online access of a generic client: the local cluster daemon's Unix
// socket for root on its own node, otherwise LCOMM_CONNECT_REQ on the
// auxiliary connection to a stand-in configuration daemon, which connects
// back (or not, or lets a stranger in first).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_run.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/msg_test_util.h"
#include "utils/support/soft_deadman.h"

namespace {

bool read_all(int s, uint8_t *buf, size_t len)
{
    while (len > 0) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        ssize_t n = read(s, buf, len);
        if (n <= 0)
            return false;
        buf += n;
        len -= (size_t)n;
    }
    return true;
}

int tcp_listener(in_port_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 4);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = a.sin_port;
    return s;
}

// Connects from `from` (network order) to addr:port; the socket or -1.
int connect_from(in_addr_t from, in_addr_t addr, in_port_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src = {};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = from;
    bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src);
    sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = addr;
    dst.sin_port = port;
    if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The stand-in configuration daemon of node "peer-node".
struct Cfgd {
    enum How { CONNECT_BACK, SILENT, STRANGER_FIRST, STRANGER_ONLY, REFUSE, NO_ACK };
    in_port_t port = 0;
    int lsock = tcp_listener(&port);
    std::thread th;
    // What it saw and did.
    uint32_t op = 0, back_port = 0;
    in_addr_t back_addr = 0;
    int back_sock = -1;     // its connect-back connection
    int stranger = -1;      // the stranger's connection
    bool split = false;     // the acknowledgement in two writes, 200 ms apart
    std::atomic<bool> stranger_closed{false};

    void start(How how)
    {
        th = std::thread([=, this] {
            int c = accept(lsock, nullptr, nullptr);
            uint8_t hdr[12];
            if (c < 0 || !read_all(c, hdr, 12))
                return;
            std::vector<uint8_t> body(hm_get_be32(hdr + 8));
            if (!read_all(c, body.data(), body.size()) || body.size() < 60)
                return;
            op = hm_get_be32(&body[4]);
            memcpy(&back_addr, &body[32], 4);
            back_port = hm_get_be32(&body[36]);
            if (how == NO_ACK) {
                pollfd pc = {c, POLLIN, 0};
                poll(&pc, 1, 15000);
                close(c);
                return;
            }
            uint8_t ack[CF_GENERIC_ACK_LEN];
            cf_generic_ack_encode(LCOMM_CONNECT_REQ, how == REFUSE ? EACCES : 0, ack);
            std::vector<uint8_t> f = hmtest::com_frame(ack, sizeof ack);
            size_t first = split ? f.size() / 2 : f.size();
            if (write(c, f.data(), first) != (ssize_t)first)
                return;
            if (split) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (write(c, f.data() + first, f.size() - first) != (ssize_t)(f.size() - first))
                    return;
            }
            in_port_t p = htons((in_port_t)back_port);
            if (how == STRANGER_FIRST || how == STRANGER_ONLY) {
                stranger = connect_from(inet_addr("127.0.0.2"), back_addr, p);
                uint8_t b;
                pollfd pf = {stranger, POLLIN, 0};
                if (stranger >= 0 && poll(&pf, 1, 5000) == 1 && read(stranger, &b, 1) == 0)
                    stranger_closed = true;
            }
            if (how == CONNECT_BACK || how == STRANGER_FIRST)
                back_sock = connect_from(htonl(INADDR_LOOPBACK), back_addr, p);
            // Keep the auxiliary connection until the client is done.
            pollfd pc = {c, POLLIN, 0};
            poll(&pc, 1, 15000);
            close(c);
        });
    }
    ~Cfgd()
    {
        if (th.joinable())
            th.join();
        for (int s : {lsock, back_sock, stranger})
            if (s >= 0)
                close(s);
    }
};

in_port_t local_port(int s)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return a.sin_port;
}

in_port_t peer_port(int s)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getpeername(s, reinterpret_cast<sockaddr *>(&a), &len);
    return a.sin_port;
}

class Online : public ::testing::Test {
  protected:
    hmtest::SoftDeadman dm;
    int aux = -1;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, cl_com_am_generic_client("cl_com_online_test", nullptr));
    }
    void SetUp() override
    {
        cl_msg_init(1, nullptr);
        cl_com_p_set_euid_for_test(1000);
    }
    void TearDown() override
    {
        if (aux >= 0)
            cl_msg_close(aux);
        cl_com_p_set_euid_for_test(-1);
    }
    void connect_aux(const Cfgd &d)
    {
        struct timeval t = {5, 0};
        ASSERT_EQ(0, cl_msg_tcp_connect(&aux, d.port, nullptr, htonl(INADDR_LOOPBACK), nullptr,
                                        PROTO_IPV4, &t, nullptr));
    }
};

} // namespace

TEST_F(Online, GenericClientSetsItsHooks)
{
    EXPECT_EQ(cl_com_p_online_connect, cl_com_p_online_connect_func);
    EXPECT_EQ(cl_local_cl_disconnect, cl_com_p_online_disconnect_func);
    EXPECT_NE(nullptr, cl_com_p_online_sdb_get_func);
    EXPECT_NE(nullptr, cl_com_p_online_sdb_lookup_func);
    EXPECT_EQ(0, cl_com_p_on_offline_target);
}

TEST_F(Online, NonRootClientIsConnectedBack)
{
    Cfgd d;
    d.start(Cfgd::CONNECT_BACK);
    connect_aux(d);
    int fd = -1;
    struct timeval t = {5, 0};
    ASSERT_EQ(0, cl_com_p_online_connect("peer-node", &fd, aux, &t, nullptr));
    EXPECT_TRUE(cl_local_has_conn(fd));
    cl_msg_close(aux);
    aux = -1;
    d.th.join();
    EXPECT_EQ((uint32_t)LCOMM_CONNECT_REQ, d.op);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), d.back_addr) << "the address the daemon sees us at";
    EXPECT_EQ(local_port(d.back_sock), peer_port(fd)) << "the daemon's own connection";
    cl_local_cl_disconnect(fd, nullptr);
}

// The configuration daemon connects in non-blocking mode: an
// acknowledgement that reaches the socket in two pieces is one answer.
TEST_F(Online, NonBlockingClientTakesAnAcknowledgementThatArrivesInPieces)
{
    Cfgd d;
    d.split = true;
    d.start(Cfgd::CONNECT_BACK);
    nonblocking_mode nb;
    connect_aux(d);
    int fd = -1;
    struct timeval t = {5, 0};
    ASSERT_EQ(0, cl_com_p_online_connect("peer-node", &fd, aux, &t, nullptr)) << strerror(errno);
    EXPECT_TRUE(cl_local_has_conn(fd));
    cl_msg_close(aux);
    aux = -1;
    d.th.join();
    EXPECT_EQ(local_port(d.back_sock), peer_port(fd));
    cl_local_cl_disconnect(fd, nullptr);
}

TEST_F(Online, StrangerConnectingFirstIsRefused)
{
    Cfgd d;
    d.start(Cfgd::STRANGER_FIRST);
    connect_aux(d);
    int fd = -1;
    struct timeval t = {5, 0};
    ASSERT_EQ(0, cl_com_p_online_connect("peer-node", &fd, aux, &t, nullptr));
    cl_msg_close(aux);
    aux = -1;
    d.th.join();
    EXPECT_TRUE(d.stranger_closed);
    EXPECT_EQ(local_port(d.back_sock), peer_port(fd));
    cl_local_cl_disconnect(fd, nullptr);
}

TEST_F(Online, OnlyAStrangerMeansTimeOut)
{
    Cfgd d;
    d.start(Cfgd::STRANGER_ONLY);
    connect_aux(d);
    int fd = -1;
    struct timeval t = {1, 0};
    EXPECT_EQ(-1, cl_com_p_online_connect("peer-node", &fd, aux, &t, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    cl_msg_close(aux);
    aux = -1;
    d.th.join();
    EXPECT_TRUE(d.stranger_closed);
}

TEST_F(Online, RefusedRequestFailsWithTheDaemonsError)
{
    Cfgd d;
    d.start(Cfgd::REFUSE);
    connect_aux(d);
    int fd = -1;
    struct timeval t = {5, 0};
    EXPECT_EQ(-1, cl_com_p_online_connect("peer-node", &fd, aux, &t, nullptr));
    EXPECT_EQ(EACCES, errno);
    cl_msg_close(aux);
    aux = -1;
}

TEST_F(Online, SilentDaemonFailsAfterTenSecondsAndStopsListening)
{
    // Acknowledged but never connected back, or never acknowledged: with
    // no time-out given, each ends after 10 seconds.
    for (Cfgd::How how : {Cfgd::SILENT, Cfgd::NO_ACK}) {
        Cfgd d;
        d.start(how);
        connect_aux(d);
        int fd = -1;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, cl_com_p_online_connect("peer-node", &fd, aux, nullptr, nullptr));
        EXPECT_EQ(ETIMEDOUT, errno);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::seconds(9));
        EXPECT_LT(took, std::chrono::seconds(15));
        cl_msg_close(aux);
        aux = -1;
        d.th.join();
        // The listening socket is gone: nobody answers on its port.
        EXPECT_EQ(-1,
                  connect_from(htonl(INADDR_LOOPBACK), d.back_addr, htons((in_port_t)d.back_port)));
    }
}

TEST_F(Online, WithoutAuxiliaryConnectionItFailsAtOnce)
{
    int fd = -1;
    EXPECT_EQ(-1, cl_com_p_online_connect("peer-node", &fd, -1, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(Online, RootOnItsOwnNodeUsesTheUnixSocket)
{
    hmtest::ScratchRun scratch("cl_com_online_");
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(scratch.platform("HMRUN=" + scratch.dir() + "\n"));
    int lfd = -1;
    ASSERT_EQ(0, cl_msg_uds_listen(&lfd, CL_LOCAL_SOCKET_PATH, 0600, nullptr));

    cl_com_p_set_euid_for_test(0);
    int fd = -1;
    EXPECT_EQ(0, cl_com_p_online_connect(cl_com_p_local_hostname, &fd, -1, nullptr, nullptr));
    EXPECT_TRUE(cl_local_has_conn(fd));
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    ASSERT_EQ(0, getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len));
    EXPECT_EQ(AF_UNIX, peer.ss_family);
    cl_local_cl_disconnect(fd, nullptr);
    cl_msg_close(lfd);
}
