// The configuration commands as programs on harness nodes, each running
// the real configuration daemon; the cluster daemons are the real hxcored
// that hxclusterup has the configuration daemons start.
//
// Packages on a running cluster of three nodes: a package file a user
// writes is checked (hxverify -P) and applied (hxdeploy -P -f) through the
// running cluster daemons, every node's database the same afterwards;
// changed while down and started before the apply (the test seam starts
// it), it is refused; hxexport gives it back (-p) and writes every package to a directory
// (-P); hxverify alone, with stand-ins of the comparison tool and the
// cluster master script and every node's LVM configuration protecting
// activation, finds nothing in the cluster checks and the package and
// exits 0 (heartbeats on two networks, so that the verification accepts
// the member timeout of 2 s).
//
// A cluster of three of four nodes: hxdeploy -N runs a stand-in network
// tool only while there is no cluster; the fourth node (outside the file)
// may not create the cluster; before any cluster exists, hxverify -C
// passes the cluster file a user writes (the whole cluster verification on
// the nodes) and hxdeploy -C -f creates the cluster, every node's
// database the same; hxexport writes it back as a cluster file that reads
// as the same cluster and passes hxverify -C; a file of another cluster
// name is refused; with node 2's configuration daemon stopped, hxpurge
// asks whether to delete the cluster anyway (the empty answer deletes
// nothing) and -f deletes it on the nodes reached; node 2, back, deletes
// its own copy only, and then has none. The running cluster's test creates
// its cluster through the apply library, as hxdeploy -C does.
//
// The cluster daemons run in their own sessions: the test ends what is
// left by pid file, also on failure. Member timeout 2 s; every wait is
// bounded.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/cmd_config_apply.h"
#include "cmd/cmd_init.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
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

TEST(ConfigCommandsEndToEnd, PackagesOnARunningCluster)
{
    // Heartbeats on two networks: the cluster verification accepts the
    // 2 s member timeout.
    CmdNodes k(3, -1, 2);
    const std::string dir = k.c.node_dir(0);
    const std::string file = CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2}));
    std::string got = k.apply_cluster_file(0, file);
    ASSERT_EQ(got, "rc=0");
    ASSERT_TRUE(k.same_db({0, 1, 2}));

    ASSERT_EQ(k.start_cluster(3, 150s), "");

    const std::string p = CmdNodes::put(dir + "/p.conf", k.package_file("p", {0, 1, 2}));
    CommandResult r = k.cmd(0, {"hxverify", "-P", p});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;

    // Packages that read but are refused, by both commands, with each
    // reason and the command's closing line; nothing is stored.
    const std::string before = k.db(0);
    auto refused = [&](const std::string &file, const std::vector<std::string> &reasons, const std::string &closing) {
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{"hxverify", "-P", file}, {"hxdeploy", "-P", file, "-f"}}) {
            CommandResult o = k.cmd_when_free(0, argv);
            EXPECT_EQ(o.status, 1) << o.output;
            for (const std::string &w : reasons)
                EXPECT_TRUE(has(o.output, w)) << w << "\n" << o.output;
            EXPECT_TRUE(has(o.output, argv[0] + ": " + closing)) << o.output;
        }
    };
    // Its address on a subnet no node has: each node's validation says so.
    const std::string bad = CmdNodes::put(
        dir + "/bad.conf", k.package_file("bad", {0, 1, 2}, "module_name hm/package_ip\nmodule_version 1\n"
                                                            "ip_subnet 192.0.2.0\nip_address 192.0.2.10\n"));
    std::vector<std::string> subnet;
    for (int n = 0; n < 3; n++)
        subnet.push_back("ERROR: Subnet 192.0.2.0 of address 192.0.2.10 is not configured on node " + k.c.hostname(n) +
                         "\n");
    refused(bad, subnet, "Error found in package file: " + bad + ".\n");
    // Valid on the nodes, but depending on a package the cluster does not
    // have: the commands' own verification refuses it.
    const std::string dep = CmdNodes::put(
        dir + "/dep.conf", k.package_file("dep", {0, 1, 2}, "module_name hm/dependency\nmodule_version 1\n"
                                                            "dependency_name needs_nosuch\n"
                                                            "dependency_condition nosuch = up\n"
                                                            "dependency_location same_node\n"));
    refused(dep, {"Package dep has a dependency on a package that is is not configured in the cluster.\n"},
            "Unable to verify package.\n");
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return k.same_db({0, 1, 2}); }));
    EXPECT_EQ(k.db(0), before);

    r = k.cmd_when_free(0, {"hxdeploy", "-P", p, "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster update\n")) << r.output;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));

    // Changed while down, started before the apply: the apply is refused
    // and the stored package stays as it was.
    const std::string applied = k.db(0);
    const std::string p2 = CmdNodes::put(dir + "/p2.conf", k.package_file("p", {0, 1}));
    got = k.in_process(0, {"hxdeploy", "-P", p2, "-f"}, [&](int argc, char **argv) {
        static std::string start;
        start = hmtest::bin("hxpkgstart") + " p > /dev/null 2>&1";
        cmd_set_deploy_state_hook_for_test([] {
            if (system(start.c_str()) != 0)
                fprintf(stderr, "hxpkgstart failed\n");
        });
        cfg_opts o;
        cl_clogh log{};
        int rc = hxdeploy_parse(argc, argv, &o);
        if (rc == 0)
            rc = hxdeploy_run(o, &log);
        cmd_set_deploy_state_hook_for_test(nullptr);
        return rc;
    });
    EXPECT_TRUE(has(got, "rc=1\n")) << got;
    EXPECT_TRUE(has(got, "hxdeploy: Unable to apply the configuration since the package p has been changed from down "
                         "state to up state during this operation.")) << got;
    EXPECT_EQ(k.db(0), applied);

    r = k.cmd(1, {"hxexport", "-p", "p"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "package_name")) << r.output;
    const std::string out = dir + "/export";
    fsys::create_directories(out);
    r = k.cmd(1, {"hxexport", "-P", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fsys::exists(out + "/p.ascii"));

    // The whole verification with the outside tools standing in: the file
    // comparison and the master script on node 0 finding nothing, every
    // node's LVM configuration protecting activation.
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
    const std::string diff = k.c.node_dir(0) + "/sbin/hxdiffcheck";
    hmtest::install_standin(diff);
    CmdNodes::put(k.c.hmconf(0) + "/hxclfiles2check", "/etc/hosts\n");
    const std::string script = k.c.hmconf(0) + "/scripts/cluster_master_script.sh";
    hmtest::install_standin(script);
    for (int n = 0; n < 3; n++)
        k.c.bind_file(n, "/etc/lvm/lvm.conf",
                      CmdNodes::put(k.c.node_dir(n) + "/lvm.conf", "tags {\n    hosttags = 1\n}\n"));
    r = k.cmd(0, {"hxverify"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hxverify: Cluster and package verification completed with no errors found on "))
        << r.output;
    EXPECT_TRUE(has(r.output, "TOTAL NUMBER OF ERRORS ENCOUNTERED:          0\n")) << r.output;
    EXPECT_TRUE(has(r.output, "TOTAL NUMBER OF WARNINGS ENCOUNTERED:        0\n")) << r.output;
    // Each node removes the package's environment file from its own
    // /var/tmp.
    EXPECT_FALSE(has(r.output, "Failed to remove")) << r.output;
    EXPECT_TRUE(has(r.output, "\np                                          0               0\n")) << r.output;
    EXPECT_TRUE(has(hmtest::standin_calls(diff), "call\n")) << r.output;
    EXPECT_TRUE(has(hmtest::standin_stdin(diff), "/etc/hosts")) << r.output;
    EXPECT_TRUE(has(hmtest::standin_calls(script), "call\n")) << r.output;
    if (HasFailure())
        k.c.dump_logs();
}

TEST(ConfigCommandsEndToEnd, ClusterFileThroughTheCommands)
{
    // Each hxpurge with node 2's configuration daemon stopped waits out its
    // search for that node: 4 s (the nodes that run answer within
    // milliseconds).
    CmdNodes k(4, -1, 1, "hxe2e-", hmtest::TestCluster::kShortNamedSearchSeconds);
    // The cluster is never started here: the member timeout the
    // verification accepts on the nodes' one heartbeat subnet.
    const long timeout = 14000000;
    const std::string dir = k.c.node_dir(0);
    const std::string file = CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2}, "", timeout));

    // Without a cluster, -N runs the network tool with its words only; the
    // tool's failure is the command's.
    const std::string net = k.c.node_dir(0) + "/sbin/hxnetdeploy";
    hmtest::install_standin(net);
    hmtest::standin_exits(net, 3);
    CommandResult r = k.cmd(0, {"hxdeploy", "-N", file, "-t"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(hmtest::standin_calls(net), "call\narg:-t\narg:" + file + "\n");
    hmtest::standin_forget(net);

    // Node 3 is not in the file: it may not create the cluster.
    const std::string file3 = CmdNodes::put(k.c.node_dir(3) + "/cluster.ascii", k.cluster_file(kCluster, {0, 1, 2}, "", timeout));
    r = k.cmd(3, {"hxdeploy", "-C", file3, "-f"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Command cannot be executed remotely.")) << r.output;
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(k.db(n), "") << n;

    // A file that reads but does not verify (a member timeout of 2 s, too
    // low for the nodes' networks): each command names the file and ends
    // with status 1, and no node has a database.
    const std::string low = CmdNodes::put(dir + "/low.ascii", k.cluster_file(kCluster, {0, 1, 2}, "", 2000000));
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"hxverify", "-C", low}, {"hxdeploy", "-C", low, "-f"}}) {
        r = k.cmd(0, argv);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "ERROR: MEMBER_TIMEOUT of 2000000 is not supported in a cluster configured\nwith "
                                  "single heartbeat subnet")) << r.output;
        EXPECT_TRUE(has(r.output, argv[0] + ": Unable to verify cluster file: " + low + ".\n")) << r.output;
        EXPECT_FALSE(has(r.output, "Completed the cluster creation")) << r.output;
    }
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(k.db(n), "") << n;

    // Membership ratios on the verifying node that would leave a lost
    // member's survivors no room for a software reset: a warning, and the
    // file verifies.
    k.c.set_platform_var(0, "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.002");
    r = k.cmd(0, {"hxverify", "-C", file});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "WARNING: HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO 0.002 and "
                              "HXCORED_HEARTBEAT_INTERVAL_RATIO 0.125 with a member timeout of 14 s leave the "
                              "survivors of a lost member 84.0 ms before their own safety deadline"))
        << r.output;
    EXPECT_TRUE(has(r.output, "the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0022.\nhxcored "
                              "refuses to start with these values.\n"))
        << r.output;
    k.c.set_platform_var(0, "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.25");

    // The cluster file a user wrote, checked and applied by the commands
    // before any cluster exists.
    r = k.cmd(0, {"hxverify", "-C", file});
    EXPECT_FALSE(has(r.output, "hxcored refuses to start")) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(k.db(n), "") << n;
    r = k.cmd(0, {"hxdeploy", "-C", file, "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster creation\n")) << r.output;
    ASSERT_TRUE(k.same_db({0, 1, 2}));
    EXPECT_EQ(k.db(3), "");
    r = k.cmd(0, {"hxdeploy", "-N", file});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "-N option is not supported when cluster already exists.")) << r.output;
    EXPECT_EQ(hmtest::standin_calls(net), "");

    // hxexport writes the cluster back as a file that reads as the same
    // cluster of the same nodes.
    const std::string exported = k.c.node_dir(1) + "/exported.ascii";
    r = k.cmd(1, {"hxexport", "-c", kCluster, exported});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = hmtest::slurp(exported);
    EXPECT_TRUE(has(text, "\nCLUSTER_NAME\t\t" + kCluster + "\n")) << text;
    std::string read_back = hmtest::run_command_client(k.c, 1, "config_cmds_test", 0, [&] {
        cl *rec = nullptr;
        hmtest::LogCapture log;
        if (cf_read_cluster_file(exported.c_str(), &rec, CF_READ_ALL, nullptr) != 0) {
            std::string s = "unreadable\n";
            for (const auto &l : log.lines())
                s += l.text;
            return s;
        }
        std::string s = rec->cluster.cluster_name;
        for (cf_node *n : cf_each<cf_node>(rec->nodes))
            s += std::string(" ") + n->node.node_name;
        cf_destroy_cluster(&rec);
        return s;
    });
    EXPECT_EQ(read_back, kCluster + " " + k.c.hostname(0) + " " + k.c.hostname(1) + " " + k.c.hostname(2)) << text;
    // ... and passes the commands' cluster verification as it is.
    r = k.cmd(1, {"hxverify", "-C", exported});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;

    // Another cluster name is refused before the configuration is opened
    // and gathered.
    const std::string other = CmdNodes::put(dir + "/other.ascii", k.cluster_file("othername", {0, 1, 2}, "", timeout));
    r = k.cmd(0, {"hxverify", "-v", "-C", other});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Unable to change the cluster name from " + kCluster + " to othername.")) << r.output;
    EXPECT_TRUE(has(r.output, "Checking nodes ... ")) << r.output;
    EXPECT_FALSE(has(r.output, "Checking existing configuration")) << r.output;

    // hxpurge with node 2 cut: the empty answer deletes nothing; -f deletes
    // the cluster on the nodes reached.
    const std::string created = k.db(0);
    k.stop_cfgd(2);
    r = k.cmd(0, {"hxpurge"}, "\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Unable to reach node " + k.c.hostname(2) + ".")) << r.output;
    EXPECT_TRUE(has(r.output, "Delete cluster " + kCluster + " anyway (y/[n])? ")) << r.output;
    EXPECT_EQ(k.db(0), created);
    EXPECT_EQ(k.db(1), created);
    r = k.cmd(0, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster deletion\n")) << r.output;
    EXPECT_EQ(k.db(0), "");
    EXPECT_EQ(k.db(1), "");
    ASSERT_EQ(k.db(2), created);

    // Node 2 back: it deletes its own copy only, then has none.
    k.start_cfgd(2);
    r = k.cmd(2, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster deletion for the local node " + k.c.hostname(2) + " only"))
        << r.output;
    EXPECT_EQ(k.db(2), "");
    r = k.cmd(2, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "cluster configuration does not exist.\n")) << r.output;
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
