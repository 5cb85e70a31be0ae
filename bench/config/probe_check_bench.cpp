// The library's share of a full probing: the check after a probe cycle
// (check_full_net_probes) on records of 16 nodes × 4 interfaces, 64 × 8
// and 64 × 30, all on one bridge and subnet, where every interface heard
// every other except for 0, 1 or 10 % one-way losses; and whole full
// probings against in-memory daemons that deliver every probe but the
// lost ones, so that the recording of each reply is measured with the
// checks (reported per cycle; lost pairs keep the probing to six cycles).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/verify/cf_verify.h"

namespace {

using Pair = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>; // rx node, rx if, tx node, tx if

cl *make(uint32_t nodes, uint32_t nets)
{
    cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    for (uint32_t i = 1; i <= nodes; i++) {
        auto *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(i);
        snprintf(n->node.node_name, sizeof n->node.node_name, "node%02u", i);
        n->config_message_version = 33;
        for (uint32_t k = 1; k <= nets; k++) {
            auto *e = cf_append<cf_net>(n->nets);
            e->net.if_id = htonl(k);
            snprintf(e->net.if_name, sizeof e->net.if_name, "eth%u", k);
            e->net.ppa = htonl(k);
            e->net.mac_addr_length = htonl(6);
            e->net.hw_addr[4] = uint8_t(i);
            e->net.hw_addr[5] = uint8_t(k);
            e->net.netmask = htonl(0xFFFF0000u);
            e->net.ip_addr = htonl(0x0A000000u | i << 8 | k);
            e->net.subnet = htonl(0x0A000000u);
        }
    }
    return c;
}

std::set<Pair> losses(uint32_t nodes, uint32_t nets, int percent)
{
    std::set<Pair> out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pct(0, 99);
    for (uint32_t a = 1; a <= nodes; a++)
        for (uint32_t i = 1; i <= nets; i++)
            for (uint32_t b = 1; b <= nodes; b++)
                for (uint32_t j = 1; j <= nets; j++)
                    if ((a != b || i != j) && pct(rng) < percent)
                        out.insert({a, i, b, j});
    return out;
}

void add(cl_list &l, uint32_t n, uint32_t i)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = n;
    d->if_id = i;
}

void BM_Check(benchmark::State &state)
{
    const uint32_t nodes = uint32_t(state.range(0)), nets = uint32_t(state.range(1));
    cl *c = make(nodes, nets);
    const std::set<Pair> lost = losses(nodes, nets, int(state.range(2)));
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets))
            for (uint32_t b = 1; b <= nodes; b++)
                for (uint32_t j = 1; j <= nets; j++)
                    if (!lost.count({ntohl(n->node.node_id), ntohl(e->net.if_id), b, j})) {
                        add(e->br_members, b, j);
                        add(e->sub_netds, b, j);
                    }
    cf_probe_set s;
    for (auto _ : state) {
        if (check_full_net_probes(c, &s, 0, nullptr) != 0)
            state.SkipWithError("check failed");
        benchmark::DoNotOptimize(s.dst.size());
    }
    state.counters["requeued"] = double(s.dst.size());
    cf_destroy_cluster(&c);
}

// In-memory daemons: each node receives every probe of the set sent to it
// that is not lost.
struct Daemons {
    const std::set<Pair> *lost;
    std::vector<std::vector<cf_np_result>> pending;
    int cycles = 0;
};
Daemons *daemons = nullptr;

int d_setup(void *, cl *, cf_node *, cf_probe_set *, uint32_t, cl_clogh *) { return 0; }
int d_send(void *, cl *, cf_node *n, const cf_np_params *, const cf_probe_set *s, uint32_t, cl_clogh *)
{
    const uint32_t me = ntohl(n->node.node_id);
    if (me == 1)
        daemons->cycles++;
    auto &out = daemons->pending[me];
    out.clear();
    for (const cf_np_dst &d : s->dst) {
        if (ntohl(d.node_id) != me)
            continue;
        for (const cf_np_src &src : s->src) {
            if (daemons->lost->count({me, ntohl(d.net_id), ntohl(src.node_id), ntohl(src.net_id)}))
                continue;
            cf_np_result r{};
            r.format = 3;
            r.src_node_id = ntohl(src.node_id);
            r.src_net_id = ntohl(src.net_id);
            r.dst_node_id = me;
            r.dst_net_id = ntohl(d.net_id);
            r.src_ppa = src.ppa;
            r.dst_ppa = d.ppa;
            r.src_ip = ntohl(src.ip);
            r.dst_ip = ntohl(d.ip);
            memcpy(r.src_ip6, INVALID_IP6_ADDRESS, 16);
            memcpy(r.dst_ip6, INVALID_IP6_ADDRESS, 16);
            out.push_back(r);
        }
    }
    return 0;
}
int d_recv(void *, cf_node *n, uint32_t, std::vector<cf_np_result> *out, cl_clogh *)
{
    out->swap(daemons->pending[ntohl(n->node.node_id)]);
    return 0;
}
void d_shutdown(void *, cl *, cl_clogh *) {}
time_t d_now(void) { return 0; }
void d_sleep(unsigned) {}
const cf_probe_ops in_memory = {d_setup, d_send, d_recv, d_shutdown, d_now, d_sleep};

void BM_FullProbing(benchmark::State &state)
{
    const uint32_t nodes = uint32_t(state.range(0)), nets = uint32_t(state.range(1));
    const std::set<Pair> lost = losses(nodes, nets, int(state.range(2)));
    Daemons d{&lost, std::vector<std::vector<cf_np_result>>(nodes + 1)};
    daemons = &d;
    cf_set_probe_ops_for_test(&in_memory, nullptr);
    int cycles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cl *c = make(nodes, nets);
        d.cycles = 0;
        state.ResumeTiming();
        if (cf_private_probe_network(c, CF_EV_FULL_PROBE, 0, nullptr) != 0)
            state.SkipWithError("probing failed");
        state.PauseTiming();
        cycles += d.cycles;
        cf_destroy_cluster(&c);
        state.ResumeTiming();
    }
    cf_set_probe_ops_for_test(nullptr, nullptr);
    daemons = nullptr;
    state.counters["cycles"] = benchmark::Counter(double(cycles), benchmark::Counter::kAvgIterations);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (auto nn : {std::pair<int, int>{16, 4}, {64, 8}, {64, 30}})
        for (int loss : {0, 1, 10})
            b->Args({nn.first, nn.second, loss});
}

BENCHMARK(BM_Check)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullProbing)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
