// The demonstration cluster's program (tests/demo_cluster, driven by
// scripts/demo): it brings three nodes with hxcfgd and hxcored up until
// they form one cluster running package pkg1; its status (each node's
// cluster and package status entries read through the status-database
// client) shows the same membership and pkg1 on node 1 on every node, and
// the client namespace's ask at pkg1's address is answered by node 1. The
// owner's daemon killed, the status shows the others re-formed without it
// and pkg1 on node 2, which answers the client; restarted, node 1 rejoins
// and pkg1 stays. On SIGTERM nothing of it is left: no namespace,
// directory or process; scripts/demo with CI=true does the same from
// start to tear-down, its client ask included.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::slurp;

std::string tool() { return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/demo_cluster"; }

std::vector<std::string> entries_with(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// The hxcored pids of the state file, in node order.
std::vector<pid_t> daemon_pids(const std::string &dir)
{
    std::vector<pid_t> pids;
    std::istringstream in(slurp(dir + "/state"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        int index = 0;
        std::string host, ns;
        pid_t pid = -1;
        if (l >> index >> host >> ns >> pid)
            pids.push_back(pid);
    }
    return pids;
}

// The word after the state file's line key (its first word), "" without
// one: "client" names the client's namespace, "package" the package.
std::vector<std::string> state_line(const std::string &dir, const std::string &key)
{
    std::istringstream in(slurp(dir + "/state"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::vector<std::string> w;
        for (std::string x; l >> x;)
            w.push_back(x);
        if (!w.empty() && w[0] == key)
            return w;
    }
    return {};
}

TEST(DemoCluster, FormsShowsStatusFollowsALossAndLeavesNothingBehind)
{
    std::string dir = "/tmp/hxdt-state-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        freopen((dir + "/out").c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        execl(tool().c_str(), "demo_cluster", "up", "--dir", dir.c_str(), "--prefix", "hxdt-", "--member-timeout",
              "2", nullptr);
        _exit(127);
    }
    const std::string ns_prefix = "hxdt-" + std::to_string(holder) + "-";
    auto status = [&] { return hmtest::run_command({tool(), "status", "--dir", dir}, 90s); };
    bool ready = hmtest::wait_until(150s, [&] {
        return slurp(dir + "/out").find("ready\n") != std::string::npos || waitpid(holder, nullptr, WNOHANG) != 0;
    });
    EXPECT_TRUE(ready && slurp(dir + "/out").find("ready\n") != std::string::npos) << slurp(dir + "/out");
    std::vector<pid_t> daemons = daemon_pids(dir);
    EXPECT_EQ(3u, daemons.size());
    // (A pid that is none must never reach kill(): -1 is every process.)
    for (pid_t p : daemons)
        ASSERT_GT(p, 1) << slurp(dir + "/state");
    EXPECT_EQ(5u, entries_with("/run/netns", ns_prefix).size()); // three nodes, the client and the switch
    const std::vector<std::string> client = state_line(dir, "client"), pkg = state_line(dir, "package");
    ASSERT_EQ(2u, client.size()) << slurp(dir + "/state");
    ASSERT_EQ(4u, pkg.size()) << slurp(dir + "/state");
    // The host name of the node whose service answered the client's ask.
    auto ask = [&] {
        hmtest::CommandResult r = hmtest::run_command(
            {"ip", "netns", "exec", client[1], std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pkg_client", "ask",
             pkg[2], pkg[3], "3000"},
            30s);
        std::istringstream w(r.output);
        std::string name, host;
        return r.status == 0 && (w >> name >> host) && name == "pkg1" ? host : std::string();
    };
    // The package entries show it running once its run script has ended,
    // which may be just before its service listens: the answer the client
    // gets within a bound.
    auto answered = [&] {
        std::string host;
        hmtest::wait_until(30s, [&] { return !(host = ask()).empty(); }, 200ms);
        return host;
    };
    auto host_of = [&](int index) {
        std::istringstream in(slurp(dir + "/state"));
        int i = 0;
        std::string host;
        while (in >> i >> host) {
            if (i == index)
                return host;
            in.ignore(1 << 16, '\n');
        }
        return std::string();
    };

    // How many nodes' status entries show incarnation inc with the given
    // members (", <n> members: <ids>").
    auto showing = [](const std::string &out, int inc, const std::string &members) {
        size_t n = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.find("status: incarnation " + std::to_string(inc) + ", coordinator ") != std::string::npos &&
                line.size() >= members.size() && line.compare(line.size() - members.size(), members.size(), members) == 0)
                n++;
        return n;
    };
    if (ready && daemons.size() == 3) {
        hmtest::CommandResult s = status();
        EXPECT_EQ(0, s.status);
        EXPECT_EQ(3u, showing(s.output, 1, ", 3 members: 1 2 3")) << s.output;
        EXPECT_EQ(3u, hmtest::count_of(s.output, " running\n")) << s.output;
        const std::string on1 = "package pkg1: up on node 1 (" + host_of(0) + ")\n";
        const std::string on2 = "package pkg1: up on node 2 (" + host_of(1) + ")\n";
        EXPECT_EQ(3u, hmtest::count_of(s.output, on1)) << s.output;
        EXPECT_EQ(host_of(0), answered());

        // The owner's daemon dies: the status shows the two others
        // re-formed without it and pkg1 on node 2, which answers the
        // client; restarted, node 1 is a member again and pkg1 stays.
        ASSERT_EQ(0, kill(daemons[0], SIGKILL));
        EXPECT_TRUE(hmtest::wait_until(60s, [&] {
            s = status();
            return showing(s.output, 2, ", 2 members: 2 3") == 2 && hmtest::count_of(s.output, on2) == 2;
        })) << s.output;
        EXPECT_EQ(1u, hmtest::count_of(s.output, "NOT RUNNING\n")) << s.output;
        EXPECT_EQ(1u, hmtest::count_of(s.output, "status: (none: its hxcored does not answer)\n")) << s.output;
        EXPECT_EQ(host_of(1), answered());
        std::ofstream(dir + "/restart-0").close();
        EXPECT_TRUE(hmtest::wait_until(120s, [&] {
            s = status();
            return showing(s.output, 3, ", 3 members: 1 2 3") == 3 && hmtest::count_of(s.output, on2) == 3;
        })) << s.output;
        EXPECT_EQ(host_of(1), answered());
        daemons = daemon_pids(dir);
    }

    // Tear-down: the holder ends by itself on SIGTERM and takes everything.
    kill(holder, SIGTERM);
    int st = 0;
    bool ended = hmtest::wait_until(60s, [&] { return waitpid(holder, &st, WNOHANG) == holder; });
    if (!ended) {
        kill(holder, SIGKILL);
        waitpid(holder, &st, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(dir + "/out");
    EXPECT_TRUE(entries_with("/run/netns", ns_prefix).empty());
    EXPECT_TRUE(entries_with("/tmp", ns_prefix).empty());
    for (pid_t p : daemons)
        EXPECT_NE(0, kill(p, 0)) << "hxcored " << p << " is left";
    EXPECT_EQ(std::string::npos, slurp(dir + "/out").find("sanitizer")) << slurp(dir + "/out");
    hmtest::run_command({"rm", "-rf", dir});
}

// The script itself as CI runs it (CI=true): it starts the cluster,
// prints every node's status and tears everything down.
TEST(DemoCluster, ScriptInCiUpStatusDown)
{
    const char *script = getenv("HM_DEMO_SCRIPT");
    ASSERT_NE(script, nullptr);
    std::string dir = "/tmp/hxds-state-" + std::to_string(getpid());
    std::string bin = getenv("HM_TEST_BIN_DIR");
    hmtest::CommandResult r = hmtest::run_command(
        {"env", "CI=true", "HM_DEMO_BUILD=" + bin, "HM_DEMO_DIR=" + dir, "HM_DEMO_PREFIX=hxds-",
         "HM_DEMO_MEMBER_TIMEOUT=2", "bash", script},
        std::chrono::seconds(240));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(3u, hmtest::count_of(r.output, ", 3 members: 1 2 3\n")) << r.output;
    EXPECT_EQ(3u, hmtest::count_of(r.output, "status: incarnation 1, coordinator ")) << r.output;
    EXPECT_EQ(3u, hmtest::count_of(r.output, " running\n")) << r.output;
    EXPECT_EQ(3u, hmtest::count_of(r.output, "package pkg1: up on node 1 (")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("demo: pkg1 at ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(" answered by node 1 (")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("demo: the demonstration cluster is down")) << r.output;
    EXPECT_TRUE(entries_with("/run/netns", "hxds-").empty());
    EXPECT_TRUE(entries_with("/tmp", "hxds-").size() <= 1); // the state directory only
    hmtest::run_command({"rm", "-rf", dir});
    EXPECT_TRUE(entries_with("/tmp", "hxds-").empty());
}

} // namespace
