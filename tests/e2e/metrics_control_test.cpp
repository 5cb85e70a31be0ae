// The metrics-daemon control of the relay daemon's status proxy on harness
// nodes running the real configuration and cluster daemons: proxy_host in
// the relay role on every node, the metrics daemon's stand-in
// (tests/hxmetricsd) as $HMSBIN/hxmetricsd. The nodes share one process
// table, so in each node's mount namespace /usr/bin/pgrep and
// /usr/bin/pkill are scripts that act only on the stand-in whose pid that
// node's $HMRUN records (pkill fails while $HMRUN/pkill_fails exists).
//
// Timings: member timeout 2 s; each wait allows a membership change with a
// wide margin (60 s), a formation (90 s), or a remote stop through a node
// that cannot be reached (the node search gives up after 4 s, the test
// variable's figure; the product's is 30 s).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/proxy_host.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;
const auto kChange = 60s;
const auto kUnreachable = 120s;

// One script for both (Debian's pkill is a link to pgrep): it acts by the
// name it was called by.
const char *const kTools = R"SH(#!/bin/sh
# pgrep and pkill stand-in: only the metrics daemon recorded in this node's $HMRUN.
run=$(sed -n 's/^HMRUN=//p' /etc/hxcluster.conf)
pid=$(cat "$run/hxmetricsd.pid" 2>/dev/null)
case "$(basename "$0")" in
pkill)
    [ -e "$run/pkill_fails" ] && exit 1
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && exit 0
    exit 1 ;;
*)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && ! grep -q ') Z ' "/proc/$pid/stat" 2>/dev/null && { echo "$pid"; exit 0; }
    exit 1 ;;
esac
)SH";

struct Nodes {
    TestCluster &c;
    HxcoredNodes &h;
    std::string relay(int i) const { return c.output_of(i, "relay"); }
    bool wait(int i, const std::string &needle, std::chrono::milliseconds limit, size_t from = 0) const
    {
        return hmtest::wait_until(limit, [&] { return hmtest::count_of(relay(i), needle, from) > 0; });
    }
    std::string pid_file(int i) const { return c.hmrun(i) + "/hxmetricsd.pid"; }
    bool metrics_running(int i) const
    {
        std::string pid = hmtest::slurp(pid_file(i));
        return !pid.empty() && kill(pid_t(atoi(pid.c_str())), 0) == 0;
    }
    void start_file(int i) const { std::ofstream(c.hmrun(i) + "/.hxmetricsd_start").close(); }
    // Ends every stand-in daemon still recorded (it is no process of the
    // harness's own: the relay started it).
    ~Nodes()
    {
        for (int i = 0; i < c.size(); i++) {
            std::string pid = hmtest::slurp(pid_file(i));
            if (!pid.empty() && atoi(pid.c_str()) > 1)
                kill(pid_t(atoi(pid.c_str())), SIGKILL);
        }
    }
    // The coordinator's index from the last cluster-up line of node i.
    int coordinator(int i) const
    {
        std::string o = relay(i);
        size_t at = o.rfind("slot 4 3 coordinator ");
        return at == std::string::npos ? -1 : atoi(o.c_str() + at + strlen("slot 4 3 coordinator ")) - 1;
    }
};

// Every node: the database with a subnet (the proxy loads the record),
// the stand-ins of pgrep and pkill, the stand-in daemon as $HMSBIN's.
void set_up(TestCluster &c, HxcoredNodes &h)
{
    h.use_hxcfgd();
    std::string dir = c.node_dir(0) + "/../scripts";
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/tools") << kTools;
    chmod((dir + "/tools").c_str(), 0755);
    struct stat st{};
    bool pkill_linked = lstat("/usr/bin/pkill", &st) == 0 && S_ISLNK(st.st_mode);
    c.set_platform_var_all("HMSBIN", std::string(getenv("HM_TEST_BIN_DIR")) + "/tests");
    for (int i = 0; i < c.size(); i++) {
        ASSERT_EQ(0, c.run(i, {"mount", "--bind", dir + "/tools", "/usr/bin/pgrep"}).status);
        if (!pkill_linked) {
            ASSERT_EQ(0, c.run(i, {"mount", "--bind", dir + "/tools", "/usr/bin/pkill"}).status);
        }
        h.prepare(i);
    }
}

pid_t start_relay(TestCluster &c, int i)
{
    std::string host = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/proxy_host";
    return c.spawn(i, {host, "hxrelayd", "12", "0", "relay"}, "relay");
}

void restart(TestCluster &c, HxcoredNodes &h, int i)
{
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return HxcoredNodes::gone(h.pid(i)); }));
    std::ofstream(c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    h.start(i);
}

TEST(MetricsControl, KeepsTheDaemonOnTheCoordinator)
{
    TestCluster c(3);
    c.set_named_search_seconds();
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    set_up(c, h);
    Nodes n{c, h};
    std::vector<pid_t> relays;
    for (int i = 0; i < 3; i++)
        relays.push_back(start_relay(c, i));
    for (int i = 0; i < 3; i++) {
        hmtest::Ready up = hmtest::wait_proxy_ready(c, i, "relay", relays[size_t(i)], 2, 60s);
        ASSERT_TRUE(up.ok) << up.why << "\n" << n.relay(i);
    }

    // Without the start file: nothing is started anywhere.
    for (int i = 0; i < 3; i++)
        h.start(i);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait(i, "/.hxmetricsd_start] does not exist", kForm)) << n.relay(i) << h.log(i);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(n.metrics_running(i)) << i;

    // With it, after a restart of the whole cluster, the coordinator alone
    // starts the daemon: "-p", and /dev/null on 0-2.
    for (int i = 0; i < 3; i++)
        n.start_file(i);
    std::vector<size_t> mark(3);
    for (int i = 0; i < 3; i++) {
        mark[size_t(i)] = n.relay(i).size();
        kill(h.pid(i), SIGKILL);
    }
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait(i, "slot 2 0", kChange, mark[size_t(i)])) << n.relay(i);
    for (int i = 0; i < 3; i++)
        restart(c, h, i);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait(i, "slot 4 3 ", kForm, mark[size_t(i)])) << n.relay(i);
    int coord = n.coordinator(0);
    ASSERT_GE(coord, 0);
    ASSERT_TRUE(n.wait(coord, "Cluster Metrics daemon has been started with process id", 30s)) << n.relay(coord);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return n.metrics_running(coord); }));
    std::string info = hmtest::slurp(c.hmrun(coord) + "/hxmetricsd.info");
    EXPECT_NE(std::string::npos, info.find("args: -p\n")) << info;
    EXPECT_NE(std::string::npos, info.find("fds: /dev/null /dev/null /dev/null\n")) << info;
    for (int i = 0; i < 3; i++) {
        if (i != coord) {
            EXPECT_FALSE(n.metrics_running(i)) << i;
        }
    }

    // The coordinator's cluster daemon killed: the new coordinator stops
    // the old daemon through the old node's configuration daemon, checks,
    // and starts its own.
    for (int i = 0; i < 3; i++)
        mark[size_t(i)] = n.relay(i).size();
    kill(h.pid(coord), SIGKILL);
    int next = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 3; i++)
            if (i != coord && hmtest::count_of(n.relay(i), "slot 4 5 ", mark[size_t(i)]) > 0)
                next = i;
        return next >= 0;
    }));
    ASSERT_TRUE(n.wait(next, "Successfully started Cluster Metrics daemon on node [" + c.hostname(next) + "]", kChange,
                       mark[size_t(next)]))
        << n.relay(next);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return n.metrics_running(next); }));
    std::string o = n.relay(next).substr(mark[size_t(next)]);
    EXPECT_NE(std::string::npos, o.find("Successfully stopped Cluster Metrics daemon on node [" + c.hostname(coord) + "]"))
        << o;
    EXPECT_FALSE(n.metrics_running(coord));

    // The old coordinator back; then the new one cut off: the next one
    // warns that the old node cannot be reached and starts its own.
    restart(c, h, coord);
    // Its cluster-up line comes after the listening state: the coordinator
    // is read from that line, never from the one before the kill.
    ASSERT_TRUE(n.wait(coord, "slot 4 3 coordinator ", kForm, mark[size_t(coord)])) << n.relay(coord);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm, i == coord ? 1 : 2)) << h.log(i);
    // The coordinator now, as the node that came back learnt it: when the
    // return moved it, the daemon moved with it.
    int cut = n.coordinator(coord);
    ASSERT_GE(cut, 0);
    if (cut != next) {
        ASSERT_TRUE(n.wait(cut, "Successfully started Cluster Metrics daemon on node [" + c.hostname(cut) + "]",
                           kChange, mark[size_t(cut)]))
            << n.relay(cut);
    }
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return n.metrics_running(cut); }));
    for (int i = 0; i < 3; i++)
        mark[size_t(i)] = n.relay(i).size();
    c.cut(cut);
    next = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 3; i++)
            if (i != cut && hmtest::count_of(n.relay(i), "slot 4 5 ", mark[size_t(i)]) > 0)
                next = i;
        return next >= 0;
    }));
    ASSERT_TRUE(n.wait(next, "Successfully started Cluster Metrics daemon on node [" + c.hostname(next) + "]",
                       kUnreachable, mark[size_t(next)]))
        << n.relay(next);
    o = n.relay(next).substr(mark[size_t(next)]);
    size_t warn = o.find("WARNING: Unable to stop Cluster Metrics daemon on node [" + c.hostname(cut) +
                         "], node might be unreachable");
    EXPECT_NE(std::string::npos, warn) << o;
    EXPECT_LT(warn, o.find("Successfully started Cluster Metrics daemon")) << o;

    // The cut node back; the coordinator's stop command fails: the next
    // coordinator does not start a second daemon and names both nodes.
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(cut)); })) << h.log(cut);
    c.heal(cut);
    for (int i = 0; i < 3; i++)
        mark[size_t(i)] = n.relay(i).size();
    restart(c, h, cut);
    ASSERT_TRUE(n.wait(cut, "slot 4 3 ", kForm, mark[size_t(cut)])) << n.relay(cut) << h.log(cut);
    int old = n.coordinator(cut);
    ASSERT_GE(old, 0);
    if (old != next) {
        ASSERT_TRUE(n.wait(old, "Successfully started Cluster Metrics daemon on node [" + c.hostname(old) + "]",
                           kUnreachable, mark[size_t(old)]))
            << n.relay(old);
    }
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return n.metrics_running(old); }));
    std::ofstream(c.hmrun(old) + "/pkill_fails").close();
    for (int i = 0; i < 3; i++)
        mark[size_t(i)] = n.relay(i).size();
    kill(h.pid(old), SIGKILL);
    next = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 3; i++)
            if (i != old && hmtest::count_of(n.relay(i), "slot 4 5 ", mark[size_t(i)]) > 0)
                next = i;
        return next >= 0;
    }));
    std::string error = "ERROR: Fail to stop Cluster Metrics daemon on node [" + c.hostname(old) +
                        "] to preserve Analytics data integrity, Cluster Metrics will not start on node [" +
                        c.hostname(next) + "]";
    ASSERT_TRUE(n.wait(next, error, kChange, mark[size_t(next)])) << n.relay(next);
    // (A daemon may still run there from the node's time cut off: none is
    // started now.)
    EXPECT_EQ(0u, hmtest::count_of(n.relay(next), "Cluster Metrics daemon must be started", mark[size_t(next)]))
        << n.relay(next);
    EXPECT_TRUE(n.metrics_running(old));
}

// In the node: halts it through its cluster daemon.
int halt_node(const std::string &host)
{
    cl_com_handle *self = nullptr;
    cl_com_handle *clh = hmtest::node_client_start("metrics_control_test", 1, &self);
    if (clh == nullptr)
        return 90;
    int rc = cln_node_disable(clh, host.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
    if (rc != 0)
        fprintf(stderr, "node halt: %d\n", rc);
    return rc == 0 ? 0 : 91;
}

TEST(MetricsControl, StopsTheDaemonWithTheCluster)
{
    TestCluster c(1);
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    set_up(c, h);
    Nodes n{c, h};
    n.start_file(0);
    pid_t relay = start_relay(c, 0);
    std::string host = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/proxy_host";
    c.spawn(0, {host, "watcher", "0", "0"}, "watcher");
    hmtest::Ready up = hmtest::wait_proxy_ready(c, 0, "relay", relay, 2, 60s);
    ASSERT_TRUE(up.ok) << up.why << "\n" << n.relay(0);
    h.start(0);
    ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return n.metrics_running(0); })) << n.relay(0) << h.log(0);
    std::string mlog = c.hmrun(0) + "/hxmetricsd.log";
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return hmtest::has_line(hmtest::slurp(mlog), "hxmetricsd ready"); }));

    // The last node halted: cluster down; one stop request into the
    // metrics daemon's fifo, which ends it; the other proxies get none.
    EXPECT_EQ(0, c.run_in_node(0, [&] { return halt_node(c.hostname(0)); }, 60s));
    ASSERT_TRUE(n.wait(0, "slot 4 4 ", kChange)) << n.relay(0) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::count_of(hmtest::slurp(mlog), "hxmetricsd ends on SIGTERM") > 0; }))
        << hmtest::slurp(mlog);
    EXPECT_FALSE(n.metrics_running(0));
    std::string m = hmtest::slurp(mlog);
    EXPECT_EQ(1u, hmtest::count_of(m, "Received Cluster Metrics daemon stop request from hxrelayd")) << m;
    EXPECT_EQ(1u, hmtest::count_of(m, "hxmetricsd ends on SIGTERM")) << m;
    // The relay writes its note just after the stop request it sent, so
    // the daemon can be gone before the note is out.
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        return n.relay(0).find("NOTE: Cluster Metrics daemon will be halted with cluster.") != std::string::npos;
    })) << n.relay(0);
    EXPECT_EQ(0u, hmtest::count_of(c.output_of(0, "watcher"), "Dropped fifo message type 4"));
    EXPECT_EQ(0u, hmtest::count_of(n.relay(0), "Dropped fifo message type 4"));
}

} // namespace
