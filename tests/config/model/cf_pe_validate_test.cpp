// Validations by simulation (apply, run, halt, maintenance) and the
// package summaries, on small cluster records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stddef.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pe.h"
#include "config/support/cf_pe_cluster.h"
#include "pe/pe.h"
#include "utils/support/log_capture.h"

using hmtest::E_DOWN;
using hmtest::E_UP;
using hmtest::PKG_DOWN_SW;
using hmtest::PKG_UP_SW;
using hmtest::PeCluster;

namespace {

constexpr uint32_t SAME = 0x1, DIFFERENT = 0x4;

int run(PeCluster &pc, std::initializer_list<const char *> pkgs, std::initializer_list<uint32_t> nodes = {},
        int aflag = 0)
{
    std::vector<const char *> p(pkgs);
    std::vector<uint32_t> n(nodes);
    return cf_pe_validate_runpkg(pc.record(), 1, n.empty() ? nullptr : n.data(), int(n.size()),
                                 p.data(), int(p.size()), aflag, nullptr);
}

int halt(PeCluster &pc, std::initializer_list<const char *> pkgs)
{
    std::vector<const char *> p(pkgs);
    return cf_pe_validate_haltpkg(pc.record(), nullptr, 0, p.data(), int(p.size()), nullptr);
}

TEST(PeValidateApply, ClusterDownAndNodeRemoval)
{
    PeCluster next;
    next.node(1);
    EXPECT_EQ(cf_pe_validate_applyconf(next.record(), nullptr, nullptr), 0);

    PeCluster cur;
    cur.node(1);
    cf_node *n2 = cur.node(2, false);
    // Only configured: may go.
    EXPECT_EQ(cf_pe_validate_applyconf(next.record(), cur.record(), nullptr), 0);
    n2->flags |= CF_NODE_UP;
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_pe_validate_applyconf(next.record(), cur.record(), nullptr), 2);
    EXPECT_EQ(cap.count("Node n2 is being removed from cluster while it is running in the cluster.\n"), 1);
}

TEST(PeValidateApply, NewWeightThatHaltsIsWarnedAndRecorded)
{
    PeCluster cur, next;
    for (PeCluster *pc : {&cur, &next}) {
        pc->node(1, true, {{"mem", "10"}});
        pkg *a = pc->add(1, "a", 0, PKG_UP_SW, 1);
        pc->entry(a, 1, E_UP);
        pc->weight(a, "mem", "6");
        pkg *b = pc->add(2, "b", 0, PKG_UP_SW, 2);
        pc->entry(b, 1, E_UP);
        pc->weight(b, "mem", pc == &cur ? "4" : "5");
    }
    cf_clear_cmd_misc_lists();
    zoption = 1;
    hmtest::LogCapture cap;
    int v = cf_pe_validate_applyconf(next.record(), cur.record(), nullptr);
    zoption = 0;
    EXPECT_EQ(v, 1);
    EXPECT_EQ(cap.count("WARNING: command may halt package b on node n1. The package weight exceeds "
                        "the node's currently available capacity.\n"),
              1);
    ASSERT_NE(misc_cmd_warn_list, nullptr);
    EXPECT_GE(cl_list2_size(misc_cmd_warn_list), 1);
    cf_clear_cmd_misc_lists();
    // The same configuration again halts nothing.
    EXPECT_EQ(cf_pe_validate_applyconf(cur.record(), cur.record(), nullptr), 0);
}

TEST(PeValidateApply, DependencyGraphWarnsWithoutChangingTheVerdict)
{
    // In the new configuration app needs db on the same node, but they
    // share no node: app can never run. Nothing runs now, so nothing halts.
    PeCluster cur, next;
    for (PeCluster *pc : {&cur, &next}) {
        pc->node(1);
        pc->node(2);
        pkg *db = pc->add(1, "db", 0, PKG_DOWN_SW);
        pc->entry(db, 1, E_DOWN);
        pkg *app = pc->add(2, "app", 0, PKG_DOWN_SW);
        pc->entry(app, 2, E_DOWN);
        db->current_owner = app->current_owner = CF_PKG_NO_OWNER;
        if (pc == &next)
            pc->depend(app, 1, SAME);
    }
    cf_clear_cmd_misc_lists();
    zoption = 1;
    hmtest::LogCapture cap;
    int v = cf_pe_validate_applyconf(next.record(), cur.record(), nullptr);
    zoption = 0;
    EXPECT_EQ(v, 0);
    EXPECT_EQ(cap.count("Warning: Package app may not be able to run with the current "
                        "configuration.\n"),
              1);
    EXPECT_EQ(cap.count("Warning: Package db may not be able"), 0);
    ASSERT_NE(misc_cmd_warn_list, nullptr);
    EXPECT_EQ(cl_list2_size(misc_cmd_warn_list), 1);
    cf_clear_cmd_misc_lists();
    // The current configuration, without the dependency, has no warning.
    PeCluster again;
    again.node(1);
    again.node(2);
    pkg *db = again.add(1, "db", 0, PKG_DOWN_SW);
    again.entry(db, 1, E_DOWN);
    pkg *app = again.add(2, "app", 0, PKG_DOWN_SW);
    again.entry(app, 2, E_DOWN);
    db->current_owner = app->current_owner = CF_PKG_NO_OWNER;
    cap.clear();
    EXPECT_EQ(cf_pe_validate_applyconf(again.record(), cur.record(), nullptr), 0);
    EXPECT_EQ(cap.count("may not be able to run"), 0);
}

TEST(PeValidateApply, StrongerAnyNodeSuccessorIsRefused)
{
    PeCluster cur, next;
    for (PeCluster *pc : {&cur, &next}) {
        pc->node(1);
        pkg *db = pc->add(1, "db", 0, PKG_DOWN_SW, 2);
        pc->entry(db, 1, E_DOWN);
        pkg *app = pc->add(2, "app", 0, PKG_DOWN_SW, pc == &next ? 1 : 3);
        pc->entry(app, 1, E_DOWN);
        pc->depend(app, 1, 0x2);  // any node
        db->current_owner = app->current_owner = CF_PKG_NO_OWNER;
    }
    EXPECT_EQ(cf_pe_validate_applyconf(cur.record(), cur.record(), nullptr), 0);
    EXPECT_EQ(cf_pe_validate_applyconf(next.record(), cur.record(), nullptr), -1);
}

// n1 and n2; "db" runs on n1, "app" needs db on the same node.
struct TwoNodes {
    PeCluster pc;
    pkg *db, *app;
    TwoNodes(uint32_t app_on_db = SAME)
    {
        pc.node(1);
        pc.node(2);
        db = pc.add(1, "db", 0, PKG_DOWN_SW);
        pc.entry(db, 1, E_DOWN);
        pc.entry(db, 2, E_DOWN);
        app = pc.add(2, "app", 0, PKG_DOWN_SW);
        pc.entry(app, 1, E_DOWN);
        pc.entry(app, 2, E_DOWN);
        pc.depend(app, 1, app_on_db);
    }
};

TEST(PeValidateRun, VerdictsAndTexts)
{
    {
        TwoNodes t;
        EXPECT_EQ(run(t.pc, {"db"}), 0);
        EXPECT_EQ(run(t.pc, {"db"}, {2}), 0);
        t.pc.find(t.db, 2)->flags = 0x2;  // disabled on n2
        hmtest::LogCapture cap;
        EXPECT_EQ(run(t.pc, {"db"}, {2}), -1);
        EXPECT_EQ(cap.count("Unable to run package db on node n2. Node is not eligible.\n"), 1);
    }
    {
        TwoNodes t(DIFFERENT);
        hmtest::LogCapture cap;
        EXPECT_EQ(run(t.pc, {"db", "app"}), -1);
        EXPECT_EQ(cap.count("Unable to excecute command. Package app has a different node "
                            "dependency on package db\n"),
                  1);
        // Refused before any simulation.
        EXPECT_EQ(cap.count("cf_pe_validate_runpkg:made stable"), 0);
    }
    {
        TwoNodes t;
        t.db->flags = 0x10 | 0x8000000;  // halting on n1
        t.pc.find(t.db, 1)->flags = 0x10 | 0x40;
        t.db->current_owner = 1;
        hmtest::LogCapture cap;
        EXPECT_EQ(run(t.pc, {"app"}), -1);
        EXPECT_EQ(cap.count("Unable to excecute command. Package db is in transition.\n"), 1);
    }
}

TEST(PeValidateRun, StartThatPushesAWeakerPackageOut)
{
    struct Row {
        const char *what;
        bool by_exclusion;  // else by capacity
        const char *reason;
    };
    const Row rows[] = {
        {"dragged by an exclusion", true,
         " in order to accommodate the higher priority package big.\n"},
        {"out of capacity", false, ". The package weight exceeds the node's currently available capacity."},
    };
    for (const Row &r : rows) {
        PeCluster pc;
        pc.node(1, true, {{"mem", "10"}});
        pkg *big = pc.add(1, "big", 0, 0x2, 1);  // down, switching off
        pc.entry(big, 1, E_DOWN);
        pkg *small = pc.add(2, "small", 0, PKG_UP_SW, 2);
        pc.entry(small, 1, E_UP);
        if (r.by_exclusion) {
            pc.depend(big, 2, 0x1 | 0x10);
        } else {
            pc.weight(big, "mem", "10");
            pc.weight(small, "mem", "10");
        }
        hmtest::LogCapture cap;
        EXPECT_EQ(run(pc, {"big"}, {1}), 1) << r.what;
        EXPECT_EQ(cap.count(std::string("Unable to execute command. It may halt package small on "
                                        "node n1") + r.reason),
                  1)
            << r.what;
        // Naming the package that would halt makes it a refusal.
        EXPECT_EQ(run(pc, {"big", "small"}, {1}), -1) << r.what;
    }
}

TEST(PeValidateRun, AnyNodeFindsTheNodeOrSaysNone)
{
    TwoNodes t;
    t.pc.find(t.db, 1)->flags = 0x2;  // disabled on n1
    EXPECT_EQ(run(t.pc, {"db"}, {}, 1), 0);
    EXPECT_EQ(t.db->viable_node_id, 2u);

    t.pc.find(t.db, 2)->flags = 0x2;
    hmtest::LogCapture cap;
    EXPECT_EQ(run(t.pc, {"db"}, {}, 1), -1);
    EXPECT_EQ(t.db->viable_node_id, 0u);
    EXPECT_EQ(cap.count("Unable to start package db on any node\n"), 1);
}

TEST(PeValidateRun, MultiNodeNodesByAvailability)
{
    PeCluster pc;
    pc.node(1);
    pc.node(2);
    pkg *m = pc.add(1, "m", 0x80, PKG_DOWN_SW);
    pc.entry(m, 1, E_DOWN);
    pc.entry(m, 2, 0x2);  // disabled on n2
    m->current_owner = CF_PKG_NO_OWNER;
    hmtest::LogCapture cap;
    // Without nodes: the available ones are taken, the others skipped.
    EXPECT_EQ(run(pc, {"m"}), 0);
    EXPECT_EQ(cap.count("Unable to run package m on node n2. Node is not eligible.(2)\n"), 1);
    // Naming the unavailable node refuses.
    EXPECT_EQ(run(pc, {"m"}, {2}), -1);
    EXPECT_EQ(cap.count("Unable to run package m on node n2. Node is not eligible.\n"), 1);
    EXPECT_EQ(run(pc, {"m"}, {1}), 0);
}

TEST(PeValidateHalt, RunningSuccessorIsListed)
{
    TwoNodes t;
    t.db->flags = PKG_UP_SW;
    t.pc.find(t.db, 1)->flags = E_UP;
    t.db->current_owner = 1;
    t.app->flags = PKG_UP_SW;
    t.pc.find(t.app, 1)->flags = E_UP;
    t.app->current_owner = 1;
    hmtest::LogCapture cap;
    EXPECT_EQ(halt(t.pc, {"db"}), 1);
    EXPECT_EQ(cap.count("Unable to execute command. It will halt the following packages to "
                        "accommodate higher priority packages:\napp. Dependency on package db is "
                        "not met.\n on node n1\n"),
              1);
    EXPECT_EQ(halt(t.pc, {"app"}), 0);
}

TEST(PeValidateHalt, FailbackIsReportedAndKeepsTheVerdict)
{
    // f (automatic failback) waits on n2 while the stronger x holds n1 (f
    // excludes x on the same node); halting x lets f fail back.
    PeCluster pc;
    pc.node(1);
    pc.node(2);
    pkg *x = pc.add(1, "x", 0, PKG_UP_SW, 1);
    pc.entry(x, 1, E_UP);
    pkg *f = pc.add(2, "f", 0x20, PKG_UP_SW, 2);
    pc.entry(f, 1, E_DOWN);
    pc.entry(f, 2, E_UP);
    pc.depend(f, 1, 0x1 | 0x10);
    hmtest::LogCapture cap;
    EXPECT_EQ(halt(pc, {"f"}), 0);
    EXPECT_EQ(cap.count("halting for failback"), 0);
    EXPECT_EQ(halt(pc, {"x"}), 0);
    EXPECT_EQ(cap.count("Package f is halting for failback\n"), 1);
    EXPECT_EQ(cap.count("It will halt the following packages"), 0);
}

TEST(PeMaintenance, HaltCheckListsWhatGoesDown)
{
    // M goes into maintenance on n1 and keeps its weight there: with 8, P
    // (6) no longer fits on n1 and moves to n2, where it pushes Q (6) out;
    // with 4 nothing moves.
    for (const char *weight : {"8", "4"}) {
        PeCluster pc;
        pc.node(1, true, {{"cpu", "10"}});
        pc.node(2, true, {{"cpu", "10"}});
        pkg *m = pc.add(1, "M", 0, PKG_DOWN_SW);
        pc.entry(m, 1, E_DOWN);
        pc.weight(m, "cpu", weight);
        pkg *p = pc.add(2, "P", 0, PKG_UP_SW, 1);
        pc.entry(p, 1, E_UP);
        pc.entry(p, 2, E_DOWN);
        pc.weight(p, "cpu", "6");
        pkg *q = pc.add(3, "Q", 0, PKG_UP_SW, 2);
        pc.entry(q, 2, E_UP);
        pc.weight(q, "cpu", "6");
        hmtest::LogCapture cap;
        bool heavy = std::string(weight) == "8";
        EXPECT_EQ(cf_pe_check_maintenance_halt(pc.record(), m, "n1", nullptr), heavy ? 1 : 0);
        EXPECT_EQ(cap.count("Unable to turn on maintenance mode for package M on node n1. It will "
                            "cause the following packages to go down: P on node n1, Q on node n2\n"),
                  heavy ? 1 : 0);
    }
}

// ---- Summaries -----------------------------------------------------------------

TEST(PeSummary, HighAvailability)
{
    struct Row {
        const char *what;
        std::function<void(PeCluster &)> build;
        bool ha;
    };
    const Row rows[] = {
        {"one available node",
         [](PeCluster &pc) {
             pkg *p = pc.add(1, "p", 0, PKG_UP_SW);
             pc.entry(p, 1, E_UP);
             pc.entry(p, 2, 0x2);  // disabled
         },
         false},
        {"failover with a second free node",
         [](PeCluster &pc) {
             pkg *p = pc.add(1, "p", 0, PKG_UP_SW);
             pc.entry(p, 1, E_UP);
             pc.entry(p, 2, E_DOWN);
         },
         true},
        {"multi-node on two nodes",
         [](PeCluster &pc) {
             pkg *p = pc.add(1, "p", 0x80, PKG_UP_SW);
             pc.entry(p, 1, E_UP);
             pc.entry(p, 2, E_UP);
             p->current_owner = CF_PKG_NO_OWNER;
         },
         true},
        {"predecessor not HA",
         [](PeCluster &pc) {
             pkg *q = pc.add(2, "q", 0, PKG_UP_SW);
             pc.entry(q, 1, E_UP);
             pc.entry(q, 2, 0x2);
             pkg *p = pc.add(1, "p", 0, PKG_UP_SW);
             pc.entry(p, 1, E_UP);
             pc.entry(p, 2, E_DOWN);
             pc.depend(p, 2, 0x2);  // any node
         },
         false},
        {"detached",
         [](PeCluster &pc) {
             pkg *p = pc.add(1, "p", 0, PKG_UP_SW | 0x2000);
             pc.entry(p, 1, E_UP | 0x20000);
             pc.entry(p, 2, E_DOWN);
         },
         false},
    };
    for (const Row &r : rows) {
        PeCluster pc;
        pc.node(1);
        pc.node(2);
        r.build(pc);
        cf_private_setup_packages_summary_status(pc.record(), nullptr);
        pkg *p = nullptr;
        for (pkg *q = reinterpret_cast<pkg *>(pc.record()->pkgs.first); q;
             q = reinterpret_cast<pkg *>(q->link.next))
            if (std::string(q->pkg.pkg_name) == "p")
                p = q;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((p->flags & CF_PKG_HA) != 0, r.ha) << r.what;
    }
}

TEST(PeSummary, PackageSummaryValues)
{
    constexpr uint32_t OK = 0x100000, CRITICAL = 0x200000, DEGRADED = 0x400000;
    struct Row {
        const char *what;
        uint32_t status;
        uint32_t e2;
        bool cluster_up;
        uint32_t summary;
    };
    const Row rows[] = {
        {"running, switching, all available", PKG_UP_SW, E_DOWN, true, OK},
        {"a node unavailable", PKG_UP_SW, 0x2, true, DEGRADED},
        {"halted", PKG_DOWN_SW | 0x1000, E_DOWN, true, DEGRADED},
        {"failed", PKG_DOWN_SW, E_DOWN, true, CRITICAL},
        {"cluster not up", PKG_UP_SW, E_DOWN, false, CRITICAL},
        {"switching off", 0x4, E_DOWN, true, DEGRADED},
    };
    for (const Row &r : rows) {
        PeCluster pc;
        pc.node(1);
        pc.node(2);
        pkg *p = pc.add(1, "p", 0, r.status);
        pc.entry(p, 1, (r.status & 0x4) ? E_UP : E_DOWN);
        pc.entry(p, 2, r.e2);
        if (!(r.status & 0x4))
            p->current_owner = CF_PKG_NO_OWNER;
        if (!r.cluster_up)
            pc.record()->flags &= ~uint32_t{CF_CL_UP};
        cf_private_setup_packages_summary_status(pc.record(), nullptr);
        EXPECT_EQ(p->flags & 0x700000, r.summary) << r.what;
    }
    // An unknown package leaves every package without a summary.
    PeCluster pc;
    pc.node(1);
    pkg *p = pc.add(1, "p", 0, PKG_UP_SW | 0x100000);
    pc.entry(p, 1, E_UP);
    pkg *u = pc.add(2, "u", 0, 0x1);
    pc.entry(u, 1, E_DOWN);
    u->current_owner = CF_PKG_NO_OWNER;
    setup_summary_status_all_packages(pc.record(), nullptr);
    EXPECT_EQ(p->flags & 0x700000, 0u);
}

// Records of many packages and nodes for the summary comparison below,
// drawn from a seed: nodes up or not, with a capacity that has room for
// every package or a tight one; failover packages (some with failback,
// min_package_node, a priority); running on an up node, halted, failed or
// with switching off; entries disabled here and there; weights; when
// asked, dependencies of every location and a few multi-node packages.
struct SummaryShape {
    const char *what;
    int nodes;
    int pkgs;
    uint32_t seed;
    bool room;
    bool deps;
    bool caps = true; // false: no capacities and no weights
};

void build_summary_record(PeCluster &pc, const SummaryShape &s)
{
    uint32_t r = s.seed;
    auto next = [&r](uint32_t n) {
        r = r * 1103515245u + 12345u;
        return (r >> 16) % n;
    };
    std::vector<uint32_t> up;
    for (int id = 1; id <= s.nodes; id++) {
        bool is_up = id <= 2 || next(8) != 0;
        static const char *const tight[] = {"6", "12", "40"};
        const char *cap = s.room ? "100000" : tight[next(3)];
        if (!s.caps || next(6) == 0)
            pc.node(uint32_t(id), is_up);
        else
            pc.node(uint32_t(id), is_up, {{"mem", cap}});
        if (is_up)
            up.push_back(uint32_t(id));
    }
    std::vector<uint32_t> homes(1, 0), cfgs(1, 0);
    for (int i = 1; i <= s.pkgs; i++) {
        uint32_t cfg = 0;
        switch (next(12)) {
        case 0: cfg = 0x20; break; // failback
        case 1: cfg = 0x10; break; // min_package_node
        case 2: cfg = s.deps ? 0x80 : 0; break; // multi-node
        default: break;
        }
        uint32_t status;
        switch (next(10)) {
        case 0: status = PKG_DOWN_SW | 0x1000; break; // halted
        case 1: status = PKG_DOWN_SW; break;          // failed
        case 2: status = 0x4; break;                  // running, switching off
        default: status = PKG_UP_SW; break;
        }
        std::string name = "p" + std::to_string(i);
        pkg *p = pc.add(uint32_t(i), name.c_str(), cfg, status, i % 3 == 0 ? uint32_t(i) : 0);
        bool running = (status & 0x4) != 0;
        int count = next(4) == 0 ? 1 + int(next(uint32_t(s.nodes))) : s.nodes;
        uint32_t home = up[next(uint32_t(up.size()))];
        // A dependency of a failover package on an earlier one; a same-node
        // one mostly where that package runs.
        uint32_t on = 0, kind = 0;
        if (s.deps && i > 1 && cfg != 0x80 && next(3) == 0) {
            static const uint32_t kinds[] = {SAME, SAME, 0x2, DIFFERENT, 0x10 | SAME, 0x10 | 0x8};
            on = 1 + next(uint32_t(i - 1));
            if (cfgs[on] == 0x80)
                on = 0;
            kind = kinds[next(6)];
            if (!s.caps)
                kind = SAME; // the node what-ifs stay out: the package what-ifs alone answer
            if (on != 0 && kind == SAME && next(4) != 0)
                home = homes[on];
        }
        homes.push_back(home);
        cfgs.push_back(cfg);
        for (int k = 0; k < count; k++) {
            uint32_t node = (home - 1 + uint32_t(k)) % uint32_t(s.nodes) + 1;
            bool runs_here = running && (k == 0 || (cfg == 0x80 && next(3) == 0 &&
                                                    std::find(up.begin(), up.end(), node) != up.end()));
            uint32_t flags = runs_here ? E_UP : E_DOWN;
            if (!runs_here && next(9) == 0)
                flags &= ~0x40u; // not enabled on that node
            pc.entry(p, node, flags);
        }
        if (!running)
            p->current_owner = CF_PKG_NO_OWNER;
        if (next(5) != 0 && s.caps)
            pc.weight(p, "mem", std::to_string(1 + next(7)).c_str());
        if (on != 0)
            pc.depend(p, on, kind);
    }
}

// The summary answers the what-ifs of a failover package without
// dependencies, on nodes with room for every package, from its records
// after the first initialisation, and evaluates the others: on records
// with and without that room and those dependencies (plain packages among
// others), every package's HA flag and summary value are those of a
// summary that evaluates every what-if.
TEST(PeSummary, AnswersWithoutEvaluationAreThoseOfEveryWhatIfEvaluated)
{
    const SummaryShape shapes[] = {
        {"300 packages on 64 nodes with room", 64, 300, 1, true, false},
        {"100 packages on 24 nodes with room and dependencies", 24, 100, 2, true, true},
        {"100 packages on 24 tight nodes", 24, 100, 3, false, false},
        {"120 packages on 16 nodes with room", 16, 120, 4, true, false},
        {"120 packages on 16 nodes with room and dependencies", 16, 120, 5, true, true},
        {"80 packages on 12 tight nodes with dependencies", 12, 80, 6, false, true},
        {"40 packages on 3 nodes with room", 3, 40, 7, true, false},
        {"40 packages on 3 nodes with room and dependencies", 3, 40, 8, true, true},
        {"100 packages on 24 nodes without capacities", 24, 100, 9, true, false, false},
        {"100 packages on 24 nodes without capacities, with same-node dependencies", 24, 100, 10, true, true,
         false},
    };
    constexpr uint32_t KEPT = CF_PKG_HA | 0x700000;
    int ha = 0, not_ha = 0;
    for (const SummaryShape &s : shapes) {
        PeCluster fast, full;
        build_summary_record(fast, s);
        build_summary_record(full, s);
        cf_private_setup_packages_summary_status(fast.record(), nullptr);
        pe_set_ha_shortcuts(0);
        cf_private_setup_packages_summary_status(full.record(), nullptr);
        pe_set_ha_shortcuts(1);
        pkg *a = reinterpret_cast<pkg *>(fast.record()->pkgs.first);
        pkg *b = reinterpret_cast<pkg *>(full.record()->pkgs.first);
        for (; a && b; a = reinterpret_cast<pkg *>(a->link.next), b = reinterpret_cast<pkg *>(b->link.next)) {
            ASSERT_STREQ(a->pkg.pkg_name, b->pkg.pkg_name) << s.what;
            EXPECT_EQ(a->flags & KEPT, b->flags & KEPT) << s.what << ": package " << a->pkg.pkg_name;
            (a->flags & CF_PKG_HA ? ha : not_ha)++;
        }
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(ha, 200);
    EXPECT_GT(not_ha, 200);

    // At the edge of room: a (6) runs on n1, b (5) on n2, c (5) on n3, each
    // on every node. With 16 on each node all three fit on any one of them
    // (answered without evaluation) and a survives its failure; with 15.99
    // they do not (evaluated), and a still fits beside b; with 10 a finds
    // no node with room.
    const std::pair<const char *, bool> edges[] = {{"16", true}, {"15.99", true}, {"10", false}};
    for (const auto &[cap, survives] : edges) {
        bool answers[2];
        for (int shortcut = 0; shortcut < 2; shortcut++) {
            PeCluster pc;
            for (uint32_t id = 1; id <= 3; id++)
                pc.node(id, true, {{"mem", cap}});
            const std::pair<const char *, const char *> pkgs[] = {{"a", "6"}, {"b", "5"}, {"c", "5"}};
            pkg *a = nullptr;
            for (uint32_t i = 0; i < 3; i++) {
                pkg *p = pc.add(i + 1, pkgs[i].first, 0, PKG_UP_SW);
                for (uint32_t k = 0; k < 3; k++)
                    pc.entry(p, (i + k) % 3 + 1, k == 0 ? E_UP : E_DOWN);
                pc.weight(p, "mem", pkgs[i].second);
                a = a ? a : p;
            }
            pe_set_ha_shortcuts(shortcut);
            cf_private_setup_packages_summary_status(pc.record(), nullptr);
            pe_set_ha_shortcuts(1);
            answers[shortcut] = (a->flags & CF_PKG_HA) != 0;
        }
        EXPECT_EQ(answers[0], survives) << "capacity " << cap;
        EXPECT_EQ(answers[1], survives) << "capacity " << cap;
    }
}

// The record of the summary benchmark, at its size and smaller: tight
// capacities on every other node (12 against weights of 1 to 7), halted
// packages, packages on two nodes only, switching disabled, the last nodes
// down. Most what-ifs there are answered by the bound on what the other
// packages can take of a package's nodes; those of the packages on two
// nodes are evaluated. Every package's HA flag and summary value are those
// of a summary that evaluates every what-if.
void build_mixed_record(PeCluster &pc, int nodes, int pkgs)
{
    for (int id = 1; id <= nodes; id++)
        pc.node(uint32_t(id), id <= nodes - 4, {{"mem", id % 2 == 0 ? "12" : "1000"}});
    for (int i = 0; i < pkgs; i++) {
        int home = i % nodes + 1;
        bool halted = home > nodes - 4 || i % 5 == 0;
        uint32_t status = halted ? PKG_DOWN_SW : PKG_UP_SW;
        if (i % 13 == 0)
            status &= ~0x8000000u; // switching disabled
        std::string name = "pkg" + std::to_string(i);
        pkg *p = pc.add(uint32_t(i + 1), name.c_str(), 0, status, i % 3 == 0 ? uint32_t(i + 1) : 0);
        int count = i % 11 == 0 ? 2 : nodes;
        for (int k = 0; k < count; k++)
            pc.entry(p, uint32_t((home - 1 + k) % nodes + 1), k == 0 && !halted ? E_UP : E_DOWN);
        if (halted)
            p->current_owner = CF_PKG_NO_OWNER;
        pc.weight(p, "mem", std::to_string(i % 7 + 1).c_str());
    }
}

// The HA flag and summary value of every package, with the shortcuts on
// or off.
std::vector<uint32_t> summary_of(const std::function<void(PeCluster &)> &build, bool shortcuts)
{
    PeCluster pc;
    build(pc);
    pe_set_ha_shortcuts(shortcuts ? 1 : 0);
    cf_private_setup_packages_summary_status(pc.record(), nullptr);
    pe_set_ha_shortcuts(1);
    std::vector<uint32_t> kept;
    for (pkg *p = reinterpret_cast<pkg *>(pc.record()->pkgs.first); p; p = reinterpret_cast<pkg *>(p->link.next))
        kept.push_back(p->flags & (CF_PKG_HA | 0x700000));
    return kept;
}

TEST(PeSummary, BoundedAnswersOnTheMixedRecordAreThoseOfEveryWhatIfEvaluated)
{
    const std::pair<int, int> sizes[] = {{64, 300}, {24, 100}, {10, 40}};
    for (auto [nodes, pkgs] : sizes) {
        auto build = [nodes = nodes, pkgs = pkgs](PeCluster &pc) { build_mixed_record(pc, nodes, pkgs); };
        std::vector<uint32_t> fast = summary_of(build, true), full = summary_of(build, false);
        ASSERT_EQ(fast.size(), size_t(pkgs));
        int ha = 0;
        for (size_t i = 0; i < fast.size(); i++) {
            EXPECT_EQ(fast[i], full[i]) << nodes << " nodes: package pkg" << i;
            ha += (full[i] & CF_PKG_HA) != 0;
        }
        // Both answers occur: the comparison means something.
        EXPECT_GT(ha, pkgs / 3) << nodes << " nodes";
        EXPECT_LT(ha, pkgs) << nodes << " nodes";
    }
}

// Where the bound must not answer: a running on n1 (mem 5, cpu 5, on
// n1-n4) against what the others take of n2-n4. Each case is answered as
// it is true, with the shortcuts on and off.
TEST(PeSummary, BoundOnTheOthersWeightsCountsEveryPlacement)
{
    // A failover package running on its node (records on n2-n4 from
    // there), or a multi-node one running on the nodes named.
    struct Other {
        const char *cap;
        const char *weight;
        std::vector<uint32_t> running;
        bool multi = false;
    };
    struct Case {
        const char *what;
        const char *mem, *cpu; // capacities of n2-n4
        std::vector<Other> others;
        bool survives;
    };
    const Case cases[] = {
        // A multi-node package takes its weight on each of its nodes:
        // counted once, 6 could fill one node only.
        {"a multi-node package on every other node", "10", "100", {{"mem", "6", {2, 3, 4}, true}}, false},
        {"a multi-node package that leaves room on one node", "10", "100", {{"mem", "6", {2, 3}, true}}, true},
        // Refused through a different capacity on each node.
        {"one capacity full on each node", "10", "10",
         {{"mem", "6", {2}}, {"cpu", "6", {3}}, {"mem", "6", {4}}}, false},
        {"one capacity full on two nodes", "10", "10", {{"mem", "6", {2}}, {"cpu", "6", {3}}}, true},
        // 5 of 10 left on each node: a fits to the last unit.
        {"room for a to the last unit", "10", "100",
         {{"mem", "5", {2}}, {"mem", "5", {3}}, {"mem", "5", {4}}}, true},
        {"a hundredth short on every node", "9.99", "100",
         {{"mem", "5", {2}}, {"mem", "5", {3}}, {"mem", "5", {4}}}, false},
    };
    for (const Case &c : cases) {
        auto build = [&c](PeCluster &pc) {
            pc.node(1, true, {{"mem", "100"}, {"cpu", "100"}});
            for (uint32_t id = 2; id <= 4; id++)
                pc.node(id, true, {{"mem", c.mem}, {"cpu", c.cpu}});
            pkg *a = pc.add(1, "a", 0, PKG_UP_SW);
            for (uint32_t id = 1; id <= 4; id++)
                pc.entry(a, id, id == 1 ? E_UP : E_DOWN);
            pc.weight(a, "mem", "5");
            pc.weight(a, "cpu", "5");
            uint32_t pkg_id = 2;
            for (const Other &o : c.others) {
                std::string name = "o" + std::to_string(pkg_id);
                pkg *p = pc.add(pkg_id++, name.c_str(), o.multi ? 0x80 : 0, PKG_UP_SW);
                for (uint32_t k = 0; k < 3; k++) {
                    uint32_t node = o.multi ? 2 + k : (o.running[0] - 2 + k) % 3 + 2;
                    bool runs = std::find(o.running.begin(), o.running.end(), node) != o.running.end();
                    pc.entry(p, node, runs ? E_UP : E_DOWN);
                }
                pc.weight(p, o.cap, o.weight);
            }
        };
        for (bool shortcuts : {true, false}) {
            std::vector<uint32_t> kept = summary_of(build, shortcuts);
            ASSERT_FALSE(kept.empty()) << c.what;
            EXPECT_EQ((kept[0] & CF_PKG_HA) != 0, c.survives) << c.what << (shortcuts ? "" : ", every what-if");
        }
    }
}

// A proposed configuration the engine cannot model fails the apply check;
// with structured output the failure is also a cluster error record.
TEST(PeValidateApply, HandleFailureIsAClusterErrorRecord)
{
    PeCluster cur;
    cur.node(1);
    PeCluster next;
    next.node(1);
    pkg *p = next.add(1, "p", 0, PKG_DOWN_SW);
    next.entry(p, 1, E_DOWN);
    next.weight(p, "nosuchcapacity", "1");
    zoption = 1;
    int v = cf_pe_validate_applyconf(next.record(), cur.record(), nullptr);
    zoption = 0;
    EXPECT_EQ(v, -1);
    ASSERT_EQ(next.record()->errors.count, 1);
    auto *e = reinterpret_cast<err_warn_entry *>(next.record()->errors.first);
    EXPECT_EQ(e->type, 9);
    EXPECT_EQ(e->subtype, 18);
    EXPECT_STREQ(e->text, "Unable to validate. Unable to setup PE handle+");
}

} // namespace
