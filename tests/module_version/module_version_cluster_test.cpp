// Module-version agreement between three harness nodes over the real
// remote port 16: the coordinator asks every node (itself included) once
// all are up, and stores the lowest version of each module, "A.0.0.0" for
// one that a node lacks; with a node down nothing is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gmsg/support/gmsg_nodes.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

TEST(ModuleVersionCluster, TheCoordinatorStoresTheLowestVersionsOfAllNodes)
{
    TestCluster c(3);
    GmsgNodes n(c);
    n.set_program("modver_node");
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.start(i)) << i << n.log(i);
    ASSERT_TRUE(n.form(1, {0, 1, 2}));
    // Nodes 1 and 2 support the package manager's module at A.02.00 and
    // membership's; node 3 an older package manager and no membership module.
    const char *const declarations[3][3] = {
        {"PACKAGE_MANAGER_MODULE_VERSION -", "CM_RCOMM_MODULE_VERSION A.02.00", "/cluster/security -"},
        {"PACKAGE_MANAGER_MODULE_VERSION -", "CM_RCOMM_MODULE_VERSION A.02.00", "/cluster/security -"},
        {"PACKAGE_MANAGER_MODULE_VERSION A.01.50", "/cluster/security -", nullptr},
    };
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(n.cmd(i, "start"));
        // Started once the reply is the whole line "STARTED" ("START-FAILED" when not).
        ASSERT_TRUE(wait_until(20s, [&] { return has_line(n.output(i), "STARTED"); }, 20ms)) << n.output(i) << n.log(i);
        for (const char *d : declarations[i]) {
            if (d == nullptr)
                continue;
            ASSERT_TRUE(n.cmd(i, std::string("declare ") + d));
        }
        ASSERT_TRUE(n.wait_output(i, "DECLARED /cluster/security")) << n.output(i);
    }

    // A node down: nobody is asked.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.cmd(i, "status 1 1 1:1 2:1 3:0"));
    ASSERT_TRUE(n.wait_log(0, "One of the nodes is down.")) << n.log(0);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.wait_output(i, "PUBLISHED 1")) << i;

    // All up: the coordinator (node 1) asks, decides and stores.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(n.cmd(i, "status 2 1 1:1 2:1 3:1"));
    ASSERT_TRUE(n.wait_log(0, "Completed module version transaction successfully.", 30s)) << n.log(0);
    EXPECT_EQ(0, n.count_log(1, "Beginning module version transaction"));
    EXPECT_EQ(0, n.count_log(2, "Beginning module version transaction"));
    EXPECT_EQ(1, n.count_log(0, "Module /module_versions/CM_RCOMM_MODULE_VERSION only found on 2 of 3 nodes."))
        << n.log(0);
    ASSERT_TRUE(n.cmd(0, "value /module_versions/PACKAGE_MANAGER_MODULE_VERSION"));
    ASSERT_TRUE(n.cmd(0, "value /module_versions/CM_RCOMM_MODULE_VERSION"));
    ASSERT_TRUE(n.cmd(0, "value /cluster/security"));
    EXPECT_TRUE(n.wait_output(0, "VALUE /module_versions/PACKAGE_MANAGER_MODULE_VERSION A.01.50")) << n.output(0);
    EXPECT_TRUE(n.wait_output(0, "VALUE /module_versions/CM_RCOMM_MODULE_VERSION A.0.0.0")) << n.output(0);
    EXPECT_TRUE(n.wait_output(0, "VALUE /cluster/security A.3.0.0")) << n.output(0);
    // The package manager's client without queue asks for a reformation.
    EXPECT_TRUE(n.wait_output(0, "REFORM")) << n.output(0);
    // Only the coordinator's log names the decision; the other nodes
    // answered (one query each, asked while all were up).
    EXPECT_EQ(1, n.count_log(0, "Lowest module verion for module /module_versions/PACKAGE_MANAGER_MODULE_VERSION is now A.01.50."))
        << n.log(0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(n.quit(i)) << i << n.output(i) << n.log(i);
}

} // namespace
