// A failover package really fails over: three harness nodes run the real
// hxcored and hxprocd (member timeout 2 s); package P (failover, nodes 1-3
// in that order, auto run) has real control scripts and one service, svc,
// started by the run script through hxsvcstart with restart limit 2 and
// stopped by the halt script through hxsvcstop. svc is a long-running
// shell that first reports every earlier svc process still running (none
// may be), then becomes `sleep 1000`. Every script and every svc start
// appends one line to a trace file that all nodes share.
//  - formation: every package manager completes its reformation, P starts
//    on node 1 with svc a real process, and the package status entries of
//    the three nodes agree;
//  - kill -9 of node 1's hxcored: P and svc run on node 2, whose run script
//    sees HM_LAST_RUN_NODE=1; node 1's svc has ended (its node reset)
//    before node 2's starts; node 1 rejoining leaves P on node 2; the
//    same when node 1 is cut off from the others instead;
//  - kill -9 of svc: restarted twice, the third exit takes P down on node
//    1 (halt script with HM_HALT_REASON=failure), P runs on node 2, and
//    node 1 is disabled for P in its item of the status entry;
//  - a reset of svc's restart count through the client library gives it
//    its two restarts back;
//  - the commands through the client library: a relocation answers 0 once
//    the halt script has ended and placement has started P again; a halt
//    0 after the halt script ended, switching left disabled; a start on
//    node 3 0 after the run script; a start while P runs elsewhere 13;
//  - node 1 disabled for P while P runs there: P keeps running; a
//    relocation then halts it on node 1 and placement starts it on node 2;
//    node 1 enabled again leaves P on node 2;
//  - a halt still waiting on the coordinator when another member is
//    killed is answered 26;
//  - kill -9 of the coordinator when it is not P's owner: the successor
//    rebuilds P running on its owner from the inquiries, no script runs.
// Each loss of a member keeps the fault suite's safety property
// (fault_cluster.h): the lost node's reset complete, by its device's record
// and by the test's scan of its reset group, before the survivors formed,
// and never two views of the cluster at once.
//
// Timings: member timeout 2 s; every wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>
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
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/status_entry.h"
#include "pkg/pkg.h"
#include "servsen/support/svc_client.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;  // first formation of three daemons, P started
const auto kChange = 90s; // one failover, a rejoin, a command

constexpr uint32_t kPkgId = 1;
const char *const kPkg = "P";

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

using hmtest::PkgStatus;

// Node i's status entry of P, read through the status-database client in
// a process on the node.
PkgStatus pkg_status(TestCluster &c, int i) { return hmtest::read_pkg_status(c, i, kPkg); }

// The trace lines, each split at blanks.
using Line = std::vector<std::string>;
std::vector<Line> lines_of(const std::string &path)
{
    std::vector<Line> out;
    std::istringstream in(hmtest::slurp(path));
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        Line w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (!w.empty())
            out.push_back(w);
    }
    return out;
}

class PkgFailover : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string trace = dir + "/trace";
        // svc: reports each earlier svc process that still runs, then
        // records itself and sleeps as the service's own process.
        script("svc", "for p in $(cat " + dir + "/svc_pids 2>/dev/null); do\n"
                      "  s=$(cat /proc/$p/stat 2>/dev/null) || continue\n"
                      "  s=${s##*) }\n"
                      "  [ \"${s%% *}\" != Z ] && echo \"overlap $p\" >> " + trace + "\n"
                      "done\n"
                      "echo $$ >> " + dir + "/svc_pids\n"
                      "echo \"svc $(uname -n) $$ $RESTART_COUNT\" >> " + trace + "\n"
                      "exec sleep 1000\n");
        script("run", "echo \"run $1 $(uname -n) $HM_LAST_RUN_NODE\" >> " + trace + "\n" + bin("hxsvcstart") +
                          " -r 2 svc " + dir + "/svc\n"
                          "rc=$?\n"
                          "echo \"run-end $1 $(uname -n) $rc\" >> " + trace + "\n"
                          "exit $rc\n");
        script("halt", "echo \"halt $1 $(uname -n) $HM_HALT_REASON\" >> " + trace + "\n" +
                           "[ -f " + dir + "/slow_halt ] && sleep 8\n" + bin("hxsvcstop") +
                           " svc\n"
                           "echo \"halt-end $1 $(uname -n) $?\" >> " + trace + "\n");
        h.set_packages({{kPkg, kPkgId, {0, 1, 2}, {{"svc", 11, 0}}, 1, "", dir + "/run", dir + "/halt"}});
        h.use_hxcfgd();
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n"
                                                                                    << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
        // P starts on node 1, its first node: the run script (no last run
        // node yet) starts svc, a real process.
        ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return svc_on(0) > 0; })) << trace_text() << h.log(0);
        pid_t svc = svc_on(0);
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(svc) == "sleep 1000"; }))
            << hmtest::proc_cmdline(svc);
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(1, {0, 1, 2}); })) << trace_text();
        EXPECT_EQ((Line{"run", "start", c.hostname(0), "-1"}), first_line("run"));
        EXPECT_EQ((Line{"run-end", "start", c.hostname(0), "0"}), first_line("run-end"));
    }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string trace_text() { return hmtest::slurp(dir + "/trace"); }
    std::vector<Line> trace() { return lines_of(dir + "/trace"); }
    Line first_line(const std::string &kind)
    {
        for (const Line &l : trace())
            if (l[0] == kind)
                return l;
        return {};
    }
    // The pid of the latest svc started on node i, 0 when none.
    pid_t svc_on(int i)
    {
        pid_t pid = 0;
        for (const Line &l : trace())
            if (l.size() == 4 && l[0] == "svc" && l[1] == c.hostname(i))
                pid = pid_t(atoi(l[2].c_str()));
        return pid;
    }
    // Whether the status entries of the given nodes are equal and show P
    // running on node id owner.
    bool running_on(uint32_t owner, const std::vector<int> &nodes)
    {
        PkgStatus first = pkg_status(c, nodes[0]);
        if (!first.found || first.owner() != owner || first.state() != P_RUNNING)
            return false;
        for (size_t n = 1; n < nodes.size(); n++)
            if (pkg_status(c, nodes[n]).bytes != first.bytes)
                return false;
        return true;
    }

    // Starts node i's daemon again as after the node's reboot: once its
    // safety timer has reset it, with an empty start record.
    void restart_after_reset(int i)
    {
        deadman_soft_state st{};
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
            return h.safety(i, &st) && !(st.armed && st.owner_pid != 0 && HxcoredNodes::gone(pid_t(st.owner_pid)));
        }));
        std::ofstream(c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
        h.start(i);
    }
    // The trace lines of one kind.
    std::vector<Line> lines(const std::string &kind)
    {
        std::vector<Line> out;
        for (const Line &l : trace())
            if (l[0] == kind)
                out.push_back(l);
        return out;
    }
    // A request through the client library in a process on node i; its
    // result.
    int request(int i, const std::function<int(cl_com_handle *)> &fn)
    {
        HeldClient client(c, i, uint32_t(i + 1), fn);
        client.release();
        return client.result(kChange);
    }

    // The node (index) whose package manager last became coordinator, -1
    // when none says so.
    int coordinator()
    {
        int found = -1;
        size_t most = 0;
        for (int i = 0; i < 3; i++) {
            size_t n = h.count_log(i, "This node is now the package coordinator");
            if (n > most) {
                most = n;
                found = i;
            }
        }
        return found;
    }

    // Where the safety property of a member's loss (fault_cluster.h) is
    // checked from: the lost node's reset state and every node's log size
    // just before the fault.
    struct Before {
        deadman_soft_state safety{};
        std::vector<size_t> marks;
    };
    Before before_losing(int i)
    {
        Before b;
        EXPECT_TRUE(h.safety(i, &b.safety));
        b.marks = hmtest::log_marks(h, 3);
        return b;
    }
    // The safety property of node lost's loss: its reset complete (by its
    // device's record and by the scan) before the survivors formed, never
    // two views of the cluster at once.
    ::testing::AssertionResult safe_loss(int lost, const Before &b)
    {
        std::vector<int> survivors;
        for (int i = 0; i < 3; i++)
            if (i != lost)
                survivors.push_back(i);
        return hmtest::safe_change(c, h, scan, {lost}, {b.safety.resets}, survivors, b.marks);
    }

    TestCluster c{3};
    HxcoredNodes h{c};
    // Every node's reset group from the start (node_scan.h); last, so that
    // it stops first.
    hmtest::NodeScan scan{c, {0, 1, 2}};
    std::string dir;
};

TEST_F(PkgFailover, ADaemonKillMovesThePackageAndItsServiceToTheNextNode)
{
    pid_t old_svc = svc_on(0);
    ASSERT_GT(old_svc, 0);
    const hmtest::ProcessRef old_ref = hmtest::process_ref(old_svc);
    // The entry names the owner's item running, the other nodes enabled.
    PkgStatus s = pkg_status(c, 1);
    ASSERT_TRUE(s.found) << s.why;
    ASSERT_EQ(3u, s.items.size());
    EXPECT_EQ(uint32_t(P_RUNNING), s.item(1)->state);
    EXPECT_EQ(uint32_t(P_NOT_OWNED), s.item(2)->state);
    for (uint32_t n = 1; n <= 3; n++)
        EXPECT_TRUE(s.item(n)->flags & P_NODE_ENABLED) << n;
    EXPECT_TRUE(s.flags() & P_SWITCHING_ENABLED);

    const Before before = before_losing(0);
    ASSERT_EQ(0, kill(h.pid(0), SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text() << h.log(1);
    // By the time node 2's svc started, node 1's had ended: no svc saw
    // another one running.
    EXPECT_FALSE(hmtest::process_running(old_ref));
    EXPECT_EQ(std::string::npos, trace_text().find("overlap")) << trace_text();
    pid_t new_svc = svc_on(1);
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(new_svc) == "sleep 1000"; }));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {1, 2}); })) << trace_text();
    // Node 2's run script learnt where P ran last.
    std::vector<Line> runs = lines("run");
    ASSERT_EQ(2u, runs.size()) << trace_text();
    EXPECT_EQ((Line{"run", "start", c.hostname(1), "1"}), runs[1]);
    EXPECT_GT(h.count_log(1, "to start package P on node " + c.hostname(1)), 0u) << h.log(1);
    // No halt ran anywhere: node 1 went down with its daemon.
    EXPECT_EQ((Line{}), first_line("halt")) << trace_text();
    EXPECT_TRUE(safe_loss(0, before));

    // Node 1 comes back (after its reset) and rejoins; P stays on node 2.
    restart_after_reset(0);
    ASSERT_TRUE(h.wait_log(0, "3 nodes have formed a new cluster", kChange, 2)) << h.log(0);
    ASSERT_TRUE(h.wait_log(0, "Completion of package manager reconfiguration.", kChange, 2)) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {0, 1, 2}); })) << trace_text();
    // For several heartbeat intervals nothing moves.
    size_t traced = trace().size();
    EXPECT_FALSE(hmtest::wait_until(
        6s, [&] { return trace().size() != traced || !hmtest::proc_alive(new_svc); }, 100ms))
        << trace_text();
    EXPECT_TRUE(running_on(2, {0, 1, 2}));
    EXPECT_EQ(2u, lines("run").size()) << trace_text();
}

// The same failover when node 1 is cut off from the others: alone, it
// loses quorum and its reset ends svc before node 2 starts its own.
TEST_F(PkgFailover, ANodeCutOffLosesThePackageToTheNextNode)
{
    pid_t old_svc = svc_on(0);
    ASSERT_GT(old_svc, 0);
    const hmtest::ProcessRef old_ref = hmtest::process_ref(old_svc);
    const Before before = before_losing(0);
    c.cut(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text() << h.log(1);
    EXPECT_FALSE(hmtest::process_running(old_ref));
    EXPECT_EQ(std::string::npos, trace_text().find("overlap")) << trace_text();
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {1, 2}); })) << trace_text();
    std::vector<Line> runs = lines("run");
    ASSERT_EQ(2u, runs.size()) << trace_text();
    EXPECT_EQ((Line{"run", "start", c.hostname(1), "1"}), runs[1]);
    EXPECT_EQ((Line{}), first_line("halt")) << trace_text();
    EXPECT_TRUE(safe_loss(0, before));

    // Healed and restarted after its reset, node 1 rejoins; P stays.
    c.heal(0);
    restart_after_reset(0);
    ASSERT_TRUE(h.wait_log(0, "3 nodes have formed a new cluster", kChange, 2)) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {0, 1, 2}); })) << trace_text();
    EXPECT_EQ(2u, lines("run").size()) << trace_text();
}

TEST_F(PkgFailover, AServiceEndingBeyondItsRestartLimitFailsThePackageOver)
{
    // Killed twice, svc is restarted on node 1 with the next restart count;
    // the third end is beyond its limit.
    for (int round = 0; round < 3; round++) {
        pid_t svc = svc_on(0);
        ASSERT_GT(svc, 0);
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(svc) == "sleep 1000"; }));
        ASSERT_EQ(0, kill(svc, SIGKILL));
        if (round < 2) {
            ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(0) != svc; })) << trace_text() << h.log(0);
        }
    }
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text() << h.log(0);
    std::vector<Line> svcs = lines("svc");
    ASSERT_EQ(4u, svcs.size()) << trace_text();
    for (size_t n = 0; n < 3; n++)
        EXPECT_EQ(c.hostname(0), svcs[n][1]) << trace_text();
    EXPECT_EQ("0", svcs[0][3]);
    EXPECT_EQ("1", svcs[1][3]);
    EXPECT_EQ("2", svcs[2][3]);
    EXPECT_EQ(c.hostname(1), svcs[3][1]);
    EXPECT_EQ(1u, h.count_log(0, "Service svc in package P has gone down.")) << h.log(0);
    EXPECT_EQ(std::string::npos, trace_text().find("overlap")) << trace_text();
    // Node 1 ran the halt script for the failure, to its end, before node
    // 2's run script began; that one names node 1 as the last run node.
    std::vector<Line> t = trace();
    auto at = [&](const Line &want) {
        for (size_t n = 0; n < t.size(); n++)
            if (t[n] == want)
                return n;
        return t.size();
    };
    size_t halted = at({"halt-end", "stop", c.hostname(0), "0"});
    EXPECT_LT(at({"halt", "stop", c.hostname(0), "failure"}), halted) << trace_text();
    EXPECT_LT(halted, at({"run", "start", c.hostname(1), "1"})) << trace_text();
    // P runs on node 2, and node 1 is disabled for P.
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {0, 1, 2}); })) << trace_text();
    PkgStatus s = pkg_status(c, 2);
    ASSERT_EQ(3u, s.items.size());
    EXPECT_EQ(0u, s.item(1)->flags & P_NODE_ENABLED);
    EXPECT_EQ(uint32_t(P_NOT_OWNED), s.item(1)->state);
    EXPECT_NE(0u, s.item(3)->flags & P_NODE_ENABLED);
    EXPECT_NE(0u, s.flags() & P_SWITCHING_ENABLED);
}

TEST_F(PkgFailover, AResetOfTheRestartCountGivesTheServiceItsRestartsBack)
{
    const std::string host1 = c.hostname(0);
    auto kill_svc_and_wait_restart = [&] {
        pid_t svc = svc_on(0);
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(svc) == "sleep 1000"; }));
        EXPECT_EQ(0, kill(svc, SIGKILL));
        return hmtest::wait_until(kChange, [&] { return svc_on(0) != svc; });
    };
    ASSERT_TRUE(kill_svc_and_wait_restart()) << trace_text() << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::svc_status(c, 0, 2, "svc").count() == 1; }));
    EXPECT_EQ(2, hmtest::svc_status(c, 0, 2, "svc").limit());
    // The reset from node 3, answered once node 1's service daemon has
    // done it.
    ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
        return cln_pkg_reset_rs_count(clh, kPkg, "svc", host1.c_str(), nullptr);
    })) << h.log(2);
    EXPECT_EQ(0, hmtest::svc_status(c, 0, 2, "svc").count());
    // Two more ends are restarted on node 1: without the reset the second
    // would have been the third, beyond the limit.
    ASSERT_TRUE(kill_svc_and_wait_restart()) << trace_text() << h.log(0);
    ASSERT_TRUE(kill_svc_and_wait_restart()) << trace_text() << h.log(0);
    std::vector<std::string> counts;
    for (const Line &l : lines("svc")) {
        EXPECT_EQ(host1, l[1]) << trace_text();
        counts.push_back(l[3]);
    }
    EXPECT_EQ((std::vector<std::string>{"0", "1", "1", "2"}), counts) << trace_text();
    EXPECT_EQ(0u, h.count_log(0, "has gone down")) << h.log(0);
    EXPECT_TRUE(running_on(1, {0, 1, 2}));
    EXPECT_TRUE(lines("halt").empty()) << trace_text();
}

TEST_F(PkgFailover, CommandsRelocateHaltAndStartThePackage)
{
    int32_t detail = 0;
    const std::string host1 = c.hostname(0), host3 = c.hostname(2);
    pid_t svc1 = svc_on(0);
    const hmtest::ProcessRef svc1_ref = hmtest::process_ref(svc1);
    // A relocation from node 3: answered once node 1's halt script has
    // ended and placement has started P again, switching still enabled.
    // Node 1 is still P's best eligible node (its first, and nothing has
    // disabled it there), so placement chooses it again.
    ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
        return cln_relocate_pkg(clh, kPkg, host1.c_str(), &detail, nullptr, nullptr, nullptr);
    })) << h.log(2);
    EXPECT_EQ((std::vector<Line>{{"halt-end", "stop", host1, "0"}}), lines("halt-end")) << trace_text();
    EXPECT_FALSE(hmtest::process_running(svc1_ref));
    // (The entries of the other nodes follow the coordinator's answer.)
    PkgStatus s;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        s = pkg_status(c, 2);
        return s.state() == P_STARTING || s.state() == P_RUNNING;
    })) << s.state();
    EXPECT_NE(0u, s.flags() & P_SWITCHING_ENABLED);
    // The coordinator, wherever it is, logged the answer.
    size_t answered = 0;
    for (int i = 0; i < 3; i++)
        answered += h.count_log(i, "Request to relocate package P succeeded.");
    EXPECT_EQ(1u, answered);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(1, {0, 1, 2}); })) << trace_text();
    EXPECT_EQ(2u, lines("run").size()) << trace_text();
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(0) != svc1; })) << trace_text();
    const hmtest::ProcessRef again = hmtest::process_ref(svc_on(0));

    // A halt from node 2: answered once node 1's halt script has ended;
    // switching is disabled and P is not started anywhere.
    ASSERT_EQ(0, request(1, [&](cl_com_handle *clh) {
        return cln_pkg_halt(clh, kPkg, host1.c_str(), &detail, nullptr, nullptr, nullptr);
    })) << h.log(1);
    EXPECT_EQ((Line{"halt", "stop", host1, "user_halt"}), lines("halt").back()) << trace_text();
    EXPECT_EQ((Line{"halt-end", "stop", host1, "0"}), lines("halt-end").back()) << trace_text();
    EXPECT_EQ(2u, lines("halt-end").size()) << trace_text();
    EXPECT_FALSE(hmtest::process_running(again));
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        s = pkg_status(c, 1);
        return s.state() == P_NOT_OWNED && !(s.flags() & P_SWITCHING_ENABLED);
    })) << s.state() << " " << s.flags();
    size_t runs = lines("run").size();

    // A start on node 3, from node 1: answered after the run script.
    ASSERT_EQ(0, request(0, [&](cl_com_handle *clh) {
        return cln_pkg_start(clh, host3.c_str(), kPkg, &detail, nullptr, nullptr, nullptr);
    })) << h.log(0);
    EXPECT_EQ(runs + 1, lines("run").size()) << trace_text();
    EXPECT_EQ((Line{"run-end", "start", host3, "0"}), lines("run-end").back()) << trace_text();
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(3, {0, 1, 2}); })) << trace_text();
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(2) > 0; })) << trace_text();

    // A start on node 1 while P runs on node 3: refused, nothing runs.
    size_t before = trace().size();
    EXPECT_EQ(13, request(2, [&](cl_com_handle *clh) {
        return cln_pkg_start(clh, host1.c_str(), kPkg, &detail, nullptr, nullptr, nullptr);
    }));
    EXPECT_EQ(before, trace().size()) << trace_text();
    EXPECT_TRUE(running_on(3, {0, 1, 2}));
    EXPECT_TRUE(hmtest::proc_alive(svc_on(2)));
}

TEST_F(PkgFailover, ARelocationMovesThePackageOffANodeDisabledForIt)
{
    int32_t detail = 0;
    const std::string host1 = c.hostname(0), host2 = c.hostname(1);
    pid_t svc1 = svc_on(0);
    const hmtest::ProcessRef svc1_ref = hmtest::process_ref(svc1);
    // Node 1 disabled for P, from node 3: P runs on there.
    ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
        return cln_pkg_node_disable(clh, host1.c_str(), kPkg, &detail, nullptr, nullptr);
    })) << h.log(2);
    PkgStatus s;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        s = pkg_status(c, 2);
        const PkgStatus::Item *it = s.item(1);
        return it != nullptr && !(it->flags & P_NODE_ENABLED);
    })) << h.log(0);
    EXPECT_TRUE(running_on(1, {0, 1, 2}));
    EXPECT_TRUE(hmtest::proc_alive(svc1));
    EXPECT_TRUE(lines("halt").empty()) << trace_text();

    // The relocation halts P on node 1; placement starts it on node 2, its
    // next node. (A clean halt leaves no last run node behind.)
    ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
        return cln_relocate_pkg(clh, kPkg, host1.c_str(), &detail, nullptr, nullptr, nullptr);
    })) << h.log(2);
    EXPECT_EQ((std::vector<Line>{{"halt-end", "stop", host1, "0"}}), lines("halt-end")) << trace_text();
    EXPECT_FALSE(hmtest::process_running(svc1_ref));
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {0, 1, 2}); })) << trace_text();
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text();
    EXPECT_EQ((Line{"run", "start", host2, "-1"}), lines("run").back()) << trace_text();
    const pid_t svc2 = svc_on(1);

    // Node 1 enabled again: P stays on node 2 for several heartbeat
    // intervals.
    ASSERT_EQ(0, request(0, [&](cl_com_handle *clh) {
        return cln_pkg_node_enable(clh, host1.c_str(), kPkg, &detail, nullptr, nullptr);
    })) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        s = pkg_status(c, 0);
        const PkgStatus::Item *it = s.item(1);
        return it != nullptr && (it->flags & P_NODE_ENABLED);
    }));
    size_t traced = trace().size();
    EXPECT_FALSE(hmtest::wait_until(
        6s, [&] { return trace().size() != traced || !hmtest::proc_alive(svc2); }, 100ms))
        << trace_text();
    EXPECT_TRUE(running_on(2, {0, 1, 2}));
}

TEST_F(PkgFailover, ACommandStillWaitingWhenAnotherMemberIsKilledIsAnswered26)
{
    int32_t detail = 0;
    const std::string host1 = c.hostname(0);
    // The halt script takes 8 s: the halt from node 3 waits on the
    // coordinator meanwhile.
    std::ofstream(dir + "/slow_halt").close();
    HeldClient halt(c, 2, 3, [&](cl_com_handle *clh) {
        return cln_pkg_halt(clh, kPkg, host1.c_str(), &detail, nullptr, nullptr, nullptr);
    });
    halt.release();
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return !lines("halt").empty(); })) << trace_text();
    // Node 2 (neither P's owner nor the sender) is killed: the reformation
    // ends the waiting command with 26.
    const Before before = before_losing(1);
    ASSERT_EQ(0, kill(h.pid(1), SIGKILL));
    EXPECT_EQ(26, halt.result(kChange)) << h.log(2);
    EXPECT_TRUE(h.wait_log(2, "2 nodes have formed a new cluster", kChange)) << h.log(2);
    EXPECT_TRUE(safe_loss(1, before));
    // Whatever becomes of P, it never runs twice.
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return !lines("halt-end").empty(); })) << trace_text();
    EXPECT_EQ(std::string::npos, trace_text().find("overlap")) << trace_text();
}

TEST_F(PkgFailover, AKilledCoordinatorsSuccessorRebuildsTheRunningPackageFromItsOwner)
{
    int32_t detail = 0;
    int coord = coordinator();
    ASSERT_GE(coord, 0);
    int owner = 0;
    if (coord == 0) {
        // P runs on the coordinator's node: move it to node 2 first (node
        // 1 disabled for P, then a relocation).
        ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
            return cln_pkg_node_disable(clh, c.hostname(0).c_str(), kPkg, &detail, nullptr, nullptr);
        })) << h.log(2);
        ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
            return cln_relocate_pkg(clh, kPkg, c.hostname(0).c_str(), &detail, nullptr, nullptr, nullptr);
        })) << h.log(2);
        owner = 1;
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {0, 1, 2}); })) << trace_text();
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text();
    }
    const pid_t svc = svc_on(owner);
    ASSERT_GT(svc, 0);
    std::vector<int> survivors;
    for (int i = 0; i < 3; i++)
        if (i != coord)
            survivors.push_back(i);
    const size_t traced = trace().size();

    const Before before = before_losing(coord);
    ASSERT_EQ(0, kill(h.pid(coord), SIGKILL));
    for (int i : survivors) {
        ASSERT_TRUE(h.wait_log(i, "2 nodes have formed a new cluster", kChange)) << i << "\n" << h.log(i);
        ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kChange, 2)) << h.log(i);
    }
    EXPECT_TRUE(safe_loss(coord, before));
    // One survivor took over and learnt from the owner that P runs there.
    size_t took_over = 0;
    for (int i : survivors)
        took_over += h.count_log(i, "This node is now the package coordinator");
    EXPECT_GE(took_over, 1u);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(uint32_t(owner + 1), survivors); }))
        << trace_text();
    // No script ran for it, and the service is the same process, for
    // several heartbeat intervals.
    EXPECT_FALSE(hmtest::wait_until(
        6s, [&] { return trace().size() != traced || !hmtest::proc_alive(svc); }, 100ms))
        << trace_text();
    EXPECT_TRUE(running_on(uint32_t(owner + 1), survivors));
}

} // namespace
