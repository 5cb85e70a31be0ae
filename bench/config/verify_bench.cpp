// The cluster verification's cost.
// - BM_VerifyCluster: cf_verify_cluster (report mode, cluster checks only)
//   of a new configuration of 3 and 8 harness nodes on two networks, each
//   running the real hxcfgd -d, in a fresh client process on node 0 per
//   iteration: "floor" is the discovery run that builds the copy of the
//   nodes (cf_private_find_config with the copy's steps), "rebuilt" a
//   verification that builds that copy, "reused" the next one, which finds
//   it cached.  Reading the cluster file and the gathering before are not
//   timed.  Needs root, like the multi-node tests.
// - BM_NetworkStage: the network stage alone on 64 nodes with 30
//   interfaces each, one interface of every node on each of 30 subnets
//   (two of them heartbeat subnets), against a probed copy of the same.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/core/yo.h"

using hmtest::TestCluster;

namespace {

constexpr int kReport = CF_VERIFY_REPORT | CF_VERIFY_CLUSTER_ONLY | 0x400;

struct Bed {
    std::unique_ptr<TestCluster> cluster;
    bool ok = false;
};

Bed &bed(int n)
{
    static std::map<int, Bed> beds;
    Bed &b = beds[n];
    if (!b.cluster) {
        b.cluster = std::make_unique<TestCluster>(n, 2);
        try {
            for (int i = 0; i < n; i++)
                hmtest::start_node_cfgd(*b.cluster, i, "cfgd", 0);
            b.ok = true;
        } catch (const std::exception &) {
            b.ok = false;
        }
    }
    return b;
}

void drop_probed_copies()
{
    while (cl *e = reinterpret_cast<cl *>(probe_cache.first)) {
        cl_list_remove(&probe_cache, e);
        cf_destroy_cluster(&e);
    }
}

// In a client on node 0: "<floor s> <rebuilt s> <reused s>", or a failure.
std::string timed_verify(TestCluster &c)
{
    return hmtest::run_command_client(
        c, 0, "verify_bench", 0,
        [&] {
            using clock = std::chrono::steady_clock;
            std::string text = "CLUSTER_NAME benched\nHOSTNAME_ADDRESS_FAMILY IPV4\n";
            for (int n = 0; n < c.size(); n++) {
                text += "NODE_NAME " + c.hostname(n) + "\n";
                for (int b = 0; b < 2; b++)
                    text += "  NETWORK_INTERFACE " + c.ifname(b) + "\n    HEARTBEAT_IP " + c.addr4(n, b) + "\n";
            }
            const std::string path = c.node_dir(0) + "/bench.ascii";
            std::ofstream(path, std::ios::trunc) << text;
            cl *r = nullptr;
            if (cf_read_cluster_file(path.c_str(), &r, CF_READ_ALL, nullptr) != 0 ||
                cf_find_config(r, 0x10, 0xD0, nullptr) != 0 || cf_find_config(r, 0x1CBF, 0xD0, nullptr) != 0)
                return std::string("no record");
            // The floor: the discovery run alone, on a copy as the
            // verification builds it.
            cl *bare = cf_new_probed_copy(r);
            auto t0 = clock::now();
            int f = cf_private_find_config(bare, CF_PROBED_COPY_STEPS, 0, 0, nullptr);
            auto t1 = clock::now();
            cf_destroy_cluster(&bare);
            drop_probed_copies();
            auto verify = [&] {
                cl_com_handle *clh = cf_private_get_cluster_handle(r, 0, nullptr);
                return cf_verify_cluster(r, nullptr, kReport, 1, clh, nullptr, 0, nullptr);
            };
            auto t2 = clock::now();
            int a = verify();
            auto t3 = clock::now();
            int b = verify();
            auto t4 = clock::now();
            cf_destroy_cluster(&r);
            if (f != 0 || a != 0 || b != 0)
                return "verification failed " + std::to_string(f) + " " + std::to_string(a) + " " + std::to_string(b);
            std::ostringstream s;
            s << std::chrono::duration<double>(t1 - t0).count() << " " << std::chrono::duration<double>(t3 - t2).count()
              << " " << std::chrono::duration<double>(t4 - t3).count();
            return s.str();
        },
        std::chrono::seconds(300));
}

// Arguments: nodes, what is timed (0 floor, 1 rebuilt, 2 reused).
void BM_VerifyCluster(benchmark::State &state)
{
    const int n = int(state.range(0)), which = int(state.range(1));
    Bed &b = bed(n);
    if (!b.ok) {
        state.SkipWithError("the configuration daemons did not start");
        return;
    }
    for (auto _ : state) {
        std::string got = timed_verify(*b.cluster);
        double t[3] = {-1, -1, -1};
        std::istringstream(got) >> t[0] >> t[1] >> t[2];
        if (t[0] < 0 || t[1] < 0 || t[2] < 0) {
            state.SkipWithError(("the timed verification failed: " + got).c_str());
            break;
        }
        state.SetIterationTime(t[which]);
    }
    state.counters["nodes"] = n;
}

BENCHMARK(BM_VerifyCluster)
    ->ArgsProduct({{3, 8}, {0, 1, 2}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kNodes = 64, kNets = 30;

// The record and its probed copy: node i's interface k on subnet
// 10.k.0.0/16, heartbeat on the first two subnets, bridged net k + 1.
struct Fixture {
    cl *fresh = nullptr;
    cl *probed = nullptr;
    Fixture()
    {
        fresh = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
        fresh->cluster_config = yo_map_create();
        yo_set_string(fresh->cluster_config, "member_timeout", "14");
        fresh->cluster.network_polling_interval = htonl(2000000);
        for (uint32_t k = 0; k < kNets; k++) {
            auto *s = cf_append<cf_sub_net>(fresh->sub_nets);
            s->subnet = 0x0A000000u | k << 16;
            s->netmask = 0xFFFF0000u;
            s->flags = k < 2 ? CF_SUB_NET_HB : CF_SUB_NET_STATIONARY;
            s->word = 1;
        }
        for (uint32_t i = 1; i <= kNodes; i++) {
            auto *n = cf_append<cf_node>(fresh->nodes);
            n->node.node_id = htonl(i);
            snprintf(n->node.node_name, sizeof n->node.node_name, "node%u", i);
            snprintf(n->os_release, sizeof n->os_release, "Linux");
            cf_sub_net *s = reinterpret_cast<cf_sub_net *>(fresh->sub_nets.first);
            for (uint32_t k = 0; k < kNets; k++, s = reinterpret_cast<cf_sub_net *>(s->link.next)) {
                auto *e = cf_append<cf_net>(n->nets);
                e->net.if_id = htonl(k + 1);
                e->net.ppa = htonl(k);
                e->net.type = htonl(1);
                snprintf(e->net.if_name, sizeof e->net.if_name, "eth%u", k);
                e->net.ip_addr = htonl(s->subnet | i);
                e->net.netmask = htonl(s->netmask);
                e->net.subnet = htonl(s->subnet);
                e->net.br_net_id = htonl(k + 1);
                e->net.mac_addr_length = htonl(6);
                e->net.hw_addr[4] = uint8_t(i);
                e->net.hw_addr[5] = uint8_t(k);
                if (k < 2) {
                    e->net.ip_flags = htonl(BCONFIG_HB_NET);
                    e->flags = CF_NET_HB;
                } else {
                    e->flags = CF_NET_HAS_IP;
                }
                auto *d = cf_append<cf_netd>(s->members);
                d->node_id = i;
                d->if_id = k + 1;
            }
        }
        cf_duplicate_cluster(fresh, &probed, nullptr);
    }
    ~Fixture()
    {
        cf_destroy_cluster(&probed);
        cf_destroy_cluster(&fresh);
    }
};

void BM_NetworkStage(benchmark::State &state)
{
    Fixture f;
    int result = -1;
    for (auto _ : state) {
        int stop = 0;
        result = cf_verify_network_consistency(f.fresh, f.probed, 0, &stop, nullptr);
        benchmark::DoNotOptimize(result);
    }
    if (result != 0)
        state.SkipWithError("the fixture did not pass the network stage");
    state.counters["nodes"] = kNodes;
    state.counters["interfaces"] = kNodes * kNets;
}

BENCHMARK(BM_NetworkStage)->Unit(benchmark::kMillisecond);

} // namespace
