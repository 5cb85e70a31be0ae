// A package's control scripts checked on the package's nodes through the
// real configuration daemons of three harness nodes (cluster c1, id 7).
// The script /etc/hxpkg1/ext.sh lies in each node's own /etc: nodes 0 and 1
// hold root's 0755 script in root's 0755 directory, node 2 a faulty one,
// so a refusal has to come from node 2's answer and name node 2.
// - a script in a group-writable directory refuses a modular package and
//   only warns a legacy one whose run script it is;
// - a script owned by a user refuses a modular package;
// - a script writable by all on a node where a running multi-node package
//   runs refuses the change of that package. The running state is the one
//   the status refresh leaves in the current record (the package up, its
//   node entries up); the new record carries none, as the package reader
//   builds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/core/cl_log.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using hmtest::TestCluster;

namespace {

const char kDir[] = "/etc/hxpkg1";
const char kScript[] = "/etc/hxpkg1/ext.sh";

// Writes node n's script with the given mode and owner in its directory of
// the given mode; false when any step fails.
bool place_script(TestCluster &c, int n, mode_t mode, uid_t uid, mode_t dir_mode)
{
    return c.run_in_node(n, [&] {
        mkdir(kDir, 0755);
        if (chmod(kDir, dir_mode) != 0)
            return 1;
        int fd = open(kScript, O_WRONLY | O_CREAT | O_TRUNC, 0700);
        static const char body[] = "#!/bin/sh\nexit 0\n";
        bool ok = fd >= 0 && write(fd, body, sizeof body - 1) == ssize_t(sizeof body - 1);
        if (fd >= 0)
            close(fd);
        return ok && chmod(kScript, mode) == 0 && chown(kScript, uid, 0) == 0 ? 0 : 1;
    }) == 0;
}

// The master control script every modular package runs: in node 0's
// $HMCONF, which the nodes share (only /etc is a node's own).
bool place_master_script(TestCluster &c)
{
    std::string dir = c.hmconf(0) + "/scripts";
    mkdir(dir.c_str(), 0755);
    dir += "/mscripts";
    mkdir(dir.c_str(), 0755);
    std::string file = dir + "/master_control_script.sh";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
        return false;
    close(fd);
    return chmod(dir.c_str(), 0755) == 0 && chmod(file.c_str(), 0755) == 0;
}

// Cluster c1 with the three harness nodes (node i has id i + 1) and package
// pkg1 of the given configuration flags on all three.
cl *cluster_with_pkg(TestCluster &tc, uint32_t flags, pkg **p)
{
    cl *c = fx::new_cluster(7, "c1");
    for (int i = 0; i < 3; i++)
        fx::add_node(c, uint32_t(i + 1), tc.hostname(i).c_str());
    *p = fx::add_pkg(c, 1, "pkg1", flags);
    for (uint32_t id = 1; id <= 3; id++)
        fx::add_pkg_node(*p, id, id);
    return c;
}

void set_external_script(pkg *p)
{
    p->attributes = yo_map_create();
    yo *list = yo_map_set(p->attributes, "external_script", yo_list_create());
    yo_list_append(list, yo_string_create(kScript));
}

// The captured messages about scripts and changes, in order.
std::string findings(const hmtest::LogCapture &log)
{
    std::string s;
    for (const hmtest::LoggedLine &l : log.lines())
        if (l.module == CL_MOD_CNF &&
            (l.text.find("Incorrect ") != std::string::npos || l.text.find("Unable to") != std::string::npos))
            s += l.text;
    return s;
}

// cf_validate_scripts for pkg1, modular with the script as its external
// script, or legacy with it as its run and halt script: "rc=<rc>\n" and
// the findings.
std::string validate(TestCluster &tc, bool modular)
{
    return hmtest::run_command_client(tc, 0, "pkg_scripts_test", 0, [&] {
        pkg *p = nullptr;
        cl *c = cluster_with_pkg(tc, modular ? uint32_t{BCONFIG_PKG_MODULAR} : 0u, &p);
        if (modular) {
            set_external_script(p);
        } else {
            snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "%s", kScript);
            snprintf(p->pkg.halt_script, sizeof p->pkg.halt_script, "%s", kScript);
        }
        hmtest::LogCapture log;
        int rc = cf_validate_scripts(c, p, nullptr);
        std::string s = "rc=" + std::to_string(rc) + "\n" + findings(log);
        fx::free_cluster(c);
        return s;
    });
}

// check_online_attribute_changes for running multi-node package pkg1 (up
// on every node) changed to a record whose external script is the node's
// script: "rc=<rc>\n" and the findings.
std::string change_running(TestCluster &tc)
{
    return hmtest::run_command_client(tc, 0, "pkg_scripts_test", 0, [&] {
        const uint32_t flags = BCONFIG_PKG_MODULAR | BCONFIG_PKG_MULTI_NODE;
        pkg *cur = nullptr;
        cl *c = cluster_with_pkg(tc, flags, &cur);
        cf_set_pkg_state(cur, CF_PACKAGE_UP);
        for (cf_p_node *pn : cf_each<cf_p_node>(cur->nodes))
            cf_set_pkg_node_state(pn, CF_PACKAGE_NODE_UP);
        pkg *fresh = fx::add_pkg(c, 1, "pkg1", flags);
        for (uint32_t id = 1; id <= 3; id++)
            fx::add_pkg_node(fresh, id, id);
        set_external_script(fresh);
        hmtest::LogCapture log;
        int rc = check_online_attribute_changes(c, cur, fresh, nullptr, nullptr);
        std::string s = "rc=" + std::to_string(rc) + "\n" + findings(log);
        fx::free_cluster(c);
        return s;
    });
}

TEST(PackageScripts, CheckedOnEachNodeThroughItsConfigurationDaemon)
{
    TestCluster c(3);
    for (int i = 0; i < 3; i++)
        hmtest::start_member_cfgd(c, i, {0, 1, 2});
    ASSERT_TRUE(place_master_script(c));
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(place_script(c, i, 0755, 0, 0755));
    const std::string on2 = " on node " + c.hostname(2) + ".\n";

    // Sound everywhere: both kinds of package pass without a finding.
    ASSERT_TRUE(place_script(c, 2, 0755, 0, 0755));
    EXPECT_EQ(validate(c, true), "rc=0\n");
    EXPECT_EQ(validate(c, false), "rc=0\n");

    struct Row {
        const char *what;
        mode_t mode;
        uid_t uid;
        mode_t dir_mode;
        std::string modular;  // result and findings for a modular package
        std::string legacy;   // and for a legacy one
    };
    const std::string dir_text =
        "Incorrect permissions for /etc/hxpkg1 (40775). Directory must be executable for owner, and not writable "
        "by group and others" + on2;
    const std::string owner_text = "Incorrect owner for /etc/hxpkg1/ext.sh (uid 1000). File must be owned by root" + on2;
    const Row rows[] = {
        {"a group-writable directory", 0755, 0, 0775, "rc=1\n" + dir_text, "rc=0\nWARNING: " + dir_text},
        {"a user's script", 0755, 1000, 0755, "rc=1\n" + owner_text, "rc=0\nWARNING: " + owner_text},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(place_script(c, 2, r.mode, r.uid, r.dir_mode));
        EXPECT_EQ(validate(c, true), r.modular);
        EXPECT_EQ(validate(c, false), r.legacy);
    }

    // Writable by all on a node where the running package runs: its change
    // is refused.
    ASSERT_TRUE(place_script(c, 2, 0777, 0, 0755));
    EXPECT_EQ(change_running(c),
              "rc=-1\nIncorrect permissions for /etc/hxpkg1/ext.sh (100777). File must be executable for owner, and "
              "not writable by group and others" + on2 + "Unable to apply the configuration change for package pkg1.\n");
    if (HasFailure())
        c.dump_logs();
}

} // namespace
