// A root program's own connect-back on a harness node whose loopback has
// no 127.0.0.1: listening there fails, the request goes out for ::1 and
// the cluster daemon's stand-in connects back over IPv6.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/support/harness.h"
#include "lcomm/cl_local.h"
#include "lcomm/cl_local_access.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/hm_be.h"
#include "utils/platform_vars.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// In the node: 0 when the connect-back came over ::1 after the IPv4
// listen failed, else the number of the first failed check.
int connect_back_without_ipv4_loopback()
{
    hmtest::LcommTestServer server;
    server.play_access(hmtest::AccessPlay{});
    std::string conf = server.dir() + "/hxcluster.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "HMRUN=%s\n", server.dir().c_str());
    fclose(f);
    platform_vars_set_file_for_test(conf.c_str());
    hmtest::LogCapture logs;
    int fd = -1;
    int rc = cl_local_listen_and_request_access("hxprocd", &fd);
    platform_vars_set_file_for_test(nullptr);
    unlink(conf.c_str());
    if (rc != 0) {
        fprintf(stderr, "connect-back failed: %s\n", strerror(errno));
        return 2;
    }
    if (logs.count("Unable to setup a listening socket(IPv4)") != 1 ||
        logs.count("IPv6 used for local listen and access request") != 1)
        return 3;
    // One request, for ::1.
    int requests = 0;
    for (const hmtest::LcommFrame &fr : server.frames()) {
        if (fr.hdr.op != LCOMM_OP_REQUEST || fr.hdr.service_id != LCOMM_SERVICE_ACCESS)
            continue;
        ++requests;
        const uint8_t *d = reinterpret_cast<const uint8_t *>(fr.data.data());
        uint8_t loop6[16] = {};
        loop6[15] = 1;
        if (fr.data.size() < 64 || hm_get_be32(d + 12) != 0 || memcmp(d + 48, loop6, 16) != 0)
            return 4;
    }
    if (requests != 1)
        return 5;
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.ss_family != AF_INET6)
        return 6;
    // The connection serves requests.
    lcomm_msg *reply = nullptr;
    timeval t = {5, 0};
    if (cl_local_cl_send(fd, 46, "x", 1, LCOMM_OP_REQUEST, &reply, &t, nullptr) != 0)
        return 7;
    cl_local_cl_free(&reply);
    cl_local_cl_disconnect(fd, nullptr);
    return 0;
}

TEST(LocalAccess, ConnectBackFallsBackToIpv6LoopbackOnANode)
{
    TestCluster c(1);
    auto del = c.run(0, {"ip", "addr", "del", "127.0.0.1/8", "dev", "lo"});
    ASSERT_EQ(del.status, 0) << del.output;
    EXPECT_EQ(c.run_in_node(0, connect_back_without_ipv4_loopback, 30s), 0);
}

} // namespace
