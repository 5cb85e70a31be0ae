// One pass of the network monitor's IP-level monitoring (decisions,
// accounting and probe sends) on a node whose IPv4 and IPv6 subnets each
// hold 63 peers, with every peer's reply of the pass before handed over
// first. The probes go to a counting stand-in, so this is the monitor's
// own CPU time per pass; it should stay well under a millisecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../../tests/netsen/support/ip_world.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ipmon.h"
#include "utils/cl_log.h"
#include "utils/hm_net.h"

namespace {

int probes = 0;
int count_send(const char *, const char *, const void *, size_t)
{
    probes++;
    return 64;
}

void BM_PassWith63PeersOnTwoSubnets(benchmark::State &state)
{
    clog_global_max_level = -1;
    probes = 0;
    char host[64] = {};
    hm_gethostname(host, sizeof host);
    std::vector<ipworld::Node> nodes;
    for (int i = 0; i < 64; i++) {
        std::string name = i == 0 ? std::string(host) : "peer" + std::to_string(i);
        nodes.push_back({name, {{1, "eth0", "10.1.0." + std::to_string(i + 1), 24, true,
                                 {"2001:db8:1::" + std::to_string(i + 1) + "/64"}}}});
    }
    ipworld::World w;
    w.cluster = ipworld::make_cluster(nodes, 0, {"10.1.0.0", "2001:db8:1::"});
    ipworld::install(&w);
    hxlinkd_ip_update_config();
    hxlinkd_ip_monitor_set_send(count_send);
    hxlinkd_ip_monitor_update_config();
    uint8_t payload[HXLINKD_ICMP_PAYLOAD_LEN];
    hxlinkd_icmp_payload(payload);
    std::vector<std::pair<std::string, std::string>> replies;
    for (int i = 2; i <= 64; i++) {
        replies.push_back({"10.1.0." + std::to_string(i), "10.1.0.1"});
        replies.push_back({"2001:db8:1::" + std::to_string(i), "2001:db8:1::1"});
    }
    for (auto _ : state) {
        for (auto &r : replies)
            hxlinkd_ip_monitor_msg_callback(payload, 1, r.first.c_str(), r.second.c_str());
        hxlinkd_do_ip_monitor();
    }
    state.counters["probes_per_pass"] = double(probes) / double(state.iterations());
    hxlinkd_ip_monitor_set_send(nullptr);
    hxlinkd_ip_monitor_reset();
    hxlinkd_ip_set_sys(nullptr);
    hxlinkd_sdb_set_ops(nullptr);
    cf_destroy_cluster(&w.cluster);
}
BENCHMARK(BM_PassWith63PeersOnTwoSubnets)->Unit(benchmark::kMicrosecond);

} // namespace
