// The network monitor's IP-level monitoring.
//
// Pass: one pass of the monitor (decisions, accounting and probe sends) on
// a node whose IPv4 and IPv6 subnets each hold 63 peers, with every peer's
// reply of the pass before handed over first. The probes go to a counting
// stand-in, so this is the monitor's own CPU time per pass; it should stay
// well under a millisecond.
//
// Detection/<interval>: three harness nodes on two networks, real hxcfgd,
// hxcored, hxprocd and hxlinkd on each (heartbeats on the first network;
// the second's subnet with IP monitoring on, polled every <interval>
// microseconds, 1 s and 2 s). HM_BENCH_RUNS runs (10), each on the next
// node, each after a pause of a pseudo-random part of an interval (so the
// faults fall anywhere between two passes):
//   unplug    the node's port off the second bridge -> its monitor's
//             "Subnet ... down" (the log stamp; the entry is written in the
//             same call, and read back once per run)
//   heal      the port back -> "Subnet ... up"
//   link      the port taken down (the node loses its carrier) -> its
//             monitor's "eth1 failed." (the interface entry's link bit in
//             the same call), then the port up again (not timed)
// Floor of unplug and heal: max misses x interval (8 at 1 s, 4 at 2 s:
// 8 s); the median should lie within one interval above it, and a link
// loss should be seen within one interval. Needs root; run by hand:
//   build/bench/netsen_ipmon_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/netsen/support/ip_world.h"
#include "common/run_stats.h"
#include "config/model/cf_cm1.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/hxlinkd_nodes.h"
#include "e2e/support/pkg_subnet_net.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ipmon.h"
#include "netsen/hxlinkd_sdb.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"

namespace {

using namespace std::chrono_literals;

int probes = 0;
int count_send(const char *, const char *, const void *, size_t)
{
    probes++;
    return 64;
}

void BM_PassWith63PeersOnTwoSubnets(benchmark::State &state)
{
    int saved_level = clog_global_max_level;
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
    clog_global_max_level = saved_level;
}
BENCHMARK(BM_PassWith63PeersOnTwoSubnets)->Name("Pass")->Unit(benchmark::kMicrosecond);

constexpr int kNodes = 3;
constexpr int kNet = 1;

void BM_Detection(benchmark::State &state)
{
    const uint32_t interval = uint32_t(state.range(0));
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 10;
    if (runs < 1 || runs > 100)
        runs = 10;
    const auto limit = 120s;
    for (auto _ : state) {
        hmtest::TestCluster c(kNodes, 2);
        hmtest::HxcoredNodes h(c);
        h.use_hxcfgd();
        h.set_hw_path("lan/eth0");
        h.set_network_polling_us(interval);
        h.set_db_editor([&](cdbfx::Builder &b) { hmtest::add_monitored_subnet(b, c, kNodes, kNet); });
        for (int i = 0; i < kNodes; i++)
            if (!hmtest::install_hxlinkd(c, i, 1)) {
                state.SkipWithError("hxlinkd could not be installed");
                return;
            }
        h.start_all(kNodes);
        const std::string subnet = c.subnet4(kNet);
        const std::string down = "Subnet " + subnet + " down\n", up = "Subnet " + subnet + " up\n";
        auto log = [&](int i) { return hmtest::slurp(hmtest::hxlinkd_log_path(c, i)); };
        auto subnet_status = [&](int i) {
            return hmtest::net_entry_word(c, i, HXLINKD_SDB_SUBNET, subnet, 20);
        };
        auto link_bits = [&](int i) { return hmtest::net_entry_word(c, i, HXLINKD_SDB_INTF, "lan/eth1", 76); };
        // The stamp of the first line holding what after offset from, once
        // there is one; -1 after limit.
        auto stamp_of = [&](int i, const std::string &what, size_t from) {
            double t = -1;
            hmtest::wait_until(limit, [&] { return (t = hmtest::first_time_of(log(i), what, from)) >= 0; }, 10ms);
            return t;
        };
        for (int i = 0; i < kNodes; i++)
            if (!h.wait_log(i, std::to_string(kNodes) + " nodes have formed a new cluster", limit) ||
                !hmtest::wait_until(limit, [&] { return subnet_status(i) == HXLINKD_STATUS_UP; }, 100ms)) {
                state.SkipWithError("the cluster did not come up with its subnet");
                return;
            }
        std::mt19937 phase_of(12345);
        std::uniform_int_distribution<uint32_t> phase(0, interval - 1);
        std::vector<double> unplug, heal, link;
        for (int r = 0; r < runs; r++) {
            const int victim = r % kNodes;
            usleep(phase(phase_of));
            size_t mark = log(victim).size();
            double t0 = hmbench::now_wall();
            c.cut(victim, kNet);
            double t_down = stamp_of(victim, down, mark);
            if (t_down < 0 || subnet_status(victim) != HXLINKD_STATUS_DOWN) {
                state.SkipWithError("the unplugged node did not publish its subnet down");
                return;
            }
            unplug.push_back(t_down - t0);

            usleep(phase(phase_of));
            mark = log(victim).size();
            t0 = hmbench::now_wall();
            c.heal(victim, kNet);
            double t_up = stamp_of(victim, up, mark);
            if (t_up < 0 || subnet_status(victim) != HXLINKD_STATUS_UP) {
                state.SkipWithError("the node did not publish its subnet up again");
                return;
            }
            heal.push_back(t_up - t0);

            usleep(phase(phase_of));
            mark = log(victim).size();
            t0 = hmbench::now_wall();
            c.cut(victim, kNet, hmtest::TestCluster::Cut::link_down);
            double t_link = stamp_of(victim, "eth1 failed.\n", mark);
            if (t_link < 0 || link_bits(victim) != HXLINKD_FAIL_LINK) {
                state.SkipWithError("the node did not publish its link down");
                return;
            }
            link.push_back(t_link - t0);
            mark = log(victim).size();
            c.heal(victim, kNet);
            if (stamp_of(victim, up, mark) < 0) {
                state.SkipWithError("the link came back without its subnet");
                return;
            }
            printf("run %2d: node %d unplug %6.3f s, heal %6.3f s, link %6.3f s\n", r + 1, victim + 1, unplug.back(),
                   heal.back(), link.back());
            fflush(stdout);
        }
        const double s = interval / 1e6;
        const double floor = double(cf_get_net_max_counter(8, interval)) * s;
        printf("polling every %.0f s, max misses %u (floor %.0f s), %d runs:\n", s, cf_get_net_max_counter(8, interval),
               floor, runs);
        hmbench::print_stats("unplug", unplug);
        hmbench::print_stats("heal", heal);
        hmbench::print_stats("link", link);
        printf("  unplug median %.3f s above the floor, heal %.3f s, link median %.3f s (limits %.0f s, %.0f s, %.0f "
               "s)\n",
               hmbench::median(unplug) - floor, hmbench::median(heal) - floor, hmbench::median(link), s, s, s);
        state.SetIterationTime(hmbench::median(unplug));
        state.counters["unplug_median_s"] = hmbench::median(unplug);
        state.counters["heal_median_s"] = hmbench::median(heal);
        state.counters["link_median_s"] = hmbench::median(link);
        state.counters["floor_s"] = floor;
    }
}
BENCHMARK(BM_Detection)
    ->Name("Detection")
    ->Arg(1000000)
    ->Arg(2000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
