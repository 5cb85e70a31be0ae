// The configuration-daemon stand-in itself, kept only while the stand-in
// serves fault injection (a daemon slowed down or killed in the middle of a
// file delivery, a scripted node search answer): on harness nodes, a node's
// query by UDP is answered with that node's own name, its cluster and
// members.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_query.h"
#include "utils/com/cl_com_wire.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// In node `from`: query addr by UDP until an answer arrives (10 s); 0 when
// it names `node` in cluster c1 with one other member, else a code.
int query_node(const std::string &addr, const std::string &node)
{
    cl_com_query_spec spec{};
    spec.host = "tester";
    spec.user = "root";
    spec.config_file = "/etc/hxcluster/hxclconfig";
    spec.probe_id = "tester:1:1";
    spec.probe_flags = 0x31;
    spec.timeout_s = 3;
    const char *names[] = {node.c_str()};
    probe_msgs m{};
    cl_com_query_build(&spec, names, 1, nullptr, 0, &m);
    std::vector<uint8_t> f(12 + m.msg_len);
    const uint8_t hdr[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};
    memcpy(f.data(), hdr, 8);
    clw::put32(f.data(), 8, m.msg_len);
    memcpy(f.data() + 12, m.msg, m.msg_len);
    free_msgs(&m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5302);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    for (int attempt = 0; attempt < 50; attempt++) {
        sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            continue;
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 12)
            return 2;
        cl_com_query_answer a;
        const char *reason;
        if (cl_com_query_decode(buf + 12, (uint32_t)n - 12, reinterpret_cast<sockaddr *>(&from),
                                &a, &reason) != 0)
            return 3;
        int rc = a.kind == CL_COM_ANSWER_QUERY_ACK && node == a.self.node_name &&
                         strcmp(a.self.cluster_name, "c1") == 0 && a.member_count == 1 &&
                         (a.self.valid_targets & CQI_TARGET_ONLINE)
                     ? 0
                     : 4;
        cl_com_query_answer_free(&a);
        return rc;
    }
    return 1;
}

} // namespace

TEST(CfgdServer, NodeAnswersQueriesWithItsOwnIdentity)
{
    TestCluster c(2);
    std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
    // The server is queried once it says it is up (a loaded run may take
    // seconds to start it).
    hmtest::Ready up = c.spawn_ready(1,
                                     {bin, "--cluster", "c1", "--cluster-id", "5", "--status", "2", "--member",
                                      c.hostname(1) + ":1:2", "--member", c.hostname(0) + ":2:1"},
                                     "cfgd", hmtest::ready_port_line(TestCluster::kCfgPort), 30s);
    ASSERT_TRUE(up.ok) << up.why;
    std::string addr = c.addr4(1), node = c.hostname(1);
    EXPECT_EQ(c.run_in_node(0, [&] { return query_node(addr, node); }, 30s), 0);
}
