// The halt of detached packages on three harness nodes: real hxcfgd (which
// starts the real hxcored with hxclusterup), the real hxprocd and hxgresd
// on every node, and three modular failover packages running on node 0
// that share one control script:
//   detA (halt script NO_TIMEOUT) and detB (30 s) both list the generic
//   resource gr1; detC (30 s) lists gr2, and its halt script fails.
// hxnodedown -d on node 0 leaves the three running there, detached, and
// hxgresd's detach file on node 0 holding gr1 and gr2. Then hxpkgstop on
// node 1 (log level 5) halts them one by one:
//  - detC: node 0's configuration daemon runs "/bin/sh <script> stop
//    <environment file>" with just the four HM_* entries; the script exits
//    1: the command explains it, sweeps nothing (gr2 stays), tells the
//    coordinator that the halt failed, and fails; detC is no longer
//    detached;
//  - detA: NO_TIMEOUT is waited for as 1200 s; gr1 is not swept, detB
//    still being detached on node 0 with it;
//  - detB: its own 30 s; hxgresd_sweep gr1 runs on node 0, gr1 leaves the
//    file and gr2 stays; no detached package is left in the database.
// The environment files are gone from /var/tmp (shared by the nodes)
// after each halt.
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
// Member timeout 2 s; every wait is bounded with room for several
// reformations.
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name) { return hmtest::program_path(name); }

std::string serialized(yo *y)
{
    size_t len = 0;
    char *t = yo_serialize(y, &len);
    std::string out = t != nullptr ? std::string(t, len) : std::string();
    hm_free(t);
    yo_delete(&y);
    return out;
}

// A package's attribute map naming its generic resource.
std::string attributes(const std::string &pkg, const std::string &genres)
{
    yo *m = yo_map_create();
    yo_set_string(m, "package_name", pkg.c_str());
    yo *l = yo_map_set(m, "generic_resource_name", yo_list_create());
    yo *e = yo_map_create();
    yo_set_string(e, "generic_resource_name", genres.c_str());
    yo_list_append(l, e);
    return serialized(m);
}

// "/generic_resources": each resource (simple) with its packages, checked
// during their start (a resource not set yet does not keep them down).
std::string resources(const std::vector<std::pair<std::string, std::vector<std::string>>> &rs)
{
    yo *list = yo_list_create();
    for (const auto &[name, pkgs] : rs) {
        yo *r = yo_map_create();
        yo_set_string(r, "genres_name", name.c_str());
        yo_set_string(r, "genres_type", "simple");
        yo *l = yo_map_set(r, "pkgs", yo_list_create());
        for (const std::string &p : pkgs) {
            yo *e = yo_map_create();
            yo_set_string(e, "pkg_name", p.c_str());
            yo_set_string(e, "eval_type", "during_package_start");
            yo_list_append(l, e);
        }
        yo_list_append(list, r);
    }
    return serialized(list);
}

// Environment files of package pkg left in /var/tmp.
size_t env_files(const std::string &pkg)
{
    glob_t g{};
    int rc = glob(("/var/tmp/master_control_script_env." + pkg + ".*").c_str(), 0, nullptr, &g);
    size_t n = rc == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// The lines of a file.
std::vector<std::string> lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(hmtest::slurp(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class DetachedHalt : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgs";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        script = dir + "/control.sh";
        // The detached halt's run records its arguments, whether the
        // environment file is there, the node, and its whole environment.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$1 $HM_PACKAGE $(uname -n) detached=$HM_PACKAGE_DETACHED\" >> "
                              << dir << "/trace\n"
                                 "if [ \"$1\" = stop ] && [ \"$HM_PACKAGE_DETACHED\" = yes ]; then\n"
                                 "  out=" << dir << "/detached.$HM_PACKAGE\n"
                                 "  echo \"argv $0 $*\" > $out\n"
                                 "  echo \"node $(uname -n)\" >> $out\n"
                                 "  [ -f \"$2\" ] && echo \"environment file present\" >> $out\n"
                                 "  /usr/bin/env >> $out\n"
                                 "  [ -e " << dir << "/fail.$HM_PACKAGE ] && exit 1\n"
                                 "fi\n"
                                 "exit 0\n";
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
        std::ofstream(dir + "/fail.detC").close();
        ASSERT_TRUE(hmtest::use_package_daemons(c, h));
        h.set_db_editor([this](cdbfx::Builder &b) {
            const uint32_t flags = BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_MODULAR;
            const std::pair<const char *, uint32_t> pkgs[] = {{"detA", 0}, {"detB", 30}, {"detC", 30}};
            uint32_t id = 1;
            for (auto [name, halt_s] : pkgs) {
                b.pkg(name, id, flags, script, script, 60, halt_s);
                for (int n = 0; n < 3; n++)
                    b.pkg_node(name, c.hostname(n), uint32_t(n + 1), uint32_t(n + 1));
                b.text(std::string("/pkgs/") + name + "/config", attributes(name, id == 3 ? "gr2" : "gr1"));
                id++;
            }
            b.text("/generic_resources", resources({{"gr1", {"detA", "detB"}}, {"gr2", {"detC"}}}));
        });
        for (int i = 0; i < 3; i++) {
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
            ASSERT_TRUE(hmtest::set_empty_sbin(c, i));
            // The sweep the detached halt runs from $HMSBIN.
            ASSERT_EQ(0, symlink(bin("hxgresd_sweep").c_str(), (c.node_dir(i) + "/sbin/hxgresd_sweep").c_str()));
            c.set_platform_var(i, "HXGRESD_LOG_FILE", c.logdir(i) + "/hxgresd.log");
            h.prepare(i);
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            c.dump_logs();
        for (const char *p : {"detA", "detB", "detC"})
            for (int k = 0; k < 10 && env_files(p) > 0; k++)
                system((std::string("rm -f /var/tmp/master_control_script_env.") + p + ".*").c_str());
    }
    hmtest::CommandResult run(int node, std::vector<std::string> argv, std::chrono::seconds limit = 180s)
    {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, limit);
    }
    // Package pkg's start logged by some node.
    bool started(const std::string &pkg)
    {
        for (int i = 0; i < 3; i++)
            if (h.count_log(i, "Started package " + pkg + " on node " + c.hostname(0) + ".") > 0)
                return true;
        return false;
    }
    std::string detach_file() { return hmtest::slurp(c.hmrun(0) + "/.hxgresd.detached_generic_resources"); }
    std::string record() { return h.stored(1, ("/detachednodes/" + c.hostname(0)).c_str()); }
    // The names of the variables of a recorded environment.
    static std::set<std::string> variables(const std::vector<std::string> &recorded)
    {
        std::set<std::string> out;
        for (size_t i = 0; i < recorded.size(); i++) {
            const std::string &l = recorded[i];
            size_t eq = l.find('=');
            if (l.rfind("argv ", 0) == 0 || l.rfind("node ", 0) == 0 || l == "environment file present" ||
                eq == std::string::npos)
                continue;
            out.insert(l.substr(0, eq));
        }
        return out;
    }

    TestCluster c{3};
    HxcoredNodes h{c};
    std::string dir, script;
};

TEST_F(DetachedHalt, TheOwnersConfigurationDaemonRunsTheHaltScriptsAndTheLastHaltSweepsTheSharedResource)
{
    hmtest::StartedDaemons d(c);
    ASSERT_TRUE(hmtest::package_cluster_up(c, h));
    hmtest::CommandResult r;
    ASSERT_TRUE(hmtest::wait_until(90s, [&] { return started("detA") && started("detB") && started("detC"); }))
        << hmtest::slurp(dir + "/trace") << h.log(0);

    // Node 0 halted with detach: the packages stay, hxgresd hands its
    // resources over in its detach file.
    r = run(0, {"hxnodedown", "-d"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return !d.running(0); })) << h.log(0);
    ASSERT_TRUE(h.wait_log(1, "2 nodes have formed a new cluster", 60s)) << h.log(1);
    ASSERT_TRUE(h.wait_log(1, "Completion of package manager reconfiguration.", 60s, 2)) << h.log(1);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        std::string f = detach_file();
        return f.find("gr1") != std::string::npos && f.find("gr2") != std::string::npos;
    })) << detach_file() << hmtest::slurp(c.logdir(0) + "/hxgresd.log");
    for (const char *p : {"detA", "detB", "detC"})
        EXPECT_NE(record().find(p), std::string::npos) << p << " " << record();
    const std::string n0 = c.hostname(0);

    // detC: its script fails on node 0; nothing is swept; the coordinator
    // is told the halt failed and clears the detached state.
    r = run(1, {"hxpkgstop", "-D", "5", "detC"});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Halting detached package detC"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("The package script for detC failed with no restart."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("clear detach halt failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Unable to halt package detC"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("hxgresd_sweep"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Removing generic resource"), std::string::npos) << r.output;
    std::vector<std::string> rec = lines(dir + "/detached.detC");
    ASSERT_GE(rec.size(), 3u) << hmtest::slurp(dir + "/trace");
    // "/bin/sh <script> stop <file>": $0 is the script, then its arguments.
    EXPECT_EQ(0u, rec[0].rfind("argv " + script + " stop /var/tmp/master_control_script_env.detC.", 0)) << rec[0];
    EXPECT_EQ("node " + n0, rec[1]);
    EXPECT_EQ("environment file present", rec[2]);
    std::set<std::string> hm;
    for (const std::string &v : variables(rec))
        if (v.rfind("HM_", 0) == 0)
            hm.insert(v);
    EXPECT_EQ((std::set<std::string>{"HM_COMMAND", "HM_PACKAGE", "HM_PACKAGE_DETACHED", "HM_HALT_REASON"}), hm);
    for (const char *want :
         {"HM_COMMAND=hxpkgstop", "HM_PACKAGE=detC", "HM_PACKAGE_DETACHED=yes", "HM_HALT_REASON=user_halt"})
        EXPECT_NE(std::find(rec.begin(), rec.end(), std::string(want)), rec.end()) << want;
    // Nothing else was handed over: what is left the shell sets itself.
    for (const std::string &v : variables(rec))
        EXPECT_TRUE(v.rfind("HM_", 0) == 0 || v == "PWD" || v == "OLDPWD" || v == "SHLVL" || v == "_") << v;
    EXPECT_NE(detach_file().find("gr2"), std::string::npos) << detach_file();
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return record().find("detC") == std::string::npos; })) << record();
    EXPECT_EQ(0u, env_files("detC"));

    // detA: NO_TIMEOUT waits 1200 s; detB still detached on node 0 with
    // gr1 keeps it in the file.
    r = run(1, {"hxpkgstop", "-D", "5", "detA"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The specified halt script timeout is NO_TIMEOUT; using 1200 seconds as timeout value."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Detached package detA is not the only package having generic resource gr1."),
              std::string::npos)
        << r.output;
    rec = lines(dir + "/detached.detA");
    ASSERT_GE(rec.size(), 2u);
    EXPECT_EQ("node " + n0, rec[1]);
    EXPECT_NE(detach_file().find("gr1"), std::string::npos) << detach_file();
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return record().find("detA") == std::string::npos; })) << record();
    EXPECT_EQ(0u, env_files("detA"));

    // detB, the last one with gr1: its own time-out, and the sweep on node
    // 0 takes gr1 out of the file; gr2 stays.
    r = run(1, {"hxpkgstop", "-D", "5", "detB"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The specified halt script timeout is 30 seconds."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Detached package detB is the only package having generic resource gr1."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Successfully halted package detB"), std::string::npos) << r.output;
    EXPECT_EQ(lines(dir + "/detached.detB").at(1), "node " + n0);
    EXPECT_EQ(detach_file().find("gr1"), std::string::npos) << detach_file();
    EXPECT_NE(detach_file().find("gr2"), std::string::npos) << detach_file();
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return record().empty(); })) << record();
    EXPECT_EQ(0u, env_files("detB"));
    // Each halt script ran once, on node 0, and only for its detached halt.
    std::string trace = hmtest::slurp(dir + "/trace");
    for (const char *p : {"detA", "detB", "detC"}) {
        EXPECT_EQ(1u, hmtest::count_of(trace, std::string("stop ") + p + " " + n0 + " detached=yes\n")) << trace;
        EXPECT_EQ(1u, hmtest::count_of(trace, std::string("stop ") + p + " ")) << trace;
    }
}

} // namespace
