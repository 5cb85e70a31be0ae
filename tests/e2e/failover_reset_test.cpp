// A hung owner whose network monitor hangs too (FailoverCluster: three
// members, a client on the package subnet). Package P (nodes 1-3 in that
// order) runs on node 1 with its address. Node 1's hxcored and its hxlinkd
// are stopped together: no daemon of the node can take P's address off,
// the node's reset does. The cluster's scan of every node's addresses
// (node_scan.h, apart from the product) never sees the address on two
// nodes at once, nor on node 1 once the survivors have formed; the
// device's record puts the reset's completion before the formation, and
// the test itself removes nothing.
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;

const auto kChange = 90s;

// The scan's series of member i holding address.
hmtest::ScanSeries held_by(const FailoverCluster &f, int i, const std::string &address)
{
    const hmtest::ScanRecord r = f.scan().record();
    auto it = r.addresses.find({i, address});
    return it == r.addresses.end() ? hmtest::ScanSeries{} : it->second;
}

// The pid of the program named comm in member i's reset group, -1 none.
pid_t group_member_named(FailoverCluster &f, int i, const std::string &comm)
{
    std::istringstream procs(hmtest::slurp(f.c.reset_group(i) + "/cgroup.procs"));
    for (pid_t p; procs >> p;) {
        std::string name = hmtest::slurp("/proc/" + std::to_string(p) + "/comm");
        if (name == comm + "\n")
            return p;
    }
    return -1;
}

TEST(FailoverReset, AStoppedOwnerAndMonitorLoseTheAddressAtTheReset)
{
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}});
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, kChange)) << f.history_text();
    const pid_t monitor = group_member_named(f, 0, "hxlinkd");
    ASSERT_GT(monitor, 0) << "no hxlinkd in node 1's reset group";
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const std::vector<size_t> marks = f.log_marks();
    const std::string address = f.address("P");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        auto s = held_by(f, 0, address);
        return !s.empty() && s.back().value == "1";
    })) << hmtest::to_string(f.scan().record());

    ASSERT_EQ(0, kill(monitor, SIGSTOP));
    ASSERT_TRUE(f.signal_daemon(0, SIGSTOP));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, kChange)) << f.history_text() << f.h.log(1);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        auto s = held_by(f, 1, address);
        return !s.empty() && s.back().value == "1";
    })) << hmtest::to_string(f.scan().record());

    // The reset, by the device's record and by the scan, was complete
    // (processes ended, the address off node 1) before the survivors
    // formed.
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    // Node 1 held the address once (up to then), node 3 never, node 2 only
    // once node 1 no longer could have (record_holds).
    EXPECT_EQ(1u, hmtest::spans_of(held_by(f, 0, address), "1").size()) << hmtest::to_string(f.scan().record());
    EXPECT_TRUE(hmtest::spans_of(held_by(f, 2, address), "1").empty()) << hmtest::to_string(f.scan().record());
    EXPECT_TRUE(f.record_holds());
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    const std::string fired = hmtest::slurp(f.c.state_file(0) + ".log");
    EXPECT_NE(std::string::npos, fired.find("deadman: took off 1 package addresses")) << fired;
}

} // namespace
