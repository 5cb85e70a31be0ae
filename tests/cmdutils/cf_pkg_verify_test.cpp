// Validation of package requests against a cluster record: which names
// and states are refused, in which order they are reported, and the
// result and errno of each refusal.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/support/pkg_cluster.h"
#include "utils/support/log_capture.h"

using hmtest::PkgCluster;

namespace {

constexpr uint32_t UP = CF_PACKAGE_UP | CF_PACKAGE_SWITCHING;
constexpr uint32_t DOWN = CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING;
constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;
constexpr uint32_t E_DOWN = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;

struct Case {
    const char *what;
    std::vector<const char *> pkgs;
    std::vector<const char *> nodes;
    int op;
    int any_node;
    int result;
    int err;
    std::vector<std::string> lines; // in order; every line logged
};

std::vector<std::string> texts(const hmtest::LogCapture &cap)
{
    std::vector<std::string> out;
    for (auto &l : cap.lines())
        out.push_back(l.text);
    return out;
}

} // namespace

TEST(VerifyNames, Table)
{
    PkgCluster pc;
    std::string me = PkgCluster::local();
    pc.add(1, "fo", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN}, {3, E_DOWN}});
    pc.add(2, "halting", PkgCluster::FAILOVER, CF_PACKAGE_HALTING, {{1, E_UP}});
    pc.add(3, "moving", PkgCluster::FAILOVER, CF_PACKAGE_UNKNOWN, {{1, E_DOWN}});
    pc.add(4, "smn", PkgCluster::SYSTEM_MULTI, UP, {{1, E_UP}, {2, E_UP}});
    pc.add(5, "det", PkgCluster::FAILOVER, UP | CF_PACKAGE_DETACHED,
           {{4, E_UP | CF_PACKAGE_NODE_DETACHED}, {3, E_UP | CF_PACKAGE_NODE_DETACHED}});
    pc.add(6, "mn", PkgCluster::MULTI, UP,
           {{1, E_UP}, {2, CF_PACKAGE_NODE_HALTING | CF_PACKAGE_NODE_SWITCHING}});
    pc.add(7, "maint", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN | CF_PACKAGE_NODE_MAINTENANCE}});
    pc.add(8, "remote", PkgCluster::FAILOVER, DOWN, {{2, E_DOWN}});
    pc.add(9, "upfo", PkgCluster::FAILOVER, UP, {{1, E_DOWN}, {2, E_UP}});

    Case cases[] = {
        {"start on a down node fails before packages are looked at", {"nosuch"}, {"n3"}, CF_OP_START, 0, -1, ENXIO,
         {"Node n3 is currently not up to perform the requested operation.\n"}},
        {"unknown package and bad node: only the node", {"nosuch"}, {"bad"}, CF_OP_HALT, 0, -1, ENXIO,
         {"bad is not a configured node name\n"}},
        {"package not configured for the node", {"remote"}, {"n3"}, CF_OP_HALT, 0, -1, ENXIO,
         {"remote is not configured for node n3\n"}},
        {"halting and in transition: both, -2", {"halting", "moving"}, {}, CF_OP_HALT, 0, -2, EBUSY,
         {"Cannot halt halting while it is halting\n", "Cannot halt moving while it is in transition\n"}},
        {"unknown and halting: both, -1", {"nosuch", "halting"}, {}, CF_OP_HALT, 0, -1, EBUSY,
         {"nosuch is not a configured package name\n", "Cannot halt halting while it is halting\n"}},
        {"system multi-node with nodes", {"smn"}, {"n2"}, CF_OP_HALT, 0, -1, EINVAL,
         {"Node names cannot be specified when halting a system multi-node package  \"smn\"\n."}},
        {"system multi-node with nodes for a reset", {"smn"}, {"n2"}, CF_OP_RESET_RESTART_COUNT, 0, 0, 0, {}},
        {"failover with two nodes", {"fo"}, {"n2", me.c_str()}, CF_OP_START, 0, -1, EINVAL,
         {"Multiple nodes cannot be specified when starting a failover package  \"fo\"\n."}},
        {"failover with two nodes for an enable", {"fo"}, {"n2", me.c_str()}, CF_OP_ENABLE, 0, 0, 0, {}},
        {"detached on an unreachable node for a halt", {"det"}, {"n4"}, CF_OP_HALT, 0, -1, EAGAIN,
         {"Unable to halt the detached package det on node n4 as the node is not reachable.\nRetry once the node is reachable.\n"}},
        {"detached on a reachable node for a halt", {"det"}, {"n3"}, CF_OP_HALT, 0, 0, 0, {}},
        {"start without node: not configured locally", {"remote"}, {}, CF_OP_START, 0, -1, ENXIO,
         {"Package remote is not configured for node " + me + "\n"}},
        {"start without node under any-node", {"remote"}, {}, CF_OP_START, 1, 0, 0, {}},
        {"start away from its maintenance node", {"maint"}, {}, CF_OP_START, 0, -1, EINVAL,
         {"Package maint cannot run on node " + me + " because it is on maintenance mode on node n2.\n"}},
        {"start on its maintenance node", {"maint"}, {"n2"}, CF_OP_START, 0, 0, 0, {}},
        {"multi-node with a halting entry", {"mn"}, {}, CF_OP_DISABLE, 0, -2, EBUSY,
         {"Cannot disable mn while it is halting on node n2.\n"}},
        {"maintenance on, running elsewhere", {"upfo"}, {me.c_str()}, CF_OP_MAINTENANCE_ON, 0, -1, EINVAL,
         {"Cannot place upfo into maintenance mode on node " + me + " because it is running on a different node.\n"}},
        {"maintenance on without node for a down package", {"fo"}, {}, CF_OP_MAINTENANCE_ON, 0, -1, EINVAL,
         {"Cannot place fo into maintenance mode. You must specify a node name\n"}},
        {"good start", {"fo"}, {"n2"}, CF_OP_START, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(cf_verify_package_and_node_names(pc.record(), c.pkgs.data(), (int)c.pkgs.size(),
                                                   c.nodes.data(), (int)c.nodes.size(), c.op,
                                                   nullptr, c.any_node),
                  c.result)
            << c.what;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
        EXPECT_EQ(texts(cap), c.lines) << c.what;
        for (auto &l : cap.lines()) {
            EXPECT_EQ(l.category, CL_LOG_EXTERNAL_ERROR) << c.what;
            EXPECT_EQ(l.level, 0) << c.what;
        }
    }
}

TEST(PackageLookups, MaintenanceDetachedAndOldestRelease)
{
    PkgCluster pc;
    pkg *a = pc.add(1, "a", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN | CF_PACKAGE_NODE_MAINTENANCE}});
    pkg *b = pc.add(2, "b", PkgCluster::MULTI, DOWN, {{1, E_DOWN}, {3, E_DOWN | CF_PACKAGE_NODE_DETACHED}});
    pkg *x = pc.add(3, "x", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}});
    EXPECT_EQ(cf_lookup_maintenance_package_node(a), pc.entry(a, 2));
    EXPECT_EQ(is_package_in_maintenance(a), 1);
    EXPECT_EQ(is_package_in_maintenance(b), 0);
    EXPECT_EQ(cf_check_dependees_in_maintenance(pc.record(), x), 0);
    a->flags |= CF_PACKAGE_MAINTENANCE;
    pc.depend(x, 1, true);
    EXPECT_EQ(cf_check_dependees_in_maintenance(pc.record(), x), 1);

    const char *n3[] = {"n3"};
    const char *n2[] = {"n2"};
    EXPECT_EQ(cf_pkg_is_detached(b, pc.record(), n3, 1, nullptr), 1);
    EXPECT_EQ(cf_pkg_is_detached(b, pc.record(), n2, 1, nullptr), 0);
    EXPECT_EQ(cf_pkg_is_detached(b, pc.record(), nullptr, 0, nullptr), 1);
    EXPECT_EQ(cf_pkg_is_detached_on_node(b, pc.node(3), nullptr), 1);
    EXPECT_EQ(cf_pkg_is_detached_on_node(b, pc.node(1), nullptr), 0);
    EXPECT_EQ(cf_pkg_is_detached_on_node(x, pc.node(1), nullptr), 0);
    x->flags |= CF_PACKAGE_DETACHED;
    EXPECT_EQ(cf_pkg_is_detached_on_node(x, nullptr, nullptr), 1);

    EXPECT_STREQ(cf_get_oldest_hm_version(pc.record()), "A.12.20.00");
    snprintf(pc.node(3)->hm_version, 40, "A.11.19.00");
    EXPECT_STREQ(cf_get_oldest_hm_version(pc.record()), "A.11.19.00");
    // A node whose release is not known is older than any.
    pc.node(4)->hm_version[0] = '\0';
    EXPECT_STREQ(cf_get_oldest_hm_version(pc.record()), "");
}

// A script path must fit the package record's 1024-byte field; an audit
// text 256 bytes, each with its terminator.
TEST(PackageDetails, ScriptPathAndAuditLimits)
{
    struct Row {
        size_t script, audit;
        int result;
        const char *stderr_text;
    } rows[] = {
        {1023, 255, 1, ""},
        {1024, 0, 0, "Package Script length should not be longer than 1024 characters.\n"},
        {0, 256, 0, "Audit Message length should not be longer than 256 characters.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.script);
        std::string script(row.script, 's'), audit(row.audit, 'a');
        testing::internal::CaptureStderr();
        int rc = cf_validate_package_details(row.script ? script.c_str() : nullptr,
                                             row.audit ? audit.c_str() : nullptr, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.stderr_text);
        EXPECT_EQ(rc, row.result);
    }
}
