// The polling-target probe of the real configuration daemon on node 0,
// asked from node 1: a target that answers echo requests (node 1), one
// whose kernel ignores them (node 2), and a source address the node does
// not have, over IPv4 and IPv6.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
namespace cc = hmtest::cfgd_client;

namespace {

struct Target {
    std::string source, target;
};

// An op-75 request of IPv4 and IPv6 targets, results 0.
std::vector<uint8_t> ip_mon_request(const std::string &host, const std::vector<Target> &v4,
                                    const std::vector<Target> &v6)
{
    auto b = cfgd_request(IP_MON_PROBE_REQ, IP_MON_FIXED, host, "root");
    hm_put_be32(&b[32], uint32_t(b.size()));
    hm_put_be32(&b[36], uint32_t(v4.size()));
    for (const Target &t : v4) {
        size_t at = b.size();
        b.resize(at + IP_MON_TARGET_LEN, 0);
        inet_pton(AF_INET, t.source.c_str(), &b[at + 4]);
        inet_pton(AF_INET, t.target.c_str(), &b[at + 8]);
    }
    hm_put_be32(&b[40], uint32_t(b.size()));
    hm_put_be32(&b[44], uint32_t(v6.size()));
    for (const Target &t : v6) {
        size_t at = b.size();
        b.resize(at + IP_MON_TARGET6_LEN, 0);
        inet_pton(AF_INET6, t.source.c_str(), &b[at + 16]);
        inet_pton(AF_INET6, t.target.c_str(), &b[at + 32]);
    }
    return b;
}

// The result words of a reply, IPv4 records first.
std::vector<uint32_t> results(const std::vector<uint8_t> &r)
{
    std::vector<uint32_t> out;
    if (r.size() < IP_MON_FIXED || reply_word(r, 4) != IP_MON_PROBE_ACK)
        return out;
    for (uint32_t i = 0; i < reply_word(r, 36); i++)
        out.push_back(reply_word(r, reply_word(r, 32) + IP_MON_TARGET_LEN * i + 12));
    for (uint32_t i = 0; i < reply_word(r, 44); i++)
        out.push_back(reply_word(r, reply_word(r, 40) + IP_MON_TARGET6_LEN * i + 48));
    return out;
}

std::string other_host(const std::string &addr, const char *last)
{
    const char sep = addr.find(':') == std::string::npos ? '.' : ':';
    return addr.substr(0, addr.rfind(sep) + 1) + last;
}

TEST(CfgdIpMon, TargetsThatAnswerIgnoreOrCannotBeReached)
{
    TestCluster c(3);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "4");
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    c.start_cfgd(0);
    c.start_ident(1, {"--user", "root"});
    auto s = hmtest::run_command({"ip", "netns", "exec", c.netns(2), "sysctl", "-qw",
                                  "net.ipv4.icmp_echo_ignore_all=1", "net.ipv6.icmp.echo_ignore_all=1"});
    ASSERT_EQ(0, s.status) << s.output;
    const std::string h1 = c.hostname(1), to = c.addr4(0);
    auto ask = [&](const std::vector<Target> &v4, const std::vector<Target> &v6, long *ms) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = cc::ask_from(c, 1, to, ip_mon_request(h1, v4, v6), 60000);
        *ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count());
        return r;
    };
    long ms = 0;

    // Answering targets: one attempt each; a source the node does not
    // have: every attempt fails at once.
    const std::string absent4 = other_host(c.addr4(0), "99"), absent6 = other_host(c.addr6(0), "99");
    auto r = ask({{c.addr4(0), c.addr4(1)}, {absent4, c.addr4(1)}},
                 {{c.addr6(0), c.addr6(1)}, {absent6, c.addr6(1)}}, &ms);
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 2, 1}), results(r)) << c.output_of(0, "hxcfgd");
    EXPECT_LT(ms, 8000);
    std::string log = c.output_of(0, "hxcfgd");
    EXPECT_EQ(1u, hmtest::count_of(log, "Sending ICMP ECHO from " + c.addr4(0) + " to " + c.addr4(1)));
    EXPECT_EQ(1u, hmtest::count_of(log, "Sending ICMP ECHO from " + c.addr6(0) + " to " + c.addr6(1)));
    EXPECT_EQ(30u, hmtest::count_of(log, "Unable to create socket for pinging"));

    // A target that never answers: 15 attempts of a second, the result
    // left as it came.
    r = ask({{c.addr4(0), c.addr4(2)}}, {{c.addr6(0), c.addr6(2)}}, &ms);
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), results(r));
    EXPECT_GE(ms, 28000);
    EXPECT_LT(ms, 45000);
    log = c.output_of(0, "hxcfgd");
    EXPECT_EQ(15u, hmtest::count_of(log, "Sending ICMP ECHO from " + c.addr4(0) + " to " + c.addr4(2)));
    EXPECT_EQ(15u, hmtest::count_of(log, "Sending ICMP ECHO from " + c.addr6(0) + " to " + c.addr6(2)));

    // Below version 24 the request is refused.
    auto old = ip_mon_request(h1, {{c.addr4(0), c.addr4(1)}}, {});
    hm_put_be32(&old[0], 23);
    r = cc::ask_from(c, 1, to, old);
    ASSERT_EQ(44u, r.size());
    EXPECT_EQ(uint32_t(GENERIC_ACK), reply_word(r, 4));
    EXPECT_EQ(22u, reply_word(r, 40));
}

} // namespace
