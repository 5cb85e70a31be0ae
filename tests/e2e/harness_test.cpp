// The multi-node harness itself: isolation of nodes, their host names and
// /etc, reachability over IPv4 and IPv6, cutting and healing, tear-down and
// the sweep of a crashed run's leftovers.
#include "e2e/support/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

constexpr int kPort = 5399;

bool fill_addr(const std::string &addr, int port, sockaddr_storage &ss, socklen_t &len)
{
    memset(&ss, 0, sizeof ss);
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
        return true;
    }
    return false;
}

// In the calling (node) process: accept one connection within 3 s.
int accept_once(const std::string &addr)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!fill_addr(addr, kPort, ss, len))
        return 2;
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(s, 1) != 0)
        return 3;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1)
        return 4;
    int c = accept(s, nullptr, nullptr);
    return c >= 0 ? 0 : 5;
}

// In the calling (node) process: connect within 1 s.
int connect_once(const std::string &addr)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!fill_addr(addr, kPort, ss, len))
        return 2;
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS)
        return 3;
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 1000) != 1)
        return 4;
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
    return err == 0 ? 0 : 5;
}

// Whether node `from` reaches node `to` at address addr (a listener runs on
// `to` meanwhile).
bool reaches(TestCluster &c, int from, int to, const std::string &addr)
{
    auto listener = std::async(std::launch::async,
                               [&] { return c.run_in_node(to, [&] { return accept_once(addr); }, 5s); });
    bool connected = hmtest::wait_until(
        2500ms, [&] { return c.run_in_node(from, [&] { return connect_once(addr); }, 3s) == 0; },
        100ms);
    int served = listener.get();
    return connected && served == 0;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool netns_exists(const std::string &name)
{
    struct stat st;
    return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

} // namespace

TEST(Harness, NodesHaveTheirOwnNameEtcAndDirectories)
{
    std::string host_conf_before = file_text("/etc/hxcluster.conf");
    TestCluster c(3);
    c.set_platform_var(1, "HMLBIN", "/opt/x");
    for (int n = 0; n < 3; n++) {
        auto r = c.run(n, {"hostname"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.hostname(n) + "\n");
        auto conf = c.run(n, {"cat", "/etc/hxcluster.conf"});
        EXPECT_NE(conf.output.find("HMCONF=" + c.hmconf(n) + "\n"), std::string::npos) << conf.output;
        EXPECT_EQ(conf.output.find("HMLBIN=/opt/x\n") != std::string::npos, n == 1);
        EXPECT_EQ(conf.output.find("HMLBIN=" + c.lbin(n) + "\n") != std::string::npos, n != 1);
        // The rest of /etc is the machine's.
        EXPECT_EQ(c.run(n, {"test", "-f", "/etc/passwd"}).status, 0);
    }
    // A process sees only the node's interfaces.
    auto links = c.run(2, {"ip", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_NE(links.output.find(c.addr4(2) + "/24"), std::string::npos) << links.output;
    EXPECT_EQ(links.output.find(c.addr4(1) + "/24"), std::string::npos);
    // The machine's own /etc is untouched.
    EXPECT_EQ(file_text("/etc/hxcluster.conf"), host_conf_before);
}

TEST(Harness, SpawnedProcessRunsOnTheNodeAndIsStopped)
{
    TestCluster c(2);
    pid_t pid = c.spawn(1, {"sh", "-c", "hostname; cat /etc/hxcluster.conf; exec sleep 60"}, "sleeper");
    std::string out = c.logdir(1) + "/sleeper.out";
    ASSERT_TRUE(hmtest::wait_until(
        5s, [&] { return file_text(out).find("HMRUN=" + c.hmrun(1)) != std::string::npos; }));
    EXPECT_EQ(file_text(out).rfind(c.hostname(1) + "\n", 0), 0u);
    c.stop(pid, 2s);
    EXPECT_TRUE(hmtest::wait_until(5s, [&] { return kill(pid, 0) != 0; }));
}

TEST(Harness, NodesReachEachOtherUntilCutAndAfterHeal)
{
    TestCluster c(3);
    EXPECT_TRUE(reaches(c, 0, 1, c.addr4(1)));
    EXPECT_TRUE(reaches(c, 2, 1, c.addr6(1)));

    c.cut(1);
    EXPECT_FALSE(reaches(c, 0, 1, c.addr4(1)));
    EXPECT_TRUE(reaches(c, 0, 2, c.addr4(2)));
    c.heal(1);
    EXPECT_TRUE(reaches(c, 0, 1, c.addr4(1)));

    c.cut(2, 0, TestCluster::Cut::link_down);
    auto link = c.run(2, {"ip", "-o", "link", "show", "eth0"});
    EXPECT_NE(link.output.find("NO-CARRIER"), std::string::npos) << link.output;
    c.heal(2);
    EXPECT_TRUE(reaches(c, 2, 0, c.addr6(0)));
}

TEST(Harness, TwoBridgesGiveTwoNetworks)
{
    TestCluster c(2, 2);
    EXPECT_NE(c.subnet4(0), c.subnet4(1));
    c.cut(1, 0);
    EXPECT_FALSE(reaches(c, 0, 1, c.addr4(1, 0)));
    EXPECT_TRUE(reaches(c, 0, 1, c.addr4(1, 1)));
}

TEST(Harness, TearDownRemovesEverythingAndLeftoversAreSwept)
{
    std::string ns, dir;
    {
        TestCluster c(2);
        ns = c.netns(0);
        dir = c.node_dir(0);
        c.spawn(0, {"sleep", "60"}, "s");
        ASSERT_TRUE(netns_exists(ns));
    }
    EXPECT_FALSE(netns_exists(ns));
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);

    // A crashed run's namespace: its owner pid no longer exists.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    std::string stale = "hxe2e-" + std::to_string(dead) + "-0-n0";
    ASSERT_EQ(hmtest::run_command({"ip", "netns", "add", stale}).status, 0);
    {
        TestCluster c(1);
        EXPECT_FALSE(netns_exists(stale));
    }
    hmtest::run_command({"ip", "netns", "delete", stale});
}

TEST(Harness, TestProgramsRunOnNodes)
{
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    TestCluster c(1);
    auto r = c.run(0, {std::string(bin) + "/tests/hx_echo", "3", "a", "b"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, c.hostname(0) + " a b\n");
}
