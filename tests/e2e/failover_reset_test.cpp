// A hung owner whose network monitor hangs too (FailoverCluster: three
// members, a client on the package subnet). Package P (nodes 1-3 in that
// order) runs on node 1 with its address. Node 1's hxcored and its hxlinkd
// are stopped together: no daemon of the node can take P's address off,
// the node's reset does. A scan of every member's addresses every 10 ms
// (getifaddrs in each member's namespace, apart from the product) never
// sees the address on two members at once, nor on node 1 once the
// survivors have formed; the device's record puts the reset's completion
// before the formation, and the test itself removes nothing.
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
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

double scan_wall_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Whether an interface of the calling process's namespace holds addr.
bool scan_holds(in_addr_t addr)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (ifaddrs *a = all; a && !found; a = a->ifa_next)
        found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr == addr;
    freeifaddrs(all);
    return found;
}

// Every member's addresses scanned every 10 ms, each member by a process
// in its namespace: per member the times it saw the address ("1 <time>")
// and saw it gone ("0 <time>"), at each change.
class AddressScan {
public:
    AddressScan(FailoverCluster &f, const std::string &address) : dir_(f.c.root_dir())
    {
        in_addr_t a = inet_addr(address.c_str());
        for (int i = 0; i < f.members(); i++) {
            const std::string out = path(i), stop = dir_ + "/scan.stop";
            pid_t p = fork();
            if (p == 0) {
                if (f.c.enter(i) != 0)
                    _exit(2);
                int last = -1;
                // Bounded: 10 minutes, or until the stop file appears.
                for (int round = 0; round < 60000 && access(stop.c_str(), F_OK) != 0; round++) {
                    int now = scan_holds(a) ? 1 : 0;
                    if (now != last) {
                        char line[64];
                        int n = snprintf(line, sizeof line, "%d %.6f\n", now, scan_wall_now());
                        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                        if (fd >= 0 && write(fd, line, size_t(n)) == n)
                            last = now;
                        if (fd >= 0)
                            close(fd);
                    }
                    usleep(10000);
                }
                _exit(0);
            }
            pids_.push_back(p);
        }
    }
    ~AddressScan() { stop(); }
    void stop()
    {
        std::ofstream(dir_ + "/scan.stop").close();
        for (pid_t p : pids_)
            if (p > 0)
                waitpid(p, nullptr, 0);
        pids_.clear();
    }
    // Member i's changes, in order: (held, time).
    std::vector<std::pair<int, double>> changes(int i) const
    {
        std::vector<std::pair<int, double>> out;
        std::istringstream in(hmtest::slurp(path(i)));
        int held = 0;
        double t = 0;
        while (in >> held >> t)
            out.push_back({held, t});
        return out;
    }
    std::string text(int n) const
    {
        std::string t;
        for (int i = 0; i < n; i++)
            t += "member " + std::to_string(i) + ":\n" + hmtest::slurp(path(i));
        return t;
    }

private:
    std::string path(int i) const { return dir_ + "/scan." + std::to_string(i); }
    std::string dir_;
    std::vector<pid_t> pids_;
};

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
    std::vector<size_t> marks;
    for (int i = 0; i < 3; i++)
        marks.push_back(f.h.log(i).size());
    AddressScan scan(f, f.address("P"));
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        auto c = scan.changes(0);
        return !c.empty() && c.back().first == 1;
    })) << scan.text(3);

    ASSERT_EQ(0, kill(monitor, SIGSTOP));
    ASSERT_TRUE(f.signal_daemon(0, SIGSTOP));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, kChange)) << f.history_text() << f.h.log(1);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        auto c = scan.changes(1);
        return !c.empty() && c.back().first == 1;
    })) << scan.text(3);
    scan.stop();

    double formed = -1;
    for (int i : {1, 2}) {
        double t = hmtest::first_time_of(f.h.log(i), " nodes have formed a new cluster", marks[size_t(i)]);
        if (t > 0 && (formed < 0 || t < formed))
            formed = t;
    }
    ASSERT_GT(formed, 0);
    // Node 1 was last seen holding the address before the survivors
    // formed, and never again.
    const auto gone = scan.changes(0);
    ASSERT_GE(gone.size(), 2u) << scan.text(3);
    EXPECT_EQ(0, gone.back().first) << scan.text(3);
    EXPECT_EQ(2u, gone.size()) << scan.text(3);
    EXPECT_LT(gone.back().second, formed) << std::fixed << "formed at " << formed << "\n" << scan.text(3);
    // Node 2 was first seen holding it only after node 1 was seen without
    // it (scans 10 ms apart, so this side errs towards an overlap), and
    // node 3 never.
    const auto got = scan.changes(1);
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.back().second, gone.back().second) << scan.text(3);
    for (const auto &c : scan.changes(2))
        EXPECT_EQ(0, c.first) << scan.text(3);
    // The device's own record: the reset complete before the formation.
    deadman_soft_state after{};
    ASSERT_TRUE(f.h.safety(0, &after));
    EXPECT_GT(after.resets, before.resets);
    EXPECT_LE(int64_t(std::ceil(hmtest::ticks_to_wall(after.last_reset_ticks) * 1000)),
              int64_t(std::llround(formed * 1000)));
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    const std::string fired = hmtest::slurp(f.c.state_file(0) + ".log");
    EXPECT_NE(std::string::npos, fired.find("deadman: took off 1 package addresses")) << fired;
}

} // namespace
