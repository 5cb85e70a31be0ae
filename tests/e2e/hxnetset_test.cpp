// hxnetset on a harness node: usage errors, no daemon, then against the
// network monitor hxlinkd run stand-alone on the node's configuration
// (served by the real configuration daemon): add, add again, remove,
// remove again, interfaces that are not configured, disable twice, a
// package administrator of pkgA (a user of the node with pkgA's policy)
// who may remove pkgA's address but neither add one nor remove pkgB's, and
// a client that sends half a frame is dropped while the others are served
// and the polling passes go on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

std::string bin(const std::string &name) { return hmtest::program_path(name); }

TEST(Hxnetset, AddressesAndInterfacesThroughTheMonitor)
{
    TestCluster c(1);
    hmtest::HxcoredNodes h(c);
    h.use_hxcfgd();
    h.set_packages({{"pkgA", 1, {0}}, {"pkgB", 2, {0}}});
    const std::string admin = "pkgadm";
    const uid_t admin_uid = 45301;
    const std::string host = c.hostname(0);
    h.set_db_editor([&](cdbfx::Builder &b) { b.pkg_acp_user("pkgA", host, admin, CF_ROLE_PACKAGE_ADMIN); });
    h.prepare(0);
    c.add_user(0, admin, admin_uid);
    const std::string log = c.logdir(0) + "/hxlinkd.log";
    c.set_platform_var(0, "HXLINKD_LOG_FILE", log);
    c.set_platform_var(0, "HXLINKD_LOG_LEVEL", "4"); // "Ready" and the polling passes
    const std::string net = c.subnet4().substr(0, c.subnet4().rfind('.') + 1);
    const std::string a50 = net + "50", subnet = c.subnet4();
    auto netset = [&](std::vector<std::string> args, std::chrono::milliseconds limit = 20s,
                      const std::string &package = "pkgA") {
        args.insert(args.begin(), bin("hxnetset"));
        return c.run(0, args, limit, {{"PACKAGE", package}});
    };
    // As pkgA's administrator, with PACKAGE=pkgA.
    auto netset_admin = [&](std::vector<std::string> args) {
        const std::string id = std::to_string(admin_uid);
        args.insert(args.begin(), bin("hxnetset"));
        return c.run_as(0, id, args, 20s, {{"PACKAGE", "pkgA"}}, id);
    };
    auto has = [](const hmtest::CommandResult &r, const std::string &text) {
        return r.output.find(text) != std::string::npos;
    };
    auto has_address = [&](const std::string &a) {
        return has(c.run(0, {"ip", "-4", "addr", "show", "dev", "eth0"}), a + "/24");
    };

    // Usage errors.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-i", a50, "-a", subnet}, {"-a", "-i", a50}, {"-v", "-v", "-a", "-i", a50, subnet},
          {"-a", "-e", "eth0"}, {"-x"}, {}}) {
        hmtest::CommandResult r = netset(args);
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_TRUE(has(r, "usage: hxnetset [-v] {-a | -r | -t} -i")) << r.output;
    }
    hmtest::CommandResult r = netset({"-a", "-i", "fd00::50", subnet});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: Improper combination of IP address and subnet")) << r.output;

    // No daemon.
    r = netset({"-a", "-i", a50, subnet});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: Use the \"hxnodeup\" command to start the daemon on this node.")) << r.output;
    r = netset({"-e", "eth0"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: Unable to connect to daemon: ")) << r.output;
    EXPECT_TRUE(has(r, "\"hxnodeup\"")) << r.output;

    c.spawn(0, {bin("hxlinkd"), "-S"}, "hxlinkd");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return hmtest::has_log_line(hmtest::slurp(log), "Ready"); }))
        << hmtest::slurp(log);

    r = netset({"-a", "-i", a50, subnet});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(c.run(0, {"ip", "-4", "addr", "show", "label", "eth0:1"}), a50 + "/24"));
    r = netset({"-a", "-i", a50, subnet});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: IP address " + a50 + " is already configured on the subnet.")) << r.output;
    r = netset({"-t", "-i", net + "51", subnet});
    EXPECT_EQ(0, r.status) << r.output;
    r = netset({"-a", "-i", c.addr4(0), subnet});
    EXPECT_EQ(1, r.status) << r.output;
    r = netset({"-e", "eth9"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: Network interface eth9 is not configured in the cluster.")) << r.output;
    EXPECT_EQ(0, netset({"-d", "eth0"}).status);
    r = netset({"-d", "eth0"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: Network interface eth0 has already been in this state.")) << r.output;
    EXPECT_EQ(0, netset({"-e", "eth0"}).status);

    // pkgA's administrator: no add, no remove of pkgB's address, the
    // remove of pkgA's.
    const std::string a52 = net + "52", a53 = net + "53";
    ASSERT_EQ(0, netset({"-a", "-i", a52, subnet}, 20s, "pkgB").status);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-a", "-i", a53, subnet},
                                                 {"-r", "-i", a52, subnet}}) {
        r = netset_admin(args);
        EXPECT_EQ(1, r.status) << r.output << hmtest::slurp(log);
        EXPECT_TRUE(has(r, "hxnetset: Only root users can perform this command.")) << r.output;
    }
    EXPECT_FALSE(has_address(a53));
    EXPECT_TRUE(has_address(a52));
    r = netset_admin({"-r", "-i", a50, subnet});
    EXPECT_EQ(0, r.status) << r.output << hmtest::slurp(log);
    EXPECT_FALSE(has_address(a50));

    // Half a frame on the root socket: the monitor drops that client after
    // its read time and serves the next.
    pid_t holder = c.spawn(0, {"python3", "-c",
                               "import socket,time\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect('" + c.hmrun(0) + "/.hxlinkd.root.socket')\n"
                               "s.send(b'\\x00\\x00')\n"
                               "print('sent', flush=True)\n"
                               "time.sleep(60)\n"},
                           "half_frame");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return has({0, c.output_of(0, "half_frame")}, "sent"); }));
    // The polling passes go on while that client is held (the default
    // interval, 2 s, against its 10 s read time).
    const std::string pop = "Polling timer popped.";
    const size_t pops = hmtest::count_of(hmtest::slurp(log), pop);
    EXPECT_TRUE(hmtest::wait_until(8s, [&] { return hmtest::count_of(hmtest::slurp(log), pop) >= pops + 2; }))
        << hmtest::slurp(log);
    auto start = std::chrono::steady_clock::now();
    r = netset({"-r", "-i", a52, subnet}, 40s, "pkgB");
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(has_address(a52));
    r = netset({"-r", "-i", a52, subnet}, 20s, "pkgB");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r, "hxnetset: IP address " + a52 + " is not configured on the subnet.")) << r.output;
    c.stop(holder);
}

} // namespace
