// Package addresses added by the network monitor's IP layer on one veth
// interface of a private network namespace (root), with 0, 49 and 199
// addresses already there: the time of one more add, alias search,
// address ioctls and announcement included. The alias search walks the
// tree and asks the system about each alias in use, so the 200th add
// should stay within a few times the first.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../tests/netsen/support/ip_world.h"
#include "netsen/hxlinkd_ip.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"

namespace {

ipworld::World world;
bool ready = false;
int present = 0; // package addresses on the interface besides the probe

std::string address(int i) { return "10.9." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

int request(int (*fn)(const cl_map *), const std::string &a)
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", "add");
    cl_map_set_value(m, "address", a.c_str());
    cl_map_set_value(m, "subnet", "10.9.0.0");
    cl_map_set_value(m, "package", "pkgA");
    int rc = fn(m);
    cl_map_delete(&m);
    return rc;
}

bool setup()
{
    if (ready)
        return true;
    clog_global_max_level = -1;
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    if (system("ip link add hxb0 type veth peer name hxb1 && ip addr add 10.9.0.1/16 dev hxb0 && "
               "ip link set hxb0 up && ip link set hxb1 up && ip link set lo up") != 0)
        return false;
    char host[64] = {};
    hm_gethostname(host, sizeof host);
    world.cluster = ipworld::make_cluster({{host, {{1, "hxb0", "10.9.0.1", 16, true, {}}}}});
    ipworld::install(&world, false);
    ready = hxlinkd_ip_init("lif_bench") == 0;
    return ready;
}

void BM_AddWithAddressesPresent(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("needs root: a network namespace with a veth pair");
        return;
    }
    int want = int(state.range(0)) - 1;
    for (; present < want; present++)
        if (request(hxlinkd_add_or_test_ip, address(present + 10)) != 0) {
            state.SkipWithError("add failed");
            return;
        }
    for (; present > want; present--)
        request(hxlinkd_remove_ip, address(present - 1 + 10));
    const std::string probe = address(5);
    for (auto _ : state) {
        if (request(hxlinkd_add_or_test_ip, probe) != 0) {
            state.SkipWithError("add failed");
            return;
        }
        state.PauseTiming();
        request(hxlinkd_remove_ip, probe);
        state.ResumeTiming();
    }
    state.counters["addresses"] = double(want + 1);
}
BENCHMARK(BM_AddWithAddressesPresent)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

} // namespace
