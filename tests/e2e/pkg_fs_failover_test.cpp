// Packages with a file system on a disk the nodes share, run by the
// shipped scripts on the failover scenarios' cluster (three members with
// the real daemons, a client on the package subnet): an ext4 file system
// on a loop device of the test, which each node mounts in its own mount
// namespace on the same directory.
//  - P (file system, address, service writing each answer to the file
//    system before sending it): an answer the client got from node 1 is
//    read from the file system on node 2 after node 1's hxcored was killed
//    and P failed over; an independent scan of the nodes' mount tables
//    every 10 ms saw it mounted on node 1, then on node 2, never on two
//    nodes at once (node 1's reset took it off, as a reboot would), and
//    the reset was complete before the others formed (safe_change), the
//    address on one node at a time (record_holds);
//  - Q (file system, address, an external script that fails to start):
//    the start fails at the third module, the address and then the file
//    system are taken off again (node 1's interfaces and mount table read
//    independently; the cluster's scan never saw the address on another
//    node), the package stays halted with switching disabled, and its log
//    names the module that failed.
//
// Timings: member timeout 2 s; every wait allows several reformations.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/support/loop_device.h"
#include "e2e/support/failover_cluster.h"
#include "pkg/pkg.h"
#include "support/fork_gate.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using hmtest::FailoverPackage;

const auto kChange = 90s;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// An ext4 file system on a loop device of its own and a mount point for
// it, both gone at the end.
struct SharedDisk {
    hmtest::LoopDevice loop{32u << 20};
    std::string dir;
    SharedDisk()
    {
        char tmpl[] = "/tmp/pkg_fs_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("no mount point");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        if (hmtest::run_command({"mkfs.ext4", "-q", "-F", loop.path()}).status != 0)
            throw std::runtime_error("mkfs.ext4 failed on " + loop.path());
    }
    ~SharedDisk() { rmdir(dir.c_str()); }
};

// Whether dir is a mount point in the mount namespace of process pid.
bool mounted_in(pid_t pid, const std::string &dir)
{
    std::istringstream in(hmtest::slurp("/proc/" + std::to_string(pid) + "/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string id, parent, dev, root, point;
        if (w >> id >> parent >> dev >> root >> point && point == dir)
            return true;
    }
    return false;
}

// Reads the mount tables of the members every 10 ms, from the processes
// that hold their namespaces, until stopped: on which nodes dir was ever
// mounted, and whether two nodes ever had it at once.
class MountScan {
public:
    MountScan(FailoverCluster &f, const std::string &dir) : seen_(size_t(f.members()))
    {
        std::vector<pid_t> anchors;
        for (int i = 0; i < f.members(); i++)
            anchors.push_back(f.c.anchor(i));
        t_ = std::thread([this, anchors, dir] {
            while (!stop_) {
                {
                    hmtest::ForkPass pass; // the round allocates: the test's forks wait for it
                    std::string on;
                    int count = 0;
                    for (size_t i = 0; i < anchors.size(); i++)
                        if (mounted_in(anchors[i], dir)) {
                            seen_[i] = true;
                            count++;
                            on += " " + std::to_string(i + 1);
                        }
                    if (count > 1 && twice_.empty())
                        twice_ = "mounted on nodes" + on;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~MountScan() { finish(); }
    void finish()
    {
        stop_ = true;
        if (t_.joinable())
            t_.join();
    }
    bool seen(int i) const { return seen_[size_t(i)]; }
    const std::string &twice() const { return twice_; }

private:
    std::vector<bool> seen_;
    std::string twice_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

TEST(PackageFileSystem, AnAnswerWrittenBeforeTheOwnersLossIsReadOnTheAdoptiveNodeAndTheDiskIsNeverMountedTwice)
{
    SharedDisk disk;
    FailoverPackage p{"P", 1, {0, 1, 2}, 60};
    p.fs_device = disk.loop.path();
    p.fs_directory = disk.dir;
    FailoverCluster f(3, {p});
    MountScan scan(f, disk.dir);
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, kChange)) << f.history_text() << hmtest::slurp(f.trace_path());
    const std::string answer = f.ask("P");
    ASSERT_EQ(0, f.answered_by("P")) << answer;
    EXPECT_TRUE(has(f.c.run(0, {"cat", disk.dir + "/answers"}).output, answer + "\n"));

    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(0, SIGKILL));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, kChange)) << f.history_text() << hmtest::slurp(f.trace_path())
                                                            << f.h.log(1);
    // What node 1's service wrote, read from the disk on node 2.
    hmtest::CommandResult r = f.c.run(1, {"cat", disk.dir + "/answers"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, answer + "\n")) << r.output;
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
    scan.finish();
    EXPECT_EQ("", scan.twice());
    EXPECT_TRUE(scan.seen(0));
    EXPECT_TRUE(scan.seen(1));
    EXPECT_FALSE(scan.seen(2));
    EXPECT_FALSE(mounted_in(f.c.anchor(0), disk.dir));
    // The reset that ended node 1's processes took the file system off.
    EXPECT_TRUE(has(hmtest::slurp(f.c.state_file(0) + ".log"), "unmounted 1 file systems of the node's packages"))
        << hmtest::slurp(f.c.state_file(0) + ".log");
    EXPECT_TRUE(hmtest::no_overlap(f.history()));
    // Node 1's reset (its processes, its address) was complete before the
    // others formed; the address was on one node at a time.
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    EXPECT_TRUE(f.record_holds());
}

TEST(PackageFileSystem, AStartFailingAtTheThirdModuleTakesTheFirstTwoOffInReverseAndHaltsThePackage)
{
    SharedDisk disk;
    FailoverPackage q{"Q", 1, {0, 1, 2}, 61};
    q.fs_device = disk.loop.path();
    q.fs_directory = disk.dir;
    // The package's own script, which the application's check fails: in
    // a directory only root may change, as the module requires.
    char tmpl[] = "/tmp/pkg_ext_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    ASSERT_EQ(0, chmod(tmpl, 0755));
    const std::string ext = std::string(tmpl) + "/check";
    std::ofstream(ext) << "#!/bin/sh\n[ \"$1\" = start ] || exit 0\necho 'ERROR: the application is not ready'\nexit 1\n";
    ASSERT_EQ(0, chmod(ext.c_str(), 0755));
    q.external = ext;
    FailoverCluster f(3, {q});
    MountScan scan(f, disk.dir);
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.h.wait_log(0, "Switching disabled on package Q.", kChange)) << f.h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return f.scripts().size() == 1; })) << hmtest::slurp(f.trace_path());
    scan.finish();
    unlink(ext.c_str());
    rmdir(tmpl);
    EXPECT_TRUE(scan.seen(0)); // it was mounted before the failure
    EXPECT_FALSE(mounted_in(f.c.anchor(0), disk.dir));
    EXPECT_EQ("", scan.twice());
    hmtest::CommandResult a = f.c.run(0, {"ip", "-o", "addr", "show"});
    EXPECT_FALSE(has(a.output, " " + f.address("Q") + "/")) << a.output;
    EXPECT_TRUE(f.record_holds());

    std::vector<FailoverCluster::ScriptRun> runs = f.scripts();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("start", runs[0].action);
    EXPECT_EQ(f.c.hostname(0), runs[0].host);
    EXPECT_EQ(1, runs[0].rc);
    // The log names the module, and the two before it stopped last first.
    const std::string log = hmtest::slurp(f.trace_path());
    const std::string hm = f.c.hmconf(0) + "/scripts/hm/";
    const size_t failed = log.find("ERROR: Package Q: start " + hm + "external.sh failed (exit 1)\n");
    const size_t ip_off = log.find("Package Q: stop " + hm + "package_ip.sh\n");
    const size_t fs_off = log.find("Package Q: stop " + hm + "filesystem.sh\n");
    EXPECT_NE(std::string::npos, failed) << log;
    EXPECT_TRUE(has(log, "ERROR: the application is not ready\n")) << log;
    EXPECT_LT(failed, ip_off) << log;
    EXPECT_LT(ip_off, fs_off) << log;
    EXPECT_NE(std::string::npos, fs_off) << log;
    // Halted, its failure recorded: switching disabled on every member, no
    // other node started it, its service never ran.
    EXPECT_EQ(1u, f.h.count_log(0, "Package Q run script exited with NO_RESTART.")) << f.h.log(0);
    for (int i = 0; i < 3; i++) {
        hmtest::PkgStatus s = f.status(i, "Q");
        ASSERT_TRUE(s.found) << s.why;
        EXPECT_NE(uint32_t(P_RUNNING), s.state()) << "node " << i + 1;
        EXPECT_EQ(0u, s.flags() & P_SWITCHING_ENABLED) << "node " << i + 1;
    }
    EXPECT_TRUE(f.history().empty()) << f.history_text();
}

} // namespace
