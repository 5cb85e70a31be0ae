// Group messaging between harness nodes: who connects, the identity
// exchange, refused strangers, reconnect timers, route failures on two
// networks, the member reset of a silent peer, and the remote
// communication API across three nodes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "gmsg/support/gmsg_nodes.h"
#include "support/text.h"
#include "utils/msg/cl_msg_frame.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

sockaddr_in ip4(const std::string &ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// One framed group message from sender with message id (40 data bytes
// unless it is an identity).
std::vector<uint8_t> datagram(uint32_t sender, uint32_t message_id, uint32_t port, uint32_t instance,
                              uint32_t op = REQUEST_OP)
{
    uint32_t len = op == IDENTITY_OP ? 0 : 40;
    gmsg_header h{};
    h.revision = 3;
    h.version = 2;
    h.op = op;
    h.sender_id = sender;
    h.instance = instance;
    h.request_id = message_id;
    h.message_id = message_id;
    h.port = port;
    h.data_offset = GMSG_HEADER_LEN;
    h.data_length = len;
    std::vector<uint8_t> out(MSG_HDR_LEN + GMSG_HEADER_LEN + len, 0);
    msg_header mh;
    msg_header_init(&mh, GMSG_HEADER_LEN + len);
    msg_header_encode(&mh, out.data());
    gmsg_header_encode(&h, out.data() + MSG_HDR_LEN);
    return out;
}

// A group message in its transport frame.
// From inside a node: one datagram from from_ip to to_ip:5300.
int send_one(const std::string &from_ip, const std::string &to_ip, const std::vector<uint8_t> &bytes)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = ip4(from_ip, 0), to = ip4(to_ip, 5300);
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
        return 1;
    ssize_t n = sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(s);
    return n == ssize_t(bytes.size()) ? 0 : 1;
}

// From inside a node: sends count datagrams from from_ip to to_ip:5300,
// every_ms apart.
int send_datagrams(const std::string &from_ip, const std::string &to_ip, uint32_t sender, int count, int every_ms,
                   uint32_t port = 20)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = ip4(from_ip, 0), to = ip4(to_ip, 5300);
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
        return 1;
    for (int i = 1; i <= count; i++) {
        auto d = datagram(sender, uint32_t(i), port, 777);
        sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        usleep(useconds_t(every_ms) * 1000);
    }
    close(s);
    return 0;
}

// From inside a node: a TCP connection from from_ip to to_ip:5300 that
// sends bytes, is held a moment and closed.
int connect_once(const std::string &from_ip, const std::string &to_ip, const std::vector<uint8_t> &bytes = {})
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = ip4(from_ip, 0), to = ip4(to_ip, 5300);
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return 1;
    if (!bytes.empty() && write(s, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return 1;
    usleep(300000);
    close(s);
    return 0;
}

TEST(GmsgCluster, LowerIdConnectsAndStrangersAreRefused)
{
    TestCluster c(3);
    GmsgNodes g(c, 1, 2); // node 2 is not a member
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));

    ASSERT_TRUE(g.cmd(0, "members 1 1"));
    EXPECT_TRUE(g.wait_output(0, "STATE READY 1 1\n")) << "the local node alone is READY at once";

    // Node 2 is not in a membership yet: node 1's identity waits for it.
    ASSERT_TRUE(g.cmd(0, "members 2 1 2"));
    EXPECT_TRUE(g.wait_log(1, "Pending identity message for"));
    EXPECT_EQ(g.count_output(0, "STATE READY 2"), 0);
    ASSERT_TRUE(g.form(2, {0, 1}));
    auto ss = c.run(0, {"ss", "-tn"});
    bool from_route_address = false;
    for (size_t pos = 0; pos < ss.output.size();) {
        size_t end = ss.output.find('\n', pos);
        std::string line = ss.output.substr(pos, end - pos);
        if (line.find("ESTAB") != std::string::npos && line.find(c.addr4(0) + ":") != std::string::npos &&
            line.find(c.addr4(1) + ":5300") != std::string::npos)
            from_route_address = true;
        pos = end == std::string::npos ? ss.output.size() : end + 1;
    }
    EXPECT_TRUE(from_route_address) << ss.output;
    EXPECT_TRUE(g.wait_log(0, "Route established on " + c.addr4(1) + ":5300"));
    EXPECT_TRUE(g.wait_log(1, "Route established on " + c.addr4(0) + ":5300"));
    EXPECT_EQ(g.count_log(1, "Connected to "), 0) << "the higher id only accepts";

    // A connection from the higher id, and one from outside the cluster.
    EXPECT_EQ(c.run_in_node(1, [&] { return connect_once(c.addr4(1), c.addr4(0)); }), 0);
    EXPECT_TRUE(g.wait_log(0, "Unexpected member connecting to local member"));
    EXPECT_EQ(c.run_in_node(2, [&] { return connect_once(c.addr4(2), c.addr4(0)); }), 0);
    EXPECT_TRUE(g.wait_log(0, "Unexpected connection from a non-heartbeat address " + c.addr4(2)));
    // A second connection, with member 1's identity, for the route that
    // holds one already.
    auto identity = datagram(1, 0, 0, 555, IDENTITY_OP);
    EXPECT_EQ(c.run_in_node(0, [&] { return connect_once(c.addr4(0), c.addr4(1), identity); }), 0);
    EXPECT_TRUE(g.wait_log(1, "Unexpected connection state, cannot connect on a usable route"));

    // Datagrams from the non-member node: an unknown sender, and one that
    // claims to be member 2.
    EXPECT_EQ(c.run_in_node(2, [&] { return send_datagrams(c.addr4(2), c.addr4(0), 9, 1, 0); }), 0);
    EXPECT_TRUE(g.wait_log(0, "Receving a UDP message from unknown member 9, discarding"));
    EXPECT_EQ(c.run_in_node(2, [&] { return send_datagrams(c.addr4(2), c.addr4(0), 2, 1, 0); }), 0);
    EXPECT_TRUE(g.wait_log(0, "Unexpected HB from a non-cluster member " + c.addr4(2)));

    EXPECT_EQ(g.count_output(0, "STATE ERROR"), 0);
    EXPECT_EQ(g.count_output(1, "STATE ERROR"), 0);
}

TEST(GmsgCluster, CraftedDatagramsFromAMemberAddressAreCheckedOnTheWire)
{
    TestCluster c(2);
    GmsgNodes g(c);
    ASSERT_TRUE(g.start(0)); // member 2's own program is not running: the test speaks for it
    auto h = [](uint32_t op, uint32_t mid) { return gmsg_hdr(op, 2, mid, 20, 555); };
    gmsg_header v4 = h(REQUEST_OP, 1), off55 = h(REQUEST_OP, 2), bad_len = h(REQUEST_OP, 3);
    v4.version = 4;
    off55.data_offset = 55;
    bad_len.data_length = 10;
    struct Row {
        const char *what;
        std::vector<uint8_t> body;
        std::string logged;
    } rows[] = {
        {"version 4", gmsg_frame(v4), "expected 3 but received 4"},
        {"data_offset 55", gmsg_frame(off55), "invalid value of data_offset 55 from member 2"},
        {"length", gmsg_frame(bad_len, {1, 2}, {}, true), "Received an unknown gmsg of length 58 from member 2"},
        {"op 6", gmsg_frame(h(6, 4)), "undecipherable gmsg_op 6 from member 2"},
        {"40 bytes", std::vector<uint8_t>(40, 1), "Received a gmsg of 40 bytes, shorter than its header"},
        {"destinations", gmsg_frame(h(REQUEST_OP, 5), {}, {1, 2, 3}), "invalid destination ids 3"},
        {"unknown sender", gmsg_frame(gmsg_hdr(REQUEST_OP, 9, 6)), "Receving a UDP message from unknown member 9"},
        {"taken", gmsg_frame(h(REQUEST_OP, 7), {7}), "No binding to port 20 for message from member 2"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto bytes = gmsg_framed(row.body);
        EXPECT_EQ(c.run_in_node(1, [&] { return send_one(c.addr4(1), c.addr4(0), bytes); }), 0);
        EXPECT_TRUE(g.wait_log(0, row.logged, 10s)) << g.log(0);
    }
}

TEST(GmsgCluster, RefusedConnectsRetryEverySecondOtherFailuresWait)
{
    TestCluster c(2);
    {
        GmsgNodes g(c, 1, 2);
        ASSERT_TRUE(g.start(0)); // member 2 has nobody listening
        ASSERT_TRUE(g.cmd(0, "members 1 1 2"));
        std::string refused = "Unable to connect to IP route " + c.addr4(1) + ":5300: Connection refused";
        EXPECT_TRUE(g.wait_log(0, refused, 20s, 4)) << g.log(0);
    }
    {
        GmsgNodes g(c, 1, 1);
        std::string cfg = g.write_config(0, "ghost.yo", 3); // member 3: an address nobody has
        ASSERT_TRUE(g.start(0, cfg));
        ASSERT_TRUE(g.cmd(0, "members 1 1 3"));
        std::string failed = "Unable to connect to IP route " + GmsgNodes::ghost_addr(c) + ":5300";
        ASSERT_TRUE(g.wait_log(0, failed, 30s)) << g.log(0);
        EXPECT_EQ(g.count_log(0, failed + ": Connection refused"), 0);
        std::this_thread::sleep_for(6s); // several quick and refused-retry periods
        EXPECT_EQ(g.count_log(0, failed), 1) << "no retry before the slow reconnect";
    }
}

TEST(GmsgCluster, OneCutRouteOfTwoKeepsTheMemberBothMakeItError)
{
    TestCluster c(2, 2);
    GmsgNodes g(c, 2);
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
    ASSERT_TRUE(g.form(1, {0, 1}));
    std::string second = "Route established on " + c.addr4(1, 1) + ":5300";
    ASSERT_TRUE(g.wait_log(0, "Route established on ", 20s, 2));
    ASSERT_TRUE(g.wait_log(0, second, 20s, 1));

    // The test aid fails the second route; the slow reconnect it lowers to
    // 100 ms brings it back.
    g.cmd(0, "test_reconnect");
    EXPECT_TRUE(g.wait_log(0, "Simulating route failure"));
    EXPECT_TRUE(g.wait_log(0, second, 20s, 2));

    // With heartbeats flowing, a cut route comes back by the quick
    // reconnect long before the 300 s reconnect.
    g.cmd(0, "heartbeat on");
    g.cmd(1, "heartbeat on");
    ASSERT_TRUE(g.wait_log(0, "HB from " + c.addr4(1, 1), 20s));
    auto r = c.run(0, {"ss", "-K", "dst", c.addr4(1, 1), "dport", "=", "5300"});
    EXPECT_TRUE(g.wait_log(0, "Closing route " + c.addr4(1, 1) + ":5300", 20s, 2)) << r.output;
    EXPECT_TRUE(g.wait_log(0, second, 30s, 3)) << g.log(0);
    EXPECT_EQ(g.count_output(0, "STATE ERROR"), 0) << "the other route carried the member meanwhile";
    EXPECT_EQ(g.count_log(0, "Setting gmsg transport state to ERROR"), 0);
    g.cmd(0, "heartbeat off");
    g.cmd(1, "heartbeat off");

    c.run(0, {"ss", "-K", "dport", "=", "5300"});
    EXPECT_TRUE(g.wait_output(0, "STATE ERROR 1")) << g.log(0);
    EXPECT_TRUE(g.wait_log(0, "Setting gmsg transport state to ERROR (from READY)"));
}

class GmsgSilentPeer : public ::testing::TestWithParam<bool> {};

TEST_P(GmsgSilentPeer, RouteTimeoutResetsTheMemberOnlyWhileItsHeartbeatsArrive)
{
    bool heartbeats = GetParam();
    TestCluster c(2);
    c.set_platform_var_all("GMSG_PING_INTERVAL", "2");
    c.set_platform_var_all("GMSG_MAX_ROUTE_TIMEOUT_INTERVAL", "4");
    GmsgNodes g(c);
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
    ASSERT_TRUE(g.form(1, {0, 1}));
    // Node 2's pings give node 1 the peer's revision.
    ASSERT_TRUE(g.wait_log(1, "Sent to member 1 on route", 20s)) << g.log(1);
    g.kill(1, SIGSTOP);
    if (heartbeats) {
        // Heartbeats on port 2 from the stopped node's address keep coming.
        EXPECT_EQ(c.run_in_node(1, [&] { return send_datagrams(c.addr4(1), c.addr4(0), 2, 80, 250, 2); }, 40s), 0);
        EXPECT_TRUE(g.wait_log(0, "Sending member reset op to 2", 20s)) << g.log(0);
        EXPECT_TRUE(g.wait_output(0, "STATE ERROR 1"));
    } else {
        EXPECT_TRUE(g.wait_log(0, "Member reset op is not sent to member " + c.hostname(1) + "with id 2", 30s))
            << g.log(0);
        EXPECT_EQ(g.count_log(0, "Sending member reset op"), 0);
        EXPECT_EQ(g.count_output(0, "STATE ERROR"), 0);
    }
    g.kill(1, SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, GmsgSilentPeer, ::testing::Values(true, false));

TEST(GmsgCluster, RemoteApiOnThreeNodes)
{
    TestCluster c(3);
    GmsgNodes g(c);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(g.start(i));
    ASSERT_TRUE(g.form(1, {0, 1, 2}));
    for (int i = 0; i < 3; i++) {
        g.cmd(i, "bind 16");
        g.cmd(i, i == 2 ? "bind 5 silent" : "bind 5");
        g.cmd(i, i == 1 ? "bind 4 slow" : "bind 4");
    }

    // All reply: one event, three elements.
    g.cmd(0, "send 16 12 0 all hello");
    EXPECT_TRUE(g.wait_output(0, "REPLIES 0 3 1:0:reply from 1 2:0:reply from 2 3:0:reply from 3")) << g.output(0);
    // The local id alone without 0x10, and with it.
    g.cmd(0, "send 16 2 0 1 x");
    EXPECT_TRUE(g.wait_output(0, "SEND rc 11"));
    EXPECT_TRUE(g.wait_log(0, "caller has specified not to include local node"));
    g.cmd(0, "send 16 10 0 1 x");
    EXPECT_TRUE(g.wait_output(0, "REPLIES 0 1 1:0:reply from 1\n"));
    // Remote port 12: nobody binds group-messaging port 13.
    g.cmd(0, "send 12 1 0 all x");
    EXPECT_TRUE(g.wait_log(1, "No binding to port 13 for message from member 1"));
    EXPECT_TRUE(g.wait_log(2, "No binding to port 13 for message from member 1"));
    // A 1 s time-out and a reply 2 s late.
    g.cmd(0, "send 4 2 1000000 2 slow");
    EXPECT_TRUE(g.wait_output(0, "REPLIES 110 1 2:110:\n"));
    EXPECT_TRUE(g.wait_output(1, "LATE-REPLY rc 0"));
    EXPECT_TRUE(g.wait_log(0, "Not waiting for replies to request"));

    // Datagrams to all: every configured node, the sender included.
    int sent = g.count_output(0, "SEND rc 0");
    g.cmd(0, "send 16 41 0 all dgram");
    EXPECT_TRUE(g.wait_output(0, "SEND rc 0", 20s, sent + 1));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(g.wait_output(i, "REQUEST 1 16 dgram")) << i;

    // Node 3 takes the request, never answers, and dies.
    g.cmd(0, "send 5 2 0 2,3 quiet");
    ASSERT_TRUE(g.wait_output(2, "REQUEST 1 5 quiet"));
    ASSERT_TRUE(g.wait_output(1, "REQUEST 1 5 quiet"));
    g.kill(2);
    EXPECT_TRUE(g.wait_output(0, "REPLIES 103 2 2:0:reply from 2 3:103:\n")) << g.output(0);
    // A send that reaches node 2 but not node 3 still ends in one event.
    ASSERT_TRUE(g.wait_output(0, "STATE ERROR 1"));
    int before = g.count_output(0, "REPLIES 103 2 2:0:reply from 2 3:103:");
    int sent_before = g.count_output(0, "SEND rc 0");
    g.cmd(0, "send 16 2 0 2,3 partial");
    EXPECT_TRUE(g.wait_output(0, "SEND rc 0", 20s, sent_before + 1));
    EXPECT_TRUE(g.wait_log(0, "Successfully send to at least one member for port ID 11"));
    EXPECT_TRUE(g.wait_output(0, "REPLIES 103 2 2:0:reply from 2 3:103:", 20s, before + 1)) << g.output(0);

    // After the "rcomm" shutdown link nothing is sent.
    g.cmd(0, "shutdown");
    ASSERT_TRUE(g.wait_output(0, "SHUTDOWN"));
    g.cmd(0, "send 16 2 0 2 x");
    EXPECT_TRUE(g.wait_output(0, "SEND rc 107"));
    // Shut down and ended: nothing left behind (sanitized builds report leaks).
    for (int i : {0, 1}) {
        EXPECT_TRUE(g.quit(i));
        EXPECT_EQ(g.count_output(i, "LeakSanitizer"), 0) << g.output(i);
    }
}

} // namespace
