// The command relay on three harness nodes (the group-messaging test
// program with the status store and the relay; local clients played
// through the stand-in of the local IPC server): binding, requests to all
// nodes with and without the local one, a request that can reach nobody,
// replies that do not come within the time-out, a bound process answering
// with another op, a client that disconnects, and requests that cannot be
// read.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/support/harness.h"
#include "gmsg/support/gmsg_nodes.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

class RelayCluster : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int i = 0; i < c.size(); i++)
            ASSERT_TRUE(g.start_with_modules(i));
        ASSERT_TRUE(g.form(1, {0, 1, 2}, 60s));
        for (int i = 0; i < c.size(); i++) {
            ASSERT_TRUE(g.cmd(i, "relay"));
            ASSERT_TRUE(g.wait_output(i, "RELAY"));
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            c.dump_logs();
        for (int i = 0; i < c.size(); i++)
            EXPECT_TRUE(g.quit(i)) << i;
    }
    // Sends a command to node i and waits for one more output line holding needle.
    bool ask(int i, const std::string &command, const std::string &needle)
    {
        int before = g.count_output(i, needle);
        return g.cmd(i, command) && g.wait_output(i, needle, 20s, before + 1);
    }
    // The last output line of node i that starts with prefix.
    std::string last(int i, const std::string &prefix)
    {
        std::string o = g.output(i), found;
        size_t pos = 0;
        while ((pos = o.find(prefix, pos)) != std::string::npos) {
            size_t end = o.find('\n', pos);
            found = o.substr(pos, end - pos);
            pos = end;
        }
        return found;
    }
    TestCluster c{3};
    GmsgNodes g{c};
};

TEST_F(RelayCluster, RequestsCollectEveryNodesAnswer)
{
    // Node ids 1, 2, 3 are nodes 0, 1, 2; relay id 7 bound on each.
    ASSERT_TRUE(ask(0, "lbind 10 7 reply", "LOCAL 10 reply ACK 7 0"));
    ASSERT_TRUE(ask(0, "lbind 11 7", "LOCAL 11 msg ACK 7 1")); // refused, the first kept
    ASSERT_TRUE(ask(1, "lbind 10 7", "LOCAL 10 msg ACK 7 0"));
    ASSERT_TRUE(ask(2, "lbind 10 7", "LOCAL 10 msg ACK 7 0"));
    EXPECT_TRUE(g.wait_log(0, "Endpoint 7 is already bound to port 10."));

    // Every other node, answered as the reply to the request.
    ASSERT_TRUE(ask(0, "lreq 20 7 10 41 0 all hello", "LOCAL 20 reply ANSWER"));
    std::string a = last(0, "LOCAL 20 reply ANSWER");
    EXPECT_NE(std::string::npos, a.find("ANSWER 7 41 0 2 ")) << a;
    EXPECT_NE(std::string::npos, a.find(" 2:0:from 2:hello")) << a;
    EXPECT_NE(std::string::npos, a.find(" 3:0:from 3:hello")) << a;
    EXPECT_EQ(0, g.count_output(0, "LOCAL 10 msg DELIVERY")); // not the local process
    EXPECT_TRUE(g.wait_output(1, "LOCAL 10 msg DELIVERY 7 1 hello 1"));

    // With 0x20 the local process too; the answer as a message of its own.
    ASSERT_TRUE(ask(0, "lreq 20 7 20 42 0 all again", "LOCAL 20 msg ANSWER"));
    a = last(0, "LOCAL 20 msg ANSWER");
    EXPECT_NE(std::string::npos, a.find("ANSWER 7 42 0 3 ")) << a;
    EXPECT_NE(std::string::npos, a.find(" 1:0:from 1:again")) << a;
    EXPECT_NE(std::string::npos, a.find(" 3:0:from 3:again")) << a;

    // Only the local node without 0x20: nothing can be sent.
    ASSERT_TRUE(ask(0, "lreq 20 7 10 43 0 1 x", "LOCAL 20 reply ANSWER 7 43"));
    EXPECT_EQ("LOCAL 20 reply ANSWER 7 43 3 0", last(0, "LOCAL 20 reply ANSWER 7 43"));

    // A time-out: node 3's process keeps silent, node 2's answers with op 7.
    ASSERT_TRUE(g.cmd(2, "lmode 10 silent"));
    ASSERT_TRUE(g.cmd(1, "lmode 10 op7"));
    ASSERT_TRUE(ask(0, "lreq 20 7 50 44 2000000 2,3 late", "LOCAL 20 reply ANSWER 7 44"));
    a = last(0, "LOCAL 20 reply ANSWER 7 44");
    EXPECT_NE(std::string::npos, a.find("ANSWER 7 44 5 2 ")) << a;
    EXPECT_NE(std::string::npos, a.find(" 3:5:")) << a;   // no payload
    EXPECT_NE(std::string::npos, a.find(" 2:1:odd")) << a;
    EXPECT_TRUE(g.wait_output(2, "LOCAL 10 msg DELIVERY 7 1 late 1"));

    // A relay id bound nowhere but on node 2.
    ASSERT_TRUE(ask(1, "lbind 12 9", "LOCAL 12 msg ACK 9 0"));
    ASSERT_TRUE(ask(0, "lreq 20 9 10 45 0 all q", "LOCAL 20 reply ANSWER 9 45"));
    a = last(0, "LOCAL 20 reply ANSWER 9 45");
    EXPECT_NE(std::string::npos, a.find("ANSWER 9 45 0 2 ")) << a;
    EXPECT_NE(std::string::npos, a.find(" 2:0:from 2:q")) << a;
    EXPECT_NE(std::string::npos, a.find(" 3:2:")) << a;
    EXPECT_TRUE(g.wait_log(2, "Unable to deliver message, no local process bound to id 9"));

    for (int i : {0, 1, 2})
        EXPECT_EQ(0, ::kill(g.pid(i), 0)) << i;
}

TEST_F(RelayCluster, DisconnectsAndUnreadableRequests)
{
    // A client holding two ids disconnects: both go, one line each.
    ASSERT_TRUE(ask(1, "lbind 30 8", "LOCAL 30 msg ACK 8 0"));
    ASSERT_TRUE(ask(1, "lbind 30 9", "LOCAL 30 msg ACK 9 0"));
    ASSERT_TRUE(g.cmd(1, "lclose 30"));
    EXPECT_TRUE(g.wait_log(1, "Lost connection to process bound to commsrv id 8"));
    EXPECT_TRUE(g.wait_log(1, "Lost connection to process bound to commsrv id 9"));
    // Node 2 no longer delivers to id 8.
    ASSERT_TRUE(ask(0, "lreq 20 8 10 46 0 2 x", "LOCAL 20 reply ANSWER 8 46"));
    EXPECT_EQ("LOCAL 20 reply ANSWER 8 46 0 1 2:2:", last(0, "LOCAL 20 reply ANSWER 8 46"));

    // A 20-byte request and a payload outside the message: status 1.
    ASSERT_TRUE(ask(0, "lraw 20 0000000300000007000000100000002f00000020",
                    "LOCAL 20 reply ANSWER 7 47 1 0"));
    ASSERT_TRUE(ask(0, "lraw 20 000000030000000700000010000000300000002000000000000000200000ff00",
                    "LOCAL 20 reply ANSWER 7 48 1 0"));
    EXPECT_TRUE(g.wait_log(0, "Refusing relay request of 20 bytes from lcomm port 20: shorter than a relay request"));
    EXPECT_TRUE(g.wait_log(0, "Refusing relay request of 32 bytes from lcomm port 20: payload outside the message"));

    // One-way to an id nobody bound: the remote nodes only log.
    ASSERT_TRUE(g.cmd(0, "lreq 20 55 1 49 0 all nobody"));
    EXPECT_TRUE(g.wait_log(1, "Unable to deliver message, no local process bound to id 55"));
    EXPECT_TRUE(g.wait_log(2, "Unable to deliver message, no local process bound to id 55"));
    EXPECT_EQ(0, g.count_output(0, "ANSWER 55"));
    for (int i : {0, 1, 2})
        EXPECT_EQ(0, ::kill(g.pid(i), 0)) << i;
}

} // namespace
