// Arbitrary bytes as the network monitor's detach file, taken back by the
// IP layer at its start and swept by the clean-up tool, with the system
// calls and the status database in memory (the input must not change this
// machine's addresses). Nothing may crash or leak; whatever is taken back
// is a package address on an interface of the tree whose alias the system
// holds; the take-back consumes the file (or sets it aside); the sweep
// answers 0 or 1.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/scratch_dir.h"
#include "../../tests/netsen/support/ip_world.h"
#include "netsen/hxlinkd_ip.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

namespace {

std::string dir;

ipworld::World *world()
{
    static ipworld::World *w = [] {
        clog_global_max_level = -1;
        dir = hmfuzz::scratch_dir("detached_ips_fuzz");
        std::ofstream(dir + "/hxcluster.conf") << "HMRUN=" << dir << "\n";
        platform_vars_set_file_for_test((dir + "/hxcluster.conf").c_str());
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        auto *nw = new ipworld::World;
        nw->cluster = ipworld::make_cluster(
            {{host, {{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64"}}, {2, "eth1", "10.2.0.5", 24, true, {}}}}});
        ipworld::install(nw);
        hxlinkd_ip_update_config();
        return nw;
    }();
    return w;
}

void put(const uint8_t *data, size_t size)
{
    std::ofstream(dir + "/.hxlinkd.detached_ips", std::ios::trunc | std::ios::binary)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipworld::World *w = world();
    if (size > 8192)
        return 0;
    // The system holds a few aliases and an IPv6 address that the file may
    // name.
    w->lifs = {{"eth0:1", "10.1.0.50"}, {"eth0:2", "10.1.0.51"}, {"eth1:1", "10.2.0.50"}};
    w->v6 = {"eth0 2001:db8:1::10"};
    put(data, size);
    validate_and_reattach_ips();
    if (access((dir + "/.hxlinkd.detached_ips").c_str(), F_OK) == 0)
        abort();
    unlink((dir + "/.hxlinkd.detached_ips.bad").c_str());
    for (auto &i : hxlinkd_ip_primary_intfs)
        for (auto &s : i->subnets_on_intf)
            for (auto &ip : s->ips) {
                if (ip->is_stationary)
                    continue;
                if (ip->subnet != s.get() || s->interface != i.get())
                    abort();
                if (!s->ipv6 && w->lifs[std::string(i->name) + ":" + std::to_string(ip->lif_index)] != ip->address)
                    abort();
                if (s->ipv6 && !w->v6.count(std::string(i->name) + " " + ip->address))
                    abort();
            }
    hxlinkd_remove_all_ips();
    // The sweep of the same file.
    w->lifs = {{"eth0:1", "10.1.0.50"}, {"eth0:2", "10.1.0.51"}, {"eth1:1", "10.2.0.50"}};
    put(data, size);
    int rc = hxlinkd_sweep_package("pkgA", nullptr);
    if (rc != 0 && rc != 1)
        abort();
    unlink((dir + "/.hxlinkd.detached_ips").c_str());
    unlink((dir + "/.hxlinkd.detached_ips.bad").c_str());
    return 0;
}
