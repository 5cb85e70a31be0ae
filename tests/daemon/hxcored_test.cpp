// The hxcored program on a test node: refused command lines, configurations
// it refuses to start with, and a running daemon (its configuration
// report, start chain, pid file, real-time priority, locked memory, the
// single-instance lock against a second daemon, and log levels changed by
// SIGHUP).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#endif

std::string hxcored() { return hmtest::installed_program("hxcored"); }

struct Node {
    // The daemon reads its database through the node's configuration
    // daemon (the real hxcfgd -d, serving the database the test writes),
    // started here unless cfgd is false.
    explicit Node(TestCluster &c, bool cfgd = true) : c(c)
    {
        log = c.logdir(0) + "/hxcored.log";
        c.set_platform_var(0, "HXCORED_LOG_FILE", log);
        c.set_platform_var(0, "HXCORED_CDB_LOG_LEVEL", "1");
        // A node fresh from its boot: the daemon start record is empty.
        std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc).close();
        if (cfgd)
            hmtest::start_node_cfgd(c, 0);
    }
    // The configuration daemon's stand-in on node 0, for a daemon that
    // reports the node configured whatever its file holds.
    void start_stand_in()
    {
        std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
        hmtest::Ready up = c.spawn_ready(0,
                                         {bin, "--cluster", "daemontest", "--cluster-id", "11", "--status", "1",
                                          "--node-id", "1", "--release", "A.12.20.00", "--member",
                                          c.hostname(0) + ":1:1"},
                                         "stand_in", hmtest::ready_port_line(hmtest::TestCluster::kCfgPort), 10s);
        EXPECT_TRUE(up.ok) << "the configuration daemon's stand-in did not come up: " << up.why;
    }
    void clear_log() { std::ofstream(log, std::ios::trunc); }
    // Membership runs on the map's members: a map with a member timeout
    // gets the local node as its one member.
    std::string with_local_member(const std::string &text)
    {
        yo *m = yo_unserialize(text.c_str(), text.size());
        if (m == nullptr || yo_map_get(m, "member_timeout") == nullptr || yo_map_get(m, "members") != nullptr) {
            yo_delete(&m);
            return text;
        }
        yo *list = yo_list_create();
        yo *me = yo_map_create();
        yo_map_set(me, "name", yo_string_create(c.hostname(0).c_str()));
        yo_map_set(me, "id", yo_string_create("1"));
        yo_list_append(list, me);
        yo_map_set(m, "members", list);
        size_t len = 0;
        char *out = yo_serialize(m, &len);
        std::string s(out, len);
        free(out);
        yo_delete(&m);
        return s;
    }
    std::string text() const { return hmtest::slurp(log); }
    // A database of the local node and `extra` more, with the cluster map
    // given. With its interfaces, it also holds their subnets, as the
    // configuration library that programs beside the daemon load it wants.
    void write_db(int extra, const std::string &cluster_map, bool lans = true)
    {
        cdbfx::Builder b(c.hmconf(0) + "/hxclconfig");
        b.cluster(11, "daemontest");
        std::string me = c.hostname(0);
        b.node(me, 1);
        if (lans) {
            b.subnet("10.77.0.0", "255.255.255.0");
            b.subnet6("fd77::", "ffff:ffff:ffff:ffff::");
            b.lan(me, "eth0", 1, 1);
            b.lan(me, "eth1", 2, 1);
            b.lan(me, "eth2", 3, 2);
            b.ip(me, 1, "10.77.0.1", "255.255.255.0", BCONFIG_HB_NET);
            b.ip(me, 2, "10.77.0.2", "255.255.255.0", BCONFIG_HB_NET);
            b.ip6(me, 2, "fd77::2", "ffff:ffff:ffff:ffff::", BCONFIG_HB_NET);
        }
        for (int i = 0; i < extra; i++)
            b.node("peer" + std::to_string(i), i + 2);
        if (!cluster_map.empty())
            b.text("/cluster_config", with_local_member(cluster_map));
        ASSERT_EQ(0, b.commit());
    }
    TestCluster &c;
    std::string log;
};

const char *const good_map =
    "--- v1\ncluster_name: daemontest\nmember_timeout: 14\nquorum_method: majority\nautostart_timeout: 600\n";

TEST(Hxcored, RefusedCommandLinesEndAtOnceWithTheirLine)
{
    TestCluster c(1);
    Node n(c);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{}, "usage problem"},
        {{"-j", "-m"}, "-m cannot be used with -j"},
        {{"-m", "-j"}, "-j cannot be used with -m"},
        {{"-j", "-n", "x"}, "-n can only be used after -m"},
        {{"-T", "1"}, "Either -j or -m must be specified"},
        {{"-j", "-j", "-j"}, "usage:  "},
        {{"-m", "-m", "-m"}, "usage:  "},
        {{"-j", "-t", "1"}, "usage:  "},
        {{"-m", "-D"}, "usage:  "},
    };
    for (const auto &k : cases) {
        std::string shown;
        for (const auto &a : k.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        n.clear_log();
        std::vector<std::string> argv = {hxcored()};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        hmtest::CommandResult r = c.run(0, argv, 20s);
        EXPECT_EQ(1, r.status);
        std::string t = n.text();
        EXPECT_NE(std::string::npos, t.find(k.line)) << t;
        EXPECT_NE(std::string::npos, t.find("[-T trace_level] [-F trace_file]")) << t;
        EXPECT_EQ(std::string::npos, t.find("Exiting with status")) << t;
    }
}

TEST(Hxcored, RefusesConfigurationsItCannotRun)
{
    TestCluster c(1);
    Node n(c);
    struct Case {
        int extra_nodes;
        std::string map;
        bool lans;
        std::string line;
    };
    const Case cases[] = {
        {64, good_map, true, "Number of configured nodes (65), exceeds supported maximum (64)"},
        {0, "--- v1\ncluster_name: daemontest\n", true, "Did not find required member timeout object"},
        {0, "", true, "Did not find required cluster object"},
        {0, good_map, false, "No lan configured for local node in Configuration Database."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        n.write_db(k.extra_nodes, k.map, k.lans);
        n.clear_log();
        hmtest::CommandResult r = c.run(0, {hxcored(), "-m"}, 30s);
        EXPECT_EQ(1, r.status);
        std::string t = n.text();
        EXPECT_NE(std::string::npos, t.find(k.line)) << t;
        EXPECT_NE(std::string::npos, t.find("Exiting with status 1.")) << t;
    }
}

// The database is read through the configuration daemon before anything
// else. The daemon itself reports a node whose file is empty or damaged as
// not configured, and the start ends there, as with no configuration
// daemon at all. A file emptied or damaged after the daemon's answer (the
// stand-in reports the node configured whatever its file holds) ends the
// start at the read.
TEST(Hxcored, LoadsItsDatabaseThroughTheConfigurationDaemon)
{
    auto damage = [](TestCluster &c, Node &n) {
        n.write_db(0, good_map);
        const std::string db = c.hmconf(0) + "/hxclconfig";
        std::string image = hmtest::slurp(db);
        ASSERT_GT(image.size(), 64u);
        image[image.size() / 2] ^= 0x5a;
        std::ofstream(db, std::ios::trunc | std::ios::binary) << image;
    };
    auto empty = [](TestCluster &c) { std::ofstream(c.hmconf(0) + "/hxclconfig", std::ios::trunc).close(); };
    auto not_configured = [](Node &n, const hmtest::CommandResult &r) {
        EXPECT_EQ(1, r.status);
        std::string t = n.text();
        EXPECT_NE(std::string::npos, t.find("Either there is no configuration data or hxcfgd is unable to run."))
            << t;
        EXPECT_EQ(std::string::npos, t.find("This node is part of a Hexmoor cluster.")) << t;
    };
    {
        TestCluster c(1);
        Node n(c);
        empty(c);
        not_configured(n, c.run(0, {hxcored(), "-m"}, 60s));
        damage(c, n);
        n.clear_log();
        not_configured(n, c.run(0, {hxcored(), "-m"}, 60s));
        std::string d = c.output_of(0, "cfgd");
        EXPECT_NE(std::string::npos, d.find("Configuration file $HMCONF/hxclconfig from local node is corrupt.")) << d;
    }
    {
        TestCluster c(1);
        Node n(c, false);
        n.start_stand_in();
        empty(c);
        hmtest::CommandResult r = c.run(0, {hxcored(), "-m"}, 60s);
        EXPECT_EQ(1, r.status);
        std::string t = n.text();
        EXPECT_NE(std::string::npos, t.find("This node is part of a Hexmoor cluster.")) << t;
        EXPECT_NE(std::string::npos, t.find("Configuration file does not contain any information.")) << t;

        damage(c, n);
        n.clear_log();
        r = c.run(0, {hxcored(), "-m"}, 60s);
        EXPECT_EQ(1, r.status);
        t = n.text();
        EXPECT_NE(std::string::npos, t.find("This node is part of a Hexmoor cluster.")) << t;
        EXPECT_EQ(std::string::npos, t.find("Configuration file does not contain any information.")) << t;
        EXPECT_NE(std::string::npos, t.find("Exiting with status 1.")) << t;
    }
    {
        // No configuration daemon at all: the local search waits out its
        // time (60 s; the node's test variable makes it 4 s here).
        TestCluster c(1);
        c.set_platform_var(0, "CL_COM_TEST_LOCAL_SEARCH_SECONDS", "4");
        Node n(c, false);
        n.write_db(0, good_map);
        not_configured(n, c.run(0, {hxcored(), "-m"}, 120s));
    }
}

// The daemon reads its database through its own node's configuration
// daemon only: the other members are not probed before the read (a member
// whose configuration daemon is not up would hold the start until the
// probe gives up). A database without a cluster object ends the start
// right after the read.
TEST(Hxcored, LoadsItsDatabaseWithoutProbingTheOtherMembers)
{
    TestCluster c(2);
    Node n(c, false);
    hmtest::start_member_cfgd(c, 0, {0, 1});
    hmtest::start_member_cfgd(c, 1, {0, 1});
    hmtest::CommandResult r = c.run(0, {hxcored(), "-m"}, 60s);
    EXPECT_EQ(1, r.status);
    std::string t = n.text();
    EXPECT_NE(std::string::npos, t.find("This node is part of a Hexmoor cluster.")) << t;
    EXPECT_NE(std::string::npos, t.find("Did not find required cluster object")) << t;
    // Every datagram and every stream message a daemon receives is logged
    // at level 3.
    std::string local = c.output_of(0, "cfgd");
    EXPECT_NE(std::string::npos, local.find("Reading file " + c.hmconf(0) + "/hxclconfig for node")) << local;
    EXPECT_NE(std::string::npos, local.find("Received UDP msg")) << local;
    EXPECT_NE(std::string::npos, local.find("msg recv callback")) << local;
    std::string other = c.output_of(1, "cfgd");
    EXPECT_EQ(std::string::npos, other.find("Received UDP msg")) << other;
    EXPECT_EQ(std::string::npos, other.find("msg recv callback")) << other;
}

// Pid of the process started from exactly this program path, or 0.
pid_t pid_of_program(const std::string &path)
{
    pid_t found = 0;
    DIR *d = opendir("/proc");
    while (d != nullptr && found == 0) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string cmd = hmtest::slurp(std::string("/proc/") + e->d_name + "/cmdline");
        if (!cmd.empty() && cmd.c_str() == path)
            found = pid;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

// The parent of pid (0 when it cannot be read).
pid_t parent_of(pid_t pid)
{
    std::string st = hmtest::slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = st.find("PPid:");
    return p == std::string::npos ? 0 : atoi(st.c_str() + p + 5);
}

[[maybe_unused]] long status_kb(pid_t pid, const std::string &key)
{
    std::string s = hmtest::slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find(key + ":");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + key.size() + 1);
}

TEST(Hxcored, RunningDaemon)
{
    TestCluster c(1);
    Node n(c);
    n.write_db(0, good_map);
    c.set_platform_var(0, "HXCORED_LOG_INIT_CHAIN", "TRUE");
    n.clear_log();
    c.spawn(0, {hxcored(), "-j"}, "hxcored");
    const std::string pid_file = c.hmrun(0) + "/hxcored.pid";
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return !hmtest::slurp(pid_file).empty(); })) << n.text();
    pid_t pid = atoi(hmtest::slurp(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return n.text().find("Completed link hang detector in chain start") != std::string::npos;
    })) << n.text();
    std::string t = n.text();

    // The database came through the configuration daemon. The local
    // services are started with the modules: the utility-daemon supervisor
    // (hxfiled is not installed on this node, so files are written
    // directly), the status database and command servers.
    EXPECT_NE(std::string::npos, t.find("This node is part of a Hexmoor cluster.")) << t;
    // Membership brought group messaging up: the reformation follows the
    // cluster status.
    EXPECT_EQ(std::string::npos, t.find("Configuration reformation waits for group messaging")) << t;
    EXPECT_NE(std::string::npos, t.find("Utility daemon hxfiled: $HMLBIN/hxfiled is not installed")) << t;
    EXPECT_NE(std::string::npos, t.find("Unable to start hxfiled: files are written directly")) << t;
    EXPECT_EQ(std::string::npos, t.find("Module 26 (command server) did not start")) << t;

    // The report: the standby interface, each heartbeat subnet once.
    EXPECT_NE(std::string::npos, t.find("Global Cluster Information:")) << t;
    EXPECT_NE(std::string::npos, t.find("Information Specific to node " + c.hostname(0))) << t;
    EXPECT_NE(std::string::npos, t.find("eth2  0x02:00:00:00:03:01    standby    bridged net:2")) << t;
    EXPECT_NE(std::string::npos, t.find("eth1  0x02:00:00:00:02:01  10.77.0.2  fd77::2  bridged net:1")) << t;
    EXPECT_EQ(1u, hmtest::count_of(t, "Heartbeat Subnet: 10.77.0.0\n")) << t;
    EXPECT_EQ(1u, hmtest::count_of(t, "Heartbeat Subnet: fd77::\n")) << t;

    // The start chain's eleven links in order, logged at level 0.
    const char *const links[] = {"lcomm",     "servsen",  "hxjournald",           "hxfiled", "netsen", "hxgresd",
                                 "hxdrilld", "hxreservd", "pm_re_attach_packages", "cm",      "hang detector"};
    size_t at = 0;
    for (const char *l : links) {
        size_t p = t.find(std::string("Running link ") + l + " in chain start", at);
        ASSERT_NE(std::string::npos, p) << l << "\n" << t;
        at = p;
    }
    // The three agents run on every node: each pid file names a child of
    // the daemon that runs the agent's program from $HMLBIN.
    for (const char *agent : {"hxgresd", "hxdrilld", "hxreservd"}) {
        const std::string agent_pid_file = c.hmrun(0) + "/" + agent + ".pid";
        pid_t a = 0;
        EXPECT_TRUE(hmtest::wait_until(20s, [&] {
            a = atoi(hmtest::slurp(agent_pid_file).c_str());
            return a > 1 && a == pid_of_program(c.lbin(0) + "/" + agent);
        })) << agent << "\n" << t;
        EXPECT_EQ(pid, parent_of(a)) << agent;
    }
    EXPECT_EQ(std::string::npos, t.find("link skipped")) << t;

    // Round-robin at the maximum priority less 5, memory locked.
    EXPECT_EQ(SCHED_RR, sched_getscheduler(pid));
    struct sched_param sp{};
    ASSERT_EQ(0, sched_getparam(pid, &sp));
    EXPECT_EQ(sched_get_priority_max(SCHED_RR) - 5, sp.sched_priority);
#ifndef SANITIZED
    EXPECT_GE(status_kb(pid, "VmLck"), 31L * 1024);
#endif

    // A second daemon finds the lock taken; the first keeps its pid file.
    n.clear_log();
    hmtest::CommandResult second = c.run(0, {hxcored(), "-j"}, 20s);
    EXPECT_EQ(1, second.status);
    // The lock comes before the log file is opened: the line is on the
    // second daemon's standard error.
    EXPECT_NE(std::string::npos,
              (second.output + n.text()).find("Hxcored is exiting because there is already another hxcored running\n"))
        << second.output;
    EXPECT_EQ(0, kill(pid, 0));
    EXPECT_EQ(pid, atoi(hmtest::slurp(pid_file).c_str()));
    struct stat st{};
    ASSERT_EQ(0, stat((c.hmrun(0) + "/.hxcored_file_lock").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07777);

    // A changed module level is applied on SIGHUP, and logged once only.
    c.set_platform_var(0, "HXCORED_PKG_LOG_LEVEL", "5");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return n.text().find("PKG log level changed to 5\n") != std::string::npos;
    })) << n.text();
    // A second SIGHUP without a change logs nothing.
    ASSERT_EQ(0, kill(pid, SIGHUP));
    EXPECT_FALSE(hmtest::wait_until(3s, [&] { return hmtest::count_of(n.text(), "PKG log level changed") > 1; }));
    c.set_platform_var(0, "HXCORED_NET_LOG_LEVEL", "2");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return n.text().find("NET log level changed to 2\n") != std::string::npos;
    })) << n.text();
    EXPECT_EQ(1u, hmtest::count_of(n.text(), "PKG log level changed to 5\n"));
    EXPECT_EQ(0, kill(pid, 0));
}

} // namespace

namespace {

// The real rehearsal daemon killed is restarted, sent nothing, and the old
// one reaped: the new one answers no second "init" and serves all the
// same. The real hxgresd and hxreservd are restarted or end the daemon on
// harness nodes (tests/e2e/hxgresd_node_test.cpp, hxreservd_node_test.cpp).
TEST(Hxcored, AKilledRehearsalDaemonIsRestartedAndReaped)
{
    TestCluster c(1);
    Node n(c);
    n.write_db(0, good_map);
    std::string lbin = c.lbin(0); // holds hxprocd and the agents
    const std::string drill_log = c.logdir(0) + "/hxdrilld.log";
    c.set_platform_var(0, "HXCORED_LOG_INIT_CHAIN", "true");
    c.set_platform_var(0, "HXDRILLD_LOG_FILE", drill_log);
    c.set_platform_var(0, "HXDRILLD_LOG_LEVEL", "1");
    n.clear_log();
    pid_t core = c.spawn(0, {hxcored(), "-j"}, "hxcored");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return n.text().find("Completed link hang detector in chain start") != std::string::npos;
    })) << n.text() << hmtest::slurp(drill_log);
    auto logged = [&](const char *needle) { return hmtest::count_of(hmtest::slurp(drill_log), needle); };
    ASSERT_EQ(1u, logged("Sending init_ack acknowledgement.\n")) << hmtest::slurp(drill_log);
    const std::string pid_file = c.hmrun(0) + "/hxdrilld.pid";
    pid_t drill = atoi(hmtest::slurp(pid_file).c_str());
    ASSERT_GT(drill, 1);
    ASSERT_EQ(drill, pid_of_program(lbin + "/hxdrilld"));

    ASSERT_EQ(0, kill(drill, SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return n.text().find("Pid " + std::to_string(drill) + " exited\n") != std::string::npos;
    })) << n.text();
    EXPECT_NE(std::string::npos,
              n.text().find("WARNING: hxdrilld was killed by an external process, restarting hxdrilld...\n"));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::count_log_lines(hmtest::slurp(drill_log), "Ready") == 2;
    })) << hmtest::slurp(drill_log);
    pid_t again = pid_of_program(lbin + "/hxdrilld");
    EXPECT_GT(again, 1);
    EXPECT_NE(drill, again);
    EXPECT_EQ(again, atoi(hmtest::slurp(pid_file).c_str()));
    // The new one was sent nothing: one "init" in all, from the first.
    EXPECT_EQ(1u, logged("Sending init_ack acknowledgement.\n")) << hmtest::slurp(drill_log);
    EXPECT_EQ(0u, logged("Unexpected message from hxcored")) << hmtest::slurp(drill_log);
    EXPECT_EQ(0, kill(core, 0));
}

// The main loop runs inside the flight recorder: an error the daemon logs
// (an agent's unknown op) is dumped to $HMRUN/frdump.hxcored.0 with the
// records before it; the file names this daemon and node.
TEST(Hxcored, TheFlightRecorderDumpsAfterAnError)
{
    TestCluster c(1);
    Node n(c);
    n.write_db(0, good_map);
    std::string lbin = c.lbin(0); // holds hxprocd and the agents
    std::string agent = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/agent";
    unlink((lbin + "/hxgresd").c_str());
    ASSERT_EQ(0, symlink(agent.c_str(), (lbin + "/hxgresd").c_str()));
    n.clear_log();
    c.spawn(0, {hxcored(), "-j"}, "hxcored", {{"AGENT_EXTRA_OP", "bogus_op"}});
    // The op is logged as an External error of level 1, which the log file
    // does not show at the default level but the recorder keeps.
    const std::string text = "Unknown op \"bogus_op\" from hxgresd; dropped";
    std::string dump;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        for (int i = 0; i < 10 && dump.empty(); i++) {
            std::string d = hmtest::slurp(c.hmrun(0) + "/frdump.hxcored." + std::to_string(i));
            if (d.find(text, 104) != std::string::npos)
                dump = d;
        }
        return !dump.empty();
    })) << n.text() << hmtest::slurp(lbin + "/hxgresd.ops");
    EXPECT_EQ(std::string::npos, n.text().find(text));
    EXPECT_EQ(std::string("H!MF@RB#uf:\0", 12), dump.substr(0, 12));
    EXPECT_STREQ("hxcored", dump.substr(16, 16).c_str());
    EXPECT_STREQ(c.hostname(0).c_str(), dump.substr(32, 44).c_str());
}

// An $HMLBIN without the agents' programs: the start fails at the first
// agent, unless the test switch leaves the agents out, when the chain
// completes without them.
TEST(Hxcored, AMissingAgentFailsTheStartUnlessLeftOut)
{
    TestCluster c(1);
    Node n(c);
    n.write_db(0, good_map);
    std::string lbin = c.node_dir(0) + "/empty_lbin";
    ASSERT_EQ(0, mkdir(lbin.c_str(), 0755));
    ASSERT_TRUE(TestCluster::install_hxprocd(lbin));
    c.set_platform_var(0, "HMLBIN", lbin);
    c.set_platform_var(0, "HXCORED_LOG_INIT_CHAIN", "true");
    n.clear_log();
    hmtest::CommandResult r = c.run(0, {hxcored(), "-m"}, 60s);
    EXPECT_EQ(1, r.status) << n.text();
    EXPECT_NE(std::string::npos, n.text().find("Unable to start hxgresd")) << n.text();
    // The failed daemon's hxprocd ends once its channel has closed.
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return pid_of_program(lbin + "/hxprocd") == 0; }));

    c.set_platform_var(0, "HXCORED_TEST_AGENTS_OFF", "hxgresd, hxdrilld,hxreservd");
    c.set_platform_var(0, "HXCORED_UTL_LOG_LEVEL", "1");
    std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc).close();
    n.clear_log();
    c.spawn(0, {hxcored(), "-m"}, "hxcored");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return n.text().find("Completed link hang detector in chain start") != std::string::npos;
    })) << n.text();
    for (const char *agent : {"hxgresd", "hxdrilld", "hxreservd"}) {
        EXPECT_EQ(1u, hmtest::count_of(n.text(), std::string("The agent ") + agent +
                                                     " is left out (HXCORED_TEST_AGENTS_OFF); link skipped\n"))
            << n.text();
        EXPECT_EQ(0, pid_of_program(lbin + "/" + agent)) << agent;
    }
}

} // namespace

namespace {

TEST(Hxcored, TraceLevelAndFileFromTheCommandLine)
{
    TestCluster c(1);
    Node n(c);
    n.write_db(0, good_map);
    c.set_platform_var(0, "HXCORED_LOG_LEVEL", "1");
    std::string trace = c.logdir(0) + "/trace.log";
    n.clear_log();
    c.spawn(0, {hxcored(), "-T", "3", "-F", trace, "-j"}, "hxcored");
    // Chain progress is logged at level 3: only a trace level of 3 shows it.
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::slurp(trace).find("Chain start starting.") != std::string::npos;
    })) << n.text() << hmtest::slurp(trace);
    std::string t = n.text();
    EXPECT_NE(std::string::npos, t.find("Both -T on the command and HXCORED_LOG_LEVEL in /etc/hxcluster.conf were "
                                        "specified.  The -T will override the HXCORED_LOG_LEVEL\n"));
    EXPECT_NE(std::string::npos, t.find("Tracing turned up to 3 by user command\n"));
    EXPECT_NE(std::string::npos, t.find("Both -F on the command and HXCORED_LOG_FILE"));
    EXPECT_NE(std::string::npos, t.find("Tracing file set to " + trace + " by user command\n"));
    EXPECT_EQ(std::string::npos, t.find("Chain start starting.")); // after -F, lines go to the trace file
}

} // namespace
