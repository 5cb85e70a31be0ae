// Package changes while the cluster runs, on three harness nodes with the
// real hxcfgd (-d), hxcored and hxprocd (member timeout 2 s). The database
// holds 300 packages: P (modular failover, auto run, nodes 1-3, run-script
// time-out 10 s, halt-script time-out 12 s), whose control script appends
// one line per action to a trace file the nodes share, and pkg2..pkg300
// (not run). Transactions come from the program pkg_online on a node,
// through its cluster daemon's database proxy, their objects made by the
// package writers:
//  - a service added to P while it runs on node 1: node 1 runs P's script
//    with "reconfigure", P stays RUNNING there on every node's status
//    entry, and every node's database holds the service;
//  - a 301st package: the commit fails, every node's package manager
//    refuses it in its prepare, and no node's database file changes;
//  - one more service while the script's reconfigure hangs: it is killed
//    after the sum of the two time-outs (22 s), not after either alone.
//
// Timings: every wait allows several reformations and the 22 s time-out.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/status_entry.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 180s;  // formation of three daemons with 300 packages
const auto kChange = 90s; // a transaction, a script, a status copy

std::string tool() { return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pkg_online"; }

// The name in the service object at path of node i's database file ("" when
// there is none).
std::string stored_service(TestCluster &c, int i, const std::string &path)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, (c.hmconf(i) + "/hxclconfig").c_str(), nullptr) != 0)
        return "?";
    std::string out;
    if (cl_config_object_set *set = cl_config_lookup(h, path.c_str(), 0, nullptr)) {
        cl_config_object *co = cl_config_first_object(set);
        bconfig_p_service v{};
        const void *value = cl_config_get_value(co);
        if (value != nullptr && decode_bconfig_p_service(&v, value, size_t(cl_config_get_value_size(co))) != 0)
            out.assign(v.service_name, strnlen(v.service_name, sizeof v.service_name));
        cl_config_destroy_object_set(set);
    }
    cl_config_disconnect(&h, nullptr);
    return out;
}

class PkgOnline : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string script = dir + "/control.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$1 $HM_PACKAGE $(uname -n)\" >> " << dir << "/trace\n"
                                 "if [ \"$1\" = reconfigure ] && [ -e " << dir << "/hang ]; then\n"
                                 "  i=0\n"
                                 "  while [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                 "fi\n"
                                 "exit 0\n";
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
        h.use_hxcfgd();
        h.set_db_editor([&, script](cdbfx::Builder &b) {
            b.pkg("P", 1, BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_MODULAR, script, script, 10, 12);
            for (int k = 2; k <= 300; k++)
                b.pkg("pkg" + std::to_string(k), uint32_t(k), BCONFIG_PKG_MODULAR);
            for (int k = 1; k <= 300; k++)
                for (int n = 0; n < 3; n++)
                    b.pkg_node(k == 1 ? std::string("P") : "pkg" + std::to_string(k), c.hostname(n), uint32_t(n + 1),
                               uint32_t(n + 1));
        });
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return running_on_node1(); })) << trace() << h.log(0);
        ASSERT_EQ("start P " + c.hostname(0) + "\n", trace());
    }
    void TearDown() override
    {
        unlink((dir + "/hang").c_str());
        if (HasFailure())
            c.dump_logs();
    }
    std::string trace() { return hmtest::slurp(dir + "/trace"); }
    bool running_on_node1()
    {
        for (int i = 0; i < 3; i++)
            if (hmtest::pkg_owner_state(c, i, "P") != std::make_pair(1u, uint32_t(P_RUNNING)))
                return false;
        return true;
    }
    hmtest::CommandResult online(int node, std::vector<std::string> args)
    {
        args.insert(args.begin(), tool());
        return c.run(node, args, kChange);
    }
    std::vector<std::string> databases()
    {
        std::vector<std::string> out;
        for (int i = 0; i < 3; i++)
            out.push_back(hmtest::slurp(c.hmconf(i) + "/hxclconfig"));
        return out;
    }

    TestCluster c{3};
    HxcoredNodes h{c};
    std::string dir;
};

TEST_F(PkgOnline, ARunningModularPackageReconfiguresAndA301stPackageIsRefusedEverywhere)
{
    const std::string n1 = c.hostname(0);

    // A new service while P runs on node 1: its script reconfigures there
    // and P stays RUNNING.
    auto r = online(2, {"add-service", "P", "s2", "12"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(r.output.find("commit 0 0\n"), std::string::npos) << r.output;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return trace().find("reconfigure P") != std::string::npos; }))
        << trace() << h.log(0);
    EXPECT_EQ("start P " + n1 + "\nreconfigure P " + n1 + "\n", trace());
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return running_on_node1(); })) << h.log(0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ("s2", stored_service(c, i, "/pkgs/P/services/s2")) << "node " << i;

    // A 301st package: refused in every node's prepare, nothing stored.
    const std::vector<std::string> before = databases();
    for (const std::string &db : before)
        ASSERT_FALSE(db.empty());
    r = online(1, {"add-pkgs", "301", "1", c.hostname(0), c.hostname(1), c.hostname(2)});
    EXPECT_EQ(10, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("commit 0 0\n")) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(h.wait_log(i,
                               "Prepare - Cannot increase number of packages to 301, beyond the maximum allowed 300 "
                               "for this configuration.",
                               kChange))
            << "node " << i << "\n" << h.log(i);
    EXPECT_EQ(before, databases());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ("", h.stored(i, "/pkgs/pkg301")) << "node " << i;
    EXPECT_TRUE(running_on_node1());

    // Another service while the reconfigure hangs: it is given the run
    // and halt time-outs together.
    std::ofstream(dir + "/hang").close();
    r = online(0, {"add-service", "P", "s3", "13"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(h.wait_log(0, "Control script for package P killed after not completing within 22 seconds.", kChange))
        << h.log(0);
    EXPECT_EQ(2u, hmtest::count_of(trace(), "reconfigure P " + n1 + "\n")) << trace();
}

} // namespace
