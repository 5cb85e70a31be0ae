// A node halt takes its packages down first: three harness nodes run the
// real hxcored and hxprocd (member timeout 2 s); package P (failover,
// nodes 1-3 in that order, auto run) has real control scripts that append
// one line each to a trace file all nodes share. The run script waits
// (bounded) while a hold file exists, so that P can be kept STARTING.
//  - P's first start on node 1 is held: a node halt of node 1 (through the
//    client library from node 2) is refused with 16 and node 1 logs which
//    package keeps it busy; nothing is halted and node 1 stays up;
//  - released, P runs on node 1; the node halt of node 1 now runs P's
//    halt script there, P starts on node 2 and node 1's daemon ends;
//  - with the storage stack's system multi-node package "HM-CFS-pkg"
//    running on node 1, whose pre-shutdown check script (at its fixed path
//    in node 1's own /etc) exits 2, the node halt is refused with 11 and
//    node 1 stays up with the package running.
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
#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "config/model/bconfig_pkg.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/status_entry.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;  // first formation of three daemons
const auto kChange = 90s; // a start, a node halt, a reformation

const char *const kPkg = "P";

// The state of node_id's item in node i's status entry of package pkg;
// ~0 while unreadable.
uint32_t item_state(TestCluster &c, int i, const char *pkg, uint32_t node_id)
{
    const hmtest::PkgStatus s = hmtest::read_pkg_status(c, i, pkg);
    const hmtest::PkgStatus::Item *it = s.item(node_id);
    return it != nullptr ? it->state : ~0u;
}

using Line = std::vector<std::string>;

class PkgNodeHalt : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string trace = dir + "/trace";
        script("run", "echo \"run $1 $(uname -n)\" >> " + trace + "\n"
                      "i=0\n"
                      "while [ -e " + dir + "/hold ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "echo \"run-end $1 $(uname -n)\" >> " + trace + "\n");
        script("halt", "echo \"halt $1 $(uname -n) $HM_HALT_REASON\" >> " + trace + "\n"
                       "echo \"halt-end $1 $(uname -n)\" >> " + trace + "\n");
        if (storage_package)
            h.set_packages({{"HM-CFS-pkg", 1, {0, 1, 2}, {}, BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_SYSTEM_MULTI_NODE, "",
                             dir + "/run", dir + "/halt"}});
        else
            h.set_packages({{kPkg, 1, {0, 1, 2}, {}, 1, "", dir + "/run", dir + "/halt"}});
        h.use_hxcfgd();
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
    }
    void TearDown() override { unlink((dir + "/hold").c_str()); }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string trace_text() { return hmtest::slurp(dir + "/trace"); }
    std::vector<Line> lines(const std::string &kind)
    {
        std::vector<Line> out;
        std::istringstream in(trace_text());
        for (std::string l; std::getline(in, l);) {
            std::istringstream words(l);
            Line w;
            for (std::string x; words >> x;)
                w.push_back(x);
            if (!w.empty() && w[0] == kind)
                out.push_back(w);
        }
        return out;
    }
    bool running_on(uint32_t owner, const std::vector<int> &nodes)
    {
        for (int n : nodes)
            if (hmtest::pkg_owner_state(c, n, kPkg) != std::make_pair(owner, uint32_t(P_RUNNING)))
                return false;
        return true;
    }
    // The node halt of node target (mode 0) through the client library
    // in a process on node from; its result, or -1 when none came.
    int node_halt(int from, int target)
    {
        const std::string host = c.hostname(target);
        HeldClient client(c, from, uint32_t(from + 1), [host](cl_com_handle *clh) {
            return cln_node_disable(clh, host.c_str(), 0, nullptr, nullptr);
        });
        client.release();
        return client.result(kChange);
    }

    TestCluster c{3};
    HxcoredNodes h{c};
    std::string dir;
    bool storage_package = false;
};

class PkgNodeHaltStorage : public PkgNodeHalt {
  protected:
    void SetUp() override
    {
        storage_package = true;
        PkgNodeHalt::SetUp();
    }
};

TEST_F(PkgNodeHalt, ANodeHaltWaitsForAStartingPackageThenHaltsItsPackageFirst)
{
    // P's first start on node 1 is held in its run script.
    std::ofstream(dir + "/hold").close();
    h.start_all(3);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
        ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
    }
    const std::string host1 = c.hostname(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return !lines("run").empty(); })) << trace_text() << h.log(0);
    ASSERT_EQ((Line{"run", "start", host1}), lines("run")[0]);

    // Busy: refused with 16, the package named in node 1's log.
    EXPECT_EQ(16, node_halt(1, 0)) << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "Cannot halt node because package \"P\" is either still STARTING or RECONFIGURING.",
                           10s))
        << h.log(0);
    EXPECT_TRUE(lines("halt").empty()) << trace_text();
    EXPECT_FALSE(HxcoredNodes::gone(h.pid(0)));

    // Released: P runs on node 1 (the refused halt left nothing behind
    // that would hold its requests back).
    unlink((dir + "/hold").c_str());
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(1, {0, 1, 2}); })) << trace_text() << h.log(0);
    EXPECT_EQ(1u, lines("run-end").size()) << trace_text();

    // The node halt now halts P on node 1 first; P moves to node 2 and
    // node 1's daemon ends.
    pid_t daemon1 = h.pid(0);
    node_halt(1, 0); // (answered, or not, as node 1 goes)
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return !lines("halt-end").empty(); })) << trace_text() << h.log(0);
    EXPECT_EQ((Line{"halt", "stop", host1, "user_halt"}), lines("halt").at(0)) << trace_text();
    EXPECT_EQ((Line{"halt-end", "stop", host1}), lines("halt-end").at(0)) << trace_text();
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(daemon1); })) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on(2, {1, 2}); })) << trace_text() << h.log(1);
    std::vector<Line> runs = lines("run");
    ASSERT_EQ(2u, runs.size()) << trace_text();
    EXPECT_EQ((Line{"run", "start", c.hostname(1)}), runs[1]);
    // The halt came before the start elsewhere.
    std::string t = trace_text();
    EXPECT_LT(t.find("halt-end stop " + host1), t.find("run start " + c.hostname(1))) << t;
}

TEST_F(PkgNodeHaltStorage, APreShutdownCheckExitingTwoRefusesTheNodeHaltWith11)
{
    // The check script at its fixed path, in node 1's own /etc only.
    const std::string check_trace = dir + "/check";
    ASSERT_EQ(0, c.run_in_node(0, [&] {
        if (system("mkdir -p /etc/hxcluster/cfs") != 0)
            return 1;
        const char *path = "/etc/hxcluster/cfs/HM-CFS-pkg-preshutdown.sh";
        std::ofstream(path) << "#!/bin/sh\necho check >> " << check_trace << "\nexit 2\n";
        return chmod(path, 0755) == 0 ? 0 : 1;
    }));
    h.start_all(3);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
        ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
    }
    const std::string host1 = c.hostname(0);
    // Node 1 has seen its run script end (the coordinator logs the start
    // from node 1's notification).
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 3; i++)
            if (h.count_log(i, "Started package HM-CFS-pkg on node " + host1 + ".") > 0)
                return true;
        return false;
    })) << trace_text() << h.log(0);

    EXPECT_EQ(11, node_halt(1, 0)) << h.log(0);
    EXPECT_EQ("check\n", hmtest::slurp(check_trace));
    EXPECT_TRUE(lines("halt").empty()) << trace_text();
    EXPECT_FALSE(HxcoredNodes::gone(h.pid(0)));
    // The package still runs on node 1, as every node's entry says.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(uint32_t(P_RUNNING), item_state(c, i, "HM-CFS-pkg", 1)) << "node " << i;
}

} // namespace
