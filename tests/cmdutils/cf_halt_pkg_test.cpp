// Package halt against a scripted command server: dependents halted first
// whatever the order named, refusals that send nothing, switching turned
// off for the halt (and back on for exclusion dependees and, after a
// failure, for what was not halted), the warnings of a package that is not
// running, an aborted halt, and preview.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_halt_pkg.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/support/pkg_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/support/log_capture.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

constexpr uint32_t UP = CF_PACKAGE_UP | CF_PACKAGE_SWITCHING;
constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;
constexpr uint32_t E_DOWN = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;

int pe_answer = 0;
std::vector<std::string> pe_names;
std::vector<uint32_t> pe_ids;  // the node ids the validation was given

int pe_validate_halt(cl *, const uint32_t *ids, int nids, const char *const *pkgs, int npkgs, cl_clogh *)
{
    pe_names.assign(pkgs, pkgs + npkgs);
    pe_ids.assign(ids, ids + (ids != nullptr ? nids : 0));
    return pe_answer;
}
void pe_adjust(cl *, cl_clogh *) {}
void pe_eval(cl *, FILE *out, cl_clogh *)
{
    fprintf(out, "would halt the packages\n");
}
void pe_avail(cl *, int, cl_clogh *) {}

std::string reply(uint32_t result, int32_t pkg_error = 0)
{
    CsWire w{.result = result};
    if (pkg_error != 0)
        w.items = {hmtest::cs_int(CS_PKG_ERROR, uint32_t(pkg_error))};
    return hmtest::cs_wire(w);
}

// "<code> <package>" of every request received, in order.
std::vector<std::string> sent(hmtest::CmdsrvPeer &peer)
{
    std::vector<std::string> out;
    for (const std::string &req : peer.requests()) {
        cs_data rec;
        EXPECT_EQ(cs_unpack_msg(req.data(), req.size(), &rec, nullptr), 0);
        out.push_back(std::to_string(hmtest::be32_at(req, 0)) + " " + rec.pkg_name);
    }
    return out;
}

std::string req(int code, const char *pkg)
{
    return std::to_string(code) + " " + pkg;
}

std::string dump(const hmtest::LogCapture &cap)
{
    std::string out;
    for (const auto &l : cap.lines())
        out += l.text;
    return out;
}

class HaltPkgs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pe_answer = 0;
        pe_names.clear();
        pe_ids.clear();
        cf_pe_hooks hooks{nullptr, pe_adjust, pe_eval, pe_avail, pe_validate_halt};
        cf_pe_set_hooks(&hooks);
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        // web needs app needs db, all running on the local node; ex must
        // not run where db runs (an exclusion).
        db = add(1, "db");
        app = add(2, "app");
        web = add(3, "web");
        pc.depend(app, 1);
        pc.depend(web, 2);
        ex = pc.add(4, "ex", PkgCluster::FAILOVER, CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING,
                    {{1, E_DOWN}, {2, E_DOWN}});
        pc.depend(db, 4, true);
    }
    void TearDown() override
    {
        cf_pe_set_hooks(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    pkg *add(uint32_t id, const char *name)
    {
        pkg *p = pc.add(id, name, PkgCluster::FAILOVER, UP, {{1, E_UP}, {2, E_DOWN}});
        p->current_owner = 1;
        return p;
    }
    int halt(std::vector<const char *> pkgs, std::vector<const char *> nodes = {}, int preview = 0)
    {
        return cf_halt_pkgs(peer.handle(), pc.record(), pkgs.data(), int(pkgs.size()), nodes.data(),
                            int(nodes.size()), nullptr, "au", preview, nullptr);
    }
    bool down(pkg *p) { return (p->flags & (CF_PACKAGE_UP | CF_PACKAGE_DOWN)) == CF_PACKAGE_DOWN; }
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    pkg *db, *app, *web, *ex;
};

} // namespace

TEST_F(HaltPkgs, DependentsHaltFirstAndExclusionDependeesGetSwitchingBack)
{
    hmtest::LogCapture cap;
    ASSERT_EQ(halt({"db", "web", "app"}), 0) << dump(cap);
    EXPECT_EQ(sent(peer), (std::vector<std::string>{
                              req(PKG_SW_DISABLE_REQ, "db"), req(PKG_SW_DISABLE_REQ, "web"),
                              req(PKG_SW_DISABLE_REQ, "app"), req(PKG_SW_DISABLE_REQ, "ex"),
                              req(PKG_HALT_REQ, "web"), req(PKG_HALT_REQ, "app"), req(PKG_HALT_REQ, "db"),
                              req(PKG_SW_ENABLE_REQ, "ex")}));
    for (pkg *p : {db, app, web}) {
        SCOPED_TRACE(p->pkg.pkg_name);
        EXPECT_TRUE(down(p));
        EXPECT_FALSE(p->flags & CF_PACKAGE_SWITCHING); // stays off after the halt
        EXPECT_TRUE(pc.entry(p, 1)->flags & CF_PACKAGE_NODE_DOWN);
    }
    EXPECT_TRUE(ex->flags & CF_PACKAGE_SWITCHING);
    EXPECT_EQ(cap.count("Disabling automatic failover for package ex because it has an exclusionary "
                        "dependency on package db which is being halted.\n"),
              1);
    EXPECT_EQ(cap.count("Re-enabling AUTO_RUN for package ex which was disabled because of on an "
                        "exclusionary dependency\n"),
              1);
    EXPECT_EQ(pe_names, (std::vector<std::string>{"db", "web", "app"}));
}

TEST_F(HaltPkgs, RefusalsSendNothing)
{
    {
        // A running dependent not named.
        hmtest::LogCapture cap;
        EXPECT_EQ(halt({"db"}), -1);
        EXPECT_EQ(cap.count("Unable to execute command. The following dependency packages are not down:\n"
                            "app web \n"),
                  1)
            << dump(cap);
        EXPECT_EQ(cap.count("Need to halt above packages in order to execute the command.\n"), 1);
    }
    {
        // The owner is not the named node.
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(halt({"web"}, {"n2"}), -1);
        EXPECT_EQ(errno, ENXIO);
        EXPECT_EQ(cap.count("web is running on node " + PkgCluster::local() + "\n"), 1) << dump(cap);
    }
    {
        // The simulation refuses.
        pe_answer = 1;
        errno = 0;
        EXPECT_EQ(halt({"web"}), -1);
        EXPECT_EQ(errno, EBUSY);
        pe_answer = 0;
    }
    {
        // Halting already: the validation refuses.
        web->flags = (web->flags & ~uint32_t(CF_PACKAGE_UP)) | CF_PACKAGE_HALTING;
        hmtest::LogCapture cap;
        EXPECT_NE(halt({"web"}), 0);
        EXPECT_EQ(cap.count("Cannot halt web while it is halting\n"), 1) << dump(cap);
        web->flags = UP;
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(db->flags, UP);
}

TEST_F(HaltPkgs, ADependentInMaintenanceNeitherBlocksNorIsCollected)
{
    web->flags |= CF_PACKAGE_MAINTENANCE;
    app->flags |= CF_PACKAGE_MAINTENANCE;
    hmtest::LogCapture cap;
    ASSERT_EQ(halt({"db"}), 0) << dump(cap);
    EXPECT_TRUE(down(db));
    EXPECT_FALSE(down(web));
}

TEST_F(HaltPkgs, PackageNotRunning)
{
    // Down with switching on: warned, switching disabled, the disable's result.
    cf_set_pkg_state(web, CF_PACKAGE_DOWN);
    web->current_owner = CF_PKG_NO_OWNER;
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_halt_pkg(peer.handle(), pc.record(), web, nullptr, 0, nullptr, "au", 0, nullptr), 0);
        EXPECT_EQ(cap.count("Warning: Package web is not currently running.  It is down\n"), 1) << dump(cap);
        EXPECT_EQ(cap.count("Warning: Switching will be disabled\n"), 1);
        EXPECT_FALSE(web->flags & CF_PACKAGE_SWITCHING);
        EXPECT_EQ(sent(peer), std::vector<std::string>{req(PKG_SW_DISABLE_REQ, "web")});
    }
    {
        // Switching already off: already halted, nothing sent.
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_halt_pkg(peer.handle(), pc.record(), web, nullptr, 0, nullptr, "au", 0, nullptr), 0);
        EXPECT_EQ(cap.count("Package web is already halted.\n"), 1) << dump(cap);
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST_F(HaltPkgs, ASystemMultiNodePackageHaltsByOneRequestWithoutANode)
{
    // Running on the local node and n2 (its owner word 0, as the status
    // load leaves it): one halt, no node named in it.
    pkg *smn = pc.add(6, "smn", PkgCluster::SYSTEM_MULTI, UP, {{1, E_UP}, {2, E_UP}});
    smn->current_owner = 0;
    EXPECT_EQ(cf_halt_pkg(peer.handle(), pc.record(), smn, nullptr, 0, nullptr, "au", 0, nullptr), 0);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    cs_data rec;
    ASSERT_EQ(cs_unpack_msg(reqs[0].data(), reqs[0].size(), &rec, nullptr), 0);
    EXPECT_EQ(hmtest::be32_at(reqs[0], 0), uint32_t(PKG_HALT_REQ));
    EXPECT_STREQ(rec.pkg_name, "smn");
    EXPECT_STREQ(rec.node_name, "");
    // A dependent still up on one of its nodes refuses before anything is
    // sent.
    cf_set_pkg_state(smn, CF_PACKAGE_UP);
    pkg *user = pc.add(7, "user", PkgCluster::FAILOVER, UP, {{2, E_UP}});
    user->current_owner = 2;
    pc.depend(user, 6);
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_halt_pkg(peer.handle(), pc.record(), smn, nullptr, 0, nullptr, "au", 0, nullptr), -1);
    EXPECT_EQ(cap.count("Unable to halt package smn on node n2\nDependent package(s) must be halted first:\nuser \n"),
              1)
        << dump(cap);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(HaltPkgs, AFailedHaltReenablesWhatWasNotHalted)
{
    struct Row {
        int32_t pkg_error;
        const char *line;
    } rows[] = {
        {16, "Package halt aborted for package  web\n"},
        {1, "Unable to halt package web\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        app->flags = UP;
        web->flags = UP;
        // Both disables succeed, web's halt fails, then app's re-enable.
        peer.script({reply(0), reply(0), reply(5, r.pkg_error), reply(0)});
        size_t before = peer.requests().size();
        hmtest::LogCapture cap;
        EXPECT_EQ(halt({"app", "web"}), -1);
        EXPECT_EQ(cap.count(r.line), 1) << dump(cap);
        EXPECT_EQ(cap.count("Re-enabling AUTO_RUN for packages that were not halted.\n"), 1);
        std::vector<std::string> s = sent(peer);
        ASSERT_EQ(s.size(), before + 4);
        EXPECT_EQ(std::vector<std::string>(s.begin() + long(before), s.end()),
                  (std::vector<std::string>{req(PKG_SW_DISABLE_REQ, "app"), req(PKG_SW_DISABLE_REQ, "web"),
                                            req(PKG_HALT_REQ, "web"), req(PKG_SW_ENABLE_REQ, "app")}));
        EXPECT_TRUE(app->flags & CF_PACKAGE_SWITCHING);  // not halted: back on
        EXPECT_FALSE(web->flags & CF_PACKAGE_SWITCHING); // its halt failed: stays off
        EXPECT_FALSE(down(app));
        EXPECT_FALSE(down(web));
    }
}

TEST_F(HaltPkgs, PreviewSendsNothingAndPrintsTheEvaluation)
{
    testing::internal::CaptureStdout();
    int r = halt({"web"}, {}, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "would halt the packages\n");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_FALSE(web->flags & CF_PACKAGE_SWITCHING);
    EXPECT_EQ(web->current_owner, uint32_t(CF_PKG_NO_OWNER));
    EXPECT_TRUE(pc.entry(web, 1)->flags & CF_PACKAGE_NODE_WAIT_HALT);
    EXPECT_FALSE(pc.entry(web, 1)->flags & CF_PACKAGE_NODE_SWITCHING);
    EXPECT_TRUE(pe_ids.empty());
}

TEST_F(HaltPkgs, ANamedNodeReachesTheValidationAsItsId)
{
    testing::internal::CaptureStdout();
    int r = halt({"web"}, {PkgCluster::local().c_str()}, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(pe_names, (std::vector<std::string>{"web"}));
    EXPECT_EQ(pe_ids, (std::vector<uint32_t>{1}));
}
