// Engine utilities (node ordering, capacities, weights) and log lines.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pe/support/pe_fixture.h"

namespace {

using pe_test::log_capture;
using pe_test::model;

// "node_id:field" of each record, in list order.
std::vector<int> node_ids(const pe_pkg *p)
{
    std::vector<int> out;
    for (auto *n = reinterpret_cast<pe_pkg_node *>(p->node_list.first); n; n = n->next)
        out.push_back(n->node_id);
    return out;
}

TEST(PeUtil, ReorderByOrderKeepsEqualOrdersInPlace)
{
    model m;
    pe_pkg *p = m.pkg(1, "p");
    const unsigned orders[] = {3, 1, 2, 1};
    for (int i = 0; i < 4; i++)
        m.pnode(p, i + 1, PE_DOWN, orders[i]);
    pe_reorder_pkg_nodes(&p->node_list, nullptr);
    EXPECT_EQ(node_ids(p), (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(p->node_list.count, 4);
    // Setup orders every package's nodes the same way.
    model s;
    pe_pkg *q = s.pkg(1, "q");
    for (int i = 0; i < 4; i++)
        s.pnode(q, i + 1, PE_DOWN, orders[i]);
    ASSERT_EQ(s.setup(), 0);
    EXPECT_EQ(node_ids(q), (std::vector<int>{2, 4, 3, 1}));
}

TEST(PeUtil, ReorderBySiteMovesOtherSitesBehind)
{
    model m;
    pe_pkg *p = m.pkg(1, "p");
    const int sites[] = {1, 2, 1, 2};
    for (int i = 0; i < 4; i++)
        m.pnode(p, i + 1)->site_id = sites[i];
    pe_reorder_pkg_nodes_by_site(p, 2);
    EXPECT_EQ(node_ids(p), (std::vector<int>{2, 4, 1, 3}));
    pe_reorder_pkg_nodes_by_site(p, 7); // no node of that site: unchanged
    EXPECT_EQ(node_ids(p), (std::vector<int>{2, 4, 1, 3}));
}

TEST(PeUtil, UnlimitedCapacityIsExactlyMinusOne)
{
    model m;
    m.node(1, "n1", {{"minus1", -1.0f}, {"half", -0.5f}, {"minus2", -2.0f}, {"ten", 10}});
    m.pkg(1, "p");
    ASSERT_EQ(m.setup(), 0);
    const struct {
        int node;
        const char *cap;
        int infinite;
    } cases[] = {
        {1, "minus1", 1}, {1, "half", 0}, {1, "minus2", 0}, {1, "ten", 0},
        {1, "absent", 0}, {2, "minus1", 0}, {200, "minus1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pe_is_cap_infinite(m.h, c.node, c.cap, nullptr), c.infinite)
            << c.node << " " << c.cap;
}

TEST(PeUtil, PackageWeightByRecordName)
{
    model m;
    pe_cl_node *n = m.node(1, "n1", {{"mem", 10}, {"cpu", 4}});
    pe_pkg *p = m.pkg(1, "p");
    m.weight(p, "mem", 2.5f);
    pe_capacity *mem = pe_lookup_capacity_by_name(n->capacities, "mem");
    pe_capacity *cpu = pe_lookup_capacity_by_name(n->capacities, "cpu");
    EXPECT_EQ(pe_get_pkg_weight(p, mem, nullptr), 2.5f);
    EXPECT_EQ(pe_get_pkg_weight(p, cpu, nullptr), 0.0f);
    pe_weight probe{const_cast<char *>("mem"), 0, 0};
    EXPECT_EQ(pe_get_pkg_weight(p, &probe, nullptr), 2.5f);

    pe_pkg_node *a = m.pnode(p, 1, PE_RUNNING), *b = m.pnode(p, 2, PE_HALTING);
    pe_set_state_all_nodes(p, PE_UNKNOWN, nullptr);
    EXPECT_EQ(a->state, PE_UNKNOWN);
    EXPECT_EQ(b->state, PE_UNKNOWN);
    EXPECT_EQ(a->next_state, PE_RUNNING); // only the input state
}

TEST(PeLog, InstanceActionLines)
{
    model m;
    pe_pkg *fo = m.pkg(1, "fo");
    pe_pkg *mn = m.pkg(2, "mn", PE_MULTI_NODE_PKG);
    pe_pkg_node *f = m.pnode(fo, 3, PE_RUNNING);
    f->next_state = PE_DOWN;
    f->halt_reason = PE_HALT_REASON_OWNER_NOT_ELIGIBLE;
    pe_pkg_node *g = m.pnode(mn, 3, PE_RUNNING);
    g->next_state = PE_DOWN;
    g->halt_reason = PE_HALT_REASON_DEPENDENCY_NOT_MET;
    g->halter_id = 1;
    g->halter_pkg_name = hm_strdup("fo");
    log_capture cap;
    pe_log_instance_action("Actions", fo, f, 2, cap.handle());
    pe_log_instance_action("Actions", mn, g, 2, cap.handle());
    ASSERT_EQ(cap.lines().size(), 2u);
    // A failover package going down names no node.
    EXPECT_EQ(cap.lines()[0].text,
              "Actions: pkg_name fo new_state=down node_id=0\n"
              "                         halt_reason=current_ower_not_eligible, "
              "halter_id=0( ) old_state running\n");
    EXPECT_EQ(cap.lines()[1].text,
              "Actions: pkg_name mn new_state=down node_id=3\n"
              "                         halt_reason=dependency_not_met, "
              "halter_id=1(fo) old_state running\n");
    EXPECT_EQ(cap.lines()[0].module, CL_MOD_PLE);
    EXPECT_EQ(cap.lines()[0].level, 2);

    // Through an action list, each package looked up by id.
    ASSERT_EQ(m.setup(), 0);
    pe_pkg_action *act = pe_create_pkg_action(nullptr);
    act->pkg_id = 2;
    pe_add_instance_action(act, g, nullptr);
    cl_list list{};
    cl_list_enqueue(&list, act);
    cap.clear();
    pe_log_action_list("X", m.h, &list, 2, cap.handle());
    EXPECT_EQ(cap.count("X: pkg_name mn new_state=down node_id=3"), 1);
    pe_log_action_list("X", m.h, nullptr, 2, cap.handle());
    EXPECT_EQ(cap.lines().size(), 1u);
    cl_list_remove(&list, act);
    pe_destroy_pkg_action(act, nullptr);
}

TEST(PeLog, DependencyStatusListWithoutChange)
{
    model m;
    m.pkg(1, "p");
    log_capture cap;
    pe_log_dep_node_status_list(nullptr, m.h, 3, cap.handle());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "**** per node dependency status did not change\n");
    EXPECT_EQ(cap.lines()[0].module, CL_MOD_CNF);
    EXPECT_EQ(cap.lines()[0].level, 0);
}

TEST(PeLog, EvaluationDataIsGatedAndComplete)
{
    model m;
    pe_pkg *p = m.pkg(1, "p");
    pe_pkg_node *n1 = m.pnode(p, 1, PE_DOWN);
    m.pnode(p, 2, PE_RUNNING, 0, 0);
    ASSERT_EQ(m.setup(), 0);
    n1->next_state = PE_START_WAIT;
    n1->is_run_locked = 1;
    pe_pkg *arr[] = {p};

    log_capture cap;
    pe_node_data_log_enabled = 0;
    pe_log_handle_pe_node_data("T", m.h, 2, CL_LOG_ACTION, cap.handle());
    pe_log_pe_node_data("T", p, 2, CL_LOG_ACTION, cap.handle());
    pe_log_all_pe_node_data("T", arr, 1, 2, CL_LOG_ACTION, cap.handle());
    EXPECT_TRUE(cap.lines().empty());
    pe_log_all_pe_node_data2("T", arr, 1, 2, CL_LOG_ACTION, cap.handle());
    ASSERT_EQ(cap.lines().size(), 1u);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", static_cast<void *>(p));
    EXPECT_EQ(cap.lines()[0].text,
              std::string(":T:pnode_info:") + addr +
                  "\n     pkg name=p status=none, next_gstate=none nodes:\n"
                  "             node_id=1 elig=E run_locked=true n_state=start_wait "
                  "trun_locked=false\n"
                  "             node_id=2 elig=I run_locked=false n_state=running "
                  "trun_locked=false\n\n");

    pe_node_data_log_enabled = 1;
    cap.clear();
    pe_log_handle_pe_node_data("T", m.h, 2, CL_LOG_ACTION, cap.handle());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.count("node_id=1 elig=E run_locked=true n_state=start_wait "
                        "(avail=A o_state=down)"),
              1)
        << cap.all();
    pe_log_pe_node_data("T", p, 2, CL_LOG_ACTION, cap.handle());
    EXPECT_EQ(cap.lines().size(), 2u);
    pe_node_data_log_enabled = 0;
}

TEST(PeLog, DumpHandle)
{
    model m;
    m.node(1, "n1", {{"mem", 8}});
    pe_add_weight_default(m.h, "mem", 1, nullptr);
    pe_pkg *a = m.pkg(1, "a", PE_FAILOVER_PKG, 3);
    pe_pkg *b = m.pkg(2, "b");
    a->fop_owner = m.pnode(a, 1, PE_RUNNING);
    m.dep(b, a);
    ASSERT_EQ(m.setup(), 0);
    log_capture cap;
    pe_dump_handle(m.h, 4, cap.handle());
    const char *expected[] = {
        "All_packages:\n",
        "Load Balance: OFF",
        ": Weight_default_list: number of weight defaults = 1\n",
        "    weight name=mem value=1.000000\n",
        ": Node_capacity_list: number of cl nodes = 1\n",
        "    Cl_node for node n1: id = 1  num_caps = 1\n",
        "         capacity mem 8.000000\n",
        ": Package_list:(2)\n",
        "    Package info for a: id = 1 pri = 3 type = failover failover_policy = "
        "configured_node failback = none switching_flag = yes gstate = none "
        "fop_owner=1 maintenance_flag = off  detached_flag = false\n",
        "        node 1 avail=A order=1 state=running maint=off detached_flag = false\n",
        "        a dependees (0):\n",
        "        a dependents (1):\n",
        "            pkg name b dependency:b_on_a dependent_id=2 status=req loc=same_node\n",
        "        b dependees (1):\n",
        ("            dependency:b_on_a dependee_id=1 dependee_name=a status=req "
         "loc=same_node\n"),
    };
    for (const char *line : expected) {
        int exact = 0;
        for (const auto &l : cap.lines())
            exact += l.text == line;
        EXPECT_EQ(exact, 1) << line << "\n---\n" << cap.all();
    }
}

TEST(PeLog, AssignedPackages)
{
    model m;
    pe_pkg *a = m.pkg(1, "a");
    pe_pkg *d = m.pkg(2, "d");
    pe_pkg_node *a1 = m.pnode(a, 1, PE_RUNNING);
    pe_pkg_node *d2 = m.pnode(d, 2, PE_RUNNING);
    m.pnode(d, 3, PE_DOWN);
    ASSERT_EQ(m.setup(), 0);
    a1->is_run_locked = 1;
    a->pe_private->pl_status = PE_PLACEMENT_STATUS_OK;
    d2->is_run_locked = 1;
    d2->detached_flag = 1;
    pe_pkg *arr[] = {a, d};
    log_capture cap;
    pe_log_all_node_assigned_pkgs("P", arr, 2, 3, CL_LOG_ACTION, cap.handle());
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0].text, "P:package a assigned to run on node 1. ok\n");
    EXPECT_EQ(cap.lines()[1].text, "P:package d is detached on node 2.\n");
}

} // namespace
