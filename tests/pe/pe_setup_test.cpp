// Handle setup: node and capacity index, default weights, dependency links,
// predecessor order, time slots, priority order, and the input errors that
// come back to the caller.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pe/support/pe_fixture.h"

namespace {

using pe_test::log_capture;
using pe_test::model;

void drop_weight(cl_list2 *weights, const char *name)
{
    pe_weight *w = pe_lookup_weight_by_name(weights, name);
    ASSERT_NE(w, nullptr);
    cl_list2_element *e = cl_list2_find_data(weights, w);
    cl_list2_element_delete(&e);
    pe_destroy_weight(w);
}

std::string pred_order(const model &m)
{
    return model::names(m.h->pred_sorted_pkgs, m.h->pred_sorted_count);
}

std::string pri_order(const model &m)
{
    return model::names(m.h->pri_sorted_pkgs, m.h->pri_sorted_count);
}

TEST(PeSetup, ChainGivesPredecessorOrderAndTimeSlots)
{
    model m;
    pe_pkg *a = m.pkg(1, "A"), *b = m.pkg(2, "B"), *c = m.pkg(3, "C");
    m.dep(a, b);
    m.dep(b, c);
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(m.h->setup_status, PE_HANDLE_SETUP_DONE);
    EXPECT_EQ(pred_order(m), "C B A");
    EXPECT_EQ(a->pe_private->time_slot, 3);
    EXPECT_EQ(b->pe_private->time_slot, 2);
    EXPECT_EQ(c->pe_private->time_slot, 1);
    // Links in both directions.
    pe_dependee *ab = reinterpret_cast<pe_dependee *>(a->dependees.first);
    EXPECT_EQ(ab->dependee_pep, b);
    EXPECT_EQ(ab->dependent_pep, a);
    ASSERT_EQ(b->pe_private->dependents.count, 1);
    auto *dep = reinterpret_cast<pe_dependent *>(b->pe_private->dependents.first);
    EXPECT_EQ(dep->succ_pkgp, a);
    EXPECT_EQ(dep->depp, ab);
    // Without priorities the priority order follows the time slots.
    EXPECT_EQ(pri_order(m), "C B A");
}

TEST(PeSetup, PredecessorOrderOfBranchesAndExclusions)
{
    // X requires P and Q (in that order); Y requires Q; Z excludes X.
    // Leaves in list order: X, Y, Z. Exclusions are linked, not ordered.
    model m;
    pe_pkg *x = m.pkg(1, "X"), *y = m.pkg(2, "Y"), *p = m.pkg(3, "P"),
           *q = m.pkg(4, "Q"), *z = m.pkg(5, "Z");
    m.dep(x, p);
    m.dep(x, q);
    m.dep(y, q);
    m.dep(z, x, PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_SAME_NODE);
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(pred_order(m), "P Q X Y Z");
    EXPECT_EQ(x->pe_private->dependents.count, 1); // Z's exclusion
    EXPECT_EQ(z->pe_private->time_slot, 1);
    EXPECT_EQ(y->pe_private->time_slot, 2);
}

TEST(PeSetup, EmptyHandleStaysUnsetAndSecondSetupChangesNothing)
{
    model empty;
    EXPECT_EQ(empty.setup(), 0);
    EXPECT_EQ(empty.h->setup_status, PE_HANDLE_NONE);
    EXPECT_EQ(empty.h->pred_sorted_pkgs, nullptr);
    EXPECT_EQ(empty.h->pri_sorted_pkgs, nullptr);

    model m;
    m.node(1, "n1", {{"mem", 10}});
    pe_pkg *a = m.pkg(1, "A");
    m.pkg(2, "B");
    pe_add_weight_default(m.h, "mem", 1, nullptr);
    ASSERT_EQ(m.setup(), 0);
    pe_pkg **pred = m.h->pred_sorted_pkgs, **pri = m.h->pri_sorted_pkgs;
    pe_private *priv = a->pe_private;
    log_capture cap;
    EXPECT_EQ(pe_setup_handle(m.h, cap.handle()), 0);
    EXPECT_EQ(m.h->pred_sorted_pkgs, pred);
    EXPECT_EQ(m.h->pri_sorted_pkgs, pri);
    EXPECT_EQ(a->pe_private, priv);
    EXPECT_EQ(cl_list2_size(a->weights), 1);
    EXPECT_EQ(cap.count("Completed handle setup"), 0);
}

TEST(PeSetup, DefaultWeightsSkipSystemMultiNodeAndMinPackagePackages)
{
    model m;
    m.node(1, "n1", {{"mem", 100}, {"cpu", 8}});
    pe_pkg *fo = m.pkg(1, "fo");
    pe_pkg *smn = m.pkg(2, "smn", PE_SYSTEM_MULTI_NODE_PKG);
    pe_pkg *minpkg = m.pkg(3, "minpkg", PE_FAILOVER_PKG, 0, PE_MIN_PACKAGE_NODE);
    pe_pkg *own = m.pkg(4, "own");
    m.weight(own, "mem", 7);
    pe_add_weight_default(m.h, "mem", 2, nullptr);
    pe_add_weight_default(m.h, "cpu", 1, nullptr);
    ASSERT_EQ(m.setup(), 0);

    EXPECT_EQ(cl_list2_size(smn->weights), 0);
    EXPECT_EQ(cl_list2_size(minpkg->weights), 0);
    ASSERT_EQ(cl_list2_size(fo->weights), 2);
    EXPECT_EQ(pe_lookup_weight_by_name(fo->weights, "mem")->value, 2.0f);
    // A package's own weight wins over the default of its name.
    ASSERT_EQ(cl_list2_size(own->weights), 2);
    EXPECT_EQ(pe_lookup_weight_by_name(own->weights, "mem")->value, 7.0f);
    // Weights take the cap_id of their capacity.
    EXPECT_EQ(pe_lookup_weight_by_name(own->weights, "mem")->cap_id, 0);
    EXPECT_EQ(pe_lookup_weight_by_name(own->weights, "cpu")->cap_id, 1);
}

TEST(PeSetup, CapacityIdsAndNodeIndex)
{
    model m;
    pe_cl_node *n1 = m.node(1, "n1", {{"a", 1}, {"b", 2}});
    pe_cl_node *n2 = m.node(128, "n128", {{"b", 3}, {"c", 4}, {"d", -1}});
    m.pkg(1, "p");
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(m.h->num_caps, 4); // the same name on two nodes counts once
    EXPECT_EQ(m.h->cl_node_ptrs[0], n1);
    EXPECT_EQ(m.h->cl_node_ptrs[127], n2);
    EXPECT_EQ(n2->caps[0], nullptr); // n2 has no "a"
    ASSERT_NE(n2->caps[1], nullptr);
    EXPECT_STREQ(n2->caps[1]->name, "b");
    EXPECT_STREQ(n2->caps[3]->name, "d");
    EXPECT_STREQ(pe_lookup_node_name(m.h, 128, nullptr), "n128");
    EXPECT_EQ(pe_lookup_node_name2(m.h, 2, nullptr), nullptr);
}

// A failing setup changes nothing, logs why, and the same handle sets up
// once the input is mended.
TEST(PeSetup, ConfigurationErrorsComeBackToTheCaller)
{
    struct error_case {
        const char *what;
        int err;
        const char *line;
    };
    const error_case cases[] = {
        {"fifth capacity", E2BIG, "Too many node capacities defined e. It exceeds max 4"},
        {"weight without capacity", EINVAL, "No node capacity defined for package weight disk"},
        {"default weight without capacity", EINVAL,
         "No node capacity defined for package weight net"},
        {"unknown dependee", ENOENT, "Failed to find dependee package 99 for package 2"},
        {"cycle reached from a leaf", ELOOP, "depth_first: Circular dependency"},
        {"cycle without leaf", ELOOP, "depth_first: Circular dependency"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string what = c.what;
        model m;
        pe_cl_node *n = m.node(1, "n1", {{"a", 1}, {"b", 1}});
        pe_pkg *p1 = m.pkg(1, "p1"), *p2 = m.pkg(2, "p2"), *p3 = m.pkg(3, "p3");
        m.pnode(p1, 1);
        pe_dependee *bad = nullptr;
        if (what == "fifth capacity") {
            m.node(2, "n2", {{"a", 1}, {"c", 1}, {"d", 1}, {"e", 1}});
        } else if (what == "weight without capacity") {
            m.weight(p2, "disk", 1);
        } else if (what == "default weight without capacity") {
            pe_add_weight_default(m.h, "net", 1, nullptr);
        } else if (what == "unknown dependee") {
            bad = m.dep(p2, p1);
            bad->dependee_id = 99;
        } else if (what == "cycle reached from a leaf") {
            m.dep(p1, p2); // p1 -> p2 -> p3 -> p2
            m.dep(p2, p3);
            bad = m.dep(p3, p2);
        } else {
            m.dep(p1, p2); // p1 -> p2 -> p1, p3 alone
            bad = m.dep(p2, p1);
        }
        log_capture cap;
        errno = 0;
        EXPECT_EQ(pe_setup_handle(m.h, cap.handle()), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(cap.count(c.line), 1) << cap.all();
        EXPECT_EQ(m.h->setup_status, PE_HANDLE_NONE);
        EXPECT_EQ(m.h->pred_sorted_pkgs, nullptr);
        EXPECT_EQ(p1->pe_private, nullptr);
        EXPECT_EQ(cl_list2_size(p1->weights), 0);
        EXPECT_EQ(n->caps[0], nullptr);

        // Mend the input and set up again.
        if (what == "fifth capacity") {
            pe_cl_node *n2 = pe_lookup_cl_node_by_id(m.h->cl_nodes, 2);
            pe_remove_cl_node(m.h, n2);
            pe_destroy_cl_node(n2);
        } else if (what == "weight without capacity") {
            drop_weight(p2->weights, "disk");
        } else if (what == "default weight without capacity") {
            drop_weight(m.h->weight_defaults, "net");
        } else {
            pe_pkg *owner = what == "cycle reached from a leaf" ? p3 : p2;
            cl_list_remove(&owner->dependees, bad);
            pe_destroy_dependee(bad, nullptr);
        }
        EXPECT_EQ(m.setup(), 0);
        EXPECT_EQ(m.h->setup_status, PE_HANDLE_SETUP_DONE);
        EXPECT_EQ(m.h->pred_sorted_count, 3);
    }
}

TEST(PeSetup, UnsupportedDependenciesComeBackToTheCaller)
{
    const int FO = PE_FAILOVER_PKG, MN = PE_MULTI_NODE_PKG, SMN = PE_SYSTEM_MULTI_NODE_PKG;
    const int REQ = PE_REQUIRED_DEPENDENCY, EXCL = PE_EXCLUSION_DEPENDENCY;
    const struct {
        int succ_type, pred_type, cond, location;
        bool ok;
    } cases[] = {
        {FO, FO, REQ, PE_DEP_LOC_SAME_NODE, true},
        {FO, FO, REQ, PE_DEP_LOC_DIFFERENT_NODE, true},
        {FO, FO, REQ, PE_DEP_LOC_ANY_NODE, true},
        {FO, FO, REQ, PE_DEP_LOC_ALL_NODES, false},
        {FO, SMN, REQ, PE_DEP_LOC_SAME_NODE, true},
        {MN, MN, REQ, PE_DEP_LOC_SAME_NODE, true},
        {FO, MN, REQ, PE_DEP_LOC_ANY_NODE, false},
        {MN, FO, REQ, PE_DEP_LOC_SAME_NODE, false},
        {FO, FO, EXCL, PE_DEP_LOC_SAME_NODE, true},
        {MN, FO, EXCL, PE_DEP_LOC_ALL_NODES, true},
        {FO, FO, EXCL, PE_DEP_LOC_ANY_NODE, false},
        {FO, MN, EXCL, PE_DEP_LOC_SAME_NODE, false},
        {FO, FO, 3, PE_DEP_LOC_SAME_NODE, false},
        {FO, FO, REQ, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.succ_type << " on " << c.pred_type << " cond "
                                        << c.cond << " loc " << c.location);
        model m;
        pe_pkg *pred = m.pkg(1, "pred", c.pred_type);
        pe_pkg *succ = m.pkg(2, "succ", c.succ_type);
        m.dep(succ, pred, c.cond, c.location);
        log_capture cap;
        errno = 0;
        EXPECT_EQ(pe_setup_handle(m.h, cap.handle()), c.ok ? 0 : -1);
        EXPECT_EQ(errno, c.ok ? 0 : EINVAL);
        EXPECT_EQ(cap.count("Unsupported dependency succ_on_pred of package succ on "
                            "package pred"),
                  c.ok ? 0 : 1);
        EXPECT_EQ(m.h->setup_status, c.ok ? PE_HANDLE_SETUP_DONE : PE_HANDLE_NONE);
    }
}

// ---- Priority order ---------------------------------------------------------

struct pkg_spec {
    const char *name;
    unsigned priority;
    float weight;          // first weight; 0 for none
    const char *req;       // a package it requires (same node), or NULL
    int policy = PE_CONFIGURED_NODE;
};

// Builds the packages in the order given (ids from 1), one capacity "w".
void build(model &m, const std::vector<pkg_spec> &specs, int load_balancing)
{
    m.node(1, "n1", {{"w", 1000}});
    int id = 1;
    for (const auto &s : specs) {
        pe_pkg *p = m.pkg(id++, s.name, PE_FAILOVER_PKG, s.priority, s.policy);
        if (s.weight != 0)
            m.weight(p, "w", s.weight);
    }
    for (const auto &s : specs)
        if (s.req)
            m.dep(m.find(s.name), m.find(s.req));
    pe_set_load_balancing(m.h, load_balancing);
}

TEST(PeSetup, PriorityOrder)
{
    struct order_case {
        const char *what;
        std::vector<pkg_spec> pkgs;
        int lb;
        const char *order;
    };
    const order_case cases[] = {
        {"stronger priority first, none last",
         {{"a", 3, 0, nullptr}, {"b", 1, 0, nullptr}, {"c", 0, 0, nullptr},
          {"d", 2, 0, nullptr}},
         0, "b d a c"},
        {"priority before time slot",
         {{"q", 5, 0, "r"}, {"r", 0, 0, nullptr}}, 0, "q r"},
        {"then smaller time slot",
         {{"x", 0, 0, "y"}, {"y", 0, 0, nullptr}, {"z", 0, 0, nullptr}}, 0, "y z x"},
        {"then name", {{"b", 0, 0, nullptr}, {"a", 0, 0, nullptr}, {"c", 0, 0, nullptr}},
         0, "a b c"},
        {"weights ignored without load balancing",
         {{"a", 0, 1, nullptr}, {"b", 0, 5, nullptr}}, 0, "a b"},
        {"larger weight first with load balancing",
         {{"a", 0, 1, nullptr}, {"b", 0, 5, nullptr}}, 1, "b a"},
        {"successors' weights count with load balancing",
         {{"m", 0, 1, nullptr}, {"z", 0, 10, "m"}, {"k", 0, 5, nullptr}}, 1, "m k z"},
        {"successors' weights not counted without it",
         {{"m", 0, 1, nullptr}, {"z", 0, 10, "m"}, {"k", 0, 5, nullptr}}, 0, "k m z"},
        {"min_package_node packages are left out",
         {{"a", 0, 0, nullptr}, {"mp", 4, 0, nullptr, PE_MIN_PACKAGE_NODE},
          {"b", 0, 0, nullptr}},
         0, "a b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        model m;
        build(m, c.pkgs, c.lb);
        ASSERT_EQ(m.setup(), 0);
        EXPECT_EQ(pri_order(m), c.order);
    }
}

TEST(PeSetup, SuccessorWeightCountsASharedSuccessorOnce)
{
    // top <- l, r <- bottom (diamond): top's successor weight is
    // 1 + 2 + 4 + 3 = 10, below a's 11.5; counting bottom twice would
    // give 14 and put top first.
    model m;
    m.node(1, "n1", {{"w", 1000}});
    pe_pkg *top = m.pkg(1, "top"), *l = m.pkg(2, "l"), *r = m.pkg(3, "r"),
           *bottom = m.pkg(4, "bottom"), *a = m.pkg(5, "a");
    m.weight(top, "w", 1);
    m.weight(l, "w", 2);
    m.weight(r, "w", 3);
    m.weight(bottom, "w", 4);
    m.weight(a, "w", 11.5f);
    m.dep(l, top);
    m.dep(r, top);
    m.dep(bottom, l);
    m.dep(bottom, r);
    pe_set_load_balancing(m.h, 1);
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(pri_order(m), "a top r l bottom");
}

TEST(PeSetup, MinPackageNodePackagesCountInPriorityTotalAndPredecessorOrder)
{
    model m;
    build(m,
          {{"a", 2, 0, nullptr}, {"mp", 4, 0, nullptr, PE_MIN_PACKAGE_NODE},
           {"b", 0, 0, nullptr}},
          0);
    ASSERT_EQ(m.setup(), 0);
    EXPECT_EQ(m.h->num_priority_pkgs, 2);
    EXPECT_EQ(m.h->pri_sorted_count, 2);
    EXPECT_EQ(m.h->pred_sorted_count, 3);

    model only_min;
    build(only_min, {{"mp", 0, 0, nullptr, PE_MIN_PACKAGE_NODE}}, 0);
    ASSERT_EQ(only_min.setup(), 0);
    EXPECT_EQ(only_min.h->pri_sorted_pkgs, nullptr);
    EXPECT_EQ(only_min.h->pri_sorted_count, 0);
}

TEST(PeSetup, ComparePriorities)
{
    model m;
    pe_pkg *none1 = m.pkg(1, "n1"), *none2 = m.pkg(2, "n2");
    pe_pkg *p1 = m.pkg(3, "p1", PE_FAILOVER_PKG, 1);
    pe_pkg *p7 = m.pkg(4, "p7", PE_FAILOVER_PKG, 7);
    const struct {
        pe_pkg *a, *b;
        int result;
    } cases[] = {
        {none1, none2, 0}, {none1, p7, -1}, {p7, none1, 1}, {p1, p7, 1}, {p7, p1, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pe_compare_pkg_priorities(c.a, c.b, nullptr), c.result)
            << c.a->name << " vs " << c.b->name;
}

TEST(PeSetupDeathTest, EqualPrioritiesAreAnAssertion)
{
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            model m;
            build(m, {{"a", 3, 0, nullptr}, {"b", 3, 0, nullptr}}, 0);
            m.setup();
        },
        "Assertion failed: pkgp1->priority != pkgp2->priority");
}

TEST(PeSetupDeathTest, NodeIdAbove128IsAnAssertion)
{
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            model m;
            m.node(129, "n129");
            m.pkg(1, "p");
            m.setup();
        },
        "Assertion failed: cl_node->id <= PE_MAX_NODE_NUM");
}

// The priority order against a plain reference: a total order by priority,
// time slot, successor weight (with load balancing) and name, computed
// independently of the engine on random dependency graphs.
struct ref_pkg {
    std::string name;
    unsigned priority;
    int weight;
    std::vector<int> preds; // indexes of required packages
};

int ref_slot(const std::vector<ref_pkg> &pkgs, int i)
{
    int slot = 0;
    for (int p : pkgs[i].preds)
        slot = std::max(slot, ref_slot(pkgs, p));
    return slot + 1;
}

void ref_succs(const std::vector<ref_pkg> &pkgs, int i, std::vector<bool> &seen)
{
    if (seen[i])
        return;
    seen[i] = true;
    for (int j = 0; j < int(pkgs.size()); j++)
        for (int p : pkgs[j].preds)
            if (p == i)
                ref_succs(pkgs, j, seen);
}

std::vector<std::string> ref_order(const std::vector<ref_pkg> &pkgs, bool lb)
{
    struct key {
        unsigned pri;
        int slot;
        int weight;
        std::string name;
    };
    std::vector<key> keys;
    for (int i = 0; i < int(pkgs.size()); i++) {
        std::vector<bool> seen(pkgs.size());
        ref_succs(pkgs, i, seen);
        int w = 0;
        for (int j = 0; j < int(pkgs.size()); j++)
            if (seen[j])
                w += pkgs[j].weight;
        keys.push_back({pkgs[i].priority ? pkgs[i].priority : ~0u, ref_slot(pkgs, i),
                        lb ? -w : 0, pkgs[i].name});
    }
    std::sort(keys.begin(), keys.end(), [](const key &a, const key &b) {
        return std::tie(a.pri, a.slot, a.weight, a.name) <
               std::tie(b.pri, b.slot, b.weight, b.name);
    });
    std::vector<std::string> out;
    for (auto &k : keys)
        out.push_back(k.name);
    return out;
}

std::vector<std::string> engine_order(const model &m)
{
    std::vector<std::string> out;
    for (int i = 0; i < m.h->pri_sorted_count; i++)
        out.push_back(m.h->pri_sorted_pkgs[i]->name);
    return out;
}

TEST(PeSetup, PriorityOrderMatchesReferenceOnRandomGraphs)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        int n = 2 + int(rng() % 25);
        bool lb = rng() % 2;
        std::vector<unsigned> pris;
        for (int i = 0; i < n; i++)
            pris.push_back(i + 1);
        std::shuffle(pris.begin(), pris.end(), rng);
        std::vector<ref_pkg> pkgs(n);
        for (int i = 0; i < n; i++) {
            pkgs[i].name = "p" + std::to_string(rng() % 1000) + "_" + std::to_string(i);
            pkgs[i].priority = rng() % 3 == 0 ? pris[i] : 0;
            pkgs[i].weight = int(rng() % 4);
            for (int j = 0; j < i; j++)
                if (rng() % 5 == 0)
                    pkgs[i].preds.push_back(j);
        }
        model m;
        m.node(1, "n1", {{"w", 1000}});
        std::vector<pe_pkg *> made;
        for (int i = 0; i < n; i++) {
            made.push_back(m.pkg(i + 1, pkgs[i].name.c_str(), PE_FAILOVER_PKG,
                                 pkgs[i].priority));
            if (pkgs[i].weight)
                m.weight(made[i], "w", float(pkgs[i].weight));
        }
        for (int i = 0; i < n; i++)
            for (int p : pkgs[i].preds)
                m.dep(made[i], made[p]);
        pe_set_load_balancing(m.h, lb);
        ASSERT_EQ(m.setup(), 0);

        std::vector<std::string> expected = ref_order(pkgs, lb);
        EXPECT_EQ(engine_order(m), expected);
        // A planted divergence is caught by the same comparison.
        std::vector<std::string> planted = expected;
        std::swap(planted.front(), planted.back());
        EXPECT_NE(engine_order(m), planted);

        // Every package stands after the packages it requires.
        std::vector<int> pos(n);
        for (int i = 0; i < m.h->pred_sorted_count; i++)
            pos[m.h->pred_sorted_pkgs[i]->id - 1] = i;
        for (int i = 0; i < n; i++)
            for (int p : pkgs[i].preds)
                EXPECT_LT(pos[p], pos[i]);
    }
}

// ---- Successor priorities ---------------------------------------------------

TEST(PeSetup, ValidateSuccessorPriority)
{
    struct succ_case {
        const char *what;
        unsigned pred_pri, succ_pri, succ2_pri;
        int location; // of succ on pred
        int valid;
    };
    const succ_case cases[] = {
        {"weaker any-node successor", 1, 2, 0, PE_DEP_LOC_ANY_NODE, 1},
        {"stronger any-node successor", 2, 1, 0, PE_DEP_LOC_ANY_NODE, 0},
        {"stronger different-node successor", 2, 1, 0, PE_DEP_LOC_DIFFERENT_NODE, 0},
        {"prioritised successor under unprioritised predecessor", 0, 3, 0,
         PE_DEP_LOC_ANY_NODE, 0},
        {"stronger same-node successor is not checked", 2, 1, 0, PE_DEP_LOC_SAME_NODE, 1},
        {"stronger successor of the successor", 2, 3, 1, PE_DEP_LOC_ANY_NODE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        model m;
        pe_pkg *pred = m.pkg(1, "pred", PE_FAILOVER_PKG, c.pred_pri);
        pe_pkg *succ = m.pkg(2, "succ", PE_FAILOVER_PKG, c.succ_pri);
        pe_pkg *succ2 = m.pkg(3, "succ2", PE_FAILOVER_PKG, c.succ2_pri);
        m.dep(succ, pred, PE_REQUIRED_DEPENDENCY, c.location);
        m.dep(succ2, succ);
        ASSERT_EQ(m.setup(), 0);
        log_capture cap;
        EXPECT_EQ(pe_validate_succ_priority(m.h, 0, cap.handle()), c.valid);
        EXPECT_EQ(cap.count("Invalid priority for package"), c.valid ? 0 : 1)
            << cap.all();
    }
}

TEST(PeSetupDeathTest, InvalidSuccessorPriorityStopsWhenAsked)
{
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 6);
            model m;
            pe_pkg *pred = m.pkg(1, "pred", PE_FAILOVER_PKG, 2);
            pe_pkg *succ = m.pkg(2, "succ", PE_FAILOVER_PKG, 1);
            m.dep(succ, pred, PE_REQUIRED_DEPENDENCY, PE_DEP_LOC_ANY_NODE);
            m.setup();
            pe_validate_succ_priority(m.h, 1, nullptr);
        },
        "Aborting: pe/pe_setup [0-9]+ \\(Invalid package priority specified\\)");
}

} // namespace
