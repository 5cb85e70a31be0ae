// Ordinary users under the cluster's access policies, on three harness
// nodes with the real configuration and cluster daemons: the cluster file
// (applied with hxdeploy -C) gives nobody the monitor role and
// daemon the package administrator's role on node 1's host; bin has no
// policy. Each user runs the installed commands on node 1 as that user
// (setpriv), the way a login there would:
// - bin is refused the view of the cluster;
// - nobody sees the cluster and the package, and is refused the package's
//   halt: the package stays up on its node;
// - daemon halts the package (it is down everywhere after) and starts it
//   again on node 2.
// What the package's state is comes from root's hxshow, not from the
// users' own commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

const char kCluster[] = "acpusers";

class AccessPolicyUsers : public ::testing::Test {
protected:
    CmdNodes k{3, -1, 2}; // two heartbeat networks: hxdeploy -C takes the test's member timeout
    std::string dir = k.c.node_dir(0);

    // argv run on node 1 as user (its name in the password file).
    CommandResult as(const std::string &user, std::vector<std::string> argv)
    {
        argv[0] = hmtest::bin(argv[0]);
        return k.c.run_as(0, user, argv, 180s);
    }
    // p1 as root's hxshow gives it: "up <owner>", or its status alone.
    std::string p1_state()
    {
        const std::string out = "\n" + k.cmd(0, {"hxshow", "-f", "line", "-p", "p1"}).output;
        auto value = [&](const std::string &key) {
            size_t at = out.find("\n" + key + "=");
            if (at == std::string::npos)
                return std::string("(no " + key + ")");
            at += key.size() + 2;
            return out.substr(at, out.find('\n', at) - at);
        };
        const std::string status = value("status");
        return status == "up" ? status + " " + value("owner") : status;
    }
};

TEST_F(AccessPolicyUsers, EachRoleDoesWhatItMayAndNoMore)
{
    const std::string h0 = k.c.hostname(0), h1 = k.c.hostname(1);
    // After the nodes: a policy's host is checked against the nodes read
    // so far.
    const std::string policies = "USER_NAME nobody\nUSER_HOST " + h0 + "\nUSER_ROLE monitor\n" +
                                 "USER_NAME daemon\nUSER_HOST " + h0 + "\nUSER_ROLE package_admin\n";
    CommandResult r = k.cmd(0, {"hxdeploy", "-C",
                                CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2}) + policies),
                                "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(k.start_cluster(3, 150s), "");
    r = k.cmd_when_free(0, {"hxdeploy", "-P", CmdNodes::put(dir + "/p1.conf", k.package_file("p1", {0, 1})),
                                          "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
    r = k.cmd(0, {"hxpkgstart", "-n", h0, "p1"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return p1_state() == "up " + h0; })) << p1_state();

    // No policy: no view.
    r = as("bin", {"hxshow"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("This user doesn't have access to view the cluster configuration.\n"), std::string::npos)
        << r.output;

    // The monitor sees the cluster and the package where it runs.
    r = as("nobody", {"hxshow", "-f", "line", "-p", "p1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("status=up\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("owner=" + h0 + "\n"), std::string::npos) << r.output;
    r = as("nobody", {"hxshow"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(kCluster), std::string::npos) << r.output;
    // ... and may not halt it.
    r = as("nobody", {"hxpkgstop", "p1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxpkgstop: User nobody from node " + h0 + " is not authorized to execute\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(p1_state(), "up " + h0);

    // The package administrator halts it and starts it elsewhere.
    r = as("daemon", {"hxpkgstop", "p1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return p1_state() == "down"; })) << p1_state();
    r = as("daemon", {"hxpkgstart", "-n", h1, "p1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return p1_state() == "up " + h1; })) << p1_state();
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
