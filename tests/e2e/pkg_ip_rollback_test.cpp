// The address module of packages (hm/package_ip) through the master
// control script with the real hxnetset, against the network monitor
// hxlinkd run stand-alone on a harness node: a start whose last address
// cannot go on takes the addresses it added off the interface again, and
// a reconfiguration whose new address cannot go on fails with 18, the
// addresses and the package's environment left as they were. Two ways the
// real add fails: the address is one another interface holds (node 1's
// stationary address), and the interface of the subnet is gone (a veth
// pair the test makes in node 0's namespace, configured as node 0's second
// interface, deleted before the run).
//
// What is on an interface is read from the kernel (ip addr), not from a
// log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/bconfig_cluster.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::TestCluster;

class AddressRollback : public ::testing::Test {
protected:
    TestCluster c{2};
    hmtest::HxcoredNodes h{c};
    const std::string net = c.subnet4().substr(0, c.subnet4().rfind('.') + 1);
    // node 0's second interface, on a subnet of its own.
    const std::string second_subnet = c.subnet4(1);
    const std::string second_addr = c.addr4(0, 1);
    const std::string second = "hxa0";
    const std::string dir = c.node_dir(0) + "/t";
    const std::string mcs = c.hmconf(0) + "/scripts/mscripts/master_control_script.sh";
    const std::string previous = c.hmrun(0) + "/.mcs_env.p1";
    const std::string log = c.logdir(0) + "/hxlinkd.log";

    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_TRUE(hmtest::set_script_sbin(c, 0));
        // Both ends of the pair stay in node 0's namespace.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"ip", "link", "add", second, "type", "veth", "peer", "name", "hxa1"},
              {"ip", "addr", "add", second_addr + "/24", "dev", second},
              {"ip", "link", "set", "hxa1", "up"},
              {"ip", "link", "set", second, "up"}}) {
            CommandResult r = c.run(0, args);
            ASSERT_EQ(0, r.status) << r.output;
        }
        h.use_hxcfgd();
        h.set_packages({{"p1", 1, {0}}});
        h.set_db_editor([&](cdbfx::Builder &b) {
            b.subnet(second_subnet, "255.255.255.0");
            b.lan(c.hostname(0), second, 2, 2);
            b.ip(c.hostname(0), 2, second_addr, "255.255.255.0", 0);
        });
        h.prepare(0);
        c.set_platform_var(0, "HXLINKD_LOG_FILE", log);
        c.set_platform_var(0, "HXLINKD_LOG_LEVEL", "3");
        c.spawn(0, {hmtest::program_path("hxlinkd"), "-S"}, "hxlinkd");
        ASSERT_TRUE(hmtest::wait_until(60s, [&] { return hmtest::has_log_line(hmtest::slurp(log), "Ready"); }))
            << hmtest::slurp(log);
    }

    // The IPv4 addresses on node 0's interfaces, "<interface> <address>"
    // (aliases under their interface's name).
    std::vector<std::string> on_interfaces()
    {
        CommandResult r = c.run(0, {"ip", "-o", "-4", "addr", "show"});
        EXPECT_EQ(0, r.status) << r.output;
        std::vector<std::string> out;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string index, intf, family, addr;
            words >> index >> intf >> family >> addr;
            if (intf != "lo")
                out.push_back(intf + " " + addr.substr(0, addr.find('/')));
        }
        return out;
    }
    bool has(const std::string &addr)
    {
        for (const std::string &e : on_interfaces())
            if (e.substr(e.find(' ') + 1) == addr)
                return true;
        return false;
    }
    // The master control script with op and an environment file of text.
    CommandResult mcs_run(const std::string &op, const std::string &text)
    {
        static int seq = 0;
        const std::string file = dir + "/env." + std::to_string(++seq);
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(0, chmod(file.c_str(), 0600));
        return c.run(0, {mcs, op, file}, 60s,
                     {{"HM_PACKAGE", "p1"}, {"PACKAGE", "p1"}, {"HM_HALT_REASON", op == "stop" ? "user_halt" : "none"}});
    }
    static std::string env(const std::vector<std::pair<std::string, std::string>> &rows)
    {
        std::string text = "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/package_ip.sh\"\n";
        for (size_t i = 0; i < rows.size(); i++)
            text += "IP_SUBNET[" + std::to_string(i) + "]=\"" + rows[i].first + "\"\nIP_ADDRESS[" +
                    std::to_string(i) + "]=\"" + rows[i].second + "\"\n";
        return text;
    }
    // Deletes node 0's second interface (and its peer).
    void remove_second()
    {
        CommandResult r = c.run(0, {"ip", "link", "del", second});
        ASSERT_EQ(0, r.status) << r.output;
        ASSERT_FALSE(has(second_addr));
    }
};

// The address node 1's eth0 holds, asked for on the same subnet.
TEST_F(AddressRollback, AnAddressAnotherInterfaceHoldsUndoesTheStartAndFailsTheReconfiguration)
{
    const std::string subnet = c.subnet4(), held = c.addr4(1);
    const std::string a60 = net + "60", a61 = net + "61", a62 = net + "62";
    const std::vector<std::string> before = on_interfaces();

    // A start: .60 and .61 go on, the held address is refused, .61 and .60
    // come off again.
    CommandResult r = mcs_run("start", env({{subnet, a60}, {subnet, a61}, {subnet, held}}));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Address " + held + " of package p1 not added")) << r.output;
    const std::string monitor = hmtest::slurp(log);
    for (const std::string &a : {a60, a61})
        EXPECT_NE(std::string::npos, monitor.find("Successfully added IP address " + a + " to " + subnet)) << monitor;
    EXPECT_NE(std::string::npos, monitor.find("Cannot add IP address " + held)) << monitor;
    EXPECT_EQ(before, on_interfaces()) << r.output;

    // The package runs with .60; a change adding .61, .62 and the held
    // address fails at the last: .61 and .62 come off again, .60 stays,
    // and the package's environment is still the one it runs with.
    const std::string running = env({{subnet, a60}});
    r = mcs_run("start", running);
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_TRUE(has(a60));
    const std::vector<std::string> started = on_interfaces();
    std::ofstream(previous, std::ios::trunc) << running;
    ASSERT_EQ(0, chmod(previous.c_str(), 0600));
    r = mcs_run("reconfigure", env({{subnet, a60}, {subnet, a61}, {subnet, a62}, {subnet, held}}));
    EXPECT_EQ(18, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("reconfigure " + c.hmconf(0) + "/scripts/hm/package_ip.sh failed"))
        << r.output;
    EXPECT_EQ(started, on_interfaces()) << r.output;
    EXPECT_FALSE(has(a61));
    EXPECT_FALSE(has(a62));
    EXPECT_EQ(running, hmtest::slurp(previous));

    r = mcs_run("stop", running);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(before, on_interfaces());
}

// The second interface deleted under the monitor: its subnet's address
// cannot go on.
TEST_F(AddressRollback, AnInterfaceThatIsGoneUndoesTheStartAndFailsTheReconfiguration)
{
    const std::string subnet = c.subnet4();
    const std::string a63 = net + "63", a64 = net + "64";
    const std::string gone = second_subnet.substr(0, second_subnet.rfind('.') + 1) + "70";
    ASSERT_NO_FATAL_FAILURE(remove_second());
    const std::vector<std::string> before = on_interfaces();

    CommandResult r = mcs_run("start", env({{subnet, a63}, {second_subnet, gone}}));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Address " + gone + " of package p1 not added")) << r.output;
    const std::string monitor = hmtest::slurp(log);
    EXPECT_NE(std::string::npos, monitor.find("Successfully added IP address " + a63 + " to " + subnet)) << monitor;
    EXPECT_NE(std::string::npos, monitor.find("Failed to add IP address " + gone + " to " + second_subnet + " on " +
                                              second + ":1 : No such device"))
        << monitor;
    EXPECT_EQ(before, on_interfaces()) << r.output;

    const std::string running = env({{subnet, a63}});
    r = mcs_run("start", running);
    ASSERT_EQ(0, r.status) << r.output;
    const std::vector<std::string> started = on_interfaces();
    ASSERT_TRUE(has(a63));
    std::ofstream(previous, std::ios::trunc) << running;
    ASSERT_EQ(0, chmod(previous.c_str(), 0600));
    r = mcs_run("reconfigure", env({{subnet, a63}, {subnet, a64}, {second_subnet, gone}}));
    EXPECT_EQ(18, r.status) << r.output;
    EXPECT_EQ(started, on_interfaces()) << r.output;
    EXPECT_FALSE(has(a64));
    EXPECT_EQ(running, hmtest::slurp(previous));

    r = mcs_run("stop", running);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(before, on_interfaces());
}

} // namespace
