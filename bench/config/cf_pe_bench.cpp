// What does the command-side simulation cost on a large cluster record:
// 300 failover packages on 64 nodes (each on every node, one capacity),
// everything running? The package summary runs one evaluation per node
// and per package; the start check one stabilisation and one evaluation.
// Both are what a status view or a start pays per call, on top of the
// model built from the record. The summary also runs on a mixed record
// (tight capacities on half the nodes, halted packages, packages with two
// nodes, switching disabled, four nodes down), and both report what they computed (counters ha and
// summary_hash over every package's HA flag and summary value), so that
// two builds can be shown to agree. The model alone (built from the record
// and set up, nothing evaluated) is the floor under both. The summary
// answers the what-ifs of failover packages without dependencies from one
// initialisation where the other packages' weights cannot fill every node
// left to them (on the mixed record, all but those of the packages on two
// nodes); the "EveryWhatIf" rows evaluate all of them, as the summary did
// before, and must show the same counters.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_pe.h"
#include "pe/pe_eval.h"
#include "pe/pe_model.h"
#include "pe/pe_setup.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr int PACKAGES = 300;
constexpr int NODES = 64;

void add_weight(cl_list *list, const char *name, const char *value)
{
    auto *w = static_cast<cf_weight *>(cl_list_add(list, sizeof(cf_weight)));
    w->name = hm_strdup(name);
    w->value = hm_strdup(value);
}

cl *build()
{
    cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    c->flags = CF_CL_UP;
    for (int id = 1; id <= NODES; id++) {
        auto *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
        n->node.node_id = htonl(uint32_t(id));
        snprintf(n->node.node_name, sizeof n->node.node_name, "node%d", id);
        n->flags = CF_NODE_CLUSTER_RUNNING | CF_NODE_UP;
        add_weight(&n->capacities, "mem", "1000");
    }
    for (int i = 0; i < PACKAGES; i++) {
        auto *p = static_cast<pkg *>(cl_list_add(&c->pkgs, sizeof(pkg)));
        p->pkg.pkg_id = htonl(uint32_t(i + 1));
        snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg%d", i);
        if (i % 3 == 0)
            p->pkg.priority = htonl(uint32_t(i + 1));
        p->flags = 0x4 | 0x8000000;
        add_weight(&p->weights, "mem", "1");
        int home = i % NODES + 1;
        p->current_owner = uint32_t(home);
        for (int k = 0; k < NODES; k++) {
            int node = (home - 1 + k) % NODES + 1;
            auto *e = static_cast<cf_p_node *>(cl_list_add(&p->nodes, sizeof(cf_p_node)));
            e->node.node_id = htonl(uint32_t(node));
            e->node.order = htonl(uint32_t(k + 1));
            e->flags = (node == home ? 0x4u : 0x2u) | 0x40;
        }
    }
    return c;
}

// The mixed record: the uniform one changed package by package.
cl *build_mixed()
{
    cl *c = build();
    int id = 0;
    for (auto *n = reinterpret_cast<cf_node *>(c->nodes.first); n;
         n = reinterpret_cast<cf_node *>(n->link.next)) {
        id++;
        auto *w = reinterpret_cast<cf_weight *>(n->capacities.first);
        hm_free(w->value);
        w->value = hm_strdup(id % 2 == 0 ? "12" : "1000");
        if (id > NODES - 4)
            n->flags = 0;
    }
    int i = 0;
    for (pkg *p = reinterpret_cast<pkg *>(c->pkgs.first); p; p = reinterpret_cast<pkg *>(p->link.next), i++) {
        auto *w = reinterpret_cast<cf_weight *>(p->weights.first);
        hm_free(w->value);
        w->value = hm_strdup(std::to_string(i % 7 + 1).c_str());
        int home = i % NODES + 1;
        if (home > NODES - 4 || i % 5 == 0) { // halted
            p->flags = 0x2 | 0x8000000;
            p->current_owner = CF_PKG_NO_OWNER;
            for (auto *e = reinterpret_cast<cf_p_node *>(p->nodes.first); e;
                 e = reinterpret_cast<cf_p_node *>(e->link.next))
                e->flags = 0x2 | 0x40;
        }
        if (i % 13 == 0)
            p->flags &= ~0x8000000u; // switching disabled
        if (i % 11 == 0) {
            // Two nodes only: the home node and the next one.
            int kept = 0;
            for (auto *e = reinterpret_cast<cf_p_node *>(p->nodes.first); e;) {
                auto *next = reinterpret_cast<cf_p_node *>(e->link.next);
                if (++kept > 2) {
                    cl_list_remove(&p->nodes, e);
                    hm_free(e);
                }
                e = next;
            }
        }
    }
    return c;
}

void summarise(benchmark::State &state, cl *c, bool every_what_if = false)
{
    pe_set_ha_shortcuts(every_what_if ? 0 : 1);
    for (auto _ : state)
        cf_private_setup_packages_summary_status(c, nullptr);
    pe_set_ha_shortcuts(1);
    // What was computed: the HA flag and the summary value of each package.
    uint32_t hash = 2166136261u;
    int ha = 0;
    for (pkg *p = reinterpret_cast<pkg *>(c->pkgs.first); p; p = reinterpret_cast<pkg *>(p->link.next)) {
        uint32_t v = p->flags & (0x40000u | 0x700000u);
        ha += (v & 0x40000u) != 0;
        for (uint32_t x : {ntohl(p->pkg.pkg_id), v})
            for (int b = 0; b < 4; b++)
                hash = (hash ^ ((x >> (8 * b)) & 0xff)) * 16777619u;
    }
    state.counters["ha"] = ha;
    state.counters["summary_hash"] = double(hash);
    cf_destroy_cluster(&c);
}

void BM_PackageSummary(benchmark::State &state) { summarise(state, build()); }
BENCHMARK(BM_PackageSummary)->Unit(benchmark::kMillisecond);

void BM_PackageSummaryMixed(benchmark::State &state) { summarise(state, build_mixed()); }
BENCHMARK(BM_PackageSummaryMixed)->Unit(benchmark::kMillisecond);

void BM_PackageSummaryEveryWhatIf(benchmark::State &state) { summarise(state, build(), true); }
BENCHMARK(BM_PackageSummaryEveryWhatIf)->Unit(benchmark::kMillisecond);

void BM_PackageSummaryMixedEveryWhatIf(benchmark::State &state) { summarise(state, build_mixed(), true); }
BENCHMARK(BM_PackageSummaryMixedEveryWhatIf)->Unit(benchmark::kMillisecond);

// The floor under the summary: the model built from the record and set up,
// with nothing evaluated.
void BM_ModelBuild(benchmark::State &state)
{
    cl *c = build_mixed();
    for (auto _ : state) {
        setup_node_availability(c, 1, nullptr);
        pe_handle *h = cf_create_pe_handle(c, nullptr, nullptr);
        pe_setup_handle(h, nullptr);
        pe_destroy_handle(h, nullptr);
    }
    cf_destroy_cluster(&c);
}
BENCHMARK(BM_ModelBuild)->Unit(benchmark::kMillisecond);

void BM_RunCheck(benchmark::State &state)
{
    cl *c = build();
    const char *names[] = {"pkg1"};
    // pkg1 halted so that the check has a start to simulate.
    for (pkg *p = reinterpret_cast<pkg *>(c->pkgs.first); p; p = reinterpret_cast<pkg *>(p->link.next))
        if (strcmp(p->pkg.pkg_name, "pkg1") == 0) {
            p->flags = 0x2;
            p->current_owner = CF_PKG_NO_OWNER;
            for (auto *e = reinterpret_cast<cf_p_node *>(p->nodes.first); e;
                 e = reinterpret_cast<cf_p_node *>(e->link.next))
                e->flags = 0x2 | 0x40;
        }
    for (auto _ : state)
        benchmark::DoNotOptimize(cf_pe_validate_runpkg(c, 2, nullptr, 0, names, 1, 0, nullptr));
    cf_destroy_cluster(&c);
}
BENCHMARK(BM_RunCheck)->Unit(benchmark::kMillisecond);

} // namespace
