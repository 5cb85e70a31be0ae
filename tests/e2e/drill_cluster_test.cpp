// A rehearsal on a running cluster of three harness nodes n1, n2, n3, with
// the real hxcfgd on each node, the real hxcored that hxclusterup has them
// start (each starting the real hxdrilld), the real hxdeploy, hxpurge and
// hxdrillshow, and the shipped rehearsal tools: hxdrillprep, hxonall and
// hxexport in each node's $HMSBIN, hxdrillpurge and the storage script
// hxdrillstorage.py (run by python3) where the platform variables name
// them. The primary package p1 (nodes n1, n2) runs on n1, p2 (n1) is down;
// each node's known commands are the installed ones, which name
// $HMSBIN/hxdrillshow as "HXDRILLSHOW".
//  - hxdrillstart on n1 (resources p1 and p2): hxdrillprep passes p1 with
//    its other node n2 as the target and fails p2, which does not run,
//    writes the rehearsal package DRxR_<p1's id> (on n2) from p1's exported
//    file and turns p1's node switching on n2 off; the real hxdeploy -r
//    applies that package with the record {targets [n2], passed [p1],
//    failed [p2]}, seen in every node's database (hxdrilld finds the
//    package configured when the record arrives);
//  - hxdrilld on n2 (the package's first node) queues the rehearsal (4,
//    the package at 82) and runs the storage script, which finds p1's disk
//    missing on n2 and writes one ERROR line: the package fails its storage
//    step, the rehearsal ends failed and p1 gets its node switching on n2
//    back; n1 and n3 are no target and queue nothing;
//  - hxdrillshow -a on n1 gathers n2's record and its error file through
//    "HXDRILLSHOW" on n2: the rehearsal "failed", p1's storage "failed"
//    with that line, "rto=NA";
//  - with n3's configuration daemon stopped the node search cannot reach
//    n3: hxdrillclear -r r1 refuses (syslog) before any change; with n3
//    back it runs hxdrillpurge (the rehearsal package is down), has the
//    real hxpurge -r delete the rehearsal package and the record, gives the
//    primary its switching back and has hxonall remove the rehearsal's
//    directory and start file on every node; hxdrilld on n2 drops its
//    record.
// A second case lets the storage step pass (p1 has no disk): hxdrilld on
// n2 enables the rehearsal package, the cluster starts it on n2, its
// recovery time is measured and its switching disabled again; the report
// says "success" with that time and the package log left on n2.
// hxdrillpurge refuses while the package runs (its line in the report), a
// second preparation refuses p1 and a package not configured, and
// hxdrillclear halts the package with the real hxpkgstop before hxpurge -r
// deletes it.
//
// Each node's $HMRUN is a folder of its own here, where nodes of a cluster
// share the path: hxonall removes n1's rehearsal directory on every node,
// which only n1 holds.
//
// The cluster daemons run in their own sessions: the test ends what is
// left by pid file, also on failure. Member timeout 2 s; every wait is
// bounded.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/support/adf_tree.h"
#include "drill/drill.h"
#include "e2e/support/cmd_nodes.h"
#include "e2e/support/node_client.h"
#include "support/dev_log.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

const std::string kCluster = "drilltest";

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

class DrillCluster : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int n = 0; n < 3; n++) {
            // hxcored starts the real rehearsal daemon; the configuration
            // daemon runs hxdrillshow for the other nodes by the known
            // commands the install ships.
            k.c.set_platform_var(n, "HXDRILLD_LOG_FILE", drill_log(n));
            k.c.set_platform_var(n, "HXDRILLD_LOG_LEVEL", "5");
            k.c.set_platform_var(n, "HXDRILLPURGE_PATH", hmtest::bin("hxdrillpurge"));
            k.c.set_platform_var(n, "HXDRILL_PYTHON_PATH", "/usr/bin/python3");
            k.c.set_platform_var(n, "HXDRILLSTORAGE_PATH", hmtest::source_path("data/lib/hxdrillstorage.py"));
            k.c.set_platform_var(n, "HXDRILLD_NODE_ENABLE_RETRY_SECS", "1");
            // The commands and tools the rehearsal runs from $HMSBIN, and
            // hxdrillshow, which the known commands name there.
            for (const char *s :
                 {"hxdeploy", "hxpurge", "hxpkgstop", "hxexport", "hxonall", "hxdrillprep", "hxdrillshow"})
                ASSERT_EQ(0, symlink(hmtest::bin(s).c_str(), (k.c.node_dir(n) + "/sbin/" + s).c_str()));
            k.start_cfgd(n);
        }
    }
    void TearDown() override
    {
        if (HasFailure()) {
            k.c.dump_logs();
            for (int n = 0; n < 3; n++) {
                fprintf(stderr, "---- hxdrilld on node %d\n%s\n", n, hmtest::slurp(drill_log(n)).c_str());
                // The error files of the rehearsal's commands.
                const std::string d = k.c.hmrun(n) + "/DRxR/r1";
                if (DIR *dir = opendir(d.c_str())) {
                    while (struct dirent *e = readdir(dir))
                        if (e->d_type == DT_REG)
                            fprintf(stderr, "---- %s/%s\n%s\n", d.c_str(), e->d_name,
                                    hmtest::slurp(d + "/" + e->d_name).c_str());
                    closedir(dir);
                }
            }
        }
    }
    std::string drill_log(int n) const { return k.c.logdir(n) + "/hxdrilld.log"; }
    size_t logged(int n, const std::string &needle) const
    {
        return hmtest::count_of(hmtest::slurp(drill_log(n)), needle);
    }
    // Runs a command on node n with its syslog lines caught: the exit
    // status, and its output and the lines in *out and *lines.
    int with_syslog(int n, const std::vector<std::string> &argv, std::string *out, std::string *lines)
    {
        hmtest::SyslogSocket syslog(k.c.node_dir(n) + "/log.sock");
        if (!syslog.ok())
            return -2;
        const std::string file = k.c.node_dir(n) + "/syslogged.out";
        int status = k.c.run_in_node(
            n,
            [&] {
                int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
                if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                    return 125;
                if (!hmtest::private_dev_log(k.c.node_dir(n), syslog.path()))
                    return 124;
                std::vector<std::string> words = argv;
                words[0] = hmtest::bin(argv[0]);
                std::vector<char *> av;
                for (auto &w : words)
                    av.push_back(w.data());
                av.push_back(nullptr);
                execv(av[0], av.data());
                return 123;
            },
            120s);
        *out = hmtest::slurp(file);
        for (const std::string &l : syslog.drain())
            *lines += l + "|";
        return status;
    }
    // The ids of packages by name in the stored configuration, "" for a
    // package not configured.
    std::vector<std::string> pkg_ids(const std::vector<std::string> &names)
    {
        std::string t = hmtest::run_command_client(k.c, 0, "drill_cluster_test", 0, [&] {
            cl *c = hmtest::load_stored_cluster(kCluster.c_str());
            if (c == nullptr)
                return std::string("no cluster");
            std::string s;
            for (const auto &n : names) {
                pkg *p = cf_lookup_package_by_name(c, n.c_str());
                s += (p != nullptr ? std::to_string(ntohl(p->pkg.pkg_id)) : std::string()) + "\n";
            }
            cf_destroy_cluster(&c);
            return s;
        });
        std::vector<std::string> ids;
        size_t at = 0;
        for (size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
            ids.push_back(t.substr(at, nl - at));
        if (ids.size() != names.size())
            ADD_FAILURE() << t;
        ids.resize(names.size());
        return ids;
    }
    // Node n's rehearsal daemon record as hxdrillshow -n prints it there
    // (null when it prints none), its output in *shown.
    yo *record(int n, std::string *shown)
    {
        CommandResult r = k.cmd(n, {"hxdrillshow", "-n"});
        *shown = "exit " + std::to_string(r.status) + ":\n" + r.output;
        if (r.status != 0)
            return nullptr;
        return drill::map_from_value(r.output.c_str(), r.output.size() + 1);
    }

    // The cluster of the three nodes up, with hxdrilld ready on each; p1
    // (n1, n2, with the lines p1_extra) started on n1, and p2 (n1) when
    // with_p2; ids their package ids, drr p1's rehearsal package.
    void form(bool with_p2, const std::string &p1_extra = "")
    {
        ASSERT_EQ("rc=0", k.apply_cluster_file(0, CmdNodes::put(dir + "/cluster.ascii",
                                                                   k.cluster_file(kCluster, {0, 1, 2}))));
        ASSERT_EQ(k.start_cluster(3, 150s), "");
        for (int n = 0; n < 3; n++)
            ASSERT_TRUE(hmtest::wait_until(60s, [&] {
                return hmtest::count_log_lines(hmtest::slurp(drill_log(n)), "Ready") == 1;
            })) << n;
        std::vector<std::string> deploy = {"hxdeploy", "-P",
                                           CmdNodes::put(dir + "/p1.conf", k.package_file("p1", {0, 1}, p1_extra))};
        if (with_p2)
            deploy.insert(deploy.end(), {"-P", CmdNodes::put(dir + "/p2.conf", k.package_file("p2", {0}))});
        deploy.push_back("-f");
        CommandResult r = k.cmd_when_free(0, deploy);
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
        r = k.cmd(0, {"hxpkgstart", "-n", n1, "p1"});
        ASSERT_EQ(r.status, 0) << r.output;
        ids = pkg_ids(with_p2 ? std::vector<std::string>{"p1", "p2"} : std::vector<std::string>{"p1"});
        ASSERT_FALSE(ids[0].empty());
        drr = "DRxR_" + ids[0];
    }
    // Waits until n2's record holds one rehearsal of one package whose
    // word has every bit of want and none of busy; the record then (null
    // on a time-out, with a failure naming what was shown).
    yo *settled(uint32_t want, uint32_t busy, std::chrono::milliseconds limit)
    {
        yo *rec = nullptr;
        std::string shown;
        bool ok = hmtest::wait_until(limit, [&] {
            if (rec != nullptr)
                yo_delete(&rec);
            rec = record(1, &shown);
            std::vector<yo *> l = drill::maps(drill::list(rec, "rehearsal_list"));
            std::vector<yo *> p = l.size() == 1 ? drill::maps(drill::list(l[0], "drr_pkg_list")) : std::vector<yo *>{};
            uint32_t w = p.size() == 1 ? drill::u32(p[0], "pkg_rehearsal_status") : 0;
            return p.size() == 1 && (w & want) == want && !(w & busy);
        });
        if (!ok) {
            ADD_FAILURE() << shown;
            if (rec != nullptr)
                yo_delete(&rec);
        }
        return rec;
    }

    CmdNodes k{3, 0};
    const std::string n1 = k.c.hostname(0), n2 = k.c.hostname(1), n3 = k.c.hostname(2);
    const std::string dir = k.c.node_dir(0);
    const std::string rh_dir = k.c.hmrun(0) + "/DRxR/r1";
    const std::string start_file = k.c.hmrun(0) + "/DRxR/.starting.r1";
    std::vector<std::string> ids;
    std::string drr;
};

TEST_F(DrillCluster, ARehearsalIsStartedRunOnItsTargetReportedAndCleared)
{
    // p1's disk is a file of n1's own /var/tmp: n2 lacks it. (A disk that
    // does not answer reservation requests is skipped at validation.)
    form(true, "module_name hm/pr_cntl\nmodule_version 1\npv /var/tmp/p1_disk\npr_unsupported_disk skip\n");
    if (HasFatalFailure())
        return;
    // The storage step on n2 fails with one ERROR line.
    const std::string storage_error = "ERROR: Disk /var/tmp/p1_disk of package p1 is not present on node " + n2;
    const std::string input = CmdNodes::put(dir + "/input", "rehearsal_id:r1\nscope:site\nresource:p1:p2\n");

    CommandResult r = k.cmd(0, {"hxdrillstart", input});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(0, access(start_file.c_str(), F_OK));
    // The preparation's files: the rehearsal package file of p1, listed
    // for hxdeploy, and p2's compute error.
    const std::string drr_file = rh_dir + "/" + drr + ".ascii";
    EXPECT_EQ(drr_file + "\n", hmtest::slurp(rh_dir + "/filelist"));
    EXPECT_TRUE(has(hmtest::slurp(drr_file), "package_name " + drr + "\n")) << hmtest::slurp(drr_file);
    EXPECT_TRUE(has(hmtest::slurp(drr_file), "node_name " + n2 + "\nauto_run no\n")) << hmtest::slurp(drr_file);
    EXPECT_FALSE(has(hmtest::slurp(drr_file), "p1_disk")) << hmtest::slurp(drr_file);
    EXPECT_EQ("p2|compute|ERROR: Package p2 is not running\n", hmtest::slurp(rh_dir + "/.prep_error_file"));

    // Applied by hxdeploy -r: the rehearsal package and the record, on
    // every node.
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
    EXPECT_FALSE(pkg_ids({drr})[0].empty());
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        std::string t = k.stored(n, "/rehearsal");
        yo *v = drill::map_from_value(t.data(), t.size() + 1);
        ASSERT_NE(nullptr, v) << t;
        std::vector<yo *> recs = drill::maps(drill::list(v, "rehearsal_ids"));
        ASSERT_EQ(1u, recs.size()) << t;
        EXPECT_STREQ("r1", drill::str(recs[0], "rehearsal_id"));
        EXPECT_STREQ("site", drill::str(recs[0], "scope"));
        EXPECT_EQ(std::vector<std::string>{n2}, drill_string_list(recs[0], "targets"));
        EXPECT_EQ(std::vector<std::string>{"p1"}, drill_string_list(recs[0], "passed_packages"));
        EXPECT_EQ(std::vector<std::string>{"p2"}, drill_string_list(recs[0], "failed_packages"));
        yo_delete(&v);
    }

    // n2 queues it and runs the storage step, which fails; the rehearsal
    // ends failed once p1's node switching on n2 is given back.
    EXPECT_TRUE(k.wait_hxcored_log(1, " to disable node switching for package p1 on node " + n2 + ".", 10s));
    const uint32_t failed_pkg = RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_STORAGE_FAILED |
                                RHL_PKG_COMPLETE | RHL_PKG_NODE_ENABLE_DONE;
    yo *rec = settled(RHL_PKG_COMPLETE, RHL_PKG_NODE_ENABLE_PENDING | RHL_PKG_COMMAND_STATUS_RUNNING, 90s);
    ASSERT_NE(nullptr, rec);
    yo *rh = drill::maps(drill::list(rec, "rehearsal_list")).at(0);
    yo *entry = drill::maps(drill::list(rh, "drr_pkg_list")).at(0);
    EXPECT_STREQ("r1", drill::str(rh, "rehearsal_id"));
    EXPECT_EQ(RHL_STATUS_FAILED, drill::u32(rh, "rh_overall_status"));
    EXPECT_EQ(failed_pkg, drill::u32(entry, "pkg_rehearsal_status"));
    EXPECT_STREQ(drr.c_str(), drill::str(entry, "rehearsal_pkg_name"));
    EXPECT_STREQ(n1.c_str(), drill::str(entry, "source_node"));
    EXPECT_STREQ(n2.c_str(), drill::str(entry, "target_node"));
    EXPECT_STREQ("NA", drill::str(entry, "package_rto"));
    std::vector<yo *> cmds = drill::maps(drill::list(entry, "commands_in_progress"));
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ(RHL_CMD_STORAGE, drill::num(cmds[0], "command_type"));
    EXPECT_EQ(1, drill::num(cmds[0], "command_exit_status"));
    EXPECT_EQ(RHL_CMD_SWITCH, drill::num(cmds[1], "command_type"));
    EXPECT_EQ(0, drill::num(cmds[1], "command_exit_status"));
    yo_delete(&rec);
    EXPECT_TRUE(k.wait_hxcored_log(1, " to enable node switching for package p1 on node " + n2 + ".", 10s));
    // Queued at 4 with its package at 82 (the record as it was logged).
    EXPECT_EQ(1u, logged(1, "Local node is in target list.\n"));
    EXPECT_EQ(0u, logged(1, "rh_pkg is NULL.")) << "the record came before its rehearsal package";
    EXPECT_TRUE(has(hmtest::slurp(drill_log(1)), "rh_overall_status: 4\n"));
    EXPECT_TRUE(has(hmtest::slurp(drill_log(1)), "pkg_rehearsal_status: 82\n"));
    for (int n : {0, 2}) {
        // Told of the change as n2 was, but not waited for by the commit.
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return logged(n, "Local node not in target list.\n") >= 1; })) << n;
        EXPECT_EQ(0u, logged(n, "Local node is in target list.")) << n;
        EXPECT_EQ(1u, logged(n, "Local node not in target list.\n")) << n;
    }

    // The report on n1, n2's part gathered through its known command.
    r = k.cmd_when_free(0, {"hxdrillshow", "-a"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string a = "rehearsal_id:r1|package:p1|";
    EXPECT_TRUE(has(r.output, "\nrehearsal_id:r1|id=r1\nrehearsal_id:r1|scope=site\n"
                              "rehearsal_id:r1|scope:site|resource=p1\nrehearsal_id:r1|scope:site|resource=p2\n"
                              "rehearsal_id:r1|status=failed\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "\nrehearsal_id:r1|package=p1\n" + a + "name=p1\n" + a + "rehearsal_package=" + drr +
                                  "\n" + a + "source_node=" + n1 + "\n" + a + "target_node=" + n2 + "\n" + a +
                                  "status=FAILED\n" + a + "rto=NA\n" + a + "validation_type=compute\n" + a +
                                  "validation_type:compute|status=success\n" + a + "validation_type=network\n" + a +
                                  "validation_type:network|status=success\n" + a + "validation_type=storage\n" + a +
                                  "validation_type:storage|status=failed\n" + a +
                                  "validation_type:storage|error=" + storage_error + "\n" + a +
                                  "validation_type=rhl_pkg_status\n" + a +
                                  "validation_type:rhl_pkg_status|status=failed\n"))
        << r.output;
    EXPECT_EQ(1u, hmtest::count_of(r.output, storage_error)) << r.output;
    const std::string b = "rehearsal_id:r1|package:p2|";
    EXPECT_TRUE(has(r.output, b + "rehearsal_package=DRxR_" + ids[1] + "\n" + b + "source_node=unknown\n" + b +
                                  "target_node=unknown\n" + b + "status=FAILED\n" + b + "rto=NA\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, b + "validation_type:compute|status=failed\n" + b +
                                  "validation_type:compute|error=ERROR: Package p2 is not running\n" + b +
                                  "validation_type=network\n" + b + "validation_type:network|status=skipped\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "Unable to execute command on remote node")) << r.output;
    EXPECT_FALSE(has(r.output, "ERROR:Reading error file")) << r.output;

    // n3 cut off from the node search: refused before any change.
    const std::string db = k.db(0);
    k.stop_cfgd(2);
    std::string out, lines;
    EXPECT_EQ(1, with_syslog(0, {"hxdrillclear", "-r", "r1"}, &out, &lines));
    EXPECT_EQ("Check syslog for more information.\n", out);
    EXPECT_TRUE(has(lines, "ERROR: Unable to communicate with node " + n3 + ".\n|")) << lines;
    EXPECT_TRUE(has(lines, "Deleting rehearsal is not supported when node is not reachable.\n|")) << lines;
    EXPECT_EQ(db, k.db(0));
    EXPECT_EQ(0, access(rh_dir.c_str(), F_OK));

    // n3 back: the rehearsal package and the record deleted by hxpurge -r.
    k.start_cfgd(2);
    out.clear();
    lines.clear();
    EXPECT_EQ(0, with_syslog(0, {"hxdrillclear", "-r", "r1"}, &out, &lines)) << out << lines;
    EXPECT_EQ("", out);
    // Nothing on standard error: the clean-up found no rehearsal package
    // running, and hxdrillprep -e found p1's node switching on n2 given
    // back by the daemon already. hxonall removed the directory.
    EXPECT_NE(0, access(rh_dir.c_str(), F_OK));
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
    for (int n = 0; n < 3; n++)
        EXPECT_EQ("", k.stored(n, "/rehearsal")) << n;
    EXPECT_TRUE(pkg_ids({drr})[0].empty());
    EXPECT_EQ(ids, pkg_ids({"p1", "p2"}));
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return logged(n, "All rehearsal IDs are deleted.\n") == 1; })) << n;
    EXPECT_NE(0, access((k.c.hmrun(1) + "/DRxR/.hxdrilld").c_str(), F_OK));
}

// The storage step passes: hxdrilld on n2 enables the rehearsal package,
// which the cluster starts there; running, its recovery time is measured
// and its switching disabled again, and the rehearsal has succeeded.
// hxdrillclear halts it with the real hxpkgstop (no clean-up tool) before
// hxpurge -r deletes it with the record.
TEST_F(DrillCluster, ARehearsalPackageThatStartsIsMeasuredThenHaltedAndCleared)
{
    form(false);
    if (HasFatalFailure())
        return;
    const std::string input = CmdNodes::put(dir + "/input", "rehearsal_id:r1\nscope:site\nresource:p1\n");
    CommandResult r = k.cmd(0, {"hxdrillstart", input});
    ASSERT_EQ(r.status, 0) << r.output;

    yo *rec = settled(RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED,
                      RHL_PKG_DISABLE_PENDING | RHL_PKG_COMMAND_STATUS_RUNNING, 90s);
    ASSERT_NE(nullptr, rec);
    yo *rh = drill::maps(drill::list(rec, "rehearsal_list")).at(0);
    yo *entry = drill::maps(drill::list(rh, "drr_pkg_list")).at(0);
    EXPECT_EQ(RHL_STATUS_RUNNING, drill::u32(rh, "rh_overall_status"));
    EXPECT_EQ(RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED |
                  RHL_PKG_DISABLE_DONE,
              drill::u32(entry, "pkg_rehearsal_status"));
    const long long rto = drill::num(entry, "package_rto", -1);
    // Seconds from the enable until it ran: well under the minute allowed.
    EXPECT_GE(rto, 0);
    EXPECT_LT(rto, 60);
    std::vector<yo *> cmds = drill::maps(drill::list(entry, "commands_in_progress"));
    ASSERT_EQ(3u, cmds.size());
    for (yo *c : cmds)
        EXPECT_EQ(0, drill::num(c, "command_exit_status", -1));
    yo_delete(&rec);
    EXPECT_TRUE(k.wait_hxcored_log(1, "Started package " + drr + " on node " + n2 + ".", 10s));

    // What the package's own scripts leave on the node that ran it, read
    // back through "HXDRILLSHOW" -r.
    CmdNodes::put(k.c.hmrun(1) + "/DRxR/r1/." + drr + ".pkglog", drr + "|pkgstart|Started on " + n2 + "\n");
    r = k.cmd_when_free(0, {"hxdrillshow", "-a"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string a = "rehearsal_id:r1|package:p1|";
    EXPECT_TRUE(has(r.output, "\nrehearsal_id:r1|id=r1\nrehearsal_id:r1|scope=site\n"
                              "rehearsal_id:r1|scope:site|resource=p1\nrehearsal_id:r1|status=success\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, a + "source_node=" + n1 + "\n" + a + "target_node=" + n2 + "\n" + a +
                                  "status=SUCCESS\n" + a + "rto=" + std::to_string(rto) + " Seconds\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, a + "validation_type:storage|status=success\n" + a + "validation_type=rhl_pkg_status\n" +
                                  a + "validation_type:rhl_pkg_status|status=success\n" + a +
                                  "validation_type:rhl_pkg_status|error=Started on " + n2 + "\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "ERROR:")) << r.output;

    // The clean-up tool finds the rehearsal package running and says so,
    // to the clean-up log the report prints.
    r = k.cmd(0, {"hxdrillpurge", "r1", "--log"});
    EXPECT_EQ(1, r.status) << r.output;
    const std::string still = "ERROR: Rehearsal package " + drr + " still runs on " + n2 + "; halt it first";
    EXPECT_EQ("hxdrillpurge: " + still + "\n", r.output);
    r = k.cmd_when_free(0, {"hxdrillshow", "-a"});
    EXPECT_TRUE(has(r.output, "rehearsal_id:r1|status=success\nrehearsal_id:r1|error=" + still + "\n")) << r.output;
    // A second preparation refuses what cannot be rehearsed: p1, whose
    // rehearsal package exists, and a package not configured.
    const std::string input2 = CmdNodes::put(dir + "/input2", "rehearsal_id:r2\nresource:p1:nosuch\n");
    r = k.cmd(0, {"hxdrillprep", "-i", input2});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("fail:p1\nfail:nosuch\n", r.output);
    const std::string r2 = k.c.hmrun(0) + "/DRxR/r2";
    EXPECT_EQ("p1|compute|ERROR: Rehearsal package " + drr +
                  " of package p1 is configured already; delete its rehearsal first\n"
                  "nosuch|compute|ERROR: Package nosuch is not configured\n",
              hmtest::slurp(r2 + "/.prep_error_file"));
    EXPECT_EQ("", hmtest::slurp(r2 + "/filelist"));
    r = k.cmd(0, {"hxonall", "rm", "-rf", r2, k.c.hmrun(0) + "/DRxR/.starting.r2"});
    EXPECT_EQ(0, r.status) << r.output;

    // Cleared: the running rehearsal package is halted, then deleted with
    // the record. p1's node switching on n2 stayed off while its rehearsal
    // held n2; hxdrillprep -e turns it on from the preparation's record of
    // it (the rehearsal record is gone by then).
    EXPECT_EQ(0u, hmtest::count_of(hmtest::slurp(k.hxcored_log_path(1)),
                                   " to enable node switching for package p1 on node " + n2 + "."));
    r = k.cmd(0, {"hxdrillclear", "-r", "r1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(k.wait_hxcored_log(1, "Halted package " + drr + " on node " + n2, 10s));
    EXPECT_TRUE(k.wait_hxcored_log(1, " to enable node switching for package p1 on node " + n2 + ".", 10s));
    EXPECT_NE(0, access(rh_dir.c_str(), F_OK));
    EXPECT_NE(0, access(start_file.c_str(), F_OK));
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return k.same_db({0, 1, 2}); }));
    EXPECT_EQ("", k.stored(0, "/rehearsal"));
    EXPECT_TRUE(pkg_ids({drr})[0].empty());
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return logged(1, "All rehearsal IDs are deleted.\n") == 1; }));
}

} // namespace
