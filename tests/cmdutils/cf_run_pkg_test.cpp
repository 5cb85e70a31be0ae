// Package start against a scripted command server: the order of starts
// when dependees are named, the refusals that send nothing, the answer
// "already running" naming another node, preview, and the rehearsal
// products' start check run as a real child process.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_run_pkg.h"
#include "cmdutils/support/pkg_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

constexpr uint32_t DOWN = CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING;
constexpr uint32_t E_DOWN = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;

int pe_answer = 0;
int pe_calls = 0;
std::vector<std::string> pe_names;

uint32_t pe_viable = 0;

std::vector<uint32_t> pe_ids;  // the node ids the validation was given

int pe_validate(cl *c, uint32_t, const uint32_t *ids, int nids, const char *const *pkgs, int npkgs,
                int any_node, cl_clogh *)
{
    ++pe_calls;
    pe_names.assign(pkgs, pkgs + npkgs);
    pe_ids.assign(ids, ids + (ids != nullptr ? nids : 0));
    if (any_node)
        for (int i = 0; i < npkgs; i++)
            cf_lookup_package_by_name(c, pkgs[i])->viable_node_id = pe_viable;
    return pe_answer;
}
void pe_adjust(cl *, cl_clogh *) {}
void pe_eval(cl *, FILE *out, cl_clogh *)
{
    fprintf(out, "would start the packages\n");
}
void pe_avail(cl *, int, cl_clogh *) {}

// Package names of the start requests the peer received, in order.
std::vector<std::string> started(hmtest::CmdsrvPeer &peer)
{
    std::vector<std::string> out;
    for (const std::string &req : peer.requests()) {
        cs_data rec;
        EXPECT_EQ(cs_unpack_msg(req.data(), req.size(), &rec, nullptr), 0);
        EXPECT_EQ(hmtest::be32_at(req, 0), uint32_t(PKG_START_REQ));
        out.push_back(rec.pkg_name);
    }
    return out;
}

class RunPkgs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pe_answer = 0;
        pe_calls = 0;
        pe_viable = 0;
        pe_names.clear();
        pe_ids.clear();
        cf_pe_hooks hooks{pe_validate, pe_adjust, pe_eval, pe_avail, nullptr};
        cf_pe_set_hooks(&hooks);
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        db = pc.add(1, "db", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN}});
        app = pc.add(2, "app", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN}});
        web = pc.add(3, "web", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}, {2, E_DOWN}});
        pc.depend(app, 1);
        pc.depend(web, 2);
        pc.depend(web, 1);
    }
    void TearDown() override
    {
        cf_pe_set_hooks(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    int run(std::vector<const char *> pkgs, std::vector<const char *> nodes = {}, int preview = 0)
    {
        return cf_run_pkgs(peer.handle(), pc.record(), pkgs.data(), (int)pkgs.size(),
                           nodes.data(), (int)nodes.size(), 0, "au", preview, nullptr, nullptr);
    }
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    pkg *db, *app, *web;
};

} // namespace

TEST_F(RunPkgs, NamedDownDependeesStartFirstWhateverTheOrder)
{
    hmtest::LogCapture cap;
    ASSERT_EQ(run({"web", "app", "db"}), 0);
    EXPECT_EQ(started(peer), (std::vector<std::string>{"db", "app", "web"}));
    for (pkg *p : {db, app, web}) {
        EXPECT_EQ(p->flags & (CF_PACKAGE_UP | CF_PACKAGE_DOWN), uint32_t(CF_PACKAGE_UP)) << p->pkg.pkg_name;
        EXPECT_TRUE(pc.entry(p, 1)->flags & CF_PACKAGE_NODE_UP) << p->pkg.pkg_name;
    }
    EXPECT_EQ(pe_names, (std::vector<std::string>{"web", "app", "db"}));
    EXPECT_EQ(cap.count("Successfully started package app on node " + PkgCluster::local() + "\n"), 1);

    // Already running where asked: reported, nothing sent.
    cap.clear();
    ASSERT_EQ(run({"db"}), 0);
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(cap.count("Package db is already running on node " + PkgCluster::local() + "\n"), 1);
}

TEST_F(RunPkgs, StartValidatedByTheRealSimulation)
{
    cf_pe_install_hooks();
    pc.entry(db, 2)->flags = CF_PACKAGE_NODE_DOWN; // disabled on n2
    hmtest::LogCapture cap;
    EXPECT_EQ(run({"db"}, {"n2"}), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(cap.count("Unable to run package db on node n2. Node is not eligible.\n"), 1);
    EXPECT_FALSE(pc.entry(db, 2)->flags & CF_PACKAGE_NODE_AVAILABLE);

    ASSERT_EQ(run({"db"}), 0);
    EXPECT_EQ(started(peer), (std::vector<std::string>{"db"}));
    EXPECT_TRUE(pc.entry(db, 1)->flags & CF_PACKAGE_NODE_AVAILABLE);
}

TEST_F(RunPkgs, MultiNodeAlreadyRunningIsProcessedAndHoldsNobodyBack)
{
    constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;
    // Up on both nodes that are up; its entry on the down node n3 does not count.
    pkg *mn = pc.add(9, "mn", PkgCluster::MULTI, CF_PACKAGE_UP, {{1, E_UP}, {2, E_UP}, {3, E_DOWN}});
    pkg *uses = pc.add(10, "uses", PkgCluster::FAILOVER, DOWN, {{1, E_DOWN}});
    pc.depend(uses, 9);
    hmtest::LogCapture cap;
    ASSERT_EQ(run({"uses", "mn"}), 0);
    EXPECT_EQ(started(peer), std::vector<std::string>{"uses"});
    EXPECT_EQ(cap.count("Package mn is already running on all active nodes\n"), 1);
    EXPECT_TRUE(mn->flags & CF_PACKAGE_PROCESSED);

    // Named on n2 only, where it runs: all requested nodes.
    cap.clear();
    ASSERT_EQ(run({"mn"}, {"n2"}), 0);
    EXPECT_EQ(cap.count("Package mn is already running on all requested nodes\n"), 1);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(RunPkgs, AnyNodeStartsWhereThePlacementChose)
{
    pe_viable = 2;
    std::vector<const char *> pkgs = {"db"};
    ASSERT_EQ(cf_run_pkgs(peer.handle(), pc.record(), pkgs.data(), 1, nullptr, 0, 1, nullptr, 0,
                          nullptr, nullptr),
              0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    cs_data rec;
    ASSERT_EQ(cs_unpack_msg(sent[0].data(), sent[0].size(), &rec, nullptr), 0);
    EXPECT_STREQ(rec.node_name, "n2");
    EXPECT_TRUE(pc.entry(db, 2)->flags & CF_PACKAGE_NODE_UP);
}

TEST_F(RunPkgs, DependeesThatCountAsUp)
{
    // A detached dependee counts as up: app starts without db named.
    db->flags = CF_PACKAGE_DOWN | CF_PACKAGE_DETACHED;
    ASSERT_EQ(run({"app"}), 0);
    EXPECT_EQ(started(peer), std::vector<std::string>{"app"});
    char text[64];
    EXPECT_EQ(check_dependees_up(pc.record(), app, pc.node(1), text, sizeof text, nullptr), 0);
    // Down again: named in the text, which never overflows its buffer.
    db->flags = DOWN;
    app->flags = DOWN;
    EXPECT_EQ(check_dependees_up(pc.record(), web, pc.node(1), text, sizeof text, nullptr), -1);
    EXPECT_STREQ(text, "app db ");
    char small[4];
    EXPECT_EQ(check_dependees_up(pc.record(), web, pc.node(1), small, sizeof small, nullptr), -1);
    EXPECT_STREQ(small, "app");
    char missing[16];
    const char *named[] = {"db"};
    EXPECT_EQ(names_not_specified(named, 1, "app db ", missing, sizeof missing), -1);
    EXPECT_STREQ(missing, "app ");
    EXPECT_EQ(names_not_specified(named, 1, " db  ", missing, sizeof missing), 0);
}

TEST_F(RunPkgs, DependeeInMaintenanceWhileThePackageIsNot)
{
    db->flags = CF_PACKAGE_UP | CF_PACKAGE_MAINTENANCE;
    hmtest::LogCapture cap;
    EXPECT_EQ(run({"app"}), -1);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(cap.count("Error: Cannot start package app: One or more of the packages that it "
                        "depends on is in maintenance mode, whereas the package itself is not.\n"),
              1);
}

TEST_F(RunPkgs, RefusalsSendNothing)
{
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(run({"app"}), -1);
        EXPECT_EQ(cap.count("Unable to execute command. Dependency on the following packages not met:\ndb \n"), 1);
        EXPECT_EQ(pe_calls, 0);
    }
    {
        pe_answer = 1;
        errno = 0;
        EXPECT_EQ(run({"db"}), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(pe_calls, 1);
    }
    {
        cf_pe_set_hooks(nullptr);
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(run({"db"}), -1);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_EQ(cap.count("The placement engine simulation is not available: cannot validate the package start.\n"), 1);
    }
    {
        // A down node named: validation refuses before anything else.
        hmtest::LogCapture cap;
        EXPECT_EQ(run({"db"}, {"n3"}), -1);
        EXPECT_EQ(cap.count("Node n3 is currently not up to perform the requested operation.\n"), 1);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(db->flags, DOWN);
}

TEST_F(RunPkgs, AlreadyRunningElsewhereUpdatesTheRecordToThatNode)
{
    peer.script({hmtest::cs_wire(CsWire{.result = 13, .items = {hmtest::cs_int(CS_PKG_ERROR, 2)}})});
    hmtest::LogCapture cap;
    ASSERT_EQ(run({"db"}), 0);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(db->flags & (CF_PACKAGE_UP | CF_PACKAGE_DOWN), uint32_t(CF_PACKAGE_UP));
    EXPECT_TRUE(pc.entry(db, 2)->flags & CF_PACKAGE_NODE_UP);
    EXPECT_FALSE(pc.entry(db, 1)->flags & CF_PACKAGE_NODE_UP);
    EXPECT_EQ(cap.count("Package db is currently running on node n2.\n"), 1);
}

TEST_F(RunPkgs, FailedStartStopsTheRun)
{
    peer.script({hmtest::cs_wire(CsWire{.result = 5, .items = {hmtest::cs_int(CS_PKG_ERROR, 19)}})});
    hmtest::LogCapture cap;
    EXPECT_EQ(run({"db", "app"}), -1);
    EXPECT_EQ(started(peer), std::vector<std::string>{"db"});
    EXPECT_EQ(cap.count("The package script for db does not exist\n"), 1);
    EXPECT_EQ(cap.count("Unable to run package db on node " + PkgCluster::local() + "\n"), 1);
    EXPECT_EQ(db->flags, DOWN);
}

TEST_F(RunPkgs, PreviewSendsNothingAndPrintsTheEvaluation)
{
    db->flags &= ~uint32_t{CF_PACKAGE_SWITCHING};
    testing::internal::CaptureStdout();
    int r = run({"db"}, {"n2"}, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "would start the packages\n");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(db->flags & CF_PACKAGE_SWITCHING);
    EXPECT_FALSE(pc.entry(db, 1)->flags & CF_PACKAGE_NODE_SWITCHING);
    EXPECT_TRUE(pc.entry(db, 2)->flags & CF_PACKAGE_NODE_SWITCHING);
    EXPECT_EQ(db->flags & CF_PACKAGE_UP, 0u);
    EXPECT_EQ(pe_ids, (std::vector<uint32_t>{2}));
}

TEST_F(RunPkgs, RehearsalProductRefusesTheStart)
{
    hmtest::ScratchRun scratch("cf_run_pkg_test");
    ASSERT_TRUE(scratch.ok());
    std::string script = scratch.path("validate");
    std::ofstream(script) << "#!/bin/sh\necho \"rehearsal of $1 on $2 runs\"\nexit 1\n";
    chmod(script.c_str(), 0755);
    cf_dr_set_programs_for_test("/nonexistent/farvcheck", script.c_str());
    hmtest::LogCapture cap;
    EXPECT_EQ(run({"db"}), 1);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(cap.count("rehearsal of db on " + PkgCluster::local() + " runs\n"), 1);
    EXPECT_EQ(cap.count("Error: Cannot start package db: on node " + PkgCluster::local() +
                        ". Disallowed by the Spanvales product\n"),
              1);
}

namespace {

class DrCheck : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
    void TearDown() override { cf_dr_set_programs_for_test(nullptr, nullptr); }
    std::string program(const std::string &body)
    {
        std::string p = scratch_.path("check");
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        cf_dr_set_programs_for_test(p.c_str(), p.c_str());
        return p;
    }
    std::string path(const char *name) { return scratch_.path(name); }
    hmtest::ScratchRun scratch_{"cf_dr_check_test"};
};

} // namespace

TEST_F(DrCheck, OutcomesOfTheProgram)
{
    struct Row {
        const char *what;
        std::string body;
        const char *product;
        int result;
        const char *logged; // the whole logged text, or null for none
    } rows[] = {
        {"exit 0", "echo fine\nexit 0\n", CF_DR_SPANVALES, 0, nullptr},
        {"killed by a signal", "echo dying\nkill -9 $$\n", CF_DR_SPANVALES, 0, nullptr},
        {"exit 1, output logged literally", "printf '%s' '100%% %s %n done'\nexit 1\n", CF_DR_SPANVALES, 1,
         "100%% %s %n done"},
        {"arguments are not a shell line", "printf '[%s][%s]' \"$1\" \"$2\"\nexit 2\n", CF_DR_SPANVALES, 1,
         "[p;touch x][n 1]"},
        {"one argument for the continental product", "printf '%s:%s' \"$#\" \"$1\"\nexit 3\n", CF_DR_FARVALE, 1,
         "1:p;touch x"},
        {"long output is cut to 4095 bytes", "head -c 10000 /dev/zero | tr '\\0' a\nexit 1\n", CF_DR_SPANVALES, 1,
         nullptr},
    };
    for (const Row &r : rows) {
        program(r.body);
        hmtest::LogCapture cap;
        EXPECT_EQ(check_dr_dependencies("p;touch x", "n 1", r.product, nullptr), r.result) << r.what;
        auto lines = cap.lines();
        if (r.logged != nullptr) {
            ASSERT_EQ(lines.size(), 1u) << r.what;
            EXPECT_EQ(lines[0].text, r.logged) << r.what;
            EXPECT_EQ(lines[0].category, CL_LOG_EXTERNAL_ERROR) << r.what;
        } else if (r.result == 1) {
            ASSERT_EQ(lines.size(), 1u) << r.what;
            EXPECT_EQ(lines[0].text, std::string(4095, 'a')) << r.what;
        } else {
            EXPECT_TRUE(lines.empty()) << r.what;
        }
    }
    EXPECT_NE(access("x", F_OK), 0);
}

TEST_F(DrCheck, AbsentProgramAllowsAndLeftoversAreNotAwaited)
{
    cf_dr_set_programs_for_test(path("absent").c_str(), path("absent").c_str());
    EXPECT_EQ(check_dr_dependencies("p", "n", CF_DR_SPANVALES, nullptr), 0);
    EXPECT_EQ(check_dr_dependencies("p", nullptr, CF_DR_FARVALE, nullptr), 0);

    // The program leaves a process behind that keeps its output open; the
    // check returns when the program itself has ended.
    std::string pidfile = path("leftover.pid");
    program("sleep 600 &\necho $! > '" + pidfile + "'\necho refused\nexit 1\n");
    hmtest::LogCapture cap;
    EXPECT_EQ(check_dr_dependencies("p", "n", CF_DR_SPANVALES, nullptr), 1);
    EXPECT_EQ(cap.count("refused\n"), 1);
    pid_t leftover = 0;
    std::ifstream(pidfile) >> leftover;
    ASSERT_GT(leftover, 0);
    EXPECT_EQ(kill(leftover, SIGKILL), 0);
}
