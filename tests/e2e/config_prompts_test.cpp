// The configuration commands' questions and refusals as programs on
// harness nodes, each running the real configuration daemon, the cluster
// daemons the real hxcored that hxclusterup has them start.
//
// One cluster of four nodes (heartbeats on two networks, member timeout
// 2 s) through its life, and beside it a one-node cluster on a fifth node:
// - the one-node cluster: hxverify -V cluster makes no file-consistency
//   check (there is no other node to compare with) and exits 0;
// - the cluster is on two sites with smart quorum (its quorum server the
//   test's, on the fifth node); running, with packages p, g (which
//   carries the resource "sitecontroller_genres" smart quorum needs) and
//   one of a 39-character name: hxverify -V package with a reference file
//   naming p and a package the cluster lacks counts one error for it (its
//   summary row) and exits 1; hxverify -V cluster there compares the
//   nodes' files; hxexport -P into a directory where the long
//   name's path is over 4096 bytes fails that package with a message and
//   writes the others, 1; hxpurge refuses the running cluster ("has to be
//   halted"), a package list with an unknown name among valid ones (1)
//   and the deletion of g (255), deleting nothing; with p detached on
//   node 0 (hxnodedown -d), hxdeploy -P and hxpurge -p refuse;
// - halted: hxpurge whose every pass leaves the cluster in place (the
//   test seam deletes nothing) stops after node count + 1 passes, naming
//   the cluster, 1;
// - node 3 cut off on both networks, a cluster file without it: hxdeploy
//   -C names it unreachable and asks whether to proceed; "yes" is an
//   invalid answer and the question comes again; the end of input
//   cancels, 1, and no node's database file changes; with -F that
//   question is not asked (only whether to modify, answered "n"); hxpurge
//   names node 3, asks whether to delete anyway and the empty answer
//   deletes nothing, 0; -f deletes the cluster on nodes 0 to 2;
// - node 3 back: hxpurge -f there deletes its own copy only, then finds
//   none, 0.
//
// The cluster daemons run in their own sessions: the test ends what is
// left by pid file, also on failure. Every wait is bounded. A command
// with node 3 cut waits out each of its searches for that node: 4 s here
// (the nodes that run answer within milliseconds), where the product waits
// 30 s; hxdeploy -C searches five times.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/hxpurge.h"
#include "config/model/cf_cluster.h"
#include "e2e/support/cmd_nodes.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace fsys = std::filesystem;

namespace {

const std::string kCluster = "cmdprompt";

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// A directory below base (shorter than size - 2) whose path is size bytes
// long, made of names of at most 200 bytes.
std::string dir_of_length(const std::string &base, size_t size)
{
    std::string path = base;
    while (size - path.size() > 400)
        path += "/" + std::string(200, 'd');
    if (size - path.size() > 201)
        path += "/" + std::string((size - path.size()) / 2 - 1, 'd');
    path += "/" + std::string(size - path.size() - 1, 'e');
    fsys::create_directories(path);
    return path;
}

TEST(ConfigPrompts, AClusterFromItsChecksToItsDeletion)
{
    CmdNodes k(5, -1, 2, "hxe2e-", hmtest::TestCluster::kShortNamedSearchSeconds);
    const std::vector<int> four = {0, 1, 2, 3};
    auto dbs = [&] {
        std::vector<std::string> v;
        for (int n : four)
            v.push_back(k.db(n));
        return v;
    };

    // The one-node cluster: nothing to compare files with.
    const std::string solo = CmdNodes::put(k.c.node_dir(4) + "/solo.ascii", k.cluster_file("solo", {4}));
    ASSERT_EQ(k.apply_cluster_file(4, solo), "rc=0");
    CommandResult r = k.cmd(4, {"hxverify", "-V", "cluster"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hxverify: Cluster verification completed with no errors found on ")) << r.output;
    EXPECT_FALSE(has(r.output, "File consistency checks completed")) << r.output;
    EXPECT_FALSE(has(r.output, "consistency of files")) << r.output;

    // The four-node cluster on two sites with smart quorum, its quorum
    // server on node 4; every node has the software the sites need.
    const std::string server = k.c.addr4(4, 0);
    hmtest::Ready qs = k.c.spawn_ready(
        4, {hmtest::bin("tests/qs_test_server"), "--addr", server, "--smart-logic", "ok", "--on-eof", "serve"},
        "qs_server", "READY", 10s);
    ASSERT_TRUE(qs.ok) << qs.why;
    for (int n : four)
        chmod(CmdNodes::put(k.c.hmconf(n) + "/scripts/hxprereqscan", "#!/bin/sh\nexit 0\n").c_str(), 0755);
    const std::string keys = "SITE_NAME siteA\nSITE_NAME siteB\nQS_HOST " + server +
                             "\nQS_POLLING_INTERVAL 120000000\nQS_SMART_QUORUM ON\nQS_ARBITRATION_WAIT 3000000\n";
    const std::string a = "  SITE siteA\n", b = "  SITE siteB\n";
    const std::string dir = k.c.node_dir(0);
    const std::string file =
        CmdNodes::put(dir + "/cluster.ascii", k.cluster_file(kCluster, four, keys, 2000000, {a, a, b, b}));
    ASSERT_EQ(k.apply_cluster_file(0, file), "rc=0");
    ASSERT_TRUE(k.same_db(four));
    ASSERT_EQ(k.start_cluster(4, 150s), "");
    const std::string lname(39, 'q');
    const std::string p = CmdNodes::put(dir + "/p.conf", k.package_file("p", {0, 1, 2}));
    const std::string l = CmdNodes::put(dir + "/l.conf", k.package_file(lname, {0, 1, 2}));
    // g carries the resource smart quorum needs.
    const std::string g = CmdNodes::put(
        dir + "/g.conf", k.package_file("g", {0, 1, 2},
                                    "module_name hm/generic_resource\nmodule_version 1\n"
                                    "generic_resource_name sitecontroller_genres\n"
                                    "generic_resource_evaluation_type before_package_start\n"
                                    "generic_resource_up_criteria >1\n"));
    r = k.cmd_when_free(0, {"hxdeploy", "-P", p, "-P", l, "-P", g, "-f"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db(four); }));

    // A listed package the cluster lacks: one error, its summary row.
    const std::string ref = CmdNodes::put(dir + "/ref", "p\nmissing\n");
    r = k.cmd(0, {"hxverify", "-V", "package", "-p", ref});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxverify: Package missing is not configured in the cluster.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "\np                                          0               0\n")) << r.output;
    EXPECT_TRUE(has(r.output, "\nmissing                                    1               0\n")) << r.output;
    EXPECT_TRUE(has(r.output, "hxverify: Package verifications completed with errors found on ")) << r.output;
    // The same cluster check on several nodes compares their files.
    r = k.cmd(0, {"hxverify", "-V", "cluster"});
    EXPECT_TRUE(has(r.output, "File consistency checks completed")) << r.output;

    // hxexport -P: the long name's path does not fit, p's does.
    const std::string out = dir_of_length(k.c.node_dir(1) + "/export", 4070);
    r = k.cmd(1, {"hxexport", "-P", out});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxexport: The output path of package " + lname + " in " + out +
                                  " is longer than 4095 bytes.\n"))
        << r.output.substr(0, 300);
    for (const char *written : {"/p.ascii", "/g.ascii"})
        EXPECT_TRUE(has(hmtest::slurp(out + written), "package_name")) << written << r.output.substr(0, 300);
    EXPECT_EQ(std::distance(fsys::directory_iterator(out), fsys::directory_iterator()), 2);

    // hxpurge refuses the running cluster, and an unknown package among
    // known ones.
    const std::vector<std::string> running = dbs();
    r = k.cmd(0, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: Cluster " + kCluster + " has to be halted before being deleted.\n"))
        << r.output;
    r = k.cmd(0, {"hxpurge", "-p", "p", "-p", "nosuch", "-p", lname, "-f"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: Unable to find configuration for package nosuch in cluster. \n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "Completed the package deletion")) << r.output;
    // g is the last package that carries the smart quorum's resource.
    r = k.cmd(0, {"hxpurge", "-p", "g", "-f"});
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: Unable to delete the packages. \nDeleting the package would result in "
                              "deletion of the sitecontroller_genres\n"))
        << r.output;
    EXPECT_EQ(dbs(), running);

    // p detached on node 0: neither applied nor deleted.
    r = k.cmd(0, {"hxpkgstart", "-n", k.c.hostname(0), "p"}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.output;
    r = k.cmd(0, {"hxnodedown", "-d"}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(k.wait_hxcored_log(1, "3 nodes have formed a new cluster", 60s));
    // What the commands load: the stored record with p detached.
    auto detached_pkgs = [&] {
        return hmtest::run_command_client(k.c, 1, "config_prompts_test", 0, [&] {
            cl *c = hmtest::load_stored_cluster(kCluster.c_str());
            const std::string s = c == nullptr ? "none" : cl_has_detached_pkgs(c) ? "detached" : "attached";
            if (c != nullptr)
                cf_destroy_cluster(&c);
            return s;
        });
    };
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return detached_pkgs() == "detached"; }));
    const std::string detached = k.db(1);
    r = k.cmd(1, {"hxdeploy", "-P", p, "-f"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxdeploy: not supported while there are packages detached in the cluster.\n"))
        << r.output;
    r = k.cmd(1, {"hxpurge", "-p", lname, "-f"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: not supported while there are packages detached in the cluster.\n"))
        << r.output;
    EXPECT_EQ(k.db(1), detached);
    r = k.cmd(0, {"hxnodeup"}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(k.wait_hxcored_log(1, "4 nodes have formed a new cluster", 90s, 2));
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return detached_pkgs() == "attached"; }));
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db(four); }));

    // Halted.
    r = k.cmd(0, {"hxclusterdown", "-f"}, "", 180s);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        for (int n : four)
            if (k.d.running(n))
                return false;
        return true;
    }));
    const std::vector<std::string> halted = dbs();

    // Passes that leave the cluster where it was: node count + 1 of them,
    // then the cluster is named.
    std::string got = k.in_process(0, {"hxpurge", "-f"}, [](int argc, char **argv) {
        static int passes = 0;
        hxpurge_set_unconfigure_for_test([](cl *, int, cl_clogh *) {
            passes++;
            return 0;
        });
        purge_opts o;
        cl_clogh log{};
        int rc = hxpurge_parse(argc, argv, &o);
        if (rc == 0)
            rc = hxpurge_run(o, &log);
        hxpurge_set_unconfigure_for_test(nullptr);
        fprintf(stderr, "passes=%d\n", passes);
        return rc;
    });
    EXPECT_TRUE(has(got, "rc=1\n")) << got;
    EXPECT_TRUE(has(got, "passes=5\n")) << got;
    EXPECT_TRUE(has(got, "hxpurge: Cluster " + kCluster + " is still seen after 5 deletion passes.\n")) << got;
    EXPECT_EQ(dbs(), halted);

    // Node 3 cut off; a cluster file without it.
    k.c.cut(3, 0);
    k.c.cut(3, 1);
    const std::string three =
        CmdNodes::put(dir + "/three.ascii", k.cluster_file(kCluster, {0, 1, 2}, keys, 2000000, {a, a, b}));
    const std::string proceed = "\nProceed with the configuration operation (y/[n])? ";
    r = k.cmd(0, {"hxdeploy", "-C", three}, "yes\n");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "The following nodes from the old cluster configuration are unreachable:\n" +
                                  k.c.hostname(3)))
        << r.output;
    EXPECT_EQ(hmtest::count_of(r.output, proceed), 2u) << r.output;
    EXPECT_TRUE(has(r.output, proceed + "Invalid answer.\n" + proceed)) << r.output;
    EXPECT_TRUE(has(r.output, "Configuration operation cancelled.\n")) << r.output;
    EXPECT_EQ(dbs(), halted);
    r = k.cmd(0, {"hxdeploy", "-C", three, "-F"}, "n\n");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(has(r.output, "Proceed with the configuration operation")) << r.output;
    EXPECT_TRUE(has(r.output, "Modify the cluster configuration ([y]/n)? ")) << r.output;
    EXPECT_EQ(dbs(), halted);

    // hxpurge with node 3 cut: asked, the empty answer deletes nothing; -f
    // deletes on the nodes reached.
    r = k.cmd(0, {"hxpurge"}, "\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: Unable to reach node " + k.c.hostname(3) + ".\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Delete cluster " + kCluster + " anyway (y/[n])? ")) << r.output;
    EXPECT_EQ(dbs(), halted);
    r = k.cmd(0, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster deletion\n")) << r.output;
    for (int n : {0, 1, 2})
        EXPECT_EQ(k.db(n), "") << n;
    ASSERT_EQ(k.db(3), halted[3]);

    // Node 3 back: its own copy only, then none.
    k.c.heal(3, 0);
    k.c.heal(3, 1);
    r = k.cmd(3, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Completed the cluster deletion for the local node " + k.c.hostname(3) + " only"))
        << r.output;
    EXPECT_EQ(k.db(3), "");
    r = k.cmd(3, {"hxpurge", "-f"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hxpurge: cluster configuration does not exist.\n")) << r.output;
    if (HasFailure())
        k.c.dump_logs();
}

} // namespace
