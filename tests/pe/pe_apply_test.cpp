// Applying evaluated actions (next step and to stable), the settle loops
// and their bound, stabilising a live handle, the maintenance checks and
// the high-availability analysis.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pe/pe.h"
#include "pe/support/pe_fixture.h"

namespace {

using pe_test::model;

pe_pkg_node *instance(int node, int from, int to)
{
    pe_pkg_node *n = pe_create_pkg_node(nullptr);
    n->node_id = node;
    n->state = from;
    n->next_state = to;
    return n;
}

std::string states(const pe_pkg *p)
{
    std::string out;
    for (auto *n = reinterpret_cast<pe_pkg_node *>(p->node_list.first); n; n = n->next)
        out += std::to_string(n->node_id) + ":" + pe_pkg_state_to_str(n->state, nullptr) + " ";
    return out;
}

pe_pkg *failover(model &m, int id, const char *name, std::vector<int> nodes, int running_on = 0)
{
    pe_pkg *p = m.pkg(id, name);
    for (int n : nodes) {
        pe_pkg_node *pn = m.pnode(p, n, n == running_on ? PE_RUNNING : PE_DOWN);
        if (n == running_on)
            p->fop_owner = pn;
    }
    p->global_state = running_on ? PE_RUNNING : PE_DOWN;
    return p;
}

TEST(ApplyActions, NextStepAndStableTable)
{
    struct row {
        const char *what;
        int type;
        int running_on;
        int node, to;
        bool stable;
        std::string states;
        int global;
        int owner; // node id, 0 none
    } rows[] = {
        {"failover start on node 2 while node 1 ran", PE_FAILOVER_PKG, 1, 2, PE_STARTING, false,
         "1:down 2:running 3:down ", PE_RUNNING, 2},
        {"failover failing: relocate_wait everywhere", PE_FAILOVER_PKG, 1, 1, PE_FAILING, false,
         "1:relocate_wait 2:relocate_wait 3:relocate_wait ", PE_RELOCATE_WAIT, 0},
        {"failover failing to stable: down everywhere", PE_FAILOVER_PKG, 1, 1, PE_FAILING, true,
         "1:down 2:down 3:down ", PE_DOWN, 0},
        {"failover restart_needed: failwait", PE_FAILOVER_PKG, 1, 1, PE_RESTART_NEEDED, false,
         "1:failwait 2:down 3:down ", PE_FAIL_WAIT, 1},
        {"failover start to stable", PE_FAILOVER_PKG, 0, 3, PE_STARTING, true,
         "1:down 2:down 3:running ", PE_RUNNING, 3},
        {"multi-node start_wait to stable: down", PE_MULTI_NODE_PKG, 0, 2, PE_START_WAIT, true,
         "1:down 2:down 3:down ", PE_DOWN, 0},
        {"multi-node halting: down on that node", PE_MULTI_NODE_PKG, 0, 2, PE_HALTING, false,
         "1:running 2:down 3:running ", PE_RUNNING, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        model m;
        pe_pkg *p;
        if (r.type == PE_FAILOVER_PKG) {
            p = failover(m, 1, "A", {1, 2, 3}, r.running_on);
        } else {
            p = m.pkg(1, "A", r.type);
            for (int n = 1; n <= 3; n++)
                m.pnode(p, n, r.states.find("1:down") == 0 ? PE_DOWN : PE_RUNNING);
            p->global_state = r.states.find("1:down") == 0 ? PE_DOWN : PE_RUNNING;
        }
        pe_pkg_node *a = instance(r.node, pe_lookup_pkg_node(p, r.node, nullptr)->state, r.to);
        if (r.stable)
            pe_apply_node_action_to_stable(p, a, nullptr);
        else
            pe_apply_node_action(p, a, nullptr);
        pe_destroy_pkg_node(a, nullptr);
        EXPECT_EQ(states(p), r.states);
        EXPECT_EQ(p->global_state, r.global);
        if (r.type == PE_FAILOVER_PKG) {
            EXPECT_EQ(p->fop_owner ? p->fop_owner->node_id : 0, r.owner);
        }
    }
}

TEST(ApplyActions, FailoverRunningToStableIsAnImpossibleState)
{
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            model m;
            pe_pkg *p = failover(m, 1, "A", {1, 2}, 1);
            pe_pkg_node *a = instance(1, PE_DOWN, PE_RUNNING);
            pe_apply_node_action_to_stable(p, a, nullptr);
        },
        "Invalid next package state from PE. 5\n.*Aborting: .* \\(Invalid state from PE");
}

TEST(Settle, StabiliseALiveHandle)
{
    model m;
    m.node(1, "n1");
    m.node(2, "n2");
    // A halting on node 1, B starting on node 2; C runs on node 1, which is
    // no longer available to it: the configuration halts it now.
    pe_pkg *a = failover(m, 1, "A", {1, 2}, 1);
    pe_lookup_pkg_node(a, 1, nullptr)->state = PE_HALTING;
    a->global_state = PE_HALTING;
    pe_pkg *b = failover(m, 2, "B", {1, 2}, 2);
    pe_lookup_pkg_node(b, 2, nullptr)->state = PE_STARTING;
    b->global_state = PE_STARTING;
    pe_pkg *c = failover(m, 3, "C", {1, 2}, 1);
    pe_lookup_pkg_node(c, 1, nullptr)->available = 0;
    ASSERT_EQ(m.setup(), 0);
    pe_make_handle_stable(m.h, nullptr);
    EXPECT_EQ(states(a), "1:down 2:down ");
    EXPECT_EQ(states(b), "1:down 2:running ");
    EXPECT_EQ(b->global_state, PE_RUNNING);
    EXPECT_EQ(states(c), "1:down 2:down ");
    EXPECT_EQ(c->global_state, PE_DOWN);
    EXPECT_EQ(c->fop_owner, nullptr);
}

TEST(Settle, TillDoneAndTillFailure)
{
    {
        // Two packages down on two nodes: one evaluation starts both, the
        // next changes nothing.
        model m;
        m.node(1, "n1");
        m.node(2, "n2");
        failover(m, 1, "A", {1, 2});
        failover(m, 2, "B", {2, 1});
        ASSERT_EQ(m.setup(), 0);
        EXPECT_EQ(pe_apply_action_till_done(m.h, nullptr), 0);
        EXPECT_EQ(states(m.find("A")), "1:running 2:down ");
        EXPECT_EQ(states(m.find("B")), "2:running 1:down ");
        cl_var_buf buf;
        cl_init_var_buf(&buf, "");
        EXPECT_EQ(pe_apply_action_till_failure(m.h, &buf, nullptr), 0);
        EXPECT_STREQ(cl_get_var_buf_str(&buf), "");
        cl_free_var_buf(&buf);
    }
    {
        // A running package whose node is gone fails: reported by name.
        model m;
        m.node(1, "n1");
        pe_pkg *a = failover(m, 1, "A", {1}, 1);
        pe_lookup_pkg_node(a, 1, nullptr)->available = 0;
        ASSERT_EQ(m.setup(), 0);
        cl_var_buf buf;
        cl_init_var_buf(&buf, "");
        EXPECT_EQ(pe_apply_action_till_failure(m.h, &buf, nullptr), 1);
        EXPECT_STREQ(cl_get_var_buf_str(&buf), "A ");
        cl_free_var_buf(&buf);
    }
}

// An evaluation that always asks to start A on node 1 again: applied to
// stable, A runs, and the next evaluation asks the same. The loop must
// give up after its bound instead of spinning.
cl_list *never_settles(pe_handle *h, cl_clogh *)
{
    auto *list = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    pe_pkg_action *a = pe_create_pkg_action(nullptr);
    a->pkg_id = 1;
    pe_pkg_node *i = pe_create_pkg_node(nullptr);
    i->node_id = 1;
    i->state = PE_DOWN;
    i->next_state = PE_STARTING;
    pe_add_instance_action(a, i, nullptr);
    pe_destroy_pkg_node(i, nullptr);
    cl_list_enqueue(list, a);
    (void)h;
    return list;
}

TEST(Settle, AModelThatNeverSettlesStopsAtTheBound)
{
    pe_test::log_capture cap;
    model m;
    m.node(1, "n1");
    m.node(2, "n2");
    failover(m, 1, "A", {1, 2});
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(pe_settle_pass_limit(m.h), 12);
    pe_settle_eval_hook = never_settles;
    EXPECT_EQ(pe_apply_action_till_done(m.h, cap.handle()), -1);
    EXPECT_EQ(pe_apply_action_till_failure(m.h, nullptr, cap.handle()), -1);
    pe_settle_eval_hook = nullptr;
    EXPECT_EQ(cap.count("Placement did not settle after 12 evaluations."), 2);
}

TEST(Maintenance, CapacityAdmissionTable)
{
    struct row {
        const char *what;
        float capacity, weight, other_in_maintenance;
        int allowed;
    } rows[] = {
        {"10 carries 6 alone", 10, 6, 0, 1},
        {"10 does not carry 6 beside 5 in maintenance", 10, 6, 5, 0},
        {"10 carries 4 beside 5 in maintenance", 10, 4, 5, 1},
        {"a weight of 0 always enters", 10, 0, 10, 1},
        {"an unlimited capacity always carries", -1, 60, 50, 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        model m;
        m.node(1, "n1", {{"cpu", r.capacity}});
        pe_pkg *p = failover(m, 1, "P", {1});
        m.weight(p, "cpu", r.weight);
        pe_pkg *q = failover(m, 2, "Q", {1}, 1);
        m.weight(q, "cpu", r.other_in_maintenance);
        q->maintenance_flag = 1;
        pe_lookup_pkg_node(q, 1, nullptr)->maintenance_flag = 1;
        EXPECT_EQ(pe_is_pkg_maintenance_mode_allowed(m.h, 1, 1, nullptr), r.allowed);
    }
}

TEST(Maintenance, HaltCheckListsThePackagesItWouldHalt)
{
    // M (weight 8) goes into maintenance on n1 and keeps its weight there:
    // P (6) no longer fits on n1 and moves to n2, where it pushes Q (6)
    // out.
    model m;
    m.node(1, "n1", {{"cpu", 10}});
    m.node(2, "n2", {{"cpu", 10}});
    pe_pkg *mp = failover(m, 1, "M", {1});
    pe_pkg *p = failover(m, 2, "P", {1, 2}, 1);
    pe_pkg *q = failover(m, 3, "Q", {2}, 2);
    p->priority = 1;
    q->priority = 2;
    m.weight(mp, "cpu", 8);
    m.weight(p, "cpu", 6);
    m.weight(q, "cpu", 6);
    ASSERT_EQ(m.setup(), 0);
    cl_var_buf buf;
    cl_init_var_buf(&buf, "");
    // Taking it out of maintenance (it is not in) halts nothing.
    EXPECT_EQ(pe_check_for_maintenance_halt(m.h, 1, 1, 0, &buf, nullptr), 0);
    EXPECT_STREQ(cl_get_var_buf_str(&buf), "");
    cl_free_var_buf(&buf);

    pe_test::log_capture cap;
    cl_init_var_buf(&buf, "");
    EXPECT_EQ(pe_check_for_maintenance_halt(m.h, 1, 1, 1, &buf, cap.handle()), 1);
    EXPECT_STREQ(cl_get_var_buf_str(&buf), "P on node n1, Q on node n2");
    EXPECT_EQ(cap.count("It will halt the following packages"), 1);
    cl_free_var_buf(&buf);
}

TEST(HighAvailability, PackagesThatSurviveAFailure)
{
    model m;
    m.node(1, "n1");
    m.node(2, "n2");
    pe_pkg *one = failover(m, 1, "one_node", {1}, 1);
    pe_pkg *two = failover(m, 2, "two_nodes", {1, 2}, 1);
    pe_pkg *mnp = m.pkg(3, "mnp", PE_MULTI_NODE_PKG);
    m.pnode(mnp, 1, PE_RUNNING);
    m.pnode(mnp, 2, PE_RUNNING);
    mnp->global_state = PE_RUNNING;
    pe_pkg *succ = failover(m, 4, "needs_one_node", {1, 2}, 1);
    m.dep(succ, one);
    pe_pkg *det = failover(m, 5, "detached", {1, 2}, 1);
    det->detached_flag = 1;
    pe_lookup_pkg_node(det, 1, nullptr)->detached_flag = 1;
    pe_pkg *down = failover(m, 6, "halted", {1, 2});
    pe_setup_ha_status_all_pkgs(m.h, nullptr);
    EXPECT_EQ(one->is_ha, 0);
    EXPECT_EQ(two->is_ha, 1);
    EXPECT_EQ(mnp->is_ha, 1);
    EXPECT_EQ(succ->is_ha, 0);
    EXPECT_EQ(det->is_ha, 0);
    EXPECT_EQ(down->is_ha, 0);
}

TEST(HighAvailability, AnUnknownStateMakesNothingHA)
{
    model m;
    m.node(1, "n1");
    m.node(2, "n2");
    pe_pkg *two = failover(m, 1, "two", {1, 2}, 1);
    pe_pkg *other = failover(m, 2, "other", {1, 2}, 2);
    other->global_state = PE_UNKNOWN;
    pe_setup_ha_status_all_pkgs(m.h, nullptr);
    EXPECT_EQ(two->is_ha, 0);
}

} // namespace
