// The command relay inside real hxcored daemons on three harness nodes,
// used by real local client processes through the daemon's local socket
// (program relay_client): a client on node 2 binds relay ids, a client on
// node 1 relays a request to every node and gets one answer holding node
// 2's reply, and when the binding client goes away its bindings go with it.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation of three daemons
const auto kClient = 60s; // one client's run (connect, bind or request)

std::string tool() { return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/relay_client"; }

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

// A request's printed answer: its head line and node entries by node id.
struct Answer {
    bool ok = false;
    int relay_id = -1;
    unsigned tag = 0, status = 99;
    std::map<unsigned, std::pair<unsigned, std::string>> entries;
    size_t count = 0;
};

Answer parse(const std::string &out)
{
    Answer a;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "ANSWER") {
            a.ok = bool(l >> a.relay_id >> a.tag >> a.status >> a.count);
        } else if (word == "ENTRY") {
            unsigned node = 0, status = 0;
            std::string payload;
            l >> node >> status;
            l >> payload;
            a.entries[node] = {status, payload};
        }
    }
    return a;
}

TEST(RelayDaemon, RealClientsBindRelayAndDisconnect)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    c.set_platform_var_all("HXCORED_COM_LOG_LEVEL", "2");
    // The real configuration daemons, each up before any cluster daemon.
    h.use_hxcfgd();
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);

    // A client on node 2 binds ids 7 (acknowledged as the bind's reply) and
    // 8 (acknowledged by a message of its own) and answers every delivery.
    pid_t server = c.spawn(1, {tool(), "serve", "from-node2", "300", "7", "m8"}, "relay_serve");
    std::string serve_out = c.logdir(1) + "/relay_serve.out";
    ASSERT_TRUE(hmtest::wait_until(kClient, [&] {
        std::string o = hmtest::slurp(serve_out);
        return o.find("ACK 7 0\n") != std::string::npos && o.find("ACK 8 0\n") != std::string::npos;
    })) << hmtest::slurp(serve_out) << "\n" << h.log(1);

    // A second client binding id 7 on node 2 is refused (status 1); when
    // it goes, the first client's binding stays.
    hmtest::CommandResult again = c.run(1, {tool(), "serve", "none", "0", "7"}, kClient);
    EXPECT_EQ(0, again.status) << again.output;
    EXPECT_NE(std::string::npos, again.output.find("ACK 7 1\n")) << again.output;

    // A client on node 1 relays to every other node: one answer, node 2's
    // entry carrying its client's reply, node 3 (nothing bound) status 2,
    // node 1 itself not asked.
    hmtest::CommandResult r = c.run(0, {tool(), "request", "7", "0x10", "42", "hello"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    Answer a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(7, a.relay_id);
    EXPECT_EQ(42u, a.tag);
    EXPECT_EQ(2u, a.count) << r.output;
    ASSERT_EQ(1u, a.entries.count(2)) << r.output;
    EXPECT_EQ(0u, a.entries[2].first) << r.output;
    EXPECT_EQ("from-node2", a.entries[2].second) << r.output;
    ASSERT_EQ(1u, a.entries.count(3)) << r.output;
    EXPECT_EQ(2u, a.entries[3].first) << r.output;
    EXPECT_EQ(0u, a.entries.count(1)) << r.output;
    EXPECT_NE(std::string::npos, hmtest::slurp(serve_out).find("DELIVERY 7 1 hello\n"))
        << hmtest::slurp(serve_out);

    // Clients that go away before their answer (one waiting for it as a
    // reply, one as a message): the relay still collects the answers and
    // fails only to hand them over (the message for sure: that client
    // stopped reading before it sent; the reply may still reach the socket
    // before the client closes).
    for (const char *flags : {"0x10", "0"}) {
        hmtest::CommandResult d = c.run(0, {tool(), "drop", "7", flags, "gone"}, kClient);
        EXPECT_EQ(0, d.status) << d.output;
    }
    EXPECT_TRUE(h.wait_log(0, "Replying to local request (id: 7 flags:0x10)\n", kClient, 2)) << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "Replying to local request (id: 7 flags:0x0)\n", kClient)) << h.log(0);
    EXPECT_EQ(2u, hmtest::count_of(hmtest::slurp(serve_out), "DELIVERY 7 1 gone\n")) << hmtest::slurp(serve_out);
    EXPECT_TRUE(h.wait_log(0, "Unable to send reply for req\n", kClient)) << h.log(0);

    // With the local node included and a 20 s time-out, a request for id 8
    // gets node 2's reply again, its answer a message of its own; nodes 1
    // and 3 have nothing bound.
    r = c.run(0, {tool(), "request", "8", "0x20", "43", "again", "20000000"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(3u, a.count) << r.output;
    EXPECT_EQ(std::make_pair(0u, std::string("from-node2")), a.entries[2]) << r.output;
    EXPECT_EQ(2u, a.entries[1].first) << r.output;
    EXPECT_EQ(2u, a.entries[3].first) << r.output;

    // The binding client goes away: node 2's relay drops both its ids, one
    // line each, and a request for id 7 finds nothing bound anywhere.
    c.stop(server);
    for (const char *id : {"7", "8"})
        EXPECT_TRUE(h.wait_log(1, std::string("Lost connection to process bound to commsrv id ") + id + "\n", kClient))
            << h.log(1);
    r = c.run(0, {tool(), "request", "7", "0x10", "44", "late"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(2u, a.count) << r.output;
    EXPECT_EQ(2u, a.entries[2].first) << r.output;
    EXPECT_EQ(2u, a.entries[3].first) << r.output;

    // A 20-byte request is refused with status 1 before anything is sent.
    r = c.run(0, {tool(), "short", "7"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(1u, a.status) << r.output;
    EXPECT_EQ(0u, a.count) << r.output;
    EXPECT_EQ(1u, h.count_log(0, "Refusing relay request of 20 bytes from lcomm port")) << h.log(0);

    // A client on node 3 binds id 9 and never answers: a request with a
    // 5 s time-out gets status 5, node 3's entry timed out (5) without
    // payload, node 2 nothing bound. When that client goes, the delivery it
    // still owed fails (the port closed) and takes the binding with it: the
    // next request for id 9 finds nothing bound on node 3.
    pid_t silent = c.spawn(2, {tool(), "serve", "-", "300", "9"}, "relay_silent");
    std::string silent_out = c.logdir(2) + "/relay_silent.out";
    ASSERT_TRUE(hmtest::wait_until(kClient, [&] {
        return hmtest::slurp(silent_out).find("ACK 9 0\n") != std::string::npos;
    })) << hmtest::slurp(silent_out) << "\n" << h.log(2);
    r = c.run(0, {tool(), "request", "9", "0x10", "45", "quiet", "5000000"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(5u, a.status) << r.output;
    EXPECT_EQ(2u, a.count) << r.output;
    EXPECT_EQ(std::make_pair(5u, std::string()), a.entries[3]) << r.output;
    EXPECT_EQ(2u, a.entries[2].first) << r.output;
    EXPECT_NE(std::string::npos, hmtest::slurp(silent_out).find("DELIVERY 9 1 quiet\n")) << hmtest::slurp(silent_out);
    c.stop(silent);
    EXPECT_TRUE(h.wait_log(2, "Failed to send, Software caused connection abort\n", kClient)) << h.log(2);
    r = c.run(0, {tool(), "request", "9", "0x10", "46", "after"}, kClient);
    ASSERT_EQ(0, r.status) << r.output << "\n" << h.log(0);
    a = parse(r.output);
    ASSERT_TRUE(a.ok) << r.output;
    EXPECT_EQ(2u, a.entries[3].first) << r.output << "\n" << h.log(2);

    // Every daemon is still up.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(HxcoredNodes::gone(h.pid(i))) << "node " << i << "\n" << h.log(i);
}

} // namespace
