// hxshow as a program on harness nodes: three cluster nodes run the real
// hxcfgd, hxcored, hxprocd and hxlinkd (member timeout 2 s, heartbeats on
// the first network); a fourth node runs hxcfgd alone, in no cluster.
// Package P (failover, nodes 1-3, auto run) names the second network's
// subnet; its run script starts the service svc (`sleep 1000`) through
// hxsvcstart and adds the relocatable address .50 of that subnet through
// hxnetset, its halt script takes both away again.
//  - hxshow: the cluster up, three nodes "up running", P "up running
//    enabled" on node 1;
//  - hxshow -v: P's Service and Subnet lines and each node's
//    Network_Parameters with its interfaces;
//  - -f line: the same states as key/value lines;
//  - after hxnodedown on node 3 it reads "down halted" there;
//  - two unknown -n names: one line each, exit 255;
//  - on the node outside the cluster: exit 2 with the "Either this node is
//    not configured" lines.
//
// Timings: member timeout 2 s, network polling 1 s; each wait allows a
// formation (120 s) or a change (90 s) with a wide margin.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_subnet_net.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;
const auto kChange = 90s;
const char *const kPkg = "P";

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// Table columns.
constexpr auto col = hmtest::padded;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class Hxshow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string trace = dir + "/trace";
        const std::string net = c.subnet4(1).substr(0, c.subnet4(1).rfind('.') + 1);
        address = net + "50";
        script("svc", "echo \"svc $(uname -n) $$\" >> " + trace + "\nexec sleep 1000\n");
        script("run", bin("hxsvcstart") + " svc " + dir + "/svc || exit 1\n" + bin("hxnetset") + " -a -i " + address +
                          " " + c.subnet4(1) + " || exit 1\necho \"run $(uname -n)\" >> " + trace + "\n");
        script("halt", bin("hxnetset") + " -r -i " + address + " " + c.subnet4(1) + "\n" + bin("hxsvcstop") +
                           " svc\necho \"halt $(uname -n)\" >> " + trace + "\n");
        h.use_hxcfgd();
        h.set_members(3);
        // As discovery records them: the interface name is the hardware
        // path, the key of the interface's status entry.
        h.set_hw_path("eth0");
        h.set_network_polling_us(1000000);
        h.set_packages({{kPkg, 1, {0, 1, 2}, {{"svc", 11, 0}}, 1, "", dir + "/run", dir + "/halt"}});
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_package_subnet(b, c, 3, 1, kPkg, ""); });
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, symlink(bin("hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()));
            c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        // The node outside the cluster: its configuration daemon, no
        // database.
        c.write_peerallow(3, {{c.hostname(0), "root"}, {c.hostname(3), "root"}});
        c.start_cfgd(3, {"-d"}, "cfgd");
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
        ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return has(hmtest::slurp(trace), "run " + c.hostname(0)); }))
            << hmtest::slurp(trace) << h.log(0);
        width = 12;
        for (int i = 0; i < 3; i++)
            width = std::max(width, c.hostname(i).size());
        width += 3;
    }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0755);
    }
    CommandResult show(int node, std::vector<std::string> args)
    {
        args.insert(args.begin(), bin("hxshow"));
        return c.run(node, args, 60s);
    }
    std::string node_line(int i, const char *status, const char *state)
    {
        return "  " + col(c.hostname(i), width) + col(status, 13) + col(state, 13) + "\n";
    }
    // Shows until the output holds every part (the status the daemons
    // publish settles a moment after the events the test waits for).
    CommandResult show_until(int node, const std::vector<std::string> &args, const std::vector<std::string> &parts)
    {
        CommandResult r;
        hmtest::wait_until(kChange, [&] {
            r = show(node, args);
            return std::all_of(parts.begin(), parts.end(), [&](const std::string &p) { return has(r.output, p); });
        });
        return r;
    }

    TestCluster c{4, 2};
    HxcoredNodes h{c};
    std::string dir, address;
    size_t width = 0;
};

TEST_F(Hxshow, ShowsTheClusterItsNodesAndThePackage)
{
    // The address is up on node 1's second interface.
    CommandResult ip = c.run(0, {"/sbin/ip", "-4", "addr", "show", "dev", c.ifname(1)});
    EXPECT_TRUE(has(ip.output, address + "/")) << ip.output;

    const std::string cluster = col("CLUSTER", 15) + col("STATUS", 13) + "\n" + col(HxcoredNodes::kClusterName, 15) +
                                col("up", 13) + "\n";
    const std::string pkg = "    " + col(kPkg, 15) + col("up", 17) + col("running", 17) + col("enabled", 12) +
                            col(c.hostname(0), 12) + "\n";
    CommandResult r = show_until(0, {}, {cluster, node_line(0, "up", "running"), node_line(1, "up", "running"),
                                         node_line(2, "up", "running"), pkg});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, cluster)) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(has(r.output, node_line(i, "up", "running"))) << r.output;
    EXPECT_TRUE(has(r.output, pkg)) << r.output;
    EXPECT_FALSE(has(r.output, c.hostname(3))) << r.output;
    EXPECT_FALSE(has(r.output, "UNOWNED_PACKAGES")) << r.output;

    // Verbose: the package's items on its node and every node's interfaces.
    const std::string service = "      " + col("Service", 19) + col("up", 9) + col("0", 14) + col("0", 9) + "svc\n";
    const std::string subnet = "      " + col("Subnet", 19) + col("up", 9) + col("", 14) + col("", 9) + c.subnet4(1) +
                               "\n";
    r = show_until(0, {"-v"}, {service, subnet});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, service)) << r.output;
    EXPECT_TRUE(has(r.output, subnet)) << r.output;
    EXPECT_EQ(3u, hmtest::count_of(r.output, "    Network_Parameters:\n")) << r.output;
    for (const char *eth : {"eth0", "eth1"})
        EXPECT_EQ(3u, hmtest::count_of(r.output, "    " + col("PRIMARY", 13) + col("up", 27) + col(eth, 13) + "\n"))
            << r.output;
    EXPECT_TRUE(has(r.output, "      Node_Switching_Parameters:\n")) << r.output;
    EXPECT_TRUE(has(r.output, "      " + col("Primary", 12) + " " + col("up", 13) + col("enabled", 13) +
                                  c.hostname(0) + " (current)\n"))
        << r.output;

    // The line format names the same states.
    r = show(0, {"-f", "line"});
    EXPECT_EQ(0, r.status) << r.output;
    for (const std::string &line :
         {std::string("name=") + HxcoredNodes::kClusterName + "\n", std::string("status=up\n"),
          "node:" + c.hostname(0) + "|status=up\n", "node:" + c.hostname(1) + "|state=running\n",
          "node:" + c.hostname(2) + "|status=up\n", std::string("package:P|status=up\n"),
          std::string("package:P|state=running\n"), std::string("package:P|autorun=enabled\n"),
          "package:P|owner=" + c.hostname(0) + "\n"})
        EXPECT_TRUE(has(r.output, line)) << line << r.output;

    // Node 3 halts its daemon: the others show it down.
    CommandResult down = c.run(2, {bin("hxnodedown")}, 180s);
    ASSERT_EQ(0, down.status) << down.output;
    r = show_until(0, {}, {node_line(2, "down", "halted")});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, node_line(2, "down", "halted"))) << r.output;
    EXPECT_TRUE(has(r.output, node_line(0, "up", "running"))) << r.output;
    EXPECT_TRUE(has(r.output, pkg)) << r.output;

    // Two unknown node names: a line each, exit 255.
    r = show(0, {"-n", "nosuch1", "-n", "nosuch2"});
    EXPECT_EQ(255, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "hxshow: \"nosuch1\" is not a configured node name.\n"
                              "hxshow: \"nosuch2\" is not a configured node name.\n"))
        << r.output;

    // Outside the cluster.
    r = show(3, {});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "hxshow: Cannot view the cluster configuration"));
    EXPECT_TRUE(has(r.output, "Either this node is not configured in a cluster, user doesn't have\n"
                              "access to view the cluster configuration, or there is some obstacle\n"
                              "to viewing the configuration. Check the syslog file for more information.\n"
                              "For a list of possible causes, see the Hexmoor manual for hxshow.\n"))
        << r.output;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
