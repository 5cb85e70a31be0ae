// Placement evaluation as a table of small models: where packages start,
// which halt or fail and why (owner not eligible, failback, capacity,
// dragged down by a stronger package), dependencies and exclusions,
// min_package_node loads, load balancing, detached and waiting packages.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pe/pe.h"
#include "pe/support/pe_fixture.h"

namespace {

using pe_test::model;

struct decided {
    int state;
    int reason;
    std::string halter;
    bool operator==(const decided &o) const
    {
        return state == o.state && reason == o.reason && halter == o.halter;
    }
};

std::string show(const std::map<std::string, decided> &m)
{
    std::string out;
    for (auto &[k, d] : m)
        out += k + "=" + pe_pkg_state_to_str(d.state, nullptr) + "/" +
               pe_pkg_halt_reason_to_str(d.reason, nullptr) + (d.halter.empty() ? "" : "/" + d.halter) +
               " ";
    return out;
}

// Evaluates once and collects every instance action as "pkg@node".
std::map<std::string, decided> evaluate(model &m, int *action_count = nullptr)
{
    std::map<std::string, decided> out;
    cl_list *actions = pe_eval_placement(m.h, nullptr);
    if (action_count)
        *action_count = actions ? actions->count : 0;
    if (!actions)
        return out;
    for (auto *a = reinterpret_cast<pe_pkg_action *>(actions->first); a; a = a->next) {
        const char *name = pe_pkg_id_to_name(m.h, a->pkg_id, nullptr);
        for (auto *i = reinterpret_cast<pe_pkg_node *>(a->instance_actions.first); i; i = i->next)
            out[std::string(name) + "@" + std::to_string(i->node_id)] = {
                i->next_state, i->halt_reason, i->halter_pkg_name ? i->halter_pkg_name : ""};
    }
    pe_destroy_pkg_action_list(actions, nullptr);
    return out;
}

// A failover package running on its owner node.
pe_pkg *running_on(model &m, int id, const char *name, int owner, std::vector<int> nodes,
                   unsigned priority = 0)
{
    pe_pkg *p = m.pkg(id, name, PE_FAILOVER_PKG, priority);
    for (int n : nodes) {
        pe_pkg_node *pn = m.pnode(p, n, n == owner ? PE_RUNNING : PE_DOWN);
        if (n == owner)
            p->fop_owner = pn;
    }
    p->global_state = PE_RUNNING;
    return p;
}

pe_pkg *down_on(model &m, int id, const char *name, std::vector<int> nodes, unsigned priority = 0,
                int policy = PE_CONFIGURED_NODE)
{
    pe_pkg *p = m.pkg(id, name, PE_FAILOVER_PKG, priority, policy);
    for (int n : nodes)
        m.pnode(p, n, PE_DOWN);
    p->global_state = PE_DOWN;
    return p;
}

void nodes(model &m, int count, std::vector<std::pair<const char *, float>> caps = {})
{
    for (int i = 1; i <= count; i++)
        m.node(i, ("n" + std::to_string(i)).c_str(), caps);
}

using M = std::map<std::string, decided>;
constexpr int NONE = PE_HALT_REASON_NONE;

TEST(PlacementEvaluation, DecisionsTable)
{
    struct row {
        const char *what;
        std::function<void(model &)> build;
        M expect;
    } rows[] = {
        {"running on an eligible owner: nothing to do",
         [](model &m) {
             nodes(m, 2);
             running_on(m, 1, "A", 1, {1, 2});
         },
         {}},
        {"owner not eligible: the package fails there",
         [](model &m) {
             nodes(m, 2);
             pe_lookup_pkg_node(running_on(m, 1, "A", 1, {1, 2}), 1, nullptr)->available = 0;
         },
         {{"A@1", {PE_FAILING, PE_HALT_REASON_OWNER_NOT_ELIGIBLE, ""}}}},
        {"owner not eligible with a running successor: failwait until the successor is down",
         [](model &m) {
             nodes(m, 2);
             pe_pkg *a = running_on(m, 1, "A", 1, {1, 2}, 1);
             pe_pkg *b = running_on(m, 2, "B", 1, {1, 2}, 2);
             m.dep(b, a);
             pe_lookup_pkg_node(a, 1, nullptr)->available = 0;
         },
         {{"A@1", {PE_FAIL_WAIT, PE_HALT_REASON_OWNER_NOT_ELIGIBLE, ""}},
          {"B@1", {PE_FAILING, PE_HALT_REASON_DEPENDENCY_NOT_MET, "A"}}}},
        {"configured_node: the first eligible node in the package's order",
         [](model &m) {
             nodes(m, 3);
             down_on(m, 1, "A", {1, 2, 3});
             pe_lookup_pkg_node(m.find("A"), 1, nullptr)->available = 0;
         },
         {{"A@2", {PE_STARTING, NONE, ""}}}},
        {"min_package_node: loads 2, 1, 1 choose node 2",
         [](model &m) {
             nodes(m, 3);
             running_on(m, 1, "X", 1, {1});
             running_on(m, 2, "Y", 1, {1});
             running_on(m, 3, "Z", 2, {2});
             running_on(m, 4, "W", 3, {3});
             down_on(m, 5, "M", {1, 2, 3}, 0, PE_MIN_PACKAGE_NODE);
         },
         {{"M@2", {PE_STARTING, NONE, ""}}}},
        {"min_package_node: a tie keeps the owner",
         [](model &m) {
             nodes(m, 3);
             running_on(m, 1, "X", 1, {1});
             running_on(m, 2, "Y", 1, {1});
             running_on(m, 3, "Z", 2, {2});
             pe_pkg *mp = running_on(m, 5, "M", 3, {1, 2, 3});
             mp->failover_policy = PE_MIN_PACKAGE_NODE;
         },
         {}},
        {"automatic failback with a priority: back to the primary node",
         [](model &m) {
             nodes(m, 2);
             pe_pkg *a = running_on(m, 1, "A", 2, {1, 2}, 1);
             a->failback_policy = PE_FAILBACK_AUTOMATIC;
         },
         {{"A@2", {PE_FAILING, PE_HALT_REASON_FAILBACK, ""}}}},
        {"automatic failback with a weight and no priority: never",
         [](model &m) {
             nodes(m, 2, {{"cpu", 10}});
             pe_pkg *a = running_on(m, 1, "A", 2, {1, 2});
             a->failback_policy = PE_FAILBACK_AUTOMATIC;
             m.weight(a, "cpu", 1);
         },
         {}},
        {"a same-node dependee is placed first; the dependent is refused where the pair does not fit",
         [](model &m) {
             nodes(m, 2, {{"cpu", 10}});
             pe_pkg *p = down_on(m, 1, "P", {1, 2}, 1);
             pe_pkg *s = down_on(m, 2, "S", {1, 2}, 2);
             m.weight(p, "cpu", 6);
             m.weight(s, "cpu", 6);
             m.dep(s, p);
         },
         {{"P@1", {PE_STARTING, NONE, ""}}}},
        {"same-node exclusion: the excluded package goes to another node",
         [](model &m) {
             nodes(m, 2);
             running_on(m, 1, "Q", 1, {1, 2}, 1);
             pe_pkg *e = down_on(m, 2, "E", {1, 2}, 2);
             m.dep(e, m.find("Q"), PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_SAME_NODE);
         },
         {{"E@2", {PE_STARTING, NONE, ""}}}},
        {"all-nodes exclusion: no node at all",
         [](model &m) {
             nodes(m, 2);
             running_on(m, 1, "Q", 1, {1, 2}, 1);
             pe_pkg *e = down_on(m, 2, "E", {1, 2}, 2);
             m.dep(e, m.find("Q"), PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_ALL_NODES);
         },
         {}},
        {"a weight equal to the remaining capacity fits; others there lose the node",
         [](model &m) {
             nodes(m, 1, {{"cpu", 10}});
             pe_pkg *a = down_on(m, 1, "A", {1}, 1);
             pe_pkg *b = running_on(m, 2, "B", 1, {1}, 2);
             m.weight(a, "cpu", 10);
             m.weight(b, "cpu", 1);
         },
         {{"A@1", {PE_STARTING, NONE, ""}},
          {"B@1", {PE_FAILING, PE_HALT_REASON_NODE_CAPACITY_LIMIT, ""}}}},
        {"a weight above the capacity is refused",
         [](model &m) {
             nodes(m, 1, {{"cpu", 10}});
             pe_pkg *a = down_on(m, 1, "A", {1}, 1);
             pe_pkg *b = running_on(m, 2, "B", 1, {1}, 2);
             m.weight(a, "cpu", 11);
             m.weight(b, "cpu", 1);
         },
         {}},
        {"a stronger package drags a weaker one down",
         [](model &m) {
             nodes(m, 1);
             pe_pkg *w = running_on(m, 1, "W", 1, {1}, 2);
             pe_pkg *s = down_on(m, 2, "S", {1}, 1);
             m.dep(s, w, PE_EXCLUSION_DEPENDENCY, PE_DEP_LOC_SAME_NODE);
         },
         {{"W@1", {PE_FAILING, PE_HALT_REASON_DRAGGED_DOWN, "S"}}}},
        {"load balancing: most remaining capacity, ties to the earlier node",
         [](model &m) {
             nodes(m, 3, {{"c", 10}});
             pe_set_load_balancing(m.h, 1);
             m.weight(running_on(m, 1, "X", 1, {1}), "c", 5);
             m.weight(down_on(m, 2, "A", {1, 2, 3}), "c", 1);
         },
         {{"A@2", {PE_STARTING, NONE, ""}}}},
        {"load balancing, unlimited capacity: the least used node",
         [](model &m) {
             nodes(m, 3, {{"c", -1}});
             pe_set_load_balancing(m.h, 1);
             m.weight(running_on(m, 1, "X", 1, {1}), "c", 5);
             m.weight(running_on(m, 2, "Y", 2, {2}), "c", 5);
             m.weight(down_on(m, 3, "A", {1, 2, 3}), "c", 1);
         },
         {{"A@3", {PE_STARTING, NONE, ""}}}},
        {"load balancing with a node of two capacities: node order",
         [](model &m) {
             m.node(1, "n1", {{"c", 10}, {"d", 10}});
             m.node(2, "n2", {{"c", 10}});
             pe_set_load_balancing(m.h, 1);
             m.weight(running_on(m, 1, "X", 1, {1}), "c", 9);
             m.weight(down_on(m, 2, "A", {1, 2}), "c", 1);
         },
         {{"A@1", {PE_STARTING, NONE, ""}}}},
        {"a detached package never starts",
         [](model &m) {
             nodes(m, 2);
             pe_pkg *a = down_on(m, 1, "A", {1, 2});
             a->detached_flag = 1;
             pe_lookup_pkg_node(a, 1, nullptr)->detached_flag = 1;
         },
         {}},
        {"a start_wait that cannot be placed goes down",
         [](model &m) {
             nodes(m, 1);
             pe_pkg *a = m.pkg(1, "A");
             m.pnode(a, 1, PE_START_WAIT, 1, 0);
             a->global_state = PE_START_WAIT;
         },
         {{"A@1", {PE_DOWN, PE_HALT_REASON_OWNER_NOT_ELIGIBLE, ""}}}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        model m;
        r.build(m);
        ASSERT_EQ(m.setup(), 0);
        M got = evaluate(m);
        EXPECT_EQ(got, r.expect) << "got " << show(got) << "\nwant " << show(r.expect);
    }
}

TEST(PlacementEvaluation, NoPackagesNoActions)
{
    pe_test::log_capture cap;
    model m;
    nodes(m, 1);
    EXPECT_EQ(pe_eval_placement(m.h, cap.handle()), nullptr);
    EXPECT_EQ(cap.count("WARNING: no packages configured"), 1);
}

TEST(PlacementEvaluation, NodeOrderFallbackIsLoggedOncePerEvaluation)
{
    pe_test::log_capture cap;
    model m;
    m.node(1, "n1", {{"c", 10}, {"d", 10}});
    m.node(2, "n2", {{"c", 10}});
    pe_set_load_balancing(m.h, 1);
    m.weight(down_on(m, 1, "A", {1, 2}), "c", 1);
    m.weight(down_on(m, 2, "B", {1, 2}), "c", 1);
    ASSERT_EQ(m.setup(), 0);
    cl_list *a = pe_eval_placement(m.h, cap.handle());
    pe_destroy_pkg_action_list(a, nullptr);
    EXPECT_EQ(cap.count("Load balancing needs exactly one capacity on every node"), 1);
}

} // namespace
