// How long does handle setup take as the package count and the depth of
// dependency chains grow, with load balancing off and on? Setup runs once
// per placement model the package coordinator builds (at reformation and
// after every configuration change) and once per command preview; the
// target is well under a millisecond for 300 packages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pe/pe.h"

namespace {

constexpr int NODES = 8;

// n packages in chains of `depth` (each package of a chain requires the
// one before it on the same node), every third package with a priority,
// each on every node, with a weight against one capacity.
pe_handle *build(int n, int depth, int load_balancing)
{
    pe_handle *h = pe_create_handle(nullptr);
    pe_set_load_balancing(h, load_balancing);
    for (int id = 1; id <= NODES; id++) {
        std::string name = "node" + std::to_string(id);
        pe_cl_node *node = pe_create_cl_node(uint8_t(id), name.c_str(), nullptr);
        cl_list2_element_create(node->capacities,
                                pe_create_capacity("mem", 1000.0f, nullptr));
        pe_add_cl_node(h, node, nullptr);
    }
    pe_add_weight_default(h, "mem", 1.0f, nullptr);
    pe_pkg *prev = nullptr;
    for (int i = 0; i < n; i++) {
        std::string name = "pkg" + std::to_string((i * 7919) % 1000) + "_" + std::to_string(i);
        pe_pkg *p = pe_create_pkg(i + 1, name.c_str(), nullptr);
        p->failover_policy = PE_CONFIGURED_NODE;
        if (i % 3 == 0)
            p->priority = unsigned(n - i);
        if (i % 2 == 0)
            cl_list2_element_create(p->weights,
                                    pe_create_weight("mem", float(i % 7), nullptr));
        for (int node = 1; node <= NODES; node++) {
            pe_pkg_node *pn = pe_create_pkg_node(nullptr);
            pn->node_id = node;
            pn->order = unsigned((node + i) % NODES + 1);
            pn->available = 1;
            pn->state = PE_DOWN;
            cl_list_enqueue(&p->node_list, pn);
        }
        if (prev && i % depth != 0) {
            pe_dependee *d = pe_create_dependee(i + 1, "dep", nullptr);
            d->dependee_id = prev->id;
            d->dependee_cond = PE_REQUIRED_DEPENDENCY;
            d->location = PE_DEP_LOC_SAME_NODE;
            cl_list_enqueue(&p->dependees, d);
        }
        pe_add_pkg(h, p, nullptr);
        prev = p;
    }
    return h;
}

void BM_pe_setup_handle(benchmark::State &state)
{
    int n = int(state.range(0)), depth = int(state.range(1));
    int lb = int(state.range(2));
    for (auto _ : state) {
        state.PauseTiming();
        pe_handle *h = build(n, depth, lb);
        state.ResumeTiming();
        if (pe_setup_handle(h, nullptr) != 0)
            state.SkipWithError("setup failed");
        benchmark::DoNotOptimize(h->pri_sorted_pkgs);
        state.PauseTiming();
        pe_destroy_handle(h, nullptr);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_pe_setup_handle)
    ->ArgNames({"pkgs", "depth", "lb"})
    ->ArgsProduct({{30, 100, 300}, {1, 5, 10}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
