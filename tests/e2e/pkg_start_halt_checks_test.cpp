// The refusals and the module steps of hxpkgstart and hxpkgstop that
// depend on what the cluster record says of a package, on three harness
// nodes with the real hxcfgd (which starts the real hxcored with
// hxclusterup), the real hxprocd, and four modular failover packages that
// share one control script (it records each run with the module variables
// it got, then starts or halts the package's service "<package>_svc" with
// hxsvcstart and hxsvcstop):
//   W  (AUTO_RUN, nodes 0-2): the workload of the site controller;
//   sc (AUTO_RUN, nodes 1-2): a site controller (module hm/sc) managing W;
//   m  (nodes 2, 0, 1): modules mod1, mod2 and mod3 whose scripts make its
//      operation sequence in that order;
//   DRxR_9 (nodes 0-2): a rehearsal package.
// In sequence:
// - hxpkgstart DRxR_9 is refused as a rehearsal package; its script never
//   runs;
// - hxpkgstart -m with m outside maintenance mode is refused; in
//   maintenance mode on node 2, -m mod1 -e mod3 (excluded after) and -m
//   mod2 -e mod2 (the same) are refused, an unknown module too, and -m
//   mod3 -e mod1 starts m on node 2 with the module's script, its place in
//   the sequence and the excluded script in the control script's
//   environment;
// - hxnodedown -d on node 0 leaves W running there, detached: hxpkgstop sc
//   is refused and sc's service keeps running on node 1; once node 0 is
//   back (hxnodeup, W re-attached) the same command halts sc.
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
// Member timeout 2 s; every wait is bounded with room for several
// reformations.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "servsen/support/svc_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

constexpr uint32_t kConfigService = 2; // status type of a configured service

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// The yo text of a package's attribute map built by fill.
template <class Fill>
std::string attributes(const std::string &pkg, Fill fill)
{
    yo *m = yo_map_create();
    yo_set_string(m, "package_name", pkg.c_str());
    fill(m);
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string out = t != nullptr ? std::string(t, len) : std::string();
    hm_free(t);
    yo_delete(&m);
    return out;
}

yo *append_map(yo *m, const char *list)
{
    yo *l = yo_map_get(m, list);
    if (l == nullptr)
        l = yo_map_set(m, list, yo_list_create());
    yo *e = yo_map_create();
    yo_list_append(l, e);
    return e;
}

void append_text(yo *m, const char *list, const std::string &text)
{
    yo *l = yo_map_get(m, list);
    if (l == nullptr)
        l = yo_map_set(m, list, yo_list_create());
    yo_list_append(l, yo_string_create(text.c_str()));
}

const char *const kModuleScripts[] = {"/opt/hxmods/one.sh", "/opt/hxmods/two.sh", "/opt/hxmods/three.sh"};

TEST(PackageStartHaltChecks, RehearsalModulesAndTheSiteControllersWorkload)
{
    TestCluster c(3);
    const std::string script = c.node_dir(0) + "/control.sh";
    const std::string trace = c.node_dir(0) + "/trace";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\n"
          << "echo \"$1 $HM_PACKAGE $(uname -n) mod=$HM_MODULE_SCRIPT idx=$HM_MOD_SCRIPT_INDEX "
             "ex=$HM_EXCLUDE_MODULE_SCRIPT\" >> "
          << trace << "\n"
          << "case \"$1\" in\n"
          << "start) " << bin("hxsvcstart") << " \"${HM_PACKAGE}_svc\" 'sleep 1000' ;;\n"
          << "stop) " << bin("hxsvcstop") << " \"${HM_PACKAGE}_svc\" ;;\n"
          << "*) false ;;\n"
          << "esac\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    HxcoredNodes h(c);
    ASSERT_TRUE(hmtest::use_package_daemons(c, h));
    h.set_db_editor([&](cdbfx::Builder &b) {
        const uint32_t modular = BCONFIG_PKG_MODULAR;
        hmtest::add_failover_package(b, c, "W", 1, BCONFIG_PKG_AUTO_RUN, script);
        hmtest::add_failover_package(b, c, "sc", 2, {BCONFIG_PKG_AUTO_RUN | modular, {1, 2}}, script);
        hmtest::add_failover_package(b, c, "m", 3, {modular, {2, 0, 1}}, script);
        hmtest::add_failover_package(b, c, "DRxR_9", 4, {modular, {0, 1, 2}}, script);
        b.text("/pkgs/sc/config", attributes("sc", [](yo *m) {
                   yo_set_string(append_map(m, "module_name"), "module_name", "hm/sc");
                   yo *site = append_map(m, "sc_site");
                   yo_set_string(site, "sc_site", "siteA");
                   append_text(site, "managed_package", "W");
               }));
        b.text("/pkgs/m/config", attributes("m", [](yo *m) {
                   const char *names[] = {"mod1", "mod2", "mod3"};
                   for (int i = 0; i < 3; i++) {
                       yo *e = append_map(m, "module_name");
                       yo_set_string(e, "module_name", names[i]);
                       yo_set_string(e, "module_scripts", kModuleScripts[i]);
                       append_text(m, "operation_sequence", kModuleScripts[i]);
                   }
                   // Maintenance mode hands the package's service to the
                   // service daemon.
                   yo_set_string(append_map(m, "service_name"), "service_name", "m_svc");
               }));
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(hmtest::prepare_package_node(c, h, i));
    hmtest::StartedDaemons d(c);
    auto run = [&](int node, std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, limit);
    };
    auto service = [&](int n, const std::string &pkg) -> pid_t {
        hmtest::SvcStatus s = hmtest::svc_status(c, n, kConfigService, pkg + "_svc");
        return s.found && s.pid() > 1 && hmtest::proc_cmdline(s.pid()) == "sleep 1000" ? s.pid() : 0;
    };
    auto runs_of = [&](const std::string &pkg) { return hmtest::count_of(hmtest::slurp(trace), "start " + pkg + " "); };
    const std::string n0 = c.hostname(0), n2 = c.hostname(2);

    ASSERT_TRUE(hmtest::package_cluster_up(c, h));
    hmtest::CommandResult r;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return service(0, "W") > 0 && service(1, "sc") > 0; }))
        << hmtest::slurp(trace) << h.log(0);
    const pid_t w_pid = service(0, "W"), sc_pid = service(1, "sc");

    // A rehearsal package is not started by this command; its script
    // never runs.
    r = run(0, {"hxpkgstart", "-n", n0, "DRxR_9"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ERROR: Operation not allowed. Package DRxR_9 is a rehearsal package.\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(runs_of("DRxR_9"), 0u) << hmtest::slurp(trace);

    // The module options need maintenance mode.
    r = run(0, {"hxpkgstart", "-m", "mod2", "-n", n2, "m"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("m must be in maintenance mode to use -m or -e option\n"), std::string::npos) << r.output;
    r = run(0, {"hxpkgset", "-m", "on", "-n", n2, "m"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(0);

    // Refused before anything is sent: an excluded module after the module
    // or the same as it, a module the package does not have.
    struct Refusal {
        std::vector<std::string> argv;
        std::string text;
    };
    const Refusal refusals[] = {
        {{"hxpkgstart", "-m", "mod1", "-e", "mod3", "-n", n2, "m"}, "Error: Excluded module (mod3) is after Module (mod1).\n"},
        {{"hxpkgstart", "-m", "mod2", "-e", "mod2", "-n", n2, "m"},
         "Error: Excluded module (mod2) is the same as Module (mod2).\n"},
        {{"hxpkgstart", "-m", "mod9", "-n", n2, "m"}, "Error: mod9 is not a configured module."},
    };
    for (const Refusal &x : refusals) {
        r = run(0, x.argv);
        EXPECT_EQ(r.status, 1) << x.text << r.output;
        EXPECT_NE(r.output.find(x.text), std::string::npos) << r.output;
    }
    EXPECT_EQ(runs_of("m"), 0u) << hmtest::slurp(trace);

    // From mod3 on, leaving out mod1: the control script on node 2 gets the
    // module's script, its place (third) and the excluded script.
    r = run(0, {"hxpkgstart", "-m", "mod3", "-e", "mod1", "-n", n2, "m"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(2);
    const std::string want = std::string("start m ") + n2 + " mod=" + kModuleScripts[2] + " idx=3 ex=" + kModuleScripts[0] + "\n";
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(trace), want), 1u) << hmtest::slurp(trace);
    EXPECT_EQ(runs_of("m"), 1u) << hmtest::slurp(trace);
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return service(2, "m") > 0; }));

    // W detached on node 0: its site controller may not be halted.
    r = run(0, {"hxnodedown", "-d"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return !d.running(0); })) << h.log(0);
    ASSERT_TRUE(h.wait_log(1, "2 nodes have formed a new cluster", 60s)) << h.log(1);
    ASSERT_TRUE(h.wait_log(1, "Completion of package manager reconfiguration.", 60s, 2)) << h.log(1);
    const std::string record = "/detachednodes/" + n0;
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return h.stored(1, record.c_str()).find("W") != std::string::npos; }))
        << h.stored(1, record.c_str());
    r = run(1, {"hxpkgstop", "sc"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxpkgstop: To halt Site Controller package sc, \nre-attach the detached node in a cluster "
                            "and then attempt to halt it. \nUnable to halt package sc.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(service(1, "sc"), sc_pid);
    EXPECT_TRUE(hmtest::proc_alive(w_pid));
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(trace), "stop sc "), 0u) << hmtest::slurp(trace);

    // Node 0 back and W re-attached: the same command halts sc.
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        r = run(0, {"hxnodeup"});
        return r.status == 0;
    })) << r.output;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return h.stored(0, record.c_str()).empty() && h.stored(1, record.c_str()).empty();
    })) << h.stored(1, record.c_str()) << "\n" << h.log(1);
    ASSERT_TRUE(h.wait_log(1, "Completion of package manager reconfiguration.", 60s, 3)) << h.log(1);
    r = run(1, {"hxpkgstop", "sc"});
    EXPECT_EQ(r.status, 0) << r.output << "\n" << h.log(1);
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return service(1, "sc") == 0 && !hmtest::proc_alive(sc_pid); }))
        << hmtest::slurp(trace);
    EXPECT_EQ(service(0, "W"), w_pid);
    if (HasFailure())
        c.dump_logs();
}

} // namespace
