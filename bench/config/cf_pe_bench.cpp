// What does the command-side simulation cost on a large cluster record:
// 300 failover packages on 64 nodes (each on every node, one capacity),
// everything running? The package summary runs one evaluation per node
// and per package; the start check one stabilisation and one evaluation.
// Both are what a status view or a start pays per call, on top of the
// model built from the record.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/cf_pe.h"
#include "utils/hm_alloc.h"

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

void BM_PackageSummary(benchmark::State &state)
{
    cl *c = build();
    for (auto _ : state)
        cf_private_setup_packages_summary_status(c, nullptr);
    cf_destroy_cluster(&c);
}
BENCHMARK(BM_PackageSummary)->Unit(benchmark::kMillisecond);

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
