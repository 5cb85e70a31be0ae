// A node halt with detach on three harness nodes: real hxcfgd (which
// starts the real hxcored with hxclusterup and hxnodeup), the real
// hxprocd, and one modular failover package P (AUTO_RUN) whose control
// script starts its service "P_svc" (`sleep 1000`) with hxsvcstart.
//  - P starts on node 0 by itself;
//  - hxnodedown -d on node 0 (the node's packages disabled there, then
//    the node halted with detach) halts its daemons but leaves P's service running, records P in /detachednodes/<node 0> of the database, and
//    the other nodes do not start P;
//  - hxnodeup on node 0: hxprocd takes the same service process back, the
//    package manager logs the re-attach before the node joins, and the
//    reformation that takes node 0 back deletes the record; P still runs
//    on node 0 with the same process.
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
// Member timeout 2 s; every wait is bounded with room for several
// reformations.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "servsen/support/svc_client.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

constexpr uint32_t kConfigService = 2; // status type of a configured service

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// The pid of P's service on node n when it runs `sleep 1000`, else 0.
pid_t service(TestCluster &c, int n)
{
    hmtest::SvcStatus s = hmtest::svc_status(c, n, kConfigService, "P_svc");
    return s.found && s.pid() > 1 && hmtest::proc_cmdline(s.pid()) == "sleep 1000" ? s.pid() : 0;
}

TEST(PackageDetach, ANodeHaltWithDetachLeavesThePackageRunningAndARestartTakesItBack)
{
    TestCluster c(3);
    const std::string script = c.node_dir(0) + "/control.sh";
    ASSERT_TRUE(hmtest::write_control_script(script));
    HxcoredNodes h(c);
    ASSERT_TRUE(hmtest::use_package_daemons(c, h));
    h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_failover_package(b, c, "P", 1, BCONFIG_PKG_AUTO_RUN, script); });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(hmtest::prepare_package_node(c, h, i));
    hmtest::StartedDaemons d(c);
    auto run = [&](int node, std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, limit);
    };
    const std::string record = "/detachednodes/" + c.hostname(0);

    ASSERT_TRUE(hmtest::package_cluster_up(c, h));
    hmtest::CommandResult r;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return service(c, 0) > 0; })) << h.log(0);
    const pid_t pid = service(c, 0);
    EXPECT_EQ(h.stored(1, record.c_str()), "");

    // The halt with detach: the daemon ends, the service does not.
    r = run(0, {"hxnodedown", "-d"});
    EXPECT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return !d.running(0); })) << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "Package P is being detached on this node.", 10s)) << h.log(0);
    EXPECT_TRUE(h.wait_log(1, "2 nodes have formed a new cluster", 60s)) << h.log(1);
    EXPECT_TRUE(hmtest::proc_alive(pid));
    for (int n = 1; n < 3; n++)
        EXPECT_NE(h.stored(n, record.c_str()).find("P"), std::string::npos) << n << " " << h.stored(n, record.c_str());
    // The others keep P where it was (their reformation is done by now:
    // allow a few heartbeats for a start that must not come).
    EXPECT_TRUE(h.wait_log(1, "Completion of package manager reconfiguration.", 60s, 2)) << h.log(1);
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return service(c, 1) > 0 || service(c, 2) > 0; }));
    EXPECT_TRUE(hmtest::proc_alive(pid));

    // The restart takes the service back and the record goes. hxnodeup is
    // repeated only while it answers that a repeat may succeed (a running
    // cluster it could not reach yet); any other failure is final.
    const std::string again = "Issuing hxnodeup again may succeed.";
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        r = run(0, {"hxnodeup"});
        return r.status == 0 || r.output.find(again) == std::string::npos;
    })) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(h.wait_log(0, "Package P is being re-attached on this node.", 60s)) << h.log(0);
    EXPECT_TRUE(h.wait_log(1, "3 nodes have formed a new cluster", 60s, 2)) << h.log(1);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        return h.stored(0, record.c_str()).empty() && h.stored(1, record.c_str()).empty();
    })) << h.stored(1, record.c_str()) << "\n" << h.log(1);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return service(c, 0) == pid; })) << "hxprocd took it back";
    EXPECT_EQ(service(c, 1), 0);
    EXPECT_EQ(service(c, 2), 0);
    if (HasFailure())
        c.dump_logs();
}

} // namespace
