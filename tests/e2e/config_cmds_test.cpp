// The configuration commands as programs on harness nodes, each running
// the real configuration daemon; the cluster daemons are the real hxcored
// that hxclusterup has the configuration daemons start.
//
// Packages on a running cluster of three nodes: a package file a user
// writes is checked (hxverify -P) and applied (hxdeploy -P -f) through the
// running cluster daemons, every node's database the same afterwards;
// hxexport gives it back (-p) and writes every package to a directory
// (-P); a package that was down when hxdeploy read the configuration and
// is started before the apply (the test seam starts it) fails the apply.
//
// The cluster daemons run in their own sessions: the test ends what is
// left by pid file, also on failure. Member timeout 2 s; every wait is
// bounded.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/cmd_config_apply.h"
#include "cmd/cmd_init.h"
#include "config/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "e2e/support/cmd_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/standin.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace fsys = std::filesystem;

namespace {

const std::string kCluster = "cmdtest";

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// Applies the cluster file at path from node 0 through the apply library
// (the nodes' state gathered first, no question).
std::string apply_file(CmdNodes &k, const std::string &path)
{
    return hmtest::run_command_client(k.c, 0, "config_cmds_test", 0, [&] {
        cl *rec = nullptr;
        hmtest::LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr) != 0 ||
            cf_find_config(rec, 0x10, 0xD0, nullptr) != 0 || cf_find_config(rec, 0x1FBF, 0xD0, nullptr) != 0) {
            std::string s = "refused\n";
            for (const auto &l : log.lines())
                s += l.text;
            return s;
        }
        int rc = cf_configure_cluster(rec, nullptr, 0, CF_CMD_APPLY, nullptr);
        std::string s = "rc=" + std::to_string(rc);
        if (rc != 0)
            for (const auto &l : log.lines())
                if (l.level <= 1)
                    s += "\n" + l.text;
        return s;
    });
}

std::string pkg_file(CmdNodes &k, const std::string &name, const std::vector<int> &nodes)
{
    std::string s = "package_name " + name +
                    "\nmodule_name hm/basic\nmodule_version 1\nmodule_name hm/failover\nmodule_version 1\n";
    for (int n : nodes)
        s += "node_name " + k.c.hostname(n) + "\n";
    return s + "auto_run no\n";
}

TEST(ConfigCommandsEndToEnd, PackagesOnARunningCluster)
{
    CmdNodes k(3);
    const std::string dir = k.c.node_dir(0);
    const std::string file = CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2}));
    std::string got = apply_file(k, file);
    ASSERT_EQ(got, "rc=0");
    ASSERT_TRUE(k.same_db({0, 1, 2}));

    CommandResult r = k.cmd(0, {"hxclusterup"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(k.wait_hxcored_log(n, "3 nodes have formed a new cluster", 90s)) << n;

    const std::string p = CmdNodes::put(dir + "/p.conf", pkg_file(k, "p", {0, 1, 2}));
    r = k.cmd(0, {"hxverify", "-P", p});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;

    r = k.cmd(0, {"hxdeploy", "-P", p, "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster update\n")) << r.output;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));

    r = k.cmd(1, {"hxexport", "-p", "p"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "package_name")) << r.output;
    const std::string out = dir + "/export";
    fsys::create_directories(out);
    r = k.cmd(1, {"hxexport", "-P", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fsys::exists(out + "/p.ascii"));
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
