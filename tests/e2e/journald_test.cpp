// The logging daemon under the real cluster daemons, on three harness
// nodes started with hxclusterup: on every node hxjournald registers with
// hxcored and from then on is the one that has the cluster daemon's log
// file open and writes it; a line hxcored logs later (a log level changed
// at SIGHUP) is in the file, and in a new file after the file was
// rotated and the daemon given a SIGHUP. Killed, it is started again by
// hxprocd, registers again ("resumed"), and the next line the cluster daemon logs
// is in the file again, written by the new process. When it cannot come
// back, the cluster daemon writes its lines itself again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

const char kCluster[] = "jdcluster";

class LoggingDaemon : public ::testing::Test {
protected:
    CmdNodes k{3, -1, 2};
    std::string dir = k.c.node_dir(0);
    // The lines on the logging daemon's registration are of level 1.
    void SetUp() override { k.c.set_platform_var_all("HXCORED_UTL_LOG_LEVEL", "1"); }

    // The hxjournald processes of node n.
    std::vector<pid_t> journald_pids(int n) const
    {
        std::vector<pid_t> out;
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return out;
        while (dirent *e = readdir(d)) {
            pid_t p = (pid_t)atoi(e->d_name);
            if (p <= 0)
                continue;
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "hxjournald" && k.d.on_node(p, n))
                out.push_back(p);
        }
        closedir(d);
        return out;
    }
    // Whether process p has path open.
    static bool has_open(pid_t p, const std::string &path)
    {
        const std::string fds = "/proc/" + std::to_string(p) + "/fd";
        DIR *d = opendir(fds.c_str());
        if (d == nullptr)
            return false;
        bool found = false;
        while (dirent *e = readdir(d)) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, (size_t)n) == path)
                found = true;
        }
        closedir(d);
        return found;
    }
    // The one hxjournald of node n that has its cluster daemon's log open
    // (0 until there is exactly one and it has).
    pid_t writer(int n) const
    {
        std::vector<pid_t> p = journald_pids(n);
        return p.size() == 1 && has_open(p[0], k.hxcored_log_path(n)) ? p[0] : 0;
    }
    // A line hxcored logs when it reads its platform file again: module
    // PKG's log level set to level, then SIGHUP.
    bool logs_level_change(int n, int level)
    {
        k.c.set_platform_var(n, "HXCORED_PKG_LOG_LEVEL", std::to_string(level));
        const pid_t daemon = k.d.pid(n);
        if (daemon <= 0 || kill(daemon, SIGHUP) != 0)
            return false;
        return k.wait_hxcored_log(n, "PKG log level changed to " + std::to_string(level) + "\n", 20s);
    }
};

TEST_F(LoggingDaemon, WritesTheDaemonLogAndIsBackAfterItIsKilled)
{
    CommandResult r =
        k.cmd(0, {"hxdeploy", "-C", CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2})), "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(k.start_cluster(3, 150s), "");

    for (int n = 0; n < 3; n++) {
        EXPECT_TRUE(k.wait_hxcored_log(n, "External logging initialized (port = ", 30s)) << "node " << n;
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return writer(n) != 0; }))
            << "node " << n << ": hxjournald " << journald_pids(n).size() << " processes";
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(logs_level_change(1, 3));
    // Rotated: after a SIGHUP the daemon writes a new file at the name.
    const std::string log1 = k.hxcored_log_path(1);
    const pid_t w1 = writer(1);
    ASSERT_GT(w1, 0);
    ASSERT_EQ(rename(log1.c_str(), (log1 + ".1").c_str()), 0);
    ASSERT_EQ(kill(w1, SIGHUP), 0);
    EXPECT_TRUE(logs_level_change(1, 4));
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(log1 + ".1"), "PKG log level changed to 4"), 0u);

    // Killed: hxprocd starts it again, and it takes the log over again.
    const pid_t first = writer(0);
    ASSERT_NE(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_TRUE(k.wait_hxcored_log(0, "External logging resumed (port = ", 60s));
    pid_t second = 0;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return (second = writer(0)) != 0 && second != first; }))
        << journald_pids(0).size() << " processes";
    EXPECT_TRUE(logs_level_change(0, 4));

    // Killed again, with a program in its place that exits at once: no
    // logging daemon takes lines any more, and the cluster daemon writes
    // them itself again, none lost.
    const size_t said = hmtest::count_of(hmtest::slurp(k.hxcored_log_path(0)), "External logging ");
    const std::string prog = k.c.lbin(0) + "/hxjournald";
    ASSERT_EQ(unlink(prog.c_str()), 0);
    ASSERT_EQ(symlink("/bin/false", prog.c_str()), 0);
    ASSERT_GT(second, 0);
    ASSERT_EQ(kill(second, SIGKILL), 0);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return journald_pids(0).empty(); }));
    // "suspended during restart" or "deactivated", written by hxcored
    EXPECT_TRUE(k.wait_hxcored_log(0, "External logging ", 30s, said + 1));
    EXPECT_TRUE(logs_level_change(0, 5));
    // Every node's cluster daemon is still up, and so is the cluster.
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(k.d.running(n)) << "node " << n;
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
