// Forming and bad peers on four harness nodes of which the cluster
// configuration names three (real hxcfgd and hxcored on each): the three
// form one cluster within a bound derived from the timing (their status
// entries, read through the status-database client on each node and
// through node 1's command server, hold one incarnation with the three),
// and the fourth host, whose own configuration names it as member 4, is
// refused: its heartbeats are discarded as from an unknown member and it
// never becomes a member. Then datagrams and frames from outside and a
// member's address claiming another member's id change no membership
// state.
//
// Timings: member timeout 2 s, heartbeat interval 0.25 s.
#include <gtest/gtest.h>
#include <stddef.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "cm2/cm2.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::FaultCluster;
using hmtest::formed_any;
using hmtest::formed_line;

// The daemons' start waits up to 30 s for the configuration daemons of the
// other nodes; formation then takes the autostart round (a few member
// timeouts). Both with a wide margin for a loaded, sanitized run.
const auto kForm = 150s;
// Several heartbeat intervals and a reformation time: long enough that a
// membership change caused by the bad traffic would have been logged.
const auto kQuiet = 8s;

TEST(FaultForm, ThreeFormAndTheUnconfiguredFourthIsRefused)
{
    FaultCluster f(4, 3);
    f.start_all();
    ClusterStatus formed;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, kForm, &formed)) << f.h.log(0);
    EXPECT_EQ(3u, formed.member_count);
    // Node 1's command server fetches each other node's own entry: the same.
    for (int i : {1, 2}) {
        ClusterStatus fetched;
        EXPECT_TRUE(f.status_through(0, i, &fetched)) << "node " << i << "\n" << f.h.log(0);
        EXPECT_EQ(hmtest::to_string(formed), hmtest::to_string(fetched)) << "node " << i;
    }
    const std::string three = "The new active cluster membership is: " + f.c.hostname(0) + "(id=1), " +
                              f.c.hostname(1) + "(id=2), " + f.c.hostname(2) + "(id=3)\n";
    for (int i = 0; i < 3; i++) {
        std::string t = f.h.log(i);
        EXPECT_NE(std::string::npos, t.find(three)) << t;
        EXPECT_NE(std::string::npos, t.find("Leaving safety time on")) << t;
    }
    // The three formed within the bound of their timing from the first
    // start: the wait for the configuration daemons (30 s) and a few
    // member timeouts of autostart.
    double t0 = hmtest::first_time_of(f.h.log(0), "Global log File changed to");
    double t1 = hmtest::first_time_of(f.h.log(0), formed_line(3, 1));
    ASSERT_GT(t0, 0);
    ASSERT_GT(t1, 0);
    EXPECT_LT(t1 - t0, 30 + 10 * 2 + 10) << f.h.log(0);
    // Every one of the three refuses the outsider's messages.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(f.h.wait_log(i, "Receving a UDP message from unknown member 4, discarding\n", kForm))
            << "node " << i << "\n"
            << f.h.log(i);
    // ... and it never became a member anywhere (a wait that ends early
    // only when it does, or a member re-forms).
    auto admitted = [&](int i) {
        std::string t = f.h.log(i);
        return hmtest::count_of(t, "4 nodes have formed") != 0 ||
               hmtest::count_of(t, "nodes have formed a new cluster") != 1 || t.find("(id=4)") != std::string::npos;
    };
    EXPECT_FALSE(hmtest::wait_until(kQuiet, [&] { return admitted(0) || admitted(1) || admitted(2); }));
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(admitted(i)) << f.h.log(i);
    EXPECT_EQ(0u, f.h.count_log(3, "4 nodes have formed")) << f.h.log(3);

    // Bad peers. The outsider (node 4) sends a member reset and a
    // membership request in member 2's name, and a frame by TCP; node 1
    // (a member's address) claims member 3's id. Nothing changes.
    auto reset = [](uint32_t sender) {
        return hmtest::msg_framed(hmtest::gmsg_frame(hmtest::gmsg_hdr(MEMBER_RESET_OP, sender, 1, 0)));
    };
    auto request = [](uint32_t sender) {
        return hmtest::msg_framed(hmtest::gmsg_frame(hmtest::gmsg_hdr(REQUEST_OP, sender, 1000000, CM2_GMSG_PORT),
                                                     std::vector<uint8_t>(64, 0xA5)));
    };
    size_t discarded_before[3];
    const std::string outside = "Unexpected HB from a non-cluster member ";
    for (int i = 0; i < 3; i++)
        discarded_before[i] = f.h.count_log(i, outside);
    for (int i = 0; i < 3; i++) {
        for (uint32_t claimed : {1u, 2u, 3u}) {
            EXPECT_TRUE(f.send_datagram(3, f.c.addr4(i), 5300, reset(claimed)));
            EXPECT_TRUE(f.send_datagram(3, f.c.addr4(i), 5300, request(claimed)));
        }
        EXPECT_TRUE(f.send_stream(3, f.c.addr4(i), 5300, request(2)));
    }
    // Node 1 in member 3's name, to nodes 2 and 3 (node 3 drops a message
    // in its own name without a word). Every node has discarded at least
    // the outsider's four in the names of the two other members.
    for (int i : {1, 2}) {
        EXPECT_TRUE(f.send_datagram(0, f.c.addr4(i), 5300, reset(3)));
        EXPECT_TRUE(f.send_datagram(0, f.c.addr4(i), 5300, request(3)));
    }
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(20s, [&] { return f.h.count_log(i, outside) >= discarded_before[i] + 4; }))
            << "node " << i << "\n"
            << f.h.log(i);
    EXPECT_NE(std::string::npos, f.h.log(1).find(outside + f.c.addr4(0))) << f.h.log(1);
    EXPECT_NE(std::string::npos, f.h.log(0).find(outside + f.c.addr4(3))) << f.h.log(0);
    // Quiet for a while: a wait that ends early only when a node re-forms,
    // leaves or ends.
    auto disturbed = [&](int i) {
        std::string t = f.h.log(i);
        size_t formed = t.find(formed_line(3, 1));
        return formed == std::string::npos || hmtest::count_of(t, "nodes have formed a new cluster") != 1 ||
               t.find("left the cluster") != std::string::npos ||
               t.find("is REFORMING", formed) != std::string::npos || hmtest::HxcoredNodes::gone(f.h.pid(i));
    };
    EXPECT_FALSE(hmtest::wait_until(kQuiet, [&] { return disturbed(0) || disturbed(1) || disturbed(2); }));
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(disturbed(i)) << f.h.log(i);
    // The status entries still hold the first membership.
    EXPECT_TRUE(f.wait_status({0, 1, 2}, 1, {1, 2, 3}, 30s)) << f.h.log(0);
}

} // namespace
