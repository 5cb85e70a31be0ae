// Package and node switching, maintenance mode and restart counts against
// a scripted command server: the request each wrapper sends and what it
// changes in the record on success, failure and "already"; the failover
// warnings of a disable; the priority chooser of the enable loops; the
// restart-count resets of multi-node and failover packages.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/support/pkg_cluster.h"
#include "config/model/cf_lookup.h"
#include "utils/support/log_capture.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

constexpr uint32_t UP = CF_PACKAGE_UP | CF_PACKAGE_SWITCHING;
constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;
constexpr uint32_t E_DOWN = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;

std::vector<unsigned> slept;

std::string reply(int result)
{
    return hmtest::cs_wire(CsWire{.result = uint32_t(result)});
}

// Request code, package and node of every request the peer received.
std::vector<std::string> sent(hmtest::CmdsrvPeer &peer)
{
    std::vector<std::string> out;
    for (const std::string &req : peer.requests()) {
        cs_data rec;
        EXPECT_EQ(cs_unpack_msg(req.data(), req.size(), &rec, nullptr), 0);
        out.push_back(std::to_string(hmtest::be32_at(req, 0)) + " " + rec.pkg_name + " " + rec.node_name);
    }
    return out;
}

std::string dump(const hmtest::LogCapture &cap)
{
    std::string out;
    for (const auto &l : cap.lines())
        out += l.text;
    return out;
}

class Switch : public ::testing::Test {
  public:
    void SetUp() override
    {
        slept.clear();
        cln_set_sleep_for_test([](unsigned s) { slept.push_back(s); });
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        // db runs on the local node and may move to n2.
        db = pc.add(1, "db", PkgCluster::FAILOVER, UP, {{1, E_UP}, {2, E_DOWN}});
        db->current_owner = 1;
        mn = pc.add(2, "mn", PkgCluster::MULTI, UP, {{1, E_UP}, {2, E_DOWN}});
        smn = pc.add(3, "smn", PkgCluster::SYSTEM_MULTI, UP, {{1, E_UP}, {2, E_UP}});
    }
    void TearDown() override
    {
        cln_set_sleep_for_test(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    cl *c() { return pc.record(); }
    cf_node *local() { return pc.node(1); }
    cl_com_handle *h() { return peer.handle(); }
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    pkg *db, *mn, *smn;
};

} // namespace

TEST_F(Switch, EachRequestMirrorsItsChangeOnlyWhenItSucceeds)
{
    struct Row {
        const char *what;
        std::function<int(Switch &)> call;
        int code;
        std::string node;
        std::function<bool(Switch &)> changed; // the record shows the change
    };
    const std::vector<Row> rows = {
        {"disable", [](Switch &t) { return cf_disable_pkg(t.h(), t.c(), t.db, "au", nullptr); },
         PKG_SW_DISABLE_REQ, "", [](Switch &t) { return !(t.db->flags & CF_PACKAGE_SWITCHING); }},
        {"node disable",
         [](Switch &t) { return cf_disable_node(t.h(), t.c(), t.pc.node(2), t.db, "au", nullptr); },
         PKG_NODE_DISABLE_REQ, "n2",
         [](Switch &t) { return !(t.pc.entry(t.db, 2)->flags & CF_PACKAGE_NODE_SWITCHING); }},
        {"maintenance on",
         [](Switch &t) { return cf_on_maintenance_pkg(t.h(), t.c(), t.db, "n2", "au", nullptr); },
         PKG_MAINTENANCE_ON_REQ, "n2", [](Switch &t) { return (t.db->flags & CF_PACKAGE_MAINTENANCE) != 0; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = peer.requests().size();
        // First refused (not a configured package), then accepted.
        peer.script({reply(2)});
        EXPECT_EQ(r.call(*this), -1);
        EXPECT_FALSE(r.changed(*this));
        peer.script({reply(0)});
        EXPECT_EQ(r.call(*this), 0);
        EXPECT_TRUE(r.changed(*this));
        std::vector<std::string> s = sent(peer);
        ASSERT_EQ(s.size(), before + 2);
        std::string want = std::to_string(r.code) + " db " + r.node;
        EXPECT_EQ(s[before], want);
        EXPECT_EQ(s[before + 1], want);
    }
    // Undoing each change the same way; "already" (17) is success.
    peer.script({reply(17)});
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_enable_pkg(h(), c(), db, "au", nullptr), 0);
    EXPECT_TRUE(db->flags & CF_PACKAGE_SWITCHING);
    EXPECT_EQ(cap.count("Package db is already enabled\n"), 1);
    peer.script({reply(0)});
    EXPECT_EQ(cf_enable_node(h(), c(), pc.node(2), db, "au", nullptr), 0) << dump(cap);
    EXPECT_TRUE(pc.entry(db, 2)->flags & CF_PACKAGE_NODE_SWITCHING);
    EXPECT_EQ(cf_off_maintenance_pkg(h(), c(), db, "au", nullptr), 0);
    EXPECT_FALSE(db->flags & CF_PACKAGE_MAINTENANCE);
    std::vector<std::string> s = sent(peer);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(s.end() - 3, s.end()),
              (std::vector<std::string>{std::to_string(PKG_SW_ENABLE_REQ) + " db ",
                                        std::to_string(PKG_NODE_ENABLE_REQ) + " db n2",
                                        std::to_string(PKG_MAINTENANCE_OFF_REQ) + " db "}));
}

TEST_F(Switch, SystemMultiNodePackagesAreNotSwitchedPerNode)
{
    hmtest::LogCapture cap;
    // Named nodes are refused by the validation already.
    errno = 0;
    EXPECT_EQ(cf_disable_node(h(), c(), pc.node(2), smn, "au", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("Node names cannot be specified when disabling a system multi-node package"), 1)
        << dump(cap);
    const char *pkgs[] = {"smn"};
    EXPECT_EQ(cf_disable_pkgs(h(), c(), pkgs, 1, nullptr, 0, 1, "au", nullptr), -1);
    EXPECT_EQ(cap.count("System Multi Node package, smn, can only be disabled by halting\n"), 1);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Switch, DisableWarnsWhenARunningFailoverPackageCanNoLongerMove)
{
    pkg *web = pc.add(4, "web", PkgCluster::FAILOVER, UP, {{1, E_UP}, {2, E_DOWN}, {3, E_DOWN}});
    web->current_owner = 1;
    const std::string warn_db = "WARNING: Any failure of the package db or the node " + PkgCluster::local() +
                                ", will cause the package to fail and not fail over\n";
    const std::string warn_web = "WARNING: Any failure of the package web or the node " + PkgCluster::local() +
                                 ", will cause the package to fail and not fail over\n";
    {
        // n2 is db's only other node; web keeps n3 enabled, but n3's
        // cluster daemon is down: both warned, each on its own.
        hmtest::LogCapture cap;
        const char *pkgs[] = {"db", "web"};
        const char *nodes[] = {"n2"};
        ASSERT_EQ(cf_disable_pkgs(h(), c(), pkgs, 2, nodes, 1, 1, "au", nullptr), 0);
        EXPECT_EQ(cap.count(warn_db), 1);
        EXPECT_EQ(cap.count(warn_web), 1);
        EXPECT_EQ(cap.count("Successfully disabled package db from running on node n2\n"), 1);
    }
    {
        // n2 enabled again for web: it can still move there.
        pc.entry(web, 2)->flags |= CF_PACKAGE_NODE_SWITCHING;
        hmtest::LogCapture cap;
        const char *pkgs[] = {"web"};
        const char *nodes[] = {"n3"};
        ASSERT_EQ(cf_disable_pkgs(h(), c(), pkgs, 1, nodes, 1, 0x200, "au", nullptr), 0);
        EXPECT_EQ(cap.count(warn_web), 0);
        EXPECT_EQ(cap.count("Successfully disabled"), 0); // quiet verbosity
    }
    {
        // Global switching off: warned for the running package on two nodes,
        // not for the multi-node one.
        hmtest::LogCapture cap;
        const char *pkgs[] = {"db", "mn"};
        ASSERT_EQ(cf_disable_pkgs(h(), c(), pkgs, 2, nullptr, 0, 1, "au", nullptr), 0);
        EXPECT_EQ(cap.count(warn_db), 1);
        EXPECT_EQ(cap.count("WARNING: Any failure of the package mn"), 0);
        EXPECT_FALSE(db->flags & CF_PACKAGE_SWITCHING);
        EXPECT_FALSE(mn->flags & CF_PACKAGE_SWITCHING);
    }
    {
        // A refused request ends the work: 1, later packages untouched.
        peer.script({reply(2)});
        db->flags |= CF_PACKAGE_SWITCHING;
        web->flags |= CF_PACKAGE_SWITCHING;
        const char *pkgs[] = {"db", "web"};
        EXPECT_EQ(cf_disable_pkgs(h(), c(), pkgs, 2, nullptr, 0, 1, "au", nullptr), 1);
        EXPECT_TRUE(web->flags & CF_PACKAGE_SWITCHING);
        EXPECT_EQ(sent(peer).back(), std::to_string(PKG_SW_DISABLE_REQ) + " db ");
    }
}

TEST_F(Switch, NextPackageByPriority)
{
    struct Row {
        std::vector<uint32_t> priorities;
        std::vector<bool> marked;
        const char *want; // null: none
    } rows[] = {
        {{0, 5, 3, 3}, {false, false, false, false}, "p2"},
        {{0, 5, 3, 3}, {false, false, true, false}, "p3"},
        {{0, 0, 0, 0}, {false, false, false, false}, "p0"},
        {{0, 0, 0, 0}, {true, false, false, false}, "p1"},
        {{0, 7, 0, 0}, {false, true, false, false}, "p0"},
        {{1, 2, 3, 4}, {true, true, true, true}, nullptr},
    };
    for (const Row &r : rows) {
        PkgCluster fx;
        std::vector<std::string> names;
        for (size_t i = 0; i < r.priorities.size(); i++) {
            names.push_back("p" + std::to_string(i));
            pkg *p = fx.add(uint32_t(i + 1), names.back().c_str(), PkgCluster::FAILOVER, UP, {{1, E_UP}});
            p->pkg.priority = htonl(r.priorities[i]);
            if (r.marked[i])
                p->flags |= CF_PACKAGE_ENABLE_HANDLED;
        }
        std::vector<const char *> argv;
        for (const std::string &n : names)
            argv.push_back(n.c_str());
        pkg *got = cf_get_next_pri_pkg(fx.record(), argv.data(), int(argv.size()), nullptr);
        EXPECT_EQ(got != nullptr ? std::string(got->pkg.pkg_name) : "none", r.want != nullptr ? r.want : "none")
            << testing::PrintToString(r.priorities) << testing::PrintToString(r.marked);
    }
}

TEST_F(Switch, RestartCountResets)
{
    // Multi-node: only the nodes where the package is up.
    {
        hmtest::LogCapture cap;
        ASSERT_EQ(cf_reset_rs_counts(h(), c(), "mn", nullptr, 0, "svc", 1, "au", nullptr), 0);
        EXPECT_EQ(sent(peer), std::vector<std::string>{std::to_string(PKG_RESET_RC_REQ) + " mn " + PkgCluster::local()});
        EXPECT_EQ(cap.count("Successfully reset restart count for service svc in package mn on node " +
                            PkgCluster::local() + "\n"),
                  1);
    }
    // A failover package with a node named: refused, nothing sent.
    {
        hmtest::LogCapture cap;
        const char *nodes[] = {"n2"};
        EXPECT_EQ(cf_reset_rs_counts(h(), c(), "db", nodes, 1, "svc", 1, "au", nullptr), -1);
        EXPECT_EQ(cap.count("The -R option cannot be used with -n option on a failover package, db\n"), 1);
        EXPECT_EQ(peer.requests().size(), 1u);
    }
    // A re-forming cluster is waited out; other answers end with their text.
    struct Row {
        std::vector<int> answers;
        int rc;
        std::string text;
        size_t sleeps;
    } rows[] = {
        {{26, 26, 0}, 0, "Warning: reconfiguration occurred while executingcommand, retrying...\n", 2},
        {{3}, -1, "Package db does not contain service svc\n", 0},
        {{13}, -1, "Either package db is not currently running, or service svc is not currently running\n", 0},
        {{38}, -1, "does not support resetting the restart count\n", 0},
        {{5}, -1, "Unable to reset restart counter for service svc in package db (", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<std::string> script;
        for (int a : r.answers)
            script.push_back(reply(a));
        peer.script(script);
        slept.clear();
        size_t before = peer.requests().size();
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(cf_reset_rs_counts(h(), c(), "db", nullptr, 0, "svc", 1, "au", nullptr), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(errno, r.answers.back());
        }
        EXPECT_GE(cap.count(r.text), 1);
        EXPECT_EQ(peer.requests().size() - before, r.answers.size());
        EXPECT_EQ(slept, std::vector<unsigned>(r.sleeps, 5u));
    }
}

TEST_F(Switch, MaintenanceOnWithoutANodeUsesTheOwner)
{
    const char *pkgs[] = {"db"};
    ASSERT_EQ(cf_set_maintenance_mode_pkgs(h(), c(), pkgs, 1, nullptr, 0, 1, 1, "au", nullptr), 0);
    EXPECT_TRUE(db->flags & CF_PACKAGE_MAINTENANCE);
    ASSERT_EQ(cf_set_maintenance_mode_pkgs(h(), c(), pkgs, 1, nullptr, 0, 1, 0, "au", nullptr), 0);
    EXPECT_FALSE(db->flags & CF_PACKAGE_MAINTENANCE);
    EXPECT_EQ(sent(peer), (std::vector<std::string>{std::to_string(PKG_MAINTENANCE_ON_REQ) + " db " + PkgCluster::local(),
                                                    std::to_string(PKG_MAINTENANCE_OFF_REQ) + " db "}));
}
