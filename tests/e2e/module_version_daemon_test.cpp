// Module-version agreement and the security module inside real hxcored
// daemons on three harness nodes: once all three are up, the coordinator
// asks every node for its supported versions and stores the lowest in one
// auto transaction through the configuration database replication; every
// node's database then holds the agreed version, every node follows the
// change, and every node's security module tells every node's log whether
// the cluster is capable of enhanced security. Membership's own module
// version is agreed the same way, and its change asks for no reformation.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation
const auto kAgree = 90s;  // query, transaction and follow on every node

const char *const kSecurity = "/cluster/security";
const std::string kCapable = "Cluster cmtest capable of enhanced security.\n";
const std::string kCompleted = "Completed module version transaction successfully.\n";

// The text stored at path in node i's database file ("" without object,
// "?" for a file that cannot be read).
std::string stored(TestCluster &c, int i, const char *path)
{
    std::string file = c.hmconf(i) + "/hxclconfig";
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, file.c_str(), nullptr) != 0)
        return "?";
    std::string out;
    cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr);
    if (set != nullptr) {
        cl_config_object *co = cl_config_first_object(set);
        int size = cl_config_get_value_size(co);
        const char *v = static_cast<const char *>(cl_config_get_value(co));
        if (v != nullptr && size > 0)
            out.assign(v, strnlen(v, size_t(size)));
        cl_config_destroy_object_set(set);
    }
    cl_config_disconnect(&h, nullptr);
    return out;
}

// Starts three daemons with module-version lines up to level 3 and waits
// until each has seen the three-node cluster form.
void start_three(TestCluster &c, HxcoredNodes &h)
{
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++) {
        h.prepare(i);
        c.set_platform_var(i, "HXCORED_MDV_LOG_LEVEL", "3");
        h.start(i);
    }
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
}

// What every node shows once `before` has become the agreed "A.3.0.0":
// one transaction on one node (the coordinator), the stored object in
// every node's file, the follow step on every node, and on every node the
// security line of each of the three nodes (its own without prefix).
void expect_agreed(TestCluster &c, HxcoredNodes &h, const std::string &before)
{
    const std::string changed =
        "Configured version of module /cluster/security changed from " + before + " to A.3.0.0.\n";
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(h.wait_log(i, changed, kAgree)) << "node " << i << "\n" << h.log(i);
        ASSERT_TRUE(h.wait_log(i, kCapable, kAgree, 3)) << "node " << i << "\n" << h.log(i);
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return stored(c, i, kSecurity) == "A.3.0.0"; }))
            << "node " << i << ": " << stored(c, i, kSecurity);
    }
    // The coordinator logs the outcome when the commit's reply comes, which
    // may be after every node has followed.
    ASSERT_TRUE(hmtest::wait_until(kAgree, [&] {
        return h.count_log(0, kCompleted) + h.count_log(1, kCompleted) + h.count_log(2, kCompleted) > 0;
    })) << h.log(0) << h.log(1) << h.log(2);
    int coordinators = 0;
    for (int i = 0; i < 3; i++) {
        size_t done = h.count_log(i, kCompleted);
        if (done == 0)
            continue;
        coordinators++;
        // (A failed commit is retried with the same change, and a second
        // query answered before the follow step may store it again.)
        EXPECT_LE(1u, h.count_log(i, "Setting configured version for module /cluster/security to A.3.0.0\n"))
            << h.log(i);
    }
    EXPECT_EQ(1, coordinators) << h.log(0) << h.log(1) << h.log(2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1u, h.count_log(i, changed)) << h.log(i);
        EXPECT_EQ(3u, h.count_log(i, kCapable)) << h.log(i);
        for (int k = 0; k < 3; k++) {
            if (k == i)
                continue;
            EXPECT_EQ(1u, h.count_log(i, "(" + c.hostname(k) + ") " + kCapable))
                << "node " << i << " from " << k << "\n" << h.log(i);
        }
        EXPECT_EQ(0u, h.count_log(i, "Module 20 (module versions) needs")) << h.log(i);
        EXPECT_EQ(0u, h.count_log(i, "Module 25 (security) needs")) << h.log(i);
    }
}

TEST(ModuleVersionDaemon, TheCoordinatorStoresTheAgreedVersionAndEveryNodeFollows)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.set_texts({}); // a new cluster: no version agreed yet
    ASSERT_NO_FATAL_FAILURE(start_three(c, h));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1u, h.count_log(i, "Configured version for new local module /cluster/security is Unknown.\n"))
            << h.log(i);
    ASSERT_NO_FATAL_FAILURE(expect_agreed(c, h, "Unknown"));
}

// A stored version above what the nodes support is lowered to the lowest
// supported one: the object exists, so the transaction updates it.
TEST(ModuleVersionDaemon, AStoredVersionAboveEveryNodesIsLowered)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.set_texts({{kSecurity, "A.4.0.0"}});
    ASSERT_NO_FATAL_FAILURE(start_three(c, h));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1u, h.count_log(i, "Configured version for new local module /cluster/security is A.4.0.0.\n"))
            << h.log(i);
    ASSERT_NO_FATAL_FAILURE(expect_agreed(c, h, "A.4.0.0"));
}

// Membership declares its module's version when its start link runs: a
// cluster whose stored version is older agrees the supported "A.02.00",
// and the change reaches membership's own queue on every node without a
// reformation (only clients without a queue ask for one; the package
// manager's version is agreed already).
TEST(ModuleVersionDaemon, MembershipsVersionIsAgreedWithoutAReformation)
{
    const char *const cm = "/module_versions/CM_RCOMM_MODULE_VERSION";
    TestCluster c(3);
    HxcoredNodes h(c);
    h.set_texts({{kSecurity, "A.3.0.0"}, {"/module_versions/PACKAGE_MANAGER_MODULE_VERSION", "A.02.00"}, {cm, "A.01.00"}});
    ASSERT_NO_FATAL_FAILURE(start_three(c, h));
    const std::string changed = std::string("Configured version of module ") + cm + " changed from A.01.00 to A.02.00.\n";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1u, h.count_log(i, std::string("Configured version for new local module ") + cm + " is A.01.00.\n"))
            << h.log(i);
        ASSERT_TRUE(h.wait_log(i, changed, kAgree)) << "node " << i << "\n" << h.log(i);
        EXPECT_TRUE(hmtest::wait_until(30s, [&] { return stored(c, i, cm) == "A.02.00"; }))
            << "node " << i << ": " << stored(c, i, cm);
    }
    // Every daemon has handled the change (a version event the queue does
    // not expect would have stopped it) and the three stay one cluster.
    ASSERT_TRUE(hmtest::wait_until(kAgree, [&] {
        return h.count_log(0, kCompleted) + h.count_log(1, kCompleted) + h.count_log(2, kCompleted) > 0;
    })) << h.log(0) << h.log(1) << h.log(2);
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(HxcoredNodes::gone(h.pid(i))) << h.log(i);
        EXPECT_EQ(0u, h.count_log(i, "asking for a cluster reformation")) << h.log(i);
        EXPECT_EQ(1u, h.count_log(i, "3 nodes have formed a new cluster")) << h.log(i);
        EXPECT_EQ(0u, h.count_log(i, "Unexpected Cluster Membership Protocol version event")) << h.log(i);
    }
}

} // namespace
