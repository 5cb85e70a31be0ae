// A package follows its subnet: three harness nodes on two networks run the
// real hxcfgd, hxcored, hxprocd and hxlinkd (member timeout 2 s,
// heartbeats on the first network). The second network's subnet has IP
// monitoring on, polled every second, and package P (failover, nodes 1-3
// in that order, auto run) names it; P's run script starts its service
// svc (`sleep 1000`) through hxsvcstart, its halt script stops it.
//  - unplugging node 1 from the second network makes its network monitor
//    publish the subnet down: node 1 logs "Subnet ... in package P is
//    down.", halts P for the failure, and P with svc runs on node 2, with
//    no change of membership;
//  - while the subnet is down node 1 may not run P: once P is halted, a
//    start on node 1 is refused (5);
//  - plugged in again, the subnet comes up, node 1 reports itself able to
//    run P again, and a start of P on node 1 runs it there.
//
// Timings: member timeout 2 s, network polling 1 s; each wait allows a
// formation (120 s) or a change (90 s) with a wide margin.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_subnet_net.h"
#include "e2e/support/node_client.h"
#include "servsen/support/svc_client.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;
const auto kChange = 90s;
const char *const kPkg = "P";

std::string bin(const std::string &name) { return hmtest::program_path(name); }

class PkgSubnet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string trace = dir + "/trace";
        script("svc", "echo \"svc $(uname -n) $$\" >> " + trace + "\nexec sleep 1000\n");
        script("run", "echo \"run $1 $(uname -n)\" >> " + trace + "\n" + bin("hxsvcstart") + " svc " + dir +
                          "/svc\n");
        script("halt", "echo \"halt $1 $(uname -n) $HM_HALT_REASON\" >> " + trace + "\n" + bin("hxsvcstop") +
                           " svc\necho \"halt-end $1 $(uname -n) $?\" >> " + trace + "\n");
        h.use_hxcfgd();
        h.set_hw_path("lan/eth0");
        h.set_network_polling_us(1000000);
        h.set_packages({{kPkg, 1, {0, 1, 2}, {{"svc", 11, 0}}, 1, "", dir + "/run", dir + "/halt"}});
        subnet = c.subnet4(1);
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_package_subnet(b, c, 3, 1, kPkg); });
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, symlink(bin("hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()));
            c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
            c.set_platform_var(i, "HXLINKD_LOG_LEVEL", "3");
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "3");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, formed, kForm)) << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
        // P starts on node 1, its first node, once its subnet is up there.
        ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return svc_on(0) > 0; })) << trace_text() << h.log(0);
    }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string trace_text() { return hmtest::slurp(dir + "/trace"); }
    std::vector<std::vector<std::string>> trace()
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(trace_text());
        for (std::string l; std::getline(in, l);) {
            std::istringstream words(l);
            std::vector<std::string> w;
            for (std::string x; words >> x;)
                w.push_back(x);
            if (!w.empty())
                out.push_back(w);
        }
        return out;
    }
    // The pid of the latest svc started on node i, 0 when none.
    pid_t svc_on(int i)
    {
        pid_t pid = 0;
        for (const auto &l : trace())
            if (l.size() == 3 && l[0] == "svc" && l[1] == c.hostname(i))
                pid = pid_t(atoi(l[2].c_str()));
        return pid;
    }
    // The index in the trace of a line, or its size when it is not there.
    size_t at(const std::vector<std::string> &line)
    {
        std::vector<std::vector<std::string>> t = trace();
        for (size_t n = 0; n < t.size(); n++)
            if (t[n] == line)
                return n;
        return t.size();
    }
    // A request through the client library in a process on node i.
    int request(int i, const std::function<int(cl_com_handle *)> &fn)
    {
        HeldClient client(c, i, uint32_t(i + 1), fn);
        client.release();
        return client.result(kChange);
    }
    size_t count_all(const std::string &needle)
    {
        size_t n = 0;
        for (int i = 0; i < 3; i++)
            n += h.count_log(i, needle);
        return n;
    }

    TestCluster c{3, 2};
    HxcoredNodes h{c};
    std::string dir, subnet;
    const std::string formed = "3 nodes have formed a new cluster";
};

TEST_F(PkgSubnet, ASubnetDownMovesThePackageAndTheNodeWaitsForItToComeBack)
{
    const std::string host1 = c.hostname(0), host2 = c.hostname(1);
    int32_t detail = 0;
    const hmtest::ProcessRef first = hmtest::process_ref(svc_on(0));
    size_t formations = h.count_log(1, formed);

    c.cut(0, 1);
    ASSERT_TRUE(h.wait_log(0, "Subnet " + subnet + " in package P is down.", kChange)) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(1) > 0; })) << trace_text() << h.log(0);
    // Node 1 halted P for the failure, to its end, before node 2 ran it.
    size_t halted = at({"halt-end", "stop", host1, "0"});
    EXPECT_LT(at({"halt", "stop", host1, "failure"}), halted) << trace_text();
    EXPECT_LT(halted, at({"run", "start", host2})) << trace_text();
    EXPECT_FALSE(hmtest::process_running(first));
    EXPECT_TRUE(h.wait_log(1, "Started package P on node " + host2, kChange)) << h.log(1);
    EXPECT_EQ(formations, h.count_log(1, formed)) << "the membership changed\n" << h.log(1);

    // Halted, P may not start on node 1 while its subnet is down there.
    ASSERT_EQ(0, request(1, [&](cl_com_handle *clh) {
        return cln_pkg_halt(clh, kPkg, host2.c_str(), &detail, nullptr, nullptr, nullptr);
    })) << h.log(1);
    EXPECT_EQ(5, request(2, [&](cl_com_handle *clh) {
        return cln_pkg_start(clh, host1.c_str(), kPkg, &detail, nullptr, nullptr, nullptr);
    }));
    EXPECT_EQ(1u, count_all("Unable to start package P. Node " + host1 + " is not able to run it."));
    EXPECT_EQ(0, svc_on(2));

    // Plugged in again: the subnet comes up, node 1 may run P, and does.
    c.heal(0, 1);
    ASSERT_TRUE(h.wait_log(0, "pm_subnet_check: notify ownership", kChange)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        return count_all("notify_ownership_handler_ver2: For package P on node " + host1) >= 1;
    }));
    ASSERT_EQ(0, request(2, [&](cl_com_handle *clh) {
        return cln_pkg_start(clh, host1.c_str(), kPkg, &detail, nullptr, nullptr, nullptr);
    })) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return svc_on(0) != first.pid && svc_on(0) > 0; })) << trace_text();
    EXPECT_EQ(formations, h.count_log(1, formed)) << h.log(1);
}

} // namespace
