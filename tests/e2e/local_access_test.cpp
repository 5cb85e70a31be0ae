// The local access service across harness nodes, served by the daemon's
// local IPC server alone (the program lcomm_srv): a connect-back to a
// program on another node carries the user and host the request named, a
// default-security service refuses that user and a custom one sees it; and
// a root program's own connect-back on a node whose loopback has no
// 127.0.0.1 goes over ::1.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/support/harness.h"
#include "lcomm/cl_local.h"
#include "lcomm/cl_local_access.h"
#include "lcomm/support/lcomm_srv_process.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/msg/hm_net.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

std::string lcomm_srv() { return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/lcomm_srv"; }

// Starts the server on a node and waits until it accepts.
bool start_server(TestCluster &c, int node)
{
    hmtest::Ready r = c.spawn_ready(node, {lcomm_srv()}, "lcomm_srv", "ready", 10s);
    EXPECT_TRUE(r.ok) << r.why;
    return r.ok;
}

// In the node: 0 when the connect-back came over ::1 after the IPv4
// listen failed and serves requests, else the number of the failed check.
int connect_back_without_ipv4_loopback()
{
    hmtest::LogCapture logs;
    int fd = -1;
    if (cl_local_listen_and_request_access("hxprocd", &fd) != 0) {
        fprintf(stderr, "connect-back failed: %s\n", strerror(errno));
        return 2;
    }
    if (logs.count("Unable to setup a listening socket(IPv4)") != 1 ||
        logs.count("IPv6 used for local listen and access request") != 1)
        return 3;
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.ss_family != AF_INET6)
        return 4;
    std::string ok = hmtest::lcomm_ask(fd, 41), who = hmtest::lcomm_ask(fd, 40);
    cl_local_cl_disconnect(fd, nullptr);
    if (ok != "ok:x")
        return 5;
    return who.rfind("user=root host=localhost", 0) == 0 ? 0 : 6;
}

TEST(LocalAccess, ConnectBackFallsBackToIpv6LoopbackOnANode)
{
    TestCluster c(1);
    auto del = c.run(0, {"ip", "addr", "del", "127.0.0.1/8", "dev", "lo"});
    ASSERT_EQ(del.status, 0) << del.output;
    ASSERT_TRUE(start_server(c, 0)) << c.output_of(0, "lcomm_srv");
    EXPECT_EQ(c.run_in_node(0, connect_back_without_ipv4_loopback, 30s), 0) << c.output_of(0, "lcomm_srv");
}

TEST(LocalAccess, AConnectBackToAnotherNodeCarriesTheNamedUser)
{
    TestCluster c(2);
    ASSERT_TRUE(start_server(c, 0)) << c.output_of(0, "lcomm_srv");
    const std::string port_file = c.node_dir(1) + "/listen_port";
    const std::string addr1 = c.addr4(1), host1 = c.hostname(1);

    // Node 1: a program listens, takes the daemon's connection and asks.
    int program_result = -1;
    std::thread program([&] {
        program_result = c.run_in_node(
            1,
            [&]() -> int {
                int lfd = -1;
                in_port_t port = 0;
                in_addr_t ip4 = 0;
                if (inet_pton(AF_INET, addr1.c_str(), &ip4) != 1 ||
                    cl_local_cl_listen(&lfd, nullptr, &port, &ip4, nullptr, PROTO_IPV4, nullptr) != 0)
                    return 1;
                std::ofstream(port_file) << ntohs(port) << "\n";
                int fd = hmtest::lcomm_accept_within(lfd, 20);
                cl_local_cl_close_listen(lfd, nullptr);
                if (fd < 0)
                    return 2;
                std::string refused = hmtest::lcomm_ask(fd, 41), seen = hmtest::lcomm_ask(fd, 40);
                cl_local_cl_disconnect(fd, nullptr);
                fprintf(stderr, "default: %s, custom: %s\n", refused.c_str(), seen.c_str());
                if (refused != "error 1")
                    return 3;
                return seen.rfind("user=bob host=" + host1 + " ", 0) == 0 ? 0 : 4;
            },
            40s);
    });
    bool listening = hmtest::wait_until(20s, [&] { return !hmtest::slurp(port_file).empty(); });
    int asked = -1;
    if (listening) {
        int port = atoi(hmtest::slurp(port_file).c_str());
        // Node 0: a root process asks its daemon for the connection.
        asked = c.run_in_node(
            0,
            [&]() -> int {
                in_addr_t ip4 = 0;
                if (inet_pton(AF_INET, addr1.c_str(), &ip4) != 1)
                    return 1;
                return cl_local_request_access(ntohl(ip4), nullptr, (in_port_t)port, host1.c_str(), "bob", "hxshow",
                                               10) == 0
                           ? 0
                           : 2;
            },
            20s);
    }
    program.join();
    ASSERT_TRUE(listening);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(program_result, 0) << c.output_of(0, "lcomm_srv");
}

} // namespace
