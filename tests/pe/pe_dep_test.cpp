// Dependency evaluation: satisfaction of one dependency on one node, state
// alignment, settling of waiting halts and the published status.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "pe/support/pe_fixture.h"

namespace {

using pe_test::log_capture;
using pe_test::model;

struct pred_node {
    int node_id;
    int state;
    int detached = 0;
};

struct check_case {
    const char *what;
    int pred_type;
    int pred_switching;
    std::vector<pred_node> pred_nodes;
    int cond;
    int location;
    int node_id; // node the dependency is checked on
    int starting;
    int satisfied;
};

const int REQ = PE_REQUIRED_DEPENDENCY, EXCL = PE_EXCLUSION_DEPENDENCY;
const int SAME = PE_DEP_LOC_SAME_NODE, DIFF = PE_DEP_LOC_DIFFERENT_NODE,
          ANY = PE_DEP_LOC_ANY_NODE, ALL = PE_DEP_LOC_ALL_NODES;
const int FO = PE_FAILOVER_PKG, SMN = PE_SYSTEM_MULTI_NODE_PKG, MN = PE_MULTI_NODE_PKG;

const check_case check_cases[] = {
    // Required, same node.
    {"same node, predecessor has no node there", FO, 1, {{2, PE_RUNNING}}, REQ, SAME, 1, 1, 0},
    {"same node, running", FO, 1, {{1, PE_RUNNING}}, REQ, SAME, 1, 0, 1},
    {"same node, starting needs the starting flag", FO, 1, {{1, PE_STARTING}}, REQ, SAME, 1, 0, 0},
    {"same node, starting with the flag", FO, 1, {{1, PE_STARTING}}, REQ, SAME, 1, 1, 1},
    {"same node, start_wait with the flag", FO, 1, {{1, PE_START_WAIT}}, REQ, SAME, 1, 1, 1},
    {"same node, start_pending with the flag", FO, 1, {{1, PE_START_PENDING}}, REQ, SAME, 1, 1, 1},
    {"same node, halting is not up", FO, 1, {{1, PE_HALTING}}, REQ, SAME, 1, 1, 0},
    {"same node, detached predecessor counts as up", FO, 1, {{1, PE_DOWN, 1}}, REQ, SAME, 1, 0, 1},
    {"system multi-node with switching, starting flag", SMN, 1, {{1, PE_DOWN}}, REQ, SAME, 1, 1, 1},
    {"system multi-node with switching, no flag", SMN, 1, {{1, PE_DOWN}}, REQ, SAME, 1, 0, 0},
    {"system multi-node without switching", SMN, 0, {{1, PE_DOWN}}, REQ, SAME, 1, 1, 0},
    {"multi-node starting with switching, starting flag", MN, 1, {{1, PE_STARTING}}, REQ, SAME, 1, 1, 1},
    {"multi-node starting with switching, no flag", MN, 1, {{1, PE_STARTING}}, REQ, SAME, 1, 0, 0},
    // Required, any node and different node.
    {"any node satisfied by the own node", FO, 1, {{1, PE_RUNNING}, {2, PE_DOWN}}, REQ, ANY, 1, 0, 1},
    {"any node satisfied elsewhere", FO, 1, {{1, PE_DOWN}, {2, PE_RUNNING}}, REQ, ANY, 1, 0, 1},
    {"any node, nowhere up", FO, 1, {{1, PE_DOWN}, {2, PE_FAILING}}, REQ, ANY, 1, 1, 0},
    {"different node, up only on the own node", FO, 1, {{1, PE_RUNNING}, {2, PE_DOWN}}, REQ, DIFF, 1, 0, 0},
    {"different node, up on another node", FO, 1, {{1, PE_DOWN}, {2, PE_RUNNING}}, REQ, DIFF, 1, 0, 1},
    {"different node, coming up elsewhere", FO, 1, {{1, PE_RUNNING}, {2, PE_START_WAIT}}, REQ, DIFF, 1, 1, 1},
    // Exclusion.
    {"exclusion same node, running there", FO, 1, {{1, PE_RUNNING}}, EXCL, SAME, 1, 0, 0},
    {"exclusion same node, start_wait counts as down", FO, 1, {{1, PE_START_WAIT}}, EXCL, SAME, 1, 0, 1},
    {"exclusion same node, no node there", FO, 1, {{2, PE_RUNNING}}, EXCL, SAME, 1, 0, 1},
    {"exclusion same node, running elsewhere", FO, 1, {{1, PE_DOWN}, {2, PE_RUNNING}}, EXCL, SAME, 1, 0, 1},
    {"exclusion all nodes, starting elsewhere", FO, 1, {{1, PE_DOWN}, {2, PE_STARTING}}, EXCL, ALL, 1, 0, 0},
    {"exclusion all nodes, failwait elsewhere", FO, 1, {{1, PE_DOWN}, {2, PE_FAIL_WAIT}}, EXCL, ALL, 1, 0, 0},
    {"exclusion all nodes, all down-like", FO, 1,
     {{1, PE_DOWN}, {2, PE_RELOCATE_WAIT}, {3, PE_UNKNOWN}, {4, PE_START_WAIT}}, EXCL, ALL, 1, 0, 1},
};

TEST(PeDep, CheckDependency2)
{
    for (const auto &c : check_cases) {
        SCOPED_TRACE(c.what);
        model m;
        pe_pkg *pred = m.pkg(1, "pred", c.pred_type);
        pred->switching_flag = c.pred_switching;
        for (const auto &n : c.pred_nodes)
            m.pnode(pred, n.node_id, n.state)->detached_flag = n.detached;
        pe_pkg *succ = m.pkg(2, "succ");
        m.pnode(succ, c.node_id, PE_START_WAIT);
        pe_dependee *d = m.dep(succ, pred, c.cond, c.location);
        ASSERT_EQ(m.setup(), 0);
        EXPECT_EQ(pe_check_dependency2(d, c.node_id, c.starting, nullptr), c.satisfied);
    }
}

TEST(PeDep, CheckDependencyTakesTheDetachedShortcut)
{
    model m;
    pe_pkg *pred = m.pkg(1, "pred");
    m.pnode(pred, 1, PE_DOWN);
    pe_pkg *succ = m.pkg(2, "succ");
    pe_pkg_node *own = m.pnode(succ, 1, PE_RUNNING);
    pe_dependee *d = m.dep(succ, pred);
    ASSERT_EQ(m.setup(), 0);
    log_capture cap;
    EXPECT_EQ(pe_check_dependency(d, 1, 0, cap.handle()), 0);
    EXPECT_EQ(cap.count("pe_check_dependency: checking dependee pred on node 1\n"
                        "                    dep_cond=req dep_loc=same_node\n"
                        "                    package state=down\n"),
              1)
        << cap.all();
    own->detached_flag = 1;
    EXPECT_EQ(pe_check_dependency(d, 1, 0, nullptr), 1);
    EXPECT_EQ(pe_check_dependency2(d, 1, 0, nullptr), 0);
}

// A chain A requires B requires C, each on node 1 (and A also on node 2).
struct chain {
    model m;
    pe_pkg *a, *b, *c;
    pe_pkg_node *a1, *b1, *c1;
    pe_dependee *ab, *bc;

    chain(int sa, int sb, int sc)
    {
        a = m.pkg(1, "A");
        b = m.pkg(2, "B");
        c = m.pkg(3, "C");
        a1 = m.pnode(a, 1, sa);
        b1 = m.pnode(b, 1, sb);
        c1 = m.pnode(c, 1, sc);
        ab = m.dep(a, b);
        bc = m.dep(b, c);
        EXPECT_EQ(m.setup(), 0);
    }
};

TEST(PeDep, UnmetStartWaitDependencyLeavesPackageDown)
{
    chain ch(PE_START_WAIT, PE_START_WAIT, PE_DOWN);
    log_capture cap;
    EXPECT_EQ(align_pkg_states_with_dep(ch.m.h, cap.handle()), 3);
    // B cannot start without C; A then cannot start without B.
    for (pe_pkg_node *n : {ch.b1, ch.a1}) {
        EXPECT_EQ(n->next_state, PE_DOWN);
        EXPECT_EQ(n->halt_reason, PE_HALT_REASON_DEPENDENCY_NOT_MET);
    }
    EXPECT_EQ(ch.b1->halter_id, 3);
    EXPECT_STREQ(ch.b1->halter_pkg_name, "C");
    EXPECT_EQ(ch.a1->halter_id, 2);
    EXPECT_STREQ(ch.a1->halter_pkg_name, "B");
    EXPECT_EQ(cap.count("align_pkg_node_state_with_a_dep: Changing state for package "
                        "package B on node 1 from start_wait to down. Dependency on "
                        "Predecessor package C not met. (4)\n"),
              1)
        << cap.all();

    // A predecessor that is itself coming up satisfies a start_wait.
    chain up(PE_START_WAIT, PE_START_WAIT, PE_START_WAIT);
    align_pkg_states_with_dep(up.m.h, nullptr);
    EXPECT_EQ(up.a1->next_state, PE_START_WAIT);
    EXPECT_EQ(up.b1->next_state, PE_START_WAIT);
}

TEST(PeDep, RunningPackageWhoseDependencyFailsGoesToFailwait)
{
    struct fail_case {
        int earlier_reason;
        int expected_reason;
        int expected_halter;
    };
    const fail_case cases[] = {
        {PE_HALT_REASON_NONE, PE_HALT_REASON_DEPENDENCY_NOT_MET, 2},
        {PE_HALT_REASON_OWNER_NOT_ELIGIBLE, PE_HALT_REASON_OWNER_NOT_ELIGIBLE, 0},
    };
    for (const auto &c : cases) {
        chain ch(PE_RUNNING, PE_FAILING, PE_RUNNING);
        ch.a1->halt_reason = c.earlier_reason;
        log_capture cap;
        align_pkg_node_state_with_a_dep(ch.a, ch.ab, ch.a1, cap.handle());
        EXPECT_EQ(ch.a1->next_state, PE_FAIL_WAIT);
        EXPECT_EQ(ch.a1->halt_reason, c.expected_reason);
        EXPECT_EQ(ch.a1->halter_id, c.expected_halter);
        EXPECT_EQ(cap.count("from running to failwait. Dependency on package B not "
                            "met(failing)(1)"),
                  1)
            << cap.all();
    }
}

TEST(PeDep, StartingPackageWithUnmetDependencyNeedsRestart)
{
    chain ch(PE_STARTING, PE_STARTING, PE_RUNNING);
    align_pkg_node_state_with_deps(ch.a, ch.a1, nullptr);
    // Starting needs a running predecessor; the halt reason is not touched.
    EXPECT_EQ(ch.a1->next_state, PE_RESTART_NEEDED);
    EXPECT_EQ(ch.a1->halt_reason, PE_HALT_REASON_NONE);
    align_pkg_node_state_with_deps(ch.b, ch.b1, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_STARTING);
}

TEST(PeDep, AlignmentStopsAtTheFirstChangeAndSkipsExclusions)
{
    model m;
    pe_pkg *p1 = m.pkg(1, "p1"), *p2 = m.pkg(2, "p2"), *x = m.pkg(3, "x");
    pe_pkg *s = m.pkg(4, "s");
    m.pnode(p1, 1, PE_DOWN);
    m.pnode(p2, 1, PE_DOWN);
    m.pnode(x, 1, PE_RUNNING);
    pe_pkg_node *sn = m.pnode(s, 1, PE_START_WAIT);
    m.dep(s, x, PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_SAME_NODE);
    m.dep(s, p1);
    m.dep(s, p2);
    ASSERT_EQ(m.setup(), 0);
    align_pkg_node_state_with_deps(s, sn, nullptr);
    EXPECT_EQ(sn->next_state, PE_DOWN);
    EXPECT_EQ(sn->halter_id, 1); // p1, the first unmet; p2 is not looked at
}

TEST(PeDep, FailureIsCarriedToSuccessors)
{
    chain ch(PE_RUNNING, PE_RUNNING, PE_RUNNING);
    ch.c1->next_state = PE_FAILING;
    align_succ_state_with_failed_pkg(ch.c, 1, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_FAIL_WAIT);
    EXPECT_EQ(ch.a1->next_state, PE_FAIL_WAIT);
    EXPECT_EQ(ch.a1->halter_id, 2);

    // A starting successor becomes restart_needed and the walk stops there.
    chain st(PE_STARTING, PE_STARTING, PE_RUNNING);
    st.c1->next_state = PE_FAILING;
    align_succ_state_with_failed_pkg(st.c, 1, nullptr);
    EXPECT_EQ(st.b1->next_state, PE_RESTART_NEEDED);
    EXPECT_EQ(st.a1->next_state, PE_STARTING);
}

TEST(PeDep, OnlyTheLastWaitingPackageOfAChainMoves)
{
    chain ch(PE_FAIL_WAIT, PE_FAIL_WAIT, PE_HALT_WAIT);
    log_capture cap;
    EXPECT_EQ(pe_check_failwait_vs_failing(ch.m.h, cap.handle()), 3);
    EXPECT_EQ(ch.a1->next_state, PE_FAILING);
    EXPECT_EQ(ch.b1->next_state, PE_FAIL_WAIT);
    EXPECT_EQ(ch.c1->next_state, PE_HALT_WAIT);
    EXPECT_EQ(cap.count("Changing state for package package A from failwait to failing. "
                        "All successor packages are stable.(6)"),
              1);
    // A is still failing: nothing more moves.
    pe_check_failwait_vs_failing(ch.m.h, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_FAIL_WAIT);
    // Once A is down, B moves; then C halts.
    ch.a1->next_state = PE_DOWN;
    pe_check_failwait_vs_failing(ch.m.h, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_FAILING);
    EXPECT_EQ(ch.c1->next_state, PE_HALT_WAIT);
    ch.b1->next_state = PE_RELOCATE_WAIT;
    cap.clear();
    pe_check_failwait_vs_failing(ch.m.h, cap.handle());
    EXPECT_EQ(ch.c1->next_state, PE_HALTING);
    EXPECT_EQ(cap.count("from haltwait to halting. All successor packages are stable.(7)"), 1);
}

TEST(PeDep, DetachedSuccessorDoesNotHoldBackItsPredecessor)
{
    chain ch(PE_STARTING, PE_FAIL_WAIT, PE_RUNNING);
    pe_check_failwait_vs_failing(ch.m.h, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_FAIL_WAIT); // A is still starting
    ch.a->detached_flag = 1;
    pe_check_failwait_vs_failing(ch.m.h, nullptr);
    EXPECT_EQ(ch.b1->next_state, PE_FAILING);
}

TEST(PeDep, UpdateDependencyStatus)
{
    // M (multi-node) requires P (multi-node) on the same node, status
    // published for nodes 1-3.
    model m;
    pe_pkg *p = m.pkg(1, "P", PE_MULTI_NODE_PKG);
    pe_pkg *mn = m.pkg(2, "M", PE_MULTI_NODE_PKG);
    for (int n = 1; n <= 3; n++) {
        m.pnode(p, n, PE_RUNNING);
        m.pnode(mn, n, PE_RUNNING);
    }
    pe_dependee *d = m.dep(mn, p);
    std::vector<pe_dep_node_status *> st;
    for (int n = 1; n <= 3; n++)
        st.push_back(m.status(d, n, 1));
    ASSERT_EQ(m.setup(), 0);

    log_capture cap;
    EXPECT_EQ(pe_update_dependency_status(m.h, cap.handle()), nullptr);

    // P goes down on nodes 1 and 2: one entry for the dependency.
    pe_lookup_pkg_node(p, 1, nullptr)->state = PE_DOWN;
    pe_lookup_pkg_node(p, 2, nullptr)->state = PE_HALTING;
    cl_list *changed = pe_update_dependency_status(m.h, nullptr);
    ASSERT_NE(changed, nullptr);
    ASSERT_EQ(changed->count, 1);
    auto *e = reinterpret_cast<pe_pkg_list_entry *>(changed->first);
    EXPECT_EQ(e->pkg_id, 2);
    EXPECT_EQ(e->pep, mn);
    EXPECT_EQ(e->dependency_id, d->dependency_id);
    EXPECT_EQ(st[0]->satisfied, 0);
    EXPECT_EQ(st[1]->satisfied, 0);
    EXPECT_EQ(st[2]->satisfied, 1);

    cap.clear();
    pe_log_dep_node_status_list(changed, m.h, 2, cap.handle());
    EXPECT_EQ(cap.count("**** per node dependency status change:pkg=M, dep_id=M_on_P"), 1);
    EXPECT_EQ(cap.count("node 1 satisfied NO"), 1);
    EXPECT_EQ(cap.count("node 3 satisfied YES"), 1);
    pe_destroy_pkg_list_entry_list(changed, nullptr);

    // The status reflects the states given, not earlier decisions.
    pe_lookup_pkg_node(p, 1, nullptr)->next_state = PE_RUNNING;
    EXPECT_EQ(pe_update_dependency_status(m.h, nullptr), nullptr);

    model empty;
    cap.clear();
    EXPECT_EQ(pe_update_dependency_status(empty.h, cap.handle()), nullptr);
    EXPECT_EQ(cap.count("WARNING: no packages configured"), 1);
}

TEST(PeDep, DependeeInMaintenance)
{
    model m;
    pe_pkg *pred = m.pkg(1, "pred"), *x = m.pkg(2, "x"), *succ = m.pkg(3, "succ");
    m.dep(succ, pred);
    m.dep(succ, x, PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_ALL_NODES);
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(pe_is_dependee_in_maintenance(succ, nullptr), 0);
    x->maintenance_flag = 1;
    EXPECT_EQ(pe_is_dependee_in_maintenance(succ, nullptr), 1);
    EXPECT_EQ(pe_is_dependee_in_maintenance(pred, nullptr), 0);
}

TEST(PeDep, InitParamsLockDetachedInstancesWithTheirPredecessors)
{
    model m;
    pe_pkg *base = m.pkg(1, "base", PE_MULTI_NODE_PKG);
    pe_pkg *mid = m.pkg(2, "mid", PE_MULTI_NODE_PKG);
    pe_pkg *top = m.pkg(3, "top");
    pe_pkg_node *base1 = m.pnode(base, 1, PE_RUNNING), *base2 = m.pnode(base, 2, PE_RUNNING);
    pe_pkg_node *mid1 = m.pnode(mid, 1, PE_RUNNING);
    pe_pkg_node *top1 = m.pnode(top, 1, PE_RUNNING);
    m.dep(mid, base);
    m.dep(top, mid);
    ASSERT_EQ(m.setup(), 0);
    top1->detached_flag = 1;
    top1->next_state = PE_HALTING;
    top1->halt_reason = PE_HALT_REASON_FAILBACK;
    top1->halter_pkg_name = strdup("x");
    base2->is_run_locked = 1;
    pe_init_pe_params_all_pkgs(m.h, nullptr);
    EXPECT_EQ(top1->is_run_locked, 1);
    EXPECT_EQ(mid1->is_run_locked, 1);
    EXPECT_EQ(base1->is_run_locked, 1);
    EXPECT_EQ(base2->is_run_locked, 0);
    EXPECT_EQ(top->pe_private->pl_status, PE_PLACEMENT_STATUS_OK);
    EXPECT_EQ(mid->pe_private->pl_status, PE_PLACEMENT_STATUS_NONE);
    EXPECT_EQ(top1->next_state, PE_RUNNING);
    EXPECT_EQ(top1->halt_reason, PE_HALT_REASON_NONE);
    EXPECT_EQ(top1->halter_pkg_name, nullptr);
}

TEST(PeDepDeathTest, InvalidStatesAndLocationsAreFatal)
{
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            chain ch(PE_NONE, PE_RUNNING, PE_RUNNING);
            align_pkg_node_state_with_deps(ch.a, ch.a1, nullptr);
        },
        "Invalid PE package state 0\n.*Aborting: pe/pe_dep [0-9]+ \\(Invalid package state\\)");
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            chain ch(PE_UNKNOWN, PE_RUNNING, PE_RUNNING);
            align_pkg_node_state_with_a_dep(ch.a, ch.ab, ch.a1, nullptr);
        },
        "Invalid PE package state 11");
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            chain ch(PE_RUNNING, PE_RUNNING, PE_RUNNING);
            ch.ab->dependee_cond = PE_EXCLUSION_DEPENDENCY;
            ch.ab->location = PE_DEP_LOC_ANY_NODE;
            pe_check_dependency2(ch.ab, 1, 0, nullptr);
        },
        "\\(Invalid exclusion dependency location\\)");
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            chain ch(PE_RUNNING, PE_RUNNING, PE_RUNNING);
            ch.ab->location = PE_DEP_LOC_ALL_NODES;
            pe_check_dependency2(ch.ab, 1, 0, nullptr);
        },
        "invalid UP dependency location 4\n.*\\(Invalid UP dependency location\\)");
}

} // namespace
