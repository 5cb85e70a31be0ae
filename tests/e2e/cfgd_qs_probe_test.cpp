// The quorum-server probe of the real configuration daemon on node 0,
// asked from node 1, against the scriptable quorum server on node 1 (one
// server on node 1's two addresses of the first bridge, a second one on
// the second bridge): the answers the server's replies lead to, the
// request's line layout and number, the time-out shared by two
// addresses, and the refusals.
#include <string.h>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
namespace cc = hmtest::cfgd_client;

namespace {

std::string bin(const std::string &name)
{
    return hmtest::program_path(name);
}

// An op-62 request: the total time-out and the address text.
std::vector<uint8_t> qs_request(const std::string &host, uint32_t timeout, const std::string &text)
{
    auto b = cfgd_request(QS_PROBE_REQ, 40, host, "root");
    hm_put_be32(&b[32], timeout);
    hm_put_be32(&b[36], uint32_t(b.size()));
    b.resize(b.size() + text.size() + 1, 0);
    memcpy(&b[b.size() - text.size() - 1], text.c_str(), text.size());
    return b;
}

class CfgdQsProbe : public ::testing::Test {
  protected:
    TestCluster c{2, 2};
    int servers = 0;
    void SetUp() override
    {
        c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "5");
        c.write_peerallow(0, {{c.hostname(1), "root"}});
        c.start_cfgd(0);
        c.start_ident(1, {"--user", "root"});
    }
    // A test server on node 1 with args; its name (output file).
    std::string server(const std::vector<std::string> &args, pid_t *pid)
    {
        std::string name = "qs" + std::to_string(servers++);
        std::vector<std::string> argv{bin("tests/qs_test_server"), "--on-eof", "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        hmtest::Ready up = c.spawn_ready(1, argv, name, "READY", 10s);
        *pid = up.pid;
        EXPECT_TRUE(up.ok) << up.why;
        return name;
    }
    // The GENERIC_ACK of a probe: {status, error}, {-1, -1} when none;
    // *ms the time it took.
    std::pair<long, long> probe(uint32_t timeout, const std::string &text, long *ms = nullptr)
    {
        auto t0 = std::chrono::steady_clock::now();
        auto r = cc::ask_from(c, 1, c.addr4(0), qs_request(c.hostname(1), timeout, text), 60000);
        if (ms)
            *ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count());
        if (r.size() != 44 || reply_word(r, 4) != GENERIC_ACK || reply_word(r, 32) != QS_PROBE_REQ)
            return {-1, -1};
        return {long(reply_word(r, 36)), long(reply_word(r, 40))};
    }
};

TEST_F(CfgdQsProbe, AnswersFromTheServersReplies)
{
    const std::string a4 = c.addr4(1, 0), a6 = c.addr6(1, 0), b4 = c.addr4(1, 1);
    pid_t pid;
    // The first probe of the daemon: request number 1, one element a line,
    // QM version 2; an "ok" without the smart-logic keyword is 126.
    std::string s = server({"--addr", a4}, &pid);
    EXPECT_EQ(std::make_pair(0L, 126L), probe(60, a4)) << c.output_of(0, "hxcfgd");
    EXPECT_NE(std::string::npos,
              c.output_of(1, s).find("RECV 1 op=\\nversn\\n|;\\nreqN=\\n1\\n|;\\nversn=\\n2\\n|;"
                                     "\\nqs_smart_logic=\\nok\\n|;\\n"))
        << c.output_of(1, s);
    c.stop(pid);

    // The second probe sends request number 2; smart logic announced: 0.
    s = server({"--addr", a4, "--smart-logic", "true"}, &pid);
    EXPECT_EQ(std::make_pair(0L, 0L), probe(60, a4));
    EXPECT_NE(std::string::npos, c.output_of(1, s).find("reqN=\\n2\\n"));
    c.stop(pid);

    // Two addresses of one server: QM version 4, the same identity: 0.
    s = server({"--addr", a4, "--addr", a6, "--qsid", "alpha", "--smart-logic", "true"}, &pid);
    EXPECT_EQ(std::make_pair(0L, 0L), probe(60, a4 + "|" + a6));
    EXPECT_EQ(2u, hmtest::count_of(c.output_of(1, s), "versn=\\n4\\n"));
    c.stop(pid);

    // A reply to another request number: 74.
    server({"--addr", a4, "--repn-skew", "1"}, &pid);
    EXPECT_EQ(std::make_pair(1L, 74L), probe(60, a4));
    c.stop(pid);

    // Two addresses leading to two servers: 95 and the three lines.
    pid_t other;
    server({"--addr", a4, "--qsid", "alpha", "--smart-logic", "true"}, &pid);
    server({"--addr", b4, "--qsid", "beta", "--smart-logic", "true"}, &other);
    EXPECT_EQ(std::make_pair(1L, 95L), probe(60, a4 + "|" + b4));
    const std::string log = c.output_of(0, "hxcfgd");
    EXPECT_NE(std::string::npos, log.find("The quorum server IP addresses " + a4 + " and "));
    EXPECT_NE(std::string::npos, log.find(b4 + " must connect to same quorum server."));
    EXPECT_NE(std::string::npos, log.find("But, they are connecting to different quorum servers."));
    c.stop(pid);
    c.stop(other);

    // 1,000 characters without "@": 105.
    server({"--addr", a4, "--flood", "1000"}, &pid);
    EXPECT_EQ(std::make_pair(1L, 105L), probe(60, a4));
    c.stop(pid);
}

TEST_F(CfgdQsProbe, SilenceAndRefusals)
{
    const std::string a4 = c.addr4(1, 0), a6 = c.addr6(1, 0);
    pid_t pid;
    // A server that accepts and never answers: each of two addresses gets
    // half of the 4 s.
    server({"--addr", a4, "--addr", a6, "--silent", "1"}, &pid);
    long ms = 0;
    EXPECT_EQ(std::make_pair(1L, 110L), probe(4, a4 + "|" + a6, &ms));
    EXPECT_GE(ms, 3500);
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(2u, hmtest::count_of(c.output_of(0, "hxcfgd"), "Ran out of time"));
    c.stop(pid);

    // A host name is not a numeric address: 22. Requests outside the
    // limits: 22, without any connection.
    EXPECT_EQ(std::make_pair(1L, 22L), probe(60, c.hostname(1)));
    EXPECT_EQ(std::make_pair(1L, 22L), probe(60, a4 + "|" + a4 + "|" + a4));
    EXPECT_EQ(std::make_pair(1L, 22L), probe(301, a4));
    EXPECT_EQ(std::make_pair(1L, 22L), probe(0, a4));
    // Nothing listens: the connection is refused.
    EXPECT_EQ(std::make_pair(1L, 111L), probe(60, a4));
}

} // namespace
