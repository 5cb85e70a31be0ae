// The multi-node harness itself: isolation of nodes, their host names and
// /etc, reachability over IPv4 and IPv6, cutting and healing, tear-down and
// the sweep of a crashed run's leftovers.
#include "e2e/support/harness.h"
#include "install/support/deb_package.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

// A node's run directory is a memory file system, as a machine's /run
// is: the safety timer's record there is moved at every advance of the
// membership's safety time, on the thread that sends the heartbeats, and
// must never wait on the disk. The node and the test see the same files,
// and nothing stays mounted after the cluster goes.
TEST(Harness, NodesKeepTheirRunDirectoryInMemoryAsAMachineDoes)
{
    std::string root;
    {
        TestCluster c(2);
        root = c.root_dir();
        for (int n = 0; n < 2; n++) {
            struct statfs fs {};
            ASSERT_EQ(statfs(c.hmrun(n).c_str(), &fs), 0);
            EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << c.hmrun(n);
            EXPECT_EQ(c.state_file(n).rfind(c.hmrun(n) + "/", 0), 0u) << c.state_file(n);
            auto r = c.run(n, {"sh", "-c", "stat -f -c %T " + c.hmrun(n) + " && echo seen > " + c.hmrun(n) + "/mark"});
            EXPECT_EQ(r.output, "tmpfs\n") << r.output;
            EXPECT_EQ(file_text(c.hmrun(n) + "/mark"), "seen\n");
        }
        ASSERT_EQ(c.run(1, {"rm", c.hmrun(1) + "/mark"}).status, 0);
        EXPECT_EQ(file_text(c.hmrun(0) + "/mark"), "seen\n") << "each node has a run directory of its own";
    }
    EXPECT_EQ(file_text("/proc/self/mounts").find(" " + root), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0);
}

// The nodes run the build's install: their daemons are links to its
// programs, their module files and scripts its copies, their platform
// file the installed one under the node's own lines, less the safety
// timer's machine choice and the lines that name this machine's log
// directory; a program the install lacks is refused by name.
TEST(Harness, NodesRunTheBuildsInstall)
{
    const std::string inst = hmtest::install_root();
    const std::string installed = file_text(inst + "/etc/hxcluster.conf");
    ASSERT_NE(installed.find("\nHXDEADMAN_ON_EXPIRY=machine\n"), std::string::npos)
        << "the installed file lost the line this test checks is left out";
    TestCluster c(1);
    c.set_platform_var(0, "HXCORED_LOG_LEVEL", "5");
    for (auto daemon : {"hxprocd", "hxgresd", "hxdrilld", "hxreservd", "hxpkgenv"}) {
        char target[4096] = {};
        ASSERT_GT(readlink((c.lbin(0) + "/" + daemon).c_str(), target, sizeof target - 1), 0) << daemon;
        EXPECT_EQ(std::string(target), inst + "/usr/lib/hexmoor/" + daemon);
    }
    EXPECT_EQ(file_text(c.hmconf(0) + "/scripts/mscripts/master_control_script.sh"),
              file_text(inst + "/etc/hxcluster/scripts/mscripts/master_control_script.sh"));
    EXPECT_EQ(file_text(c.hmconf(0) + "/modules/hm/basic.1"), file_text(inst + "/etc/hxcluster/modules/hm/basic.1"));

    auto conf = c.run(0, {"cat", "/etc/hxcluster.conf"});
    ASSERT_EQ(conf.status, 0);
    const std::string &text = conf.output;
    for (const std::string &line : std::vector<std::string>{
             "HMCONF=" + c.hmconf(0), "HMLBIN=" + c.lbin(0), "HMSBIN=" + inst + "/usr/sbin",
             "HMLIB=" + inst + "/usr/lib/hexmoor", "HXCORED_LOG_LEVEL=5", "HXDRILL_PYTHON_PATH=/usr/bin/python3"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " missing:\n" << text;
    for (const std::string gone : {"HXDEADMAN_ON_EXPIRY", "HMCONF=/etc/", "HXCORED_LOG_FILE=/var/log/"})
        EXPECT_EQ(text.find("\n" + gone), std::string::npos) << gone << " kept:\n" << text;
    // The node's own lines come first, where the first line of a name counts.
    EXPECT_LT(text.find("HXCORED_LOG_LEVEL=5"), text.find("HXDRILL_PYTHON_PATH="));

    // No process of a node writes into the install the nodes share.
    EXPECT_NE(c.run(0, {"touch", inst + "/usr/sbin/hxwritten"}).status, 0);
    EXPECT_NE(access((inst + "/usr/sbin/hxwritten").c_str(), F_OK), 0);

    EXPECT_THROW(hmtest::installed_program("hxnosuchprogram"), std::runtime_error);
    EXPECT_EQ(hmtest::program_path("hxcored"), inst + "/usr/lib/hexmoor/hxcored");
    EXPECT_EQ(hmtest::program_path("tests/pkg_service"), std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pkg_service");
}

// A node of a machine root (a Debian system with the package installed)
// sees the root's /usr and /etc instead of this machine's, the root's
// configuration directory and /etc/services, and logs into the root's
// /var/log; this machine's own directories stay as they were.
TEST(Harness, AMachineRootNodeRunsTheRootsFiles)
{
    // A Debian system with the package installed by apt (the install
    // tests' root), and a program only it has.
    std::string why;
    if (hmtest::deb_path(&why).empty())
        GTEST_SKIP() << why;
    hmtest::MachineRoot machine("harness", hmtest::MachineRoot::From::installed);
    const std::string root = machine.path();
    std::ofstream(root + "/etc/hxcluster/hxpeerallow") << "node root\n";
    std::ofstream(root + "/usr/sbin/hxrootprog") << "#!/bin/sh\necho from the root\n";
    ASSERT_EQ(chmod((root + "/usr/sbin/hxrootprog").c_str(), 0755), 0);
    // A program of this machine's /usr that no minbase root has.
    ASSERT_EQ(access("/usr/bin/cmake", X_OK), 0) << "the build's cmake";
    const std::string machine_services = file_text("/etc/services");
    {
        TestCluster c(2, 1, "hxe2e-", {root});
        EXPECT_EQ(c.hmconf(0), root + "/etc/hxcluster");
        EXPECT_EQ(c.hmrun(0), root + "/run/hexmoor");
        EXPECT_EQ(c.run(0, {"/usr/sbin/hxrootprog"}).output, "from the root\n");
        // The root's /usr and /etc only; the other node has the machine's.
        EXPECT_NE(c.run(0, {"test", "-e", "/usr/bin/cmake"}).status, 0) << "the node sees this machine's /usr";
        EXPECT_EQ(c.run(1, {"test", "-x", "/usr/bin/cmake"}).status, 0);
        EXPECT_NE(c.run(1, {"test", "-e", "/usr/sbin/hxrootprog"}).status, 0);
        EXPECT_EQ(c.run(0, {"cat", "/etc/debian_version"}).output, file_text(root + "/etc/debian_version"));
        EXPECT_EQ(c.run(0, {"cat", "/etc/hxcluster/hxpeerallow"}).output, "node root\n");
        EXPECT_EQ(c.run(0, {"cat", "/etc/services"}).output, file_text(root + "/etc/services"));
        auto conf = c.run(0, {"cat", "/etc/hxcluster.conf"}).output;
        EXPECT_NE(conf.find("\nHMRUN=" + root + "/run/hexmoor\n"), std::string::npos) << conf;
        EXPECT_NE(conf.find("\nHMSBIN=/usr/sbin\n"), std::string::npos) << conf;
        EXPECT_EQ(conf.find("HXDEADMAN_ON_EXPIRY"), std::string::npos) << conf;
        ASSERT_EQ(c.run(0, {"/bin/sh", "-c", "echo logged > /var/log/hexmoor/x.log"}).status, 0);
        EXPECT_EQ(file_text(root + "/var/log/hexmoor/x.log"), "logged\n");
    }
    struct stat st;
    EXPECT_NE(stat("/usr/sbin/hxrootprog", &st), 0);
    EXPECT_NE(stat("/var/log/hexmoor/x.log", &st), 0);
    EXPECT_EQ(file_text("/etc/services"), machine_services);
}

// A platform program a test plays: bound over its path on one node only,
// a missing program's directory covered by the node's own layer, so the
// machine's directory never changes.
TEST(Harness, FilesBoundOverPathsOfOneNode)
{
    const bool had = access("/usr/sbin/hxtestplay", F_OK) == 0;
    ASSERT_FALSE(had) << "the machine has /usr/sbin/hxtestplay";
    TestCluster c(2);
    const std::string script = c.node_dir(0) + "/play";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\necho played on $(hostname)\n";
    }
    chmod(script.c_str(), 0755);
    pid_t before = c.spawn(0, {"sleep", "60"}, "before");
    c.bind_file(0, "/usr/sbin/hxtestplay", script);
    c.bind_file(0, "/etc/hxcluster/cfs/hxtestlevel", script);
    auto r = c.run(0, {"/usr/sbin/hxtestplay"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "played on " + c.hostname(0) + "\n");
    EXPECT_EQ(c.run(0, {"/etc/hxcluster/cfs/hxtestlevel"}).output, r.output);
    // The rest of /usr/sbin is still there, on that node too.
    EXPECT_EQ(c.run(0, {"test", "-x", "/usr/sbin/ip"}).status == 0, access("/usr/sbin/ip", X_OK) == 0);
    // A process that was running before sees the program as well.
    std::string root = "/proc/" + std::to_string(before) + "/root/usr/sbin/hxtestplay";
    EXPECT_EQ(access(root.c_str(), X_OK), 0);
    // Not on the other node, not on the machine.
    EXPECT_NE(c.run(1, {"test", "-e", "/usr/sbin/hxtestplay"}).status, 0);
    EXPECT_NE(c.run(1, {"test", "-e", "/etc/hxcluster/cfs/hxtestlevel"}).status, 0);
    EXPECT_NE(access("/usr/sbin/hxtestplay", F_OK), 0);
    EXPECT_NE(access("/etc/hxcluster", F_OK), 0);
    // An existing file is covered the same way, and a second bind replaces
    // what the node sees.
    const std::string other = c.node_dir(0) + "/other";
    std::ofstream(other) << "#!/bin/sh\necho other\n";
    chmod(other.c_str(), 0755);
    c.bind_file(0, "/usr/sbin/hxtestplay", other);
    EXPECT_EQ(c.run(0, {"/usr/sbin/hxtestplay"}).output, "other\n");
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
    // A test cluster starting in another test process sweeps it too, and
    // may do so while it is being added (the add then fails): added again.
    hmtest::CommandResult add;
    hmtest::wait_until(
        2s,
        [&] {
            add = hmtest::run_command({"ip", "netns", "add", stale});
            if (add.status != 0)
                hmtest::run_command({"ip", "netns", "delete", stale});
            return add.status == 0;
        },
        100ms);
    ASSERT_EQ(add.status, 0) << add.output;
    {
        TestCluster c(1);
        EXPECT_FALSE(netns_exists(stale));
    }
    hmtest::run_command({"ip", "netns", "delete", stale});
}

// A crashed run's cluster directory, with a node's run directory still
// mounted in it (its owner died before its tear-down): the next test
// cluster lets the memory file system go and removes the directory.
TEST(Harness, ACrashedRunsDirectoryAndItsMountsAreSwept)
{
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string root = "/tmp/hxe2e-" + std::to_string(dead) + "-0", run = root + "/node0/run";
    auto mounted = [&] {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + run + " ") != std::string::npos)
                return true;
        return false;
    };
    // Another test process starting a cluster may sweep it meanwhile: made
    // again until it stands.
    hmtest::wait_until(
        2s,
        [&] {
            mkdir(root.c_str(), 0755);
            mkdir((root + "/node0").c_str(), 0755);
            mkdir(run.c_str(), 0755);
            if (!mounted())
                mount("tmpfs", run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m");
            return mounted();
        },
        100ms);
    ASSERT_TRUE(mounted()) << run;
    {
        TestCluster c(1);
        EXPECT_FALSE(mounted()) << run;
        struct stat st;
        EXPECT_NE(stat(root.c_str(), &st), 0) << root;
    }
    umount2(run.c_str(), MNT_DETACH);
    hmtest::run_command({"rm", "-rf", "--one-file-system", root});
}

// In a node process: an ident query to addr's port 113 for the connection
// between its port `theirs` and our port `ours`; the reply line with its
// blanks taken out, empty when none came within 5 s.
std::string ident_query(const std::string &addr, int theirs, int ours)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!fill_addr(addr, TestCluster::kIdentPort, ss, len))
        return "";
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    timeval t{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string q = std::to_string(theirs) + ", " + std::to_string(ours) + "\r\n", reply;
    char buf[256];
    ssize_t n = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0 && write(s, q.data(), q.size()) == ssize_t(q.size()))
        n = read(s, buf, sizeof buf);
    close(s);
    for (ssize_t i = 0; i < n; i++)
        if (buf[i] != ' ' && buf[i] != '\r' && buf[i] != '\n')
            reply += buf[i];
    return reply;
}

int port_of(int fd, bool peer)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
              : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len)) != 0)
        return -1;
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

// Every node runs its own ident service (oidentd): it names the user of
// the node's own connections, root's and a node user's, on the loopback
// and to a peer node asking about a connection to it, and it ends with the
// node.
TEST(Harness, EveryNodeAnswersForItsOwnConnectionsThroughItsIdentService)
{
    pid_t identd0 = -1;
    {
        TestCluster c(2);
        identd0 = c.identd(0);
        ASSERT_GT(identd0, 0);
        c.add_user(1, "watcher", 2101);

        // On node 1's loopback, root and the node's user.
        int rc = c.run_in_node(1, [&] {
            sockaddr_storage ss;
            socklen_t len;
            fill_addr("127.0.0.1", kPort, ss, len);
            int l = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(l, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(l, 2) != 0)
                return 1;
            int mine = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(mine, reinterpret_cast<sockaddr *>(&ss), len) != 0)
                return 2;
            if (ident_query("127.0.0.1", port_of(mine, false), kPort) !=
                std::to_string(port_of(mine, false)) + "," + std::to_string(kPort) + ":USERID:UNIX:root")
                return 3;
            pid_t user = fork();
            if (user == 0) {
                if (setgid(2101) != 0 || setuid(2101) != 0)
                    _exit(1);
                int s = socket(AF_INET, SOCK_STREAM, 0);
                char ch = 0;
                _exit(connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0 && read(s, &ch, 1) >= 0 ? 0 : 1);
            }
            int a = accept(l, nullptr, nullptr), b = accept(l, nullptr, nullptr);
            int theirs = port_of(b, true) == port_of(mine, false) ? port_of(a, true) : port_of(b, true);
            std::string got = ident_query("127.0.0.1", theirs, kPort);
            close(a);
            close(b);
            int st = 0;
            waitpid(user, &st, 0);
            return got == std::to_string(theirs) + "," + std::to_string(kPort) + ":USERID:UNIX:watcher" ? 0 : 4;
        });
        EXPECT_EQ(rc, 0) << c.output_of(1, "oidentd");

        // Node 1's user connects to node 0, whose process asks node 1.
        auto server = std::async(std::launch::async, [&] {
            return c.run_in_node(0, [&] {
                sockaddr_storage ss;
                socklen_t len;
                fill_addr(c.addr4(0), kPort, ss, len);
                int l = socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (bind(l, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(l, 1) != 0)
                    return 1;
                pollfd p{l, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    return 2;
                int a = accept(l, nullptr, nullptr);
                int theirs = port_of(a, true);
                std::string got = ident_query(c.addr4(1), theirs, kPort);
                close(a);
                return got == std::to_string(theirs) + "," + std::to_string(kPort) + ":USERID:UNIX:watcher" ? 0 : 3;
            }, 10s);
        });
        bool connected = hmtest::wait_until(5s, [&] {
            return c.run_in_node(1, [&] {
                if (setgid(2101) != 0 || setuid(2101) != 0)
                    return 1;
                sockaddr_storage ss;
                socklen_t len;
                fill_addr(c.addr4(0), kPort, ss, len);
                int s = socket(AF_INET, SOCK_STREAM, 0);
                timeval t{5, 0};
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
                char ch = 0;
                // Held until the server has asked and closed.
                return connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0 && read(s, &ch, 1) == 0 ? 0 : 2;
            }, 8s) == 0;
        }, 100ms);
        EXPECT_TRUE(connected);
        EXPECT_EQ(server.get(), 0) << c.output_of(1, "oidentd");
    }
    // Ended and reaped with the nodes.
    EXPECT_NE(kill(identd0, 0), 0);
}

// The cluster daemon's reset group: a process started with spawn_daemon
// runs in it, and the group goes with the nodes.
TEST(Harness, DaemonsStartInTheirNodesResetGroup)
{
    std::string group;
    {
        TestCluster c(1);
        group = c.reset_group(0);
        ASSERT_FALSE(group.empty()) << "this machine has cgroup v2 with cgroup.kill";
        pid_t pid = c.spawn_daemon(0, {"sleep", "60"}, "sleeper");
        std::string procs;
        EXPECT_TRUE(hmtest::wait_until(5s, [&] {
            procs = file_text(group + "/cgroup.procs");
            return procs.find(std::to_string(pid) + "\n") != std::string::npos;
        })) << procs;
        // Seen from the node, through its own mount of the hierarchy.
        EXPECT_EQ(c.run_in_node(0, [&] {
            std::string inside = "/sys/fs/cgroup" + group.substr(group.find("/hexmoor/")) + "/cgroup.procs";
            return file_text(inside).find(std::to_string(pid) + "\n") != std::string::npos ? 0 : 1;
        }), 0);
    }
    struct stat st;
    EXPECT_NE(stat(group.c_str(), &st), 0);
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
