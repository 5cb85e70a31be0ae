// The network monitor watching the second network of three harness nodes:
// real hxcfgd, hxcored, hxprocd and hxlinkd on each, heartbeats on the
// first network, IP monitoring on the second, polled every second (so an
// address is judged down on its 8th pass without replies, and up again on
// its 8th pass in a row with them). A fourth namespace on both networks
// stays outside the cluster. Read back: each node's interface and subnet
// entries through its cluster daemon, and its monitor's log (level 5: every
// pass, reply and verdict, time-stamped to the millisecond).
//
// - Node 2 unplugged from the second network: 8 passes after its last good
//   one, 8 to 9 s after its last reply, node 2 publishes the subnet down and
//   its interface with failure bit 1; nodes 0 and 1 keep theirs up and the
//   membership stays. Plugged in again: up on the 8th pass in a row with
//   replies, the bit cleared.
// - Node 1's port taken down (its carrier gone): the first pass after it
//   publishes the interface with bit 2 and the subnet down, and no IP
//   verdict follows; the port up again, its address is unknown, then good.
// - The fourth namespace's address added online as the subnet's polling
//   target: every member turns to target polling; the address deleted,
//   every member publishes the subnet down on its 8th pass without replies.
// - NETWORK_POLLING_INTERVAL changed online from 1 s to 2 s: the wait under
//   way ends after its second, the waits from the next pop on take two.
//
// Every wait is bounded (a formation 90 s, a change 60 s); the pass counts
// come from the log, the times from its stamps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/hxlinkd_nodes.h"
#include "e2e/support/pkg_subnet_net.h"
#include "netsen/hxlinkd_sdb.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::LogLine;
using hmtest::TestCluster;

const auto kForm = 90s;
const auto kChange = 60s;
constexpr int kMembers = 3;
constexpr int kOutside = 3; // the fourth namespace
constexpr int kNet = 1;     // the monitored network's bridge
// Words of the entries' global parts.
constexpr size_t kIntfStatus = 32, kIntfFailure = 76, kSubnetStatus = 20;
const std::string kPop = "Polling timer popped.";
const std::string kFormed = "nodes have formed a new cluster";

double wall()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Lines in [from, to) holding what.
size_t count_lines(const std::vector<LogLine> &lines, const std::string &what, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t k = from; k < to && k < lines.size(); k++)
        n += lines[k].has(what);
    return n;
}

// The last echo reply to local before line end: a received message that is
// not answered (a request is followed by the line of its answer); -1 when
// there is none.
long last_reply_to(const std::vector<LogLine> &lines, const std::string &local, size_t end)
{
    for (size_t k = std::min(end, lines.size()); k-- > 0;)
        if (lines[k].has("Receiving message from ") && lines[k].has(" to " + local + " on subnet") &&
            (k + 1 >= lines.size() || !lines[k + 1].has("Sending back polling reply")))
            return long(k);
    return -1;
}

// The index of the line that holds offset mark of text.
size_t line_at(const std::string &text, size_t mark)
{
    size_t n = 0;
    for (size_t k = 0; k < mark && k < text.size(); k++)
        n += text[k] == '\n';
    return n;
}

class HxlinkdMonitor : public ::testing::Test {
  protected:
    TestCluster c{4, 2};
    HxcoredNodes h{c};

    std::string subnet() const { return c.subnet4(kNet); }
    std::string addr(int i) const { return c.addr4(i, kNet); }
    std::string log(int i) const { return hmtest::slurp(hmtest::hxlinkd_log_path(c, i)); }
    uint32_t subnet_status(int i) { return hmtest::net_entry_word(c, i, HXLINKD_SDB_SUBNET, subnet(), kSubnetStatus); }
    uint32_t intf(int i, size_t word) { return hmtest::net_entry_word(c, i, HXLINKD_SDB_INTF, "lan/eth1", word); }
    static bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = kChange)
    {
        return hmtest::wait_until(limit, [&] {
            if (pred())
                return true;
            usleep(100000);
            return false;
        });
    }
    // Until node i's log holds what after offset from.
    bool wait_log(int i, const std::string &what, size_t from, std::chrono::milliseconds limit = kChange) const
    {
        return wait_for([&] { return log(i).find(what, from) != std::string::npos; }, limit);
    }
    // Until node i's log holds n more polling passes after offset from.
    bool wait_pops(int i, size_t n, size_t from) const
    {
        return wait_for([&] { return hmtest::count_of(log(i), kPop, from) >= n; });
    }

    void SetUp() override
    {
        h.set_members(kMembers);
        h.use_hxcfgd();
        h.set_hw_path("lan/eth0");
        h.set_network_polling_us(1000000);
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_monitored_subnet(b, c, kMembers, kNet); });
        for (int i = 0; i < kMembers; i++)
            ASSERT_TRUE(hmtest::install_hxlinkd(c, i, 5));
        h.start_all(kMembers);
        for (int i = 0; i < kMembers; i++) {
            ASSERT_TRUE(h.wait_log(i, std::to_string(kMembers) + " " + kFormed, kForm)) << h.log(i);
            ASSERT_TRUE(wait_for([&] { return hmtest::has_log_line(log(i), "Ready"); })) << log(i) << h.log(i);
        }
        // Each address judged on replies, and published up.
        for (int i = 0; i < kMembers; i++) {
            ASSERT_TRUE(wait_log(i, "IP looks good: " + addr(i) + "\n", 0)) << log(i);
            ASSERT_TRUE(wait_for([&] { return subnet_status(i) == HXLINKD_STATUS_UP; })) << log(i);
        }
    }
};

TEST_F(HxlinkdMonitor, PublishesWhatItsPassesFindOnTheMonitoredNetwork)
{
    size_t formations[kMembers];
    for (int i = 0; i < kMembers; i++)
        formations[i] = h.count_log(i, kFormed);
    const std::string down = "Subnet " + subnet() + " down\n", up = "Subnet " + subnet() + " up\n";

    // Node 2 unplugged: an IP failure on node 2 only.
    size_t mark[kMembers];
    for (int i = 0; i < kMembers; i++)
        mark[i] = log(i).size();
    c.cut(2, kNet);
    ASSERT_TRUE(wait_for([&] { return subnet_status(2) == HXLINKD_STATUS_DOWN; })) << log(2);
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_DOWN), intf(2, kIntfStatus));
    EXPECT_EQ(uint32_t(HXLINKD_FAIL_IP), intf(2, kIntfFailure));
    {
        const std::string text = log(2);
        std::vector<LogLine> lines = hmtest::log_lines(text);
        size_t verdict = hmtest::first_line_with(lines, down, line_at(text, mark[2]));
        ASSERT_LT(verdict, lines.size()) << log(2);
        long good = hmtest::last_line_with(lines, "IP looks good: " + addr(2) + "\n", verdict);
        long reply = last_reply_to(lines, addr(2), verdict);
        ASSERT_GE(good, 0) << log(2);
        ASSERT_GE(reply, 0) << log(2);
        EXPECT_EQ(8u, count_lines(lines, kPop, size_t(good), verdict)) << log(2);
        EXPECT_EQ(1u, count_lines(lines, "IP address " + addr(2) + " has max misses of polling replies 8.", size_t(good),
                                  verdict + 1))
            << log(2);
        // (Stamps are whole milliseconds, truncated; the timers count in
        // ticks of 10 ms.)
        double after_reply = lines[verdict].t - lines[size_t(reply)].t;
        EXPECT_GE(after_reply, 7.98) << log(2);
        EXPECT_LT(after_reply, 10.0) << log(2);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), subnet_status(i)) << log(i);
        EXPECT_EQ(0u, intf(i, kIntfFailure));
        EXPECT_EQ(std::string::npos, log(i).find(down, mark[i])) << log(i);
    }

    // Plugged in again: up on the 8th pass in a row with replies.
    mark[2] = log(2).size();
    c.heal(2, kNet);
    ASSERT_TRUE(wait_for([&] { return subnet_status(2) == HXLINKD_STATUS_UP; })) << log(2);
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), intf(2, kIntfStatus));
    EXPECT_EQ(0u, intf(2, kIntfFailure));
    {
        std::vector<LogLine> lines = hmtest::log_lines(log(2), mark[2]);
        size_t recovered = hmtest::first_line_with(lines, addr(2) + " recovered.\n");
        ASSERT_LT(recovered, hmtest::first_line_with(lines, up)) << log(2);
        // The run of passes with replies that ended in the recovery: after
        // the last pass without.
        long miss = hmtest::last_line_with(lines, "IP " + addr(2) + " missed ", recovered);
        size_t run = size_t(miss + 1);
        const std::string trying = "IP address " + addr(2) + " is trying to recover";
        size_t first_try = hmtest::first_line_with(lines, trying, run);
        EXPECT_EQ(7u, count_lines(lines, trying, run, recovered)) << log(2);
        EXPECT_EQ(7u, count_lines(lines, kPop, first_try, recovered)) << log(2);
    }

    // Node 1's carrier gone: a link failure, seen by the first pass after.
    mark[1] = log(1).size();
    c.cut(1, kNet, TestCluster::Cut::link_down);
    const double cut_done = wall();
    ASSERT_TRUE(wait_for([&] { return intf(1, kIntfFailure) == HXLINKD_FAIL_LINK; })) << log(1);
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_DOWN), intf(1, kIntfStatus));
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_DOWN), subnet_status(1));
    {
        std::vector<LogLine> lines = hmtest::log_lines(log(1), mark[1]);
        size_t report = hmtest::first_line_with(lines, "eth1 failed.\n");
        ASSERT_LT(report, lines.size()) << log(1);
        size_t later_pops = 0;
        for (size_t k = 0; k < report; k++)
            later_pops += lines[k].has(kPop) && lines[k].t >= cut_done + 0.001;
        EXPECT_LE(later_pops, 1u) << log(1);
    }
    // Passes with the link down change nothing at the IP layer.
    ASSERT_TRUE(wait_pops(1, 3, log(1).size())) << log(1);
    EXPECT_EQ(uint32_t(HXLINKD_FAIL_LINK), intf(1, kIntfFailure));
    EXPECT_EQ(std::string::npos, log(1).find(addr(1) + " failed.", mark[1])) << log(1);

    // The port up again: interface and subnet up, the address unknown,
    // then good.
    mark[1] = log(1).size();
    c.heal(1, kNet);
    ASSERT_TRUE(wait_for([&] { return intf(1, kIntfStatus) == HXLINKD_STATUS_UP; })) << log(1);
    EXPECT_EQ(0u, intf(1, kIntfFailure));
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), subnet_status(1));
    const std::string unknown = "IP " + addr(1) + " is being switched or recovered. Setting its status to UNKNOWN.";
    ASSERT_TRUE(wait_log(1, unknown, mark[1])) << log(1);
    size_t unknown_at = log(1).find(unknown, mark[1]);
    ASSERT_TRUE(wait_log(1, "IP looks good: " + addr(1) + "\n", unknown_at)) << log(1);
    EXPECT_EQ(std::string::npos, log(1).find(addr(1) + " failed.", mark[1])) << log(1);
    for (int i : {0, 2})
        EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), subnet_status(i)) << log(i);

    // The fourth namespace's address as the polling target: every member
    // polls it, and loses it with the address.
    const std::string target = c.addr4(kOutside, kNet);
    for (int i = 0; i < kMembers; i++)
        mark[i] = log(i).size();
    ASSERT_EQ(0, hmtest::commit_applied_change(
                     c, 0, [&](cl_config_handle *ch) { return hmtest::add_polling_target(ch, subnet(), target); }));
    size_t polled[kMembers];
    for (int i = 0; i < kMembers; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        ASSERT_TRUE(wait_log(i, "Adding new polling target " + target + " to subnet " + subnet() + ".", mark[i]))
            << log(i);
        ASSERT_TRUE(wait_log(i, "Subnet " + subnet() + " is target polling.", mark[i])) << log(i);
        // Good on the target's replies.
        ASSERT_TRUE(wait_for([&] {
            polled[i] = log(i).find("Sent poll msg from ip " + addr(i) + " to its target " + target, mark[i]);
            return polled[i] != std::string::npos;
        })) << log(i);
        ASSERT_TRUE(wait_log(i, "IP looks good: " + addr(i) + "\n", polled[i])) << log(i);
        EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), subnet_status(i));
    }
    for (int i = 0; i < kMembers; i++)
        mark[i] = log(i).size();
    ASSERT_EQ(0, c.run(kOutside, {"ip", "addr", "del", target + "/24", "dev", "eth1"}).status);
    for (int i = 0; i < kMembers; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        ASSERT_TRUE(wait_for([&] { return subnet_status(i) == HXLINKD_STATUS_DOWN; })) << log(i);
        EXPECT_EQ(uint32_t(HXLINKD_FAIL_IP), intf(i, kIntfFailure));
        const std::string text = log(i);
        std::vector<LogLine> lines = hmtest::log_lines(text);
        size_t verdict = hmtest::first_line_with(lines, down, line_at(text, mark[i]));
        ASSERT_LT(verdict, lines.size()) << log(i);
        long good = hmtest::last_line_with(lines, "IP looks good: " + addr(i) + "\n", verdict);
        ASSERT_GE(good, 0) << log(i);
        EXPECT_EQ(8u, count_lines(lines, kPop, size_t(good), verdict)) << log(i);
        EXPECT_EQ(1u, count_lines(lines, "IP address " + addr(i) + " has max misses of polling replies 8.",
                                  size_t(good), verdict + 1))
            << log(i);
    }

    // The membership never changed.
    for (int i = 0; i < kMembers; i++) {
        EXPECT_EQ(formations[i], h.count_log(i, kFormed)) << h.log(i);
        EXPECT_FALSE(HxcoredNodes::gone(h.pid(i))) << h.log(i);
    }
}

TEST_F(HxlinkdMonitor, ChangedPollingIntervalAppliesAfterTheNextPop)
{
    const std::string set1 = "Set network polling timer to 1000000.", set2 = "Set network polling timer to 2000000.";
    size_t mark[kMembers];
    for (int i = 0; i < kMembers; i++)
        mark[i] = log(i).size();
    ASSERT_EQ(0, hmtest::commit_applied_change(
                     c, 1, [&](cl_config_handle *ch) { return hmtest::set_network_polling_interval(ch, 2000000); }));
    for (int i = 0; i < kMembers; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        ASSERT_TRUE(wait_log(i, set2, mark[i])) << log(i);
        ASSERT_TRUE(wait_pops(i, 2, log(i).find(set2, mark[i]))) << log(i);
        std::vector<LogLine> lines = hmtest::log_lines(log(i));
        size_t first2 = hmtest::first_line_with(lines, set2);
        ASSERT_LT(first2, lines.size());
        // The pop that armed the new interval.
        long pop_at = hmtest::last_line_with(lines, kPop, first2);
        ASSERT_GE(pop_at, 0) << log(i);
        const size_t pop = size_t(pop_at);
        // The arming of the wait under way when the change came (at a pop,
        // or at the start).
        long armed = hmtest::last_line_with(lines, set1, pop);
        ASSERT_GE(armed, 0) << log(i);
        EXPECT_EQ(first2, hmtest::first_line_with(lines, "Set network polling", size_t(armed) + 1)) << log(i);
        size_t after = hmtest::first_line_with(lines, kPop, first2);
        ASSERT_LT(after, lines.size());
        EXPECT_EQ(hmtest::first_line_with(lines, set2, after), hmtest::first_line_with(lines, "Set network polling", after))
            << log(i);
        // The wait under way when the change came kept its second (a wait
        // re-armed at the change would have ended 2 s after it or later).
        // (The timers count in ticks of 10 ms: a wait can end a tick early.)
        double pending = lines[pop].t - lines[size_t(armed)].t;
        EXPECT_GE(pending, 0.98) << log(i);
        EXPECT_LT(pending, 2.0) << log(i);
        EXPECT_GE(lines[after].t - lines[pop].t, 1.98) << log(i);
    }
}

} // namespace
