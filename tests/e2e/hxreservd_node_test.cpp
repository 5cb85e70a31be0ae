// hxreservd under the real hxcored on three harness nodes: hxcored on
// node 1 starts it from $HMLBIN, and the reservation script it runs is the
// shipped pr_util.sh in node 1's $HMCONF/scripts/hm, whose sg_persist is
// the stand-in of tests/reservation (pretend disks, tests/e2e/support/
// pr_disks.h). Node 1 holds the registration record that pr_cntl.sh start
// would have left (its key on the disks /dev/pr_a and /dev/pr_b), and the
// disks hold the keys of nodes 1-3 as if each had started the package.
// Package "pkg" is multi-node, modular and "pr_enabled" on nodes 1-3, "fo"
// a failover package; neither starts by itself. The package entries come
// from the real package manager (the status database keeps them for
// hxcored: a client cannot publish them), as the package is started and
// halted on nodes through the command requests. In sequence:
//  - pkg started on node 1: nodes 2 and 3, down from the start, are
//    revoked at the first change, in one run and in item order: their keys
//    are gone from both disks, node 1's stays;
//  - started on node 2 (whose key the test registers again, as its start
//    would), then halted there (HALTING, then NOT_OWNED): one run with
//    node 2's key, which leaves the disks;
//  - fo started on node 1: only logged;
//  - a script past its time limit (its sg_persist hangs) is killed, and
//    the next change (node 2 started and halted again) runs the script
//    again;
//  - pkg halted on node 1 first, then on node 2: nothing, since node 1
//    no longer runs it;
//  - node 1 halted: hxcored sends "shutdown", hxreservd answers
//    "hxreservd_shutdown_ack" and ends.
// And hxreservd killed: node 1's hxcored ends with status 1.
// The script's runs (hxreservd's "Calling" lines) are compared whole at the
// end: no run beyond those.
//
// Timings: member timeout 2 s; every wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "config/model/bconfig_pkg.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pr_disks.h"
#include "reservation/hxreservd.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;  // first formation of three daemons
const auto kChange = 90s; // a start or halt, a killed script included

// hxreservd's time limit for a run of the script, for every run of the
// test: the runs that revoke must end well within it, the hanging one is
// killed at it. A revoking run is the shipped script with some 30 short
// processes (six sg_persist calls on the two disks): measured 0.27 s on an
// idle machine, 0.6-1.0 s beside 24 busy loops on 15 cores, and 1.6-2.8 s
// in this test with its nodes on one processor shared with 10 busy loops
// (the sanitized tree; with a 2 s limit there the first run was cut
// half-way and pr_b kept its keys). 20 s is seven times the longest while
// the hanging run still costs little.
const int kScriptLimitS = 20;
// How long each sg_persist call of the hanging run sleeps: far past the
// limit.
const int kHangS = 3 * kScriptLimitS;

// The key of a node (cluster 11).
std::string key_of(uint32_t node)
{
    char k[32];
    snprintf(k, sizeof k, "0x%x", (HxcoredNodes::kClusterId << 16) | node);
    return k;
}

// The words of a run revoking the keys of these nodes.
std::string run_line(const char *pkg, const std::vector<uint32_t> &nodes)
{
    std::string l = std::string("failed -p ") + pkg;
    for (uint32_t n : nodes)
        l += " -k " + key_of(n);
    return l;
}

class HxreservdNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgs";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        for (const char *s : {"run", "halt"}) {
            std::string path = dir + "/" + s;
            std::ofstream(path) << "#!/bin/sh\nexit 0\n";
            chmod(path.c_str(), 0755);
        }
        const std::string pr = "--- v1\npkg_pr_mode: pr_enabled\n";
        h.set_packages({{"pkg", 1, {0, 1, 2}, {}, BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_MODULAR, pr, dir + "/run",
                         dir + "/halt"},
                        {"fo", 2, {0, 1}, {}, BCONFIG_PKG_MODULAR, pr, dir + "/run", dir + "/halt"}});
        const std::string sbin = c.node_dir(0) + "/sbin";
        ASSERT_EQ(0, mkdir(sbin.c_str(), 0755));
        c.set_platform_var(0, "HMSBIN", sbin);
        disks.install(c, 0, sbin);
        std::string record = "key " + key_of(1) + "\ntype 7\n";
        for (const char *d : kDisks) {
            disks.add(d);
            for (uint32_t n = 1; n <= 3; n++)
                disks.registered(d, host(int(n) - 1), key_of(n));
            disks.reserved(d, key_of(1), 7);
            record += std::string("disk ") + d + "\n";
        }
        ASSERT_EQ(0, mkdir((c.hmrun(0) + "/pr_cntl").c_str(), 0700));
        std::ofstream(c.hmrun(0) + "/pr_cntl/pkg") << record;
        c.set_platform_var(0, "HXRESERVD_LOG_FILE", c.logdir(0) + "/hxreservd.log");
        c.set_platform_var(0, "HXRESERVD_LOG_LEVEL", "3");
        c.set_platform_var(0, HXRESERVD_TIMEOUT_VAR, std::to_string(kScriptLimitS));
        c.set_platform_var(0, "HXCORED_UTL_LOG_LEVEL", "1"); // the agent link's shutdown line
        h.use_hxcfgd();
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "3");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
        ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return hmtest::count_log_lines(log(), "Ready") == 1; }))
            << log() << h.log(0);
    }
    void TearDown() override
    {
        if (HasFailure())
            c.dump_logs();
    }
    std::string log() { return hmtest::slurp(c.logdir(0) + "/hxreservd.log"); }
    size_t count(const std::string &needle) { return hmtest::count_of(log(), needle); }
    // The words of every run of the script so far.
    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        const std::string calling = "Calling " + hmtest::PrDisks::script(c, 0, "pr_util.sh") + " ";
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            if (size_t at = l.find(calling); at != std::string::npos)
                out.push_back(l.substr(at + calling.size()));
        return out;
    }
    std::string host(int n) const { return c.hostname(n); }
    // Node n (1-3) registered on both disks again, as its start would.
    void registered_again(uint32_t n)
    {
        for (const char *d : kDisks)
            disks.registered(d, host(int(n) - 1), key_of(n));
    }
    // Whether every disk holds exactly node 1's key and its reservation.
    bool only_node1_registered() const
    {
        for (const char *d : kDisks)
            if (disks.keys(d) != host(0) + " " + key_of(1) + "\n" || disks.reservation(d) != key_of(1) + " 7\n")
                return false;
        return true;
    }
    // Waits until a run has left only node 1 registered, its sg_persist
    // calls then the preemptions given.
    bool revoked(size_t preemptions)
    {
        return hmtest::wait_until(kChange, [&] {
            return hmtest::count_of(disks.calls(), "--preempt-abort") == preemptions && only_node1_registered();
        });
    }
    // A package request from a process on node 1; its result.
    int request(const std::function<int(cl_com_handle *)> &fn)
    {
        HeldClient client(c, 0, 1, fn);
        client.release();
        return client.result(kChange);
    }
    int start(const char *pkg, int node)
    {
        const std::string host = c.hostname(node);
        return request([pkg, host](cl_com_handle *clh) {
            return cln_pkg_start(clh, host.c_str(), pkg, nullptr, nullptr, "hxreservd_node_test", nullptr);
        });
    }
    int halt(const char *pkg, int node)
    {
        const std::string host = c.hostname(node);
        return request([pkg, host](cl_com_handle *clh) {
            return cln_pkg_halt(clh, pkg, host.c_str(), nullptr, nullptr, "hxreservd_node_test", nullptr);
        });
    }
    // Runs action, then waits until hxreservd has handled a change of pkg
    // whose node states read states ("1=3 2=1 3=1") once more than before.
    bool then_handled(const std::function<int()> &action, const std::string &states)
    {
        const std::string line = ": " + states + ") handled.\n";
        const size_t before = count(line);
        if (action() != 0) {
            ADD_FAILURE() << "the request failed\n" << h.log(0);
            return false;
        }
        return hmtest::wait_until(kChange, [&] { return count(line) > before; });
    }
    bool runs_reach(size_t n)
    {
        return hmtest::wait_until(kChange, [&] { return calls().size() >= n; });
    }

    static constexpr const char *kDisks[] = {"/dev/pr_a", "/dev/pr_b"};
    TestCluster c{3};
    HxcoredNodes h{c};
    hmtest::PrDisks disks{c.root_dir()};
    std::string dir;
};

// Package-node states in the handled lines: 1 NOT_OWNED, 3 RUNNING,
// 4 HALTING.
TEST_F(HxreservdNode, KeysOfNodesWherePkgStoppedAreRevokedOnlyWhileItRunsHere)
{
    ASSERT_EQ(0, start("pkg", 0)) << h.log(0);
    ASSERT_TRUE(runs_reach(1)) << log();
    EXPECT_EQ(std::vector<std::string>{run_line("pkg", {2, 3})}, calls()) << log();
    ASSERT_TRUE(revoked(4)) << disks.calls() << log();

    ASSERT_TRUE(then_handled([&] { return start("pkg", 1); }, "1=3 2=3 3=1")) << log();
    registered_again(2);
    ASSERT_TRUE(then_handled([&] { return halt("pkg", 1); }, "1=3 2=1 3=1")) << log();
    ASSERT_TRUE(revoked(6)) << disks.calls() << log();
    EXPECT_LE(1u, count(": 1=3 2=4 3=1) handled.\n")) << log(); // HALTING came first
    EXPECT_EQ(2u, calls().size()) << log();

    ASSERT_EQ(0, start("fo", 0)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return count("Received callback from a failover pkg: fo\n") > 0; }))
        << log();

    // The script hangs in sg_persist past its limit: killed, and the next
    // change runs.
    disks.set_sleep(kHangS);
    ASSERT_TRUE(then_handled([&] { return start("pkg", 1); }, "1=3 2=3 3=1")) << log();
    ASSERT_TRUE(then_handled([&] { return halt("pkg", 1); }, "1=3 2=1 3=1")) << log();
    EXPECT_EQ(1u, count("ran longer than " + std::to_string(kScriptLimitS) + " seconds; killed.\n")) << log();
    EXPECT_EQ(3u, calls().size()) << log();
    disks.set_sleep(0);
    ASSERT_TRUE(then_handled([&] { return start("pkg", 1); }, "1=3 2=3 3=1")) << log();
    ASSERT_TRUE(then_handled([&] { return halt("pkg", 1); }, "1=3 2=1 3=1")) << log();

    // Halted here first: node 2 going down afterwards revokes nothing.
    ASSERT_TRUE(then_handled([&] { return start("pkg", 1); }, "1=3 2=3 3=1")) << log();
    ASSERT_TRUE(then_handled([&] { return halt("pkg", 0); }, "1=1 2=3 3=1")) << log();
    ASSERT_TRUE(then_handled([&] { return halt("pkg", 1); }, "1=1 2=1 3=1")) << log();

    const std::string two = run_line("pkg", {2});
    EXPECT_EQ((std::vector<std::string>{run_line("pkg", {2, 3}), two, two, two}), calls()) << log();

    // Node 1 halted: the shutdown is answered and the daemon ends.
    const std::string host = c.hostname(0);
    request([host](cl_com_handle *clh) { return cln_node_disable(clh, host.c_str(), 0, nullptr, nullptr); });
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        return count("Persistent Reservation assistant daemon halted.\n") == 1;
    })) << log() << h.log(0);
    EXPECT_EQ(1u, count("Recieved shutdown message from hxcored\n")) << log();
    EXPECT_TRUE(h.wait_log(0, "Shutting down Persistent Reservation assistant daemon.", kChange)) << h.log(0);
}

TEST_F(HxreservdNode, TheClusterDaemonEndsWhenTheDaemonIsKilled)
{
    pid_t pid = atoi(hmtest::slurp(c.hmrun(0) + "/hxreservd.pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(h.wait_log(0, "hxreservd exited; the cluster daemon cannot run without it.", kChange)) << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "Exiting with status 1.", kChange)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(0)); }));
}

} // namespace
