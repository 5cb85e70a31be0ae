// hxshow's output on a fixture record: the table view (plain and -v) and
// the line output of a cluster of N nodes and P packages, printed to
// /dev/null. The question: does a 64-node, 300-package cluster print in
// well under 0.2 s, and does the cost grow with nodes x packages, not
// faster (each node's package lines walk the package list once)?
//
// The record: every node with two interfaces and a capacity; every
// package failover on three nodes (running on the first) with a service,
// a subnet and a weight, every tenth one multi-node on every node. The
// counter "per_np" is the time of one node x package pair: flat across
// the sizes means linear.
//
// Run by hand: build/bench/cmd_hxshow_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/hxshow.h"
#include "config/model/cf_list_walk.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"

namespace {

template <size_t N> void put(char (&field)[N], const std::string &text)
{
    snprintf(field, N, "%s", text.c_str());
}

cf_weight *weight(cl_list &list, const char *name, const char *value)
{
    cf_weight *w = cf_append<cf_weight>(list);
    w->name = hm_strdup(name);
    w->value = hm_strdup(value);
    return w;
}

cl *fixture(int nodes, int pkgs)
{
    cl *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    put(c->cluster.cluster_name, "bench_cluster");
    c->cluster.cluster_id = htonl(5);
    c->flags = CF_CL_UP;
    cf_sub_net *subnet = cf_append<cf_sub_net>(c->sub_nets);
    subnet->subnet = 0x0a000000;
    for (int i = 0; i < nodes; i++) {
        cf_node *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(uint32_t(i + 1));
        put(n->node.node_name, "node" + std::to_string(i + 1));
        put(n->os_release, "Linux");
        n->flags = CF_NODE_UP | CF_NODE_CLUSTER_RUNNING;
        for (int k = 0; k < 2; k++) {
            cf_net *net = cf_append<cf_net>(n->nets);
            put(net->net.if_name, "eth" + std::to_string(k));
            net->status = CF_NET_STATUS_UP;
            net->net.ip_flags = htonl(k == 0 ? uint32_t(BCONFIG_IP_PRIMARY) : uint32_t(BCONFIG_IP_STANDBY));
            net->failure_type = 0x2;
        }
        weight(n->capacities, "mem", "100");
        cf_noded *d = cf_append<cf_noded>(subnet->nodeds);
        d->node_id = uint32_t(i + 1);
        d->status = 2;
    }
    for (int i = 0; i < pkgs; i++) {
        pkg *p = cf_append<pkg>(c->pkgs);
        p->pkg.pkg_id = htonl(uint32_t(i + 1));
        put(p->pkg.pkg_name, "package_" + std::to_string(i + 1));
        const bool multi = i % 10 == 9;
        p->pkg.flags = htonl(multi ? uint32_t(BCONFIG_PKG_MULTI_NODE) : 0u);
        p->flags = CF_PKG_UP | CF_PKG_SWITCHING;
        const int first = i % nodes;
        p->current_owner = multi ? uint32_t(CF_PKG_NO_OWNER) : uint32_t(first + 1);
        const int count = multi ? nodes : std::min(3, nodes);
        for (int k = 0; k < count; k++) {
            cf_p_node *pn = cf_append<cf_p_node>(p->nodes);
            pn->node.node_id = htonl(uint32_t((first + k) % nodes + 1));
            pn->flags = (multi || k == 0 ? 0x4 : 0x2 | 0x80) | 0x40;
        }
        cf_p_service *s = cf_append<cf_p_service>(p->services);
        put(s->service.service_name, "svc" + std::to_string(i + 1));
        cf_noded *d = cf_append<cf_noded>(s->nodeds);
        d->node_id = uint32_t(first + 1);
        d->status = 2;
        cf_p_subnet *ps = cf_append<cf_p_subnet>(p->subnets);
        ps->subnet.subnet = htonl(subnet->subnet);
        ps->subnet.access = htonl(1);
        weight(p->weights, "mem", "1");
    }
    return c;
}

struct sink {
    FILE *null_out = fopen("/dev/null", "w");
    cl_clogh log{};
    flogh rec{};
    sink()
    {
        Cmd_Name = "hxshow";
        cl_flog_clog_handle_setup_fp(&log, &rec, null_out, 0, 0);
    }
};
sink &out()
{
    static sink s;
    return s;
}

void run(benchmark::State &state, unsigned char flags, int format)
{
    const int nodes = int(state.range(0)), pkgs = int(state.range(1));
    cl *c = fixture(nodes, pkgs);
    view_filter f{};
    f.flags = flags;
    f.format = format;
    cmd_view_out = out().null_out;
    for (auto _ : state) {
        cmd_view_indent = 0;
        if (format == VIEW_FORMAT_TABLE) {
            cmd_view_cluster(nullptr, c, &f, &out().log);
        } else {
            cl_var_buf b;
            cl_init_var_buf(&b, nullptr);
            hxshow_lines(c, &f, &b, &out().log);
            fputs(cl_get_var_buf_str(&b), out().null_out);
            cl_free_var_buf(&b);
        }
        fflush(out().null_out);
    }
    cmd_view_out = nullptr;
    state.counters["per_np"] =
        benchmark::Counter(double(nodes) * pkgs, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
    cf_destroy_cluster(&c);
}

void BM_Table(benchmark::State &state)
{
    run(state, 0, VIEW_FORMAT_TABLE);
}
void BM_TableVerbose(benchmark::State &state)
{
    run(state, VIEW_VERBOSE | VIEW_VERBOSE2, VIEW_FORMAT_TABLE);
}
void BM_Lines(benchmark::State &state)
{
    run(state, 0, VIEW_FORMAT_LINE);
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({16, 75})->Args({32, 150})->Args({64, 75})->Args({16, 300})->Args({64, 300});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Table)->Apply(sizes);
BENCHMARK(BM_TableVerbose)->Apply(sizes);
BENCHMARK(BM_Lines)->Apply(sizes);
