// The status proxy on three harness nodes running the real configuration
// and cluster daemons, hosted by proxy_host (one line per slot call): its
// fifo and its local loading of the configuration before any cluster
// daemon runs, the cluster start, a package entry
// changing state, a configuration-change notice from the configuration
// daemon, a malformed fifo message, a cluster daemon killed, and a new
// coordinator. On one node: a change committed before the proxy has
// registered its change callback.
//
// Timings: member timeout 2 s; each wait allows a membership change with a
// wide margin (60 s) or a formation (90 s).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cmdutils/support/status_values.h"
#include "config/support/cf_cdb_builder.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/proxy_host.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_version.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;
const auto kChange = 60s;

struct Proxies {
    TestCluster &c;
    std::vector<pid_t> pids;
    std::string out(int i) const { return c.output_of(i, "proxy"); }
    bool wait(int i, const std::string &needle, std::chrono::milliseconds limit, size_t n = 1, size_t from = 0) const
    {
        return hmtest::wait_until(limit, [&] { return hmtest::count_of(out(i), needle, from) >= n; });
    }
    std::string fifo(int i) const { return c.hmrun(i) + "/proxies/watcher." + std::to_string(pids.at(size_t(i))); }
    // Waits for proxy i's ready line with state.
    testing::AssertionResult ready(int i, int state, std::chrono::milliseconds limit) const
    {
        hmtest::Ready r = hmtest::wait_proxy_ready(c, i, "proxy", pids.at(size_t(i)), state, limit);
        if (r.ok)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "proxy " << i << " " << r.why;
    }
};

// In the node: the package entry of pkgA with the given state, owned by
// node 1 (permanent, so that it outlives this process).
int set_pkg_entry(uint32_t state)
{
    cl_com_handle *self = nullptr;
    cl_com_handle *clh = hmtest::node_client_start("hxp_proxy_test", 1, &self);
    if (clh == nullptr)
        return 90;
    sv::Value v = sv::pkg_status(1, state, 0x1, {{1, 0x1, state}, {2, 0x1, 1}, {3, 0x1, 1}});
    const char token[] = "hxp_test";
    int rc = cl_sdb_create_and_set_status(clh, 5, "pkgA", uint32_t(v.bytes().size()), v.bytes().data(),
                                          sizeof token, token, SDBAPI_FLAG_PERMANENT);
    if (rc == CL_SDB_E_EXISTS || rc == EEXIST)
        rc = cl_sdb_set_status(clh, 5, "pkgA", uint32_t(v.bytes().size()), v.bytes().data(), sizeof token, token,
                               SDBAPI_FLAG_PERMANENT);
    if (rc != 0)
        fprintf(stderr, "package entry not set: %d\n", rc);
    return rc == 0 ? 0 : 91;
}

TEST(HxpProxy, FollowsTheClusterOnThreeNodes)
{
    TestCluster c(3);
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.use_hxcfgd();
    Proxies p{c, {}};
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    // Node 1's proxy starts from a configuration that also holds pkgA,
    // which the cluster daemons do not configure: the test, not the
    // package manager, owns its status entry. The daemons then start from
    // the database all nodes share.
    std::string db = c.hmconf(0) + "/hxclconfig";
    std::string shared = hmtest::slurp(db);
    const std::string cluster_map = hmtest::stored_value(db, "/cluster_config");
    ASSERT_FALSE(cluster_map.empty());
    ASSERT_EQ(0, c.run_in_node(0, [&] {
        unlink(db.c_str());
        cdbfx::Builder b(db);
        b.cluster(HxcoredNodes::kClusterId, HxcoredNodes::kClusterName);
        b.text("/cluster_config", cluster_map);
        for (int n = 0; n < 3; n++) {
            b.node(c.hostname(n), uint32_t(n + 1));
            b.lan(c.hostname(n), "eth0", 1, 1);
            b.ip(c.hostname(n), 1, c.addr4(n), "255.255.255.0", BCONFIG_HB_NET);
        }
        b.subnet(c.subnet4(), "255.255.255.0");
        b.pkg("pkgA", 1);
        for (int n = 0; n < 3; n++)
            b.pkg_node("pkgA", c.hostname(n), uint32_t(n + 1), uint32_t(n + 1));
        return b.commit() == 0 ? 0 : 1;
    }));
    std::string host = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/proxy_host";
    for (int i = 0; i < 3; i++)
        p.pids.push_back(c.spawn(i, {host, "watcher", "0", "0"}, "proxy"));
    ASSERT_TRUE(p.ready(0, 2, 60s)) << p.out(0);
    {
        std::ofstream out(db, std::ios::binary | std::ios::trunc);
        out << shared;
    }
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(p.ready(i, 2, 60s)) << p.out(i);
        // The record is the local node's own loading: its entry completed
        // with what the node's configuration daemon reports of it.
        EXPECT_LE(1u, hmtest::count_of(p.out(i), "slot 13 " + c.hostname(i) + " release " HM_RELEASE_VERSION
                                                 " os Linux "))
            << p.out(i);
        struct stat st{}, dst{};
        ASSERT_EQ(0, lstat(p.fifo(i).c_str(), &st)) << p.fifo(i);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        ASSERT_EQ(0, stat((c.hmrun(i) + "/proxies").c_str(), &dst));
        EXPECT_EQ(0700u, dst.st_mode & 07777);
    }

    // The cluster daemons start: listening, the local node up, the cluster up.
    for (int i = 0; i < 3; i++)
        h.start(i);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(p.wait(i, "state 3\n", kForm)) << p.out(i) << h.log(i);
        ASSERT_TRUE(p.wait(i, "slot 5 7 " + c.hostname(i), kForm)) << p.out(i);
        ASSERT_TRUE(p.wait(i, "slot 4 3 ", kForm)) << p.out(i);
    }

    // A package entry goes from down to up on node 1: package up there.
    EXPECT_EQ(0, c.run_in_node(0, [] { return set_pkg_entry(1); }, 60s));
    EXPECT_EQ(0, c.run_in_node(0, [] { return set_pkg_entry(3); }, 60s));
    ASSERT_TRUE(p.wait(0, "slot 7 12 pkgA", 30s)) << p.out(0);

    // Seven bytes into the fifo: refused, and the next message is served.
    size_t notices = hmtest::count_of(p.out(0), "slot 3 1");
    int fd = open(p.fifo(0).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(7, write(fd, "garbage", 7));
    close(fd);
    ASSERT_TRUE(p.wait(0, "Failed to read 16 bytes (read 7) from fifo", 30s)) << p.out(0);
    {
        hmtest::CommandResult r = c.run(0, {host, "--notice", std::to_string(HxcoredNodes::kClusterId),
                                            HxcoredNodes::kClusterName, c.hostname(0)},
                                        60s);
        EXPECT_EQ(0, r.status) << r.output;
    }
    ASSERT_TRUE(p.wait(0, "slot 3 1", 30s, notices + 1)) << p.out(0);
    EXPECT_EQ(0u, hmtest::count_of(p.out(1), "Received configuration change notification"));

    // The coordinator, as the proxies learnt it.
    std::string o = p.out(0);
    size_t at = o.find("slot 4 3 coordinator ");
    ASSERT_NE(std::string::npos, at);
    int coordinator = atoi(o.c_str() + at + strlen("slot 4 3 coordinator ")) - 1;
    ASSERT_GE(coordinator, 0);
    ASSERT_LT(coordinator, 3);
    int x = coordinator == 2 ? 1 : 2;

    // A member's cluster daemon killed: its proxy stops listening, tells
    // the local node stopped and reports the node down.
    size_t from = p.out(x).size();
    ASSERT_EQ(0, kill(h.pid(x), SIGKILL));
    ASSERT_TRUE(p.wait(x, "slot 5 8 " + c.hostname(x), kChange, 1, from)) << p.out(x);
    // The tool prints the proxy's state once a round of events has been
    // handled, after that round's slot lines.
    EXPECT_TRUE(p.wait(x, "state 2", 10s, 1, from)) << p.out(x).substr(from);
    std::string after = p.out(x).substr(from);
    size_t s1 = after.find("slot 1 "), s2 = after.find("slot 2 0"), st2 = after.find("state 2"),
           e8 = after.find("slot 5 8 ");
    EXPECT_LT(s1, s2) << after;
    EXPECT_LT(s2, e8) << after;
    EXPECT_NE(std::string::npos, st2) << after;

    // It comes back; then the coordinator's daemon is killed: the new
    // coordinator's proxy alone reports the coordinator event.
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return HxcoredNodes::gone(h.pid(x)); }));
    for (int i = 0; i < 3; i++) {
        if (i != x) {
            ASSERT_TRUE(h.wait_log(i, "2 nodes have formed a new cluster", kChange)) << h.log(i);
        }
    }
    std::ofstream(c.hmrun(x) + "/.hx_start_time", std::ios::trunc).close();
    h.start(x);
    ASSERT_TRUE(p.wait(x, "state 3\n", kForm, 2)) << p.out(x);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm, i == x ? 1 : 2)) << h.log(i);
    std::vector<size_t> mark(3);
    for (int i = 0; i < 3; i++)
        mark[size_t(i)] = p.out(i).size();
    ASSERT_EQ(0, kill(h.pid(coordinator), SIGKILL));
    std::string down = "CLUSTER_STATUS_NAME node " + c.hostname(coordinator) + " is DOWN";
    int news = 0;
    for (int i = 0; i < 3; i++) {
        if (i == coordinator)
            continue;
        ASSERT_TRUE(p.wait(i, down, kChange, 1, mark[size_t(i)])) << p.out(i);
    }
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        news = 0;
        for (int i = 0; i < 3; i++)
            if (i != coordinator && hmtest::count_of(p.out(i), "slot 4 5 ", mark[size_t(i)]) > 0)
                news++;
        return news > 0;
    }));
    EXPECT_EQ(1, news);
}

// The attribute map of pkgA: svcL with the given restart setting.
std::string services_config(const std::string &restart)
{
    return "--- v1\n"
           "service_name:\n"
           "  - service_name: svcL\n"
           "    service_restart: " +
           restart + "\n";
}

// A proxy with the change callback registers it with the cluster daemon
// only once the cluster runs, long after it loaded its record: a change
// committed meanwhile (here with the cluster down) gives no callback. The
// change is in the record once the proxy listens, and the record's
// run-time state goes on from the status as before: the local node and
// the cluster come up once, with the coordinator.
TEST(HxpProxy, AChangeBeforeTheCallbackIsRegisteredIsTakenOnceItIs)
{
    TestCluster c(1);
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.set_packages({{"pkgA", 1, {0}, {{"svcL", 12, 2}}, 0x1000, services_config("2")}});
    h.use_hxcfgd();
    h.prepare(0);
    Proxies p{c, {}};
    const std::string bin = getenv("HM_TEST_BIN_DIR");
    // The relay daemon's flags: the change callback and the fifo.
    p.pids.push_back(c.spawn(0, {bin + "/tests/proxy_host", "watcher", "0xc", "0"}, "proxy"));
    ASSERT_TRUE(p.ready(0, 2, 60s)) << p.out(0);
    ASSERT_EQ(1u, hmtest::count_of(p.out(0), " pkgA/svcL=2\n")) << p.out(0);

    hmtest::CommandResult r = c.run(0,
                                    {bin + "/tests/cdb_client", "commit",
                                     "update:/pkgs/pkgA/config=" + services_config("1"),
                                     "create:/applied_configuration_version=2"},
                                    60s);
    ASSERT_EQ(0, r.status) << r.output;
    // A proxy started after the change has it from its load: nothing to
    // take when it registers.
    pid_t late_pid = c.spawn(0, {bin + "/tests/proxy_host", "watcher", "0xc", "0"}, "late");
    hmtest::Ready late_up = hmtest::wait_proxy_ready(c, 0, "late", late_pid, 2, 60s);
    ASSERT_TRUE(late_up.ok) << late_up.why << "\n" << c.output_of(0, "late");

    h.start(0);
    ASSERT_TRUE(p.wait(0, "state 3\n", kForm)) << p.out(0) << h.log(0);
    ASSERT_TRUE(p.wait(0, " pkgA/svcL=1\n", 30s)) << p.out(0);
    ASSERT_TRUE(p.wait(0, "slot 4 3 coordinator 1 on " + c.hostname(0), kForm)) << p.out(0) << h.log(0);
    const std::string o = p.out(0);
    EXPECT_EQ(1u, hmtest::count_of(o, "slot 3 1\n")) << o;
    EXPECT_EQ(1u, hmtest::count_of(o, "slot 5 7 " + c.hostname(0))) << o;
    EXPECT_EQ(1u, hmtest::count_of(o, "slot 4 3 ")) << o;
    // The record the proxy serves from then on is the changed one.
    EXPECT_LT(o.rfind(" pkgA/svcL=2\n"), o.rfind(" pkgA/svcL=1\n")) << o;

    ASSERT_TRUE(hmtest::wait_until(kForm, [&] {
        return hmtest::count_of(c.output_of(0, "late"), "slot 4 3 coordinator 1 on " + c.hostname(0)) > 0;
    })) << c.output_of(0, "late");
    const std::string late = c.output_of(0, "late");
    EXPECT_EQ(0u, hmtest::count_of(late, "slot 3 ")) << late;
    EXPECT_EQ(1u, hmtest::count_of(late, "slot 13 ")) << late;
    EXPECT_EQ(0u, hmtest::count_of(late, " pkgA/svcL=2\n")) << late;
}


// A proxy that starts while the cluster runs loads its record, then
// registers its change callback: a change applied between the two gives
// no callback. The proxy is held in that window (hold=), the change
// committed, the proxy let go: the record it serves from then on is the
// changed one, taken as one configuration event. Both kinds of host of the
// callback are held: hxprocd's flags (run by the cluster daemon, no
// status) and the relay's (callback and fifo). A proxy started after the
// change has it from its load and takes nothing more. (That the catch-up
// gives no node or cluster event, which the relay's metrics-daemon control
// would act on, matters where the record was loaded with the cluster down:
// the test above.)
TEST(HxpProxy, AChangeAppliedWhileTheProxyStartsIsInTheRecord)
{
    TestCluster c(1);
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.set_packages({{"pkgA", 1, {0}, {{"svcL", 12, 2}}, 0x1000, services_config("2")}});
    h.use_hxcfgd();
    h.prepare(0);
    h.start(0);
    ASSERT_TRUE(h.wait_log(0, hmtest::formed_line(1, 1), kForm)) << h.log(0);
    const std::string bin = getenv("HM_TEST_BIN_DIR");
    const std::string go = c.node_dir(0) + "/proxies_go";
    struct Host {
        const char *name;
        std::vector<std::string> args;
    };
    const Host hosts[] = {{"procd", {"hxprocd", "3", "0"}}, {"relay", {"watcher", "0xc", "0", "relay"}}};
    auto spawn = [&](const Host &host, const std::string &as, bool held) {
        std::vector<std::string> argv = {bin + "/tests/proxy_host"};
        argv.insert(argv.end(), host.args.begin(), host.args.end());
        if (held)
            argv.push_back("hold=" + go);
        return c.spawn(0, argv, as);
    };
    auto wait_out = [&](const std::string &as, const std::string &needle, std::chrono::milliseconds limit) {
        return hmtest::wait_until(limit, [&] { return hmtest::count_of(c.output_of(0, as), needle) > 0; });
    };
    std::map<std::string, pid_t> held;
    for (const Host &host : hosts) {
        held[host.name] = spawn(host, host.name, true);
        ASSERT_TRUE(wait_out(host.name, "held\n", 60s)) << c.output_of(0, host.name);
        // Loaded before the change.
        EXPECT_EQ(1u, hmtest::count_of(c.output_of(0, host.name), " pkgA/svcL=2\n")) << c.output_of(0, host.name);
    }
    hmtest::CommandResult r = c.run(0,
                                    {bin + "/tests/cdb_client", "commit",
                                     "update:/pkgs/pkgA/config=" + services_config("1"),
                                     "create:/applied_configuration_version=2"},
                                    60s);
    ASSERT_EQ(0, r.status) << r.output << h.log(0);
    std::ofstream(go).close();
    for (const Host &host : hosts) {
        SCOPED_TRACE(host.name);
        const std::string late = std::string(host.name) + "_late";
        pid_t late_pid = spawn(host, late, false);
        hmtest::Ready up = hmtest::wait_proxy_ready(c, 0, host.name, held[host.name], 3, 60s);
        ASSERT_TRUE(up.ok) << up.why << "\n" << c.output_of(0, host.name);
        hmtest::Ready late_up = hmtest::wait_proxy_ready(c, 0, late, late_pid, 3, 60s);
        ASSERT_TRUE(late_up.ok) << late_up.why << "\n" << c.output_of(0, late);
        const std::string o = c.output_of(0, host.name);
        // The record served once the proxy is up is the changed one.
        EXPECT_EQ(1u, hmtest::count_of(o, "ready state 3 pkgA/svcL=1;\n")) << o;
        EXPECT_EQ(1u, hmtest::count_of(o, "slot 3 1\n")) << o;
        EXPECT_EQ(1u, hmtest::count_of(c.output_of(0, late), "ready state 3 pkgA/svcL=1;\n")) << c.output_of(0, late);
        EXPECT_EQ(0u, hmtest::count_of(c.output_of(0, late), "slot 3 ")) << c.output_of(0, late);
    }
}

} // namespace
