// The network model of a large cluster: every node's query reply merged
// and reconciled from memory, then the whole evaluation of a full probing
// (bridged nets, symmetry, routed subnets, standby interfaces, partitions)
// over 64 nodes with 30 interfaces each on 8 subnets, where every
// interface heard every interface of its subnet at the link and IPv4
// levels. The second case adds 10 groups of new interfaces that heard only
// each other: 10 partitions whose members the evaluation removes.
// Filling the reception lists (what probing does) is not timed.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>

#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/verify/cf_verify.h"

namespace {

constexpr uint32_t kNodes = 64;
constexpr uint32_t kNets = 30;
constexpr uint32_t kSubnets = 8;

std::vector<cf_nq_entry> reply(uint32_t node)
{
    std::vector<cf_nq_entry> out(kNets);
    for (uint32_t k = 0; k < kNets; k++) {
        cf_nq_entry &e = out[k];
        e = cf_nq_entry{};
        snprintf(e.name, sizeof e.name, "eth%u", k);
        e.ppa = k;
        e.type = 1;
        e.mac_len = 6;
        e.mac[4] = uint8_t(node);
        e.mac[5] = uint8_t(k);
        snprintf(e.hw_path, sizeof e.hw_path, "pci0/%u", k);
        e.nmid = k + 1;
        e.netmask = 0xffff0000u;
        e.addr = 0x0A000000u | (k % kSubnets) << 16 | node << 8 | (k + 1);
        e.subnet = e.addr & e.netmask;
    }
    return out;
}

struct Key {
    uint32_t node, net;
};

void add(cl_list &l, Key k)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = k.node;
    d->if_id = k.net;
}

// What a full probing records: each group of interfaces heard itself
// whole at both levels. Gives the number of new interfaces.
int fill_receptions(cl *c, uint32_t partitions)
{
    int made_new = 0;
    std::vector<std::vector<Key>> groups(kSubnets + partitions);
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const uint32_t nid = ntohl(n->node.node_id);
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            const uint32_t s = (ntohl(e->net.subnet) >> 16) & 0xff;
            size_t g = s;
            // Partition p: node kNodes - p's interfaces on subnet p % 8,
            // new and apart.
            for (uint32_t p = 0; p < partitions; p++)
                if (nid == kNodes - p && s == p % kSubnets) {
                    g = kSubnets + p;
                    e->flags |= CF_NET_NEW;
                    made_new++;
                }
            groups[g].push_back({nid, ntohl(e->net.if_id)});
        }
    }
    for (const auto &grp : groups)
        for (Key rx : grp) {
            cf_net *e = cf_lookup_net(cf_lookup_node(c, rx.node), rx.net);
            for (Key tx : grp) {
                add(e->br_members, tx);
                add(e->sub_netds, tx);
            }
        }
    return made_new;
}

void run(benchmark::State &state, uint32_t partitions)
{
    for (auto _ : state) {
        state.PauseTiming();
        cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
        std::vector<std::vector<cf_nq_entry>> replies;
        for (uint32_t i = 1; i <= kNodes; i++) {
            auto *n = cf_append<cf_node>(c->nodes);
            n->node.node_id = htonl(i);
            snprintf(n->node.node_name, sizeof n->node.node_name, "node%02u", i);
            snprintf(n->os_release, sizeof n->os_release, "Linux");
            n->config_message_version = CF_NQ_VERSION;
            replies.push_back(reply(i));
        }
        state.ResumeTiming();
        uint32_t i = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            auto &r = replies[i++];
            if (cf_net_query_merge(c, n, r.data(), int(r.size()), 0, nullptr) != 0 ||
                populate_net_query(c, n, r.data(), int(r.size()), nullptr, 0, 0, nullptr) != 0)
                state.SkipWithError("merge failed");
        }
        state.PauseTiming();
        const int made_new = fill_receptions(c, partitions);
        state.ResumeTiming();
        int rc = cf_private_evaluate_network_probing(c, CF_EV_FULL_PROBE, 0, nullptr);
        state.PauseTiming();
        if (rc != 0)
            state.SkipWithError("evaluation failed");
        if (c->br_nets.count != int(kSubnets))
            state.SkipWithError("unexpected bridged nets");
        int left = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            left += n->nets.count;
        if (left != int(kNodes * kNets) - made_new || (partitions > 0 && made_new == 0))
            state.SkipWithError("unexpected removals");
        cf_destroy_cluster(&c);
        state.ResumeTiming();
    }
}

void BM_Clean(benchmark::State &state) { run(state, 0); }
void BM_TenPartitions(benchmark::State &state) { run(state, 10); }

BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TenPartitions)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
