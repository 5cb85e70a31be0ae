// How long does one placement evaluation take for 300 packages on 2, 16
// and 64 nodes with 0, 1 and 4 capacities: in steady state (everything
// running where it should), after one node is lost, and with every package
// down (all restarting)? The package coordinator evaluates after every
// package event; the target is well under a millisecond per evaluation at
// 300 x 64 in steady state and after a node loss. The counter "passes"
// reports how many evaluate-and-apply passes the model needs to settle.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pe/pe.h"

namespace {

constexpr int PACKAGES = 300;
const char *const CAPS[] = {"mem", "cpu", "net", "io"};

enum scenario { STEADY = 0, NODE_LOST = 1, ALL_DOWN = 2 };

// 300 failover packages, every third with a priority, each on every node
// in a rotated order, weighing 1 against each capacity (capacities large
// enough for all of them).
pe_handle *build(int nodes, int caps)
{
    pe_handle *h = pe_create_handle(nullptr);
    for (int id = 1; id <= nodes; id++) {
        std::string name = "node" + std::to_string(id);
        pe_cl_node *node = pe_create_cl_node(uint8_t(id), name.c_str(), nullptr);
        for (int c = 0; c < caps; c++)
            cl_list2_element_create(node->capacities, pe_create_capacity(CAPS[c], 1000.0f, nullptr));
        pe_add_cl_node(h, node, nullptr);
    }
    for (int i = 0; i < PACKAGES; i++) {
        std::string name = "pkg" + std::to_string(i);
        pe_pkg *p = pe_create_pkg(i + 1, name.c_str(), nullptr);
        p->failover_policy = PE_CONFIGURED_NODE;
        if (i % 3 == 0)
            p->priority = unsigned(i + 1);
        for (int c = 0; c < caps; c++)
            cl_list2_element_create(p->weights, pe_create_weight(CAPS[c], 1.0f, nullptr));
        for (int node = 1; node <= nodes; node++) {
            pe_pkg_node *pn = pe_create_pkg_node(nullptr);
            pn->node_id = node;
            pn->order = unsigned((node - 1 + nodes - i % nodes) % nodes + 1);
            pn->available = 1;
            pn->state = PE_DOWN;
            cl_list_enqueue(&p->node_list, pn);
        }
        p->global_state = PE_DOWN;
        pe_add_pkg(h, p, nullptr);
    }
    pe_setup_handle(h, nullptr);
    return h;
}

void BM_EvalPlacement(benchmark::State &state)
{
    int nodes = int(state.range(0)), caps = int(state.range(1));
    auto sc = scenario(state.range(2));
    pe_handle *h = build(nodes, caps);
    int passes = 0;
    if (sc != ALL_DOWN) {
        // Settle first: every package running on its first node.
        for (passes = 0; passes < 10; passes++) {
            cl_list *a = pe_eval_placement(h, nullptr);
            if (!a)
                break;
            pe_apply_action_list_stable(h, a, nullptr);
            pe_destroy_pkg_action_list(a, nullptr);
        }
    }
    if (sc == NODE_LOST) {
        for (auto *p = reinterpret_cast<pe_pkg *>(h->pkgs->first); p; p = p->next)
            pe_lookup_pkg_node(p, 1, nullptr)->available = 0;
    }
    for (auto _ : state) {
        cl_list *a = pe_eval_placement(h, nullptr);
        benchmark::DoNotOptimize(a);
        pe_destroy_pkg_action_list(a, nullptr);
    }
    state.counters["passes_to_settle"] = passes;
    pe_destroy_handle(h, nullptr);
}

void args(benchmark::internal::Benchmark *b)
{
    for (int nodes : {2, 16, 64})
        for (int caps : {0, 1, 4})
            for (int sc : {STEADY, NODE_LOST, ALL_DOWN})
                b->Args({nodes, caps, sc});
}
BENCHMARK(BM_EvalPlacement)->Apply(args)->Unit(benchmark::kMicrosecond);

} // namespace
