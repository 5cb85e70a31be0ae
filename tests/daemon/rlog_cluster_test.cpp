// The remote log and nacks between three harness nodes (the
// group-messaging test program with the daemon modules).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/support/harness.h"
#include "gmsg/support/gmsg_nodes.h"
#include "support/wait.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

TEST(RemoteLog, LinesReachEveryNodeWithTheSendersNameAndBadRecordsAreDropped)
{
    TestCluster c(3);
    GmsgNodes g(c);
    for (int i = 0; i < c.size(); i++)
        ASSERT_TRUE(g.start_with_modules(i));
    ASSERT_TRUE(g.form(1, {0, 1, 2}, 60s));
    std::string a = "(" + c.hostname(0) + ") ";

    ASSERT_TRUE(g.cmd(0, "rlog 1 package pkg1 started"));
    for (int i : {1, 2})
        EXPECT_TRUE(g.wait_log(i, a + "package pkg1 started\n")) << i;
    EXPECT_TRUE(g.wait_log(0, "package pkg1 started\n"));
    EXPECT_EQ(0, g.count_log(0, a + "package pkg1 started"));

    // Conversions in a received text are logged literally.
    ASSERT_TRUE(g.cmd(0, "rlog 1 literal %s and %d"));
    EXPECT_TRUE(g.wait_log(1, a + "literal %s and %d\n"));

    // A long line arrives cut to 199 characters, prefix included.
    ASSERT_TRUE(g.cmd(0, "rlog 1 " + std::string(300, 'L')));
    std::string cut = a + std::string(199 - a.size(), 'L');
    EXPECT_TRUE(g.wait_log(2, cut));
    EXPECT_EQ(0, g.count_log(2, cut + "L"));

    // A masked level neither logs nor sends.
    ASSERT_TRUE(g.cmd(0, "rlogmask 1"));
    ASSERT_TRUE(g.cmd(0, "rlog 2 secret level two"));
    ASSERT_TRUE(g.cmd(0, "rlog 0 after the masked line"));
    EXPECT_TRUE(g.wait_log(1, a + "after the masked line"));
    for (int i : {0, 1, 2})
        EXPECT_EQ(0, g.count_log(i, "secret level two")) << i;

    // A text beyond the record is discarded; the node goes on.
    ASSERT_TRUE(g.cmd(0, "rlograw 2 16 500 oops"));
    EXPECT_TRUE(g.wait_log(1, "Discarding a remote log record from node 1 (text 16+500"));
    EXPECT_EQ(0, g.count_log(1, "oops"));
    ASSERT_TRUE(g.cmd(2, "rlog 0 still here"));
    EXPECT_TRUE(g.wait_log(1, "(" + c.hostname(2) + ") still here"));

    // A refused message comes back as a nack with its first 20 bytes.
    ASSERT_TRUE(g.cmd(1, "bind 12 nack"));
    ASSERT_TRUE(g.cmd(0, "bind 12 hex"));
    const std::string head = "7fffffff00000001000000010000000000000000000000010000000000000000";
    ASSERT_TRUE(g.cmd(0, "send 12 1 0 2 abcdefghijklmnopqrstuvwxyz"));
    EXPECT_TRUE(g.wait_output(0, "HEX 2 55 " + head + "6162636465666768696a6b6c6d6e6f7071727374000000\n"));
    ASSERT_TRUE(g.cmd(0, "send 12 1 0 2 abc"));
    EXPECT_TRUE(g.wait_output(0, "HEX 2 55 " + head + "61626300" + std::string(32, '0') + "000000\n"));
    if (HasFailure())
        c.dump_logs();
}

} // namespace
