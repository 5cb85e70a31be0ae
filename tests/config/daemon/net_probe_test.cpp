// Network probing on one daemon in this process (node 1 at 127.0.0.1),
// the test playing node 2 at 127.0.0.2 with sockets of its own: the setup
// and its ports, the probes sent and their layout by version, the judge of
// received probes (short, another run, a forged source), bridged networks,
// when a collection ends (every pair addressed to node 1 heard, or its
// silence after the last probe), the refusals, the caps on what a request
// may ask for, and a setup left without its probe. Probing between real nodes runs on harness nodes
// (e2e/cfgd_net_probe_test.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "session/support/session_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/linux/deadman.h"
#include "utils/linux/deadman_soft.h"
#include "utils/support/cl_com_table.h"

using hmtest::be32_at;
using hmtest::put_be32_at;

namespace {

uint32_t ip4(const char *t)
{
    in_addr a;
    inet_pton(AF_INET, t, &a);
    return ntohl(a.s_addr);
}

// The clock request to fail inside the next probe request, 0: none.
int clock_error = 0;

void as_client(cl_session *s, void *msg, uint32_t len)
{
    s->authenticated = 1;
    snprintf(s->hostname, sizeof s->hostname, "beta");
    if (hm_get_be32(static_cast<uint8_t *>(msg) + 4) == NET_PROBE_SETUP_REQ) {
        net_probe_setup(s, msg, len);
    } else {
        // Injected here, so that no timer of the loop reads the clock first.
        if (clock_error != 0)
            deadman_soft_inject_error(KEPD_GET_TSB, clock_error);
        clock_error = 0;
        net_probe(s, msg, len);
    }
    cl_msg_free(&msg);
}

struct Dest {
    uint32_t node, net, ppa, ip, port;
};
struct Src {
    uint32_t node, net, ppa, ip;
};

struct Request {
    uint32_t op = NET_PROBE_SETUP_REQ, version = 33, sender = 33;
    uint32_t probe_count = 1, duration = 2, batch = 0, batch_wait = 0, probe_id = 42;
    std::vector<Dest> dests;
    std::vector<Src> srcs;

    std::vector<uint8_t> bytes() const
    {
        auto b = hmtest::make_request(op, NET_PROBE_FIXED, "beta", "root", version);
        put_be32_at(b, 28, sender);
        put_be32_at(b, 32, 1);
        put_be32_at(b, 56, probe_count);
        put_be32_at(b, 60, duration);
        put_be32_at(b, 64, batch);
        put_be32_at(b, 68, batch_wait);
        put_be32_at(b, 72, probe_id);
        const uint32_t dlen = version >= 17 ? 60 : 40, ip = version >= 17 ? 48 : 28;
        put_be32_at(b, 40, uint32_t(b.size()));
        put_be32_at(b, 44, uint32_t(dests.size()));
        for (const Dest &d : dests) {
            size_t at = b.size();
            b.resize(at + dlen, 0);
            put_be32_at(b, at, d.node);
            put_be32_at(b, at + 4, d.net);
            put_be32_at(b, at + 8, d.ppa);
            put_be32_at(b, at + ip, d.ip);
            put_be32_at(b, at + ip + 4, ip4("255.0.0.0"));
            put_be32_at(b, at + ip + 8, d.port);
        }
        put_be32_at(b, 48, uint32_t(b.size()));
        put_be32_at(b, 52, uint32_t(srcs.size()));
        for (const Src &s : srcs) {
            size_t at = b.size();
            b.resize(at + 20, 0);
            put_be32_at(b, at, s.node);
            put_be32_at(b, at + 4, s.net);
            put_be32_at(b, at + 8, s.ppa);
            put_be32_at(b, at + 12, s.ip);
            put_be32_at(b, at + 16, ip4("255.0.0.0"));
        }
        return b;
    }
};

// A UDP socket of node 2 at 127.0.0.2.
struct Node2 {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint32_t port = 0;
    Node2()
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip4("127.0.0.2"));
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Node2() { close(fd); }
    void send_to(uint32_t port_to, const std::vector<uint8_t> &body)
    {
        auto f = hmtest::com_frame(body.data(), body.size());
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip4("127.0.0.1"));
        a.sin_port = htons(uint16_t(port_to));
        sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // The bodies that arrived (frame header taken off).
    std::vector<std::vector<uint8_t>> received()
    {
        std::vector<std::vector<uint8_t>> got;
        uint8_t buf[2048];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 12)
                got.emplace_back(buf + 12, buf + n);
        }
        return got;
    }
};

std::vector<uint8_t> probe_from_node2(uint32_t probe_id, uint32_t src_ip, uint32_t version = 3,
                                      uint32_t src_net = 20)
{
    net_probe_msg m;
    m.version = version;
    m.min_version = 1;
    m.src_node_id = 2;
    m.src_net_id = src_net;
    m.src_ppa = m.dst_ppa = NET_PROBE_PPA;
    m.src_ip = src_ip;
    m.dst_node_id = 1;
    m.dst_net_id = 10;
    m.dst_ip = ip4("127.0.0.1");
    m.probe_id = probe_id;
    memset(m.src_ip6, 0xff, 4);
    memset(m.dst_ip6, 0xff, 4);
    uint8_t b[NET_PROBE_MSG_LEN];
    net_probe_msg_encode(&m, b);
    return std::vector<uint8_t>(b, b + net_probe_msg_len(version));
}

// Node 2's probes of run 42 from 127.0.0.2 to node 1's port, sent from a
// thread while node 1 collects: each (time after the start, source net).
// The thread ends with the object.
struct LateProbes {
    std::jthread sender;
    LateProbes(Node2 &n, uint32_t port, std::vector<std::pair<std::chrono::milliseconds, uint32_t>> plan)
        : sender([&n, port, plan] {
              const auto start = std::chrono::steady_clock::now();
              for (const auto &[at, net] : plan) {
                  std::this_thread::sleep_until(start + at);
                  n.send_to(port, probe_from_node2(42, ip4("127.0.0.2"), 3, net));
              }
          })
    {
    }
};

class NetProbe : public ::testing::Test {
  protected:
    Node2 node2;
    void SetUp() override
    {
        hmtest::session_env_start();
        probe_cleanup();
        net_probe_set_setup_life_for_test(0);
    }
    void TearDown() override { probe_cleanup(); }

    std::vector<uint8_t> ask(const std::vector<uint8_t> &req)
    {
        int fd = hmtest::session_connect(as_client, CL_AUTH_NONE, CL_PROTO_CONFIG);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> reply;
        if (!hmtest::client_send(fd, req) || !hmtest::client_recv(fd, &reply))
            reply.clear();
        close(fd);
        return reply;
    }
    // The GENERIC_ACK error of a reply for op, or -1.
    long ack_error(const std::vector<uint8_t> &r, uint32_t op)
    {
        if (r.size() != 44 || be32_at(r, 4) != GENERIC_ACK || be32_at(r, 32) != op)
            return -1;
        return long(be32_at(r, 40));
    }
    Request two_nodes(uint32_t version = 33) const
    {
        Request r;
        r.version = version;
        r.dests = {{1, 10, 0, ip4("127.0.0.1"), 0}, {2, 20, 0, ip4("127.0.0.2"), node2.port}};
        r.srcs = {{1, 10, 0, ip4("127.0.0.1")}, {2, 20, 0, ip4("127.0.0.2")}};
        return r;
    }
    // The setup of r: node 1's listening port, 0 when refused.
    uint32_t setup(const Request &r)
    {
        auto reply = ask(r.bytes());
        if (reply.size() < 8 || be32_at(reply, 4) != NET_PROBE_SETUP_ACK)
            return 0;
        uint32_t dests = be32_at(reply, 40), dlen = r.version >= 17 ? 60 : 40;
        return be32_at(reply, dests + dlen - 4);
    }
};

TEST_F(NetProbe, PairsHeardByThisNodeInTheOrderFirstHeard)
{
    ASSERT_NE(0u, node2.port);
    Request r = two_nodes();
    auto req = r.bytes();
    auto reply = ask(req);
    ASSERT_EQ(req.size(), reply.size());
    EXPECT_EQ(uint32_t(NET_PROBE_SETUP_ACK), be32_at(reply, 4));
    const uint32_t port1 = be32_at(reply, be32_at(reply, 40) + 56);
    EXPECT_NE(0u, port1);
    EXPECT_EQ(node2.port, be32_at(reply, be32_at(reply, 40) + 60 + 56)) << "node 2's entry as sent";
    EXPECT_EQ(5, ack_error(ask(req), NET_PROBE_SETUP_REQ)) << "a second setup";
    EXPECT_TRUE(net_probe_is_set_up());

    // Node 2's probes wait in node 1's socket: one of this run, one of
    // another run, one naming a source it was not sent from, one cut short.
    node2.send_to(port1, probe_from_node2(41, ip4("127.0.0.2")));
    node2.send_to(port1, probe_from_node2(42, ip4("127.0.0.9")));
    auto cut = probe_from_node2(42, ip4("127.0.0.2"));
    cut.resize(44);
    node2.send_to(port1, cut);
    node2.send_to(port1, probe_from_node2(42, ip4("127.0.0.2")));
    // A version-1 probe is taken whatever its run (it carries none): here
    // from a pair already heard, with the same addresses, so not counted.
    node2.send_to(port1, probe_from_node2(7, ip4("127.0.0.2"), 1));

    hmtest::clear_log();
    r.op = NET_PROBE_REQ;
    r.dests[0].port = port1; // the ports the command collected
    auto start = std::chrono::steady_clock::now();
    auto npa = ask(r.bytes());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(npa.size(), 40u);
    EXPECT_EQ(uint32_t(NET_PROBE_ACK), be32_at(npa, 4));
    EXPECT_EQ(40u, be32_at(npa, 32));
    ASSERT_EQ(2u, be32_at(npa, 36)) << hmtest::captured_log();
    ASSERT_EQ(40u + 2 * 80, npa.size());
    // Node 2 to node 1 first (it was waiting), then node 1 to itself.
    EXPECT_EQ(2u, be32_at(npa, 40 + 8));
    EXPECT_EQ(20u, be32_at(npa, 40 + 12));
    EXPECT_EQ(1u, be32_at(npa, 40 + 24));
    EXPECT_EQ(10u, be32_at(npa, 40 + 28));
    EXPECT_EQ(1u, be32_at(npa, 120 + 8));
    EXPECT_EQ(1u, be32_at(npa, 120 + 24));
    EXPECT_EQ(ip4("127.0.0.1"), be32_at(npa, 120 + 20));
    EXPECT_EQ(42u, be32_at(npa, 120 + 40));
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "stops when every pair to node 1 was heard";
    const std::string &log = hmtest::captured_log();
    EXPECT_NE(std::string::npos, log.find("expecting probe_id 42, instead received 41"));
    EXPECT_NE(std::string::npos, log.find("Discarding IP PING"));
    EXPECT_NE(std::string::npos, log.find("Discarding short probe message of 44 bytes"));
    EXPECT_FALSE(net_probe_is_set_up());

    // What node 1 sent node 2: one 80-byte probe of this run.
    auto got = node2.received();
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(80u, got[0].size());
    EXPECT_EQ(3u, be32_at(got[0], 0));
    EXPECT_EQ(1u, be32_at(got[0], 8));
    EXPECT_EQ(10u, be32_at(got[0], 12));
    EXPECT_EQ(NET_PROBE_PPA, be32_at(got[0], 16));
    EXPECT_EQ(ip4("127.0.0.1"), be32_at(got[0], 20));
    EXPECT_EQ(2u, be32_at(got[0], 24));
    EXPECT_EQ(20u, be32_at(got[0], 28));
    EXPECT_EQ(ip4("127.0.0.2"), be32_at(got[0], 36));
    EXPECT_EQ(42u, be32_at(got[0], 40));
    EXPECT_EQ(0xffffffffu, be32_at(got[0], 44)) << "ffff:ffff:: in an IPv4 probe";

    // Without a setup the probe is refused and nothing changes.
    EXPECT_EQ(5, ack_error(ask(r.bytes()), NET_PROBE_REQ));
}

// A later probe cycle probes only what was not heard, here from node 2's
// source to node 1's destination: node 1 sends nothing, yet it must listen
// until node 2's probe, sent 0.5 s into the probe, has come, and then stop.
// With the roles the other way round, node 1 has nothing to wait for.
TEST_F(NetProbe, ACollectionEndsOnceEveryPairAddressedToThisNodeWasHeard)
{
    ASSERT_NE(0u, node2.port);
    Request r;
    r.duration = 3;
    r.dests = {{1, 10, 0, ip4("127.0.0.1"), 0}};
    r.srcs = {{2, 20, 0, ip4("127.0.0.2")}};
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> npa;
    {
        LateProbes late(node2, r.dests[0].port, {{std::chrono::milliseconds(500), 20}});
        npa = ask(r.bytes());
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(npa.size(), 40u);
    ASSERT_EQ(1u, be32_at(npa, 36)) << hmtest::captured_log();
    EXPECT_EQ(2u, be32_at(npa, 40 + 8));
    EXPECT_EQ(20u, be32_at(npa, 40 + 12));
    EXPECT_EQ(1u, be32_at(npa, 40 + 24));
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "stops once heard, before the 3 s of silence";
    EXPECT_TRUE(node2.received().empty());

    r = Request();
    r.duration = 3;
    r.dests = {{2, 20, 0, ip4("127.0.0.2"), node2.port}};
    r.srcs = {{1, 10, 0, ip4("127.0.0.1")}};
    setup(r); // node 1 listens nowhere
    ASSERT_TRUE(net_probe_is_set_up());
    r.op = NET_PROBE_REQ;
    start = std::chrono::steady_clock::now();
    npa = ask(r.bytes());
    took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(npa.size(), 40u);
    EXPECT_EQ(0u, be32_at(npa, 36));
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "nothing to wait for";
    EXPECT_EQ(1u, node2.received().size()) << "node 1's probe went out";
}

// The silence that ends a collection is counted from the last accepted
// probe: with 4 s of it, node 2's probes 2.5 s and 5 s into the probe are
// both heard (node 1's probes to node 2's two nets are answered by no one).
TEST_F(NetProbe, TheSilenceIsCountedFromTheLastAcceptedProbe)
{
    ASSERT_NE(0u, node2.port);
    Request r;
    r.duration = 4;
    r.dests = {{1, 10, 0, ip4("127.0.0.1"), 0},
               {2, 20, 0, ip4("127.0.0.2"), node2.port},
               {2, 21, 0, ip4("127.0.0.2"), node2.port}};
    r.srcs = {{1, 10, 0, ip4("127.0.0.1")}, {2, 20, 0, ip4("127.0.0.2")}, {2, 21, 0, ip4("127.0.0.2")}};
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    std::vector<uint8_t> npa;
    {
        using std::chrono::milliseconds;
        LateProbes late(node2, r.dests[0].port, {{milliseconds(2500), 20}, {milliseconds(5000), 21}});
        npa = ask(r.bytes());
    }
    ASSERT_GE(npa.size(), 40u);
    ASSERT_EQ(3u, be32_at(npa, 36)) << hmtest::captured_log();
    // Node 1 to itself first, then node 2's nets in the order they came.
    EXPECT_EQ(1u, be32_at(npa, 40 + 8));
    EXPECT_EQ(20u, be32_at(npa, 120 + 12));
    EXPECT_EQ(21u, be32_at(npa, 200 + 12));
}

TEST_F(NetProbe, OldVersionsGetTheirProbeAndRecordSizes)
{
    // Message version 8 from a sender of version 33: the first round's
    // same-subnet probes are version 2 (44 bytes), the later rounds' 3;
    // the records are 80 bytes.
    Request r = two_nodes(8);
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    r.probe_count = 2;
    r.duration = 1;
    auto npa = ask(r.bytes());
    ASSERT_EQ(40u + 80, npa.size()) << "node 1 heard itself only";
    EXPECT_EQ(3u, be32_at(npa, 40)) << "an 80-byte record is version 3";
    EXPECT_EQ(0xffffffffu, be32_at(npa, 40 + 44));
    auto got = node2.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(44u, got[0].size());
    EXPECT_EQ(2u, be32_at(got[0], 0));
    EXPECT_EQ(80u, got[1].size());

    // Message version 6, sender 6: version-1 probes and 40-byte records.
    r = two_nodes(6);
    r.sender = 6;
    r.duration = 1;
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    npa = ask(r.bytes());
    ASSERT_EQ(40u + 40, npa.size());
    got = node2.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(40u, got[0].size());
    EXPECT_EQ(1u, be32_at(got[0], 0));
}

TEST_F(NetProbe, DifferentBridgedNetsAreNotProbed)
{
    Request r = two_nodes();
    r.srcs[0].ppa = 1u << 24;
    r.dests[0].ppa = 1u << 24;  // the same bridged net: probed
    r.dests[1].ppa = 2u << 24;  // another one: skipped
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    hmtest::clear_log();
    r.op = NET_PROBE_REQ;
    auto npa = ask(r.bytes());
    ASSERT_EQ(40u + 80, npa.size());
    EXPECT_TRUE(node2.received().empty());
    EXPECT_NE(std::string::npos,
              hmtest::captured_log().find("Bridged net id 1 on node id 1 net id 10 PPA 16777216 "
                                          "doesn't match bridged net id 2 on node id 2 net id 20"))
        << hmtest::captured_log();

    // Bridged-net number 0 on either side never skips.
    r = two_nodes();
    r.duration = 1;
    r.dests[1].ppa = 2u << 24;
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    ask(r.bytes());
    EXPECT_EQ(1u, node2.received().size());
}

TEST_F(NetProbe, RequestsAskingTooMuchAreRefused)
{
    ASSERT_NE(0u, setup(two_nodes()));
    struct Row {
        const char *what;
        uint32_t count, duration, batch_wait;
    } rows[] = {
        {"11 rounds", 11, 1, 0},
        {"a round of 61 s", 1, 61, 0},
        {"a batch wait of 61 s", 1, 1, 61},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Request r = two_nodes();
        r.op = NET_PROBE_REQ;
        r.probe_count = row.count;
        r.duration = row.duration;
        r.batch_wait = row.batch_wait;
        EXPECT_EQ(EINVAL, ack_error(ask(r.bytes()), NET_PROBE_REQ));
    }
    EXPECT_TRUE(net_probe_is_set_up()) << "a refused probe leaves the setup";

    // A table outside the message: refused, nothing opened.
    probe_cleanup();
    auto bad = two_nodes().bytes();
    put_be32_at(bad, 44, 2000);
    EXPECT_EQ(EINVAL, ack_error(ask(bad), NET_PROBE_SETUP_REQ));
    bad = two_nodes().bytes();
    put_be32_at(bad, 48, uint32_t(bad.size()) - 10);
    EXPECT_EQ(EINVAL, ack_error(ask(bad), NET_PROBE_SETUP_REQ));
    EXPECT_FALSE(net_probe_is_set_up());
}

TEST_F(NetProbe, RequestsOutOfTurnAreRefused)
{
    // A probe before its setup.
    Request r = two_nodes();
    r.op = NET_PROBE_REQ;
    EXPECT_EQ(EIO, ack_error(ask(r.bytes()), NET_PROBE_REQ));
    EXPECT_NE(std::string::npos, hmtest::captured_log().find("Trying to probe network without initializing\n"));
    EXPECT_FALSE(net_probe_is_set_up());
    // A second setup while the first stands: refused, the first kept.
    const uint32_t port = setup(two_nodes());
    ASSERT_NE(0u, port);
    EXPECT_EQ(EIO, ack_error(ask(two_nodes().bytes()), NET_PROBE_SETUP_REQ));
    EXPECT_NE(std::string::npos, hmtest::captured_log().find("Redundant network probe setup\n"));
    EXPECT_TRUE(net_probe_is_set_up());
    r.duration = 1;
    r.dests[0].port = port;
    EXPECT_EQ(uint32_t(NET_PROBE_ACK), be32_at(ask(r.bytes()), 4)) << "the first setup's probe is served";
}

TEST_F(NetProbe, ASetupLeftWithoutItsProbeIsUndone)
{
    net_probe_set_setup_life_for_test(1);
    ASSERT_NE(0u, setup(two_nodes()));
    EXPECT_TRUE(hmtest::pump_until([] { return !net_probe_is_set_up(); }, std::chrono::seconds(10)));
    EXPECT_NE(std::string::npos,
              hmtest::captured_log().find("Network probe setup from beta was not followed by a "
                                          "probe within 1 seconds; cleaning up"));
    EXPECT_NE(0u, setup(two_nodes())) << "the next setup is served";
}

TEST_F(NetProbe, AClockFailureEndsTheProbeNotTheDaemon)
{
    Request r = two_nodes();
    r.duration = 1;
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    clock_error = EIO;
    EXPECT_EQ(5, ack_error(ask(r.bytes()), NET_PROBE_REQ));
    EXPECT_NE(std::string::npos, hmtest::captured_log().find("Could not get time since boot"));
    EXPECT_FALSE(net_probe_is_set_up()) << "the sockets are closed";
    // The daemon goes on: the next probing run is served.
    r.op = NET_PROBE_SETUP_REQ;
    r.dests[0].port = setup(r);
    ASSERT_NE(0u, r.dests[0].port);
    r.op = NET_PROBE_REQ;
    auto npa = ask(r.bytes());
    EXPECT_EQ(uint32_t(NET_PROBE_ACK), be32_at(npa, 4));
}

TEST(NetProbeJudge, DiscardsWhatCannotBeTrusted)
{
    const uint32_t from = ip4("10.0.0.2");
    auto probe = [&](uint32_t version, uint32_t min_version, uint32_t id, uint32_t src) {
        net_probe_msg m;
        m.version = version;
        m.min_version = min_version;
        m.probe_id = id;
        m.src_ip = src;
        uint8_t b[NET_PROBE_MSG_LEN];
        net_probe_msg_encode(&m, b);
        return std::vector<uint8_t>(b, b + NET_PROBE_MSG_LEN);
    };
    struct Row {
        const char *what;
        std::vector<uint8_t> body;
        size_t len;
        int ipv6, verdict;
    } rows[] = {
        {"version 3", probe(3, 1, 9, from), 80, 0, NET_PROBE_ACCEPT},
        {"version 3 cut at 79", probe(3, 1, 9, from), 79, 0, NET_PROBE_SHORT},
        {"version 2 of 44", probe(2, 1, 9, from), 44, 0, NET_PROBE_ACCEPT},
        {"version 2 of 43", probe(2, 1, 9, from), 43, 0, NET_PROBE_SHORT},
        {"version 1, any run", probe(1, 1, 5, from), 40, 0, NET_PROBE_ACCEPT},
        {"version 1 of 39", probe(1, 1, 5, from), 39, 0, NET_PROBE_SHORT},
        {"seven bytes", probe(1, 1, 5, from), 7, 0, NET_PROBE_SHORT},
        {"lowest version 4", probe(3, 4, 9, from), 80, 0, NET_PROBE_UNCASTABLE},
        {"another run", probe(2, 1, 8, from), 44, 0, NET_PROBE_OTHER_ID},
        {"a forged source", probe(3, 1, 9, from + 1), 80, 0, NET_PROBE_SPOOFED},
        {"IPv6: no source check", probe(3, 1, 9, 0xff000000u), 80, 1, NET_PROBE_ACCEPT},
        {"unknown version: 80 bytes", probe(9, 1, 9, from), 80, 0, NET_PROBE_ACCEPT},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Exactly the bytes that arrived, so a read past them is caught.
        std::vector<uint8_t> body(r.body.begin(), r.body.begin() + long(r.len));
        net_probe_msg m;
        EXPECT_EQ(r.verdict, net_probe_judge(body.data(), uint32_t(body.size()), r.ipv6, from, 9, &m));
    }
}

} // namespace
