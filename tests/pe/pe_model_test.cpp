// The engine model: records, look-ups, clone, related packages, counters,
// actions and the assertions that guard its misuse.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pe/support/pe_compare.h"
#include "pe/support/pe_fixture.h"

namespace {

using pe_test::log_capture;
using pe_test::model;

std::string entry_names(const cl_list *list)
{
    std::string out;
    for (auto *e = reinterpret_cast<pe_pkg_list_entry *>(list->first); e; e = e->next)
        out += std::string(out.empty() ? "" : " ") + e->pep->name;
    return out;
}

cl_list *entries(std::vector<const pe_pkg *> pkgs)
{
    auto *list = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    for (const pe_pkg *p : pkgs) {
        pe_pkg_list_entry *e = pe_create_pkg_list_entry(nullptr);
        e->pkg_id = p->id;
        cl_list_enqueue(list, e);
    }
    return list;
}

TEST(PeModel, NewRecordsHaveTheirDefaults)
{
    model m;
    EXPECT_EQ(m.h->setup_status, PE_HANDLE_NONE);
    EXPECT_EQ(cl_list2_size(m.h->cl_nodes), 0);
    EXPECT_EQ(m.h->pkgs->count, 0);
    EXPECT_EQ(m.h->load_balancing, 0);
    pe_pkg *p = pe_create_pkg(7, "p", nullptr);
    EXPECT_EQ(p->type, PE_FAILOVER_PKG);
    EXPECT_EQ(p->switching_flag, 1);
    EXPECT_EQ(p->priority, 0u);
    EXPECT_EQ(p->global_state, PE_NONE);
    EXPECT_EQ(p->pe_private, nullptr);
    pe_destroy_pkg(p, nullptr);
    pe_private *priv = pe_create_pe_private(nullptr);
    EXPECT_EQ(priv->dfs_state, PE_DFS_UNVISITED);
    pe_destroy_pe_private(priv, nullptr);
    pe_destroy_pkg(nullptr, nullptr);
    pe_destroy_handle(nullptr, nullptr);
}

TEST(PeModel, LookUps)
{
    model m;
    pe_pkg *a = m.pkg(1, "a"), *b = m.pkg(2, "b");
    pe_dependee *d = m.dep(a, b);
    EXPECT_EQ(pe_lookup_pkg(m.h, 2, nullptr), b);
    EXPECT_EQ(pe_lookup_pkg(m.h, 3, nullptr), nullptr);
    EXPECT_EQ(pe_lookup_pkg_by_name(m.h->pkgs, "a"), a);
    EXPECT_EQ(pe_lookup_pkg_by_name(m.h->pkgs, "c"), nullptr);
    EXPECT_STREQ(pe_pkg_id_to_name(m.h, 1, nullptr), "a");
    EXPECT_STREQ(pe_pkg_id_to_name(m.h, 9, nullptr), "NONE");
    EXPECT_EQ(pe_lookup_dependee(m.h, 1, d->dependency_id, nullptr), d);
    EXPECT_STREQ(pe_dependency_id_to_name(m.h, 1, d->dependency_id, nullptr), "a_on_b");
    EXPECT_EQ(pe_dependency_id_to_name(m.h, 1, 4242, nullptr), nullptr);

    pe_cl_node *n3 = m.node(3, "n3", {{"mem", 5}});
    EXPECT_EQ(pe_lookup_cl_node_by_id(m.h->cl_nodes, 3), n3);
    EXPECT_EQ(pe_lookup_cl_node_by_id(m.h->cl_nodes, 4), nullptr);
    EXPECT_EQ(pe_lookup_capacity_by_name(n3->capacities, "mem")->value, 5.0f);
    EXPECT_EQ(pe_lookup_capacity_by_name(n3->capacities, "cpu"), nullptr);

    m.weight(a, "mem", 0);
    EXPECT_EQ(pe_check_pkg_has_weight(a, nullptr), 0);
    m.weight(a, "cpu", 0.5f);
    EXPECT_EQ(pe_check_pkg_has_weight(a, nullptr), 1);
}

// Once set up, lookups by id go through the handle's index: they find what
// a walk of the list finds, the first of two packages sharing an id
// included, and nothing for an id no package has.
TEST(PeModel, LookUpsByIdAfterSetupFindWhatAWalkFinds)
{
    model m;
    m.node(1, "n1");
    for (auto [id, name] : std::vector<std::pair<int, const char *>>{{30, "a"}, {10, "b"}, {20, "c"}, {10, "d"}})
        m.pnode(m.pkg(id, name), 1);
    ASSERT_EQ(m.setup(), 0);
    ASSERT_NE(m.h->pkg_index, nullptr);
    for (int id : {10, 20, 30, 5, 15, 40, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(pe_lookup_pkg(m.h, id, nullptr), pe_lookup_pkg_private(m.h->pkgs, id, nullptr));
    }
    EXPECT_STREQ(pe_lookup_pkg(m.h, 10, nullptr)->name, "b");
}

// The comparison of two models names each kind of field that differs (one
// planted at a time in the second of two equal models), and nothing when
// they are equal.
TEST(PeModel, ModelDifferencesNameEachFieldThatDiffers)
{
    auto build = [](model &m) {
        m.node(1, "n1", {{"mem", 10}});
        m.node(2, "n2", {{"mem", 20}});
        pe_add_weight_default(m.h, "mem", 1, nullptr);
        pe_pkg *a = m.pkg(1, "a", PE_FAILOVER_PKG, 2), *b = m.pkg(2, "b", PE_FAILOVER_PKG, 1);
        m.pnode(a, 1, PE_RUNNING, 1);
        m.pnode(a, 2, PE_DOWN, 2);
        m.pnode(b, 2, PE_DOWN, 1);
        m.weight(a, "mem", 3);
        m.status(m.dep(a, b), 1, 0);
        ASSERT_EQ(m.setup(), 0);
    };
    struct Row {
        const char *plant;
        std::function<void(pe_handle *)> change;
        std::string named;
    };
    auto pkg = [](pe_handle *h, int id) { return pe_lookup_pkg(h, id, nullptr); };
    auto node = [](pe_pkg *p, int i) {
        auto *n = reinterpret_cast<pe_pkg_node *>(p->node_list.first);
        while (i-- > 0)
            n = n->next;
        return n;
    };
    const Row rows[] = {
        {"load balancing", [](pe_handle *h) { h->load_balancing = TRUE; }, "handle: load_balancing 0 / 1"},
        {"a capacity",
         [](pe_handle *h) { pe_lookup_capacity_by_name(pe_lookup_cl_node_by_id(h->cl_nodes, 2)->capacities, "mem")->value = 25; },
         "cluster node n2 capacity mem: value 20 / 25"},
        {"a default weight",
         [](pe_handle *h) { static_cast<pe_weight *>(cl_list2_element_get_data(h->weight_defaults->first))->value = 2; },
         "defaults weight mem: value 1 / 2"},
        {"a package weight", [&](pe_handle *h) { pe_lookup_weight_by_name(pkg(h, 1)->weights, "mem")->value = 4; },
         "package a weight mem: value 3 / 4"},
        {"a node order", [&](pe_handle *h) { node(pkg(h, 1), 1)->order = 3; }, "package a node 2: order 2 / 3"},
        {"a node state", [&](pe_handle *h) { node(pkg(h, 2), 0)->state = PE_RUNNING; }, "package b node 1: state 1 / 5"},
        {"a dependency's node status",
         [&](pe_handle *h) {
             reinterpret_cast<pe_dep_node_status *>(
                 reinterpret_cast<pe_dependee *>(pkg(h, 1)->dependees.first)->node_status.first)
                 ->satisfied = 1;
         },
         "package a dependency a_on_b status 1: satisfied 0 / 1"},
        {"a priority", [&](pe_handle *h) { pkg(h, 2)->priority = 5; }, "package b: priority 1 / 5"},
        {"the priority order",
         [](pe_handle *h) { std::swap(h->pri_sorted_pkgs[0], h->pri_sorted_pkgs[1]); }, "handle: priority order"},
    };
    model ref;
    build(ref);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.plant);
        model other;
        build(other);
        ASSERT_EQ(pe_test::model_differences(ref.h, other.h), std::vector<std::string>{});
        r.change(other.h);
        std::vector<std::string> d = pe_test::model_differences(ref.h, other.h);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].compare(0, r.named.size(), r.named), 0) << d[0];
    }
}

TEST(PeModel, NodeListQueriesAndCounters)
{
    model m;
    pe_pkg *p = m.pkg(1, "p");
    pe_pkg_node *n1 = m.pnode(p, 1, PE_DOWN, 1, 0);
    pe_pkg_node *n2 = m.pnode(p, 2, PE_RUNNING, 2, 1);
    pe_pkg_node *n3 = m.pnode(p, 3, PE_HALTING, 3, 1);
    n3->detached_flag = 1;
    n2->is_run_locked = 1;
    EXPECT_EQ(pe_get_num_pkg_available_nodes(p, nullptr), 2);
    EXPECT_EQ(pe_get_num_pkg_available_not_detached_nodes(p, nullptr), 1);
    EXPECT_EQ(pe_get_num_pkg_eligible_nodes(p, nullptr), 2);
    EXPECT_EQ(pe_get_num_pkg_run_locked_nodes(p), 1);
    EXPECT_EQ(pe_find_first_eligible_node(&p->node_list, nullptr), n2);
    EXPECT_EQ(pe_is_node_eligible(&p->node_list, 3, nullptr), 1);
    EXPECT_EQ(pe_is_node_eligible(&p->node_list, 9, nullptr), 0);

    EXPECT_EQ(pe_get_current_pkg_state(p, 3, nullptr), PE_HALTING);
    EXPECT_EQ(pe_get_current_running_node(p), n2);
    EXPECT_EQ(pe_get_current_non_down_node(p, nullptr), n2);
    EXPECT_EQ(pe_get_current_node_in_state(p, PE_HALTING), n3);
    EXPECT_EQ(pe_get_current_node_in_state(p, PE_FAILING), nullptr);
    n2->next_state = PE_RELOCATE_WAIT;
    EXPECT_EQ(pe_get_current_non_down_node(p, nullptr), n3);

    log_capture cap;
    EXPECT_EQ(pe_make_node_ineligible(p, 2, cap.handle()), n2);
    EXPECT_EQ(n2->is_eligible, 0);
    EXPECT_EQ(pe_make_node_ineligible(p, 9, cap.handle()), nullptr);
    EXPECT_EQ(cap.count("pe_make_node_ineligible: Making node 2 ineligible for pkg p\n"), 1);
    EXPECT_EQ(cap.lines().size(), 1u);

    n1->is_eligible = n2->is_eligible = 1;
    pe_make_all_nodes_ineligible_except(&p->node_list, 2);
    EXPECT_EQ(n1->is_eligible + n2->is_eligible * 10 + n3->is_eligible * 100, 10);
    pe_make_all_nodes_ineligible(&p->node_list);
    EXPECT_EQ(pe_get_num_eligible_nodes(&p->node_list, nullptr), 0);
}

TEST(PeModel, CloneCopiesPackagesOnly)
{
    model m;
    m.node(1, "n1", {{"mem", 10}});
    pe_pkg *a = m.pkg(1, "a", PE_FAILOVER_PKG, 4);
    pe_pkg *b = m.pkg(2, "b", PE_MULTI_NODE_PKG);
    a->failback_policy = PE_FAILBACK_AUTOMATIC;
    a->maintenance_flag = 1;
    a->detached_flag = 1;
    a->global_state = PE_RUNNING;
    a->is_ha = 1;
    m.weight(a, "mem", 3);
    m.pnode(a, 1, PE_DOWN);
    pe_pkg_node *a2 = m.pnode(a, 2, PE_RUNNING);
    a2->maintenance_flag = a2->detached_flag = 1;
    a2->site_id = 5;
    a2->halter_id = 2;
    a2->halter_pkg_name = hm_strdup("b");
    a->fop_owner = a2;
    pe_dependee *d = m.dep(a, b);
    m.status(d, 2, 1);
    pe_set_load_balancing(m.h, 1);
    ASSERT_EQ(m.setup(), 0);

    pe_handle *c = pe_clone_handle(m.h, nullptr);
    EXPECT_EQ(c->setup_status, PE_HANDLE_NONE);
    EXPECT_EQ(c->load_balancing, 0);
    EXPECT_EQ(cl_list2_size(c->cl_nodes), 0);
    EXPECT_EQ(cl_list2_size(c->weight_defaults), 0);
    ASSERT_EQ(c->pkgs->count, 2);
    pe_pkg *ca = pe_lookup_pkg_by_name(c->pkgs, "a");
    EXPECT_EQ(reinterpret_cast<pe_pkg *>(c->pkgs->first), ca); // same order
    EXPECT_NE(ca, a);
    EXPECT_EQ(ca->priority, 4u);
    EXPECT_EQ(ca->failback_policy, PE_FAILBACK_AUTOMATIC);
    EXPECT_EQ(ca->maintenance_flag, 1);
    EXPECT_EQ(ca->global_state, PE_RUNNING);
    EXPECT_EQ(ca->is_ha, 1);
    EXPECT_EQ(ca->detached_flag, 0);
    EXPECT_EQ(cl_list2_size(ca->weights), 0);
    EXPECT_EQ(ca->pe_private, nullptr);
    // The owner points at the copy's own record of the same node.
    pe_pkg_node *ca2 = pe_lookup_pkg_node(ca, 2, nullptr);
    ASSERT_NE(ca2, nullptr);
    EXPECT_NE(ca2, a2);
    EXPECT_EQ(ca->fop_owner, ca2);
    EXPECT_EQ(ca2->state, PE_RUNNING);
    EXPECT_EQ(ca2->maintenance_flag, 0);
    EXPECT_EQ(ca2->detached_flag, 0);
    EXPECT_EQ(ca2->site_id, 0);
    ASSERT_NE(ca2->halter_pkg_name, nullptr);
    EXPECT_NE(ca2->halter_pkg_name, a2->halter_pkg_name);
    EXPECT_STREQ(ca2->halter_pkg_name, "b");
    pe_dependee *cd = reinterpret_cast<pe_dependee *>(ca->dependees.first);
    EXPECT_EQ(cd->dependee_pep, nullptr);
    EXPECT_EQ(cd->dependency_id, d->dependency_id);
    EXPECT_STREQ(cd->dependency_name, "a_on_b");
    EXPECT_EQ(cd->node_status.count, 1);
    // The copy sets up and evaluates on its own.
    EXPECT_EQ(pe_setup_handle(c, nullptr), 0);
    EXPECT_EQ(cd->dependee_pep, pe_lookup_pkg_by_name(c->pkgs, "b"));
    pe_destroy_handle(c, nullptr);
}

TEST(PeModel, RelatedPackagesListEachPackageOnce)
{
    // top requires mid1 and mid2, both require base; solo stands alone.
    model m;
    pe_pkg *top = m.pkg(1, "top"), *mid1 = m.pkg(2, "mid1"), *mid2 = m.pkg(3, "mid2"),
           *base = m.pkg(4, "base"), *solo = m.pkg(5, "solo");
    m.dep(top, mid1);
    m.dep(top, mid2);
    m.dep(mid1, base);
    m.dep(mid2, base);
    m.dep(solo, base, PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_ALL_NODES);
    ASSERT_EQ(m.setup(), 0);

    struct related_case {
        std::vector<const pe_pkg *> in;
        int flag;
        const char *out;
    };
    const related_case cases[] = {
        {{top}, PE_GET_RELATED_FOR_RUN, "top mid1 base mid2"},
        {{mid2, top, mid2}, PE_GET_RELATED_FOR_RUN, "mid2 base top mid1"},
        {{solo}, PE_GET_RELATED_FOR_RUN, "solo"},
        {{base}, PE_GET_RELATED_FOR_HALT, "base mid1 top mid2"},
        {{mid2, solo}, PE_GET_RELATED_FOR_HALT, "mid2 top solo"},
    };
    for (const auto &c : cases) {
        cl_list *in = entries(c.in);
        cl_list *out = pe_get_related_pkgs(m.h, in, c.flag, nullptr);
        EXPECT_EQ(entry_names(out), c.out);
        pe_destroy_pkg_list_entry_list(out, nullptr);
        pe_destroy_pkg_list_entry_list(in, nullptr);
    }

    // The list-based walk agrees and stops at packages already listed.
    cl_list list{};
    pe_get_predecessors_deep(mid1, &list, nullptr);
    pe_get_predecessors_deep(top, &list, nullptr);
    EXPECT_EQ(entry_names(&list), "mid1 base top mid2");
    pe_destroy_pkg_list_entry_list2(&list, 0, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST(PeModel, ActionsHoldCopiesOfPackageNodes)
{
    pe_pkg_node *n = pe_create_pkg_node(nullptr);
    n->node_id = 3;
    n->state = PE_RUNNING;
    n->next_state = PE_HALTING;
    n->halter_pkg_name = hm_strdup("x");
    pe_pkg_action *a = pe_create_pkg_action(nullptr);
    EXPECT_EQ(a->pkg_id, 0);
    pe_add_instance_action(a, n, nullptr);
    pe_destroy_pkg_node(n, nullptr);
    ASSERT_EQ(a->instance_actions.count, 1);
    auto *inst = reinterpret_cast<pe_pkg_node *>(a->instance_actions.first);
    EXPECT_EQ(inst->node_id, 3);
    EXPECT_EQ(inst->next_state, PE_HALTING);
    EXPECT_STREQ(inst->halter_pkg_name, "x");
    auto *list = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    cl_list_enqueue(list, a);
    pe_destroy_pkg_action_list(list, nullptr);
}

TEST(PeModel, NodeAndWeightListsAreAdoptedWhole)
{
    model m;
    cl_list2 *nodes = cl_list2_create();
    cl_list2_element_create(nodes, pe_create_cl_node(1, "n1", nullptr));
    pe_add_cl_node_list(m.h, nodes, nullptr);
    EXPECT_EQ(m.h->cl_nodes, nodes);
    cl_list2 *weights = cl_list2_create();
    cl_list2_element_create(weights, pe_create_weight("w", 1, nullptr));
    pe_add_weight_default_list(m.h, weights, nullptr);
    EXPECT_EQ(m.h->weight_defaults, weights);
    pe_cl_node *n1 = pe_lookup_cl_node_by_id(m.h->cl_nodes, 1);
    pe_remove_cl_node(m.h, n1);
    EXPECT_EQ(cl_list2_size(m.h->cl_nodes), 0);
    pe_destroy_cl_node(n1);
}

TEST(PeModelDeathTest, MisuseIsAnAssertion)
{
    struct misuse {
        const char *what;
        void (*run)();
        const char *expr;
    };
    const misuse cases[] = {
        {"adding to a set-up handle",
         [] {
             model m;
             m.pkg(1, "a");
             m.setup();
             m.pkg(2, "b");
         },
         "handle->setup_status == PE_HANDLE_NONE"},
        {"node id 0 in a look-up",
         [] {
             model m;
             pe_lookup_pkg_node(m.pkg(1, "a"), 0, nullptr);
         },
         "node_id > 0"},
        {"state of a node the package lacks",
         [] {
             model m;
             pe_get_current_pkg_state(m.pkg(1, "a"), 4, nullptr);
         },
         "pnode != NULL"},
        {"replacing a node list that is not empty",
         [] {
             model m;
             m.node(1, "n1");
             pe_add_cl_node_list(m.h, cl_list2_create(), nullptr);
         },
         "handle->cl_nodes != NULL && cl_list2_size\\(handle->cl_nodes\\) == 0"},
        {"an unknown related-package flag",
         [] {
             model m;
             m.pkg(1, "a");
             m.setup();
             cl_list empty{};
             pe_get_related_pkgs(m.h, &empty, 2, nullptr);
         },
         "flag == PE_GET_RELATED_FOR_HALT"},
        {"removing a node not in the handle",
         [] {
             model m;
             pe_remove_cl_node(m.h, pe_create_cl_node(1, "n1", nullptr));
         },
         "element != NULL"},
    };
    for (const auto &c : cases)
        EXPECT_DEATH(
            {
                cl_flog_global_setup_fp(stderr, 0, 6);
                c.run();
            },
            std::string("Assertion failed: ") + c.expr)
            << c.what;
}

} // namespace
